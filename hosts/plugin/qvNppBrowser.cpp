/*
 * Wraps the browser's function table so that callers need not test for a missing table or entry.
 * qvNpnSetTable publishes one process-wide pointer, and each wrapper loads it once, so its tests
 * and its call use the same table. Where something is missing, the wrappers do nothing or return
 * null, false or an error. qvNpnPageHost combines several entries to read the page's host name
 * through its script objects.
 */
#include "qvNppBrowser.h"

#include <atomic>

namespace {

// Read by engine threads through qvNpnAsyncCall.
std::atomic<const NPNetscapeFuncs*> g_table{nullptr};

} // namespace

// Only the pointer is kept, so the table must stay valid until another one, or null, is stored.
void qvNpnSetTable(const NPNetscapeFuncs* table)
{
    g_table.store(table);
}

const NPNetscapeFuncs* qvNpnTable()
{
    return g_table.load();
}

void* qvNpnMemAlloc(uint32_t size)
{
    const NPNetscapeFuncs* t = g_table.load();
    return t && t->memalloc ? t->memalloc(size) : nullptr;
}

void qvNpnMemFree(void* ptr)
{
    const NPNetscapeFuncs* t = g_table.load();
    if (ptr && t && t->memfree)
        t->memfree(ptr);
}

NPUTF8* qvNpnUTF8FromIdentifier(NPIdentifier identifier)
{
    const NPNetscapeFuncs* t = g_table.load();
    return t && t->utf8fromidentifier ? t->utf8fromidentifier(identifier) : nullptr;
}

NPObject* qvNpnCreateObject(NPP npp, NPClass* aClass)
{
    const NPNetscapeFuncs* t = g_table.load();
    return t && t->createobject ? t->createobject(npp, aClass) : nullptr;
}

// The object comes back even when no retain entry exists; in that case no reference was added.
NPObject* qvNpnRetainObject(NPObject* object)
{
    const NPNetscapeFuncs* t = g_table.load();
    return object && t && t->retainobject ? t->retainobject(object) : object;
}

void qvNpnReleaseObject(NPObject* object)
{
    const NPNetscapeFuncs* t = g_table.load();
    if (object && t && t->releaseobject)
        t->releaseobject(object);
}

// The result is meaningful only after true; when a test fails first, it is left untouched.
bool qvNpnInvokeDefault(NPP npp, NPObject* object, const NPVariant* args, uint32_t count,
                        NPVariant* result)
{
    const NPNetscapeFuncs* t = g_table.load();
    return npp && object && t && t->invokeDefault &&
        t->invokeDefault(npp, object, args, count, result);
}

void qvNpnReleaseVariantValue(NPVariant* variant)
{
    const NPNetscapeFuncs* t = g_table.load();
    if (variant && t && t->releasevariantvalue)
        t->releasevariantvalue(variant);
}

// False means func was not queued and will not run, so userData is still the caller's to free.
// True says only that it was handed over, not that it has run.
bool qvNpnAsyncCall(NPP npp, NPPluginThreadCallback func, void* userData)
{
    const NPNetscapeFuncs* t = g_table.load();
    if (!npp || !t || !t->pluginthreadasynccall)
        return false;
    t->pluginthreadasynccall(npp, func, userData);
    return true;
}

void qvNpnInvalidateRect(NPP npp, NPRect* rect)
{
    const NPNetscapeFuncs* t = g_table.load();
    if (npp && t && t->invalidaterect)
        t->invalidaterect(npp, rect);
}

NPError qvNpnSetValue(NPP npp, NPPVariable variable, void* value)
{
    const NPNetscapeFuncs* t = g_table.load();
    return npp && t && t->setvalue ? t->setvalue(npp, variable, value) : NPERR_GENERIC_ERROR;
}

// NPERR_GENERIC_ERROR also covers a missing instance or entry, and value is then not written.
NPError qvNpnGetValue(NPP npp, NPNVariable variable, void* value)
{
    const NPNetscapeFuncs* t = g_table.load();
    return npp && t && t->getvalue ? t->getvalue(npp, variable, value) : NPERR_GENERIC_ERROR;
}

namespace {

// The object property `name` of `object` (released by the caller), null
// when it has none.
NPObject* ObjectProperty(const NPNetscapeFuncs* t, NPP npp, NPObject* object, const char* name)
{
    // t and its getstringidentifier and getproperty entries must not be null; qvNpnPageHost tests
    // them before it calls.
    NPVariant value;
    value.type = NPVariantType_Void;
    const NPIdentifier id = t->getstringidentifier(name);
    if (!id || !t->getproperty(npp, object, id, &value))
        return nullptr;
    if (value.type == NPVariantType_Object)
        return value.value.objectValue; // the reference is the caller's now
    // A property of another type, such as a string, may own memory and is released before null is
    // returned.
    qvNpnReleaseVariantValue(&value);
    return nullptr;
}

} // namespace

bool qvNpnPageHost(NPP npp, std::string* host)
{
    // Clearing first leaves the host empty on every failing path, so no earlier name survives.
    host->clear();
    const NPNetscapeFuncs* t = g_table.load();
    if (!npp || !t || !t->getvalue || !t->getstringidentifier || !t->getproperty)
        return false;
    NPObject* window = nullptr;
    if (t->getvalue(npp, NPNVWindowNPObject, &window) != 0 || !window)
        return false;
    NPObject* location = ObjectProperty(t, npp, window, "location");
    // location holds its own reference, so the window can be released here, before the result is
    // tested and on both paths.
    qvNpnReleaseObject(window);
    if (!location)
        return false;
    NPVariant name;
    name.type = NPVariantType_Void;
    const NPIdentifier id = t->getstringidentifier("hostname");
    const bool got = id && t->getproperty(npp, location, id, &name);
    qvNpnReleaseObject(location);
    if (!got)
        return false;
    const bool ok = name.type == NPVariantType_String;
    // The text is copied by length and before the variant is released, because the release may
    // free it. A null pointer counts as an empty name: true with host empty.
    if (ok && name.value.stringValue.UTF8Characters)
        host->assign(name.value.stringValue.UTF8Characters, name.value.stringValue.UTF8Length);
    qvNpnReleaseVariantValue(&name);
    return ok;
}
