// The relay rules of a Live object: how its peer control records ask
// neighbours for parts of the stream, grant their own parts (displacing a
// weaker neighbour when the relay capacity is spent), follow each other's
// depths, join a broadcast by asking neighbours for the init set in turn,
// react to a new cookie, and time out silent neighbours once a second.
//
// Part bits: frame f belongs to bit (f & 7). A viewer asks in PartNum parts
// (1, 2, 4 or 8) of w = 8 / PartNum consecutive bits. A record's PartState
// is the depth this object would have taking that bit from that peer (255:
// the peer does not hold it); LoadFree is RelayBits less the bits granted.
//
// Owns no state of its own: the rules work on the object entry the class
// hands them (PartNum, PartState, InitValid, InitPeer, InitTime,
// ReqTimeout, the peer, work, relation, wait and relay lists) and the peer
// control records on those lists (CQVLiveEntry.h). Everything else of the
// class they reach through IQVLiveRelayEnv (commands, wait flags, record
// lookup, LoadFree, loss reports, the media and the frame cache's init
// sets, the status event, the seconds); the node they are given once.
//
// Threads and locks: a part of CQVClassLive, called only by it under the
// node lock, on the node's dispatch thread (or on the thread of an object
// call that reaches it); it has no thread and no lock of its own.
#pragma once
#include <cstdint>

#include "CQVLiveEntry.h"

class IQVClassProc;

// What the relay rules need of the Live class.
class IQVLiveRelayEnv {
public:
    virtual ~IQVLiveRelayEnv() = default;
    // Command `cmd` to one peer (1 sent or nothing to send, 0 failed), and
    // to every peer of the object's near window.
    virtual int HelperSendCmd(QVLive::Entry* e, uint32_t cmd, uint32_t partMask, uint32_t peer,
                              uint32_t longForm) = 0;
    virtual void CmdBroadcast(QVLive::Entry* e, uint32_t cmd) = 0;
    // Sets or clears wait flags of a record (the wait list follows).
    virtual void WaitSet(QVLive::PeerCtl* rec, uint32_t flags, bool on, QVLive::Entry* e) = 0;
    // The record of a peer, or null.
    virtual QVLive::PeerCtl* PeerFind(QVLive::Entry* e, uint32_t peer) = 0;
    // The part bits this object can still grant.
    virtual uint32_t LoadFree(QVLive::Entry* e) = 0;
    // A neighbour that granted parts hears of their frames still missing.
    virtual void LossReportAll(QVLive::Entry* e, QVLive::PeerCtl* rec) = 0;
    // The media of an accepted init set open (1) or not (0); those of a
    // running viewer close before another set is taken (state 2).
    virtual int MediaOpen(QVLive::Entry* e) = 0;
    virtual void MediaClose(QVLive::Entry* e) = 0;
    // The frame cache takes the init set of `cookie`.
    virtual int InitSetAdd(QVLive::Entry* e, uint32_t cookie) = 0;
    // A source's camera is asked for a key frame for a new neighbour.
    virtual int KeyFrameAsk(QVLive::Entry* e) = 0;
    // The page's status event.
    virtual void HelperStatus(QVLive::Entry* e) = 0;
    // The entry's private index (debug lines) and the class's seconds.
    virtual uint32_t IndexOf(const QVLive::Entry* e) const = 0;
    virtual uint32_t Now() const = 0;
};

class CQVLiveRelay {
public:
    using Entry = QVLive::Entry;
    using PeerCtl = QVLive::PeerCtl;

    explicit CQVLiveRelay(IQVLiveRelayEnv* env) : m_env(env) { }
    CQVLiveRelay(const CQVLiveRelay&) = delete;
    CQVLiveRelay& operator=(const CQVLiveRelay&) = delete;

    // The node, given once before the node starts.
    void SetServices(IQVClassProc* proc) { m_proc = proc; }

    // The peer work step (OnDisp flag 4): each record's work flags in their
    // fixed order.
    void PeerWork(Entry* e);
    // The peer's sync went off: its grant and its parts end, the bits are
    // asked elsewhere.
    void PeerGone(Entry* e, uint32_t peer);
    // Asks neighbours for the part bits no one sends; a viewer without an
    // init set asks `peer` (when given) for one instead.
    void HelperRequest(Entry* e, uint32_t peer);
    // Asks `peer` (or the first record; with `next`, the record after it)
    // for the init set. 1 asked or nothing to ask, 0 none asked.
    int HelperSendInitForce(Entry* e, uint32_t peer, uint32_t next);
    // Each second while a viewer has no init set: the next peer after 5 s.
    void HelperSendInitTry(Entry* e);
    // Command 5 or 6 with a cookie new to this running viewer: every
    // relation ends and the sender is asked for its init set. 1 consumed.
    int HelperInitChange(Entry* e, uint32_t cookie, uint32_t peer);
    // The grant decision on a part request (command 2).
    void PeerCtlSrcGrant(Entry* e, PeerCtl* rec, uint32_t partMask);
    // A viewer's own depths follow what it still receives; grants of parts
    // it no longer holds end.
    void PartStateRefresh(Entry* e);
    // The per-second maintenance after TickCount was raised: time-outs and
    // retries of the wait list, the periodic status, the loss round.
    void Timer(Entry* e);
    // Resends the record's unsent commands in their fixed order.
    void RetryCmds(Entry* e, PeerCtl* rec);
    // Stops taking parts from the peer (command 4). Without `force` a
    // failed send changes nothing (0); with it the relation ends anyway.
    int PeerCtlRelease(Entry* e, PeerCtl* rec, bool marked, bool force = false);
    // Ends the grant to the peer.
    void PeerCtlStopSend(Entry* e, PeerCtl* rec);
    // Can this object grant the bits of `mask` (enough LoadFree, all held)?
    bool PartCheck(Entry* e, uint32_t mask);
    // The part bits no neighbour sends this object.
    static uint32_t EmptyMask(const Entry* e);
    // The receive time-out of an init set: twice a frame interval of 2.5 s
    // or more, else 5 s.
    static uint32_t ReqTimeoutOf(const Entry* e);

private:
    void WorkOne(Entry* e, PeerCtl* rec);
    void WorkInit(Entry* e, PeerCtl* rec);
    void WorkParts(Entry* e, PeerCtl* rec);
    void InitAccept(Entry* e, PeerCtl* rec);
    void InitSwitch(Entry* e, PeerCtl* rec);
    void InitTaken(Entry* e);
    void SrcRelease(Entry* e, PeerCtl* rec);
    void SrcRequest(Entry* e, PeerCtl* rec);
    void SrcAccept(Entry* e, PeerCtl* rec);
    void SrcReject(Entry* e, PeerCtl* rec);
    void PeerCtlSendSet(Entry* e, PeerCtl* rec, uint32_t mask);
    void PeerCtlSyncPart(Entry* e, PeerCtl* rec);
    void Displace(Entry* e, PeerCtl* rec, uint32_t mask);
    bool PreferredRequest(Entry* e, uint32_t mask);
    PeerCtl* Candidate(Entry* e, uint32_t mask, uint32_t width, PeerCtl* const* avoid,
                       uint32_t avoids);
    void PartRequest(Entry* e, PeerCtl* rec, uint32_t mask);
    bool PartStateCopy(Entry* e, const PeerCtl* rec, uint32_t mask);
    bool PartClear(Entry* e, uint32_t mask);
    void Sort(Entry* e, PeerCtl* rec);
    void RelationSync(Entry* e, PeerCtl* rec);
    static uint32_t Held(const PeerCtl* rec);

    IQVLiveRelayEnv* m_env;
    IQVClassProc* m_proc = nullptr;
};
