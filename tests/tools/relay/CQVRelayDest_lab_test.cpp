// Where the relay server (qvrelay, the real program on s1 of a lab) sends
// its clients' datagrams: a client behind r1 asks it for datagrams to
// loopback, unspecified, link-local, multicast, broadcast and private
// addresses and to s1's own public addresses, each of which a listener on
// s1 would receive (the private and link-local ones are addresses of s1's
// loopback card, multicast is routed there). Each is refused (nothing
// arrives, the relay logs the refusal and its kind, the tunnel stays: the
// next datagram to a public address, on s2, arrives); a private address
// inside the range given with --allow, on s2, is served. An address s1
// gains while the relay runs is refused from then on, also on a tunnel
// opened before.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "QVLab.h"
#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVTestWait.h"
#include "qvSockRelayFrame.h"

namespace {

constexpr const char* kRelayIp = "203.0.113.11";
constexpr const char* kMarkIp = "203.0.113.20"; // s2: public
constexpr uint16_t kRelayPort = 443;
constexpr uint16_t kSinkPort = 40000;

QVNetAddr Addr(const char* ip, uint16_t port)
{
    QVNetAddr a{};
    in6_addr a6;
    if (inet_pton(AF_INET, ip, a.ip + 12) != 1 && inet_pton(AF_INET6, ip, &a6) == 1)
        memcpy(a.ip, &a6, 16);
    a.port = port;
    return a;
}

void Timeout(int fd, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool SendFrame(int fd, uint8_t type, const QVNetAddr* to, const std::string& payload)
{
    uint8_t buf[QV_RELAY_FRAME_MAX];
    const uint32_t n = qvRelayFrameCompose(buf, sizeof(buf), type, 0, to, payload.data(),
                                           static_cast<uint32_t>(payload.size()));
    return n > 0 && send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// A TCP-form tunnel from a1 whose kind-0 address the relay has answered
// (so its UDP socket is open); -1 when it could not be made.
int OpenTunnel(const QVLab& lab)
{
    const int fd = lab.Socket("a1", AF_INET, SOCK_STREAM);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kRelayPort);
    inet_pton(AF_INET, kRelayIp, &sa.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        !SendFrame(fd, QV_RELAY_FRAME_ASK4, nullptr, "")) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    Timeout(fd, 5000);
    uint8_t head[QV_RELAY_HEAD_SIZE];
    QVRelayHead h{};
    if (recv(fd, head, sizeof(head), MSG_WAITALL) != static_cast<ssize_t>(sizeof(head)) ||
        qvRelayFrameRead(head, sizeof(head), &h) != QV_RELAY_READ_FRAME ||
        h.type != QV_RELAY_FRAME_ADDR4) {
        close(fd);
        return -1;
    }
    return fd;
}

// Every datagram waiting at fd.
void Drain(int fd, std::set<std::string>* got)
{
    char buf[2048];
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0)
            return;
        got->insert(std::string(buf, static_cast<size_t>(n)));
    }
}

class RelayDestLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!QVLab::Possible(&why))
            GTEST_SKIP() << why;
        m_lab = std::make_unique<QVLab>(std::vector<std::string>{"--servers", "2"});
        ASSERT_TRUE(m_lab->IsUp());
        // Addresses that only s1 holds, so what the relay sends there stays on s1.
        for (const char* a : {"10.9.0.1/32", "172.16.9.1/32", "192.168.9.1/32", "100.64.9.1/32",
                              "169.254.9.9/32", "fd00::9/128"})
            ASSERT_EQ(m_lab->Command("exec", {"s1", "ip", "addr", "add", a, "dev", "lo"}), 0) << a;
        // The allowed private range lies behind s2.
        ASSERT_EQ(
            m_lab->Command("exec", {"s2", "ip", "addr", "add", "192.168.77.1/32", "dev", "lo"}), 0);
        ASSERT_EQ(
            m_lab->Command("exec",
                           {"s1", "ip", "route", "add", "192.168.77.0/24", "via", "203.0.113.20"}),
            0);
        ASSERT_EQ(m_lab->Command("exec", {"s1", "ip", "link", "set", "lo", "multicast", "on"}), 0);
        ASSERT_EQ(m_lab->Command("exec", {"s1", "ip", "route", "add", "239.0.0.0/8", "dev", "lo"}),
                  0);
        m_dir = qvTestTempDir("relaydest");
        ASSERT_TRUE(m_relay.Start({QVLAB_SH_PATH, "exec", m_lab->Name(), "s1", QV_RELAY_BIN,
                                   "--listen", std::string(kRelayIp) + ":443", "--public4",
                                   kRelayIp, "--allow", "192.168.77.0/24", "--verbose"},
                                  m_dir + "/relay.txt"));
        ASSERT_TRUE(qvTestWaitUntil(
            [&] {
                const int fd = OpenTunnel(*m_lab);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            },
            20000))
            << m_relay.Output();
        m_sink4 = m_lab->Socket("s1", AF_INET, SOCK_DGRAM);
        m_sink6 = m_lab->Socket("s1", AF_INET6, SOCK_DGRAM);
        m_far4 = m_lab->Socket("s2", AF_INET, SOCK_DGRAM);
        const int one = 1;
        setsockopt(m_sink6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in s4{};
        s4.sin_family = AF_INET;
        s4.sin_port = htons(kSinkPort);
        sockaddr_in6 s6{};
        s6.sin6_family = AF_INET6;
        s6.sin6_port = htons(kSinkPort);
        ASSERT_EQ(bind(m_sink4, reinterpret_cast<sockaddr*>(&s4), sizeof(s4)), 0);
        ASSERT_EQ(bind(m_sink6, reinterpret_cast<sockaddr*>(&s6), sizeof(s6)), 0);
        ASSERT_EQ(bind(m_far4, reinterpret_cast<sockaddr*>(&s4), sizeof(s4)), 0);
        ip_mreqn join{};
        inet_pton(AF_INET, "239.1.2.3", &join.imr_multiaddr);
        join.imr_ifindex = 1; // lo
        ASSERT_EQ(setsockopt(m_sink4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)), 0);
        Timeout(m_far4, 3000);
    }
    void TearDown() override
    {
        m_relay.Stop();
        for (int fd : {m_sink4, m_sink6, m_far4})
            if (fd >= 0)
                close(fd);
    }

    // Sends a datagram to dest through a fresh tunnel, then one to a public
    // address of s2. What reached the listeners of s1 and s2 meanwhile goes
    // into *got; false when the second datagram did not arrive (the tunnel
    // is gone).
    bool Through(uint8_t type, const QVNetAddr& dest, const std::string& payload,
                 std::set<std::string>* got)
    {
        const int fd = OpenTunnel(*m_lab);
        if (fd < 0)
            return false;
        const bool seen = Carry(fd, type, dest, payload, got);
        close(fd);
        return seen;
    }
    // The same through the open tunnel fd.
    bool Carry(int fd, uint8_t type, const QVNetAddr& dest, const std::string& payload,
               std::set<std::string>* got)
    {
        const QVNetAddr mark = Addr(kMarkIp, kSinkPort);
        const std::string markText = "mark:" + payload;
        bool marked = SendFrame(fd, type, &dest, payload) &&
            SendFrame(fd, QV_RELAY_FRAME_SEND4, &mark, markText);
        bool seen = false;
        char buf[2048];
        for (int i = 0; i < 64 && marked && !seen; ++i) {
            const ssize_t n = recv(m_far4, buf, sizeof(buf), 0);
            if (n < 0)
                break;
            const std::string s(buf, static_cast<size_t>(n));
            seen = s == markText;
            got->insert(s);
        }
        for (int sink : {m_sink4, m_sink6, m_far4})
            Drain(sink, got);
        return seen;
    }

    std::unique_ptr<QVLab> m_lab;
    std::string m_dir;
    QVProgram m_relay;
    int m_sink4 = -1;
    int m_sink6 = -1;
    int m_far4 = -1; // on s2
};

TEST_F(RelayDestLab, RefusesEveryForbiddenDestinationKind)
{
    struct Case {
        uint8_t type;
        const char* ip;
        const char* refused; // the kind the relay names, null: served
        const char* logged;  // how the log writes the destination
    };
    const Case cases[] = {
        {QV_RELAY_FRAME_SEND4, "127.0.0.1", "loopback", "127.0.0.1:40000"},
        {QV_RELAY_FRAME_SEND4, "127.9.9.9", "loopback", "127.9.9.9:40000"},
        {QV_RELAY_FRAME_SEND6, "::1", "loopback", "[::1]:40000"},
        {QV_RELAY_FRAME_SEND6, "::ffff:127.0.0.1", "loopback", "[::ffff:127.0.0.1]:40000"},
        {QV_RELAY_FRAME_SEND4, "0.0.0.0", "unspecified", "0.0.0.0:40000"},
        {QV_RELAY_FRAME_SEND4, "0.1.2.3", "unspecified", "0.1.2.3:40000"},
        {QV_RELAY_FRAME_SEND6, "::", "unspecified", "[::]:40000"},
        {QV_RELAY_FRAME_SEND4, "169.254.9.9", "link-local", "169.254.9.9:40000"},
        {QV_RELAY_FRAME_SEND6, "fe80::9", "link-local", "[fe80::9]:40000"},
        {QV_RELAY_FRAME_SEND4, "239.1.2.3", "multicast", "239.1.2.3:40000"},
        {QV_RELAY_FRAME_SEND4, "224.0.0.1", "multicast", "224.0.0.1:40000"},
        {QV_RELAY_FRAME_SEND6, "ff02::1", "multicast", "[ff02::1]:40000"},
        {QV_RELAY_FRAME_SEND4, "255.255.255.255", "broadcast", "255.255.255.255:40000"},
        {QV_RELAY_FRAME_SEND4, "203.0.113.255", "broadcast", "203.0.113.255:40000"},
        {QV_RELAY_FRAME_SEND4, "10.9.0.1", "private", "10.9.0.1:40000"},
        {QV_RELAY_FRAME_SEND4, "172.16.9.1", "private", "172.16.9.1:40000"},
        {QV_RELAY_FRAME_SEND4, "192.168.9.1", "private", "192.168.9.1:40000"},
        {QV_RELAY_FRAME_SEND4, "100.64.9.1", "private", "100.64.9.1:40000"},
        {QV_RELAY_FRAME_SEND6, "fd00::9", "private", "[fd00::9]:40000"},
        // The relay host's own addresses: a UDP service there is no one's
        // to reach through the relay.
        {QV_RELAY_FRAME_SEND4, "203.0.113.10", "own address", "203.0.113.10:40000"},
        {QV_RELAY_FRAME_SEND4, kRelayIp, "own address", "203.0.113.11:40000"},
        {QV_RELAY_FRAME_SEND6, "2001:db8:ff::10", "own address", "[2001:db8:ff::10]:40000"},
        {QV_RELAY_FRAME_SEND6, "::ffff:203.0.113.10", "own address", "[::ffff:203.0.113.10]:40000"},
        {QV_RELAY_FRAME_SEND4, "192.168.77.1", nullptr, ""}, // inside --allow
    };
    for (const Case& c : cases) {
        const std::string payload = std::string("to ") + c.ip;
        std::set<std::string> got;
        EXPECT_TRUE(Through(c.type, Addr(c.ip, kSinkPort), payload, &got))
            << c.ip << ": the tunnel did not carry the next datagram";
        EXPECT_EQ(got.count(payload), c.refused ? 0u : 1u) << c.ip;
    }
    m_relay.Stop();
    const std::string log = m_relay.Output();
    for (const Case& c : cases) {
        if (c.refused == nullptr)
            continue;
        const std::string line =
            std::string("refused a datagram to ") + c.logged + " (" + c.refused + ")";
        EXPECT_NE(log.find(line), std::string::npos) << c.ip << "\n" << log;
    }
    EXPECT_EQ(log.find("refused a datagram to 192.168.77.1"), std::string::npos) << log;
}

// s1 gains a public address while the relay runs, with a tunnel open: the
// next datagram to it is refused as the host's own, with no wait for the
// relay's periodic read of its cards.
TEST_F(RelayDestLab, AnAddressAddedAfterStartIsRefusedAtOnce)
{
    const int fd = OpenTunnel(*m_lab);
    ASSERT_GE(fd, 0) << m_relay.Output();
    ASSERT_EQ(m_lab->Command("exec", {"s1", "ip", "addr", "add", "203.0.113.99/32", "dev", "lo"}),
              0);
    std::set<std::string> got;
    EXPECT_TRUE(
        Carry(fd, QV_RELAY_FRAME_SEND4, Addr("203.0.113.99", kSinkPort), "to the new one", &got));
    EXPECT_EQ(got.count("to the new one"), 0u) << "a datagram reached s1's new address";
    close(fd);
    m_relay.Stop();
    EXPECT_NE(m_relay.Output().find("refused a datagram to 203.0.113.99:40000 (own address)"),
              std::string::npos)
        << m_relay.Output();
}

} // namespace
