// The node's object table: units, name hash, associations, sync lists and
// the group cache. Every function here runs with the node lock held.
#include <cstring>
#include <new>

#include "CQVNode.h"
#include "qvAlloc.h"
#include "qvHandle.h"
#include "qvNodeLog.h"

namespace {

// Start value for a private index; OnAdd receives its address and fills in the real one.
constexpr uint32_t kNoPriv = 0xFFFFFFFFu;
// Upper bound on the pairs a non-peer object's sync list starts with. SyncSet moves to the array
// form when they are all taken.
constexpr uint32_t kPairsMax = 32;

// The copy belongs to the caller, who gives it back with qvFree; null means memory ran out.
char* CopyText(const char* text)
{
    size_t len = strlen(text);
    char* copy = static_cast<char*>(qvAlloc(len + 1));
    if (copy)
        memcpy(copy, text, len + 1);
    return copy;
}

} // namespace

// ---- lookups ----

// A unit taken for an object being added stays invisible to handle and
// name lookups until the add completes (its class index is set last).
QVObjUnit* CQVNode::Unit(uint32_t handle)
{
    // Handle and class index must both be good. Callers take null as "no such object", so handle 0
    // or a handle kept past its release needs no check of its own.
    QVObjUnit* unit = m_objects.Find(handle);
    return unit && unit->classIndex != QV_CLASS_NONE ? unit : nullptr;
}

uint32_t CQVNode::HandleOf(const QVObjUnit* unit) const
{
    return m_objects.HandleOf(unit);
}

const char* CQVNode::NameOf(const QVObjUnit* unit)
{
    return m_objects.NameOf(HandleOf(unit));
}

bool CQVNode::UnitInTable(const QVObjUnit* unit) const
{
    return m_objects.Holds(unit);
}

QVObjUnit* CQVNode::FindName(const char* name)
{
    // Going through Unit keeps a half-added object hidden here too, although its name is set
    // before its class index.
    return Unit(m_objects.FindName(name));
}

IQVClass* CQVNode::ClassOf(const QVObjUnit* unit) const
{
    // The bound check covers QV_CLASS_NONE and any other index outside the class table; the answer
    // is also null for a slot with no class registered.
    return unit->classIndex < QV_CLASS_COUNT ? m_classes[unit->classIndex].cls : nullptr;
}

uint32_t CQVNode::PeerTableSize() const
{
    // Counts as zero while there is no Peer class, which makes IsPeerObject refuse every unit.
    return m_peer ? m_peer->EntryCount() : 0;
}

bool CQVNode::IsPeerObject(const QVObjUnit* unit) const
{
    // The index test matters because callers use privIndex directly to address Peer class entries
    // and sync arrays.
    return unit->classIndex == QV_CLASS_Peer && unit->privIndex < PeerTableSize();
}

bool CQVNode::IsLivePeer(const QVObjUnit* unit) const
{
    // Stricter than IsPeerObject: the Peer class must also still answer 1 for the entry. AddObject
    // and SetGroup ask this before attaching something to a peer.
    QVPeerEntryView view;
    return IsPeerObject(unit) && m_peer->GetEntry(unit->privIndex, &view) == 1;
}

// ---- sync lists ----

int CQVNode::SyncCreate(QVObjUnit* unit, uint32_t classIndex, uint32_t flag)
{
    // Picks the list form by class and flag. A non-peer object gets (peer handle, value) pairs:
    // with 10 peer entries that is 10 pairs in 20 words, with 500 it is 32 pairs in 64 words. A
    // peer added with flag bit 0 gets one value per peer entry, and any other peer a single value
    // about itself.
    uint32_t peers = PeerTableSize();
    uint16_t mode;
    uint32_t cap;
    size_t words;
    if (classIndex != QV_CLASS_Peer) {
        mode = QV_SYNC_PAIRS;
        cap = peers < kPairsMax ? peers : kPairsMax;
        words = size_t(cap) * 2;
    } else if (flag & 1) {
        mode = QV_SYNC_ARRAY;
        cap = peers;
        words = cap;
    } else {
        mode = QV_SYNC_SINGLE;
        cap = 1;
        words = 1;
    }
    // At least one word is allocated even with no peer entries, since SyncSet and SyncGet take a
    // null list as "no list".
    uint32_t* sync = static_cast<uint32_t*>(qvAlloc(sizeof(uint32_t) * (words ? words : 1)));
    if (!sync)
        return 0;
    memset(sync, 0, sizeof(uint32_t) * (words ? words : 1));
    unit->sync = sync;
    unit->syncMode = mode;
    unit->syncCap = static_cast<uint16_t>(cap);
    return 1;
}

void CQVNode::SyncFree(QVObjUnit* unit)
{
    qvFree(unit->sync);
    unit->sync = nullptr;
    unit->syncMode = QV_SYNC_NONE;
    unit->syncCap = 0;
}

// A mode-1 list that has no empty pair left moves to one value per Peer
// class entry, each pair copied to its peer's private index.
int CQVNode::SyncToArray(QVObjUnit* unit)
{
    // The old list stays in place until the new one is filled, so running out of memory leaves the
    // object unchanged.
    uint32_t peers = PeerTableSize();
    uint32_t* array = static_cast<uint32_t*>(qvAlloc(sizeof(uint32_t) * (peers ? peers : 1)));
    if (!array)
        return 0;
    memset(array, 0, sizeof(uint32_t) * (peers ? peers : 1));
    for (uint32_t i = 0; i < unit->syncCap; i++) {
        // A pair whose peer no longer resolves is left out; its value would have no index to go
        // to. For example, pair (A, 5) with A at private index 3 becomes array[3] = 5.
        const QVObjUnit* peer = Unit(unit->sync[2 * i]);
        if (peer && peer->privIndex < peers)
            array[peer->privIndex] = unit->sync[2 * i + 1];
    }
    qvFree(unit->sync);
    unit->sync = array;
    unit->syncMode = QV_SYNC_ARRAY;
    unit->syncCap = static_cast<uint16_t>(peers);
    return 1;
}

int CQVNode::SyncSet(QVObjUnit* unit, uint32_t peer, uint32_t value)
{
    // Returns 1 only when the stored value really changed; 0 covers an unchanged value, a bad peer
    // and a failed conversion alike. Zero stands for "nothing known", so storing zero and having
    // no entry read the same through SyncGet.
    const QVObjUnit* peerUnit = Unit(peer);
    if (!peerUnit || !unit->sync || peerUnit->classIndex != QV_CLASS_Peer ||
        peerUnit->privIndex >= PeerTableSize())
        return 0;
    switch (unit->syncMode) {
    case QV_SYNC_SINGLE:
        // The single form holds a value about the peer object itself, so another peer's handle is
        // refused.
        if (peerUnit != unit || unit->sync[0] == value)
            return 0;
        unit->sync[0] = value;
        return 1;
    case QV_SYNC_PAIRS: {
        // One pass looks for the peer and notes the first free pair. It cannot stop at a free
        // pair, because cleared pairs leave holes and the peer may sit further on; stopping early
        // would store it twice.
        uint32_t* empty = nullptr;
        for (uint32_t i = 0; i < unit->syncCap; i++) {
            uint32_t* pair = &unit->sync[2 * i];
            if (pair[0] == peer) {
                if (pair[1] == value)
                    return 0;
                pair[1] = value;
                if (value == 0)
                    pair[0] = 0; // a cleared value frees its pair
                return 1;
            }
            if (pair[0] == 0 && !empty)
                empty = pair;
        }
        if (value == 0)
            return 0; // unknown already
        if (empty) {
            empty[0] = peer;
            empty[1] = value;
            return 1;
        }
        // All pairs are taken by other peers, so the list changes form. The second call then lands
        // in the array case, where the peer's index fits because it was checked against the same
        // table size above, so it goes no deeper. Nothing in these functions turns an array back
        // into pairs.
        if (!SyncToArray(unit))
            return 0;
        return SyncSet(unit, peer, value);
    }
    case QV_SYNC_ARRAY:
        if (peerUnit->privIndex >= unit->syncCap || unit->sync[peerUnit->privIndex] == value)
            return 0;
        unit->sync[peerUnit->privIndex] = value;
        return 1;
    default:
        return 0;
    }
}

uint32_t CQVNode::SyncGet(const QVObjUnit* unit, uint32_t peer)
{
    // Answers 0 for an unknown peer, a missing list or a value never set. MCastSend puts this
    // value into each message as its object field, so a destination without an entry gets 0 there.
    const QVObjUnit* peerUnit = Unit(peer);
    if (!peerUnit || !unit->sync || peerUnit->classIndex != QV_CLASS_Peer)
        return 0;
    switch (unit->syncMode) {
    case QV_SYNC_SINGLE:
        return peerUnit == unit ? unit->sync[0] : 0;
    case QV_SYNC_PAIRS:
        for (uint32_t i = 0; i < unit->syncCap; i++)
            if (unit->sync[2 * i] == peer)
                return unit->sync[2 * i + 1];
        return 0;
    case QV_SYNC_ARRAY:
        // The array keeps the size it was made with, so the index is checked against syncCap and
        // not the peer table.
        return peerUnit->privIndex < unit->syncCap ? unit->sync[peerUnit->privIndex] : 0;
    default:
        return 0;
    }
}

void CQVNode::SyncReset(QVObjUnit* unit)
{
    if (!unit->sync)
        return;
    // The word count depends on the form: pairs use two words each, the array one per entry, the
    // single form one. Clearing pairs also zeroes their handles, which makes every pair free
    // again; the form and capacity stay.
    size_t words = unit->syncMode == QV_SYNC_PAIRS ? size_t(unit->syncCap) * 2
        : unit->syncMode == QV_SYNC_ARRAY          ? unit->syncCap
                                                   : 1;
    memset(unit->sync, 0, sizeof(uint32_t) * words);
}

int CQVNode::SyncSetAndNotify(QVObjUnit* unit, uint32_t value, uint32_t peer)
{
    // The notification goes out whether or not the value changed; only the return value tells the
    // difference. Its last argument is 1 for a non-zero value and 0 for a cleared one.
    int changed = SyncSet(unit, peer, value);
    ObjNotify(HandleOf(unit), QV_NOTIFY_SYNC, peer, value ? 1 : 0);
    return changed;
}

// ---- association ----

int CQVNode::LinkAssoc(QVObjUnit* unit, uint32_t assoc)
{
    // An association that resolves to nothing, such as 0, counts as success because there is
    // nothing to link. A live owner that is neither peer nor group gives 0.
    QVObjUnit* owner = Unit(assoc);
    if (!owner)
        return 1;
    if (owner->classIndex == QV_CLASS_Peer)
        return m_peer->ObjectAdd(owner->privIndex, unit);
    if (owner->classIndex == QV_CLASS_Group)
        return m_group->ObjectAdd(owner->privIndex, unit);
    return 0;
}

void CQVNode::UnlinkAssoc(QVObjUnit* unit)
{
    // Works from unit->assoc, so it has to run before that field is overwritten, as SetGroup does.
    QVObjUnit* owner = Unit(unit->assoc);
    if (!owner)
        return;
    if (owner->classIndex == QV_CLASS_Peer)
        m_peer->ObjectDelete(owner->privIndex, unit);
    else if (owner->classIndex == QV_CLASS_Group)
        m_group->ObjectDelete(owner->privIndex, unit);
}

// ---- add, delete, set group, sync ----

uint32_t CQVNode::AddObject(const char* name, uint32_t classIndex, uint32_t assoc, uint32_t flag,
                            IQVNodeProc* override)
{
    // Adding a name that exists with the same class returns the existing handle and runs no OnAdd,
    // so repeated adds are harmless. The same name under another class is refused.
    if (!name || !name[0])
        return 0;
    if (QVObjUnit* same = FindName(name)) {
        if (same->classIndex == classIndex) {
            // A peer object the Peer class made for an incoming socket
            // takes the flags the script adds it with (a static peer that
            // dialled in before the script knew it).
            if (classIndex == QV_CLASS_Peer && flag && m_peer &&
                m_peer->AdoptFlags(same->privIndex, flag))
                same->flag0 = flag;
            return HandleOf(same);
        }
        qvNodeLog(0, "Node: Add object: Object name exist, but different class!");
        return 0;
    }
    QVObjUnit* unit = nullptr;
    uint32_t handle = m_objects.Alloc(&unit);
    if (!handle) {
        qvNodeLog(0, "Node: Add object: No free object unit!");
        return 0;
    }
    // Undo for failures before the class has made its entry. It returns 0 so that a failing step
    // can return its result directly; a null text leaves the logging to the caller.
    auto giveBack = [&](const char* text) QV_REQUIRES(m_lock) {
        SyncFree(unit);
        m_objects.Release(handle);
        if (text)
            qvNodeLog(0, "%s", text);
        return 0u;
    };
    if (classIndex >= QV_CLASS_COUNT || !m_classes[classIndex].cls)
        return giveBack("Node: Add object: Invalid class!");
    // Checked before OnAdd so that a bad owner costs no class entry. A group may attach to a live
    // peer but not to another group; an assoc that does not resolve skips the check.
    if (QVObjUnit* owner = Unit(assoc)) {
        if (owner->classIndex == QV_CLASS_Peer) {
            if (!IsLivePeer(owner))
                return giveBack("Node: Add object: Invalid group object class!");
        } else if (owner->classIndex == QV_CLASS_Group) {
            if (classIndex == QV_CLASS_Group)
                return giveBack("Node: Add object: QV_CLASS_Group object can only attach to "
                                "peer object as group!");
        } else {
            return giveBack("Node: Add object: Invalid group object class!");
        }
    }
    IQVClass* cls = m_classes[classIndex].cls;
    uint32_t priv = kNoPriv;
    // The class makes its private entry here and stores its index in priv. The unit still has no
    // class index, so Unit(handle) returns null during this call.
    if (!cls->OnAdd(handle, assoc, flag, &priv)) {
        giveBack(nullptr);
        qvNodeLog(0, "Node: Add object: Call class OnAdd failed, uClass=%u", classIndex);
        return 0;
    }
    // From here a failure must undo the class's entry too.
    auto undoClass = [&](const char* text) QV_REQUIRES(m_lock) {
        // The class entry goes first, then the unit.
        cls->OnDelete(priv);
        return giveBack(text);
    };
    if (!SyncCreate(unit, classIndex, flag))
        return undoClass("Node: Add object: Alloc object list failed!");
    if (!m_objects.SetName(handle, name))
        return undoClass("Node: Add object: Assign object name failed!");
    unit->override = override;
    // From this assignment on, lookups by handle and name find the object. LinkAssoc and
    // DeleteObject below count on a filled unit.
    unit->classIndex = static_cast<uint16_t>(classIndex);
    unit->assoc = assoc;
    unit->flag0 = flag;
    unit->flag1 = 0;
    unit->pending = 0;
    unit->privIndex = priv;

    if (QVObjUnit* owner = Unit(assoc)) {
        if (!LinkAssoc(unit, assoc)) {
            // The object is complete and visible by now, so it goes through the full delete, with
            // its DELETING notification, and not through undoClass.
            DeleteObject(unit);
            qvNodeLog(0,
                      owner->classIndex == QV_CLASS_Peer
                          ? "Node: Add object: Attach peer object failed!"
                          : "Node: Add object: Attach group object failed!");
            return 0;
        }
    }
    // A new peer collects the objects that were attached to an earlier peer of the same name,
    // before its class hears that it was added.
    if (classIndex == QV_CLASS_Peer)
        GroupCacheReuse(unit);
    cls->OnNotify(priv, QV_NOTIFY_ADDED, 0, 0);
    return handle;
}

void CQVNode::DeleteObject(QVObjUnit* unit)
{
    // Without a class nothing is undone and the unit stays. The order below matters: the cache is
    // filled while the peer's entry and name exist, the class is told before it drops its entry,
    // and the unit is released last.
    IQVClass* cls = ClassOf(unit);
    if (!cls)
        return;
    uint32_t handle = HandleOf(unit);
    bool peer = IsPeerObject(unit);
    if (peer) {
        // Remember what was attached to the peer, to re-attach it when a
        // peer of the same name comes back.
        for (uint32_t obj = m_peer->ObjectNext(unit->privIndex, 0); obj;
             obj = m_peer->ObjectNext(unit->privIndex, obj))
            GroupCacheAdd(obj, NameOf(unit));
    }
    cls->OnNotify(unit->privIndex, QV_NOTIFY_DELETING, 0, 0);
    cls->OnDelete(unit->privIndex);
    if (!peer) {
        // A deleted object must not be re-attached later, so its own cache entry goes as well.
        GroupCacheDrop(handle);
        UnlinkAssoc(unit);
    } else {
        // The unit is still in the table here on purpose. SyncSet resolves the peer's handle
        // through Unit and needs its class and private index, so clearing the peer's value in
        // every other object's list would do nothing once the unit was released.
        m_peer->SendSyncReport(handle, 0, 0);
        // Called back by ForEach here, under the node lock.
        m_objects.ForEach([&](uint32_t, QVObjUnit& other)
                              QV_NO_THREAD_SAFETY_ANALYSIS { SyncSet(&other, handle, 0); });
        m_group->PeerUpdate(handle, 0, 1);
    }
    ReleaseUnit(unit);
}

void CQVNode::ReleaseUnit(QVObjUnit* unit)
{
    // The last step of a delete. All links into lists outside the unit must be gone before the
    // pool takes it back, or those lists would run through a reused unit.
    if (unit->linkDisp.list)
        qvListRemove(unit->linkDisp.list, &unit->linkDisp);
    // A freed unit never stays on a class's object list (a peer object
    // associated with a group is not unlinked by the delete).
    if (unit->linkAssoc.list)
        qvListRemove(unit->linkAssoc.list, &unit->linkAssoc);
    // The multicasts hang on a list inside this unit, so they are freed while that list is still
    // there.
    FreeObjectMCasts(unit);
    SyncFree(unit);
    // The pool clears the rest, drops the name and renews the cookie.
    m_objects.Release(HandleOf(unit));
}

int CQVNode::SetGroup(QVObjUnit* unit, uint32_t assoc)
{
    // Setting the association it already has keeps the object's multicasts and its cache entry.
    if (unit->assoc == assoc)
        return 1;
    if (assoc) {
        QVObjUnit* owner = Unit(assoc);
        if (!owner)
            return 0;
        // All checks come before the first change, so a refused owner leaves the object as it was.
        // A group accepts only a live peer; other objects accept a live peer or a group.
        bool toPeer = owner->classIndex == QV_CLASS_Peer && IsLivePeer(owner);
        bool toGroup = owner->classIndex == QV_CLASS_Group;
        if (!toPeer && !toGroup)
            return 0;
        if (unit->classIndex == QV_CLASS_Group && !toPeer)
            return 0;
    }
    UnlinkAssoc(unit);
    // BuildDests takes destinations from the association, so multicasts built under the old one
    // would go on sending to the old peers.
    FreeObjectMCasts(unit);
    uint32_t previous = unit->assoc;
    unit->assoc = assoc;
    // The association changed: what the cache remembered of the object's
    // old peer no longer holds.
    GroupCacheDrop(HandleOf(unit));
    if (!assoc)
        return 1;
    // A group also keeps its owner peer in the Group class, which has to follow the association.
    if (unit->classIndex == QV_CLASS_Group)
        m_group->SetOwnerPeer(unit->privIndex, assoc);
    if (!LinkAssoc(unit, assoc)) {
        unit->assoc = previous;
        return 0;
    }
    return 1;
}

int CQVNode::Sync(QVObjUnit* unit, uint32_t peer, uint32_t action)
{
    uint32_t handle = HandleOf(unit);
    // Action 0 sends the report and, if that succeeds, clears the stored value and notifies the
    // object. Any other action clears the value first; then a peer object is dispatched, and other
    // objects send a report with the action. For a peer the cleared value is the one about itself,
    // whatever the peer argument says.
    bool isPeer = IsPeerObject(unit);
    if (action) {
        uint32_t concerned = isPeer ? handle : peer;
        if (Unit(concerned))
            SyncSet(unit, concerned, 0);
        if (!isPeer)
            return m_peer->SendSyncReport(handle, peer, action);
        return m_peer->PeerDispatch(unit->privIndex);
    }
    // The value is kept when the report fails, so the object's state changes only along with a
    // sent report.
    int r = m_peer->SendSyncReport(handle, peer, 0);
    if (r)
        SyncSetAndNotify(unit, 0, peer);
    return r;
}

// ---- group cache ----

void CQVNode::GroupCacheAdd(uint32_t object, const char* peerName)
{
    // One entry per object: a newer association replaces an older one.
    GroupCacheDrop(object);
    // Running out of memory here is not reported: the object is simply not remembered and will not
    // be re-attached when the peer returns.
    CacheEntry* entry = static_cast<CacheEntry*>(qvAlloc(sizeof(CacheEntry)));
    if (!entry)
        return;
    // The block from qvAlloc is raw memory, so the entry is constructed in place to start with
    // cleared links.
    new (entry) CacheEntry{};
    // The entry needs its own copy, because the peer's name leaves the table when the peer's unit
    // is released.
    entry->name = CopyText(peerName);
    if (!entry->name) {
        qvFree(entry);
        return;
    }
    entry->object = object;
    // Each entry sits in two structures: the list is walked to find an object, the hash to find a
    // peer name. Removal has to undo both.
    qvListAppend(&m_cacheList, &entry->link);
    qvHashAdd(&m_cacheHash, &entry->hashLink, entry->name);
    qvNodeDebug("CQVNode::GroupCacheAdd: uObjAttach=%u, lpszGrpName=%s", object, peerName);
}

void CQVNode::GroupCacheDrop(uint32_t object)
{
    QVListLink* link = m_cacheList.head;
    while (link) {
        // This cast needs link to be the first member of CacheEntry. hashLink is not, which is why
        // GroupCacheReuse subtracts an offset.
        CacheEntry* entry = reinterpret_cast<CacheEntry*>(link);
        // The next link is read before the entry may be freed.
        link = link->next;
        if (entry->object != object)
            continue;
        qvListRemove(&m_cacheList, &entry->link);
        qvHashRemove(&m_cacheHash, &entry->hashLink, entry->name);
        qvFree(entry->name);
        qvFree(entry);
    }
}

void CQVNode::GroupCacheReuse(QVObjUnit* peerUnit)
{
    const char* name = NameOf(peerUnit);
    qvNodeDebug("CQVNode::GroupCacheReuse: lpszGrpName=%s", name);
    uint32_t peer = HandleOf(peerUnit);
    constexpr size_t kHashLinkOffset = offsetof(CacheEntry, hashLink);
    QVListLink* link = qvHashFind(&m_cacheHash, name);
    while (link) {
        CacheEntry* entry =
            reinterpret_cast<CacheEntry*>(reinterpret_cast<char*>(link) - kHashLinkOffset);
        // Read ahead because the entry is freed below. The chain can also hold other names with
        // the same hash, hence the comparison that follows.
        link = link->next;
        if (strcmp(entry->name, name) != 0)
            continue;
        // The handle is saved because the entry is freed before the object is looked up. The entry
        // goes even when the object turns out to be gone or linked elsewhere, so it is used at
        // most once.
        uint32_t object = entry->object;
        // Re-attaching changes the object's association: its entry goes.
        qvListRemove(&m_cacheList, &entry->link);
        qvHashRemove(&m_cacheHash, &entry->hashLink, entry->name);
        qvFree(entry->name);
        qvFree(entry);
        QVObjUnit* unit = Unit(object);
        if (!unit || unit->linkAssoc.list)
            continue; // gone, or linked somewhere else meanwhile
        unit->assoc = peer;
        if (unit->classIndex == QV_CLASS_Group)
            m_group->SetOwnerPeer(unit->privIndex, peer);
        // If the peer does not take the object, it is left without an association and does not
        // point at a peer that does not list it.
        if (!m_peer->ObjectAdd(peerUnit->privIndex, unit))
            unit->assoc = 0;
        qvNodeDebug("CQVNode::GroupCacheReuse: uObjAttach=%u", object);
    }
}

void CQVNode::GroupCacheClear()
{
    while (QVListLink* link = qvListPopFront(&m_cacheList)) {
        CacheEntry* entry = reinterpret_cast<CacheEntry*>(link);
        // Each entry is taken off its hash chain through the list its link records, so no name has
        // to be hashed again.
        if (entry->hashLink.list)
            qvListRemove(entry->hashLink.list, &entry->hashLink);
        qvFree(entry->name);
        qvFree(entry);
    }
}

uint32_t CQVNode::GroupCacheCount() const
{
    return qvListCount(&m_cacheList);
}

// ---- IQVNode object operations ----

// Runs f(unit) under the node lock for a valid object handle; 0 when the
// node is not running or the handle is not valid.
template <class F>
int CQVNode::WithObject(uint32_t object, F f)
{
    if (!m_running)
        return 0;
    // The lock stays held while f runs, which is what lets the lambdas below call functions that
    // require it. An answer of 0 from f looks the same to the caller as an invalid handle.
    CQVAutoLock guard(m_lock);
    QVObjUnit* unit = Unit(object);
    return unit ? f(unit) : 0;
}

int CQVNode::CopyName(const QVObjUnit* unit, char* buffer, uint32_t size)
{
    const char* name = NameOf(unit);
    if (!name || !buffer)
        return 0;
    size_t len = strlen(name);
    // The buffer must hold the name and its ending zero: "abcd" needs a size of 5 or more. A
    // shorter buffer gets nothing, not a cut name.
    if (size == 0 || size <= len)
        return 0;
    memcpy(buffer, name, len + 1);
    return 1;
}

uint32_t CQVNode::ObjectAdd(const char* name, uint32_t classIndex, uint32_t assoc, uint32_t flag)
{
    if (!m_running)
        return 0;
    CQVAutoLock guard(m_lock);
    // Objects added through this call have no override.
    return AddObject(name, classIndex, assoc, flag, nullptr);
}

int CQVNode::ObjectDelete(uint32_t object)
{
    return WithObject(object, [this](QVObjUnit* unit) QV_REQUIRES(m_lock) {
        // DeleteObject returns nothing and does nothing for a unit without a class, so this is
        // checked here to give the caller a true answer.
        if (!ClassOf(unit))
            return 0;
        DeleteObject(unit);
        return 1;
    });
}

uint32_t CQVNode::ObjectEnum(uint32_t after, uint32_t classIndex)
{
    if (!m_running)
        return 0;
    CQVAutoLock guard(m_lock);
    // An after that is not a live object, such as 0, starts the walk at the first unit. Otherwise
    // it goes on behind it, skipping units of other classes and units still being added; 0 marks
    // the end.
    for (uint32_t h = Unit(after) ? m_objects.Next(after) : m_objects.First(); h;
         h = m_objects.Next(h)) {
        QVObjUnit* unit = Unit(h);
        if (unit && unit->classIndex == classIndex)
            return h;
    }
    return 0;
}

uint32_t CQVNode::ObjectGetHandle(const char* name)
{
    if (!m_running || !name || !name[0])
        return 0;
    CQVAutoLock guard(m_lock);
    QVObjUnit* unit = FindName(name);
    return unit ? HandleOf(unit) : 0;
}

int CQVNode::ObjectGetName(uint32_t object, char* buffer, uint32_t size)
{
    return WithObject(
        object, [&](QVObjUnit* unit) QV_REQUIRES(m_lock) { return CopyName(unit, buffer, size); });
}

int CQVNode::ObjectGetClass(uint32_t object, uint32_t* classIndex)
{
    return WithObject(object, [&](QVObjUnit* unit) QV_REQUIRES(m_lock) {
        // A null output pointer is allowed; the call then only tells whether the handle is valid.
        if (classIndex)
            *classIndex = unit->classIndex;
        return 1;
    });
}

int CQVNode::ObjectGetPrivate(uint32_t object, uint32_t* privIndex)
{
    return WithObject(object, [&](QVObjUnit* unit) QV_REQUIRES(m_lock) {
        if (privIndex)
            *privIndex = unit->privIndex;
        return 1;
    });
}

int CQVNode::ObjectSetGroup(uint32_t object, uint32_t assoc)
{
    return WithObject(object,
                      [&](QVObjUnit* unit) QV_REQUIRES(m_lock) { return SetGroup(unit, assoc); });
}

int CQVNode::ObjectGetGroup(uint32_t object, uint32_t* assoc)
{
    return WithObject(object, [&](QVObjUnit* unit) QV_REQUIRES(m_lock) {
        if (assoc)
            *assoc = unit->assoc;
        return 1;
    });
}

int CQVNode::ObjectSync(uint32_t object, uint32_t peer, uint32_t action)
{
    return WithObject(
        object, [&](QVObjUnit* unit) QV_REQUIRES(m_lock) { return Sync(unit, peer, action); });
}

int CQVNode::ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                           uint32_t handle)
{
    // Unlike the other object calls, failures here return error codes: one for a node that is not
    // running, another for a handle without a unit or class. Otherwise the class's own answer is
    // passed on, and its OnRequest runs with the node lock held.
    if (!m_running)
        return QV_ERR_SYSTEM;
    CQVAutoLock guard(m_lock);
    QVObjUnit* unit = Unit(object);
    IQVClass* cls = unit ? ClassOf(unit) : nullptr;
    if (!cls)
        return QV_ERR_OBJECT;
    return cls->OnRequest(unit->privIndex, method, data, size, handle);
}

int CQVNode::ObjectExtReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                            uint32_t handle)
{
    if (!m_running)
        return 0;
    CQVAutoLock guard(m_lock);
    return ExtReply(object, error, data, size, handle);
}

uint32_t CQVNode::SyncMode(uint32_t object)
{
    CQVAutoLock guard(m_lock);
    QVObjUnit* unit = Unit(object);
    // An invalid handle reads the same as an object that has no sync list.
    return unit ? unit->syncMode : uint32_t(QV_SYNC_NONE);
}
