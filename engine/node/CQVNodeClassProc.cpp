// The class services and the direct services of the node. Each operation
// runs under the node lock its caller already holds.
#include "CQVNodeClassProc.h"

#include <cstring>

#include "CQVNode.h"
#include "qvAlloc.h"
#include "qvNodeLog.h"

namespace {
// The peer calls answer with these codes. PeerSend and PeerReceive test their buffer before the
// peer, so a call with a null buffer and a bad peer gives -4, not -3. The digest, group and most
// object calls report failure as a plain 0 instead.
constexpr int kBadObject = -3;
constexpr int kBadArgs = -4;
} // namespace

// Three tests run in order: the handle must resolve to a unit, the unit must be a peer object, and
// the Peer class must fill the view for its privIndex. The result is that privIndex, so 0 is a
// valid entry. Callers have to compare with 0 (entry < 0 or entry >= 0) and must not test the
// result as a boolean.
int CQVNodeClassProc::PeerEntry(uint32_t peer, QVPeerEntryView* view) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(peer);
    if (!unit || !m_node->IsPeerObject(unit) || !m_node->m_peer->GetEntry(unit->privIndex, view))
        return -1;
    return static_cast<int>(unit->privIndex);
}

// ---- clock, options, classes ----

uint32_t CQVNodeClassProc::GetTick()
{
    return m_node->m_tick;
}
uint32_t CQVNodeClassProc::GetTickTime()
{
    return m_node->m_tickTime;
}
uint32_t CQVNodeClassProc::GetOption()
{
    return m_node->m_option.option;
}

int CQVNodeClassProc::SetTimer(uint32_t classIndex, uint32_t seconds) QV_REQUIRES(m_node->m_lock)
{
    return m_node->SetTimer(classIndex, seconds);
}

// The class index is the position in m_classes, found by a linear scan. Slots without a class, or
// whose class gives no name, are skipped. The match is exact and case sensitive, and the lowest
// index wins. A null name gives QV_CLASS_NONE, the same as a name that is not found.
uint32_t CQVNodeClassProc::GetClassByName(const char* name)
{
    if (!name)
        return QV_CLASS_NONE;
    for (uint32_t i = 0; i < QV_CLASS_COUNT; i++) {
        IQVClass* cls = m_node->m_classes[i].cls;
        const char* own = cls ? cls->GetName() : nullptr;
        if (own && strcmp(own, name) == 0)
            return i;
    }
    return QV_CLASS_NONE;
}

// ---- peers ----

uint32_t CQVNodeClassProc::GetPeerMax() QV_REQUIRES(m_node->m_lock)
{
    return m_node->PeerTableSize();
}
uint32_t CQVNodeClassProc::GetSelfPeer()
{
    return m_node->m_peer->GetSelfPeer();
}

// Three outcomes share one number. 0 means the handle is unknown or the peer entry could not be
// read, 3 is given for every object that is not a peer, and otherwise the status from the entry is
// passed on.
uint32_t CQVNodeClassProc::GetPeerStatus(uint32_t object) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    if (!unit)
        return 0;
    if (!m_node->IsPeerObject(unit))
        return 3;
    QVPeerEntryView view{};
    return m_node->m_peer->GetEntry(unit->privIndex, &view) ? view.status : 0;
}

// A peer object with a readable entry yields the address in that entry. Any other known object,
// including a peer object whose entry lookup fails, falls through to the node's own address, and
// the result is then whatever the socket layer returns.
int CQVNodeClassProc::GetPeerAddr(uint32_t object, QVNetAddr* addr) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    if (!unit || !addr)
        return 0;
    QVPeerEntryView view{};
    if (m_node->IsPeerObject(unit) && m_node->m_peer->GetEntry(unit->privIndex, &view)) {
        *addr = view.addr;
        return 1;
    }
    return m_node->m_socket->GetSelfAddr(addr, 2);
}

// Shifts the value by the time offset held for the peer: a value of 1000 with an offset of 50
// gives 1050. The sum is returned as 32 unsigned bits, so it wraps at the top. A handle with no
// peer entry gives 0, not the unshifted value.
uint32_t CQVNodeClassProc::GetPeerValue(uint32_t object, uint32_t value) QV_REQUIRES(m_node->m_lock)
{
    QVPeerEntryView view{};
    return PeerEntry(object, &view) >= 0 ? value + view.timeOffset : 0;
}

// Only the entry number is used here; the view is filled because PeerEntry needs somewhere to put
// it. A handle that is not a peer is ignored without a report to the caller.
void CQVNodeClassProc::PeerSyncTime(uint32_t object) QV_REQUIRES(m_node->m_lock)
{
    QVPeerEntryView view{};
    int entry = PeerEntry(object, &view);
    if (entry >= 0)
        m_node->m_peer->SyncTimeRequest(entry);
}

// Needs both ends to resolve: the peer to an entry and the sending object to a unit. The message
// is built on the stack and handed to the Peer class, whose result is returned unchanged.
int CQVNodeClassProc::PeerSend(uint32_t peer, uint32_t* prio, uint32_t object, uint32_t method,
                               uint32_t secondId, uint32_t param, uint32_t* queueCount,
                               const void* data, uint32_t size, uint32_t mode)
    QV_REQUIRES(m_node->m_lock)
{
    if (!data || size == 0)
        return kBadArgs;
    QVPeerEntryView view{};
    int entry = PeerEntry(peer, &view);
    QVObjUnit* sender = m_node->Unit(object);
    if (entry < 0 || !sender)
        return kBadObject;
    QVSockMsg msg{};
    // The message carries the sync value the sender holds for this peer, not the local handle.
    // PeerCleanID compares that same value with a remote id. The local handle goes to Send
    // separately, as its last argument.
    msg.object = m_node->SyncGet(sender, peer);
    // Method and second id are 16 bits wide in the message, so higher bits are dropped: 0x12345 is
    // sent as 0x2345.
    msg.method = static_cast<uint16_t>(method);
    msg.secondId = static_cast<uint16_t>(secondId);
    msg.prio = prio ? *prio : 4;
    msg.param = param;
    msg.size = size;
    // QVSockMsg has one data pointer for both directions, and PeerReceive uses it as the buffer to
    // fill. It is therefore not const, and the cast is needed to send from const data.
    msg.data = const_cast<void*>(data);
    // Moves bits 18 and 19 of the sender's flag0 to bits 0 and 3 of the send flags. With flag0 at
    // 0x000C0000 the result is 1 | 8 = 9; with 0x00080000 it is 8. A caller sets these bits
    // through ObjSetFlag with which = 0.
    uint32_t flags = ((sender->flag0 >> 18) & 1 ? 1 : 0) | ((sender->flag0 >> 19) & 1 ? 8 : 0);
    int r = m_node->m_peer->Send(entry, &msg, flags, mode, object);
    // The priority and the queue count are copied back from the message only when r is at least 1.
    // On any other result the caller's variables keep what they held.
    if (r >= 1) {
        if (prio)
            *prio = msg.prio;
        if (queueCount)
            *queueCount = msg.count;
    }
    return r;
}

// prio, objectId and method work in both directions: their values on entry go into the request,
// and the values of the received message replace them on success. secondId, param and queueCount
// are output only. Every one of these pointers may be null.
int CQVNodeClassProc::PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* objectId,
                                  uint32_t* method, uint32_t* secondId, uint32_t* param,
                                  uint32_t* queueCount, void* buffer, uint32_t bufferSize,
                                  uint32_t flags) QV_REQUIRES(m_node->m_lock)
{
    if (!buffer || bufferSize == 0)
        return kBadArgs;
    QVPeerEntryView view{};
    int entry = PeerEntry(peer, &view);
    if (entry < 0) {
        qvNodeDebug("CQVNode::PeerReceive, Bad peer object. uPeer=%u", peer);
        return kBadObject;
    }
    QVSockMsg msg{};
    // A null pointer selects a default: object 0, method 0xFFFF, priority 4. A pointer that is
    // given is read first, so the caller must set the variable before the call even if it only
    // wants the output.
    msg.object = objectId ? *objectId : 0;
    msg.method = static_cast<uint16_t>(method ? *method : 0xFFFF);
    msg.prio = prio ? *prio : 4;
    msg.size = bufferSize;
    msg.data = buffer;
    // The flags word holds two 16-bit arguments. 0x00020001 reaches Receive as 1 (low half) and 2
    // (high half).
    int r = m_node->m_peer->Receive(entry, &msg, flags & 0xFFFF, flags >> 16);
    // As in PeerSend, outputs are written only for a result of at least 1, so a caller must check
    // the result before reading them.
    if (r >= 1) {
        if (prio)
            *prio = msg.prio;
        if (objectId)
            *objectId = msg.object;
        if (method)
            *method = msg.method;
        if (secondId)
            *secondId = msg.secondId;
        if (param)
            *param = msg.param;
        if (queueCount)
            *queueCount = msg.count;
    }
    return r;
}

// The entry number is not needed here. PeerEntry serves to check the handle and to supply
// view.sock, with which the socket layer is asked directly, past the Peer class. The other queue
// calls below work the same way.
int CQVNodeClassProc::PeerSendQueueFree(uint32_t peer, uint32_t prio) QV_REQUIRES(m_node->m_lock)
{
    QVPeerEntryView view{};
    if (PeerEntry(peer, &view) < 0)
        return kBadObject;
    return m_node->m_socket->SendQueueFree(view.sock, prio);
}

// The prio pointer is handed to the socket layer as it comes; it is not tested here.
int CQVNodeClassProc::PeerRecvCheck(uint32_t peer, uint32_t* prio) QV_REQUIRES(m_node->m_lock)
{
    QVPeerEntryView view{};
    if (PeerEntry(peer, &view) < 0)
        return kBadObject;
    return m_node->m_socket->RecvCheck(view.sock, prio);
}

// The two byte counts are written by the socket layer, not here, so they stay untouched when the
// peer handle is bad.
int CQVNodeClassProc::PeerSendQueueSize(uint32_t peer, uint32_t prio, uint32_t* freeBytes,
                                        uint32_t* queuedBytes) QV_REQUIRES(m_node->m_lock)
{
    QVPeerEntryView view{};
    if (PeerEntry(peer, &view) < 0)
        return kBadObject;
    return m_node->m_socket->SendQueueSize(view.sock, prio, freeBytes, queuedBytes);
}

int CQVNodeClassProc::PeerRecvQueueSize(uint32_t peer, uint32_t prio, uint32_t* freeBytes,
                                        uint32_t* queuedBytes) QV_REQUIRES(m_node->m_lock)
{
    QVPeerEntryView view{};
    if (PeerEntry(peer, &view) < 0)
        return kBadObject;
    return m_node->m_socket->RecvQueueSize(view.sock, prio, freeBytes, queuedBytes);
}

// msgHandle is passed on unexamined; only the peer is checked before the socket layer gets the
// request.
int CQVNodeClassProc::PeerSendDrop(uint32_t peer, uint32_t prio, uint32_t msgHandle)
    QV_REQUIRES(m_node->m_lock)
{
    QVPeerEntryView view{};
    if (PeerEntry(peer, &view) < 0)
        return kBadObject;
    return m_node->m_socket->SendDropHandle(view.sock, prio, msgHandle);
}

// digestSize is the room in the buffer on entry and the bytes written on return. With 64 the
// digest is written and the value becomes 32; with 16 the call returns 0 and writes nothing.
int CQVNodeClassProc::PeerDigestMake(uint32_t peer, const void* data, uint32_t size, void* digest,
                                     uint32_t* digestSize) QV_REQUIRES(m_node->m_lock)
{
    QVPeerEntryView view{};
    int entry = PeerEntry(peer, &view);
    if (entry < 0 || !digest || !digestSize || *digestSize < 32)
        return 0;
    // The digest is made in a local buffer first, so the caller's buffer and size stay as they
    // were when DigestMake fails.
    uint8_t made[32];
    if (!m_node->m_peer->DigestMake(entry, data, size, made, 1))
        return 0;
    memcpy(digest, made, 32);
    *digestSize = 32;
    return 1;
}

// Makes the digest again from the data and compares 32 bytes. A longer digestSize is accepted and
// the bytes after the first 32 are ignored. 0 covers a mismatch as well as a bad peer, a short
// digest and a failed DigestMake, so the caller cannot tell these apart.
int CQVNodeClassProc::PeerDigestCheck(uint32_t peer, const void* data, uint32_t size,
                                      const void* digest, uint32_t digestSize)
    QV_REQUIRES(m_node->m_lock)
{
    QVPeerEntryView view{};
    int entry = PeerEntry(peer, &view);
    if (entry < 0 || !digest || digestSize < 32)
        return 0;
    uint8_t made[32];
    // The last argument is 0 here and 1 in PeerDigestMake; the two calls are not interchangeable.
    if (!m_node->m_peer->DigestMake(entry, data, size, made, 0))
        return 0;
    return memcmp(made, digest, 32) == 0 ? 1 : 0;
}

// ---- groups ----

int CQVNodeClassProc::GroupMemberList(uint32_t group, uint32_t* list, uint32_t* count)
    QV_REQUIRES(m_node->m_lock)
{
    // The class test has to come before the call: privIndex is counted per class, and only that of
    // a Group object means anything to the Group class. count must be given, while list is passed
    // on even when null.
    QVObjUnit* unit = m_node->Unit(group);
    if (!unit || unit->classIndex != QV_CLASS_Group || !count)
        return 0;
    return m_node->m_group->GetMembers(unit->privIndex, list, count);
}

// Same checks as GroupMemberList, but the list comes from GetMembersNear.
int CQVNodeClassProc::GroupNearPeers(uint32_t group, uint32_t* list, uint32_t* count)
    QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(group);
    if (!unit || unit->classIndex != QV_CLASS_Group || !count)
        return 0;
    return m_node->m_group->GetMembersNear(unit->privIndex, list, count);
}

// Only the group handle is resolved here. The peer handle goes to MemberCheck as given, so a bad
// peer is for the Group class to answer.
int CQVNodeClassProc::GroupIsMember(uint32_t group, uint32_t peer, uint32_t value)
    QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(group);
    if (!unit || unit->classIndex != QV_CLASS_Group)
        return 0;
    return m_node->m_group->MemberCheck(unit->privIndex, peer, value);
}

// The value returned is the group's master. 0 is also the answer for a handle that is not a group.
uint32_t CQVNodeClassProc::GroupGetInfo(uint32_t group) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(group);
    if (!unit || unit->classIndex != QV_CLASS_Group)
        return 0;
    return m_node->m_group->GetMaster(unit->privIndex);
}

// ---- objects ----

uint32_t CQVNodeClassProc::ObjAdd(const char* name, uint32_t classIndex, uint32_t assoc,
                                  uint32_t flag, IQVNodeProc* override) QV_REQUIRES(m_node->m_lock)
{
    return m_node->AddObject(name, classIndex, assoc, flag, override);
}

// A handle that does not resolve is ignored, and the caller gets no sign of it.
void CQVNodeClassProc::ObjDelete(uint32_t object) QV_REQUIRES(m_node->m_lock)
{
    if (QVObjUnit* unit = m_node->Unit(object))
        m_node->DeleteObject(unit);
}

int CQVNodeClassProc::ObjDisp(uint32_t object, uint32_t flags) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    return unit ? m_node->ObjDisp(unit, flags) : 0;
}

int CQVNodeClassProc::ObjSync(uint32_t object, uint32_t peer, uint32_t action)
    QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    return unit ? m_node->Sync(unit, peer, action) : 0;
}

// Unlike ObjDisp and ObjSync, this hands over the handle itself and does no lookup of its own.
int CQVNodeClassProc::ObjNotify(uint32_t object, uint32_t type, uint32_t param, uint32_t flag)
    QV_REQUIRES(m_node->m_lock)
{
    return m_node->ObjNotify(object, type, param, flag);
}

// A null or empty name is turned away before the search, so it cannot match an object. 0 means no
// object was found.
uint32_t CQVNodeClassProc::ObjGetHandle(const char* name) QV_REQUIRES(m_node->m_lock)
{
    if (!name || !name[0])
        return 0;
    QVObjUnit* unit = m_node->FindName(name);
    return unit ? m_node->HandleOf(unit) : 0;
}

int CQVNodeClassProc::ObjGetName(uint32_t object, char* buffer, uint32_t size)
    QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    return unit ? m_node->CopyName(unit, buffer, size) : 0;
}

// The return value says whether the question could be answered; the answer itself goes to synced,
// which may be null. With peer 0 a peer object is asked about itself: object 7 with peer 0 becomes
// concerned = 7. For another object, peer 0 stays 0 and goes through the ordinary lookup.
int CQVNodeClassProc::ObjIsSynced(uint32_t object, uint32_t peer, uint32_t* synced)
    QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    if (!unit)
        return 0;
    uint32_t concerned = peer == 0 && m_node->IsPeerObject(unit) ? object : peer;
    QVObjUnit* peerUnit = m_node->Unit(concerned);
    if (!peerUnit)
        return 0;
    // An object counts as synced towards anything that is not a peer object. Only for a real peer
    // does the sync list decide, where any value other than 0 means synced.
    uint32_t value = 1;
    if (m_node->IsPeerObject(peerUnit))
        value = m_node->SyncGet(unit, concerned) ? 1 : 0;
    if (synced)
        *synced = value;
    return 1;
}

// Each output may be null, and the first multicast is looked up only when it is asked for. On an
// unknown handle nothing is written.
int CQVNodeClassProc::ObjGetInfo(uint32_t object, uint32_t* classIndex, uint32_t* assoc,
                                 uint32_t* privIndex, uint32_t* firstMCast)
    QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    if (!unit)
        return 0;
    if (classIndex)
        *classIndex = unit->classIndex;
    if (assoc)
        *assoc = unit->assoc;
    if (privIndex)
        *privIndex = unit->privIndex;
    if (firstMCast)
        *firstMCast = m_node->FirstMCast(unit);
    return 1;
}

// Replaces the whole flag word, it does not merge bits. To change one bit, read the word with
// ObjGetFlag, alter it and write it back under the same hold of the node lock. which selects flag0
// (0) or flag1 (1); higher values are refused.
int CQVNodeClassProc::ObjSetFlag(uint32_t object, uint32_t which, uint32_t value)
    QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    if (!unit || which > 1)
        return 0;
    (which ? unit->flag1 : unit->flag0) = value;
    return 1;
}

// With a null value the call still tells whether the handle and the flag number are valid.
int CQVNodeClassProc::ObjGetFlag(uint32_t object, uint32_t which, uint32_t* value)
    QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    if (!unit || which > 1)
        return 0;
    if (value)
        *value = which ? unit->flag1 : unit->flag0;
    return 1;
}

// 0 is returned only for an unknown handle; the result does not say whether there were multicasts
// to free.
int CQVNodeClassProc::ObjMCastFree(uint32_t object) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    if (!unit)
        return 0;
    m_node->FreeObjectMCasts(unit);
    return 1;
}

// Touches peer objects only; for other objects it returns 1 and leaves the list alone. The old
// list is freed before the new one is made, so if SyncCreate fails the old sync values are already
// gone.
int CQVNodeClassProc::ObjSyncReset(uint32_t object) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    if (!unit)
        return 0;
    if (!m_node->IsPeerObject(unit))
        return 1;
    m_node->SyncFree(unit);
    return m_node->SyncCreate(unit, QV_CLASS_Data, 0); // the small list of non-peer objects
}

// 0 means either an unknown handle or no sync value for this peer; use ObjIsSynced to tell them
// apart.
uint32_t CQVNodeClassProc::ObjSyncValue(uint32_t object, uint32_t peer) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    return unit ? m_node->SyncGet(unit, peer) : 0;
}

// Calls the object's class directly, inside this call and with the node lock held. The class gets
// privIndex, its own number for the object, not the handle. An unknown handle and a unit without a
// class both give QV_ERR_OBJECT.
int CQVNodeClassProc::ObjRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                 uint32_t handle) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    IQVClass* cls = unit ? m_node->ClassOf(unit) : nullptr;
    return cls ? cls->OnRequest(unit->privIndex, method, data, size, handle) : QV_ERR_OBJECT;
}

int CQVNodeClassProc::ObjExtRequest(uint32_t object, uint32_t method, const void* data,
                                    uint32_t size, uint32_t handle, uint32_t peer,
                                    uint32_t textFlag) QV_REQUIRES(m_node->m_lock)
{
    return m_node->ExtRequest(object, method, data, size, handle, peer, textFlag);
}

int CQVNodeClassProc::ObjReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                               uint32_t param, uint32_t textFlag) QV_REQUIRES(m_node->m_lock)
{
    return m_node->Reply(object, error, data, size, param, textFlag);
}

int CQVNodeClassProc::ObjExtReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                                  uint32_t handle) QV_REQUIRES(m_node->m_lock)
{
    return m_node->ExtReply(object, error, data, size, handle);
}

// ---- multicasts and waiters (CQVNodeMCast.cpp) ----

uint32_t CQVNodeClassProc::MCastAlloc(uint32_t owner, uint32_t method, uint32_t prio,
                                      const uint32_t* peers, uint32_t peerCount, uint32_t kind,
                                      uint32_t timeoutSeconds, uint32_t param)
    QV_REQUIRES(m_node->m_lock)
{
    // The multicast and waiter calls pass their arguments straight to the node. Handles, lists and
    // null pointers are not checked on this side.
    return m_node->MCastAlloc(owner, method, prio, peers, peerCount, kind, timeoutSeconds, param);
}
void CQVNodeClassProc::MCastFree(uint32_t mcast) QV_REQUIRES(m_node->m_lock)
{
    m_node->MCastFree(mcast);
}
int CQVNodeClassProc::MCastSend(uint32_t mcast, uint32_t secondId, const void* data, uint32_t size,
                                uint32_t peer, uint32_t flags) QV_REQUIRES(m_node->m_lock)
{
    return m_node->MCastSend(mcast, secondId, data, size, peer, flags);
}
int CQVNodeClassProc::MCastRebuild(uint32_t mcast, const uint32_t* peers, uint32_t peerCount,
                                   uint32_t mustBeZero) QV_REQUIRES(m_node->m_lock)
{
    // mustBeZero is not enforced here; the value reaches the node as the caller gave it.
    return m_node->MCastRebuild(mcast, peers, peerCount, mustBeZero);
}
void CQVNodeClassProc::MCastReset(uint32_t mcast, uint32_t flag) QV_REQUIRES(m_node->m_lock)
{
    m_node->MCastReset(mcast, flag);
}
uint32_t CQVNodeClassProc::MCastNext(uint32_t mcast, uint32_t backwards) QV_REQUIRES(m_node->m_lock)
{
    return m_node->MCastNext(mcast, backwards);
}
int CQVNodeClassProc::MCastPeers(uint32_t mcast, uint32_t* list, uint32_t* count)
    QV_REQUIRES(m_node->m_lock)
{
    return m_node->MCastPeers(mcast, list, count);
}
int CQVNodeClassProc::MCastResults(uint32_t mcast, uint32_t* peers, QVMCastResult* results,
                                   uint32_t* count, uint32_t mode) QV_REQUIRES(m_node->m_lock)
{
    return m_node->MCastResults(mcast, peers, results, count, mode);
}
int CQVNodeClassProc::MCastInfo(uint32_t mcast, uint32_t* owner, uint32_t* method,
                                uint32_t* ownerPriv, uint32_t* prio, uint32_t* param)
    QV_REQUIRES(m_node->m_lock)
{
    return m_node->MCastInfo(mcast, owner, method, ownerPriv, prio, param);
}
uint32_t CQVNodeClassProc::WaiterAlloc(uint32_t object, uint32_t timeoutSeconds, uint32_t value1,
                                       uint32_t value2) QV_REQUIRES(m_node->m_lock)
{
    return m_node->WaiterAlloc(object, timeoutSeconds, value1, value2);
}
uint32_t CQVNodeClassProc::WaiterTake(uint32_t waiter, uint32_t* value1, uint32_t* value2)
    QV_REQUIRES(m_node->m_lock)
{
    return m_node->WaiterTake(waiter, value1, value2);
}

// ---- extension instances (CQVNodeExt.cpp) ----

uint32_t CQVNodeClassProc::ExtOpen(uint32_t extIndex, const char* name, const char* option,
                                   uint32_t param, uint32_t ownerPriv, uint32_t ownerClass)
    QV_REQUIRES(m_node->m_lock)
{
    // The extension calls are also plain forwards, and all but ExtPostEvent need the node lock.
    return m_node->ExtOpen(extIndex, name, option, param, ownerPriv, ownerClass);
}
void CQVNodeClassProc::ExtClose(uint32_t inst, uint32_t flag) QV_REQUIRES(m_node->m_lock)
{
    m_node->ExtClose(inst, flag);
}
int CQVNodeClassProc::ExtWrite(uint32_t inst, uint32_t flag, void* data, uint32_t* size,
                               uint32_t offset) QV_REQUIRES(m_node->m_lock)
{
    return m_node->ExtWrite(inst, flag, data, size, offset);
}
int CQVNodeClassProc::ExtRead(uint32_t inst, uint32_t flag, void* data, uint32_t* size,
                              uint32_t offset) QV_REQUIRES(m_node->m_lock)
{
    return m_node->ExtRead(inst, flag, data, size, offset);
}
int CQVNodeClassProc::ExtCtrl(uint32_t inst, uint32_t code, void* in, uint32_t inSize, void* out,
                              uint32_t* outSize) QV_REQUIRES(m_node->m_lock)
{
    return m_node->ExtCtrl(inst, code, in, inSize, out, outSize);
}
// Carries no lock requirement, unlike its neighbours, because it may be called from any thread.
// Code added here must not read the node's tables.
int CQVNodeClassProc::ExtPostEvent(uint32_t inst, uint32_t sub, uint32_t type, uint32_t param)
{
    return m_node->ExtPostEvent(inst, sub, type, param);
}

// An extension's event enters here and takes the same path as a class calling ExtPostEvent, so the
// same rule holds: no node lock is assumed.
int CQVNodeExtProc::OnExtEvent(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param)
{
    return m_node->ClassProc()->ExtPostEvent(instHandle, sub, type, param);
}

// ---- direct services for the Peer and Group classes ----

uint32_t CQVNodeClassProc::ObjectHandleByUnit(const QVObjUnit* unit) QV_REQUIRES(m_node->m_lock)
{
    // The Peer and Group classes pass unit pointers here, not handles. The pointer is checked
    // against the table before HandleOf uses it, and one that is not in the table gives 0.
    return m_node->UnitInTable(unit) ? m_node->HandleOf(unit) : 0;
}

int CQVNodeClassProc::ObjectUnitValid(const QVObjUnit* unit) QV_REQUIRES(m_node->m_lock)
{
    return m_node->UnitInTable(unit) ? 1 : 0;
}

// The object stays in the table; it loses its association and its sync state is reset. assoc is
// already 0 when SyncReset runs.
int CQVNodeClassProc::ObjectDetachByUnit(QVObjUnit* unit) QV_REQUIRES(m_node->m_lock)
{
    if (!m_node->UnitInTable(unit))
        return 0;
    unit->assoc = 0;
    m_node->SyncReset(unit);
    return 1;
}

// Turns the unit back into its handle, since ObjNotify works on handles, and always sends the type
// QV_NOTIFY_PEER with flag 0.
int CQVNodeClassProc::ObjectNotifyByUnit(QVObjUnit* unit, uint32_t param)
    QV_REQUIRES(m_node->m_lock)
{
    if (!m_node->UnitInTable(unit))
        return 0;
    return m_node->ObjNotify(m_node->HandleOf(unit), QV_NOTIFY_PEER, param, 0);
}

int CQVNodeClassProc::ObjectSetName(uint32_t object, const char* name) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    if (!unit || !name || !name[0])
        return 0;
    // Finding the object itself is no conflict. If A is called x, renaming B to x returns 0, while
    // renaming A to x goes on.
    QVObjUnit* other = m_node->FindName(name);
    if (other && other != unit)
        return 0; // names stay unique in the table
    // Short of memory the object keeps its old name.
    CQVStrBuf previous;
    // The old name is copied before SetName changes anything, so there is text to put back. If the
    // copy fails, the call ends with the object unchanged.
    if (!previous.Assign(m_node->NameOf(unit)))
        return 0;
    if (m_node->m_objects.SetName(object, name))
        return 1;
    // The result stays 0 after the old name is put back, because the requested name was not taken.
    m_node->m_objects.SetName(object, previous.Str());
    return 0;
}

// Goes through SyncSetAndNotify, whereas PeerCleanID uses the plain SyncSet and sends its own
// report.
int CQVNodeClassProc::ObjectSyncSet(uint32_t object, uint32_t value, uint32_t peer)
    QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* unit = m_node->Unit(object);
    return unit ? m_node->SyncSetAndNotify(unit, value, peer) : 0;
}

// Finds the local object whose sync value for this peer equals remoteId and clears it. With
// remoteId 42 and objects 5 and 8 holding 17 and 42, object 5 is passed over, and object 8 is set
// to 0 and reported. 0 is returned only for an unknown peer handle; finding no match still gives
// 1.
int CQVNodeClassProc::PeerCleanID(uint32_t peer, uint32_t remoteId) QV_REQUIRES(m_node->m_lock)
{
    QVObjUnit* peerUnit = m_node->Unit(peer);
    if (!peerUnit)
        return 0;
    // A remote id of 0 must not reach the search: 0 is what an object without a sync value holds,
    // so the loop would match the first such object and report it.
    if (!m_node->IsPeerObject(peerUnit) || remoteId == 0)
        return 1;
    for (uint32_t local = m_node->m_objects.First(); local; local = m_node->m_objects.Next(local)) {
        QVObjUnit* unit = m_node->m_objects.Find(local);
        if (m_node->SyncGet(unit, peer) != remoteId)
            continue;
        // The value is cleared before the report goes out, so the list already reads 0 when
        // SendSyncReport runs. The loop then stops, so one call clears at most one object.
        m_node->SyncSet(unit, peer, 0);
        m_node->m_peer->SendSyncReport(local, peer, 1);
        qvNodeDebug("CQVNode::PeerCleanID: uObjLocal=%u, uObjPeer=%u", local, remoteId);
        break;
    }
    return 1;
}

// The Peer class is given the unit's privIndex, not the handle. An unknown handle is ignored.
void CQVNodeClassProc::PeerClassCall(uint32_t object, uint32_t value, uint32_t value2)
    QV_REQUIRES(m_node->m_lock)
{
    if (QVObjUnit* unit = m_node->Unit(object))
        m_node->m_peer->PeerNotify(unit->privIndex, value, value2);
}

// Shares PeerUpdate with GroupPeerUpdate, but passes value 0 and a last argument of 1. Calling
// GroupPeerUpdate with value 0 is therefore not the same thing, as its last argument is 0.
int CQVNodeClassProc::GroupPeerRefresh(uint32_t peer)
{
    return m_node->m_group->PeerUpdate(peer, 0, 1);
}

int CQVNodeClassProc::GroupPeerUpdate(uint32_t peer, uint32_t value)
{
    return m_node->m_group->PeerUpdate(peer, value, 0);
}

// Like the two calls above, it goes to the Group class without a lookup in the node's tables.
int CQVNodeClassProc::GroupPeerObjects(uint32_t value, uint32_t value2)
{
    return m_node->m_group->PeerObjectsNotify(value, value2);
}

void CQVNodeClassProc::MCastDropped(uint32_t mcast, uint32_t peer) QV_REQUIRES(m_node->m_lock)
{
    m_node->MCastDropped(mcast, peer);
}
