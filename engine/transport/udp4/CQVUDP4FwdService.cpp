// The forward-node service (CQVUDP4FwdService.h): the handlers of the kinds
// 0xA0 to 0xA7, the holes' slots, route 8 and the node role's steps, under
// the driver's main lock.
#include "CQVUDP4FwdService.h"

#include <cstring>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvSockDriv.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kPortFresh = 119; // a port entry silent longer is stale

} // namespace

// The pool's function captures this and reads the server table when the pool asks, not during
// construction. The captured pointer also ties the pool to this very object.
CQVUDP4FwdService::CQVUDP4FwdService(IQVUDP4FwdServiceEnv* env, CQVUDP4HoleTable* tab,
                                     CQVUDP4ServerTable* server)
    : m_pEnv(env),
      m_pTab(tab),
      m_pServer(server),
      m_node(env),
      m_peer(env),
      m_pool([this](uint32_t ip) { return CapablePort(ip); })
{
}

CQVUDP4FwdService::~CQVUDP4FwdService()
{
    delete[] m_pSend;
    delete[] m_pRecv;
}

// ---- Life cycle ----

int CQVUDP4FwdService::Init()
{
    // Buffers of an earlier Init are not released here, so Clean has to come between two Inits.
    // When the second allocation fails, the first buffer stays until Clean or the destructor frees
    // it.
    m_node.Clear();
    m_pool.Clear();
    m_bReplied = 0;
    // A server gets no buffers; the null pointers make Send answer -1 and PeerData skip
    // decryption.
    if (m_pEnv->FwdIsServer())
        return 1;
    m_pSend = new (std::nothrow) uint8_t[kBufSize];
    if (m_pSend == nullptr) {
        qvDebugOut("CQVSocketUDP4::Initialize, Alloc send forward buffer failed");
        return 0;
    }
    m_pRecv = new (std::nothrow) uint8_t[kBufSize];
    if (m_pRecv == nullptr) {
        qvDebugOut("CQVSocketUDP4::Initialize, Alloc recv forward buffer failed");
        return 0;
    }
    return 1;
}

void CQVUDP4FwdService::Clean()
{
    m_node.Clear();
    m_pool.Clear();
    delete[] m_pSend;
    m_pSend = nullptr;
    delete[] m_pRecv;
    m_pRecv = nullptr;
}

// ---- Client datagrams ----

int CQVUDP4FwdService::OnClientMsg(uint8_t* p, uint32_t len, const QVUDP4Fwd& m,
                                   const QVNetAddr4& src, bool fromServer)
{
    int created = 0;
    const bool use = m_pEnv->FwdUse();
    // The second address of the message decides the role: our own public address there means we
    // are addressed as the node, or as the receiver of a notify.
    const bool toNode = qvAddr4Equal(m.a12, m_pEnv->FwdAddrPub());
    switch (m.kind) {
    case QV_UDP4_FWD_REPLY:
        if (fromServer)
            m_peer.OnReply(m);
        break;
    case QV_UDP4_FWD_CONFIRM:
        if (fromServer)
            m_node.OnConfirm(m);
        break;
    case QV_UDP4_FWD_NOTIFY:
        if (fromServer && use && toNode)
            m_peer.OnNotify(m);
        break;
    case QV_UDP4_FWD_ACTIVE:
        // The node role gets the raw datagram and does not depend on FwdUse: that setting governs
        // using other nodes, not forwarding for them.
        if (toNode)
            m_node.OnActive(p, len, src);
        else if (use)
            created = m_peer.OnActive(m, src);
        break;
    case QV_UDP4_FWD_REJECT:
        m_peer.OnReject(m, src);
        break;
    default:
        break;
    }
    return created;
}

uint8_t* CQVUDP4FwdService::PeerData(uint8_t* p, uint32_t uLen, const QVNetAddr4& src,
                                     uint32_t* len, QVNetAddr4* from)
{
    *len = 0;
    // Byte 12 holds the node's address, written by Send as a12. When it is ours, the packet is for
    // the node role and nothing goes to our own socket layer.
    if (qvAddr4Equal(qvAddr4Read(p + 12), m_pEnv->FwdAddrPub())) {
        m_node.OnData(p, uLen, src);
        return nullptr;
    }
    if (m_pRecv == nullptr)
        return nullptr;
    *len = m_peer.OnData(p, uLen, src, m_pRecv, kBufSize, from);
    // The buffer is answered even when the packet was not taken; *len is 0 then, so the caller has
    // to go by the length. The next 0xA6 overwrites the content.
    return m_pRecv;
}

// ---- Server ----

void CQVUDP4FwdService::OnServerMsg(uint8_t* p, const QVUDP4Fwd& m, const QVNetAddr4& src)
{
    if (m.kind == QV_UDP4_FWD_REQUEST)
        ActRequest(p, m, src);
    else if (m.kind == QV_UDP4_FWD_REPORT)
        ActReport(m, src);
    else if (m.kind == QV_UDP4_FWD_NOTIFY)
        ActNotifyRelay(p, m, src);
}

void CQVUDP4FwdService::ActRequest(uint8_t* p, const QVUDP4Fwd& m, const QVNetAddr4& src)
{
    const bool service = m_pEnv->FwdServiceOn();
    QVNetAddr4 req = m.a4;
    QVNetAddr4 dst = m.a12;
    req.extra = dst.extra = 0;
    QVNetAddr4 node{};
    // A request that names another requester than its source gets no node, and neither does one
    // that arrives while the service is off. Both are still answered, with a zero node address.
    if (service && qvAddr4Equal(req, src))
        node = m_pool.Choose(req, dst, m.word, m.a20, m_pEnv->FwdSeconds());
    // The reply is built in the request's own buffer: the kind and the node change, while the
    // addresses and the cookie go back as they came. The buffer must therefore hold
    // QV_UDP4_FWD_REQ_SIZE bytes.
    p[1] = QV_UDP4_FWD_REPLY;
    qvAddr4Write(p + 20, node);
    m_pEnv->FwdSendNow(p, QV_UDP4_FWD_REQ_SIZE, src);
    if (service) {
        qvLog(1,
              "SocketUDP4::ActFwdRequest, uCookie=%u, AddrDst=%u.%u.%u.%u:%u, "
              "AddrSrc=%u.%u.%u.%u:%u, AddrFwd=%u.%u.%u.%u:%u",
              m.word, QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(node));
    }
}

void CQVUDP4FwdService::ActReport(const QVUDP4Fwd& m, const QVNetAddr4& src)
{
    const bool service = m_pEnv->FwdServiceOn();
    const uint32_t status = m.word;
    uint32_t result = 0;
    QVNetAddr4 side0{};
    QVNetAddr4 side1{};
    // The range check has to come before the pool: Report handles 0, 1 and 2 by value and takes
    // anything else as 3, so a status of 4 would confirm an assignment. A report the server table
    // refuses leaves the pool unchanged.
    if (service && status <= 3 && m_pServer->FwdReport(src, status == 1 || status == 3)) {
        m_pool.Report(src.ip, src.port, status, m_pEnv->FwdSeconds(), &side0, &side1);
        result = 1;
    }
    // A refused report is confirmed too, with result 0 and two zero addresses. An accepted one
    // carries a pair only for status 3.
    QVUDP4Fwd a{};
    a.kind = QV_UDP4_FWD_CONFIRM;
    a.a4 = side0;
    a.a12 = side1;
    a.word = result;
    uint8_t buf[QV_UDP4_FWD_CONFIRM_SIZE];
    m_pEnv->FwdSendNow(buf, qvUDP4FwdWrite(a, buf, sizeof(buf)), src);
    if (service) {
        qvLog(1,
              "SocketUDP4::ActFwdReport, uStatus=%u, uResult=%u, Addr=%u.%u.%u.%u:%u, "
              "AddrSrc=%u.%u.%u.%u:%u, AddrDst=%u.%u.%u.%u:%u",
              status, result, QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(side0), QV_ADDR4_ARGS(side1));
    }
}

void CQVUDP4FwdService::ActNotifyRelay(const uint8_t* p, const QVUDP4Fwd& m, const QVNetAddr4& src)
{
    if (!m_pEnv->FwdServiceOn())
        return;
    // Passed on only for the peer it claims to come from and only to a
    // client: else anyone could hand any client a node and key of its own.
    QVNetAddr4 dst = m.a12;
    dst.extra = 0;
    if (!qvAddr4Equal(m.a4, src) || !m_pServer->IsClient(dst)) {
        qvDebugOut("SocketUDP4::ActFwdNotify, not passed on. AddrSrc=%u.%u.%u.%u:%u, "
                   "AddrDst=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(dst));
        return;
    }
    // The notify goes on unchanged, so the receiver reads the slot's key and node just as the
    // sender wrote them.
    m_pEnv->FwdSendNow(p, QV_UDP4_FWD_NOTIFY_SIZE, dst);
}

// Runs inside the pool's Choose, for a node that has an entry; Port then gives the port of its
// last report or assignment.
uint16_t CQVUDP4FwdService::CapablePort(uint32_t ip)
{
    // Reads the port list without expiring it: the pool may be walking its
    // lists while it asks.
    return m_pServer->FwdCapablePort(ip, m_pool.Port(ip), kPortFresh);
}

// ---- Peer side: slots for the hole routes, route 8 ----

uint32_t CQVUDP4FwdService::HoleAdd(Hole* hole, uint32_t index, uint32_t request)
{
    if (hole == nullptr || m_pEnv->FwdIsServer() || !m_pEnv->FwdUse())
        return QV_UDP4_FWD_NONE;
    return m_peer.Add(Ref(*hole), index, request != 0);
}

void CQVUDP4FwdService::HoleDelete(Hole* hole, uint32_t index)
{
    // FwdUse is not asked here, so slots can still be dropped after the setting was turned off.
    if (hole != nullptr)
        m_peer.Delete(Ref(*hole), index);
}

bool CQVUDP4FwdService::HoleActive(Hole* hole)
{
    return hole != nullptr && m_pEnv->FwdUse() && CQVUDP4FwdPeer::HasActive(hole->fwd);
}

int CQVUDP4FwdService::Send(const QVNetAddr4& dst, QVDrivBuf* buf)
{
    const uint8_t* data = qvDrivBufBytes(buf);
    const uint32_t len = buf->length;
    Hole* hole = m_pTab->Find(dst);
    // The length is checked before Choose, because Choose counts a datagram as sent; a packet that
    // never leaves would lower the slot's measured delivery rate.
    if (hole == nullptr || m_pSend == nullptr || len > kBufSize - QV_UDP4_FWD_DATA_HEAD)
        return -1;
    QVNetAddr4 node{};
    uint8_t key[QV_UDP4_FWD_KEY];
    if (!m_peer.Choose(Ref(*hole), &node, key))
        return -1;
    QVUDP4Fwd m{};
    m.kind = QV_UDP4_FWD_DATA;
    // a4 names the final receiver and a12 the node, which is also where the datagram is sent. The
    // receiving side tells the two roles apart by a12.
    m.a4 = hole->main;
    m.a12 = node;
    qvUDP4FwdWrite(m, m_pSend, kBufSize);
    // Encrypts from the caller's buffer straight behind the head, so the caller's packet stays
    // unchanged and can go out by another route.
    qvRC4(data, m_pSend + QV_UDP4_FWD_DATA_HEAD, len, key, QV_UDP4_FWD_KEY);
    memset(key, 0, sizeof(key));
    const int n = m_pEnv->FwdSendNow(m_pSend, len + QV_UDP4_FWD_DATA_HEAD, node);
    // The caller counts its own bytes: a packet of 100 bytes sent whole answers 100, not 100 plus
    // the head. Results of 0 and -1 pass through.
    return n > static_cast<int>(QV_UDP4_FWD_DATA_HEAD) ? n - static_cast<int>(QV_UDP4_FWD_DATA_HEAD)
                                                       : n;
}

// ---- Node role ----

void CQVUDP4FwdService::Traffic(int sent)
{
    // Failed sends must stay out: -1 cast to unsigned would add 4294967295 bytes of traffic.
    if (sent > 0)
        m_node.AddTraffic(static_cast<uint32_t>(sent));
}

void CQVUDP4FwdService::NodeOffer(bool now)
{
    // Without now, only the first call since Init gets through; with now, the offer is made again
    // each time.
    if (!now && m_bReplied)
        return;
    m_bReplied = 1;
    // An active node keeps its status, so a repeated offer does not interrupt a running
    // assignment.
    if (m_node.Status() != CQVUDP4FwdNode::kActive)
        m_node.SetStatus(CQVUDP4FwdNode::kCandidate);
}

void CQVUDP4FwdService::ClientStep()
{
    for (Hole& hole : *m_pTab) {
        if (hole.fwd.state != QV_FWD_BLOCK_NONE)
            m_peer.Step(Ref(hole));
    }
    m_node.Step();
}
