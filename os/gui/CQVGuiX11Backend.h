// The X11 backend's class (CQVGuiX11.h has its description): the
// connection, its events and windows (CQVGuiX11.cpp), and the images that
// carry pixels to windows and from the screen (CQVGuiX11Image.cpp). Only
// those two files see it.
//
// Xlib's types are declared here without Xlib.h, whose macros (None, Bool,
// Status, ...) must not reach the layer's other headers: Display, GC,
// XImage and XEvent by their tags, Window and Atom as the XIDs they are.
#pragma once
#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "CQVGuiPresses.h"
#include "IQVGuiBackend.h"
#include "qvOsLock.h"

struct _XDisplay;
struct _XGC;
struct _XImage;
union _XEvent;
// An image's shared-memory segment (an XShmSegmentInfo, CQVGuiX11Image.cpp).
struct CQVGuiX11Shm;

struct XSurface {
    _XImage* image = nullptr;
    CQVGuiX11Shm* shm = nullptr;
};

class CQVGuiX11 : public IQVGuiBackend {
public:
    explicit CQVGuiX11(_XDisplay* dpy) : m_display(dpy) { }
    ~CQVGuiX11() override;
    bool Open();

    QVOsGuiBackend Kind() const override { return QVOsGuiBackend::X11; }
    // The connection's descriptor does not change while it is open.
    int EventFd() override;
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
    void ReleaseCapture() override;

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
    bool LastPress(QVOsWnd topLevel, QVOsPress* press) override;
    uint64_t PressSerial() override { return m_presses.Serial(); }

    // What the X error handler records (CQVGuiX11.cpp), so that the call
    // that met the error fails; the process never ends for one.
    static void NoteError(int code) { s_lastError.store(code); }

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
    class QV_SCOPED_CAPABILITY Locked {
    public:
        explicit Locked(CQVGuiX11& x) QV_ACQUIRE(x.m_lock) : m_x(x), m_guard(x.m_lock) { }
        ~Locked() QV_RELEASE();

    private:
        CQVGuiX11& m_x;
        CQVMutexGuard m_guard;
    };

    // The connection: every Xlib call is made with the X lock held.
    _XDisplay* Dpy() QV_REQUIRES(m_lock) { return m_display; }
    void Translate(const _XEvent& ev, std::vector<Action>& out) QV_REQUIRES(m_lock);
    // Escape pressed while a window of ours holds the keyboard: the user
    // gets the keyboard and the pointer back and the window goes out of
    // sight at once, here on the event thread, whatever its owner's thread
    // does; the owner still gets the key.
    void EndGrabOnEscape(unsigned long keysym) QV_REQUIRES(m_lock);
    // Presses: asks the input extension for the raw presses (Open), and
    // notes one in the top-level window it went to.
    void WatchPresses() QV_REQUIRES(m_lock);
    void NotePress(_XEvent& ev) QV_REQUIRES(m_lock);
    unsigned long TopOf(unsigned long w) QV_REQUIRES(m_lock);
    // clear: zero the pixels (a new surface is black; a capture image is
    // overwritten whole).
    _XImage* NewImage(uint32_t width, uint32_t height, CQVGuiX11Shm** shm, bool clear = true)
        QV_REQUIRES(m_lock);
    void DeleteImage(_XImage* image, CQVGuiX11Shm* shm) QV_REQUIRES(m_lock);
    // The shared-memory image of the last capture's size, made at the first
    // capture of that size and kept for the next; null when the display
    // shares no memory.
    XSurface* CaptureImage(uint32_t width, uint32_t height) QV_REQUIRES(m_lock);

    // The last X error (0 none); a call that checks for one clears it first.
    static std::atomic<int> s_lastError;

    _XDisplay* m_display;
    CQVMutex m_lock;
    int m_pokeFd = -1;
    uint8_t m_keyDown[256] QV_GUARDED_BY(m_lock) = {}; // by keycode
    // The window holding the keyboard grab (0: none): Escape ends it.
    unsigned long m_keyboardGrab QV_GUARDED_BY(m_lock) = 0;
    // Set by Open and never changed after.
    unsigned long m_root = 0;
    int m_depth = 0;
    _XGC* m_gc = nullptr;
    bool m_xtest = false;
    // Cleared when the display refuses to share memory.
    bool m_shm QV_GUARDED_BY(m_lock) = false;
    bool m_idle QV_GUARDED_BY(m_lock) = false; // the display has MIT-SCREEN-SAVER
    // Set by Open and never changed after.
    unsigned long m_wmProtocols = 0, m_wmDelete = 0, m_workArea = 0, m_netState = 0, m_netAbove = 0;
    // The input extension's opcode (-1: no raw presses) and Escape's key
    // code, set by Open and never changed after.
    int m_xiOpcode = -1;
    unsigned m_escapeKeycode = 0;
    CQVGuiPresses m_presses; // locks for itself
    std::set<unsigned long> m_own QV_GUARDED_BY(m_lock);
    std::set<unsigned long> m_foreign QV_GUARDED_BY(m_lock);
    XSurface m_capture QV_GUARDED_BY(m_lock); // CaptureImage's
    uint32_t m_captureW QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_captureH QV_GUARDED_BY(m_lock) = 0;
};
