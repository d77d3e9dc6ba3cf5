// The Group class's requests (2 parameters, 32 member list, 34 master), its
// events to the host (33 member list, 34 master), object sync towards the
// members, pending work with its retries and the report throttle.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "CQVClassGroup.h"
#include "CQVStrBuf.h"
#include "IQVClassProc.h"
#include "QVObjUnit.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvOML.h"
#include "qvUtil.h"

namespace {

using Entry = CQVClassGroup::Entry;
using Member = CQVClassGroup::Member;
using SlotList = CQVClassGroup::SlotList;

// The structure form of request 2; ReqParam checks its own struct against this size at compile
// time.
constexpr uint32_t kParamSize = 260;    // {u32 Item, char Value[256]}
constexpr uint32_t kModifyRecord = 132; // {char Name[128], u32 Value}
constexpr uint32_t kSlotStep = 32;

// Fixed text fields from the host must end inside their field. This is tested before strlen or a
// number conversion runs over them.
bool HasNul(const char* field, uint32_t size)
{
    return memchr(field, 0, size) != nullptr;
}

} // namespace

// ---- slot lists ----

int CQVClassGroup::SlotMark(SlotList* list, uint32_t handle, uint32_t bit, uint32_t bitA)
{
    // Each list tracks two kinds of debt. bitA is counted in countA, the other in countB, and
    // PendingMember derives the pending bits from these counters.
    auto count = [&](uint32_t b) -> uint16_t& { return b == bitA ? list->countA : list->countB; };
    SlotList::Slot* slot = nullptr;
    SlotList::Slot* empty = nullptr;
    // The scan goes on past the first free slot because the handle may sit further back. Handle 0
    // marks a free slot, so callers must pass a nonzero one.
    for (uint32_t i = 0; i < list->cap; i++) {
        if (list->slots[i].handle == handle) {
            slot = &list->slots[i];
            break;
        }
        if (!list->slots[i].handle && !empty)
            empty = &list->slots[i];
    }
    if (!slot) {
        if (!empty) {
            // The capacity is stored in 16 bits. Growing by 32, the last size that fits is 65504;
            // the next, 65536, is refused and the caller gets 0.
            uint32_t cap = list->cap + kSlotStep;
            if (cap > 0xFFFF)
                return 0;
            auto* grown = static_cast<SlotList::Slot*>(qvAlloc(sizeof(SlotList::Slot) * cap));
            if (!grown)
                return 0;
            // Zeroed memory makes the added slots count as free. The old array is released only
            // after its contents are copied, so a failed allocation leaves the list usable.
            memset(grown, 0, sizeof(SlotList::Slot) * cap);
            if (list->slots)
                memcpy(grown, list->slots, sizeof(SlotList::Slot) * list->cap);
            qvFree(list->slots);
            empty = &grown[list->cap];
            list->slots = grown;
            list->cap = static_cast<uint16_t>(cap);
        }
        slot = empty;
        slot->handle = handle;
        slot->bits = 0;
        list->used++;
    }
    // The latest change wins: an addition cancels an owed removal and back.
    const uint32_t other = bit == bitA ? (bitA << 1) : bitA;
    // The opposite kind is taken to be bitA or bitA << 1, so the two bits of a list must be
    // neighbours. An object marked for adding and then for removal ends with the removal alone,
    // and the counters follow.
    if (slot->bits & other) {
        slot->bits &= ~other;
        count(other)--;
    }
    // Marking the same debt twice must not count twice, or the counter would never return to 0.
    if (!(slot->bits & bit)) {
        slot->bits |= bit;
        count(bit)++;
    }
    return 1;
}

// Clears one debt of a slot and frees the slot once no bit is left. When the last used slot goes,
// the whole array is released and list->slots becomes null, so a caller in a loop must test it
// again after each call.
void CQVClassGroup::SlotUnmark(SlotList* list, uint32_t index, uint32_t bit, uint32_t bitA)
{
    SlotList::Slot& slot = list->slots[index];
    if (slot.bits & bit) {
        slot.bits &= ~bit;
        (bit == bitA ? list->countA : list->countB)--;
    }
    // The handle test keeps a slot that is already free from lowering `used` a second time.
    if (!slot.bits && slot.handle) {
        slot.handle = 0;
        if (--list->used == 0)
            SlotFree(list);
    }
}

void CQVClassGroup::SlotStrike(SlotList* list, uint32_t handle, uint32_t bitA, uint32_t bitB)
{
    for (uint32_t i = 0; i < list->cap; i++) {
        if (list->slots[i].handle != handle)
            continue;
        SlotUnmark(list, i, bitA, bitA);
        // The first call may have released the array, so the second is made only while it exists.
        if (list->slots)
            SlotUnmark(list, i, bitB, bitA);
        return;
    }
}

// Resets the whole list, counters included, so it can be marked again straight away.
void CQVClassGroup::SlotFree(SlotList* list)
{
    qvFree(list->slots);
    *list = SlotList{};
}

// ---- pending work ----

void CQVClassGroup::PendingSet(Entry* e, Member* m, uint32_t bits)
{
    // Debts live on two levels: the member's bits with its place in e->pendingMembers, and the
    // entry's bits with its place in m_pending. A null m is for work of the entry itself, such as
    // a join or leave request.
    if (m) {
        m->pending |= bits;
        // A link that already belongs to a list must not be appended again. The same holds for the
        // entry below.
        if (!m->linkPending.list)
            qvListAppend(&e->pendingMembers, &m->linkPending);
    }
    e->pending |= bits;
    if (!e->linkPending.list)
        qvListAppend(&m_pending, &e->linkPending);
}

// Rebuilds the entry's bits as the union of its members' bits. JOIN and LEAVE belong to no member,
// so they are carried over. An entry with nothing left is taken off m_pending; this method never
// puts one on it.
void CQVClassGroup::PendingRecompute(Entry* e)
{
    uint32_t bits = e->pending & (QV_GROUPP_JOIN | QV_GROUPP_LEAVE);
    for (QVListLink* l = e->pendingMembers.head; l; l = l->next)
        bits |= FromPending(l)->pending;
    e->pending = bits;
    if (!bits && e->linkPending.list)
        qvListRemove(&m_pending, &e->linkPending);
}

void CQVClassGroup::PendingClear(Entry* e, Member* m)
{
    // With no member given, everything owed to members is dropped, together with their slot lists,
    // but an outstanding join or leave request survives.
    if (!m) {
        while (QVListLink* l = qvListPopFront(&e->pendingMembers)) {
            Member* p = FromPending(l);
            p->pending = 0;
            SlotFree(&p->updates);
            SlotFree(&p->syncs);
        }
        e->pending &= QV_GROUPP_JOIN | QV_GROUPP_LEAVE;
        PendingRecompute(e);
        return;
    }
    m->pending = 0;
    if (m->linkPending.list)
        qvListRemove(&e->pendingMembers, &m->linkPending);
    // What others are still owed about m has to go too, since those slots are keyed by its peer
    // handle. Their update bits are then set again from the counters, so an unrelated debt to the
    // same member is kept.
    if (m->peer)
        for (QVListLink* l = e->pendingMembers.head; l; l = l->next) {
            Member* p = FromPending(l);
            SlotStrike(&p->updates, m->peer, QV_GROUPP_UPDADD, QV_GROUPP_UPDREMOVE);
            p->pending &= ~(QV_GROUPP_UPDADD | QV_GROUPP_UPDREMOVE);
            p->pending |= (p->updates.countA ? QV_GROUPP_UPDADD : 0) |
                (p->updates.countB ? QV_GROUPP_UPDREMOVE : 0);
        }
    PendingRecompute(e);
}

void CQVClassGroup::MarkUpdate(Entry* e, Member* to, uint32_t about, uint32_t action)
{
    const uint32_t bit = action ? QV_GROUPP_UPDADD : QV_GROUPP_UPDREMOVE;
    // The pending bit is set only when the slot was recorded, which keeps bits and counters in
    // step. When memory runs out the update is not retried.
    if (SlotMark(&to->updates, about, bit, QV_GROUPP_UPDADD))
        PendingSet(e, to, bit);
}

void CQVClassGroup::MarkSync(Entry* e, uint32_t peer, uint32_t object, uint32_t add)
{
    // Sync debts are kept on the member, so a peer that is not listed in this group has nowhere to
    // record one.
    Member* m = FindByPeer(e, peer);
    const uint32_t bit = add ? QV_GROUPP_SYNCADD : QV_GROUPP_SYNCREMOVE;
    if (m && SlotMark(&m->syncs, object, bit, QV_GROUPP_SYNCADD))
        PendingSet(e, m, bit);
}

// Runs the owed work of one member; its bits then follow what is left.
void CQVClassGroup::PendingMember(Entry* e, Member* m)
{
    if (m->pending & (QV_GROUPP_UPDADD | QV_GROUPP_UPDREMOVE)) {
        // SlotUnmark may release the array in the middle of the loop. That is why slots is tested
        // on each round and the slot is copied by value rather than referenced.
        for (uint32_t i = 0; m->updates.slots && i < m->updates.cap; i++) {
            const SlotList::Slot slot = m->updates.slots[i];
            for (uint32_t bit : {QV_GROUPP_UPDADD, QV_GROUPP_UPDREMOVE}) {
                if (!(slot.bits & bit) || !m->updates.slots)
                    continue;
                Member* about = FindByPeer(e, slot.handle);
                if (!about || SendUpdate(e, m, about, bit == QV_GROUPP_UPDADD))
                    SlotUnmark(&m->updates, i, bit, QV_GROUPP_UPDADD);
            }
        }
    }
    if (m->pending & (QV_GROUPP_SYNCADD | QV_GROUPP_SYNCREMOVE)) {
        for (uint32_t i = 0; m->syncs.slots && i < m->syncs.cap; i++) {
            const SlotList::Slot slot = m->syncs.slots[i];
            for (uint32_t bit : {QV_GROUPP_SYNCADD, QV_GROUPP_SYNCREMOVE}) {
                if (!(slot.bits & bit) || !m->syncs.slots)
                    continue;
                uint32_t cls = 0;
                const bool live =
                    m_proc->ObjGetInfo(slot.handle, &cls, nullptr, nullptr, nullptr) != 0;
                // An object that no longer exists cannot be synced, so its debt is dropped.
                // Otherwise the debt goes only when ObjSync succeeds.
                if (!live || m_proc->ObjSync(slot.handle, m->peer, bit == QV_GROUPP_SYNCADD))
                    SlotUnmark(&m->syncs, i, bit, QV_GROUPP_SYNCADD);
            }
        }
    }
    // MASTER and REPLY have no slot list: the bit is the whole record, and a successful send
    // clears it.
    uint32_t keep = m->pending & (QV_GROUPP_MASTER | QV_GROUPP_REPLY);
    if ((keep & QV_GROUPP_MASTER) && SendMasterTo(e, m))
        keep &= ~QV_GROUPP_MASTER;
    if ((keep & QV_GROUPP_REPLY) && SendRefReply(e, m))
        keep &= ~QV_GROUPP_REPLY;
    // The four list-based bits are derived from the counters. A member with 2 failed additions and
    // no failed removal keeps just UPDADD, and it leaves the pending list once nothing remains.
    m->pending = keep | (m->updates.countA ? QV_GROUPP_UPDADD : 0) |
        (m->updates.countB ? QV_GROUPP_UPDREMOVE : 0) | (m->syncs.countA ? QV_GROUPP_SYNCADD : 0) |
        (m->syncs.countB ? QV_GROUPP_SYNCREMOVE : 0);
    if (!m->pending && m->linkPending.list)
        qvListRemove(&e->pendingMembers, &m->linkPending);
}

void CQVClassGroup::PendingProcess(Entry* e)
{
    // The entry's own requests go first, join before leave. Each bit is cleared once
    // SendRefRequest reports 1, which includes the case where nothing had to be sent.
    if ((e->pending & QV_GROUPP_JOIN) && SendRefRequest(e, 1))
        e->pending &= ~QV_GROUPP_JOIN;
    if ((e->pending & QV_GROUPP_LEAVE) && SendRefRequest(e, 0))
        e->pending &= ~QV_GROUPP_LEAVE;
    if (e->pending & QV_GROUPP_MEMBERS)
        for (QVListLink* l = e->pendingMembers.head; l;) {
            Member* m = FromPending(l);
            // The next link is read first because PendingMember may take m out of this list.
            l = l->next;
            PendingMember(e, m);
        }
    PendingRecompute(e);
}

// ---- object sync ----

void CQVClassGroup::SyncOneObject(Entry* e, uint32_t object, const Action* actions, uint32_t n,
                                  uint32_t add, uint32_t strict)
{
    auto one = [&](uint32_t peer) {
        if (!peer || peer == m_uSelfPeer)
            return;
        // A removal that is not strict is set directly for the object and leaves no debt.
        // Additions and strict removals go through ObjSync, whose failure MarkSync records for a
        // retry.
        if (!add && !strict) {
            m_pDirect->ObjectSyncSet(object, 0, peer);
            return;
        }
        if (!m_proc->ObjSync(object, peer, add))
            MarkSync(e, peer, object, add);
    };
    // A null action pointer means the whole member list except this peer's own entry. A non-null
    // pointer with n = 0 means nobody, so the two must not be confused.
    if (actions) {
        for (uint32_t i = 0; i < n; i++)
            one(actions[i].peer);
        return;
    }
    for (QVListLink* l = e->members.head; l; l = l->next)
        if (FromLink(l) != e->self)
            one(FromLink(l)->peer);
}

void CQVClassGroup::SyncAllObjects(Entry* e, const Action* actions, uint32_t n, uint32_t add,
                                   uint32_t strict)
{
    // Covers the objects attached to the group, not the group object itself. Callers that need
    // both make a separate SyncOneObject call, as SyncPeer does.
    for (QVListLink* l = e->objects.head; l; l = l->next)
        SyncOneObject(e, m_pDirect->ObjectHandleByUnit(qvObjUnitFromAssoc(l)), actions, n, add,
                      strict);
}

void CQVClassGroup::SyncPeer(Entry* e, uint32_t peer, uint32_t add, uint32_t strict)
{
    // A local record is used so that the shared m_pActions array, which a caller may be filling,
    // is left alone. Only the peer field matters for syncing.
    Action one{};
    one.peer = peer;
    SyncOneObject(e, e->object, &one, 1, add, strict);
    SyncAllObjects(e, &one, 1, add, strict);
}

// ---- actions and events ----

int CQVClassGroup::ActionsReserve(uint32_t n)
{
    // At least one record is reserved so that m_pActions is not null afterwards. An empty request
    // 32 reaches SyncOneObject with n = 0, and a null pointer there would sync the whole group.
    if (n == 0)
        n = 1;
    if (n <= m_uActionCap)
        return 1;
    auto* grown = static_cast<Action*>(qvAlloc(sizeof(Action) * n));
    if (!grown)
        return 0;
    // The old contents are not carried over, so space must be reserved before the first record is
    // filled.
    qvFree(m_pActions);
    m_pActions = grown;
    m_uActionCap = n;
    return 1;
}

// Limits how often one member's arrival is reported. Reported at second 100, it is held back at
// 101 and reported again at 102. While the clock is at 2 or below nothing is held back. The
// removal paths set report to 1 themselves and are not limited.
int CQVClassGroup::MemberReportCheck(Member* m)
{
    if (m_uNow > 2 && m_uNow - m->lastReport < 2)
        return 0;
    m->lastReport = m_uNow;
    return 1;
}

// Event 33 with the reported ones of the first n actions.
void CQVClassGroup::PostMembers(Entry* e, uint32_t action, uint32_t sender, uint32_t n)
{
    if (!(e->options & QV_GROUPO_REPORT))
        return;
    // Counted beforehand because the structure form needs the exact number for its size and
    // header, and because an event without records is not posted.
    uint32_t reported = 0;
    for (uint32_t i = 0; i < n; i++)
        reported += m_pActions[i].report ? 1 : 0;
    if (!reported)
        return;
    if (m_textMode) {
        CQVStrBuf text;
        char head[64];
        snprintf(head, sizeof(head), "(MemberNum){%u}(Action){%u}(PeerList){", e->count, action);
        if (!text.Append(head))
            return;
        for (uint32_t i = 0; i < n; i++) {
            if (!m_pActions[i].report)
                continue;
            CQVStrBuf name(m_pActions[i].name);
            char value[24];
            // Closes the name's parenthesis opened below and adds the low byte of the value, so a
            // member named A with value 5 becomes (A){5}.
            snprintf(value, sizeof(value), "){%u}", m_pActions[i].value & 0xFF);
            if (!qvOMLEncode(name) || !text.AppendChar('(') || !text.AppendBuf(name) ||
                !text.Append(value))
                return;
        }
        // A text longer than 160 bytes per action plus 48 is not posted; for one action the limit
        // is 208 including the NUL. n counts the actions passed in, not just the reported ones.
        if (!text.AppendChar('}') || text.Length() + 1 > 160 * n + 48)
            return;
        m_proc->ObjExtRequest(e->object, QV_GEV_MEMBERS, text.Str(), 0, 0, sender, 1);
        return;
    }
    // Eight bytes of header (u32 member count, u16 action, u16 record count), then 132 bytes per
    // record. Two reported members give 272 bytes. The numbers are copied in native byte order,
    // unlike those of the peer messages.
    const uint32_t size = 8 + 132 * reported;
    auto* out = static_cast<uint8_t*>(qvAlloc(size));
    if (!out)
        return;
    memset(out, 0, size);
    const uint32_t memberNum = e->count;
    const uint16_t head[2] = {static_cast<uint16_t>(action), static_cast<uint16_t>(reported)};
    memcpy(out, &memberNum, 4);
    memcpy(out + 4, head, 4);
    uint8_t* rec = out + 8;
    for (uint32_t i = 0; i < n; i++) {
        if (!m_pActions[i].report)
            continue;
        memcpy(rec, m_pActions[i].name, kNameSize);
        const uint32_t value = m_pActions[i].value & 0xFF;
        memcpy(rec + kNameSize, &value, 4);
        rec += 132;
    }
    m_proc->ObjExtRequest(e->object, QV_GEV_MEMBERS, out, size, 0, sender, 0);
    qvFree(out);
}

// Event 34 (the master named by a message); handle 0x22xxxx. The text
// holds at most 128 bytes with its NUL: a longer escaped name is cut before
// the escape or character that would not fit, so the element stays whole.
void CQVClassGroup::PostMaster(Entry* e, const char* name, uint32_t sender, uint32_t handle)
{
    int posted = 0;
    if (m_textMode) {
        static const char kHead[] = "(Peer){";
        CQVStrBuf text(kHead);
        // An empty buffer here means that even the opening text could not be stored, so nothing is
        // posted.
        bool ok = !text.Empty();
        // Characters are escaped one at a time so that the length of each escape is known before
        // it is appended. Running out of room ends the loop with ok still set, and the shortened
        // name is then closed and posted.
        for (const char* c = name; ok && *c; c++) {
            const char one[2] = {*c, 0};
            CQVStrBuf escaped(one);
            ok = qvOMLEncode(escaped) != 0;
            // Room left for the closing brace and the NUL.
            if (!ok || text.Length() + escaped.Length() + 2 > kMasterText)
                break;
            ok = text.AppendBuf(escaped) != 0;
        }
        if (ok && text.AppendChar('}'))
            posted =
                m_proc->ObjExtRequest(e->object, QV_GEV_MASTER, text.Str(), 0, handle, sender, 1);
    } else {
        char fixed[kNameSize] = {};
        snprintf(fixed, sizeof(fixed), "%s", name);
        posted =
            m_proc->ObjExtRequest(e->object, QV_GEV_MASTER, fixed, kNameSize, handle, sender, 0);
    }
    // At the owner a master that cannot be put to the host is dropped.
    if (!posted && e->masterAsk == handle)
        e->masterAsk = 0;
}

// A debug line of the membership messages: to the debug output, and to the
// host as event 31 ("\r\n" appended, the size counting the NUL); a line
// that does not fit 8192 bytes is not posted.
void CQVClassGroup::PostDebug(Entry* e, const char* format, ...)
{
    char line[kDebugText];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0)
        return;
    qvDebugOut("%s", line);
    // vsnprintf returns the full length even when it had to cut. Three more bytes are needed for
    // "\r\n" and the NUL, so with 8192 bytes the longest posted line has 8189 characters. The
    // debug output above still gets the cut version.
    if (static_cast<uint32_t>(n) + 3 > sizeof(line))
        return;
    memcpy(line + n, "\r\n", 3);
    m_proc->ObjExtRequest(e->object, QV_GEV_DEBUG, line, static_cast<uint32_t>(n) + 3, 0, 0,
                          m_textMode ? 1 : 0);
}

// ---- master ----

void CQVClassGroup::MasterSet(Entry* e, const char* name)
{
    // A null name and an empty one both clear the master. The name is kept even if ObjGetHandle
    // finds no such object here, in which case the handle is 0.
    if (name && name[0]) {
        snprintf(e->masterName, sizeof(e->masterName), "%s", name);
        e->master = m_proc->ObjGetHandle(name);
    } else {
        e->masterName[0] = 0;
        e->master = 0;
    }
}

void CQVClassGroup::MasterSyncCheck(Entry* e, uint32_t peer, uint32_t synced)
{
    // Only a non-owner whose host named the master itself (state 0x02, set by ReqMaster) repeats
    // it to a peer that has just been synced. If the owner is known, the peer must be the owner;
    // if not, a member that gets synced is told.
    if (!synced || (e->options & QV_GROUPO_OWNER) || !(e->state & 0x02) ||
        (e->owner && e->owner != peer) || !e->master)
        return;
    if (Member* m = FindByPeer(e, peer))
        if (!SendMasterTo(e, m))
            PendingSet(e, m, QV_GROUPP_MASTER);
}

// A master message that waited too long for the host's answer is dropped.
void CQVClassGroup::MasterAskExpire(Entry* e)
{
    // Measured from the latest message, as a newer one restarts the time. Once cleared, a late
    // answer from the host finds no question and changes nothing.
    if (e->masterAsk && m_uNow - e->masterAskTime > kMasterAskSeconds) {
        qvDebugOut("CQVClassGroup::MasterAskExpire, uPrivID=%u, Master=%s", IndexOf(e),
                   e->masterAskName);
        e->masterAsk = 0;
    }
}

int CQVClassGroup::OnExtReply(uint32_t privIndex, int32_t error, const void*, uint32_t,
                              uint32_t handle)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return QV_ERR_STATE;
    // The upper half of the handle tells that this answers event 34; the lower half is the
    // sequence number, compared in full below.
    if ((handle >> 16) != (kMasterHandle >> 16))
        return QV_ERR_METHOD;
    if (e->options & QV_GROUPO_OWNER) {
        // Only the answer to the master message now waiting counts here.
        if (!e->masterAsk || handle != e->masterAsk)
            return QV_OK;
        // Cleared before the master takes effect, so a second answer with the same handle is
        // ignored. The name and sender stay stored and are used by the next call.
        e->masterAsk = 0;
        if (error == 0)
            MasterTake(e, e->masterAskName, e->masterAskSender);
        return QV_OK;
    }
    // At a member the master is already in force by now, so a refusal takes back the handle.
    // masterName is left as it is.
    if (error != 0)
        e->master = 0;
    return QV_OK;
}

// ---- requests ----

int CQVClassGroup::ReqParam(Entry* e, const void* data, uint32_t size)
{
    struct {
        uint32_t item;
        char value[256];
    } req;
    static_assert(sizeof(req) == kParamSize);
    bool text = false;
    int r = m_req.Open(data, size, &req, sizeof(req), &text);
    if (r != QV_OK)
        return r;
    // The text form is copied into the same struct, so both forms share the checks below. A value
    // of up to 255 characters fits with its NUL.
    if (text) {
        if (!m_req.GetUInt("Item", &req.item))
            return QV_ERR_PARAM;
        const char* value = m_req.Get("Value");
        if (!value || strlen(value) > 255)
            return QV_ERR_PARAM;
        memcpy(req.value, value, strlen(value) + 1);
    } else if (!HasNul(req.value, sizeof(req.value))) {
        return QV_ERR_PARAM;
    }
    const uint32_t item = req.item;
    uint32_t number = 0;
    if (!qvTextToU32(req.value, &number))
        return QV_ERR_PARAM;
    if (item == 0) {
        // Values below 7 choose the default and others are rounded up to an even number, since
        // UpdateSendAbout splits the window into halves: 9 becomes 10 and 10 stays 10. The upper
        // case avoids the overflow of number + 1, which would turn 0xFFFFFFFF into 0.
        e->window =
            number < 7 ? kWindowDefault : (number >= 0xFFFFFFFE ? 0xFFFFFFFE : (number + 1) & ~1u);
        return QV_OK;
    }
    if (item == 1) {
        // Item 1 sets the size of the class buffer, which is shared by all groups and only grows.
        // The old buffer is released after the new one exists, so a failure keeps the former size.
        if (number <= m_uBufSize)
            return QV_OK;
        auto* grown = static_cast<uint8_t*>(qvAlloc(number));
        if (!grown)
            return QV_ERR_SYSTEM;
        qvFree(m_pBuf);
        m_pBuf = grown;
        m_uBufSize = number;
        return QV_OK;
    }
    return QV_ERR_PARAM;
}

// Request 32 in text form, converted into the structure form in the class
// buffer (grown when the list does not fit). A result code; *size out.
int CQVClassGroup::ReqModifyText(const char* text, uint32_t* size)
{
    if (!m_req.Set(text))
        return QV_ERR_SYSTEM;
    uint32_t action = 0;
    if (!m_req.GetUInt("Action", &action))
        return QV_ERR_PARAM;
    const uint32_t n = m_req.ChildCount("PeerList.", 0xFFFF);
    if (n > 0xFFFF)
        return QV_ERR_PARAM;
    // With n at most 65535 this reaches 8650624, well within 32 bits. Two members need 268 bytes.
    const uint32_t need = 4 + kModifyRecord * n;
    if (need > m_uBufSize) {
        auto* grown = static_cast<uint8_t*>(qvAlloc(need));
        if (!grown)
            return QV_ERR_SYSTEM;
        qvFree(m_pBuf);
        m_pBuf = grown;
        m_uBufSize = need;
    }
    // Clears the unused rest of the name fields, which also leaves each copied name terminated.
    memset(m_pBuf, 0, need);
    const uint16_t head[2] = {static_cast<uint16_t>(action), static_cast<uint16_t>(n)};
    memcpy(m_pBuf, head, 4);
    for (uint32_t i = 0; i < n; i++) {
        if (!m_req.ChildAt("PeerList.", i))
            return QV_ERR_PARAM;
        const char* name = m_req.ChildName();
        // Empty names and those of 128 characters or more fail the whole request; nothing has been
        // changed in the group at this point.
        int ok = name && name[0] && strlen(name) < kNameSize;
        uint8_t* rec = m_pBuf + 4 + kModifyRecord * i;
        if (ok)
            memcpy(rec, name, strlen(name) + 1);
        uint32_t value = 0;
        ok = ok && qvTextToU32(m_req.ChildContent(), &value);
        if (!ok)
            return QV_ERR_PARAM;
        memcpy(rec + kNameSize, &value, 4);
    }
    *size = need;
    return QV_OK;
}

int CQVClassGroup::ReqModify(Entry* e, const void* data, uint32_t size)
{
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Size 0 with a data pointer marks the text form. `in` then points into m_pBuf, so nothing
    // called while the records are read may refill or replace that buffer, as SendRefReply would.
    if (size == 0 && data) {
        int r = ReqModifyText(static_cast<const char*>(data), &size);
        if (r != QV_OK)
            return r;
        in = m_pBuf;
    }
    if (!in || size < 4)
        return QV_ERR_PARAM;
    uint16_t head[2];
    memcpy(head, in, 4);
    const uint32_t action = head[0];
    const uint32_t n = head[1];
    // The size must match the count exactly: 2 records need 268 bytes, and one byte more or less
    // is refused.
    if (size != 4 + kModifyRecord * n)
        return QV_ERR_PARAM;
    // All names are checked before the first change, so a bad record in the middle cannot leave
    // the list half modified.
    for (uint32_t i = 0; i < n; i++) {
        const char* name = reinterpret_cast<const char*>(in + 4 + kModifyRecord * i);
        if (!name[0] || !HasNul(name, kNameSize))
            return QV_ERR_PARAM;
    }
    if (!ActionsReserve(n))
        return QV_ERR_SYSTEM;
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* rec = in + 4 + kModifyRecord * i;
        const char* name = reinterpret_cast<const char*>(rec);
        uint32_t value = 0;
        memcpy(&value, rec + kNameSize, 4);
        // Indexed by count, not by i: a record that leads to no change is overwritten by the next
        // one, and the calls after the loop see a gapless array.
        Action& a = m_pActions[count];
        memcpy(a.name, name, strlen(name) + 1);
        a.value = value;
        a.report = 0;
        if (action) {
            a.peer = PeerOf(name, 1);
            // Origin LOCAL protects the member from removal by a peer's leave or update message.
            Member* m = MemberAdd(e, name, a.peer, value, QV_GROUPORIG_LOCAL);
            if (!m)
                continue;
            UpdateSendAbout(e, m, 1);
            UpdateSendTo(e, m, 1);
            a.report = MemberReportCheck(m);
        } else {
            Member* m = FindByName(e, name);
            if (!m)
                continue;
            a.peer = m->peer;
            // Both notices go out while m is still listed, because they need its flags and
            // neighbours; the peer handle was copied above for the sync that follows the loop.
            UpdateSendAbout(e, m, 0);
            UpdateSendTo(e, m, 0);
            MemberDelete(e, m);
            a.report = 1;
        }
        count++;
    }
    // Synced once for the whole batch, after the member list has its final state: first the group
    // object, then the attached ones.
    SyncOneObject(e, e->object, m_pActions, count, action ? 1 : 0, 1);
    SyncAllObjects(e, m_pActions, count, action ? 1 : 0, 1);
    // Sender 0 marks a change that came from this host and not from a peer.
    PostMembers(e, action ? 1 : 0, 0, count);
    return QV_OK;
}

int CQVClassGroup::ReqMaster(Entry* e, const void* data, uint32_t size)
{
    // Without the option the request is refused, just as RecvMaster ignores the message.
    if (!(e->options & QV_GROUPO_MASTER))
        return QV_ERR_BUSY;
    char name[kNameSize];
    bool text = false;
    int r = m_req.Open(data, size, name, kNameSize, &text);
    if (r != QV_OK)
        return r;
    if (text) {
        const char* peer = m_req.Get("Peer");
        if (!peer || strlen(peer) >= kNameSize)
            return QV_ERR_PARAM;
        memcpy(name, peer, strlen(peer) + 1);
    } else if (!HasNul(name, kNameSize)) {
        return QV_ERR_PARAM;
    }
    // The host's own choice applies at once, even at the owner, with no question through event 34.
    MasterSet(e, name);
    // Remembers that the master was named on this side, which MasterSyncCheck needs to repeat it
    // later. An empty name withdraws that as well.
    if (name[0])
        e->state |= 0x02;
    else
        e->state &= ~0x02u;
    SendMaster(e, 0);
    m_proc->ObjDisp(e->object, 0x02);
    return QV_OK;
}
