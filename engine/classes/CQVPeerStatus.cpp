// Peer status and address resolution (CQVPeerStatus.h): request 37,
// request 34 with messages 7 and 8, finished name resolutions, messages 25
// and 26, peers going offline, the NAT64 switch and the peer-information
// record.
#include "CQVPeerStatus.h"

#include <cstdio>
#include <cstring>

#include "CQVLog.h"
#include "IQVClassProc.h"
#include "IQVNodePeer.h"
#include "IQVNodeSocket.h"
#include "IQVOMLParser.h"
#include "IQVString.h"
#include "QVObjUnit.h"
#include "qvBigEndian.h"
#include "qvDebug.h"
#include "qvResolve.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kLookupWaitMs = 1500;          // first wait for a host name
constexpr uint32_t kResolveSeconds = 30;          // countdown of a resolution record
constexpr uint32_t kServerCountdown = 0x7FFFFFFF; // the server's own address: no end
constexpr uint32_t kStatusWaitSeconds = 5;        // status waiter (kind 3)
constexpr uint32_t kRecheckWaiter = 1;            // its value: an ask after an offline answer
constexpr uint32_t kStatusReplyMin = 37;          // normal form of message 8
constexpr uint32_t kStatusNameMax = 240;          // packed name of message 7
constexpr uint32_t kRedirectMin = 84;             // message 25
constexpr uint32_t kDomainField = 80;             // domain of messages 25 and 26
constexpr uint32_t kAddrReportSize = 100;         // message 26
constexpr uint32_t kInfoRecordSize = 128;         // event 38, fixed form

// Fixed form of request 37.
struct QVPeerAddrReq {
    char addr[128];
    char proxy[128];
};
static_assert(sizeof(QVPeerAddrReq) == 256, "address request: two 128-byte texts");

// Fixed form of event 38 and of the reply to request 38.
struct QVPeerInfoRecord {
    uint32_t type;
    uint32_t through;
    QVNetAddr proxy, addrLcl, addrRmt, tunnelLcl, tunnelRmt, privateRmt;
};
static_assert(sizeof(QVPeerInfoRecord) == kInfoRecordSize, "peer information: 128 bytes");

bool AddrEmpty(const QVNetAddr* addr)
{
    static const QVNetAddr zero{};
    return memcmp(addr->ip, zero.ip, sizeof(zero.ip)) == 0 && addr->port == 0;
}

using qvbe::GetU16;
using qvbe::GetU32;
using qvbe::PutU16;

// The address of messages 8 and 26: 16 IP bytes, big-endian port and extra.
void GetWireAddr(const uint8_t* p, QVNetAddr* addr)
{
    memcpy(addr->ip, p, sizeof(addr->ip));
    addr->port = GetU16(p + 16);
    addr->extra = GetU16(p + 18);
}

void PutWireAddr(uint8_t* p, const QVNetAddr* addr)
{
    memcpy(p, addr->ip, sizeof(addr->ip));
    PutU16(p + 16, addr->port);
    PutU16(p + 18, addr->extra);
}

const char* RawText(const QVNetAddr* addr, char* buffer, uint32_t size)
{
    if (!qvAddrToTextRaw(addr, buffer, size))
        buffer[0] = 0;
    return buffer;
}

} // namespace

void CQVPeerStatus::SetServices(IQVClassProc* proc, IQVSocketLayer* socket, IQVNodeDirect* direct)
{
    m_proc = proc;
    m_socket = socket;
    m_direct = direct;
}

// ---- events and NAT64 ----

int CQVPeerStatus::PostEventError(QVPeerEntry* e, uint32_t method, uint32_t error)
{
    if (m_env->TextMode()) {
        m_event.Clear();
        if (!m_event.AddUInt("Meth", method) || !m_event.AddUInt("Error", error))
            return 0;
        return m_proc->ObjExtRequest(e->object, QV_PEV_ERROR, m_event.Str(), 0, 0, e->object, 1);
    }
    uint32_t fixed[2] = {method, error};
    return m_proc->ObjExtRequest(e->object, QV_PEV_ERROR, fixed, sizeof(fixed), 0, e->object, 0);
}

// The connection manager learns the NAT64 prefix from the server's IPv6
// address (its first 8 bytes) when it reports the switch; the class keeps
// the same prefix so that it can show NAT64 addresses in their IPv4 form.
int CQVPeerStatus::Nat64Unmap(QVNetAddr* addr) const
{
    if (!m_nat64Learned || memcmp(addr->ip, m_nat64Prefix, sizeof(m_nat64Prefix)) != 0)
        return 0;
    memset(addr->ip, 0, 12);
    return 1;
}

// ---- request 37: the address of the server or of a static peer ----

int CQVPeerStatus::ReqAddr(QVPeerEntry* e, const void* data, uint32_t size)
{
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    if (!m_env->IsServerEntry(e) && !(e->flags & (QV_PEERF_SERVER | QV_PEERF_STATIC)))
        return QV_ERR_BUSY;
    QVPeerAddrReq req{};
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* addr = m_req.Get("Addr");
        if (!addr || strlen(addr) >= sizeof(req.addr))
            return QV_ERR_PARAM;
        snprintf(req.addr, sizeof(req.addr), "%s", addr);
        const char* proxy = m_req.Get("Proxy");
        if (!proxy || strlen(proxy) >= sizeof(req.proxy))
            return QV_ERR_PARAM;
        snprintf(req.proxy, sizeof(req.proxy), "%s", proxy);
    } else {
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        if (!memchr(req.addr, 0, sizeof(req.addr)) || !memchr(req.proxy, 0, sizeof(req.proxy)))
            return QV_ERR_PARAM;
    }
    if (!req.addr[0])
        return QV_ERR_PARAM;
    return AddrApply(e, req.addr, req.proxy);
}

// Looks Addr and Proxy up (a short wait each) and sets the address, or
// leaves a resolution record for the timer.
int CQVPeerStatus::AddrApply(QVPeerEntry* e, const char* addrText, const char* proxyText)
{
    const bool server = m_env->IsServerEntry(e);
    if (server)
        snprintf(m_svrAddrText, sizeof(m_svrAddrText), "%s", addrText);
    const uint32_t countdown = server ? kServerCountdown : kResolveSeconds;
    QVNetAddr addr{}, proxy{};
    if (!qvDomainToAddr(addrText, QV_DNS_BOTH, &addr, nullptr, kLookupWaitMs, 0))
        return m_resolve.Add(0, e->object, addrText, proxyText, 0, countdown) ? QV_OK
                                                                              : QV_ERR_SYSTEM;
    if (AddrEmpty(&addr))
        return QV_ERR_PARAM;
    if (proxyText[0] && !qvDomainToAddr(proxyText, QV_DNS_BOTH, &proxy, nullptr, kLookupWaitMs, 0))
        return m_resolve.Add(0, e->object, addrText, proxyText, 0, countdown) ? QV_OK
                                                                              : QV_ERR_SYSTEM;
    m_resolve.Delete(0, e->object, addrText, proxyText);
    return ResoluteSetAddr(e, &addr, &proxy, 1);
}

int CQVPeerStatus::ResoluteSetAddr(QVPeerEntry* e, const QVNetAddr* addr, const QVNetAddr* proxy,
                                   uint32_t success)
{
    if (!success)
        return 11;
    uint32_t holder = m_env->EntryByAddr(addr);
    if (holder != QV_PEER_NONE)
        return holder == m_env->IndexOf(e) ? QV_OK : QV_ERR_EXISTS;
    QVNetAddr main = *addr;
    if (m_env->IsServerEntry(e)) {
        m_nat64 = static_cast<uint32_t>(Nat64Unmap(&main));
        if (m_socket->SetMainAddr(&main, m_nat64) != 1)
            return QV_ERR_SYSTEM;
    }
    return HelperSockAdd(e, &main, proxy);
}

// A new socket to the address for the entry (or the waiting incoming
// socket from there), status 2, and the peer object reported.
int CQVPeerStatus::HelperSockAdd(QVPeerEntry* e, const QVNetAddr* addr, const QVNetAddr* proxy)
{
    m_env->HashRemove(e);
    e->addr = QVNetAddr{};
    if (e->sock != QV_PEER_NONE) {
        m_env->SockDelete(e->sock, e->object);
        e->sock = QV_PEER_NONE;
    }
    uint32_t index = m_env->SockNewByAddr(addr);
    if (index != QV_PEER_NONE) {
        m_env->SockNewPeerMove(index, e);
        m_env->SetStatus(e, QV_PEER_AUTH);
    } else {
        QVNetAddr target = *addr;
        int sock = m_socket->Add(&target, 0, m_env->IndexOf(e) << 16, 1);
        if (sock < 0)
            return QV_ERR_SYSTEM;
        // Without a proxy there is no second address to set: the socket
        // layer answers 0 for "unchanged" once its handshake has started,
        // which is no failure.
        if (!AddrEmpty(proxy) && m_socket->SetPeerAddr(static_cast<uint32_t>(sock), proxy) == 0) {
            m_socket->Delete(static_cast<uint32_t>(sock));
            return QV_ERR_SYSTEM;
        }
        e->sock = static_cast<uint32_t>(sock);
        e->addr = *addr;
        e->connected = 0; // a new socket: not connected until its handshake
        m_env->HashAdd(e);
        m_env->SetStatus(e, QV_PEER_AUTH);
    }
    m_env->ReportSync(e);
    return QV_OK;
}

// ---- request 34 and messages 7 and 8 ----

int CQVPeerStatus::ReqStatus(QVPeerEntry* e, const void* data, uint32_t size)
{
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        uint32_t option = 0;
        m_req.GetUInt("Option", &option); // read, not used
    } else if (qvReqCheckFixed(data, size, 4) != QV_OK) {
        return QV_ERR_PARAM;
    }
    if (!SendStatus(e))
        m_env->PendingSet(e, QV_PEERP_STATUS);
    return QV_OK;
}

int CQVPeerStatus::SendStatus(QVPeerEntry* e)
{
    if (m_env->AtServer() || m_env->ServerEntry() == QV_PEER_NONE || m_env->IsServerEntry(e) ||
        (e->flags & QV_PEERF_STATIC) || !m_env->LoggedIn())
        return 1;
    const uint32_t index = m_env->IndexOf(e);
    char name[QV_PEER_NAME];
    if (!m_env->ObjName(e->object, name)[0]) {
        qvLog(1, "ClassPeer: SendStatus: Get peer name failed. uPrivID=%u, uSock=%u", index,
              e->sock);
        return 1;
    }
    qvDebugOut("CQVClassPeer::SendStatus: uPrivID=%u, PeerName=%s", index, name);
    if (e->statusWaiter) {
        m_proc->WaiterTake(e->statusWaiter, nullptr, nullptr);
        e->statusWaiter = 0;
    }
    uint32_t waiter = m_proc->WaiterAlloc(e->object, kStatusWaitSeconds, QV_PWAIT_STATUS, 0);
    if (!waiter) {
        qvLog(1, "ClassPeer: SendStatus: Alloc waiter failed. uPrivID=%u", index);
        return 0;
    }
    uint8_t msg[16 + kStatusNameMax] = {};
    uint32_t packed = qvStrPack(msg + 16, kStatusNameMax, name);
    // The request goes out on the server object's own multicast, so that it
    // is addressed to the server's self peer once that is known.
    uint32_t svr = m_env->EntryOf(m_env->ServerEntry())->object;
    uint32_t mcast = m_proc->MCastAlloc(svr, QV_PMSG_STATUS, 0, &svr, 1, 0, 3, waiter);
    if (!mcast) {
        qvLog(1, "ClassPeer: SendStatus: MCast alloc failed. uPrivID=%u, Name=%s", index, name);
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        return 0;
    }
    int r = packed ? m_proc->MCastSend(mcast, 0, msg, 16 + packed, svr, 0) : -1;
    m_proc->MCastFree(mcast);
    if (r != 0) {
        qvLog(1, "ClassPeer: SendStatus: MCast send failed. uPrivID=%u, Name=%s", index, name);
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        return 0;
    }
    e->statusWaiter = waiter;
    return 1;
}

void CQVPeerStatus::StatusWaiterExpired(QVPeerEntry* e, uint32_t value)
{
    if (value == kRecheckWaiter && e->status >= QV_PEER_AUTH)
        return; // confirmed or synced meanwhile: nothing to ask
    if (!SendStatus(e))
        m_env->PendingSet(e, QV_PEERP_STATUS);
}

// Links target as reached through agent (flag 0x20000000, status 2).
void CQVPeerStatus::AgentLink(QVPeerEntry* target, QVPeerEntry* agent)
{
    m_proc->ObjSyncReset(target->object);
    if (target->linkAgent.list)
        qvListRemove(target->linkAgent.list, &target->linkAgent);
    target->flags |= QV_PEERF_THROUGH;
    target->agentObject = agent->object;
    m_env->SetStatus(target, QV_PEER_AUTH);
    qvListAppend(&agent->dependents, &target->linkAgent);
    if (agent->status == QV_PEER_SYNCED)
        m_env->ReportSync(target);
}

// The agent string of a status reply. Answers the entry that takes the
// reply's address (null: done), or sets *error.
QVPeerEntry* CQVPeerStatus::StatusReplyAgent(QVPeerEntry* target, const char* agentName,
                                             uint32_t* error)
{
    char name[QV_PEER_NAME];
    if (!agentName[0] || strcmp(agentName, m_env->ObjName(target->object, name)) == 0) {
        *error = 2;
        return nullptr;
    }
    const uint32_t targetObject = target->object;
    uint32_t agentObject = m_proc->ObjGetHandle(agentName);
    const bool existed = agentObject != 0;
    if (!existed)
        agentObject = m_proc->ObjAdd(agentName, QV_CLASS_Peer, 0, QV_PEERF_BYCLASS, nullptr);
    QVPeerEntry* agent = m_env->EntryOfObject(agentObject);
    // Adding the agent may have evicted the target itself.
    if (target->status == QV_PEER_FREE || target->object != targetObject) {
        *error = 0;
        return nullptr;
    }
    if (!agent || (agent->flags & QV_PEERF_AGENTS)) {
        *error = QV_ERR_STATE;
        return nullptr;
    }
    AgentLink(target, agent);
    *error = 0;
    return existed ? nullptr : agent;
}

void CQVPeerStatus::RecvStatusReply(QVPeerEntry* e, const QVSockMsg& msg)
{
    uint32_t kind = 0;
    uint32_t object = m_proc->WaiterTake(msg.param, &kind, nullptr);
    if (!object) {
        qvLog(3, "CQVClassPeer::RecvStatusReply: Has timeout. uPrivID=%u, uParam=%u",
              m_env->IndexOf(e), msg.param);
        return;
    }
    QVPeerEntry* target = m_env->EntryOfObject(object);
    if (!target || kind != QV_PWAIT_STATUS) {
        qvDebugOut("CQVClassPeer::RecvStatusReply: Get PrivStatus invalid. uPrivID=%u, "
                   "uObjStatus=%u",
                   m_env->IndexOf(e), object);
        return;
    }
    if (target->statusWaiter == msg.param)
        target->statusWaiter = 0;
    const uint8_t* data = static_cast<const uint8_t*>(msg.data);
    if (msg.secondId & 1) {
        if (msg.size >= 4)
            PeerOffLine(target, GetU32(data));
        return;
    }
    uint32_t used = 0, len = 0;
    const char* proxyText =
        msg.size >= kStatusReplyMin ? qvStrUnpack(data + 36, msg.size - 36, &used, &len) : nullptr;
    if (!proxyText || strlen(proxyText) >= QV_PEER_NAME) {
        PeerOffLine(target, 2);
        return;
    }
    char proxyCopy[QV_PEER_NAME];
    snprintf(proxyCopy, sizeof(proxyCopy), "%s", proxyText);
    const uint32_t type = GetU32(data + 4);
    QVNetAddr addr{};
    GetWireAddr(data + 16, &addr);
    if (36 + used < msg.size) {
        const char* agentName = qvStrUnpack(data + 36 + used, msg.size - 36 - used, &used, &len);
        uint32_t error = 2;
        QVPeerEntry* next = agentName && strlen(agentName) < QV_PEER_NAME
            ? StatusReplyAgent(target, agentName, &error)
            : nullptr;
        if (error) {
            PeerOffLine(target, error);
            return;
        }
        if (!next)
            return;
        target = next; // the reply's address belongs to the new agent peer
    }
    StatusReplyApply(target, &addr, proxyCopy, type);
}

void CQVPeerStatus::StatusReplyApply(QVPeerEntry* target, const QVNetAddr* addr,
                                     const char* proxyText, uint32_t type)
{
    if (AddrEmpty(addr)) {
        PeerOffLine(target, 2);
        return;
    }
    char name[QV_PEER_NAME], raw[QV_PEER_NAME];
    RawText(addr, raw, sizeof(raw));
    qvLog(3,
          "CQVClassPeer::RecvStatusReply: uPrivStatus=%u, Peer=%u, szObjName=%s, szAddr=%s, "
          "pszProxy=%s",
          m_env->IndexOf(target), target->object, m_env->ObjName(target->object, name), raw,
          proxyText);
    QVNetAddr proxy{};
    if (proxyText[0] &&
        !qvDomainToAddr(proxyText, QV_DNS_BOTH, &proxy, nullptr, kLookupWaitMs, 0)) {
        if (!m_resolve.Add(1, target->object, raw, proxyText, type, kResolveSeconds))
            PeerOffLine(target, 1);
        return;
    }
    m_resolve.Delete(1, target->object, raw, proxyText);
    int r = ResoluteRecvStatusReply(target, addr, &proxy, type, 1);
    if (r)
        PeerOffLine(target, static_cast<uint32_t>(r));
}

int CQVPeerStatus::ResoluteRecvStatusReply(QVPeerEntry* e, const QVNetAddr* addr,
                                           const QVNetAddr* proxy, uint32_t type, uint32_t success)
{
    if (!success)
        return 11;
    if ((e->flags & QV_PEERF_LAN) && e->sock != QV_PEER_NONE) {
        // A LAN peer waits for the server to confirm its announced name;
        // the reply confirms it and the LAN socket and address stay.
        e->type = type;
        e->agentObject = 0;
        m_env->SetStatus(e, QV_PEER_AUTH);
        m_env->BacklogRecvEvent(e);
        if (e->connected)
            m_env->ReportSync(e);
        return QV_OK;
    }
    QVNetAddr priv = *proxy;
    if (m_nat64)
        Nat64Unmap(&priv);
    // Two entries never share one address (and so one socket).
    uint32_t holder = m_env->EntryByAddr(addr);
    if (holder != QV_PEER_NONE && holder != m_env->IndexOf(e))
        return QV_ERR_EXISTS;
    e->agentObject = 0;
    if (e->flags & QV_PEERF_THROUGH) { // reached directly from now on
        e->flags &= ~QV_PEERF_THROUGH;
        if (e->linkAgent.list)
            qvListRemove(e->linkAgent.list, &e->linkAgent);
    }
    uint32_t index = m_env->SockNewByAddr(addr);
    if (index != QV_PEER_NONE) {
        char sockName[QV_PEER_NAME] = {}, name[QV_PEER_NAME];
        uint32_t sock = m_env->SockNewSock(index);
        if (m_socket->GetPeerSockName(sock, sockName, sizeof(sockName)) == 1 && sockName[0]) {
            if (strcmp(sockName, m_env->ObjName(e->object, name)) == 0)
                m_env->SockNewPeerMove(index, e);
            else
                m_env->SockNewDelete(index, 0);
        } else if (AddrEmpty(&e->addr) || qvAddrEqual(&e->addr, addr)) {
            m_env->SockNewPeerMove(index, e);
        } else {
            m_env->SockNewDelete(index, 0);
        }
    }
    if (!AddrEmpty(&e->addr) && !qvAddrEqual(&e->addr, addr) && e->sock != QV_PEER_NONE &&
        (m_socket->SockAddrIs(e->sock, addr) == 1 || m_socket->SockMoveTo(e->sock, addr) == 1)) {
        // The peer's address changed: its connected link follows it (or
        // already did) and keeps its state. A new socket in its place would
        // take the blocks the peer sends again (their acknowledgements
        // were lost) as new ones.
        m_env->HashRemove(e);
        e->addr = *addr;
        m_env->HashAdd(e);
    }
    uint32_t oldSock = QV_PEER_NONE;
    if (!AddrEmpty(&e->addr) && !qvAddrEqual(&e->addr, addr)) {
        oldSock = e->sock;
        e->sock = QV_PEER_NONE;
        m_env->HashRemove(e);
        e->addr = QVNetAddr{};
    } else if (AddrEmpty(&e->addr) && e->sock != QV_PEER_NONE) {
        oldSock = e->sock; // a socket without an address is replaced too
        e->sock = QV_PEER_NONE;
    }
    if (AddrEmpty(&e->addr)) {
        QVNetAddr target = *addr;
        int sock = m_socket->Add(&target, 0, m_env->IndexOf(e) << 16, 1);
        if (sock >= 0 && oldSock != QV_PEER_NONE)
            m_socket->SendMove(oldSock, static_cast<uint32_t>(sock));
        if (oldSock != QV_PEER_NONE)
            m_env->SockDelete(oldSock, e->object);
        if (sock < 0)
            return QV_ERR_SYSTEM;
        qvDebugOut("CQVClassPeer::ResoluteRecvStatusReply: Add sock, uPrivStatus=%u, uSock=%u, "
                   "OldSock=%u",
                   m_env->IndexOf(e), static_cast<uint32_t>(sock), oldSock);
        e->addr = *addr;
        e->sock = static_cast<uint32_t>(sock);
        e->connected = 0;
        m_env->HashAdd(e);
    }
    if (!AddrEmpty(&priv))
        m_socket->SetPeerAddr(e->sock, &priv);
    e->type = type;
    m_env->SetStatus(e, QV_PEER_AUTH);
    m_env->BacklogRecvEvent(e);
    if (e->connected)
        m_env->ReportSync(e);
    return QV_OK;
}

void CQVPeerStatus::PeerOffLine(QVPeerEntry* e, uint32_t error)
{
    if (e->flags & (QV_PEERF_STATIC | QV_PEERF_LAN))
        return;
    char name[QV_PEER_NAME];
    qvDebugOut("CQVClassPeer::PeerOffLine, PeerName=%s, uError=%u", m_env->ObjName(e->object, name),
               error);
    if (error == 11 || error == 12 || error == 14) {
        qvLog(2, "ClassPeer: PeerOffLine, status request failed.");
        return;
    }
    if (e->status >= QV_PEER_AUTH) {
        m_direct->ObjectSyncSet(e->object, 0, e->object);
        m_proc->ObjNotify(e->object, QV_PNOTE_SYNCCHANGED, e->object, 0);
        for (QVListLink* l = e->objects.head; l; l = l->next)
            m_proc->ObjNotify(e->object, QV_PNOTE_SYNCCHANGED,
                              m_direct->ObjectHandleByUnit(qvObjUnitFromAssoc(l)), 0);
        m_direct->GroupPeerObjects(e->object, 0);
        m_env->SetStatus(e, QV_PEER_CREATED);
        // Created again from now: its last sign of life is long past (the
        // server ends a session only after a silence), and counted from
        // there the idle check would delete the object at its next pass,
        // before the script could see the offline state in its peer
        // information (request 38, Through 0xFFFF).
        e->active = m_env->Now();
    }
    e->agentObject = 1;
    PostEventError(e, QV_PREQ_STATUS, error);
    OfflineRecheck(e);
}

// The server knows a user only once his login is done, and its check of
// the password runs beside the other messages: a peer that restarted at
// its address reaches us (its link completes a handshake under its name)
// before its login is, and the status asked for that link comes back
// offline. Nothing asked again while the link stayed up, so the peer stayed
// unconfirmed and its messages waited on the socket for good. While asks
// are left (a link came up and has not given up since) the status is asked
// again after 1, 2, 4, 8 and 16 s, unless another ask is under way or the
// peer reached status 2 meanwhile.
void CQVPeerStatus::OfflineRecheck(QVPeerEntry* e)
{
    if (!e->offlineAsks || e->statusWaiter || m_env->AtServer())
        return;
    const uint32_t delay = 1u << (QV_PEER_OFFLINE_ASKS - e->offlineAsks);
    e->offlineAsks--;
    const uint32_t waiter = m_proc->WaiterAlloc(e->object, delay, QV_PWAIT_STATUS, kRecheckWaiter);
    if (!waiter)
        return;
    e->statusWaiter = waiter; // its expiry asks (StatusWaiterExpired)
    char name[QV_PEER_NAME];
    qvDebugOut("CQVClassPeer::PeerOffLine, link up, ask again in %u s, PeerName=%s", delay,
               m_env->ObjName(e->object, name));
}

// ---- a finished resolution record (CQVPeerResolve) ----

void CQVPeerStatus::ResolveDone(const QVPeerResolveRec& r)
{
    QVPeerEntry* e = m_env->EntryOfObject(r.object);
    if (!e)
        return; // the object is gone or no longer a peer
    const uint32_t success = r.addrDone && r.proxyDone ? 1 : 0;
    if (r.action == 2) {
        SendAddrReport(e, r.addrText, success ? &r.addr : nullptr);
        return;
    }
    qvDebugOut("CQVClassPeer::ResoluteTimerProc: uAction=%u, Addr=%s, Proxy=%s, Sussess=%u",
               r.action, r.addrText, r.proxyText, success);
    if (r.action == 0) {
        int res = ResoluteSetAddr(e, &r.addr, &r.proxy, success);
        if (res)
            PostEventError(e, QV_PREQ_ADDR, static_cast<uint32_t>(res));
    } else if (r.action == 1) {
        int res = ResoluteRecvStatusReply(e, &r.addr, &r.proxy, r.value, success);
        if (res)
            PeerOffLine(e, static_cast<uint32_t>(res));
    }
}

// ---- messages 25 and 26 ----

void CQVPeerStatus::RecvRedirect(QVPeerEntry* e, const QVSockMsg& msg)
{
    const char* domain = static_cast<const char*>(msg.data);
    if (msg.size < kRedirectMin || !memchr(domain, 0, kDomainField))
        return;
    QVNetAddr addr{};
    if (qvDomainToAddr(domain, QV_DNS_BOTH, &addr, nullptr, 0, 1)) {
        m_resolve.Delete(2, e->object, domain, "");
        SendAddrReport(e, domain, &addr);
        return;
    }
    m_resolve.Add(2, e->object, domain, "", 0, kResolveSeconds);
}

int CQVPeerStatus::SendAddrReport(QVPeerEntry* svr, const char* domain, const QVNetAddr* addr)
{
    uint8_t report[kAddrReportSize] = {};
    size_t len = strnlen(domain, kDomainField - 1);
    memcpy(report, domain, len);
    if (addr)
        PutWireAddr(report + kDomainField, addr);
    return m_env->SendViaMCast(svr->object, svr->object, QV_PMSG_ADDRREPORT, 0, 0, report,
                               sizeof(report), 0) == 0
        ? 1
        : 0;
}

// ---- the server's address after a login time-out or an address change ----

void CQVPeerStatus::ServerAddrRefresh()
{
    QVPeerEntry* svr = m_env->EntryOf(m_env->ServerEntry());
    if (!svr || svr->status == QV_PEER_FREE || !m_svrAddrText[0] ||
        !qvDomainFlush(m_svrAddrText, QV_DNS_BOTH))
        return;
    QVPeerAddrReq req{};
    snprintf(req.addr, sizeof(req.addr), "%s", m_svrAddrText);
    ReqAddr(svr, &req, sizeof(req));
}

int CQVPeerStatus::Nat64Detected()
{
    qvDebugOut("CQVClassPeer:SocketNat64Detected, uPrivID=%u", m_env->ServerEntry());
    QVPeerEntry* svr = m_env->EntryOf(m_env->ServerEntry());
    if (!svr || svr->status == QV_PEER_FREE)
        return 0;
    if (m_nat64)
        return 1;
    char raw[QV_PEER_NAME];
    if (qvAddrType(&svr->addr) != QV_ADDR_IPV6) {
        qvDebugOut("CQVClassPeer:SocketNat64Detected, not a ipv6 address. Addr=%s",
                   RawText(&svr->addr, raw, sizeof(raw)));
        return 0;
    }
    // The manager took its prefix from this same address.
    memcpy(m_nat64Prefix, svr->addr.ip, sizeof(m_nat64Prefix));
    m_nat64Learned = 1;
    QVNetAddr addr = svr->addr;
    m_nat64 = static_cast<uint32_t>(Nat64Unmap(&addr));
    if (m_socket->SetMainAddr(&addr, m_nat64) != 1) {
        m_nat64 = 0;
        qvDebugOut("CQVClassPeer:SocketNat64Detected, Set proxy failed");
        qvLog(0, "ClassPeer: SocketNat64Detected, Set proxy failed");
        return 0;
    }
    const QVNetAddr none{};
    if (HelperSockAdd(svr, &addr, &none) == QV_OK)
        return 1;
    qvDebugOut("CQVClassPeer:SocketNat64Detected, Set addr failed");
    qvLog(0, "ClassPeer: SocketNat64Detected, Set addr failed");
    return 0;
}

// ---- peer information ----

void CQVPeerStatus::InfoEvent(QVPeerEntry* e)
{
    if (!(e->flags & QV_PEERF_INFO) || e->status < QV_PEER_AUTH || e->sock == QV_PEER_NONE)
        return;
    uint32_t size = PeerInfo(e, m_env->TextMode());
    if (!size)
        return;
    m_proc->ObjExtRequest(e->object, QV_PEV_INFO, m_env->MsgBuf(), m_env->TextMode() ? 0 : size, 0,
                          e->object, m_env->TextMode() ? 1 : 0);
}

uint32_t CQVPeerStatus::PeerInfo(QVPeerEntry* e, uint32_t textMode)
{
    if (!m_env->MsgBuf())
        return 0;
    QVPeerInfoRecord rec{};
    rec.type = e->type;
    if (e->status >= QV_PEER_AUTH && e->sock != QV_PEER_NONE) {
        // Outputs: kind, main, seen (address 1), tunnel (address 2), second
        // (the private address), address 3 (the remote tunnel end).
        m_socket->GetPeerAddrInfo(e->sock, &rec.through, &rec.addrRmt, &rec.privateRmt,
                                  &rec.tunnelLcl, &rec.proxy, &rec.tunnelRmt);
    } else {
        rec.through = e->agentObject == 1 ? 0xFFFF : 0;
    }
    m_socket->GetSelfAddr(&rec.addrLcl, 2);
    if (!textMode) {
        memcpy(m_env->MsgBuf(), &rec, sizeof(rec));
        return sizeof(rec);
    }
    char t[6][QV_PEER_NAME];
    int n = snprintf(
        reinterpret_cast<char*>(m_env->MsgBuf()), QV_PEER_MSGBUF,
        "(Type){%u}(Through){%u}(Proxy){%s}(AddrLcl){%s}(AddrRmt){%s}"
        "(TunnelLcl){%s}(TunnelRmt){%s}(PrivateRmt){%s}",
        rec.type, rec.through, RawText(&rec.proxy, t[0], QV_PEER_NAME),
        RawText(&rec.addrLcl, t[1], QV_PEER_NAME), RawText(&rec.addrRmt, t[2], QV_PEER_NAME),
        RawText(&rec.tunnelLcl, t[3], QV_PEER_NAME), RawText(&rec.tunnelRmt, t[4], QV_PEER_NAME),
        RawText(&rec.privateRmt, t[5], QV_PEER_NAME));
    return n > 0 ? static_cast<uint32_t>(n) + 1 : 0;
}

// In NAT64 mode the server's Param may name another server by an IPv4
// literal ("Redirect.SvrAddr"), which this node reaches only through the
// NAT64 prefix: the literal is rewritten to the mapped address. Host names
// are left as they are (their lookup gives a reachable address), so only
// literals are converted, without waiting for a lookup.
int CQVPeerStatus::RedirectRewrite(char* param, uint32_t size) const
{
    if (!m_nat64 || !m_nat64Learned || !param[0])
        return 0;
    IQVOMLParser* parser = qvOMLNew();
    IQVString* text = qvStringNew(param);
    int changed = 0;
    const char* addrText = parser && text ? parser->GetContent(text, "Redirect.SvrAddr") : nullptr;
    char copy[QV_PEER_NAME];
    QVNetAddr addr{};
    int lookedUp = 0;
    if (addrText && addrText[0] && strlen(addrText) < sizeof(copy)) {
        memcpy(copy, addrText, strlen(addrText) + 1);
        if (qvDomainToAddr(copy, QV_DNS_BOTH, &addr, &lookedUp, 0, 1) && !lookedUp) {
            Nat64Unmap(&addr);
            char raw[QV_PEER_NAME];
            if (qvAddrType(&addr) == QV_ADDR_IPV4) {
                memcpy(addr.ip, m_nat64Prefix, 8);
                memset(addr.ip + 8, 0, 4);
                if (qvAddrToTextRaw(&addr, raw, sizeof(raw)) &&
                    parser->SetConntent(text, "Redirect.SvrAddr", raw) && text->Length() < size) {
                    memcpy(param, text->Str(), text->Length() + 1);
                    changed = 1;
                }
            }
        }
    }
    if (text)
        text->Delete();
    if (parser)
        parser->Delete();
    return changed;
}
