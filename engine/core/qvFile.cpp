/*
 * Wraps the OS file layer in calls that check their arguments and report through plain integers,
 * so callers see neither exceptions from a listing nor OS types. A folder walk goes through
 * qvDirOpen, repeated qvDirNext calls and qvDirClose, with the QVDir holding a snapshot and a
 * position. The read and write calls take *len as the size wanted and change it to the size done
 * only on success. Hashing streams a file in chunks, and the folder lookups pass back a path only
 * if it fits whole.
 */
#include "qvFile.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <mbedtls/sha256.h>

#include "qvOsFile.h"
#include "qvOsPath.h"
#include "qvUtil.h"

// The listing is taken whole at open ("." and ".." first); qvDirNext walks it.
struct QVDir {
    std::vector<QVOsFolderEntry> entries;
    // Index of the entry that the next qvDirNext call hands out; the walk is over once it reaches
    // entries.size().
    size_t next = 0;
};

namespace {

constexpr size_t kHashChunk = 64 * 1024;

int CopyText(const std::string& text, char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    // One byte is kept for the NUL: "hello" into a buffer of 4 becomes "hel". The cut counts
    // bytes, so it can fall inside a multi-byte UTF-8 character.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return 1;
}

// A folder path for a caller: refused, not cut, when it does not fit.
int CopyFolder(const std::string& folder, char* buf, uint32_t size)
{
    // Strictly less, because the NUL needs a byte as well; a size of 0 therefore fails here too.
    return folder.size() < size ? CopyText(folder, buf, size) : 0;
}

bool IsFolder(const char* path)
{
    QVOsFileInfo info;
    return path != nullptr && qvOsFileInfo(path, info) && info.bFolder;
}

} // namespace

int qvDirCreate(const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    return qvOsFolderCreate(path) ? 1 : 0;
}

QVDir* qvDirOpen(const char* path)
{
    if (!IsFolder(path))
        return nullptr;
    QVDir* dir = new (std::nothrow) QVDir;
    if (dir == nullptr)
        return nullptr;
    bool listed = false;
    // Running out of memory while the list grows is turned into a failed listing, so the
    // half-filled QVDir is freed below and no exception reaches the caller.
    try {
        listed = qvOsFolderList(path, dir->entries);
    } catch (const std::bad_alloc&) {
        listed = false;
    }
    if (!listed) {
        delete dir;
        return nullptr;
    }
    return dir;
}

int qvDirNext(QVDir* dir, int* isFile, uint64_t* size, char* name, uint32_t nameSize, char* time,
              uint32_t timeSize)
{
    if (dir == nullptr || dir->next >= dir->entries.size())
        return 0;
    // The position moves on before the time is formatted, so a call that fails on a short time
    // buffer has still used up its entry, and none of the later outputs are set.
    const QVOsFolderEntry& entry = dir->entries[dir->next++];
    if (time != nullptr && qvTimeTextAt(time_t(entry.info.iModTime), time, timeSize) == 0)
        return 0;
    if (isFile != nullptr)
        *isFile = entry.info.bFolder ? 0 : 1;
    if (size != nullptr)
        *size = entry.info.uSize;
    if (name != nullptr)
        CopyText(entry.strName, name, nameSize);
    return 1;
}

void qvDirClose(QVDir* dir)
{
    delete dir;
}

int qvFileInfo(const char* path, uint64_t* size, char* time, uint32_t timeSize)
{
    QVOsFileInfo info;
    if (path == nullptr || !qvOsFileInfo(path, info) || info.bFolder)
        return 0;
    if (time != nullptr && qvTimeTextAt(time_t(info.iModTime), time, timeSize) == 0)
        return 0;
    if (size != nullptr)
        *size = info.uSize;
    return 1;
}

int qvFileRead(const char* path, void* buf, uint32_t* len, int64_t offset)
{
    if (path == nullptr || len == nullptr || (buf == nullptr && *len != 0) || offset < 0)
        return 0;
    int64_t got = qvOsFileRead(path, uint64_t(offset), buf, *len);
    if (got < 0)
        return 0;
    *len = uint32_t(got);
    return 1;
}

int qvFileWriteEx(const char* path, const void* data, uint32_t* len, int64_t offset, uint32_t flags)
{
    // -1 is the one negative offset let through; it asks for the file to be created or truncated.
    if (path == nullptr || len == nullptr || (data == nullptr && *len != 0) || offset < -1)
        return 0;
    // 0600 gives access to the owner alone. The mode matters when the file is created.
    mode_t mode = (flags & QV_FILE_PRIVATE) != 0 ? 0600 : 0666;
    int64_t written = qvOsFileWrite(path, offset, data, *len, mode);
    if (written <= 0)
        return 0;
    *len = uint32_t(written);
    return 1;
}

int qvFileWrite(const char* path, const void* data, uint32_t* len, int64_t offset)
{
    return qvFileWriteEx(path, data, len, offset, 0);
}

int qvFileCopy(const char* src, const char* dst, int failIfExists)
{
    if (src == nullptr || dst == nullptr)
        return 0;
    return qvOsFileCopy(src, dst, failIfExists != 0) ? 1 : 0;
}

int qvFileMove(const char* src, const char* dst)
{
    if (src == nullptr || dst == nullptr)
        return 0;
    return qvOsFileMove(src, dst) ? 1 : 0;
}

void qvFileDelete(const char* path)
{
    if (path != nullptr)
        qvOsFileDelete(path);
}

int64_t qvFileHash(const char* path, uint8_t* out, uint32_t outSize)
{
    // A SHA-256 digest takes 32 bytes, hence the least size of out.
    if (path == nullptr || out == nullptr || outSize < 32 || IsFolder(path))
        return -1;
    mbedtls_sha256_context ctx;
    // Initialised before the chain of steps, so the free below is valid whichever step stops it.
    mbedtls_sha256_init(&ctx);
    uint64_t total = 0;
    // The steps run in order and the first failure skips the rest; the digest is written to out
    // only by the last one. The 0 selects SHA-256 rather than SHA-224.
    bool ok = mbedtls_sha256_starts_ret(&ctx, 0) == 0 &&
        qvOsFileReadChunks(
                  path, kHashChunk,
                  [&ctx](const void* data, size_t size) {
                      // A false result tells the reader that hashing this chunk failed.
                      return mbedtls_sha256_update_ret(
                                 &ctx, static_cast<const unsigned char*>(data), size) == 0;
                  },
                  &total) &&
        mbedtls_sha256_finish_ret(&ctx, out) == 0;
    mbedtls_sha256_free(&ctx);
    // Failure is -1 because 0 is a valid size, that of an empty file.
    return ok ? int64_t(total) : -1;
}

int qvProfileDownloads(char* buf, uint32_t size)
{
    std::string folder;
    if (buf == nullptr || size == 0 || !qvOsFolderDownloads(folder) ||
        !qvOsFolderCreate(folder.c_str()))
        return 0;
    return CopyFolder(folder, buf, size);
}

int qvDefHome(char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    std::string folder;
    // The first folder that can be used decides the result: if its path does not fit buf the call
    // returns 0 and tries no later choice.
    if (qvOsFolderDocuments(folder) && qvOsFolderCreate(folder.c_str()))
        return CopyFolder(folder, buf, size);
    // Unlike Documents, the home folder is only checked for, not created.
    if (qvOsFolderHome(folder) && IsFolder(folder.c_str()))
        return CopyFolder(folder, buf, size);
    if (qvOsUserTempFolder("quovanta-home", folder))
        return CopyFolder(folder, buf, size);
    return 0;
}
