#include "qvOsNamedMutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxName = 200;

// A folder that only this user can use: an existing one must be a real
// folder (no link) owned by us; its mode is narrowed to 0700.
bool ensurePrivateFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    if (ok && (st.st_mode & 0077) != 0)
        ok = fchmod(fd, 0700) == 0;
    close(fd);
    return ok;
}

bool runtimeFolder(std::string& out)
{
    // A set runtime folder is the only place: when its sub-folder is not
    // ours, the mutex is refused rather than moved somewhere else.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        out = std::string(runtime) + "/quovanta";
        return ensurePrivateFolder(out);
    }
    out = "/tmp/quovanta-" + std::to_string(geteuid());
    return ensurePrivateFolder(out);
}

int openMutexFile(const char* name)
{
    std::string folder;
    if (!qvOsNamedMutexNameIsSafe(name) || !runtimeFolder(folder))
        return -1;
    std::string path = folder + "/" + name;
    return open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

bool qvOsNamedMutexNameIsSafe(const char* name)
{
    if (!name || !name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    size_t length = 0;
    for (const char* c = name; *c; ++c, ++length) {
        bool safe = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
            (*c >= '0' && *c <= '9') || *c == '_' || *c == '.' || *c == '-';
        if (!safe || length >= kMaxName)
            return false;
    }
    return true;
}

bool CQVOsNamedMutex::Open(const char* name)
{
    Close();
    m_fd = openMutexFile(name);
    return m_fd >= 0;
}

void CQVOsNamedMutex::Close()
{
    if (m_fd >= 0) {
        close(m_fd); // also ends a lock or hold
        m_fd = -1;
    }
}

bool CQVOsNamedMutex::Flock(int operation)
{
    if (m_fd < 0)
        return false;
    int result;
    do {
        result = flock(m_fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool CQVOsNamedMutex::Lock()
{
    return Flock(LOCK_EX);
}

bool CQVOsNamedMutex::TryLock()
{
    return Flock(LOCK_EX | LOCK_NB);
}

bool CQVOsNamedMutex::Hold()
{
    return Flock(LOCK_SH);
}

void CQVOsNamedMutex::Unlock()
{
    Flock(LOCK_UN);
}

bool qvOsNamedMutexHeld(const char* name)
{
    int fd = openMutexFile(name);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd); // releases the probe's lock if it got one
    return held;
}
