// The Audio class (class 6, "QV_CLASS_Audio"): a two-way voice session
// between the local peer and one remote peer (call mode, with an open
// handshake the callee's page answers) or every member of the object's
// group (group mode, no handshake). Every remote peer gets a peer record,
// keyed by the peer's name, and one instance of the audio module
// (extension 1) that captures the local microphone and plays that peer's
// frames; the class relays the coded frames between the instances and the
// peers (messages 0 and 6), switches sending and playing per peer, reports
// levels, sets volumes, records a peer's or the own audio, and can delay
// play-out by a fixed time on the common clock to stay in step with a
// linked video or live object.
//
// What it shares with the Video class (peer records, the steps of the open
// handshake, retries, recordings and their backlog, closing) is the call
// session part (CQVCallSession.h), which sees the class through
// IQVCallSessionEnv.
//
// Files: CQVClassAudio.cpp (entries, IQVClass callbacks, notifications,
// timer, open and close work, peer records), CQVClassAudioReq.cpp (host
// requests and the open handshake), CQVClassAudioRelay.cpp (frames,
// ability, levels, the play-out delay queue, recording ends).
//
// Clock: the millisecond tick of play-out delays and receipt stamps is the
// node's (IQVClassProc::GetTickTime, the monotonic tick of the last 10 ms
// node tick), so a hand-driven node clock drives the delay queue; seconds
// are OnTimer's argument.
//
// Threads and locks: every operation runs under the node lock: OnRequest
// and OnExtReply on the thread that made the object call (the host's),
// the rest on the node's dispatch thread; OnInitialize and OnClean while the
// node is stopped. The class and its call session have no lock and no
// thread of their own; the audio instances reach it only as queued
// extension events (OnExtend).
#pragma once
#include <cstddef>
#include <cstdint>

#include "CQVCallClass.h"
#include "CQVClassText.h"
#include "CQVList.h"
#include "IQVClass.h"
#include "IQVClassProc.h"
#include "IQVExt.h"
#include "QVExtAudioCtl.h"
#include "qvMediaClassUtil.h"

// Host requests, events and peer messages of Audio objects.
enum : uint32_t {
    QV_AREQ_SETPARAM = 2,
    QV_AREQ_OPEN = 32,
    QV_AREQ_CLOSE = 33,
    QV_AREQ_VOLUME = 34,
    QV_AREQ_SPEECH = 36,
    QV_AREQ_RECORD = 37,
    QV_AREQ_RECORDLOCAL = 38,

    QV_AEV_OPEN = 32,   // a peer asks to open; handle = the reply multicast
    QV_AEV_CLOSED = 33, // the peer closed
    QV_AEV_LEVEL = 35,  // levels of a peer
    QV_AEV_SPEECH = 36, // the peer changed its speech switches

    QV_AMSG_AUDIO = 0,
    QV_AMSG_OPENREQ = 1,
    QV_AMSG_OPENREPLY = 2,
    QV_AMSG_CLOSE = 3,
    QV_AMSG_SPEECH = 4,
    QV_AMSG_ABILITY = 5,
    QV_AMSG_AUDIOEX = 6,

    QV_ANOTIFY_LINK = 5,  // to a linked object: param 0, flag = own handle
    QV_ANOTIFY_DELAY = 6, // from a linked object: flag = its delay
};

// Object flags (OnAdd's flag word; items 8, 12 and 13 change three).
enum : uint32_t {
    QV_AUDF_GROUP = 0x1,
    QV_AUDF_LEVEL = 0x2,
    QV_AUDF_SENDONLY = 0x4,
    QV_AUDF_RECVONLY = 0x8,
    QV_AUDF_RELIABLE = 0x10,
    QV_AUDF_SENDOFF = 0x20,
    QV_AUDF_PLAYOFF = 0x40,
    QV_AUDF_PAUSESEND = 0x80,
    QV_AUDF_PAUSEPLAY = 0x100,
    QV_AUDF_INSTFLAG4 = 0x200,
    QV_AUDF_INSTFLAG8 = 0x400,
};

// Binary forms of the requests and events (text fields NUL-terminated
// inside their width). None holds a pointer: each keeps its exact size.
using QVAudioSetParam = QVMediaSetParam; // ReqSetParam
struct QVAudioOpen {
    uint32_t code;
    uint32_t mode;
};
static_assert(sizeof(QVAudioOpen) == 8, "ReqOpen record and the answer to event 32");
struct QVAudioVolume {
    char peer[128];
    uint32_t action, type, volume, max, min;
};
static_assert(sizeof(QVAudioVolume) == 148, "ReqCtrlVolume record and its reply");
struct QVAudioSpeech {
    char peer[128];
    uint32_t actSelf, actPeer;
};
static_assert(sizeof(QVAudioSpeech) == 136, "ReqSpeech record and event 36");
struct QVAudioRecord {
    char peer[128];
    char path[256];
    uint32_t hasVideo;
};
static_assert(sizeof(QVAudioRecord) == 388, "ReqRecord record and its reply");
struct QVAudioRecordLocal {
    char path[256];
    uint32_t action, micNo, speakerNo, hasVideo;
};
static_assert(sizeof(QVAudioRecordLocal) == 272, "ReqRecordLocal record");
struct QVAudioLevel {
    uint32_t volMic, volSpk;
};
static_assert(sizeof(QVAudioLevel) == 8, "event 35");

// A queued received frame (play-out delay).
struct QVAudioFrame {
    static constexpr uint32_t kData = 1280; // the most a queued frame holds
    QVListLink link;
    uint32_t flag = 0, codec = 0, mode = 0, marker = 0;
    uint32_t seq = 0;
    uint32_t time = 0; // the sender's stamp on the local clock
    uint32_t size = 0;
    uint8_t data[kData];
};

// A peer record: the call session's, with the switches, levels and play-out
// queue of one peer.
struct QVAudioPeer : QVCallPeer {
    uint32_t actSelf = 1; // captured frames go to the peer
    uint32_t actPeer = 1; // its frames are played
    uint32_t volMic = 0, volSpk = 0;
    uint32_t ability = 0; // 0 unknown, 1 message 0 only, 2 message 6
    CQVList queue;        // QVAudioFrame, oldest first
};

// An Audio object: the call session's, with the two stream multicasts, the
// devices, the own and linked play-out delays and the free frames.
struct QVAudioObj : QVCallObj {
    uint32_t stream0 = 0, stream6 = 0;
    uint32_t value = 0; // notification 3
    uint32_t abilityTime = 0;
    uint32_t micNo = 0xFFFF, speakerNo = 0xFFFF;
    uint32_t ownDelay = 0, linkDelay = 0;
    char link[256] = {};
    CQVList frames; // free QVAudioFrame buffers
};

class CQVClassAudio final : public CQVCallClass<QVAudioObj, QVAudioPeer, QVAudioRecord> {
public:
    using Peer = QVAudioPeer;
    using Frame = QVAudioFrame;

    static constexpr uint32_t kBufSize = 2048;
    static constexpr uint32_t kFrameAt = 64;    // where a read frame lands in the buffer
    static constexpr uint32_t kFrameCap = 1984; // room behind it
    static constexpr uint32_t kQueueData = QVAudioFrame::kData;
    static constexpr uint32_t kExHeader = 20;
    static constexpr uint32_t kCtlTimeout = CQVCallSession::kCtlTimeout;
    static constexpr uint32_t kAbilitySeconds = 5;
    static constexpr uint32_t kScanMax = 256;
    static constexpr uint32_t kMinDelay = 50;

    // States (QVCallObj): kUnused, kOpening, kOpen, kIdle.
    using enum QVCallObj::State;
    // Pending work and retry marks of a peer record.
    enum : uint32_t {
        kPendOpen = CQVCallSession::kPendOpen,
        kPendLevel = 4,
        kRetryReply = 1
    };

    // Control codes 0 and 1 start and read a recording.
    CQVClassAudio() : CQVCallClass(QV_AUDIO_CTL_RECORD, QV_AUDIO_CTL_RECORDED) { }
    ~CQVClassAudio() override;
    CQVClassAudio(const CQVClassAudio&) = delete;
    CQVClassAudio& operator=(const CQVClassAudio&) = delete;

    // ---- IQVClass ----
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_WORK;
    void OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                  uint32_t privIndex) override;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_Audio"; }

    // ---- inspection (tests; the rest is CQVCallClass's) ----
    uint32_t FreeFrames(uint32_t index);

    // The per-peer option text of an object (exposed for the tests' tables).
    static void PeerOption(const Entry& e, char* out, size_t size);
    // The Direct of an object's peer instances: 1 capture, 2 play, 3 both.
    static uint32_t PeerDirect(const Entry& e);

private:
    // ---- the call session's view of the class (IQVCallSessionEnv) ----
    void RecordFree(QVCallObj* o, QVCallPeer* p) override;
    void RecordRetry(QVCallObj* o, QVCallPeer* p) override;
    int ReplySend(QVCallObj* o, uint32_t mcast, uint32_t peer, uint32_t code) override;
    int PageAnswer(QVCallObj* o, uint32_t method, int32_t error, const void* data, uint32_t size,
                   uint32_t mcast) override;
    uint32_t LocalRecorderOpen(QVCallObj* o) override;
    void PendingMarked(const QVCallPeer& p, uint32_t old, uint32_t mask) override;
    void RecordQueued(const QVRecWait& w) override;
    void RecordStarted(const QVRecWait& w, uint32_t code) override;

    // ---- entries and work (CQVClassAudio.cpp) ----
    uint32_t DispOpen(Entry* e);
    uint32_t DispClose(Entry* e);
    uint32_t DispPeerCtl(Entry* e);
    uint32_t HelperScanPeer(Entry* e);
    void HelperLinkNotify(Entry* e);
    void HelperDelaySet(Entry* e, bool on);
    void FreeFrameBuffers(Entry* e);
    Peer* PeerCtlAdd(Entry* e, uint32_t peer);
    void PeerCtlExtOpen(Entry* e, Peer* p);
    void PeerCtlQueDrop(Entry* e, Peer* p);
    uint32_t TempOpen(Entry* e);

    // ---- requests and handshake (CQVClassAudioReq.cpp) ----
    int ReqSetParam(Entry* e, const void* data, uint32_t size);
    int SetParamItem(Entry* e, uint32_t ext, uint32_t item, const char* value, const char* raw);
    int SetParamOml(uint32_t ext, uint32_t item, const char* raw);
    int ReadOpen(const void* data, uint32_t size, QVAudioOpen* rec);
    int ReqOpen(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqClose(Entry* e, uint32_t handle);
    int ReqCtrlVolume(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqSpeech(Entry* e, const void* data, uint32_t size);
    int ReqRecord(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqRecordLocal(Entry* e, const void* data, uint32_t size);
    int HelperOpenAnswer(Entry* e, int32_t error, const void* data, uint32_t size, uint32_t mcast);
    // The capture devices an object's session opens: the microphone unless
    // its peers' instances only play.
    static uint32_t SessionDevices(const Entry& e);
    int SendOpenReply(Entry* e, Peer* p, uint32_t mcast);
    void RecvOpenReply(Entry* e, uint32_t secondId, uint32_t param, uint32_t len, uint32_t peer);
    void RecvSpeech(Entry* e, uint32_t len, uint32_t peer);

    // ---- frames (CQVClassAudioRelay.cpp) ----
    void SendFrame(Entry* e, uint32_t ext, uint32_t seq);
    void RecvAudio(Entry* e, uint32_t secondId, uint32_t len, uint32_t peer);
    void RecvAudioEx(Entry* e, uint32_t len, uint32_t peer);
    void RecvAbility(Entry* e, uint32_t len, uint32_t peer);
    int SendAbility(Entry* e, uint32_t peer);
    void PeerCtlQuePut(Entry* e, Peer* p, const uint8_t* header, const uint8_t* data,
                       uint32_t size);
    void PeerCtlQuePlay(Entry* e, Peer* p);
    void PeerLevels(Entry* e, uint32_t ext, uint32_t param);
    void PeerCtlLevelReset(Entry* e, Peer* p);
    void PostLevel(Entry* e, Peer* p);

    uint8_t* m_buf = nullptr;
};
