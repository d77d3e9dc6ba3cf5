// The Group class: entries, members in address order, the near window, the
// node's operations on groups and the IQVClass callbacks.
#include "CQVClassGroup.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "IQVClassProc.h"
#include "QVObjUnit.h"
#include "qvAlloc.h"
#include "qvDebug.h"

namespace {

// Steps back from a link embedded in a struct to the struct that holds it. A null link gives null,
// so list heads and ends can be converted without a test first.
template <typename T>
T* Outer(QVListLink* link, size_t offset)
{
    return link ? reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offset) : nullptr;
}

using Entry = CQVClassGroup::Entry;
using Member = CQVClassGroup::Member;

Entry* EntryFromLink(QVListLink* link)
{
    return Outer<Entry>(link, offsetof(Entry, link));
}

Entry* EntryFromPending(QVListLink* link)
{
    return Outer<Entry>(link, offsetof(Entry, linkPending));
}

// Limits a width to kWindowMax, the size of the slot arrays that HelperIsNear and GetMembersNear
// keep on the stack.
uint32_t CapWindow(uint32_t w)
{
    return w > CQVClassGroup::kWindowMax ? CQVClassGroup::kWindowMax : w;
}

} // namespace

CQVClassGroup::~CQVClassGroup()
{
    OnClean();
}

Member* CQVClassGroup::FromLink(QVListLink* link)
{
    return Outer<Member>(link, offsetof(Member, link));
}

Member* CQVClassGroup::FromHash(QVListLink* link)
{
    return Outer<Member>(link, offsetof(Member, linkHash));
}

Member* CQVClassGroup::FromPending(QVListLink* link)
{
    return Outer<Member>(link, offsetof(Member, linkPending));
}

// ---- set-up ----

void CQVClassGroup::SetNodeServices(IQVClassProc* proc, IQVNodeDirect* direct)
{
    m_proc = proc;
    m_pDirect = direct;
}

// Allocates everything first and checks it in one place. m_uCount is set only after that check, so
// on a first set-up that fails OnClean has no entries to walk. A maxObjects of 0 leaves m_pEntries
// null and therefore fails too.
int CQVClassGroup::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                                uint32_t textMode)
{
    KeepServices(sys, proc ? proc : m_proc, maxObjects, textMode);
    m_pBuf = static_cast<uint8_t*>(qvAlloc(kMsgBufSize));
    m_uBufSize = m_pBuf ? kMsgBufSize : 0;
    m_pEntries = maxObjects ? new (std::nothrow) Entry[maxObjects] : nullptr;
    if (!m_proc || !m_req.Set("") || !m_pBuf || !m_pEntries) {
        OnClean();
        return 0;
    }
    m_uCount = maxObjects;
    m_free = m_used = m_pending = CQVList{};
    for (uint32_t i = 0; i < m_uCount; i++)
        qvListAppend(&m_free, &m_pEntries[i].link);
    // Starts the ticks that reach OnTimer, which retries pending work and expires unanswered
    // master messages.
    m_proc->SetTimer(QV_CLASS_Group, 1);
    return 1;
}

void CQVClassGroup::OnClean()
{
    // Entries are emptied before the array goes, because their members are separate allocations
    // and a queued entry has to be unlinked from m_pending while that list is still intact.
    for (uint32_t i = 0; i < m_uCount; i++)
        EntryEmpty(&m_pEntries[i]);
    delete[] m_pEntries;
    m_pEntries = nullptr;
    m_uCount = 0;
    m_free = m_used = m_pending = CQVList{};
    qvFree(m_pBuf);
    m_pBuf = nullptr;
    m_uBufSize = 0;
    qvFree(m_pActions);
    m_pActions = nullptr;
    m_uActionCap = 0;
}

// ---- entries ----

Entry* CQVClassGroup::EntryOf(uint32_t index)
{
    return index < m_uCount ? &m_pEntries[index] : nullptr;
}

// Gate for indexes that come from outside: null when the index is out of range or the slot's
// in-use bit 0x01 is clear, as it is after OnDelete.
Entry* CQVClassGroup::UsedEntry(uint32_t index)
{
    Entry* e = EntryOf(index);
    return e && (e->state & 0x01) ? e : nullptr;
}

int CQVClassGroup::OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex)
{
    // Only looks at the head of the free list. The entry is unlinked after the hash set-up has
    // succeeded, so a failed add leaves both lists as they were.
    Entry* e = EntryFromLink(m_free.head);
    if (!e || !privIndex)
        return 0;
    m_uSelfPeer = m_proc->GetSelfPeer();
    if ((flag & QV_GROUPO_HASH) && !qvHashInit(&e->hash, 32))
        return 0;
    qvListRemove(&m_free, &e->link);
    e->state = 0x01;
    e->pending = 0;
    e->object = object;
    e->owner = assoc;
    e->options = flag;
    e->master = 0;
    e->masterName[0] = 0;
    e->count = 0;
    e->window = kWindowDefault;
    e->masterAsk = 0;
    qvListAppend(&m_used, &e->link);
    *privIndex = IndexOf(e);
    return 1;
}

// Frees every member and all pending work of an entry; keeps its place on
// the free or used list.
void CQVClassGroup::EntryEmpty(Entry* e)
{
    // Rereads the head on each pass because the member just handled has been freed.
    while (Member* m = FromLink(e->members.head)) {
        qvListRemove(&e->members, &m->link);
        SlotFree(&m->updates);
        SlotFree(&m->syncs);
        delete m;
    }
    e->members = CQVList{};
    e->pendingMembers = CQVList{};
    // A set list pointer means the entry is queued on m_pending; an entry that was never queued
    // must not be removed from it.
    if (e->linkPending.list)
        qvListRemove(&m_pending, &e->linkPending);
    qvHashClean(&e->hash);
    e->self = nullptr;
    e->count = 0;
    e->pending = 0;
}

void CQVClassGroup::OnDelete(uint32_t privIndex)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return;
    // EntryEmpty leaves the attached objects alone, so they are popped and detached here. Popping
    // before the detach call shortens the list on every pass.
    while (QVListLink* link = qvListPopFront(&e->objects))
        m_pDirect->ObjectDetachByUnit(qvObjUnitFromAssoc(link));
    EntryEmpty(e);
    // From here UsedEntry rejects the index until OnAdd hands the slot out again.
    e->state = 0;
    e->object = e->owner = e->options = e->master = 0;
    e->masterName[0] = 0;
    e->masterAsk = 0;
    e->window = kWindowDefault;
    qvListRemove(&m_used, &e->link);
    // Freed slots join the tail while OnAdd takes from the head, so an index is reused only after
    // the slots that were already free.
    qvListAppend(&m_free, &e->link);
}

// ---- members ----

int CQVClassGroup::ObjName(uint32_t object, char* buffer)
{
    // The buffer must hold kNameSize bytes. It is left as an empty string on failure, and an
    // object with an empty name also returns 0.
    buffer[0] = 0;
    if (!m_proc->ObjGetName(object, buffer, kNameSize)) {
        buffer[0] = 0;
        return 0;
    }
    buffer[kNameSize - 1] = 0;
    return buffer[0] != 0;
}

Member* CQVClassGroup::FindByName(Entry* e, const char* name)
{
    if (!name || !name[0])
        return nullptr;
    // With the hash option only the chain returned for the name is searched, and strcmp still
    // decides, since a chain may hold other names. Without the option the whole member list is
    // walked.
    if (e->options & QV_GROUPO_HASH) {
        for (QVListLink* l = qvHashFind(&e->hash, name); l; l = l->next)
            if (strcmp(FromHash(l)->name, name) == 0)
                return FromHash(l);
        return nullptr;
    }
    for (QVListLink* l = e->members.head; l; l = l->next)
        if (strcmp(FromLink(l)->name, name) == 0)
            return FromLink(l);
    return nullptr;
}

Member* CQVClassGroup::FindByPeer(Entry* e, uint32_t peer)
{
    // Members whose handle is not yet known store peer 0, so a search for 0 would return the first
    // of those.
    if (!peer)
        return nullptr;
    for (QVListLink* l = e->members.head; l; l = l->next)
        if (FromLink(l)->peer == peer)
            return FromLink(l);
    return nullptr;
}

// Finds the local peer's member on first need and caches it in e->self. MemberDelete and
// EntryEmpty reset the cache, so it does not outlive the member.
Member* CQVClassGroup::SelfMember(Entry* e)
{
    if (!e->self && m_uSelfPeer)
        e->self = FindByPeer(e, m_uSelfPeer);
    return e->self;
}

const Member* CQVClassGroup::MemberOf(uint32_t index, const char* name)
{
    Entry* e = UsedEntry(index);
    return e ? FindByName(e, name) : nullptr;
}

// Places the member before the first member with a greater address (after
// members with an equal one).
void CQVClassGroup::MemberInsert(Entry* e, Member* m)
{
    QVListLink* at = e->members.head;
    while (at && qvAddrCompare(&FromLink(at)->addr, &m->addr) <= 0)
        at = at->next;
    if (!at) {
        qvListAppend(&e->members, &m->link);
        return;
    }
    // Splices by hand in front of an existing link, so the tail never changes here; only the head
    // may.
    m->link.list = &e->members;
    m->link.next = at;
    m->link.prev = at->prev;
    if (at->prev)
        at->prev->next = &m->link;
    else
        e->members.head = &m->link;
    at->prev = &m->link;
}

// Adds a member, or refreshes the one that already has this name. Returns null for an empty name,
// a name of 128 characters or more, a full group or failed allocation.
Member* CQVClassGroup::MemberAdd(Entry* e, const char* name, uint32_t peer, uint32_t value,
                                 uint32_t origin)
{
    if (!name || !name[0] || strlen(name) >= kNameSize)
        return nullptr;
    // A known name keeps its place in the list. Its handle is looked up afresh, the origin bits
    // accumulate and the value is replaced.
    if (Member* m = FindByName(e, name)) {
        m->peer = m_proc->ObjGetHandle(name);
        m->origin |= origin;
        m->value = value;
        if (m->peer && m->peer == m_uSelfPeer && e->self != m) {
            // Counted as another member until its handle showed it is us.
            if (e->count)
                e->count--;
            e->self = m;
        }
        return m;
    }
    // count leaves out the local peer, so with 256 others present the local peer can still be
    // added, once. Such a group holds 257 members in all.
    if (e->count >= kMaxMembers) {
        bool self = (peer ? peer : m_proc->ObjGetHandle(name)) == m_uSelfPeer && m_uSelfPeer;
        if (!self || e->self)
            return nullptr;
    }
    Member* m = new (std::nothrow) Member;
    if (!m)
        return nullptr;
    memcpy(m->name, name, strlen(name) + 1);
    m->peer = peer ? peer : m_proc->ObjGetHandle(name);
    m->value = value;
    m->origin = origin;
    // The address has to be filled in before MemberInsert, which orders by it. A member without a
    // handle is placed by its initial address until MemberSort runs.
    if (m->peer)
        m_proc->GetPeerAddr(m->peer, &m->addr);
    MemberInsert(e, m);
    if (e->options & QV_GROUPO_HASH)
        qvHashAdd(&e->hash, &m->linkHash, m->name);
    // The local peer is recorded in self and not counted; MemberDelete mirrors this split.
    if (m->peer && m->peer == m_uSelfPeer)
        e->self = m;
    else
        e->count++;
    return m;
}

// Moves a member whose address may have changed to its place in the order.
void CQVClassGroup::MemberSort(Entry* e, Member* m)
{
    m_proc->GetPeerAddr(m->peer, &m->addr);
    // Looks outwards from the current place, relying on the other members being in order. With
    // addresses 10, 20, 30, if the middle one becomes 40, back stays at 10 and fwd runs past 30 to
    // null, so the member moves to the tail.
    QVListLink* back = m->link.prev;
    while (back && qvAddrCompare(&FromLink(back)->addr, &m->addr) >= 0)
        back = back->prev;
    QVListLink* fwd = m->link.next;
    while (fwd && qvAddrCompare(&FromLink(fwd)->addr, &m->addr) <= 0)
        fwd = fwd->next;
    bool moveBack = back != m->link.prev;
    bool moveFwd = !moveBack && fwd != m->link.next;
    if (!moveBack && !moveFwd)
        return;
    bool near = (e->options & QV_GROUPO_NEAR) != 0;
    // Near neighbours depend on the place in the order, so the action 0 call is made at the old
    // place and the action 1 call after the move.
    if (near)
        UpdateSendAbout(e, m, 0);
    // The anchor is the link the member will stand in front of; null means the tail. It is chosen
    // before the member is unlinked, because the scan started from its own neighbours.
    QVListLink* anchor = moveBack ? (back ? back->next : e->members.head) : fwd;
    qvListRemove(&e->members, &m->link);
    if (!anchor) {
        qvListAppend(&e->members, &m->link);
    } else {
        m->link.list = &e->members;
        m->link.next = anchor;
        m->link.prev = anchor->prev;
        if (anchor->prev)
            anchor->prev->next = &m->link;
        else
            e->members.head = &m->link;
        anchor->prev = &m->link;
    }
    if (near)
        UpdateSendAbout(e, m, 1);
}

// Undoes MemberAdd and frees m, so callers must copy what they still need beforehand. The local
// peer was never counted, hence the choice between clearing self and lowering count.
void CQVClassGroup::MemberDelete(Entry* e, Member* m)
{
    if (e->self == m)
        e->self = nullptr;
    else if (e->count)
        e->count--;
    PendingClear(e, m);
    SlotFree(&m->updates);
    SlotFree(&m->syncs);
    // A set list pointer shows that the member was hashed. The removal needs m->name, so it comes
    // before the delete.
    if (m->linkHash.list)
        qvHashRemove(&e->hash, &m->linkHash, m->name);
    qvListRemove(&e->members, &m->link);
    delete m;
}

uint32_t CQVClassGroup::PeerAdd(const char* name)
{
    return m_proc->ObjAdd(name, QV_CLASS_Peer, 0, 0x10000, nullptr);
}

uint32_t CQVClassGroup::PeerOf(const char* name, int create)
{
    uint32_t peer = m_proc->ObjGetHandle(name);
    if (!peer && create)
        peer = PeerAdd(name);
    return peer;
}

// ---- near window ----

uint32_t CQVClassGroup::WindowOf(uint32_t value)
{
    // Values below 7 give 6; larger ones are rounded up to even and capped at 32. So 7 gives 8, 8
    // stays 8, and 33 becomes 34 and then 32.
    if (value < 7)
        return kWindowDefault;
    // Adding 1 to 0xFFFFFFFF would wrap to 0 and yield an empty window, so the top two values are
    // handled apart.
    uint32_t even = value >= 0xFFFFFFFE ? 0xFFFFFFFE : (value + 1) & ~1u;
    return CapWindow(even);
}

// Treats the ordered list as a ring around the centre. With members A to I, centre A and w 6, the
// forward walk puts B, C, D in slots 3 to 5, and the wrap puts I, H, G in slots 2, 1, 0. The
// caller provides room for w pointers; slots that find no member stay null.
void CQVClassGroup::HelperNearList(const Entry* e, const Member* centre, uint32_t w, uint32_t mask,
                                   const Member** slots)
{
    for (uint32_t i = 0; i < w; i++)
        slots[i] = nullptr;
    if (!centre)
        return;
    const uint32_t half = w / 2;
    // A masked member uses up no slot, so the next one further out takes its place.
    auto take = [mask](const QVListLink* l) {
        return !(FromLink(const_cast<QVListLink*>(l))->value & mask);
    };
    // Backwards from the centre into half-1, half-2, ...
    uint32_t low = half; // next lower slot + 1
    // Remembers how far this walk got, so that a wrap from the other end stops there and lists no
    // member twice.
    const QVListLink* backLast = nullptr;
    const QVListLink* l = centre->link.prev;
    for (; l && low > 0; l = l->prev) {
        backLast = l;
        if (take(l))
            slots[--low] = FromLink(const_cast<QVListLink*>(l));
    }
    // True only when the lower slots filled up with members still left before them. Free lower
    // slots rule this out, so at most one of the two wraps below can run.
    bool backStopped = l != nullptr; // stopped before passing the head
    // Forwards from the centre into half, half+1, ...
    uint32_t high = half;
    const QVListLink* fwdLast = nullptr;
    l = centre->link.next;
    for (; l && high < w; l = l->next) {
        fwdLast = l;
        if (take(l))
            slots[high++] = FromLink(const_cast<QVListLink*>(l));
    }
    bool fwdStopped = l != nullptr;
    // Wrap around: the lower slots from the tail, the upper from the head.
    if (low > 0 && fwdStopped) {
        for (l = e->members.tail; l && l != fwdLast && l != &centre->link && low > 0; l = l->prev)
            if (take(l))
                slots[--low] = FromLink(const_cast<QVListLink*>(l));
    }
    if (high < w && backStopped) {
        for (l = e->members.head; l && l != backLast && l != &centre->link && high < w; l = l->next)
            if (take(l))
                slots[high++] = FromLink(const_cast<QVListLink*>(l));
    }
}

// Compares by pointer when a target is given and by handle otherwise. A peer of 0 without a target
// matches nothing, and neither does a missing centre.
int CQVClassGroup::HelperIsNear(const Entry* e, const Member* centre, const Member* target,
                                uint32_t peer, uint32_t w, uint32_t mask)
{
    if (!centre)
        return 0;
    w = CapWindow(w);
    const Member* slots[kWindowMax];
    HelperNearList(e, centre, w, mask, slots);
    for (uint32_t i = 0; i < w; i++) {
        if (!slots[i] || slots[i] == centre)
            continue;
        if (target ? slots[i] == target : (peer && slots[i]->peer == peer))
            return 1;
    }
    return 0;
}

// ---- operations for the node ----

uint32_t CQVClassGroup::GetMaster(uint32_t index)
{
    Entry* e = UsedEntry(index);
    return e ? e->master : 0;
}

int CQVClassGroup::GetMembers(uint32_t index, uint32_t* list, uint32_t* count)
{
    Entry* e = UsedEntry(index);
    if (!e || !count)
        return 0;
    // Without a list only the count is returned. It includes members whose handle is unknown, so a
    // later filled list can be shorter.
    if (!list) {
        *count = e->count;
        return 1;
    }
    uint32_t limit = *count < e->count ? *count : e->count;
    uint32_t n = 0;
    for (QVListLink* l = e->members.head; l && n < limit; l = l->next) {
        Member* m = FromLink(l);
        // Handles are resolved when first needed and kept in the member; one that still has none
        // is left out.
        if (!m->peer)
            m->peer = m_proc->ObjGetHandle(m->name);
        if (!m->peer || m == e->self || m->peer == m_uSelfPeer)
            continue;
        list[n++] = m->peer;
    }
    *count = n;
    return 1;
}

// On entry count is the room in the list, on return the number written. It fails with a count of 0
// when the local peer is not a member or there is room for fewer than 2.
int CQVClassGroup::GetMembersNear(uint32_t index, uint32_t* list, uint32_t* count)
{
    Entry* e = UsedEntry(index);
    if (!count)
        return 0;
    Member* self = e ? SelfMember(e) : nullptr;
    if (!self || *count < 2 || !list) {
        *count = 0;
        return 0;
    }
    const uint32_t w = CapWindow(*count);
    const Member* slots[kWindowMax];
    HelperNearList(e, self, w, 0, slots);
    // Nearest first, alternating between the two sides.
    int down = static_cast<int>((w - 1) / 2);
    uint32_t up = static_cast<uint32_t>(down) + 1;
    uint32_t n = 0;
    // For w = 6 the slots are read in the order 2, 3, 1, 4, 0, 5. Empty slots and members without
    // a handle are skipped, so n never exceeds w.
    while (down >= 0 || up < w) {
        if (down >= 0) {
            const Member* m = slots[down--];
            if (m && m->peer)
                list[n++] = m->peer;
        }
        if (up < w) {
            const Member* m = slots[up++];
            if (m && m->peer)
                list[n++] = m->peer;
        }
    }
    *count = n;
    return 1;
}

// Answers 0 while the local peer is not a member, since there is then no centre. The mask of 0
// means no member is skipped for its value bits.
int CQVClassGroup::MemberCheck(uint32_t index, uint32_t peer, uint32_t window)
{
    Entry* e = UsedEntry(index);
    Member* self = e ? SelfMember(e) : nullptr;
    return self ? HelperIsNear(e, self, nullptr, peer, window, 0) : 0;
}

int CQVClassGroup::ObjectAdd(uint32_t index, QVObjUnit* unit)
{
    Entry* e = UsedEntry(index);
    if (!e || !unit)
        return 0;
    // A unit that is already on a list is not linked again, so a repeated call only repeats the
    // syncs and the notice.
    if (!unit->linkAssoc.list)
        qvListAppend(&e->objects, &unit->linkAssoc);
    uint32_t object = m_pDirect->ObjectHandleByUnit(unit);
    for (QVListLink* l = e->members.head; l; l = l->next) {
        Member* m = FromLink(l);
        if (m == e->self || !m->peer || m->peer == m_uSelfPeer)
            continue;
        // A sync that fails is recorded as owed to that member and left to the pending work.
        if (!m_proc->ObjSync(object, m->peer, 1))
            MarkSync(e, m->peer, object, 1);
    }
    m_pDirect->ObjectNotifyByUnit(unit, e->master);
    return 1;
}

int CQVClassGroup::ObjectDelete(uint32_t index, QVObjUnit* unit)
{
    Entry* e = UsedEntry(index);
    if (!e || !unit)
        return 0;
    // Tells the object it has no master before its syncs are withdrawn.
    m_pDirect->ObjectNotifyByUnit(unit, 0);
    uint32_t object = m_pDirect->ObjectHandleByUnit(unit);
    for (QVListLink* l = e->members.head; l; l = l->next) {
        Member* m = FromLink(l);
        if (m == e->self || !m->peer || m->peer == m_uSelfPeer)
            continue;
        m_proc->ObjSync(object, m->peer, 0);
        // Strikes both kinds of owed work for this object, so that no later retry acts on an
        // object that has left the group.
        SlotStrike(&m->syncs, object, QV_GROUPP_SYNCADD, QV_GROUPP_SYNCREMOVE);
    }
    // The unit may be on no list or on another group's, so it is unlinked only from this one.
    if (unit->linkAssoc.list == &e->objects)
        qvListRemove(&e->objects, &unit->linkAssoc);
    return 1;
}

int CQVClassGroup::SetOwnerPeer(uint32_t index, uint32_t peer)
{
    Entry* e = UsedEntry(index);
    if (!e)
        return 0;
    // The owner node keeps its own list and follows nobody, and an unchanged owner needs no new
    // join; both count as success.
    if ((e->options & QV_GROUPO_OWNER) || e->owner == peer)
        return 1;
    // The leave request has to go out while e->owner still names the old owner. The members
    // learned there are dropped next.
    SendRefRequest(e, 0);
    while (Member* m = FromLink(e->members.head))
        MemberDelete(e, m);
    // Unsent joins and leaves concerned the old owner and must not be retried against the new one.
    e->pending &= ~(QV_GROUPP_JOIN | QV_GROUPP_LEAVE);
    PendingRecompute(e);
    e->owner = peer;
    // If the join cannot be sent now, the pending bit makes the timer try again. A peer of 0
    // leaves the group without an owner.
    if (peer && !SendRefRequest(e, 1))
        PendingSet(e, nullptr, QV_GROUPP_JOIN);
    return 1;
}

int CQVClassGroup::PeerUpdate(uint32_t peer, uint32_t online, uint32_t gone)
{
    char name[kNameSize];
    if (!ObjName(peer, name))
        return 0;
    // A peer that is gone is handled as offline, whatever the caller passed.
    if (gone)
        online = 0;
    for (QVListLink* el = m_used.head; el;) {
        Entry* e = EntryFromLink(el);
        // Steps on before the body runs, so the walk does not depend on this entry keeping its
        // place.
        el = el->next;
        Member* m = FindByName(e, name);
        if (!m || m == e->self)
            continue;
        m->peer = peer;
        if (online) {
            // The address may have changed while the peer was away, so the order is restored
            // before the objects are synced to it.
            MemberSort(e, m);
            SyncPeer(e, peer, 1, 1);
            continue;
        }
        const bool leaving = gone || (e->options & QV_GROUPO_OFFLINE);
        // Tests for equality, not for a bit: origin 0x01 is removable, but 0x03, also learned from
        // the wire, is not unless the offline option is set.
        const bool removable = m->origin == QV_GROUPORIG_JOIN || (e->options & QV_GROUPO_OFFLINE);
        if (leaving && removable) {
            // Both updates need the member still in the list, so they precede MemberDelete.
            UpdateSendAbout(e, m, 0);
            UpdateSendTo(e, m, 0);
        }
        SyncPeer(e, peer, 0, 0);
        if (!leaving)
            continue;
        if (!removable) {
            // The member stays by name while its peer object goes away. With the handle cleared,
            // GetMembers looks it up again by name.
            m->peer = 0;
            continue;
        }
        if (!ActionsReserve(1))
            continue;
        // The change is copied out because MemberDelete frees m before PostMembers reports it.
        Action& a = m_pActions[0];
        a.peer = peer;
        a.value = m->value;
        a.report = 1;
        memcpy(a.name, m->name, kNameSize);
        MemberDelete(e, m);
        PostMembers(e, 0, peer, 1);
    }
    return 1;
}

// Sends notice 257 about each attached object of every group that has this peer as a member,
// matched by name. Fails only when the peer's name cannot be read.
int CQVClassGroup::PeerObjectsNotify(uint32_t peer, uint32_t flag)
{
    char name[kNameSize];
    if (!ObjName(peer, name))
        return 0;
    for (QVListLink* el = m_used.head; el; el = el->next) {
        Entry* e = EntryFromLink(el);
        if (!FindByName(e, name))
            continue;
        for (QVListLink* l = e->objects.head; l; l = l->next)
            m_proc->ObjNotify(peer, 257, m_pDirect->ObjectHandleByUnit(qvObjUnitFromAssoc(l)),
                              flag);
    }
    return 1;
}

// ---- IQVClass callbacks ----

int CQVClassGroup::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                             uint32_t)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return QV_ERR_STATE;
    switch (method) {
    case QV_GREQ_PARAM:
        return ReqParam(e, data, size);
    case QV_GREQ_MODIFY:
        return ReqModify(e, data, size);
    case QV_GREQ_MASTER:
        return ReqMaster(e, data, size);
    default:
        return QV_ERR_METHOD;
    }
}

// With a peer given, type 0 is used as a chance to run the entry's pending work at once instead of
// waiting for the next tick.
int CQVClassGroup::OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult*, uint32_t,
                           uint32_t peer)
{
    if (!peer)
        return 1;
    Entry* e = UsedEntry(privIndex);
    if (type == 0 && e)
        PendingProcess(e);
    return 0;
}

int CQVClassGroup::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param,
                             uint32_t flag, uint32_t peer)
{
    Entry* e = UsedEntry(privIndex);
    // At least 2 bytes are needed because the last byte of the buffer is withheld from
    // PeerReceive.
    if ((flag & 0xFFFF) || !e || m_uBufSize < 2)
        return 0;
    uint32_t object = e->object, secondId = 0, queueCount = 0;
    int r = m_proc->PeerReceive(peer, &prio, &object, &method, &secondId, &param, &queueCount,
                                m_pBuf, m_uBufSize - 1, flag);
    // Covers both a failed receive and an empty message, so the handlers below get at least one
    // byte. They read it straight from the shared buffer.
    if (r < 1)
        return 0;
    const uint32_t size = static_cast<uint32_t>(r);
    switch (method) {
    case QV_GMSG_REFREQUEST:
        RecvRefRequest(e, m_pBuf, size, peer);
        break;
    case QV_GMSG_REFREPLY:
        RecvRefReply(e, secondId, m_pBuf, size, peer);
        break;
    case QV_GMSG_UPDATE:
        RecvRefUpdate(e, m_pBuf, size, peer);
        break;
    case QV_GMSG_MASTER:
        RecvMaster(e, m_pBuf, size, peer);
        break;
    // An unknown method has already been taken off the queue, so it is dropped and still reported
    // as handled.
    default:
        break;
    }
    return 1;
}

uint32_t CQVClassGroup::OnDisp(uint32_t privIndex, uint32_t flags)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return 0;
    // The two bits are independent: 0x01 syncs the attached objects again, 0x02 repeats the
    // current master to each of them.
    if (flags & 0x01)
        SyncAllObjects(e, nullptr, 0, 1, 1);
    if (flags & 0x02)
        for (QVListLink* l = e->objects.head; l; l = l->next)
            m_pDirect->ObjectNotifyByUnit(qvObjUnitFromAssoc(l), e->master);
    return 0;
}

void CQVClassGroup::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return;
    // A group that is being deleted leaves its owner first, while the entry still knows who that
    // is.
    if (type == QV_NOTIFY_DELETING) {
        if (e->owner)
            SendRefRequest(e, 0);
        return;
    }
    if (type != QV_NOTIFY_SYNC)
        return;
    // For a sync notice param is the peer and a nonzero flag means synced. Once the group object
    // syncs with its owner the join can be sent; a failed send becomes pending.
    if (flag && !(e->options & QV_GROUPO_OWNER) && e->owner == param && !SendRefRequest(e, 1))
        PendingSet(e, nullptr, QV_GROUPP_JOIN);
    if (flag && (e->options & QV_GROUPO_OPEN)) {
        // Only members added here by request 32 are brought up to date this way.
        Member* m = FindByPeer(e, param);
        if (m && (m->origin & QV_GROUPORIG_LOCAL))
            UpdateSendTo(e, m, flag);
    }
    // Runs for a lost sync as well as a new one.
    MasterSyncCheck(e, param, flag);
}

void CQVClassGroup::OnTimer(uint32_t seconds)
{
    // The time is stored first because the calls below are not handed it.
    m_uNow = seconds;
    for (QVListLink* l = m_used.head; l; l = l->next)
        MasterAskExpire(EntryFromLink(l));
    // The next link is read before PendingProcess, which may take the entry off this list once
    // nothing is owed.
    for (QVListLink* l = m_pending.head; l;) {
        Entry* e = EntryFromPending(l);
        l = l->next;
        PendingProcess(e);
    }
}
