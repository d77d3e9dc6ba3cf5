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

int CQVSocketProc::OnData(uint32_t addrType, const QVNetAddr* src, QVDrivBuf* buf,
                          uint32_t interval)
{
    if (!m_bRunning.load() || !m_bRecv.load() || src == nullptr || !qvDrivBufValid(buf))
        return 0;
    QVDrivBuf view = *buf;
    QVNetAddr from = *src;
    const uint8_t* bytes = qvDrivBufBytes(&view);
    if (view.length < 2 || bytes[1] >= QV_PKT_DRIVER)
        return 0;
    if (bytes[1] == QV_PKT_RELAY) {
        // Relayed: the prefix names the sender; the inner datagram is
        // handled as if it had come from there.
        if (!qvRelayPrefixPop(&view, &from))
            return 0;
        bytes = qvDrivBufBytes(&view);
        if (view.length < 2 || bytes[1] >= QV_PKT_DRIVER)
            return 0;
    }
    if (bytes[1] >= QV_PKT_RELAY) {
        RxFlush(); // what came before it reaches the socket layer first
        CQVAutoLock lock(m_lock);
        if (m_bRunning.load()) {
            NoteArrival(addrType);
            CtrlProc(addrType, from, bytes, view.length);
        }
        return 0;
    }
    const uint32_t lan = addrType == QV_ADDRTYPE_LAN ? 1 : 0;
    uint32_t sockId = 0;
    bool pass = false;
    int gate = 0;
    {
        CQVAutoLock lock(m_lock);
        if (!m_bRunning.load())
            return 0;
        NoteArrival(addrType);
        Peer* p = FindPeer(from);
        pass = Allowed(p, addrType);
        if (p != nullptr) {
            const uint32_t now = Now();
            p->uStallStart = 0;
            p->uLastRecv = now;
            if (lan)
                p->uLan = 1;
            else if (pass && !m_bServer)
                Promote(*p, addrType, from);
            if (interval != 0 && now - p->uLastGate >= interval) {
                p->uLastGate = now;
                gate = 1;
            }
            sockId = p->uSockId;
        } else if (!m_bServer) {
            CacheAdd(addrType, from, from, 0);
        }
    }
    // The socket layer takes its own lock: never with m_lock held.
    if ((pass || lan) && m_pSink != nullptr && !RxAdd(from, bytes, view.length, sockId, lan))
        m_pSink->SockEventData(&from, bytes, view.length, sockId, lan);
    return gate;
}

// A transport packet is the socket layer's to judge; relayed, control and
// driver datagrams keep their places.
int CQVSocketProc::OnDataOrder(const uint8_t* data, uint32_t len)
{
    if (data == nullptr || len < 2 || data[1] >= QV_PKT_RELAY || m_pSink == nullptr)
        return QV_DGRAM_KEEP;
    return m_pSink->DatagramOrder(data, len);
}

void CQVSocketProc::ReadBatch(uint32_t open)
{
    if (open == 0) {
        RxFlush();
        t_pRxOpen = nullptr;
        return;
    }
    if (m_pRxBytes == nullptr)
        m_pRxBytes = new (std::nothrow) uint8_t[kRxBatch * kRxSlot];
    if (m_pRxBytes != nullptr)
        t_pRxOpen = this;
}

bool CQVSocketProc::RxAdd(const QVNetAddr& src, const uint8_t* data, uint32_t len, uint32_t sockId,
                          uint32_t lan)
{
    if (t_pRxOpen != this)
        return false;
    if (len > kRxSlot || m_uRx == kRxBatch)
        RxFlush(); // in order: the held ones first
    if (len > kRxSlot)
        return false;
    uint8_t* p = m_pRxBytes + static_cast<size_t>(m_uRx) * kRxSlot;
    memcpy(p, data, len);
    m_rx[m_uRx++] = QVSockDatagram{src, p, len, sockId, lan};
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
bool CQVSocketProc::Allowed(const Peer* peer, uint32_t addrType) const
{
    if (m_bServer || addrType == QV_ADDRTYPE_LAN)
        return true;
    const uint32_t m = m_main.conn.uCur;
    const uint32_t sel = peer != nullptr ? peer->conn.uSel : QV_SOCKSEL_ANY;
    if (m == QV_ADDRTYPE_UDP4 || m == QV_ADDRTYPE_UDP6) {
        if (sel == QV_SOCKSEL_UDP)
            return addrType == QV_ADDRTYPE_UDP4 || addrType == QV_ADDRTYPE_UDP6;
        if (sel == QV_SOCKSEL_TCP)
            return qvAddrTypeIsTcp(addrType);
        return addrType < kTypes;
    }
    if (qvAddrTypeIsTcp(m))
        return addrType == m;
    return false;
}

// A packet from a peer without an address type, or over a direct UDP path
// while it runs over a relay of that family, answers with a direct connect
// request (at most one a second, so a stream of packets does not become a
// stream of requests).
void CQVSocketProc::Promote(Peer& peer, uint32_t addrType, const QVNetAddr& src)
{
    const uint32_t c = peer.conn.uCur;
    const bool noType = c == kNone;
    const bool up4 = addrType == QV_ADDRTYPE_UDP4 &&
        (c == QV_ADDRTYPE_TCP4_RELAY4 || c == QV_ADDRTYPE_TCP6_RELAY4);
    const bool up6 = addrType == QV_ADDRTYPE_UDP6 &&
        (c == QV_ADDRTYPE_TCP4_RELAY6 || c == QV_ADDRTYPE_TCP6_RELAY6);
    if (!noType && !up4 && !up6)
        return;
    const uint32_t now = Now();
    if (peer.bFastSent && peer.uLastFast == now)
        return;
    peer.bFastSent = true;
    peer.uLastFast = now;
    SockConnectFast(addrType, peer.main, src, 0);
}

// ---- recent-sender cache ----

// Records are kept in the order they were made: the walk drops the old ones
// from the front.
void CQVSocketProc::CacheWalk()
{
    const uint32_t now = Now();
    while (!m_cache.empty() && now - m_cache.front().uSec > kCacheSeconds)
        m_cache.pop_front();
}

void CQVSocketProc::CacheAdd(uint32_t addrType, const QVNetAddr& main, const QVNetAddr& from,
                             uint32_t flags)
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
    m_cache.push_back(Sender{Now(), addrType, flags, main, from});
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
