// The page adapter's exports and its scriptable object's class: the same
// Linux entry points as the plug-in, the MIME type
// "application/x-quovanta-atx", one control per instance (CQVNppAtx.h).
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "CQVNppAtx.h"
#include "qvNppBrowser.h"

namespace {

// The text has three parts split by colons: MIME type, file extensions and description. The
// extensions part is empty here, hence the two colons in a row.
constexpr char kMime[] = "application/x-quovanta-atx::Quovanta control adapter";
constexpr char kName[] = "Quovanta control adapter";

// The browser handles this as a plain NPObject, so header must stay the first member: AtxOf and
// Deallocate cast the pointer straight back.
struct AtxObject {
    NPObject header;
    // Borrowed from the instance. New sets it and Destroy clears it, so the object can outlive the
    // control it forwards to.
    CQVNppAtx* atx;
};

// Gives null for an object whose instance was destroyed; each hook below tests for that and
// answers false.
CQVNppAtx* AtxOf(NPObject* object)
{
    return object ? reinterpret_cast<AtxObject*>(object)->atx : nullptr;
}

// The identifier's name as a string ("" when it has none).
std::string NameOf(NPIdentifier id)
{
    // The text is a block from the browser's memory, so it is copied before being given back to
    // the browser's own free function.
    NPUTF8* name = qvNpnUTF8FromIdentifier(id);
    std::string text = name ? name : "";
    qvNpnMemFree(name);
    return text;
}

NPObject* Allocate(NPP, NPClass* aClass)
{
    // atx starts as null and New fills it in once the browser has returned the object.
    auto* object = new (std::nothrow) AtxObject{{aClass, 0}, nullptr};
    return object ? &object->header : nullptr;
}

void Deallocate(NPObject* object)
{
    // Deletes just the wrapper; the control is deleted in Destroy, which may come much earlier.
    delete reinterpret_cast<AtxObject*>(object);
}

bool HasMethod(NPObject* object, NPIdentifier name)
{
    CQVNppAtx* atx = AtxOf(object);
    return atx && atx->HasMethod(NameOf(name).c_str());
}

bool Invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
            NPVariant* result)
{
    CQVNppAtx* atx = AtxOf(object);
    return atx && atx->Invoke(NameOf(name).c_str(), args, count, result);
}

bool HasProperty(NPObject* object, NPIdentifier name)
{
    CQVNppAtx* atx = AtxOf(object);
    return atx && atx->HasProperty(NameOf(name).c_str());
}

bool GetProperty(NPObject* object, NPIdentifier name, NPVariant* result)
{
    CQVNppAtx* atx = AtxOf(object);
    return atx && atx->GetProperty(NameOf(name).c_str(), result);
}

bool SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value)
{
    CQVNppAtx* atx = AtxOf(object);
    return atx && atx->SetProperty(NameOf(name).c_str(), value);
}

// The slots are positional. The null ones are, in order, invalidate, invokeDefault,
// removeProperty, enumerate and construct.
NPClass g_class = {NP_CLASS_STRUCT_VERSION,
                   Allocate,
                   Deallocate,
                   nullptr,
                   HasMethod,
                   Invoke,
                   nullptr,
                   HasProperty,
                   GetProperty,
                   SetProperty,
                   nullptr,
                   nullptr,
                   nullptr};

NPError New(NPMIMEType, NPP instance, uint16_t, int16_t, char**, char**, NPSavedData*)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto* atx = new (std::nothrow) CQVNppAtx(instance);
    std::string why;
    // When the allocation itself fails, Create is not called and why stays empty.
    if (!atx || !atx->Create(&why)) {
        fprintf(stderr, "nppatx: %s\n", why.c_str());
        delete atx;
        return NPERR_GENERIC_ERROR;
    }
    // The control is made before its object, so from here a failure has to delete the control as
    // well.
    NPObject* object = qvNpnCreateObject(instance, &g_class);
    if (!object) {
        delete atx;
        return NPERR_GENERIC_ERROR;
    }
    reinterpret_cast<AtxObject*>(object)->atx = atx;
    // The object created above carries one reference, which pdata now holds until Destroy releases
    // it.
    instance->pdata = object;
    // A null value for this variable asks the browser for a windowless instance.
    qvNpnSetValue(instance, NPPVpluginWindowBool, nullptr);
    return NPERR_NO_ERROR;
}

NPError Destroy(NPP instance, NPSavedData**)
{
    auto* object = instance ? static_cast<NPObject*>(instance->pdata) : nullptr;
    if (!object)
        return NPERR_NO_ERROR;
    // The control goes now; the page may keep the object, which then
    // answers nothing.
    CQVNppAtx* atx = AtxOf(object);
    // Cleared before the delete, so that a script call arriving while the control closes finds
    // null instead of a control being torn down.
    reinterpret_cast<AtxObject*>(object)->atx = nullptr;
    delete atx;
    // Gives up the instance's own reference; those handed out by GetValue keep the object alive.
    qvNpnReleaseObject(object);
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError SetWindow(NPP, NPWindow*)
{
    return NPERR_NO_ERROR;
}

// The caller receives a reference of its own and must release it, separate from the one in pdata.
NPError GetValue(NPP instance, NPPVariable variable, void* value)
{
    auto* object = instance ? static_cast<NPObject*>(instance->pdata) : nullptr;
    if (!object || !value || variable != NPPVpluginScriptableNPObject)
        return NPERR_GENERIC_ERROR;
    *static_cast<NPObject**>(value) = qvNpnRetainObject(object);
    return NPERR_NO_ERROR;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browser,
                                                             NPPluginFuncs* plugin)
{
    // The host's table must reach at least to the end of the setvalue entry.
    if (!browser || !plugin || plugin->size < offsetof(NPPluginFuncs, setvalue) + 8)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    NPPluginFuncs table{};
    table.version = 27;
    table.newp = New;
    table.destroy = Destroy;
    table.setwindow = SetWindow;
    table.getvalue = GetValue;
    // Copies the smaller of the two sizes, so a shorter host table is not overrun and the tail of
    // a longer one stays as it was. The size field then tells the host how many bytes were filled.
    const size_t n = plugin->size < sizeof(table) ? plugin->size : sizeof(table);
    table.size = uint16_t(n);
    memcpy(plugin, &table, n);
    qvNpnSetTable(browser);
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_Shutdown(void)
{
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) const char* NP_GetMIMEDescription(void)
{
    return kMime;
}

__attribute__((visibility("default"))) NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    if (!value || (variable != NPPVpluginNameString && variable != NPPVpluginDescriptionString))
        return NPERR_INVALID_PARAM;
    *static_cast<const char**>(value) = kName;
    return NPERR_NO_ERROR;
}

} // extern "C"
