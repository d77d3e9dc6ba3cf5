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
constexpr uint32_t kQueue = 256 * 1024;
constexpr int kBacklog = 256;

const char* const kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length:0\r\n\r\n";
const char* const kNeedAuth = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
                              "Basic realm=\"qvproxy\"\r\nContent-Length:0\r\n\r\n";
const char* const kTooMany =
    "HTTP/1.1 429 Too Many Requests\r\nRetry-After:60\r\nContent-Length:0\r\n\r\n";

} // namespace

struct CQVProxyServer::Side {
    int fd = -1;
    CQVSockOutQueue out{kQueue}; // bytes towards this side
};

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

void CQVProxyServer::SetLog(void (*fn)(void*, const char*), void* pContext)
{
    m_logFn = fn;
    m_pLogContext = pContext;
}

void CQVProxyServer::Log(const char* pFormat, ...)
{
    if (m_config.logLevel < 1)
        return;
    char szText[512];
    va_list args;
    va_start(args, pFormat);
    vsnprintf(szText, sizeof(szText), pFormat, args);
    va_end(args);
    if (m_logFn != nullptr)
        m_logFn(m_pLogContext, szText);
    else
        fprintf(stderr, "qvproxy: %s\n", szText);
}

int CQVProxyServer::Open(const QVProxyConfig& config)
{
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
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof(bound);
    getsockname(m_hListen, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    m_addr = config.listen;
    m_addr.port =
        ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    char szAddr[64];
    qvAddrToText(&m_addr, szAddr, sizeof(szAddr));
    Log("listening on %s%s", szAddr, m_config.user.empty() ? "" : " (Basic credentials asked)");
    return 1;
}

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

int CQVProxyServer::Run()
{
    while (RunOnce(1000)) { }
    return m_stop.Raised() ? 1 : 0;
}

bool CQVProxyServer::Authorized(const char* pHead, uint32_t uLen) const
{
    if (m_config.user.empty())
        return true;
    char line[QV_HTTP_LINE_MAX];
    if (!qvHttpHeadLine(pHead, uLen, "Proxy-Authorization:", 1, line, sizeof(line)))
        return false;
    const char* p = line + strlen("Proxy-Authorization:");
    while (*p == ' ')
        ++p;
    if (strncasecmp(p, "Basic ", 6) != 0)
        return false;
    char plain[192];
    uint32_t n = sizeof(plain) - 1;
    if (!qvBase64Decode(p + 6, plain, &n))
        return false;
    plain[n] = 0;
    const std::string want = m_config.user + ":" + m_config.pass;
    const bool ok = want == plain;
    memset(plain, 0, sizeof(plain));
    return ok;
}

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
            uint32_t uSkipped = 0;
            if (m_shortageGate.Due(qvOsTickMs(), &uSkipped))
                Log("accept failed, errno=%d: accepting paused (%u more since the last line)", err,
                    uSkipped);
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

bool CQVProxyServer::Throttled(const QVNetAddr& peer, uint32_t uNowMs)
{
    auto it = m_guesses.find(qvSourceKeyOf(peer));
    if (it == m_guesses.end()) {
        // So many addresses guessing at once that no more can be counted:
        // a new one is not checked either (kGuessSources a minute is an
        // attack, not a user who mistyped).
        return m_guesses.size() >= kGuessSources && !Forget(uNowMs);
    }
    if (uNowMs - it->second.sinceMs >= kGuessWindowMs) {
        m_guesses.erase(it);
        return false;
    }
    return it->second.count >= kGuessLimit;
}

bool CQVProxyServer::Forget(uint32_t uNowMs)
{
    // A walk of the whole table at most once a second.
    if (uNowMs - m_uForgotMs < 1000)
        return m_guesses.size() < kGuessSources;
    m_uForgotMs = uNowMs;
    for (auto it = m_guesses.begin(); it != m_guesses.end();)
        it = uNowMs - it->second.sinceMs >= kGuessWindowMs ? m_guesses.erase(it) : ++it;
    return m_guesses.size() < kGuessSources;
}

void CQVProxyServer::Guessed(const QVNetAddr& peer, uint32_t uNowMs)
{
    if (m_guesses.size() >= kGuessSources && !Forget(uNowMs))
        return;
    Guesses& g = m_guesses[qvSourceKeyOf(peer)];
    if (g.count == 0)
        g.sinceMs = uNowMs;
    ++g.count;
}

void CQVProxyServer::ExpireHeads(uint32_t uNowMs)
{
    for (auto& l : m_links) {
        if (l->dead || l->state != Link::kHead || uNowMs - l->sinceMs < m_config.headSeconds * 1000)
            continue;
        l->dead = true;
        uint32_t uSkipped = 0;
        if (m_headGate.Due(uNowMs, &uSkipped)) {
            char szPeer[64];
            qvAddrToText(&l->peer, szPeer, sizeof(szPeer));
            Log("closed a connection from %s: no request head within %u s (%u more since the "
                "last line)",
                szPeer, m_config.headSeconds, uSkipped);
        }
    }
}

void CQVProxyServer::Answer(Link* pLink, const char* pAnswer)
{
    pLink->state = Link::kClosing;
    if (pLink->side[0].out.Write(pLink->side[0].fd, pAnswer,
                                 static_cast<uint32_t>(strlen(pAnswer))) !=
            CQVSockOutQueue::kDone ||
        pLink->side[0].out.Empty())
        pLink->dead = true;
}

void CQVProxyServer::Head(Link* pLink)
{
    char buf[2048];
    const ssize_t n = recv(pLink->side[0].fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            pLink->dead = true;
        return;
    }
    pLink->head.append(buf, static_cast<size_t>(n));
    const uint32_t uEnd =
        qvHttpHeadEnd(pLink->head.data(), static_cast<uint32_t>(pLink->head.size()));
    if (uEnd == 0) {
        if (pLink->head.size() > kHeadMax)
            pLink->dead = true;
        return;
    }
    pLink->early = pLink->head.substr(uEnd);
    char target[128] = "";
    QVNetAddr addr{};
    const bool bConnect = sscanf(pLink->head.c_str(), "CONNECT %127s HTTP/1.", target) == 1;
    const char* pAnswer = nullptr;
    const uint32_t uNow = qvOsTickMs();
    if (!bConnect || !qvAddrLiteral(target, true, &addr) || addr.port == 0) {
        pAnswer = kBadRequest;
        Log("refused a request: not a CONNECT to an address");
    } else if (!m_config.user.empty() && Throttled(pLink->peer, uNow)) {
        // Not even checked: an address that guessed too often learns nothing.
        pAnswer = kTooMany;
        uint32_t uSkipped = 0;
        if (m_throttleGate.Due(uNow, &uSkipped)) {
            char szPeer[64];
            qvAddrToText(&pLink->peer, szPeer, sizeof(szPeer));
            Log("refused CONNECT %s from %s unchecked: too many wrong credentials (%u more since "
                "the last line)",
                target, szPeer, uSkipped);
        }
    } else if (!Authorized(pLink->head.data(), uEnd)) {
        pAnswer = kNeedAuth;
        m_uRefused.fetch_add(1);
        Guessed(pLink->peer, uNow);
        Log("refused CONNECT %s: wrong or missing credentials", target);
    }
    pLink->head.clear();
    if (pAnswer != nullptr) {
        Answer(pLink, pAnswer);
        return;
    }
    sockaddr_storage sa;
    const socklen_t len = qvSockAddrOf(addr, &sa);
    const int fd = qvOsSocketOpen(sa.ss_family, SOCK_STREAM);
    if (fd < 0 || !qvOsSocketSetNonBlocking(fd, true) ||
        (connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            qvOsSocketClose(fd);
        Log("CONNECT %s failed, errno=%d", target, errno);
        pLink->dead = true;
        return;
    }
    pLink->side[1].fd = fd;
    pLink->state = Link::kConnecting;
    Log("CONNECT %s%s%s", target, m_config.user.empty() ? "" : " for ",
        m_config.user.empty() ? "" : m_config.user.c_str());
}

void CQVProxyServer::Pass(Link* pLink, int iFrom)
{
    Side& from = pLink->side[iFrom];
    Side& to = pLink->side[1 - iFrom];
    char buf[16384];
    for (int i = 0; i < 8 && to.out.Size() < kQueue / 2; ++i) {
        const ssize_t n = recv(from.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            to.out.Flush(to.fd);
            pLink->dead = true;
            return;
        }
        if (n < 0)
            return;
        if (to.out.Write(to.fd, buf, static_cast<uint32_t>(n)) != CQVSockOutQueue::kDone) {
            pLink->dead = true;
            return;
        }
    }
}

// The stop signal, the listener (left out while accepting is paused) and
// both sides of every link; the wait, shortened to the pause's end.
int CQVProxyServer::PollSet(std::vector<pollfd>* pFds, std::vector<std::pair<Link*, int>>* pWho,
                            int iTimeoutMs)
{
    pFds->push_back(pollfd{m_stop.Fd(), POLLIN, 0});
    pWho->emplace_back(nullptr, -1);
    if (m_bAcceptPaused && static_cast<int32_t>(qvOsTickMs() - m_uAcceptResumeMs) >= 0)
        m_bAcceptPaused = false;
    pFds->push_back(pollfd{m_hListen, static_cast<short>(m_bAcceptPaused ? 0 : POLLIN), 0});
    pWho->emplace_back(nullptr, -2);
    int iTimeout = iTimeoutMs;
    if (m_bAcceptPaused) {
        const int32_t iLeft = static_cast<int32_t>(m_uAcceptResumeMs - qvOsTickMs());
        const int iPause = iLeft < 0 ? 0 : iLeft;
        if (iTimeout < 0 || iPause < iTimeout)
            iTimeout = iPause;
    }
    for (auto& l : m_links) {
        for (int s = 0; s < 2; ++s) {
            Side& side = l->side[s];
            if (side.fd < 0)
                continue;
            short ev = 0;
            const bool bOtherRoom = l->side[1 - s].out.Size() < kQueue / 2;
            if (l->state == Link::kHead || (l->state == Link::kPassing && bOtherRoom) ||
                l->state == Link::kClosing)
                ev |= POLLIN;
            if (!side.out.Empty() || (s == 1 && l->state == Link::kConnecting))
                ev |= POLLOUT;
            pFds->push_back(pollfd{side.fd, ev, 0});
            pWho->emplace_back(l.get(), s);
        }
    }
    return iTimeout;
}

// The target's connect ended: the client gets 200 or 502, and the bytes it
// sent early go to the target.
void CQVProxyServer::Connected(Link* l)
{
    Side& side = l->side[1];
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(side.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    const char* pAnswer = err == 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                   : "HTTP/1.1 502 Bad Gateway\r\nContent-Length:0\r\n\r\n";
    Side& client = l->side[0];
    if (client.out.Write(client.fd, pAnswer, static_cast<uint32_t>(strlen(pAnswer))) !=
        CQVSockOutQueue::kDone) {
        l->dead = true;
        return;
    }
    if (err != 0) {
        l->state = Link::kClosing;
        qvOsSocketClose(side.fd);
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
    if ((re & POLLOUT) && side.out.Flush(side.fd) == CQVSockOutQueue::kError)
        l->dead = true;
    if (l->state == Link::kClosing && side.out.Empty())
        l->dead = true;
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

int CQVProxyServer::RunOnce(int iTimeoutMs)
{
    if (m_stop.Raised())
        return 0;
    std::vector<pollfd> fds;
    std::vector<std::pair<Link*, int>> who;
    const int iTimeout = PollSet(&fds, &who, iTimeoutMs);
    if (qvOsPoll(fds.data(), fds.size(), iTimeout) < 0)
        return 0;
    if (fds[0].revents)
        return 0;
    for (size_t i = 2; i < fds.size(); ++i) {
        Link* l = who[i].first;
        if (fds[i].revents != 0 && !l->dead)
            Serve(l, who[i].second, fds[i].revents);
    }
    if (fds[1].revents & POLLIN)
        Accept();
    ExpireHeads(qvOsTickMs());
    Reap();
    return m_stop.Raised() ? 0 : 1;
}
