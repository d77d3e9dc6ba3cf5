#include "CQVGuiX11.h"

#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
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
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "CQVGuiCore.h"

namespace {

std::atomic<int> g_lastError{0};

int OnXError(Display*, XErrorEvent* e)
{
    g_lastError.store(e->error_code);
    return 0;
}

struct KeyPair {
    uint32_t vk;
    unsigned long keysym;
};

constexpr KeyPair kKeys[] = {
    {0x08, XK_BackSpace},  {0x09, XK_Tab},         {0x0D, XK_Return},     {0x10, XK_Shift_L},
    {0x11, XK_Control_L},  {0x12, XK_Alt_L},       {0x13, XK_Pause},      {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},     {0x20, XK_space},       {0x21, XK_Prior},      {0x22, XK_Next},
    {0x23, XK_End},        {0x24, XK_Home},        {0x25, XK_Left},       {0x26, XK_Up},
    {0x27, XK_Right},      {0x28, XK_Down},        {0x2C, XK_Print},      {0x2D, XK_Insert},
    {0x2E, XK_Delete},     {0x5B, XK_Super_L},     {0x5D, XK_Menu},       {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},     {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide},
    {0x90, XK_Num_Lock},   {0x91, XK_Scroll_Lock}, {0xBA, XK_semicolon},  {0xBB, XK_equal},
    {0xBC, XK_comma},      {0xBD, XK_minus},       {0xBE, XK_period},     {0xBF, XK_slash},
    {0xC0, XK_grave},      {0xDB, XK_bracketleft}, {0xDC, XK_backslash},  {0xDD, XK_bracketright},
    {0xDE, XK_apostrophe},
};

struct XSurface {
    XImage* image = nullptr;
    XShmSegmentInfo* shm = nullptr;
};

class CQVGuiX11 : public IQVGuiBackend {
public:
    CQVGuiX11(Display* dpy) : m_dpy(dpy) { }
    ~CQVGuiX11() override;
    bool Open();

    QVOsGuiBackend Kind() const override { return QVOsGuiBackend::X11; }
    int EventFd() override { return ConnectionNumber(m_dpy); }
    int WakeFd() override { return m_pokeFd; }
    void ProcessEvents(IQVGuiSink& sink) override;

    QVOsWnd Create(const QVOsWndCreate& create) override;
    void Destroy(QVOsWnd wnd) override;
    bool ForeignSize(QVOsWnd wnd, int32_t* width, int32_t* height) override;
    void WatchForeign(QVOsWnd wnd) override;
    void Move(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height) override;
    void Show(QVOsWnd wnd, bool show) override;
    void Focus(QVOsWnd wnd) override;
    bool ScreenOrigin(QVOsWnd wnd, int32_t* x, int32_t* y) override;
    void SetState(QVOsWnd wnd, QVOsWndState state) override;
    QVOsWnd Parent(QVOsWnd wnd) override;
    QVOsWnd Foreground() override;

    bool AllocSurface(int32_t width, int32_t height, QVGuiSurface* surface) override;
    void FreeSurface(QVGuiSurface* surface) override;
    void Put(QVOsWnd wnd, const QVGuiSurface& surface, const QVOsRect& rect) override;

    bool ScreenSize(uint32_t* width, uint32_t* height) override;
    bool WorkArea(QVOsRect* rect) override;
    bool Capture(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* bgrx,
                 uint32_t stride) override;

    bool InputMove(int32_t x, int32_t y) override;
    bool InputButton(uint32_t button, bool down) override;
    bool InputKey(uint32_t virtualKey, bool down) override;

    bool GrabPointer(QVOsWnd wnd) override;
    void UngrabPointer() override;
    bool GrabKeyboard(QVOsWnd wnd) override;
    void UngrabKeyboard() override;
    bool PointerPos(int32_t* x, int32_t* y) override;
    QVOsWnd WindowAt(int32_t x, int32_t y) override;
    uintptr_t CursorFont(uint32_t shape) override;
    uintptr_t CursorImage(const uint32_t* argb, uint32_t width, uint32_t height, int32_t hotX,
                          int32_t hotY) override;
    void CursorFree(uintptr_t cursor) override;
    void DefineCursor(QVOsWnd wnd, uintptr_t cursor) override;

    void SetTitle(QVOsWnd wnd, const char* utf8) override;
    bool TrayDock(QVOsWnd wnd) override;
    bool IdleMs(uint32_t* ms) override;

private:
    struct Action {
        enum Kind {
            kExpose,
            kConfigure,
            kForeign,
            kInput,
            kClose
        } kind;
        QVOsWnd wnd;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        QVOsRect rect;
    };

    // The X lock; its release tells the event thread about events that a
    // call read into Xlib's queue, which the connection's descriptor no
    // longer shows.
    class Locked {
    public:
        explicit Locked(CQVGuiX11& x) : m_x(x), m_guard(x.m_lock) { }
        ~Locked();

    private:
        CQVGuiX11& m_x;
        std::lock_guard<std::mutex> m_guard;
    };

    void Translate(const XEvent& ev, std::vector<Action>& out);
    XImage* NewImage(uint32_t width, uint32_t height, XShmSegmentInfo** shm);
    void DeleteImage(XImage* image, XShmSegmentInfo* shm);

    Display* m_dpy;
    std::mutex m_lock;
    int m_pokeFd = -1;
    uint8_t m_keyDown[256] = {}; // by keycode; the event thread's
    Window m_root = 0;
    Visual* m_visual = nullptr;
    int m_depth = 0;
    GC m_gc = nullptr;
    bool m_shm = false;
    bool m_xtest = false;
    XScreenSaverInfo* m_idleInfo = nullptr; // null without MIT-SCREEN-SAVER
    Atom m_wmProtocols = 0, m_wmDelete = 0, m_workArea = 0, m_netState = 0, m_netAbove = 0;
    std::set<Window> m_own;
    std::set<Window> m_foreign;
};

CQVGuiX11::Locked::~Locked()
{
    if (XQLength(m_x.m_dpy) > 0) {
        uint64_t one = 1;
        (void)!write(m_x.m_pokeFd, &one, sizeof one);
    }
}

bool CQVGuiX11::Open()
{
    m_pokeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_pokeFd < 0)
        return false;
    const int screen = DefaultScreen(m_dpy);
    m_root = RootWindow(m_dpy, screen);
    m_visual = DefaultVisual(m_dpy, screen);
    m_depth = DefaultDepth(m_dpy, screen);
    // The surfaces are BGRX: a 24-bit true-colour visual with red on top.
    if (m_depth != 24 || m_visual->c_class != TrueColor || m_visual->red_mask != 0xFF0000 ||
        m_visual->green_mask != 0xFF00 || m_visual->blue_mask != 0xFF) {
        qvGuiDebug("Gui::X11: the default visual is not 24-bit BGRX, depth=%d", m_depth);
        return false;
    }
    m_gc = XCreateGC(m_dpy, m_root, 0, nullptr);
    m_shm = XShmQueryExtension(m_dpy) == True;
    int ev = 0, err = 0, major = 0, minor = 0;
    m_xtest = XTestQueryExtension(m_dpy, &ev, &err, &major, &minor) == True;
    m_wmProtocols = XInternAtom(m_dpy, "WM_PROTOCOLS", False);
    m_wmDelete = XInternAtom(m_dpy, "WM_DELETE_WINDOW", False);
    m_workArea = XInternAtom(m_dpy, "_NET_WORKAREA", False);
    m_netState = XInternAtom(m_dpy, "_NET_WM_STATE", False);
    m_netAbove = XInternAtom(m_dpy, "_NET_WM_STATE_ABOVE", False);
    if (XScreenSaverQueryExtension(m_dpy, &ev, &err))
        m_idleInfo = XScreenSaverAllocInfo();
    return true;
}

CQVGuiX11::~CQVGuiX11()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (Window w : m_own)
            XDestroyWindow(m_dpy, w);
        if (m_gc)
            XFreeGC(m_dpy, m_gc);
        if (m_idleInfo)
            XFree(m_idleInfo);
        XSync(m_dpy, False);
    }
    XCloseDisplay(m_dpy);
    if (m_pokeFd >= 0)
        close(m_pokeFd);
}

// ---- Events ----------------------------------------------------------------------

uintptr_t MouseFlags(unsigned int state)
{
    uintptr_t flags = 0;
    if (state & Button1Mask)
        flags |= QV_MK_LBUTTON;
    if (state & Button2Mask)
        flags |= QV_MK_MBUTTON;
    if (state & Button3Mask)
        flags |= QV_MK_RBUTTON;
    if (state & ShiftMask)
        flags |= QV_MK_SHIFT;
    if (state & ControlMask)
        flags |= QV_MK_CONTROL;
    return flags;
}

uintptr_t ButtonFlag(unsigned int button)
{
    return button == 1 ? QV_MK_LBUTTON : button == 2 ? QV_MK_MBUTTON : QV_MK_RBUTTON;
}

void CQVGuiX11::Translate(const XEvent& ev, std::vector<Action>& out)
{
    const QVOsWnd wnd = ev.xany.window;
    switch (ev.type) {
    case Expose: {
        const XExposeEvent& e = ev.xexpose;
        out.push_back(
            {Action::kExpose, wnd, 0, 0, 0, QVOsRect{e.x, e.y, e.x + e.width, e.y + e.height}});
        break;
    }
    case ConfigureNotify: {
        const XConfigureEvent& e = ev.xconfigure;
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
        XKeyEvent key = ev.xkey;
        const uint32_t vk = qvGuiX11VirtualKeyOf(XLookupKeysym(&key, 0));
        if (!vk)
            break;
        // X repeats a held key as further presses: the key's last state
        // gives the previous-state bit of a repeat.
        const bool down = ev.type == KeyPress;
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
        if (ev.xclient.message_type == m_wmProtocols && ev.xclient.format == 32 &&
            Atom(ev.xclient.data.l[0]) == m_wmDelete)
            out.push_back({Action::kClose, wnd, 0, 0, 0, {}});
        break;
    default:
        break;
    }
}

void CQVGuiX11::ProcessEvents(IQVGuiSink& sink)
{
    std::vector<Action> actions;
    {
        Locked guard(*this);
        while (XPending(m_dpy) > 0) {
            XEvent ev;
            XNextEvent(m_dpy, &ev);
            Translate(ev, actions);
        }
    }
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
    a.background_pixel = BlackPixel(m_dpy, DefaultScreen(m_dpy));
    a.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
        PointerMotionMask | KeyPressMask | KeyReleaseMask | FocusChangeMask;
    a.override_redirect = (c.style & QV_WS_POPUP) ? True : False;
    const Window parent = c.parent ? Window(c.parent) : m_root;
    g_lastError.store(0);
    const Window w =
        XCreateWindow(m_dpy, parent, c.x, c.y, unsigned(std::max(c.width, 1)),
                      unsigned(std::max(c.height, 1)), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect, &a);
    if (!c.parent) {
        Atom protocols[] = {m_wmDelete};
        XSetWMProtocols(m_dpy, w, protocols, 1);
        XStoreName(m_dpy, w, c.title ? c.title : "");
        XSizeHints hints{};
        hints.flags = PPosition | PSize;
        hints.x = c.x;
        hints.y = c.y;
        hints.width = std::max(c.width, 1);
        hints.height = std::max(c.height, 1);
        XSetWMNormalHints(m_dpy, w, &hints);
        if (c.style & QV_WS_TOPMOST)
            XChangeProperty(m_dpy, w, m_netState, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&m_netAbove), 1);
    }
    if (c.style & QV_WS_VISIBLE)
        XMapWindow(m_dpy, w);
    XSync(m_dpy, False);
    if (g_lastError.load() != 0) {
        qvGuiDebug("Gui::X11: create failed, error=%d", g_lastError.load());
        XDestroyWindow(m_dpy, w);
        XSync(m_dpy, False);
        return 0;
    }
    m_own.insert(w);
    return w;
}

void CQVGuiX11::Destroy(QVOsWnd wnd)
{
    Locked guard(*this);
    if (!m_own.erase(Window(wnd)))
        return;
    XDestroyWindow(m_dpy, Window(wnd));
    XFlush(m_dpy);
}

bool CQVGuiX11::ForeignSize(QVOsWnd wnd, int32_t* width, int32_t* height)
{
    Locked guard(*this);
    g_lastError.store(0);
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(m_dpy, Window(wnd), &attr) || g_lastError.load() != 0)
        return false;
    *width = attr.width;
    *height = attr.height;
    return true;
}

void CQVGuiX11::WatchForeign(QVOsWnd wnd)
{
    Locked guard(*this);
    m_foreign.insert(Window(wnd));
    XSelectInput(m_dpy, Window(wnd), StructureNotifyMask);
    XFlush(m_dpy);
}

void CQVGuiX11::Move(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height)
{
    Locked guard(*this);
    XMoveResizeWindow(m_dpy, Window(wnd), x, y, unsigned(std::max(width, 1)),
                      unsigned(std::max(height, 1)));
    XFlush(m_dpy);
}

void CQVGuiX11::Show(QVOsWnd wnd, bool show)
{
    Locked guard(*this);
    if (show)
        XMapRaised(m_dpy, Window(wnd));
    else
        XUnmapWindow(m_dpy, Window(wnd));
    XFlush(m_dpy);
}

void CQVGuiX11::Focus(QVOsWnd wnd)
{
    Locked guard(*this);
    XRaiseWindow(m_dpy, Window(wnd));
    XSetInputFocus(m_dpy, Window(wnd), RevertToParent, CurrentTime);
    XSync(m_dpy, False);
}

// Asks the window manager to add (1) or remove (0) up to two _NET_WM_STATE
// atoms of a top-level window. Called with the X lock held.
void NetWmState(Display* dpy, Window root, Window wnd, long action, const char* first,
                const char* second)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = wnd;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = action;
    ev.xclient.data.l[1] = long(XInternAtom(dpy, first, False));
    ev.xclient.data.l[2] = second ? long(XInternAtom(dpy, second, False)) : 0;
    ev.xclient.data.l[3] = 1; // from an application
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

void CQVGuiX11::SetState(QVOsWnd wnd, QVOsWndState state)
{
    Locked guard(*this);
    const Window w = Window(wnd);
    switch (state) {
    case QVOsWndState::Show:
        XMapRaised(m_dpy, w);
        break;
    case QVOsWndState::Hide:
        XUnmapWindow(m_dpy, w);
        break;
    case QVOsWndState::Maximize:
        XMapRaised(m_dpy, w);
        NetWmState(m_dpy, m_root, w, 1, "_NET_WM_STATE_MAXIMIZED_VERT",
                   "_NET_WM_STATE_MAXIMIZED_HORZ");
        break;
    case QVOsWndState::Minimize:
        XIconifyWindow(m_dpy, w, DefaultScreen(m_dpy));
        break;
    case QVOsWndState::Restore:
        XMapRaised(m_dpy, w);
        NetWmState(m_dpy, m_root, w, 0, "_NET_WM_STATE_MAXIMIZED_VERT",
                   "_NET_WM_STATE_MAXIMIZED_HORZ");
        break;
    case QVOsWndState::Flash:
        NetWmState(m_dpy, m_root, w, 1, "_NET_WM_STATE_DEMANDS_ATTENTION", nullptr);
        break;
    }
    XFlush(m_dpy);
}

QVOsWnd CQVGuiX11::Parent(QVOsWnd wnd)
{
    Locked guard(*this);
    g_lastError.store(0);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_dpy, Window(wnd), &root, &parent, &children, &count) ||
        g_lastError.load() != 0)
        return 0;
    if (children)
        XFree(children);
    return parent == root ? 0 : QVOsWnd(parent);
}

QVOsWnd CQVGuiX11::Foreground()
{
    Locked guard(*this);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_dpy, &focus, &revert);
    return focus == PointerRoot || focus == None ? 0 : QVOsWnd(focus);
}

bool CQVGuiX11::ScreenOrigin(QVOsWnd wnd, int32_t* x, int32_t* y)
{
    Locked guard(*this);
    g_lastError.store(0);
    int rx = 0, ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(m_dpy, Window(wnd), m_root, 0, 0, &rx, &ry, &child) ||
        g_lastError.load() != 0)
        return false;
    *x = rx;
    *y = ry;
    return true;
}

// ---- Surfaces --------------------------------------------------------------------

// A BGRX image, in shared memory when the display allows it. Called with
// the X lock held.
XImage* CQVGuiX11::NewImage(uint32_t width, uint32_t height, XShmSegmentInfo** shmOut)
{
    *shmOut = nullptr;
    if (m_shm) {
        auto* shm = new XShmSegmentInfo{};
        XImage* image = XShmCreateImage(m_dpy, m_visual, unsigned(m_depth), ZPixmap, nullptr, shm,
                                        width, height);
        if (image) {
            const size_t bytes = size_t(image->bytes_per_line) * height;
            shm->shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            void* addr =
                shm->shmid >= 0 ? shmat(shm->shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
            if (addr != reinterpret_cast<void*>(-1)) {
                shm->shmaddr = image->data = static_cast<char*>(addr);
                shm->readOnly = False;
                g_lastError.store(0);
                const bool attached = XShmAttach(m_dpy, shm) && (XSync(m_dpy, False), true) &&
                    g_lastError.load() == 0;
                // Removed now; the segment lives until both sides detach.
                shmctl(shm->shmid, IPC_RMID, nullptr);
                if (attached) {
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
    XImage* image = XCreateImage(m_dpy, m_visual, unsigned(m_depth), ZPixmap, 0, data, width,
                                 height, 32, int(stride));
    if (!image)
        free(data);
    return image;
}

void CQVGuiX11::DeleteImage(XImage* image, XShmSegmentInfo* shm)
{
    if (!image)
        return;
    if (shm) {
        XShmDetach(m_dpy, shm);
        XSync(m_dpy, False);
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
        XShmPutImage(m_dpy, Window(wnd), m_gc, xs->image, rect.left, rect.top, rect.left, rect.top,
                     unsigned(w), unsigned(h), False);
    else
        XPutImage(m_dpy, Window(wnd), m_gc, xs->image, rect.left, rect.top, rect.left, rect.top,
                  unsigned(w), unsigned(h));
    // The server has read the pixels when this returns, so the caller may
    // draw into the surface again.
    XSync(m_dpy, False);
}

// ---- Screen and input ------------------------------------------------------------

bool CQVGuiX11::ScreenSize(uint32_t* width, uint32_t* height)
{
    const int screen = DefaultScreen(m_dpy);
    *width = uint32_t(DisplayWidth(m_dpy, screen));
    *height = uint32_t(DisplayHeight(m_dpy, screen));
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
    if (XGetWindowProperty(m_dpy, m_root, m_workArea, 0, 4, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count >= 4) {
        const long* v = reinterpret_cast<const long*>(data);
        *rect = QVOsRect{int32_t(v[0]), int32_t(v[1]), int32_t(v[0] + v[2]), int32_t(v[1] + v[3])};
    }
    if (data)
        XFree(data);
    return true;
}

bool CQVGuiX11::Capture(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* bgrx,
                        uint32_t stride)
{
    Locked guard(*this);
    XImage* image = nullptr;
    XShmSegmentInfo* shm = nullptr;
    bool owned = false;
    g_lastError.store(0);
    if (m_shm) {
        image = NewImage(width, height, &shm);
        owned = image != nullptr;
        if (image && shm && !XShmGetImage(m_dpy, m_root, image, x, y, AllPlanes)) {
            DeleteImage(image, shm);
            image = nullptr;
        }
    }
    if (!image || !shm) {
        if (owned)
            DeleteImage(image, shm);
        owned = false;
        image = XGetImage(m_dpy, m_root, x, y, width, height, AllPlanes, ZPixmap);
    }
    if (!image || image->bits_per_pixel != 32 || g_lastError.load() != 0) {
        if (image)
            owned ? DeleteImage(image, shm) : (void)XDestroyImage(image);
        return false;
    }
    for (uint32_t row = 0; row < height; ++row)
        memcpy(bgrx + size_t(row) * stride, image->data + size_t(row) * image->bytes_per_line,
               size_t(width) * 4);
    if (owned)
        DeleteImage(image, shm);
    else
        XDestroyImage(image);
    return true;
}

// ---- Pointer and cursors -----------------------------------------------------------

bool CQVGuiX11::GrabPointer(QVOsWnd wnd)
{
    Locked guard(*this);
    const int r = XGrabPointer(m_dpy, Window(wnd), False,
                               ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                               GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XFlush(m_dpy);
    return r == GrabSuccess;
}

void CQVGuiX11::UngrabPointer()
{
    Locked guard(*this);
    XUngrabPointer(m_dpy, CurrentTime);
    XFlush(m_dpy);
}

bool CQVGuiX11::GrabKeyboard(QVOsWnd wnd)
{
    Locked guard(*this);
    const int r =
        XGrabKeyboard(m_dpy, Window(wnd), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(m_dpy);
    return r == GrabSuccess;
}

void CQVGuiX11::UngrabKeyboard()
{
    Locked guard(*this);
    XUngrabKeyboard(m_dpy, CurrentTime);
    XFlush(m_dpy);
}

bool CQVGuiX11::PointerPos(int32_t* x, int32_t* y)
{
    Locked guard(*this);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(m_dpy, m_root, &root, &child, &rx, &ry, &wx, &wy, &mask))
        return false;
    *x = rx;
    *y = ry;
    return true;
}

// The deepest window under the point, descending from the root.
QVOsWnd CQVGuiX11::WindowAt(int32_t x, int32_t y)
{
    Locked guard(*this);
    g_lastError.store(0);
    Window at = 0, child = 0;
    int cx = 0, cy = 0;
    if (!XTranslateCoordinates(m_dpy, m_root, m_root, x, y, &cx, &cy, &child))
        return 0;
    for (int depth = 0; child && depth < 64; ++depth) {
        at = child;
        if (!XTranslateCoordinates(m_dpy, m_root, at, x, y, &cx, &cy, &child))
            return 0;
    }
    return g_lastError.load() ? 0 : QVOsWnd(at);
}

uintptr_t CQVGuiX11::CursorFont(uint32_t shape)
{
    Locked guard(*this);
    const Cursor c =
        XCreateFontCursor(m_dpy, shape == QV_CURSOR_CROSS ? XC_crosshair : XC_left_ptr);
    XFlush(m_dpy);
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
    memcpy(image->pixels, argb, size_t(width) * height * 4);
    const Cursor c = XcursorImageLoadCursor(m_dpy, image);
    XcursorImageDestroy(image);
    XFlush(m_dpy);
    return uintptr_t(c);
}

void CQVGuiX11::CursorFree(uintptr_t cursor)
{
    Locked guard(*this);
    if (cursor)
        XFreeCursor(m_dpy, Cursor(cursor));
    XFlush(m_dpy);
}

void CQVGuiX11::DefineCursor(QVOsWnd wnd, uintptr_t cursor)
{
    Locked guard(*this);
    if (cursor)
        XDefineCursor(m_dpy, Window(wnd), Cursor(cursor));
    else
        XUndefineCursor(m_dpy, Window(wnd));
    XFlush(m_dpy);
}

bool CQVGuiX11::InputMove(int32_t x, int32_t y)
{
    Locked guard(*this);
    if (!m_xtest)
        return false;
    XTestFakeMotionEvent(m_dpy, -1, x, y, CurrentTime);
    XSync(m_dpy, False);
    return true;
}

bool CQVGuiX11::InputButton(uint32_t button, bool down)
{
    Locked guard(*this);
    if (!m_xtest)
        return false;
    XTestFakeButtonEvent(m_dpy, button, down ? True : False, CurrentTime);
    XSync(m_dpy, False);
    return true;
}

bool CQVGuiX11::InputKey(uint32_t virtualKey, bool down)
{
    const uint32_t keysym = qvGuiX11KeysymOf(virtualKey);
    Locked guard(*this);
    if (!m_xtest || !keysym)
        return false;
    const KeyCode code = XKeysymToKeycode(m_dpy, keysym);
    if (!code)
        return false;
    XTestFakeKeyEvent(m_dpy, code, down ? True : False, CurrentTime);
    XSync(m_dpy, False);
    return true;
}

// ---- Desktop ------------------------------------------------------------------------

void CQVGuiX11::SetTitle(QVOsWnd wnd, const char* utf8)
{
    Locked guard(*this);
    const char* text = utf8 ? utf8 : "";
    XStoreName(m_dpy, Window(wnd), text);
    XChangeProperty(m_dpy, Window(wnd), XInternAtom(m_dpy, "_NET_WM_NAME", False),
                    XInternAtom(m_dpy, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text), int(strlen(text)));
    XFlush(m_dpy);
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
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(m_dpy));
    const Window tray = XGetSelectionOwner(m_dpy, XInternAtom(m_dpy, name.c_str(), False));
    if (tray == None) {
        qvGuiDebug("Gui::X11: no system tray (%s has no owner)", name.c_str());
        return false;
    }
    g_lastError.store(0);
    const Atom info = XInternAtom(m_dpy, "_XEMBED_INFO", False);
    const long infoData[2] = {kXembedVersion, kXembedMapped};
    XChangeProperty(m_dpy, Window(wnd), info, info, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(infoData), 2);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = tray;
    ev.xclient.message_type = XInternAtom(m_dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = kRequestDock;
    ev.xclient.data.l[2] = long(wnd);
    XSendEvent(m_dpy, tray, False, NoEventMask, &ev);
    XSync(m_dpy, False);
    return g_lastError.load() == 0;
}

bool CQVGuiX11::IdleMs(uint32_t* ms)
{
    Locked guard(*this);
    if (!m_idleInfo || !XScreenSaverQueryInfo(m_dpy, m_root, m_idleInfo))
        return false;
    *ms = uint32_t(m_idleInfo->idle);
    return true;
}

} // namespace

uint32_t qvGuiX11KeysymOf(uint32_t vk)
{
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z'))
        return vk >= 'A' ? XK_a + (vk - 'A') : vk; // keysyms of digits are ASCII
    if (vk >= 0x70 && vk <= 0x87)
        return XK_F1 + (vk - 0x70);
    if (vk >= 0x60 && vk <= 0x69)
        return XK_KP_0 + (vk - 0x60);
    for (const KeyPair& k : kKeys)
        if (k.vk == vk)
            return uint32_t(k.keysym);
    return 0;
}

uint32_t qvGuiX11VirtualKeyOf(unsigned long keysym)
{
    if (keysym >= XK_a && keysym <= XK_z)
        return uint32_t('A' + (keysym - XK_a));
    if (keysym >= XK_A && keysym <= XK_Z)
        return uint32_t(keysym);
    if (keysym >= XK_0 && keysym <= XK_9)
        return uint32_t(keysym);
    if (keysym >= XK_F1 && keysym <= XK_F24)
        return uint32_t(0x70 + (keysym - XK_F1));
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
        return uint32_t(0x60 + (keysym - XK_KP_0));
    if (keysym == XK_Shift_R)
        return 0x10;
    if (keysym == XK_Control_R)
        return 0x11;
    if (keysym == XK_Alt_R)
        return 0x12;
    for (const KeyPair& k : kKeys)
        if (k.keysym == keysym)
            return k.vk;
    return 0;
}

std::unique_ptr<IQVGuiBackend> qvGuiX11Open()
{
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
    const char* name = getenv("DISPLAY");
    if (!name || !*name)
        return nullptr;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return nullptr;
    XSetErrorHandler(OnXError);
    auto backend = std::make_unique<CQVGuiX11>(dpy);
    if (!backend->Open())
        return nullptr; // the destructor closes the display
    return backend;
}

uint32_t qvGuiX11KeyLParam(unsigned long keysym, uint32_t keycode, bool down, bool wasDown)
{
    static constexpr unsigned long kExtended[] = {
        XK_Control_R, XK_Alt_R, XK_Insert,  XK_Delete,  XK_Home, XK_End,      XK_Prior,
        XK_Next,      XK_Left,  XK_Up,      XK_Right,   XK_Down, XK_Num_Lock, XK_KP_Divide,
        XK_KP_Enter,  XK_Print, XK_Super_L, XK_Super_R, XK_Menu,
    };
    const uint32_t scan = keycode >= 8 ? (keycode - 8) & 0xFF : 0;
    uint32_t lParam = 1 | scan << 16; // one stroke: X sends each repeat apart
    for (unsigned long k : kExtended)
        if (k == keysym)
            lParam |= 1u << 24;
    if (!down)
        lParam |= 0xC0000000u;
    else if (wasDown)
        lParam |= 0x40000000u;
    return lParam;
}

bool qvGuiX11MouseMessage(const void* event, uint32_t* message, uintptr_t* wParam, intptr_t* lParam)
{
    const XEvent& ev = *static_cast<const XEvent*>(event);
    if (ev.type == MotionNotify) {
        const XMotionEvent& e = ev.xmotion;
        *message = QV_WM_MOUSEMOVE;
        *wParam = MouseFlags(e.state);
        *lParam = qvOsGuiMakeLParam(e.x, e.y);
        return true;
    }
    if (ev.type != ButtonPress && ev.type != ButtonRelease)
        return false;
    const XButtonEvent& e = ev.xbutton;
    const bool down = ev.type == ButtonPress;
    if (e.button == 4 || e.button == 5) {
        if (!down)
            return false;
        const int delta = e.button == 4 ? 120 : -120;
        *message = QV_WM_MOUSEWHEEL;
        *wParam = MouseFlags(e.state) | (uintptr_t(uint16_t(int16_t(delta))) << 16);
        *lParam = qvOsGuiMakeLParam(e.x_root, e.y_root);
        return true;
    }
    if (e.button < 1 || e.button > 3)
        return false;
    static constexpr uint32_t kDown[] = {QV_WM_LBUTTONDOWN, QV_WM_MBUTTONDOWN, QV_WM_RBUTTONDOWN};
    static constexpr uint32_t kUp[] = {QV_WM_LBUTTONUP, QV_WM_MBUTTONUP, QV_WM_RBUTTONUP};
    // The state is the one before the event.
    uintptr_t flags = MouseFlags(e.state);
    flags = down ? (flags | ButtonFlag(e.button)) : (flags & ~ButtonFlag(e.button));
    *message = down ? kDown[e.button - 1] : kUp[e.button - 1];
    *wParam = flags;
    *lParam = qvOsGuiMakeLParam(e.x, e.y);
    return true;
}
