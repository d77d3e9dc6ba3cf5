// The interactive screen-rectangle capture of the native side: CapScreen
// freezes a picture of the whole screen, shows it in the top-most popup
// "qvCapWnd" over everything (on X an override-redirect window) with the
// cross cursor, the pointer and the keyboard grabbed, and lets the user
// drag a rectangle, drawn as a rubber band with the not-XOR mix. Releasing
// the button to the right of and below the press saves that rectangle of
// the frozen picture as a 24-bit PNG at the path given (which must pass the
// sandbox check) and reports it through the system object's OnCapScreen;
// Escape, or a release left of or above the press, ends without a file or
// a report. The pointer, the keyboard and the cursor are given back at the
// end.
//
// Only the X11 backend captures: on the headless backend (no display)
// Start answers 0. A Start while a capture window is open answers 0.
//
// A page cannot hold the desktop against its user: a capture starts only
// right after the user pressed a button or a key in the page's own window
// (the window layer's last press in the top-level window that holds the
// page's window, under kRecentInputMs old; a pointer move, or a press in
// another window, is none), and after a capture the user ended with Escape
// only a press there after that key starts another; else Start answers 0.
// Escape also ends the grab at once in the window layer, whatever the
// owner's thread does. The owner cancels a capture it started when its
// page goes (Cancel), without a file or a report and without counting as
// Escape.
//
// Threads: the capture window belongs to the thread that called Start;
// that thread's message loop runs the capture, which ends (and reports) on
// it. The object is used by that one thread; its destructor closes an open
// capture window without saving or reporting, unless the window layer is
// gone already (the process ends: the layer's own end took the window).
#pragma once
#include <cstdint>
#include <vector>

#include "CQVStrBuf.h"
#include "qvOsGui.h"
#include "qvOsGuiDesktop.h"

class IQVSys;

// Whether the user's input allows a capture now: press, the last press in
// the page's window (null: none), and when the last capture ended with
// Escape, escapeSerial, the layer's last press serial at that key.
bool qvCapScreenInputAllows(const QVOsPress* press, bool escaped, uint64_t escapeSerial);

class CQVSysCapScreen {
public:
    CQVSysCapScreen() = default;
    ~CQVSysCapScreen();
    CQVSysCapScreen(const CQVSysCapScreen&) = delete;
    CQVSysCapScreen& operator=(const CQVSysCapScreen&) = delete;

    static constexpr uint32_t kRecentInputMs = 5000;

    // 1 when the capture window is up, else 0 (nothing left behind).
    // pageWnd: a window of the page that asks (the user's presses count in
    // its top-level window).
    int Start(IQVSys* owner, const char* path, uintptr_t param, QVOsWnd pageWnd);
    // Ends the open capture of param without a file or a report.
    void Cancel(uintptr_t param);
    // 0 idle, 1 waiting for the press, 2 dragging.
    uint32_t State() const { return m_state; }
    QVOsWnd Window() const { return m_wnd; }

private:
    static intptr_t WndProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void Paint();
    void DrawBand();
    // Ends the capture; unless cancelled, saves start..end and reports.
    void Clean(bool cancel, QVOsPoint end);
    // The rectangle of the frozen picture as a PNG at m_path. 1 or 0.
    int CaptureImage(QVOsPoint start, QVOsPoint end);

    // The user's last Escape (the last press serial then), while it
    // blocks a start.
    bool m_escaped = false;
    uint64_t m_escapeSerial = 0;
    IQVSys* m_owner = nullptr;
    uintptr_t m_param = 0;
    CQVStrBuf m_path;
    uint32_t m_state = 0;
    QVOsWnd m_wnd = 0;
    QVOsCursor* m_cross = nullptr;
    QVOsCursor* m_previousCursor = nullptr;
    QVOsPoint m_start{};
    QVOsPoint m_last{};
    // The frozen screen: bottom-up B, G, R rows padded to 4 bytes.
    std::vector<uint8_t> m_frozen;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
};
