/*
 * Writes and removes the module's registration as a series of separate edits of the registry
 * store. The helpers chain their writes with &&, so each gives up at its first failing key.
 * Registering and unregistering take the same order: type library, control, property page. A
 * failing stage ends the run, and nothing here undoes the edits made before it.
 */
#include "qvATXRegister.h"

#include <cstdio>
#include <string>

#include "CQVATXApp.h"
#include "CQVRegistry.h"
#include "qvATXTypeLib.h"

namespace {

const std::string kRoot = "HKEY_CLASSES_ROOT\\";
constexpr size_t kCategoryTextMax = 127;
// The proxy of dispatch interfaces (the model's automation marshaller).
constexpr const char* kDispatchProxy = "{00020420-0000-0000-C000-000000000046}";

// Made afresh for each edit, so no registry object is kept between steps.
CQVRegistry Store()
{
    return CQVRegistry(CQVRegistry::UserPath());
}

std::string ClassKey(const CLSID& clsid)
{
    return kRoot + "CLSID\\" + qvGuidText(clsid);
}

// "/opt/qv/libqvATX.so" gives "/opt/qv"; a path with no slash, or only a leading one, gives an
// empty string.
std::string Folder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool WriteTypeLib(CQVRegTree& t, const std::string& module)
{
    const std::string lib = qvGuidText(LIBID_QVATXLib);
    const std::string version = kRoot + "TypeLib\\" + lib + "\\1.0";
    if (!t.SetString(version, "", kQVATXLibHelp) || !t.SetString(version + "\\FLAGS", "", "2") ||
        !t.SetString(version + "\\HELPDIR", "", Folder(module)) ||
        !t.SetString(version + "\\0\\linux", "", module))
        return false;
    const struct {
        const GUID& iid;
        const char* name;
    } interfaces[] = {{DIID__DqvATX, "_DqvATX"}, {DIID__DqvATXEvents, "_DqvATXEvents"}};
    // Each interface points back to the library by its id and version. The "1.0" here must match
    // the version key written above, or the interface would refer to a library version that is not
    // registered.
    for (const auto& i : interfaces) {
        const std::string key = kRoot + "Interface\\" + qvGuidText(i.iid);
        if (!t.SetString(key, "", i.name) ||
            !t.SetString(key + "\\ProxyStubClsid32", "", kDispatchProxy) ||
            !t.SetString(key + "\\TypeLib", "", lib) ||
            !t.SetString(key + "\\TypeLib", "Version", "1.0"))
            return false;
    }
    return true;
}

bool EraseTypeLib(CQVRegTree& t)
{
    const std::string lib = kRoot + "TypeLib\\" + qvGuidText(LIBID_QVATXLib);
    if (!t.DeleteTree(lib + "\\1.0"))
        return false;
    // The library's own key goes only when no subkey is left, so another registered version of the
    // same library survives.
    if (t.SubKeys(lib).empty() && !t.DeleteTree(lib))
        return false;
    return t.DeleteTree(kRoot + "Interface\\" + qvGuidText(DIID__DqvATX)) &&
        t.DeleteTree(kRoot + "Interface\\" + qvGuidText(DIID__DqvATXEvents));
}

// The keys of an in-process class with its ProgID.
bool WriteClass(CQVRegTree& t, const CLSID& clsid, const char* progId, const char* typeName,
                const std::string& module)
{
    // The two keys point at each other: the class key names the ProgID and the ProgID key names
    // the class, so a lookup works from either side. "Apartment" has the component model create
    // and call the objects on a single-threaded apartment's thread.
    const std::string key = ClassKey(clsid);
    return t.SetString(key, "", typeName) && t.SetString(key + "\\InprocServer32", "", module) &&
        t.SetString(key + "\\InprocServer32", "ThreadingModel", "Apartment") &&
        t.SetString(key + "\\ProgID", "", progId) && t.SetString(kRoot + progId, "", typeName) &&
        t.SetString(kRoot + progId + "\\CLSID", "", qvGuidText(clsid));
}

bool WriteControl(CQVRegTree& t, const std::string& module)
{
    const std::string key = ClassKey(CLSID_qvATX);
    return WriteClass(t, CLSID_qvATX, kQVATXProgId, kQVATXTypeName, module) &&
        t.CreateKey(key + "\\Control") &&
        t.SetString(key + "\\ToolboxBitmap32", "", module + ", 1") &&
        t.SetString(key + "\\MiscStatus", "", "0") &&
        t.SetString(key + "\\MiscStatus\\1", "", std::to_string(kQVATXMiscStatus)) &&
        t.SetString(key + "\\TypeLib", "", qvGuidText(LIBID_QVATXLib)) &&
        t.SetString(key + "\\Version", "", "1.0");
}

bool EraseClass(CQVRegTree& t, const CLSID& clsid, const char* progId)
{
    // Deleting the class tree takes everything below it along, so the values WriteControl adds
    // need no removal of their own.
    return t.DeleteTree(ClassKey(clsid)) && t.DeleteTree(kRoot + progId);
}

HRESULT Edit(const std::function<bool(CQVRegTree&)>& edit)
{
    return Store().Edit(edit);
}

// The control factory's registry update.
bool UpdateControl(bool reg)
{
    const std::string module = qvATXModulePath();
    // qvCategoryRegister already creates the class key, with Implemented Categories below it;
    // WriteControl comes last and fills in the same key.
    if (reg) {
        return SUCCEEDED(qvCategoryCreate(CATID_SafeForScripting,
                                          "Controls that are safely scriptable")) &&
            SUCCEEDED(qvCategoryRegister(CLSID_qvATX, CATID_SafeForScripting)) &&
            SUCCEEDED(qvCategoryCreate(CATID_SafeForInitializing,
                                       "Controls safely initializable from persistent data")) &&
            SUCCEEDED(qvCategoryRegister(CLSID_qvATX, CATID_SafeForInitializing)) &&
            SUCCEEDED(Edit([&](CQVRegTree& t) { return WriteControl(t, module); }));
    }
    // Both removals are tried before either result is tested, so a failure of the first does not
    // skip the second. If one fails, the class keys stay.
    const bool scripting = SUCCEEDED(qvCategoryUnregister(CLSID_qvATX, CATID_SafeForScripting));
    const bool initializing =
        SUCCEEDED(qvCategoryUnregister(CLSID_qvATX, CATID_SafeForInitializing));
    if (!scripting || !initializing)
        return false;
    return SUCCEEDED(Edit([&](CQVRegTree& t) { return EraseClass(t, CLSID_qvATX, kQVATXProgId); }));
}

// The property page factory's registry update.
bool UpdatePage(bool reg)
{
    const std::string module = qvATXModulePath();
    // The page has no categories, so a single edit does either direction.
    return SUCCEEDED(Edit([&](CQVRegTree& t) {
        return reg
            ? WriteClass(t, CLSID_qvATXPropPage, kQVATXPageProgId, kQVATXPageTypeName, module)
            : EraseClass(t, CLSID_qvATXPropPage, kQVATXPageProgId);
    }));
}

} // namespace

HRESULT qvCategoryCreate(const GUID& category, const char* description)
{
    // A null description becomes an empty one. The limit counts bytes: a text of 130 keeps its
    // first 127.
    std::string text = description ? description : "";
    if (text.size() > kCategoryTextMax)
        text.resize(kCategoryTextMax);
    return Edit([&](CQVRegTree& t) {
        // Locale 1033, written in hex as the registry keeps it.
        return t.SetString(kRoot + "Component Categories\\" + qvGuidText(category), "409", text);
    });
}

HRESULT qvCategoryRegister(const CLSID& clsid, const GUID& category)
{
    return Edit([&](CQVRegTree& t) {
        // The key's presence alone marks the class as a member of the category; it needs no value.
        return t.CreateKey(ClassKey(clsid) + "\\Implemented Categories\\" + qvGuidText(category));
    });
}

HRESULT qvCategoryUnregister(const CLSID& clsid, const GUID& category)
{
    return Edit([&](CQVRegTree& t) {
        const std::string categories = ClassKey(clsid) + "\\Implemented Categories";
        if (!t.DeleteTree(categories + "\\" + qvGuidText(category)))
            return false;
        // The parent key goes with its last category. With two registered, removing the first
        // leaves the parent in place and removing the second deletes it.
        return !t.SubKeys(categories).empty() || t.DeleteTree(categories);
    });
}

HRESULT qvATXRegisterServer()
{
    if (!qvATXAppReady())
        return E_UNEXPECTED;
    const std::string module = qvATXModulePath();
    if (FAILED(Edit([&](CQVRegTree& t) { return WriteTypeLib(t, module); })))
        return SELFREG_E_TYPELIB;
    // The page is not attempted when the control fails, and both failures give the same code.
    if (!UpdateControl(true) || !UpdatePage(true))
        return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT qvATXUnregisterServer()
{
    if (!qvATXAppReady())
        return E_UNEXPECTED;
    // A failure here returns before the classes are touched, so they stay registered.
    if (FAILED(Edit([](CQVRegTree& t) { return EraseTypeLib(t); })))
        return SELFREG_E_TYPELIB;
    if (!UpdateControl(false) || !UpdatePage(false))
        return SELFREG_E_CLASS;
    return S_OK;
}
