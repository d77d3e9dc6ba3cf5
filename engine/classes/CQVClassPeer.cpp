// The Peer class's entries: taking and freeing them in the peer table
// (with eviction when the table is full), the gate, the Send and Receive
// wrappers the node calls, the digests' entry checks and the node's direct
// operations.
#include "CQVClassPeer.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "IQVClassProc.h"
#include "QVObjUnit.h"
#include "qvDebug.h"
#include "qvOsRandom.h"
#include "qvUtil.h"

namespace {

// Returns a heap copy that the caller must free. A null text is copied as an empty string, so a
// null result means only that memory ran out.
char* DupText(const char* text)
{
    size_t len = text ? strlen(text) : 0;
    char* copy = static_cast<char*>(malloc(len + 1));
    if (copy) {
        // A null text has length 0 and must not reach memcpy, so the copy is skipped and only the
        // terminator is written.
        if (len)
            memcpy(copy, text, len);
        copy[len] = 0;
    }
    return copy;
}

} // namespace

CQVClassPeer::CQVClassPeer() = default;

CQVClassPeer::~CQVClassPeer()
{
    // OnClean leaves the host parameter alone, because it is set apart from initialization and
    // outlives a clean and a new start. It is therefore released here.
    OnClean();
    free(m_pHostParam);
}

// Resolves an object handle to its live entry, or null. The last test compares the handle stored
// in the entry, so an entry that has been freed or taken by another object is not returned for an
// old handle.
CQVClassPeer::PeerEntry* CQVClassPeer::EntryOfObject(uint32_t object)
{
    uint32_t cls = QV_CLASS_NONE, priv = 0xFFFFFFFF;
    if (!object || !m_proc || !m_proc->ObjGetInfo(object, &cls, nullptr, &priv, nullptr) ||
        cls != QV_CLASS_Peer)
        return nullptr;
    PeerEntry* e = EntryOf(priv);
    return e && e->status != QV_PEER_FREE && e->object == object ? e : nullptr;
}

bool CQVClassPeer::IsServerEntry(const PeerEntry* e) const
{
    // The test for kNone comes first so that no entry counts as the server while none is
    // registered.
    return m_uPrivSvr != kNone && IndexOf(e) == m_uPrivSvr;
}

// The buffer must hold at least kNameSize bytes. It comes back as the result, empty when the name
// can't be read, so the call can stand directly among the arguments of a log line.
const char* CQVClassPeer::ObjName(uint32_t object, char* buffer)
{
    buffer[0] = 0;
    if (!object || !m_proc || !m_proc->ObjGetName(object, buffer, kNameSize))
        buffer[0] = 0;
    buffer[kNameSize - 1] = 0;
    return buffer;
}

// Draws again until the value is not 0, since 0 is what a freed entry holds and what sessRemote
// starts with.
uint32_t CQVClassPeer::NewSessionValue()
{
    uint32_t v = 0;
    while (v == 0)
        v = qvOsRandom32();
    return v;
}

// ---- wiring and settings ----

void CQVClassPeer::SetNodeServices(IQVSocketLayer* socket, IQVClassProc* proc,
                                   IQVNodeDirect* direct)
{
    m_pSocket = socket;
    m_backlog.SetSocketLayer(socket);
    // The backlog reports a drop by entry index and handle. The lambda holds this object's
    // pointer, and BacklogDropped turns the index back into the peer's object.
    m_backlog.SetDropReport(
        [this](uint32_t entry, uint32_t handle) { BacklogDropped(entry, handle); });
    m_param.SetSocketLayer(socket);
    m_proc = proc;
    m_pDirect = direct;
    ShareServices();
}

// Runs from SetNodeServices and once more from OnInitialize, so that the parts receive the
// services in use at that time. A part that keeps its own service pointers has to be added here.
void CQVClassPeer::ShareServices()
{
    m_status.SetServices(m_proc, m_pSocket, m_pDirect);
    m_sync.SetServices(m_proc, m_pSocket, m_pDirect);
    m_peerReq.SetServices(m_proc, m_pSocket, m_pDirect);
    m_sockets.SetServices(m_proc, m_pSocket, m_pDirect);
    m_loginEnv.SetServices(m_proc, m_pSocket);
    m_agentEnv.SetServices(m_proc);
}

void CQVClassPeer::SetSelfName(const char* name)
{
    snprintf(m_szSelfName, sizeof(m_szSelfName), "%s", name ? name : "");
}

int CQVClassPeer::SetServer(const char* name, const QVNetAddr* addr)
{
    // A missing or empty name is refused before anything changes. A null address is accepted and
    // leaves the earlier address in place.
    if (!name || !name[0])
        return 0;
    snprintf(m_szSvrName, sizeof(m_szSvrName), "%s", name);
    if (addr)
        m_svrAddr = *addr;
    return 1;
}

int CQVClassPeer::SetHostParam(const char* text)
{
    // The copy is made before the old text is freed. If memory runs out the old text stays valid,
    // and the caller may even pass the current text itself.
    char* copy = DupText(text);
    if (!copy)
        return 0;
    free(m_pHostParam);
    m_pHostParam = copy;
    return 1;
}

int CQVClassPeer::GetSvrName(char* buffer, uint32_t size)
{
    size_t len = strlen(m_szSvrName);
    // The size has to include the terminator: a name of 5 characters needs a size of at least 6.
    // With less, or with no server name set, the buffer is left untouched and the result is 0.
    if (!buffer || !len || len + 1 > size)
        return 0;
    memcpy(buffer, m_szSvrName, len + 1);
    return 1;
}

// ---- OnInitialize, OnClean ----

int CQVClassPeer::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                               uint32_t textMode)
{
    // A null proc falls back to the one given earlier through SetNodeServices. If neither exists,
    // the check below makes initialization fail.
    KeepServices(sys, proc ? proc : m_proc, maxObjects, textMode);
    ShareServices();
    qvLog(0, "ClassPeer: Initialize begin");
    const uint32_t n = maxObjects;
    // The three allocations are attempted first and judged together, so a single OnClean call
    // undoes whichever of them succeeded.
    const int sockNewOk = m_sockets.Init(n);
    m_pMsgBuf = static_cast<uint8_t*>(malloc(kMsgBufSize));
    const int tableOk = m_table.Init(n);
    if (!m_pMsgBuf || !sockNewOk || !tableOk || !m_proc) {
        OnClean();
        return 0;
    }
    if (!m_uAtServer && !m_memory.Init()) {
        OnClean();
        return 0;
    }
    // Login and timer start only after the last step that can fail, so a failed initialization
    // leaves no timer running.
    m_login.Start();
    m_proc->SetTimer(QV_CLASS_Peer, 1);
    qvLog(0, "ClassPeer: Initialize success");
    return 1;
}

void CQVClassPeer::OnClean()
{
    // The node frees every object after this; freeing entries must not
    // delete objects of its own.
    m_bCleaning = true;
    // Entries are freed before the table, sockets and backlog are cleaned, because HelperFree
    // still works on the table's lists and deletes the sockets by number.
    for (uint32_t i = 0; i < m_table.Count(); i++)
        if (m_table.At(i)->status != QV_PEER_FREE)
            HelperFree(m_table.At(i));
    m_table.Clean();
    m_sockets.Clean();
    m_backlog.Drop(CQVPeerBacklog::kAll);
    m_status.Clean();
    m_digest.Clean();
    m_agent.Free();
    free(m_pMsgBuf);
    // Cleared because OnClean runs again from the destructor, and freeing a null pointer does
    // nothing.
    m_pMsgBuf = nullptr;
    m_uPrivSvr = kNone;
    m_uSelfPeer = 0;
    m_login.Reset();
    m_memory.Clean();
    m_uNow = 0;
    m_bCleaning = false;
}

// ---- OnAdd, OnDelete, eviction, freeing ----

int CQVClassPeer::OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex)
{
    (void)assoc;
    if (!m_table.Ready() || !privIndex)
        return 0;
    // The self peer takes no entry. Its private index is the table's count, one past the last
    // entry: with 64 entries, numbered 0 to 63, it gets 64. OnDelete recognizes it by that value.
    if (flag & QV_PEERF_SELF) {
        if (m_uSelfPeer && m_uSelfPeer != object) {
            uint32_t old = m_uSelfPeer;
            m_proc->ObjDelete(old);
        }
        // Set after the old self object is deleted, because OnDelete for that object sets this
        // field to 0.
        m_uSelfPeer = object;
        *privIndex = m_table.Count();
        return 1;
    }
    // There is one server entry at a time. Adding a new one deletes the old server's object first,
    // and the index is reset even if that deletion did not free the entry.
    if ((flag & QV_PEERF_SERVER) && m_uPrivSvr != kNone) {
        PeerEntry* svr = EntryOf(m_uPrivSvr);
        if (svr && svr->object)
            m_proc->ObjDelete(svr->object);
        m_uPrivSvr = kNone;
    }
    // With a full table one entry has to go before Take can succeed. The argument 0 also lets a
    // client give up a peer in use, not just a created one.
    if (!m_table.HasFree() && !GetOld(0)) {
        qvDebugOut("CQVClassPeer::OnAdd, Force to free old peer failed");
        qvLog(0, "ClassPeer: OnAdd: Force to free old peer failed");
        return 0;
    }
    PeerEntry* e = m_table.Take();
    if (!e)
        return 0;
    e->addr = QVNetAddr{};
    e->object = object;
    e->flags = flag;
    e->sock = kNone;
    e->pending = 0;
    e->connected = 0;
    e->offlineAsks = 0;
    e->type = 0;
    e->infoWaiter = 0;
    e->sessLocal = NewSessionValue();
    e->sessRemote = 0;
    e->active = m_uNow;
    e->statusWaiter = 0;
    e->agentObject = 0;
    e->callTimeout = 10;
    e->timeOffset = 0;
    e->timeStamp = 0;
    // A restricted peer starts with only the two lowest mask bits set in each direction, other
    // peers with all 32.
    e->sendMask = e->recvMask = (flag & QV_PEERF_RESTRICTED) ? 0x3u : 0xFFFFFFFFu;
    SetStatus(e, QV_PEER_CREATED);
    if (flag & QV_PEERF_SERVER)
        m_uPrivSvr = IndexOf(e);
    *privIndex = IndexOf(e);
    return 1;
}

void CQVClassPeer::OnDelete(uint32_t privIndex)
{
    // This index belongs to the self peer, which has no entry to free.
    if (privIndex == m_table.Count()) {
        m_uSelfPeer = 0;
        return;
    }
    PeerEntry* e = EntryOf(privIndex);
    if (!e || e->status == QV_PEER_FREE)
        return;
    // The kept sends go first, while the entry still names its object.
    m_backlog.Drop(IndexOf(e));
    HelperFree(e);
}

// Frees one entry for a new one. createdOnly: only a created entry that is
// neither server nor static may go (incoming sockets at a client never
// evict an established peer).
int CQVClassPeer::GetOld(int createdOnly)
{
    PeerEntry* pick = nullptr;
    const bool atServer = m_uAtServer != 0;
    for (QVListLink* l = m_table.CreatedHead(); l && !pick; l = l->next) {
        PeerEntry* e = CQVPeerTable::FromCreated(l);
        if (e->flags & QV_PEERF_STATIC)
            continue;
        // A client also spares its server here. At a server only static entries are spared in this
        // pass.
        if (!atServer && (IsServerEntry(e) || (e->flags & QV_PEERF_SERVER)))
            continue;
        pick = e;
    }
    char name[kNameSize];
    // The second pass is for clients alone and takes the entry with the smallest active time,
    // sparing server and static ones. The comparison is strict, so among times 40, 25 and 25 the
    // first 25 in the list is chosen.
    if (!pick && !atServer && !createdOnly) {
        for (QVListLink* l = m_table.UsedHead(); l; l = l->next) {
            PeerEntry* e = CQVPeerTable::FromTable(l);
            if (IsServerEntry(e) || (e->flags & (QV_PEERF_SERVER | QV_PEERF_STATIC)))
                continue;
            if (!pick || e->active < pick->active)
                pick = e;
        }
        if (pick)
            qvLog(1,
                  "ClassPeer::GetOld, Select one in using peer. uIndOld=%u, uObject=%u, "
                  "szOldPeer=%s",
                  IndexOf(pick), pick->object, ObjName(pick->object, name));
    }
    if (!pick)
        return 0;
    // Logged before the deletion, while the object can still be asked for its name.
    qvLog(0, "ClassPeer::GetOld, delete. uIndOld=%u, uObject=%u, szOldPeer=%s", IndexOf(pick),
          pick->object, ObjName(pick->object, name));
    // Copied first, because the deletion normally comes back through OnDelete and HelperFree,
    // which clear the entry. The status test below tells whether that happened, so the entry is
    // not released twice.
    uint32_t object = pick->object;
    if (object)
        m_proc->ObjDelete(object);
    if (pick->status != QV_PEER_FREE) // the node did not free it
        HelperFree(pick);
    return 1;
}

// The messages still queued on the socket go with it; their owners were
// told they had been sent, so each hears of its drop (not while the class
// cleans up: every object goes then).
void CQVClassPeer::SockDelete(uint32_t sock, uint32_t peerObject)
{
    constexpr uint32_t kMax = 256;
    uint32_t handles[kMax];
    uint32_t n = 0;
    // The handles must be read before the socket is deleted, since its queue goes with it. They
    // are reported afterwards from the local array.
    if (peerObject && m_pDirect && !m_bCleaning)
        n = m_pSocket->SendHandles(sock, handles, kMax);
    m_pSocket->Delete(sock);
    for (uint32_t i = 0; i < n; i++)
        m_pDirect->MCastDropped(handles[i], peerObject);
}

void CQVClassPeer::BacklogDropped(uint32_t entry, uint32_t handle)
{
    PeerEntry* e = EntryOf(entry);
    if (e && e->object && m_pDirect && !m_bCleaning)
        m_pDirect->MCastDropped(handle, e->object);
}

// Takes an entry in use apart and returns it to the table. It does not delete the entry's own
// object; that is up to the caller. OnDelete, GetOld and OnClean all end here, so anything new
// that an entry owns must be released here.
void CQVClassPeer::HelperFree(PeerEntry* e)
{
    const bool wasServer = IsServerEntry(e);
    if (IQVLoginService* svc = LoginSvc())
        svc->OnEntryFree(IndexOf(e));
    // 1. Objects stay, but no longer belong to this peer.
    while (QVListLink* l = qvListPopFront(&e->objects)) {
        QVObjUnit* unit = qvObjUnitFromAssoc(l);
        if (m_pDirect)
            m_pDirect->ObjectDetachByUnit(unit);
    }
    // 2. Socket and address.
    if (e->sock != kNone && m_pSocket)
        SockDelete(e->sock, e->object);
    // The socket was deleted while e->object was still set, because the drop reports need it. For
    // the same reason the object field is cleared only in step 5.
    e->sock = kNone;
    // The entry leaves the hash before the next line wipes its address.
    HashRemove(e);
    e->addr = QVNetAddr{};
    // 3. Agent links.
    if (e->flags & QV_PEERF_THROUGH) {
        if (e->linkAgent.list)
            qvListRemove(e->linkAgent.list, &e->linkAgent);
    } else if (!(e->flags & QV_PEERF_AGENT)) {
        // A peer that is neither reached through an agent nor flagged as one releases its
        // dependents. Taking the head each time keeps the loop valid even though deletions inside
        // it can change the list.
        while (QVListLink* l = qvListPopFront(&e->dependents)) {
            PeerEntry* d = qvPeerFromAgent(l);
            d->agentObject = 0;
            // At a server a dependent only loses its agent and stays in the table. At a client it
            // is deleted as well; its THROUGH flag goes first, so its own HelperFree takes the
            // other branch. During cleaning the loop in OnClean frees it instead.
            if (!m_uAtServer) {
                d->flags &= ~QV_PEERF_THROUGH;
                if (d->object && !m_bCleaning)
                    m_proc->ObjDelete(d->object);
            }
        }
    }
    // Catches a link the branches above did not handle, such as that of an entry flagged as an
    // agent. The test skips an entry that is in no list.
    if (e->linkAgent.list)
        qvListRemove(e->linkAgent.list, &e->linkAgent);
    // 4. Waiters, sync state, pending work.
    if (e->statusWaiter)
        m_proc->WaiterTake(e->statusWaiter, nullptr, nullptr);
    // Both waiters are taken with null outputs: their content is discarded, as nobody is left to
    // answer.
    if (e->infoWaiter)
        m_proc->WaiterTake(e->infoWaiter, nullptr, nullptr);
    e->statusWaiter = e->infoWaiter = 0;
    m_sync.SyncTableFree(e);
    m_sync.SyncUpdateClean(e);
    PendingClear(e, 0xFFFF);
    // 5. Back to the free list.
    e->object = 0;
    e->flags = 0;
    e->connected = 0;
    e->offlineAsks = 0;
    e->type = 0;
    e->active = m_uNow;
    e->sessLocal = e->sessRemote = 0;
    e->agentObject = 0;
    // GetOld and HelperCheckActive read this status after a deletion to learn whether the entry is
    // gone, so it must be set on each path that frees one.
    SetStatus(e, QV_PEER_FREE);
    m_table.Release(e);
    // 6. The server's entry takes the login with it.
    if (wasServer) {
        m_login.Clear();
        m_uPrivSvr = kNone;
    }
}

// ---- the gate ----

int CQVClassPeer::CheckActive(PeerEntry* e)
{
    bool pass;
    // The comparisons with QV_PEER_AUTH rely on the numeric order of the status values. A new
    // status has to be placed with that in mind.
    if (m_uAtServer) {
        pass = e->status >= QV_PEER_AUTH;
    } else if (IsServerEntry(e) || (e->flags & QV_PEERF_SERVER)) {
        // At a client the server passes in any status, even before login.
        pass = true;
    } else if (!m_login.LoggedIn() && !(e->flags & (QV_PEERF_STATIC | QV_PEERF_LAN))) {
        // Before login a client turns other peers away, except static and LAN ones, which still
        // need at least the AUTH status below.
        pass = false;
    } else {
        pass = e->status >= QV_PEER_AUTH;
    }
    // Passing the gate counts as activity. This time feeds the idle tests in Send and
    // HelperCheckActive and the choice in GetOld; a refused call leaves it unchanged.
    if (pass)
        e->active = m_uNow;
    return pass ? 1 : 0;
}

// Every third second at a client: created peers (not server, not static)
// idle for more than 17 s are deleted, whoever added them.
void CQVClassPeer::HelperCheckActive()
{
    char name[kNameSize];
    QVListLink* l = m_table.UsedHead();
    while (l) {
        PeerEntry* e = CQVPeerTable::FromTable(l);
        // The next link is fetched before the current entry can be deleted and its links changed.
        l = l->next;
        // The limit is strict: at time 100 an entry last active at 83 stays, and one last active
        // at 82 is deleted.
        if (e->status != QV_PEER_CREATED || (e->flags & (QV_PEERF_SERVER | QV_PEERF_STATIC)) ||
            IsServerEntry(e) || m_uNow - e->active <= 17)
            continue;
        qvLog(3, "ClassPeer, Delete in create status. Peer=%s", ObjName(e->object, name));
        uint32_t object = e->object;
        // The walk continues from the next entry, which this deletion may
        // also free (dependents); restart then.
        m_proc->ObjDelete(object);
        if (l && CQVPeerTable::FromTable(l)->status == QV_PEER_FREE)
            l = m_table.UsedHead();
    }
}

void CQVClassPeer::ReportSync(PeerEntry* e)
{
    // The bit is cleared first and set again only if sending fails, which leaves the retry to
    // SendMaskInst. The object is tested after the send, so an entry freed meanwhile gets no
    // pending bit.
    PendingClear(e, QV_PEERP_REPORT);
    if (!SendSyncReport(e->object, 0, 1) && e->object)
        PendingSet(e, QV_PEERP_REPORT);
}

// Raises a connected peer to AUTH without a login when bit 0 of its socket's flag is set. Returns
// 1 only if it did so.
int CQVClassPeer::HelperLANCheck(PeerEntry* e)
{
    uint32_t flag = 0;
    if (e->sock == kNone || !e->connected || m_pSocket->GetSockFlag(e->sock, &flag) != 1 ||
        !(flag & 1))
        return 0;
    // While logged in a LAN peer's name is confirmed by the server first:
    // anyone on the LAN could announce any name.
    if (!m_uAtServer && m_login.LoggedIn() && m_uPrivSvr != kNone && e->status < QV_PEER_AUTH)
        return 0;
    SetStatus(e, QV_PEER_AUTH);
    e->flags |= QV_PEERF_LAN;
    return 1;
}

// Retries the work whose pending bits are set. The report and status bits are cleared here once
// their send succeeds; for the other three this method leaves the bits alone and just calls
// m_sync.
void CQVClassPeer::SendMaskInst(PeerEntry* e)
{
    if (e->pending & QV_PEERP_REPORT) {
        if (SendSyncReport(e->object, 0, 1))
            PendingClear(e, QV_PEERP_REPORT);
    }
    if (e->pending & QV_PEERP_STATUS) {
        if (m_status.SendStatus(e))
            PendingClear(e, QV_PEERP_STATUS);
    }
    if (e->pending & QV_PEERP_UPDATE)
        m_sync.SyncUpdateFlush(e);
    if (e->pending & QV_PEERP_ADD)
        m_sync.SyncTableSend(e, 1);
    if (e->pending & QV_PEERP_REMOVE)
        m_sync.SyncTableSend(e, 0);
}

// ---- objects attached to a peer ----

int CQVClassPeer::ObjectAdd(uint32_t entry, QVObjUnit* unit)
{
    PeerEntry* e = EntryOf(entry);
    // A unit already in some peer's list is refused, so an object belongs to one peer at most and
    // must be detached before it can move.
    if (!e || e->status == QV_PEER_FREE || !unit || unit->linkAssoc.list)
        return 0;
    qvListAppend(&e->objects, &unit->linkAssoc);
    m_sync.SyncChange(e, m_pDirect->ObjectHandleByUnit(unit), 1);
    return 1;
}

int CQVClassPeer::ObjectDelete(uint32_t entry, QVObjUnit* unit)
{
    PeerEntry* e = EntryOf(entry);
    // Comparing the list pointer proves that the unit belongs to this very peer; a unit attached
    // elsewhere is refused.
    if (!e || !unit || unit->linkAssoc.list != &e->objects)
        return 0;
    qvListRemove(&e->objects, &unit->linkAssoc);
    m_sync.SyncChange(e, m_pDirect->ObjectHandleByUnit(unit), 0);
    return 1;
}

// Steps through a peer's objects by handle, starting with cursor 0. With handles 5, 9 and 12,
// cursor 9 gives 12, while 12 and an unknown 7 both give 0. Fetch the next handle before detaching
// the current object, or the walk ends early.
uint32_t CQVClassPeer::ObjectNext(uint32_t entry, uint32_t cursor)
{
    PeerEntry* e = EntryOf(entry);
    if (!e)
        return 0;
    QVListLink* l = e->objects.head;
    if (cursor) {
        while (l && m_pDirect->ObjectHandleByUnit(qvObjUnitFromAssoc(l)) != cursor)
            l = l->next;
        if (!l)
            return 0;
        l = l->next;
    }
    return l ? m_pDirect->ObjectHandleByUnit(qvObjUnitFromAssoc(l)) : 0;
}

int CQVClassPeer::PeerDispatch(uint32_t entry)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE)
        return 0;
    if (e->status == QV_PEER_CREATED) {
        // Server and static entries are not asked to connect from here, yet the call still returns
        // 1.
        if (!IsServerEntry(e) && !(e->flags & (QV_PEERF_SERVER | QV_PEERF_STATIC)))
            m_proc->ObjDisp(e->object, QV_PDISP_CONNECT);
        return 1;
    }
    // Past the created status a sync report is tried first, and a connect is requested only if
    // that fails.
    if (!SendSyncReport(e->object, 0, 1))
        m_proc->ObjDisp(e->object, QV_PDISP_CONNECT);
    return 1;
}

void CQVClassPeer::PeerNotify(uint32_t entry, uint32_t object, uint32_t flag)
{
    PeerEntry* e = EntryOf(entry);
    if (e && e->object)
        m_proc->ObjNotify(e->object, QV_PNOTE_SYNCCHANGED, object, flag);
}

// ---- Send and Receive (PeerSend, PeerReceive) ----

int CQVClassPeer::Send(uint32_t entry, QVSockMsg* msg, uint32_t flags, uint32_t unreliable,
                       uint32_t key)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || !msg)
        return -3;
    if (e->status == QV_PEER_FREE)
        return -5;
    // The login and status rules below apply to clients. A server refuses only free entries at
    // this point.
    if (!m_uAtServer) {
        const bool server = IsServerEntry(e) || (e->flags & QV_PEERF_SERVER);
        if (!m_login.LoggedIn()) {
            if (m_uPrivSvr != kNone)
                m_login.SendWithoutLogin();
            if (!server && !(e->flags & (QV_PEERF_STATIC | QV_PEERF_LAN))) {
                qvDebugOut("CQVClassPeer::Send, No login, uPrivID=%u, m_uPrivSvr=%u", entry,
                           m_uPrivSvr);
                return -5;
            }
        }
        // Idle means more than 7 since the last activity: with active at 100, a send at 107 does
        // nothing extra and one at 108 does. The time is then renewed, so a run of sends does not
        // dispatch again on each message.
        const bool idle = m_uNow - e->active > 7;
        if (e->status == QV_PEER_CREATED) {
            if (idle) {
                // A server or static entry has its time renewed without a connect request.
                if (!server && !(e->flags & QV_PEERF_STATIC))
                    m_proc->ObjDisp(e->object, QV_PDISP_CONNECT);
                e->active = m_uNow;
            }
        } else if (e->status == QV_PEER_AUTH) {
            if (idle) {
                m_proc->ObjDisp(e->object, QV_PDISP_AUTH);
                e->active = m_uNow;
            }
        } else if (e->status != QV_PEER_SYNCED) {
            return -5;
        }
    }
    // A message that names an object goes straight to the socket and fails without one. A message
    // without an object is kept in the backlog, which needs no socket but exists for clients only.
    if (msg->object) {
        if (e->sock == kNone)
            return -5;
        return unreliable ? m_pSocket->SendUnrel(e->sock, msg, flags)
                          : m_pSocket->Send(e->sock, msg, flags);
    }
    if (m_uAtServer)
        return -5;
    return m_backlog.SendPush(IndexOf(e), m_uNow, msg, flags, unreliable, key);
}

// Returns -3 for a bad entry or message and -5 when the gate refuses or no socket exists. A call
// that passes the gate renews the peer's active time even if nothing is then received.
int CQVClassPeer::Receive(uint32_t entry, QVSockMsg* msg, uint32_t unreliable, uint32_t fromBacklog)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || !msg)
        return -3;
    if (e->status == QV_PEER_FREE || !CheckActive(e)) {
        qvLog(3, "ClassPeer::Receive, iRet=%d", -5);
        return -5;
    }
    // Handled before the socket test, because kept messages can be read while the peer has no
    // socket.
    if (fromBacklog)
        return BacklogPop(e, msg, unreliable);
    if (e->sock == kNone)
        return -5;
    return unreliable ? m_pSocket->ReceiveUnrel(e->sock, msg) : m_pSocket->Receive(e->sock, msg);
}

// ---- digests (the part m_digest) ----

int CQVClassPeer::DigestMake(uint32_t entry, const void* data, uint32_t size, uint8_t digest[32],
                             uint32_t direction)
{
    const PeerEntry* e = EntryOf(entry);
    // Only a free or unknown entry is refused, with 0. The three digest methods do not go through
    // CheckActive, so they work in any other status and do not count as activity.
    return e && e->status != QV_PEER_FREE ? m_digest.Make(*e, data, size, digest, direction) : 0;
}

int CQVClassPeer::DigestText(uint32_t entry, const void* data, uint32_t size, char* text,
                             uint32_t textSize)
{
    const PeerEntry* e = EntryOf(entry);
    return e && e->status != QV_PEER_FREE ? m_digest.Text(*e, data, size, text, textSize) : 0;
}

int CQVClassPeer::DigestCheck(uint32_t entry, const void* data, uint32_t size, const char* text)
{
    const PeerEntry* e = EntryOf(entry);
    return e && e->status != QV_PEER_FREE ? m_digest.Check(*e, data, size, text) : 0;
}

// ---- messages sent through a multicast ----

int CQVClassPeer::SendViaMCast(uint32_t owner, uint32_t peerObject, uint32_t method, uint32_t prio,
                               uint32_t secondId, const void* data, uint32_t size, uint32_t param)
{
    const int r = SendOnePeer(owner, method, prio, peerObject, secondId, data, size, 3, param);
    // The internal kNoMCast result is turned into -1 for the caller; other results pass through
    // unchanged.
    return r == kNoMCast ? -1 : r;
}
