// Class services of the node: everything an object class needs from the
// node comes through this interface, handed to the class in OnInitialize.
// Handles are object, multicast, waiter or extension-instance handles
// (unit index << 16 | cookie); "invalid" means an index out of range or a
// cookie mismatch.
//
// Threads: classes call these from their callbacks on the node's dispatch
// thread, which already holds the node lock; no operation takes the node
// lock itself. ExtPostEvent alone may be called from any thread.
#pragma once
#include <cstdint>

#include "IQVClass.h"
#include "QVNetAddr.h"

class IQVNodeProc;

class IQVClassProc {
public:
    // 0: the node's 10 ms tick counter.
    virtual uint32_t GetTick() = 0;
    // 1: the millisecond tick count given with the last 10 ms tick.
    virtual uint32_t GetTickTime() = 0;
    // 2: the Node option word Option.
    virtual uint32_t GetOption() = 0;
    // 3: reserved.
    virtual int Reserved3() = 0;
    // 4: class timer of `seconds` (0 stops it); 1, or 0 for a bad class.
    virtual int SetTimer(uint32_t classIndex, uint32_t seconds) = 0;
    // 5: lowest class index whose GetName equals the name, else 0xFFFF.
    virtual uint32_t GetClassByName(const char* name) = 0;
    // 6: the Peer class table size.
    virtual uint32_t GetPeerMax() = 0;
    // 7: the node's own peer object.
    virtual uint32_t GetSelfPeer() = 0;
    // 8: 0 invalid; a peer object's status; 3 for any other object.
    virtual uint32_t GetPeerStatus(uint32_t object) = 0;
    // 9: a peer's address, or the socket layer's own address for others.
    virtual int GetPeerAddr(uint32_t object, QVNetAddr* addr) = 0;
    // 10: value + the peer's clock offset, 0 for other objects.
    virtual uint32_t GetPeerValue(uint32_t object, uint32_t value) = 0;
    // 11: asks the peer for a time sync.
    virtual void PeerSyncTime(uint32_t object) = 0;
    // 12: sends one message to a peer; bytes queued, or a socket result.
    virtual int PeerSend(uint32_t peer, uint32_t* prio, uint32_t object, uint32_t method,
                         uint32_t secondId, uint32_t param, uint32_t* queueCount, const void* data,
                         uint32_t size, uint32_t mode) = 0;
    // 13: reads one message from a peer; bytes read, or a socket result.
    virtual int PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* objectId, uint32_t* method,
                            uint32_t* secondId, uint32_t* param, uint32_t* queueCount, void* buffer,
                            uint32_t bufferSize, uint32_t flags) = 0;
    // 14-18: the peer socket's queues; -3 for a bad or non-peer object.
    virtual int PeerSendQueueFree(uint32_t peer, uint32_t prio) = 0;
    virtual int PeerRecvCheck(uint32_t peer, uint32_t* prio) = 0;
    virtual int PeerSendQueueSize(uint32_t peer, uint32_t prio, uint32_t* freeBytes,
                                  uint32_t* queuedBytes) = 0;
    virtual int PeerRecvQueueSize(uint32_t peer, uint32_t prio, uint32_t* freeBytes,
                                  uint32_t* queuedBytes) = 0;
    virtual int PeerSendDrop(uint32_t peer, uint32_t prio, uint32_t msgHandle) = 0;
    // 19, 20: link digests of 32 bytes.
    virtual int PeerDigestMake(uint32_t peer, const void* data, uint32_t size, void* digest,
                               uint32_t* digestSize) = 0;
    virtual int PeerDigestCheck(uint32_t peer, const void* data, uint32_t size, const void* digest,
                                uint32_t digestSize) = 0;
    // 21: reserved.
    virtual int Reserved21() = 0;
    // 22-25: the Group class's views of a group object.
    virtual int GroupMemberList(uint32_t group, uint32_t* list, uint32_t* count) = 0;
    virtual int GroupNearPeers(uint32_t group, uint32_t* list, uint32_t* count) = 0;
    virtual int GroupIsMember(uint32_t group, uint32_t peer, uint32_t value) = 0;
    virtual uint32_t GroupGetInfo(uint32_t group) = 0;
    // 26-44: objects.
    virtual uint32_t ObjAdd(const char* name, uint32_t classIndex, uint32_t assoc, uint32_t flag,
                            IQVNodeProc* override) = 0;
    virtual void ObjDelete(uint32_t object) = 0;
    virtual int ObjDisp(uint32_t object, uint32_t flags) = 0;
    virtual int ObjSync(uint32_t object, uint32_t peer, uint32_t action) = 0;
    virtual int ObjNotify(uint32_t object, uint32_t type, uint32_t param, uint32_t flag) = 0;
    virtual uint32_t ObjGetHandle(const char* name) = 0;
    virtual int ObjGetName(uint32_t object, char* buffer, uint32_t size) = 0;
    virtual int ObjIsSynced(uint32_t object, uint32_t peer, uint32_t* synced) = 0;
    virtual int ObjGetInfo(uint32_t object, uint32_t* classIndex, uint32_t* assoc,
                           uint32_t* privIndex, uint32_t* firstMCast) = 0;
    virtual int ObjSetFlag(uint32_t object, uint32_t which, uint32_t value) = 0;
    virtual int ObjGetFlag(uint32_t object, uint32_t which, uint32_t* value) = 0;
    virtual int ObjMCastFree(uint32_t object) = 0;
    virtual int ObjSyncReset(uint32_t object) = 0;
    virtual uint32_t ObjSyncValue(uint32_t object, uint32_t peer) = 0;
    virtual int ObjRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                           uint32_t handle) = 0;
    // 41-42: an event or request to the host, a reply to a host request.
    // 1 queued for the host, 0 refused (bad object, no free handle unit, or
    // held back at a busy server node). With textFlag set, data is a
    // NUL-terminated text handed on with size 0; otherwise size bytes. An
    // object added with its own IQVNodeProc gets the call at once instead
    // (ObjReply then answers that proc's result). The host's answer comes
    // back as OnExtReply, or error 12 when the request time-out expires.
    virtual int ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                              uint32_t handle, uint32_t peer, uint32_t textFlag) = 0;
    virtual int ObjReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                         uint32_t param, uint32_t textFlag) = 0;
    virtual int ObjExtReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                            uint32_t handle) = 0;
    virtual int Reserved44(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) = 0;
    // 45-53: multicasts.
    virtual uint32_t MCastAlloc(uint32_t owner, uint32_t method, uint32_t prio,
                                const uint32_t* peers, uint32_t peerCount, uint32_t kind,
                                uint32_t timeoutSeconds, uint32_t param) = 0;
    virtual void MCastFree(uint32_t mcast) = 0;
    virtual int MCastSend(uint32_t mcast, uint32_t secondId, const void* data, uint32_t size,
                          uint32_t peer, uint32_t flags) = 0;
    virtual int MCastRebuild(uint32_t mcast, const uint32_t* peers, uint32_t peerCount,
                             uint32_t mustBeZero) = 0;
    virtual void MCastReset(uint32_t mcast, uint32_t flag) = 0;
    virtual uint32_t MCastNext(uint32_t mcast, uint32_t backwards) = 0;
    virtual int MCastPeers(uint32_t mcast, uint32_t* list, uint32_t* count) = 0;
    virtual int MCastResults(uint32_t mcast, uint32_t* peers, QVMCastResult* results,
                             uint32_t* count, uint32_t mode) = 0;
    virtual int MCastInfo(uint32_t mcast, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv,
                          uint32_t* prio, uint32_t* param) = 0;
    // 54, 55: waiters.
    virtual uint32_t WaiterAlloc(uint32_t object, uint32_t timeoutSeconds, uint32_t value1,
                                 uint32_t value2) = 0;
    virtual uint32_t WaiterTake(uint32_t waiter, uint32_t* value1, uint32_t* value2) = 0;
    // 56-61: extension instances.
    virtual uint32_t ExtOpen(uint32_t extIndex, const char* name, const char* option,
                             uint32_t param, uint32_t ownerPriv, uint32_t ownerClass) = 0;
    virtual void ExtClose(uint32_t inst, uint32_t flag) = 0;
    virtual int ExtWrite(uint32_t inst, uint32_t flag, void* data, uint32_t* size,
                         uint32_t offset) = 0;
    virtual int ExtRead(uint32_t inst, uint32_t flag, void* data, uint32_t* size,
                        uint32_t offset) = 0;
    virtual int ExtCtrl(uint32_t inst, uint32_t code, void* in, uint32_t inSize, void* out,
                        uint32_t* outSize) = 0;
    virtual int ExtPostEvent(uint32_t inst, uint32_t sub, uint32_t type, uint32_t param) = 0;
    // 62
    virtual ~IQVClassProc() = default;
};
