#include "CCheckNetAlive.h"

#include <dlfcn.h>

#include <string>

#include "qvOsDebug.h"

namespace {

std::string& LibraryName()
{
    static std::string name = QV_SENSAPI_LIBRARY;
    return name;
}

// A library name is looked for in the folder of the module that holds this
// code first (where an install puts the two side by side), then as the
// system finds libraries; a path is opened as it is.
void* OpenLibrary(const std::string& name)
{
    if (name.find('/') == std::string::npos) {
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&OpenLibrary), &self) && self.dli_fname) {
            const std::string module = self.dli_fname;
            const size_t slash = module.rfind('/');
            if (slash != std::string::npos)
                if (void* beside =
                        dlopen((module.substr(0, slash + 1) + name).c_str(), RTLD_NOW | RTLD_LOCAL))
                    return beside;
        }
    }
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

} // namespace

CCheckNetAlive::CCheckNetAlive()
{
    m_library = OpenLibrary(LibraryName());
    if (!m_library) {
        qvOsDebugWrite("Load 'SENSAPI.DLL' failed! \r\n");
        return;
    }
    m_isNetworkAlive = reinterpret_cast<QVIsNetworkAlive>(dlsym(m_library, QV_SENSAPI_ALIVE));
    if (!m_isNetworkAlive)
        qvOsDebugWrite("Load 'IsNetworkAlive' failed! \r\n");
}

CCheckNetAlive::~CCheckNetAlive()
{
    if (m_library)
        dlclose(m_library);
}

bool CCheckNetAlive::IsAlive() const
{
    uint32_t flags = 0;
    return m_isNetworkAlive && m_isNetworkAlive(&flags) &&
        (flags & (QV_NETWORK_ALIVE_LAN | QV_NETWORK_ALIVE_WAN)) != 0;
}

void CCheckNetAlive::SetLibrary(const char* name)
{
    LibraryName() = name ? name : QV_SENSAPI_LIBRARY;
}
