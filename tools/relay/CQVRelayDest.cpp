/*
 * Judges whether a datagram may go to an address and returns the reason against it, or null.
 * Refusal picks the address family, applies that family's fixed rules, lets a configured range
 * lift the private verdict alone, and last compares with the host's own addresses. Those and the
 * subnet broadcasts are lists that Reload rebuilds, also after a change notice taken by
 * WatchReadable. SetOwn merely stores its addresses, so they count from the next Reload on.
 */
#include "CQVRelayDest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint32_t Read32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// True when the first bits bits of a and b agree.
bool SamePrefix(const uint8_t* a, const uint8_t* b, uint32_t bits)
{
    const uint32_t bytes = bits / 8;
    if (memcmp(a, b, bytes) != 0)
        return false;
    const uint32_t rest = bits % 8;
    if (rest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[bytes] & mask) == (b[bytes] & mask);
}

bool InV4(uint32_t ip, uint32_t net, uint32_t bits)
{
    // A shift by 32 is undefined for a 32-bit value, hence the case for 0. net must have no bits
    // set behind the prefix, or nothing would match.
    const uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return (ip & mask) == net;
}

} // namespace

bool CQVRelayDest::ParseRange(const char* pText, QVRelayRange* out)
{
    if (pText == nullptr || out == nullptr)
        return false;
    std::string text = pText;
    std::string bits;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        bits = text.substr(slash + 1);
        text.resize(slash);
    }
    QVRelayRange r{};
    in6_addr a6;
    if (inet_pton(AF_INET, text.c_str(), r.ip + 12) == 1) {
        r.family = 0;
        r.bits = 32;
    } else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        memcpy(r.ip, &a6, 16);
        r.family = 1;
        r.bits = 128;
    } else {
        return false;
    }
    if (slash != std::string::npos) {
        char* end = nullptr;
        const unsigned long v = strtoul(bits.c_str(), &end, 10);
        if (bits.empty() || *end != 0 || v > r.bits)
            return false;
        r.bits = static_cast<uint32_t>(v);
    }
    *out = r;
    return true;
}

namespace {

// addr (family 0 IPv4, 1 IPv6) as a whole-address range; false for a zero
// address.
bool OwnRange(const QVNetAddr& addr, uint32_t family, QVRelayRange* out)
{
    static const uint8_t kZero[16] = {};
    // Zero stands for "none" in SetOwn, so such an entry must not become an own address.
    if (memcmp(addr.ip, kZero, sizeof(kZero)) == 0)
        return false;
    QVRelayRange r{};
    memcpy(r.ip, addr.ip, sizeof(r.ip));
    r.family = family;
    r.bits = family == 0 ? 32 : 128;
    *out = r;
    return true;
}

// A card's IPv4 or IPv6 address as a whole-address range.
bool CardRange(const sockaddr* sa, QVRelayRange* out)
{
    QVNetAddr card{};
    if (sa == nullptr)
        return false;
    if (sa->sa_family == AF_INET)
        memcpy(card.ip + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    else if (sa->sa_family == AF_INET6)
        memcpy(card.ip, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    else
        return false;
    return OwnRange(card, sa->sa_family == AF_INET ? 0 : 1, out);
}

} // namespace

void CQVRelayDest::Reload()
{
    m_broadcasts.clear();
    m_own.clear();
    QVRelayRange r{};
    for (uint32_t family = 0; family < 2; ++family)
        if (OwnRange(m_ownExtra[family], family, &r))
            m_own.push_back(r);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (CardRange(i->ifa_addr, &r))
            m_own.push_back(r);
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            i->ifa_netmask == nullptr)
            continue;
        const uint32_t addr =
            ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask =
            ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        // The card's subnet broadcast (a /31 or /32 has none). The
        // library's own broadcast field is not used: without a configured
        // broadcast it holds the card's address.
        if ((i->ifa_flags & IFF_BROADCAST) && (~mask) > 1)
            m_broadcasts.push_back(addr | ~mask);
    }
    freeifaddrs(list);
}

CQVRelayDest::~CQVRelayDest()
{
    WatchClose();
}

bool CQVRelayDest::WatchOpen()
{
    WatchClose();
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        // close may change errno, and the caller should see why bind failed.
        const int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    m_watch = fd;
    return true;
}

void CQVRelayDest::WatchReadable()
{
    // What changed does not matter: the notices are taken (an overflow of
    // the socket's queue, ENOBUFS, lost some) and the cards read again.
    char buf[8192];
    // The bound keeps a steady stream of notices from holding the thread. Normally the loop ends
    // earlier, when recv finds the queue empty.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = recv(m_watch, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && errno != ENOBUFS && errno != EINTR)
            break;
    }
    Reload();
}

void CQVRelayDest::WatchClose()
{
    if (m_watch >= 0)
        close(m_watch);
    m_watch = -1;
}

const char* CQVRelayDest::Refusal(const QVNetAddr& addr, uint32_t kind) const
{
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const uint32_t family = kind == 0 || memcmp(addr.ip, kMapped, sizeof(kMapped)) == 0 ? 0 : 1;
    const char* why = family == 0 ? RefusalV4(Read32(addr.ip + 12)) : RefusalV6(addr.ip);
    // Compared by text, so the word must stay the same here and in RefusalV4 and RefusalV6. The
    // other verdicts are out of reach of a configured range.
    if (why != nullptr && strcmp(why, "private") == 0 && Allowed(family, addr.ip))
        why = nullptr;
    if (why == nullptr && Own(family, addr))
        why = "own address";
    return why;
}

const char* CQVRelayDest::RefusalV4(uint32_t ip) const
{
    if (InV4(ip, 0x00000000u, 8))
        return "unspecified";
    if (InV4(ip, 0x7F000000u, 8))
        return "loopback";
    if (InV4(ip, 0xA9FE0000u, 16))
        return "link-local";
    if (InV4(ip, 0xE0000000u, 4))
        return "multicast";
    if (ip == 0xFFFFFFFFu)
        return "broadcast";
    for (uint32_t b : m_broadcasts)
        if (ip == b)
            return "broadcast";
    if (InV4(ip, 0x0A000000u, 8) || InV4(ip, 0x64400000u, 10) || InV4(ip, 0xAC100000u, 12) ||
        InV4(ip, 0xC0A80000u, 16))
        return "private";
    return nullptr;
}

const char* CQVRelayDest::RefusalV6(const uint8_t* ip) const
{
    static const uint8_t kZero[16] = {};
    if (memcmp(ip, kZero, 16) == 0)
        return "unspecified";
    if (memcmp(ip, kZero, 15) == 0 && ip[15] == 1)
        return "loopback";
    // The prefix is 10 bits long, so the second byte may be 0x80 to 0xBF: febf::1 matches, fec0::1
    // does not.
    if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80)
        return "link-local";
    if (ip[0] == 0xFF)
        return "multicast";
    if ((ip[0] & 0xFE) == 0xFC)
        return "private";
    return nullptr;
}

bool CQVRelayDest::Allowed(uint32_t family, const uint8_t* ip) const
{
    for (const QVRelayRange& r : m_allowed) {
        if (r.family != family)
            continue;
        if (family == 0 ? SamePrefix(ip + 12, r.ip + 12, r.bits) : SamePrefix(ip, r.ip, r.bits))
            return true;
    }
    return false;
}

bool CQVRelayDest::Own(uint32_t family, const QVNetAddr& addr) const
{
    const uint32_t at = family == 0 ? 12 : 0;
    const uint32_t len = family == 0 ? 4 : 16;
    const auto same = [&](const uint8_t* ip) { return memcmp(addr.ip + at, ip + at, len) == 0; };
    // The services go first, since they lie on own addresses that the next loop would refuse.
    // Address, family and port must all agree, so another port on the same address stays refused.
    for (const QVNetAddr& service : m_services)
        if (service.port == addr.port && (qvAddrType(&service) == QV_ADDR_IPV6) == (family == 1) &&
            same(service.ip))
            return false;
    for (const QVRelayRange& r : m_own)
        if (r.family == family && same(r.ip))
            return true;
    return false;
}
