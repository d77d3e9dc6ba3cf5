// The Data class (class 4, "QV_CLASS_Data"): application messages between
// same-named objects on peers. In ordinary mode a message sent on an object
// goes to the object's peers as one reliable peer message (method 0) and is
// handed to the receiving host as event 32; a message that could not be
// queued to some of them can be kept once and sent again to those alone.
// A message the host was told went out is followed until each peer that
// took it has it delivered; one dropped before that (its peer's socket
// went, or the Peer class's send backlog let it go) comes back to the host
// as event 33.
// In stream mode (flag bit 1) an object owns four prioritised byte channels
// (method 1, priority = channel) to one stream peer, written and read by an
// in-process caller through the request records below.
//
// Files: CQVClassData.cpp (entries, ordinary mode, notices, timer),
// CQVClassDataStream.cpp (stream mode).
//
// Threads and locks: every operation runs under the node lock, on the
// node's dispatch thread or (OnAdd, OnDelete, OnRequest) on the thread that
// made the object call; the class has no lock of its own. OnInitialize and
// OnClean run without the node lock while the node is stopped.
#pragma once
#include <cstdint>

#include "CQVClassBase.h"
#include "CQVList.h"
#include "CQVUnitPool.h"
#include "IQVClass.h"
#include "IQVClassProc.h"

// Request methods and events of Data objects.
enum : uint32_t {
    QV_DREQ_MESSAGE = 32,
    QV_DREQ_BUFWRITE = 40,
    QV_DREQ_BUFREAD = 41,
    QV_DREQ_BUFREMAIN = 42,
    QV_DEV_MESSAGE = 32,
    QV_DEV_UNDELIVERED = 33, // a message told sent was dropped before delivery
    QV_DEV_ACKED = 40,       // stream data of a channel acknowledged by the peer
    QV_DEV_WAITING = 41,     // stream data waits at a priority
};

// Object flag bits of Data objects (the node's own bits 18 and 19 apply to
// every send of the object).
enum : uint32_t {
    QV_DATAF_KEEP = 0x01,   // keep a message whose send failed for one resend
    QV_DATAF_STREAM = 0x02, // stream mode
};

// Stream-mode request records. They carry memory addresses, so they are
// in-process only; addresses are 64-bit fields and every record's size is
// checked against sizeof.
struct QVDataBufWrite { // request 40
    uint64_t data;      // address of the bytes to write
    uint32_t size;      // bytes (0 after a failure)
    uint32_t channel;   // 0 to 3 (the priority of the messages)
    uint32_t count;     // out: the send-queue count reported for the peer
    uint32_t reserved;
};
static_assert(sizeof(QVDataBufWrite) == 24, "write record: address and four words");

struct QVDataBufRead { // request 41
    uint64_t buffer;   // address of the caller's buffer
    uint32_t size;     // in: capacity; out: bytes read
    uint32_t prio;     // out: priority of the message read
    uint32_t count;    // out: the receive-queue count reported with it
    uint32_t reserved;
};
static_assert(sizeof(QVDataBufRead) == 24, "read record: address and four words");

struct QVDataBufRemain { // request 42
    uint32_t mode;       // 0 receive check, non-zero free send slots
    uint32_t prio;       // in/out (receive check: 4 or more = first holding a message)
    uint32_t result;     // out
};
static_assert(sizeof(QVDataBufRemain) == 12, "remain record: three words");

class CQVClassData final : public CQVClassBase<> {
public:
    static constexpr uint32_t kRecvSize = 16384;       // the receive buffer
    static constexpr uint32_t kMsgMax = kRecvSize - 1; // largest message on the wire
    static constexpr uint32_t kChannels = 4;
    static constexpr uint32_t kTimerSeconds = 3;
    static constexpr uint32_t kResendPeriods = 3;

    struct Entry {
        QVListLink linkResend; // resend list while a message is kept
        uint32_t object = 0;
        uint32_t flag = 0;
        uint32_t pendingMCast = 0; // multicast of the kept message
        uint32_t resendCount = 0;  // timer periods since it was kept
        uint8_t* kept = nullptr;
        uint32_t keptCap = 0; // multiples of 1024
        uint32_t keptLen = 0;
        uint32_t streamPeer = 0;
        uint32_t channel[kChannels] = {};
    };

    CQVClassData() = default;
    ~CQVClassData() override;
    CQVClassData(const CQVClassData&) = delete;
    CQVClassData& operator=(const CQVClassData&) = delete;

    // ---- IQVClass ----
    // IQVClass.
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_PEERS;
    void OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag) override;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_Data"; }

    // ---- inspection (tests) ----
    const Entry* EntryAt(uint32_t index) { return m_entries.AtIndex(index); }
    uint32_t ResendCount() const { return qvListCount(&m_resend); }
    uint32_t FollowedCount() const { return qvListCount(&m_sent); }

private:
    // An ordinary message the host was told went out, with the peers that
    // took it and have not had it delivered yet. Owns its multicast from
    // then on (the node's time-out does not end it).
    struct Sent {
        QVListLink link;
        uint32_t mcast = 0;
        uint32_t index = 0; // the sending entry
        uint32_t len = 0;   // message bytes, after the peer list
        uint32_t count = 0; // peers still waiting
        uint32_t cap = 0;
        uint32_t* Peers() { return reinterpret_cast<uint32_t*>(this + 1); }
        uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(Peers() + cap); }
    };
    static constexpr uint32_t kFollowPeersMax = 4096;

    Entry* EntryOf(uint32_t index);
    uint32_t IndexOf(const Entry* e) const { return qvHandleIndex(m_entries.HandleOf(e)); }
    static Entry* FromResend(QVListLink* link);
    void DropKept(Entry* e, uint32_t freeBuffer);
    void DropChannels(Entry* e);

    // ---- ordinary mode (CQVClassData.cpp) ----
    int ReqMessage(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int KeepMessage(Entry* e, const void* data, uint32_t len, uint32_t mcast);
    void MsgResendCheck(Entry* e);
    int RecvMessage(Entry* e, uint32_t prio, uint32_t flag, uint32_t peer);

    // ---- delivery of messages told sent (CQVClassData.cpp) ----
    // Follows the peers that took the message (kept: also with none yet,
    // for the resend). 0 when there was no memory for it.
    int Follow(Entry* e, uint32_t mcast, const void* data, uint32_t len, bool kept);
    Sent* SentOf(uint32_t mcast);
    void SentAddPeer(Sent* s, uint32_t peer);
    // 1 when the peer was waiting (and is no longer).
    int SentTakePeer(Sent* s, uint32_t peer);
    // Frees the record, and its multicast unless the entry still keeps it.
    void SentEnd(Sent* s);
    void SentDropEntry(uint32_t index);
    void PostUndelivered(Entry* e, const uint8_t* data, uint32_t len, uint32_t peer);
    void OnDropped(Entry* e, uint32_t mcast, uint32_t peer);

    // ---- stream mode (CQVClassDataStream.cpp) ----
    int HelperGetBufIOPeer(Entry* e);
    // 1 when the peer differs from the entry's and was taken.
    int BufIOPeerSet(Entry* e, uint32_t peer);
    int ReqBufWrite(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqBufRead(Entry* e, const void* data, uint32_t size);
    int ReqBufRemain(Entry* e, const void* data, uint32_t size);
    int RecvBufIO(Entry* e, uint32_t prio, uint32_t method, uint32_t peer);
    void PostStreamEvent(Entry* e, uint32_t code, uint32_t value, uint32_t peer);

    // Entries by private index; a freed entry is handed out again last.
    CQVUnitPool<Entry> m_entries;
    CQVList m_resend;
    CQVList m_sent;                 // Sent records
    uint32_t* m_pPeerBuf = nullptr; // kFollowPeersMax destinations
    uint8_t* m_pRecvBuf = nullptr;
    uint32_t m_uNow = 0;
};
