// Forward nodes in the UDP over IPv4 driver: the dispatch of the kinds 0xA0
// to 0xA7 to the node role, the server's pool and the peer's slots (logic in
// CQVUDP4FwdNode, CQVUDP4FwdPool, CQVUDP4FwdPeer), route 8 of Send, the
// per-second steps and the driver's side of IQVUDP4FwdEnv.
//
// Sender checks: the server's reply (0xA1), confirm (0xA4) and a notify
// (0xA2) are taken only from the server's address; the server passes a
// notify on only from the peer it names and only to one of its clients.
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "CQVSocketUDP4.h"
#include "qvDebug.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kFwdBufSize = 2048;
constexpr uint32_t kServiceBit = 0x08; // flag word: the server offers forward nodes
constexpr uint32_t kPortFresh = 119;   // a port entry silent longer is stale

} // namespace

// ---- Life cycle ----

int CQVSocketUDP4::FwdInit()
{
    m_fwdNode.Clear();
    m_fwdPool.Clear();
    m_bFwdReplied = 0;
    if (m_uServer)
        return 1;
    m_pFwdSend = new (std::nothrow) uint8_t[kFwdBufSize];
    if (m_pFwdSend == nullptr) {
        qvDebugOut("CQVSocketUDP4::Initialize, Alloc send forward buffer failed");
        return 0;
    }
    m_pFwdRecv = new (std::nothrow) uint8_t[kFwdBufSize];
    if (m_pFwdRecv == nullptr) {
        qvDebugOut("CQVSocketUDP4::Initialize, Alloc recv forward buffer failed");
        return 0;
    }
    return 1;
}

void CQVSocketUDP4::FwdClean()
{
    m_fwdNode.Clear();
    m_fwdPool.Clear();
    delete[] m_pFwdSend;
    m_pFwdSend = nullptr;
    delete[] m_pFwdRecv;
    m_pFwdRecv = nullptr;
}

// ---- IQVUDP4FwdEnv ----

void CQVSocketUDP4::FwdSend(const uint8_t* p, uint32_t uLen, const QVNetAddr4& to)
{
    if (uLen != 0 && qvAddr4Complete(to))
        SockSend64(p, uLen, to);
}

int CQVSocketUDP4::FwdHole(const QVNetAddr4& main, QVUDP4FwdHoleRef* pRef)
{
    Hole* pHole = m_holeTab.Find(main);
    if (pHole == nullptr)
        return 0;
    *pRef = FwdRef(*pHole);
    return 1;
}

// ---- Dispatch ----

void CQVSocketUDP4::ActFwd(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, bool bFromServer)
{
    QVUDP4Fwd m{};
    if (!qvUDP4FwdRead(p, uLen, &m))
        return;
    if (m_uServer) {
        CQVAutoLock guard(m_lock);
        if (m.kind == QV_UDP4_FWD_REQUEST)
            ActFwdRequest(p, m, src);
        else if (m.kind == QV_UDP4_FWD_REPORT)
            ActFwdReport(m, src);
        else if (m.kind == QV_UDP4_FWD_NOTIFY)
            ActFwdNotifyRelay(p, m, src);
        return;
    }
    if (m.kind == QV_UDP4_FWD_DATA) {
        ActFwdPeerData(p, uLen, src);
        return;
    }
    int bNew = 0;
    {
        CQVAutoLock guard(m_lock);
        const bool bUse = m_fwdSet.use.load() != 0;
        const bool bToNode = qvAddr4Equal(m.a12, m_addrPub);
        switch (m.kind) {
        case QV_UDP4_FWD_REPLY:
            if (bFromServer)
                m_fwdPeer.OnReply(m);
            break;
        case QV_UDP4_FWD_CONFIRM:
            if (bFromServer)
                m_fwdNode.OnConfirm(m);
            break;
        case QV_UDP4_FWD_NOTIFY:
            if (bFromServer && bUse && bToNode)
                m_fwdPeer.OnNotify(m);
            break;
        case QV_UDP4_FWD_ACTIVE:
            if (bToNode)
                m_fwdNode.OnActive(p, uLen, src);
            else if (bUse)
                bNew = m_fwdPeer.OnActive(m, src);
            break;
        case QV_UDP4_FWD_REJECT:
            m_fwdPeer.OnReject(m, src);
            break;
        default:
            break;
        }
    }
    if (bNew) {
        QVNetAddr peer = qvAddr4ToAddr(m.a4);
        peer.extra = 0;
        m_pProc->OnConnect(QV_ADDRTYPE_UDP4, &peer, 1);
    }
}

void CQVSocketUDP4::ActFwdPeerData(uint8_t* p, uint32_t uLen, const QVNetAddr4& src)
{
    uint32_t n = 0;
    QVNetAddr4 from{};
    {
        CQVAutoLock guard(m_lock);
        if (qvAddr4Equal(qvAddr4Read(p + 12), m_addrPub)) {
            m_fwdNode.OnData(p, uLen, src);
            return;
        }
        if (m_pFwdRecv == nullptr)
            return;
        n = m_fwdPeer.OnData(p, uLen, src, m_pFwdRecv, kFwdBufSize, &from);
    }
    // The receive buffer is the select thread's own: delivered unlocked.
    if (n > kMinDatagram && m_pFwdRecv[1] < QV_UDP4_DATA)
        DeliverTransport(m_pFwdRecv, n, from, nullptr);
}

// ---- Server ----

void CQVSocketUDP4::ActFwdRequest(uint8_t* p, const QVUDP4Fwd& m, const QVNetAddr4& src)
{
    const bool bService = (m_uFlagWord & kServiceBit) != 0;
    QVNetAddr4 req = m.a4;
    QVNetAddr4 dst = m.a12;
    req.extra = dst.extra = 0;
    QVNetAddr4 node{};
    if (bService && qvAddr4Equal(req, src))
        node = m_fwdPool.Choose(req, dst, m.word, m.a20, m_uTick.load());
    p[1] = QV_UDP4_FWD_REPLY;
    qvAddr4Write(p + 20, node);
    SockSend64(p, QV_UDP4_FWD_REQ_SIZE, src);
    if (bService) {
        qvLog(1,
              "SocketUDP4::ActFwdRequest, uCookie=%u, AddrDst=%u.%u.%u.%u:%u, "
              "AddrSrc=%u.%u.%u.%u:%u, AddrFwd=%u.%u.%u.%u:%u",
              m.word, QV_ADDR4_ARGS(dst), QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(node));
    }
}

void CQVSocketUDP4::ActFwdReport(const QVUDP4Fwd& m, const QVNetAddr4& src)
{
    const bool bService = (m_uFlagWord & kServiceBit) != 0;
    const uint32_t uStatus = m.word;
    uint32_t uResult = 0;
    QVNetAddr4 side0{};
    QVNetAddr4 side1{};
    if (bService && uStatus <= 3 && m_server.FwdReport(src, uStatus == 1 || uStatus == 3)) {
        m_fwdPool.Report(src.ip, src.port, uStatus, m_uTick.load(), &side0, &side1);
        uResult = 1;
    }
    QVUDP4Fwd a{};
    a.kind = QV_UDP4_FWD_CONFIRM;
    a.a4 = side0;
    a.a12 = side1;
    a.word = uResult;
    uint8_t buf[QV_UDP4_FWD_CONFIRM_SIZE];
    SockSend64(buf, qvUDP4FwdWrite(a, buf, sizeof(buf)), src);
    if (bService) {
        qvLog(1,
              "SocketUDP4::ActFwdReport, uStatus=%u, uResult=%u, Addr=%u.%u.%u.%u:%u, "
              "AddrSrc=%u.%u.%u.%u:%u, AddrDst=%u.%u.%u.%u:%u",
              uStatus, uResult, QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(side0), QV_ADDR4_ARGS(side1));
    }
}

void CQVSocketUDP4::ActFwdNotifyRelay(const uint8_t* p, const QVUDP4Fwd& m, const QVNetAddr4& src)
{
    if (!(m_uFlagWord & kServiceBit))
        return;
    // Passed on only for the peer it claims to come from and only to a
    // client: else anyone could hand any client a node and key of its own.
    QVNetAddr4 dst = m.a12;
    dst.extra = 0;
    if (!qvAddr4Equal(m.a4, src) || !m_server.IsClient(dst)) {
        qvDebugOut("SocketUDP4::ActFwdNotify, not passed on. AddrSrc=%u.%u.%u.%u:%u, "
                   "AddrDst=%u.%u.%u.%u:%u",
                   QV_ADDR4_ARGS(src), QV_ADDR4_ARGS(dst));
        return;
    }
    SockSend64(p, QV_UDP4_FWD_NOTIFY_SIZE, dst);
}

uint16_t CQVSocketUDP4::FwdCapablePort(uint32_t uIp)
{
    // Reads the port list without expiring it: the pool may be walking its
    // lists while it asks.
    return m_server.FwdCapablePort(uIp, m_fwdPool.Port(uIp), kPortFresh);
}

// ---- Peer side: slots for the hole routes, route 8 ----

uint32_t CQVSocketUDP4::HoleFwdAdd(Hole* pHole, uint32_t uIndex, uint32_t bRequest)
{
    if (pHole == nullptr || m_uServer || !m_fwdSet.use.load())
        return QV_UDP4_FWD_NONE;
    return m_fwdPeer.Add(FwdRef(*pHole), uIndex, bRequest != 0);
}

void CQVSocketUDP4::HoleFwdDelete(Hole* pHole, uint32_t uIndex)
{
    if (pHole != nullptr)
        m_fwdPeer.Delete(FwdRef(*pHole), uIndex);
}

void CQVSocketUDP4::HoleFwdAsk(Hole* pHole)
{
    HoleFwdAdd(pHole, 0, 1);
}

void CQVSocketUDP4::HoleFwdDrop(Hole* pHole)
{
    HoleFwdDelete(pHole, QV_UDP4_FWD_SLOTS);
}

void CQVSocketUDP4::HoleFwdFree(Hole* pHole)
{
    HoleFwdDelete(pHole, QV_UDP4_FWD_SLOTS);
}

bool CQVSocketUDP4::HoleFwdActive(Hole* pHole)
{
    return pHole != nullptr && m_fwdSet.use.load() != 0 && CQVUDP4FwdPeer::HasActive(pHole->fwd);
}

int CQVSocketUDP4::HoleFwdSend(const QVNetAddr4& dst, QVDrivBuf* pBuf)
{
    CQVAutoLock guard(m_lock);
    const uint8_t* pData = qvDrivBufBytes(pBuf);
    const uint32_t uLen = pBuf->length;
    Hole* pHole = m_holeTab.Find(dst);
    if (pHole == nullptr || m_pFwdSend == nullptr || uLen > kFwdBufSize - QV_UDP4_FWD_DATA_HEAD)
        return -1;
    QVNetAddr4 node{};
    uint8_t key[QV_UDP4_FWD_KEY];
    if (!m_fwdPeer.Choose(FwdRef(*pHole), &node, key))
        return -1;
    QVUDP4Fwd m{};
    m.kind = QV_UDP4_FWD_DATA;
    m.a4 = pHole->main;
    m.a12 = node;
    qvUDP4FwdWrite(m, m_pFwdSend, kFwdBufSize);
    qvRC4(pData, m_pFwdSend + QV_UDP4_FWD_DATA_HEAD, uLen, key, QV_UDP4_FWD_KEY);
    memset(key, 0, sizeof(key));
    const int n = SockSend64(m_pFwdSend, uLen + QV_UDP4_FWD_DATA_HEAD, node);
    return n > static_cast<int>(QV_UDP4_FWD_DATA_HEAD) ? n - static_cast<int>(QV_UDP4_FWD_DATA_HEAD)
                                                       : n;
}

// ---- Node role ----

void CQVSocketUDP4::FwdTraffic(int iSent)
{
    if (iSent > 0) {
        CQVAutoLock guard(m_lock);
        m_fwdNode.AddTraffic(static_cast<uint32_t>(iSent));
    }
}

void CQVSocketUDP4::FwdNodeOffer(bool bNow)
{
    CQVAutoLock guard(m_lock);
    if (!bNow && m_bFwdReplied)
        return;
    m_bFwdReplied = 1;
    if (m_fwdNode.Status() != CQVUDP4FwdNode::kActive)
        m_fwdNode.SetStatus(CQVUDP4FwdNode::kCandidate);
}

void CQVSocketUDP4::FwdClientStep()
{
    CQVAutoLock guard(m_lock);
    for (Hole& hole : m_holeTab) {
        if (hole.fwd.state != QV_FWD_BLOCK_NONE)
            m_fwdPeer.Step(FwdRef(hole));
    }
    m_fwdNode.Step();
}

// ---- Inspection ----

uint32_t CQVSocketUDP4::FwdNodeStatus()
{
    CQVAutoLock guard(m_lock);
    return m_fwdNode.Status();
}

QVNetAddr4 CQVSocketUDP4::FwdNodeSide(int i)
{
    CQVAutoLock guard(m_lock);
    return m_fwdNode.Side(i != 0 ? 1 : 0);
}

uint32_t CQVSocketUDP4::FwdNodeForwarded(int i)
{
    CQVAutoLock guard(m_lock);
    return m_fwdNode.Forwarded(i != 0 ? 1 : 0);
}

int CQVSocketUDP4::FwdHoleView(const QVNetAddr4& main, QVUDP4HoleFwd* pOut)
{
    CQVAutoLock guard(m_lock);
    const Hole* pHole = m_holeTab.Find(main);
    if (pHole == nullptr || pOut == nullptr)
        return 0;
    *pOut = pHole->fwd;
    return 1;
}

uint32_t CQVSocketUDP4::FwdPoolStatus(uint32_t uIp)
{
    CQVAutoLock guard(m_lock);
    return m_fwdPool.StatusOf(uIp);
}
