// Multicasts and waiters of the node. A multicast names an owner object, its
// destination peers and the method, priority and parameter of its messages;
// the node sends on it through the Peer class, fills a results entry per
// destination from the transport's delivery events, and calls the owner
// class back (OnMCast) as answers, completion, drops and time-outs happen.
// A waiter is a small timer that notifies its object (type 4) when it is
// not taken in time. Everything here runs under the node lock.
#include <cstring>
#include <new>

#include "CQVNode.h"
#include "qvAlloc.h"
#include "qvHandle.h"
#include "qvNodeLog.h"

struct QVNodeMCastUnit {
    QVListLink link;        // free or used list
    QVListLink ownerLink;   // the owner object's multicast list
    QVListLink timeLink;    // the node's time-out list
    QVMCastResult* results; // one entry per destination slot
    uint16_t capacity;      // destination slots, a multiple of 16
    uint16_t count;         // destinations
    uint32_t* dests;        // peer object handles
    uint32_t owner;
    uint16_t cookie;
    uint16_t finished; // failed or answered since the last send
    uint16_t method;
    uint8_t prio;
    uint8_t kind;
    uint32_t timeout; // in 100 ms ticks; kNoTimeout = none
    uint32_t counter;
    uint32_t param;
};

struct QVNodeWaiterUnit {
    QVListLink link; // free or used list
    uint16_t cookie;
    uint32_t object;
    uint32_t timeout; // in 100 ms ticks
    uint32_t counter;
    uint32_t value1;
    uint32_t value2;
};

namespace {

constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
// Seconds above this do not fit 100 ms ticks in 32 bits: no time-out.
constexpr uint32_t kMaxTimeoutSeconds = 429496728;
constexpr uint32_t kDestStep = 16;
constexpr uint32_t kNotifyWaiter = 4;

uint32_t TicksOf(uint32_t seconds)
{
    return seconds > kMaxTimeoutSeconds ? kNoTimeout : seconds * 10;
}

template <typename T>
T* Outer(QVListLink* link, size_t offset)
{
    return link ? reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offset) : nullptr;
}

QVNodeMCastUnit* UnitOfLink(QVListLink* link)
{
    return Outer<QVNodeMCastUnit>(link, offsetof(QVNodeMCastUnit, link));
}
QVNodeMCastUnit* UnitOfOwnerLink(QVListLink* link)
{
    return Outer<QVNodeMCastUnit>(link, offsetof(QVNodeMCastUnit, ownerLink));
}
QVNodeMCastUnit* UnitOfTimeLink(QVListLink* link)
{
    return Outer<QVNodeMCastUnit>(link, offsetof(QVNodeMCastUnit, timeLink));
}

void Unlink(QVListLink* link)
{
    if (link->list)
        qvListRemove(link->list, link);
}

// A member list of the Group class in a block of our own.
struct MemberList {
    uint32_t* list = nullptr;
    uint32_t count = 0;
    ~MemberList() { qvFree(list); }
};

} // namespace

// ---- tables ----

int CQVNode::AllocMCastTables()
{
    uint32_t count = m_option.maxMCast;
    m_mcasts = static_cast<MCastUnit*>(qvAlloc(sizeof(MCastUnit) * count));
    if (!m_mcasts)
        return InitFail("Node: Initialize: Alloc mcast list failed!", 0, true);
    m_mcastCount = count;
    m_mcastFree = m_mcastUsed = m_mcastTimeouts = CQVList{};
    for (uint32_t i = 0; i < count; i++) {
        MCastUnit* m = new (&m_mcasts[i]) MCastUnit{};
        m->cookie = qvRand16(0);
        m->timeout = kNoTimeout;
        qvListAppend(&m_mcastFree, &m->link);
    }
    m_waiters = static_cast<WaiterUnit*>(qvAlloc(sizeof(WaiterUnit) * count));
    if (!m_waiters)
        return InitFail("Node: Initialize: Alloc waiter list failed!", 0, true);
    m_waiterCount = count;
    m_waiterFree = m_waiterUsed = CQVList{};
    for (uint32_t i = 0; i < count; i++) {
        WaiterUnit* w = new (&m_waiters[i]) WaiterUnit{};
        w->cookie = qvRand16(0);
        qvListAppend(&m_waiterFree, &w->link);
    }
    return 1;
}

void CQVNode::FreeWaiterTable()
{
    qvFree(m_waiters);
    m_waiters = nullptr;
    m_waiterCount = 0;
    m_waiterFree = m_waiterUsed = CQVList{};
}

void CQVNode::FreeMCastTable()
{
    for (uint32_t i = 0; i < m_mcastCount; i++) {
        qvFree(m_mcasts[i].results);
        qvFree(m_mcasts[i].dests);
    }
    qvFree(m_mcasts);
    m_mcasts = nullptr;
    m_mcastCount = 0;
    m_mcastFree = m_mcastUsed = m_mcastTimeouts = CQVList{};
    // The objects' multicast lists pointed into the table.
    for (uint32_t i = 0; m_units && i < m_unitCount; i++)
        m_units[i].mcasts = CQVList{};
}

// ---- lookups ----

CQVNode::MCastUnit* CQVNode::MCast(uint32_t handle) const
{
    uint32_t index = qvHandleIndex(handle);
    if (handle == 0 || index >= m_mcastCount)
        return nullptr;
    MCastUnit* m = &m_mcasts[index];
    if (m->link.list != &m_mcastUsed || m->cookie != qvHandleCookie(handle))
        return nullptr;
    return m;
}

uint32_t CQVNode::MCastHandleOf(const MCastUnit* m) const
{
    return m ? qvHandleMake(static_cast<uint32_t>(m - m_mcasts), m->cookie) : 0;
}

uint32_t CQVNode::FirstMCast(const QVObjUnit* unit) const
{
    return MCastHandleOf(UnitOfOwnerLink(unit->mcasts.head));
}

uint32_t CQVNode::MCastDestCapacity(uint32_t mcast)
{
    CQVAutoLock guard(m_lock);
    MCastUnit* m = MCast(mcast);
    return m ? m->capacity : 0;
}

int32_t CQVNode::DestIndex(const MCastUnit* m, uint32_t peer) const
{
    for (uint32_t i = 0; i < m->count; i++)
        if (m->dests[i] == peer)
            return static_cast<int32_t>(i);
    return -1;
}

// ---- destination build ----

namespace {

bool LoadMembers(IQVClassProc* proc, uint32_t group, MemberList* out)
{
    uint32_t count = 0;
    if (!proc->GroupMemberList(group, nullptr, &count))
        return false;
    out->list = static_cast<uint32_t*>(qvAlloc(sizeof(uint32_t) * (count ? count : 1)));
    if (!out->list)
        return false;
    if (count && !proc->GroupMemberList(group, out->list, &count))
        return false;
    out->count = count;
    return true;
}

bool InList(const uint32_t* list, uint32_t count, uint32_t value)
{
    for (uint32_t i = 0; i < count; i++)
        if (list[i] == value)
            return true;
    return false;
}

} // namespace

// Builds the destination list of `m` for `owner` (see the destination kinds
// in IQVClassProc); *kind is the input kind and becomes the output kind.
// 1, or 0 for a bad owner or short memory.
int CQVNode::BuildDests(MCastUnit* m, uint32_t owner, const uint32_t* peers, uint32_t count,
                        uint32_t* kind)
{
    QVObjUnit* unit = Unit(owner);
    if (!unit)
        return 0;
    QVObjUnit* assoc = Unit(unit->assoc);
    bool groupAssoc = assoc && assoc->classIndex == QV_CLASS_Group;
    MemberList members;
    const uint32_t* src = nullptr;
    uint32_t srcCount = 0;
    uint32_t single = 0;
    bool filter = false;
    if (peers && count) {
        if (groupAssoc && (*kind == 1 || *kind == 2)) {
            if (!LoadMembers(&m_classProc, unit->assoc, &members))
                return 0;
            filter = true;
        } else {
            if (!groupAssoc)
                *kind = 0;
            src = peers;
            srcCount = count;
        }
    } else if (groupAssoc) {
        if (!LoadMembers(&m_classProc, unit->assoc, &members))
            return 0;
        *kind = 255;
    } else if (assoc && assoc->classIndex == QV_CLASS_Peer) {
        single = unit->assoc;
        *kind = 255;
    } else if (unit->classIndex == QV_CLASS_Group) {
        if (!LoadMembers(&m_classProc, owner, &members))
            return 0;
        *kind = 255;
    } else if (IsPeerObject(unit)) {
        single = owner;
        *kind = 255;
    } else {
        return 0;
    }
    if (members.list && !filter) {
        src = members.list;
        srcCount = members.count;
    }
    if (single) {
        src = &single;
        srcCount = 1;
    }
    // With a filter the result is at most the member count.
    uint32_t need = filter ? members.count : srcCount;
    if (need > 0xFFFF)
        need = 0xFFFF & ~(kDestStep - 1);
    uint32_t cap = (need + kDestStep - 1) / kDestStep * kDestStep;
    if (cap > m->capacity) {
        uint32_t* grown = static_cast<uint32_t*>(qvAlloc(sizeof(uint32_t) * cap));
        if (!grown)
            return 0;
        if (m->dests)
            memcpy(grown, m->dests, sizeof(uint32_t) * m->count);
        qvFree(m->dests);
        m->dests = grown;
        m->capacity = static_cast<uint16_t>(cap);
    }
    uint32_t n = 0;
    if (filter) {
        bool keepListed = *kind == 1;
        for (uint32_t i = 0; i < members.count && n < need; i++)
            if (InList(peers, count, members.list[i]) == keepListed)
                m->dests[n++] = members.list[i];
    } else {
        for (uint32_t i = 0; i < srcCount && n < need; i++)
            m->dests[n++] = src[i];
    }
    m->count = static_cast<uint16_t>(n);
    if (!m->ownerLink.list)
        qvListAppend(&unit->mcasts, &m->ownerLink);
    return 1;
}

// Sizes the results table to the destination capacity, all zero.
int CQVNode::SizeResults(MCastUnit* m)
{
    qvFree(m->results);
    m->results = nullptr;
    if (!m->capacity)
        return 1;
    m->results = static_cast<QVMCastResult*>(qvAlloc(sizeof(QVMCastResult) * m->capacity));
    if (!m->results)
        return 0;
    memset(m->results, 0, sizeof(QVMCastResult) * m->capacity);
    return 1;
}

// ---- alloc and free ----

uint32_t CQVNode::MCastAlloc(uint32_t owner, uint32_t method, uint32_t prio, const uint32_t* peers,
                             uint32_t peerCount, uint32_t kind, uint32_t timeoutSeconds,
                             uint32_t param)
{
    MCastUnit* m = UnitOfLink(qvListPopFront(&m_mcastFree));
    if (!m) {
        qvNodeLog(0, "Node: Alloc mcast: No free mcast unit!");
        return 0;
    }
    auto giveBack = [&](const char* text) {
        Unlink(&m->ownerLink);
        qvFree(m->results);
        qvFree(m->dests);
        m->results = nullptr;
        m->dests = nullptr;
        m->capacity = m->count = 0;
        qvListPushFront(&m_mcastFree, &m->link);
        qvNodeLog(0, "%s", text);
        return 0u;
    };
    if (!BuildDests(m, owner, peers, peerCount, &kind))
        return giveBack("Node: Alloc mcast: Attach object failed!");
    if (!SizeResults(m))
        return giveBack("Node: Alloc mcast: Attach result list failed!");
    m->cookie = qvRand16(m->cookie);
    m->owner = owner;
    m->method = static_cast<uint16_t>(method);
    m->prio = static_cast<uint8_t>(prio);
    m->kind = static_cast<uint8_t>(kind);
    m->timeout = TicksOf(timeoutSeconds);
    m->counter = 0;
    m->finished = 0;
    m->param = param;
    qvListAppend(&m_mcastUsed, &m->link);
    return MCastHandleOf(m);
}

void CQVNode::ReleaseMCast(MCastUnit* m)
{
    if (m->capacity > 4) {
        qvFree(m->results);
        qvFree(m->dests);
        m->results = nullptr;
        m->dests = nullptr;
        m->capacity = m->count = 0;
    }
    Unlink(&m->ownerLink);
    Unlink(&m->timeLink);
    m->owner = 0;
    m->cookie = qvRand16(m->cookie);
    qvListRemove(&m_mcastUsed, &m->link);
    qvListAppend(&m_mcastFree, &m->link);
}

void CQVNode::MCastFree(uint32_t mcast)
{
    if (MCastUnit* m = MCast(mcast))
        ReleaseMCast(m);
}

void CQVNode::FreeObjectMCasts(QVObjUnit* unit)
{
    while (MCastUnit* m = UnitOfOwnerLink(unit->mcasts.head))
        ReleaseMCast(m);
    unit->mcasts = CQVList{};
}

int CQVNode::MCastRebuild(uint32_t mcast, const uint32_t* peers, uint32_t peerCount,
                          uint32_t mustBeZero)
{
    MCastUnit* m = MCast(mcast);
    if (!m || mustBeZero)
        return 0;
    uint32_t kind = 0;
    if (!BuildDests(m, m->owner, peers, peerCount, &kind) || !SizeResults(m))
        return 0;
    m->kind = static_cast<uint8_t>(kind);
    return 1;
}

void CQVNode::MCastReset(uint32_t mcast, uint32_t flag)
{
    MCastUnit* m = MCast(mcast);
    if (!m || flag)
        return;
    if (m->results)
        memset(m->results, 0, sizeof(QVMCastResult) * m->capacity);
    qvListRemove(&m_mcastTimeouts, &m->timeLink);
}

// ---- send ----

int CQVNode::MCastSend(uint32_t mcast, uint32_t secondId, const void* data, uint32_t size,
                       uint32_t peer, uint32_t flags)
{
    MCastUnit* m = MCast(mcast);
    if (!m) {
        qvNodeDebug("CQVNode::MCastSend: Multicast handle invalid. uMCast=%u", mcast);
        qvNodeLog(1, "Node:MCastSend: Multicast handle invalid. uMCast=%u", mcast);
        return -1;
    }
    QVObjUnit* owner = Unit(m->owner);
    if (!owner) {
        qvNodeDebug("CQVNode::MCastSend: Object index invalid. uObject=%u", m->owner);
        qvNodeLog(1, "Node:MCastSend: Object index invalid. uObject=%u", m->owner);
        return -1;
    }
    m->counter = 0;
    QVSockMsg base{};
    base.handle = mcast;
    base.method = m->method;
    base.secondId = static_cast<uint16_t>(secondId);
    base.prio = m->prio;
    base.param = m->param;
    base.size = size;
    base.data = const_cast<void*>(data);
    uint32_t sendFlags =
        flags | ((owner->flag0 >> 18) & 1 ? 1 : 0) | ((owner->flag0 >> 19) & 1 ? 8 : 0);
    bool record = !(flags & 4);
    const uint32_t* dests = peer ? &peer : m->dests;
    uint32_t destCount = peer ? 1 : m->count;
    uint32_t ok = 0, failed = 0;
    for (uint32_t i = 0; i < destCount; i++) {
        uint32_t dest = dests[i];
        QVObjUnit* pu = Unit(dest);
        QVPeerEntryView view{};
        if (!pu || !IsPeerObject(pu) || !m_peer->GetEntry(pu->privIndex, &view) ||
            !(view.sendMask & (1u << owner->classIndex)))
            continue;
        QVSockMsg msg = base;
        msg.object = SyncGet(owner, dest);
        int r = m_peer->Send(pu->privIndex, &msg, sendFlags, flags & 4 ? 1 : 0, m->owner);
        if (r >= 1)
            ok++;
        else
            failed++;
        // A single-peer send lands in that peer's own entry, or nowhere when
        // the peer is not a destination of the multicast.
        int32_t slot = peer ? DestIndex(m, dest) : static_cast<int32_t>(i);
        if (!record || slot < 0 || !m->results)
            continue;
        QVMCastResult& res = m->results[slot];
        res.sendResult = static_cast<uint32_t>(r);
        res.queueCount = r >= 1 ? msg.count : 0;
        if (r >= 1)
            res.sentTotal += static_cast<uint32_t>(r);
    }
    if (!ok)
        return failed ? static_cast<int>(failed) : -1;
    if (record) {
        m->finished = static_cast<uint16_t>(m->count > ok ? m->count - ok : 0);
        if (m->timeLink.list != &m_mcastTimeouts) {
            Unlink(&m->timeLink);
            qvListAppend(&m_mcastTimeouts, &m->timeLink);
        }
    }
    return static_cast<int>(failed);
}

// ---- views ----

uint32_t CQVNode::MCastNext(uint32_t mcast, uint32_t backwards)
{
    MCastUnit* m = MCast(mcast);
    if (!m)
        return 0;
    return MCastHandleOf(UnitOfOwnerLink(backwards ? m->ownerLink.prev : m->ownerLink.next));
}

int CQVNode::MCastPeers(uint32_t mcast, uint32_t* list, uint32_t* count)
{
    MCastUnit* m = MCast(mcast);
    if (!m || !count || (*count && !list))
        return 0;
    uint32_t n = *count < m->count ? *count : m->count;
    if (n)
        memcpy(list, m->dests, sizeof(uint32_t) * n);
    *count = n;
    return 1;
}

int CQVNode::MCastResults(uint32_t mcast, uint32_t* peers, QVMCastResult* results, uint32_t* count,
                          uint32_t mode)
{
    MCastUnit* m = MCast(mcast);
    if (!m || !peers || !count)
        return 0;
    if (mode == 0) {
        if (!results)
            return 0;
        for (uint32_t i = 0; i < *count; i++) {
            int32_t slot = DestIndex(m, peers[i]);
            results[i] = slot >= 0 && m->results ? m->results[slot] : QVMCastResult{};
        }
        return 1;
    }
    if (mode != 1)
        return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < m->count && n < *count; i++) {
        const QVMCastResult& res = m->results[i];
        if (static_cast<int32_t>(res.sendResult) >= 1)
            continue;
        peers[n] = m->dests[i];
        if (results)
            results[n] = res;
        n++;
    }
    *count = n;
    return 1;
}

int CQVNode::MCastInfo(uint32_t mcast, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv,
                       uint32_t* prio, uint32_t* param)
{
    MCastUnit* m = MCast(mcast);
    if (!m)
        return 0;
    if (owner)
        *owner = m->owner;
    if (method)
        *method = m->method;
    if (ownerPriv) {
        if (QVObjUnit* unit = Unit(m->owner))
            *ownerPriv = unit->privIndex;
    }
    if (prio)
        *prio = m->prio;
    if (param)
        *param = m->param;
    return 1;
}

// ---- transport events ----

int CQVNode::SockDelivered(uint32_t sub, uint32_t bytes, uint32_t msgHandle, uint32_t caller)
{
    QVPeerEntryView view{};
    if ((caller & 0xFFFF) != 0 || (caller >> 16) >= PeerTableSize() ||
        !m_peer->GetEntry(caller >> 16, &view) || !view.object)
        return 0;
    uint32_t peerObject = view.object;
    if (msgHandle == 0) {
        // A message sent outside a multicast: the peer's class hears of it.
        QVObjUnit* peer = Unit(peerObject);
        if (sub != 1 && sub != 2)
            return 0;
        if (IQVClass* cls = peer ? ClassOf(peer) : nullptr)
            cls->OnMCast(peer->privIndex, 0, nullptr, 0, peerObject);
        return 0;
    }
    MCastUnit* m = MCast(msgHandle);
    if (!m)
        return 0;
    QVObjUnit* owner = Unit(m->owner);
    IQVClass* cls = owner ? ClassOf(owner) : nullptr;
    if (!cls) {
        ReleaseMCast(m);
        return 0;
    }
    int32_t slot = DestIndex(m, peerObject);
    if (slot >= 0 && m->results)
        m->results[slot].deliveredBytes += bytes;
    m->finished++;
    bool done = m->finished == m->count;
    const QVMCastResult* entry = slot >= 0 && m->results ? &m->results[slot] : nullptr;
    cls->OnMCast(owner->privIndex, 0, entry, msgHandle, peerObject);
    // The class may have freed or rebuilt the multicast, or deleted its owner.
    m = MCast(msgHandle);
    if (!done || !m || !(owner = Unit(m->owner)) || !(cls = ClassOf(owner)))
        return 1;
    slot = DestIndex(m, peerObject);
    entry = slot >= 0 && m->results ? &m->results[slot] : nullptr;
    qvListRemove(&m_mcastTimeouts, &m->timeLink);
    if (cls->OnMCast(owner->privIndex, 0, entry, msgHandle, 0) && (m = MCast(msgHandle)))
        ReleaseMCast(m);
    return 1;
}

int CQVNode::SockDropped(uint32_t msgHandle)
{
    MCastUnit* m = MCast(msgHandle);
    if (!m)
        return 0;
    QVObjUnit* owner = Unit(m->owner);
    IQVClass* cls = owner ? ClassOf(owner) : nullptr;
    if (!cls) {
        ReleaseMCast(m);
        return 0;
    }
    if (cls->OnMCast(owner->privIndex, 2, nullptr, msgHandle, 0) && (m = MCast(msgHandle)))
        ReleaseMCast(m);
    return 1;
}

// ---- 100 ms scans ----

// Multicasts whose time-out came leave the time-out list before their
// owners hear of it, so a class that frees or re-sends other multicasts
// from OnMCast cannot break the walk.
void CQVNode::MCastTimeouts()
{
    CQVList due;
    for (QVListLink* link = m_mcastTimeouts.head; link;) {
        MCastUnit* m = UnitOfTimeLink(link);
        link = link->next;
        if (m->timeout == kNoTimeout || ++m->counter < m->timeout)
            continue;
        m->counter = 0;
        qvListRemove(&m_mcastTimeouts, &m->timeLink);
        qvListAppend(&due, &m->timeLink);
    }
    while (MCastUnit* m = UnitOfTimeLink(qvListPopFront(&due))) {
        uint32_t handle = MCastHandleOf(m);
        QVObjUnit* owner = Unit(m->owner);
        IQVClass* cls = owner ? ClassOf(owner) : nullptr;
        if (!cls) {
            ReleaseMCast(m);
            continue;
        }
        if (cls->OnMCast(owner->privIndex, 1, nullptr, handle, 0) && (m = MCast(handle)))
            ReleaseMCast(m);
    }
}

void CQVNode::WaiterTimeouts()
{
    for (QVListLink* link = m_waiterUsed.head; link;) {
        WaiterUnit* w = Outer<WaiterUnit>(link, offsetof(WaiterUnit, link));
        link = link->next;
        if (++w->counter < w->timeout)
            continue;
        ObjNotify(w->object, kNotifyWaiter, w->value1, w->value2);
        WaiterTake(qvHandleMake(static_cast<uint32_t>(w - m_waiters), w->cookie), nullptr, nullptr);
    }
}

// ---- waiters ----

uint32_t CQVNode::WaiterAlloc(uint32_t object, uint32_t timeoutSeconds, uint32_t value1,
                              uint32_t value2)
{
    if (!object)
        return 0;
    WaiterUnit* w = Outer<WaiterUnit>(qvListPopFront(&m_waiterFree), offsetof(WaiterUnit, link));
    if (!w) {
        qvNodeLog(0, "Node: Alloc waiter: No free waiter unit!");
        return 0;
    }
    w->cookie = qvRand16(w->cookie);
    w->object = object;
    w->timeout = TicksOf(timeoutSeconds);
    w->counter = 0;
    w->value1 = value1;
    w->value2 = value2;
    qvListAppend(&m_waiterUsed, &w->link);
    return qvHandleMake(static_cast<uint32_t>(w - m_waiters), w->cookie);
}

uint32_t CQVNode::WaiterTake(uint32_t waiter, uint32_t* value1, uint32_t* value2)
{
    uint32_t index = qvHandleIndex(waiter);
    if (waiter == 0 || index >= m_waiterCount)
        return 0;
    WaiterUnit* w = &m_waiters[index];
    if (w->link.list != &m_waiterUsed || w->cookie != qvHandleCookie(waiter))
        return 0;
    uint32_t object = w->object;
    if (value1)
        *value1 = w->value1;
    if (value2)
        *value2 = w->value2;
    w->object = 0;
    w->timeout = 0;
    w->counter = 0;
    w->cookie = qvRand16(w->cookie);
    qvListRemove(&m_waiterUsed, &w->link);
    qvListAppend(&m_waiterFree, &w->link);
    return object;
}
