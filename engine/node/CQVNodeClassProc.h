// The class services of the node (IQVClassProc), handed to every class at
// OnInitialize, and the node's direct services to its Peer and Group
// classes (IQVNodeDirect). A thin object over the node: each operation
// forwards to the node's tables, the Peer or Group class or the socket layer.
//
// Threads: callers are classes on the dispatch thread (node lock held) or
// the node's own code under the node lock; nothing here takes the node
// lock. ExtPostEvent alone may come from any thread. The operations that
// reach the node's tables say so to clang's analysis on their definitions
// (QV_REQUIRES(m_node->m_lock) in the .cpp: CQVNode is incomplete here).
#pragma once
#include "CQVNodeExtProc.h"
#include "IQVClassProc.h"
#include "IQVNodePeer.h"

// Only a pointer to the node is kept, so this declaration is enough. It also means that inline
// bodies in this header cannot use the node's members; such code belongs in the .cpp.
class CQVNode;

// One object serves both interfaces, and its only state is the node pointer. Nothing is cached
// between calls: each handle or unit pointer is looked up again when it is used, so a result is
// current only while the caller keeps the node lock.
class CQVNodeClassProc final : public IQVClassProc, public IQVNodeDirect {
public:
    // Stores the pointer without using it. The node has to outlive this object.
    explicit CQVNodeClassProc(CQVNode* node) : m_node(node) { }

    // ---- IQVClassProc ----
    uint32_t GetTick() override;
    uint32_t GetTickTime() override;
    uint32_t GetOption() override;
    // Fills its place in IQVClassProc and answers 0 without touching the node.
    int Reserved3() override { return 0; }
    int SetTimer(uint32_t classIndex, uint32_t seconds) override;
    // Returns QV_CLASS_NONE when there is no match; 0 is a valid class index.
    uint32_t GetClassByName(const char* name) override;
    uint32_t GetPeerMax() override;
    uint32_t GetSelfPeer() override;
    uint32_t GetPeerStatus(uint32_t object) override;
    // Returns 1 for an address taken from a peer entry. For the node's own address the result
    // comes from the socket layer.
    int GetPeerAddr(uint32_t object, QVNetAddr* addr) override;
    uint32_t GetPeerValue(uint32_t object, uint32_t value) override;
    void PeerSyncTime(uint32_t object) override;
    // prio is read before and written after the send; null means priority 4. queueCount is output
    // only and may be null. Empty data gives -4, and a bad peer or sending object -3.
    int PeerSend(uint32_t peer, uint32_t* prio, uint32_t object, uint32_t method, uint32_t secondId,
                 uint32_t param, uint32_t* queueCount, const void* data, uint32_t size,
                 uint32_t mode) override;
    // A result below 1 leaves all output variables untouched. The low and high halves of flags are
    // two separate arguments for the Peer class.
    int PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* objectId, uint32_t* method,
                    uint32_t* secondId, uint32_t* param, uint32_t* queueCount, void* buffer,
                    uint32_t bufferSize, uint32_t flags) override;
    // This and the next four calls return -3 when the handle is no usable peer object, and
    // otherwise the socket layer's own result.
    int PeerSendQueueFree(uint32_t peer, uint32_t prio) override;
    int PeerRecvCheck(uint32_t peer, uint32_t* prio) override;
    int PeerSendQueueSize(uint32_t peer, uint32_t prio, uint32_t* freeBytes,
                          uint32_t* queuedBytes) override;
    int PeerRecvQueueSize(uint32_t peer, uint32_t prio, uint32_t* freeBytes,
                          uint32_t* queuedBytes) override;
    int PeerSendDrop(uint32_t peer, uint32_t prio, uint32_t msgHandle) override;
    // The buffer needs room for 32 bytes, and digestSize must be set to its size before the call.
    int PeerDigestMake(uint32_t peer, const void* data, uint32_t size, void* digest,
                       uint32_t* digestSize) override;
    // Returns 1 only if the first 32 bytes match; each kind of failure gives 0.
    int PeerDigestCheck(uint32_t peer, const void* data, uint32_t size, const void* digest,
                        uint32_t digestSize) override;
    int Reserved21() override { return 0; }
    // The group calls return 0 for a handle that is not a Group object. For the two list calls a
    // null count also gives 0.
    int GroupMemberList(uint32_t group, uint32_t* list, uint32_t* count) override;
    int GroupNearPeers(uint32_t group, uint32_t* list, uint32_t* count) override;
    int GroupIsMember(uint32_t group, uint32_t peer, uint32_t value) override;
    uint32_t GroupGetInfo(uint32_t group) override;
    uint32_t ObjAdd(const char* name, uint32_t classIndex, uint32_t assoc, uint32_t flag,
                    IQVNodeProc* override) override;
    void ObjDelete(uint32_t object) override;
    int ObjDisp(uint32_t object, uint32_t flags) override;
    int ObjSync(uint32_t object, uint32_t peer, uint32_t action) override;
    int ObjNotify(uint32_t object, uint32_t type, uint32_t param, uint32_t flag) override;
    uint32_t ObjGetHandle(const char* name) override;
    int ObjGetName(uint32_t object, char* buffer, uint32_t size) override;
    // Check the return value before reading synced: it is not written when either object is
    // unknown.
    int ObjIsSynced(uint32_t object, uint32_t peer, uint32_t* synced) override;
    int ObjGetInfo(uint32_t object, uint32_t* classIndex, uint32_t* assoc, uint32_t* privIndex,
                   uint32_t* firstMCast) override;
    // Overwrites all 32 bits of the chosen word, so bits to be kept must be part of value.
    int ObjSetFlag(uint32_t object, uint32_t which, uint32_t value) override;
    int ObjGetFlag(uint32_t object, uint32_t which, uint32_t* value) override;
    int ObjMCastFree(uint32_t object) override;
    // Returns 1 without doing anything for objects that are not peers.
    int ObjSyncReset(uint32_t object) override;
    uint32_t ObjSyncValue(uint32_t object, uint32_t peer) override;
    // Runs the class's OnRequest before it returns, while ObjExtRequest hands the request to the
    // node together with a peer.
    int ObjRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                   uint32_t handle) override;
    int ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                      uint32_t handle, uint32_t peer, uint32_t textFlag) override;
    int ObjReply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t param,
                 uint32_t textFlag) override;
    int ObjExtReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                    uint32_t handle) override;
    // Its five arguments are unnamed because they are ignored; the answer is always 0.
    int Reserved44(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t MCastAlloc(uint32_t owner, uint32_t method, uint32_t prio, const uint32_t* peers,
                        uint32_t peerCount, uint32_t kind, uint32_t timeoutSeconds,
                        uint32_t param) override;
    void MCastFree(uint32_t mcast) override;
    int MCastSend(uint32_t mcast, uint32_t secondId, const void* data, uint32_t size, uint32_t peer,
                  uint32_t flags) override;
    // The last argument is passed on to the node without a check here.
    int MCastRebuild(uint32_t mcast, const uint32_t* peers, uint32_t peerCount,
                     uint32_t mustBeZero) override;
    void MCastReset(uint32_t mcast, uint32_t flag) override;
    uint32_t MCastNext(uint32_t mcast, uint32_t backwards) override;
    int MCastPeers(uint32_t mcast, uint32_t* list, uint32_t* count) override;
    int MCastResults(uint32_t mcast, uint32_t* peers, QVMCastResult* results, uint32_t* count,
                     uint32_t mode) override;
    int MCastInfo(uint32_t mcast, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv,
                  uint32_t* prio, uint32_t* param) override;
    uint32_t WaiterAlloc(uint32_t object, uint32_t timeoutSeconds, uint32_t value1,
                         uint32_t value2) override;
    uint32_t WaiterTake(uint32_t waiter, uint32_t* value1, uint32_t* value2) override;
    uint32_t ExtOpen(uint32_t extIndex, const char* name, const char* option, uint32_t param,
                     uint32_t ownerPriv, uint32_t ownerClass) override;
    void ExtClose(uint32_t inst, uint32_t flag) override;
    int ExtWrite(uint32_t inst, uint32_t flag, void* data, uint32_t* size,
                 uint32_t offset) override;
    int ExtRead(uint32_t inst, uint32_t flag, void* data, uint32_t* size, uint32_t offset) override;
    int ExtCtrl(uint32_t inst, uint32_t code, void* in, uint32_t inSize, void* out,
                uint32_t* outSize) override;
    // Must stay free of anything that needs the node lock, since CQVNodeExtProc::OnExtEvent also
    // arrives through it.
    int ExtPostEvent(uint32_t inst, uint32_t sub, uint32_t type, uint32_t param) override;

    // ---- IQVNodeDirect ----
    uint32_t ObjectHandleByUnit(const QVObjUnit* unit) override;
    // The calls that take a unit pointer look for it in the node's table first and return 0 if it
    // is not there, so a caller may ask about a unit that has since been removed.
    int ObjectUnitValid(const QVObjUnit* unit) override;
    int ObjectDetachByUnit(QVObjUnit* unit) override;
    int ObjectNotifyByUnit(QVObjUnit* unit, uint32_t param) override;
    // Returns 0 if another object already has the name, if the name is null or empty, or if memory
    // is short.
    int ObjectSetName(uint32_t object, const char* name) override;
    int ObjectSyncSet(uint32_t object, uint32_t value, uint32_t peer) override;
    // A result of 1 does not mean that something was cleared; it is also given when no object
    // holds remoteId.
    int PeerCleanID(uint32_t peer, uint32_t remoteId) override;
    void PeerClassCall(uint32_t object, uint32_t value, uint32_t value2) override;
    // The three group calls below go straight to the Group class, which checks the peer handle
    // itself if it needs to.
    int GroupPeerRefresh(uint32_t peer) override;
    int GroupPeerUpdate(uint32_t peer, uint32_t value) override;
    int GroupPeerObjects(uint32_t value, uint32_t value2) override;
    void MCastDropped(uint32_t mcast, uint32_t peer) override;

private:
    // The peer entry behind a peer object handle, or -1 (bad or non-peer).
    int PeerEntry(uint32_t peer, QVPeerEntryView* view);
    // Not owned, and used without a null test in every call, so it must be a valid node from
    // construction on.
    CQVNode* m_node;
};
