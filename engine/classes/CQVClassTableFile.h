// The record-file service of the Table class: the internal File objects
// through which file-mode tables move the files their records name. Each
// table and replication peer share at most one pair of File objects of the
// same name, "_QVTABFILE_%X" (made by the serving node, adopted by the
// fetching one), so that the node's object sync joins them. The service is
// the IQVNodeProc of those objects: their events (sync, a peer's get,
// transfer status, debug lines) and the replies of their get requests come
// here, never to the host, and are handed on to the owning table.
//
// Threads and locks: everything runs on the node's dispatch thread with the
// node lock held (the File class calls OnExtRequest and OnReply
// synchronously inside its own ObjExtRequest and ObjReply). The service
// has no lock of its own; its parser and work string are not re-entered.
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "CQVStrBuf.h"
#include "IQVNodeProc.h"

class CQVClassTable;
class IQVClassProc;
class IQVOMLParser;
class IQVString;

// One internal File object.
struct QVTableFileObj {
    QVListLink link; // free or used list
    uint32_t id = 0; // low 16 bits random, high 16 bits the name counter
    uint32_t flags = 0;
    uint32_t object = 0;
    uint32_t table = 0; // the table object
    uint32_t peer = 0;
    CQVStrBuf name;
    uint32_t recId = 0; // record being served or fetched, 0 idle
    CQVStrBuf url;
};

inline constexpr uint32_t QV_TFOBJ_EXISTS = 0x01;
inline constexpr uint32_t QV_TFOBJ_SYNCED = 0x02;

class CQVClassTableFile final : public IQVNodeProc {
public:
    static constexpr uint32_t kPathMax = 255;            // paths and peer paths
    static constexpr uint32_t kNameMax = 19;             // "_QVTABFILE_" and 8 hex digits
    static constexpr uint32_t kObjFlag = 0x10000 | 0x08; // internal; received files truncated

    CQVClassTableFile() = default;
    ~CQVClassTableFile();
    CQVClassTableFile(const CQVClassTableFile&) = delete;
    CQVClassTableFile& operator=(const CQVClassTableFile&) = delete;

    // At the first file-mode table: class services, owning table, text
    // mode; 1, or 0 when memory runs out.
    int Initialize(IQVClassProc* proc, CQVClassTable* table, uint32_t textMode);
    // At the last file-mode table (deleteObjects 1: every internal object
    // is deleted on the node) and at the class's clean-up (0: the node
    // drops its objects itself).
    void Clean(int deleteObjects);
    bool Ready() const { return m_pParser != nullptr; }

    // The name of the object shared by table and peer; a new one
    // ("_QVTABFILE_%X") when `name` is null, else `name`, which must be of
    // that form (it comes from the peer). Null on failure.
    const char* FileObjAdd(uint32_t table, uint32_t peer, const char* name);
    // Detaches the object of table and peer; it is deleted at the next Reap.
    void FileObjDelete(uint32_t table, uint32_t peer);
    // Deletes the detached objects (outside any callback of the node).
    void Reap();
    // Starts fetching the record's file into the URL cache `cache` through
    // the synced, idle object of table and peer; 1 when started, -1 when
    // the URL can have no place in the cache, 0 for other failures.
    int FileGet(uint32_t table, uint32_t peer, uint32_t recId, const char* url, const char* cache);
    // Cancels the object's running transfer; the object becomes idle.
    void FileObjCancel(uint32_t table, uint32_t peer);
    // 1 when the object of table and peer exists and is synced with the peer.
    int FileObjSynced(uint32_t table, uint32_t peer);
    // 1 when `name` has the form of an internal object's name.
    static int NameValid(const char* name);

    // ---- IQVNodeProc ----
    int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                uint32_t param) override;
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t peer) override;

    // ---- inspection (tests) ----
    const QVTableFileObj* ObjOf(uint32_t table, uint32_t peer);

private:
    QVTableFileObj* Find(uint32_t table, uint32_t peer);
    QVTableFileObj* FindObject(uint32_t object);
    QVTableFileObj* Take();
    void Free(QVTableFileObj* o);
    uint32_t NewId();
    int TableIndex(QVTableFileObj* o, uint32_t* privIndex);
    int OnSync(QVTableFileObj* o, uint32_t priv, const void* data, uint32_t size);
    int OnFileRequest(QVTableFileObj* o, uint32_t priv, const void* data, uint32_t size,
                      uint32_t handle);
    int OnFileStatus(QVTableFileObj* o, uint32_t priv, const void* data, uint32_t size);
    int FileRequestCheck(QVTableFileObj* o, const void* data, uint32_t size, uint32_t* recId,
                         CQVStrBuf* url);
    int Answer(QVTableFileObj* o, uint32_t handle, const char* path);
    const char* TextGet(const char* key);

    IQVClassProc* m_pProc = nullptr;
    CQVClassTable* m_pTable = nullptr;
    uint32_t m_uTextMode = 1;
    uint32_t m_uCounter = 0;
    CQVList m_free;
    CQVList m_used;
    QVTableFileObj* m_pAdding = nullptr; // the record whose ObjAdd runs
    IQVOMLParser* m_pParser = nullptr;
    IQVString* m_pWork = nullptr;
};
