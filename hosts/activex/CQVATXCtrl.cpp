/*
 * Embeds the page core in a container as a COM control. The container gives a client site, from
 * which the control takes its event loop and the page window. Start and Stop drive the page object
 * and the control window together, PumpMessage feeds window messages back to the page, and the
 * Fire methods carry its requests and replies to the two script functions. Close and the final
 * release both end in Shutdown, which gives up the site last. Calls that can run page script first
 * take a reference, since the script may drop the control in the middle of them.
 */
#include "CQVATXCtrl.h"

#include <cstdio>
#include <new>

#include "CQVATXApp.h"
#include "CQVATXFactory.h"
#include "CQVATXLoop.h"
#include "CQVLog.h"
#include "qvATXResource.h"
#include "qvATXTypeLib.h"
#include "qvHostControl.h"
#include "qvOsDebug.h"

namespace {

constexpr uint32_t QV_WM_QUIT = 0x0012;
constexpr uint32_t kMenuIdWait = 1000;

const QVPageTraits kTraits = {
    "qvATX",  // log lines
    "ATXLog", // the log's folder
    "atx",    // the log's name
    true,     // the host commands run without an engine module too
    "0",      // a command nobody knows answers "0"
};

// A reference on an object held for the length of a call that may run
// page script.
class HoldObject {
public:
    // The object must not be null; both Fire methods test their function before a hold is made on
    // it.
    explicit HoldObject(IUnknown* object) : m_object(object) { m_object->AddRef(); }
    ~HoldObject() { m_object->Release(); }
    HoldObject(const HoldObject&) = delete;
    HoldObject& operator=(const HoldObject&) = delete;

private:
    IUnknown* m_object;
};

// Overwrites the variant without clearing it, so it must not own anything yet. The new string
// belongs to the variant and VariantClear frees it; a null text becomes an empty string.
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
    // Set to empty before the lookup, so a caller may run VariantClear on it even when this
    // returns false, as PageHost does with the location.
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
    // Drops the reference the object was made with. After a successful QueryInterface the caller's
    // reference remains (2 to 1); after a failed one the count reaches 0 and the control is
    // deleted here.
    ctrl->Release();
    return hr;
}

CQVATXCtrl::CQVATXCtrl() : m_page(*this, kTraits)
{
    qvATXObjectCount(+1);
    if (CQVATXApp* app = qvATXGetApp())
        app->CtrlAdd(this);
}

CQVATXCtrl::~CQVATXCtrl()
{
    // The page and window are stopped while the loop and the application object are still there.
    // The application is told afterwards, because removing the last control cleans the engine's
    // system layer.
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
    // IUnknown is answered with the same pointer each time, which is what COM compares to tell
    // objects apart. The dispatch and property page interfaces are member objects, so their
    // addresses differ from it.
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
    // Kept in a local because m_refs no longer exists once the delete below has run.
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
    // Runs from SetClientSite and again from CreateWindow, so each part is skipped when already
    // done. Without a site, or with one that offers no host loop, the control still joins the loop
    // but nobody is asked to watch it.
    if (!m_loop)
        m_loop = CQVATXLoop::Join();
    if (!m_loop || !m_site || m_hostLoop)
        return;
    void* p = nullptr;
    if (SUCCEEDED(m_site->QueryInterface(IID_IQVHostLoop, &p)) && p) {
        m_hostLoop = static_cast<IQVHostLoop*>(p);
        // The reference from QueryInterface is kept only while the watch lasts. A non-null
        // m_hostLoop therefore means a running watch and a non-null m_loop, which lets the Unwatch
        // calls use m_loop without a test.
        if (FAILED(m_hostLoop->Watch(m_loop->Fd(), m_loop))) {
            m_hostLoop->Release();
            m_hostLoop = nullptr;
        }
    }
}

void CQVATXCtrl::DetachLoop()
{
    // Unwatch needs the loop's descriptor, so it has to come before Leave.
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
    // Ends the watch but stays joined to the loop, so that a later site can watch it again through
    // AttachLoop.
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
    // Lets a control that was closed be used again with a new site; the next Close then runs
    // Shutdown in full.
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
    if (m_pageWnd && !Window())
        CreateWindow();
    return S_OK;
}

HRESULT CQVATXCtrl::GetClientSite(IOleClientSite** site)
{
    if (!site)
        return E_POINTER;
    *site = m_site;
    // The caller owns this reference. With no site set the answer is null and still S_OK.
    if (m_site)
        m_site->AddRef();
    return S_OK;
}

HRESULT CQVATXCtrl::Close(uint32_t)
{
    // Shutdown releases callbacks and the site, and the container may give up its last reference
    // in answer; the hold keeps the object until this returns.
    Hold hold(*this);
    Shutdown();
    return S_OK;
}

void CQVATXCtrl::Shutdown()
{
    if (m_closed)
        return;
    // Set before the work, so a call that comes back in during it returns at once. After a Close
    // the destructor's Shutdown likewise does nothing.
    m_closed = true;
    m_page.Prompt().End();
    // Stop takes the subclassing and the script timer off the window, so it comes before Destroy.
    Stop(true);
    m_pageWnd = 0;
    m_window.Destroy();
    ReleaseSite();
}

HRESULT CQVATXCtrl::DoVerb(int32_t verb, void*, IOleClientSite*, int32_t, uintptr_t,
                           const RECT* position)
{
    if (verb != OLEIVERB_SHOW && verb != OLEIVERB_INPLACEACTIVATE)
        return E_NOTIMPL;
    if (!Window() && !CreateWindow())
        return E_FAIL;
    // The rectangle holds edges and the move takes a size: left 10, top 20, right 110, bottom 70
    // gives a window at 10,20 of 100 by 50.
    if (position)
        qvOsGuiMove(Window(), position->left, position->top, position->right - position->left,
                    position->bottom - position->top);
    qvOsGuiShow(Window(), 1);
    return S_OK;
}

HRESULT CQVATXCtrl::XPages::GetPages(CAUUID* pages)
{
    if (!pages)
        return E_POINTER;
    pages->cElems = 0;
    // The caller frees this array with CoTaskMemFree. The count stays 0 until the allocation has
    // succeeded.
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
    return m_window.Create(m_pageWnd);
}

// ---- Start and Stop ---------------------------------------------------------------

int CQVATXCtrl::Start(uint32_t)
{
    Hold hold(*this);
    // Ends an earlier run but keeps the script functions, so handlers set before Start stay in
    // place. The failure path below does the same.
    Stop(false);
    if (!Window() && !CreateWindow())
        return 0;
    if (!m_window.Subclass())
        return 0;
    if (!m_page.Start()) {
        Stop(false);
        return 0;
    }
    return 1;
}

int CQVATXCtrl::ApplyHostOptions(const char* control)
{
    uint32_t period = 0;
    // A missing Timer option and a Timer of 0 both leave the timer alone and count as success.
    if (qvHostOptionInt(control, "Timer", &period) && period != 0)
        return m_window.SetScriptTimer(period);
    return 1;
}

bool CQVATXCtrl::ClientText(std::string* text)
{
    *text = "client=qvatx;";
    if (!m_pageWnd)
        return true;
    std::string host;
    // A host named intra gives "client=qvatx;host=intra". PageHost also returns false for a page
    // without a usable name; only the "?" it leaves for bad UTF-16 makes this call fail.
    if (PageHost(&host)) {
        if (host.size() > kHostNameMax)
            return false;
        *text = "client=qvatx;host=" + host;
        return true;
    }
    // A host name that is not valid UTF-16 fails.
    if (!host.empty())
        return false;
    *text = "client=qvatx;host=";
    return true;
}

std::string CQVATXCtrl::DeviceHost()
{
    // Without a page, or a name that the site cannot give, the engine
    // takes the permission of a page without a host name.
    std::string host;
    // The clear also removes the "?" mark of a bad name, which must not pass for a host.
    if (!m_pageWnd || !PageHost(&host))
        host.clear();
    return host;
}

CQVSysCommon* CQVATXCtrl::System()
{
    CQVATXApp* app = qvATXGetApp();
    return app ? &app->Sys() : nullptr;
}

QVPagePromptTexts CQVATXCtrl::PromptTexts(bool chinese)
{
    // The two texts have consecutive string ids: 300 and 301, or 401 and 402.
    const uint32_t first = chinese ? 300 : 401;
    return {kQVATXAppTitle, qvATXString(first), qvATXString(first + 1)};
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
    // Reading the pointer as IDispatch is valid because IHTMLDocument2 derives from it.
    auto* document = static_cast<IDispatch*>(p);
    VARIANT location, name;
    bool ok = GetProperty(document, u"location", &location) && location.vt == VT_DISPATCH &&
        location.pdispVal;
    // The location variant holds its own reference, so the document can go now; the location
    // itself must stay until the hostname has been read.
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
    m_page.Stop();
    m_window.Unsubclass();
    m_tool.Clean();
    m_window.KillScriptTimer();
    if (forget) {
        for (IDispatch** callback : {&m_onExtRequest, &m_onReply}) {
            // The member is emptied before the release, since the release may run code that comes
            // back here; it then finds null, not a function being freed.
            IDispatch* old = *callback;
            *callback = nullptr;
            if (old)
                old->Release();
        }
    }
}

int CQVATXCtrl::PostToPage(uint32_t message, uint32_t wParam, uint32_t lParam)
{
    // The value is widened without a sign: 0xFFFFFFFF arrives as 4294967295 where pointers have 64
    // bits, and PumpMessage's cast back to 32 bits restores it.
    return m_window.Post(message, wParam, intptr_t(lParam));
}

int CQVATXCtrl::PumpMessage(uint32_t loop)
{
    // Returns 1 only when loop is 0 and one module message has been handled. Any other loop value
    // keeps pumping until a quit message or the loss of the window, which give 0.
    if (!Module())
        return 0;
    Hold hold(*this);
    for (;;) {
        // Read again each round, because a dispatched message may have destroyed the window.
        const QVOsWnd wnd = Window();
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
        if (msg.message == QV_PAGE_WM_MODULE) {
            m_page.OnPageMessage(msg.message, uint32_t(msg.wParam), uint32_t(msg.lParam));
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
    HoldObject holdFunction(function);
    Hold holdSelf(*this);
    // Nothing thrown by the function leaves this method, so the callers always get to free their
    // arguments; threw tells them apart from an ordinary failed call.
    try {
        *hr = function->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, result,
                               &exception, &argError);
    } catch (...) {
        *threw = true;
        *hr = E_UNEXPECTED;
    }
    // The structure starts zeroed, so strings the call did not fill are null, which SysFreeString
    // accepts.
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
    // Dispatch arguments are stored last first: args[4] is the function's first parameter and
    // args[0] its last.
    SetText(args[4], object);
    SetInt(args[3], int32_t(method));
    SetText(args[2], data);
    // Script gets a signed 32-bit number, so a handle of 0xFFFFFFFF is seen as -1.
    SetInt(args[1], int32_t(handle));
    SetText(args[0], peer);
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = S_OK;
    bool threw = false;
    const bool ok = InvokeCallback(m_onExtRequest, args, 5, &result, &hr, &threw);
    // Freed before the outcome is looked at, so that no return below leaks the strings.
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
    // Stays -1 when the function returns neither a 32-bit integer nor a string, for example
    // nothing or a boolean. A missing, throwing or failing function has already answered 1.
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
    // A reply expects no answer, so whatever the function returned is dropped.
    VariantClear(&result);
    if (threw) {
        qvLog(0, "qvATX: OnReply exception");
        Debugger("OnReply exception\r\n");
    } else if (!ok) {
        qvLog(0, "qvATX: OnReply, Invoke. Res=0x%x", unsigned(hr));
    }
}

std::string CQVATXCtrl::WndRect()
{
    // Asking for the rectangle makes and subclasses the window when needed, so it works before
    // Start or an activation.
    if (!Window())
        CreateWindow();
    if (Window())
        m_window.Subclass();
    if (!Window()) {
        Debugger("ATX Ctrl: ActiveX control window is null\r\n");
        qvLog(0, "ATX Ctrl: ActiveX control window is null");
        return "";
    }
    char text[160];
    // The position is fixed at 0,0. A 640 by 480 window with handle 7 gives
    // "(PosX){0}(PosY){0}(SizeX){640}(SizeY){480}(Handle){7}"; with three ten-digit numbers the
    // text has 76 characters, well inside the buffer.
    std::snprintf(text, sizeof text, "(PosX){%u}(PosY){%u}(SizeX){%u}(SizeY){%u}(Handle){%u}", 0u,
                  0u, m_window.ClientWidth(), m_window.ClientHeight(), m_window.SysHandle());
    return text;
}
