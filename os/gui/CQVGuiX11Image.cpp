// The X11 backend's images and the screen: window surfaces (MIT-SHM images
// put with XShmPutImage, else client images and XPutImage), the screen's
// size and work area, and the screen read from the root window
// (XShmGetImage into an image kept for the next capture of the same size,
// else XGetImage).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "CQVGuiCore.h"
#include "CQVGuiX11Backend.h"

struct CQVGuiX11Shm : XShmSegmentInfo { };

// ---- Surfaces --------------------------------------------------------------------

// A BGRX image, in shared memory when the display allows it. Called with
// the X lock held.
XImage* CQVGuiX11::NewImage(uint32_t width, uint32_t height, CQVGuiX11Shm** shmOut, bool clear)
{
    *shmOut = nullptr;
    // The default visual, which Open found to be 24-bit BGRX.
    Visual* visual = DefaultVisual(Dpy(), DefaultScreen(Dpy()));
    if (m_shm) {
        auto* shm = new CQVGuiX11Shm{};
        XImage* image =
            XShmCreateImage(Dpy(), visual, unsigned(m_depth), ZPixmap, nullptr, shm, width, height);
        if (image) {
            const size_t bytes = size_t(image->bytes_per_line) * height;
            shm->shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            void* addr =
                shm->shmid >= 0 ? shmat(shm->shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
            if (addr != reinterpret_cast<void*>(-1)) {
                shm->shmaddr = image->data = static_cast<char*>(addr);
                shm->readOnly = False;
                s_lastError.store(0);
                const bool attached = XShmAttach(Dpy(), shm) && (XSync(Dpy(), False), true) &&
                    s_lastError.load() == 0;
                // Removed now; the segment lives until both sides detach.
                shmctl(shm->shmid, IPC_RMID, nullptr);
                if (attached) {
                    if (clear)
                        memset(addr, 0, bytes);
                    *shmOut = shm;
                    return image;
                }
                shmdt(addr);
            } else if (shm->shmid >= 0) {
                shmctl(shm->shmid, IPC_RMID, nullptr);
            }
            image->data = nullptr;
            XDestroyImage(image);
        }
        delete shm;
        // A display that cannot share memory with us (another machine).
        m_shm = false;
        qvGuiDebug("Gui::X11: MIT-SHM refused, images go through the connection");
    }
    const uint32_t stride = width * 4;
    char* data = static_cast<char*>(calloc(size_t(stride) * height, 1));
    if (!data)
        return nullptr;
    XImage* image = XCreateImage(Dpy(), visual, unsigned(m_depth), ZPixmap, 0, data, width, height,
                                 32, int(stride));
    if (!image)
        free(data);
    return image;
}

void CQVGuiX11::DeleteImage(XImage* image, CQVGuiX11Shm* shm)
{
    if (!image)
        return;
    if (shm) {
        XShmDetach(Dpy(), shm);
        XSync(Dpy(), False);
        shmdt(shm->shmaddr);
        delete shm;
    } else {
        free(image->data);
    }
    image->data = nullptr;
    XDestroyImage(image);
}

bool CQVGuiX11::AllocSurface(int32_t width, int32_t height, QVGuiSurface* surface)
{
    if (width <= 0 || height <= 0 || width > 32768 || height > 32768)
        return false;
    auto* xs = new XSurface;
    Locked guard(*this);
    xs->image = NewImage(uint32_t(width), uint32_t(height), &xs->shm);
    if (!xs->image || xs->image->bits_per_pixel != 32) {
        DeleteImage(xs->image, xs->shm);
        delete xs;
        return false;
    }
    *surface = QVGuiSurface{reinterpret_cast<uint8_t*>(xs->image->data), width, height,
                            uint32_t(xs->image->bytes_per_line), xs};
    return true;
}

void CQVGuiX11::FreeSurface(QVGuiSurface* surface)
{
    auto* xs = static_cast<XSurface*>(surface->backendData);
    if (xs) {
        Locked guard(*this);
        DeleteImage(xs->image, xs->shm);
    }
    delete xs;
    *surface = QVGuiSurface{};
}

void CQVGuiX11::Put(QVOsWnd wnd, const QVGuiSurface& surface, const QVOsRect& rect)
{
    auto* xs = static_cast<XSurface*>(surface.backendData);
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (!xs || w <= 0 || h <= 0)
        return;
    Locked guard(*this);
    if (!m_own.count(Window(wnd)))
        return;
    if (xs->shm)
        XShmPutImage(Dpy(), Window(wnd), m_gc, xs->image, rect.left, rect.top, rect.left, rect.top,
                     unsigned(w), unsigned(h), False);
    else
        XPutImage(Dpy(), Window(wnd), m_gc, xs->image, rect.left, rect.top, rect.left, rect.top,
                  unsigned(w), unsigned(h));
    // The server has read the pixels when this returns, so the caller may
    // draw into the surface again.
    XSync(Dpy(), False);
}

// ---- Screen and input ------------------------------------------------------------

bool CQVGuiX11::ScreenSize(uint32_t* width, uint32_t* height)
{
    Locked guard(*this);
    const int screen = DefaultScreen(Dpy());
    *width = uint32_t(DisplayWidth(Dpy(), screen));
    *height = uint32_t(DisplayHeight(Dpy(), screen));
    return true;
}

bool CQVGuiX11::WorkArea(QVOsRect* rect)
{
    uint32_t width = 0, height = 0;
    ScreenSize(&width, &height);
    *rect = QVOsRect{0, 0, int32_t(width), int32_t(height)};
    Locked guard(*this);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(Dpy(), m_root, m_workArea, 0, 4, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count >= 4) {
        const long* v = reinterpret_cast<const long*>(data);
        *rect = QVOsRect{int32_t(v[0]), int32_t(v[1]), int32_t(v[0] + v[2]), int32_t(v[1] + v[3])};
    }
    if (data)
        XFree(data);
    return true;
}

XSurface* CQVGuiX11::CaptureImage(uint32_t width, uint32_t height)
{
    if (m_capture.image && m_captureW == width && m_captureH == height)
        return &m_capture;
    DeleteImage(m_capture.image, m_capture.shm);
    m_capture = XSurface{};
    m_captureW = m_captureH = 0;
    if (!m_shm)
        return nullptr;
    CQVGuiX11Shm* shm = nullptr;
    XImage* image = NewImage(width, height, &shm, false);
    if (!image || !shm || image->bits_per_pixel != 32) {
        DeleteImage(image, shm);
        return nullptr;
    }
    m_capture = XSurface{image, shm};
    m_captureW = width;
    m_captureH = height;
    return &m_capture;
}

// The screen module captures the whole screen twice a second: the shared
// image of that size stays attached between passes (making, zeroing and
// attaching 8 MB, with two round trips to the server, on every pass cost
// more than the copy itself). ReleaseCapture drops it.
bool CQVGuiX11::Capture(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* bgrx,
                        uint32_t stride)
{
    Locked guard(*this);
    s_lastError.store(0);
    XImage* image = nullptr;
    bool shared = false;
    if (XSurface* cap = CaptureImage(width, height)) {
        if (XShmGetImage(Dpy(), m_root, cap->image, x, y, AllPlanes) && s_lastError.load() == 0) {
            image = cap->image;
            shared = true;
        } else {
            DeleteImage(m_capture.image, m_capture.shm);
            m_capture = XSurface{};
            m_captureW = m_captureH = 0;
            s_lastError.store(0);
        }
    }
    if (!image)
        image = XGetImage(Dpy(), m_root, x, y, width, height, AllPlanes, ZPixmap);
    if (!image || image->bits_per_pixel != 32 || s_lastError.load() != 0) {
        if (image && !shared)
            XDestroyImage(image);
        return false;
    }
    for (uint32_t row = 0; row < height; ++row)
        memcpy(bgrx + size_t(row) * stride, image->data + size_t(row) * image->bytes_per_line,
               size_t(width) * 4);
    if (!shared)
        XDestroyImage(image);
    return true;
}

void CQVGuiX11::ReleaseCapture()
{
    Locked guard(*this);
    DeleteImage(m_capture.image, m_capture.shm);
    m_capture = XSurface{};
    m_captureW = m_captureH = 0;
}
