// A host drawn by another X client: the browser's X events for a
// windowless plug-in, and its surface put into the browser's drawable.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <new>
#include <vector>

#include "CQVGuiX11.h"
#include "qvOsGui.h"

// The answer is reset before the event is looked at, so fields its kind does not fill keep their
// defaults: an expose carries no mouse message, a mouse event no drawable or rectangle.
int qvOsGuiForeignEvent(const void* xevent, QVOsForeignEvent* out)
{
    if (!xevent || !out)
        return 0;
    *out = QVOsForeignEvent{};
    const XEvent& ev = *static_cast<const XEvent*>(xevent);
    if (ev.type == GraphicsExpose) {
        const XGraphicsExposeEvent& e = ev.xgraphicsexpose;
        out->kind = QV_FOREIGN_EXPOSE;
        out->display = e.display;
        out->drawable = e.drawable;
        // X gives a size, the rectangle an exclusive edge: x 10 with width 5 gives right 15.
        out->rect = QVOsRect{e.x, e.y, e.x + e.width, e.y + e.height};
        return 1;
    }
    if (!qvGuiX11MouseMessage(&ev, &out->message, &out->wParam, &out->lParam))
        return 0;
    out->kind = QV_FOREIGN_MOUSE;
    out->display = ev.xany.display;
    out->timeMs = uint32_t(ev.type == MotionNotify ? ev.xmotion.time : ev.xbutton.time);
    return 1;
}

// Copies the whole client area into a buffer of its own and puts that at (x, y) of the drawable.
// Nothing here flushes the display, so the request may still wait in Xlib's output buffer on
// return.
int qvOsGuiPutToDrawable(QVOsWnd wnd, void* display, uintptr_t drawable, void* visual,
                         uint32_t depth, int32_t x, int32_t y)
{
    auto* dpy = static_cast<Display*>(display);
    QVOsRect client{};
    if (!dpy || !drawable || !qvOsGuiClientRect(wnd, &client) || client.right <= 0 ||
        client.bottom <= 0)
        return 0;
    auto* vis = static_cast<Visual*>(visual);
    if (!vis)
        vis = DefaultVisual(dpy, DefaultScreen(dpy));
    // The surface's BGRX words are 0x00RRGGBB: exactly such a visual's
    // pixels.
    if ((depth != 24 && depth != 32) || vis->red_mask != 0xFF0000 || vis->green_mask != 0xFF00 ||
        vis->blue_mask != 0xFF)
        return 0;
    const auto width = uint32_t(client.right), height = uint32_t(client.bottom);
    std::vector<uint32_t> pixels;
    try {
        pixels.resize(size_t(width) * height);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!qvOsGuiReadSurface(wnd, 0, 0, width, height, pixels.data()))
        return 0;
    // XCreateImage copies nothing: the image points into the vector, whose rows are packed at
    // width * 4 bytes, so 100 pixels take 400.
    XImage* image =
        XCreateImage(dpy, vis, depth, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), width,
                     height, 32, int(width * 4));
    if (!image)
        return 0;
    // A server may store depth 24 in 3 bytes per pixel, but the buffer holds 4. The data pointer
    // is cleared first because XDestroyImage frees it.
    if (image->bits_per_pixel != 32) {
        image->data = nullptr;
        XDestroyImage(image);
        return 0;
    }
    GC gc = XCreateGC(dpy, Drawable(drawable), 0, nullptr);
    XPutImage(dpy, Drawable(drawable), gc, image, 0, 0, x, y, width, height);
    XFreeGC(dpy, gc);
    // The pixels are the vector's: the image must not free them.
    image->data = nullptr;
    XDestroyImage(image);
    return 1;
}
