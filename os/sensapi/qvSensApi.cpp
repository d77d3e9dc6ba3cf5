// The network-alive check of libqvsensapi.so (see qvSensApi.h).
#include "qvSensApi.h"
#include "qvOsLock.h"

#include <dirent.h>
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#define QV_SENSAPI_EXPORT __attribute__((visibility("default")))

namespace {

constexpr const char* kNetRoot = "/sys/class/net";
constexpr unsigned long kArpLoopback = 772; // ARPHRD_LOOPBACK

CQVMutex g_lock;
std::string g_root QV_GUARDED_BY(g_lock) = kNetRoot;

// The first line of a small sysfs file, without its line end.
bool ReadLine(const std::string& path, std::string* out)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    // Holds 63 characters and the terminator; a longer line is cut there.
    char buf[64];
    const bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    *out = buf;
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r'))
        out->pop_back();
    return true;
}

// The whole line must be a number: "772" passes in base 10, while "772x", an empty line or an
// overflowing value fails. Base 16 also takes a leading 0x. On failure *value may already have
// been written.
bool ReadNumber(const std::string& path, int base, unsigned long* value)
{
    std::string text;
    if (!ReadLine(path, &text) || text.empty())
        return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not reset it on success, so an old error would look
    // like a failure.
    errno = 0;
    *value = strtoul(text.c_str(), &end, base);
    return errno == 0 && end && *end == '\0';
}

bool InterfaceAlive(const std::string& dir)
{
    unsigned long type = 0, flags = 0;
    // An unreadable type does not rule the interface out; the loopback flag is still tested below.
    if (ReadNumber(dir + "/type", 10, &type) && type == kArpLoopback)
        return false;
    if (!ReadNumber(dir + "/flags", 16, &flags) || !(flags & IFF_UP) || (flags & IFF_LOOPBACK))
        return false;
    std::string state, carrier;
    if (!ReadLine(dir + "/operstate", &state))
        return false;
    if (state == "up")
        return true;
    return state == "unknown" && ReadLine(dir + "/carrier", &carrier) && carrier == "1";
}

} // namespace

extern "C" QV_SENSAPI_EXPORT int IsNetworkAlive(uint32_t* flags)
{
    if (!flags)
        return 0;
    *flags = 0;
    std::string root;
    {
        CQVMutexGuard guard(g_lock);
        // Works on a copy, so the lock is not held while the files are read; a root set meanwhile
        // counts from the next call.
        root = g_root;
    }
    DIR* dir = opendir(root.c_str());
    if (!dir)
        return 0;
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and "..", which readdir also returns.
        if (entry->d_name[0] == '.')
            continue;
        if (InterfaceAlive(root + "/" + entry->d_name))
            *flags |= QV_NETWORK_ALIVE_LAN;
    }
    closedir(dir);
    return *flags ? 1 : 0;
}

extern "C" QV_SENSAPI_EXPORT void qvSensApiSetNetRoot(const char* path)
{
    CQVMutexGuard guard(g_lock);
    // An empty path restores the default just as null does.
    g_root = path && *path ? path : kNetRoot;
}
