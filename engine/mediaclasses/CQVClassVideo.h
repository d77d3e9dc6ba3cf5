// The Video class (class 7, "QV_CLASS_Video"): the video side of a session.
// Call mode carries a two-way video with one remote peer after an open
// handshake the callee's page answers; group mode is a publisher that other
// peers join and leave one by one, each join making a two-way link; preview
// mode only shows the own camera in a window. Every remote peer (and the
// preview) gets a view record, keyed by the peer's name, and one instance of
// the video module (extension 2) that codes the camera for that peer and
// decodes and draws that peer's frames in the record's window. Every
// handshake message carries the sender's camera orientation (the rotation
// byte), which the receiver keeps as ImgRotate of the sender's record.
//
// What it shares with the Audio class (records, the steps of the open
// handshake, retries, recordings and their backlog, closing) is the call
// session part (CQVCallSession.h), which sees the class through
// IQVCallSessionEnv.
//
// Files: CQVClassVideo.cpp (entries, IQVClass callbacks, notifications,
// timer, open and close work, view records), CQVClassVideoReq.cpp (host
// requests, the open and join handshakes, leave and close messages,
// snapshots and recordings), CQVClassVideoRelay.cpp (frames, the receive
// queue, pause and resume, counters).
//
// Threads and locks: every operation runs under the node lock: OnRequest
// and OnExtReply on the thread that made the object call, the rest on the
// node's dispatch thread; OnInitialize and OnClean while the node is
// stopped. The class and its call session have no lock and no thread of
// their own; the video instances reach it only as queued extension events
// (OnExtend).
#pragma once
#include <cstddef>
#include <cstdint>

#include "CQVCallClass.h"
#include "CQVClassText.h"
#include "CQVList.h"
#include "IQVClass.h"
#include "IQVClassProc.h"
#include "IQVExt.h"
#include "QVExtVideoCtl.h"
#include "qvMediaClassUtil.h"

// Host requests, events and peer messages of Video objects.
enum : uint32_t {
    QV_VREQ_SETPARAM = 2,
    QV_VREQ_OPEN = 32,
    QV_VREQ_CLOSE = 33,
    QV_VREQ_MOVE = 34,
    QV_VREQ_JOIN = 35,
    QV_VREQ_LEAVE = 36,
    QV_VREQ_CAMERA = 37,
    QV_VREQ_RECORD = 38,
    QV_VREQ_TRANSFER = 39,

    QV_VEV_OPEN = 32,   // a peer asks to open; handle = the reply multicast
    QV_VEV_CLOSED = 33, // the peer closed
    QV_VEV_JOIN = 35,   // a peer joins; handle = the reply multicast
    QV_VEV_LEFT = 36,   // a peer left
    QV_VEV_STAT = 40,   // counters of one view record

    QV_VMSG_FRAME = 0,
    QV_VMSG_OPENREQ = 1,
    QV_VMSG_OPENREPLY = 2,
    QV_VMSG_JOINREQ = 3,
    QV_VMSG_JOINREPLY = 4,
    QV_VMSG_LEAVE = 5,
    QV_VMSG_CLOSE = 6,
    QV_VMSG_TRANSFER = 7,
    QV_VMSG_JOIN = 8,

    QV_VNOTIFY_LINK = 5,  // an audio object links itself
    QV_VNOTIFY_DELAY = 6, // the answer: flag = this object's play-out delay
};

// Object flags (OnAdd's flag word).
enum : uint32_t {
    QV_VIDF_GROUP = 0x1,
    QV_VIDF_PREVIEW = 0x2,
    QV_VIDF_SENDONLY = 0x4,
    QV_VIDF_RECVONLY = 0x8,
    QV_VIDF_STAT = 0x10,
    QV_VIDF_CACHE = 0x200,
};

// Binary forms of the requests (text fields NUL-terminated inside their
// width). None holds a pointer: each keeps its exact size.
using QVVideoSetParam = QVMediaSetParam; // ReqSetParam
struct QVVideoWnd {
    uint16_t posX, posY, sizeX, sizeY;
    uint32_t handle;
};
static_assert(sizeof(QVVideoWnd) == 12, "window");
struct QVVideoOpen {
    uint32_t code, mode, rate;
    QVVideoWnd wnd;
};
static_assert(sizeof(QVVideoOpen) == 24, "ReqOpen record and the answer to event 32");
struct QVVideoMove {
    char peer[128];
    QVVideoWnd wnd;
};
static_assert(sizeof(QVVideoMove) == 140, "ReqMove, ReqJoin and the answer to event 35");
struct QVVideoPeerName {
    char peer[128];
};
static_assert(sizeof(QVVideoPeerName) == 128, "ReqLeave record");
struct QVVideoCamera {
    char peer[128];
    char path[256];
};
static_assert(sizeof(QVVideoCamera) == 384, "ReqCamera record and its reply");
struct QVVideoTransfer {
    char peer[128];
    uint32_t local, remote;
};
static_assert(sizeof(QVVideoTransfer) == 136, "ReqTransfer record and event 40");

struct QVVideoRecord {
    char peer[128];
    char path[256];
    uint32_t hasAudio;
};
static_assert(sizeof(QVVideoRecord) == 388, "ReqRecord record and its reply");

// A view record: the call session's record, with the instance's options,
// the window, the frame flags and counters and the receive queue of one
// peer (or the preview).
struct QVVideoPeer : QVCallPeer {
    uint32_t frame = 0; // frame flags (kFrmWaitKey to kFrmFirstKey)
    uint32_t keep = 0;  // the instance's options are unchanged: keep it
    uint32_t direct = 0, flag = 0, mode = 0, code = 0, rate = 0, imgRotate = 0;
    QVVideoWnd wnd{};
    uint32_t total = 0, drop = 0;
    uint32_t cacheSeq = 0;
    CQVList queue; // QVVideoFrame, oldest first
};

// A received frame waiting for play-out.
struct QVVideoFrame {
    QVListLink link;
    uint8_t* data = nullptr;
    uint32_t cap = 0, len = 0; // capacity: a multiple of 1024
    uint32_t key = 0, codec = 0, mode = 0, rotation = 0;
    uint32_t seq = 0;
    uint32_t arrival = 0; // the node's millisecond tick
    uint32_t stamp = 0;   // the sender's stamp on the local clock
};

// A Video object: the call session's, with the stream multicast, the rate,
// the camera, the caller's rotation and the free frames.
struct QVVideoObj : QVCallObj {
    uint32_t stream = 0;
    uint32_t rate = 0;
    uint32_t cameraNo = 0xFFFF;
    uint32_t rotation = 0;      // the caller's, between message 1 and the answer
    CQVList framePool, keyPool; // free QVVideoFrame buffers by kind
};

class CQVClassVideo final : public CQVCallClass<QVVideoObj, QVVideoPeer, QVVideoRecord> {
public:
    using Peer = QVVideoPeer;
    using Frame = QVVideoFrame;

    static constexpr uint32_t kBufStep = 256 * 1024;
    static constexpr uint32_t kBufMax = 1024 * 1024;
    static constexpr uint32_t kBufLarge = 512 * 1024;
    static constexpr uint32_t kCtlTimeout = CQVCallSession::kCtlTimeout;
    static constexpr uint32_t kMaxDelay = 20000;

    // States (QVCallObj): kUnused, kOpening, kOpen, kIdle.
    using enum QVCallObj::State;
    // Pending work, retry marks and frame flags of a view record.
    enum : uint32_t {
        kPendOpen = CQVCallSession::kPendOpen,
        kPendReopen = 4,
        kRetryOpen = 1,
        kRetryJoin = 2,
        kRetryResume = 4,
        kRetryPause = 8,
        kFrmWaitKey = 1,
        kFrmPaused = 2,
        kFrmKeyAsked = 4,
        kFrmFirstKey = 8,
    };

    // Control codes 2 and 4 start and read a recording.
    CQVClassVideo() : CQVCallClass(QV_VIDEO_CTL_RECORD, QV_VIDEO_CTL_RECORDED) { }
    ~CQVClassVideo() override;
    CQVClassVideo(const CQVClassVideo&) = delete;
    CQVClassVideo& operator=(const CQVClassVideo&) = delete;

    // ---- IQVClass ----
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_WORK;
    void OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                  uint32_t privIndex) override;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_Video"; }

    // ---- inspection (tests; the rest is CQVCallClass's) ----
    uint32_t BufSize() const { return m_bufSize; }

    // The instance option text of a view record.
    static void PeerOption(const Entry& e, const Peer& p, char* out, size_t size);
    // A window the module can draw into.
    static bool WndValid(const QVVideoWnd& w)
    {
        return w.sizeX && w.sizeY && w.posX < w.sizeX && w.posY < w.sizeY && w.handle;
    }

private:
    // ---- the call session's view of the class (IQVCallSessionEnv) ----
    void RecordFree(QVCallObj* o, QVCallPeer* p) override;
    void RecordRetry(QVCallObj* o, QVCallPeer* p) override;
    int ReplySend(QVCallObj* o, uint32_t mcast, uint32_t peer, uint32_t code) override;
    void CallAsked(QVCallObj* o) override;
    int PageAnswer(QVCallObj* o, uint32_t method, int32_t error, const void* data, uint32_t size,
                   uint32_t mcast) override;
    uint32_t LocalRecorderOpen(QVCallObj* o) override;

    // ---- entries and work (CQVClassVideo.cpp) ----
    uint32_t DispOpen(Entry* e);
    uint32_t DispClose(Entry* e);
    uint32_t DispPeerCtl(Entry* e);
    uint32_t HelperDirect(const Entry* e) const;
    uint32_t HelperFlag(const Entry* e, uint32_t direct) const;
    // The capture devices of an instance of `direct`: the camera when it
    // sends, previews or records it.
    static uint32_t DirectDevices(uint32_t direct);
    uint32_t HelperCameraRotate(Entry* e);
    void HelperBufForMode(Entry* e);
    bool CodeUsable(uint32_t code);
    bool GrowBuffer(uint32_t size);
    Peer* PeerCtlAdd(Entry* e, const char* name, uint32_t direct, uint32_t flag, uint32_t code,
                     uint32_t mode, uint32_t rate, const QVVideoWnd& wnd);
    Peer* PeerCtlAddFor(Entry* e, uint32_t peer, const QVVideoWnd& wnd);
    void PeerCtlExtOpen(Entry* e, Peer* p);
    uint32_t TempOpen(const char* name);

    // ---- requests and handshakes (CQVClassVideoReq.cpp) ----
    int ReqSetParam(Entry* e, const void* data, uint32_t size);
    int SetParamItem(Entry* e, uint32_t ext, uint32_t item, const char* value, const char* raw);
    int ReqOpen(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqClose(Entry* e, uint32_t handle);
    int ReqMove(Entry* e, const void* data, uint32_t size);
    int ReqJoin(Entry* e, const void* data, uint32_t size, uint32_t handle);
    uint32_t HelperAskPeer(Entry* e, uint32_t peer, const QVVideoWnd& wnd, uint32_t method,
                           uint32_t kind, uint32_t handle, int* error);
    int ReqLeave(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqCamera(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReadMove(const void* data, uint32_t size, QVVideoMove* rec, bool needPeer);
    int ReadOpen(const void* data, uint32_t size, QVVideoOpen* rec, bool needAll);
    int HelperOpenAnswer(Entry* e, int32_t error, const void* data, uint32_t size, uint32_t mcast);
    int HelperJoinAnswer(Entry* e, int32_t error, const void* data, uint32_t size, uint32_t mcast);
    int HelperAnswerPeer(uint32_t mcast, uint32_t* peer, char* name, uint32_t size);
    int HelperRefuse(Entry* e, uint32_t mcast, uint32_t peer, const char* name, uint32_t error);
    int SendOpenReply(Entry* e, Peer* p, uint32_t mcast);
    void RecvOpenReply(Entry* e, uint32_t secondId, uint32_t param, uint32_t len, uint32_t peer);
    void RecvJoin(Entry* e, uint32_t method, uint32_t secondId, uint32_t param, uint32_t len,
                  uint32_t peer);
    void RecvJoinReply(Entry* e, uint32_t secondId, uint32_t param, uint32_t len, uint32_t peer);
    void RecvLeave(Entry* e, uint32_t len, uint32_t peer);
    bool ReadFileEnd(uint32_t ext, uint32_t code, QVExtFileCtl* out);
    void HelperCameraEnd(Entry* e, uint32_t ext);
    int ReqTransfer(Entry* e, const void* data, uint32_t size);
    int ReqRecord(Entry* e, const void* data, uint32_t size, uint32_t handle);

    // ---- frames (CQVClassVideoRelay.cpp) ----
    void PeerCtlFrmSend(Entry* e, uint32_t ext, uint32_t seq);
    bool ReadFrame(uint32_t ext, uint32_t seq, QVExtVideoFrame* d);
    bool SendFrame(Entry* e, Peer* p, const QVExtVideoFrame& d, uint32_t seq);
    void PeerCtlKeyRequest(Peer* p);
    void RecvVideo(Entry* e, uint32_t len, uint32_t peer);
    void PeerCtlQuePut(Entry* e, Peer* p, uint32_t len);
    void PeerCtlQuePlay(Entry* e, Peer* p);
    void PeerCtlQueDrop(Entry* e, Peer* p);
    void FreePools(Entry* e);
    bool SendTransfer(Entry* e, Peer* p, bool resume);
    void RecvTransfer(Entry* e, uint32_t len, uint32_t peer);
    void HelperFrmStat(Entry* e);

    uint8_t* m_buf = nullptr;
    uint32_t m_bufSize = 0;
};
