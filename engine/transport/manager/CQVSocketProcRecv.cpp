// Datagrams in: routing of what the drivers receive (relay prefixes,
// control messages, transport packets), the arrivals allowed for a peer,
// moving a relayed peer to a direct path, and the recent-sender cache. The
// send path is in CQVSocketProcSend.cpp.
#include "CQVSocketProc.h"

#include <cstring>
#include <new>

#include "qvDebug.h"

namespace {

// The manager whose batch of received datagrams is open on this thread.
thread_local const void* t_pRxOpen = nullptr;

} // namespace

// ---- receiving ----

int CQVSocketProc::OnData(uint32_t uAddrType, const QVNetAddr* pSrc, QVDrivBuf* pBuf,
                          uint32_t uInterval)
{
    if (!m_bRunning.load() || !m_bRecv.load() || pSrc == nullptr || !qvDrivBufValid(pBuf))
        return 0;
    QVDrivBuf view = *pBuf;
    QVNetAddr from = *pSrc;
    const uint8_t* pBytes = qvDrivBufBytes(&view);
    if (view.length < 2 || pBytes[1] >= QV_PKT_DRIVER)
        return 0;
    if (pBytes[1] == QV_PKT_RELAY) {
        // Relayed: the prefix names the sender; the inner datagram is
        // handled as if it had come from there.
        if (!qvRelayPrefixPop(&view, &from))
            return 0;
        pBytes = qvDrivBufBytes(&view);
        if (view.length < 2 || pBytes[1] >= QV_PKT_DRIVER)
            return 0;
    }
    if (pBytes[1] >= QV_PKT_RELAY) {
        RxFlush(); // what came before it reaches the socket layer first
        CQVAutoLock lock(m_lock);
        if (m_bRunning.load()) {
            NoteArrival(uAddrType);
            CtrlProc(uAddrType, from, pBytes, view.length);
        }
        return 0;
    }
    const uint32_t uLan = uAddrType == QV_ADDRTYPE_LAN ? 1 : 0;
    uint32_t uSockId = 0;
    bool bPass = false;
    int iGate = 0;
    {
        CQVAutoLock lock(m_lock);
        if (!m_bRunning.load())
            return 0;
        NoteArrival(uAddrType);
        Peer* p = FindPeer(from);
        bPass = Allowed(p, uAddrType);
        if (p != nullptr) {
            const uint32_t uNow = Now();
            p->uStallStart = 0;
            p->uLastRecv = uNow;
            if (uLan)
                p->uLan = 1;
            else if (bPass && !m_bServer)
                Promote(*p, uAddrType, from);
            if (uInterval != 0 && uNow - p->uLastGate >= uInterval) {
                p->uLastGate = uNow;
                iGate = 1;
            }
            uSockId = p->uSockId;
        } else if (!m_bServer) {
            CacheAdd(uAddrType, from, from, 0);
        }
    }
    // The socket layer takes its own lock: never with m_lock held.
    if ((bPass || uLan) && m_pSink != nullptr && !RxAdd(from, pBytes, view.length, uSockId, uLan))
        m_pSink->SockEventData(&from, pBytes, view.length, uSockId, uLan);
    return iGate;
}

void CQVSocketProc::ReadBatch(uint32_t uOpen)
{
    if (uOpen == 0) {
        RxFlush();
        t_pRxOpen = nullptr;
        return;
    }
    if (m_pRxBytes == nullptr)
        m_pRxBytes = new (std::nothrow) uint8_t[kRxBatch * kRxSlot];
    if (m_pRxBytes != nullptr)
        t_pRxOpen = this;
}

bool CQVSocketProc::RxAdd(const QVNetAddr& src, const uint8_t* pData, uint32_t uLen,
                          uint32_t uSockId, uint32_t uLan)
{
    if (t_pRxOpen != this)
        return false;
    if (uLen > kRxSlot || m_uRx == kRxBatch)
        RxFlush(); // in order: the held ones first
    if (uLen > kRxSlot)
        return false;
    uint8_t* p = m_pRxBytes + static_cast<size_t>(m_uRx) * kRxSlot;
    memcpy(p, pData, uLen);
    m_rx[m_uRx++] = QVSockDatagram{src, p, uLen, uSockId, uLan};
    return true;
}

void CQVSocketProc::RxFlush()
{
    if (t_pRxOpen != this || m_uRx == 0)
        return;
    if (m_pSink != nullptr)
        m_pSink->SockEventDataBatch(m_rx, m_uRx);
    m_uRx = 0;
}

// By the peer's driver selection and the main connection's type m: with m
// a UDP type, selection 0 takes any arrival, 1 the UDP types, 2 the TCP
// types; with m a TCP type only m; with no main type nothing (LAN arrivals
// pass anyway). An unknown sender counts as selection 0.
bool CQVSocketProc::Allowed(const Peer* pPeer, uint32_t uAddrType) const
{
    if (m_bServer || uAddrType == QV_ADDRTYPE_LAN)
        return true;
    const uint32_t m = m_main.conn.uCur;
    const uint32_t uSel = pPeer != nullptr ? pPeer->conn.uSel : QV_SOCKSEL_ANY;
    if (m == QV_ADDRTYPE_UDP4 || m == QV_ADDRTYPE_UDP6) {
        if (uSel == QV_SOCKSEL_UDP)
            return uAddrType == QV_ADDRTYPE_UDP4 || uAddrType == QV_ADDRTYPE_UDP6;
        if (uSel == QV_SOCKSEL_TCP)
            return qvAddrTypeIsTcp(uAddrType);
        return uAddrType < kTypes;
    }
    if (qvAddrTypeIsTcp(m))
        return uAddrType == m;
    return false;
}

// A packet from a peer without an address type, or over a direct UDP path
// while it runs over a relay of that family, answers with a direct connect
// request (at most one a second, so a stream of packets does not become a
// stream of requests).
void CQVSocketProc::Promote(Peer& peer, uint32_t uAddrType, const QVNetAddr& src)
{
    const uint32_t c = peer.conn.uCur;
    const bool bNoType = c == kNone;
    const bool bUp4 = uAddrType == QV_ADDRTYPE_UDP4 &&
        (c == QV_ADDRTYPE_TCP4_RELAY4 || c == QV_ADDRTYPE_TCP6_RELAY4);
    const bool bUp6 = uAddrType == QV_ADDRTYPE_UDP6 &&
        (c == QV_ADDRTYPE_TCP4_RELAY6 || c == QV_ADDRTYPE_TCP6_RELAY6);
    if (!bNoType && !bUp4 && !bUp6)
        return;
    const uint32_t uNow = Now();
    if (peer.bFastSent && peer.uLastFast == uNow)
        return;
    peer.bFastSent = true;
    peer.uLastFast = uNow;
    SockConnectFast(uAddrType, peer.main, src, 0);
}

// ---- recent-sender cache ----

// Records are kept in the order they were made: the walk drops the old ones
// from the front.
void CQVSocketProc::CacheWalk()
{
    const uint32_t uNow = Now();
    while (!m_cache.empty() && uNow - m_cache.front().uSec > kCacheSeconds)
        m_cache.pop_front();
}

void CQVSocketProc::CacheAdd(uint32_t uAddrType, const QVNetAddr& main, const QVNetAddr& from,
                             uint32_t uFlags)
{
    CacheWalk();
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if (qvAddrEqual(&it->main, &main)) {
            m_cache.erase(it);
            break;
        }
    }
    if (m_cache.size() >= kCacheMax)
        m_cache.pop_front();
    m_cache.push_back(Sender{Now(), uAddrType, uFlags, main, from});
}

const CQVSocketProc::Sender* CQVSocketProc::CacheFind(const QVNetAddr& main)
{
    CacheWalk();
    for (auto it = m_cache.rbegin(); it != m_cache.rend(); ++it) {
        if (qvAddrEqual(&it->main, &main))
            return &*it;
    }
    return nullptr;
}
