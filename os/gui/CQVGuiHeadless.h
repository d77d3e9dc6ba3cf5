// The headless backend: windows are memory surfaces with a position, a
// stacking order (the last shown on top) and no pixels on any screen. The
// screen is a framebuffer that only tests paint (1024 x 768, black at
// first). Injected input is written to a log and delivered as the X
// backend would: to the visible window under the virtual pointer (mouse) or
// to the focus window (keys), at client coordinates.
//
// Threads: one lock guards everything; events for the sink are queued and
// delivered by ProcessEvents on the layer's event thread.
#pragma once
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "CQVGuiPresses.h"
#include "IQVGuiBackend.h"
#include "qvOsLock.h"

class CQVGuiHeadless : public IQVGuiBackend {
public:
    CQVGuiHeadless();
    ~CQVGuiHeadless() override;

    QVOsGuiBackend Kind() const override { return QVOsGuiBackend::Headless; }
    int EventFd() override { return m_eventFd; }
    void ProcessEvents(IQVGuiSink& sink) override;

    QVOsWnd Create(const QVOsWndCreate& create) override;
    void Destroy(QVOsWnd wnd) override;
    bool ForeignSize(QVOsWnd, int32_t*, int32_t*) override { return false; }
    void WatchForeign(QVOsWnd) override { }
    void Move(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height) override;
    void Show(QVOsWnd wnd, bool show) override;
    void Focus(QVOsWnd wnd) override;
    bool ScreenOrigin(QVOsWnd wnd, int32_t* x, int32_t* y) override;
    void SetState(QVOsWnd wnd, QVOsWndState state) override;
    uint32_t StateFlags(QVOsWnd wnd) override;
    QVOsWnd Parent(QVOsWnd wnd) override;
    QVOsWnd Foreground() override;

    bool AllocSurface(int32_t width, int32_t height, QVGuiSurface* surface) override;
    void FreeSurface(QVGuiSurface* surface) override;
    void Put(QVOsWnd, const QVGuiSurface&, const QVOsRect&) override { }

    bool ScreenSize(uint32_t* width, uint32_t* height) override;
    bool WorkArea(QVOsRect* rect) override;
    bool Capture(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* bgrx,
                 uint32_t stride) override;

    bool InputMove(int32_t x, int32_t y) override;
    bool InputButton(uint32_t button, bool down) override;
    bool InputKey(uint32_t virtualKey, bool down) override;

    // Capture sends the mouse to the capturing window at its client
    // coordinates; cursors are ids that show nowhere.
    bool GrabPointer(QVOsWnd wnd) override;
    void UngrabPointer() override;
    bool PointerPos(int32_t* x, int32_t* y) override;
    QVOsWnd WindowAt(int32_t x, int32_t y) override;
    uintptr_t CursorFont(uint32_t) override { return NextCursor(); }
    uintptr_t CursorImage(const uint32_t*, uint32_t, uint32_t, int32_t, int32_t) override
    {
        return NextCursor();
    }

    // The virtual input clock: the time since the last injected input, or
    // since the age a test set.
    bool IdleMs(uint32_t* ms) override;
    void SetInputAge(uint32_t ms);
    // Presses: an injected button (1 to 3) or key (not Escape) going down
    // is a press in the top-level window that takes it; a test may place
    // one in any window (qvOsGuiHeadlessPress).
    bool LastPress(QVOsWnd topLevel, QVOsPress* press) override;
    uint64_t PressSerial() override { return m_presses.Serial(); }
    void PlacePress(QVOsWnd wnd, uint32_t ageMs);

    bool SetScreen(uint32_t width, uint32_t height);
    bool PaintScreen(const QVOsRect& rect, uint32_t rgb);
    std::vector<std::string> InputLog();

private:
    struct Window {
        QVOsWnd parent = 0;
        int32_t x = 0, y = 0, width = 0, height = 0;
        bool visible = false;
        bool maximized = false;
        bool minimized = false;
        bool flashed = false;
    };
    struct Event {
        QVOsWnd wnd;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
    };

    bool OriginLocked(QVOsWnd wnd, int32_t* x, int32_t* y) QV_REQUIRES(m_lock);
    QVOsWnd WindowAtLocked(int32_t x, int32_t y, int32_t* cx, int32_t* cy) QV_REQUIRES(m_lock);
    uintptr_t FlagsLocked() const QV_REQUIRES(m_lock);
    // The window that takes the mouse (the capturing one, else the one under
    // the pointer) and the pointer at its client coordinates.
    QVOsWnd MouseTargetLocked(int32_t* cx, int32_t* cy) QV_REQUIRES(m_lock);
    uintptr_t NextCursor() QV_EXCLUDES(m_lock);
    // The window whose parent is no window of ours (the desktop, or a
    // window of another client).
    QVOsWnd TopLocked(QVOsWnd wnd) QV_REQUIRES(m_lock);
    void QueueLocked(const Event& e) QV_REQUIRES(m_lock);
    void Log(std::string line) QV_REQUIRES(m_lock);

    CQVMutex m_lock;
    int m_eventFd = -1; // from construction to destruction
    std::map<QVOsWnd, Window> m_windows QV_GUARDED_BY(m_lock);
    std::vector<QVOsWnd> m_stack QV_GUARDED_BY(m_lock); // bottom first
    QVOsWnd m_focus QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_screenWidth QV_GUARDED_BY(m_lock) = 1024;
    uint32_t m_screenHeight QV_GUARDED_BY(m_lock) = 768;
    std::vector<uint32_t> m_screen QV_GUARDED_BY(m_lock);
    int32_t m_pointerX QV_GUARDED_BY(m_lock) = 0, m_pointerY QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_buttons QV_GUARDED_BY(m_lock) = 0; // bit n-1 for button n
    QVOsWnd m_capture QV_GUARDED_BY(m_lock) = 0;
    uintptr_t m_lastCursor QV_GUARDED_BY(m_lock) = 0;
    // On the layer's clock (before its start for a test's age).
    int64_t m_lastInputMs QV_GUARDED_BY(m_lock) = 0;
    std::deque<Event> m_events QV_GUARDED_BY(m_lock);
    std::vector<std::string> m_log QV_GUARDED_BY(m_lock);
    CQVGuiPresses m_presses; // locks for itself
};
