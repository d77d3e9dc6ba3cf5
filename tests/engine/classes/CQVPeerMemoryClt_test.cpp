// Server-directed UDP requests against a real UDP echo on loopback: the
// request and reply datagrams byte for byte, the eight slots, time-outs,
// replies from the wrong address, the sockets' idle close, and messages 27
// and 28 through the node (loopback targets allowed by the node option).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QVPeerClient.h"

namespace {

using namespace qvpeer;

// A UDP socket on 127.0.0.1 that the test reads and answers by hand.
class UdpEcho {
public:
    UdpEcho()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
            socklen_t len = sizeof(sa);
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
            m_port = ntohs(sa.sin_port);
        }
    }
    ~UdpEcho()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;
    bool Ok() const { return m_port != 0; }
    QVNetAddr Addr() const { return qvTestAddr4(127, 0, 0, 1, m_port); }
    // One datagram within 5 s (empty when none came); the sender kept.
    Bytes Read()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return {};
        uint8_t buf[4096];
        m_fromLen = sizeof(m_from);
        ssize_t n =
            recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&m_from), &m_fromLen);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
    // Answers the last sender.
    void Answer(const Bytes& b)
    {
        sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&m_from), m_fromLen);
    }
    // Answers the last sender from another socket (another port).
    void AnswerFromElsewhere(const Bytes& b)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&m_from), m_fromLen);
        close(fd);
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    sockaddr_storage m_from{};
    socklen_t m_fromLen = 0;
};

Bytes Reply(uint8_t status, uint8_t code, uint32_t id, uint32_t value, const Bytes& data)
{
    Bytes b(16, 0);
    b[0] = status;
    b[1] = code;
    PutU32(&b[8], id);
    PutU32(&b[12], value);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Polls until a result is ready (a reply on loopback is there at once;
// the bound only keeps a broken test from hanging).
uint32_t PollUntilReady(CQVPeerMemoryClt& c, uint32_t now)
{
    uint32_t flags = 0;
    for (int i = 0; i < 50 && !(flags & CQVPeerMemoryClt::kReady); i++) {
        flags = c.OnTimer(now);
        if (!(flags & CQVPeerMemoryClt::kReady))
            usleep(10000);
    }
    return flags;
}

TEST(PeerMemoryClt, TenantIsAThirtyOneHash)
{
    EXPECT_EQ(CQVPeerMemoryClt::TenantOf("acme"), 0x002D993Au);
    EXPECT_EQ(CQVPeerMemoryClt::TenantOf(""), 0u);
    EXPECT_EQ(CQVPeerMemoryClt::TenantOf("\xff"), 0xFFFFFFFFu); // bytes count as signed
}

TEST(PeerMemoryClt, RequestAndReplyLayouts)
{
    UdpEcho echo;
    ASSERT_TRUE(echo.Ok());
    CQVPeerMemoryClt c;
    ASSERT_EQ(c.Init(), 1);
    c.SetTenant("acme");
    const QVNetAddr target = echo.Addr();
    const Bytes payload = {1, 2, 3, 4, 5};
    ASSERT_EQ(c.RequestAdd(0xA1B2C3D4, &target, 0x17, 0x01020304, payload.data(), 5, 10), 1);
    EXPECT_EQ(c.OnTimer(100), CQVPeerMemoryClt::kWaiting);
    Bytes got = echo.Read();
    Bytes expected = {0x17, 0, 0, 0, 0x00, 0x2D, 0x99, 0x3A, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(c.SockFlags(), CQVPeerMemoryClt::kSock4Open);

    echo.Answer(Reply(5, 9, 0xA1B2C3D4, 0xCAFE, {'o', 'k'}));
    ASSERT_EQ(PollUntilReady(c, 101) & CQVPeerMemoryClt::kReady, CQVPeerMemoryClt::kReady);
    uint32_t id = 0, code = 0, status = 0, value = 0, size = 0;
    uint8_t data[2048];
    ASSERT_EQ(c.ResultGet(&id, &code, &status, &value, data, sizeof(data), &size), 1);
    EXPECT_EQ(id, 0xA1B2C3D4u);
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(value, 0xCAFEu);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(memcmp(data, "ok", 2), 0);
    EXPECT_EQ(c.UsedSlots(), 0u);
    EXPECT_EQ(c.OnTimer(102), 0u);

    // The sockets stay open for 60 s after the last result.
    EXPECT_EQ(c.OnTimer(101 + 59), 0u);
    EXPECT_EQ(c.SockFlags(), CQVPeerMemoryClt::kSock4Open);
    c.OnTimer(101 + 60);
    EXPECT_EQ(c.SockFlags(), 0u);
}

// Eight slots; one datagram per poll; a request with time-out 0 times out
// at the next poll; a reply with the right id from another port is not
// taken.
TEST(PeerMemoryClt, SlotsTimeOutsAndForeignReplies)
{
    UdpEcho echo;
    ASSERT_TRUE(echo.Ok());
    CQVPeerMemoryClt c;
    ASSERT_EQ(c.Init(), 1);
    const QVNetAddr target = echo.Addr();
    for (uint32_t i = 0; i < 8; i++)
        ASSERT_EQ(c.RequestAdd(i, &target, 1, 0, nullptr, 0, i == 0 ? 0 : 30), 1) << i;
    EXPECT_EQ(c.RequestAdd(8, &target, 1, 0, nullptr, 0, 30), 0);
    uint8_t big[CQVPeerMemoryClt::kPayloadMax + 1] = {};

    c.OnTimer(10); // sends request 0 only
    Bytes first = echo.Read();
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(GetU32(&first[8]), 0u);
    EXPECT_EQ(c.OnTimer(11) & CQVPeerMemoryClt::kReady, CQVPeerMemoryClt::kReady); // 0 timed out
    Bytes second = echo.Read();
    ASSERT_EQ(second.size(), 16u);
    EXPECT_EQ(GetU32(&second[8]), 1u);
    uint32_t id = 99, code = 0, status = 9, value = 9, size = 9;
    uint8_t data[2048];
    ASSERT_EQ(c.ResultGet(&id, &code, &status, &value, data, sizeof(data), &size), 1);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(code, CQVPeerMemoryClt::kCodeTimeout);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(size, 0u);
    // A slot is free again; a payload over 2032 bytes still finds none.
    EXPECT_EQ(c.RequestAdd(9, &target, 1, 0, big, sizeof(big), 30), 0);
    EXPECT_EQ(c.RequestAdd(9, &target, 1, 0, big, sizeof(big) - 1, 30), 1);

    // A reply for request 1 from another port, then the real one. Loopback
    // queues datagrams in the order they were sent, so the client reads the
    // foreign reply first: taking it would give value 99.
    echo.AnswerFromElsewhere(Reply(1, 0, 1, 99, {}));
    echo.Answer(Reply(1, 0, 1, 7, {}));
    ASSERT_EQ(PollUntilReady(c, 12) & CQVPeerMemoryClt::kReady, CQVPeerMemoryClt::kReady);
    ASSERT_EQ(c.ResultGet(&id, &code, &status, &value, data, sizeof(data), &size), 1);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(value, 7u);
}

// ---- messages 27 and 28 through the node ----

class PeerMemory : public QVPeerClientTest {
protected:
    void StartLoggedIn(uint32_t nodeOption)
    {
        option.option = nodeOption;
        StartClient();
        peer.SetLoginWanted(1);
    }
    static Bytes Request27(const QVNetAddr& target, uint32_t id, uint32_t param, uint8_t command,
                           uint8_t timeout, const Bytes& payload)
    {
        Bytes b(48, 0);
        memcpy(&b[0], target.ip, 16);
        b[16] = static_cast<uint8_t>(target.port >> 8);
        b[17] = static_cast<uint8_t>(target.port);
        PutU32(&b[20], id);
        PutU32(&b[24], param);
        b[28] = command;
        b[29] = timeout;
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
    static Bytes Result28(uint32_t id, uint32_t value, uint8_t status, uint8_t code,
                          const Bytes& data)
    {
        Bytes b(28, 0);
        PutU32(&b[0], id);
        PutU32(&b[4], value);
        b[8] = status;
        b[9] = code;
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
};

TEST_F(PeerMemory, LoopbackRefusedWithoutTheOption)
{
    StartLoggedIn(0);
    const QVNetAddr targets[] = {qvTestAddr4(127, 0, 0, 1, 9), qvTestAddr4(169, 254, 1, 1, 9),
                                 qvTestAddr4(0, 0, 0, 0, 9)};
    uint32_t id = 1;
    for (const QVNetAddr& t : targets)
        FromServer(QV_PMSG_SVRREQ, Request27(t, id++, 0, 0x42, 5, {}), 0);
    QVNetAddr v6 = {};
    v6.ip[0] = 0xFE;
    v6.ip[1] = 0x80;
    v6.ip[15] = 1;
    v6.port = 9;
    FromServer(QV_PMSG_SVRREQ, Request27(v6, id++, 0, 0x42, 5, {}), 0);
    auto sent = SvrSent(QV_PMSG_SVRRESULT);
    ASSERT_EQ(sent.size(), 4u);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(sent[i].data, Result28(i + 1, 0, 1, 0x42, {})) << i;
    EXPECT_EQ(peer.Memory().UsedSlots(), 0u);
    EXPECT_EQ(peer.Memory().Tenant(), 0u);
}

TEST_F(PeerMemory, RequestTravelsAndResultReturns)
{
    UdpEcho echo;
    ASSERT_TRUE(echo.Ok());
    StartLoggedIn(0x100);
    const QVNetAddr target = echo.Addr();
    FromServer(QV_PMSG_SVRREQ, Request27(target, 77, 5, 3, 10, {'p', 'i', 'n', 'g'}), 0);
    EXPECT_EQ(peer.Memory().UsedSlots(), 1u);
    Seconds(1);
    Bytes got = echo.Read();
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got[0], 3u);
    EXPECT_EQ(GetU32(&got[8]), 77u);
    EXPECT_EQ(GetU32(&got[12]), 5u);

    // A result longer than 996 bytes is cut, and its code says so.
    Bytes long1000(1000, 'r');
    echo.Answer(Reply(0, 4, 77, 11, long1000));
    for (int i = 0; i < 50 && SvrSent(QV_PMSG_SVRRESULT).empty(); i++) {
        usleep(10000);
        Seconds(1);
    }
    auto sent = SvrSent(QV_PMSG_SVRRESULT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, Result28(77, 11, 0, 4 | 0x80, Bytes(996, 'r')));
    EXPECT_EQ(sent[0].object, kSvrSelf);
}

// A ninth request, and one whose payload exceeds 2032 bytes, come back at
// once with status 1 and the command as result code.
TEST_F(PeerMemory, FullSlotsAndLongPayloadsAnswerAtOnce)
{
    StartLoggedIn(0x100);
    const QVNetAddr target = qvTestAddr4(127, 0, 0, 1, 9);
    FromServer(QV_PMSG_SVRREQ, Request27(target, 1, 0, 0x21, 30, Bytes(2033, 0)), 0);
    ASSERT_EQ(SvrSent(QV_PMSG_SVRRESULT).size(), 1u);
    EXPECT_EQ(SvrSent(QV_PMSG_SVRRESULT)[0].data, Result28(1, 0, 1, 0x21, {}));
    for (uint32_t i = 0; i < 8; i++)
        FromServer(QV_PMSG_SVRREQ, Request27(target, 10 + i, 0, 0x21, 30, {}), 0);
    EXPECT_EQ(SvrSent(QV_PMSG_SVRRESULT).size(), 1u);
    FromServer(QV_PMSG_SVRREQ, Request27(target, 18, 0, 0x22, 30, {}), 0);
    auto sent = SvrSent(QV_PMSG_SVRRESULT);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].data, Result28(18, 0, 1, 0x22, {}));
}

} // namespace
