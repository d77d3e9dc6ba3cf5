// The UDP over IPv4 driver on real threads: a server-mode and a client-mode
// driver, each run by a real select thread behind a fake manager, exchange
// datagrams over loopback while other threads send through them, read
// their state and change their settings, and one of them is disabled while
// sending goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "CQVSocketProcThread.h"
#include "CQVSocketUDP4.h"
#include "QVTestWait.h"
#include "UDP4TestKit.h"
#include "qvTimer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The manager's part: registrations and loopback messages go to a real
// select thread; data is counted.
class ThreadProc final : public IQVSocketProc {
public:
    // The drivers are handed over by slot, the IPv4 one in the first slot. The null slots stand
    // for drivers that this test doesn't run.
    explicit ThreadProc(IQVSocketDriv* pUdp4)
    {
        IQVSocketDriv* drivers[QV_DRIV_COUNT] = {pUdp4, nullptr, nullptr, nullptr};
        m_thread.SetDrivers(drivers);
    }
    // The test calls Stop itself before this runs, so Stop has to bear a second call. The drivers
    // are declared before their managers and so destroyed after them: the select thread has ended
    // before its driver goes.
    ~ThreadProc() override { Stop(); }
    // The message socket is opened first. If that fails, the loop is not started.
    bool Start() { return m_thread.OpenMsgSocket(0) == 1 && m_thread.StartLoop() == 1; }
    void Stop()
    {
        // The loop ends before its message socket is closed, so the running thread never loses the
        // socket under it.
        m_thread.StopLoop();
        m_thread.CloseMsgSocket();
    }
    void OnAddrUpdate(uint32_t, const QVNetAddr* pAddr) override
    {
        // A null address tells of a lost address, so only real addresses count towards the check
        // at the end of the test.
        if (pAddr != nullptr)
            m_updates.fetch_add(1);
    }
    int OnSelectSet(uint32_t uTarget, int hSocket, uint32_t uEvents, uint32_t uParam) override
    {
        return m_thread.SelectSet(uTarget, hSocket, uEvents, uParam);
    }
    int OnData(uint32_t, const QVNetAddr*, QVDrivBuf*, uint32_t) override
    {
        m_data.fetch_add(1);
        return 1;
    }
    uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, QVNetAddr*) override { return 0; }
    int OnPostMsg(uint32_t uTarget, uint32_t uMsg, uint32_t uP1, uint32_t uP2) override
    {
        return m_thread.PostMsg(uTarget, uMsg, uP1, uP2);
    }
    void OnConnect(uint32_t, const QVNetAddr*, uint32_t) override { }
    void OnReport(uint32_t, uint32_t) override { }

    // Atomic, because the test thread polls the counters while driver callbacks raise them.
    std::atomic<uint32_t> m_updates{0};
    std::atomic<uint32_t> m_data{0};

private:
    CQVSocketProcThread m_thread;
};

struct Env : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(qvTimerInit(128), 1); }
    void TearDown() override { qvTimerClean(); }
};
// GoogleTest takes ownership of the environment and deletes it. Registering it in a static
// initialiser puts it in place before the tests run, so the timer service is up for the drivers.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Brings one driver up behind its running select thread. Everything the driver needs, its bind
// address and the server's address for a client, is set before Enable opens it. Port 0 lets the
// system choose the port.
bool Start(CQVSocketUDP4& d, ThreadProc& p, uint32_t uServer, const char* ip,
           const QVNetAddr4* pMain)
{
    d.SetPublicTest(udp4kit::PublicTest);
    const uint32_t params[QV_DRIV_PARAM_COUNT] = {uServer, 256, 672, 0};
    if (!p.Start() || d.Initialize(0, &p, params) != 1)
        return false;
    const QVNetAddr bind = udp4kit::Addr(ip, 0);
    d.SetBindAddr(&bind);
    if (pMain != nullptr) {
        const QVNetAddr main = qvAddr4ToAddr(*pMain);
        d.SetAddrMain(&main, 0);
    }
    return d.Enable(QV_ADDRTYPE_UDP4, 1) == 1;
}

// Sends 32 bytes that start 64 bytes into the buffer, leaving headroom in front. The number n lies
// at payload bytes 4 to 7. The driver's own result is returned, -1 once it is disabled.
int SendTo(CQVSocketUDP4& d, const QVNetAddr4& to, uint32_t n)
{
    uint8_t buf[64 + 32] = {};
    buf[64 + 1] = 5; // a transport kind
    memcpy(buf + 64 + 4, &n, 4);
    QVDrivBuf b{buf, 64, sizeof(buf), 32, 0};
    const QVNetAddr dst = qvAddr4ToAddr(to);
    return d.Send(&dst, &b, nullptr, 0);
}

TEST(CQVSocketUDP4Threads, TrafficStateAndDisableRunTogether)
{
    CQVSocketUDP4 server, client;
    ThreadProc sp(&server), cp(&client);
    ASSERT_TRUE(Start(server, sp, 1, "127.0.1.1", nullptr));
    // The server was bound to port 0, so its real port has to be read back before the client can
    // be pointed at it.
    QVNetAddr local{};
    server.GetAddrLocal(&local);
    const QVNetAddr4 main = qvAddr4FromAddr(&local);
    ASSERT_TRUE(Start(client, cp, 0, "127.0.0.30", &main));

    // The client learns its public address from the server.
    QVNetAddr pub{};
    qvTestWaitFor([&] { return client.GetPubAddr(&pub), pub.port != 0; }, 20s, 10);
    ASSERT_NE(0, pub.port);
    const QVNetAddr4 pub4 = qvAddr4FromAddr(&pub);

    constexpr uint32_t kCount = 3000;
    std::atomic<bool> stop{false};
    std::thread up([&] {
        for (uint32_t i = 0; i < kCount; ++i) {
            SendTo(client, main, i);
            // Pauses after i = 0, 64, 128 and so on, 47 times in 3000 sends, which gives the
            // receiving side time to drain its socket.
            if (i % 64 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    std::thread down([&] {
        for (uint32_t i = 0; i < kCount; ++i) {
            SendTo(server, pub4, i);
            if (i % 64 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    std::thread reader([&] {
        auto* pPriv = static_cast<IQVSocketUDP4Priv*>(client.GetPriv(0));
        while (!stop.load()) {
            uint32_t uThrough = 0;
            QVNetAddr a1{}, a2{}, a3{};
            client.GetPeerInfo(&local, &uThrough, &a1, &a2, &a3);
            CQVSocketUDP4::NatView v{};
            client.GetNatView(&v);
            // Varies the setting between 2000 and 2007, so the writes carry changing values: a
            // tryCount of 13 gives 13 & 7 = 5 and so 2005.
            const uint32_t u = 2000 + (v.tryCount & 7);
            pPriv->SetParam(1, &u);
            uint32_t uCount = 0;
            server.GetOption(2, &uCount, 4);
            server.ServerClientCount();
            std::this_thread::sleep_for(1ms);
        }
    });
    up.join();
    down.join();
    // UDP may lose datagrams even on loopback, so half of them, 1500 each way, is enough. The
    // checks below repeat the condition to show the counts on a failure.
    qvTestWaitFor([&] { return sp.m_data.load() >= kCount / 2 && cp.m_data.load() >= kCount / 2; },
                  10s, 10);
    EXPECT_GE(sp.m_data.load(), kCount / 2);
    EXPECT_GE(cp.m_data.load(), kCount / 2);

    // Disabled while another thread still sends: sends fail, nothing breaks.
    std::thread late([&] {
        for (uint32_t i = 0; i < 500; ++i)
            SendTo(client, main, i);
    });
    // How many of the late sends get out before this depends on timing, so their results are not
    // checked. Only the send after the join has a certain result.
    EXPECT_EQ(1, client.Enable(QV_ADDRTYPE_UDP4, 0));
    late.join();
    EXPECT_EQ(-1, SendTo(client, main, 0));
    // The reader is stopped only now, so that its state reads and setting changes also overlap the
    // disabling.
    stop.store(true);
    reader.join();
    EXPECT_EQ(1, server.Enable(QV_ADDRTYPE_UDP4, 0));
    // Both select threads end before Clean, so neither can be inside a driver that is being torn
    // down.
    cp.Stop();
    sp.Stop();
    client.Clean();
    server.Clean();
    EXPECT_GE(cp.m_updates.load(), 1u);
}

} // namespace
