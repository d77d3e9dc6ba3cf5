/*
 * Converts by copying the IP bytes unchanged, since both sides hold them in network order, and
 * swapping only the port between host and network order.
 */
#include "qvSockAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

socklen_t qvSockAddrOf(const QVNetAddr& addr, int iFamily, sockaddr_storage* pOut)
{
    // Clears the fields not set below, such as the IPv6 flow label and scope id, which would
    // otherwise keep whatever the caller's storage held.
    memset(pOut, 0, sizeof(*pOut));
    if (iFamily == AF_INET) {
        auto* p = reinterpret_cast<sockaddr_in*>(pOut);
        p->sin_family = AF_INET;
        p->sin_port = htons(addr.port);
        memcpy(&p->sin_addr, addr.ip + 12, 4);
        return sizeof(sockaddr_in);
    }
    auto* p = reinterpret_cast<sockaddr_in6*>(pOut);
    p->sin6_family = AF_INET6;
    p->sin6_port = htons(addr.port);
    memcpy(&p->sin6_addr, addr.ip, 16);
    return sizeof(sockaddr_in6);
}

socklen_t qvSockAddrOf(const QVNetAddr& addr, sockaddr_storage* pOut)
{
    // Every kind other than IPv4 takes the IPv6 form.
    return qvSockAddrOf(addr, qvAddrType(&addr) == QV_ADDR_IPV4 ? AF_INET : AF_INET6, pOut);
}

bool qvSockAddrRead(const sockaddr_storage& sa, QVNetAddr* pOut)
{
    memset(pOut, 0, sizeof(*pOut));
    if (sa.ss_family == AF_INET) {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&sa);
        memcpy(pOut->ip + 12, &p->sin_addr, 4);
        pOut->port = ntohs(p->sin_port);
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&sa);
        memcpy(pOut->ip, &p->sin6_addr, 16);
        pOut->port = ntohs(p->sin6_port);
        return true;
    }
    return false;
}
