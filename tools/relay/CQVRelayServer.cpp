/*
 * Runs a single-threaded poll loop that carries relay frames between client connections and the
 * tunnels' UDP sockets. Each round gathers the descriptors, dispatches their events, does the
 * once-per-second expiry and ends in Sweep. A new connection starts undecided: its first byte
 * makes it a frame stream or an HTTP head, and the head turns it into a GET, a POST or a refusal.
 * Handlers and expiry just set dead flags, and sockets and objects go later in Sweep or Close, so
 * pointers held during a round stay valid. Open must succeed before Run or RunOnce.
 */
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

// Drops the remainder, so ticks 1000 and 1999 both give 1, and an age taken from two of these
// values can be off by almost a second.
uint32_t NowSeconds()
{
    return qvOsTickMs() / 1000;
}

// These answers are complete as they stand: no body is announced, so Reject can send the text by
// its strlen and then end the connection.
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

void CQVRelayServer::SetLog(QVRelayLogFn fn, void* context)
{
    // Both fields are written without a lock, so set the sink before another thread starts Run.
    // The context is handed back to fn unchanged.
    m_logFn = fn;
    m_pLogContext = context;
}

void CQVRelayServer::Log(int level, const char* fmt, ...)
{
    if (level > m_config.logLevel)
        return;
    // vsnprintf cuts a longer line to 511 characters and its terminator.
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (m_logFn != nullptr) {
        m_logFn(m_pLogContext, level, text);
        return;
    }
    QVOsLocalTime now{};
    qvOsLocalTimeNow(now);
    char time[32] = "";
    qvOsTimeText(now, time, sizeof(time));
    fprintf(stderr, "%s: %s\n", time, text);
}

// ---- Life ----

int CQVRelayServer::Open(const QVRelayConfig& config)
{
    // A second Open first drops the tunnels, connections and listeners of the one before. The
    // configuration is copied, so later changes to the caller's struct have no effect here.
    Close();
    m_config = config;
    // With the defaults, perAddress 64 and perAllocation 0, the second limit becomes 4 * 64 = 256.
    m_sources.SetLimits(config.perAddress,
                        config.perAllocation != 0 ? config.perAllocation
                                                  : kAllocationShare * config.perAddress);
    m_dest.SetAllowed(config.allow);
    m_dest.SetOwn(config.public4, config.public6);
    m_dest.SetOwnServices(config.allowOwn);
    // Watched before the first read, so that no change falls between.
    if (!m_dest.WatchOpen())
        Log(0, "cannot watch the host's addresses, errno=%d: they are read every minute only",
            errno);
    m_dest.Reload();
    m_uLastSecond = NowSeconds();
    if (!m_stop.Open()) {
        Log(0, "cannot make the stop event, errno=%d", errno);
        return 0;
    }
    // One address that cannot be bound fails the whole Open, and Close then also drops the
    // listeners bound before it. After a success, m_listen therefore has the same order and length
    // as config.listen.
    for (const QVNetAddr& addr : config.listen) {
        sockaddr_storage sa;
        const socklen_t len = qvSockAddrOf(addr, &sa);
        char szAddr[64];
        qvAddrToText(&addr, szAddr, sizeof(szAddr));
        const int fd = qvOsSocketTcpBind(reinterpret_cast<const sockaddr*>(&sa), len, kBacklog);
        if (fd < 0 || !qvOsSocketSetNonBlocking(fd, true)) {
            Log(0, "cannot listen on %s, errno=%d", szAddr, errno);
            // The descriptor is valid here when binding worked but the switch to non-blocking
            // failed. It is not in m_listen yet, so Close would miss it.
            if (fd >= 0)
                qvOsSocketClose(fd);
            Close();
            return 0;
        }
        // Reads the address back from the socket, because a configured port 0 is replaced by one
        // the system picks. The log line and ListenAddr report this bound address.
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
    // Tunnels hold plain pointers to their connections, so they are destroyed while those
    // connections still exist.
    m_tunnels.clear();
    m_uTunnels.store(0);
    // The map key is the descriptor. The sockets are closed through it here, as in Sweep, before
    // the connection objects are dropped.
    for (auto& it : m_conns)
        qvOsSocketClose(it.first);
    m_conns.clear();
    m_sources.Clear();
    m_bAcceptPaused = false;
    for (const Listener& l : m_listen)
        qvOsSocketClose(l.fd);
    m_listen.clear();
    m_dest.WatchClose();
    m_stop.Close();
}

void CQVRelayServer::Stop()
{
    // Raising the event makes its descriptor readable, which ends a poll in progress. Nothing is
    // freed by this: Close still has to run on the server's thread.
    m_stop.Raise();
}

int CQVRelayServer::ListenAddr(uint32_t i, QVNetAddr* addr) const
{
    if (addr == nullptr || i >= m_listen.size())
        return 0;
    *addr = m_listen[i].addr;
    return 1;
}

int CQVRelayServer::Run()
{
    // The 1000 ms limit keeps the expiry work going on a server without traffic. RunOnce returns 0
    // for a stop as well as for a failed poll, and the stop event tells the two apart.
    for (;;) {
        if (!RunOnce(1000))
            return m_stop.Raised() ? 1 : 0;
    }
}

// ---- One round ----

int CQVRelayServer::RunOnce(int timeoutMs)
{
    if (m_stop.Raised())
        return 0;
    // Entry i of fds and entry i of slots describe the same socket, so the two must be extended
    // together. Both are rebuilt each round, as connections, tunnels and pending output change in
    // between.
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    fds.push_back(pollfd{m_stop.Fd(), POLLIN, 0});
    slots.push_back(Slot{kSlotStop, m_stop.Fd(), 0, 0});
    // Before any tunnel's slot: an address the host gained is refused from
    // the round that hears of it on, before that round's datagrams leave.
    if (m_dest.WatchFd() >= 0) {
        fds.push_back(pollfd{m_dest.WatchFd(), POLLIN, 0});
        slots.push_back(Slot{kSlotWatch, m_dest.WatchFd(), 0, 0});
    }
    // The signed difference survives a wrap of the 32-bit tick count. With the resume time at 5
    // and the tick at 4294967290, it is -11, so the pause goes on.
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
        // POLLIN is asked for in each role, since reading is also how a client's close is noticed.
        // POLLOUT is added just while output is queued: an idle socket is nearly always writable
        // and would make poll return at once.
        short ev = POLLIN;
        if (!c->out.Empty())
            ev |= POLLOUT;
        fds.push_back(pollfd{c->fd, ev, 0});
        slots.push_back(Slot{kSlotConn, c->fd, 0, 0});
    }
    // The slot keeps the tunnel's id rather than a pointer, so the lookup after poll yields null
    // when an earlier event of the round has closed the tunnel.
    for (auto& it : m_tunnels) {
        for (uint32_t k = 0; k < 2; ++k) {
            if (it.second->Udp(k) >= 0) {
                fds.push_back(pollfd{it.second->Udp(k), POLLIN, 0});
                slots.push_back(Slot{kSlotUdp, it.second->Udp(k), it.first, k});
            }
        }
    }
    const int n = qvOsPoll(fds.data(), fds.size(), PollTimeout(timeoutMs));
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
        // The stop event sits in slot 0, so it is seen before any other handler of the round runs.
        if (s.kind == kSlotStop) {
            return 0;
        } else if (s.kind == kSlotWatch) {
            m_dest.WatchReadable();
        } else if (s.kind == kSlotListen) {
            Accept(s.fd);
        } else if (s.kind == kSlotConn) {
            auto it = m_conns.find(s.fd);
            // An earlier slot of this round may have closed the tunnel and marked this connection
            // dead with it.
            if (it == m_conns.end() || it->second->dead)
                continue;
            // An error or hang-up goes to both handlers, because either the flush or the recv may
            // be the call that meets it. Reading is skipped once the write side has marked the
            // connection dead.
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
    // Taken after the handlers on purpose. A connection accepted in this round may carry a start
    // time one second later than the round's beginning, and the unsigned age 100 - 101 would be
    // 4294967295 and expire it at once.
    const uint32_t now = NowSeconds();
    if (now != m_uLastSecond) {
        m_uLastSecond = now;
        ExpireHeads(now);
        ExpireIdle(now);
        if (now % 60 == 0)
            m_dest.Reload(); // in case a notice of the watch was lost
    }
    Sweep();
    return m_stop.Raised() ? 0 : 1;
}

// Shortens the wait so that a pause in accepting ends on time: with 300 ms left, both 1000 and -1
// (no limit) become 300, while a caller's 100 stays 100. A resume time already passed gives 0.
int CQVRelayServer::PollTimeout(int timeoutMs) const
{
    if (!m_bAcceptPaused)
        return timeoutMs;
    const int32_t left = static_cast<int32_t>(m_uAcceptResumeMs - qvOsTickMs());
    const int pause = left < 0 ? 0 : left;
    return timeoutMs < 0 || pause < timeoutMs ? pause : timeoutMs;
}

void CQVRelayServer::Accept(int fdListen)
{
    // Connections beyond this round's share stay in the kernel's queue, and the listener is simply
    // reported readable again in the next round.
    for (uint32_t i = 0; i < kAcceptRound; ++i) {
        sockaddr_storage sa{};
        socklen_t len = sizeof(sa);
        const int fd =
            accept4(fdListen, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            // That client left before it was accepted; the next one in the queue may be fine.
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
        // A refused socket does not enter m_conns, so it is closed right here and Sweep releases
        // no share for it.
        if (!Admit(peer)) {
            qvOsSocketClose(fd);
            continue;
        }
        const int one = 1;
        // Without this, small frames could be held back until earlier data is acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // The time passed here starts the headSeconds limit that ExpireHeads applies. It counts
        // from the accept, so a client sending its head slowly gains no extra time.
        auto conn = std::make_unique<CQVRelayConn>(fd, m_config.queueLimit, NowSeconds());
        conn->peer = peer;
        // The key cannot still belong to an older connection, because Sweep closes a descriptor
        // and erases its entry together.
        m_conns[fd] = std::move(conn);
    }
}

// Refusals share m_limitGate with those of NewTunnel, so a line about one kind can hold back the
// next line about the other. The skipped count covers both.
bool CQVRelayServer::Admit(const QVNetAddr& peer)
{
    uint32_t held = 0;
    if (m_sources.AdmitConn(peer, &held))
        return true;
    uint32_t skipped = 0;
    if (m_limitGate.Due(qvOsTickMs(), &skipped)) {
        char szPeer[64];
        qvAddrToText(&peer, szPeer, sizeof(szPeer));
        Log(1,
            "refused a connection from %s: %u connections from its address or address block "
            "(%u more refusals since the last line)",
            szPeer, held, skipped);
    }
    return false;
}

// One gate serves all callers, the tunnels included. The error comes in as an argument because
// errno may change before the line is written. On Linux a full descriptor table ends the text with
// "errno=24, out of descriptors (3 more since the last line)" if three were held back.
void CQVRelayServer::Shortage(const char* what, int error)
{
    uint32_t skipped = 0;
    if (!m_shortageGate.Due(qvOsTickMs(), &skipped))
        return;
    const bool out = error == EMFILE || error == ENFILE;
    Log(0, "%s, errno=%d%s (%u more since the last line)", what, error,
        out ? ", out of descriptors" : "", skipped);
}

void CQVRelayServer::ConnWritable(CQVRelayConn* conn)
{
    const int r = conn->out.Flush(conn->fd);
    if (r == CQVSockOutQueue::kError) {
        // Closing the tunnel also marks the other connection of an HTTP pair. The flag below
        // covers connections that have no live tunnel.
        if (conn->tunnel != 0 && TunnelOf(conn->tunnel) != nullptr)
            CloseTunnel(TunnelOf(conn->tunnel), "send to the client failed");
        conn->dead = true;
    } else if (r == CQVSockOutQueue::kDone && conn->role == CQVRelayConn::kReject) {
        conn->dead = true;
    }
}

void CQVRelayServer::ConnReadable(CQVRelayConn* conn)
{
    uint8_t buf[8192];
    uint32_t read = 0;
    bool closed = false;
    // The limit is tested before each read, so one call can exceed it: after 65535 bytes another
    // 8192 may follow, 73727 in all. What is left in the socket makes poll report it again.
    while (read < kRoundBytes) {
        const ssize_t n = recv(conn->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closed = true;
            break;
        }
        if (n < 0)
            break;
        read += static_cast<uint32_t>(n);
        // A GET connection carries nothing from the client; a refused one
        // only waits for its answer to leave.
        if (conn->role == CQVRelayConn::kGet || conn->role == CQVRelayConn::kReject)
            continue;
        conn->in.insert(conn->in.end(), buf, buf + n);
        // These are separate tests because one read can pass through several roles. Sniff may turn
        // the connection into a head, HttpHead may turn that into a POST, and the bytes behind the
        // head are then taken as frames below, without waiting for more input.
        if (conn->role == CQVRelayConn::kSniff)
            Sniff(conn);
        if (conn->role == CQVRelayConn::kHead)
            HttpHead(conn);
        if (conn->dead)
            return;
        if (conn->role == CQVRelayConn::kFrames || conn->role == CQVRelayConn::kPost) {
            CQVRelayTunnel* t = TunnelOf(conn->tunnel);
            const char* why = "";
            if (t == nullptr) {
                conn->dead = true;
                return;
            }
            // The connection is the tunnel's pUp in both roles, so CloseTunnel marks it dead too.
            if (!t->TakeFrames(&why)) {
                CloseTunnel(t, why);
                return;
            }
        }
    }
    // Frames received before the close have been handled by now. Either half of an HTTP pair ends
    // the whole tunnel when it closes.
    if (closed) {
        CQVRelayTunnel* t = TunnelOf(conn->tunnel);
        if (t != nullptr)
            CloseTunnel(t, "the client closed a connection");
        conn->dead = true;
    }
}

// ---- Forms ----

void CQVRelayServer::Sniff(CQVRelayConn* conn)
{
    if (conn->in.empty())
        return;
    // A frame starts with its length (at most 2048, so the first byte is at
    // most 8); an HTTP request starts with a method name.
    if (conn->in[0] >= 'A') {
        conn->role = CQVRelayConn::kHead;
        return;
    }
    // NewTunnel makes the connection the tunnel's pDown. Setting pUp to the same one below lets a
    // single connection serve both directions. When there is no room the client gets no answer,
    // just a close, as this form has no HTTP reply.
    CQVRelayTunnel* t = NewTunnel(conn, "TCP");
    if (t == nullptr) {
        conn->dead = true;
        return;
    }
    conn->role = CQVRelayConn::kFrames;
    t->pUp = conn;
}

void CQVRelayServer::HttpHead(CQVRelayConn* conn)
{
    // Runs again after each read until the head is complete; a head length of 0 means its end has
    // not arrived. The limit spares data behind the head: 300 bytes of head followed by 6000 of
    // body pass, whereas 5000 bytes without an end are refused.
    const char* data = reinterpret_cast<const char*>(conn->in.data());
    const uint32_t len = static_cast<uint32_t>(conn->in.size());
    const uint32_t head = qvHttpHeadEnd(data, len);
    // Judged on the head itself, also when it arrived whole in one read.
    if (head > kHeadMax || (head == 0 && len > kHeadMax)) {
        Reject(conn, kBadRequest, "HTTP head too long");
        return;
    }
    if (head == 0)
        return;
    char szCookie[QV_HTTP_LINE_MAX];
    const bool cookie =
        qvHttpHeadLine(data, head, QV_HTTP_COOKIE, 1, szCookie, sizeof(szCookie)) != 0;
    if (len >= 4 && memcmp(data, "GET ", 4) == 0) {
        HttpGet(conn, head);
    } else if (len >= 5 && memcmp(data, "POST ", 5) == 0) {
        if (!cookie)
            Reject(conn, kForbidden, "POST without a cookie");
        else
            HttpPost(conn, szCookie, head);
    } else {
        Reject(conn, kBadRequest, "not a tunnel request");
    }
}

void CQVRelayServer::HttpGet(CQVRelayConn* conn, uint32_t)
{
    // Whatever follows the GET head is not looked at (Content-Length:0).
    conn->in.clear();
    // Asked here ahead of NewTunnel, which checks again, so that an HTTP client is told 503
    // instead of being cut off without an answer.
    if (const char* full = TunnelRoom(conn)) {
        Reject(conn, kBusy, full);
        return;
    }
    CQVRelayTunnel* t = NewTunnel(conn, "HTTP");
    if (t == nullptr) {
        conn->dead = true;
        return;
    }
    conn->role = CQVRelayConn::kGet;
    char head[256];
    // No length is announced, so the body lasts until the connection closes and can carry frames
    // throughout. Tunnel 7 with secret 99 puts "7/99" after the cookie name.
    const int n = snprintf(head, sizeof(head),
                           "HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\n"
                           "Cache-Control:no-cache\r\nConnection:close\r\n%s%u/%u\r\n\r\n",
                           QV_HTTP_COOKIE, t->Id(), t->Secret());
    // snprintf returns the length it needed, so 256 or more means a cut head, which must not be
    // sent.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(head) ||
        conn->out.Write(conn->fd, head, static_cast<uint32_t>(n)) != CQVSockOutQueue::kDone)
        CloseTunnel(t, "GET answer failed");
}

void CQVRelayServer::HttpPost(CQVRelayConn* conn, const char* cookie, uint32_t head)
{
    uint32_t id = 0;
    uint32_t secret = 0;
    CQVRelayTunnel* t = nullptr;
    if (qvHttpCookieParse(cookie, &id, &secret))
        t = TunnelOf(id);
    // Ids are handed out in sequence, so the secret is what ties a POST to its GET. A tunnel takes
    // one pUp: a second POST is refused, and so is one naming a TCP tunnel, whose pUp is set from
    // the start. Each case gets the same answer.
    if (t == nullptr || t->Secret() != secret || t->pUp != nullptr || t->dead) {
        Reject(conn, kForbidden, "POST with an unknown cookie");
        return;
    }
    conn->role = CQVRelayConn::kPost;
    conn->tunnel = t->Id();
    t->pUp = conn;
    // The body is the client's frame stream.
    conn->in.erase(conn->in.begin(), conn->in.begin() + head);
    // The POST may come from another address than the GET; its peer is logged, not compared.
    char peer[64];
    qvAddrToText(&conn->peer, peer, sizeof(peer));
    Log(1, "tunnel %u: POST joined from %s", t->Id(), peer);
}

void CQVRelayServer::Reject(CQVRelayConn* conn, const char* answer, const char* why)
{
    char peer[64];
    qvAddrToText(&conn->peer, peer, sizeof(peer));
    Log(1, "refused a connection from %s: %s", peer, why);
    conn->in.clear();
    // In this role ConnReadable discards whatever the client still sends.
    conn->role = CQVRelayConn::kReject;
    const int r = conn->out.Write(conn->fd, answer, static_cast<uint32_t>(strlen(answer)));
    // After a failed write, or once nothing is queued, there is nothing to wait for. Otherwise the
    // connection stays until ConnWritable has flushed the rest or ExpireHeads gives up on it.
    if (r != CQVSockOutQueue::kDone || conn->out.Empty())
        conn->dead = true;
}

// ---- Tunnels ----

CQVRelayTunnel* CQVRelayServer::NewTunnel(CQVRelayConn* down, const char* form)
{
    char peer[64];
    qvAddrToText(&down->peer, peer, sizeof(peer));
    if (const char* full = TunnelRoom(down)) {
        uint32_t skipped = 0;
        if (m_limitGate.Due(qvOsTickMs(), &skipped))
            Log(0, "refused a %s tunnel from %s: %s (%u more refusals since the last line)", form,
                peer, full, skipped);
        return nullptr;
    }
    // Id 0 stands for no tunnel and is skipped, as are ids in use. After 4294967295 the counter
    // wraps to 0 and the search goes on from 1.
    uint32_t id = m_uNextId;
    while (id == 0 || m_tunnels.count(id) != 0)
        ++id;
    m_uNextId = id + 1;
    auto t = std::make_unique<CQVRelayTunnel>(this, id, qvOsRandom32(), NowSeconds());
    t->pDown = down;
    // The key is kept in the tunnel because Sweep needs it to give back the share counted on the
    // next line.
    t->source = qvSourceKeyOf(down->peer);
    m_sources.AddTunnel(t->source);
    down->tunnel = id;
    CQVRelayTunnel* p = t.get();
    m_tunnels[id] = std::move(t);
    // TunnelCount may be called from other threads, which must not touch the map, so its size is
    // mirrored in an atomic.
    m_uTunnels.store(static_cast<uint32_t>(m_tunnels.size()));
    Log(1, "tunnel %u: opened (%s) from %s", id, form, peer);
    return p;
}

// Returns null when there is room, else the reason as text for the log. Tunnels marked dead still
// count until Sweep removes them.
const char* CQVRelayServer::TunnelRoom(const CQVRelayConn* conn) const
{
    if (m_tunnels.size() >= m_config.maxTunnels)
        return "too many tunnels";
    return m_sources.TunnelRoom(conn->peer);
}

const char* CQVRelayServer::Refusal(const QVNetAddr& dest, uint32_t kind) const
{
    // A refusal is lifted when dest is a live tunnel of this relay, which lets two clients of the
    // same relay reach each other. The port finds the tunnel, then the address must equal the one
    // it reported: port 40000 at a different address stays refused. Kinds above 1 return early, as
    // they would index past m_udpPorts.
    const char* why = m_dest.Refusal(dest, kind);
    if (why == nullptr || kind > 1)
        return why;
    // One of this relay's own tunnels, at the address it reported.
    auto it = m_udpPorts[kind].find(dest.port);
    if (it == m_udpPorts[kind].end())
        return why;
    auto t = m_tunnels.find(it->second);
    QVNetAddr own{};
    if (t != m_tunnels.end() && !t->second->dead && t->second->Reported(kind, &own) &&
        memcmp(own.ip, dest.ip, sizeof(own.ip)) == 0)
        return nullptr;
    return why;
}

void CQVRelayServer::UdpOpened(uint32_t kind, uint16_t port, uint32_t tunnel)
{
    if (kind <= 1)
        m_udpPorts[kind][port] = tunnel;
}

// The entry has to go with the socket: the system may give the port to another program, and
// Refusal would still look it up here.
void CQVRelayServer::UdpClosed(uint32_t kind, uint16_t port)
{
    if (kind <= 1)
        m_udpPorts[kind].erase(port);
}

// A tunnel marked dead counts as absent, although its object lives on until Sweep.
CQVRelayTunnel* CQVRelayServer::TunnelOf(uint32_t id)
{
    auto it = m_tunnels.find(id);
    return it == m_tunnels.end() || it->second->dead ? nullptr : it->second.get();
}

// Marks and logs without freeing, so ExpireIdle may call it while walking m_tunnels. A repeated
// call does nothing, which keeps the first reason as the one logged. Output still queued on the
// connections is dropped when Sweep closes them.
void CQVRelayServer::CloseTunnel(CQVRelayTunnel* tunnel, const char* why)
{
    if (tunnel == nullptr || tunnel->dead)
        return;
    tunnel->dead = true;
    if (tunnel->pDown != nullptr)
        tunnel->pDown->dead = true;
    if (tunnel->pUp != nullptr)
        tunnel->pUp->dead = true;
    Log(1, "tunnel %u: closed: %s", tunnel->Id(), why);
}

void CQVRelayServer::ExpireHeads(uint32_t now)
{
    // With headSeconds 30, a connection accepted at second 100 is left alone at 129 and judged at
    // 130. A GET outlives the limit once a POST has joined; frame streams and POSTs are left to
    // ExpireIdle.
    for (auto& it : m_conns) {
        CQVRelayConn* c = it.second.get();
        if (c->dead || now - c->since < m_config.headSeconds)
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

void CQVRelayServer::ExpireIdle(uint32_t now)
{
    for (auto& it : m_tunnels) {
        CQVRelayTunnel* t = it.second.get();
        if (t->dead || now - t->LastActive() < m_config.idleSeconds)
            continue;
        char why[64];
        snprintf(why, sizeof(why), "nothing carried for %u s", m_config.idleSeconds);
        CloseTunnel(t, why);
    }
}

void CQVRelayServer::Sweep()
{
    bool freed = false;
    // Tunnels go first, while the connections they point to still exist. The share is released
    // before the erase, since the key is stored in the tunnel.
    for (auto it = m_tunnels.begin(); it != m_tunnels.end();) {
        if (it->second->dead) {
            m_sources.ReleaseTunnel(it->second->source);
            it = m_tunnels.erase(it);
            freed = true;
        } else {
            ++it;
        }
    }
    m_uTunnels.store(static_cast<uint32_t>(m_tunnels.size()));
    for (auto it = m_conns.begin(); it != m_conns.end();) {
        if (it->second->dead) {
            // The peer is read before the erase destroys it. This gives back the place that Admit
            // took for the connection.
            m_sources.ReleaseConn(it->second->peer);
            qvOsSocketClose(it->first);
            it = m_conns.erase(it);
            freed = true;
        } else {
            ++it;
        }
    }
    // Descriptors were freed: accepting may go on.
    if (freed)
        m_bAcceptPaused = false;
}
