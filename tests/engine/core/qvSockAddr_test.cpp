// Socket address conversions: IPv4 (the last four IP bytes), IPv6, the family
// a caller asks for, and families that carry no address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include "qvSockAddr.h"

namespace {

// An IPv4 text fills the last four IP bytes, as the engine keeps them.
QVNetAddr Addr(const char* ip, uint16_t port)
{
    QVNetAddr a{};
    if (inet_pton(AF_INET, ip, a.ip + 12) != 1) {
        EXPECT_EQ(inet_pton(AF_INET6, ip, a.ip), 1) << ip;
    }
    a.port = port;
    return a;
}

TEST(SockAddr, KindPicksTheFamilyAndTheAddressComesBackWhole)
{
    const struct {
        const char* text;
        uint16_t port;
    } cases[] = {{"192.0.2.7", 4000}, {"2001:db8::5", 65535}, {"::1", 1}};
    for (const auto& c : cases) {
        const char* text = c.text;
        const QVNetAddr a = Addr(text, c.port);
        sockaddr_storage sa;
        const socklen_t len = qvSockAddrOf(a, &sa);
        const bool v4 = qvAddrType(&a) == QV_ADDR_IPV4;
        EXPECT_EQ(sa.ss_family, v4 ? AF_INET : AF_INET6) << text;
        EXPECT_EQ(len, v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << text;
        QVNetAddr back;
        ASSERT_TRUE(qvSockAddrRead(sa, &back)) << text;
        EXPECT_EQ(memcmp(back.ip, a.ip, 16), 0) << text;
        EXPECT_EQ(back.port, a.port) << text;
    }
}

TEST(SockAddr, TheFamilyAskedForWinsOverTheKind)
{
    const QVNetAddr a = Addr("192.0.2.7", 4000);
    sockaddr_storage sa;
    ASSERT_EQ(qvSockAddrOf(a, AF_INET6, &sa), sizeof(sockaddr_in6));
    const auto* p = reinterpret_cast<const sockaddr_in6*>(&sa);
    EXPECT_EQ(memcmp(&p->sin6_addr, a.ip, 16), 0);
    EXPECT_EQ(ntohs(p->sin6_port), 4000);
}

TEST(SockAddr, OtherFamiliesReadAsNoAddress)
{
    sockaddr_storage sa{};
    sa.ss_family = AF_UNIX;
    QVNetAddr out;
    memset(&out, 0xAB, sizeof(out));
    EXPECT_FALSE(qvSockAddrRead(sa, &out));
    EXPECT_EQ(qvAddrType(&out), QV_ADDR_NONE);
    EXPECT_EQ(out.port, 0);
}

} // namespace
