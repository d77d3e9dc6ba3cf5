// The Share class (class 9, "QV_CLASS_Share"): one object shares one file
// among the peers of a group, in blocks. A peer with the whole file is a
// seed; the others download it block by block from every peer that has
// blocks and serve what they already hold. Progress survives a restart in
// two files beside the target ("<path>.qvshs" holds the data at full size,
// "<path>.qvshi" the block states); a finished download is checked against
// its SHA-256 digest on the digest thread and renamed into place. The path
// comes from a page: when the entry opens, its folder is opened below the
// sandbox's held root, and every file of the entry is reached through that
// folder, never by path, the last component never followed; the data file
// (or the seed's file) and the block-state file are held open while the
// entry runs, and every read, write, digest and rename goes through them,
// so a link swapped in for any part of the path meanwhile leads nowhere.
// A file with another name (a hard link) is never opened for writing: the
// two files are written in place (a resume keeps what they hold), so the
// other name's content would change. While a
// download runs, the file can be offered to the local HTTP server as a
// memory resource that is fed with the bytes present.
//
// Files:
//   CQVClassShare.cpp      class operations, requests, events, OnDisp/OnTimer
//   CQVClassShareFile.cpp  the two files, finish and rework, the HTTP source
//   CQVClassShareHash.h/.cpp  the digest thread (a class of its own)
//   CQVClassSharePeer.cpp  the swarm exchange (peer records, messages 0 and 1)
//
// Threads and locks: every operation runs on the node's dispatch thread (or
// OnRequest on the host's thread) with the node lock held; the class takes
// no lock of its own. The digest thread (CQVClassShareHash) shares only its
// job lists with the class, under its own lock, and reports through
// ExtPostEvent, which comes back as OnExtend on the dispatch thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CQVClassBase.h"
#include "CQVClassShareHash.h"
#include "CQVSandbox.h"
#include "IQVClass.h"

class IQVClassProc;

// Requests and events of the class.
enum : uint32_t {
    QV_SHARE_OPEN = 32,
    QV_SHARE_CLOSE = 33,
    QV_SHARE_INFO = 34,
    QV_SHARE_STATUS = 35,
    QV_SHARE_PEER = 36,
};

class CQVClassShare final : public CQVClassBase<> {
public:
    static constexpr uint32_t kWorkSize = 1048576;
    static constexpr uint32_t kOpenSize = 556;
    static constexpr uint32_t kPeerReqSize = 132;
    static constexpr uint32_t kStateHeader = 168;
    static constexpr uint32_t kNameField = 128;
    static constexpr uint32_t kMaxTransfers = 8;
    static constexpr uint32_t kStallSeconds = 15;
    static constexpr uint32_t kReportSeconds = 15;
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    // Entry states.
    enum : uint32_t {
        kFree = 0,
        kSeedWait = 1,
        kRunning = 2,
        kIdle = 3
    };
    // OnDisp flags.
    enum : uint32_t {
        kDispStart = 1,
        kDispClose = 2,
        kDispWork = 4,
        kDispStatus = 8,
        kDispInfo = 0x10,
        kDispFinish = 0x100,
        kDispRework = 0x200,
    };
    // Block states.
    enum : uint8_t {
        kBlockNone = 0,
        kBlockNeeded = 1,
        kBlockRequested = 2,
        kBlockPresent = 3
    };
    // Peer message methods and commands.
    enum : uint32_t {
        kMsgCommand = 0,
        kMsgData = 1
    };
    enum : uint16_t {
        kCmdRequest = 0,
        kCmdReply = 1,
        kCmdCancel = 2,
        kCmdQuery = 3,
        kCmdReport = 4
    };
    static constexpr uint32_t kDataHeader = 12;
    static constexpr uint32_t kCmdHeader = 16;

    CQVClassShare() = default;
    CQVClassShare(const CQVClassShare&) = delete;
    CQVClassShare& operator=(const CQVClassShare&) = delete;

    // IQVClass.
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_WORK;
    void OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                  uint32_t privIndex) override;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_Share"; }

    // Test views.
    CQVClassShareHash& Hash() { return m_hash; }
    uint32_t EntryState(uint32_t privIndex) const;
    // The block states of an entry (empty: none, every block present).
    std::vector<uint8_t> BlockStates(uint32_t privIndex) const;
    // Records of an entry, and how many download and upload.
    uint32_t PeerCount(uint32_t privIndex) const;
    uint32_t Downloads(uint32_t privIndex) const;
    uint32_t Uploads(uint32_t privIndex) const;
    // Bytes received from one peer by an entry (0 when no record).
    uint32_t ReceivedFrom(uint32_t privIndex, uint32_t peer) const;

    // The text of a block-state run list: "(0-3){3}(4-9){0}".
    static std::string BlockRuns(const uint8_t* states, uint32_t count);

private:
    struct BlockBuf {
        uint32_t refs = 0;
        uint32_t index = 0;
        uint32_t length = 0;
        std::vector<uint8_t> data;
    };
    struct PeerRec {
        uint32_t peer = 0;
        uint16_t upCount = 0;
        uint32_t peerBlockSize = 0;
        uint32_t flags = 0; // 1 uploading, 2 downloading, 4 stale, 8 busy
        uint32_t work = 0;
        uint32_t timed = 0;
        // Upload side.
        uint32_t served = kNone;
        BlockBuf* upBuf = nullptr;
        uint32_t mcast = 0;
        uint32_t cookie = 0;
        uint32_t sendPos = 0;
        uint32_t sentTotal = 0;
        uint32_t delivered = 0; // the data multicast's last delivered total
        // Download side.
        uint32_t requested = kNone;
        BlockBuf* downBuf = nullptr;
        uint32_t recvCookie = 0;
        uint32_t recvPos = 0;
        uint32_t recvTotal = 0;
        uint32_t lastActive = 0;
        std::vector<uint8_t> map;
    };
    enum : uint32_t {
        kUploading = 1,
        kDownloading = 2,
        kStale = 4,
        kBusy = 8
    };
    enum : uint32_t {
        kWorkSave = 2,
        kWorkLoad = 1,
        kWorkSend = 4,
        kWorkUpdate = 8,
        kWorkAccepted = 0x80,
        kWorkRefused = 0x100,
        kWorkQuery = 0x10,
        kWorkReport = 0x20,
        kWorkCancel = 0x40,
        kWorkStale = 0x200,
    };
    enum : uint32_t {
        kTimedStall = 1,
        kTimedResend = 2,
        kTimedReport = 4,
        kTimedQuery = 8
    };
    // The files of an open entry: the path's folder and name, the folder
    // opened below the sandbox's root, and the files held open in it.
    struct Files {
        Files() = default;
        Files(const Files&) = delete;
        Files& operator=(const Files&) = delete;
        ~Files();
        CQVSandboxFile target;
        // "<name>.qvshs" while blocks are missing; the file itself once the
        // entry has every block (a seed, a finished download). -1 none.
        int data = -1;
        int state = -1; // "<name>.qvshi" while blocks are missing
    };
    struct Entry {
        uint32_t index = 0;
        uint32_t state = kFree;
        uint32_t object = 0;
        uint32_t group = 0;
        uint32_t flag = 0;
        uint32_t seconds = 0;
        uint32_t period = 0;
        std::string path;
        std::string name;
        uint8_t digest[32] = {};
        uint32_t fileSize = 0;
        uint32_t blockCount = 0;
        uint32_t blockSize = 0;
        bool hasStates = false;
        std::vector<uint8_t> states;
        std::vector<uint32_t> sources; // the peer each present block came from
        uint32_t http = 0;
        uint32_t httpPos = 0;   // where the HTTP side waits for a missing block
        uint32_t httpGiven = 0; // body bytes handed to the HTTP side for this request
        bool httpWaiting = false;
        std::vector<PeerRec*> peers;
        std::map<uint32_t, BlockBuf*> buffers;
        std::unique_ptr<Files> files; // while open
    };
    struct OpenReq {
        std::string path;
        std::string url;
        uint8_t digest[32] = {};
        bool hasDigest = false;
        uint32_t fileSize = 0;
        uint32_t blockSize = 0;
        uint32_t period = 0;
    };

    ~CQVClassShare() override;

    // CQVClassShare.cpp
    Entry* UsedEntry(uint32_t privIndex);
    const Entry* UsedEntry(uint32_t privIndex) const;
    Entry* EntryOfObject(uint32_t object);
    int ReqOpen(Entry* e, const void* data, uint32_t size);
    int ReadOpen(const void* data, uint32_t size, OpenReq* req);
    int ReqPeerStatus(Entry* e, const void* data, uint32_t size);
    void Start(Entry* e);
    void PostInfo(Entry* e);
    void PostStatus(Entry* e);
    void PostPeerStatus(Entry* e, PeerRec* rec);
    void PostEvent(Entry* e, uint32_t code, const void* data, uint32_t size, bool text);
    uint32_t CurSize(const Entry* e) const;
    uint32_t Speed(const Entry* e, uint64_t bytes) const;

    // CQVClassShareFile.cpp
    int OpenFiles(Entry* e, const OpenReq& req);
    int CreateDownload(Entry* e, uint32_t fileSize, const uint8_t digest[32]);
    int LoadSeed(Entry* e);
    int LoadStates(Entry* e);
    int SaveStates(Entry* e);
    void CloseEntry(Entry* e);
    void Finish(Entry* e);
    void Rework(Entry* e);
    void HttpFeed(Entry* e, uint32_t offset);
    void HttpBlockArrived(Entry* e, uint32_t block);
    uint32_t ReadFileAt(Entry* e, uint32_t offset, uint32_t length);
    // Reads and writes of the held data file: whole or nothing. 1 or 0.
    int DataRead(Entry* e, void* buf, uint32_t length, uint64_t offset);
    int DataWrite(Entry* e, const void* data, uint32_t length, uint64_t offset);
    // Queues a digest job of the held data file. 1 or 0.
    int QueueDigest(Entry* e, uint32_t type);
    std::string DataName(const Entry* e) const
    {
        return e->files->target.Name() + std::string(".qvshs");
    }
    std::string StateName(const Entry* e) const
    {
        return e->files->target.Name() + std::string(".qvshi");
    }
    void OnHashEvent(uint32_t type, uint32_t object);

    // CQVClassSharePeer.cpp
    uint32_t BlockLength(const Entry* e, uint32_t index) const;
    bool HasBlock(const Entry* e, uint32_t index) const;
    PeerRec* FindPeer(Entry* e, uint32_t peer);
    PeerRec* AddPeer(Entry* e, uint32_t peer);
    void DeletePeer(Entry* e, PeerRec* rec);
    void ChoosePeers(Entry* e);
    void AddAllMembers(Entry* e);
    bool IsNear(Entry* e, uint32_t peer);
    void RecomputeAvailability(Entry* e);
    bool SendCommand(Entry* e, uint16_t cmd, uint32_t block, uint32_t peer);
    void QueryAll(Entry* e);
    void ReportAll(Entry* e);
    void AskForBlocks(Entry* e);
    uint32_t ChooseBlock(Entry* e, PeerRec* rec);
    bool RequestBlock(Entry* e, PeerRec* rec, uint32_t block);
    void RecvCommand(Entry* e, const uint8_t* data, uint32_t size, uint32_t peer);
    // 1 when the chunk was taken, 0 when it was dropped.
    int RecvData(Entry* e, const uint8_t* data, uint32_t size, uint32_t peer);
    void SetWork(Entry* e, PeerRec* rec, uint32_t bits);
    void SetTimed(PeerRec* rec, uint32_t bits) { rec->timed |= bits; }
    bool WorkPass(Entry* e);
    bool RunWork(Entry* e, PeerRec* rec, uint32_t bit);
    void TimedPass(Entry* e);
    bool RunTimed(Entry* e, PeerRec* rec, uint32_t bit);
    void Save(Entry* e, PeerRec* rec);
    void Update(Entry* e, PeerRec* rec);
    void Refused(Entry* e, PeerRec* rec);
    bool Load(Entry* e, PeerRec* rec);
    bool SendChunk(Entry* e, PeerRec* rec);
    // A data multicast's delivery report: the next chunk, or the block's end
    // (the multicast freed).
    void DeliveryReport(Entry* e, PeerRec* rec, uint32_t delivered);
    void CancelUpload(Entry* e, PeerRec* rec);
    void DropDownload(Entry* e, PeerRec* rec, bool busy);
    bool StaleCheck(Entry* e, PeerRec* rec);
    void StartServing(Entry* e, PeerRec* rec, uint32_t block);
    void UploadJoin(Entry* e, PeerRec* rec);
    void UploadLeave(Entry* e, PeerRec* rec);
    bool PassTurn(Entry* e, PeerRec* rec);
    uint32_t CountFlag(const Entry* e, uint32_t flag) const;
    BlockBuf* GetBuffer(Entry* e, uint32_t index);
    void ReleaseBuffer(Entry* e, BlockBuf*& buf);
    uint32_t NextCookie();

    std::vector<Entry> m_entries;
    std::vector<uint32_t> m_uploadEntries; // entries with uploads running, in join order
    uint32_t m_now = 0;
    uint32_t m_cookie = 0;
    std::vector<uint8_t> m_work;
    CQVClassShareHash m_hash;
    bool m_initialized = false;
};
