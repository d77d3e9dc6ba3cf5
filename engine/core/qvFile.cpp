#include "qvFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/sha256.h>

#include "qvUtil.h"

struct QVDir {
    std::string path;
    DIR* dir = nullptr;
    int dotsDone = 0; // "." and ".." are reported first, then the rest
};

namespace {

constexpr size_t kChunk = 64 * 1024;

int CopyText(const std::string& text, char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return 1;
}

bool IsFolder(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const uint8_t* data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

// Copies src into a destination that the caller opened; keeps mode and times.
bool CopyContents(int in, int out, const struct stat& st)
{
    uint8_t* buf = static_cast<uint8_t*>(malloc(kChunk));
    if (buf == nullptr)
        return false;
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, kChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(out, buf, size_t(n))) {
            ok = false;
            break;
        }
    }
    free(buf);
    if (!ok)
        return false;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return fchmod(out, st.st_mode & 07777) == 0 && futimens(out, times) == 0;
}

// The user's Documents or Downloads folder: the XDG user folder when it is
// set, else $HOME/<fallback>.
bool UserFolder(const char* xdgKey, const char* fallback, std::string& out)
{
    const char* home = getenv("HOME");
    if (home == nullptr || *home == '\0')
        return false;
    out = std::string(home) + "/" + fallback;
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string file = config && *config ? std::string(config) : std::string(home) + "/.config";
    file += "/user-dirs.dirs";
    FILE* f = fopen(file.c_str(), "re");
    if (f == nullptr)
        return true;
    char line[1024];
    size_t keyLen = strlen(xdgKey);
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, xdgKey, keyLen) != 0 || line[keyLen] != '=' || line[keyLen + 1] != '"')
            continue;
        std::string value(line + keyLen + 2);
        size_t quote = value.find('"');
        if (quote == std::string::npos)
            continue;
        value.resize(quote);
        if (value.compare(0, 6, "$HOME/") == 0)
            value = std::string(home) + value.substr(5);
        if (!value.empty() && value[0] == '/' && value != home && value != std::string(home) + "/")
            out = value;
    }
    fclose(f);
    return true;
}

} // namespace

int qvDirCreate(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    if (mkdir(path, 0777) == 0)
        return 1;
    return errno == EEXIST && IsFolder(path) ? 1 : 0;
}

QVDir* qvDirOpen(const char* path)
{
    if (path == nullptr || !IsFolder(path))
        return nullptr;
    QVDir* dir = new (std::nothrow) QVDir;
    if (dir == nullptr)
        return nullptr;
    dir->path = path;
    dir->dir = opendir(path);
    if (dir->dir == nullptr) {
        delete dir;
        return nullptr;
    }
    return dir;
}

int qvDirNext(QVDir* dir, int* isFile, uint64_t* size, char* name, uint32_t nameSize, char* time,
              uint32_t timeSize)
{
    if (dir == nullptr)
        return 0;
    std::string entry;
    if (dir->dotsDone < 2) {
        entry = dir->dotsDone == 0 ? "." : "..";
        ++dir->dotsDone;
    } else {
        for (;;) {
            errno = 0;
            struct dirent* d = readdir(dir->dir);
            if (d == nullptr)
                return 0;
            if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) {
                entry = d->d_name;
                break;
            }
        }
    }
    struct stat st;
    if (fstatat(dirfd(dir->dir), entry.c_str(), &st, 0) != 0 &&
        fstatat(dirfd(dir->dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        memset(&st, 0, sizeof(st));
    if (time != nullptr && qvTimeTextAt(st.st_mtime, time, timeSize) == 0)
        return 0;
    if (isFile != nullptr)
        *isFile = S_ISDIR(st.st_mode) ? 0 : 1;
    if (size != nullptr)
        *size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    if (name != nullptr)
        CopyText(entry, name, nameSize);
    return 1;
}

void qvDirClose(QVDir* dir)
{
    if (dir == nullptr)
        return;
    if (dir->dir != nullptr)
        closedir(dir->dir);
    delete dir;
}

int qvFileInfo(const char* path, uint64_t* size, char* time, uint32_t timeSize)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    if (time != nullptr && qvTimeTextAt(st.st_mtime, time, timeSize) == 0)
        return 0;
    if (size != nullptr)
        *size = uint64_t(st.st_size);
    return 1;
}

int qvFileRead(const char* path, void* buf, uint32_t* len, int64_t offset)
{
    if (path == nullptr || len == nullptr || (buf == nullptr && *len != 0) || offset < 0)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t* p = static_cast<uint8_t*>(buf);
    uint32_t done = 0;
    bool ok = true;
    while (done < *len) {
        ssize_t n = pread(fd, p + done, *len - done, off_t(offset) + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        done += uint32_t(n);
    }
    close(fd);
    if (!ok)
        return 0;
    *len = done;
    return 1;
}

int qvFileWriteEx(const char* path, const void* data, uint32_t* len, int64_t offset, uint32_t flags)
{
    if (path == nullptr || len == nullptr || (data == nullptr && *len != 0) || offset < -1)
        return 0;
    bool secret = (flags & QV_FILE_PRIVATE) != 0;
    int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == -1 ? O_TRUNC : 0);
    int fd = open(path, mode, secret ? 0600 : 0666);
    if (fd < 0)
        return 0;
    // A secret file that already existed with a wider mode is narrowed.
    if (secret && fchmod(fd, 0600) != 0) {
        close(fd);
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    off_t at = offset == -1 ? 0 : off_t(offset);
    while (done < *len) {
        ssize_t n = pwrite(fd, p + done, *len - done, at + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += uint32_t(n);
    }
    close(fd);
    *len = done;
    return done > 0 ? 1 : 0;
}

int qvFileWrite(const char* path, const void* data, uint32_t* len, int64_t offset)
{
    return qvFileWriteEx(path, data, len, offset, 0);
}

int qvFileCopy(const char* src, const char* dst, int failIfExists)
{
    if (src == nullptr || dst == nullptr)
        return 0;
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return 0;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return 0;
    }
    int out = open(dst, O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : 0), 0600);
    if (out < 0) {
        close(in);
        return 0;
    }
    // Copying a file onto itself would truncate it before reading it.
    struct stat dstSt;
    bool ok = fstat(out, &dstSt) == 0 && !(dstSt.st_dev == st.st_dev && dstSt.st_ino == st.st_ino) &&
              ftruncate(out, 0) == 0 && CopyContents(in, out, st);
    close(in);
    if (close(out) != 0)
        ok = false;
    if (!ok && !(dstSt.st_dev == st.st_dev && dstSt.st_ino == st.st_ino))
        unlink(dst);
    return ok ? 1 : 0;
}

int qvFileMove(const char* src, const char* dst)
{
    if (src == nullptr || dst == nullptr)
        return 0;
    if (renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0)
        return 1;
    if (errno == EINVAL || errno == ENOSYS) {
        // File systems without the no-replace rename: a hard link never
        // replaces an existing name either.
        if (link(src, dst) == 0)
            return unlink(src) == 0 ? 1 : 0;
        if (errno != EXDEV)
            return 0;
    } else if (errno != EXDEV) {
        return 0;
    }
    // Another file system: copy, then remove the source.
    if (!qvFileCopy(src, dst, 1))
        return 0;
    return unlink(src) == 0 ? 1 : 0;
}

void qvFileDelete(const char* path)
{
    if (path != nullptr)
        unlink(path);
}

int64_t qvFileHash(const char* path, uint8_t* out, uint32_t outSize)
{
    if (path == nullptr || out == nullptr || outSize < 32)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    uint8_t* buf = static_cast<uint8_t*>(malloc(kChunk));
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || buf == nullptr) {
        free(buf);
        close(fd);
        return -1;
    }
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    int64_t total = 0;
    bool ok = mbedtls_sha256_starts_ret(&ctx, 0) == 0;
    while (ok) {
        ssize_t n = read(fd, buf, kChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = mbedtls_sha256_update_ret(&ctx, buf, size_t(n)) == 0;
        total += n;
    }
    ok = ok && mbedtls_sha256_finish_ret(&ctx, out) == 0;
    mbedtls_sha256_free(&ctx);
    free(buf);
    close(fd);
    return ok ? total : -1;
}

int qvProfileDownloads(char* buf, uint32_t size)
{
    std::string folder;
    if (buf == nullptr || size == 0 || !UserFolder("XDG_DOWNLOAD_DIR", "Downloads", folder))
        return 0;
    if (!qvDirCreate(folder.c_str()) || folder.size() >= size)
        return 0;
    return CopyText(folder, buf, size);
}

int qvDefHome(char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    std::string folder;
    if (UserFolder("XDG_DOCUMENTS_DIR", "Documents", folder) && qvDirCreate(folder.c_str()))
        return folder.size() < size ? CopyText(folder, buf, size) : 0;
    const char* home = getenv("HOME");
    if (home != nullptr && *home == '/' && IsFolder(home))
        return strlen(home) < size ? CopyText(home, buf, size) : 0;
    // Neither: a per-user folder under the temporary folder, made private
    // and refused unless it is ours.
    const char* tmp = getenv("TMPDIR");
    folder = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/quovanta-home-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return 0;
    return folder.size() < size ? CopyText(folder, buf, size) : 0;
}
