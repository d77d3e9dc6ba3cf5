/*
 * Resolves absolute paths and prepares a per-user temporary folder. For a path, Components splits
 * it, realpath resolves the part that exists, and the remaining names are appended as text. Both
 * public functions clear the output first and fill it only on success.
 */
#include "qvOsPath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> Components(const char* path)
{
    std::vector<std::string> parts;
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        const char* begin = p;
        while (*p != '\0' && *p != '/')
            ++p;
        if (p > begin) {
            std::string part(begin, size_t(p - begin));
            // A ".." stays in the list: after a symbolic link it means the parent of the link's
            // target, which only the file system can tell.
            if (part != ".")
                parts.push_back(std::move(part));
        }
    }
    return parts;
}

} // namespace

bool qvOsPathCanonical(const char* path, std::string& out)
{
    out.clear();
    if (path == nullptr || path[0] != '/' || strlen(path) >= PATH_MAX)
        return false;
    std::vector<std::string> parts = Components(path);

    // The longest prefix that exists (a link counts, even one that dangles,
    // so that realpath below refuses it instead of a write following it).
    std::string existing = "/";
    size_t n = 0;
    for (; n < parts.size(); ++n) {
        std::string next = existing == "/" ? "/" + parts[n] : existing + "/" + parts[n];
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT)
                break;
            return false;
        }
        existing = std::move(next);
    }
    char resolved[PATH_MAX];
    if (realpath(existing.c_str(), resolved) == nullptr)
        return false;
    std::string result = resolved;
    for (; n < parts.size(); ++n) {
        // Nothing on disk can resolve a ".." here. With /data a real, empty folder,
        // /data/new/a.txt stops the first loop at n = 1, and this one appends "new" and "a.txt".
        if (parts[n] == "..")
            return false;
        if (result != "/")
            result += '/';
        result += parts[n];
    }
    out = std::move(result);
    return true;
}

bool qvOsUserTempFolder(const char* name, std::string& out)
{
    out.clear();
    if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr)
        return false;
    const char* tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/" + name +
        "-" + std::to_string(geteuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    // EEXIST passed above, so the entry may be older than this call. lstat does not follow a link,
    // and a folder with mode 0755 is refused, not narrowed.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0)
        return false;
    out = std::move(folder);
    return true;
}
