/*
 * Hosts a COM control in an NPAPI browser plug-in and translates values between the page
 * (NPVariant) and the control (VARIANT). Create loads the module, starts the watcher thread and
 * gives the control a site; page calls then look up a member's id by name and go through the
 * control's Invoke. Descriptors given to Watch are polled on the watcher thread, which does not
 * call the sinks itself but posts Ready to the browser with the instance's serial. Close takes the
 * parts down again, and destroying the last live instance unloads the module.
 */
#include "CQVNppAtx.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "CQVATXLoader.h"
#include "CQVATXSite.h"
#include "qvNppBrowser.h"
#include "qvOsLock.h"

namespace {

constexpr CLSID kControlClass = {
    0xFFC9369F, 0xA8D9, 0x4598, {0x8E, 0x22, 0xED, 0x07, 0xC7, 0x62, 0x8B, 0xFC}};
// These names count as properties: HasMethod refuses them and GetProperty accepts no others. A new
// property of the control must be added here before the page can read it.
const char* const kProperties[] = {"Class", "Local", "Server",       "Control",
                                   "Node",  "Relay", "OnExtRequest", "OnReply"};

// The control module, loaded once and kept (a browser keeps its modules).
CQVATXLoader& Module()
{
    // The loader object is never deleted, so no static destructor touches it at exit. The module
    // inside it can be unloaded and loaded again by a later Create.
    static CQVATXLoader* loader = new CQVATXLoader;
    return *loader;
}

// The live instances by serial (the browser's thread; the watcher only
// passes serials on).
CQVMutex g_liveLock;
std::map<uint64_t, CQVNppAtx*> g_live QV_GUARDED_BY(g_liveLock);
// Serials are not reused, so a late callback for a destroyed instance finds nothing, even if a new
// instance has the same address.
uint64_t g_next QV_GUARDED_BY(g_liveLock) = 1;

// A page function as the control sees it: its default member, called as a
// method, calls the page's function through the browser.
class PageFunction final : public IDispatch {
public:
    PageFunction(NPP npp, NPObject* function) : m_npp(npp), m_function(qvNpnRetainObject(function))
    {
    }
    NPObject* Function() const { return m_function; }
    static PageFunction* Of(IDispatch* dispatch);

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = (iid == IID_IUnknown || iid == IID_IDispatch) ? this : nullptr;
        if (!*object)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override
    {
        const uint32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(uint32_t* count) override
    {
        if (count)
            *count = 0;
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, uint32_t*) override
    {
        if (id != DISPID_VALUE || !params)
            return DISP_E_MEMBERNOTFOUND;
        // The arguments come last first.
        std::vector<NPVariant> args(params->cArgs);
        // The order is turned round: with three arguments, rgvarg[2] becomes args[0] and rgvarg[0]
        // becomes args[2].
        for (uint32_t i = 0; i < params->cArgs; i++)
            qvAtxFromVariant(params->rgvarg[params->cArgs - 1 - i], &args[i]);
        NPVariant answer{};
        answer.type = NPVariantType_Void;
        const bool ok =
            qvNpnInvokeDefault(m_npp, m_function, args.data(), uint32_t(args.size()), &answer);
        // The converted arguments hold string copies and retained objects of their own, so they
        // are released whether or not the call succeeded.
        for (NPVariant& arg : args)
            qvNpnReleaseVariantValue(&arg);
        if (!ok)
            return DISP_E_EXCEPTION;
        if (result)
            qvAtxToVariant(m_npp, answer, result);
        qvNpnReleaseVariantValue(&answer);
        return S_OK;
    }

private:
    // Private, so an instance can end only through Release.
    ~PageFunction();

    NPP m_npp;
    NPObject* m_function;
    // The creator owns the first reference. The count is a plain integer, so two threads must not
    // change it at once.
    uint32_t m_refs = 1;
};

// Page functions are known by their table (a dispatch object of anyone
// else is not one of them).
CQVMutex g_functionsLock;
// Plain pointers that hold no reference; the destructor takes its entry out.
std::vector<PageFunction*> g_functions QV_GUARDED_BY(g_functionsLock);

PageFunction::~PageFunction()
{
    qvNpnReleaseObject(m_function);
    CQVMutexGuard guard(g_functionsLock);
    std::erase(g_functions, this);
}

// Compares addresses only and never calls into the object, so a foreign dispatch pointer or null
// is fine. No reference is added: the caller's own must keep the result alive.
PageFunction* PageFunction::Of(IDispatch* dispatch)
{
    CQVMutexGuard guard(g_functionsLock);
    for (PageFunction* f : g_functions)
        if (f == dispatch)
            return f;
    return nullptr;
}

// The caller gets the first reference, or null when memory is short.
PageFunction* NewFunction(NPP npp, NPObject* function)
{
    auto* f = new (std::nothrow) PageFunction(npp, function);
    if (f) {
        CQVMutexGuard guard(g_functionsLock);
        g_functions.push_back(f);
    }
    return f;
}

} // namespace

void qvAtxToVariant(NPP npp, const NPVariant& in, VARIANT* out)
{
    // Treats out as uninitialised, so a value it already holds would leak. Void, unknown types and
    // an object that could not be wrapped stay VT_EMPTY. The caller clears the result with
    // VariantClear.
    VariantInit(out);
    switch (in.type) {
    case NPVariantType_Null:
        out->vt = VT_NULL;
        break;
    case NPVariantType_Bool:
        out->vt = VT_BOOL;
        out->boolVal = in.value.boolValue ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case NPVariantType_Int32:
        out->vt = VT_I4;
        out->lVal = in.value.intValue;
        break;
    case NPVariantType_Double: {
        // An integral number goes as an integer.
        const double d = in.value.doubleValue;
        // 3.0 becomes the integer 3, while 2.5 and 3000000000.0 stay doubles. The range test must
        // come before the cast, which is undefined for values that do not fit.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= 2147483647.0) {
            out->vt = VT_I4;
            out->lVal = int32_t(d);
        } else {
            out->vt = VT_R8;
            out->dblVal = d;
        }
        break;
    }
    case NPVariantType_String:
        out->vt = VT_BSTR;
        out->bstrVal = qvBstrFromUtf8(
            in.value.stringValue.UTF8Characters ? in.value.stringValue.UTF8Characters : "",
            in.value.stringValue.UTF8Length);
        break;
    case NPVariantType_Object:
        // Each conversion makes a new wrapper, even for the same page object. Its first reference
        // passes to the VARIANT.
        if (PageFunction* f = NewFunction(npp, in.value.objectValue)) {
            out->vt = VT_DISPATCH;
            out->pdispVal = f;
        }
        break;
    default:
        break;
    }
}

void qvAtxFromVariant(const VARIANT& in, NPVariant* out)
{
    // Starts as void, which is also the result for types not listed here. The input stays the
    // caller's; strings are copied and objects retained, so both sides are released separately.
    out->type = NPVariantType_Void;
    out->value.objectValue = nullptr;
    switch (in.vt) {
    case VT_I4:
        out->type = NPVariantType_Int32;
        out->value.intValue = in.lVal;
        break;
    case VT_R8:
        out->type = NPVariantType_Double;
        out->value.doubleValue = in.dblVal;
        break;
    case VT_BOOL:
        out->type = NPVariantType_Bool;
        out->value.boolValue = in.boolVal != VARIANT_FALSE;
        break;
    case VT_NULL:
        out->type = NPVariantType_Null;
        break;
    case VT_BSTR: {
        const std::string text = qvBstrToUtf8(in.bstrVal);
        // The browser frees this text later, so it must come from the browser's allocator. If that
        // fails, the string has length 0 and a null pointer.
        auto* copy = static_cast<NPUTF8*>(qvNpnMemAlloc(uint32_t(text.size() + 1)));
        if (copy)
            memcpy(copy, text.c_str(), text.size() + 1);
        out->type = NPVariantType_String;
        out->value.stringValue = NPString{copy, copy ? uint32_t(text.size()) : 0};
        break;
    }
    case VT_DISPATCH:
        // A page function that comes back from the control is unwrapped to the page's own object;
        // any other dispatch object reads as void.
        if (PageFunction* f = PageFunction::Of(in.pdispVal)) {
            out->type = NPVariantType_Object;
            out->value.objectValue = qvNpnRetainObject(f->Function());
        }
        break;
    default:
        break;
    }
}

CQVNppAtx::CQVNppAtx(NPP npp) : m_npp(npp)
{
    CQVMutexGuard guard(g_liveLock);
    m_serial = g_next++;
    g_live[m_serial] = this;
}

CQVNppAtx::~CQVNppAtx()
{
    // Joins the watcher first, so no new Ready call is posted once the serial is gone from the
    // map.
    Close();
    // Decided under the lock but acted on after it, so the module's unloading does not run with
    // g_liveLock held.
    bool last;
    {
        CQVMutexGuard guard(g_liveLock);
        g_live.erase(m_serial);
        last = g_live.empty();
    }
    // The component model's unused-library sweep: with no control left the
    // module goes (it ends its threads and windows in its finalizer), and
    // nothing of it is left for the browser's exit.
    if (last)
        Module().Unload();
}

int CQVNppAtx::Create(std::string* why)
{
    // A failure returns 0 with the reason in why and leaves the parts made so far in place; Close
    // tests each part and takes down what exists.
    CQVATXLoader& module = Module();
    if (!module.Loaded()) {
        // The environment variable takes precedence; the registered path is looked up when it is
        // unset or empty.
        const char* path = getenv("QV_ATX_MODULE");
        std::string file = path ? path : "";
        if (file.empty() && !CQVATXLoader::RegisteredPath(kControlClass, &file, why))
            return 0;
        if (!module.Load(file, why))
            return 0;
    }
    // Non-blocking matters at both ends: the watcher's drain loop stops when the pipe is empty,
    // and WakeWatcher cannot hang on a full one.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = "no pipe";
        return 0;
    }
    m_watcher = std::thread([this] { Watcher(); });
    IClassFactory* factory = nullptr;
    if (FAILED(module.Entries().getClassObject(kControlClass, IID_IClassFactory,
                                               reinterpret_cast<void**>(&factory)))) {
        *why = "no class factory";
        return 0;
    }
    const HRESULT made =
        factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&m_control));
    factory->Release();
    if (FAILED(made) || !m_control) {
        *why = "the control was not made";
        return 0;
    }
    CQVATXSite::Config config;
    config.kind = CQVATXSite::Kind::None;
    config.loop = this;
    m_site = CQVATXSite::New(config);
    if (!m_site ||
        FAILED(m_control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&m_ole))) ||
        FAILED(m_ole->SetClientSite(m_site))) {
        *why = "the control took no site";
        return 0;
    }
    return 1;
}

void CQVNppAtx::Close()
{
    // The control goes before the watcher, so it can still call Unwatch while it closes. Pointers
    // are reset as they are released, which makes a second Close harmless.
    if (m_ole) {
        m_ole->Close(OLECLOSE_NOSAVE);
        m_ole->SetClientSite(nullptr);
        m_ole->Release();
        m_ole = nullptr;
    }
    if (m_control) {
        m_control->Release();
        m_control = nullptr;
    }
    if (m_site) {
        m_site->Release();
        m_site = nullptr;
    }
    if (m_watcher.joinable()) {
        {
            CQVMutexGuard guard(m_lock);
            m_stop = true;
        }
        // Without the wake, join could wait for the poll to time out, up to 200 ms. The pipe is
        // closed after the join because the watcher reads from it.
        WakeWatcher();
        m_watcher.join();
    }
    for (int& fd : m_wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

HRESULT CQVNppAtx::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = (iid == IID_IUnknown || iid == IID_IQVHostLoop) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
}

HRESULT CQVNppAtx::Watch(int fd, IQVHostLoopSink* sink)
{
    {
        CQVMutexGuard guard(m_lock);
        // The sink is kept as a plain pointer and must stay valid until Unwatch. The wake below
        // lets the watcher rebuild its poll list at once.
        m_watched.push_back({fd, sink});
    }
    WakeWatcher();
    return S_OK;
}

HRESULT CQVNppAtx::Unwatch(int fd, IQVHostLoopSink* sink)
{
    {
        CQVMutexGuard guard(m_lock);
        std::erase_if(m_watched, [&](const Watched& w) { return w.fd == fd && w.sink == sink; });
    }
    WakeWatcher();
    return S_OK;
}

void CQVNppAtx::WakeWatcher()
{
    const char one = 1;
    // A failed write can be ignored: a full pipe already holds a wake that has not been read.
    if (m_wake[1] >= 0)
        (void)!write(m_wake[1], &one, 1);
}

// Polls the watched descriptors; when one is readable, asks the browser
// for one thread call and waits for it to run before looking again.
void CQVNppAtx::Watcher()
{
    for (;;) {
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
        {
            CQVMutexGuard guard(m_lock);
            if (m_stop)
                return;
            // While a Ready call is outstanding, the watched descriptors are left out: their data
            // is still unread, so poll would return at once and the loop would spin.
            if (!m_callPending)
                for (const Watched& w : m_watched)
                    fds.push_back({w.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 200) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            char buf[64];
            while (read(m_wake[0], buf, sizeof buf) > 0) { }
        }
        bool ready = false;
        for (size_t i = 1; i < fds.size(); i++)
            ready = ready || (fds[i].revents & POLLIN);
        CQVMutexGuard guard(m_lock);
        // Checked again because Close may have set m_stop during the poll.
        if (ready && !m_stop && !m_callPending) {
            m_callPending = true;
            // Passes the serial instead of the pointer, since the instance may be gone when the
            // browser makes the call.
            qvNpnAsyncCall(m_npp, Ready, reinterpret_cast<void*>(uintptr_t(m_serial)));
        }
    }
}

void CQVNppAtx::Ready(void* serial)
{
    CQVNppAtx* self;
    {
        CQVMutexGuard guard(g_liveLock);
        auto it = g_live.find(reinterpret_cast<uintptr_t>(serial));
        if (it == g_live.end())
            return;
        self = it->second;
    }
    std::vector<Watched> watched;
    {
        CQVMutexGuard guard(self->m_lock);
        // Reset before the sinks run, so data that arrives meanwhile can cause another call.
        self->m_callPending = false;
        // The sinks are called from a copy and without m_lock, because OnReady may itself call
        // Watch or Unwatch, which take the lock and change the list.
        watched = self->m_watched;
    }
    self->WakeWatcher();
    for (const Watched& w : watched) {
        pollfd p{w.fd, POLLIN, 0};
        // Looks again without waiting: the data may have been read since the watcher saw it, for
        // instance by an earlier sink in this loop.
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN))
            w.sink->OnReady(w.fd);
    }
}

DISPID CQVNppAtx::Id(const char* name)
{
    // Invoke, SetProperty and GetProperty rely on this test: without a control the id is unknown,
    // and they return before using m_control.
    if (!m_control || !name)
        return DISPID_UNKNOWN;
    BSTR text = qvBstrFromUtf8(name);
    LPOLESTR names[] = {text};
    DISPID id = DISPID_UNKNOWN;
    const HRESULT hr = m_control->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    SysFreeString(text);
    return SUCCEEDED(hr) ? id : DISPID_UNKNOWN;
}

bool CQVNppAtx::HasProperty(const char* name)
{
    for (const char* p : kProperties)
        if (name && strcmp(name, p) == 0)
            return true;
    return false;
}

bool CQVNppAtx::HasMethod(const char* name)
{
    return !HasProperty(name) && Id(name) != DISPID_UNKNOWN;
}

bool CQVNppAtx::Invoke(const char* name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    const DISPID id = Id(name);
    if (id == DISPID_UNKNOWN)
        return false;
    // The arguments go last first.
    std::vector<VARIANT> vars(count);
    // With three arguments, args[0] goes to vars[2] and args[2] to vars[0].
    for (uint32_t i = 0; i < count; i++)
        qvAtxToVariant(m_npp, args[i], &vars[count - 1 - i]);
    DISPPARAMS params{vars.data(), nullptr, count, 0};
    VARIANT answer;
    VariantInit(&answer);
    const HRESULT hr =
        m_control->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &answer, nullptr, nullptr);
    // Cleared before the result is tested, so strings and function wrappers are freed on failure
    // too. A wrapper the control keeps lives on through the control's own reference.
    for (VARIANT& v : vars)
        VariantClear(&v);
    if (FAILED(hr))
        return false;
    qvAtxFromVariant(answer, result);
    VariantClear(&answer);
    return true;
}

bool CQVNppAtx::SetProperty(const char* name, const NPVariant* value)
{
    const DISPID id = Id(name);
    if (id == DISPID_UNKNOWN || !value)
        return false;
    VARIANT v;
    qvAtxToVariant(m_npp, *value, &v);
    // A property put must name its value with this id, hence one argument and one named argument
    // in params.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&v, &named, 1, 1};
    const HRESULT hr = m_control->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr,
                                         nullptr, nullptr);
    VariantClear(&v);
    return SUCCEEDED(hr);
}

bool CQVNppAtx::GetProperty(const char* name, NPVariant* result)
{
    const DISPID id = Id(name);
    // The list is checked as well as the id, so reading a method's name fails instead of reaching
    // the control as a property get.
    if (id == DISPID_UNKNOWN || !HasProperty(name))
        return false;
    DISPPARAMS params{nullptr, nullptr, 0, 0};
    VARIANT answer;
    VariantInit(&answer);
    if (FAILED(m_control->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, &answer, nullptr,
                                 nullptr)))
        return false;
    qvAtxFromVariant(answer, result);
    VariantClear(&answer);
    return true;
}
