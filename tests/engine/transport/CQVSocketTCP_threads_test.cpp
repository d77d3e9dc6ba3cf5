// The TCP relay driver and its TCP tunnel on 127.0.0.1, behind the hand-run
// fake manager (the driver's clock is its TimerProc, called here): against
// the real relay server, and against a scripted relay or proxy that sends
// exactly what a case needs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CQVLog.h"
#include "CQVSysNet.h"
#include "QVDebugCapture.h"
#include "QVTcpTestKit.h"
#include "QVTestFiles.h"
#include "QVTestPorts.h"
#include "qvSockHttpHead.h"

namespace {

constexpr uint32_t kType1 = QV_ADDRTYPE_TCP4_RELAY4; // kind 0 over an IPv4 relay
constexpr uint32_t kType5 = QV_ADDRTYPE_TCP6_RELAY4; // kind 1 over an IPv4 relay
constexpr uint32_t kType4 = QV_ADDRTYPE_TCP6_RELAY6;

bool HaveIPv6Loopback()
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const int s = qvOsSocketUdpBind(reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (s < 0)
        return false;
    qvOsSocketClose(s);
    return true;
}

// Clears the proxy setting when a case ends.
struct ProxyGuard {
    ProxyGuard(const QVNetAddr& proxy, const char* user, const char* pass)
    {
        char text[64];
        snprintf(text, sizeof(text), "127.0.0.1:%u", proxy.port);
        CQVSysNet::Instance().ProxySet(0, 1, text, user, pass);
    }
    ~ProxyGuard() { CQVSysNet::Instance().ProxySet(0, 0, "", "", ""); }
};

TEST(SocketTCP, FamiliesShareOneRelayConnection)
{
    const bool v6 = HaveIPv6Loopback();
    QVRelayThread relay(0, v6);
    QVTcpRig rig;
    rig.proc.AddRelay(QV_RELAY_TYPE_TCP, relay.Addr());
    ASSERT_EQ(rig.drv.Enable(kType1, 1), 1);
    EXPECT_EQ(rig.drv.Enable(kType4, 1), 0); // a kind over an IPv6 relay: another family
    ASSERT_EQ(rig.drv.Enable(kType5, 1), 1);
    EXPECT_EQ(rig.drv.Enable(kType1, 1), 1); // already on
    ASSERT_TRUE(rig.WaitFor("addr", kType1));
    QVFakeSockProc::Event e;
    ASSERT_TRUE(rig.Last("addr", kType1, &e));
    EXPECT_EQ(qvAddrType(&e.addr), QV_ADDR_IPV4);
    EXPECT_NE(e.addr.port, 0);
    if (v6) {
        ASSERT_TRUE(rig.WaitFor("addr", kType5));
        QVFakeSockProc::Event e6;
        rig.Last("addr", kType5, &e6);
        EXPECT_EQ(qvAddrType(&e6.addr), QV_ADDR_IPV6);
    }
    EXPECT_EQ(relay.Server().TunnelCount(), 1u);
    EXPECT_EQ(rig.drv.ConnectedType(), QV_RELAY_TYPE_TCP);
    uint32_t through = 0;
    QVNetAddr a1{};
    ASSERT_EQ(rig.drv.GetPeerInfo(nullptr, &through, &a1, nullptr, nullptr), 1);
    EXPECT_EQ(through, QV_THROUGH_TCP_TUNNEL);
    EXPECT_TRUE(qvAddrEqual(&a1, &e.addr));

    // Disabling one kind reports its address gone and keeps the tunnel;
    // disabling the last closes it.
    ASSERT_EQ(rig.drv.Enable(kType1, 0), 1);
    ASSERT_TRUE(rig.WaitFor("drop", kType1));
    EXPECT_EQ(rig.drv.ConnectedType(), QV_RELAY_TYPE_TCP);
    ASSERT_EQ(rig.drv.Enable(kType5, 0), 1);
    EXPECT_EQ(rig.drv.RelayFamily(), QV_RELAY_FAMILY_NONE);
    EXPECT_EQ(rig.drv.ConnectedType(), QV_RELAY_TYPE_NONE);
    EXPECT_EQ(rig.proc.SelectCount(), 0u);
    EXPECT_TRUE(rig.proc.PumpUntil([&] { return relay.Server().TunnelCount() == 0; }));
    EXPECT_EQ(rig.drv.Enable(kType4, 1), 1); // the family is free again
}

TEST(SocketTCP, EnableFailsWhenItCannotPost)
{
    QVTcpRig rig;
    rig.proc.SetPostFails(true);
    EXPECT_EQ(rig.drv.Enable(kType1, 1), 0);
    EXPECT_EQ(rig.drv.IsEnable(), 0u);
    EXPECT_EQ(rig.drv.RelayFamily(), QV_RELAY_FAMILY_NONE);
    EXPECT_EQ(rig.drv.Enable(3, 1), 0); // not a TCP address type
    EXPECT_EQ(rig.drv.Send(nullptr, nullptr, nullptr, 0), -1);
}

TEST(SocketTCP, AddressLearntBeforeEnableIsReportedAtEnable)
{
    QVScripted fake;
    QVTcpRig rig;
    rig.proc.AddRelay(QV_RELAY_TYPE_TCP, fake.Addr());
    ASSERT_EQ(rig.drv.Enable(kType5, 1), 1);
    const int c = fake.Accept(rig.proc);
    ASSERT_GE(c, 0);
    QVRelayHead head{};
    ASSERT_TRUE(QVScripted::ReadFrame(rig.proc, c, &head));
    EXPECT_EQ(head.type, QV_RELAY_FRAME_ASK6);
    // The relay also tells the kind-0 address nobody asked for yet.
    QVNetAddr kind0 = qvLoop4(41000);
    QVNetAddr kind1{};
    kind1.ip[0] = 0x20;
    kind1.ip[15] = 7;
    kind1.port = 41001;
    QVScripted::Write(c,
                      QVScripted::Frame(QV_RELAY_FRAME_ADDR4, &kind0) +
                          QVScripted::Frame(QV_RELAY_FRAME_ADDR6, &kind1));
    ASSERT_TRUE(rig.WaitFor("addr", kType5));
    EXPECT_EQ(rig.Count("addr", kType1), 0u);
    ASSERT_EQ(rig.drv.Enable(kType1, 1), 1);
    ASSERT_TRUE(rig.WaitFor("addr", kType1));
    QVFakeSockProc::Event e;
    rig.Last("addr", kType1, &e);
    EXPECT_TRUE(qvAddrEqual(&e.addr, &kind0));
    // Stored, so not asked again.
    EXPECT_TRUE(QVScripted::DrainTypes(c).empty());
}

TEST(SocketTCP, FramesInOneReadAndAnOversizedFrame)
{
    QVScripted fake;
    QVTcpRig rig;
    rig.proc.AddRelay(QV_RELAY_TYPE_TCP, fake.Addr());
    ASSERT_EQ(rig.drv.Enable(kType1, 1), 1);
    const int c = fake.Accept(rig.proc);
    ASSERT_GE(c, 0);
    QVRelayHead head{};
    ASSERT_TRUE(QVScripted::ReadFrame(rig.proc, c, &head));
    EXPECT_EQ(head.type, QV_RELAY_FRAME_ASK4);
    const QVNetAddr me = qvLoop4(41000);
    const QVNetAddr peer = qvLoop4(42000);
    QVScripted::Write(c,
                      QVScripted::Frame(QV_RELAY_FRAME_ADDR4, &me) +
                          QVScripted::Frame(QV_RELAY_FRAME_DATA4, &peer, "first") +
                          QVScripted::Frame(7 /* unknown to the driver */, &peer, "skip") +
                          QVScripted::Frame(QV_RELAY_FRAME_DATA4, &peer, "second"));
    ASSERT_TRUE(rig.WaitFor("data", kType1));
    // All of one read is taken in one go.
    ASSERT_EQ(rig.Count("data", kType1), 2u);
    std::vector<std::string> got;
    for (const auto& e : rig.proc.Events())
        if (e.what == "data") {
            got.emplace_back(e.bytes.begin(), e.bytes.end());
            EXPECT_TRUE(qvAddrEqual(&e.addr, &peer));
        }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));

    // A length above 2048 breaks the stream: the tunnel closes and the
    // failure is reported for the enabled kind.
    QVScripted::Write(c, QVScripted::Frame(QV_RELAY_FRAME_DATA4, &peer, "", 2049));
    ASSERT_TRUE(rig.WaitFor("report", kType1));
    QVFakeSockProc::Event e;
    rig.Last("report", kType1, &e);
    EXPECT_EQ(e.value, QV_DRIV_REPORT_LOST);
    EXPECT_EQ(rig.drv.ConnectedType(), QV_RELAY_TYPE_NONE);
}

TEST(SocketTCP, PushControlUntilTheFirstNoticeThenEvery240s)
{
    QVScripted fake;
    QVTcpRig rig;
    const uint32_t one = 1;
    rig.drv.SetOption(1, &one, sizeof(one));
    rig.proc.AddRelay(QV_RELAY_TYPE_TCP, fake.Addr());
    ASSERT_EQ(rig.drv.Enable(kType1, 1), 1);
    const int c = fake.Accept(rig.proc);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(rig.proc.PumpUntil([&] { return rig.drv.ConnectedType() == 0; }));
    QVScripted::DrainTypes(c); // the address request
    auto pushes = [&] {
        rig.proc.Pump(20);
        size_t n = 0;
        for (uint8_t t : QVScripted::DrainTypes(c))
            n += t == QV_RELAY_FRAME_PUSH ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 3; ++i) {
        rig.drv.TimerProc(0);
        EXPECT_EQ(pushes(), 1u) << "step " << i;
    }
    QVScripted::Write(c, QVScripted::Frame(QV_RELAY_FRAME_NOTICE, nullptr));
    ASSERT_TRUE(rig.WaitFor("report", kType1));
    QVFakeSockProc::Event e;
    rig.Last("report", kType1, &e);
    EXPECT_EQ(e.value, QV_DRIV_REPORT_PUSH);
    for (int i = 0; i < 239; ++i)
        rig.drv.TimerProc(0);
    EXPECT_EQ(pushes(), 0u);
    rig.drv.TimerProc(0);
    EXPECT_EQ(pushes(), 1u);

    // Not wanted any more: a notice is answered by push control 0.
    const uint32_t zero = 0;
    rig.drv.SetOption(1, &zero, sizeof(zero));
    QVScripted::Write(c, QVScripted::Frame(QV_RELAY_FRAME_NOTICE, nullptr));
    QVRelayHead head{};
    ASSERT_TRUE(QVScripted::ReadFrame(rig.proc, c, &head));
    EXPECT_EQ(head.type, QV_RELAY_FRAME_PUSH);
    EXPECT_EQ(head.flag, 0);
}

TEST(SocketTCP, ProxyConnectAnswers)
{
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
    };
    QVNetAddr frameAddr{};
    frameAddr.ip[0] = 0x20;
    frameAddr.ip[15] = 9;
    frameAddr.port = 43000;
    const Case cases[] = {
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         false},
        {"HTTP/1.0 200 with a frame behind",
         "HTTP/1.0 200 Connection established\r\n\r\n" +
             QVScripted::Frame(QV_RELAY_FRAME_ADDR6, &frameAddr),
         true},
        {"no blank before 200", "HTTP/1.1200 OK\r\n\r\n", false},
    };
    const char* secret = "pw-never-logged-7431";
    const std::string logDir = qvTestTempDir("tcplog");
    ASSERT_EQ(qvLogOpen(0xFFFF, logDir.c_str(), "tcp", 0, 0), 1);
    QVDebugCapture debug;
    for (const Case& c : cases) {
        QVScripted proxy;
        ProxyGuard guard(proxy.Addr(), "bob", secret);
        QVTcpRig rig;
        // The relay is an IPv6 address: the CONNECT names it in upper-case
        // hex groups, while the proxy itself is reached over IPv4.
        QVNetAddr relay{};
        relay.ip[0] = 0x20;
        relay.ip[1] = 0x01;
        relay.ip[2] = 0x0d;
        relay.ip[3] = 0xb8;
        relay.ip[15] = 0xab;
        relay.port = 80;
        rig.proc.AddRelay(QV_RELAY_TYPE_TCP, relay);
        ASSERT_EQ(rig.drv.Enable(kType4, 1), 1) << c.name;
        const int fd = proxy.Accept(rig.proc);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(
            QVScripted::ReadHead(rig.proc, fd),
            "CONNECT [2001:DB8:0:0:0:0:0:AB]:80 HTTP/1.1\r\nHost:[2001:DB8:0:0:0:0:0:AB]:80\r\n"
            "User-Agent:qvTunnel client 1.0\r\nProxy-Authorization: Basic "
            "Ym9iOnB3LW5ldmVyLWxvZ2dlZC03NDMx\r\n\r\n")
            << c.name;
        // The answer in two pieces.
        QVScripted::Write(fd, c.answer.substr(0, 5));
        rig.proc.Pump(20);
        QVScripted::Write(fd, c.answer.substr(5));
        if (c.ok) {
            QVRelayHead head{};
            ASSERT_TRUE(QVScripted::ReadFrame(rig.proc, fd, &head)) << c.name;
            EXPECT_EQ(head.type, QV_RELAY_FRAME_ASK6) << c.name;
            // The address frame that came with the proxy's answer.
            EXPECT_TRUE(rig.WaitFor("addr", kType4)) << c.name;
        } else {
            EXPECT_TRUE(rig.WaitFor("report", kType4)) << c.name;
            EXPECT_EQ(rig.drv.ConnectedType(), QV_RELAY_TYPE_NONE) << c.name;
        }
    }
    CQVLog::Instance().Close();
    EXPECT_TRUE(debug.Has("szPass=***"));
    EXPECT_EQ(debug.Text().find(secret), std::string::npos);
    EXPECT_EQ(qvTestReadLogs(logDir).find(secret), std::string::npos);
}

TEST(SocketTCP, WebSocketRelaysAreSkippedAndFailureIsReportedEverySecond)
{
    QVTcpRig rig;
    rig.proc.AddRelay(QV_RELAY_TYPE_WEBSOCK, qvLoop4(1));
    rig.proc.AddRelay(QV_RELAY_TYPE_WEBSOCK, qvLoop4(2));
    ASSERT_EQ(rig.drv.Enable(kType1, 1), 1);
    rig.proc.Pump();
    rig.proc.Pump(); // the failure report is the driver's own message
    EXPECT_EQ(rig.Count("report", kType1), 1u);
    ASSERT_EQ(rig.drv.Enable(kType5, 1), 1);
    rig.proc.Pump();
    rig.proc.Pump();
    const size_t base1 = rig.Count("report", kType1);
    EXPECT_EQ(rig.Count("report", kType5), 1u);
    for (int i = 0; i < 3; ++i) {
        rig.drv.TimerProc(0);
        rig.proc.Pump();
    }
    EXPECT_EQ(rig.Count("report", kType1), base1 + 3);
    EXPECT_EQ(rig.Count("report", kType5), 4u);
    uint32_t through = 99;
    rig.drv.GetPeerInfo(nullptr, &through, nullptr, nullptr, nullptr);
    EXPECT_EQ(through, QV_THROUGH_NONE);
}

TEST(SocketTCP, RefusedConnectIsAFailure)
{
    // A port nobody listens on: the connect is refused at once.
    const QVTestRefusedPort refused;
    ASSERT_NE(refused.Port(), 0);
    QVTcpRig rig;
    rig.proc.AddRelay(QV_RELAY_TYPE_TCP, qvLoop4(refused.Port()));
    ASSERT_EQ(rig.drv.Enable(kType1, 1), 1);
    ASSERT_TRUE(rig.WaitFor("report", kType1));
    EXPECT_EQ(rig.Count("addr", kType1), 0u);
    EXPECT_EQ(rig.drv.ConnectedType(), QV_RELAY_TYPE_NONE);
}

// A listener whose accept queue is full: a further connect stays pending.
struct Blackhole {
    QVScripted listener{1};
    std::vector<int> fillers;
    bool Fill()
    {
        for (int i = 0; i < 8; ++i) {
            const int fd = qvOsSocketOpen(AF_INET, SOCK_STREAM);
            qvOsSocketSetNonBlocking(fd, true);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(listener.Addr().port);
            connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
            fillers.push_back(fd);
            pollfd p{fd, POLLOUT, 0};
            if (qvOsPoll(&p, 1, 300) == 0)
                return true; // this one hangs: the queue is full
        }
        return false;
    }
    ~Blackhole()
    {
        for (int fd : fillers)
            qvOsSocketClose(fd);
    }
};

TEST(SocketTCP, ConnectTimeOutsByRelayType)
{
    for (uint32_t type : {QV_RELAY_TYPE_TCP, QV_RELAY_TYPE_HTTP}) {
        Blackhole hole;
        if (!hole.Fill())
            GTEST_SKIP() << "the system accepts beyond the backlog here";
        QVTcpRig rig;
        rig.proc.AddRelay(type, hole.listener.Addr());
        ASSERT_EQ(rig.drv.Enable(kType1, 1), 1);
        rig.proc.Pump(50);
        ASSERT_EQ(rig.drv.TryingType(), type);
        const uint32_t limit = CQVSocketTCP::kTimeout[type];
        for (uint32_t s = 1; s <= limit; ++s) {
            rig.drv.TimerProc(0);
            rig.proc.Pump(10);
        }
        EXPECT_EQ(rig.Count("report", kType1), 0u) << "type " << type;
        rig.drv.TimerProc(0); // one second more than the time-out
        rig.proc.Pump(10);
        EXPECT_EQ(rig.Count("report", kType1), 1u) << "type " << type;
    }
}

TEST(SocketTCP, RelayRestartReconnects)
{
    // While the relay is down the driver connects to its port again and
    // again, and the relay comes back on it: a port below the ephemeral
    // range, where no listener of another test is given it in between.
    const uint16_t port = qvTestFreePort(SOCK_STREAM);
    ASSERT_NE(port, 0);
    QVRelayThread relay(port);
    ASSERT_EQ(relay.Addr().port, port);
    QVTcpRig rig;
    rig.proc.AddRelay(QV_RELAY_TYPE_TCP, relay.Addr());
    ASSERT_EQ(rig.drv.Enable(kType1, 1), 1);
    ASSERT_TRUE(rig.WaitFor("addr", kType1));
    relay.Stop();
    ASSERT_TRUE(rig.WaitFor("report", kType1));
    // Down: one failure a second.
    for (int i = 0; i < 3; ++i) {
        rig.drv.TimerProc(0);
        rig.proc.Pump(50);
        rig.proc.Pump(0);
    }
    EXPECT_EQ(rig.Count("report", kType1), 4u);
    ASSERT_TRUE(relay.Start(port, false));
    rig.drv.TimerProc(0);
    EXPECT_TRUE(rig.WaitFor("addr", kType1, 2));
    EXPECT_EQ(rig.drv.ConnectedType(), QV_RELAY_TYPE_TCP);
}

// Sends one datagram from a socket of its own to the tunnel address's port
// on another loopback address, as a stray sender on the host would.
void SendStray(const QVNetAddr& tunnel)
{
    const int fd = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000163); // 127.0.1.99
    to.sin_port = htons(tunnel.port);
    const char stray[] = "not a datagram of the transfer";
    EXPECT_EQ(
        qvOsSocketSendTo(fd, stray, sizeof(stray), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(sizeof(stray)));
    qvOsSocketClose(fd);
}

// Two drivers move numbered datagrams through the real relay with the
// smallest socket buffers: partial sends all the time, every datagram
// whole and in order. Half-way a stray datagram reaches the receiver's
// tunnel address: the relay passes it on, and the transfer is judged
// without it.
void Transfer(uint32_t relayType, uint32_t totalBytes)
{
    QVRelayThread relay;
    QVTcpRig a;
    QVTcpRig b;
    for (QVTcpRig* r : {&a, &b}) {
        r->proc.AddRelay(relayType, relay.Addr());
        ASSERT_EQ(r->drv.Enable(kType1, 1), 1);
    }
    auto pumpBoth = [&] {
        a.proc.Pump(1);
        b.proc.Pump(1);
    };
    auto waitAddr = [&](QVTcpRig& r) {
        for (int i = 0; i < 2000 && r.Count("addr", kType1) == 0; ++i)
            pumpBoth();
        QVFakeSockProc::Event e;
        EXPECT_TRUE(r.Last("addr", kType1, &e));
        return e.addr;
    };
    const QVNetAddr addrA = waitAddr(a);
    const QVNetAddr addrB = waitAddr(b);
    uint32_t through = 0;
    a.drv.GetPeerInfo(nullptr, &through, nullptr, nullptr, nullptr);
    EXPECT_EQ(through, QV_THROUGH_TCP_TUNNEL + relayType);

    constexpr uint32_t kSize = 1400;
    constexpr uint32_t kWindow = 48;
    const uint32_t count = totalBytes / kSize;
    std::vector<uint8_t> buf(64 + kSize);
    uint32_t sent = 0;
    size_t seen = 0;
    QVDatagramCheck check;
    check.label = "relay type " + std::to_string(relayType);
    check.from = addrA;
    check.size = kSize;
    check.pattern = [](uint32_t n, uint32_t k) { return static_cast<uint8_t>(n * 31 + k); };
    const uint32_t& expect = check.expect;
    bool strayed = false;
    // A transfer that stalls fails; a slow one (ThreadSanitizer on two
    // loaded cores moved 1270 of 1497 datagrams in 120 s) goes on while
    // datagrams arrive, within the case's time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    auto progress = std::chrono::steady_clock::now();
    uint32_t before = 0;
    while (expect < count && std::chrono::steady_clock::now() < deadline &&
           std::chrono::steady_clock::now() - progress < std::chrono::seconds(30)) {
        if (expect != before) {
            before = expect;
            progress = std::chrono::steady_clock::now();
        }
        while (sent < count && sent < expect + kWindow) {
            for (uint32_t k = 0; k < kSize; ++k)
                buf[64 + k] = static_cast<uint8_t>(sent * 31 + k);
            memcpy(&buf[64], &sent, sizeof(sent));
            QVDrivBuf d{buf.data(), 64, static_cast<uint32_t>(buf.size()), kSize, 0};
            const int r = a.drv.Send(&addrB, &d, nullptr, 0);
            ASSERT_GE(r, 0);
            if (r == 0)
                break; // queue full: the socket must drain first
            ++sent;
        }
        if (!strayed && expect >= count / 2) {
            SendStray(addrB);
            strayed = true;
        }
        pumpBoth();
        const auto events = b.proc.Events();
        for (; seen < events.size(); ++seen) {
            if (events[seen].what == "data")
                check.Take(events[seen]);
        }
    }
    EXPECT_TRUE(check.Intact()) << check.fault;
    EXPECT_EQ(expect, count) << check.label;
    EXPECT_GE(check.strays, 1u) << check.label;
    EXPECT_EQ(a.Count("report", kType1), 0u);
    EXPECT_EQ(b.Count("report", kType1), 0u);
}

TEST(SocketTCP, TransferThroughTheRelayWithTinyBuffers)
{
    Transfer(QV_RELAY_TYPE_TCP, 2u << 20);
}

TEST(SocketTCP, TransferThroughAProxyWithCredentials)
{
    const char* secret = "proxy-secret-5521";
    const std::string logDir = qvTestTempDir("tcplog");
    ASSERT_EQ(qvLogOpen(0xFFFF, logDir.c_str(), "tcp", 0, 0), 1);
    QVDebugCapture debug;
    QVProxyThread proxy("carol", secret);
    {
        // A wrong password is refused and reported as a failure.
        ProxyGuard guard(proxy.Addr(), "carol", "wrong");
        QVRelayThread relay;
        QVTcpRig rig;
        rig.proc.AddRelay(QV_RELAY_TYPE_TCP, relay.Addr());
        ASSERT_EQ(rig.drv.Enable(kType1, 1), 1);
        EXPECT_TRUE(rig.WaitFor("report", kType1));
        EXPECT_EQ(proxy.Server().Refused(), 1u);
    }
    for (uint32_t type : {QV_RELAY_TYPE_TCP, QV_RELAY_TYPE_HTTP}) {
        ProxyGuard guard(proxy.Addr(), "carol", secret);
        Transfer(type, 1u << 20);
    }
    EXPECT_GE(proxy.Server().Granted(), 2u + 4u); // 2 TCP tunnels, 2 HTTP tunnels of 2
    CQVLog::Instance().Close();
    EXPECT_EQ(debug.Text().find(secret), std::string::npos);
    EXPECT_EQ(qvTestReadLogs(logDir).find(secret), std::string::npos);
}

} // namespace
