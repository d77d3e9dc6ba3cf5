// The Table class (class 10, "QV_CLASS_Table"): replicated tables of text
// records. A table object holds records of FldSize (1 to 32) text fields,
// each with a record ID; local requests add, delete, modify, sort and query
// them, changes are reported to the host as event 39, and the same-named
// tables of the nearest members of the associated group (GroupNearPeers,
// 8 at most) pull each other's records and modifications (replication).
// A table may have a writer, the group's master (notice 3): local add,
// delete and modify requests of any other node are refused with 13.
//
// The writer rule holds for local requests only: records and modifications
// received from any near member are applied, so every near member can add,
// change or delete records of a table. A page that needs a closed table
// keeps its group closed. Without a writer two nodes may give out the same
// record ID at once; the later one then overwrites the other's record at
// the peers (lost data), so tables that several nodes add to should have a
// writer.
//
// File mode (object option 0x02): each record names a file of a URL cache
// (fields 0 URL, 1 local path, 2 size, 3 time, 4 digest, 5 status); local
// adds and modifies read the file's details from the cache. A node fetches
// the files of records it lacks from a peer that has them, through a pair
// of internal File objects (CQVClassTableFile), one download started per
// run of the fetch work and at most two uploads at once; a record's file
// is served only when its size and digest fields match the cached file.
//
// Files:
//   CQVClassTable.cpp       entries, IQVClass callbacks, record store, key
//                           hash, conditions, events and query answers
//   CQVClassTableReq.cpp    requests 32 to 38 (text and structure forms)
//   CQVClassTableRepl.cpp   replication: peers, messages 0 to 7, pulls,
//                           applying data, retries and timers
//   CQVClassTableFetch.cpp  record files, the table's side: cache checks,
//                           done counters, fetch scheduling, messages 8
//                           and 9, transfer start, status and release
//   CQVClassTableFile.cpp   the internal File objects and their events
//
// Threads and locks: every operation runs on the node's dispatch thread (or
// a host thread inside an IQVNode object call) with the node lock held. The
// class has no lock and no thread; its buffer, parser and work string are
// shared by all entries and never re-entered.
#pragma once
#include <cstdint>
#include <unordered_map>

#include "CQVClassBase.h"
#include "CQVClassTableFile.h"
#include "CQVClassText.h"
#include "CQVList.h"
#include "CQVStrBuf.h"
#include "CQVStrHash.h"
#include "CQVUnitPool.h"
#include "IQVClass.h"

// Requests and events of table objects.
inline constexpr uint32_t QV_TREQ_OPEN = 32;
inline constexpr uint32_t QV_TREQ_CONTROL = 33;
inline constexpr uint32_t QV_TREQ_SORT = 34;
inline constexpr uint32_t QV_TREQ_ADD = 35;
inline constexpr uint32_t QV_TREQ_DELETE = 36;
inline constexpr uint32_t QV_TREQ_MODIFY = 37;
inline constexpr uint32_t QV_TREQ_QUERY = 38;
inline constexpr uint32_t QV_TEV_RECORD = 39;

// Table messages (the method of a message on the table object).
enum : uint32_t {
    QV_TMSG_QUERY = 0,
    QV_TMSG_REPORT = 1,
    QV_TMSG_RECREQUEST = 2,
    QV_TMSG_RECDATA = 3,
    QV_TMSG_MDFREQUEST = 4,
    QV_TMSG_MDFDATA = 5,
    QV_TMSG_CHKREQUEST = 6,
    QV_TMSG_CHKREPLY = 7,
    QV_TMSG_FILEREQUEST = 8,
    QV_TMSG_FILEREPLY = 9,
    QV_TMSG_COUNT = 10,
};

// Object option bit: file mode.
inline constexpr uint32_t QV_TABLEO_FILE = 0x02;

// OnDisp bits of a table object.
enum : uint32_t {
    QV_TDISP_PEERS = 0x01,
    QV_TDISP_SERVE = 0x02,
    QV_TDISP_QUERY = 0x04,
    QV_TDISP_EVENTS = 0x08,
    QV_TDISP_QUERYALL = 0x10,
    QV_TDISP_REPORTALL = 0x20,
    QV_TDISP_PULL = 0x40,
    QV_TDISP_FILES = 0x80,
};

// Record flags.
inline constexpr uint32_t QV_TRECF_DIGEST = 0x01;
inline constexpr uint32_t QV_TRECF_QUEUED = 0x02;
inline constexpr uint32_t QV_TRECF_DELETED = 0x08;

// Peer state bits.
enum : uint32_t {
    QV_TPEER_EXHAUSTED = 0x01,
    QV_TPEER_NOSOURCE = 0x02,
    QV_TPEER_SERVEREC = 0x04,
    QV_TPEER_ASKREC = 0x08,
    QV_TPEER_SERVEMDF = 0x10,
    QV_TPEER_ASKMDF = 0x20,
    QV_TPEER_SERVECHK = 0x40,
    QV_TPEER_UPLOAD = 0x100,   // a file goes to it
    QV_TPEER_DOWNLOAD = 0x200, // a file comes from it
};

struct QVTableMdf {
    uint32_t id;
    uint32_t mask; // 0: the record was deleted
};

struct QVTableRecord {
    QVListLink linkHash;  // key hash bucket
    QVListLink linkEvent; // the entry's event queue
    uint8_t digest[32];
    uint32_t eventBits; // fields changed since the last event
    QVTableMdf* mdfs;
    uint16_t mdfCap;
    uint16_t mdfCount;
    uint32_t flags;
    uint32_t recId;
    uint32_t pos;      // position in the record array
    CQVStrBuf* fields; // FldSize texts
};

struct QVTableQueryItem {
    QVListLink link;
    uint32_t seq;
    uint32_t pos;
    uint32_t mask;
    uint32_t recId;
    uint32_t handle;
};

// One replication peer of a table.
struct QVTablePeer {
    QVListLink link; // the entry's peer list, ascending load
    uint32_t peer = 0;
    uint32_t state = 0;
    uint32_t disp = 0;  // messages received and not yet served, 1 << code
    uint32_t retry = 0; // messages to send again, 1 << code
    uint32_t timer = 0; // 0x02: send it a Query at the next tick
    uint32_t load = 0, recIdDone = 0, mdfIdDone = 0, fileRecDone = 0, fileMdfDone = 0;
    uint32_t recReqStart = 0, recReqCount = 0; // asked of this node
    uint32_t recAskStart = 0, recAskCount = 0; // asked of it; after a reply the items taken
    uint32_t mdfReqStart = 0, mdfReqCount = 0;
    uint32_t mdfAskStart = 0, mdfAskCount = 0;
    uint32_t chkReqStart = 0, chkReqCount = 0;
    uint32_t chkAskStart = 0, chkAskCount = 0;
    uint32_t askTime = 0; // second at which the outstanding request went out
    // File mode: the internal File object shared with this peer and the
    // transfer in progress with it.
    CQVStrBuf fileObjName;
    CQVStrBuf fileNameIn; // the name of its FileReply, until served
    uint32_t fileRecId = 0, fileMdfId = 0;
    uint32_t fileTimeout = 0; // seconds since the start, while timer bit 0x01 is set
    uint32_t fileWait = 0;    // 1: the download's get waits for the pair's sync
};

class CQVClassTable final : public CQVClassBase<> {
public:
    static constexpr uint32_t kBufSize = 32768;
    static constexpr uint32_t kMsgMax = 24575; // largest table message
    static constexpr uint32_t kHeader = 28;    // counter header of every message
    static constexpr uint32_t kMaxItems = 64;  // data items per pull
    static constexpr uint32_t kValSize = 512;  // Value fields of the structure forms
    static constexpr uint32_t kFieldMax = 32;
    static constexpr uint32_t kNearPeers = 8;
    static constexpr uint32_t kPeerMax = 16;
    static constexpr uint32_t kNoPos = 0xFFFFFFFF; // "no record" position
    static constexpr uint32_t kPosMax = 65535;     // record array positions
    static constexpr uint32_t kTextMax = 16384;    // total texts of one record
    static constexpr uint32_t kAskTimeout = 30;    // seconds an unanswered pull waits

    struct Entry {
        uint32_t state = 0; // 0 free, 2 added, 1 open
        uint32_t object = 0;
        uint32_t group = 0;
        uint32_t options = 0;
        uint32_t writer = 0;
        uint32_t load = 0;
        QVTablePeer* peers[kPeerMax] = {}; // ascending load, peerCount used
        uint32_t peerCount = 0;
        CQVList queries; // QVTableQueryItem waiting for their answer
        uint32_t maxRec = 0;
        uint32_t fldSize = 0;
        uint32_t replMask = 0xFFFFFFFF;
        uint32_t keyField = 0xFFFFFFFF;
        uint32_t recIdTop = 0, recIdDone = 0, fileRecDone = 0;
        uint32_t mdfIdTop = 0, mdfIdDone = 0, fileMdfDone = 0;
        QVTableRecord** recs = nullptr;
        uint32_t recCap = 0;
        uint32_t recCount = 0;
        uint32_t live = 0; // records not deleted
        CQVStrHash hash;
        CQVList events;
        std::unordered_map<uint32_t, QVTableRecord*> mdfIndex; // modification ID -> record
        CQVStrBuf cache;                                       // file mode: the URL cache's name
    };

    CQVClassTable() = default;
    ~CQVClassTable() override;
    CQVClassTable(const CQVClassTable&) = delete;
    CQVClassTable& operator=(const CQVClassTable&) = delete;

    // ---- IQVClass ----
    // IQVClass.
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_PEERS;
    uint32_t OnDisp(uint32_t privIndex, uint32_t flags) override;
    void OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag) override;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_Table"; }

    // ---- inspection (tests) ----
    const Entry* EntryAt(uint32_t index) { return m_entries.AtIndex(index); }
    // The record of that ID, or null.
    const QVTableRecord* RecordOf(uint32_t index, uint32_t recId);
    const QVTablePeer* PeerOf(uint32_t index, uint32_t peer);

    // Condition operators 0 to 8 on one text (3 never matches).
    static bool CondMatch(uint32_t op, const char* text, uint32_t textLen, const char* value,
                          uint32_t valueLen);

    // ---- record files (CQVClassTableFile.cpp) ----
    // 1 when the URL cache holds the URL's file and it matches the size and
    // digest texts; both must be given, so a bare URL never matches.
    int FileCheck(Entry* e, const char* url, const char* digest, const char* size);
    // The cached file's path, size ("%u"), time text and Base64 digest.
    int FileInfo(Entry* e, const char* url, CQVStrBuf* path, CQVStrBuf* size, CQVStrBuf* time,
                 CQVStrBuf* digest);
    // A peer asks for the file of record recId (URL url) through the
    // internal object shared with it: 0 accepted (the local path in *path),
    // else the refusal (6, 13, 14, 18, 7, 5).
    int FileGetStart(uint32_t privIndex, uint32_t recId, const char* url, uint32_t peer,
                     CQVStrBuf* path);
    // The status of a transfer as the table counts it: 3 with ReqSize 0 or
    // short of ReqSize becomes 4, 1 stays 1, others become 2.
    static uint32_t FileStatusOf(uint32_t status, uint32_t reqSize, uint32_t curSize);
    // Splits a peer path "recId:URL"; 0 without ':' or a decimal record ID.
    static int FilePeerPathSplit(const char* peerPath, uint32_t* recId, const char** url);
    // 1 when a URL from a peer gives a safe local name in the cache: the
    // text after the last '/' or '\\' is not empty, ".", ".." or the
    // cache's index file.
    static int FileUrlSafe(const char* url);
    // Events of the internal File objects (CQVClassTableFile): a debug
    // line, the pair's sync with the peer, a transfer's status (3 done, 4
    // failed, 1 started, 2 running) and the reply of a get (1 when the
    // transfer runs on).
    void FileDebug(uint32_t privIndex, const char* text);
    void FileSync(uint32_t privIndex, uint32_t peer, uint32_t action);
    void FileStatus(uint32_t privIndex, const char* url, uint32_t status, uint32_t peer);
    int FileReply(uint32_t privIndex, const char* url, uint32_t peer, int32_t error);
    CQVClassTableFile* FileService() { return &m_file; }

private:
    // ---- entries and records (CQVClassTable.cpp) ----
    Entry* EntryOf(uint32_t index);
    uint32_t IndexOf(const Entry* e) const { return qvHandleIndex(m_entries.HandleOf(e)); }
    void EntryEmpty(Entry* e);
    QVTableRecord* RecNew(Entry* e);
    void RecFree(QVTableRecord* r);
    uint32_t RecFind(Entry* e, uint32_t recId);
    QVTableRecord* RecById(Entry* e, uint32_t recId);
    int RecRoom(Entry* e);
    int RecAppend(Entry* e, QVTableRecord* r);
    int RecInsert(Entry* e, QVTableRecord* r);
    void RecIdDoneAdvance(Entry* e);
    void MdfIdDoneAdvance(Entry* e);
    int MdfHold(Entry* e, QVTableRecord* r, uint32_t id, uint32_t mask);
    int MdfAdd(Entry* e, QVTableRecord* r, uint32_t mask);
    void RecSetField(Entry* e, QVTableRecord* r, uint32_t field, const char* text);
    void RecDelete(Entry* e, QVTableRecord* r);
    void KeyAdd(Entry* e, QVTableRecord* r);
    void KeyRemove(Entry* e, QVTableRecord* r);
    int KeyRebuild(Entry* e, uint32_t field);
    uint32_t RecMatch(Entry* e, uint32_t start, uint32_t op, uint32_t field, const char* value);
    const uint8_t* RecDigest(Entry* e, QVTableRecord* r);
    void EventQueue(Entry* e, QVTableRecord* r, uint32_t bits);
    void EventPost(Entry* e, QVTableRecord* r);
    uint32_t NextLiveId(Entry* e, uint32_t pos);
    void DebugLine(Entry* e, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void QueryDrop(Entry* e);
    int QueryAnswer(Entry* e);
    void QueryEmpty(Entry* e, uint32_t handle);

    // ---- requests (CQVClassTableReq.cpp) ----
    struct Cond {
        uint32_t op = 0xFFFFFFFF;
        uint32_t field = 0xFFFFFFFF;
        char value[kValSize] = {};
        bool Applies() const { return op < 9 && field < kFieldMax; }
    };
    struct Values {
        uint32_t n = 0;
        uint32_t ids[kFieldMax];
        CQVStrBuf texts[kFieldMax];
    };
    int ReqOpen(Entry* e, const void* data, uint32_t size);
    // Requests 33 and 34: two u32, or the texts of keys first and second
    // (second may be missing when not needed). QV_OK or the error.
    int ReadPair(const void* data, uint32_t size, const char* first, const char* second,
                 bool secondNeeded, uint32_t pair[2]);
    int ReqControl(Entry* e, const void* data, uint32_t size);
    int ReqSort(Entry* e, const void* data, uint32_t size);
    int ReqAdd(Entry* e, const void* data, uint32_t size);
    // RecID, RecSize and the condition of requests 36 and 38: their text,
    // or the fixed {u32, u32, condition} the data starts with. QV_OK or
    // the error.
    int ReadRange(const void* data, uint32_t size, uint32_t* recId, uint32_t* recSize, Cond* cond);
    int ReqDelete(Entry* e, const void* data, uint32_t size);
    int ReqModify(Entry* e, const void* data, uint32_t size);
    int ReqQuery(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int TextCond(Cond* cond);
    int TextValues(Entry* e, Values* values);
    int BinValues(Entry* e, const uint8_t* in, uint32_t n, Values* values);
    int CondCheck(Entry* e, const Cond& cond);
    int NotWriter(const Entry* e) const;
    int TextFits(Entry* e, const QVTableRecord* r, const Values& values);
    int AddFile(Entry* e, QVTableRecord* r, const Values& values, uint32_t* bits);
    int ModifyFile(Entry* e, QVTableRecord* r, const Values& values, uint32_t* changed);
    int CacheFill(Entry* e, QVTableRecord* r, const char* url, uint32_t* changed);
    // What the URL cache knows of a URL's file, with its size and SHA-256
    // as texts.
    struct CacheFile {
        char local[256] = "";
        char time[64] = "";
        uint64_t size = 0;
        uint8_t sha[32] = {};
        char sizeText[24] = "";
        char digest[64] = "";
    };
    // true when the cache knows the URL's file.
    static bool CacheLookup(const Entry* e, const char* url, CacheFile* out);

    // ---- record files (CQVClassTableFetch.cpp) ----
    int FileDownloading(Entry* e, uint32_t recId);
    uint32_t FileCheckRecord(Entry* e, QVTableRecord* r);
    int FileReady(Entry* e, QVTableRecord* r);
    void FileDoneAdvance(Entry* e);
    QVTablePeer* FileSource(Entry* e, uint32_t id, bool rec);
    void FileNoSource(Entry* e, const char* helper);
    void FileStart(Entry* e, QVTablePeer* p, uint32_t recId, uint32_t mdfId);
    int FileGetNow(Entry* e, QVTablePeer* p, const char* helper);
    void FileFetchRecs(Entry* e);
    void FileFetchMdfs(Entry* e);
    void FileClean(Entry* e);
    void FileFetch(Entry* e);
    void FileRelease(Entry* e, QVTablePeer* p, uint32_t timeout);
    void FileTimer(Entry* e, QVTablePeer* p);
    void FilePeerGone(Entry* e, QVTablePeer* p);
    void FileLocalRefresh(Entry* e, QVTableRecord* r, QVTablePeer* p);
    int SendFileReply(Entry* e, QVTablePeer* p);
    int FileReplyTake(QVTablePeer* p, const uint8_t* data, uint32_t size);
    void ServeFileRequest(Entry* e, QVTablePeer* p);
    void ServeFileReply(Entry* e, QVTablePeer* p);

    // ---- replication (CQVClassTableRepl.cpp) ----
    QVTablePeer* PeerFind(Entry* e, uint32_t peer);
    void PeerPlace(Entry* e, QVTablePeer* p);
    void PeersRefresh(Entry* e);
    void PeerDelete(Entry* e, uint32_t slot);
    uint32_t HeaderPut(Entry* e, uint8_t* out);
    int SendMsg(Entry* e, QVTablePeer* p, uint32_t code, const void* data, uint32_t size);
    int SendSimple(Entry* e, QVTablePeer* p, uint32_t code);
    int SendRange(Entry* e, QVTablePeer* p, uint32_t code, uint32_t start, uint32_t count);
    int SendRecData(Entry* e, QVTablePeer* p);
    int SendMdfData(Entry* e, QVTablePeer* p);
    int SendChkReply(Entry* e, QVTablePeer* p);
    uint32_t ItemPut(Entry* e, QVTableRecord* r, uint32_t mask, const QVTableMdf* mdfs,
                     uint32_t mdfCount, uint8_t* out, uint32_t room);
    int SendCode(Entry* e, QVTablePeer* p, uint32_t code);
    void QueryAll(Entry* e);
    void ReportAll(Entry* e);
    void Receive(Entry* e, uint32_t code, const uint8_t* data, uint32_t size, uint32_t sender);
    int HeaderApply(Entry* e, QVTablePeer* p, const uint8_t* data);
    uint32_t DataApply(Entry* e, uint32_t code, const uint8_t* data, uint32_t size);
    int ItemApply(Entry* e, uint32_t code, uint32_t recId, uint32_t mask, const uint8_t* mods,
                  uint32_t modCount, const char* const* texts);
    void ChkReplyCheck(Entry* e, QVTablePeer* p, const uint8_t* data, uint32_t size);
    void Serve(Entry* e);
    void ServePeer(Entry* e, QVTablePeer* p);
    void RecRequestDispatch(Entry* e, QVTablePeer* preferred);
    void MdfRequestDispatch(Entry* e, QVTablePeer* preferred);
    void RetryPeer(Entry* e, QVTablePeer* p);

    uint32_t m_uSelfPeer = 0;
    // Entries by private index; a freed entry is handed out again last.
    CQVUnitPool<Entry> m_entries;
    CQVList m_freeItems; // QVTableQueryItem for reuse
    uint32_t m_uQuerySeq = 0;
    uint32_t m_uFileTables = 0;
    uint32_t m_uNow = 0;
    uint8_t* m_pBuf = nullptr;
    CQVReqText m_req;         // the request reader
    CQVClassTableFile m_file; // record files of file-mode tables
};
