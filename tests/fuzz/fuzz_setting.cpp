// The settings file ("qvSetting.cfg" and the update checker's state files,
// OML texts addressed by dotted keys) as a user or another program may have
// left it: loaded from disk, read by its readers (the proxy setting, the
// sandbox's home, the update checker's keys), changed and saved, and read
// again.
//
// Input: the file's bytes; a key and a value to set follow the first NUL
// when there is one (else "PROXY.Host" and "x").
#include <unistd.h>

#include <fstream>
#include <string>

#include "CQVSetting.h"
#include "CQVSysNet.h"
#include "QVFuzzTemp.h"
#include "qvDebug.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 65536)
        return 0;
    static const std::string path = qvFuzzTempPath("fuzz_setting") + ".cfg";
    std::string file(reinterpret_cast<const char*>(pData), uSize);
    std::string key = "PROXY.Host", value = "x";
    const size_t nul = file.find('\0');
    if (nul != std::string::npos) {
        const std::string rest = file.substr(nul + 1);
        file.resize(nul);
        const size_t nul2 = rest.find('\0');
        key = rest.substr(0, nul2);
        value = nul2 == std::string::npos ? "" : rest.substr(nul2 + 1);
        value = value.c_str(); // Set takes a C string
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    CQVSysNet::Instance().LoadProxySetting(path.c_str());
    CQVSysNet::Instance().ProxySet(0, 0, "", "", "");
    {
        CQVSetting s;
        if (s.Load(path.c_str())) {
            for (const char* k :
                 {"PROXY.Host", "PROXY.User", "PROXY.Pass", "SANDBOX.Home", "UPDATE.Location",
                  "UPDATE.PubKey", "TimeLast", "Ver", "Setup", "Digest", key.c_str()})
                s.Get(k);
            if (s.Set(key.c_str(), value.c_str()) && file.empty()) {
                // In a fresh file a key that was set reads back its value.
                const char* got = s.Get(key.c_str());
                if (got == nullptr || got != value)
                    __builtin_trap();
            }
            s.Save();
        }
    }
    CQVSetting again;
    if (again.Load(path.c_str()))
        again.Get(key.c_str());
    unlink(path.c_str());
    return 0;
}
