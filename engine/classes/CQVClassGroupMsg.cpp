// The Group class's messages between the same-named group objects of
// different peers, and who is told what:
//   0 reference request (member -> owner), 16 bytes: u8 Action (1 join,
//     0 leave), 15 zero bytes;
//   1 reference reply (owner -> member): u16 Count, 14 zero bytes, then
//     Count records of u8 Value, 3 zero bytes, Name;
//   2 update: u8 Action, u8 Value, 14 zero bytes, Name (packed into at most
//     132 bytes);
//   3 master: 16 zero bytes, Name of the master (at most 256 bytes packed),
//     empty for none.
// Integers are big-endian, names length-prefixed (qvStrPack). Every message
// goes on the group object through a single-peer multicast, priority 0.
#include <cstring>

#include "CQVClassGroup.h"
#include "IQVClassProc.h"
#include "qvDebug.h"
#include "qvUtil.h"

namespace {

// A fixed part of this size starts all four messages; names and reply records follow at offset 16,
// so senders pack at msg + kHeader and receivers reject anything shorter before reading.
constexpr uint32_t kHeader = 16;
constexpr uint32_t kUpdateNameMax = 132;
constexpr uint32_t kMasterNameMax = 256;
// Bounds the near-mode reply while visible members are being added. The near members already
// listed count towards it: with 16 of them in the list, at most 48 visible ones follow.
constexpr uint32_t kNearListMax = 64;

using Entry = CQVClassGroup::Entry;
using Member = CQVClassGroup::Member;

// True when at least one of the bits is set, not all of them. A combined mask therefore means
// "either".
bool Has(const Member* m, uint32_t bits)
{
    return (m->value & bits) != 0;
}

// The name of a received field: null when it does not unpack, is empty or
// is 128 characters or longer.
const char* NameAt(const uint8_t* data, uint32_t avail, uint32_t* consumed)
{
    uint32_t length = 0;
    const char* name = qvStrUnpack(data, avail, consumed, &length);
    if (!name)
        return nullptr;
    // The scan is bounded by the announced length plus one, so a NUL earlier in the field shortens
    // the name and a missing one cannot make the scan run on.
    size_t real = strnlen(name, length + 1);
    if (real == 0 || real >= CQVClassGroup::kNameSize)
        return nullptr;
    // The pointer still points into the received data, so a caller that needs the name later has
    // to copy it, as RecvRefUpdate does.
    return name;
}

} // namespace

// ---- senders ----

// One message to one peer on the group object. 1 when handed to the node or
// nothing was to be sent, 0 when it could not be sent.
int CQVClassGroup::SendTo(Entry* e, uint32_t peer, uint32_t method, const void* data, uint32_t size)
{
    // Peer 0 and this peer itself count as done. If they returned 0, callers would record owed
    // work that could never be delivered.
    if (!peer || peer == m_uSelfPeer)
        return 1;
    // A result of -1 is treated like 0, so no retry is recorded for it. Any other result gives 0,
    // which callers turn into a pending bit or an owed update.
    const int r = SendOnePeer(e->object, method, 0, peer, 0, data, size, 3, 0);
    return r == 0 || r == -1 ? 1 : 0;
}

// The owner may always tell others about members; in an open group every peer may. UpdateSendAbout
// and UpdateSendTo both stop here, which keeps ordinary members of a closed group from announcing
// changes.
int CQVClassGroup::CanUpdate(const Entry* e) const
{
    return (e->options & (QV_GROUPO_OWNER | QV_GROUPO_OPEN)) != 0;
}

int CQVClassGroup::SendRefRequest(Entry* e, uint32_t action)
{
    // The owner has nobody to ask, and without a known owner there is no receiver. Both return 1,
    // which makes PendingProcess clear the JOIN or LEAVE bit instead of keeping it for another
    // round.
    if ((e->options & QV_GROUPO_OWNER) || !e->owner)
        return 1;
    uint8_t msg[kHeader] = {};
    msg[0] = action ? 1 : 0;
    return SendTo(e, e->owner, QV_GMSG_REFREQUEST, msg, sizeof(msg));
}

// Builds the member list for one receiver in the shared class buffer m_pBuf, choosing the members
// by the group's options, and writes the header last because the count is known only then. A
// failed send leaves nothing behind but the caller's REPLY bit; the retry builds a new list from
// the members present at that time.
int CQVClassGroup::SendRefReply(Entry* e, Member* to)
{
    if (!(e->options & QV_GROUPO_OWNER) || Has(to, QV_GROUPV_SILENT))
        return 1;
    PostDebug(e, "CQVClassGroup::SendRefReply, uPrivID=%u", IndexOf(e));
    uint32_t used = kHeader;
    uint32_t count = 0;
    bool full = false;
    // Appends one record and latches `full` at the first member that does not fit. Later, shorter
    // names are then not squeezed in, so the reply holds the leading part of the chosen order and
    // the count matches the records written.
    auto add = [&](const Member* m) {
        if (full)
            return;
        // Four bytes of value and padding plus at least one byte of name must remain. The unsigned
        // subtraction relies on `used` never passing m_uBufSize.
        if (m_uBufSize - used < 5) {
            full = true;
            return;
        }
        uint8_t* rec = m_pBuf + used;
        uint32_t packed = qvStrPack(rec + 4, m_uBufSize - used - 4, m->name);
        if (!packed) {
            full = true;
            return;
        }
        rec[0] = static_cast<uint8_t>(m->value);
        rec[1] = rec[2] = rec[3] = 0;
        used += 4 + packed;
        count++;
    };
    // In a restricted group the receiver learns just of the VISIBLE members, whatever its own
    // flags are. This branch comes first, so it also wins over the near option.
    if (e->options & QV_GROUPO_RESTRICTED) {
        for (QVListLink* l = e->members.head; l; l = l->next)
            if (Has(FromLink(l), QV_GROUPV_VISIBLE))
                add(FromLink(l));
    } else if (!(e->options & QV_GROUPO_NEAR) || Has(to, QV_GROUPV_FULLVIEW)) {
        for (QVListLink* l = e->members.head; l; l = l->next)
            if (!Has(FromLink(l), QV_GROUPV_HIDDEN))
                add(FromLink(l));
    } else {
        // The stored window can be as large as 0xFFFFFFFE (see ReqParam), while slots has
        // kWindowMax elements, so it must be clamped before the list is filled.
        const uint32_t w = e->window > kWindowMax ? kWindowMax : e->window;
        const Member* slots[kWindowMax];
        HelperNearList(e, to, w, QV_GROUPV_HIDDEN | QV_GROUPV_VISIBLE, slots);
        for (uint32_t i = 0; i < w; i++)
            if (slots[i])
                add(slots[i]);
        // Visible members are listed regardless of distance. `to` is skipped because it is added
        // once, explicitly, after the loop.
        for (QVListLink* l = e->members.head; l && count < kNearListMax; l = l->next)
            if (FromLink(l) != to && Has(FromLink(l), QV_GROUPV_VISIBLE))
                add(FromLink(l));
        add(to);
    }
    memset(m_pBuf, 0, kHeader);
    // Big-endian count, high byte first: 300 records give the bytes 1 and 44.
    m_pBuf[0] = static_cast<uint8_t>(count >> 8);
    m_pBuf[1] = static_cast<uint8_t>(count);
    return SendTo(e, to->peer, QV_GMSG_REFREPLY, m_pBuf, used);
}

// Sends without looking at the propagation rules, which the caller must have applied. The return
// value is that of SendTo: 0 means the update is still owed.
int CQVClassGroup::SendUpdateSimple(Entry* e, Member* to, Member* about, uint32_t action)
{
    uint8_t msg[kHeader + kUpdateNameMax] = {};
    msg[0] = action ? 1 : 0;
    msg[1] = static_cast<uint8_t>(about->value);
    uint32_t packed = qvStrPack(msg + kHeader, kUpdateNameMax, about->name);
    // A name that cannot be packed would fail the same way on each retry, so it counts as sent.
    if (!packed)
        return 1;
    qvDebugOut("CQVClassGroup::SendUpdateSimple, uPrivID=%u, SendPeer=%s, SendPeerID=%u, "
               "UpdatePeer=%s",
               IndexOf(e), to->name, to->peer, about->name);
    return SendTo(e, to->peer, QV_GMSG_UPDATE, msg, kHeader + packed);
}

// The retry of an owed update, checked against the propagation rules; an
// update the rules forbid counts as sent.
int CQVClassGroup::SendUpdate(Entry* e, Member* to, Member* about, uint32_t action)
{
    qvDebugOut("CQVClassGroup::SendUpdate, uPrivID=%u, SendPeer=%s, SendPeerID=%u, "
               "UpdatePeer=%s",
               IndexOf(e), to->name, to->peer, about->name);
    // Time has passed since the update was first tried, so flags, options and positions are judged
    // as they are now. Returning 1 makes PendingMember drop the debt.
    if (Has(to, QV_GROUPV_SILENT) || Has(about, QV_GROUPV_HIDDEN))
        return 1;
    // In a restricted group one of two things lets the update through: the receiver has FULLVIEW
    // or the subject is VISIBLE.
    if ((e->options & QV_GROUPO_RESTRICTED) && !Has(to, QV_GROUPV_FULLVIEW) &&
        !Has(about, QV_GROUPV_VISIBLE))
        return 1;
    // Near mode asks from both sides, and both tests must pass: the subject has to lie in the
    // receiver's window unless the receiver has FULLVIEW, and the receiver in the subject's window
    // unless the subject is VISIBLE. The window is passed unclamped because no slot array is
    // filled here.
    if (e->options & QV_GROUPO_NEAR) {
        const uint32_t w = e->window;
        if (!Has(to, QV_GROUPV_FULLVIEW) &&
            !HelperIsNear(e, to, about, 0, w, QV_GROUPV_HIDDEN | QV_GROUPV_VISIBLE))
            return 1;
        if (!Has(about, QV_GROUPV_VISIBLE) &&
            !HelperIsNear(e, about, to, 0, w, QV_GROUPV_SILENT | QV_GROUPV_FULLVIEW))
            return 1;
    }
    return SendUpdateSimple(e, to, about, action);
}

// Tells `to` about `about`; a failure is owed through `to`'s update list.
void CQVClassGroup::UpdateOne(Entry* e, Member* to, Member* about, uint32_t action)
{
    if (!to->peer || to == e->self || to->peer == m_uSelfPeer)
        return;
    // A silent member is still told when the group is restricted and it has FULLVIEW. The
    // restricted branch of UpdateSendAbout does not test SILENT itself and leaves that decision to
    // this line.
    if (Has(to, QV_GROUPV_SILENT) &&
        !((e->options & QV_GROUPO_RESTRICTED) && Has(to, QV_GROUPV_FULLVIEW)))
        return;
    // The debt is keyed by the subject's peer handle, so a subject without one cannot be recorded
    // and its failed update is not retried.
    if (!SendUpdateSimple(e, to, about, action) && about->peer)
        MarkUpdate(e, to, about->peer, action);
}

// Tells the other members that x came or went. On a departure it has to run before MemberDelete,
// since it reads x's flags and works out the neighbours from x's place in the list.
void CQVClassGroup::UpdateSendAbout(Entry* e, Member* x, uint32_t action)
{
    if (!CanUpdate(e) || Has(x, QV_GROUPV_HIDDEN))
        return;
    if (e->options & QV_GROUPO_RESTRICTED) {
        for (QVListLink* l = e->members.head; l; l = l->next)
            if (FromLink(l) != x && Has(FromLink(l), QV_GROUPV_FULLVIEW))
                UpdateOne(e, FromLink(l), x, action);
        return;
    }
    // Without the near option, or when x is VISIBLE, distance plays no part and the members that
    // are not SILENT are told.
    if (!(e->options & QV_GROUPO_NEAR) || Has(x, QV_GROUPV_VISIBLE)) {
        for (QVListLink* l = e->members.head; l; l = l->next)
            if (FromLink(l) != x && !Has(FromLink(l), QV_GROUPV_SILENT))
                UpdateOne(e, FromLink(l), x, action);
        return;
    }
    const uint32_t w = e->window > kWindowMax ? kWindowMax : e->window;
    const uint32_t half = w / 2;
    const Member* slots[kWindowMax];
    HelperNearList(e, x, w, 0xF00, slots);
    // The slots hold one side of x in the first half and the other side in the second. With w = 8,
    // slot 1 has slot 5 as its mirror and slot 5 has slot 1. Empty slots are null.
    for (uint32_t i = 0; i < w; i++) {
        Member* p = const_cast<Member*>(slots[i]);
        if (!p)
            continue;
        // The member just beyond p's window on x's side: x's arrival pushes
        // it out of p's window, x's departure brings it back in.
        Member* mirror = const_cast<Member*>(i < half ? (half + i < w ? slots[half + i] : nullptr)
                                                      : slots[i - half]);
        // In a small group the same member can turn up on both sides, hence the test against p. A
        // mirror still inside p's window needs no message, as p's view of it does not change.
        const bool outside = mirror && mirror != p && !HelperIsNear(e, p, mirror, 0, w, 0);
        // The removal goes out before the addition in both directions, so p's list does not grow
        // past its window in between.
        if (action) {
            if (outside)
                UpdateOne(e, p, mirror, 0);
            UpdateOne(e, p, x, 1);
        } else {
            UpdateOne(e, p, x, 0);
            if (outside)
                UpdateOne(e, p, mirror, 1);
        }
    }
    // Members with FULLVIEW follow the whole group, so they hear of x however far away they are.
    for (QVListLink* l = e->members.head; l; l = l->next)
        if (FromLink(l) != x && Has(FromLink(l), QV_GROUPV_FULLVIEW))
            UpdateOne(e, FromLink(l), x, action);
}

// The counterpart of UpdateSendAbout: one receiver, m, is told about the others. ReqModify uses it
// for members the host adds or removes, whereas a peer that joins by message gets the list in one
// piece from SendRefReply.
void CQVClassGroup::UpdateSendTo(Entry* e, Member* m, uint32_t action)
{
    if (!CanUpdate(e) || Has(m, QV_GROUPV_SILENT))
        return;
    if (e->options & QV_GROUPO_RESTRICTED) {
        for (QVListLink* l = e->members.head; l; l = l->next)
            if (Has(FromLink(l), QV_GROUPV_VISIBLE))
                UpdateOne(e, m, FromLink(l), action);
        return;
    }
    if (!(e->options & QV_GROUPO_NEAR) || Has(m, QV_GROUPV_FULLVIEW)) {
        // m itself is not skipped, so unless it is HIDDEN it also gets an update naming itself.
        for (QVListLink* l = e->members.head; l; l = l->next)
            if (!Has(FromLink(l), QV_GROUPV_HIDDEN))
                UpdateOne(e, m, FromLink(l), action);
        return;
    }
    const uint32_t w = e->window > kWindowMax ? kWindowMax : e->window;
    const Member* slots[kWindowMax];
    HelperNearList(e, m, w, QV_GROUPV_HIDDEN | QV_GROUPV_VISIBLE, slots);
    for (uint32_t i = 0; i < w; i++)
        if (slots[i])
            UpdateOne(e, m, const_cast<Member*>(slots[i]), action);
    // There is no limit like kNearListMax here, because each visible member travels in a message
    // of its own and not in one shared buffer.
    for (QVListLink* l = e->members.head; l; l = l->next)
        if (Has(FromLink(l), QV_GROUPV_VISIBLE))
            UpdateOne(e, m, FromLink(l), action);
}

int CQVClassGroup::SendMasterTo(Entry* e, Member* m)
{
    if (!m->peer || m == e->self)
        return 1;
    uint8_t msg[kHeader + kMasterNameMax] = {};
    uint32_t packed = qvStrPack(msg + kHeader, kMasterNameMax, e->masterName);
    // As in SendUpdateSimple, a name that does not pack is reported as done, so that it does not
    // stay pending.
    if (!packed)
        return 1;
    return SendTo(e, m->peer, QV_GMSG_MASTER, msg, kHeader + packed);
}

// Sends the current master to the members except one peer. MasterTake passes the peer the news
// came from, so it is not echoed back; ReqMaster passes 0, which leaves out just members without a
// peer handle. Failures are kept as the MASTER bit, and the retry sends whatever masterName holds
// by then.
void CQVClassGroup::SendMaster(Entry* e, uint32_t except)
{
    for (QVListLink* l = e->members.head; l; l = l->next) {
        Member* m = FromLink(l);
        if (m->peer == except)
            continue;
        if (!SendMasterTo(e, m))
            PendingSet(e, m, QV_GROUPP_MASTER);
    }
}

// ---- receivers ----

void CQVClassGroup::RecvRefRequest(Entry* e, const uint8_t* data, uint32_t size, uint32_t sender)
{
    if (!(e->options & QV_GROUPO_OWNER) || size < kHeader)
        return;
    char name[kNameSize];
    // The request carries no name: the member is identified by the sender's handle, so a peer can
    // join or leave only for itself.
    if (!ObjName(sender, name))
        return;
    PostDebug(e, "CQVClassGroup::RecvRefRequest, szName=%s, uStatus=%u", name,
              m_proc->GetPeerStatus(sender));
    const uint32_t action = data[0] ? 1 : 0;
    // Reserved before the group is touched, so a failed allocation leaves the member list as it
    // was.
    if (!ActionsReserve(1))
        return;
    Action& a = m_pActions[0];
    a.peer = sender;
    memcpy(a.name, name, kNameSize);
    if (action) {
        Member* m = MemberAdd(e, name, sender, 0, QV_GROUPORIG_JOIN);
        if (!m)
            return;
        a.value = m->value;
        a.report = MemberReportCheck(m);
        SyncAllObjects(e, &a, 1, 1, 1);
        // The joiner's objects are synced first, then it receives the list, then the others hear
        // of it, and last it learns the master if there is one. Each failed message is owed
        // separately.
        if (!SendRefReply(e, m))
            PendingSet(e, m, QV_GROUPP_REPLY);
        UpdateSendAbout(e, m, 1);
        if (e->master && !SendMasterTo(e, m))
            PendingSet(e, m, QV_GROUPP_MASTER);
    } else {
        Member* m = FindByPeer(e, sender);
        // A member entered by the host through ReqModify has origin LOCAL and cannot be taken out
        // by its own leave message.
        if (!m || (m->origin & QV_GROUPORIG_LOCAL))
            return;
        // Copied now because m is gone after MemberDelete, while the sync and the event still need
        // the record.
        a.value = m->value;
        a.report = 1;
        UpdateSendAbout(e, m, 0);
        MemberDelete(e, m);
        SyncAllObjects(e, &a, 1, 0, 1);
    }
    PostDebug(e, "CQVClassGroup::RecvRefRequest, szName=%s, ulAction=%u", name, action);
    PostMembers(e, action, sender, 1);
}

void CQVClassGroup::RecvRefReply(Entry* e, uint32_t secondId, const uint8_t* data, uint32_t size,
                                 uint32_t sender)
{
    // Only the known owner's list is taken, and not when the lowest bit of secondId is set.
    if ((secondId & 1) || !sender || sender != e->owner || size < kHeader)
        return;
    const uint32_t count = (static_cast<uint32_t>(data[0]) << 8) | data[1];
    // The count comes from the wire, so it is limited by the number of peers before it sizes the
    // action array. The loop below then cannot write past that array.
    if (count > m_proc->GetPeerMax() || !ActionsReserve(count))
        return;
    PostDebug(e, "CQVClassGroup::RecvRefReply, uPrivID=%u", IndexOf(e));
    uint32_t n = 0;
    uint32_t at = kHeader;
    while (size - at > 4 && n < count) {
        const uint32_t value = data[at];
        uint32_t consumed = 0;
        uint32_t length = 0;
        const char* raw = qvStrUnpack(data + at + 4, size - at - 4, &consumed, &length);
        if (!raw)
            break;
        at += 4 + consumed;
        size_t real = strnlen(raw, length + 1);
        // A record with an empty or overlong name is skipped after `at` has moved on, so the
        // records behind it are still read. n does not grow, which keeps the actions contiguous.
        if (real == 0 || real >= kNameSize)
            continue;
        Action& a = m_pActions[n++];
        memcpy(a.name, raw, real);
        a.name[real] = 0;
        a.value = value;
        a.peer = PeerOf(a.name, 1);
        Member* m = MemberAdd(e, a.name, a.peer, value, QV_GROUPORIG_WIRE);
        a.report = m ? MemberReportCheck(m) : 0;
    }
    // The group object is synced towards the listed members but not to the owner, who sent this
    // list. The attached objects below go to the listed owner as well.
    for (uint32_t i = 0; i < n; i++)
        if (m_pActions[i].peer != e->owner && m_pActions[i].peer)
            SyncOneObject(e, e->object, &m_pActions[i], 1, 1, 1);
    SyncAllObjects(e, m_pActions, n, 1, 1);
    PostMembers(e, 1, e->owner, n);
}

void CQVClassGroup::RecvRefUpdate(Entry* e, const uint8_t* data, uint32_t size, uint32_t sender)
{
    // The 16 header bytes plus at least 5 bytes of packed name.
    if (size < 21)
        return;
    uint32_t consumed = 0;
    const char* raw = NameAt(data + kHeader, size - kHeader, &consumed);
    if (!raw)
        return;
    char name[kNameSize];
    memcpy(name, raw, strlen(raw) + 1);
    PostDebug(e, "CQVClassGroup::RecvRefUpdate, uPrivID=%u, pszPeer=%s", IndexOf(e), name);
    uint32_t peer = m_proc->ObjGetHandle(name);
    const bool fromOwner = sender && sender == e->owner;
    // In a group that is not open, someone other than the owner may only send updates about a
    // member already listed here or about this very peer. New names have to come from the owner.
    if (!(e->options & QV_GROUPO_OPEN) && !fromOwner && !FindByName(e, name) &&
        !(peer && peer == m_uSelfPeer)) {
        PostDebug(e,
                  "CQVClassGroup::RecvRefUpdate, Check modify option failed, uPrivID=%u, "
                  "pszPeer=%s",
                  IndexOf(e), name);
        return;
    }
    // An unknown peer is created only after the check above, so a refused update leaves no new
    // peer behind.
    if (!peer && !(peer = PeerAdd(name)))
        return;
    const uint32_t action = data[0] ? 1 : 0;
    if (!ActionsReserve(1))
        return;
    Action& a = m_pActions[0];
    a.peer = peer;
    a.value = data[1];
    memcpy(a.name, name, kNameSize);
    if (action) {
        Member* m = MemberAdd(e, name, peer, data[1], QV_GROUPORIG_WIRE);
        if (!m)
            return;
        a.report = MemberReportCheck(m);
    } else {
        Member* m = FindByName(e, name);
        if (!m || (m->origin & QV_GROUPORIG_LOCAL))
            return;
        MemberDelete(e, m);
        a.report = 1;
    }
    // News from the owner also changes the sync of the group object itself towards the named peer.
    // News from another member touches just the attached objects.
    if (fromOwner && peer != sender)
        SyncOneObject(e, e->object, &a, 1, action, 1);
    SyncAllObjects(e, &a, 1, action, 1);
    PostMembers(e, action, sender, 1);
}

// A master message. Without option 0x02 it is ignored. A non-owner takes it
// only from the group's owner; the owner holds it until the host answers
// its event 34, since the master becomes the writer of attached tables and
// no member may make itself that by message alone.
void CQVClassGroup::RecvMaster(Entry* e, const uint8_t* data, uint32_t size, uint32_t sender)
{
    if (!(e->options & QV_GROUPO_MASTER) || size < 21)
        return;
    uint32_t consumed = 0, length = 0;
    const char* raw = qvStrUnpack(data + kHeader, size - kHeader, &consumed, &length);
    if (!raw)
        return;
    const size_t real = strnlen(raw, length + 1);
    // An empty name is let through here, unlike in NameAt, because it says that the group has no
    // master.
    if (real >= kNameSize)
        return;
    char name[kNameSize];
    memcpy(name, raw, real);
    name[real] = 0;
    if (!(e->options & QV_GROUPO_OWNER)) {
        if (!sender || sender != e->owner) {
            qvDebugOut("CQVClassGroup::RecvMaster, not from the owner, uPrivID=%u, uPeer=%u",
                       IndexOf(e), sender);
            return;
        }
        // At a member the owner's word takes effect at once and the host is informed afterwards.
        // The handle has no sequence number, since no answer is being waited for.
        MasterTake(e, name, sender);
        PostMaster(e, name, sender, kMasterHandle);
        return;
    }
    // Runs from 1 to 65535 and back to 1: 65535 % 65535 is 0, plus 1 gives 1. It is never 0, so a
    // waiting question always differs from the bare kMasterHandle.
    m_uMasterAskSeq = (m_uMasterAskSeq % 0xFFFF) + 1;
    // A newer message replaces the one still waiting. A late answer to the older one carries
    // another number and is ignored by OnExtReply.
    e->masterAsk = kMasterHandle | m_uMasterAskSeq;
    e->masterAskSender = sender;
    e->masterAskTime = m_uNow;
    memcpy(e->masterAskName, name, real + 1);
    // Posted after the fields are filled, since PostMaster clears masterAsk again when the event
    // cannot be delivered.
    PostMaster(e, name, sender, e->masterAsk);
}

// The master named by a message takes effect: every attached object is
// told of it, and the owner passes it on to the other members.
void CQVClassGroup::MasterTake(Entry* e, const char* name, uint32_t sender)
{
    // Must come before ObjDisp and SendMaster, because SendMaster sends the name stored here.
    MasterSet(e, name);
    m_proc->ObjDisp(e->object, 0x02);
    if (e->options & QV_GROUPO_OWNER)
        SendMaster(e, sender);
}
