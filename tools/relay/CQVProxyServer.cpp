/*
 * Runs a small CONNECT proxy on one poll loop: RunOnce builds the poll set, serves the links that
 * have events, accepts new ones, expires late heads and frees dead links. A link goes from reading
 * its head to connecting and then to passing bytes, or to closing while an error answer leaves.
 * The handlers mark a link dead and leave the freeing to Reap, last in the round, so the pointers
 * collected for the poll stay valid. How full the queue towards one side is decides whether the
 * opposite side is read. Wrong credentials are counted per source in m_guesses, across links.
 */
#include "CQVProxyServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include "CQVSockOutQueue.h"
#include "qvOsSocket.h"
#include "qvOsTime.h"
#include "qvResolve.h"
#include "qvSockAddr.h"
#include "qvSockHttpHead.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kHeadMax = 8192;
// Handed to each side's queue. Reading for a queue stops once it holds half of this, 131072 bytes,
// so one last read of 16384 bytes still fits: 131071 + 16384 = 147455.
constexpr uint32_t kQueue = 256 * 1024;
constexpr int kBacklog = 256;

const char* const kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length:0\r\n\r\n";
const char* const kNeedAuth = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
                              "Basic realm=\"qvproxy\"\r\nContent-Length:0\r\n\r\n";
const char* const kTooMany =
    "HTTP/1.1 429 Too Many Requests\r\nRetry-After:60\r\nContent-Length:0\r\n\r\n";

} // namespace

// fd is -1 while the side has no socket: the target before its connect and again after a failed
// one. PollSet, Reap and Close skip such a side.
struct CQVProxyServer::Side {
    int fd = -1;
    CQVSockOutQueue out{kQueue}; // bytes towards this side
};

// Held by unique_ptr in m_links, so a Link* stays valid when Accept makes the vector grow; only
// erasing the element ends it.
struct CQVProxyServer::Link {
    enum : int {
        kHead,
        kConnecting,
        kPassing,
        kClosing, // an error answer is leaving, then the link closes
    };
    Side side[2]; // 0 the client, 1 the target
    int state = kHead;
    QVNetAddr peer{};     // the client's address
    uint32_t sinceMs = 0; // when it was accepted
    std::string head;
    std::string early; // client bytes behind the CONNECT head
    bool dead = false;
};

CQVProxyServer::CQVProxyServer() = default;

CQVProxyServer::~CQVProxyServer()
{
    Close();
}

void CQVProxyServer::SetLog(void (*fn)(void*, const char*), void* context)
{
    m_logFn = fn;
    m_pLogContext = context;
}

void CQVProxyServer::Log(const char* fmt, ...)
{
    if (m_config.logLevel < 1)
        return;
    // A longer line is cut to 511 characters and the terminator.
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (m_logFn != nullptr)
        m_logFn(m_pLogContext, text);
    else
        fprintf(stderr, "qvproxy: %s\n", text);
}

int CQVProxyServer::Open(const QVProxyConfig& config)
{
    // Opening again starts anew: the old listener, links and guess counts go first.
    Close();
    m_config = config;
    sockaddr_storage sa;
    const socklen_t len = qvSockAddrOf(config.listen, &sa);
    m_hListen = qvOsSocketTcpBind(reinterpret_cast<const sockaddr*>(&sa), len, kBacklog);
    if (!m_stop.Open() || m_hListen < 0 || !qvOsSocketSetNonBlocking(m_hListen, true)) {
        Log("cannot listen, errno=%d", errno);
        Close();
        return 0;
    }
    // With port 0 in the configuration the kernel picks the port, so the socket is asked for the
    // one ListenAddr reports. The IP address stays as configured.
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof(bound);
    getsockname(m_hListen, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    m_addr = config.listen;
    m_addr.port =
        ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    char addr[64];
    qvAddrToText(&m_addr, addr, sizeof(addr));
    Log("listening on %s%s", addr, m_config.user.empty() ? "" : " (Basic credentials asked)");
    return 1;
}

// Leaves no links and m_hListen at -1, so it may run again from Open or the destructor. Bytes
// still queued are dropped.
void CQVProxyServer::Close()
{
    for (auto& l : m_links)
        for (Side& s : l->side)
            if (s.fd >= 0)
                qvOsSocketClose(s.fd);
    m_links.clear();
    m_guesses.clear();
    m_bAcceptPaused = false;
    if (m_hListen >= 0)
        qvOsSocketClose(m_hListen);
    m_hListen = -1;
    m_stop.Close();
}

void CQVProxyServer::Stop()
{
    m_stop.Raise();
}

// Returns 1 when the stop signal was raised and 0 when the loop ended without it, as after a
// failed poll. The 1000 ms wait also bounds how late ExpireHeads notices a silent client.
int CQVProxyServer::Run()
{
    while (RunOnce(1000)) { }
    return m_stop.Raised() ? 1 : 0;
}

bool CQVProxyServer::Authorized(const char* head, uint32_t len) const
{
    if (m_config.user.empty())
        return true;
    char line[QV_HTTP_LINE_MAX];
    if (!qvHttpHeadLine(head, len, "Proxy-Authorization:", 1, line, sizeof(line)))
        return false;
    const char* p = line + strlen("Proxy-Authorization:");
    while (*p == ' ')
        ++p;
    if (strncasecmp(p, "Basic ", 6) != 0)
        return false;
    char plain[192];
    // One byte is kept back for the terminator written below: at most 191 are decoded into the
    // 192.
    uint32_t n = sizeof(plain) - 1;
    if (!qvBase64Decode(p + 6, plain, &n))
        return false;
    plain[n] = 0;
    const std::string want = m_config.user + ":" + m_config.pass;
    const bool ok = want == plain;
    memset(plain, 0, sizeof(plain));
    return ok;
}

// Takes at most kAcceptRound connections a round, so that a burst of new ones cannot keep the
// existing links waiting. The listener has to be non-blocking, since the loop normally ends when
// accept4 finds its queue empty.
void CQVProxyServer::Accept()
{
    for (uint32_t i = 0; i < kAcceptRound; ++i) {
        sockaddr_storage sa{};
        socklen_t len = sizeof(sa);
        const int fd = accept4(m_hListen, reinterpret_cast<sockaddr*>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            if (errno == ECONNABORTED)
                continue;
            // Out of descriptors: the queue stays readable, so polling it
            // again at once would spin. Wait for a link to close, a second
            // at most.
            const int err = errno;
            // err was taken before the calls below, which may change errno.
            uint32_t skipped = 0;
            if (m_shortageGate.Due(qvOsTickMs(), &skipped))
                Log("accept failed, errno=%d: accepting paused (%u more since the last line)", err,
                    skipped);
            m_bAcceptPaused = true;
            m_uAcceptResumeMs = qvOsTickMs() + kAcceptPauseMs;
            return;
        }
        auto l = std::make_unique<Link>();
        l->side[0].fd = fd;
        qvSockAddrRead(sa, &l->peer);
        l->sinceMs = qvOsTickMs();
        m_links.push_back(std::move(l));
    }
}

// The window is fixed and starts at the first wrong try: five of them within 10 s block the source
// until 60 s have passed, and what it sends meanwhile neither counts nor extends the block. An
// expired entry is erased here, so the next wrong try opens a new window.
bool CQVProxyServer::Throttled(const QVNetAddr& peer, uint32_t nowMs)
{
    auto it = m_guesses.find(qvSourceKeyOf(peer));
    if (it == m_guesses.end()) {
        // So many addresses guessing at once that no more can be counted:
        // a new one is not checked either (kGuessSources a minute is an
        // attack, not a user who mistyped).
        return m_guesses.size() >= kGuessSources && !Forget(nowMs);
    }
    // The unsigned difference stays right when the tick wraps: from 4294967290 to 10 gives 16 ms.
    if (nowMs - it->second.sinceMs >= kGuessWindowMs) {
        m_guesses.erase(it);
        return false;
    }
    return it->second.count >= kGuessLimit;
}

bool CQVProxyServer::Forget(uint32_t nowMs)
{
    // A walk of the whole table at most once a second.
    if (nowMs - m_uForgotMs < 1000)
        return m_guesses.size() < kGuessSources;
    m_uForgotMs = nowMs;
    // erase returns the next element, so the loop advances in both cases without touching the
    // erased one.
    for (auto it = m_guesses.begin(); it != m_guesses.end();)
        it = nowMs - it->second.sinceMs >= kGuessWindowMs ? m_guesses.erase(it) : ++it;
    return m_guesses.size() < kGuessSources;
}

void CQVProxyServer::Guessed(const QVNetAddr& peer, uint32_t nowMs)
{
    if (m_guesses.size() >= kGuessSources && !Forget(nowMs))
        return;
    // A missing entry is created with count 0, which is how the first wrong try is recognised and
    // the window's start set. Later tries leave the start alone.
    Guesses& g = m_guesses[qvSourceKeyOf(peer)];
    if (g.count == 0)
        g.sinceMs = nowMs;
    ++g.count;
}

void CQVProxyServer::ExpireHeads(uint32_t nowMs)
{
    for (auto& l : m_links) {
        // Measured from the accept and not from the last byte, so a client that sends its head a
        // byte at a time gains nothing. With headSeconds 10 the link goes once 10000 ms have
        // passed.
        if (l->dead || l->state != Link::kHead || nowMs - l->sinceMs < m_config.headSeconds * 1000)
            continue;
        l->dead = true;
        uint32_t skipped = 0;
        if (m_headGate.Due(nowMs, &skipped)) {
            char peer[64];
            qvAddrToText(&l->peer, peer, sizeof(peer));
            Log("closed a connection from %s: no request head within %u s (%u more since the "
                "last line)",
                peer, m_config.headSeconds, skipped);
        }
    }
}

// When the whole answer leaves at once, the link is dead already here. Otherwise Serve flushes the
// rest on POLLOUT and ends the link when the queue is empty.
void CQVProxyServer::Answer(Link* link, const char* answer)
{
    link->state = Link::kClosing;
    if (link->side[0].out.Write(link->side[0].fd, answer, static_cast<uint32_t>(strlen(answer))) !=
            CQVSockOutQueue::kDone ||
        link->side[0].out.Empty())
        link->dead = true;
}

// Gathers the head over as many reads as it takes, then judges it in a fixed order: form,
// throttling, credentials. Throttling has to come before the credentials, or a blocked source
// could still tell a right password from a wrong one by the answer.
void CQVProxyServer::Head(Link* link)
{
    char buf[2048];
    const ssize_t n = recv(link->side[0].fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            link->dead = true;
        return;
    }
    link->head.append(buf, static_cast<size_t>(n));
    // 0 means the end has not come yet. With 8000 bytes held, a read of 2048 makes 10048: an end
    // at 8100 is accepted and the other 1948 bytes become early data, while an end at 8200 drops
    // the link.
    const uint32_t end = qvHttpHeadEnd(link->head.data(), static_cast<uint32_t>(link->head.size()));
    // Judged on the head itself, also when its end came in the read that
    // took it past the limit.
    if (end > kHeadMax || (end == 0 && link->head.size() > kHeadMax)) {
        link->dead = true;
        return;
    }
    if (end == 0)
        return;
    // A client may send tunnel bytes without waiting for the 200. They have left the socket with
    // the head, so they would be lost if they were not kept for Connected.
    link->early = link->head.substr(end);
    char target[128] = "";
    QVNetAddr addr{};
    const bool connecting = sscanf(link->head.c_str(), "CONNECT %127s HTTP/1.", target) == 1;
    const char* answer = nullptr;
    const uint32_t now = qvOsTickMs();
    if (!connecting || !qvAddrLiteral(target, true, &addr) || addr.port == 0) {
        answer = kBadRequest;
        Log("refused a request: not a CONNECT to an address");
    } else if (!m_config.user.empty() && Throttled(link->peer, now)) {
        // Not even checked: an address that guessed too often learns nothing.
        answer = kTooMany;
        uint32_t skipped = 0;
        if (m_throttleGate.Due(now, &skipped)) {
            char peer[64];
            qvAddrToText(&link->peer, peer, sizeof(peer));
            Log("refused CONNECT %s from %s unchecked: too many wrong credentials (%u more since "
                "the last line)",
                target, peer, skipped);
        }
    } else if (!Authorized(link->head.data(), end)) {
        answer = kNeedAuth;
        m_uRefused.fetch_add(1);
        Guessed(link->peer, now);
        // The client and the fact; what it tried is never written.
        char peer[64];
        qvAddrToText(&link->peer, peer, sizeof(peer));
        Log("refused CONNECT %s from %s: wrong or missing credentials", target, peer);
    }
    link->head.clear();
    if (answer != nullptr) {
        Answer(link, answer);
        return;
    }
    sockaddr_storage sa;
    const socklen_t len = qvSockAddrOf(addr, &sa);
    const int fd = qvOsSocketOpen(sa.ss_family, SOCK_STREAM);
    // EINPROGRESS is the usual result of a non-blocking connect and no failure: the socket turns
    // writable when the connect ends, and Serve then calls Connected. A connect that succeeds at
    // once takes the same way in the next round.
    if (fd < 0 || !qvOsSocketSetNonBlocking(fd, true) ||
        (connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            qvOsSocketClose(fd);
        Log("CONNECT %s failed, errno=%d", target, errno);
        link->dead = true;
        return;
    }
    link->side[1].fd = fd;
    link->state = Link::kConnecting;
    Log("CONNECT %s%s%s", target, m_config.user.empty() ? "" : " for ",
        m_config.user.empty() ? "" : m_config.user.c_str());
}

// Moves at most 8 reads of 16384 bytes, 131072 in all, so one busy link cannot hold the loop. It
// stops earlier when the receiving queue is half full; PollSet then asks for no input from this
// side until that queue has drained below the half.
void CQVProxyServer::Pass(Link* link, int iFrom)
{
    Side& from = link->side[iFrom];
    Side& to = link->side[1 - iFrom];
    char buf[16384];
    for (int i = 0; i < 8 && to.out.Size() < kQueue / 2; ++i) {
        const ssize_t n = recv(from.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            to.out.Flush(to.fd);
            link->dead = true;
            return;
        }
        if (n < 0)
            return;
        if (to.out.Write(to.fd, buf, static_cast<uint32_t>(n)) != CQVSockOutQueue::kDone) {
            link->dead = true;
            return;
        }
    }
}

// The stop signal, the listener (left out while accepting is paused) and
// both sides of every link; the wait, shortened to the pause's end.
int CQVProxyServer::PollSet(std::vector<pollfd>* fds, std::vector<std::pair<Link*, int>>* who,
                            int timeoutMs)
{
    fds->push_back(pollfd{m_stop.Fd(), POLLIN, 0});
    who->emplace_back(nullptr, -1);
    // The signed difference also holds across a wrap of the tick, as the two times lie close
    // together.
    if (m_bAcceptPaused && static_cast<int32_t>(qvOsTickMs() - m_uAcceptResumeMs) >= 0)
        m_bAcceptPaused = false;
    // A paused listener keeps its place with no events asked, so that it stays at index 1 and the
    // links start at 2, as RunOnce expects.
    fds->push_back(pollfd{m_hListen, static_cast<short>(m_bAcceptPaused ? 0 : POLLIN), 0});
    who->emplace_back(nullptr, -2);
    int timeout = timeoutMs;
    if (m_bAcceptPaused) {
        const int32_t left = static_cast<int32_t>(m_uAcceptResumeMs - qvOsTickMs());
        const int pause = left < 0 ? 0 : left;
        // A negative timeout sets no limit, so the pause replaces it. With 300 ms of the pause
        // left, a wait of 1000 becomes 300.
        if (timeout < 0 || pause < timeout)
            timeout = pause;
    }
    for (auto& l : m_links) {
        for (int s = 0; s < 2; ++s) {
            Side& side = l->side[s];
            if (side.fd < 0)
                continue;
            short ev = 0;
            const bool otherRoom = l->side[1 - s].out.Size() < kQueue / 2;
            if (l->state == Link::kHead || (l->state == Link::kPassing && otherRoom) ||
                l->state == Link::kClosing)
                ev |= POLLIN;
            // Asked for only with bytes to send or a connect pending: an idle socket is nearly
            // always writable and would end every wait at once.
            if (!side.out.Empty() || (s == 1 && l->state == Link::kConnecting))
                ev |= POLLOUT;
            fds->push_back(pollfd{side.fd, ev, 0});
            who->emplace_back(l.get(), s);
        }
    }
    return timeout;
}

// The target's connect ended: the client gets 200 or 502, and the bytes it
// sent early go to the target.
void CQVProxyServer::Connected(Link* l)
{
    Side& side = l->side[1];
    // A failed connect ends the wait too, so the event alone does not tell success. SO_ERROR holds
    // the outcome, 0 when connected.
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(side.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    const char* answer = err == 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                  : "HTTP/1.1 502 Bad Gateway\r\nContent-Length:0\r\n\r\n";
    Side& client = l->side[0];
    if (client.out.Write(client.fd, answer, static_cast<uint32_t>(strlen(answer))) !=
        CQVSockOutQueue::kDone) {
        l->dead = true;
        return;
    }
    if (err != 0) {
        l->state = Link::kClosing;
        qvOsSocketClose(side.fd);
        // Keeps Reap and Close from closing this number again, which by then may belong to another
        // link.
        side.fd = -1;
        return;
    }
    m_uGranted.fetch_add(1);
    l->state = Link::kPassing;
    if (!l->early.empty() &&
        side.out.Write(side.fd, l->early.data(), static_cast<uint32_t>(l->early.size())) !=
            CQVSockOutQueue::kDone)
        l->dead = true;
    l->early.clear();
}

// One side's poll events: the connect's end, queued bytes out, then what
// came in for the link's state.
void CQVProxyServer::Serve(Link* l, int s, short re)
{
    Side& side = l->side[s];
    if (s == 1 && l->state == Link::kConnecting && (re & (POLLOUT | POLLERR | POLLHUP))) {
        Connected(l);
        return;
    }
    // Flushed first, so that the test below sees the queue after this send: an answer whose last
    // bytes just left ends its link in the same call.
    if ((re & POLLOUT) && side.out.Flush(side.fd) == CQVSockOutQueue::kError)
        l->dead = true;
    if (l->state == Link::kClosing && side.out.Empty())
        l->dead = true;
    // An error or hangup is handled like input, because the recv in Head or Pass then reports what
    // happened.
    if (l->dead || !(re & (POLLIN | POLLERR | POLLHUP)))
        return;
    if (l->state == Link::kHead)
        Head(l);
    else if (l->state == Link::kPassing)
        Pass(l, s);
    else if (l->state == Link::kClosing)
        l->dead = true;
}

void CQVProxyServer::Reap()
{
    for (auto it = m_links.begin(); it != m_links.end();) {
        if ((*it)->dead) {
            for (Side& s : (*it)->side)
                if (s.fd >= 0)
                    qvOsSocketClose(s.fd);
            it = m_links.erase(it);
            m_bAcceptPaused = false; // descriptors were freed
        } else {
            ++it;
        }
    }
}

int CQVProxyServer::RunOnce(int timeoutMs)
{
    if (m_stop.Raised())
        return 0;
    std::vector<pollfd> fds;
    std::vector<std::pair<Link*, int>> who;
    const int timeout = PollSet(&fds, &who, timeoutMs);
    if (qvOsPoll(fds.data(), fds.size(), timeout) < 0)
        return 0;
    if (fds[0].revents)
        return 0;
    // A link can appear twice, once for each side, so dead is tested again: serving the client
    // side may have ended the link before the target's turn.
    for (size_t i = 2; i < fds.size(); ++i) {
        Link* l = who[i].first;
        if (fds[i].revents != 0 && !l->dead)
            Serve(l, who[i].second, fds[i].revents);
    }
    // Links accepted now have no entry in fds and are first polled in the next round.
    if (fds[1].revents & POLLIN)
        Accept();
    ExpireHeads(qvOsTickMs());
    Reap();
    return m_stop.Raised() ? 0 : 1;
}
