// The URL file cache. A page keeps files it fetched under names derived from
// their URLs and finds them again later, in this or another process: a named
// cache is a folder with an index file "index.dat" that maps each URL to a
// local file and the SHA-256 of its content.
//
// index.dat is a sequence of 544-byte records (QVCacheRecord), record i at
// offset 544 * i; an empty URL marks a free record; a partial record at the
// end of the file is ignored. URLs compare without regard to case.
//
// Threads and locks: CQVCacheList (one per process) serialises every cache
// operation under its list lock. Across processes each cache folder has a
// named mutex "_QV_CACHE_<64 hex digits>" (SHA-256 of the folder), taken
// after the list lock around every access to the index file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CQVList.h"
#include "CQVStrBuf.h"
#include "CQVStrHash.h"
#include "qvOsFile.h"
#include "qvOsLock.h"
#include "qvOsNamedMutex.h"

struct QVCacheRecord {
    char url[256];    // NUL-terminated; empty = free record
    char path[256];   // local path of the cached file, NUL-terminated
    uint8_t hash[32]; // SHA-256 of the file when it was last added
};
static_assert(sizeof(QVCacheRecord) == 544, "index.dat record size");

// One cache folder. Not thread-safe: CQVCacheList serialises its use.
class CQVCache {
public:
    static constexpr uint32_t kChunkRecords = 64;
    static constexpr uint32_t kMaxCounter = 1023;

    CQVCache() = default;
    CQVCache(const CQVCache&) = delete;
    CQVCache& operator=(const CQVCache&) = delete;

    // Sets the folder, which must exist (it is not created). An empty folder
    // changes nothing; a cache with a folder keeps it unless replace is set.
    // `opened`, when given, is the folder as the caller opened and checked
    // it (a page's folder opened through the sandbox): it is the one held,
    // and the path must still lead to it.
    int SetDir(const char* dir, int replace, const CQVOsFolder* opened = nullptr);
    // Adds or refreshes a URL. source (optional) is copied to the local
    // file unless it already lies inside the cache folder ("in place").
    // time (optional) is compared with the file's time text. localOut gets
    // the local path (256 bytes); *exists (optional) is 1 when the entry was
    // already there and unchanged.
    int Add(const char* url, const char* source, const char* time, char* localOut, int* exists);
    // Removes the URL's local file and frees its record.
    int Delete(const char* url);
    // Information on a cached URL whose file exists; the digest is computed
    // from the file now. localOut (256 bytes) and sha (32 bytes) are optional.
    int GetInfo(const char* url, char* localOut, uint64_t* size, char* timeOut, uint8_t* sha);

    const char* Dir() const { return m_dir.Str(); }

private:
    // Record index of the URL or -1; *freeIndex the first free record or -1;
    // paths (optional) collects every recorded local path.
    int64_t LoadBlock(const char* url, QVCacheRecord* rec, int64_t* freeIndex,
                      std::vector<std::string>* paths);
    int SaveBlock(int64_t index, const QVCacheRecord& rec);
    template <class F>
    int WithRecord(const char* url, F f);
    bool ChooseLocal(const char* url, const std::vector<std::string>& taken, std::string& out);
    // The folder still leads where it led when it was set (and checked by
    // the caller): a link put in its place since is refused.
    bool FolderUnmoved() const;
    // The path, made canonical, lies inside the folder.
    bool Inside(const char* path, std::string* canonical);
    // The canonical path names this cache's index file (any case).
    bool IsIndexFile(const std::string& canonical) const;
    // Inside the folder and not the index: a file the cache may replace or
    // delete.
    bool SafeTarget(const char* path);
    std::string IndexPath() const;
    // A local file in the folder, directly or deeper (a file cached in
    // place in a sub-folder), is reached through the held folder: its
    // sub-folders are opened one at a time without following a link, and
    // the file by its name there (never through a link, written anew).
    // 1 with the file's folder open and its name; 0 for a path in the
    // folder whose sub-folders cannot be so opened (refused); -1 for a path
    // outside the folder as written, which is used by its path.
    int PlaceInFolder(const char* path, CQVOsFolder& folder, std::string& name) const;
    int OpenLocal(const char* path) const;
    // Size, time text (64 bytes) and, when sha is given, the SHA-256 of the
    // local file as opened.
    bool LocalInfo(const char* path, uint64_t* size, char* time, uint8_t* sha) const;
    bool CopyToLocal(const char* source, const char* path) const;
    void DeleteLocal(const char* path) const;

    CQVStrBuf m_dir;
    CQVOsFolder m_folder; // m_dir, held open since SetDir
    std::string m_canonicalDir;
    CQVOsNamedMutex m_mutex;
};

// The named caches of the process.
class CQVCacheList {
public:
    static constexpr uint32_t kBuckets = 256;

    CQVCacheList() = default;
    ~CQVCacheList() { Clean(); }
    CQVCacheList(const CQVCacheList&) = delete;
    CQVCacheList& operator=(const CQVCacheList&) = delete;

    static CQVCacheList& Instance();

    int Init();
    void Clean();
    // An empty folder removes the named cache; a failed SetDir removes it too.
    int SetDir(const char* name, const char* dir, int replace, const CQVOsFolder* opened = nullptr);
    int Add(const char* name, const char* url, const char* source, const char* time, char* localOut,
            int* exists);
    int Delete(const char* name, const char* url);
    int GetInfo(const char* name, const char* url, char* localOut, uint64_t* size, char* timeOut,
                uint8_t* sha);

private:
    struct Entry;
    // A list link that knows its entry.
    struct EntryLink : QVListLink {
        Entry* entry = nullptr;
    };
    struct Entry {
        EntryLink link;     // on m_entries
        EntryLink hashLink; // in m_hash
        CQVStrBuf name;
        CQVCache cache;
    };

    Entry* Find(const char* name);
    void Remove(Entry* entry);

    CQVLock m_lock;
    CQVList m_entries;
    CQVStrHash m_hash;
};

// The process-wide cache list. Every operation answers 1 or 0.
int qvCacheInit();
void qvCacheClean();
int qvCacheSetDir(const char* name, const char* dir, int replace,
                  const CQVOsFolder* opened = nullptr);
int qvCacheAdd(const char* name, const char* url, const char* source, const char* time,
               char* localOut, int* exists);
int qvCacheDelete(const char* name, const char* url);
int qvCacheGetInfo(const char* name, const char* url, char* localOut, uint64_t* size, char* timeOut,
                   uint8_t* sha);
