/*
 * Drives one X connection for the GUI layer: its windows, events, grabs, cursors, synthetic input,
 * tray icon and idle time. ProcessEvents drains Xlib's queue into a list of actions under the lock
 * and hands them to the sink once the lock is released, while raw input-extension events go to the
 * table of presses instead. Calls that check for errors clear s_lastError, make a round trip to
 * the server and then read it, because the handler runs only as Xlib reads the server's answers.
 * Open comes first: it fills in the root, the atoms and the poke descriptor that the other calls
 * use.
 */
#include "CQVGuiX11.h"

#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "CQVGuiCore.h"
#include "CQVGuiX11Backend.h"
#include "qvOsLock.h"

// Static because Xlib's error handler is one per process and is given no user pointer.
std::atomic<int> CQVGuiX11::s_lastError{0};

namespace {

// Returning is what keeps the process alive: Xlib's default handler prints the error and exits.
// Xlib ignores the value returned.
int OnXError(Display*, XErrorEvent* e)
{
    CQVGuiX11::NoteError(e->error_code);
    return 0;
}

} // namespace

int CQVGuiX11::EventFd()
{
    return ConnectionNumber(m_display);
}

CQVGuiX11::Locked::~Locked()
{
    // This body runs before m_guard is destroyed, so the lock is still held here. Example: the
    // XSync in Create waits for its reply and reads an Expose on the way; the socket is then empty
    // and a poll on it would sleep, so the eventfd is made readable instead. The write's result
    // can be dropped, since a full counter already reads as ready.
    if (XQLength(m_x.m_display) > 0) {
        uint64_t one = 1;
        (void)!write(m_x.m_pokeFd, &one, sizeof one);
    }
}

bool CQVGuiX11::Open()
{
    // Non-blocking, so that the write in ~Locked cannot stall a thread that holds the X lock.
    m_pokeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_pokeFd < 0)
        return false;
    CQVMutexGuard guard(m_lock);
    const int screen = DefaultScreen(Dpy());
    m_root = RootWindow(Dpy(), screen);
    const Visual* visual = DefaultVisual(Dpy(), screen);
    m_depth = DefaultDepth(Dpy(), screen);
    // The surfaces are BGRX: a 24-bit true-colour visual with red on top.
    if (m_depth != 24 || visual->c_class != TrueColor || visual->red_mask != 0xFF0000 ||
        visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
        qvGuiDebug("Gui::X11: the default visual is not 24-bit BGRX, depth=%d", m_depth);
        return false;
    }
    m_gc = XCreateGC(Dpy(), m_root, 0, nullptr);
    m_shm = XShmQueryExtension(Dpy()) == True;
    int ev = 0, err = 0, major = 0, minor = 0;
    m_xtest = XTestQueryExtension(Dpy(), &ev, &err, &major, &minor) == True;
    // False asks the server to create the atom if no client has yet, so the name need not exist
    // beforehand.
    m_wmProtocols = XInternAtom(Dpy(), "WM_PROTOCOLS", False);
    m_wmDelete = XInternAtom(Dpy(), "WM_DELETE_WINDOW", False);
    m_workArea = XInternAtom(Dpy(), "_NET_WORKAREA", False);
    m_netState = XInternAtom(Dpy(), "_NET_WM_STATE", False);
    m_netAbove = XInternAtom(Dpy(), "_NET_WM_STATE_ABOVE", False);
    if (XScreenSaverQueryExtension(Dpy(), &ev, &err))
        m_idle = true;
    WatchPresses();
    return true;
}

// The user's presses reach the root as raw events whatever window takes
// them (XI 2.1 on: of the master devices too, and during grabs).
void CQVGuiX11::WatchPresses()
{
    // The version is passed both ways: 2.2 is offered and the server's answer comes back in its
    // place. An answer of 2.0 is turned down below, 2.1 and later are accepted.
    int opcode = 0, ev = 0, err = 0, major = 2, minor = 2;
    if (!XQueryExtension(Dpy(), "XInputExtension", &opcode, &ev, &err) ||
        XIQueryVersion(Dpy(), &major, &minor) != Success || major < 2 ||
        (major == 2 && minor < 1)) {
        qvGuiDebug("Gui::X11: no input extension 2.1, no presses by window");
        return;
    }
    // One bit for each event type, in as many bytes as the highest type needs.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    if (XISelectEvents(Dpy(), m_root, &mask, 1) != Success)
        return;
    // Stored only once the selection has succeeded: while it stays -1, ProcessEvents finds no
    // event that matches and NotePress is not reached.
    m_xiOpcode = opcode;
    m_escapeKeycode = XKeysymToKeycode(Dpy(), XK_Escape);
}

// The window whose parent is the root, holding w (0 for none).
unsigned long CQVGuiX11::TopOf(unsigned long w)
{
    // Climbs one parent at a time, with a round trip for each step, and gives up after 64.
    // Starting from 0 or from the root itself gives 0. Under a window manager that reparents, the
    // result is the manager's frame and not the client window inside it.
    for (int depth = 0; w && w != m_root && depth < 64; ++depth) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        s_lastError.store(0);
        // The window can vanish between two steps; the recorded error then ends the climb with 0.
        if (!XQueryTree(Dpy(), w, &root, &parent, &children, &count) || s_lastError.load() != 0)
            return 0;
        // Xlib allocates the child list even though only the parent is wanted here.
        if (children)
            XFree(children);
        if (parent == root)
            return w;
        w = parent;
    }
    return 0;
}

void CQVGuiX11::NotePress(_XEvent& ev)
{
    // The cookie carries no data until it is fetched, and what is fetched must go back through
    // XFreeEventData. raw points into that data, so everything needed from it is read before the
    // free.
    if (!XGetEventData(Dpy(), &ev.xcookie))
        return;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    bool press = false, key = false;
    if (ev.xcookie.evtype == XI_RawButtonPress) {
        press = raw->detail >= 1 && raw->detail <= 3; // not the wheel
    } else if (ev.xcookie.evtype == XI_RawKeyPress) {
        key = true;
        // Neither the repeats of a held key nor Escape count as presses.
        press = !(raw->flags & XIKeyRepeat) && unsigned(raw->detail) != m_escapeKeycode;
    }
    XFreeEventData(Dpy(), &ev.xcookie);
    if (!press)
        return;
    // A key goes to the focus window (with the focus following the
    // pointer, to the window under it), a button to the window under the
    // pointer.
    Window target = 0;
    int revert = 0;
    // A raw event names no target window, so the window is looked up now, as the event is handled.
    if (key)
        XGetInputFocus(Dpy(), &target, &revert);
    if (!key || target == PointerRoot || target == None) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned buttons = 0;
        // The child reported is the root's direct child under the pointer, or 0 over the bare
        // desktop.
        target =
            XQueryPointer(Dpy(), m_root, &root, &child, &rx, &ry, &wx, &wy, &buttons) ? child : 0;
    }
    // Note ignores window 0, so a press that hit no window takes no serial.
    m_presses.Note(TopOf(target), qvGuiNowMs());
}

bool CQVGuiX11::LastPress(QVOsWnd topLevel, QVOsPress* press)
{
    // Needs no X lock, as the table has its own, so the answer does not wait for another thread's
    // round trip.
    return m_presses.Last(topLevel, qvGuiNowMs(), press);
}

CQVGuiX11::~CQVGuiX11()
{
    {
        CQVMutexGuard guard(m_lock);
        DeleteImage(m_capture.image, m_capture.shm);
        m_capture = XSurface{};
        // Destroying a parent takes its children with it, so a child that comes later in the set
        // raises BadWindow, which the handler merely records.
        for (Window w : m_own)
            XDestroyWindow(Dpy(), w);
        // Null when Open failed before it made the context.
        if (m_gc)
            XFreeGC(Dpy(), m_gc);
        XSync(Dpy(), False);
    }
    // Comes after everything that needs the connection, and outside the guard's scope.
    XCloseDisplay(m_display);
    if (m_pokeFd >= 0)
        close(m_pokeFd);
}

// ---- Events ----------------------------------------------------------------------

void CQVGuiX11::Translate(const XEvent& ev, std::vector<Action>& out)
{
    const QVOsWnd wnd = ev.xany.window;
    switch (ev.type) {
    case Expose: {
        const XExposeEvent& e = ev.xexpose;
        // X gives an origin and a size, the rectangle holds edges: x 10 and width 30 give a right
        // edge of 40.
        out.push_back(
            {Action::kExpose, wnd, 0, 0, 0, QVOsRect{e.x, e.y, e.x + e.width, e.y + e.height}});
        break;
    }
    case ConfigureNotify: {
        const XConfigureEvent& e = ev.xconfigure;
        // Windows registered by WatchForeign report their size through a different sink call. In
        // both cases the width travels in wParam and the height in lParam, which ProcessEvents
        // unpacks again.
        const bool foreign = m_foreign.count(e.window) != 0;
        out.push_back({foreign ? Action::kForeign : Action::kConfigure,
                       e.window,
                       0,
                       uintptr_t(e.width),
                       intptr_t(e.height),
                       {}});
        break;
    }
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify: {
        uint32_t message = 0;
        uintptr_t wParam = 0;
        intptr_t lParam = 0;
        if (qvGuiX11MouseMessage(&ev, &message, &wParam, &lParam))
            out.push_back({Action::kInput, wnd, message, wParam, lParam, {}});
        break;
    }
    case KeyPress:
    case KeyRelease: {
        // A copy, because XLookupKeysym wants a pointer it may write through and ev is const.
        // Index 0 is the unshifted symbol, so the A key gives the same code with or without Shift.
        XKeyEvent key = ev.xkey;
        // Done while the queue is being read, ahead of any sink call; the key itself is still
        // passed on below.
        if (ev.type == KeyPress)
            EndGrabOnEscape(XLookupKeysym(&key, 0));
        const uint32_t vk = qvGuiX11VirtualKeyOf(XLookupKeysym(&key, 0));
        // Keys without a virtual-key code are dropped before m_keyDown is touched.
        if (!vk)
            break;
        // X repeats a held key as further presses: the key's last state
        // gives the previous-state bit of a repeat.
        const bool down = ev.type == KeyPress;
        // The mask keeps the index inside the 256 entries of m_keyDown.
        const uint32_t code = key.keycode & 0xFF;
        const bool wasDown = m_keyDown[code] != 0;
        m_keyDown[code] = down ? 1 : 0;
        const uint32_t lParam =
            qvGuiX11KeyLParam(XLookupKeysym(&key, 0), key.keycode, down, wasDown);
        out.push_back({Action::kInput,
                       wnd,
                       ev.type == KeyPress ? QV_WM_KEYDOWN : QV_WM_KEYUP,
                       vk,
                       intptr_t(lParam),
                       {}});
        break;
    }
    case FocusIn:
    case FocusOut:
        // While the focus follows the pointer (PointerRoot) the window under
        // the pointer hears of it with detail NotifyPointer; that is not the
        // window's own focus coming or going.
        if (ev.xfocus.detail == NotifyPointer)
            break;
        out.push_back(
            {Action::kInput, wnd, ev.type == FocusIn ? QV_WM_SETFOCUS : QV_WM_KILLFOCUS, 0, 0, {}});
        break;
    case ClientMessage:
        // The manager only asks for the window to close. Nothing is destroyed here; the sink
        // decides.
        if (ev.xclient.message_type == m_wmProtocols && ev.xclient.format == 32 &&
            Atom(ev.xclient.data.l[0]) == m_wmDelete)
            out.push_back({Action::kClose, wnd, 0, 0, 0, {}});
        break;
    default:
        break;
    }
}

void CQVGuiX11::EndGrabOnEscape(unsigned long keysym)
{
    if (keysym != XK_Escape || !m_keyboardGrab)
        return;
    XUngrabKeyboard(Dpy(), CurrentTime);
    XUngrabPointer(Dpy(), CurrentTime);
    XUnmapWindow(Dpy(), Window(m_keyboardGrab));
    // Sent at once, since the event loop may still have a long queue to work through.
    XFlush(Dpy());
    // Cleared so that a second Escape does not unmap the window again.
    m_keyboardGrab = 0;
}

void CQVGuiX11::ProcessEvents(IQVGuiSink& sink)
{
    std::vector<Action> actions;
    {
        // The lock covers only the reading. The sink is called after this scope, so it can call
        // back into the backend without meeting a lock its own thread already holds.
        Locked guard(*this);
        // XPending also flushes requests and reads what the socket holds; above 0 it guarantees
        // that XNextEvent does not block.
        while (XPending(Dpy()) > 0) {
            XEvent ev;
            XNextEvent(Dpy(), &ev);
            if (ev.type == GenericEvent && ev.xcookie.extension == m_xiOpcode)
                NotePress(ev);
            else
                Translate(ev, actions);
        }
    }
    // Actions keep the order in which X delivered them. Another thread may have destroyed a window
    // since, so the sink can be given a handle that no longer exists.
    for (const Action& a : actions) {
        switch (a.kind) {
        case Action::kExpose:
            sink.OnExpose(a.wnd, a.rect);
            break;
        case Action::kConfigure:
            sink.OnConfigure(a.wnd, int32_t(a.wParam), int32_t(a.lParam));
            break;
        case Action::kForeign:
            sink.OnForeignSize(a.wnd, int32_t(a.wParam), int32_t(a.lParam));
            break;
        case Action::kInput:
            sink.OnInput(a.wnd, a.message, a.wParam, a.lParam);
            break;
        case Action::kClose:
            sink.OnClose(a.wnd);
            break;
        }
    }
}

// ---- Windows ---------------------------------------------------------------------

QVOsWnd CQVGuiX11::Create(const QVOsWndCreate& c)
{
    Locked guard(*this);
    XSetWindowAttributes a{};
    a.background_pixel = BlackPixel(Dpy(), DefaultScreen(Dpy()));
    a.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
        PointerMotionMask | KeyPressMask | KeyReleaseMask | FocusChangeMask;
    // Popups bypass the window manager, which then neither frames nor places them.
    a.override_redirect = (c.style & QV_WS_POPUP) ? True : False;
    const Window parent = c.parent ? Window(c.parent) : m_root;
    s_lastError.store(0);
    // X refuses a width or height of 0 with BadValue, so a 0 by 0 request makes a 1 by 1 window.
    const Window w =
        XCreateWindow(Dpy(), parent, c.x, c.y, unsigned(std::max(c.width, 1)),
                      unsigned(std::max(c.height, 1)), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect, &a);
    if (!c.parent) {
        // Without this protocol a window manager closes the window by cutting the client's
        // connection.
        Atom protocols[] = {m_wmDelete};
        XSetWMProtocols(Dpy(), w, protocols, 1);
        XStoreName(Dpy(), w, c.title ? c.title : "");
        XSizeHints hints{};
        hints.flags = PPosition | PSize;
        hints.x = c.x;
        hints.y = c.y;
        hints.width = std::max(c.width, 1);
        hints.height = std::max(c.height, 1);
        XSetWMNormalHints(Dpy(), w, &hints);
        // Written straight into the property because the window is not mapped yet and the manager
        // reads it on mapping. Once a window is mapped, changes are requested by message, as
        // NetWmState does.
        if (c.style & QV_WS_TOPMOST)
            XChangeProperty(Dpy(), w, m_netState, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&m_netAbove), 1);
    }
    if (c.style & QV_WS_VISIBLE)
        XMapWindow(Dpy(), w);
    // XCreateWindow is only queued and its id is made up on the client side, so w is non-zero even
    // when the server refuses. The round trip brings any error in before the check.
    XSync(Dpy(), False);
    if (s_lastError.load() != 0) {
        qvGuiDebug("Gui::X11: create failed, error=%d", s_lastError.load());
        XDestroyWindow(Dpy(), w);
        XSync(Dpy(), False);
        return 0;
    }
    m_own.insert(w);
    return w;
}

void CQVGuiX11::Destroy(QVOsWnd wnd)
{
    Locked guard(*this);
    // Acts only on windows that Create recorded: a foreign handle or a second call does nothing.
    if (!m_own.erase(Window(wnd)))
        return;
    XDestroyWindow(Dpy(), Window(wnd));
    XFlush(Dpy());
}

bool CQVGuiX11::ForeignSize(QVOsWnd wnd, int32_t* width, int32_t* height)
{
    Locked guard(*this);
    s_lastError.store(0);
    XWindowAttributes attr{};
    // The query waits for its reply, so an error has arrived by the time it returns and no XSync
    // is needed. On failure the outputs are left untouched.
    if (!XGetWindowAttributes(Dpy(), Window(wnd), &attr) || s_lastError.load() != 0)
        return false;
    *width = attr.width;
    *height = attr.height;
    return true;
}

void CQVGuiX11::WatchForeign(QVOsWnd wnd)
{
    Locked guard(*this);
    m_foreign.insert(Window(wnd));
    // This replaces the connection's own event mask on the window and leaves other clients' masks
    // alone. On a window made by Create it would switch off input and expose events.
    XSelectInput(Dpy(), Window(wnd), StructureNotifyMask);
    XFlush(Dpy());
}

void CQVGuiX11::Move(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height)
{
    Locked guard(*this);
    XMoveResizeWindow(Dpy(), Window(wnd), x, y, unsigned(std::max(width, 1)),
                      unsigned(std::max(height, 1)));
    XFlush(Dpy());
}

void CQVGuiX11::Show(QVOsWnd wnd, bool show)
{
    Locked guard(*this);
    if (show)
        XMapRaised(Dpy(), Window(wnd));
    else
        XUnmapWindow(Dpy(), Window(wnd));
    XFlush(Dpy());
}

void CQVGuiX11::Focus(QVOsWnd wnd)
{
    Locked guard(*this);
    XRaiseWindow(Dpy(), Window(wnd));
    // X refuses the focus to a window that is not viewable; the handler records that and the
    // caller is not told.
    XSetInputFocus(Dpy(), Window(wnd), RevertToParent, CurrentTime);
    XSync(Dpy(), False);
}

// Asks the window manager to add (1) or remove (0) up to two _NET_WM_STATE
// atoms of a top-level window. Called with the X lock held.
static void NetWmState(Display* dpy, Window root, Window wnd, long action, const char* first,
                       const char* second)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = wnd;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    // Two atoms fit in one message, so both directions of a maximize change together; 0 in the
    // third slot means there is no second one.
    ev.xclient.data.l[0] = action;
    ev.xclient.data.l[1] = long(XInternAtom(dpy, first, False));
    ev.xclient.data.l[2] = second ? long(XInternAtom(dpy, second, False)) : 0;
    ev.xclient.data.l[3] = 1; // from an application
    // Sent to the root with the substructure masks, which is where a window manager listens for
    // such requests.
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

void CQVGuiX11::SetState(QVOsWnd wnd, QVOsWndState state)
{
    Locked guard(*this);
    const Window w = Window(wnd);
    switch (state) {
    case QVOsWndState::Show:
        XMapRaised(Dpy(), w);
        break;
    case QVOsWndState::Hide:
        XUnmapWindow(Dpy(), w);
        break;
    case QVOsWndState::Maximize:
        // Mapped before the request, as the message is meant for a window the manager already
        // handles.
        XMapRaised(Dpy(), w);
        NetWmState(Dpy(), m_root, w, 1, "_NET_WM_STATE_MAXIMIZED_VERT",
                   "_NET_WM_STATE_MAXIMIZED_HORZ");
        break;
    case QVOsWndState::Minimize:
        XIconifyWindow(Dpy(), w, DefaultScreen(Dpy()));
        break;
    case QVOsWndState::Restore:
        // Mapping brings an iconified window back, and the message then takes off both maximized
        // states, so one call undoes either.
        XMapRaised(Dpy(), w);
        NetWmState(Dpy(), m_root, w, 0, "_NET_WM_STATE_MAXIMIZED_VERT",
                   "_NET_WM_STATE_MAXIMIZED_HORZ");
        break;
    case QVOsWndState::Flash:
        NetWmState(Dpy(), m_root, w, 1, "_NET_WM_STATE_DEMANDS_ATTENTION", nullptr);
        break;
    }
    XFlush(Dpy());
}

QVOsWnd CQVGuiX11::Parent(QVOsWnd wnd)
{
    Locked guard(*this);
    s_lastError.store(0);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(Dpy(), Window(wnd), &root, &parent, &children, &count) ||
        s_lastError.load() != 0)
        return 0;
    if (children)
        XFree(children);
    // 0 stands for a top-level window here and for a failed query above; callers cannot tell them
    // apart.
    return parent == root ? 0 : QVOsWnd(parent);
}

QVOsWnd CQVGuiX11::Foreground()
{
    Locked guard(*this);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(Dpy(), &focus, &revert);
    // PointerRoot and None are special values and not windows. Any other result may belong to
    // another client or be a child window.
    return focus == PointerRoot || focus == None ? 0 : QVOsWnd(focus);
}

bool CQVGuiX11::ScreenOrigin(QVOsWnd wnd, int32_t* x, int32_t* y)
{
    Locked guard(*this);
    s_lastError.store(0);
    int rx = 0, ry = 0;
    Window child = 0;
    // Translates the window's own corner (0, 0) into root coordinates, so the window manager's
    // frame is allowed for.
    if (!XTranslateCoordinates(Dpy(), Window(wnd), m_root, 0, 0, &rx, &ry, &child) ||
        s_lastError.load() != 0)
        return false;
    *x = rx;
    *y = ry;
    return true;
}

// ---- Pointer and cursors -----------------------------------------------------------

bool CQVGuiX11::GrabPointer(QVOsWnd wnd)
{
    Locked guard(*this);
    // With owner_events False, pointer events go to wnd even over our other windows, and the async
    // modes keep events flowing during the grab.
    const int r = XGrabPointer(Dpy(), Window(wnd), False,
                               ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                               GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XFlush(Dpy());
    return r == GrabSuccess;
}

void CQVGuiX11::UngrabPointer()
{
    Locked guard(*this);
    XUngrabPointer(Dpy(), CurrentTime);
    XFlush(Dpy());
}

bool CQVGuiX11::GrabKeyboard(QVOsWnd wnd)
{
    Locked guard(*this);
    const int r =
        XGrabKeyboard(Dpy(), Window(wnd), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(Dpy());
    // Remembered so that EndGrabOnEscape knows that a grab is on and which window to unmap.
    m_keyboardGrab = r == GrabSuccess ? wnd : 0;
    return r == GrabSuccess;
}

void CQVGuiX11::UngrabKeyboard()
{
    Locked guard(*this);
    // Changed under the lock the event loop also takes, so an Escape read after this call no
    // longer hides the window.
    m_keyboardGrab = 0;
    XUngrabKeyboard(Dpy(), CurrentTime);
    XFlush(Dpy());
}

bool CQVGuiX11::PointerPos(int32_t* x, int32_t* y)
{
    Locked guard(*this);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // False when the pointer is on another screen than this root's.
    if (!XQueryPointer(Dpy(), m_root, &root, &child, &rx, &ry, &wx, &wy, &mask))
        return false;
    *x = rx;
    *y = ry;
    return true;
}

// The deepest window under the point, descending from the root.
QVOsWnd CQVGuiX11::WindowAt(int32_t x, int32_t y)
{
    Locked guard(*this);
    s_lastError.store(0);
    Window at = 0, child = 0;
    int cx = 0, cy = 0;
    // Translating from the root to itself leaves the point as it is; the call is made for child,
    // the root's child under the point.
    if (!XTranslateCoordinates(Dpy(), m_root, m_root, x, y, &cx, &cy, &child))
        return 0;
    // Each step asks the window just found for its own child there. With a frame, a client and a
    // button nested under the point, at ends as the button; over the bare desktop the loop does
    // not run and the result is 0.
    for (int depth = 0; child && depth < 64; ++depth) {
        at = child;
        if (!XTranslateCoordinates(Dpy(), m_root, at, x, y, &cx, &cy, &child))
            return 0;
    }
    return s_lastError.load() ? 0 : QVOsWnd(at);
}

uintptr_t CQVGuiX11::CursorFont(uint32_t shape)
{
    Locked guard(*this);
    // Any shape other than the cross gets the arrow.
    const Cursor c =
        XCreateFontCursor(Dpy(), shape == QV_CURSOR_CROSS ? XC_crosshair : XC_left_ptr);
    XFlush(Dpy());
    return uintptr_t(c);
}

uintptr_t CQVGuiX11::CursorImage(const uint32_t* argb, uint32_t width, uint32_t height,
                                 int32_t hotX, int32_t hotY)
{
    Locked guard(*this);
    XcursorImage* image = XcursorImageCreate(int(width), int(height));
    if (!image)
        return 0;
    image->xhot = XcursorDim(hotX);
    image->yhot = XcursorDim(hotY);
    // The source must be packed rows without padding: 32 by 32 pixels are 4096 bytes. Xcursor
    // expects colours already multiplied by alpha, and the pixels are copied as they come.
    memcpy(image->pixels, argb, size_t(width) * height * 4);
    const Cursor c = XcursorImageLoadCursor(Dpy(), image);
    // The server has its own copy by now, so the client-side image can go.
    XcursorImageDestroy(image);
    XFlush(Dpy());
    return uintptr_t(c);
}

void CQVGuiX11::CursorFree(uintptr_t cursor)
{
    Locked guard(*this);
    if (cursor)
        XFreeCursor(Dpy(), Cursor(cursor));
    XFlush(Dpy());
}

void CQVGuiX11::DefineCursor(QVOsWnd wnd, uintptr_t cursor)
{
    Locked guard(*this);
    if (cursor)
        XDefineCursor(Dpy(), Window(wnd), Cursor(cursor));
    else
        XUndefineCursor(Dpy(), Window(wnd));
    XFlush(Dpy());
}

bool CQVGuiX11::InputMove(int32_t x, int32_t y)
{
    Locked guard(*this);
    if (!m_xtest)
        return false;
    // Screen -1 is the one the pointer is on. True from these input calls means that the request
    // was sent, not that a window took it.
    XTestFakeMotionEvent(Dpy(), -1, x, y, CurrentTime);
    XSync(Dpy(), False);
    return true;
}

bool CQVGuiX11::InputButton(uint32_t button, bool down)
{
    Locked guard(*this);
    if (!m_xtest)
        return false;
    // The button goes through as X's own number, without a mapping.
    XTestFakeButtonEvent(Dpy(), button, down ? True : False, CurrentTime);
    XSync(Dpy(), False);
    return true;
}

bool CQVGuiX11::InputKey(uint32_t virtualKey, bool down)
{
    const uint32_t keysym = qvGuiX11KeysymOf(virtualKey);
    Locked guard(*this);
    if (!m_xtest || !keysym)
        return false;
    // 0 when no key of the current layout yields the symbol. Only the key itself is sent, so a
    // character that needs Shift takes a separate call for Shift.
    const KeyCode code = XKeysymToKeycode(Dpy(), keysym);
    if (!code)
        return false;
    XTestFakeKeyEvent(Dpy(), code, down ? True : False, CurrentTime);
    XSync(Dpy(), False);
    return true;
}

// ---- Desktop ------------------------------------------------------------------------

void CQVGuiX11::SetTitle(QVOsWnd wnd, const char* utf8)
{
    Locked guard(*this);
    const char* text = utf8 ? utf8 : "";
    // WM_NAME serves older managers; the UTF-8 property set next is the one that carries text
    // outside Latin-1 reliably.
    XStoreName(Dpy(), Window(wnd), text);
    XChangeProperty(Dpy(), Window(wnd), XInternAtom(Dpy(), "_NET_WM_NAME", False),
                    XInternAtom(Dpy(), "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text), int(strlen(text)));
    XFlush(Dpy());
}

// The freedesktop system-tray protocol: the tray is the owner of the
// selection _NET_SYSTEM_TRAY_S<screen>; it is asked to dock the window
// (opcode SYSTEM_TRAY_REQUEST_DOCK), reparents it into itself and, as the
// window's _XEMBED_INFO asks (XEMBED_MAPPED), maps it.
bool CQVGuiX11::TrayDock(QVOsWnd wnd)
{
    constexpr long kRequestDock = 0;
    constexpr long kXembedVersion = 0, kXembedMapped = 1;
    Locked guard(*this);
    // Screen 0 gives _NET_SYSTEM_TRAY_S0.
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(Dpy()));
    const Window tray = XGetSelectionOwner(Dpy(), XInternAtom(Dpy(), name.c_str(), False));
    if (tray == None) {
        qvGuiDebug("Gui::X11: no system tray (%s has no owner)", name.c_str());
        return false;
    }
    s_lastError.store(0);
    const Atom info = XInternAtom(Dpy(), "_XEMBED_INFO", False);
    // Xlib takes 32-bit property data as an array of long, even where long has 64 bits.
    const long infoData[2] = {kXembedVersion, kXembedMapped};
    // Set ahead of the request, because the tray reads it when it docks the window.
    XChangeProperty(Dpy(), Window(wnd), info, info, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(infoData), 2);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = tray;
    ev.xclient.message_type = XInternAtom(Dpy(), "_NET_SYSTEM_TRAY_OPCODE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = kRequestDock;
    ev.xclient.data.l[2] = long(wnd);
    XSendEvent(Dpy(), tray, False, NoEventMask, &ev);
    XSync(Dpy(), False);
    // True means the request raised no X error; the tray may dock the window later or not at all.
    return s_lastError.load() == 0;
}

bool CQVGuiX11::IdleMs(uint32_t* ms)
{
    Locked guard(*this);
    if (!m_idle)
        return false;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    // The allocation can fail, so the pointer is tested before the query and again before the
    // free.
    const bool ok = info && XScreenSaverQueryInfo(Dpy(), m_root, info);
    if (ok)
        *ms = uint32_t(info->idle);
    if (info)
        XFree(info);
    return ok;
}

std::unique_ptr<IQVGuiBackend> qvGuiX11Open()
{
    static std::once_flag once;
    // Has to run before any other Xlib call, and once is enough however many backends are opened.
    std::call_once(once, [] { XInitThreads(); });
    const char* name = getenv("DISPLAY");
    if (!name || !*name)
        return nullptr;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return nullptr;
    // Installed before Open sends its first requests. The handler holds for the whole process and
    // replaces any set earlier.
    XSetErrorHandler(OnXError);
    // The backend owns the connection from here on.
    auto backend = std::make_unique<CQVGuiX11>(dpy);
    if (!backend->Open())
        return nullptr; // the destructor closes the display
    return backend;
}
