// One socket's reliable transport: four priorities, each with a send queue
// and its window state and a receive queue with its placement state.
//
// Messages are cut into blocks of at most the MDU, each sent in one Data
// packet. The receiver places blocks by number and answers with Acks that
// carry the cumulative block number, its free window and optionally one loss
// range. The sender keeps a congestion window per priority, paces blocks per
// 10 ms tick over the measured round trip (a large budget in 2 ms slices of
// the tick, on the environment's clock), grows the window while acks come,
// shrinks it after loss episodes and resends on loss reports and time-outs.
//
// The link is driven by explicit calls, so that it runs the same under the
// socket layer's dispatch thread and under a test's hand-driven loop:
//   packets in     OnData, OnAck (select thread in the product)
//   caller ops     Send, Receive, RecvCheck, queue sizes
//   work steps     StepAcked, StepRecvEvents, StepLossRepair, StepSendData,
//                  StepWindowUpdate: each serves the work bits it owns and
//                  answers true when its kind of work is done
//   time           TimerRound every 50 ms, TickWait while on the tick list;
//                  the 10 ms tick counter, and the clock and the current
//                  tick's start for the slices, are read from the
//                  environment
//   out            IQVSockLinkOut: packets to send, work raised, timer and
//                  tick list membership, events, the session cipher
// Handshake state and cookies are set by the socket layer's handshake code
// (Connect at the handshake's completion, Rebase when answering an InitQ).
//
// Threads and locks: every call is made under the socket lock; the link has
// no lock of its own and never calls the node. The tick counter is written
// by the timer thread and only read here.
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVSockBufPool.h"
#include "CQVTQue.h"
#include "QVSock.h"
#include "qvSockPacket.h"

class CQVAesCbc;
class CQVPayloadZlib;
class CQVSockLink;
class CQVSockNotes;

// Work bits of a socket (the dispatch thread's fixed step order is
// INITREPLY, INITSTART, INITQUERY, ACKED, UNRELRECV, UNRELSEND, RECV, LOSS,
// SEND, KEYEXCHANGE, ENCR, WNDUPDATE, TRYTIMEOUT). The per-priority kinds
// are also kept per priority.
enum : uint32_t {
    QV_SOCKWORK_SEND = 0x0001,
    QV_SOCKWORK_LOSS = 0x0002,
    QV_SOCKWORK_RECV = 0x0004,
    QV_SOCKWORK_ACKED = 0x0008,
    QV_SOCKWORK_INITQUERY = 0x0010,
    QV_SOCKWORK_INITREPLY = 0x0020,
    QV_SOCKWORK_KEYEXCHANGE = 0x0040,
    QV_SOCKWORK_ENCR = 0x0080,
    QV_SOCKWORK_INITSTART = 0x0100,
    QV_SOCKWORK_WNDUPDATE = 0x0200,
    QV_SOCKWORK_RELEASE = 0x0400,
    QV_SOCKWORK_TRYTIMEOUT = 0x0800,
    QV_SOCKWORK_UNRELSEND = 0x1000,
    QV_SOCKWORK_UNRELRECV = 0x2000,
    QV_SOCKWORK_ALL = 0x3FFF,
};

// Timer bits of a priority.
enum : uint32_t {
    QV_SOCKTIMER_WNDUPDATE = 0x1, // window-update repeat
    QV_SOCKTIMER_DATA = 0x2,
    QV_SOCKTIMER_LOSS = 0x4,
};

// Send flags of CQVSockLink::Send (and CQVSocket::Send).
enum : uint32_t {
    QV_SEND_ENCRYPT = 1,
    QV_SEND_STREAM = 2,
    QV_SEND_COMPRESS = 8,
};

// What a link needs from its socket layer. Called under the socket lock.
class IQVSockLinkOut {
public:
    // A finished packet for the peer.
    virtual void LinkSend(CQVSockLink* link, const uint8_t* packet, uint32_t len) = 0;
    // Work bits were raised: put the link on the work list, wake the thread.
    virtual void LinkWork(CQVSockLink* link) = 0;
    // A timer was armed: put the link on the timer list.
    virtual void LinkTimer(CQVSockLink* link) = 0;
    // A priority used up its per-tick budget: put the link on the tick list.
    virtual void LinkTickWait(CQVSockLink* link) = 0;
    // A priority used up what its budget allows so far in this tick: put the
    // link on the tick list and visit it again at the next slice of the tick.
    virtual void LinkPaceWait(CQVSockLink* link) = 0;
    // Event of kind 3 (delivered: prio, method, bytes, handle) or 4
    // (received: prio, method, object, param, with unrel); the socket adds
    // CmnParam and its index.
    virtual void LinkEvent(CQVSockLink* link, uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3,
                           uint32_t v4, uint32_t unrel) = 0;
    // The session cipher while a key is ready, else null.
    virtual CQVAesCbc* LinkCipher(CQVSockLink* link) = 0;
    // The connection manager's stall check (flag 1 once the limit is hit).
    virtual void LinkStall(CQVSockLink* link, uint32_t flag) = 0;
    // The common-try limit was reached: the current path failed.
    virtual void LinkPathFailed(CQVSockLink* link) = 0;

protected:
    ~IQVSockLinkOut() = default;
};

// Shared by every link of a socket layer; owned by the socket layer.
struct QVSockLinkEnv {
    CQVSockBufPool* pool;
    IQVSockLinkOut* out;
    CQVSockNotes* notes;               // lines of OnData/OnAck (null: written at once)
    const std::atomic<uint32_t>* tick; // 10 ms tick counter
    // Pacing within a tick: the clock (ms) and the instant the current tick
    // began on it. Null: a tick's whole budget may leave at once.
    uint32_t (*nowMs)();
    const std::atomic<uint32_t>* tickStartMs;
    uint8_t* work1; // QV_PAYLOAD_WORK_SIZE bytes each
    uint8_t* work2;
    CQVPayloadZlib* zlib; // the payload's zlib streams (null: one-shot calls)
    uint32_t defaultMDU;
    uint32_t tryLimit; // common-try limit in 50 ms rounds
    uint16_t wndMin[4];
};

class CQVSockLink {
public:
    static constexpr uint32_t kPrios = 4;
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    static constexpr uint32_t kMaxLeftover = 512;
    static constexpr uint32_t kCookieNoteTicks = 100; // 1 s of 10 ms ticks
    // A per-tick budget above kPaceFloor blocks is spread over the tick's
    // kPaceSlices slices of kPaceSliceMs (PaceAllowance).
    static constexpr uint32_t kPaceFloor = 32;
    static constexpr uint32_t kPaceSlices = 5;
    static constexpr uint32_t kPaceSliceMs = 2;

    struct LossRange {
        uint16_t offset;
        uint16_t size; // 0: empty slot
    };

    // Four samples in a ring; the average of those held.
    struct Averager {
        uint32_t sample[4];
        uint32_t count; // samples taken
        uint32_t sum;
        uint32_t average;
        uint32_t peak;
        uint32_t read;
        uint32_t write;
        uint32_t Held() const { return count < 4 ? count : 4; }
        void Add(uint32_t uSample);
    };

    struct SendState {
        uint32_t head;  // block number of the head block
        uint16_t top;   // blocks from the head sent at least once
        uint16_t acked; // blocks from the head acknowledged
        uint16_t wnd;
        uint16_t wndGrown;
        uint16_t wndLossMin;
        Averager avg;
        uint16_t ackCount;
        uint16_t demand;
        uint16_t tickBudget;
        uint16_t tickSent;
        uint32_t lastSendTick;
        uint16_t burst;
        uint16_t rtt;            // 10 ms ticks, 0 = not measured
        uint16_t resendInterval; // 50 ms rounds
        uint32_t probeBlock;
        uint32_t probeTick;
        uint32_t lastLossBlock;
        uint16_t lossRepair;
        uint16_t resendReq; // bit 0 resend from acked, bit 1 start the loss timer
        uint16_t lossCountdown;
        uint16_t dataTimerCnt;
        uint16_t lossTimerCnt;
        uint16_t closedCnt;
        uint16_t badAckCnt;
        uint16_t peerWnd; // receive window the peer announced last
        LossRange ranges[4];
        uint16_t nextRange;
    };

    struct RecvState {
        uint32_t base; // block number of the first readable block
        uint32_t highest;
        uint16_t readable;
        uint16_t wndMarker; // 0 after a closed window was announced
        uint16_t updateCnt;
        uint16_t leftover; // blocks kept from before the last re-base
    };

    CQVSockLink() = default;
    ~CQVSockLink() { Release(); }
    CQVSockLink(const CQVSockLink&) = delete;
    CQVSockLink& operator=(const CQVSockLink&) = delete;

    // Allocates the queues (slots per priority). 1, or 0 (nothing kept).
    int Init(const QVSockLinkEnv* env, const uint16_t sendSlots[4], const uint16_t recvSlots[4],
             uint32_t sock);
    // Frees every queued block and the queues.
    void Release();

    // ---- handshake side (set by the socket layer) ----
    // The handshake completed (cookies and the peer's capabilities set
    // before): state 2; the send state of every priority is reset (queued
    // blocks stay and go out again under the new numbering), after the
    // blocks sent on an earlier connection were settled (SettleSent).
    void Connect();
    // Answering the peer's InitQ: unread blocks at the head of each receive
    // queue are kept (complete messages only, at most 512) and the
    // numbering restarts at 0.
    void Rebase();
    void SetState(uint16_t state) { m_usState = state; }
    uint16_t State() const { return m_usState; }
    void SetOwnCookie(uint32_t u)
    {
        m_uOwnCookie = u;
        m_uFormerCookie = 0;
    }
    uint32_t OwnCookie() const { return m_uOwnCookie; }
    // A new own cookie in place of the current one, which is remembered as
    // the former one (see CQVSocket::StepInitQuery).
    void RenewOwnCookie(uint32_t u)
    {
        m_uFormerCookie = m_uOwnCookie;
        m_uOwnCookie = u;
    }
    uint32_t FormerCookie() const { return m_uFormerCookie; }
    // The peer's cookie as soon as the handshake learns it: acks of data
    // that arrives before the handshake completes must carry it.
    void SetPeerCookie(uint32_t u) { m_uPeerCookie = u; }
    uint32_t PeerCookie() const { return m_uPeerCookie; }
    // The peer's capability byte from its handshake packet.
    void SetPeerCaps(uint8_t uc) { m_ucPeerCaps = uc; }
    uint8_t PeerCaps() const { return m_ucPeerCaps; }
    // An InitQ of the peer waits for its InitR: Data is dropped meanwhile.
    void SetAnswerPending(bool b) { m_bAnswerPending = b; }
    bool AnswerPending() const { return m_bAnswerPending; }
    // The socket's owner attached (received-message events start).
    void SetOwnerAttached(bool b) { m_bOwner = b; }
    bool OwnerAttached() const { return m_bOwner; }
    void SetMDU(uint32_t mdu) { m_uMDU = mdu; }
    void SetOwnCaps(uint8_t uc) { m_ucOwnCaps = uc; }

    // ---- caller operations ----
    // Queues a message (flags QV_SEND_*). Bytes queued; 0 when a non-stream
    // message does not fit the free slots (it never will when it needs more
    // blocks than the queue has: send such data as a stream); -1 on a
    // buffer or queue failure.
    int Send(QVSockMsg* msg, uint32_t flags);
    // Reads the next message (priority above 3: the first that has one).
    // Bytes; 0 nothing; -2 method or -3 object filter mismatch (nothing
    // consumed); -5 queue fault; -6 buffer too small.
    int Receive(QVSockMsg* msg);
    // Size of the next readable message of a priority, 0 when none.
    uint32_t ReceiveCheck(uint32_t prio);
    // *prio above 3: the first priority with one (written back).
    int RecvCheck(uint32_t* prio);
    // True while the head of a priority's receive queue is a complete
    // message with exactly this method, object and param: the message a
    // received-message event announced has not been read yet.
    bool RecvHeadIs(uint32_t prio, uint32_t uMethod, uint32_t uObject, uint32_t uParam);
    // Whether the unreliable message at the head of priority prio has this
    // method, object and param.
    bool UnrelHeadIs(uint32_t prio, uint32_t method, uint32_t object, uint32_t param);
    uint32_t SendQueueFree(uint32_t prio) const;
    uint32_t SendQueueCount(uint32_t prio) const;
    uint32_t RecvQueueFree(uint32_t prio) const;
    uint32_t RecvQueueCount(uint32_t prio) const;

    // ---- unreliable messages ----
    // One block of at most the MDU (flags QV_SEND_ENCRYPT, QV_SEND_COMPRESS);
    // its queue is made on first use. Bytes; 0 no free slot (or size 0);
    // -1 buffer or queue failure; -4 larger than the MDU.
    int SendUnrel(QVSockMsg* msg, uint32_t flags);
    // Bytes; 0 nothing; -2, -3 filter mismatch; -5 queue fault; -6 buffer
    // too small (the message stays).
    int ReceiveUnrel(QVSockMsg* msg);

    // ---- queue maintenance ----
    // Drops the head message of a priority when it matches (method 0xFFFF
    // and object 0 match any; param matters for stream messages): the
    // answer to a refused received event.
    void ReceiveDrop(uint32_t prio, uint32_t method, uint32_t object, uint32_t param);
    void ReceiveUnrelDrop(uint32_t prio, uint32_t method, uint32_t object);
    // Frees the queued, never sent blocks whose handle (or object) is value;
    // a message already partly sent stays whole. Order is kept.
    void SendDrop(uint32_t prio, uint32_t value, bool bByObject);
    // 0 when a waiting normal block equals the message except for the bytes
    // [first, end) of its payload (send work is raised), else -4.
    int SendUpdatePending(const QVSockMsg* msg, uint32_t first, uint32_t end);
    // Moves every queued block, in order, to the tail of dst's send queues
    // (what does not fit is freed); this link's send state is reset.
    void SendMoveTo(CQVSockLink* dst);
    // The distinct non-zero handles of the queued blocks, at most max.
    uint32_t SendHandles(uint32_t* handles, uint32_t max);
    // Connected: sends an Ack of every priority (the current receive
    // state, as a window update does), so that the peer hears this end
    // from wherever it now sends. Nothing in other states.
    void AnnounceAcks();
    // Raises the received-data work of every priority whose head message
    // is complete, so that its event is posted again.
    void ReofferReceived();

    // ---- packets ----
    void OnData(const uint8_t* packet, uint32_t len);
    void OnAck(const uint8_t* packet, uint32_t len);

    // ---- work ----
    uint32_t Work() const { return m_uWork; }
    uint32_t PrioWork(uint32_t prio) const { return m_uPrioWork[prio]; }
    // Clears socket work bits (after their step reported done).
    void ClearWork(uint32_t bits) { m_uWork &= ~bits; }
    // Raises bits for a priority (0..3) or for the socket only (4).
    void RaiseWork(uint32_t bits, uint32_t prio);
    // The most urgent priority whose work has bit, kPrios when none.
    uint32_t FirstPrioWith(uint32_t bit) const;
    // Drops bit from the work of every priority.
    void DropPrioWork(uint32_t bit);
    uint32_t ConnectedPrioWith(uint32_t bit);

    bool StepAcked();
    bool StepRecvEvents();
    bool StepLossRepair();
    bool StepSendData();
    bool StepWindowUpdate();
    bool StepUnrelSend();
    bool StepUnrelRecv();
    // The 50 ms round; true while the link still has a timer armed.
    bool TimerRound();
    // The tick list visit; true while the link must stay on the list.
    bool TickWait();
    bool HasTimers() const;
    // True at most once a second (per link): the line for a packet with a
    // wrong cookie on a connected link is due.
    bool CookieNoteDue();
    // A block is waiting for the link key: the socket keeps the key
    // exchange going until one is agreed.
    bool KeyWait() const { return m_bKeyWait; }

    // The round-trip estimate (10 ms ticks) after a sample of `sample`
    // ticks, from the estimate before it (0: none yet). See the source.
    static uint16_t SmoothRtt(uint16_t rtt, uint32_t sample);

    // ---- inspection (tests, logs) ----
    const SendState& Send(uint32_t prio) const { return m_send[prio]; }
    const RecvState& Recv(uint32_t prio) const { return m_recv[prio]; }
    uint32_t TimerBits(uint32_t prio) const { return m_uTimer[prio]; }
    uint16_t CommonTry() const { return m_usCommonTry; }
    uint32_t Sock() const { return m_uSock; }
    // Acks whose block number fell outside [acked, top] since Init, and the
    // longest run of them in a row (any priority).
    uint32_t StaleAcks() const { return m_uStaleAcks; }
    uint32_t StaleAckRunMax() const { return m_uStaleRunMax; }

private:
    uint32_t MDU() const;
    uint32_t Tick() const;
    uint32_t Credit(uint32_t p) const;
    // The blocks priority p may have sent so far in the current tick.
    uint32_t PaceAllowance(const SendState& s) const;
    // Priority p sent what it may for now: window-full until the tick list's
    // next visit (the next slice while the tick's budget is not used up).
    void MarkTickFull(uint32_t p, uint32_t allowed);
    uint32_t RecvTop(uint32_t p) const;
    uint32_t RecvWindow(uint32_t p) const;
    bool UnrelWaiting(uint32_t p) const;
    bool UnrelActive(uint32_t p) const;
    bool CapsBoth() const;
    void ResetSend(uint32_t p);
    // See the source: messages sent on the last connection and not known
    // to be received are reported lost instead of sent again.
    void SettleSent(uint32_t p);
    // A stream whose blocks were reported lost: its further blocks are
    // refused (they would follow a gap at the reader).
    struct BrokenStream {
        bool used;
        uint8_t prio;
        uint16_t method;
        uint32_t tag, object, param;
    };
    static constexpr uint32_t kBrokenMax = 8;
    bool IsBroken(uint32_t p, uint32_t tag, uint32_t object, uint16_t method, uint32_t param) const;
    void MarkBroken(uint32_t p, uint32_t tag, const QVDataHeader& h);
    void ClearBroken(uint32_t p, uint32_t tag);
    void ResetRecv(uint32_t p);
    void ArmTimer(uint32_t p, uint32_t bit);
    void DisarmTimer(uint32_t p, uint32_t bit) { m_uTimer[p] &= ~bit; }
    void ProbeClosedWindow(uint32_t p);
    void Restart();
    // 1 sent, 0 not sent, -1 no session key (key exchange work raised).
    int SendBlock(uint32_t p, uint32_t pos, int mode);
    int Transmit(QVSockBuf* b, uint32_t blockNo);
    void OnUnrelData(uint32_t p, const uint8_t* packet, uint32_t len);
    bool UnrelQueue(CQVTQue<QVSockBuf>& q, uint32_t slots);
    void SendAck(uint32_t p, bool opened, uint16_t off, uint16_t size);
    // Steps of OnData: is the packet for this link, its payload opened, and
    // where a reliable block goes in the receive queue.
    struct Placed {
        bool ack = false;    // answer with an Ack
        bool opened = false; // the block opened a gap (gapOff, gapSize)
        bool stored = false;
        bool fail = false; // the queue refused it: nothing more is done
        uint16_t gapOff = 0;
        uint16_t gapSize = 0;
    };
    bool DataForUs(const QVDataHeader& h);
    bool OpenDataPayload(const uint8_t* packet, uint32_t len, const uint8_t** pkt, uint32_t* puPkt);
    Placed PlaceBlock(uint32_t p, const QVDataHeader& h, const uint8_t* pkt, uint32_t uPkt);
    void StoreInOrder(uint32_t p, const QVDataHeader& h, const uint8_t* pkt, uint32_t uPkt,
                      Placed* out);
    void StoreOpeningGap(uint32_t p, const QVDataHeader& h, const uint8_t* pkt, uint32_t uPkt,
                         uint32_t top, Placed* out);
    // Steps of OnAck: is the Ack for this link and in range (a stale one
    // counts towards a restart), then what a loss or a receive Ack does to
    // the window, the round trip and the resend requests.
    bool AckForUs(const QVAckPacket& a, uint32_t* puAck);
    void OnLossAck(uint32_t p, const QVAckPacket& a, uint32_t advance, uint16_t wndMin);
    void OnReceiveAck(uint32_t p, const QVAckPacket& a, uint32_t advance, uint16_t wndMin,
                      uint16_t prevPeerWnd);
    static void DropProbe(SendState& s);
    void MeasureRoundTrip(SendState& s, const QVAckPacket& a, uint16_t wndMin);
    void GrowWindow(uint32_t p, const QVAckPacket& a, uint32_t advance);
    void FollowPeerWindow(uint32_t p, const QVAckPacket& a, bool loss, uint16_t prevPeerWnd);
    void StoreBlock(uint32_t p, uint32_t quePos, const uint8_t* packet, uint32_t len, bool* fail);
    void WindowAverage(SendState& s);
    void LossRangePush(uint32_t p, uint16_t off, uint16_t size);
    void LossRangeShift(uint32_t p, uint32_t n);
    bool MessageComplete(uint32_t p, uint32_t* method, uint32_t* object, uint32_t* param);
    void DropHead(uint32_t p);
    void FreeQueue(CQVTQue<QVSockBuf>& q);

    const QVSockLinkEnv* m_pEnv = nullptr;
    uint32_t m_uSock = 0;
    uint16_t m_usState = 0;
    uint32_t m_uOwnCookie = 0;
    uint32_t m_uFormerCookie = 0; // the own cookie before the last renewal, 0 none
    uint32_t m_uPeerCookie = 0;
    uint8_t m_ucPeerCaps = 0;
    uint8_t m_ucOwnCaps = 1;
    bool m_bAnswerPending = false;
    bool m_bKeyWait = false;
    bool m_bOwner = false;
    uint32_t m_uMDU = 0;
    bool m_bCookieNoted = false;
    uint32_t m_uCookieNoteTick = 0;

    uint32_t m_uWork = 0;
    uint32_t m_uPrioWork[kPrios] = {};
    uint32_t m_uTimer[kPrios] = {};
    uint8_t m_ucWndFull = 0;
    uint16_t m_usCommonTry = 0;
    uint16_t m_usUnrelActive[kPrios] = {};
    uint32_t m_uStaleAcks = 0;
    uint32_t m_uStaleRunMax = 0;
    BrokenStream m_broken[kBrokenMax] = {};
    uint32_t m_uBrokenNext = 0;

    CQVTQue<QVSockBuf> m_sendQ[kPrios];
    CQVTQue<QVSockBuf> m_recvQ[kPrios];
    CQVTQue<QVSockBuf> m_unrelSendQ[kPrios]; // made on first use
    CQVTQue<QVSockBuf> m_unrelRecvQ[kPrios];
    uint16_t m_usSendSlots[kPrios] = {};
    uint16_t m_usRecvSlots[kPrios] = {};
    SendState m_send[kPrios] = {};
    RecvState m_recv[kPrios] = {};
};
