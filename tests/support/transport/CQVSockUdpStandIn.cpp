/*
 * Moves datagrams between a table of peers and one IPv4 UDP socket. Outgoing data passes from
 * PeerSend or SendDirect to Emit, which draws the faults under m_mutex and calls SendNow after
 * releasing it. Incoming data is read by ReceiveLoop, which looks up the source in the peer table
 * and calls the sink. The same thread sends a held datagram whose time is up, so it leaves even
 * when no other follows. Sends return 0 before Initialize and after Clean, because m_fd is then
 * negative.
 */
#include "CQVSockUdpStandIn.h"
#include "qvOsLock.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The longest wait of one poll. After it the loop looks at m_stop and the held datagram again, so
// on a quiet socket this also bounds how long Clean waits for the thread.
constexpr int kPollMs = 2;
constexpr uint64_t kHoldMs = 3; // a held datagram goes out after this at the latest
constexpr int kSocketBuffer = 4 << 20;

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Fills only the last four IP bytes and leaves the others zero, as qvUdpAddr does, so a received
// source and a parsed address of the same host and port have equal bytes.
QVNetAddr FromSockaddr(const sockaddr_in& sa)
{
    QVNetAddr a{};
    memcpy(a.ip + 12, &sa.sin_addr, 4);
    a.port = ntohs(sa.sin_port);
    return a;
}

} // namespace

QVNetAddr qvUdpAddr(const char* pText)
{
    QVNetAddr a{};
    if (pText == nullptr)
        return a;
    const std::string s = pText;
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos)
        return a;
    in_addr ip{};
    char* end = nullptr;
    const unsigned long port = strtoul(s.c_str() + colon + 1, &end, 10);
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &ip) != 1 || end == s.c_str() + colon + 1 ||
        *end != 0 || port > 0xFFFF)
        return a;
    memcpy(a.ip + 12, &ip, 4);
    a.port = static_cast<uint16_t>(port);
    return a;
}

sockaddr_in qvUdpSockaddr(const QVNetAddr& addr)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_addr, addr.ip + 12, 4);
    sa.sin_port = htons(addr.port);
    return sa;
}

CQVSockUdpStandIn::CQVSockUdpStandIn(const QVNetAddr& self, const QVUdpFaults& faults)
    : m_self(self), m_bound(self), m_faults(faults), m_rng(faults.seed)
{
}

CQVSockUdpStandIn::~CQVSockUdpStandIn()
{
    Clean();
}

QVNetAddr CQVSockUdpStandIn::Addr() const
{
    CQVMutexGuard g(m_mutex);
    return m_bound;
}

// Returns 0 without a sink or while a socket is open, so a second start needs Clean first.
int CQVSockUdpStandIn::Initialize(const QVSockManagerInit*, IQVSockManagerSink* pSink)
{
    if (pSink == nullptr || m_fd.load() >= 0)
        return 0;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    sockaddr_in sa = qvUdpSockaddr(m_self);
    socklen_t len = sizeof(sa);
    // getsockname overwrites sa with the address in use, which is how a port of 0 becomes the
    // number the kernel picked.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return 0;
    }
    {
        CQVMutexGuard g(m_mutex);
        m_bound = FromSockaddr(sa);
    }
    // All three are set before the thread starts: the loop reads the descriptor once, uses the
    // sink without a lock, and would end at once if m_stop were still true from an earlier Clean.
    m_pSink = pSink;
    m_fd = fd;
    m_stop = false;
    m_rx = std::thread([this] { ReceiveLoop(); });
    return 1;
}

// The thread is joined before the socket is closed, since the loop works on its own copy of the
// descriptor and could otherwise poll a closed or reused number. A datagram still held is
// discarded. A repeated call finds nothing to join or close. It must not run on the receive
// thread, which cannot join itself.
void CQVSockUdpStandIn::Clean()
{
    m_stop = true;
    if (m_rx.joinable())
        m_rx.join();
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
    CQVMutexGuard g(m_mutex);
    m_peers.clear();
    m_bHeld = false;
    m_held.bytes.clear();
}

uint32_t CQVSockUdpStandIn::PeerFind(const QVNetAddr* pAddr)
{
    CQVMutexGuard g(m_mutex);
    for (const auto& [h, p] : m_peers)
        if (qvAddrEqual(&p.addr, pAddr))
            return h;
    return 0;
}

uint32_t CQVSockUdpStandIn::PeerAlloc(const QVNetAddr* pAddr, uint32_t uSockID)
{
    CQVMutexGuard g(m_mutex);
    // The number is raised before use, so the first peer is 1 and 0 stays free to mean "not found"
    // in PeerFind.
    m_peers[++m_uNext] = {*pAddr, uSockID};
    return m_uNext;
}

uint32_t CQVSockUdpStandIn::PeerParam(uint32_t uPeer)
{
    CQVMutexGuard g(m_mutex);
    const auto it = m_peers.find(uPeer);
    return it != m_peers.end() ? it->second.param : 0;
}

void CQVSockUdpStandIn::PeerSetParam(uint32_t uPeer, uint32_t uSockID)
{
    CQVMutexGuard g(m_mutex);
    const auto it = m_peers.find(uPeer);
    if (it != m_peers.end())
        it->second.param = uSockID;
}

void CQVSockUdpStandIn::PeerFree(uint32_t uPeer)
{
    CQVMutexGuard g(m_mutex);
    m_peers.erase(uPeer);
}

int CQVSockUdpStandIn::PeerSend(uint32_t uPeer, const uint8_t* pData, uint32_t uLen)
{
    QVNetAddr to{};
    {
        CQVMutexGuard g(m_mutex);
        const auto it = m_peers.find(uPeer);
        if (it == m_peers.end())
            return 0;
        // The address is copied so that the lock can be released before Emit, which takes m_mutex
        // itself.
        to = it->second.addr;
    }
    return Emit(to, pData, uLen);
}

int CQVSockUdpStandIn::SendDirect(const QVNetAddr* pAddr, uint32_t, const uint8_t* pData,
                                  uint32_t uLen)
{
    return pAddr != nullptr ? Emit(*pAddr, pData, uLen) : 0;
}

void CQVSockUdpStandIn::PeerAddrText(uint32_t uPeer, char* pBuf, uint32_t uSize)
{
    if (pBuf == nullptr || uSize == 0)
        return;
    // An unknown peer leaves this empty string; a text that is too long is cut to uSize - 1
    // characters.
    pBuf[0] = 0;
    CQVMutexGuard g(m_mutex);
    const auto it = m_peers.find(uPeer);
    if (it == m_peers.end())
        return;
    const uint8_t* ip = it->second.addr.ip + 12;
    snprintf(pBuf, uSize, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], it->second.addr.port);
}

int CQVSockUdpStandIn::PeerAddrInfo(uint32_t uPeer, QVPeerAddrInfo* pInfo)
{
    CQVMutexGuard g(m_mutex);
    const auto it = m_peers.find(uPeer);
    if (it == m_peers.end())
        return 0;
    *pInfo = QVPeerAddrInfo{};
    pInfo->kind = 1;
    pInfo->main = it->second.addr;
    pInfo->addr1 = it->second.addr;
    return 1;
}

int CQVSockUdpStandIn::Emit(const QVNetAddr& to, const uint8_t* pData, uint32_t uLen)
{
    bool bLose = false, bDup = false, bHold = false;
    Gram release;
    bool bRelease = false;
    {
        CQVMutexGuard g(m_mutex);
        std::uniform_real_distribution<double> u(0, 1);
        // All three numbers are drawn even for a datagram that gets lost, so for a given seed the
        // nth datagram meets the same draws whatever the rates are. The draws lie in [0, 1): a
        // rate of 0 never strikes, a rate of 1 always does.
        bLose = u(m_rng) < m_faults.loss;
        bDup = u(m_rng) < m_faults.dup;
        bHold = u(m_rng) < m_faults.reorder;
        if (bLose) {
            ++m_dropped;
            // A loss is reported as success, as a sender cannot see a datagram vanish on the
            // network.
            return 1;
        }
        // There is one slot for a held datagram. With reorder at 1, A is held; B draws a hold too
        // but finds the slot taken, so it goes out at once and A follows; C is held again. The
        // order on the wire is B, A, D, C.
        if (bHold && !m_bHeld) {
            m_held = {to, std::vector<uint8_t>(pData, pData + uLen)};
            m_heldAt = NowMs();
            m_bHeld = true;
            ++m_reordered;
        } else {
            bHold = false;
        }
        if (!bHold && m_bHeld) { // the held one goes after this one
            release = std::move(m_held);
            m_bHeld = false;
            bRelease = true;
        }
    }
    int ok = 1;
    // A datagram just put in the slot returns 1 before it is sent, and its duplication draw has no
    // effect: it leaves once, later.
    if (!bHold) {
        ok = SendNow(to, pData, uLen);
        if (bDup) {
            ++m_duplicated;
            SendNow(to, pData, uLen);
        }
    }
    if (bRelease)
        SendNow(release.to, release.bytes.data(), static_cast<uint32_t>(release.bytes.size()));
    return ok;
}

int CQVSockUdpStandIn::SendNow(const QVNetAddr& to, const uint8_t* pData, uint32_t uLen)
{
    const int fd = m_fd.load();
    if (fd < 0)
        return 0;
    const sockaddr_in sa = qvUdpSockaddr(to);
    const ssize_t n =
        sendto(fd, pData, uLen, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    if (n != static_cast<ssize_t>(uLen))
        return 0;
    // Counts each datagram handed to the kernel, so a duplicate and a released one add to it too.
    ++m_sent;
    return 1;
}

void CQVSockUdpStandIn::FlushHeld(bool bForce)
{
    Gram release;
    {
        CQVMutexGuard g(m_mutex);
        // Emit may have released the datagram already; m_bHeld, tested under the lock, makes sure
        // that only one of the two threads sends it.
        if (!m_bHeld || (!bForce && NowMs() - m_heldAt < kHoldMs))
            return;
        release = std::move(m_held);
        m_bHeld = false;
    }
    SendNow(release.to, release.bytes.data(), static_cast<uint32_t>(release.bytes.size()));
}

void CQVSockUdpStandIn::ReceiveLoop()
{
    uint8_t buf[2048];
    const int fd = m_fd.load();
    while (!m_stop.load()) {
        FlushHeld(false);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        const ssize_t n =
            recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // With receiving off the datagram has already been taken from the socket, so it is gone
        // and does not turn up once receiving is on again.
        if (n <= 0 || m_recvOff.load())
            continue;
        ++m_received;
        const QVNetAddr src = FromSockaddr(from);
        uint32_t id = 0;
        {
            CQVMutexGuard g(m_mutex);
            for (const auto& [h, pr] : m_peers)
                if (qvAddrEqual(&pr.addr, &src))
                    id = pr.param;
        }
        // An unknown source is passed with id 0. The buffer is reused for the next datagram, so
        // the sink has to copy what it wants to keep.
        m_pSink->SockEventData(&src, buf, static_cast<uint32_t>(n), id, 0);
    }
}
