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
#include <mutex>
#include <string>
#include <vector>

#include "IQVGuiBackend.h"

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

    bool OriginLocked(QVOsWnd wnd, int32_t* x, int32_t* y);
    QVOsWnd WindowAtLocked(int32_t x, int32_t y, int32_t* cx, int32_t* cy);
    uintptr_t FlagsLocked() const;
    // The window that takes the mouse (the capturing one, else the one under
    // the pointer) and the pointer at its client coordinates.
    QVOsWnd MouseTargetLocked(int32_t* cx, int32_t* cy);
    uintptr_t NextCursor();
    void QueueLocked(const Event& e);
    void Log(std::string line);

    std::mutex m_lock;
    int m_eventFd = -1;
    std::map<QVOsWnd, Window> m_windows;
    std::vector<QVOsWnd> m_stack; // bottom first
    QVOsWnd m_focus = 0;
    uint32_t m_screenWidth = 1024;
    uint32_t m_screenHeight = 768;
    std::vector<uint32_t> m_screen;
    int32_t m_pointerX = 0, m_pointerY = 0;
    uint32_t m_buttons = 0; // bit n-1 for button n
    QVOsWnd m_capture = 0;
    uintptr_t m_lastCursor = 0;
    int64_t m_lastInputMs = 0; // on the layer's clock (before its start for a test's age)
    std::deque<Event> m_events;
    std::vector<std::string> m_log;
};
