/*
 * Finds, loads and drops the control module whose entry points the container calls. RegisteredPath
 * yields a path for Load; Load or UseLinked fills m_entries, whose getClassObject decides what
 * Loaded answers. Entries linked into the program need no library handle, so Unload can forget
 * them without a dlclose.
 */
#include "CQVATXLoader.h"

#include <dlfcn.h>

#include "CQVRegistry.h"

CQVATXLoader::~CQVATXLoader()
{
    // A library still in use stays loaded until the process ends.
    if (m_handle && m_entries.canUnloadNow && m_entries.canUnloadNow() == S_OK)
        dlclose(m_handle);
}

bool CQVATXLoader::RegisteredPath(const CLSID& clsid, std::string* path, std::string* why)
{
    const std::string key = "HKEY_CLASSES_ROOT\\CLSID\\" + qvGuidText(clsid) + "\\InprocServer32";
    // The user's store wins over the system's. A store that cannot be read, or whose value is
    // empty or not REG_SZ, is passed over.
    for (const std::string& store : {CQVRegistry::UserPath(), CQVRegistry::SystemPath()}) {
        CQVRegTree tree;
        if (!CQVRegistry(store).Read(tree))
            continue;
        const QVRegValue* value = tree.Get(key, "");
        if (value && value->type == REG_SZ && !value->text.empty()) {
            *path = value->text;
            return true;
        }
    }
    *why = "the class is not registered";
    return false;
}

bool CQVATXLoader::Load(const std::string& path, std::string* why)
{
    if (Loaded()) {
        *why = "a module is loaded";
        return false;
    }
    // RTLD_NOW makes an unresolved function symbol fail here instead of at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        *why = error ? error : "dlopen failed";
        return false;
    }
    // The entries are gathered in a local, so a failed load leaves the members as they were.
    QVATXEntries e;
    e.getClassObject = reinterpret_cast<QVDllGetClassObject>(dlsym(handle, "DllGetClassObject"));
    e.canUnloadNow = reinterpret_cast<QVDllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
    e.registerServer = reinterpret_cast<QVDllRegisterServer>(dlsym(handle, "DllRegisterServer"));
    e.unregisterServer =
        reinterpret_cast<QVDllUnregisterServer>(dlsym(handle, "DllUnregisterServer"));
    if (!e.getClassObject || !e.canUnloadNow || !e.registerServer || !e.unregisterServer) {
        dlclose(handle);
        *why = "not a control module (an entry point is missing)";
        return false;
    }
    m_handle = handle;
    m_path = path;
    m_entries = e;
    return true;
}

void CQVATXLoader::UseLinked(const QVATXEntries& entries)
{
    m_entries = entries;
    m_path.clear();
}

HRESULT CQVATXLoader::Unload()
{
    if (!Loaded())
        return S_FALSE;
    // Closing the library while its objects live would unmap their code, so any answer but S_OK
    // keeps everything in place.
    const HRESULT hr = m_entries.canUnloadNow();
    if (hr != S_OK)
        return hr;
    if (m_handle)
        dlclose(m_handle);
    m_handle = nullptr;
    m_entries = QVATXEntries{};
    return S_OK;
}
