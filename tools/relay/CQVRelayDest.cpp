#include "CQVRelayDest.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>

namespace {

uint32_t Read32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// True when the first uBits bits of a and b agree.
bool SamePrefix(const uint8_t* a, const uint8_t* b, uint32_t uBits)
{
    const uint32_t uBytes = uBits / 8;
    if (memcmp(a, b, uBytes) != 0)
        return false;
    const uint32_t uRest = uBits % 8;
    if (uRest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - uRest));
    return (a[uBytes] & mask) == (b[uBytes] & mask);
}

bool InV4(uint32_t uIp, uint32_t uNet, uint32_t uBits)
{
    const uint32_t mask = uBits == 0 ? 0 : 0xFFFFFFFFu << (32 - uBits);
    return (uIp & mask) == uNet;
}

} // namespace

bool CQVRelayDest::ParseRange(const char* pText, QVRelayRange* pOut)
{
    if (pText == nullptr || pOut == nullptr)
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
    *pOut = r;
    return true;
}

void CQVRelayDest::Reload()
{
    m_broadcasts.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            i->ifa_netmask == nullptr)
            continue;
        const uint32_t uAddr =
            ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const uint32_t uMask =
            ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        // The card's subnet broadcast (a /31 or /32 has none). The
        // library's own broadcast field is not used: without a configured
        // broadcast it holds the card's address.
        if ((i->ifa_flags & IFF_BROADCAST) && (~uMask) > 1)
            m_broadcasts.push_back(uAddr | ~uMask);
    }
    freeifaddrs(list);
}

const char* CQVRelayDest::Refusal(const QVNetAddr& addr, uint32_t uKind) const
{
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (uKind == 0 || memcmp(addr.ip, kMapped, sizeof(kMapped)) == 0) {
        const char* pWhy = RefusalV4(Read32(addr.ip + 12));
        if (pWhy != nullptr && strcmp(pWhy, "private") == 0 && Allowed(0, addr.ip))
            return nullptr;
        return pWhy;
    }
    const char* pWhy = RefusalV6(addr.ip);
    if (pWhy != nullptr && strcmp(pWhy, "private") == 0 && Allowed(1, addr.ip))
        return nullptr;
    return pWhy;
}

const char* CQVRelayDest::RefusalV4(uint32_t uIp) const
{
    if (InV4(uIp, 0x00000000u, 8))
        return "unspecified";
    if (InV4(uIp, 0x7F000000u, 8))
        return "loopback";
    if (InV4(uIp, 0xA9FE0000u, 16))
        return "link-local";
    if (InV4(uIp, 0xE0000000u, 4))
        return "multicast";
    if (uIp == 0xFFFFFFFFu)
        return "broadcast";
    for (uint32_t b : m_broadcasts)
        if (uIp == b)
            return "broadcast";
    if (InV4(uIp, 0x0A000000u, 8) || InV4(uIp, 0x64400000u, 10) || InV4(uIp, 0xAC100000u, 12) ||
        InV4(uIp, 0xC0A80000u, 16))
        return "private";
    return nullptr;
}

const char* CQVRelayDest::RefusalV6(const uint8_t* pIp) const
{
    static const uint8_t kZero[16] = {};
    if (memcmp(pIp, kZero, 16) == 0)
        return "unspecified";
    if (memcmp(pIp, kZero, 15) == 0 && pIp[15] == 1)
        return "loopback";
    if (pIp[0] == 0xFE && (pIp[1] & 0xC0) == 0x80)
        return "link-local";
    if (pIp[0] == 0xFF)
        return "multicast";
    if ((pIp[0] & 0xFE) == 0xFC)
        return "private";
    return nullptr;
}

bool CQVRelayDest::Allowed(uint32_t uFamily, const uint8_t* pIp) const
{
    for (const QVRelayRange& r : m_allowed) {
        if (r.family != uFamily)
            continue;
        if (uFamily == 0 ? SamePrefix(pIp + 12, r.ip + 12, r.bits) : SamePrefix(pIp, r.ip, r.bits))
            return true;
    }
    return false;
}
