// The control's window. With a client site whose in-place site has a window
// (the page window) it is made at once as a child of it with an empty
// rectangle; without one, Start makes a window of its own that is never
// shown. Its own procedure stands for the class library's message map
// (create, paint, timers, mouse actions, the context menu on the right
// button's release, menu commands, the tray's callback); Start subclasses
// it (SubclassProc), which runs the previous procedure first, then records
// sizes, serves the page core's messages (0x0C00, 0x0C01) and hands paint,
// key, scroll and mouse messages and every message from 0x0400 up (except
// 0x0C00 and 0x0C01) to the system object's WndDispatch, where engine
// window procedures bound to the window see them.
//
// Threads: the control's thread (the container's), except Post (engine
// threads), which only asks whether the window exists and posts to it.
#pragma once
#include <cstdint>

#include "qvOsGui.h"

class CQVATXCtrl;

// The tray icon's callback message.
constexpr uint32_t QV_WM_TRAY = 0x0C02;

class CQVATXWindow {
public:
    static constexpr uintptr_t kScriptTimer = 1024;

    explicit CQVATXWindow(CQVATXCtrl& owner) : m_owner(owner) { }
    ~CQVATXWindow() { Destroy(); }
    CQVATXWindow(const CQVATXWindow&) = delete;
    CQVATXWindow& operator=(const CQVATXWindow&) = delete;

    // Makes the window (a child of the page window, else one of its own).
    bool Create(QVOsWnd pageWnd);
    void Destroy();
    // Registers the window with the system object and puts SubclassProc in
    // front of its procedure: 1, or 0 (nothing changed).
    int Subclass();
    void Unsubclass();
    // Any thread: posts to the window while it exists.
    int Post(uint32_t message, uintptr_t wParam, intptr_t lParam);

    // The script timer (Control option Timer): 1, or 0 when it cannot be
    // set; Kill stops it.
    int SetScriptTimer(uint32_t periodMs);
    void KillScriptTimer();

    QVOsWnd Wnd() const { return m_wnd; }
    uint32_t SysHandle() const { return m_sysWnd; }
    bool Subclassed() const { return m_prevProc != nullptr; }
    uintptr_t ScriptTimer() const { return m_scriptTimer; }
    uint32_t ClientWidth() const { return m_clientWidth; }
    uint32_t ClientHeight() const { return m_clientHeight; }

    // Test seam: the window timer call that SetScriptTimer uses.
    static int (*s_setTimer)(QVOsWnd wnd, uintptr_t id, uint32_t periodMs);

private:
    static intptr_t BaseProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    static intptr_t SubclassProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    intptr_t OnBaseMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnWndMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnCreate();
    void OnEraseBkgnd();
    void OnTimer(uintptr_t id);
    void OnContextMenu(int32_t screenX, int32_t screenY);

    CQVATXCtrl& m_owner;
    QVOsWnd m_wnd = 0;
    uint32_t m_sysWnd = 0;
    QVOsWndProc m_prevProc = nullptr;
    uintptr_t m_scriptTimer = 0;
    uint32_t m_clientWidth = 0;
    uint32_t m_clientHeight = 0;
};

// True for a message the control hands to the system object's WndDispatch.
bool qvATXForwards(uint32_t message);
