// The Peer class's object sync between peers: reports of the objects that
// exist (message 1) and the answers with the same-named object's handle
// (message 2), the marks (an entry's sync table) and the update queue that
// retry what could not be sent, the reaction to a changed sync value (self
// notice 257) and the clock offset the answers give.
//
// Both messages go straight to the peer's socket with object id 0, so the
// peer's node hands them to its Peer class whatever it knows of us. A
// message still waiting in the socket's send queue is not queued again
// (only its stamps, bytes 4 to 11, may differ).
//
// Owns: the sync table and update queue of each entry it is handed (their
// records are in CQVPeerEntry.h and are freed here) and its own event text.
// It reaches the Peer class only through IQVPeerSyncEnv (the peer table,
// pending work, the self peer, the login's session and the send backlog);
// the node and the socket layer it is given once.
//
// Threads and locks: a part of the Peer class, called only by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call, or
// the socket layer's dispatch thread inside the node's SocketEvent) with
// the node lock held. No lock of its own; it calls the socket layer with
// the node lock held (order node, socket).
#pragma once
#include <cstdint>

#include "CQVClassText.h"
#include "CQVPeerEntry.h"
#include "QVSock.h"

class IQVClassProc;
class IQVNodeDirect;
class IQVSocketLayer;

// What object sync needs of the Peer class.
class IQVPeerSyncEnv {
public:
    virtual ~IQVPeerSyncEnv() = default;
    // The peer table: the entry of a peer object, an entry's index, the
    // server entry's test, whether the table exists (entries > 0).
    virtual QVPeerEntry* EntryOfObject(uint32_t object) = 0;
    virtual uint32_t IndexOf(const QVPeerEntry* e) const = 0;
    virtual bool IsServerEntry(const QVPeerEntry* e) const = 0;
    virtual uint32_t EntryCount() = 0;
    // The entry's pending work bits.
    virtual void PendingSet(QVPeerEntry* e, uint16_t bits) = 0;
    virtual void PendingClear(QVPeerEntry* e, uint16_t bits) = 0;
    // The peer object's name ("" when it has none); buffer of QV_PEER_NAME.
    virtual const char* ObjName(uint32_t object, char* buffer) = 0;
    // The self peer's object (0 while there is none).
    virtual uint32_t GetSelfPeer() = 0;
    // The server's session value changed: the login is gone.
    virtual void SessionLost() = 0;
    // The send backlog's messages for an object now synced with the entry.
    virtual void BacklogSendPop(QVPeerEntry* e, uint32_t key, uint32_t dest) = 0;
    // The node's seconds, a server node, the class's text mode.
    virtual uint32_t Now() const = 0;
    virtual uint32_t AtServer() const = 0;
    virtual uint32_t TextMode() const = 0;
};

class CQVPeerSync {
public:
    explicit CQVPeerSync(IQVPeerSyncEnv* env) : m_env(env) { }
    CQVPeerSync(const CQVPeerSync&) = delete;
    CQVPeerSync& operator=(const CQVPeerSync&) = delete;

    // The node and the socket layer, given once before the node starts.
    void SetServices(IQVClassProc* proc, IQVSocketLayer* socket, IQVNodeDirect* direct);

    // Message 1 of the object to the peer it syncs with (the class's
    // SendSyncReport): 1 sent or nothing to do, 0 to be tried again.
    int SendSyncReport(uint32_t object, uint32_t peer, uint32_t action);
    // Messages 1 and 2 from the entry's peer.
    void RecvSyncReport(QVPeerEntry* e, const QVSockMsg& msg);
    void RecvSyncUpdate(QVPeerEntry* e, const QVSockMsg& msg);
    // The clock offset from an answer: our echoed stamp and the peer's
    // tick (also the time-sync answer's estimate).
    void SyncClockOffset(QVPeerEntry* e, uint32_t stamp, uint32_t tick);
    // The entry's update queue: freed, or sent in order (pending 0x40).
    void SyncUpdateClean(QVPeerEntry* e);
    void SyncUpdateFlush(QVPeerEntry* e);
    // The entry's sync table: freed, or its marks sent again (pending
    // 0x10 / 0x20).
    void SyncTableFree(QVPeerEntry* e);
    void SyncTableSend(QVPeerEntry* e, uint32_t action);
    // An object's sync with the entry's peer is to be reported (action 1)
    // or withdrawn (0); what cannot be sent is marked.
    void SyncChange(QVPeerEntry* e, uint32_t object, uint32_t action);
    // Every object attached to the entry, and the peer's groups.
    void PeerObjectsSync(QVPeerEntry* e, uint32_t action);
    void PeerSyncChange(QVPeerEntry* e, uint32_t action);
    // Self notice 257: the object's sync with the entry's peer changed.
    void SyncChanged(QVPeerEntry* e, uint32_t object, uint32_t action);

private:
    // Message 1 or 2 on the entry's socket: 1 sent, 2 the same one still
    // waits in the send queue, else the socket's failure (<= 0).
    int SyncSend(QVPeerEntry* e, uint32_t method, uint8_t* buf, uint32_t size);
    QVPeerEntry* SyncDestination(uint32_t object, uint32_t peer, uint32_t* destObject, char* group);
    bool SyncAllowed(QVPeerEntry* e, uint32_t local, const char* group);
    void SyncSessionCheck(QVPeerEntry* e, uint32_t session);
    void SyncSet(QVPeerEntry* e, uint32_t local, uint32_t handle);
    int SyncUpdateSend(QVPeerEntry* e, const QVPeerSyncUpdateRec& rec);
    void SyncUpdateAdd(QVPeerEntry* e, const QVPeerSyncUpdateRec& rec);
    void SyncTableMark(QVPeerEntry* e, uint32_t object, uint32_t action);
    void SyncTableUnmark(QVPeerEntry* e, uint32_t slot, uint32_t action);
    void SyncTableDrop(QVPeerEntry* e, uint32_t object);
    void ExtRequestSync(QVPeerEntry* e, uint32_t object, uint32_t action);

    IQVPeerSyncEnv* m_env;
    IQVClassProc* m_proc = nullptr;
    IQVSocketLayer* m_socket = nullptr;
    IQVNodeDirect* m_direct = nullptr;
    CQVEventText m_event;
};
