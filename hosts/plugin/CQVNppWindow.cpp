/*
 * Connects the browser's window records and X events with the messages of a layer window. Set
 * leads to Attach, which creates and registers that window and installs qvNppWndProc; the
 * procedure then finds the instance through the system object, and OnMessage divides the messages
 * between the default procedure, the engine's hooks, the page and the owner. HandleEvent is the
 * windowless entrance: an expose copies the surface out, other events become messages of the same
 * window. Detach undoes Attach and also works when nothing is attached.
 */
#include "CQVNppWindow.h"

#include <cstdio>
#include <cstdlib>

#include "CQVLog.h"
#include "CQVNppClass.h"
#include "qvNppBrowser.h"
#include "qvOsTime.h"
#include "qvSys.h"

namespace {

constexpr uint32_t kEraseBackground = 0x0014;
constexpr uint32_t kShowWindow = 0x0012;
constexpr uint32_t kBackground = 0xFFFFFF; // the white stock brush
constexpr uint32_t kDoubleClickMs = 500;
constexpr int32_t kDoubleClickPixels = 4;
constexpr size_t kRectSize = 256;

// ForEngine subtracts these from the range at and above QV_WM_USER, so the plug-in's own posts do
// not reach the engine's hooks as if they were the engine's.
bool OwnMessage(uint32_t message)
{
    return (message >= QV_PAGE_WM_MODULE && message <= QV_NPP_WM_MOUSE) ||
        message == QV_PAGE_WM_DEVICES;
}

// What the engine's window hooks see of the window's messages.
bool ForEngine(uint32_t message)
{
    return message == QV_WM_PAINT || message == kShowWindow || message == QV_WM_MOUSEMOVE ||
        (message >= QV_WM_USER && !OwnMessage(message));
}

// Null means the page has no action for the message, and OnMessage then makes no call.
const char* ActionName(uint32_t message)
{
    switch (message) {
    case QV_WM_LBUTTONDOWN:
        return "LButtonDown";
    case QV_WM_LBUTTONUP:
        return "LButtonUp";
    case QV_WM_LBUTTONDBLCLK:
        return "LButtonDClick";
    case QV_WM_RBUTTONUP:
        return "PopupMenu";
    default:
        return nullptr;
    }
}

void FillBackground(QVOsWnd wnd)
{
    QVOsRect client{};
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    if (dc && qvOsGuiClientRect(wnd, &client))
        qvOsGuiFill(dc, client, kBackground);
    qvOsGuiReleaseDC(dc);
}

} // namespace

CQVNppWindow::CQVNppWindow(CQVNppClass& owner) : m_owner(owner), m_sys(qvSysGet())
{
}

// True means the record was accepted, not that a window exists: Attach's result is dropped. After
// a failed Attach m_wnd is still 0, so the next record tries again.
bool CQVNppWindow::Set(const NPWindow& window)
{
    if (window.type != NPWindowTypeDrawable && !window.window)
        return false;
    if (window.window)
        qvLog(3, "CQVNppClass::SetWnd, lpWindow->window=0x%lx, w=%d, h=%d",
              static_cast<unsigned long>(uintptr_t(window.window)), int(window.width),
              int(window.height));
    if (window.type == NPWindowTypeDrawable) {
        // Windowless: the browser draws the area; its position in the
        // drawable and the drawable's visual come with every call.
        m_areaX = window.x;
        m_areaY = window.y;
        // Without this structure the visual and depth of an earlier record stay in force.
        if (const auto* ws = static_cast<const NPSetWindowCallbackStruct*>(window.ws_info)) {
            m_visual = ws->visual;
            m_colorDepth = ws->depth;
        }
        // The hidden window is resized only when its client area differs from the record, so a
        // record that only moves the area updates the origin and nothing else.
        QVOsRect client{};
        if (!m_wnd)
            Attach(window);
        else if (!m_windowed && qvOsGuiClientRect(m_wnd, &client) &&
                 (uint32_t(client.right) != window.width ||
                  uint32_t(client.bottom) != window.height))
            qvOsGuiMove(m_wnd, 0, 0, int32_t(window.width), int32_t(window.height));
        return true;
    }
    // A later window, or another one, changes nothing.
    if (window.type == NPWindowTypeWindow && !m_wnd)
        Attach(window);
    return true;
}

// Returns 1 on success and 0 on failure. The members are set only after the last step that can
// fail, and each failure undoes the earlier steps in reverse, so a failed attempt leaves the
// object as it was.
int CQVNppWindow::Attach(const NPWindow& window)
{
    if (!m_sys)
        return 0;
    const bool windowed = window.type == NPWindowTypeWindow;
    QVOsWndCreate c;
    c.title = "qvnpp";
    if (windowed) {
        // A child of the browser's window that fills it.
        c.parent = reinterpret_cast<QVOsWnd>(window.window);
        c.style = QV_WS_FILL | QV_WS_VISIBLE;
    } else {
        // Never shown: the browser shows its surface.
        c.style = QV_WS_NOTIFYPUT;
        c.width = int32_t(window.width);
        c.height = int32_t(window.height);
    }
    const QVOsWnd wnd = qvOsGuiCreate(c);
    if (!wnd) {
        qvLog(0, "NPP: Set window failed. The window layer made no window.");
        return 0;
    }
    FillBackground(wnd);
    // The instance is stored beside the window here; qvNppWndProc reads it back to find its
    // target.
    const uint32_t handle = m_sys->WndAdd(wnd, m_owner.SysParam());
    if (!handle) {
        qvLog(0, "NPP: Set window failed. WndAdd failed.");
        qvOsGuiDestroy(wnd);
        return 0;
    }
    // Registration has to come first, because qvNppWndProc answers 0 for a window the system
    // object does not know.
    const QVOsWndProc previous = qvOsGuiSetProc(wnd, qvNppWndProc);
    if (!previous) {
        qvLog(0, "NPP: Set window failed. SetWindowLong GWL_WNDPROC failed.");
        m_sys->WndDelete(handle);
        qvOsGuiDestroy(wnd);
        return 0;
    }
    m_wnd = wnd;
    m_sysWnd = handle;
    m_windowed = windowed;
    m_prevProc = previous;
    m_owner.Delivery().SetWindow(wnd, windowed);
    if (!windowed)
        qvOsGuiPost(wnd, QV_WM_SURFACE, 0, 0); // the first paint
    return 1;
}

void CQVNppWindow::Detach()
{
    // Delivery forgets the window before it is destroyed, so it does not keep a handle to a dead
    // window.
    m_owner.Delivery().SetWindow(0, false);
    // The members are cleared before the teardown calls. A message that arrives during them finds
    // m_wnd at 0 and OnMessage returns at once.
    const QVOsWnd wnd = m_wnd;
    const uint32_t handle = m_sysWnd;
    m_wnd = 0;
    m_sysWnd = 0;
    m_windowed = false;
    if (handle && m_sys)
        m_sys->WndDelete(handle);
    if (wnd) {
        if (m_prevProc)
            qvOsGuiSetProc(wnd, m_prevProc);
        qvOsGuiDestroy(wnd);
    }
    m_prevProc = nullptr;
}

std::string CQVNppWindow::Rect()
{
    QVOsRect client{};
    if (!m_wnd || !qvOsGuiClientRect(m_wnd, &client))
        return "";
    char text[kRectSize];
    // Five values of at most ten digits and 44 fixed characters make 94, well inside the buffer. A
    // 640 by 480 area at the origin reads (PosX){0}(PosY){0}(SizeX){640}(SizeY){480}, followed by
    // the system handle, not the native window.
    std::snprintf(text, sizeof(text), "(PosX){%u}(PosY){%u}(SizeX){%u}(SizeY){%u}(Handle){%u}",
                  uint32_t(client.left), uint32_t(client.top), uint32_t(client.right - client.left),
                  uint32_t(client.bottom - client.top), m_sysWnd);
    return text;
}

intptr_t qvNppWndProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    IQVSys* sys = qvSysGet();
    uintptr_t param = 0;
    // An unregistered window gets 0, while a registered one without an instance still gets default
    // handling.
    if (!sys || !sys->WndFindParamByNative(wnd, &param))
        return 0;
    if (!param)
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    auto* cls = reinterpret_cast<CQVNppClass*>(param);
    // Declared before the dispatch so that it ends after OnMessage has returned; nothing may use
    // cls after that.
    const CQVNppCall call(cls); // its end may free cls
    return cls->Window().OnMessage(message, wParam, lParam);
}

bool CQVNppWindow::ClickIsDouble(intptr_t lParam)
{
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x64 is
    // 0x164, or 356 ms.
    const uint32_t now = qvOsTickMs();
    const bool near =
        std::abs(qvOsGuiLowWord(lParam) - qvOsGuiLowWord(m_lastClickAt)) <= kDoubleClickPixels &&
        std::abs(qvOsGuiHighWord(lParam) - qvOsGuiHighWord(m_lastClickAt)) <= kDoubleClickPixels;
    if (m_lastClickOpen && near && now - m_lastClickMs <= kDoubleClickMs) {
        // A double click closes the pair, so the third of three quick presses at 0, 200 and 400 ms
        // counts as single again.
        m_lastClickOpen = false;
        return true;
    }
    m_lastClickOpen = true;
    m_lastClickMs = now;
    m_lastClickAt = lParam;
    return false;
}

intptr_t CQVNppWindow::OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    const QVOsWnd wnd = m_wnd;
    if (!wnd)
        return 0;
    // X has no double clicks: a second press soon after the first is one.
    if (message == QV_WM_LBUTTONDOWN && ClickIsDouble(lParam))
        message = QV_WM_LBUTTONDBLCLK;
    intptr_t result = 0;
    // Default handling runs first for system messages, and its result is what the caller gets
    // whatever the switch does afterwards.
    if (message < QV_WM_USER)
        result = qvOsGuiDefProc(wnd, message, wParam, lParam);
    const uint32_t handle = m_sysWnd;
    QVSysWndMsg msg{message, wParam, lParam, 0};
    switch (message) {
    case kEraseBackground:
        FillBackground(wnd);
        break;
    case QV_WM_LBUTTONDOWN:
    case QV_WM_LBUTTONUP:
    case QV_WM_LBUTTONDBLCLK:
    case QV_WM_RBUTTONUP:
        // The page hears of the click after the engine's hooks saw it.
        qvOsGuiPost(wnd, QV_NPP_WM_MOUSE, message, lParam);
        // ForEngine does not list the button messages, so the hooks get them from here, with a
        // double click already substituted.
        if (m_sys && handle)
            m_sys->WndDispatch(handle, &msg);
        break;
    case QV_PAGE_WM_MODULE:
    case QV_PAGE_WM_UPDATE:
    case QV_PAGE_WM_DEVICES:
        m_owner.OnMsg(message, uint32_t(wParam), uint32_t(lParam));
        break;
    case QV_NPP_WM_MOUSE:
        // The position is unpacked from one value: 0x0014000A gives x 10 and y 20.
        if (const char* action = ActionName(uint32_t(wParam)))
            m_owner.Page().MouseAction(action, int32_t(uint32_t(lParam) & 0xFFFF),
                                       int32_t((uint32_t(lParam) >> 16) & 0xFFFF));
        break;
    case QV_WM_SURFACE:
        if (!m_windowed) {
            QVOsRect client{};
            NPP npp = m_owner.Delivery().Instance();
            if (npp && qvOsGuiClientRect(wnd, &client)) {
                // NPRect starts with top and left, so a 640 by 480 surface becomes 0, 0, 480, 640.
                NPRect area{0, 0, uint16_t(client.bottom), uint16_t(client.right)};
                qvNpnInvalidateRect(npp, &area);
            }
        }
        break;
    default:
        if (ForEngine(message) && m_sys && handle)
            m_sys->WndDispatch(handle, &msg);
        break;
    }
    return result;
}

int16_t CQVNppWindow::HandleEvent(void* xevent)
{
    QVOsForeignEvent event;
    const QVOsWnd wnd = m_wnd;
    if (!wnd || m_windowed || !qvOsGuiForeignEvent(xevent, &event))
        return 0;
    // Exposes bypass OnMessage: the surface is copied at the origin and with the visual that Set
    // last stored.
    if (event.kind == QV_FOREIGN_EXPOSE)
        return int16_t(qvOsGuiPutToDrawable(wnd, event.display, event.drawable, m_visual,
                                            m_colorDepth, m_areaX, m_areaY));
    qvOsGuiSend(wnd, event.message, event.wParam, event.lParam);
    return 1;
}
