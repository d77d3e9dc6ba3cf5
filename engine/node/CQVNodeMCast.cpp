// Multicasts and waiters of the node. A multicast names an owner object, its
// destination peers and the method, priority and parameter of its messages;
// the node sends on it through the Peer class, fills a results entry per
// destination from the transport's delivery events, and calls the owner
// class back (OnMCast) as answers, completion, drops and time-outs happen.
// A waiter is a small timer that notifies its object (type 4) when it is
// not taken in time. Everything here runs under the node lock.
#include <cstddef>
#include <cstring>

#include "CQVNode.h"
#include "qvAlloc.h"
#include "qvHandle.h"
#include "qvNodeLog.h"

namespace {

constexpr uint32_t kNoTimeout = QVNodeMCastUnit::kNoTimeout;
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

// Freed multicasts and waiters wait at the end of their free lists, and a
// freed unit's handle is refused at once.
int CQVNode::AllocMCastTables()
{
    const QVUnitPoolOptions options{.renewAtRelease = true, .reuse = QVUnitReuse::FirstFreed};
    m_mcastTimeouts = CQVList{};
    if (!m_mcasts.Init(m_option.maxMCast, options))
        return InitFail("Node: Initialize: Alloc mcast list failed!", 0, true);
    if (!m_waiters.Init(m_option.maxMCast, options))
        return InitFail("Node: Initialize: Alloc waiter list failed!", 0, true);
    return 1;
}

void CQVNode::FreeWaiterTable()
{
    m_waiters.Clean();
}

void CQVNode::FreeMCastTable()
{
    m_mcasts.ForEach([](uint32_t, MCastUnit& m) {
        qvFree(m.results);
        qvFree(m.dests);
    });
    m_mcasts.Clean();
    m_mcastTimeouts = CQVList{};
    // The objects' multicast lists pointed into the table.
    m_objects.ForEach([](uint32_t, QVObjUnit& unit) { unit.mcasts = CQVList{}; });
}

// ---- lookups ----

CQVNode::MCastUnit* CQVNode::MCast(uint32_t handle)
{
    return m_mcasts.Find(handle);
}

uint32_t CQVNode::MCastHandleOf(const MCastUnit* m) const
{
    return m ? m_mcasts.HandleOf(m) : 0;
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
    MCastUnit* m = nullptr;
    uint32_t handle = m_mcasts.Alloc(&m);
    if (!handle) {
        qvNodeLog(0, "Node: Alloc mcast: No free mcast unit!");
        return 0;
    }
    auto giveBack = [&](const char* text) QV_REQUIRES(m_lock) {
        Unlink(&m->ownerLink);
        qvFree(m->results);
        qvFree(m->dests);
        m_mcasts.GiveBack(handle);
        qvNodeLog(0, "%s", text);
        return 0u;
    };
    if (!BuildDests(m, owner, peers, peerCount, &kind))
        return giveBack("Node: Alloc mcast: Attach object failed!");
    if (!SizeResults(m))
        return giveBack("Node: Alloc mcast: Attach result list failed!");
    m->owner = owner;
    m->method = static_cast<uint16_t>(method);
    m->prio = static_cast<uint8_t>(prio);
    m->kind = static_cast<uint8_t>(kind);
    m->timeout = TicksOf(timeoutSeconds);
    m->param = param;
    return handle;
}

// Every allocated destination list has a capacity of 16 or more, so the
// lists and results go with the unit; the pool clears the rest.
void CQVNode::ReleaseMCast(MCastUnit* m)
{
    qvFree(m->results);
    qvFree(m->dests);
    Unlink(&m->ownerLink);
    Unlink(&m->timeLink);
    m_mcasts.Release(m_mcasts.HandleOf(m));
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

// The class of the multicast's owner and the owner's unit; a multicast
// whose owner is gone is freed and null answered.
IQVClass* CQVNode::OwnerClass(MCastUnit* m, QVObjUnit** owner)
{
    *owner = Unit(m->owner);
    IQVClass* cls = *owner ? ClassOf(*owner) : nullptr;
    if (!cls)
        ReleaseMCast(m);
    return cls;
}

// A non-zero OnMCast answer asks the node to free the multicast, unless the
// class freed it itself meanwhile.
void CQVNode::FreeIfAnswered(int answer, uint32_t mcast)
{
    if (!answer)
        return;
    if (MCastUnit* m = MCast(mcast))
        ReleaseMCast(m);
}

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
    QVObjUnit* owner = nullptr;
    IQVClass* cls = m ? OwnerClass(m, &owner) : nullptr;
    if (!cls)
        return 0;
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
    FreeIfAnswered(cls->OnMCast(owner->privIndex, 0, entry, msgHandle, 0), msgHandle);
    return 1;
}

int CQVNode::SockDropped(uint32_t msgHandle)
{
    MCastUnit* m = MCast(msgHandle);
    QVObjUnit* owner = nullptr;
    IQVClass* cls = m ? OwnerClass(m, &owner) : nullptr;
    if (!cls)
        return 0;
    FreeIfAnswered(cls->OnMCast(owner->privIndex, 2, nullptr, msgHandle, 0), msgHandle);
    return 1;
}

// A message of the multicast to one peer will never be delivered. Its
// owner hears of it as a notification: the Peer class reports drops from
// inside its own work (a socket deleted, a backlog record let go), where
// the owner's class must not act on the peer at once.
void CQVNode::MCastDropped(uint32_t mcast, uint32_t peer)
{
    if (MCastUnit* m = MCast(mcast))
        ObjNotify(m->owner, QV_NOTIFY_DROPPED, mcast, peer);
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
        QVObjUnit* owner = nullptr;
        if (IQVClass* cls = OwnerClass(m, &owner))
            FreeIfAnswered(cls->OnMCast(owner->privIndex, 1, nullptr, handle, 0), handle);
    }
}

void CQVNode::WaiterTimeouts()
{
    // Called back by ForEach here, under the node lock.
    m_waiters.ForEach([this](uint32_t handle, WaiterUnit& w) QV_NO_THREAD_SAFETY_ANALYSIS {
        if (++w.counter < w.timeout)
            return;
        ObjNotify(w.object, kNotifyWaiter, w.value1, w.value2);
        m_waiters.Release(handle);
    });
}

// ---- waiters ----

uint32_t CQVNode::WaiterAlloc(uint32_t object, uint32_t timeoutSeconds, uint32_t value1,
                              uint32_t value2)
{
    if (!object)
        return 0;
    WaiterUnit* w = nullptr;
    uint32_t handle = m_waiters.Alloc(&w);
    if (!handle) {
        qvNodeLog(0, "Node: Alloc waiter: No free waiter unit!");
        return 0;
    }
    w->object = object;
    w->timeout = TicksOf(timeoutSeconds);
    w->value1 = value1;
    w->value2 = value2;
    return handle;
}

uint32_t CQVNode::WaiterTake(uint32_t waiter, uint32_t* value1, uint32_t* value2)
{
    WaiterUnit* w = m_waiters.Find(waiter);
    if (!w)
        return 0;
    uint32_t object = w->object;
    if (value1)
        *value1 = w->value1;
    if (value2)
        *value2 = w->value2;
    m_waiters.Release(waiter);
    return object;
}
