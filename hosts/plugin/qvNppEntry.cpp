// The plug-in's exports (the Linux form of the interface: NP_Initialize
// fills the plug-in's table), its instance callbacks, the scriptable
// object's class, and the process's system object.
//
// Threads: every entry on the browser's plug-in thread.
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "CQVNppClass.h"
#include "CQVPageCapture.h"
#include "qvHostControl.h"
#include "qvHostDebug.h"
#include "qvMediaBackend.h"
#include "qvNppBackends.h"
#include "qvNppBrowser.h"
#include "qvNppEntry.h"
#include "qvNppLive.h"
#include "qvOsNamedMutex.h"
#include "qvSock.h"
#include "qvSys.h"

namespace {

constexpr char kMimeDescription[] = "application/quovanta-plugin::Quovanta NPAPI Plugin";
constexpr char kPluginName[] = "Quovanta NPAPI Plugin";
constexpr char kRunningMutex[] = "_QV_NPP_RUNNING_";

// A finished capture goes to the instance that asked (its window still
// registered).
void ReportCapture(uintptr_t param, const char* path)
{
    reinterpret_cast<CQVNppClass*>(param)->ReportCapture(path);
}

// The system object: made when the library is loaded, gone when it is
// unloaded.
CQVPageSys g_sys(&ReportCapture);

// What NP_Initialize opened (the browser's plug-in thread only).
struct Process {
    CQVOsNamedMutex running;
    bool sockets = false;
    bool backends = false;
    bool system = false;
    bool initialized = false;
};

Process& Proc()
{
    static Process* process = new Process; // used until the process ends
    return *process;
}

CQVNppClass* ClassOf(NPObject* object)
{
    return object ? &reinterpret_cast<CQVNppObject*>(object)->cls : nullptr;
}

CQVNppClass* ClassOf(NPP instance)
{
    return instance ? ClassOf(static_cast<NPObject*>(instance->pdata)) : nullptr;
}

// ---- The scriptable object's class ----

NPObject* Allocate(NPP npp, NPClass* aClass)
{
    if (aClass != &qvNppObjectClass)
        return nullptr;
    auto* object = new (std::nothrow) CQVNppObject(npp, aClass);
    return object ? &object->header : nullptr;
}

void Deallocate(NPObject* object)
{
    if (CQVNppClass* cls = ClassOf(object))
        cls->Deallocate();
}

void Invalidate(NPObject*)
{
}

bool HasMethod(NPObject* object, NPIdentifier name)
{
    return ClassOf(object)->HasMethod(name);
}

bool Invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
            NPVariant* result)
{
    return ClassOf(object)->Invoke(name, args, count, result);
}

bool ReturnFalse(NPObject*, const NPVariant*, uint32_t, NPVariant*)
{
    return false;
}

bool HasProperty(NPObject* object, NPIdentifier name)
{
    return ClassOf(object)->HasProperty(name);
}

// Every property is write-only.
bool GetProperty(NPObject*, NPIdentifier, NPVariant*)
{
    return false;
}

bool SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value)
{
    return ClassOf(object)->SetProperty(name, value);
}

bool RemoveProperty(NPObject*, NPIdentifier)
{
    return false;
}

bool Enumerate(NPObject*, NPIdentifier**, uint32_t*)
{
    return false;
}

bool Construct(NPObject*, const NPVariant*, uint32_t, NPVariant* result)
{
    if (result) {
        result->type = NPVariantType_Bool;
        result->value.boolValue = true;
    }
    return true;
}

// ---- Instance callbacks ----

NPError New(NPMIMEType, NPP instance, uint16_t, int16_t, char**, char**, NPSavedData*)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    NPObject* object = qvNpnCreateObject(instance, &qvNppObjectClass);
    if (!object)
        return NPERR_GENERIC_ERROR;
    instance->pdata = object;
    // Windowless: the browser gives windowed plug-ins no window.
    qvNpnSetValue(instance, NPPVpluginWindowBool, nullptr);
    qvNppPortOpen();
    return NPERR_NO_ERROR;
}

NPError Destroy(NPP instance, NPSavedData**)
{
    CQVNppClass* cls = ClassOf(instance);
    if (!cls)
        return NPERR_NO_ERROR;
    cls->Destroy();
    qvNpnReleaseObject(static_cast<NPObject*>(instance->pdata));
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError SetWindow(NPP instance, NPWindow* window)
{
    if (CQVNppClass* cls = ClassOf(instance))
        cls->SetWnd(window);
    return NPERR_NO_ERROR;
}

NPError NewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t* stype)
{
    if (stype)
        *stype = NP_ASFILEONLY;
    return NPERR_NO_ERROR;
}

NPError DestroyStream(NPP, NPStream*, NPReason)
{
    return NPERR_NO_ERROR;
}

void StreamAsFile(NPP, NPStream*, const char*)
{
}

int32_t WriteReady(NPP, NPStream*)
{
    return 0;
}

int32_t Write(NPP, NPStream*, int32_t, int32_t, void*)
{
    return 0;
}

void Print(NPP, NPPrint*)
{
}

// A windowless area's X events: the browser's drawable to paint and the
// mouse. 1 when handled.
int16_t HandleEvent(NPP instance, void* event)
{
    CQVNppClass* cls = ClassOf(instance);
    if (!cls || !event)
        return 0;
    const CQVNppCall call(cls); // its end may free cls
    return cls->Window().HandleEvent(event);
}

void URLNotify(NPP, const char*, NPReason, void*)
{
}

NPError GetValue(NPP instance, NPPVariable variable, void* value)
{
    auto* object = instance ? static_cast<NPObject*>(instance->pdata) : nullptr;
    if (!object || !value)
        return NPERR_GENERIC_ERROR;
    if (variable == NPPVpluginNeedsXEmbed) {
        *static_cast<NPBool*>(value) = 1;
        return NPERR_NO_ERROR;
    }
    if (variable == NPPVpluginScriptableNPObject) {
        *static_cast<NPObject**>(value) = qvNpnRetainObject(object);
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

NPError SetValue(NPP, NPNVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

// Everything NP_Initialize opened, in the reverse order.
void CloseProcess()
{
    Process& p = Proc();
    if (p.system)
        qvSysClean();
    if (p.backends) {
        qvMediaBackendsClean();
        qvNppReleaseBackends();
    }
    p.system = p.backends = false;
    p.running.Close();
    p.initialized = false;
}

int OpenProcess()
{
    Process& p = Proc();
    // The browser's standard error is no debugger: the log takes them.
    qvHostDebugToLog();
    if (!p.running.Open(kRunningMutex) || !p.running.Hold())
        return 0;
    if (!p.sockets && !qvSockInit(0, nullptr))
        return 0;
    p.sockets = true; // started once per process
    // The plug-in runs without its log file when the folder cannot be used.
    qvHostOpenLog(CQVLog::kDefaultMask, "NPPLog", "npp", 0, 0);
    QVMediaBackends backends;
    if (!qvNppChooseBackends(&backends))
        return 0;
    p.backends = qvMediaBackendsInit(backends) == 1;
    if (!p.backends) {
        qvNppReleaseBackends();
        return 0;
    }
    p.system = qvSysInit() == 1;
    return p.system ? 1 : 0;
}

} // namespace

NPClass qvNppObjectClass = {
    NP_CLASS_STRUCT_VERSION,
    Allocate,
    Deallocate,
    Invalidate,
    HasMethod,
    Invoke,
    ReturnFalse,
    HasProperty,
    GetProperty,
    SetProperty,
    RemoveProperty,
    Enumerate,
    Construct,
};

void qvNppFillEntryPoints(NPPluginFuncs* table, uint16_t size)
{
    NPPluginFuncs full{};
    full.size = sizeof(NPPluginFuncs);
    full.version = kNppTableVersion;
    full.newp = New;
    full.destroy = Destroy;
    full.setwindow = SetWindow;
    full.newstream = NewStream;
    full.destroystream = DestroyStream;
    full.asfile = StreamAsFile;
    full.writeready = WriteReady;
    full.write = Write;
    full.print = Print;
    full.event = HandleEvent;
    full.urlnotify = URLNotify;
    full.javaClass = nullptr;
    full.getvalue = GetValue;
    full.setvalue = SetValue;
    // At most what the browser's table holds (QtWebKit's is shorter than
    // the interface's whole table).
    const size_t n = size < sizeof(full) ? size : sizeof(full);
    full.size = uint16_t(n);
    memcpy(table, &full, n);
}

CQVSysCommon& qvNppSys()
{
    return g_sys;
}

extern "C" {

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browser,
                                                             NPPluginFuncs* plugin)
{
    if (!browser || !plugin || browser->size < kNppBrowserTableMin ||
        (browser->version >> 8) != 0 || plugin->size < kNppPluginTableMin)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    qvNppFillEntryPoints(plugin, plugin->size);
    Process& p = Proc();
    if (p.initialized)
        return NPERR_NO_ERROR;
    // A failed step closes what the earlier ones opened: the plug-in is
    // not left "in use".
    if (!OpenProcess()) {
        CloseProcess();
        return NPERR_GENERIC_ERROR;
    }
    qvNpnSetTable(browser);
    p.initialized = true;
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_Shutdown(void)
{
    if (!Proc().initialized)
        return NPERR_NO_ERROR;
    qvNppPortClose();
    CloseProcess();
    qvNpnSetTable(nullptr);
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) const char* NP_GetMIMEDescription(void)
{
    return kMimeDescription;
}

__attribute__((visibility("default"))) NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    if (variable == NPPVpluginNameString || variable == NPPVpluginDescriptionString) {
        *static_cast<const char**>(value) = kPluginName;
        return NPERR_NO_ERROR;
    }
    return NPERR_INVALID_PARAM;
}

} // extern "C"
