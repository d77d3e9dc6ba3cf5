#include "CQVRelayServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "CQVRelayTunnel.h"
#include "qvOsRandom.h"
#include "qvOsSocket.h"
#include "qvOsTime.h"
#include "qvResolve.h"
#include "qvSockAddr.h"
#include "qvSockHttpHead.h"

namespace {

uint32_t NowSeconds()
{
    return qvOsTickMs() / 1000;
}

const char* const kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const char* const kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const char* const kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

} // namespace

CQVRelayServer::CQVRelayServer() = default;

CQVRelayServer::~CQVRelayServer()
{
    Close();
}

void CQVRelayServer::SetLog(QVRelayLogFn fn, void* pContext)
{
    m_logFn = fn;
    m_pLogContext = pContext;
}

void CQVRelayServer::Log(int iLevel, const char* pFormat, ...)
{
    if (iLevel > m_config.logLevel)
        return;
    char szText[512];
    va_list args;
    va_start(args, pFormat);
    vsnprintf(szText, sizeof(szText), pFormat, args);
    va_end(args);
    if (m_logFn != nullptr) {
        m_logFn(m_pLogContext, iLevel, szText);
        return;
    }
    QVOsLocalTime now{};
    qvOsLocalTimeNow(now);
    char szTime[32] = "";
    qvOsTimeText(now, szTime, sizeof(szTime));
    fprintf(stderr, "%s: %s\n", szTime, szText);
}

// ---- Life ----

int CQVRelayServer::Open(const QVRelayConfig& config)
{
    Close();
    m_config = config;
    m_dest.SetAllowed(config.allow);
    m_dest.Reload();
    m_uLastSecond = NowSeconds();
    if (!m_stop.Open()) {
        Log(0, "cannot make the stop event, errno=%d", errno);
        return 0;
    }
    for (const QVNetAddr& addr : config.listen) {
        sockaddr_storage sa;
        const socklen_t len = qvSockAddrOf(addr, &sa);
        char szAddr[64];
        qvAddrToText(&addr, szAddr, sizeof(szAddr));
        const int fd = qvOsSocketTcpBind(reinterpret_cast<const sockaddr*>(&sa), len, kBacklog);
        if (fd < 0 || !qvOsSocketSetNonBlocking(fd, true)) {
            Log(0, "cannot listen on %s, errno=%d", szAddr, errno);
            if (fd >= 0)
                qvOsSocketClose(fd);
            Close();
            return 0;
        }
        sockaddr_storage bound{};
        socklen_t boundLen = sizeof(bound);
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
        Listener l{fd, {}};
        qvSockAddrRead(bound, &l.addr);
        m_listen.push_back(l);
        qvAddrToText(&l.addr, szAddr, sizeof(szAddr));
        Log(1, "listening on %s (TCP and HTTP tunnels)", szAddr);
    }
    if (m_listen.empty()) {
        Log(0, "no address to listen on");
        Close();
        return 0;
    }
    return 1;
}

void CQVRelayServer::Close()
{
    m_tunnels.clear();
    m_uTunnels.store(0);
    for (auto& it : m_conns)
        qvOsSocketClose(it.first);
    m_conns.clear();
    m_sources.clear();
    m_bAcceptPaused = false;
    for (const Listener& l : m_listen)
        qvOsSocketClose(l.fd);
    m_listen.clear();
    m_stop.Close();
}

void CQVRelayServer::Stop()
{
    m_stop.Raise();
}

int CQVRelayServer::ListenAddr(uint32_t i, QVNetAddr* pAddr) const
{
    if (pAddr == nullptr || i >= m_listen.size())
        return 0;
    *pAddr = m_listen[i].addr;
    return 1;
}

int CQVRelayServer::Run()
{
    for (;;) {
        if (!RunOnce(1000))
            return m_stop.Raised() ? 1 : 0;
    }
}

// ---- One round ----

int CQVRelayServer::RunOnce(int iTimeoutMs)
{
    if (m_stop.Raised())
        return 0;
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    fds.push_back(pollfd{m_stop.Fd(), POLLIN, 0});
    slots.push_back(Slot{kSlotStop, m_stop.Fd(), 0, 0});
    if (m_bAcceptPaused && static_cast<int32_t>(qvOsTickMs() - m_uAcceptResumeMs) >= 0)
        m_bAcceptPaused = false;
    for (const Listener& l : m_listen) {
        if (m_bAcceptPaused)
            break;
        fds.push_back(pollfd{l.fd, POLLIN, 0});
        slots.push_back(Slot{kSlotListen, l.fd, 0, 0});
    }
    for (auto& it : m_conns) {
        CQVRelayConn* c = it.second.get();
        short ev = POLLIN;
        if (!c->out.Empty())
            ev |= POLLOUT;
        fds.push_back(pollfd{c->fd, ev, 0});
        slots.push_back(Slot{kSlotConn, c->fd, 0, 0});
    }
    for (auto& it : m_tunnels) {
        for (uint32_t k = 0; k < 2; ++k) {
            if (it.second->Udp(k) >= 0) {
                fds.push_back(pollfd{it.second->Udp(k), POLLIN, 0});
                slots.push_back(Slot{kSlotUdp, it.second->Udp(k), it.first, k});
            }
        }
    }
    const int n = qvOsPoll(fds.data(), fds.size(), PollTimeout(iTimeoutMs));
    if (n < 0) {
        Log(0, "poll failed, errno=%d", errno);
        return 0;
    }
    // Sockets close only in Sweep, so no descriptor of this round's set is
    // reused by one accepted during the round.
    for (size_t i = 0; i < fds.size() && n > 0; ++i) {
        const short re = fds[i].revents;
        if (re == 0)
            continue;
        const Slot& s = slots[i];
        if (s.kind == kSlotStop) {
            return 0;
        } else if (s.kind == kSlotListen) {
            Accept(s.fd);
        } else if (s.kind == kSlotConn) {
            auto it = m_conns.find(s.fd);
            if (it == m_conns.end() || it->second->dead)
                continue;
            if (re & (POLLOUT | POLLERR | POLLHUP))
                ConnWritable(it->second.get());
            if (!it->second->dead && (re & (POLLIN | POLLERR | POLLHUP)))
                ConnReadable(it->second.get());
        } else {
            CQVRelayTunnel* t = TunnelOf(s.tunnel);
            if (t != nullptr && !t->UdpReadable(s.kindIndex, kRoundDatagrams))
                CloseTunnel(t, "write to the client failed");
        }
    }
    const uint32_t uNow = NowSeconds();
    if (uNow != m_uLastSecond) {
        m_uLastSecond = uNow;
        ExpireHeads(uNow);
        ExpireIdle(uNow);
        if (uNow % 60 == 0)
            m_dest.Reload(); // cards and their broadcast addresses may change
    }
    Sweep();
    return m_stop.Raised() ? 0 : 1;
}

int CQVRelayServer::PollTimeout(int iTimeoutMs) const
{
    if (!m_bAcceptPaused)
        return iTimeoutMs;
    const int32_t iLeft = static_cast<int32_t>(m_uAcceptResumeMs - qvOsTickMs());
    const int iPause = iLeft < 0 ? 0 : iLeft;
    return iTimeoutMs < 0 || iPause < iTimeoutMs ? iPause : iTimeoutMs;
}

void CQVRelayServer::Accept(int fdListen)
{
    for (uint32_t i = 0; i < kAcceptRound; ++i) {
        sockaddr_storage sa{};
        socklen_t len = sizeof(sa);
        const int fd =
            accept4(fdListen, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            if (errno == ECONNABORTED)
                continue;
            // Out of descriptors (or memory): the queue stays readable, so
            // polling it again at once would spin. Wait for a descriptor
            // to be freed, a second at most.
            Shortage("accept failed, accepting paused for up to 1 s", errno);
            m_bAcceptPaused = true;
            m_uAcceptResumeMs = qvOsTickMs() + kAcceptPauseMs;
            return;
        }
        QVNetAddr peer{};
        qvSockAddrRead(sa, &peer);
        if (!Admit(peer)) {
            qvOsSocketClose(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto conn = std::make_unique<CQVRelayConn>(fd, m_config.queueLimit, NowSeconds());
        conn->peer = peer;
        m_conns[fd] = std::move(conn);
    }
}

bool CQVRelayServer::Admit(const QVNetAddr& peer)
{
    SourceUse& use = m_sources[qvSourceKeyOf(peer)];
    if (use.conns < 2 * m_config.perAddress) {
        ++use.conns;
        return true;
    }
    uint32_t uSkipped = 0;
    if (m_limitGate.Due(qvOsTickMs(), &uSkipped)) {
        char szPeer[64];
        qvAddrToText(&peer, szPeer, sizeof(szPeer));
        Log(1,
            "refused a connection from %s: %u connections from its address (%u more refusals "
            "since the last line)",
            szPeer, use.conns, uSkipped);
    }
    return false;
}

void CQVRelayServer::Release(const QVSourceKey& key, uint32_t uConns, uint32_t uTunnels)
{
    auto it = m_sources.find(key);
    if (it == m_sources.end())
        return;
    it->second.conns -= uConns <= it->second.conns ? uConns : it->second.conns;
    it->second.tunnels -= uTunnels <= it->second.tunnels ? uTunnels : it->second.tunnels;
    if (it->second.conns == 0 && it->second.tunnels == 0)
        m_sources.erase(it);
}

void CQVRelayServer::Shortage(const char* pWhat, int iError)
{
    uint32_t uSkipped = 0;
    if (!m_shortageGate.Due(qvOsTickMs(), &uSkipped))
        return;
    const bool bOut = iError == EMFILE || iError == ENFILE;
    Log(0, "%s, errno=%d%s (%u more since the last line)", pWhat, iError,
        bOut ? ", out of descriptors" : "", uSkipped);
}

void CQVRelayServer::ConnWritable(CQVRelayConn* pConn)
{
    const int r = pConn->out.Flush(pConn->fd);
    if (r == CQVSockOutQueue::kError) {
        if (pConn->tunnel != 0 && TunnelOf(pConn->tunnel) != nullptr)
            CloseTunnel(TunnelOf(pConn->tunnel), "send to the client failed");
        pConn->dead = true;
    } else if (r == CQVSockOutQueue::kDone && pConn->role == CQVRelayConn::kReject) {
        pConn->dead = true;
    }
}

void CQVRelayServer::ConnReadable(CQVRelayConn* pConn)
{
    uint8_t buf[8192];
    uint32_t uRead = 0;
    bool bClosed = false;
    while (uRead < kRoundBytes) {
        const ssize_t n = recv(pConn->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            bClosed = true;
            break;
        }
        if (n < 0)
            break;
        uRead += static_cast<uint32_t>(n);
        // A GET connection carries nothing from the client; a refused one
        // only waits for its answer to leave.
        if (pConn->role == CQVRelayConn::kGet || pConn->role == CQVRelayConn::kReject)
            continue;
        pConn->in.insert(pConn->in.end(), buf, buf + n);
        if (pConn->role == CQVRelayConn::kSniff)
            Sniff(pConn);
        if (pConn->role == CQVRelayConn::kHead)
            HttpHead(pConn);
        if (pConn->dead)
            return;
        if (pConn->role == CQVRelayConn::kFrames || pConn->role == CQVRelayConn::kPost) {
            CQVRelayTunnel* t = TunnelOf(pConn->tunnel);
            const char* pWhy = "";
            if (t == nullptr) {
                pConn->dead = true;
                return;
            }
            if (!t->TakeFrames(&pWhy)) {
                CloseTunnel(t, pWhy);
                return;
            }
        }
    }
    if (bClosed) {
        CQVRelayTunnel* t = TunnelOf(pConn->tunnel);
        if (t != nullptr)
            CloseTunnel(t, "the client closed a connection");
        pConn->dead = true;
    }
}

// ---- Forms ----

void CQVRelayServer::Sniff(CQVRelayConn* pConn)
{
    if (pConn->in.empty())
        return;
    // A frame starts with its length (at most 2048, so the first byte is at
    // most 8); an HTTP request starts with a method name.
    if (pConn->in[0] >= 'A') {
        pConn->role = CQVRelayConn::kHead;
        return;
    }
    CQVRelayTunnel* t = NewTunnel(pConn, "TCP");
    if (t == nullptr) {
        pConn->dead = true;
        return;
    }
    pConn->role = CQVRelayConn::kFrames;
    t->pUp = pConn;
}

void CQVRelayServer::HttpHead(CQVRelayConn* pConn)
{
    const char* pData = reinterpret_cast<const char*>(pConn->in.data());
    const uint32_t uLen = static_cast<uint32_t>(pConn->in.size());
    const uint32_t uHead = qvHttpHeadEnd(pData, uLen);
    if (uHead == 0) {
        if (uLen > kHeadMax)
            Reject(pConn, kBadRequest, "HTTP head too long");
        return;
    }
    char szCookie[QV_HTTP_LINE_MAX];
    const bool bCookie =
        qvHttpHeadLine(pData, uHead, QV_HTTP_COOKIE, 1, szCookie, sizeof(szCookie)) != 0;
    if (uLen >= 4 && memcmp(pData, "GET ", 4) == 0) {
        HttpGet(pConn, uHead);
    } else if (uLen >= 5 && memcmp(pData, "POST ", 5) == 0) {
        if (!bCookie)
            Reject(pConn, kForbidden, "POST without a cookie");
        else
            HttpPost(pConn, szCookie, uHead);
    } else {
        Reject(pConn, kBadRequest, "not a tunnel request");
    }
}

void CQVRelayServer::HttpGet(CQVRelayConn* pConn, uint32_t)
{
    // Whatever follows the GET head is not looked at (Content-Length:0).
    pConn->in.clear();
    if (const char* pFull = TunnelRoom(pConn)) {
        Reject(pConn, kBusy, pFull);
        return;
    }
    CQVRelayTunnel* t = NewTunnel(pConn, "HTTP");
    if (t == nullptr) {
        pConn->dead = true;
        return;
    }
    pConn->role = CQVRelayConn::kGet;
    char szHead[256];
    const int n = snprintf(szHead, sizeof(szHead),
                           "HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\n"
                           "Cache-Control:no-cache\r\nConnection:close\r\n%s%u/%u\r\n\r\n",
                           QV_HTTP_COOKIE, t->Id(), t->Secret());
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(szHead) ||
        pConn->out.Write(pConn->fd, szHead, static_cast<uint32_t>(n)) != CQVSockOutQueue::kDone)
        CloseTunnel(t, "GET answer failed");
}

void CQVRelayServer::HttpPost(CQVRelayConn* pConn, const char* pCookie, uint32_t uHead)
{
    uint32_t uId = 0;
    uint32_t uSecret = 0;
    CQVRelayTunnel* t = nullptr;
    if (qvHttpCookieParse(pCookie, &uId, &uSecret))
        t = TunnelOf(uId);
    if (t == nullptr || t->Secret() != uSecret || t->pUp != nullptr || t->dead) {
        Reject(pConn, kForbidden, "POST with an unknown cookie");
        return;
    }
    pConn->role = CQVRelayConn::kPost;
    pConn->tunnel = t->Id();
    t->pUp = pConn;
    // The body is the client's frame stream.
    pConn->in.erase(pConn->in.begin(), pConn->in.begin() + uHead);
    char szPeer[64];
    qvAddrToText(&pConn->peer, szPeer, sizeof(szPeer));
    Log(1, "tunnel %u: POST joined from %s", t->Id(), szPeer);
}

void CQVRelayServer::Reject(CQVRelayConn* pConn, const char* pAnswer, const char* pWhy)
{
    char szPeer[64];
    qvAddrToText(&pConn->peer, szPeer, sizeof(szPeer));
    Log(1, "refused a connection from %s: %s", szPeer, pWhy);
    pConn->in.clear();
    pConn->role = CQVRelayConn::kReject;
    const int r = pConn->out.Write(pConn->fd, pAnswer, static_cast<uint32_t>(strlen(pAnswer)));
    if (r != CQVSockOutQueue::kDone || pConn->out.Empty())
        pConn->dead = true;
}

// ---- Tunnels ----

CQVRelayTunnel* CQVRelayServer::NewTunnel(CQVRelayConn* pDown, const char* pForm)
{
    char szPeer[64];
    qvAddrToText(&pDown->peer, szPeer, sizeof(szPeer));
    if (const char* pFull = TunnelRoom(pDown)) {
        uint32_t uSkipped = 0;
        if (m_limitGate.Due(qvOsTickMs(), &uSkipped))
            Log(0, "refused a %s tunnel from %s: %s (%u more refusals since the last line)", pForm,
                szPeer, pFull, uSkipped);
        return nullptr;
    }
    uint32_t uId = m_uNextId;
    while (uId == 0 || m_tunnels.count(uId) != 0)
        ++uId;
    m_uNextId = uId + 1;
    auto t = std::make_unique<CQVRelayTunnel>(this, uId, qvOsRandom32(), NowSeconds());
    t->pDown = pDown;
    t->source = qvSourceKeyOf(pDown->peer);
    ++m_sources[t->source].tunnels;
    pDown->tunnel = uId;
    CQVRelayTunnel* p = t.get();
    m_tunnels[uId] = std::move(t);
    m_uTunnels.store(static_cast<uint32_t>(m_tunnels.size()));
    Log(1, "tunnel %u: opened (%s) from %s", uId, pForm, szPeer);
    return p;
}

const char* CQVRelayServer::TunnelRoom(const CQVRelayConn* pConn) const
{
    if (m_tunnels.size() >= m_config.maxTunnels)
        return "too many tunnels";
    auto it = m_sources.find(qvSourceKeyOf(pConn->peer));
    if (it != m_sources.end() && it->second.tunnels >= m_config.perAddress)
        return "too many tunnels from its address";
    return nullptr;
}

const char* CQVRelayServer::Refusal(const QVNetAddr& dest, uint32_t uKind) const
{
    const char* pWhy = m_dest.Refusal(dest, uKind);
    if (pWhy == nullptr || uKind > 1)
        return pWhy;
    // One of this relay's own tunnels, at the address it reported.
    auto it = m_udpPorts[uKind].find(dest.port);
    if (it == m_udpPorts[uKind].end())
        return pWhy;
    auto t = m_tunnels.find(it->second);
    QVNetAddr own{};
    if (t != m_tunnels.end() && !t->second->dead && t->second->Reported(uKind, &own) &&
        memcmp(own.ip, dest.ip, sizeof(own.ip)) == 0)
        return nullptr;
    return pWhy;
}

void CQVRelayServer::UdpOpened(uint32_t uKind, uint16_t uPort, uint32_t uTunnel)
{
    if (uKind <= 1)
        m_udpPorts[uKind][uPort] = uTunnel;
}

void CQVRelayServer::UdpClosed(uint32_t uKind, uint16_t uPort)
{
    if (uKind <= 1)
        m_udpPorts[uKind].erase(uPort);
}

CQVRelayTunnel* CQVRelayServer::TunnelOf(uint32_t uId)
{
    auto it = m_tunnels.find(uId);
    return it == m_tunnels.end() || it->second->dead ? nullptr : it->second.get();
}

void CQVRelayServer::CloseTunnel(CQVRelayTunnel* pTunnel, const char* pWhy)
{
    if (pTunnel == nullptr || pTunnel->dead)
        return;
    pTunnel->dead = true;
    if (pTunnel->pDown != nullptr)
        pTunnel->pDown->dead = true;
    if (pTunnel->pUp != nullptr)
        pTunnel->pUp->dead = true;
    Log(1, "tunnel %u: closed: %s", pTunnel->Id(), pWhy);
}

void CQVRelayServer::ExpireHeads(uint32_t uNow)
{
    for (auto& it : m_conns) {
        CQVRelayConn* c = it.second.get();
        if (c->dead || uNow - c->since < m_config.headSeconds)
            continue;
        if (c->role == CQVRelayConn::kSniff || c->role == CQVRelayConn::kHead ||
            c->role == CQVRelayConn::kReject) {
            c->dead = true;
        } else if (c->role == CQVRelayConn::kGet) {
            CQVRelayTunnel* t = TunnelOf(c->tunnel);
            if (t != nullptr && t->pUp == nullptr)
                CloseTunnel(t, "no POST joined the GET");
        }
    }
}

void CQVRelayServer::ExpireIdle(uint32_t uNow)
{
    for (auto& it : m_tunnels) {
        CQVRelayTunnel* t = it.second.get();
        if (t->dead || uNow - t->LastActive() < m_config.idleSeconds)
            continue;
        char szWhy[64];
        snprintf(szWhy, sizeof(szWhy), "nothing carried for %u s", m_config.idleSeconds);
        CloseTunnel(t, szWhy);
    }
}

void CQVRelayServer::Sweep()
{
    bool bFreed = false;
    for (auto it = m_tunnels.begin(); it != m_tunnels.end();) {
        if (it->second->dead) {
            Release(it->second->source, 0, 1);
            it = m_tunnels.erase(it);
            bFreed = true;
        } else {
            ++it;
        }
    }
    m_uTunnels.store(static_cast<uint32_t>(m_tunnels.size()));
    for (auto it = m_conns.begin(); it != m_conns.end();) {
        if (it->second->dead) {
            Release(qvSourceKeyOf(it->second->peer), 1, 0);
            qvOsSocketClose(it->first);
            it = m_conns.erase(it);
            bFreed = true;
        } else {
            ++it;
        }
    }
    // Descriptors were freed: accepting may go on.
    if (bFreed)
        m_bAcceptPaused = false;
}
