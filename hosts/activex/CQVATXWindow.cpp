/*
 * Runs the control's window through two procedures on one handle: BaseProc finds its object
 * through a map, SubclassProc through the window's user data. Making the window sends
 * QV_WM_CREATE, which fills the map, records the client size and tries to put SubclassProc in
 * front. After that a message runs through BaseProc's switch first, then goes to size recording or
 * the page core, and last to the system object if qvATXForwards accepts it. Teardown puts the old
 * procedure back before the window is destroyed and drops the map entry last.
 */
#include "CQVATXWindow.h"

#include <unordered_map>

#include "CQVATXCtrl.h"
#include "CQVATXTool.h"
#include "CQVLog.h"
#include "IQVSys.h"
#include "qvATXResource.h"
#include "qvHostControl.h"
#include "qvSys.h"

namespace {

constexpr uint32_t QV_WM_COMMAND = 0x0111;
constexpr uint32_t QV_WM_MENUCOMMAND = 0x0126;
constexpr uint32_t QV_WM_QUIT = 0x0012;
constexpr uintptr_t kSizeMinimized = 1;

// The class library's map from a control window to its window part (the
// container's thread only), and the part whose window is being made:
// WM_CREATE arrives before the window's id is known.
std::unordered_map<QVOsWnd, CQVATXWindow*>& WindowMap()
{
    static std::unordered_map<QVOsWnd, CQVATXWindow*> map;
    return map;
}
CQVATXWindow* g_creating = nullptr;

} // namespace

int (*CQVATXWindow::s_setTimer)(QVOsWnd, uintptr_t, uint32_t) = &qvOsGuiSetTimer;

// Size and timer messages are not listed, so they stay with this class. The three page messages
// are excluded because OnWndMessage gives them to the page core; without that they would be
// handled twice.
bool qvATXForwards(uint32_t message)
{
    switch (message) {
    case QV_WM_PAINT:
    case QV_WM_QUIT:
    case QV_WM_KEYDOWN:
    case QV_WM_KEYUP:
    case QV_WM_HSCROLL:
    case QV_WM_VSCROLL:
    case QV_WM_MOUSEMOVE:
    case QV_WM_LBUTTONDOWN:
    case QV_WM_LBUTTONUP:
    case QV_WM_RBUTTONDOWN:
    case QV_WM_RBUTTONUP:
    case QV_WM_MBUTTONDOWN:
    case QV_WM_MBUTTONUP:
    case QV_WM_MOUSEWHEEL:
        return true;
    default:
        return message >= QV_WM_USER && message != QV_PAGE_WM_MODULE &&
            message != QV_PAGE_WM_UPDATE && message != QV_PAGE_WM_DEVICES;
    }
}

bool CQVATXWindow::Create(QVOsWnd pageWnd)
{
    QVOsWndCreate c;
    c.parent = pageWnd;
    c.style = pageWnd ? QV_WS_CHILD | QV_WS_VISIBLE : 0;
    c.title = "qvATX";
    c.proc = &CQVATXWindow::BaseProc;
    c.userData = reinterpret_cast<uintptr_t>(this);
    // Set only around the create calls, so that BaseProc can tie the first QV_WM_CREATE to this
    // object.
    g_creating = this;
    QVOsWnd wnd = qvOsGuiCreate(c);
    if (!wnd && pageWnd) {
        // A page window the layer cannot use as a parent (another display):
        // the control gets a window of its own.
        qvLog(1, "qvATX: no child window in page window 0x%lx", (unsigned long)pageWnd);
        c.parent = 0;
        c.style = 0;
        wnd = qvOsGuiCreate(c);
    }
    g_creating = nullptr;
    // BaseProc sets m_wnd during QV_WM_CREATE, so the comparison also proves that the message
    // reached this object.
    return wnd != 0 && m_wnd == wnd;
}

void CQVATXWindow::Destroy()
{
    if (!m_wnd)
        return;
    // Must come first: it needs m_wnd to put the old procedure back. The map entry outlives the
    // destroy call, so messages sent during it still find this object.
    Unsubclass();
    const QVOsWnd wnd = m_wnd;
    qvOsGuiDestroy(wnd);
    WindowMap().erase(wnd);
    m_wnd = 0;
}

int CQVATXWindow::Subclass()
{
    if (m_sysWnd)
        return 1;
    IQVSys* sys = qvSysGet();
    if (!sys || !m_wnd)
        return 0;
    m_sysWnd = sys->WndAdd(m_wnd, m_owner.SysParam());
    if (!m_sysWnd)
        return 0;
    QVOsWndProc previous = nullptr;
    // SubclassProc finds its object through the user data, so the swap is tried only once the
    // pointer is stored. If either step fails, previous stays null and the block below undoes the
    // registration as well.
    if (qvOsGuiSetUserData(m_wnd, reinterpret_cast<uintptr_t>(this)))
        previous = qvOsGuiSetProc(m_wnd, &CQVATXWindow::SubclassProc);
    if (!previous) {
        qvOsGuiSetUserData(m_wnd, 0);
        sys->WndDelete(m_sysWnd);
        m_sysWnd = 0;
        return 0;
    }
    m_prevProc = previous;
    return 1;
}

// m_sysWnd tells whether there is anything to undo, so the call from Destroy and the one from
// QV_WM_DESTROY can both happen. The procedure goes back before the user data is cleared; the
// other way round, SubclassProc would find no object and bypass BaseProc.
void CQVATXWindow::Unsubclass()
{
    if (!m_sysWnd)
        return;
    if (m_prevProc)
        qvOsGuiSetProc(m_wnd, m_prevProc);
    m_prevProc = nullptr;
    qvOsGuiSetUserData(m_wnd, 0);
    if (IQVSys* sys = qvSysGet())
        sys->WndDelete(m_sysWnd);
    m_sysWnd = 0;
}

int CQVATXWindow::Post(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // The window is made before the engine starts and goes after it stops.
    const QVOsWnd wnd = m_wnd;
    if (!qvOsGuiIsWindow(wnd))
        return 0;
    return qvOsGuiPost(wnd, message, wParam, lParam);
}

int CQVATXWindow::SetScriptTimer(uint32_t periodMs)
{
    if (!s_setTimer(m_wnd, kScriptTimer, periodMs))
        return 0;
    // Kept only on success: a failed call leaves the id of an earlier timer in place for
    // KillScriptTimer.
    m_scriptTimer = kScriptTimer;
    return 1;
}

void CQVATXWindow::KillScriptTimer()
{
    if (!m_scriptTimer)
        return;
    qvOsGuiKillTimer(m_wnd, m_scriptTimer);
    m_scriptTimer = 0;
}

intptr_t CQVATXWindow::BaseProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto& map = WindowMap();
    auto it = map.find(wnd);
    CQVATXWindow* self = it == map.end() ? nullptr : it->second;
    // Messages before QV_WM_CREATE get default handling. m_wnd is set here because OnCreate needs
    // it before qvOsGuiCreate has returned.
    if (!self && message == QV_WM_CREATE && g_creating) {
        self = g_creating;
        map[wnd] = self;
        self->m_wnd = wnd;
    }
    if (!self)
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    CQVATXCtrl::Hold hold(self->m_owner);
    return self->OnBaseMessage(message, wParam, lParam);
}

intptr_t CQVATXWindow::SubclassProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam,
                                    intptr_t lParam)
{
    auto* self = reinterpret_cast<CQVATXWindow*>(qvOsGuiUserData(wnd));
    if (!self || self->m_wnd != wnd || !self->m_prevProc)
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    CQVATXCtrl::Hold hold(self->m_owner);
    // The caller gets this result; what OnWndMessage does afterwards cannot change it.
    const intptr_t result = qvOsGuiCallProc(self->m_prevProc, wnd, message, wParam, lParam);
    self->OnWndMessage(message, wParam, lParam);
    return result;
}

intptr_t CQVATXWindow::OnBaseMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    CQVPageCore& page = m_owner.Page();
    switch (message) {
    case QV_WM_CREATE:
        OnCreate();
        return 0;
    case QV_WM_DESTROY:
        // Undoes the subclassing when the window goes by another way than Destroy, which has
        // already done it.
        Unsubclass();
        return 0;
    case QV_WM_PAINT: {
        OnEraseBkgnd();
        QVOsRect region{};
        qvOsGuiTakeInvalid(m_wnd, &region);
        return 0;
    }
    case QV_WM_TIMER:
        OnTimer(wParam);
        return 0;
    case QV_WM_LBUTTONDOWN:
        page.MouseAction("LButtonDown", qvOsGuiLowWord(lParam), qvOsGuiHighWord(lParam));
        return 0;
    case QV_WM_LBUTTONUP:
        page.MouseAction("LButtonUp", qvOsGuiLowWord(lParam), qvOsGuiHighWord(lParam));
        return 0;
    case QV_WM_LBUTTONDBLCLK:
        page.MouseAction("LButtonDClick", qvOsGuiLowWord(lParam), qvOsGuiHighWord(lParam));
        return 0;
    case QV_WM_RBUTTONUP: {
        // The window system's context-menu message comes from the release
        // of the right button, at the screen point.
        int32_t x = qvOsGuiLowWord(lParam), y = qvOsGuiHighWord(lParam);
        qvOsGuiClientToScreen(m_wnd, &x, &y);
        OnContextMenu(x, y);
        return 0;
    }
    case QV_WM_COMMAND:
        // The item id is the low word: a wParam of 0x00010005 gives 5.
        m_owner.Tool().OnMenuItem(uint32_t(wParam & 0xFFFF));
        return 0;
    case QV_WM_MENUCOMMAND:
        m_owner.Tool().OnMenuCommand(uint32_t(wParam));
        return 0;
    case QV_WM_TRAY:
        m_owner.Tool().OnTrayNotify(wParam, lParam);
        return 0;
    default:
        return qvOsGuiDefProc(m_wnd, message, wParam, lParam);
    }
}

void CQVATXWindow::OnCreate()
{
    QVOsRect client{};
    if (qvOsGuiClientRect(m_wnd, &client)) {
        m_clientWidth = uint32_t(client.right);
        m_clientHeight = uint32_t(client.bottom);
    }
    // The result is dropped, so a failure does not stop creation. A later call tries again, or
    // returns 1 at once if this one worked.
    Subclass();
}

void CQVATXWindow::OnWndMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // Width is the low word and height the next: 0x00F00140 gives 320 by 240. A zero half keeps
    // its old value, and a minimised window keeps both.
    if (message == QV_WM_SIZE && wParam != kSizeMinimized) {
        if (lParam & 0xFFFF)
            m_clientWidth = uint32_t(lParam & 0xFFFF);
        if (uintptr_t(lParam) > 0xFFFF)
            m_clientHeight = uint32_t((uintptr_t(lParam) >> 16) & 0xFFFF);
    } else if (message == QV_PAGE_WM_MODULE || message == QV_PAGE_WM_UPDATE ||
               message == QV_PAGE_WM_DEVICES) {
        m_owner.Page().OnPageMessage(message, uint32_t(wParam), uint32_t(lParam));
    }
    IQVSys* sys = qvSysGet();
    if (sys && m_sysWnd && qvATXForwards(message)) {
        QVSysWndMsg msg{message, wParam, lParam, 0};
        sys->WndDispatch(m_sysWnd, &msg);
    }
}

// Paints black only while no engine procedure is bound to the window, so it does not draw over the
// engine's picture.
void CQVATXWindow::OnEraseBkgnd()
{
    IQVSys* sys = qvSysGet();
    IQVSysWndProc* proc = nullptr;
    if (sys && m_sysWnd && sys->WndGetProc(m_sysWnd, &proc, nullptr) && proc)
        return; // the engine draws the window
    QVOsRect client{};
    QVOsDC* dc = qvOsGuiGetDC(m_wnd);
    if (dc && qvOsGuiClientRect(m_wnd, &client))
        qvOsGuiFill(dc, client, 0x000000);
    qvOsGuiReleaseDC(dc);
}

void CQVATXWindow::OnTimer(uintptr_t id)
{
    // The tool sees each timer first and ends the handling by returning true; of the rest, only
    // kScriptTimer has an effect.
    if (m_owner.Tool().OnTimer(id))
        return;
    if (id == kScriptTimer)
        m_owner.CallExtRequest("", 35, "", 0, "");
}

void CQVATXWindow::OnContextMenu(int32_t x, int32_t y)
{
    uint32_t popup = 0;
    // A missing option or a value of 0 shows no menu, but the page core still gets the PopupMenu
    // action, with screen coordinates where the button actions carry client ones.
    if (qvHostOptionInt(m_owner.Page().Text(QVPageProp::Control)->Str(), "Popup", &popup) &&
        popup != 0) {
        // The control's menu: Setting, a separator, About.
        const QVOsMenuItem items[] = {
            {CQVATXTool::kMenuSetting, kQVATXMenuSetting, 0},
            {0, "", QV_MENU_SEPARATOR},
            {CQVATXTool::kMenuAbout, kQVATXMenuAbout, 0},
        };
        qvOsGuiMenuPopup(m_wnd, x, y, items, 3, QV_WM_COMMAND);
    }
    m_owner.Page().MouseAction("PopupMenu", x, y);
}
