// The Screen class (class 13, "QV_CLASS_Screen"): one peer shares its
// screen, another views it. The sharing side (Side 0) opens a capture
// instance of the screen module (extension 7), sends every image the module
// announces to the object's peers in number order, paced by their
// acknowledgements, replays the viewer's mouse and key input and sends a
// keep-alive once a second. The viewing side (Side 1) opens a viewer
// instance that draws the images, sends the local user's input to the
// sharing peer, can ask for a full refresh and shows a notice when the
// sharing peer falls silent for 5 seconds.
//
// Input and images are taken only from the object's main peer: input codes
// only on the sharing side, images only on the viewing side, so no other
// member of the group can type on the sharing machine or draw in a viewer.
// The main peer is settled when the page chose it: the peer it named in
// ReqOpen ("Peer") or the object's peer object. Otherwise the side picks
// one itself, from its group's member list (the first member, as the group
// orders them) or, on no group, from the first sync; nothing is taken from
// that pick until it answers as the other side, and only the pick itself
// can answer: on the sharing side with its refresh (which a viewer sends
// when it first hears from its sharer), on the viewing side with an image
// or a keep-alive. A sharer's input comes only from the viewer its page
// named or the one it sent its keep-alive to, and a viewer draws and sends
// input only for the sharer its page named or its group's pick, never for
// whichever member speaks first.
//
// Threads and locks: every operation runs under the node lock: OnRequest on
// the thread that made the object call, the rest on the node's dispatch
// thread; OnInitialize and OnClean while the node is stopped. The class has
// no lock and no thread of its own; the screen module's capture thread and
// viewer window reach it only as queued extension events (OnExtend).
#pragma once
#include <cstdint>

#include "CQVClassBase.h"
#include "CQVClassText.h"
#include "CQVUnitPool.h"
#include "IQVClass.h"
#include "IQVClassProc.h"
#include "QVExtScreenCtl.h"
#include "qvHandle.h"

// Host requests, events and peer messages of Screen objects.
enum : uint32_t {
    QV_SREQ_OPEN = 32,
    QV_SREQ_CLOSE = 33,
    QV_SREQ_CTRL = 34,

    QV_SEV_HELPER = 35, // Event 0: own window closed; 1: images flow without lag

    QV_SMSG_IMAGE = 0,
    QV_SMSG_INPUT = 1,
    QV_SMSG_REFRESH = 2,

    // Codes of message 1 (byte 0).
    QV_SIN_MOUSE = 0x81,
    QV_SIN_KEY = 0x82,
    QV_SIN_CAD = 0x85,
    QV_SIN_DESKTOP = 0x86,
    QV_SIN_ALIVE = 0xFF,
};

// Binary form of ReqOpen (texts NUL-terminated inside their fields).
struct QVScreenOpen {
    char title[128];
    char notice[128];
    uint32_t side, wnd, option;
};
static_assert(sizeof(QVScreenOpen) == 268, "ReqOpen record");
// The binary form that also names the peer on the other side (the viewer
// whose input a sharing side takes, the sharer a viewer takes images from);
// an empty name names none.
struct QVScreenOpenPeer {
    QVScreenOpen open;
    char peer[128];
};
static_assert(sizeof(QVScreenOpenPeer) == 396, "ReqOpen record with a peer");
struct QVScreenCtrl {
    uint32_t ctrl, param;
};
static_assert(sizeof(QVScreenCtrl) == 8, "ReqCtrl record");

class CQVClassScreen final : public CQVClassBase<> {
public:
    static constexpr uint32_t kBufSize = 131072;
    static constexpr uint32_t kSilence = 5;     // seconds before the viewer's notice
    static constexpr uint32_t kLagTicks = 3;    // acknowledged ticks per Event 1
    static constexpr uint32_t kRefreshTime = 5; // time-out of the refresh message

    // Entry states.
    enum : uint32_t {
        kUnused = 0,
        kOpen = 1,
        kAdded = 2
    };
    struct Entry {
        uint32_t state = kUnused;
        uint32_t object = 0;
        uint32_t mainPeer = 0;
        uint32_t mcImage = 0, mcInput = 0;
        uint32_t ext = 0;
        uint32_t next = 0, latest = 0; // image numbers
        uint32_t activity = 0, ack = 0;
        uint32_t lagFree = 0;
        uint32_t side = 0;      // 0 sharing, else viewing
        uint32_t chosen = 0;    // the page's choice: the peer named in ReqOpen or the object's peer
        bool settled = false;   // the main peer is the page's choice or answered as the other side
        bool announced = false; // viewing: the refresh that tells the sharer went
        char notice[128] = {};
    };

    CQVClassScreen() = default;
    ~CQVClassScreen() override;
    CQVClassScreen(const CQVClassScreen&) = delete;
    CQVClassScreen& operator=(const CQVClassScreen&) = delete;

    // ---- IQVClass ----
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_PEERS;
    uint32_t OnDisp(uint32_t privIndex, uint32_t flags) override;
    void OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag) override;
    void OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                  uint32_t privIndex) override;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_Screen"; }

    // ---- inspection (tests) ----
    const Entry* EntryAt(uint32_t index) { return m_entries.AtIndex(index); }

private:
    uint32_t IndexOf(const Entry* e) const { return qvHandleIndex(m_entries.HandleOf(e)); }
    Entry* EntryOfExt(uint32_t privIndex, uint32_t ext);
    int ReqOpen(Entry* e, const void* data, uint32_t size);
    int ReadOpen(const void* data, uint32_t size, QVScreenOpenPeer* rec);
    int ReqCtrl(Entry* e, const void* data, uint32_t size);
    void Close(Entry* e);
    // Sets the main peer: the page's choice (the peer it named, the object's
    // peer object; settled), else the side's own pick (the first member of
    // the object's group, else fallback: the peer of a sync, or the main
    // peer as it stands; settled once it answers).
    void PickMainPeer(Entry* e, uint32_t fallback);
    bool IsPeerObject(uint32_t object);
    void AllocMCasts(Entry* e);
    void FreeMCasts(Entry* e);
    bool SendImages(Entry* e);
    void SendInput(Entry* e, uint32_t type);
    bool SendCode(Entry* e, uint32_t code);
    bool SendAlive(Entry* e);
    // Whether a message from peer is served: from a settled main peer, or,
    // while the main peer is the side's own pick, from the pick itself when
    // it answers as the other side, which settles it.
    bool TakeFrom(Entry* e, uint32_t peer, uint32_t method, uint32_t len);
    bool OtherSide(const Entry* e, uint32_t method, uint32_t len) const;
    // Viewing side: asks the sharer for a refresh once it is heard from.
    void Announce(Entry* e);
    void RecvImage(Entry* e, uint32_t len, uint32_t peer);
    void RecvInput(Entry* e, uint32_t len, uint32_t peer);
    void RecvRefresh(Entry* e, uint32_t len, uint32_t peer);
    void TimerShare(Entry* e);
    void TimerView(Entry* e);
    void HelperEvent(Entry* e, uint32_t event);

    CQVUnitPool<Entry> m_entries;
    uint8_t* m_buf = nullptr;
    uint32_t m_now = 0; // seconds, the last OnTimer
    CQVReqText m_req;
};
