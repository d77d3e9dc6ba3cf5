/*
 * Plays the browser's side of the classic plug-in interface, so that a test can load a plug-in
 * library, give it a function table, and create, script and destroy named instances. A test's
 * values travel from QVPageValue through ToVariant into the plug-in's object, and results return
 * through FromVariant. Page functions work the other way: the plug-in calls InvokeDefault, which
 * records the call and gives a programmed answer. The table's entries are static and find their
 * browser through g_browser. Calls asked for through AsyncCall wait in a locked queue until Serve
 * runs them. Load comes first, then Initialize, then New.
 */
#include "CQVNppBrowser.h"
#include "qvOsLock.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Set by the constructor and cleared as the destructor's last step. The table's entries
// dereference it without a test, so a browser must exist whenever the plug-in calls one.
CQVNppBrowser* g_browser = nullptr;

// A page function: the browser's own scriptable object, called by the
// plug-in through NPN_InvokeDefault.
struct PageFunc {
    // Must stay first: the plug-in sees an NPObject pointer, which is cast back to PageFunc.
    NPObject header;
    std::string name;
    CQVNppBrowser::Answer answer;
    // Grows with each call; Program changes the answer but leaves this record alone.
    std::vector<QVPageCall> calls;
};

NPObject* PageAllocate(NPP, NPClass* aClass)
{
    // The reference count is left at zero here, because CreateObject sets it to 1 after this
    // returns.
    auto* f = new PageFunc{};
    f->header._class = aClass;
    return &f->header;
}

void PageDeallocate(NPObject* object)
{
    delete reinterpret_cast<PageFunc*>(object);
}

// The call slots are empty on purpose: InvokeDefault recognises a page function by the address of
// this class and answers it directly. The other entries find a null slot and return false.
NPClass g_pageClass = {NP_CLASS_STRUCT_VERSION,
                       PageAllocate,
                       PageDeallocate,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

// The window record's X part of a windowless area (no display: the test
// browser draws nothing).
NPSetWindowCallbackStruct g_wsInfo{0, nullptr, nullptr, 0, 24};

} // namespace

// One instance by name. The record stays in m_instances after Destroy or a failed start, so
// counters can still be read and npp keeps its address. The plug-in and the queue both identify
// the instance by that address.
struct CQVNppBrowser::Inst {
    std::string name;
    NPP_t npp{};
    // True from a successful NPP_New until Destroy begins, so it is still false while NPP_New
    // runs.
    bool alive = false;
    // Fetched on first use by Object and dropped or moved to kept by Destroy.
    NPObject* pageRef = nullptr; // the page's reference to the object
    NPObject* kept = nullptr;    // kept past Destroy
    NPWindow window{};
    QVOsWnd browserWnd = 0;
    uint32_t invalidations = 0;
    // Counts the thread calls Serve really ran; dropped ones are not in it.
    uint32_t served = 0;
    bool pdataUntouched = false;  // after a failed NPP_New
    std::vector<QVOsWnd> oldWnds; // earlier windows, kept until the end
};

// An NPIdentifier is the address of one of these. The map holds them by unique_ptr, so the address
// survives rehashing or rebalancing and the same name gives the same identifier.
struct CQVNppBrowser::Ident {
    std::string name;
    bool isString = true;
    int32_t number = 0;
};

// ---- QVPageValue ----------------------------------------------------------------

QVPageValue QVPageValue::Null()
{
    QVPageValue v;
    v.type = NPVariantType_Null;
    return v;
}

QVPageValue QVPageValue::Int(int32_t value)
{
    QVPageValue v;
    v.type = NPVariantType_Int32;
    v.int32 = value;
    return v;
}

QVPageValue QVPageValue::Double(double value)
{
    QVPageValue v;
    v.type = NPVariantType_Double;
    v.number = value;
    return v;
}

QVPageValue QVPageValue::String(const std::string& value)
{
    QVPageValue v;
    v.type = NPVariantType_String;
    v.text = value;
    return v;
}

QVPageValue QVPageValue::Function(const std::string& name)
{
    QVPageValue v;
    v.type = NPVariantType_Object;
    v.function = name;
    return v;
}

// The type is part of the text, so values that print alike stay distinct: an integer 5 gives
// "Int32 5" and a floating 5 gives "Double 5".
std::string QVPageValue::Describe() const
{
    char buf[64];
    switch (type) {
    case NPVariantType_Void:
        return "undefined";
    case NPVariantType_Null:
        return "null";
    case NPVariantType_Bool:
        return boolean ? "true" : "false";
    case NPVariantType_Int32:
        return "Int32 " + std::to_string(int32);
    case NPVariantType_Double:
        snprintf(buf, sizeof(buf), "Double %g", number);
        return buf;
    case NPVariantType_String:
        return "String \"" + text + "\"";
    case NPVariantType_Object:
        return "Object " + (function.empty() ? std::string("?") : function);
    }
    // Reached when type holds a number outside the cases above.
    return "?";
}

// ---- The browser's table ----------------------------------------------------------

struct QVNppBrowserEntries {
    static CQVNppBrowser& B() { return *g_browser; }

    static void* MemAlloc(uint32_t size)
    {
        CQVNppBrowser& b = B();
        CQVMutexGuard guard(b.m_memoryLock);
        // m_memoryLeft is the number of allocations still allowed: zero refuses, a positive number
        // counts down, and a negative one means no limit.
        if (b.m_memoryLeft == 0)
            return nullptr;
        if (b.m_memoryLeft > 0)
            --b.m_memoryLeft;
        // A request for zero bytes still gets a block, so null always means failure to the
        // plug-in.
        void* p = malloc(size ? size : 1);
        if (p)
            ++b.m_memoryOut;
        return p;
    }

    static void MemFree(void* ptr)
    {
        // Null returns before the count is touched; a failed allocation was not counted either, so
        // the two stay in balance.
        if (!ptr)
            return;
        CQVNppBrowser& b = B();
        {
            CQVMutexGuard guard(b.m_memoryLock);
            --b.m_memoryOut;
        }
        free(ptr);
    }

    static NPIdentifier GetStringIdentifier(const NPUTF8* name)
    {
        return name ? B().Identifier(name) : nullptr;
    }

    static void GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* out)
    {
        for (int32_t i = 0; i < count; i++)
            out[i] = GetStringIdentifier(names[i]);
    }

    static NPIdentifier GetIntIdentifier(int32_t number)
    {
        auto& slot = B().m_identifiers["#" + std::to_string(number)];
        if (!slot) {
            slot = std::make_unique<CQVNppBrowser::Ident>();
            slot->isString = false;
            slot->number = number;
        }
        return slot.get();
    }

    static bool IdentifierIsString(NPIdentifier id)
    {
        return id && static_cast<CQVNppBrowser::Ident*>(id)->isString;
    }

    // Returns a fresh copy that the caller must give back to MemFree. Null means either that the
    // identifier is a number or that the allocation failed, which FailMemoryAfter can force.
    static NPUTF8* UTF8FromIdentifier(NPIdentifier id)
    {
        auto* ident = static_cast<CQVNppBrowser::Ident*>(id);
        if (!ident || !ident->isString)
            return nullptr;
        auto* copy = static_cast<NPUTF8*>(MemAlloc(uint32_t(ident->name.size() + 1)));
        if (copy)
            memcpy(copy, ident->name.c_str(), ident->name.size() + 1);
        return copy;
    }

    // A string or null identifier also gives 0, so a caller that must tell it from the number 0
    // asks IdentifierIsString first.
    static int32_t IntFromIdentifier(NPIdentifier id)
    {
        auto* ident = static_cast<CQVNppBrowser::Ident*>(id);
        return ident && !ident->isString ? ident->number : 0;
    }

    // Makes CreateObject fail while it is set; New raises it around the NPP_New call to test a
    // start that cannot make its object.
    static bool s_failCreate;

    static NPObject* CreateObject(NPP npp, NPClass* aClass)
    {
        if (s_failCreate || !aClass)
            return nullptr;
        // A class with its own allocate may return a larger structure that begins with an
        // NPObject; without one, a bare NPObject is enough.
        NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass)
                                            : static_cast<NPObject*>(malloc(sizeof(NPObject)));
        if (!object)
            return nullptr;
        // Class and count are set here whatever allocate wrote, so the creator starts with exactly
        // one reference.
        object->_class = aClass;
        object->referenceCount = 1;
        B().m_objects[object] = aClass;
        return object;
    }

    static NPObject* RetainObject(NPObject* object)
    {
        if (object)
            ++object->referenceCount;
        return object;
    }

    static void ReleaseObject(NPObject* object)
    {
        if (!object || object->referenceCount == 0)
            return;
        if (--object->referenceCount > 0)
            return;
        // Taken out of the live set before the memory goes, so the set does not hold an object
        // that is being freed.
        B().m_objects.erase(object);
        // free matches the malloc in CreateObject, for a class that brings no functions of its
        // own.
        if (object->_class && object->_class->deallocate)
            object->_class->deallocate(object);
        else
            free(object);
    }

    static bool Invoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args,
                       uint32_t count, NPVariant* result)
    {
        // A class may leave a slot null; the answer is then false and result is untouched. The
        // property entries below follow the same rule.
        return object && object->_class->invoke &&
            object->_class->invoke(object, name, args, count, result);
    }

    static bool InvokeDefault(NPP, NPObject* object, const NPVariant* args, uint32_t count,
                              NPVariant* result)
    {
        if (!object || !result)
            return false;
        // Only an object of the page's class is really a PageFunc, so this test has to come before
        // the cast. Other objects answer through their own slot.
        if (object->_class != &g_pageClass)
            return object->_class->invokeDefault &&
                object->_class->invokeDefault(object, args, count, result);
        CQVNppBrowser& b = B();
        auto* f = reinterpret_cast<PageFunc*>(object);
        QVPageCall call;
        // Lets a test check that the plug-in calls the page from the browser's thread.
        call.onBrowserThread = b.OnBrowserThread();
        // The arguments are copied out as page values, since the plug-in may free its texts as
        // soon as this call returns.
        for (uint32_t i = 0; i < count; i++)
            call.args.push_back(b.FromVariant(args[i]));
        // Recorded before the page's work runs, so code in during already sees this call in Calls.
        f->calls.push_back(call);
        // The answer is taken before the page's work, which may reprogram it.
        const CQVNppBrowser::Answer answer = f->answer;
        const std::string name = f->name;
        // From here on f is not used: the page's work may change the function, and the copies of
        // answer and name stay valid.
        if (answer.during)
            answer.during();
        if (b.onCall)
            b.onCall(name, call, answer);
        switch (answer.kind) {
        case CQVNppBrowser::Answer::Kind::Fail:
            return false;
        // To the plug-in, Fail is a false return, while Throw is a successful call whose result is
        // null.
        case CQVNppBrowser::Answer::Kind::Throw:
            result->type = NPVariantType_Null;
            return true;
        case CQVNppBrowser::Answer::Kind::Value:
            break;
        }
        // A text or object placed in result belongs to the plug-in, which releases it through
        // ReleaseVariantValue.
        b.ToVariant(answer.value, result);
        return true;
    }

    static bool GetProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result)
    {
        return object && object->_class->getProperty &&
            object->_class->getProperty(object, name, result);
    }

    static bool SetProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value)
    {
        return object && object->_class->setProperty &&
            object->_class->setProperty(object, name, value);
    }

    static bool HasProperty(NPP, NPObject* object, NPIdentifier name)
    {
        return object && object->_class->hasProperty && object->_class->hasProperty(object, name);
    }

    static bool HasMethod(NPP, NPObject* object, NPIdentifier name)
    {
        return object && object->_class->hasMethod && object->_class->hasMethod(object, name);
    }

    static void ReleaseVariantValue(NPVariant* v)
    {
        if (!v)
            return;
        if (v->type == NPVariantType_String)
            MemFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
        else if (v->type == NPVariantType_Object)
            ReleaseObject(v->value.objectValue);
        // Marked as void so that releasing the same variant again does nothing.
        v->type = NPVariantType_Void;
    }

    static void SetException(NPObject*, const NPUTF8*) { }

    // May be called from another thread, hence the lock. A call for an instance that is not live
    // is counted and discarded, and its data is not passed to func. Serve tests again, because an
    // accepted call can outlast its instance.
    static void AsyncCall(NPP npp, NPPluginThreadCallback func, void* data)
    {
        CQVNppBrowser& b = B();
        CQVMutexGuard guard(b.m_queueLock);
        if (!b.m_liveNpps.count(npp)) {
            ++b.m_dropped;
            return;
        }
        b.m_queue.push_back({npp, func, data});
    }

    static void InvalidateRect(NPP npp, NPRect*)
    {
        // Nothing is drawn; the count lets a test see that the plug-in asked for a repaint.
        if (CQVNppBrowser::Inst* inst = B().FindByNpp(npp))
            ++inst->invalidations;
    }

    static NPError GetValue(NPP npp, NPNVariable variable, void* value)
    {
        if (!value)
            return NPERR_INVALID_PARAM;
        switch (variable) {
        case NPNVnetscapeWindow: {
            CQVNppBrowser& b = B();
            const CQVNppBrowser::Inst* inst = b.FindByNpp(npp);
            // The page's window wins when one is set; otherwise the instance's own window is
            // given. With neither, the plug-in gets an error and must manage without a parent.
            const QVOsWnd wnd = b.m_pageWnd ? b.m_pageWnd : inst ? inst->browserWnd : 0;
            if (!wnd)
                return NPERR_GENERIC_ERROR;
            *static_cast<unsigned long*>(value) = wnd;
            return NPERR_NO_ERROR;
        }
        // Both features are reported as present, whatever kind of window the test gives the
        // instance later.
        case NPNVSupportsWindowless:
        case NPNVSupportsXEmbedBool:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        case NPNVToolkit:
            *static_cast<int*>(value) = 0;
            return NPERR_NO_ERROR;
        default:
            return NPERR_GENERIC_ERROR;
        }
    }

    // Accepts each setting and keeps none, so a plug-in's request to be windowless succeeds
    // without changing how the test sizes it.
    static NPError SetValue(NPP, NPPVariable, void*) { return NPERR_NO_ERROR; }
};

bool QVNppBrowserEntries::s_failCreate = false;

// ---- The browser -----------------------------------------------------------------

CQVNppBrowser::CQVNppBrowser() : m_thread(std::this_thread::get_id())
{
    g_browser = this;
    using E = QVNppBrowserEntries;
    m_table.size = sizeof(NPNetscapeFuncs);
    m_table.version = 26; // as QtWebKit
    m_table.memalloc = E::MemAlloc;
    m_table.memfree = E::MemFree;
    m_table.getvalue = E::GetValue;
    m_table.setvalue = E::SetValue;
    m_table.invalidaterect = E::InvalidateRect;
    m_table.getstringidentifier = E::GetStringIdentifier;
    m_table.getstringidentifiers = E::GetStringIdentifiers;
    m_table.getintidentifier = E::GetIntIdentifier;
    m_table.identifierisstring = E::IdentifierIsString;
    m_table.utf8fromidentifier = E::UTF8FromIdentifier;
    m_table.intfromidentifier = E::IntFromIdentifier;
    m_table.createobject = E::CreateObject;
    m_table.retainobject = E::RetainObject;
    m_table.releaseobject = E::ReleaseObject;
    m_table.invoke = E::Invoke;
    m_table.invokeDefault = E::InvokeDefault;
    m_table.getproperty = E::GetProperty;
    m_table.setproperty = E::SetProperty;
    m_table.hasproperty = E::HasProperty;
    m_table.hasmethod = E::HasMethod;
    m_table.releasevariantvalue = E::ReleaseVariantValue;
    m_table.setexception = E::SetException;
    m_table.pluginthreadasynccall = E::AsyncCall;
}

CQVNppBrowser::~CQVNppBrowser()
{
    // The instances go first: closing them releases objects through the table, which still needs
    // g_browser.
    CloseAll();
    // Drops the map's reference; a page function the plug-in still retains stays allocated.
    for (auto& [name, fn] : m_functions)
        QVNppBrowserEntries::ReleaseObject(fn);
    m_functions.clear();
    // Destroy has already closed the windows of the instances it ended. What remains is a window
    // XWindow made for an instance that was not alive.
    for (auto& [name, inst] : m_instances)
        if (inst->browserWnd)
            qvOsGuiDestroy(inst->browserWnd);
    // The library stays loaded: a browser never unloads a plug-in that
    // may still have threads or blocks of its own, and neither does this.
    g_browser = nullptr;
}

CQVNppBrowser* CQVNppBrowser::Current()
{
    return g_browser;
}

bool CQVNppBrowser::Load(const std::string& path)
{
    // RTLD_NOW makes a missing symbol fail here, with a message, instead of at some later call.
    // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded after it.
    m_lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_lib) {
        const char* why = dlerror();
        m_error = why ? why : "dlopen failed";
        return false;
    }
    m_init = reinterpret_cast<NP_InitializeFunc>(dlsym(m_lib, "NP_Initialize"));
    m_shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(m_lib, "NP_Shutdown"));
    m_mime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(m_lib, "NP_GetMIMEDescription"));
    m_getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(m_lib, "NP_GetValue"));
    if (!m_init || !m_shutdown || !m_mime || !m_getValue) {
        m_error = "an export is missing";
        return false;
    }
    return true;
}

NPError CQVNppBrowser::Initialize(uint16_t pluginTableSize)
{
    // A size beyond m_plugin would invite the plug-in to write past it. Smaller sizes are allowed,
    // to test how it treats a short table.
    if (!m_init || pluginTableSize > sizeof(m_plugin))
        return NPERR_GENERIC_ERROR;
    // Bytes the plug-in must not write are marked, so a test sees a table
    // written past the size given.
    memset(&m_plugin, 0xA5, sizeof(m_plugin));
    // Set after the marking, because the size field lies inside the marked bytes.
    m_plugin.size = pluginTableSize;
    const NPError result = m_init(&m_table, &m_plugin);
    // Clearing also removes the marker bytes, which are not null and would pass the tests for a
    // missing function in New, Destroy and SetWindowOf.
    if (result != NPERR_NO_ERROR)
        m_plugin = NPPluginFuncs{}; // nothing of it is called
    return result;
}

NPError CQVNppBrowser::Shutdown()
{
    // Does not close instances; a test that wants them gone first calls CloseAll or Destroy.
    return m_shutdown ? m_shutdown() : NPERR_GENERIC_ERROR;
}

CQVNppBrowser::Inst* CQVNppBrowser::Find(const std::string& name)
{
    // Also finds instances that failed to start or were destroyed, so callers that need a running
    // one test alive.
    auto it = m_instances.find(name);
    return it == m_instances.end() ? nullptr : it->second.get();
}

CQVNppBrowser::Inst* CQVNppBrowser::FindByNpp(NPP npp)
{
    for (auto& [name, inst] : m_instances)
        if (&inst->npp == npp)
            return inst.get();
    return nullptr;
}

NPIdentifier CQVNppBrowser::Identifier(const std::string& name)
{
    // The lookup inserts an empty slot for a new name, which is filled once; later calls return
    // the same address.
    auto& slot = m_identifiers[name];
    if (!slot) {
        slot = std::make_unique<Ident>();
        slot->name = name;
    }
    return slot.get();
}

NPError CQVNppBrowser::New(const std::string& name, bool failCreate)
{
    // A name serves once per browser: after Destroy or a failed start its record remains, and a
    // second New with it is refused.
    if (!m_plugin.newp || Find(name))
        return NPERR_GENERIC_ERROR;
    auto inst = std::make_unique<Inst>();
    inst->name = name;
    Inst* raw = inst.get();
    // Registered before NPP_New, because the plug-in may call back during it: GetValue and
    // InvalidateRect look the instance up, and AsyncCall accepts calls for live instances alone.
    m_instances[name] = std::move(inst);
    {
        CQVMutexGuard guard(m_queueLock);
        m_liveNpps.insert(&raw->npp);
    }
    char mime[] = "application/quovanta-plugin";
    // pdata starts as a marker, so a failed NPP_New shows whether it was
    // touched.
    void* const marker = &raw->name;
    // The address of the record's own name serves as the marker; it is compared, not read through.
    raw->npp.pdata = marker;
    // Raised for this one call, so objects created later succeed again.
    QVNppBrowserEntries::s_failCreate = failCreate;
    const NPError result = m_plugin.newp(mime, &raw->npp, 1, 0, nullptr, nullptr, nullptr);
    QVNppBrowserEntries::s_failCreate = false;
    if (result != NPERR_NO_ERROR) {
        // As a browser does: an instance that did not start is not used.
        raw->pdataUntouched = raw->npp.pdata == marker;
        raw->npp.pdata = nullptr;
        CQVMutexGuard guard(m_queueLock);
        // Thread calls the plug-in queued during the failed start are dropped by Serve, since
        // their instance is no longer live.
        m_liveNpps.erase(&raw->npp);
        return result;
    }
    raw->alive = true;
    return result;
}

NPP CQVNppBrowser::Instance(const std::string& name)
{
    Inst* inst = Find(name);
    return inst ? &inst->npp : nullptr;
}

void* CQVNppBrowser::PData(const std::string& name)
{
    Inst* inst = Find(name);
    return inst ? inst->npp.pdata : nullptr;
}

bool CQVNppBrowser::PDataUntouched(const std::string& name)
{
    Inst* inst = Find(name);
    return inst && inst->pdataUntouched;
}

bool CQVNppBrowser::Alive(const std::string& name) const
{
    auto it = m_instances.find(name);
    return it != m_instances.end() && it->second->alive;
}

NPObject* CQVNppBrowser::Object(const std::string& name)
{
    Inst* inst = Find(name);
    if (!inst || !inst->alive)
        return nullptr;
    // Asked for once and then reused. The plug-in hands over a counted reference, kept in pageRef;
    // callers borrow it and must not release it. A failed request is not remembered, so the next
    // call asks again.
    if (!inst->pageRef && m_plugin.getvalue) {
        NPObject* object = nullptr;
        if (m_plugin.getvalue(&inst->npp, NPPVpluginScriptableNPObject, &object) == NPERR_NO_ERROR)
            inst->pageRef = object;
    }
    return inst->pageRef;
}

NPError CQVNppBrowser::Destroy(const std::string& name, bool keepRef)
{
    Inst* inst = Find(name);
    if (!inst || !inst->alive || !m_plugin.destroy)
        return NPERR_GENERIC_ERROR;
    // Cleared before the plug-in is called, so a nested Destroy is refused and script calls from
    // the test find no object.
    inst->alive = false;
    {
        // Calls still queued for it are dropped, as QtWebKit drops them.
        CQVMutexGuard guard(m_queueLock);
        m_liveNpps.erase(&inst->npp);
    }
    const NPError result = m_plugin.destroy(&inst->npp, nullptr);
    // The page's reference is let go after NPP_Destroy, so the object outlives its instance, as it
    // can in a real page. With keepRef it stays until ReleaseKept, and a test can call an object
    // whose instance is gone.
    NPObject* ref = inst->pageRef;
    inst->pageRef = nullptr;
    if (keepRef)
        inst->kept = ref;
    else
        QVNppBrowserEntries::ReleaseObject(ref);
    // Windows are closed last, because the plug-in may have its own window inside them until
    // NPP_Destroy returns.
    for (QVOsWnd wnd : inst->oldWnds)
        qvOsGuiDestroy(wnd);
    inst->oldWnds.clear();
    if (inst->browserWnd) {
        qvOsGuiDestroy(inst->browserWnd);
        inst->browserWnd = 0;
    }
    return result;
}

void CQVNppBrowser::CloseAll()
{
    // Destroy leaves the record in the map, so the loop's iterator stays valid. The second pass
    // also frees objects kept by earlier Destroy calls.
    for (auto& [name, inst] : m_instances)
        if (inst->alive)
            Destroy(name);
    for (auto& [name, inst] : m_instances)
        ReleaseKept(name);
}

void CQVNppBrowser::ReleaseKept(const std::string& name)
{
    Inst* inst = Find(name);
    if (!inst || !inst->kept)
        return;
    NPObject* kept = inst->kept;
    // Cleared before the release, so a repeated call cannot release the same reference twice.
    inst->kept = nullptr;
    QVNppBrowserEntries::ReleaseObject(kept);
}

NPError CQVNppBrowser::SetWindowOf(Inst& inst, NPWindow* window)
{
    // A destroyed or failed instance is refused here, so the plug-in gets no window for it.
    if (!inst.alive || !m_plugin.setwindow)
        return NPERR_GENERIC_ERROR;
    return m_plugin.setwindow(&inst.npp, window);
}

NPError CQVNppBrowser::WindowlessArea(const std::string& name, uint32_t width, uint32_t height)
{
    Inst* inst = Find(name);
    if (!inst)
        return NPERR_GENERIC_ERROR;
    inst->window = NPWindow{};
    inst->window.width = width;
    inst->window.height = height;
    // NPRect's order is top, left, bottom, right: an area 300 wide and 200 high gives 0, 0, 200,
    // 300. The fields hold 16 bits, so sizes must stay below 65536.
    inst->window.clipRect = NPRect{0, 0, uint16_t(height), uint16_t(width)};
    inst->window.ws_info = &g_wsInfo;
    inst->window.type = NPWindowTypeDrawable;
    // The record lives in the instance rather than on the stack, so a plug-in that keeps the
    // pointer can still read it after the call.
    return SetWindowOf(*inst, &inst->window);
}

NPError CQVNppBrowser::XWindow(const std::string& name, uint32_t width, uint32_t height,
                               bool another)
{
    Inst* inst = Find(name);
    if (!inst || qvOsGuiCurrent() != QVOsGuiBackend::X11)
        return NPERR_GENERIC_ERROR;
    // The earlier window is set aside instead of closed, since the plug-in may still be attached
    // to it while it moves. Destroy closes it.
    if (another && inst->browserWnd) {
        inst->oldWnds.push_back(inst->browserWnd);
        inst->browserWnd = 0;
    }
    // An existing window is used again. New sizes then go into the record alone; the window itself
    // is not resized.
    if (!inst->browserWnd) {
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE;
        c.width = int32_t(width);
        c.height = int32_t(height);
        c.title = "qvnppbrowser";
        inst->browserWnd = qvOsGuiCreate(c);
        if (!inst->browserWnd)
            return NPERR_GENERIC_ERROR;
    }
    inst->window = NPWindow{};
    inst->window.window = reinterpret_cast<void*>(inst->browserWnd);
    inst->window.width = width;
    inst->window.height = height;
    inst->window.clipRect = NPRect{0, 0, uint16_t(height), uint16_t(width)};
    inst->window.type = NPWindowTypeWindow;
    return SetWindowOf(*inst, &inst->window);
}

NPError CQVNppBrowser::NoWindow(const std::string& name)
{
    Inst* inst = Find(name);
    // A null window tells the plug-in that its window is gone while the instance goes on living.
    return inst ? SetWindowOf(*inst, nullptr) : NPERR_GENERIC_ERROR;
}

QVOsWnd CQVNppBrowser::BrowserWindow(const std::string& name)
{
    Inst* inst = Find(name);
    return inst ? inst->browserWnd : 0;
}

int CQVNppBrowser::Click(const std::string& name, uint32_t button, int32_t x, int32_t y)
{
    Inst* inst = Find(name);
    if (!inst || !inst->alive || !m_plugin.event)
        return 0;
    int handled = 0;
    // Runs twice, first with 1 for the press, then with 0 for the release.
    for (int press = 1; press >= 0; --press) {
        XEvent ev{};
        ev.xbutton.type = press ? ButtonPress : ButtonRelease;
        ev.xbutton.button = button;
        ev.xbutton.x = x;
        ev.xbutton.y = y;
        // X reports the state just before the event: no button for the press, the held button for
        // the release. Button 1 thus sends 0 and then Button1Mask. Other numbers are released with
        // Button3Mask, so the click is meant for buttons 1 and 3.
        ev.xbutton.state = press ? 0 : (button == 1 ? Button1Mask : Button3Mask);
        ev.xbutton.time = CurrentTime;
        handled += m_plugin.event(&inst->npp, &ev);
        // The press may run a page function that destroys the instance; the release must not be
        // sent to it then.
        if (!inst->alive)
            break;
    }
    return handled;
}

uint32_t CQVNppBrowser::Invalidations(const std::string& name)
{
    Inst* inst = Find(name);
    return inst ? inst->invalidations : 0;
}

void CQVNppBrowser::ToVariant(const QVPageValue& value, NPVariant* out)
{
    out->type = value.type;
    switch (value.type) {
    case NPVariantType_Bool:
        out->value.boolValue = value.boolean;
        break;
    case NPVariantType_Int32:
        out->value.intValue = value.int32;
        break;
    case NPVariantType_Double:
        out->value.doubleValue = value.number;
        break;
    case NPVariantType_String: {
        // Texts come from the browser's memory, as the plug-in expects, and are freed by
        // ReleaseVariantValue. "abc" takes 4 bytes with its terminator but has length 3. If the
        // allocation fails, the variant is a string with a null pointer and length 0.
        auto* copy =
            static_cast<NPUTF8*>(QVNppBrowserEntries::MemAlloc(uint32_t(value.text.size() + 1)));
        if (copy)
            memcpy(copy, value.text.c_str(), value.text.size() + 1);
        out->value.stringValue = NPString{copy, copy ? uint32_t(value.text.size()) : 0};
        break;
    }
    case NPVariantType_Object:
        // Adds a reference for the variant, so releasing it leaves the one in m_functions intact.
        out->value.objectValue = QVNppBrowserEntries::RetainObject(Function(value.function));
        break;
    default:
        // Undefined and null carry no value; the pointer is cleared so that nothing stale is left
        // in it.
        out->value.objectValue = nullptr;
        break;
    }
}

// Copies and takes no ownership, so the caller still releases the variant afterwards.
QVPageValue CQVNppBrowser::FromVariant(const NPVariant& v)
{
    QVPageValue value;
    value.type = v.type;
    switch (v.type) {
    case NPVariantType_Bool:
        value.boolean = v.value.boolValue;
        break;
    case NPVariantType_Int32:
        value.int32 = v.value.intValue;
        break;
    case NPVariantType_Double:
        value.number = v.value.doubleValue;
        break;
    case NPVariantType_String:
        // The length decides where the text ends, not a terminator; a null pointer leaves it
        // empty.
        if (v.value.stringValue.UTF8Characters)
            value.text.assign(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
        break;
    case NPVariantType_Object:
        // Page functions are recognised by address. Another object, such as one of the plug-in's,
        // leaves function empty and is described as "Object ?".
        for (auto& [name, fn] : m_functions)
            if (fn == v.value.objectValue)
                value.function = name;
        break;
    default:
        break;
    }
    return value;
}

std::optional<QVPageValue> CQVNppBrowser::Get(const std::string& name, const std::string& property)
{
    NPObject* object = Object(name);
    NPVariant result{};
    // No value means the property could not be read; a property that reads as undefined is
    // returned as a value of type void.
    if (!object ||
        !QVNppBrowserEntries::GetProperty(nullptr, object, Identifier(property), &result))
        return std::nullopt;
    QVPageValue value = FromVariant(result);
    QVNppBrowserEntries::ReleaseVariantValue(&result);
    return value;
}

bool CQVNppBrowser::Set(const std::string& name, const std::string& property,
                        const QVPageValue& value)
{
    NPObject* object = Object(name);
    if (!object)
        return false;
    NPVariant v{};
    ToVariant(value, &v);
    const bool ok = QVNppBrowserEntries::SetProperty(nullptr, object, Identifier(property), &v);
    // Released whether or not the plug-in accepted it, so a plug-in that keeps a page function
    // must have retained it.
    QVNppBrowserEntries::ReleaseVariantValue(&v);
    return ok;
}

bool CQVNppBrowser::HasMethod(const std::string& name, const std::string& method)
{
    NPObject* object = Object(name);
    return object && QVNppBrowserEntries::HasMethod(nullptr, object, Identifier(method));
}

bool CQVNppBrowser::HasProperty(const std::string& name, const std::string& property)
{
    NPObject* object = Object(name);
    return object && QVNppBrowserEntries::HasProperty(nullptr, object, Identifier(property));
}

std::optional<QVPageValue> CQVNppBrowser::Call(const std::string& name, const std::string& method,
                                               const std::vector<QVPageValue>& args)
{
    NPObject* object = Object(name);
    if (!object)
        return std::nullopt;
    std::vector<NPVariant> v(args.size());
    for (size_t i = 0; i < args.size(); i++)
        ToVariant(args[i], &v[i]);
    NPVariant result{};
    const bool ok = QVNppBrowserEntries::Invoke(nullptr, object, Identifier(method), v.data(),
                                                uint32_t(v.size()), &result);
    // The arguments go before the result is read, and also after a failed call, as a browser frees
    // them. A callback the plug-in stores survives this only with its own reference.
    for (NPVariant& arg : v)
        QVNppBrowserEntries::ReleaseVariantValue(&arg);
    // After a refusal the result is neither read nor released.
    if (!ok)
        return std::nullopt;
    QVPageValue value = FromVariant(result);
    QVNppBrowserEntries::ReleaseVariantValue(&result);
    return value;
}

NPObject* CQVNppBrowser::Function(const std::string& fn)
{
    NPObject*& slot = m_functions[fn];
    if (!slot) {
        // A forced failure is meant for the plug-in's objects. It is suspended here because the
        // page function is used right after its creation, and then restored for the rest of
        // NPP_New.
        const bool fail = QVNppBrowserEntries::s_failCreate;
        QVNppBrowserEntries::s_failCreate = false;
        slot = QVNppBrowserEntries::CreateObject(nullptr, &g_pageClass);
        QVNppBrowserEntries::s_failCreate = fail;
        reinterpret_cast<PageFunc*>(slot)->name = fn;
    }
    return slot;
}

void CQVNppBrowser::Program(const std::string& fn, const Answer& answer)
{
    // Creates the function when needed, so it can be programmed before the plug-in has seen it. A
    // call already under way keeps the answer it started with.
    reinterpret_cast<PageFunc*>(Function(fn))->answer = answer;
}

std::vector<QVPageCall> CQVNppBrowser::Calls(const std::string& fn)
{
    // Returns a copy, which later calls do not change.
    return reinterpret_cast<PageFunc*>(Function(fn))->calls;
}

size_t CQVNppBrowser::CallCount(const std::string& fn)
{
    return reinterpret_cast<PageFunc*>(Function(fn))->calls.size();
}

uint32_t CQVNppBrowser::RefCount(NPObject* object) const
{
    // Membership is tested before the count is read, so a pointer to a freed object gives 0
    // without touching its memory.
    return object && m_objects.count(object) ? object->referenceCount : 0;
}

size_t CQVNppBrowser::LiveObjects() const
{
    // Page functions are in the count as well as the plug-in's objects, so compare with an earlier
    // reading.
    return m_objects.size();
}

bool CQVNppBrowser::IsLive(NPObject* object) const
{
    // Compares addresses alone: a new object placed where a freed one was also counts as live.
    return m_objects.count(object) != 0;
}

void CQVNppBrowser::FailMemoryAfter(int n)
{
    CQVMutexGuard guard(m_memoryLock);
    // With 2, the next two allocations succeed and those after them return null until this is set
    // again. With 0 the very next one fails; a negative number lifts the limit. The browser's own
    // texts in ToVariant draw on the same count.
    m_memoryLeft = n;
}

size_t CQVNppBrowser::MemoryOutstanding() const
{
    CQVMutexGuard guard(m_memoryLock);
    // Counts blocks, not bytes.
    return m_memoryOut;
}

bool CQVNppBrowser::Serve(uint32_t ms, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Tested before each round, so a condition that already holds returns without running
        // queued calls.
        if (done && done())
            return true;
        std::vector<AsyncCall> calls;
        {
            CQVMutexGuard guard(m_queueLock);
            // The batch is taken out under the lock and run without it, so a call may itself use
            // AsyncCall. What it adds waits for the next round.
            calls.swap(m_queue);
        }
        for (const AsyncCall& call : calls) {
            Inst* inst = FindByNpp(call.npp);
            bool live;
            {
                CQVMutexGuard guard(m_queueLock);
                // Tested for each call just before it runs, because an earlier call of the same
                // batch may have destroyed the instance.
                live = m_liveNpps.count(call.npp) != 0;
            }
            if (!live || !inst) {
                ++m_dropped;
                continue;
            }
            ++inst->served;
            call.func(call.data);
        }
        if (qvOsGuiCurrent() != QVOsGuiBackend::Auto)
            qvOsGuiPump();
        // The deadline is tested after a full round, so even 0 ms serves what was queued. The
        // condition then gets a last look, as the round may have fulfilled it; without a condition
        // the answer is false.
        if (std::chrono::steady_clock::now() >= end)
            return done ? done() : false;
        // Sleeps only after an idle round, so chains of calls run without delay.
        if (calls.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

uint32_t CQVNppBrowser::CallsServed(const std::string& name)
{
    Inst* inst = Find(name);
    return inst ? inst->served : 0;
}
