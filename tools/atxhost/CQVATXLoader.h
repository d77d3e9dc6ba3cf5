// How the container reaches a control module: the library the registry
// names for the class (InprocServer32 of HKEY_CLASSES_ROOT\CLSID\{...}, in
// the user's store, else the system's), or a path given, loaded with
// dlopen (RTLD_NOW | RTLD_LOCAL) and its four entry points; or, for tests,
// the entry points of a control linked into the program.
//
// Unload asks DllCanUnloadNow first and closes the library only when it
// answers S_OK, as the component model's unused-library sweep does.
// Threads: the container's thread.
#pragma once
#include <string>

#include "qvComBase.h"

struct QVATXEntries {
    QVDllGetClassObject getClassObject = nullptr;
    QVDllCanUnloadNow canUnloadNow = nullptr;
    QVDllRegisterServer registerServer = nullptr;
    QVDllUnregisterServer unregisterServer = nullptr;
};

class CQVATXLoader {
public:
    CQVATXLoader() = default;
    ~CQVATXLoader();
    CQVATXLoader(const CQVATXLoader&) = delete;
    CQVATXLoader& operator=(const CQVATXLoader&) = delete;

    // The library registered for the class; false (why set) when none is.
    static bool RegisteredPath(const CLSID& clsid, std::string* path, std::string* why);
    // Loads a library and its entry points; false with why set.
    bool Load(const std::string& path, std::string* why);
    // Entry points of a control linked into the program.
    void UseLinked(const QVATXEntries& entries);
    // DllCanUnloadNow's answer; on S_OK the library is closed.
    HRESULT Unload();

    bool Loaded() const { return m_entries.getClassObject != nullptr; }
    const QVATXEntries& Entries() const { return m_entries; }
    const std::string& Path() const { return m_path; }

private:
    void* m_handle = nullptr;
    std::string m_path;
    QVATXEntries m_entries;
};
