// The window of a plug-in instance. A windowed browser (NPWindowTypeWindow)
// gives an X window: the instance fills it with a child window of the
// window layer. A windowless browser (QtWebKit; NPWindowTypeDrawable) draws
// the plug-in itself: the instance keeps a hidden window of the layer of
// the area's size, the engine draws into its surface, and the instance
// copies the surface into the browser's drawable when the browser asks
// (GraphicsExpose) and asks for a repaint when the surface changed. Either
// window is registered with the system object (param: the instance) and
// runs qvNppWndProc; the browser's own X events of a windowless area become
// that window's mouse messages (a second left press within 500 ms and 4
// pixels is a double click: X has none). Its background is white.
//
// Threads: the browser's plug-in thread.
#pragma once
#include <cstdint>
#include <string>

#include "IQVSys.h"
#include "qvNpapi.h"
#include "qvOsGui.h"

class CQVNppClass;

// The mouse action message the window posts to itself.
constexpr uint32_t QV_NPP_WM_MOUSE = 0x0C02; // wParam the mouse message, lParam its lParam

class CQVNppWindow {
public:
    explicit CQVNppWindow(CQVNppClass& owner);
    CQVNppWindow(const CQVNppWindow&) = delete;
    CQVNppWindow& operator=(const CQVNppWindow&) = delete;

    // NPP_SetWindow: attaches at the first native window (a later or
    // another one changes nothing); a windowless area follows its size.
    // false when the record has no window: the caller detaches.
    bool Set(const NPWindow& window);
    void Detach();
    intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // A windowless area's X event (NPP_HandleEvent): 1 when handled.
    int16_t HandleEvent(void* xevent);
    // utilGetWndRect: "(PosX)..(Handle){..}", "" without a window.
    std::string Rect();

    QVOsWnd Wnd() const { return m_wnd; }

private:
    int Attach(const NPWindow& window);
    bool ClickIsDouble(intptr_t lParam);

    CQVNppClass& m_owner;
    IQVSys* m_sys;
    uint32_t m_sysWnd = 0;
    QVOsWnd m_wnd = 0; // the layer window the engine draws into
    QVOsWndProc m_prevProc = nullptr;
    bool m_windowed = false; // m_wnd fills a window the browser gave
    // The windowless area: its origin in the browser's drawable, visual and
    // depth (from the browser's window record).
    int32_t m_areaX = 0;
    int32_t m_areaY = 0;
    void* m_visual = nullptr;
    uint32_t m_colorDepth = 24;
    // The last left press, for double clicks made from press timing.
    uint32_t m_lastClickMs = 0;
    intptr_t m_lastClickAt = 0;
    bool m_lastClickOpen = false;
};

// The window procedure of an instance's window.
intptr_t qvNppWndProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
