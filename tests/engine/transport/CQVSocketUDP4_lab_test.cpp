// The UDP over IPv4 driver between lab hosts behind real NAT routers: a
// server-mode driver on the public segment, clients behind each router
// behaviour. Each driver runs on its own thread inside its host's network
// namespace, which plays the connection manager's select thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "CQVDataCollectClt.h"
#include "CQVSocketUDP4.h"
#include "QVLab.h"
#include "QVTestWait.h"
#include "UDP4TestKit.h"
#include "qvTimer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The address is stored in network byte order, as inet_pton writes it, and the port in host order.
// Code that fills a sockaddr_in from the result therefore copies ip as it is but puts port through
// htons.
QVNetAddr4 LabA4(const std::string& ip, uint16_t port)
{
    QVNetAddr4 a{};
    inet_pton(AF_INET, ip.c_str(), &a.ip);
    a.port = port;
    return a;
}

// A driver on a thread inside one lab host, with the manager's part played
// by the thread itself: registered sockets polled, loopback messages run,
// TimerProc once a second (and a data-collect client's second, if any).
class LabNode final : public udp4kit::ThreadNode {
public:
    // The server flag goes to the driver as its first parameter. A main address with ip 0 means
    // that none is set, which is how the server node is made.
    struct Config {
        std::string host;
        uint32_t server = 0;
        QVNetAddr4 bind{};
        QVNetAddr4 main{};
        std::string collect; // collection server address, "" none
    };

    // Begin is called here and not by a base constructor because the hooks Enter, Open and
    // OnSecond are virtual and read m_lab and m_cfg, which must be set by then. The lab is held by
    // reference and has to outlive the node.
    LabNode(const QVLab& lab, const Config& cfg) : m_lab(lab), m_cfg(cfg) { Begin(20); }
    // End has to run while this object is still a LabNode: once this destructor returns, the
    // members are gone and the overrides no longer dispatch here.
    ~LabNode() override { End(); }
    CQVSocketUDP4::NatView View()
    {
        CQVSocketUDP4::NatView v{};
        m_driv.GetNatView(&v);
        return v;
    }
    // Waits (bounded) until pred holds for the node's view.
    bool WaitView(const std::function<bool(const CQVSocketUDP4::NatView&)>& pred,
                  std::chrono::seconds limit)
    {
        // A fresh view is taken for each try, so pred must judge one view by itself. The result is
        // false when the limit passes first.
        return qvTestWaitFor([&] { return pred(View()); }, limit, 50);
    }
    // Transport packets the manager got: (source, bytes).
    std::vector<std::pair<QVNetAddr4, std::vector<uint8_t>>> Data()
    {
        // OnData appends under the same mutex. Returning a copy lets the test walk the list
        // without holding the lock.
        std::lock_guard<std::mutex> g(m_mutex);
        return m_data;
    }
    uint32_t CollectSessions() { return m_collect.SessionCount(); }

    // The bytes are copied out of the driver's buffer, from the start of the packet and for its
    // length. After 10000 packets further ones are dropped but still answered with 1, so the list
    // stays bounded.
    int OnData(uint32_t, const QVNetAddr* pSrc, QVDrivBuf* pBuf, uint32_t) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_data.size() < 10000)
            m_data.emplace_back(
                qvAddr4FromAddr(pSrc),
                std::vector<uint8_t>(qvDrivBufBytes(pBuf), qvDrivBufBytes(pBuf) + pBuf->length));
        return 1;
    }

private:
    // A socket belongs to the network namespace its thread is in when it is created, so this has
    // to come before the driver opens any.
    bool Enter() override { return m_lab.Enter(m_cfg.host); }
    bool Open() override
    {
        // The node's own address is the context value for both the collect client and the driver.
        // It differs between nodes living in one process, so two nodes never share a context.
        const void* pCtx = this;
        if (!m_cfg.collect.empty()) {
            m_collect.Initialize(pCtx);
            m_collect.SetServer(m_cfg.collect.c_str(), 0);
        }
        const uint32_t params[QV_DRIV_PARAM_COUNT] = {m_cfg.server, 256, 672, 0};
        const QVNetAddr bind = qvAddr4ToAddr(m_cfg.bind);
        // The result is kept while the addresses are set, and checked before Enable. The bind and
        // main addresses are thus in place when the driver is switched on, and a failed Initialize
        // never reaches Enable.
        const bool bOk = m_driv.Initialize(reinterpret_cast<uintptr_t>(pCtx), this, params) == 1;
        m_driv.SetBindAddr(&bind);
        if (m_cfg.main.ip != 0) {
            const QVNetAddr main = qvAddr4ToAddr(m_cfg.main);
            m_driv.SetAddrMain(&main, 0);
        }
        return bOk && m_driv.Enable(QV_ADDRTYPE_UDP4, 1) == 1;
    }
    void OnSecond() override
    {
        // The count is raised before the call, so the collect client sees 1, 2, 3 and so on.
        if (!m_cfg.collect.empty())
            m_collect.SecondProc(++m_uSeconds);
    }
    void OnClosed() override { m_collect.Clean(); }

    const QVLab& m_lab;
    Config m_cfg;
    CQVDataCollectClt m_collect;
    uint32_t m_uSeconds = 0;
    // Guarded by the base class's m_mutex: OnData writes it and Data reads it from the test's
    // thread.
    std::vector<std::pair<QVNetAddr4, std::vector<uint8_t>>> m_data;
};

// One address in three roles: the server node binds to it, clients take it as their main address,
// and tests compare packet sources with it.
const QVNetAddr4 kStunServer = LabA4("203.0.113.10", 3478);

class UDP4Lab : public testing::Test {
protected:
    // Google Test runs this once per suite, so UDP4Lab and the derived UDP4Verdict each set up the
    // timer and clean it again.
    static void SetUpTestSuite() { qvTimerInit(128); }
    static void TearDownTestSuite() { qvTimerClean(); }
    void SetUp() override
    {
        std::string why;
        // A skip in SetUp also keeps the test body from running, so no test builds a lab where
        // none is possible.
        if (!QVLab::Possible(&why))
            GTEST_SKIP() << why;
    }
    // A lab with r1 set to type (and options), r2 port-restricted.
    std::unique_ptr<QVLab> MakeLab(const std::vector<std::string>& r1,
                                   const std::vector<std::string>& extra = {})
    {
        // Two servers are requested because the forgery test needs s2 as a second public host. The
        // caller's extra options come after these.
        std::vector<std::string> opts = {"--nat2", "portrestricted", "--servers", "2"};
        opts.insert(opts.end(), extra.begin(), extra.end());
        auto lab = std::make_unique<QVLab>(opts);
        if (!lab->IsUp())
            return nullptr;
        // An empty r1 list leaves the router as the start options made it, which is what the tests
        // passing --nat1 in extra rely on. A failed command gives nullptr, like a lab that did not
        // come up.
        if (!r1.empty()) {
            std::vector<std::string> args = {"r1"};
            args.insert(args.end(), r1.begin(), r1.end());
            if (lab->Command("nat", args) != 0)
                return nullptr;
        }
        return lab;
    }
    std::unique_ptr<LabNode> Server(const QVLab& lab)
    {
        LabNode::Config c;
        c.host = "s1";
        c.server = 1;
        c.bind = kStunServer;
        return std::make_unique<LabNode>(lab, c);
    }
    // The ip must be an address that host really has, since the driver binds to it. Port 0 leaves
    // the choice of port to the system.
    std::unique_ptr<LabNode> Client(const QVLab& lab, const std::string& host,
                                    const std::string& ip, const std::string& collect = "")
    {
        LabNode::Config c;
        c.host = host;
        c.bind = LabA4(ip, 0);
        c.main = kStunServer;
        c.collect = collect;
        return std::make_unique<LabNode>(lab, c);
    }
    // Sends n datagrams from a fresh socket in a1 to n ports of s1: n mappings
    // of r1's NAT used up.
    static void UseMappings(const QVLab& lab, int n)
    {
        const int fd = lab.Socket("a1", AF_INET, SOCK_DGRAM);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < n; ++i) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            inet_pton(AF_INET, "203.0.113.10", &sa.sin_addr);
            // Each datagram goes to another port, 9000 up to 9000 + n - 1, because a NAT that maps
            // by destination port then needs a new mapping for each. With n = 27 the last port is
            // 9026.
            sa.sin_port = htons(uint16_t(9000 + i));
            sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        }
        // Gives the datagrams time to pass the router before the caller starts a client whose
        // ports must come after these.
        std::this_thread::sleep_for(200ms);
        close(fd);
    }
};

// The type is compared as a whole, flag bits included: 0x102 is the cone type 2 with the full-cone
// bit, so a plain 2 fails the fullcone case.
struct VerdictCase {
    std::string name;
    std::vector<std::string> nat; // r1: type and options
    int useFirst;                 // NAT mappings used up before the client starts
    uint32_t type, rute;
    // Cases with another rute leave this zero and it is not compared. The first value is the
    // router's period, 31 or 62 in the table below.
    uint32_t data[3]; // for rute 5
    uint32_t probeState;
};

// Google Test finds this by argument lookup and prints the case's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const VerdictCase& k, std::ostream* os)
{
    *os << k.name;
}

class UDP4Verdict : public UDP4Lab, public testing::WithParamInterface<VerdictCase> { };

TEST_P(UDP4Verdict, RouterBehaviourGivesItsVerdict)
{
    const VerdictCase& k = GetParam();
    auto lab = MakeLab(k.nat);
    ASSERT_NE(nullptr, lab);
    auto server = Server(*lab);
    ASSERT_TRUE(server->Up());
    // A third client behind r2, for the server's full-cone test.
    auto third = Client(*lab, "b1", "10.0.2.11");
    ASSERT_TRUE(third->Up());
    // The third client must have settled before the tested one starts, or the server could lack a
    // helper for its full-cone test. Comparing with exactly 2 also shows that it starts without
    // the full-cone bit.
    ASSERT_TRUE(third->WaitView(
        [](const auto& v) { return v.nat.type == 2 && v.reportPending == 0; }, 30s));
    if (k.useFirst > 0)
        UseMappings(*lab, k.useFirst);
    // In the public case a1 has a public address of its own; behind the other routers it has a
    // private one.
    const std::string ip = k.name == "public" ? "198.51.100.11" : "10.0.1.11";
    auto client = Client(*lab, "a1", ip);
    ASSERT_TRUE(client->Up());
    const bool bVerdict = client->WaitView(
        [&](const auto& v) {
            // The four values are awaited together because a verdict can pass through stages: a
            // periodic router first looks random, and rute becomes 5 when the probe has found the
            // period. Waiting for the type alone would stop too early.
            return v.nat.type == k.type && v.nat.rute == k.rute && v.reportPending == 0 &&
                v.probeState == k.probeState;
        },
        60s);
    // Read again after the wait so that a timeout reports the values the client was left with.
    const auto v = client->View();
    EXPECT_TRUE(bVerdict) << k.name << ": type " << std::hex << v.nat.type << std::dec << " rute "
                          << v.nat.rute << " pending " << v.reportPending << " probe "
                          << v.probeState << " data " << v.nat.data[0] << "/" << v.nat.data[1]
                          << "/" << v.nat.data[2];
    if (k.rute == 5) {
        EXPECT_EQ(k.data[0], v.nat.data[0]);
        EXPECT_EQ(k.data[1], v.nat.data[1]);
        EXPECT_EQ(k.data[2], v.nat.data[2]);
    }
    // Nothing changes it afterwards (no late full-cone notice, no other verdict).
    std::this_thread::sleep_for(4s);
    const auto later = client->View();
    EXPECT_EQ(k.type, later.nat.type) << k.name;
    EXPECT_EQ(k.rute, later.nat.rute) << k.name;
    // The third client is behind a port-restricted router, so its part in testing the other client
    // must not earn it the full-cone bit.
    EXPECT_EQ(0u, third->View().nat.type & QV_NAT_FULL_CONE);
}

// The periodic cases use up 27 of 31 and 58 of 62 ports, which leaves four in the block both
// times, so the client's own mappings soon cross the boundary. A nonzero probeState is expected
// just for the random (3) and periodic (2) cases.
INSTANTIATE_TEST_SUITE_P(
    Routers, UDP4Verdict,
    testing::Values(VerdictCase{"public", {"public"}, 0, 1, 0, {}, 0},
                    VerdictCase{"fullcone", {"fullcone"}, 0, 0x102, 0, {}, 0},
                    VerdictCase{"restricted", {"restricted"}, 0, 2, 0, {}, 0},
                    VerdictCase{"portrestricted", {"portrestricted"}, 0, 2, 0, {}, 0},
                    VerdictCase{"pool", {"pool"}, 0, 0x402, 0, {}, 0},
                    VerdictCase{"random", {"random", "seed=1"}, 0, 3, 2, {}, 3},
                    VerdictCase{"sequential", {"sequential"}, 0, 3, 1, {}, 0},
                    VerdictCase{"destination", {"destination"}, 0, 3, 3, {}, 0},
                    VerdictCase{"interleaved", {"interleaved"}, 0, 3, 4, {}, 0},
                    // The helpers see ports on both sides of a block boundary (random-looking),
                    // then the probe finds the period.
                    VerdictCase{"periodic31",
                                {"periodic", "period=31", "count=3", "count2=5"},
                                27,
                                3,
                                5,
                                {31, 8, 2},
                                2},
                    VerdictCase{"periodic62",
                                {"periodic", "period=62", "count=2", "count2=2"},
                                58,
                                3,
                                5,
                                {62, 2, 1},
                                2}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

TEST_F(UDP4Lab, NatKeepFollowsTheMappingLifetime)
{
    // Mappings live 58 s: the 60 s probe goes unanswered, the 55 s one passes.
    auto lab = MakeLab({}, {"--nat1", "portrestricted", "--udp-timeout", "58"});
    ASSERT_NE(nullptr, lab);
    auto server = Server(*lab);
    auto client = Client(*lab, "a1", "10.0.1.11");
    ASSERT_TRUE(server->Up() && client->Up());
    // Seeing 60 as the candidate first shows that the search really tried the longer time, so that
    // 55 is the outcome of a failed probe.
    ASSERT_TRUE(client->WaitView([](const auto& v) { return v.detectCandidate == 60; }, 20s));
    // The wait ends at any change from the starting value 10, so a wrong result is reported by the
    // next check and not as a timeout. The two idle times come to 60 + 55 = 115 s, well inside the
    // limit.
    ASSERT_TRUE(client->WaitView([](const auto& v) { return v.nat.keep != 10; }, 180s));
    EXPECT_EQ(55u, client->View().nat.keep);
    // The server keeps it for the client's subnet.
    EXPECT_TRUE(client->WaitView([](const auto& v) { return v.reportPending == 0; }, 20s));
}

TEST_F(UDP4Lab, LoopRequestsKeepTheMainMappingAlive)
{
    // Mappings live 15 s; loop requests every NatKeep (10) seconds keep the
    // server's way in open, so a packet from the server arrives after 35 s
    // without traffic.
    auto lab = MakeLab({}, {"--nat1", "portrestricted", "--udp-timeout", "15"});
    ASSERT_NE(nullptr, lab);
    auto server = Server(*lab);
    auto client = Client(*lab, "a1", "10.0.1.11");
    ASSERT_TRUE(server->Up() && client->Up());
    ASSERT_TRUE(client->WaitView(
        [](const auto& v) { return v.nat.type == 2 && v.reportPending == 0; }, 30s));
    const QVNetAddr4 pub = client->View().pub;
    // The server counts requests by public address since it started, so the test uses the
    // difference over the quiet time.
    const uint32_t uBefore = server->Driv().ServerLoopRequests(pub.ip);
    std::this_thread::sleep_for(35s);
    const uint32_t uLoops = server->Driv().ServerLoopRequests(pub.ip) - uBefore;
    // The count depends on where the first request falls in the 35 s: at 2 s there are four (2,
    // 12, 22, 32), at 8 s there are three (8, 18, 28). The check of keep below confirms the 10 s
    // step behind these bounds.
    EXPECT_GE(uLoops, 3u);
    EXPECT_LE(uLoops, 4u);
    EXPECT_EQ(10u, client->View().nat.keep);
    // The packet starts at offset 64 and has 9 bytes, so index 65 is its second byte. The 64 bytes
    // before it are headroom in the driver buffer.
    std::vector<uint8_t> pkt(64 + 9, 0);
    pkt[65] = 5;
    QVDrivBuf b{pkt.data(), 64, static_cast<uint32_t>(pkt.size()), 9, 0};
    const QVNetAddr to = qvAddr4ToAddr(pub);
    ASSERT_EQ(9, server->Driv().Send(&to, &b, nullptr, 0));
    EXPECT_TRUE(qvTestWaitFor(
        [&] {
            // Source and length are both checked, and the manager gets the 9 bytes that were given
            // to Send, without the driver's header.
            for (const auto& d : client->Data()) {
                if (qvAddr4Equal(d.first, kStunServer) && d.second.size() == 9)
                    return true;
            }
            return false;
        },
        5s, 50));
}

TEST_F(UDP4Lab, ForgeriesFromOtherHostsChangeNothing)
{
    auto lab = MakeLab({"fullcone"});
    ASSERT_NE(nullptr, lab);
    auto server = Server(*lab);
    auto client = Client(*lab, "a1", "10.0.1.11");
    ASSERT_TRUE(server->Up() && client->Up());
    ASSERT_TRUE(client->WaitView(
        [](const auto& v) { return v.nat.type == 2 && v.reportPending == 0; }, 30s));
    // Kept for comparison: the forged reply below carries another address and another type, so
    // accepting it would show in the view.
    const auto before = client->View();
    // s2 sends a loop reply and a full-cone forward to the client (a full cone
    // lets them in): both are refused for not coming from the server.
    const int liar = lab->Socket("s2", AF_INET, SOCK_DGRAM);
    const int witness = lab->Socket("s2", AF_INET, SOCK_DGRAM);
    ASSERT_GE(liar, 0);
    ASSERT_GE(witness, 0);
    sockaddr_in wa{};
    wa.sin_family = AF_INET;
    inet_pton(AF_INET, "203.0.113.21", &wa.sin_addr);
    ASSERT_EQ(0, bind(witness, reinterpret_cast<sockaddr*>(&wa), sizeof(wa)));
    // The socket was bound to port 0, so the system chose the port; getsockname tells which. It
    // comes in network order and is turned round for LabA4.
    socklen_t wlen = sizeof(wa);
    getsockname(witness, reinterpret_cast<sockaddr*>(&wa), &wlen);
    const QVNetAddr4 witnessAddr = LabA4("203.0.113.21", ntohs(wa.sin_port));
    auto sendTo = [](int fd, const QVNetAddr4& to, const uint8_t* p, size_t n) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = to.ip;
        sa.sin_port = htons(to.port);
        return sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    };
    // An empty result stands for a timeout, an error or an empty datagram, so a check for silence
    // waits the full time given.
    auto received = [](int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return std::vector<uint8_t>();
        uint8_t buf[512];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
    };
    QVUDP4Loop r{};
    r.kind = QV_UDP4_LOOP_REPLY;
    r.seen = LabA4("203.0.113.77", 1111);
    r.nat.type = 3;
    uint8_t reply[QV_UDP4_LOOP_SIZE];
    qvUDP4LoopWrite(r, reply);
    sendTo(liar, before.pub, reply, sizeof(reply));
    uint8_t fwd[QV_UDP4_FC_SIZE];
    // The forward carries the witness's address, so a client that obeyed it would send something
    // there. The silent 1500 ms also give the client time to handle the forged loop reply before
    // its view is read.
    qvUDP4FcWrite(fwd, QV_UDP4_FC_FORWARD, QVNetAddr4{}, witnessAddr);
    sendTo(liar, before.pub, fwd, sizeof(fwd));
    EXPECT_TRUE(received(witness, 1500).empty());
    const auto after = client->View();
    EXPECT_TRUE(qvAddr4Equal(before.pub, after.pub));
    EXPECT_EQ(before.nat.type, after.nat.type);

    // A proxy request towards an address that is not a client is not relayed;
    // once that address is a client, it is.
    std::vector<uint8_t> up(QV_UDP4_PXY_SIZE, 0);
    // Byte 1 is the message kind and offset 28 holds the address the request is meant for; the
    // rest stays zero.
    up[1] = QV_UDP4_PXY_REQ_UP;
    qvAddr4Write(up.data() + 28, witnessAddr);
    sendTo(liar, kStunServer, up.data(), up.size());
    EXPECT_TRUE(received(witness, 1500).empty());
    // A loop request makes the witness a client of the server. Its reply is read before the proxy
    // request is repeated, so that the next datagram received is the relayed one.
    QVUDP4Loop req{};
    req.kind = QV_UDP4_LOOP_REQUEST;
    req.local = witnessAddr;
    uint8_t loop[QV_UDP4_LOOP_SIZE];
    qvUDP4LoopWrite(req, loop);
    sendTo(witness, kStunServer, loop, sizeof(loop));
    ASSERT_FALSE(received(witness, 2000).empty()); // its loop reply
    sendTo(liar, kStunServer, up.data(), up.size());
    const auto relayed = received(witness, 2000);
    ASSERT_EQ(QV_UDP4_PXY_SIZE, relayed.size());
    // The server passes the request on at the same size, with the kind changed from up to down.
    EXPECT_EQ(QV_UDP4_PXY_REQ_DOWN, relayed[1]);
    close(liar);
    close(witness);
}

// Runs qvcollectd in a lab host until the object goes.
class Collector {
public:
    Collector(const QVLab& lab, const std::string& host, const std::string& ip,
              const std::string& out)
    {
        // The child enters the host's namespace by itself, so the test process stays where it is.
        // It leaves with _exit when something fails, which keeps the test program's exit handlers
        // and buffered output from running twice.
        m_pid = fork();
        if (m_pid == 0) {
            if (!lab.Enter(host))
                _exit(126);
            execl(QV_COLLECTD, QV_COLLECTD, "--bind", ip.c_str(), "--out", out.c_str(),
                  "--duration", "120", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Collector()
    {
        // A failed fork leaves -1, and kill with -1 would signal every process it may reach, hence
        // the test. Waiting afterwards reaps the child and ensures that it no longer writes its
        // output.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

TEST_F(UDP4Lab, ObservationsReachTheCollectionServer)
{
    auto lab = MakeLab({"portrestricted"});
    ASSERT_NE(nullptr, lab);
    char tmpl[] = "/tmp/qvcollectXXXXXX";
    // mkstemp replaces the X characters in tmpl and creates the file. Just the name is needed, as
    // the collector opens it by path.
    const int tfd = mkstemp(tmpl);
    ASSERT_GE(tfd, 0);
    close(tfd);
    const std::string out = tmpl;
    {
        // Declared first in this block, so it is destroyed last, after the client and server, and
        // has ended before the file is removed. The pause gives it time to start listening before
        // the client has anything to send.
        Collector collector(*lab, "s1", "203.0.113.10", out);
        std::this_thread::sleep_for(500ms);
        auto server = Server(*lab);
        auto client = Client(*lab, "a1", "10.0.1.11", "203.0.113.10");
        ASSERT_TRUE(server->Up() && client->Up());
        ASSERT_TRUE(client->WaitView([](const auto& v) { return v.nat.type == 2; }, 30s));
        const QVNetAddr4 pub = client->View().pub;
        // The record goes up in acknowledged slices and the empty answer ends it.
        std::string line;
        qvTestWaitFor(
            [&] {
                // The file is opened anew for each try to see what has been written since. The
                // last matching line wins, and the wait's result is not needed because an empty
                // line tells of a timeout.
                std::ifstream f(out);
                std::string l;
                while (std::getline(f, l)) {
                    if (l.rfind("record action=4 ", 0) == 0)
                        line = l;
                }
                return !line.empty();
            },
            30s, 200);
        ASSERT_FALSE(line.empty());
        SCOPED_TRACE(line);
        EXPECT_NE(std::string::npos, line.find("from=203.0.113.101:"));
        // local 10.0.1.11 (0a00010b), server 203.0.113.10:3478, the public address seen.
        char hex[64];
        EXPECT_NE(std::string::npos, line.find("data=0000"));
        EXPECT_NE(std::string::npos, line.find("0a00010b"));
        EXPECT_NE(std::string::npos, line.find("cb00710a0d96")); // 203.0.113.10:3478
        // Four digits with leading zeros match the two port bytes in network order: port 1024
        // gives 0400 and port 40000 gives 9c40.
        snprintf(hex, sizeof(hex), "cb007165%04x", pub.port);    // 203.0.113.101:port
        EXPECT_NE(std::string::npos, line.find(hex));
        // The session must also close on the client's side, which happens after the record has
        // been written, so this gets a wait of its own.
        EXPECT_TRUE(qvTestWaitFor([&] { return client->CollectSessions() == 0; }, 10s, 100));
    }
    unlink(out.c_str());
}

} // namespace
