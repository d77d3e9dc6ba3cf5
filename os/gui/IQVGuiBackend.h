// What the window layer's core asks of a backend (X11 or headless), and
// what a backend tells the core about its windows (IQVGuiSink).
//
// Threads: the core calls a backend from any thread without holding any
// lock of its own; the backend serialises its own calls. ProcessEvents runs
// on the layer's event thread only, and calls the sink without any lock of
// the backend held.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qvOsGui.h"
#include "qvOsGuiDesktop.h"

// A window's backing surface: BGRX pixels, rows stride bytes apart.
struct QVGuiSurface {
    uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t stride = 0;
    void* backendData = nullptr; // the backend's image record
};

// Events of the backend's windows, by native id.
class IQVGuiSink {
public:
    virtual void OnExpose(QVOsWnd wnd, const QVOsRect& rect) = 0;
    virtual void OnConfigure(QVOsWnd wnd, int32_t width, int32_t height) = 0;
    // A window that is not ours changed size (a host window we fill).
    virtual void OnForeignSize(QVOsWnd wnd, int32_t width, int32_t height) = 0;
    virtual void OnInput(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    virtual void OnClose(QVOsWnd wnd) = 0;

protected:
    ~IQVGuiSink() = default;
};

class IQVGuiBackend {
public:
    virtual ~IQVGuiBackend() = default;
    virtual QVOsGuiBackend Kind() const = 0;
    // A descriptor the event thread polls for readability (-1: none).
    virtual int EventFd() = 0;
    // A second descriptor the event thread polls and drains (-1: none): the
    // backend makes it readable when events wait that EventFd cannot show.
    virtual int WakeFd() { return -1; }
    // Reads every waiting event and reports it to the sink.
    virtual void ProcessEvents(IQVGuiSink& sink) = 0;

    // Windows. Positions are relative to the parent.
    virtual QVOsWnd Create(const QVOsWndCreate& create) = 0;
    virtual void Destroy(QVOsWnd wnd) = 0;
    // Size of a window that is not the layer's (a host's), 0 when unknown.
    virtual bool ForeignSize(QVOsWnd wnd, int32_t* width, int32_t* height) = 0;
    // Watches a foreign window's size (OnForeignSize).
    virtual void WatchForeign(QVOsWnd wnd) = 0;
    virtual void Move(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height) = 0;
    virtual void Show(QVOsWnd wnd, bool show) = 0;
    virtual void Focus(QVOsWnd wnd) = 0;
    // The window's top-left corner in screen coordinates.
    virtual bool ScreenOrigin(QVOsWnd wnd, int32_t* x, int32_t* y) = 0;
    // Top-level window states (qvOsGuiSetState), also for windows that are
    // not the layer's; the parent of any window; the focus window.
    virtual void SetState(QVOsWnd, QVOsWndState) { }
    virtual uint32_t StateFlags(QVOsWnd) { return 0; }
    virtual QVOsWnd Parent(QVOsWnd) { return 0; }
    virtual QVOsWnd Foreground() { return 0; }

    // Surfaces: allocated zeroed (black); Put shows a rectangle of one.
    virtual bool AllocSurface(int32_t width, int32_t height, QVGuiSurface* surface) = 0;
    virtual void FreeSurface(QVGuiSurface* surface) = 0;
    virtual void Put(QVOsWnd wnd, const QVGuiSurface& surface, const QVOsRect& rect) = 0;

    // Screen: size, work area, capture as BGRX rows (stride bytes apart).
    virtual bool ScreenSize(uint32_t* width, uint32_t* height) = 0;
    virtual bool WorkArea(QVOsRect* rect) = 0;
    virtual bool Capture(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* bgrx,
                         uint32_t stride) = 0;
    // Frees what Capture keeps between captures (a backend may keep the
    // image of the last size); the next capture makes it again.
    virtual void ReleaseCapture() { }

    // Input injection.
    virtual bool InputMove(int32_t x, int32_t y) = 0;
    virtual bool InputButton(uint32_t button, bool down) = 0;
    virtual bool InputKey(uint32_t virtualKey, bool down) = 0;

    // Pointer capture, the pointer and cursors. A cursor is the backend's
    // id (0: refused); DefineCursor with 0 gives the window the default.
    virtual bool GrabPointer(QVOsWnd) { return false; }
    virtual void UngrabPointer() { }
    virtual bool GrabKeyboard(QVOsWnd) { return false; }
    virtual void UngrabKeyboard() { }
    virtual bool PointerPos(int32_t*, int32_t*) { return false; }
    virtual QVOsWnd WindowAt(int32_t, int32_t) { return 0; }
    virtual uintptr_t CursorFont(uint32_t) { return 0; }
    // argb: width x height premultiplied 0xAARRGGBB pixels, rows top first.
    virtual uintptr_t CursorImage(const uint32_t*, uint32_t, uint32_t, int32_t, int32_t)
    {
        return 0;
    }
    virtual void CursorFree(uintptr_t) { }
    virtual void DefineCursor(QVOsWnd, uintptr_t) { }

    // Desktop: a window's title in UTF-8 (the tip of a tray icon); a
    // window docked as an icon into the system tray (X11: the freedesktop
    // protocol; false without a tray); the milliseconds since the user's
    // last input (false when unknown).
    virtual void SetTitle(QVOsWnd, const char*) { }
    virtual bool TrayDock(QVOsWnd) { return false; }
    virtual bool IdleMs(uint32_t*) { return false; }
    // The user's presses by top-level window (qvOsGuiDesktop.h): the last
    // one in a top-level window, and the last serial. None by default.
    virtual bool LastPress(QVOsWnd, QVOsPress*) { return false; }
    virtual uint64_t PressSerial() { return 0; }
};
