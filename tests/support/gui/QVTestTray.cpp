/*
 * Start builds the strip window and claims the selection on a new connection before it spawns the
 * thread. Run then turns the X events into Dock and Forget calls, which edit m_icons, while the
 * public accessors read that list or query the server under the same m_lock. A non-null m_dpy
 * doubles as the running flag: Start publishes it last, and Stop clears it once the thread has
 * been joined.
 */
#include "QVTestTray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Compared with data.l[1] of an opcode message; a message with another value there is ignored.
constexpr long kRequestDock = 0;

::Display* Dpy(void* p)
{
    return static_cast<::Display*>(p);
}

} // namespace

bool QVTestTray::Start(int32_t left)
{
    // A second Start replaces a running tray; with none running, Stop returns at once.
    Stop();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return false;
    m_left = left;
    const Window root = DefaultRootWindow(dpy);
    // Room for eight cells: 8 * 24 = 192 pixels wide and 24 high, the last cell starting at x =
    // 168.
    m_tray = XCreateSimpleWindow(dpy, root, left, 0, 8 * QV_TEST_TRAY_SIDE, QV_TEST_TRAY_SIDE, 0, 0,
                                 0x808080);
    // The substructure mask is what reports docked children being destroyed, unmapped or
    // reparented; without it Forget would miss them.
    XSelectInput(dpy, m_tray, SubstructureNotifyMask | StructureNotifyMask);
    XMapWindow(dpy, m_tray);
    const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(dpy, selection, m_tray, CurrentTime);
    // XSetSelectionOwner reports no result, so the owner is read back to learn whether the claim
    // took effect.
    if (XGetSelectionOwner(dpy, selection) != m_tray) {
        XCloseDisplay(dpy);
        return false;
    }
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = long(selection);
    manager.xclient.data.l[2] = long(m_tray);
    // Sent only once the selection is owned, since a client that hears it looks up the owner to
    // find the strip.
    XSendEvent(dpy, root, False, StructureNotifyMask, &manager);
    XSync(dpy, False);
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    {
        // Published before the thread starts, because Run reads m_dpy first thing. From here on
        // Stop has a thread to join and a descriptor to close.
        CQVMutexGuard guard(m_lock);
        m_dpy = dpy;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void QVTestTray::Stop()
{
    {
        CQVMutexGuard guard(m_lock);
        if (!m_dpy)
            return;
    }
    // An eventfd takes an 8-byte count; any non-zero value makes it readable and wakes the poll in
    // Run.
    uint64_t one = 1;
    (void)!write(m_stopFd, &one, sizeof one);
    // Joined with m_lock released: Run takes that lock in each round, so holding it here could
    // deadlock.
    m_thread.join();
    close(m_stopFd);
    m_stopFd = -1;
    CQVMutexGuard guard(m_lock);
    XCloseDisplay(Dpy(m_dpy)); // the selection and the strip go with it
    m_dpy = nullptr;
    m_icons.clear();
}

void QVTestTray::Run()
{
    Atom opcode;
    int connection;
    {
        CQVMutexGuard guard(m_lock);
        opcode = XInternAtom(Dpy(m_dpy), "_NET_SYSTEM_TRAY_OPCODE", False);
        connection = ConnectionNumber(Dpy(m_dpy));
    }
    pollfd fds[2] = {{connection, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        // Another thread's request may already have moved events from the socket into Xlib's
        // queue, where poll can't see them. The 100 ms timeout makes sure that XPending still
        // finds them.
        if (poll(fds, 2, 100) < 0 || (fds[1].revents & POLLIN))
            return;
        // Taken after the wait, so the accessors aren't shut out while the tray is idle.
        CQVMutexGuard guard(m_lock);
        Display* dpy = Dpy(m_dpy);
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            // An unmap counts only when reported through the strip, and a reparent only when the
            // new parent is another window. The reparent that Dock causes names m_tray as parent
            // and so doesn't drop the icon.
            if (ev.type == ClientMessage && ev.xclient.message_type == opcode &&
                ev.xclient.data.l[1] == kRequestDock)
                Dock((unsigned long)ev.xclient.data.l[2]);
            else if (ev.type == DestroyNotify)
                Forget(ev.xdestroywindow.window);
            else if (ev.type == UnmapNotify && ev.xunmap.event == m_tray)
                Forget(ev.xunmap.window);
            else if (ev.type == ReparentNotify && ev.xreparent.parent != m_tray)
                Forget(ev.xreparent.window);
        }
    }
}

void QVTestTray::Dock(unsigned long window)
{
    Display* dpy = Dpy(m_dpy);
    // A repeated request keeps the window's cell and its single list entry.
    if (std::find(m_icons.begin(), m_icons.end(), window) != m_icons.end())
        return;
    const int cell = int(m_icons.size());
    XReparentWindow(dpy, window, m_tray, cell * QV_TEST_TRAY_SIDE, 0);
    XResizeWindow(dpy, window, QV_TEST_TRAY_SIDE, QV_TEST_TRAY_SIDE);
    XMapRaised(dpy, window);
    // The server has handled the requests before the window is listed, so whoever sees it in
    // Icons() can query its position.
    XSync(dpy, False);
    m_icons.push_back(window);
}

void QVTestTray::Forget(unsigned long window)
{
    m_icons.erase(std::remove(m_icons.begin(), m_icons.end(), window), m_icons.end());
}

std::vector<uintptr_t> QVTestTray::Icons()
{
    CQVMutexGuard guard(m_lock);
    return std::vector<uintptr_t>(m_icons.begin(), m_icons.end());
}

// Waits for exactly count, not at least count. The lock is free between looks so that the tray
// thread can dock, and a timeout of 0 still looks once.
bool QVTestTray::WaitIcons(size_t count, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Icons().size() != count) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool QVTestTray::Centre(uintptr_t icon, int32_t* x, int32_t* y)
{
    CQVMutexGuard guard(m_lock);
    Display* dpy = Dpy(m_dpy);
    if (!dpy || std::find(m_icons.begin(), m_icons.end(), icon) == m_icons.end())
        return false;
    Window child = 0;
    int rx = 0, ry = 0;
    // Translates the cell's middle, (12, 12), to root coordinates: with the strip at x = 600, the
    // first icon gives (612, 12).
    if (!XTranslateCoordinates(dpy, Window(icon), DefaultRootWindow(dpy), QV_TEST_TRAY_SIDE / 2,
                               QV_TEST_TRAY_SIDE / 2, &rx, &ry, &child))
        return false;
    *x = rx;
    *y = ry;
    return true;
}

std::string QVTestTray::Name(uintptr_t icon)
{
    CQVMutexGuard guard(m_lock);
    Display* dpy = Dpy(m_dpy);
    if (!dpy)
        return "";
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // The length 1024 is in 32-bit units, so at most 4096 bytes are read. With format 8, count is
    // in bytes; a missing property leaves the name empty.
    if (XGetWindowProperty(dpy, Window(icon), XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 8)
        name.assign(reinterpret_cast<const char*>(data), count);
    if (data)
        XFree(data);
    return name;
}

bool QVTestTray::Pixel(uintptr_t icon, int32_t x, int32_t y, uint32_t* rgb)
{
    CQVMutexGuard guard(m_lock);
    Display* dpy = Dpy(m_dpy);
    if (!dpy)
        return false;
    XImage* image = XGetImage(dpy, Window(icon), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return false;
    *rgb = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return true;
}
