/*
 * Stands in for the Peer and Group classes behind a node. The basic class calls go through rec,
 * which records them and hands out the private index, and that index also selects the entry or
 * list kept here. Attached objects are chained through the link inside their own unit, and
 * deleting a peer or group hands each of them back to the node through direct. SetNodeServices
 * must therefore come before any object is attached. The remaining calls mostly write a log line
 * and return a result field the test can set.
 */
#include "QVFakePeerClass.h"

#include <cstdio>
#include <cstring>

namespace {

// Each format uses as many of the four values as it names; printf ignores the rest. Text beyond
// 199 characters is cut, and a null log drops the entry.
void Add(QVCallLog* log, const char* format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
         uint32_t d = 0)
{
    char text[200];
    snprintf(text, sizeof(text), format, a, b, c, d);
    if (log)
        log->Add(text);
}

} // namespace

// ---- Peer ----

QVFakePeerClass::QVFakePeerClass(QVCallLog* log)
    : QVRecordedClass("QV_CLASS_Peer", "Peer", log), log(log)
{
}

void QVFakePeerClass::SetNodeServices(IQVSocketLayer* s, IQVClassProc* p, IQVNodeDirect* d)
{
    socket = s;
    proc = p;
    direct = d;
}

int QVFakePeerClass::OnInitialize(IQVSys* sys, IQVClassProc* p, uint32_t maxObjects,
                                  uint32_t textMode)
{
    // rec decides first. If it refuses, the entries stay untouched; otherwise there is one fresh
    // entry for each possible private index.
    if (!rec.OnInitialize(sys, p, maxObjects, textMode))
        return 0;
    entries.assign(maxObjects, Entry{});
    return 1;
}

void QVFakePeerClass::OnClean()
{
    rec.OnClean();
    // With no entries left, later calls that check the entry number fail their range check until
    // the next OnInitialize.
    entries.clear();
}

int QVFakePeerClass::OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex)
{
    if (!rec.OnAdd(object, assoc, flag, privIndex))
        return 0;
    // rec has just chosen *privIndex, and it must lie below maxObjects because it isn't checked
    // here. The entry returns to its defaults, so a test must set status or masks after the add.
    entries[*privIndex] = Entry{};
    return 1;
}

// Like the real class, a deleted peer lets go of its attached objects.
void QVFakePeerClass::OnDelete(uint32_t privIndex)
{
    rec.OnDelete(privIndex);
    if (privIndex >= entries.size())
        return;
    // Each link is taken off the list before the node hears of it, so the node meets a unit that
    // is no longer chained here. Starting from the front each time also keeps the loop valid if
    // the node changes the list during the call.
    while (QVListLink* link = qvListPopFront(&entries[privIndex].objects))
        direct->ObjectDetachByUnit(qvObjUnitFromAssoc(link));
    entries[privIndex] = Entry{};
}

// addr must not be null. The call is counted and the values are stored even when an empty name
// makes the answer 0.
int QVFakePeerClass::SetServer(const char* name, const QVNetAddr* addr)
{
    setServerCalls++;
    serverName = name ? name : "";
    serverAddr = *addr;
    return serverName.empty() ? 0 : 1;
}

int QVFakePeerClass::SetHostParam(const char* text)
{
    hostParam = text ? text : "";
    return 1;
}

int QVFakePeerClass::GetSvrName(char* buffer, uint32_t size)
{
    // The name and its closing zero must both fit, so a name of 6 characters needs a size of at
    // least 7. An unset name fails as well.
    if (serverName.empty() || serverName.size() >= size)
        return 0;
    memcpy(buffer, serverName.c_str(), serverName.size() + 1);
    return 1;
}

// Fails for a number out of range, an entry for which rec holds no object, and an entry the test
// marked as deleted; view is then left untouched.
int QVFakePeerClass::GetEntry(uint32_t entry, QVPeerEntryView* view)
{
    if (entry >= entries.size() || !rec.objectOf(entry) || entries[entry].deleted)
        return 0;
    const Entry& e = entries[entry];
    view->status = e.status;
    view->object = rec.objectOf(entry);
    view->sock = e.sock;
    // flags and addr are fixed at zero here; the other fields come from the entry or from rec.
    view->flags = 0;
    view->sendMask = e.sendMask;
    view->recvMask = e.recvMask;
    view->timeOffset = e.timeOffset;
    view->addr = QVNetAddr{};
    return 1;
}

// entry is only logged and not checked, so a send to an unused entry is answered like any other.
int QVFakePeerClass::Send(uint32_t entry, QVSockMsg* msg, uint32_t flags, uint32_t unreliable,
                          uint32_t sender)
{
    Add(log, "Peer.Send(%u,0x%x,%u,0x%x)", entry, flags, unreliable, sender);
    // Stored before count is overwritten, so lastSend shows the message as the caller passed it.
    lastSend = *msg;
    lastSendFlags = flags;
    msg->count = 7;
    // A negative sendResult means success with the whole size: a message of 12 bytes answers 12.
    // From 0 upwards the field itself is the answer.
    return sendResult < 0 ? static_cast<int>(msg->size) : sendResult;
}

// Nothing is ever waiting: the answer is 0 and the message isn't touched.
int QVFakePeerClass::Receive(uint32_t entry, QVSockMsg*, uint32_t unreliable, uint32_t fromBacklog)
{
    Add(log, "Peer.Receive(%u,%u,%u)", entry, unreliable, fromBacklog);
    return 0;
}

int QVFakePeerClass::BacklogCheck(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                                  uint32_t)
{
    Add(log, "Peer.BacklogCheck(%u,%u,%u,0x%x)", entry, prio, method, object);
    return backlogResult;
}

int QVFakePeerClass::SendError(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                               uint32_t)
{
    Add(log, "Peer.SendError(%u,%u,%u,0x%x)", entry, prio, method, object);
    return 1;
}

int QVFakePeerClass::ObjectAdd(uint32_t entry, QVObjUnit* unit)
{
    Add(log, "Peer.ObjectAdd(%u,0x%x)", entry, direct->ObjectHandleByUnit(unit));
    // The attempt is already in the log when it is refused, so a test can see refused attaches
    // too.
    if (entry >= entries.size() || !attachResult)
        return 0;
    // The link is part of the unit, so a unit can be on only one list at a time, be it a peer's or
    // a group's.
    qvListAppend(&entries[entry].objects, &unit->linkAssoc);
    return 1;
}

int QVFakePeerClass::ObjectDelete(uint32_t entry, QVObjUnit* unit)
{
    Add(log, "Peer.ObjectDelete(%u,0x%x)", entry, direct->ObjectHandleByUnit(unit));
    if (entry >= entries.size())
        return 0;
    // Whether the unit is really on this entry's list isn't checked; the caller must pass the
    // entry it was attached to.
    qvListRemove(&entries[entry].objects, &unit->linkAssoc);
    return 1;
}

// Steps through the attached objects: cursor 0 gives the first, a handle gives the one after it,
// and 0 marks the end. With A and B attached, 0 gives A, A gives B and B gives 0.
uint32_t QVFakePeerClass::ObjectNext(uint32_t entry, uint32_t cursor)
{
    if (entry >= entries.size())
        return 0;
    QVListLink* link = entries[entry].objects.head;
    if (cursor) {
        // The cursor is looked up from the head each time. If its object has been detached
        // meanwhile, the search runs off the list and the walk ends, so fetch the next handle
        // before detaching the current one.
        while (link && direct->ObjectHandleByUnit(qvObjUnitFromAssoc(link)) != cursor)
            link = link->next;
        link = link ? link->next : nullptr;
    }
    return link ? direct->ObjectHandleByUnit(qvObjUnitFromAssoc(link)) : 0;
}

std::vector<uint32_t> QVFakePeerClass::Attached(uint32_t entry)
{
    std::vector<uint32_t> out;
    if (entry >= entries.size())
        return out;
    for (QVListLink* l = entries[entry].objects.head; l; l = l->next)
        out.push_back(direct->ObjectHandleByUnit(qvObjUnitFromAssoc(l)));
    return out;
}

int QVFakePeerClass::SendSyncReport(uint32_t object, uint32_t peer, uint32_t action)
{
    Add(log, "Peer.SendSyncReport(0x%x,0x%x,%u)", object, peer, action);
    return syncReportResult;
}

int QVFakePeerClass::PeerDispatch(uint32_t entry)
{
    Add(log, "Peer.PeerDispatch(%u)", entry);
    return 1;
}

void QVFakePeerClass::PeerNotify(uint32_t entry, uint32_t object, uint32_t flag)
{
    Add(log, "Peer.PeerNotify(%u,0x%x,%u)", entry, object, flag);
}

int QVFakePeerClass::DigestMake(uint32_t entry, const void* data, uint32_t size, uint8_t digest[32],
                                uint32_t)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < 32; i++)
        digest[i] = static_cast<uint8_t>(entry + i);
    // Bytes past the 32nd wrap round and are mixed in again from the start. For entry 2 and the
    // single byte 0x10, digest[0] is 2 ^ 0x10 = 0x12 and digest[1] stays 3.
    for (uint32_t i = 0; i < size; i++)
        digest[i % 32] ^= bytes[i];
    return 1;
}

void QVFakePeerClass::SyncTimeRequest(uint32_t entry)
{
    Add(log, "Peer.SyncTimeRequest(%u)", entry);
}

int QVFakePeerClass::SocketNew(uint32_t id)
{
    Add(log, "Peer.SocketNew(0x%x)", id);
    return 1;
}

int QVFakePeerClass::SocketConnect(uint32_t caller)
{
    Add(log, "Peer.SocketConnect(0x%x)", caller);
    return 1;
}

int QVFakePeerClass::SocketDrop(uint32_t caller)
{
    Add(log, "Peer.SocketDrop(0x%x)", caller);
    return 1;
}

int QVFakePeerClass::SocketAddrChange()
{
    Add(log, "Peer.SocketAddrChange()");
    return 1;
}

int QVFakePeerClass::SocketNotifyPush()
{
    Add(log, "Peer.SocketNotifyPush()");
    return 1;
}

int QVFakePeerClass::SocketNat64Detected()
{
    Add(log, "Peer.SocketNat64Detected()");
    return 1;
}

int QVFakePeerClass::SocketWaitStatus(uint32_t caller)
{
    Add(log, "Peer.SocketWaitStatus(0x%x)", caller);
    return 1;
}

// ---- Group ----

QVFakeGroupClass::QVFakeGroupClass(QVCallLog* log)
    : QVRecordedClass("QV_CLASS_Group", "Group", log), log(log)
{
}

void QVFakeGroupClass::SetNodeServices(IQVClassProc* p, IQVNodeDirect* d)
{
    proc = p;
    direct = d;
}

int QVFakeGroupClass::OnInitialize(IQVSys* sys, IQVClassProc* p, uint32_t maxObjects,
                                   uint32_t textMode)
{
    if (!rec.OnInitialize(sys, p, maxObjects, textMode))
        return 0;
    // Both tables get the same size and share the private index, so a range check on one holds for
    // the other.
    lists.assign(maxObjects, CQVList{});
    members.assign(maxObjects, {});
    return 1;
}

void QVFakeGroupClass::OnDelete(uint32_t privIndex)
{
    rec.OnDelete(privIndex);
    if (privIndex >= lists.size())
        return;
    // As for a peer, the link comes off the list before the node is told to detach the unit.
    while (QVListLink* link = qvListPopFront(&lists[privIndex]))
        direct->ObjectDetachByUnit(qvObjUnitFromAssoc(link));
    // The members go too, so a group that later gets this index starts without any.
    members[privIndex].clear();
}

int QVFakeGroupClass::ObjectAdd(uint32_t index, QVObjUnit* unit)
{
    Add(log, "Group.ObjectAdd(%u,0x%x)", index, direct->ObjectHandleByUnit(unit));
    if (index >= lists.size() || !attachResult)
        return 0;
    // Uses the same link in the unit as the Peer class does, so the object must have left its
    // former peer or group first.
    qvListAppend(&lists[index], &unit->linkAssoc);
    return 1;
}

int QVFakeGroupClass::ObjectDelete(uint32_t index, QVObjUnit* unit)
{
    Add(log, "Group.ObjectDelete(%u,0x%x)", index, direct->ObjectHandleByUnit(unit));
    if (index >= lists.size())
        return 0;
    qvListRemove(&lists[index], &unit->linkAssoc);
    return 1;
}

std::vector<uint32_t> QVFakeGroupClass::Attached(uint32_t index)
{
    std::vector<uint32_t> out;
    if (index >= lists.size())
        return out;
    for (QVListLink* l = lists[index].head; l; l = l->next)
        out.push_back(direct->ObjectHandleByUnit(qvObjUnitFromAssoc(l)));
    return out;
}

// Only logged: neither the attached objects nor the members change.
int QVFakeGroupClass::SetOwnerPeer(uint32_t index, uint32_t peer)
{
    Add(log, "Group.SetOwnerPeer(%u,0x%x)", index, peer);
    return 1;
}

int QVFakeGroupClass::PeerUpdate(uint32_t peer, uint32_t online, uint32_t gone)
{
    Add(log, "Group.PeerUpdate(0x%x,%u,%u)", peer, online, gone);
    return 1;
}

int QVFakeGroupClass::PeerObjectsNotify(uint32_t value, uint32_t value2)
{
    Add(log, "Group.PeerObjectsNotify(%u,%u)", value, value2);
    return 1;
}

uint32_t QVFakeGroupClass::GetMaster(uint32_t)
{
    return 0;
}

// Works in two steps: with a null list it reports the number of members, otherwise *count gives
// the room in list and returns the number copied.
int QVFakeGroupClass::GetMembers(uint32_t index, uint32_t* list, uint32_t* count)
{
    if (index >= members.size())
        return 0;
    const std::vector<uint32_t>& m = members[index];
    if (!list) {
        *count = static_cast<uint32_t>(m.size());
        return 1;
    }
    // With 3 members and room for 2, the first 2 are copied, *count becomes 2 and the answer is
    // still 1. To get them all, a caller must ask for the number first.
    uint32_t n = *count < m.size() ? *count : static_cast<uint32_t>(m.size());
    for (uint32_t i = 0; i < n; i++)
        list[i] = m[i];
    *count = n;
    return 1;
}

int QVFakeGroupClass::GetMembersNear(uint32_t index, uint32_t* list, uint32_t* count)
{
    // There is no idea of nearness here; the full member list is returned.
    return GetMembers(index, list, count);
}

// Looks only in the members table, which the test fills, and ignores the last parameter.
int QVFakeGroupClass::MemberCheck(uint32_t index, uint32_t peer, uint32_t)
{
    if (index >= members.size())
        return 0;
    for (uint32_t m : members[index])
        if (m == peer)
            return 1;
    return 0;
}
