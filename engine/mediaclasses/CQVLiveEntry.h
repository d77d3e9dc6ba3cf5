// The records and codes of a Live object, shared by the Live class and its
// parts (the relay CQVLiveRelay and the media CQVLiveMedia): the object
// entry with its states, the peer control records of its near peers with
// their work, relation and wait flags, the relay entries of request 38, the
// commands of message 0 and the deferred-work flags. CQVClassLive takes
// every name here as its own (CQVClassLive::Entry, CQVClassLive::kCmdInit).
//
// Threads and locks: plain records; whoever holds an entry holds the node
// lock (the class and its parts run under it).
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "CQVLiveCache.h"

// Object flag bits of Live objects (OnAdd's flag).
enum : uint32_t {
    QV_LIVEF_NOPLAY = 0x01,     // a viewer does not play locally
    QV_LIVEF_BYLOAD = 0x02,     // choose part sources by free load, not depth
    QV_LIVEF_DRAWTHREAD = 0x04, // a video viewer draws on its own thread
    QV_LIVEF_FRMSTAT = 0x08,    // event 39 every second
    QV_LIVEF_VIDEOFLAG = 0x10,  // passed into the video flag of a viewer
    QV_LIVEF_SRCCACHE = 0x20,   // a source keeps its own frames in the cache
};

struct QVLive {
    static constexpr uint32_t kNotHeld = 255; // a part bit's depth when not held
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

    // The records a list link sits in (null for a null link).
    static PeerCtl* FromPeer(QVListLink* l);
    static PeerCtl* FromWork(QVListLink* l);
    static PeerCtl* FromRelation(QVListLink* l);
    static PeerCtl* FromWait(QVListLink* l);
    static Relay* FromRelay(QVListLink* l);
    // Forgets the record's loss reports and their rounds and credit.
    static void LossReset(PeerCtl* rec);
};
