#include "qvOsFile.h"

#include "qvOsRandom.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// Closes a descriptor at the end of a scope.
class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) { }
    ~FdGuard()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Get() const { return m_fd; }
    // Hands the descriptor over: the guard no longer closes it.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

QVOsFileInfo infoOf(const struct stat& st)
{
    QVOsFileInfo info;
    info.bFolder = S_ISDIR(st.st_mode);
    info.uSize = info.bFolder ? 0 : uint64_t(st.st_size);
    info.iModTime = int64_t(st.st_mtim.tv_sec);
    return info;
}

bool writeAll(int fd, const void* data, size_t size, off_t offset, bool positioned, size_t& written)
{
    const char* bytes = static_cast<const char*>(data);
    written = 0;
    while (written < size) {
        ssize_t n = positioned
            ? pwrite(fd, bytes + written, size - written, offset + off_t(written))
            : write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // an error, or a write that takes nothing
        written += size_t(n);
    }
    return true;
}

ssize_t readSome(int fd, void* buffer, size_t size)
{
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool copyContent(int from, int to)
{
    char* buffer = new (std::nothrow) char[kCopyChunk];
    if (!buffer)
        return false;
    bool ok = true;
    for (;;) {
        ssize_t n = readSome(from, buffer, kCopyChunk);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        size_t written;
        if (!writeAll(to, buffer, size_t(n), 0, false, written)) {
            ok = false;
            break;
        }
    }
    delete[] buffer;
    return ok;
}

bool isRegularFile(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Reads a small text file whole (at most 64 KiB).
bool readSmallFile(const std::string& path, std::string& out)
{
    try {
        out.resize(65536);
    } catch (const std::bad_alloc&) {
        return false;
    }
    int64_t n = qvOsFileRead(path.c_str(), 0, out.data(), out.size());
    out.resize(n < 0 ? 0 : size_t(n));
    return n >= 0;
}

// One XDG user folder from user-dirs.dirs: KEY="$HOME/rest" or KEY="/abs",
// with backslash escapes. Other forms are ignored, as the format says.
bool xdgUserFolder(const char* key, const std::string& home, std::string& out)
{
    const char* configHome = getenv("XDG_CONFIG_HOME");
    std::string config = configHome && configHome[0] == '/' ? configHome : home + "/.config";
    std::string text;
    if (!readSmallFile(config + "/user-dirs.dirs", text))
        return false;
    std::string prefix = std::string(key) + "=\"";
    size_t lineStart = 0;
    bool found = false;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line.compare(first, prefix.size(), prefix) != 0)
            continue;
        std::string value;
        bool closed = false;
        for (size_t i = first + prefix.size(); i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed)
            continue;
        if (value == "$HOME" || value.compare(0, 6, "$HOME/") == 0) {
            out = home + value.substr(5);
            found = true; // the last valid line wins, as in the shell
        } else if (!value.empty() && value[0] == '/') {
            out = value;
            found = true;
        }
    }
    return found;
}

// Opens a regular file of at most maxBytes for reading (extraFlags: more
// open flags). -1 with *why when it cannot be opened or is something else.
int openRegular(const char* path, uint64_t maxBytes, int extraFlags, const char** why)
{
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
    if (fd < 0) {
        *why = "cannot open";
        return -1;
    }
    struct stat st;
    const char* refused = nullptr;
    if (fstat(fd, &st) != 0)
        refused = "cannot read";
    else if (!S_ISREG(st.st_mode))
        refused = "not a regular file";
    else if (uint64_t(st.st_size) > maxBytes)
        refused = "too large";
    if (refused) {
        *why = refused;
        close(fd);
        return -1;
    }
    return fd;
}

// A new memory file that may be sealed and run. MFD_EXEC says so on
// kernels that ask (6.3 and later); older ones refuse the flag and run any
// memory file.
int memFileCreate(const char* name)
{
    constexpr unsigned kMfdExec = 0x0010U;
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = memfd_create(name, flags | kMfdExec);
    if (fd < 0 && errno == EINVAL)
        fd = memfd_create(name, flags);
    return fd;
}

// The last component of a path, cut to what a memory file's name takes.
std::string memFileName(const char* path)
{
    constexpr size_t kMaxName = 200;
    const char* slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    if (name.empty())
        name = "copy";
    return name.substr(0, kMaxName);
}

bool knownFolder(const char* key, const char* fallback, std::string& out)
{
    std::string home;
    if (!qvOsFolderHome(home))
        return false;
    if (xdgUserFolder(key, home, out))
        return true;
    out = home + QV_OS_PATH_SEP + fallback;
    return true;
}

// Lists an opened folder and closes it: the entries sorted by name, "."
// and ".." first when asked for, each with its information (links
// followed; a broken link is a file of size 0). False, with nothing
// listed, when the folder cannot be read.
bool listFolder(DIR* dir, bool withDots, std::vector<QVOsFolderEntry>& out)
{
    out.clear();
    int dirFd = dirfd(dir);
    std::vector<std::string> names;
    bool ok = true;
    try {
        for (;;) {
            errno = 0;
            struct dirent* entry = readdir(dir);
            if (!entry) {
                ok = errno == 0;
                break;
            }
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        std::sort(names.begin(), names.end());
        if (withDots)
            names.insert(names.begin(), {".", ".."});
        out.reserve(names.size());
        for (std::string& name : names) {
            struct stat st;
            QVOsFolderEntry entry;
            if (fstatat(dirFd, name.c_str(), &st, 0) == 0) {
                entry.info = infoOf(st);
            } else if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.info = {0, int64_t(st.st_mtim.tv_sec), false}; // a broken link
            } else {
                continue; // removed meanwhile
            }
            entry.strName = std::move(name);
            out.push_back(std::move(entry));
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    closedir(dir);
    if (!ok)
        out.clear();
    return ok;
}

} // namespace

bool qvOsFolderCreate(const char* path)
{
    if (mkdir(path, 0777) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool qvOsFolderDelete(const char* path)
{
    return rmdir(path) == 0;
}

bool qvOsFolderList(const char* path, std::vector<QVOsFolderEntry>& out)
{
    out.clear();
    DIR* dir = opendir(path);
    return dir && listFolder(dir, true, out);
}

bool qvOsFileInfo(const char* path, QVOsFileInfo& out)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    out = infoOf(st);
    return true;
}

bool qvOsFileExists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

int64_t qvOsFileRead(const char* path, uint64_t offset, void* buffer, size_t size)
{
    if (offset > uint64_t(INT64_MAX))
        return -1;
    FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return -1;
    char* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd.Get(), bytes + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return int64_t(done);
}

namespace {

bool ReadRegular(const char* path, size_t maxBytes, bool secret, std::string& out, const char** why)
{
    FdGuard fd(openRegular(path, maxBytes, 0, why));
    if (fd.Get() < 0)
        return false;
    // Judged on the descriptor that is read, so a file swapped in after
    // the check is not the one read.
    struct stat st;
    if (secret && (fstat(fd.Get(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
        *why = "open to others than its owner";
        return false;
    }
    // Another user's secret is theirs to change: a program run by root (or
    // by anyone) trusts only its own and root's.
    if (secret && st.st_uid != geteuid() && st.st_uid != 0) {
        *why = "owned by another user";
        return false;
    }
    out.clear();
    char buf[kCopyChunk];
    for (;;) {
        const ssize_t n = read(fd.Get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = "cannot read";
            return false;
        }
        if (n == 0)
            return true;
        out.append(buf, size_t(n));
        if (out.size() > maxBytes) { // it grew while it was read
            *why = "too large";
            return false;
        }
    }
}

} // namespace

bool qvOsFileReadRegular(const char* path, size_t maxBytes, std::string& out, const char** why)
{
    return ReadRegular(path, maxBytes, false, out, why);
}

bool qvOsFileReadSecret(const char* path, size_t maxBytes, std::string& out, const char** why)
{
    return ReadRegular(path, maxBytes, true, out, why);
}

bool qvOsFileReadChunks(const char* path, size_t chunkSize,
                        const std::function<bool(const void* data, size_t size)>& onChunk,
                        uint64_t* total)
{
    if (total)
        *total = 0;
    if (chunkSize == 0)
        chunkSize = kCopyChunk;
    FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    std::vector<char> buffer;
    try {
        buffer.resize(chunkSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (;;) {
        ssize_t n = readSome(fd.Get(), buffer.data(), chunkSize);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (total)
            *total += uint64_t(n);
        if (!onChunk(buffer.data(), size_t(n)))
            return false;
    }
}

int64_t qvOsFileWrite(const char* path, int64_t offset, const void* data, size_t size, mode_t mode)
{
    if (offset < -1)
        return -1;
    // A private file (no rights for the group or others) is private even
    // when it was there before with wider rights: its mode is set before
    // anything is truncated or written, and a file whose mode cannot be set
    // (another user's) is left as it is.
    const bool secret = (mode & 077) == 0;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == -1 && !secret ? O_TRUNC : 0);
    FdGuard fd(open(path, flags, mode));
    if (fd.Get() < 0)
        return -1;
    if (secret && (fchmod(fd.Get(), mode) != 0 || (offset == -1 && ftruncate(fd.Get(), 0) != 0)))
        return -1;
    size_t written;
    if (!writeAll(fd.Get(), data, size, off_t(offset == -1 ? 0 : offset), true, written) &&
        written == 0)
        return -1;
    return int64_t(written);
}

bool qvOsFileCopy(const char* from, const char* to, bool failIfExists)
{
    FdGuard source(open(from, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (to == nullptr || source.Get() < 0 || fstat(source.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The copy is a new file that takes the destination's name (a file
    // there is replaced, never written through, so a hard link to it keeps
    // its content): it goes through the destination's folder.
    const char* slash = strrchr(to, '/');
    const std::string parent =
        slash == nullptr ? std::string(".") : std::string(to, slash == to ? 1 : size_t(slash - to));
    const char* name = slash == nullptr ? to : slash + 1;
    CQVOsFolder folder;
    if (!folder.Open(parent.c_str()))
        return false;
    // Copying the source onto itself is refused as it always was.
    struct stat dst;
    if (!failIfExists && stat(to, &dst) == 0 && dst.st_dev == st.st_dev && dst.st_ino == st.st_ino)
        return false;
    return folder.CopyFile(source.Get(), name, failIfExists);
}

bool qvOsFileMove(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EINVAL && isRegularFile(from)) {
        // A file system without the no-replace rename: a hard link is made
        // only when the name is free, which keeps the same promise.
        if (link(from, to) == 0) {
            if (unlink(from) == 0)
                return true;
            unlink(to);
            return false;
        }
        if (errno != EXDEV)
            return false;
    } else if (errno != EXDEV || !isRegularFile(from)) {
        return false;
    }
    // Another file system: copy, then remove the source; undo on failure.
    if (!qvOsFileCopy(from, to, true))
        return false;
    if (unlink(from) != 0) {
        unlink(to);
        return false;
    }
    return true;
}

bool qvOsFileDelete(const char* path)
{
    return unlink(path) == 0;
}

bool CQVOsFolder::Open(const char* path)
{
    Close();
    if (path == nullptr)
        return false;
    m_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return m_fd >= 0;
}

void CQVOsFolder::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool CQVOsFolder::RealPath(std::string& out) const
{
    out.clear();
    if (m_fd < 0)
        return false;
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", m_fd);
    ssize_t n = readlink(link, target, sizeof(target));
    if (n <= 0 || size_t(n) >= sizeof(target) || target[0] != '/')
        return false;
    target[n] = '\0';
    // The folder's own name may end in " (deleted)" too: a removed folder is
    // told by its link count.
    struct stat st;
    if (fstat(m_fd, &st) != 0 || st.st_nlink == 0)
        return false;
    out.assign(target, size_t(n));
    return true;
}

bool CQVOsFolder::List(std::vector<QVOsFolderEntry>& out) const
{
    out.clear();
    if (m_fd < 0)
        return false;
    // The listing reads through its own descriptor, so this one keeps its
    // position and stays open.
    int listFd = openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return false;
    DIR* dir = fdopendir(listFd);
    if (!dir) {
        close(listFd);
        return false;
    }
    return listFolder(dir, false, out);
}

bool CQVOsFolder::DeleteFile(const char* name) const
{
    if (m_fd < 0 || name == nullptr || *name == '\0' || strchr(name, '/') != nullptr)
        return false;
    struct stat st;
    if (fstatat(m_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode))
        return false;
    return unlinkat(m_fd, name, 0) == 0;
}

FILE* CQVOsFolder::OpenAppend(const char* name, mode_t mode) const
{
    if (m_fd < 0 || name == nullptr || *name == '\0' || strchr(name, '/') != nullptr)
        return nullptr;
    int fd =
        openat(m_fd, name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "a");
    if (file == nullptr)
        close(fd);
    return file;
}

namespace {

// One path component that names an entry of the folder itself.
bool singleName(const char* name)
{
    return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
        strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// A free name for a new file in the folder, made with O_EXCL. The
// descriptor, or -1.
int createTemp(int folder, mode_t mode, std::string& name)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint8_t random[8];
        if (!qvOsRandomBytes(random, sizeof(random)))
            return -1;
        char text[32];
        snprintf(text, sizeof(text), ".qv-%02x%02x%02x%02x%02x%02x%02x%02x.tmp", random[0],
                 random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
        int fd = openat(folder, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            name = text;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Gives the file `from` the name `to` in the same folder without replacing
// anything there.
bool renameNoReplace(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    // A file system without the no-replace rename: a hard link is made only
    // when the name is free, which keeps the same promise.
    if (linkat(fromFolder, from, toFolder, to, 0) != 0)
        return false;
    if (unlinkat(fromFolder, from, 0) == 0)
        return true;
    unlinkat(toFolder, to, 0);
    return false;
}

} // namespace

bool CQVOsFolder::OpenBelow(const CQVOsFolder& base, const char* relative)
{
    Close();
    if (base.m_fd < 0 || relative == nullptr)
        return false;
    int fd = openat(base.m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char* at = relative;
    while (fd >= 0 && *at != '\0') {
        const char* end = strchr(at, '/');
        const size_t len = end ? size_t(end - at) : strlen(at);
        const std::string part(at, len);
        at += len + (end ? 1 : 0);
        if (part.empty())
            continue;
        int next = part == "." || part == ".."
            ? -1
            : openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    m_fd = fd;
    return m_fd >= 0;
}

bool CQVOsFolder::CreateFolder(const char* name) const
{
    if (m_fd < 0 || !singleName(name))
        return false;
    if (mkdirat(m_fd, name, 0777) == 0)
        return true;
    struct stat st;
    return errno == EEXIST && fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode);
}

void CQVOsFolder::Take(CQVOsFolder& other)
{
    if (&other == this)
        return;
    Close();
    m_fd = other.m_fd;
    other.m_fd = -1;
}

bool CQVOsFolder::Info(const char* name, QVOsFileInfo& out, bool* regular) const
{
    struct stat st;
    if (m_fd < 0 || !singleName(name) || fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    out = infoOf(st);
    if (regular)
        *regular = S_ISREG(st.st_mode);
    return true;
}

int CQVOsFolder::OpenRead(const char* name) const
{
    if (m_fd < 0 || !singleName(name))
        return -1;
    FdGuard fd(openat(m_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    return fd.Release();
}

int CQVOsFolder::OpenWrite(const char* name, mode_t mode) const
{
    return OpenInPlace(name, mode, O_WRONLY);
}

int CQVOsFolder::OpenUpdate(const char* name, mode_t mode) const
{
    return OpenInPlace(name, mode, O_RDWR);
}

int CQVOsFolder::OpenInPlace(const char* name, mode_t mode, int access) const
{
    if (m_fd < 0 || !singleName(name))
        return -1;
    FdGuard fd(openat(m_fd, name, access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      mode));
    struct stat st;
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return -1;
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    return fd.Release();
}

bool CQVOsFolder::WriteFile(const char* name, mode_t mode, bool failIfExists,
                            const std::function<bool(int fd)>& fill) const
{
    if (m_fd < 0 || !singleName(name) || !fill)
        return false;
    std::string temp;
    FdGuard fd(NewFile(mode, temp));
    if (fd.Get() < 0)
        return false;
    const bool ok = fill(fd.Get()) && PlaceNew(temp.c_str(), name, failIfExists);
    if (!ok)
        unlinkat(m_fd, temp.c_str(), 0);
    return ok;
}

int CQVOsFolder::NewFile(mode_t mode, std::string& temp) const
{
    return m_fd < 0 ? -1 : createTemp(m_fd, mode, temp);
}

bool CQVOsFolder::PlaceNew(const char* temp, const char* name, bool failIfExists) const
{
    if (m_fd < 0 || !singleName(temp) || !singleName(name))
        return false;
    if (failIfExists)
        return renameNoReplace(m_fd, temp, m_fd, name);
    // A link, a folder or a device at the name stays as it is.
    struct stat st;
    const bool free = fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    return (free || S_ISREG(st.st_mode)) && renameat(m_fd, temp, m_fd, name) == 0;
}

bool CQVOsFolder::CopyFile(int from, const char* name, bool failIfExists) const
{
    struct stat st;
    if (from < 0 || fstat(from, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Private while it is written; the source's mode once the copy is whole.
    return WriteFile(name, 0600, failIfExists, [&](int to) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        return copyContent(from, to) && fchmod(to, st.st_mode & 0777) == 0 &&
            futimens(to, times) == 0;
    });
}

bool CQVOsFolder::MoveFile(const char* name, const CQVOsFolder& to, const char* toName) const
{
    if (m_fd < 0 || to.m_fd < 0 || !singleName(name) || !singleName(toName))
        return false;
    if (renameNoReplace(m_fd, name, to.m_fd, toName))
        return true;
    if (errno != EXDEV)
        return false;
    // Another file system: copy, then remove the name; undo on failure.
    FdGuard fd(OpenRead(name));
    if (fd.Get() < 0 || !to.CopyFile(fd.Get(), toName, true))
        return false;
    if (unlinkat(m_fd, name, 0) == 0)
        return true;
    unlinkat(to.m_fd, toName, 0);
    return false;
}

std::string qvOsFdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

bool qvOsFolderHome(std::string& out)
{
    const char* home = getenv("HOME");
    if (home && home[0] == '/') {
        out = home;
        return true;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return false;
    out = found->pw_dir;
    return true;
}

bool qvOsFolderDocuments(std::string& out)
{
    return knownFolder("XDG_DOCUMENTS_DIR", "Documents", out);
}

bool qvOsFolderDownloads(std::string& out)
{
    return knownFolder("XDG_DOWNLOAD_DIR", "Downloads", out);
}

int qvOsFileSealedCopy(const char* path, uint64_t maxBytes,
                       const std::function<bool(const void* data, size_t size)>& onChunk,
                       const char** why)
{
    // Not through a link: the copy is of the file that lies at the path.
    FdGuard from(openRegular(path, maxBytes, O_NOFOLLOW, why));
    if (from.Get() < 0)
        return -1;
    FdGuard to(memFileCreate(memFileName(path).c_str()));
    char* buffer = new (std::nothrow) char[kCopyChunk];
    if (to.Get() < 0 || !buffer) {
        delete[] buffer;
        *why = "cannot copy";
        return -1;
    }
    uint64_t total = 0;
    const char* failed = nullptr;
    for (;;) {
        const ssize_t n = readSome(from.Get(), buffer, kCopyChunk);
        size_t written = 0;
        if (n < 0)
            failed = "cannot read";
        else if (n > 0 && uint64_t(n) > maxBytes - total) // it grew while it was read
            failed = "too large";
        else if (n > 0 && !onChunk(buffer, size_t(n)))
            failed = "refused";
        else if (n > 0 && !writeAll(to.Get(), buffer, size_t(n), 0, false, written))
            failed = "cannot copy";
        if (failed || n == 0)
            break;
        total += uint64_t(n);
    }
    delete[] buffer;
    constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (!failed && (fcntl(to.Get(), F_ADD_SEALS, kSeals) != 0 || lseek(to.Get(), 0, SEEK_SET) != 0))
        failed = "cannot copy";
    if (failed) {
        *why = failed;
        return -1;
    }
    return to.Release();
}

bool qvOsWriteAll(int fd, const void* data, size_t size)
{
    size_t written = 0;
    return writeAll(fd, data, size, 0, false, written);
}

void qvOsFdClose(int fd)
{
    if (fd >= 0)
        close(fd);
}
