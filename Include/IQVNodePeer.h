// The node's view of its own Peer and Group classes, and the node's direct
// services to them. Both classes are members of the node; the node reaches
// them through these interfaces (the real CQVClassPeer and CQVClassGroup
// implement them, tests use fakes), and they reach the node's object units
// through IQVNodeDirect.
//
// Threads: every operation runs under the node lock: on the dispatch thread,
// on the host's thread inside an IQVNode object call, or on the socket
// layer's dispatch thread inside IQVNode's socket-event entry.
#pragma once
#include <cstdint>

#include "IQVClass.h"
#include "QVNetAddr.h"
#include "QVObjUnit.h"
#include "QVSock.h"

class IQVClassProc;
class IQVSocketLayer;
class IQVNodeDirect;
class IQVSys;

// What the node reads of one Peer class entry.
struct QVPeerEntryView {
    uint32_t status;     // 0 free, 1 created, 2 authorised, 3 synced
    uint32_t object;     // the peer object's handle
    uint32_t sock;       // socket index, 0xFFFF none
    uint32_t flags;      // entry flags
    uint32_t sendMask;   // class bits that may be sent to the peer
    uint32_t recvMask;   // class bits accepted from the peer
    uint32_t timeOffset; // clock offset in ms (time sync)
    QVNetAddr addr;
};

class IQVNodePeerClass : public IQVClass {
public:
    // Wiring by the node's constructor.
    virtual void SetNodeServices(IQVSocketLayer* socket, IQVClassProc* proc,
                                 IQVNodeDirect* direct) = 0;
    // Settings from the node's Initialize and configuration.
    virtual void SetSelfName(const char* name) = 0;
    virtual int SetServer(const char* name, const QVNetAddr* addr) = 0;
    virtual void SetOption(uint32_t option) = 0;
    virtual void SetAtServer(uint32_t flag) = 0;
    virtual int SetHostParam(const char* text) = 0;
    virtual int GetSvrName(char* buffer, uint32_t size) = 0;
    // Peer table: its size, and one entry; 1 when the entry is live (in
    // range and not marked deleted), else 0 with *view untouched.
    virtual uint32_t EntryCount() = 0;
    virtual int GetEntry(uint32_t entry, QVPeerEntryView* view) = 0;
    virtual uint32_t GetSelfPeer() = 0;
    // Messages.
    virtual int Send(uint32_t entry, QVSockMsg* msg, uint32_t flags, uint32_t unreliable,
                     uint32_t sender) = 0;
    virtual int Receive(uint32_t entry, QVSockMsg* msg, uint32_t unreliable,
                        uint32_t fromBacklog) = 0;
    virtual int BacklogCheck(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                             uint32_t unreliable) = 0;
    // 1 when a message received from the entry is to stay queued on its
    // socket (not read, not dropped) until the login in progress is done.
    virtual int HoldReceive(uint32_t entry)
    {
        (void)entry;
        return 0;
    }
    // 1 when a reliable message from the entry to an object of a class that
    // the receive backlog does not take (not Peer, not Group) is to stay
    // queued on its socket: until the server has confirmed the peer, or
    // while the receive backlog still holds earlier messages of the peer.
    virtual int HoldUnconfirmed(uint32_t entry)
    {
        (void)entry;
        return 0;
    }
    virtual int SendError(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                          uint32_t param) = 0;
    // Attached objects and sync.
    virtual int ObjectAdd(uint32_t entry, QVObjUnit* unit) = 0;
    virtual int ObjectDelete(uint32_t entry, QVObjUnit* unit) = 0;
    virtual uint32_t ObjectNext(uint32_t entry, uint32_t cursor) = 0;
    virtual int SendSyncReport(uint32_t object, uint32_t peer, uint32_t action) = 0;
    virtual int PeerDispatch(uint32_t entry) = 0;
    virtual void PeerNotify(uint32_t entry, uint32_t object, uint32_t flag) = 0;
    virtual int DigestMake(uint32_t entry, const void* data, uint32_t size, uint8_t digest[32],
                           uint32_t direction) = 0;
    virtual void SyncTimeRequest(uint32_t entry) = 0;
    // Socket events.
    virtual int SocketNew(uint32_t newSockId) = 0;
    virtual int SocketConnect(uint32_t caller) = 0;
    virtual int SocketDrop(uint32_t caller) = 0;
    virtual int SocketAddrChange() = 0;
    virtual int SocketNotifyPush() = 0;
    virtual int SocketNat64Detected() = 0;
    virtual int SocketWaitStatus(uint32_t caller) = 0;
    // The owner value a socket event should go to: an event queued while
    // the socket still waited in the new-socket table (caller low bits
    // 0xFFFF) goes to the peer entry that holds the socket now.
    virtual uint32_t SocketCaller(uint32_t caller, uint32_t sock)
    {
        (void)sock;
        return caller;
    }
    // The script adds a peer object that the class made itself (for an
    // incoming socket): the object takes the script's flags. 1 when taken.
    virtual int AdoptFlags(uint32_t entry, uint32_t flag)
    {
        (void)entry;
        (void)flag;
        return 0;
    }
};

class IQVNodeGroupClass : public IQVClass {
public:
    virtual void SetNodeServices(IQVClassProc* proc, IQVNodeDirect* direct) = 0;
    virtual int ObjectAdd(uint32_t index, QVObjUnit* unit) = 0;
    virtual int ObjectDelete(uint32_t index, QVObjUnit* unit) = 0;
    virtual int SetOwnerPeer(uint32_t index, uint32_t peer) = 0;
    virtual int PeerUpdate(uint32_t peer, uint32_t online, uint32_t gone) = 0;
    virtual int PeerObjectsNotify(uint32_t value, uint32_t value2) = 0;
    virtual uint32_t GetMaster(uint32_t index) = 0;
    virtual int GetMembers(uint32_t index, uint32_t* list, uint32_t* count) = 0;
    virtual int GetMembersNear(uint32_t index, uint32_t* list, uint32_t* count) = 0;
    virtual int MemberCheck(uint32_t index, uint32_t peer, uint32_t window) = 0;
};

// Direct services of the node for its Peer and Group classes (units are
// pointers into the node's object table). Under the node lock.
class IQVNodeDirect {
public:
    virtual uint32_t ObjectHandleByUnit(const QVObjUnit* unit) = 0;
    virtual int ObjectUnitValid(const QVObjUnit* unit) = 0;
    virtual int ObjectDetachByUnit(QVObjUnit* unit) = 0;
    virtual int ObjectNotifyByUnit(QVObjUnit* unit, uint32_t param) = 0;
    virtual int ObjectSetName(uint32_t object, const char* name) = 0;
    virtual int ObjectSyncSet(uint32_t object, uint32_t value, uint32_t peer) = 0;
    virtual int PeerCleanID(uint32_t peer, uint32_t remoteId) = 0;
    virtual void PeerClassCall(uint32_t object, uint32_t value, uint32_t value2) = 0;
    virtual int GroupPeerRefresh(uint32_t peer) = 0;
    virtual int GroupPeerUpdate(uint32_t peer, uint32_t value) = 0;
    virtual int GroupPeerObjects(uint32_t value, uint32_t value2) = 0;
    // A message sent on multicast mcast to peer object peer was dropped
    // before it was delivered (the peer's socket went with it queued, or
    // the send backlog let it go): the multicast's owner hears of it later,
    // as notification QV_NOTIFY_DROPPED.
    virtual void MCastDropped(uint32_t mcast, uint32_t peer) { (void)mcast, (void)peer; }

protected:
    ~IQVNodeDirect() = default;
};

// The node's NAT data-collect client, as the node drives it.
class IQVNodeCollect {
public:
    virtual int Initialize(IQVSys* sys) = 0;
    virtual void Clean() = 0;
    // Once a second on the dispatch thread, outside the node lock.
    virtual void OnSecond(uint32_t seconds) = 0;
    virtual ~IQVNodeCollect() = default;
};
