// The TCP relay driver end to end in a network lab: both routers drop all
// UDP (or let out only TCP to port 80), so two clients, a1 behind r1 and b1
// behind r2, reach the server-mode engine on s1 and each other only through
// the project's relay server (qvrelay, a real process on s1), each client
// being the product's socket stack on its host.
//
// - TCP tunnel (path 16), with the smallest send buffer at a1's relay
//   connection and a rate limit at a1, so that sends are taken in part: 2 MiB at
//   priority 2 arrive with the same SHA-256. Killing the relay is reported
//   as lost connections; restarting it brings the main connections back.
// - The same through qvproxy on s1 with a user and a password: the password
//   shows in no log, debug line, relay or proxy output.
// - TCP to port 80 only: the HTTP tunnel (path 17) carries the transfer.
//
// Every engine runs on a thread inside its host's network namespace (the
// threads it starts inherit it); the relay and the proxy are programs
// started with 'qvlab.sh exec' and stopped with SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <sstream>

#include "CQVLog.h"
#include "CQVSysNet.h"
#include "QVDebugCapture.h"
#include "QVLab.h"
#include "QVProcEngine.h"
#include "QVStackLabKit.h"
#include "QVTestFiles.h"
#include "QVTimerEnv.h"
#include "qvDebug.h"
#include "qvResolve.h"
#include "qvTimer.h"

extern char** environ;

namespace {

using namespace qvproc;
using stacklab::HostNs;

constexpr auto kConnectLimit = std::chrono::seconds(90);
constexpr auto kTransferLimit = std::chrono::seconds(180); // generous: sanitizer builds
constexpr const char* kServer = "203.0.113.10:5000";
constexpr const char* kRelayIp = "203.0.113.11";

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv(128, "QV_LAB_DEBUG"));

QVNetAddr V4(const char* text)
{
    QVNetAddr a{};
    EXPECT_EQ(qvDomainToAddr(text, 0, &a, nullptr, 0, 1), 1) << text;
    return a;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program running in a lab host, its output in a file.
class LabProcess {
public:
    LabProcess(const QVLab& lab, const char* host, std::vector<std::string> args,
               const std::string& out)
        : m_out(out)
    {
        std::vector<std::string> argv = {QVLAB_SH_PATH, "exec", lab.Name(), host};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> p;
        for (std::string& s : argv)
            p.push_back(s.data());
        p.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&m_pid, p[0], &fa, nullptr, p.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~LabProcess() { Stop(); }
    bool Running() const { return m_pid > 0; }
    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    std::string Output() const { return ReadFile(m_out); }

private:
    pid_t m_pid = -1;
    std::string m_out;
};

// Waits until a TCP listener answers at addr from the host (the program
// started and bound).
bool WaitListening(const QVLab& lab, const char* host, const QVNetAddr& addr)
{
    return WaitUntil(
        [&] {
            const int fd = lab.Socket(host, AF_INET, SOCK_STREAM);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            memcpy(&sa.sin_addr, addr.ip + 12, 4);
            sa.sin_port = htons(addr.port);
            const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
            close(fd);
            return ok;
        },
        std::chrono::seconds(20));
}

Bytes MakeBulk(size_t n)
{
    Bytes bulk(n);
    std::mt19937 rng(7);
    for (uint8_t& b : bulk)
        b = static_cast<uint8_t>(rng());
    return bulk;
}

// The server on s1 and the two clients, the clients with the given relay
// list; main connections up over the relay.
struct World {
    const QVLab& lab;
    CtrlLog log;
    Reader reader;
    Engine s, a, b;
    int toServer[2] = {-1, -1};

    World(const QVLab& l) : lab(l), s(HostNs(l, "s1")), a(HostNs(l, "a1")), b(HostNs(l, "b1"))
    {
        b.reader = &reader;
    }
    ~World()
    {
        for (Engine* e : {&a, &b, &s})
            e->ns.Run([&] { e->stack.Socket().Clean(); });
    }
    void Start(uint32_t relayType, const char* relay)
    {
        ASSERT_TRUE(s.ns.Ok() && a.ns.Ok() && b.ns.Ok());
        const QVNetAddr server = V4(kServer);
        int ok = 0;
        s.ns.Run([&] {
            QVSockConfig cfg{};
            cfg.serverMode = 1;
            s.stack.Socket().SetConfig(&cfg);
            s.stack.Socket().SetLocalAddr(&server);
            ok = s.stack.Socket().Initialize(nullptr);
            s.stack.Socket().SetSockName("qv-s");
        });
        ASSERT_EQ(ok, 1);
        QVRelayItem item{};
        item.type = relayType;
        snprintf(item.addr, sizeof(item.addr), "%s", relay);
        Engine* clients[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            Engine& c = *clients[i];
            c.ns.Run([&] {
                QVSockConfig cfg{};
                cfg.tryTime[0] = 4; // UDP gets nowhere here: on to the relay soon
                c.stack.Socket().SetConfig(&cfg);
                ok = c.stack.Socket().Initialize(nullptr);
                c.stack.Socket().SetSockName(i == 0 ? "qv-a" : "qv-b");
                c.stack.Socket().SetRelayList(&item, 1, 0);
                c.stack.Socket().SetMainAddr(&server, 0);
                QVNetAddr to = server;
                toServer[i] = c.stack.Socket().Add(&to, 0, 1, 1);
            });
            ASSERT_EQ(ok, 1);
            ASSERT_GE(toServer[i], 0);
        }
        ASSERT_TRUE(WaitMain());
    }
    bool WaitMain()
    {
        return WaitUntil(
            [&] {
                return a.MainType() == QV_ADDRTYPE_TCP4_RELAY4 &&
                    b.MainType() == QV_ADDRTYPE_TCP4_RELAY4 &&
                    a.IsConnected(static_cast<uint32_t>(toServer[0])) &&
                    b.IsConnected(static_cast<uint32_t>(toServer[1]));
            },
            kConnectLimit);
    }
    // Keeps the server connections busy, as the Peer class's keep-alives
    // do: a send while the main connection has no address type starts it
    // again. true once both run over the relay again.
    bool WaitMainWithKeepAlive()
    {
        const auto end = Clock::now() + kConnectLimit;
        while (Clock::now() < end) {
            if (a.MainType() == QV_ADDRTYPE_TCP4_RELAY4 && b.MainType() == QV_ADDRTYPE_TCP4_RELAY4)
                return true;
            Engine* clients[2] = {&a, &b};
            for (int i = 0; i < 2; ++i) {
                uint8_t ping[8] = {};
                QVSockMsg m{};
                m.prio = 0;
                m.object = 1;
                m.method = 3;
                m.data = ping;
                m.size = sizeof(ping);
                clients[i]->stack.Socket().Send(static_cast<uint32_t>(toServer[i]), &m, 0);
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return false;
    }
    // a1 connects to b1 at b1's tunnel address; the socket id.
    int ConnectAB()
    {
        QVNetAddr addrB{};
        if (b.stack.Socket().GetSelfAddr(&addrB, 2) != 1)
            return -1;
        int toB = -1;
        a.ns.Run([&] {
            QVNetAddr to = addrB;
            toB = a.stack.Socket().Add(&to, 0, 2, 1);
        });
        if (toB < 0 ||
            !WaitUntil([&] { return a.IsConnected(static_cast<uint32_t>(toB)) && b.Added() >= 1; },
                       kConnectLimit))
            return -1;
        return toB;
    }
};

uint32_t Through(Engine& e)
{
    uint32_t through = 0;
    e.stack.Tcp().GetPeerInfo(nullptr, &through, nullptr, nullptr, nullptr);
    return through;
}

TEST(SocketTCPLab, RelayCarriesTheTransferAndSurvivesARestart)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab({"--nat1", "udpblock", "--nat2", "udpblock"});
    ASSERT_TRUE(lab.IsUp());
    const std::string dir = qvTestTempDir("relaylab");
    const std::vector<std::string> relayArgs = {
        QV_RELAY_BIN, "--allow-own", kServer,  "--listen", "203.0.113.11:443",
        "--public4",  kRelayIp,      "--udp4", kRelayIp,   "--verbose"};
    auto relay = std::make_unique<LabProcess>(lab, "s1", relayArgs, dir + "/relay.txt");
    ASSERT_TRUE(relay->Running());
    ASSERT_TRUE(WaitListening(lab, "s1", V4("203.0.113.11:443")));

    World w(lab);
    // a1's relay connection gets the smallest socket buffers the system has.
    w.a.stack.Tcp().SetBufferHintOverride(0);
    ASSERT_NO_FATAL_FAILURE(w.Start(QV_RELAY_TYPE_TCP, "203.0.113.11:443"));
    EXPECT_EQ(Through(w.a), QV_THROUGH_TCP_TUNNEL);
    EXPECT_EQ(Through(w.b), QV_THROUGH_TCP_TUNNEL);
    const int toB = w.ConnectAB();
    ASSERT_GE(toB, 0) << w.log.Text(0);
    QVSockProcPeerView view{};
    QVNetAddr addrB{};
    w.b.stack.Socket().GetSelfAddr(&addrB, 2);
    ASSERT_EQ(w.a.stack.Manager().PeerView(w.a.stack.Manager().PeerFind(&addrB), &view), 1);
    EXPECT_EQ(view.cur, QV_ADDRTYPE_TCP4_RELAY4);

    // A slow link at a1 behind a tiny send buffer: the socket takes frames
    // in part all the time.
    ASSERT_EQ(lab.Command("rate", {"a1", "rate=4mbit"}), 0);
    const Bytes bulk = MakeBulk(2u << 20);
    uint32_t smallSent = 0;
    EXPECT_TRUE(Transfer(w.a.stack.Socket(), static_cast<uint32_t>(toB), bulk, w.reader,
                         kTransferLimit, &smallSent))
        << "bulk stalled at " << w.reader.Bulk() << " bytes";
    lab.Command("rate", {"a1", "clear"});
    EXPECT_EQ(w.reader.Finish(), Sha256(bulk));
    EXPECT_EQ(w.reader.Smalls(), smallSent);
    EXPECT_EQ(w.reader.Faults(), 0u);

    // The relay goes: both clients lose the relay's address types, each
    // failure reported by the driver.
    QVDebugCapture debug;
    qvDebugSet(1);
    relay->Stop();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return w.a.MainType() != QV_ADDRTYPE_TCP4_RELAY4 &&
                w.b.MainType() != QV_ADDRTYPE_TCP4_RELAY4;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(Through(w.a), QV_THROUGH_NONE);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GE(debug.Count("CQVSocketProc::OnReport. uAddrType=1, uReport=0"), 2);
    qvDebugSet(getenv("QV_LAB_DEBUG") != nullptr);
    // Back: the main connections return over it.
    relay = std::make_unique<LabProcess>(lab, "s1", relayArgs, dir + "/relay.txt");
    ASSERT_TRUE(WaitListening(lab, "s1", V4("203.0.113.11:443")));
    EXPECT_TRUE(w.WaitMainWithKeepAlive());
    relay->Stop();
    const std::string out = relay->Output();
    EXPECT_NE(out.find("tunnel 1: opened (TCP)"), std::string::npos) << out;
}

TEST(SocketTCPLab, ThroughAProxyWithAPassword)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab({"--nat1", "udpblock", "--nat2", "udpblock"});
    ASSERT_TRUE(lab.IsUp());
    const std::string dir = qvTestTempDir("proxylab");
    const char* secret = "lab-proxy-secret-9024";
    {
        std::ofstream pass(dir + "/pass");
        pass << secret << "\n";
    }
    ASSERT_EQ(chmod((dir + "/pass").c_str(), 0600), 0); // qvproxy takes no file others can read
    LabProcess relay(lab, "s1",
                     {QV_RELAY_BIN, "--allow-own", kServer, "--listen", "203.0.113.11:443",
                      "--public4", kRelayIp, "--udp4", kRelayIp, "--verbose"},
                     dir + "/relay.txt");
    LabProcess proxy(lab, "s1",
                     {QV_PROXY_BIN, "--listen", "203.0.113.10:3128", "--user", "dave",
                      "--pass-file", dir + "/pass"},
                     dir + "/proxy.txt");
    ASSERT_TRUE(WaitListening(lab, "s1", V4("203.0.113.11:443")));
    ASSERT_TRUE(WaitListening(lab, "s1", V4("203.0.113.10:3128")));
    ASSERT_EQ(qvLogOpen(0xFFFF, dir.c_str(), "eng", 0, 0), 1);
    QVDebugCapture debug;
    qvDebugSet(1);
    CQVSysNet::Instance().ProxySet(0, 1, "203.0.113.10:3128", "dave", secret);
    {
        World w(lab);
        ASSERT_NO_FATAL_FAILURE(w.Start(QV_RELAY_TYPE_TCP, "203.0.113.11:443"));
        const int toB = w.ConnectAB();
        ASSERT_GE(toB, 0);
        const Bytes bulk = MakeBulk(1u << 20);
        uint32_t smallSent = 0;
        EXPECT_TRUE(Transfer(w.a.stack.Socket(), static_cast<uint32_t>(toB), bulk, w.reader,
                             kTransferLimit, &smallSent));
        EXPECT_EQ(w.reader.Finish(), Sha256(bulk));
    }
    CQVSysNet::Instance().ProxySet(0, 0, "", "", "");
    qvDebugSet(getenv("QV_LAB_DEBUG") != nullptr);
    CQVLog::Instance().Close();
    relay.Stop();
    proxy.Stop();
    const std::string proxyOut = proxy.Output();
    EXPECT_NE(proxyOut.find("CONNECT 203.0.113.11:443 for dave"), std::string::npos) << proxyOut;
    EXPECT_TRUE(debug.Has("szPass=***"));
    for (const std::string& text : {debug.Text(), qvTestReadLogs(dir), proxyOut, relay.Output()})
        EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST(SocketTCPLab, OnlyPort80GoesThroughTheHttpTunnel)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab({"--nat1", "tcp80", "--nat2", "tcp80"});
    ASSERT_TRUE(lab.IsUp());
    const std::string dir = qvTestTempDir("httplab");
    LabProcess relay(lab, "s1",
                     {QV_RELAY_BIN, "--allow-own", kServer, "--listen", "203.0.113.11:80",
                      "--public4", kRelayIp, "--udp4", kRelayIp},
                     dir + "/relay.txt");
    ASSERT_TRUE(WaitListening(lab, "s1", V4("203.0.113.11:80")));
    World w(lab);
    ASSERT_NO_FATAL_FAILURE(w.Start(QV_RELAY_TYPE_HTTP, "203.0.113.11:80"));
    EXPECT_EQ(Through(w.a), QV_THROUGH_HTTP_TUNNEL);
    const int toB = w.ConnectAB();
    ASSERT_GE(toB, 0);
    const Bytes bulk = MakeBulk(2u << 20);
    uint32_t smallSent = 0;
    EXPECT_TRUE(Transfer(w.a.stack.Socket(), static_cast<uint32_t>(toB), bulk, w.reader,
                         kTransferLimit, &smallSent))
        << "bulk stalled at " << w.reader.Bulk() << " bytes";
    EXPECT_EQ(w.reader.Finish(), Sha256(bulk));
    EXPECT_EQ(w.reader.Faults(), 0u);
}

} // namespace
