/*
 * Keeps local copies of files by URL in named cache folders, each with an index.dat of fixed-size
 * records that hold a URL, a local path and a hash. A call enters through the qvCache functions,
 * and the process-wide list finds the named entry under its lock and hands the work to that
 * entry's cache. For a record operation the cache takes the folder's named mutex, checks that the
 * folder has not moved, scans the index and then reads or writes one record. The list must be
 * initialised, and a folder set for the name, before a file can be added, deleted or queried.
 */
#include "CQVCache.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qvDebug.h"
#include "qvFile.h"
#include "qvOsFile.h"
#include "qvOsPath.h"
#include "qvUtil.h"

namespace {

constexpr char kIndexName[] = "index.dat";
constexpr uint32_t kRecordSize = sizeof(QVCacheRecord);
// Size of the record's url and path fields with the terminator, so the longest text kept is 255
// bytes.
constexpr size_t kFieldSize = 256;
constexpr uint32_t kTimeSize = 64;

// Unlocks the cache's named mutex when the operation ends.
class MutexSection {
public:
    // Locking can fail, so the user must test Locked() before touching the index; the destructor
    // unlocks only what was really locked.
    explicit MutexSection(CQVOsNamedMutex& mutex) : m_mutex(mutex), m_locked(mutex.Lock()) { }
    ~MutexSection()
    {
        if (m_locked)
            m_mutex.Unlock();
    }
    bool Locked() const { return m_locked; }

private:
    CQVOsNamedMutex& m_mutex;
    bool m_locked;
};

// A null out is skipped. Otherwise out must have room for 256 bytes, since up to 255 bytes and the
// terminator are written.
void copyOut(char* out, const char* text)
{
    if (!out)
        return;
    size_t n = std::min(strlen(text), kFieldSize - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// The URL's file name: the text after the last '/' or '\', else after the
// first ':', else the whole URL.
std::string urlFileName(const char* url)
{
    const char* slash = strrchr(url, '/');
    const char* back = strrchr(url, '\\');
    // The separator nearer the end wins: "a/b\c.png" gives "c.png". A URL that ends in a separator
    // gives an empty name, which ChooseLocal refuses, and a query stays part of the name.
    const char* last = std::max(slash, back);
    if (last)
        return last + 1;
    if (const char* colon = strchr(url, ':'))
        return colon + 1;
    return url;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    return dir + QV_OS_PATH_SEP + name;
}

// Closes a descriptor at the end of a scope.
struct FdCloser {
    // Is -1 after a failed open; the destructor hands it to qvOsFdClose even then.
    int fd;
    ~FdCloser() { qvOsFdClose(fd); }
};

} // namespace

// ---- CQVCache ---------------------------------------------------------------

std::string CQVCache::IndexPath() const
{
    return joinPath(m_dir.Str(), kIndexName);
}

// An empty dir, or a folder already set with replace 0, returns 1 and changes nothing.
int CQVCache::SetDir(const char* dir, int replace, const CQVOsFolder* opened)
{
    qvDebugOut("CQVCache::SetDir, lpszDir=%s", dir ? dir : "");
    if (!dir || !*dir)
        return 1;
    if (m_dir.Length() > 0 && !replace)
        return 1;
    // The mutex is named after the folder. The canonical form is hashed when
    // it can be had, so that two spellings of one folder share one mutex.
    std::string canonical;
    if (!qvOsPathCanonical(dir, canonical))
        canonical = dir;
    // The 32-byte digest becomes 64 hex digits and a terminator, hence 65. The mutex name so has a
    // fixed length and no path separators, however long the folder's path is.
    uint8_t digest[32];
    char hex[65];
    if (!qvSHA256(canonical.data(), uint32_t(canonical.size()), digest, sizeof(digest)) ||
        !qvHexText(digest, sizeof(digest), hex, sizeof(hex)))
        return 0;
    std::string name = std::string("_QV_CACHE_") + hex;
    m_mutex.Close();
    if (!m_mutex.Open(name.c_str()))
        return 0;
    QVOsFileInfo info;
    if (!qvOsFileInfo(dir, info) || !info.bFolder)
        return 0;
    // The folder is held open (the caller's, when given), and only where it
    // really lies counts: the index and the files in it are reached through
    // it.
    CQVOsFolder folder;
    std::string real;
    const bool open = opened ? folder.OpenBelow(*opened, "") : folder.Open(dir);
    // If no canonical form could be had, canonical is dir as written, and the folder is accepted
    // only if that text equals its real path.
    if (!open || !folder.RealPath(real) || real != canonical)
        return 0;
    if (!m_dir.Assign(dir))
        return 0;
    m_folder.Take(folder);
    // Both spellings are kept because records can hold either: ChooseLocal builds paths from
    // m_dir, while a file added in place is recorded by its canonical path.
    m_canonicalDir = canonical;
    qvDebugOut("CQVCache::SetDir 3");
    return 1;
}

// Two tests are needed. The first sees that the folder's name now leads elsewhere; the second sees
// that the held folder itself was moved, even if another folder has taken its old name.
bool CQVCache::FolderUnmoved() const
{
    std::string now;
    std::string real;
    return m_dir.Length() > 0 && qvOsPathCanonical(m_dir.Str(), now) && now == m_canonicalDir &&
        m_folder.RealPath(real) && real == m_canonicalDir;
}

// Returns -1 when the path is not below the cache folder, 0 when it is but has no file name or its
// folder cannot be opened, and 1 with folder and name set. Callers use the plain path only for -1;
// 0 is a failure. With the cache at /c, the path /c/a/f.txt gives below "/a" and name "f.txt".
int CQVCache::PlaceInFolder(const char* path, CQVOsFolder& folder, std::string& name) const
{
    const char* slash = path ? strrchr(path, QV_OS_PATH_SEP) : nullptr;
    if (!slash)
        return -1;
    // The path's folder below the cache folder, as written or canonical.
    const std::string parent(path, size_t(slash - path));
    bool in = false;
    std::string below;
    for (std::string dir : {std::string(m_dir.Str()), m_canonicalDir}) {
        while (dir.size() > 1 && dir.back() == QV_OS_PATH_SEP)
            dir.pop_back();
        const size_t cut = dir == "/" ? 0 : dir.size();
        // The character after the match must be a separator. Otherwise /cache2/f would pass for a
        // file in /cache: its first 6 characters match, but the next is '2'.
        if (dir.empty() || parent.compare(0, cut, dir) != 0 ||
            (parent.size() > cut && parent[cut] != QV_OS_PATH_SEP))
            continue;
        in = true;
        below = parent.substr(cut);
        break;
    }
    if (!in)
        return -1;
    if (!slash[1] || !folder.OpenBelow(m_folder, below.c_str()))
        return 0;
    name = slash + 1;
    return 1;
}

int CQVCache::OpenLocal(const char* path) const
{
    CQVOsFolder folder;
    std::string name;
    const int placed = PlaceInFolder(path, folder, name);
    if (placed < 0)
        return open(path, O_RDONLY | O_CLOEXEC);
    return placed ? folder.OpenRead(name.c_str()) : -1;
}

// Size, time and hash are all taken by the path of the opened descriptor. A null sha skips the
// hash. On failure some outputs may already be written, so Add clears its hash buffer itself.
bool CQVCache::LocalInfo(const char* path, uint64_t* size, char* time, uint8_t* sha) const
{
    FdCloser fd{OpenLocal(path)};
    const std::string opened = qvOsFdPath(fd.fd);
    return fd.fd >= 0 && qvFileInfo(opened.c_str(), size, time, kTimeSize) &&
        (!sha || qvFileHash(opened.c_str(), sha, 32) >= 0);
}

bool CQVCache::CopyToLocal(const char* source, const char* path) const
{
    CQVOsFolder folder;
    std::string name;
    const int placed = PlaceInFolder(path, folder, name);
    if (placed < 0)
        return qvFileCopy(source, path, 0) != 0;
    // The -1 covers both a target that could not be placed and a source that did not open, so one
    // test below serves for both.
    FdCloser fd{placed ? open(source, O_RDONLY | O_CLOEXEC) : -1};
    return fd.fd >= 0 && folder.CopyFile(fd.fd, name.c_str(), false);
}

// Reports no result: Delete clears the record whether or not the file could be removed.
void CQVCache::DeleteLocal(const char* path) const
{
    CQVOsFolder folder;
    std::string name;
    const int placed = PlaceInFolder(path, folder, name);
    if (placed < 0)
        qvFileDelete(path);
    else if (placed)
        folder.DeleteFile(name.c_str());
}

bool CQVCache::Inside(const char* path, std::string* canonical)
{
    std::string real;
    if (!path || m_canonicalDir.empty() || !qvOsPathCanonical(path, real))
        return false;
    const std::string& dir = m_canonicalDir;
    // The path must be longer than the folder's, so the folder itself is not inside. The separator
    // test is waived when the folder already ends in one, as "/" does.
    bool inside = real.size() > dir.size() && real.compare(0, dir.size(), dir) == 0 &&
        (dir.back() == QV_OS_PATH_SEP || real[dir.size()] == QV_OS_PATH_SEP);
    if (inside && canonical)
        *canonical = real;
    return inside;
}

// Expects a canonical path. Case is ignored, so INDEX.DAT counts too, but an index.dat in a
// subfolder does not.
bool CQVCache::IsIndexFile(const std::string& canonical) const
{
    size_t cut = canonical.rfind(QV_OS_PATH_SEP);
    if (cut == std::string::npos || strcasecmp(canonical.c_str() + cut + 1, kIndexName) != 0)
        return false;
    std::string parent = canonical.substr(0, cut);
    std::string dir = m_canonicalDir;
    while (dir.size() > 1 && dir.back() == QV_OS_PATH_SEP)
        dir.pop_back();
    return parent == dir || (parent.empty() && dir == "/");
}

// Also false for a path that has no canonical form, so such a record's file is neither overwritten
// nor deleted.
bool CQVCache::SafeTarget(const char* path)
{
    std::string real;
    return Inside(path, &real) && !IsIndexFile(real);
}

// Returns the position of the URL's record, or -1. On -1, freeIndex is the first empty slot seen,
// if there was one, and paths has the local paths of the records read. On a match the scan stops,
// so both cover only the records before it.
int64_t CQVCache::LoadBlock(const char* url, QVCacheRecord* rec, int64_t* freeIndex,
                            std::vector<std::string>* paths)
{
    qvDebugOut("CQVCache::LoadBlock, lpszURL=%s", url);
    qvDebugOut("CQVCache::LoadBlock, szPath=%s", IndexPath().c_str());
    FdCloser index{m_folder.OpenRead(kIndexName)};
    const std::string path = qvOsFdPath(index.fd);
    *freeIndex = -1;
    if (index.fd < 0)
        return -1;
    std::vector<QVCacheRecord> chunk(kChunkRecords);
    for (int64_t base = 0;; base += kChunkRecords) {
        uint32_t len = kChunkRecords * kRecordSize;
        if (!qvFileRead(path.c_str(), chunk.data(), &len, base * kRecordSize))
            return -1;
        uint32_t count = len / kRecordSize; // a partial record is ignored
        for (uint32_t i = 0; i < count; ++i) {
            QVCacheRecord& r = chunk[i];
            // The bytes come from a file and may lack terminators; without these two lines the
            // compare and the log could read past the fields.
            r.url[kFieldSize - 1] = '\0';
            r.path[kFieldSize - 1] = '\0';
            int64_t index = base + i;
            qvDebugOut("CQVCache::LoadBlock, uInd=%u, szURL=%s", unsigned(index), r.url);
            if (r.url[0] == '\0') {
                if (*freeIndex < 0)
                    *freeIndex = index;
                continue;
            }
            if (strcasecmp(r.url, url) == 0) {
                *rec = r;
                return index;
            }
            if (paths)
                paths->push_back(r.path);
        }
        // A chunk that is not full marks the end of the file.
        if (count < kChunkRecords)
            return -1;
    }
}

// A negative index appends. With 544-byte records, index 3 is written at 1632; appending to a file
// of 1100 bytes gives 1100 / 544 = 2 whole records and so offset 1088.
int CQVCache::SaveBlock(int64_t index, const QVCacheRecord& rec)
{
    qvDebugOut("CQVCache::SaveBlock 0");
    qvDebugOut("CQVCache::SaveBlock 1, szPath=%s", IndexPath().c_str());
    QVOsFileInfo info;
    // Used only for the log line; OpenWrite is called either way.
    bool exists = m_folder.Info(kIndexName, info);
    if (!exists)
        qvDebugOut("CQVCache::SaveBlock 2");
    // Written in place through the held folder; a link or a hard link in
    // the index's place is refused.
    FdCloser file{m_folder.OpenWrite(kIndexName)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0)
        return 0;
    // A new record goes after the last whole one: a partial record left at
    // the end is overwritten, so every record stays on its 544-byte grid.
    int64_t offset =
        index >= 0 ? index * kRecordSize : int64_t(st.st_size) / kRecordSize * kRecordSize;
    // A short write counts as failure.
    int ok = pwrite(file.fd, &rec, kRecordSize, off_t(offset)) == ssize_t(kRecordSize);
    qvDebugOut("CQVCache::SaveBlock 3");
    return ok ? 1 : 0;
}

// Tries the URL's file name first, then the name with [1], [2] and so on before the extension, up
// to kMaxCounter. Taken holds the paths already in the index.
bool CQVCache::ChooseLocal(const char* url, const std::vector<std::string>& taken, std::string& out)
{
    std::string file = urlFileName(url);
    // "." and ".." would name folders, and an empty name comes from a URL that ends in a
    // separator.
    if (file.empty() || file == "." || file == "..")
        return false;
    char name[kFieldSize];
    char ext[kFieldSize];
    if (!qvSplitPath(file.c_str(), nullptr, 0, nullptr, 0, name, sizeof(name), ext, sizeof(ext)))
        return false;
    // The index file's own name is never handed out.
    bool plainAllowed = strcasecmp(file.c_str(), kIndexName) != 0;
    for (uint32_t counter = 0; counter <= kMaxCounter; ++counter) {
        if (counter == 0 && !plainAllowed)
            continue;
        // A path that is too long ends the search, since a higher counter never makes it shorter.
        std::string candidate = counter == 0
            ? joinPath(m_dir.Str(), file)
            : joinPath(m_dir.Str(), std::string(name) + "[" + std::to_string(counter) + "]" + ext);
        // The record keeps the path with its terminator in 256 bytes.
        if (candidate.size() >= kFieldSize)
            return false;
        // Names reserved in the index without a file yet count as taken.
        if (qvOsFileExists(candidate.c_str()) ||
            std::find(taken.begin(), taken.end(), candidate) != taken.end())
            continue;
        out = candidate;
        return true;
    }
    return false;
}

// With a new URL and no source this only reserves a local name: while no file is there the
// record's hash stays zero. Once the file has been written, the next Add finds a different hash,
// saves it and sets exists to 0; the one after that, with the file unchanged and time null, sets
// it to 1.
int CQVCache::Add(const char* url, const char* source, const char* time, char* localOut,
                  int* exists)
{
    qvDebugOut("CQVCache::Add 0, lpszURL=%s", url ? url : "");
    if (!url || !*url || strlen(url) >= kFieldSize || m_dir.Length() == 0)
        return 0;
    MutexSection section(m_mutex);
    if (!section.Locked() || !FolderUnmoved())
        return 0;
    bool hasSource = source && *source;
    std::string sourceInCache;
    // A source already in the cache folder is not copied again.
    bool inPlace = hasSource && Inside(source, &sourceInCache);

    QVCacheRecord rec;
    int64_t freeIndex = -1;
    std::vector<std::string> taken;
    int64_t index = LoadBlock(url, &rec, &freeIndex, &taken);
    if (index < 0) {
        std::string local;
        if (inPlace) {
            // The file is already in the cache: record where it really is
            // (never the index itself).
            if (sourceInCache.size() >= kFieldSize || IsIndexFile(sourceInCache))
                return 0;
            local = sourceInCache;
        } else if (!ChooseLocal(url, taken, local)) {
            return 0;
        }
        // The copy comes before the record is saved, so a failed copy leaves no record behind.
        if (hasSource && !inPlace && !CopyToLocal(source, local.c_str()))
            return 0;
        // Clearing the whole record supplies the terminators, as the two copies below do not write
        // them. Both lengths were checked to be under 256.
        memset(&rec, 0, sizeof(rec));
        memcpy(rec.url, url, strlen(url));
        memcpy(rec.path, local.data(), local.size());
        uint64_t size = 0;
        if (!LocalInfo(local.c_str(), &size, nullptr, rec.hash)) {
            memset(rec.hash, 0, sizeof(rec.hash));
            qvDebugOut("CQVCache::Add 5");
        }
        // When the scan found no empty slot freeIndex is still -1, and the record is appended.
        int result = SaveBlock(freeIndex, rec);
        if (result) {
            copyOut(localOut, rec.path);
            if (exists)
                *exists = 0;
            qvDebugOut("CQVCache::Add 6, lpszPath=%s", rec.path);
        }
        return result;
    }

    if (hasSource && !inPlace) {
        // Only a file inside the cache folder, other than the index, is ever
        // overwritten, whatever the index file says.
        if (!SafeTarget(rec.path) || !CopyToLocal(source, rec.path))
            return 0;
    }
    uint8_t hash[32] = {};
    uint64_t size = 0;
    char fileTime[kTimeSize] = "";
    if (!LocalInfo(rec.path, &size, fileTime, hash)) {
        memset(hash, 0, sizeof(hash));
        qvDebugOut("CQVCache::Add 2");
    }
    // Compared after any copy, so a source with the same content as before can still count as
    // unchanged. A null time is not compared. If only the time differs, the record is saved again
    // with the same hash and exists becomes 0.
    bool unchanged =
        (!time || strcasecmp(time, fileTime) == 0) && memcmp(hash, rec.hash, sizeof(hash)) == 0;
    if (!unchanged) {
        memcpy(rec.hash, hash, sizeof(hash));
        if (!SaveBlock(index, rec))
            return 0;
    }
    if (exists)
        *exists = unchanged ? 1 : 0;
    copyOut(localOut, rec.path);
    qvDebugOut("CQVCache::Add 3, lpszPath=%s", rec.path);
    return 1;
}

// Runs f(index, record) for the URL's record with the index file's mutex
// held; 0 for an empty URL, no folder, a failing mutex or no record.
template <class F>
int CQVCache::WithRecord(const char* url, F f)
{
    if (!url || !*url || m_dir.Length() == 0)
        return 0;
    MutexSection section(m_mutex);
    if (!section.Locked() || !FolderUnmoved())
        return 0;
    QVCacheRecord rec;
    int64_t freeIndex = -1;
    int64_t index = LoadBlock(url, &rec, &freeIndex, nullptr);
    return index < 0 ? 0 : f(index, rec);
}

int CQVCache::Delete(const char* url)
{
    qvDebugOut("CQVCache::Delete, URL=%s", url ? url : "");
    return WithRecord(url, [this](int64_t index, const QVCacheRecord& rec) {
        qvDebugOut("CQVCache::Delete, szPath=%s", rec.path);
        // Only a file inside the cache folder, other than the index, is
        // ever deleted.
        if (SafeTarget(rec.path))
            DeleteLocal(rec.path);
        // The slot is zeroed, not cut out, so the other records keep their positions. LoadBlock
        // treats its empty URL as free, and a later Add can fill it.
        QVCacheRecord empty;
        memset(&empty, 0, sizeof(empty));
        return SaveBlock(index, empty);
    });
}

// The local path, size and time are written only on success, but sha is filled directly and may be
// touched by a failed call. timeOut needs 64 bytes, as the whole buffer is copied, and localOut
// needs 256.
int CQVCache::GetInfo(const char* url, char* localOut, uint64_t* size, char* timeOut, uint8_t* sha)
{
    qvDebugOut("CQVCache::GetInfo 0, lpszURL=%s", url ? url : "");
    return WithRecord(url, [&](int64_t, const QVCacheRecord& rec) {
        qvDebugOut("CQVCache::GetInfo 1, szPath=%s", rec.path);
        uint64_t fileSize = 0;
        char fileTime[kTimeSize] = "";
        if (!LocalInfo(rec.path, &fileSize, fileTime, sha))
            return 0;
        if (size)
            *size = fileSize;
        if (timeOut)
            memcpy(timeOut, fileTime, sizeof(fileTime));
        copyOut(localOut, rec.path);
        qvDebugOut("CQVCache::GetInfo 2, szPath=%s", rec.path);
        return 1;
    });
}

// ---- CQVCacheList -----------------------------------------------------------

CQVCacheList& CQVCacheList::Instance()
{
    static CQVCacheList list;
    return list;
}

int CQVCacheList::Init()
{
    CQVAutoLock guard(m_lock);
    // The buckets serve as the sign that the list is ready, so a repeated call succeeds and keeps
    // the entries.
    if (m_hash.buckets)
        return 1;
    return qvHashInit(&m_hash, kBuckets);
}

void CQVCacheList::Clean()
{
    CQVAutoLock guard(m_lock);
    // The entries go before the hash, because Remove still unlinks each one from it. The head is
    // read anew each time, as Remove has just deleted the old one.
    while (m_entries.head)
        Remove(static_cast<EntryLink*>(m_entries.head)->entry);
    qvHashClean(&m_hash);
}

// Call with m_lock held. Different names can share a bucket, so the name is compared along the
// chain.
CQVCacheList::Entry* CQVCacheList::Find(const char* name)
{
    if (!name)
        return nullptr;
    for (QVListLink* l = qvHashFind(&m_hash, name); l; l = l->next) {
        Entry* e = static_cast<EntryLink*>(l)->entry;
        if (e->name.Equal(name))
            return e;
    }
    return nullptr;
}

void CQVCacheList::Remove(Entry* entry)
{
    qvListRemove(&m_entries, &entry->link);
    // The hash needs the entry's name to find its bucket, so this must come before the delete.
    qvHashRemove(&m_hash, &entry->hashLink, entry->name.Str());
    delete entry;
}

// An empty dir removes the name's entry and returns 1, or 0 when there is none. Any other dir
// creates the entry if needed.
int CQVCacheList::SetDir(const char* name, const char* dir, int replace, const CQVOsFolder* opened)
{
    CQVAutoLock guard(m_lock);
    if (!name || !m_hash.buckets)
        return 0;
    Entry* entry = Find(name);
    if (!dir || !*dir) {
        if (!entry)
            return 0;
        Remove(entry);
        return 1;
    }
    if (!entry) {
        entry = new (std::nothrow) Entry;
        if (!entry)
            return 0;
        if (!entry->name.Assign(name)) {
            delete entry;
            return 0;
        }
        // The two links put the entry on the list and in the hash at once; Find and Clean get back
        // from a link to its entry through these pointers.
        entry->link.entry = entry;
        entry->hashLink.entry = entry;
        qvListAppend(&m_entries, &entry->link);
        qvHashAdd(&m_hash, &entry->hashLink, entry->name.Str());
    }
    if (!entry->cache.SetDir(dir, replace, opened)) {
        // A failure drops the entry even if it existed before this call with another folder.
        Remove(entry);
        return 0;
    }
    return 1;
}

int CQVCacheList::Add(const char* name, const char* url, const char* source, const char* time,
                      char* localOut, int* exists)
{
    // The lock is held through the whole file operation, so calls for different names also wait
    // for each other. It is taken before the cache's named mutex.
    CQVAutoLock guard(m_lock);
    Entry* entry = Find(name);
    return entry ? entry->cache.Add(url, source, time, localOut, exists) : 0;
}

int CQVCacheList::Delete(const char* name, const char* url)
{
    CQVAutoLock guard(m_lock);
    Entry* entry = Find(name);
    return entry ? entry->cache.Delete(url) : 0;
}

int CQVCacheList::GetInfo(const char* name, const char* url, char* localOut, uint64_t* size,
                          char* timeOut, uint8_t* sha)
{
    CQVAutoLock guard(m_lock);
    Entry* entry = Find(name);
    return entry ? entry->cache.GetInfo(url, localOut, size, timeOut, sha) : 0;
}

// Must succeed before qvCacheSetDir, which returns 0 while the hash has no buckets.
int qvCacheInit()
{
    return CQVCacheList::Instance().Init();
}

void qvCacheClean()
{
    CQVCacheList::Instance().Clean();
}

int qvCacheSetDir(const char* name, const char* dir, int replace, const CQVOsFolder* opened)
{
    return CQVCacheList::Instance().SetDir(name, dir, replace, opened);
}

int qvCacheAdd(const char* name, const char* url, const char* source, const char* time,
               char* localOut, int* exists)
{
    return CQVCacheList::Instance().Add(name, url, source, time, localOut, exists);
}

int qvCacheDelete(const char* name, const char* url)
{
    return CQVCacheList::Instance().Delete(name, url);
}

int qvCacheGetInfo(const char* name, const char* url, char* localOut, uint64_t* size, char* timeOut,
                   uint8_t* sha)
{
    return CQVCacheList::Instance().GetInfo(name, url, localOut, size, timeOut, sha);
}
