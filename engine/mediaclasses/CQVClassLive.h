// The Live class (class 11, "QV_CLASS_Live"): one object is one live
// broadcast inside a group. Exactly one peer opens its same-named object as
// the source, which captures audio, video or a media file and cuts it into
// numbered frames; every other peer that opens the object is a viewer, which
// fetches the broadcast's init set from a neighbour, asks neighbours for
// parts of the stream, plays the frames after a fixed delay and relays the
// parts it holds to further viewers.
//
// This class holds the frame of the broadcast: the object entries and their
// states, the page's requests and events, the class timer, the
// notifications, and the two peer messages (command, method 0; frame,
// method 1) built and checked byte for byte; each entry's frame cache
// (CQVLiveCache) with its play-out and loss repair, and the forwarding of
// frames to the neighbours served. The relay decisions (part requests,
// grants, joining, time-outs) are the part CQVLiveRelay, which works on this
// class's records; the media instance, recording and snapshots are the
// part CQVLiveMedia, which works on the entries, the record backlog and the
// message buffer.
//
// Files: CQVClassLive.cpp (entries, IQVClass callbacks, close, status and
// statistics events, buffer growth), CQVClassLiveReq.cpp (requests),
// CQVClassLiveMsg.cpp (the two messages, peer records),
// CQVClassLiveCache.cpp (cache, play-out, loss reports and resends),
// CQVClassLiveFwd.cpp (capture and forwarding); CQVLiveRelay.{h,cpp} the
// relay; CQVLiveMedia.{h,cpp} the media.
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
#include "CQVLiveCache.h"
#include "CQVRecBacklog.h"
#include "CQVUnitPool.h"
#include "IQVClass.h"
#include "IQVClassProc.h"
#include "QVExtAudioCtl.h"
#include "QVExtAviCtl.h"
#include "QVExtVideoCtl.h"

class CQVLiveRelay;
class CQVLiveMedia;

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

// Object flag bits of Live objects (OnAdd's flag).
enum : uint32_t {
    QV_LIVEF_NOPLAY = 0x01,     // a viewer does not play locally
    QV_LIVEF_BYLOAD = 0x02,     // choose part sources by free load, not depth
    QV_LIVEF_DRAWTHREAD = 0x04, // a video viewer draws on its own thread
    QV_LIVEF_FRMSTAT = 0x08,    // event 39 every second
    QV_LIVEF_VIDEOFLAG = 0x10,  // passed into the video flag of a viewer
    QV_LIVEF_SRCCACHE = 0x20,   // a source keeps its own frames in the cache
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

class CQVClassLive final : public CQVClassBase<> {
public:
    static constexpr uint32_t kBufStart = 0x40000; // the message buffer at first
    static constexpr uint32_t kBufStep = 0x40000;  // growth step
    static constexpr uint32_t kBufMax = 0x100000;  // grows while below this
    static constexpr uint32_t kCmdHead = 24;       // command header
    static constexpr uint32_t kFrmHead = 16;       // frame header
    static constexpr uint32_t kFrmInfo = 8;        // info bytes after it
    static constexpr uint32_t kLossMax = 256;      // frame numbers of one loss report
    static constexpr uint32_t kNotHeld = 255;      // a part bit's depth when not held
    static constexpr uint32_t kNoMedia = 0xFFFF;

    // Object states.
    enum : uint32_t {
        kFree = 0,
        kAdded = 1,
        kOpening = 2,
        kRunning = 3
    };

    // Commands of message 0.
    enum : uint32_t {
        kCmdInitQuery = 0,
        kCmdInit = 1,
        kCmdPartReq = 2,
        kCmdPartReply = 3,
        kCmdRelease = 4,
        kCmdStatusQuery = 5,
        kCmdStatus = 6,
        kCmdLoss = 7,
        kCmdMediaEnd = 8,
    };

    // OnDisp flags.
    enum : uint32_t {
        kDispOpen = 0x01,
        kDispClose = 0x02,
        kDispPeerWork = 0x04,
        kDispAction = 0x08,
        kDispStatus = 0x10,
        kDispLoss = 0x20,
    };

    // Work flags of a peer record (handled by the peer work step).
    enum : uint32_t {
        kWorkSendInit = 0x1,
        kWorkInitAccept = 0x2,
        kWorkInitSwitch = 0x4,
        kWorkInitInvalid = 0x8,
        kWorkPartReq = 0x10,
        kWorkGranted = 0x20,
        kWorkRefused = 0x40,
        kWorkReleased = 0x80,
        kWorkStatusQuery = 0x100,
        kWorkStatus = 0x200,
        kWorkLoss = 0x400,
    };

    // Relation bits and wait flags of a peer record.
    enum : uint32_t {
        kRelSend = 0x1,
        kRelRecv = 0x2,
        kRelReleased = 0x4,
        kWaitRecv = 0x1,
        kWaitFrame = 0x2,
        kWaitCmd5 = 0x10,
        kWaitCmd6 = 0x20,
        kWaitCmd1 = 0x100,
        kWaitCmd3 = 0x200,
        kWaitCmd8 = 0x400,
    };

    // One peer control record: a near peer of the object's group.
    struct PeerCtl {
        QVListLink linkPeer; // the object's peer list
        QVListLink linkWork;
        QVListLink linkRelation;
        QVListLink linkWait;
        uint32_t work = 0;
        uint32_t relation = 0;
        uint32_t wait = 0;
        uint32_t sendState = 4; // bit 2: the peer needs a key frame first
        uint32_t peer = 0;
        uint32_t loadFree = 0;
        uint32_t loadFreeMax = 0;
        uint32_t cookie = 0;
        uint32_t partState[8] = {};
        uint32_t sendMask = 0;
        uint32_t recvMask = 0;
        uint32_t recvTime = 0;
        uint32_t sendTime = 0;
        uint32_t lossRounds = 0;
        uint32_t lossLast = 0;
        uint32_t* lossList = nullptr;
        uint32_t lossCap = 0; // a multiple of 16
        uint32_t lossCount = 0;
        uint32_t lossPos = 0;
        uint32_t lossCredit = 0;
        uint32_t total = 0;
        uint32_t drop = 0;
        uint32_t syncTime = 0;
        uint32_t keyPos = 0;
        uint32_t longInit = 0;
        uint32_t grantTime = 0; // Now of the grant in SendMask
        uint32_t grantSeen = 0; // the peer's depths have shown that grant held
    };

    // One relay entry (ReqRelay).
    struct Relay {
        QVListLink link;
        uint32_t useCount = 0;
        uint32_t direction = 0; // 0: preferred part source
        char name[128] = {};
    };

    struct Entry {
        uint32_t state = kAdded;
        uint32_t object = 0;
        uint32_t group = 0;
        uint32_t flag = 0;
        CQVList peers;
        CQVList work;
        CQVList relation;
        CQVList wait;
        CQVList relay;
        uint32_t initValid = 0;
        uint32_t initPeer = 0;
        uint32_t initTime = 0;
        uint32_t cookie = 0;
        uint32_t play = 0;
        uint32_t action = 0;
        uint32_t actionParam = 0;
        uint32_t partNum = 1;
        uint32_t partState[8] = {kNotHeld, kNotHeld, kNotHeld, kNotHeld,
                                 kNotHeld, kNotHeld, kNotHeld, kNotHeld};
        uint32_t endMask = 0;
        uint32_t media = kNoMedia;
        uint32_t delay = 0;
        uint32_t frmTotal = 0;
        uint32_t cacheSize = 0;
        uint16_t wndPosX = 0;
        uint16_t wndPosY = 0;
        uint16_t wndSizeX = 0;
        uint16_t wndSizeY = 0;
        uintptr_t wndHandle = 0;
        // Code, Mode, Rate, ImgRotate and four more for a media file.
        uint32_t mediaParam[8] = {};
        char path[256] = {};
        // The frame cache: its init set slots, ring, play cursor and the
        // statistics of the frames added (CQVLiveCache.h).
        CQVLiveCache cache;
        uint32_t reqTimeout = 5;
        uint32_t cameraNo = 0xFFFF;
        uint32_t outRotate = 0;
        uint32_t outMirror = 0;
        uint32_t micNo = 0xFFFF;
        uint32_t speakerNo = 0xFFFF;
        uint32_t audioMCast = 0;
        uint32_t videoMCast = 0;
        uint32_t source = 0;
        uint32_t tickCount = 0;
        uint32_t timerVal = 0;
        uint32_t relayBits = 16;
        uint32_t maxPart = 8;
        uint32_t extNo = 0xFFFF;
        uint32_t extHandle = 0;
    };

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

    CQVClassLive() = default;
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
    uint32_t Now() const { return m_now; }
    // The relay's rules over this class's records (CQVLiveRelay.h).
    CQVLiveRelay RelayPart();
    // The media instance, recording and snapshots (CQVLiveMedia.h).
    CQVLiveMedia MediaPart();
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
    friend class CQVLiveRelay;
    friend class CQVLiveMedia;

    uint32_t IndexOf(const Entry* e) const { return qvHandleIndex(m_entries.HandleOf(e)); }
    static PeerCtl* FromPeer(QVListLink* l);
    static PeerCtl* FromWork(QVListLink* l);
    static PeerCtl* FromRelation(QVListLink* l);
    static PeerCtl* FromWait(QVListLink* l);
    static Relay* FromRelay(QVListLink* l);

    // ---- frame (CQVClassLive.cpp) ----
    void HelperClose(Entry* e);
    void DispOpen(Entry* e);
    void HelperStatus(Entry* e);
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
    uint32_t LoadFree(Entry* e);
    uint32_t InitPayload(Entry* e, uint8_t* p, uint32_t longForm);
    int SendCmdMsg(Entry* e, const uint8_t* msg, uint32_t peer, uint32_t secondId, uint32_t size);
    void CmdHead(Entry* e, uint8_t* msg, uint32_t cmd, uint32_t partMask, uint32_t length);
    int HelperSendCmd(Entry* e, uint32_t cmd, uint32_t partMask, uint32_t peer, uint32_t longForm);
    int HelperSendCmdLoss(Entry* e, uint32_t peer, const uint32_t* frames, uint32_t count);
    void CmdBroadcast(Entry* e, uint32_t cmd);
    void RecvCmd(Entry* e, uint32_t secondId, const uint8_t* data, uint32_t size, uint32_t peer);
    int RecvInit(Entry* e, PeerCtl* rec, uint32_t cookie, const uint8_t* p, uint32_t length,
                 uint32_t* work);
    void RecvData(Entry* e, uint32_t secondId, uint8_t* data, uint32_t size, uint32_t peer);
    PeerCtl* PeerFind(Entry* e, uint32_t peer);
    PeerCtl* PeerCtlAdd(Entry* e, uint32_t peer);
    void PeerCtlFree(Entry* e, PeerCtl* rec);
    void PeerCtlDelete(Entry* e, PeerCtl* rec);
    void PeerListSync(Entry* e);
    void PeerWorkAdd(Entry* e, PeerCtl* rec, uint32_t flags);
    void WaitSet(PeerCtl* rec, uint32_t flags, bool on, Entry* e);
    void LossReportAdd(PeerCtl* rec, const uint8_t* numbers, uint32_t count);
    void SourceAction(Entry* e);

    // ---- frame cache, play-out and loss repair (CQVClassLiveCache.cpp) ----
    int CacheInit(Entry* e);
    void CacheClean(Entry* e);
    int InitSetAdd(Entry* e, uint32_t cookie);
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
    void LossReportAll(Entry* e, PeerCtl* rec);
    uint32_t CountRelayPeers(Entry* e);
    static void LossReset(PeerCtl* rec);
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

    // ---- media (CQVClassLiveReq.cpp, by the part CQVLiveMedia) ----
    int HelperInitOpen(Entry* e);
    void RecordDrop(Entry* e);
    void ExtDone(Entry* e, uint32_t type);

    CQVUnitPool<Entry> m_entries;
    CQVReqText m_req;
    CQVRecBacklog m_recWait; // ReqRecord of objects still opening, one per object
    uint8_t* m_buf = nullptr;
    uint32_t m_bufSize = 0;
    uint32_t m_now = 0;
    int (*m_openStandIn)(void*, uint32_t) = nullptr;
    void* m_openContext = nullptr;
};
