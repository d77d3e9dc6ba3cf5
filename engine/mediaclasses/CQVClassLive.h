// The Live class (class 11, "QV_CLASS_Live"): one object is one live
// broadcast inside a group. Exactly one peer opens its same-named object as
// the source, which captures audio, video or a media file and cuts it into
// numbered frames; every other peer that opens the object is a viewer, which
// fetches the broadcast's init set from a neighbour, asks neighbours for
// parts of the stream, plays the frames after a fixed delay and relays the
// parts it holds to further viewers.
//
// This class holds the frame of the broadcast: the object entries and their
// states (records in CQVLiveEntry.h), the page's requests and events, the
// class timer, the notifications, and the two peer messages (command,
// method 0; frame, method 1) built and checked byte for byte; each entry's
// frame cache (CQVLiveCache) with its play-out and loss repair, and the
// forwarding of frames to the neighbours served. It owns two parts: the
// relay rules (CQVLiveRelay: part requests, grants, joining, time-outs) and
// the media (CQVLiveMedia: the instance, recording and snapshots). Each
// works on the entry it is handed and sees the class only through its own
// interface (IQVLiveRelayEnv, IQVLiveMediaEnv), which the class implements
// privately.
//
// Files: CQVClassLive.cpp (entries, IQVClass callbacks, close, status and
// statistics events, buffer growth, the parts' view of the class),
// CQVClassLiveReq.cpp (requests), CQVClassLiveMsg.cpp (the two messages,
// peer records), CQVClassLiveCache.cpp (cache, play-out, loss reports and
// resends), CQVClassLiveFwd.cpp (capture and forwarding); CQVLiveEntry.{h,cpp}
// the records; CQVLiveRelay.{h,cpp} the relay; CQVLiveMedia.{h,cpp} the
// media.
//
// Threads and locks: every operation runs under the node lock, on the
// node's dispatch thread or (OnAdd, OnDelete, OnRequest) on the thread that
// made the object call; the class has no thread and no lock of its own.
// OnInitialize and OnClean run without the node lock while the node is
// stopped.
#pragma once
#include <cstdint>

#include "CQVClassBase.h"
#include "CQVClassText.h"
#include "CQVList.h"
#include "CQVLiveEntry.h"
#include "CQVLiveMedia.h"
#include "CQVLiveRelay.h"
#include "CQVUnitPool.h"
#include "IQVClass.h"
#include "IQVClassProc.h"
#include "QVExtAudioCtl.h"
#include "QVExtAviCtl.h"
#include "QVExtVideoCtl.h"
#include "qvMediaClassUtil.h"

// Requests and events of Live objects.
enum : uint32_t {
    QV_LREQ_PARAM = 2,
    QV_LREQ_OPEN = 32,
    QV_LREQ_CLOSE = 33,
    QV_LREQ_CTRL = 34,
    QV_LREQ_STATUS = 35,
    QV_LREQ_RECORD = 36,
    QV_LREQ_CAMERA = 37,
    QV_LREQ_RELAY = 38,
    QV_LEV_STATUS = 35,
    QV_LEV_FRMSTAT = 39,
};

// Binary forms of the requests (text fields NUL-terminated in their width).
struct QVLiveParam { // request 2
    uint32_t item;
    char value[256];
};
static_assert(sizeof(QVLiveParam) == 260, "set-param record");

struct QVLiveOpen { // request 32
    uint32_t source;
    uint32_t media;
    uint32_t delay;
    uint32_t cacheSize;
    uint32_t maxPart;
    uint32_t timerVal;
    char param[256];
};
static_assert(sizeof(QVLiveOpen) == 280, "open record");

struct QVLiveCtrl { // request 34
    uint32_t action;
    uint32_t param;
};
static_assert(sizeof(QVLiveCtrl) == 8, "control record");

struct QVLiveRecord { // request 36
    char path[256];
    uint32_t hasAudio;
    uint32_t hasVideo;
};
static_assert(sizeof(QVLiveRecord) == 264, "record record");

struct QVLiveCamera { // request 37
    char path[256];
};
static_assert(sizeof(QVLiveCamera) == 256, "snapshot record");

struct QVLiveRelay { // request 38
    uint16_t flag;
    uint8_t action;
    uint8_t direction;
    char peer[128];
};
static_assert(sizeof(QVLiveRelay) == 132, "relay record");

// The status event in binary form: six u32 in host order.
struct QVLiveStatus {
    uint32_t bitRate;
    uint32_t frmRate;
    uint32_t frmPlay;
    uint32_t frmCache;
    uint32_t frmTotal;
    uint32_t frmKeyCount;
};
static_assert(sizeof(QVLiveStatus) == 24, "status event record");

struct QVLiveFrmStat { // event 39 in binary form
    char peer[128];
    uint32_t total;
    uint32_t drop;
};
static_assert(sizeof(QVLiveFrmStat) == 136, "per-peer statistics record");

// The class takes the records and codes of QVLive as its own names.
class CQVClassLive final : public CQVClassBase<>,
                           public QVLive,
                           private IQVLiveRelayEnv,
                           private IQVLiveMediaEnv {
public:
    static constexpr uint32_t kBufStart = 0x40000; // the message buffer at first
    static constexpr uint32_t kBufStep = 0x40000;  // growth step
    static constexpr uint32_t kBufMax = 0x100000;  // grows while below this
    static constexpr uint32_t kCmdHead = 24;       // command header
    static constexpr uint32_t kFrmHead = 16;       // frame header
    static constexpr uint32_t kFrmInfo = 8;        // info bytes after it
    static constexpr uint32_t kLossMax = 256;      // frame numbers of one loss report
    // What the status event reports, from the counters it is given.
    struct StatusIn {
        uint32_t tickCount;
        uint32_t bytes;
        uint32_t frameCount;
        uint32_t frmPlay;
        uint32_t frmCache;
        uint32_t endMask;
        uint32_t frmTotal;
        uint32_t frmKeyCount;
    };
    static QVLiveStatus StatusValues(const StatusIn& in);
    // MaxPart as an open stores it: 1, 2, 4, 6 or 8.
    static uint32_t NormalizeMaxPart(uint32_t maxPart);

    CQVClassLive() : m_relay(this), m_media(this) { }
    ~CQVClassLive() override;
    CQVClassLive(const CQVClassLive&) = delete;
    CQVClassLive& operator=(const CQVClassLive&) = delete;

    // ---- IQVClass ----
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_PEERS;
    uint32_t OnDisp(uint32_t privIndex, uint32_t flags) override;
    void OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag) override;
    void OnExtend(uint32_t ext, uint32_t sub, uint32_t type, uint32_t param,
                  uint32_t privIndex) override;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_Live"; }

    // ---- inspection and test seams ----
    Entry* EntryAt(uint32_t index) { return m_entries.AtIndex(index); }
    // The record of a peer of the object, null when it has none.
    PeerCtl* PeerRecord(uint32_t index, uint32_t peer);
    // Makes the peer's record as a command from it would (null when refused).
    PeerCtl* PeerRecordAdd(uint32_t index, uint32_t peer);
    // Puts an entry in the running state as a media open would, without an
    // instance: the source's depths 0, the frame multicasts given.
    void ForceRunning(uint32_t index, uint32_t audioMCast, uint32_t videoMCast);
    // A command or a loss report to a peer, as the peer work step sends them
    // (1 sent or nothing to send, 0 failed).
    int SendCmd(uint32_t index, uint32_t cmd, uint32_t partMask, uint32_t peer, uint32_t longForm);
    int SendLoss(uint32_t index, uint32_t peer, const uint32_t* frames, uint32_t count);
    // Makes the frame cache as a media open does and registers the Cookie
    // (1 done, 0 refused: CacheSize 0 or too large).
    int CacheOpen(uint32_t index);
    uint32_t BufSize() const { return m_bufSize; }
    uint32_t Now() const override { return m_now; }
    // The relay's rules over this class's records (CQVLiveRelay.h).
    CQVLiveRelay& RelayPart() { return m_relay; }
    // The media instance, recording and snapshots (CQVLiveMedia.h).
    CQVLiveMedia& MediaPart() { return m_media; }
    // The media open of an opening entry, as a source's open step or a
    // viewer's accepted init set runs it: 1 opened, 0 failed.
    int MediaOpen(uint32_t index);
    // Stands in for the media open when a viewer accepts an init set
    // (tests of the relay without media instances): called with the context and the
    // entry's index, 1 when the media are open (running).
    void SetOpenStandIn(int (*open)(void* context, uint32_t index), void* context)
    {
        m_openStandIn = open;
        m_openContext = context;
    }

private:
    // ---- the parts' view of the class (CQVClassLive.cpp and below) ----
    uint32_t IndexOf(const Entry* e) const override { return qvHandleIndex(m_entries.HandleOf(e)); }
    int MediaOpen(Entry* e) override;
    void MediaClose(Entry* e) override;
    int KeyFrameAsk(Entry* e) override;
    void BufReserve(uint32_t size) override;

    // ---- frame (CQVClassLive.cpp) ----
    void HelperClose(Entry* e);
    void DispOpen(Entry* e);
    void HelperStatus(Entry* e) override;
    void HelperFrmStat(Entry* e);
    void HelperTimer(Entry* e);
    int BufGrow();
    void PostEvent(Entry* e, uint32_t code, const void* data, uint32_t size);

    // ---- requests (CQVClassLiveReq.cpp) ----
    int ReqSetParam(Entry* e, const void* data, uint32_t size);
    int ReqOpen(Entry* e, const void* data, uint32_t size);
    int OpenParam(Entry* e, const char* param);
    int ReqClose(Entry* e);
    int ReqCtrl(Entry* e, const void* data, uint32_t size);
    int ReqStatus(Entry* e);
    int ReqRecord(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqCamera(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqRelay(Entry* e, const void* data, uint32_t size, uint32_t handle);
    void RelayReply(Entry* e, uint32_t handle);
    Relay* RelayFind(Entry* e, const char* name);
    void RelayClean(Entry* e);

    // ---- messages and peer records (CQVClassLiveMsg.cpp) ----
    uint32_t LoadFree(Entry* e) override;
    uint32_t InitPayload(Entry* e, uint8_t* p, uint32_t longForm);
    int SendCmdMsg(Entry* e, const uint8_t* msg, uint32_t peer, uint32_t secondId, uint32_t size);
    void CmdHead(Entry* e, uint8_t* msg, uint32_t cmd, uint32_t partMask, uint32_t length);
    int HelperSendCmd(Entry* e, uint32_t cmd, uint32_t partMask, uint32_t peer,
                      uint32_t longForm) override;
    int HelperSendCmdLoss(Entry* e, uint32_t peer, const uint32_t* frames, uint32_t count);
    void CmdBroadcast(Entry* e, uint32_t cmd) override;
    void RecvCmd(Entry* e, uint32_t secondId, const uint8_t* data, uint32_t size, uint32_t peer);
    int RecvInit(Entry* e, PeerCtl* rec, uint32_t cookie, const uint8_t* p, uint32_t length,
                 uint32_t* work);
    void RecvData(Entry* e, uint32_t secondId, uint8_t* data, uint32_t size, uint32_t peer);
    PeerCtl* PeerFind(Entry* e, uint32_t peer) override;
    PeerCtl* PeerCtlAdd(Entry* e, uint32_t peer);
    void PeerCtlFree(Entry* e, PeerCtl* rec);
    void PeerCtlDelete(Entry* e, PeerCtl* rec);
    void PeerListSync(Entry* e);
    void PeerWorkAdd(Entry* e, PeerCtl* rec, uint32_t flags);
    void WaitSet(PeerCtl* rec, uint32_t flags, bool on, Entry* e) override;
    void LossReportAdd(PeerCtl* rec, const uint8_t* numbers, uint32_t count);
    void SourceAction(Entry* e);

    // ---- frame cache, play-out and loss repair (CQVClassLiveCache.cpp) ----
    int CacheInit(Entry* e) override;
    void CacheClean(Entry* e);
    int InitSetAdd(Entry* e, uint32_t cookie) override;
    int CacheFrmAdd(Entry* e, const uint8_t* frame, uint32_t size, uint32_t kind);
    void CachePlay(Entry* e, uint32_t write);
    // An audio frame heard later than this after its time is passed, not
    // written: by its age when its queue waits to start (two frames: the
    // play-out step runs every tick), by its queue's measure when it plays.
    static constexpr uint32_t kAudioLateMs = 80;
    static constexpr uint32_t kAudioLateQueuedMs = 200;
    uint32_t PlayLead(Entry* e);
    uint32_t AudioLead(Entry* e, uint32_t code);
    uint32_t AudioLateness(Entry* e, uint32_t age, uint32_t lead, uint32_t* bound);
    void HelperLoss(Entry* e);
    void LossReportAll(Entry* e, PeerCtl* rec) override;
    uint32_t CountRelayPeers(Entry* e);
    void PeerCtlLossSend(Entry* e, PeerCtl* rec, bool failed);
    int HelperSendLoss(Entry* e, uint32_t frmNo, uint32_t cookie, uint32_t peer);

    // ---- capture and forwarding (CQVClassLiveFwd.cpp) ----
    void HelperSendFrame(Entry* e, uint32_t streams, uint32_t stamp);
    void HelperDropFrame(Entry* e, uint32_t streams);
    void CaptureAudio(Entry* e, uint32_t stream, uint32_t capStamp);
    void CaptureVideo(Entry* e, uint32_t stream, uint32_t capStamp);
    void SendCaptured(Entry* e, uint32_t kind, const uint8_t* info, uint32_t stamp, uint32_t size,
                      uint32_t capStamp);
    void FrameDistribute(Entry* e, uint32_t kind, uint32_t frmNo, const uint8_t* frame,
                         uint32_t size);
    void HelperSendRelay(Entry* e, const uint8_t* frame, uint32_t size, uint32_t kind);
    bool ForwardVideo(Entry* e, const uint8_t* frame, uint32_t size, bool source);
    void SendCached(Entry* e, PeerCtl* rec, uint32_t frmNo, uint32_t stamp, uint32_t bit,
                    bool source);
    int PeerCtlFrameSend(Entry* e, PeerCtl* rec, uint32_t kind, uint32_t bit, const uint8_t* data,
                         uint32_t size);
    static uint32_t PeerCtlSendStatus(PeerCtl* rec, uint32_t code, uint32_t key);
    bool QueueDrained(PeerCtl* rec);

    CQVUnitPool<Entry> m_entries;
    CQVLiveRelay m_relay; // the relay rules
    CQVLiveMedia m_media; // the instance, recording and snapshots
    CQVReqText m_req;
    uint8_t* m_buf = nullptr;
    uint32_t m_bufSize = 0;
    uint32_t m_now = 0;
    int (*m_openStandIn)(void*, uint32_t) = nullptr;
    void* m_openContext = nullptr;
};
