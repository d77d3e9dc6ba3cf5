#include "CQVATXCtrl.h"

#include <cstdio>
#include <new>
#include <unordered_map>

#include "CQVATXApp.h"
#include "CQVATXFactory.h"
#include "CQVATXLoop.h"
#include "CQVATXModule.h"
#include "CQVLog.h"
#include "CQVModule.h"
#include "IQVSys.h"
#include "qvATXResource.h"
#include "qvATXTypeLib.h"
#include "qvHostControl.h"
#include "qvOsDebug.h"
#include "qvSys.h"

namespace {

constexpr uint32_t QV_WM_COMMAND = 0x0111;
constexpr uint32_t QV_WM_MENUCOMMAND = 0x0126;
constexpr uint32_t QV_WM_QUIT = 0x0012;
constexpr uintptr_t kSizeMinimized = 1;
constexpr uint32_t kClientTextSize = 128;
constexpr uint32_t kMouseTextSize = 128;
constexpr uint32_t kMenuIdWait = 1000;

// The class library's map from a control window to its control (the
// container's thread only), and the control whose window is being made:
// WM_CREATE arrives before the window's id is known.
std::unordered_map<QVOsWnd, CQVATXCtrl*>& WindowMap()
{
    static std::unordered_map<QVOsWnd, CQVATXCtrl*> map;
    return map;
}
CQVATXCtrl* g_creating = nullptr;

// A reference held for the length of a call that may run page script.
class Hold {
public:
    explicit Hold(IUnknown* object) : m_object(object) { m_object->AddRef(); }
    ~Hold() { m_object->Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    IUnknown* m_object;
};

void SetText(VARIANT& v, const char* text)
{
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = qvBstrFromUtf8(text ? text : "");
}

void SetInt(VARIANT& v, int32_t value)
{
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
}

// A property of a dispatch object by name (late binding).
bool GetProperty(IDispatch* object, const char16_t* name, VARIANT* out)
{
    VariantInit(out);
    OLECHAR* names[1] = {const_cast<OLECHAR*>(name)};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id)))
        return false;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return SUCCEEDED(
        object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr));
}

void Debugger(const char* text)
{
    qvOsDebugWrite(text);
}

} // namespace

int (*CQVATXCtrl::s_setTimer)(QVOsWnd, uintptr_t, uint32_t) = &qvOsGuiSetTimer;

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
        return message >= QV_WM_USER && message != QV_WM_MODULE && message != QV_WM_UPDATE;
    }
}

// ---- identity ---------------------------------------------------------------------

HRESULT CQVATXCtrl::Create(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!qvATXAppReady())
        return E_UNEXPECTED;
    auto* ctrl = new (std::nothrow) CQVATXCtrl;
    if (!ctrl)
        return E_OUTOFMEMORY;
    const HRESULT hr = ctrl->QueryInterface(iid, object);
    ctrl->Release();
    return hr;
}

CQVATXCtrl::CQVATXCtrl()
{
    qvATXObjectCount(+1);
    if (CQVATXApp* app = qvATXGetApp())
        app->CtrlAdd(this);
}

CQVATXCtrl::~CQVATXCtrl()
{
    Shutdown();
    DetachLoop();
    if (CQVATXApp* app = qvATXGetApp())
        app->CtrlDelete(this);
    qvATXObjectCount(-1);
}

HRESULT CQVATXCtrl::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IOleObject)
        *object = static_cast<IOleObject*>(this);
    else if (iid == IID_IDispatch || iid == DIID__DqvATX)
        *object = static_cast<IDispatch*>(&m_xDisp);
    else if (iid == IID_ISpecifyPropertyPages)
        *object = static_cast<ISpecifyPropertyPages*>(&m_xPages);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

uint32_t CQVATXCtrl::AddRef()
{
    return ++m_refs;
}

uint32_t CQVATXCtrl::Release()
{
    const uint32_t left = --m_refs;
    if (left == 0) {
        // References taken while the final release stops the control (a
        // window message, a callback) must not free it a second time.
        m_refs = kDestroying;
        delete this; // the destructor runs the final release's stop
    }
    return left;
}

// ---- embedding --------------------------------------------------------------------

void CQVATXCtrl::AttachLoop()
{
    if (!m_loop)
        m_loop = CQVATXLoop::Join();
    if (!m_loop || !m_site || m_hostLoop)
        return;
    void* p = nullptr;
    if (SUCCEEDED(m_site->QueryInterface(IID_IQVHostLoop, &p)) && p) {
        m_hostLoop = static_cast<IQVHostLoop*>(p);
        if (FAILED(m_hostLoop->Watch(m_loop->Fd(), m_loop))) {
            m_hostLoop->Release();
            m_hostLoop = nullptr;
        }
    }
}

void CQVATXCtrl::DetachLoop()
{
    if (m_hostLoop) {
        m_hostLoop->Unwatch(m_loop->Fd(), m_loop);
        m_hostLoop->Release();
        m_hostLoop = nullptr;
    }
    if (m_loop) {
        m_loop->Leave();
        m_loop = nullptr;
    }
}

void CQVATXCtrl::ReleaseSite()
{
    if (m_hostLoop) {
        m_hostLoop->Unwatch(m_loop->Fd(), m_loop);
        m_hostLoop->Release();
        m_hostLoop = nullptr;
    }
    if (m_site) {
        m_site->Release();
        m_site = nullptr;
    }
}

HRESULT CQVATXCtrl::SetClientSite(IOleClientSite* site)
{
    if (site == m_site)
        return S_OK;
    ReleaseSite();
    if (!site)
        return S_OK;
    site->AddRef();
    m_site = site;
    m_closed = false;
    AttachLoop();
    // The page window: the in-place site's window.
    void* p = nullptr;
    if (SUCCEEDED(site->QueryInterface(IID_IOleInPlaceSite, &p)) && p) {
        auto* inPlace = static_cast<IOleInPlaceSite*>(p);
        uintptr_t window = 0;
        if (SUCCEEDED(inPlace->GetWindow(&window)))
            m_pageWnd = window;
        inPlace->Release();
    }
    // With a page window the control window is made at once, before any
    // activation.
    if (m_pageWnd && !m_wnd)
        CreateWindow();
    return S_OK;
}

HRESULT CQVATXCtrl::GetClientSite(IOleClientSite** site)
{
    if (!site)
        return E_POINTER;
    *site = m_site;
    if (m_site)
        m_site->AddRef();
    return S_OK;
}

HRESULT CQVATXCtrl::Close(uint32_t)
{
    Hold hold(this);
    Shutdown();
    return S_OK;
}

void CQVATXCtrl::Shutdown()
{
    if (m_closed)
        return;
    m_closed = true;
    m_tool.UpdateEnd();
    Stop(true);
    m_pageWnd = 0;
    DestroyWindow();
    ReleaseSite();
}

HRESULT CQVATXCtrl::DoVerb(int32_t verb, void*, IOleClientSite*, int32_t, uintptr_t,
                           const RECT* position)
{
    if (verb != OLEIVERB_SHOW && verb != OLEIVERB_INPLACEACTIVATE)
        return E_NOTIMPL;
    if (!m_wnd && !CreateWindow())
        return E_FAIL;
    if (position)
        qvOsGuiMove(m_wnd, position->left, position->top, position->right - position->left,
                    position->bottom - position->top);
    qvOsGuiShow(m_wnd, 1);
    return S_OK;
}

HRESULT CQVATXCtrl::XPages::GetPages(CAUUID* pages)
{
    if (!pages)
        return E_POINTER;
    pages->cElems = 0;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems)
        return E_OUTOFMEMORY;
    pages->pElems[0] = CLSID_qvATXPropPage;
    pages->cElems = 1;
    return S_OK;
}

HRESULT CQVATXCtrl::GetUserClassID(CLSID* clsid)
{
    if (!clsid)
        return E_POINTER;
    *clsid = CLSID_qvATX;
    return S_OK;
}

HRESULT CQVATXCtrl::GetMiscStatus(uint32_t, uint32_t* status)
{
    if (!status)
        return E_POINTER;
    *status = kQVATXMiscStatus;
    return S_OK;
}

// ---- window -----------------------------------------------------------------------

bool CQVATXCtrl::CreateWindow()
{
    AttachLoop();
    QVOsWndCreate c;
    c.parent = m_pageWnd;
    c.style = m_pageWnd ? QV_WS_CHILD | QV_WS_VISIBLE : 0;
    c.title = "qvATX";
    c.proc = &CQVATXCtrl::BaseProc;
    c.userData = reinterpret_cast<uintptr_t>(this);
    g_creating = this;
    QVOsWnd wnd = qvOsGuiCreate(c);
    if (!wnd && m_pageWnd) {
        // A page window the layer cannot use as a parent (another display):
        // the control gets a window of its own.
        qvLog(1, "qvATX: no child window in page window 0x%lx", (unsigned long)m_pageWnd);
        c.parent = 0;
        c.style = 0;
        wnd = qvOsGuiCreate(c);
    }
    g_creating = nullptr;
    return wnd != 0 && m_wnd == wnd;
}

void CQVATXCtrl::DestroyWindow()
{
    if (!m_wnd)
        return;
    UnsubclassWnd();
    const QVOsWnd wnd = m_wnd;
    qvOsGuiDestroy(wnd);
    WindowMap().erase(wnd);
    m_wnd = 0;
}

int CQVATXCtrl::SubclassWnd()
{
    if (m_sysWnd)
        return 1;
    IQVSys* sys = qvSysGet();
    if (!sys || !m_wnd)
        return 0;
    m_sysWnd = sys->WndAdd(m_wnd, reinterpret_cast<uintptr_t>(this));
    if (!m_sysWnd)
        return 0;
    QVOsWndProc previous = nullptr;
    if (qvOsGuiSetUserData(m_wnd, reinterpret_cast<uintptr_t>(this)))
        previous = qvOsGuiSetProc(m_wnd, &CQVATXCtrl::SubclassProc);
    if (!previous) {
        qvOsGuiSetUserData(m_wnd, 0);
        sys->WndDelete(m_sysWnd);
        m_sysWnd = 0;
        return 0;
    }
    m_prevProc = previous;
    return 1;
}

void CQVATXCtrl::UnsubclassWnd()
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

intptr_t CQVATXCtrl::BaseProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto& map = WindowMap();
    auto it = map.find(wnd);
    CQVATXCtrl* ctrl = it == map.end() ? nullptr : it->second;
    if (!ctrl && message == QV_WM_CREATE && g_creating) {
        ctrl = g_creating;
        map[wnd] = ctrl;
        ctrl->m_wnd = wnd;
    }
    if (!ctrl)
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    Hold hold(ctrl);
    return ctrl->OnBaseMessage(message, wParam, lParam);
}

intptr_t CQVATXCtrl::SubclassProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto* ctrl = reinterpret_cast<CQVATXCtrl*>(qvOsGuiUserData(wnd));
    if (!ctrl || ctrl->m_wnd != wnd || !ctrl->m_prevProc)
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    Hold hold(ctrl);
    const intptr_t result = qvOsGuiCallProc(ctrl->m_prevProc, wnd, message, wParam, lParam);
    ctrl->OnWndMessage(message, wParam, lParam);
    return result;
}

intptr_t CQVATXCtrl::OnBaseMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    switch (message) {
    case QV_WM_CREATE:
        OnCreate();
        return 0;
    case QV_WM_DESTROY:
        UnsubclassWnd();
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
        MouseAction("LButtonDown", qvOsGuiLowWord(lParam), qvOsGuiHighWord(lParam));
        return 0;
    case QV_WM_LBUTTONUP:
        MouseAction("LButtonUp", qvOsGuiLowWord(lParam), qvOsGuiHighWord(lParam));
        return 0;
    case QV_WM_LBUTTONDBLCLK:
        MouseAction("LButtonDClick", qvOsGuiLowWord(lParam), qvOsGuiHighWord(lParam));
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
        m_tool.OnMenuItem(uint32_t(wParam & 0xFFFF));
        return 0;
    case QV_WM_MENUCOMMAND:
        m_tool.OnMenuCommand(uint32_t(wParam));
        return 0;
    case QV_WM_TRAY:
        m_tool.OnTrayNotify(wParam, lParam);
        return 0;
    default:
        return qvOsGuiDefProc(m_wnd, message, wParam, lParam);
    }
}

void CQVATXCtrl::OnCreate()
{
    QVOsRect client{};
    if (qvOsGuiClientRect(m_wnd, &client)) {
        m_clientWidth = uint32_t(client.right);
        m_clientHeight = uint32_t(client.bottom);
    }
    SubclassWnd();
}

void CQVATXCtrl::OnWndMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message == QV_WM_SIZE && wParam != kSizeMinimized) {
        if (lParam & 0xFFFF)
            m_clientWidth = uint32_t(lParam & 0xFFFF);
        if (uintptr_t(lParam) > 0xFFFF)
            m_clientHeight = uint32_t((uintptr_t(lParam) >> 16) & 0xFFFF);
    } else if (message == QV_WM_MODULE) {
        DispatchModule(uint32_t(wParam));
    } else if (message == QV_WM_UPDATE) {
        m_tool.OnUpdateMessage(wParam, uintptr_t(lParam));
    }
    IQVSys* sys = qvSysGet();
    if (sys && m_sysWnd && qvATXForwards(message)) {
        QVSysWndMsg msg{message, wParam, lParam, 0};
        sys->WndDispatch(m_sysWnd, &msg);
    }
}

void CQVATXCtrl::OnEraseBkgnd()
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

void CQVATXCtrl::OnTimer(uintptr_t id)
{
    if (m_tool.OnTimer(id))
        return;
    if (id == kScriptTimer)
        FireExtRequest("", 35, "", 0, "");
}

void CQVATXCtrl::OnContextMenu(int32_t x, int32_t y)
{
    uint32_t popup = 0;
    if (qvHostOptionInt(m_control.Str(), "Popup", &popup) && popup != 0) {
        // The control's menu: Setting, a separator, About.
        const QVOsMenuItem items[] = {
            {CQVATXTool::kMenuSetting, kQVATXMenuSetting, 0},
            {0, "", QV_MENU_SEPARATOR},
            {CQVATXTool::kMenuAbout, kQVATXMenuAbout, 0},
        };
        qvOsGuiMenuPopup(m_wnd, x, y, items, 3, QV_WM_COMMAND);
    }
    MouseAction("PopupMenu", x, y);
}

// ---- Start and Stop ---------------------------------------------------------------

int CQVATXCtrl::Start(uint32_t)
{
    Hold hold(this);
    Stop(false);
    if (!m_wnd && !CreateWindow())
        return 0;
    return StartEngine();
}

int CQVATXCtrl::StartEngine()
{
    if (!SubclassWnd())
        return 0;
    const std::string control = m_control.Str();
    if (!ApplyControl(control.c_str())) {
        Stop(false);
        return 0;
    }
    m_parser = qvOMLNew();
    if (!m_parser) {
        Stop(false);
        return 0;
    }
    if (m_type & 1) {
        char client[kClientTextSize];
        std::snprintf(client, sizeof client, "client=qvatx;");
        if (m_pageWnd) {
            std::string host;
            if (PageHost(&host)) {
                if (host.size() > kHostNameMax) {
                    Stop(false);
                    return 0;
                }
                std::snprintf(client, sizeof client, "client=qvatx;host=%s", host.c_str());
            } else if (!host.empty()) {
                Stop(false); // a host name that is not valid UTF-16
                return 0;
            } else {
                std::snprintf(client, sizeof client, "client=qvatx;host=");
            }
        }
        m_module = new (std::nothrow) CQVATXModule(*this, m_wnd);
        if (!m_module || !m_module->SetRelay(m_relay.Str()) || !m_module->SetClass(m_class.Str()) ||
            !m_module->SetLocal(m_local.Str()) || !m_module->SetServer(m_server.Str()) ||
            !m_module->SetNode(m_node.Str()) ||
            !m_module->Initialize(reinterpret_cast<uintptr_t>(this), client)) {
            if (m_module && m_module->StartError()[0])
                qvLog(0, "qvATX: the engine did not start: %s", m_module->StartError());
            Stop(false);
            return 0;
        }
    }
    uint32_t update = 1;
    qvHostOptionInt(control.c_str(), "Update", &update);
    m_tool.UpdateStart(update);
    return 1;
}

// The page's host name: client site, container, document, location,
// hostname. False when a step fails or gives nothing (*host empty), and
// false with *host set to "?" when the name is not valid UTF-16.
bool CQVATXCtrl::PageHost(std::string* host)
{
    host->clear();
    IOleContainer* container = nullptr;
    if (!m_site || FAILED(m_site->GetContainer(&container)) || !container)
        return false;
    void* p = nullptr;
    const HRESULT hr = container->QueryInterface(IID_IHTMLDocument2, &p);
    container->Release();
    if (FAILED(hr) || !p)
        return false;
    auto* document = static_cast<IDispatch*>(p);
    VARIANT location, name;
    bool ok = GetProperty(document, u"location", &location) && location.vt == VT_DISPATCH &&
        location.pdispVal;
    document->Release();
    ok = ok && GetProperty(location.pdispVal, u"hostname", &name);
    VariantClear(&location);
    if (!ok)
        return false;
    bool result = true;
    if (name.vt == VT_BSTR) {
        if (!qvBstrToUtf8Strict(name.bstrVal, *host)) {
            *host = "?";
            result = false;
        }
    } else if (name.vt != VT_NULL && name.vt != VT_EMPTY) {
        result = false;
    }
    VariantClear(&name);
    return result;
}

void CQVATXCtrl::Stop(bool forget)
{
    // A capture of the page does not outlive it.
    if (CQVATXApp* app = qvATXGetApp())
        app->CapScreenCancel(reinterpret_cast<uintptr_t>(this));
    UnsubclassWnd();
    m_tool.Clean();
    if (m_module) {
        m_module->Clean();
        if (m_dispatching)
            m_retired.push_back(m_module);
        else
            delete m_module;
        m_module = nullptr;
    }
    if (m_parser) {
        m_parser->Delete();
        m_parser = nullptr;
    }
    if (m_scriptTimer) {
        qvOsGuiKillTimer(m_wnd, m_scriptTimer);
        m_scriptTimer = 0;
    }
    if (forget) {
        for (IDispatch** callback : {&m_onExtRequest, &m_onReply}) {
            IDispatch* old = *callback;
            *callback = nullptr;
            if (old)
                old->Release();
        }
    }
}

void CQVATXCtrl::DispatchModule(uint32_t unit)
{
    if (!m_module)
        return;
    ++m_dispatching;
    m_module->OnMessage(unit);
    if (--m_dispatching == 0)
        DeleteModule();
}

void CQVATXCtrl::DeleteModule()
{
    std::vector<CQVATXModule*> retired;
    retired.swap(m_retired);
    for (CQVATXModule* module : retired)
        delete module;
}

int CQVATXCtrl::PumpMessage(uint32_t loop)
{
    if (!m_module)
        return 0;
    Hold hold(this);
    for (;;) {
        const QVOsWnd wnd = m_wnd;
        // A window gone is GetMessage's error.
        if (!wnd || !qvOsGuiIsWindow(wnd))
            return 0;
        QVOsMsg msg;
        if (!qvOsGuiPeek(&msg, wnd, 1)) {
            qvOsGuiWaitFor(wnd, kMenuIdWait);
            continue;
        }
        if (msg.message == QV_WM_QUIT)
            return 0;
        if (msg.message == QV_WM_MODULE) {
            DispatchModule(uint32_t(msg.wParam));
            if (loop == 0)
                return 1;
            continue;
        }
        qvOsGuiDispatch(msg);
    }
}

// ---- events -----------------------------------------------------------------------

bool CQVATXCtrl::InvokeCallback(IDispatch* function, VARIANT* args, uint32_t count, VARIANT* result,
                                HRESULT* hr, bool* threw)
{
    DISPPARAMS params{args, nullptr, count, 0};
    EXCEPINFO exception{};
    uint32_t argError = 0;
    *threw = false;
    // The page may replace the function (or drop the control) inside it.
    Hold holdFunction(function);
    Hold holdSelf(this);
    try {
        *hr = function->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, result,
                               &exception, &argError);
    } catch (...) {
        *threw = true;
        *hr = E_UNEXPECTED;
    }
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return !*threw && SUCCEEDED(*hr);
}

int CQVATXCtrl::FireExtRequest(const char* object, uint32_t method, const char* data,
                               uint32_t handle, const char* peer)
{
    if (!m_onExtRequest) {
        qvLog(0, "qvATX: OnExtRequest m_pOnExtRequest is NULL");
        Debugger("OnExtRequest m_pOnExtRequest is NULL\r\n");
        return 1;
    }
    VARIANT args[5];
    SetText(args[4], object);
    SetInt(args[3], int32_t(method));
    SetText(args[2], data);
    SetInt(args[1], int32_t(handle));
    SetText(args[0], peer);
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = S_OK;
    bool threw = false;
    const bool ok = InvokeCallback(m_onExtRequest, args, 5, &result, &hr, &threw);
    for (VARIANT& a : args)
        VariantClear(&a);
    if (threw) {
        qvLog(0, "qvATX: OnExtRequest exception");
        Debugger("OnExtRequest exception\r\n");
        return 1;
    }
    if (!ok) {
        qvLog(0, "qvATX: OnExtRequest, Invoke. Res=0x%x", unsigned(hr));
        VariantClear(&result);
        return 1;
    }
    int answer = -1;
    if (result.vt == VT_I4)
        answer = result.lVal;
    else if (result.vt == VT_BSTR)
        answer = int32_t(qvOptionNumber(qvBstrToUtf8(result.bstrVal).c_str()));
    VariantClear(&result);
    return answer;
}

void CQVATXCtrl::FireReply(const char* object, int32_t error, const char* data, const char* param)
{
    if (!m_onReply) {
        qvLog(0, "qvATX: OnReply m_pOnReply is NULL");
        Debugger("OnReply m_pOnReply is NULL\r\n");
        return;
    }
    VARIANT args[4];
    SetText(args[3], object);
    SetInt(args[2], error);
    SetText(args[1], data);
    SetText(args[0], param);
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = S_OK;
    bool threw = false;
    const bool ok = InvokeCallback(m_onReply, args, 4, &result, &hr, &threw);
    for (VARIANT& a : args)
        VariantClear(&a);
    VariantClear(&result);
    if (threw) {
        qvLog(0, "qvATX: OnReply exception");
        Debugger("OnReply exception\r\n");
    } else if (!ok) {
        qvLog(0, "qvATX: OnReply, Invoke. Res=0x%x", unsigned(hr));
    }
}

int CQVATXCtrl::HostEvent(uint32_t code, const char* data)
{
    return m_module ? m_module->HostExtRequest(0, code, data, 0, 0) : 0;
}

void CQVATXCtrl::MouseAction(const char* action, int32_t x, int32_t y)
{
    char text[kMouseTextSize];
    std::snprintf(text, sizeof text, "(Action){%s}(X){%d}(Y){%d}", action, x, y);
    FireExtRequest("", 260, text, 0, "");
}

void CQVATXCtrl::ReportCapPath(const char* path)
{
    CQVStrBuf text;
    if (m_module && m_parser && qvHostCaptureReport(m_parser, path, text))
        HostEvent(32, text.Str());
}

std::string CQVATXCtrl::GetWndRect()
{
    if (!m_wnd)
        CreateWindow();
    if (m_wnd)
        SubclassWnd();
    if (!m_wnd) {
        Debugger("ATX Ctrl: ActiveX control window is null\r\n");
        qvLog(0, "ATX Ctrl: ActiveX control window is null");
        return "";
    }
    char text[160];
    std::snprintf(text, sizeof text, "(PosX){%u}(PosY){%u}(SizeX){%u}(SizeY){%u}(Handle){%u}", 0u,
                  0u, m_clientWidth, m_clientHeight, m_sysWnd);
    return text;
}
