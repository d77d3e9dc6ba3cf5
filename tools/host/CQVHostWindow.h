// The host's page window: a top-level window of the window layer (X11 or
// headless), registered with the system object (WndAdd), whose procedure
// hands WM_PAINT, 0x0012, the mouse messages and every message from 0x0400
// up except the host's own (0x0C00, 0x0C01) to WndDispatch, as the browser
// hosts do; the engine's window procedures bound there then draw into it.
// Before the first paint is handed on, the host paints its background.
//
// Threads: Open and Close on the host's thread, which owns the window; its
// messages run there when the host pumps its queue.
#pragma once
#include <cstdint>
#include <string>

#include "qvOsGui.h"

class CQVHostWindow {
public:
    static constexpr uint32_t kBackground = 0x202830;

    CQVHostWindow() = default;
    ~CQVHostWindow();
    CQVHostWindow(const CQVHostWindow&) = delete;
    CQVHostWindow& operator=(const CQVHostWindow&) = delete;

    // Creates and registers the window: a top-level one, or with a parent
    // a child at (x, y) inside it (a page's view). 1, or 0 with Error() set.
    int Open(int32_t width, int32_t height, QVOsWnd parent = 0, int32_t x = 0, int32_t y = 0);
    // Unregisters and destroys it.
    void Close();

    QVOsWnd Native() const { return m_wnd; }
    uint32_t Handle() const { return m_handle; }
    bool Painted() const { return m_painted; }
    const std::string& Error() const { return m_error; }

private:
    static intptr_t Proc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

    QVOsWnd m_wnd = 0;
    uint32_t m_handle = 0;
    bool m_painted = false;
    std::string m_error;
};

// True for a message the host hands to the system object's WndDispatch.
bool qvHostForwards(uint32_t message);

// Writes wnd's client area as a binary PPM (P6, R G B): what the window
// shows (the window layer's surface). 1, or 0 when there is no such window
// or the file cannot be written.
int qvHostWindowShot(QVOsWnd wnd, const std::string& path);
