/*
 * Tells whether something is in use in two independent ways: by trying a named mutex, and by
 * looking for given paths in the /proc maps of other processes. Both answers describe only the
 * moment of the call, since the mutex is released at once.
 */
#include "qvUpdateInUse.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qvOsNamedMutex.h"

namespace {

// The path of a maps line: what follows the five fields (address, mode,
// offset, device, inode) and the blanks after them.
std::string MappedPath(const std::string& line)
{
    size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos)
            return "";
        at = line.find(' ', at);
        if (at == std::string::npos)
            return "";
    }
    // The rest of the line is taken whole because a path may contain blanks. An anonymous mapping
    // has none and gives "".
    at = line.find_first_not_of(' ', at);
    return at == std::string::npos ? "" : line.substr(at);
}

bool Matches(const std::string& mapped, const std::vector<std::string>& paths)
{
    static const std::string deleted = " (deleted)";
    for (const std::string& path : paths) {
        // An empty path would equal the "" of anonymous mappings and so match nearly any process.
        if (path.empty())
            continue;
        if (mapped == path || mapped == path + deleted)
            return true;
    }
    return false;
}

bool MapsOf(int pid, const std::vector<std::string>& paths)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    // Maps that cannot be opened give no lines, so that process counts as not matching.
    while (std::getline(maps, line))
        if (Matches(MappedPath(line), paths))
            return true;
    return false;
}

} // namespace

QVUpdateProbe qvUpdateProbeMutex(const char* name)
{
    CQVOsNamedMutex mutex;
    if (!mutex.Open(name))
        return QVUpdateProbe::Failed;
    if (!mutex.TryLock())
        return QVUpdateProbe::Held;
    mutex.Unlock();
    return QVUpdateProbe::Free;
}

int qvUpdateMappedBy(const std::vector<std::string>& paths)
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    const int self = int(getpid());
    int found = 0;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only entries that are numbers to the last character are processes: "412" passes, "self"
        // does not.
        if (!end || *end || pid <= 0 || pid == self)
            continue;
        if (MapsOf(int(pid), paths)) {
            found = int(pid);
            break;
        }
    }
    closedir(proc);
    return found;
}
