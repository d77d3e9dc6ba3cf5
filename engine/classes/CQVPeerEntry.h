// The Peer class's record of one peer: an entry of its peer table, with
// the object-sync slots and update queue the entry carries. The class owns
// the table; its parts get an entry from it with each call and work on
// that entry only, under the same node lock (CQVClassPeer.h). The parts
// that look entries up reach the table through IQVPeerTableEnv (below),
// which the class implements.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CQVList.h"
#include "CQVPeerCodes.h"
#include "QVNetAddr.h"

constexpr uint32_t QV_PEER_NONE = 0xFFFF;  // no socket, no entry
constexpr uint32_t QV_PEER_NAME = 128;     // peer names, NUL included
constexpr uint32_t QV_PEER_MSGBUF = 32768; // the class's message buffer
// Status asks after an offline answer for a peer whose link came up
// (CQVPeerStatus::OfflineRecheck): 1, 2, 4, 8 and 16 s after each answer.
constexpr uint16_t QV_PEER_OFFLINE_ASKS = 5;
// Peer objects a server node names after their address: "_PEER_:" and the
// raw text of the address.
constexpr const char* QV_PEER_ADDR_PREFIX = "_PEER_:";

// One object's slot in an entry's sync table.
struct QVPeerSyncSlot {
    uint32_t object; // 0 = empty slot
    uint32_t marks;  // QV_PEERP_ADD / QV_PEERP_REMOVE
};

// One queued sync update (message 2) of an entry.
struct QVPeerSyncUpdateRec {
    QVListLink link;
    uint32_t object;
    uint32_t stamp; // the echoed stamp of the report answered
    uint32_t tick;
    char name[QV_PEER_NAME + 1]; // a report may name 128 characters
    char group[QV_PEER_NAME + 1];
};

// One peer.
struct QVPeerEntry {
    QVListLink linkTable;   // free or used list (first: entry from link)
    QVListLink linkHash;    // address hash bucket
    QVListLink linkCreated; // created list (status 1)
    QVListLink linkPending; // pending list (pending != 0)
    QVListLink linkAgent;   // the dependents list of the peer it is reached through
    CQVList objects;        // node object units attached (QVObjUnit::linkAssoc)
    CQVList dependents;     // entries reached through this peer (linkAgent)
    QVNetAddr addr{};       // empty while unknown
    uint32_t status = QV_PEER_FREE;
    uint32_t object = 0;
    uint32_t sock = QV_PEER_NONE;
    uint32_t flags = 0;
    uint16_t pending = 0;
    uint16_t connected = 0; // a socket completed its handshake with a name
    uint32_t type = 0;      // Type from the server's status reply
    uint32_t infoWaiter = 0;
    uint32_t active = 0; // node seconds of the last sign of life
    uint32_t statusWaiter = 0;
    uint32_t timeOffset = 0; // ms, wrapping
    uint32_t timeStamp = 0;  // seconds of the last time sync
    uint32_t sessLocal = 0;  // random, non-zero while the entry is taken
    uint32_t sessRemote = 0; // the peer's value from its sync messages
    uint32_t sendMask = 0;
    uint32_t recvMask = 0;
    // object sync (CQVPeerSync)
    QVPeerSyncSlot* syncTable = nullptr;
    uint16_t syncCap = 0;
    uint16_t syncUsed = 0;
    uint16_t syncAdd = 0;
    uint16_t syncRemove = 0;
    CQVList syncQueue; // QVPeerSyncUpdateRec, in order
    // end of object sync
    uint32_t agentObject = 0; // reached-through peer; 1 = reported offline
    uint16_t callTimeout = 10;
    uint16_t recvHeld = 0;    // messages wait on the socket for the confirmation
    uint16_t recvBehind = 0;  // messages wait on the socket behind the receive backlog
    uint16_t offlineAsks = 0; // status asks left while its link is up (QV_PEER_OFFLINE_ASKS)
};

// The entry whose dependents-list link (linkAgent) this is.
inline QVPeerEntry* qvPeerFromAgent(QVListLink* link)
{
    return link ? reinterpret_cast<QVPeerEntry*>(reinterpret_cast<char*>(link) -
                                                 offsetof(QVPeerEntry, linkAgent))
                : nullptr;
}

// A name with a ':' whose part before the first ':' is a prefix of
// "_PEER_" (an empty part included): an address name, never synced.
inline bool qvPeerAddrNameCheck(const char* name)
{
    if (!name)
        return false;
    const char* colon = strchr(name, ':');
    if (!colon)
        return false;
    size_t len = static_cast<size_t>(colon - name);
    static const char kPrefix[] = "_PEER_";
    return len <= sizeof(kPrefix) - 1 && strncmp(name, kPrefix, len) == 0;
}

// The peer table as a part that works on its entries sees it through the
// Peer class (which implements it): entries by index, object and address
// (QV_PEER_NONE or null when none holds it), an entry's index, the server
// entry's test; the entry's address hash, status (list membership kept),
// pending work and its peer object's sync report; the peer object's name
// ("" when it has none; buffer of QV_PEER_NAME).
class IQVPeerTableEnv {
public:
    virtual ~IQVPeerTableEnv() = default;
    virtual QVPeerEntry* EntryOf(uint32_t entry) = 0;
    virtual QVPeerEntry* EntryOfObject(uint32_t object) = 0;
    virtual uint32_t EntryByAddr(const QVNetAddr* addr) = 0;
    virtual uint32_t IndexOf(const QVPeerEntry* e) const = 0;
    virtual bool IsServerEntry(const QVPeerEntry* e) const = 0;
    virtual void HashAdd(QVPeerEntry* e) = 0;
    virtual void HashRemove(QVPeerEntry* e) = 0;
    virtual void SetStatus(QVPeerEntry* e, uint32_t status) = 0;
    virtual void PendingSet(QVPeerEntry* e, uint16_t bits) = 0;
    virtual void ReportSync(QVPeerEntry* e) = 0;
    virtual const char* ObjName(uint32_t object, char* buffer) = 0;
    // Deletes a socket that carried messages to `peerObject` (0: none
    // known): the owners of the messages still queued on it hear that
    // they were dropped.
    virtual void SockDelete(uint32_t sock, uint32_t peerObject) = 0;
};
