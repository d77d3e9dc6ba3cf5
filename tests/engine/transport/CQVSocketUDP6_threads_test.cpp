// The UDP over IPv6 driver on ::1, run by a real select thread behind a
// fake connection manager that records what the driver reports.
#include "CQVSocketUDP6.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "CQVSocketProcThread.h"
#include "qvOsSocket.h"

namespace {

using namespace std::chrono_literals;

// One callback from the driver, told apart by its kind. The bytes are filled for "data" only, and
// a "report" keeps its code in the port of addr.
struct Report {
    std::string what; // "addr", "drop", "data", "report"
    uint32_t type = 0;
    QVNetAddr addr{};
    std::vector<uint8_t> bytes;
};

// Stands in for the connection manager: registrations and loopback
// messages go to a real select thread, everything else is recorded.
class FakeManager final : public IQVSocketProc {
public:
    explicit FakeManager(IQVSocketDriv* pUdp6)
    {
        // The IPv6 driver takes the second slot, so posts to QV_ADDRTYPE_UDP6 find it there.
        IQVSocketDriv* drivers[QV_DRIV_COUNT] = {nullptr, pUdp6, nullptr, nullptr};
        m_thread.SetDrivers(drivers);
    }
    ~FakeManager() override { Stop(); }
    bool Start() { return m_thread.OpenMsgSocket(0) == 1 && m_thread.StartLoop() == 1; }
    void Stop()
    {
        m_thread.StopLoop();
        m_thread.CloseMsgSocket();
    }

    void OnAddrUpdate(uint32_t uAddrType, const QVNetAddr* pAddr) override
    {
        Report r;
        // The driver uses one callback for gaining and losing its address; a null pointer means
        // the loss.
        r.what = pAddr != nullptr ? "addr" : "drop";
        r.type = uAddrType;
        if (pAddr != nullptr)
            r.addr = *pAddr;
        Add(std::move(r));
    }
    int OnSelectSet(uint32_t uTarget, int hSocket, uint32_t uEvents, uint32_t uParam) override
    {
        return m_thread.SelectSet(uTarget, hSocket, uEvents, uParam);
    }
    int OnData(uint32_t uAddrType, const QVNetAddr* pSrc, QVDrivBuf* pBuf, uint32_t) override
    {
        Report r;
        r.what = "data";
        r.type = uAddrType;
        r.addr = *pSrc;
        // The bytes are copied during the callback, because the test compares them later on
        // another thread. Only the view's length is taken, without headroom or spare room.
        r.bytes.assign(qvDrivBufBytes(pBuf), qvDrivBufBytes(pBuf) + pBuf->length);
        Add(std::move(r));
        return 0;
    }
    uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, QVNetAddr*) override { return 0; }
    int OnPostMsg(uint32_t uTarget, uint32_t uMsg, uint32_t uP1, uint32_t uP2) override
    {
        return m_thread.PostMsg(uTarget, uMsg, uP1, uP2);
    }
    void OnConnect(uint32_t, const QVNetAddr*, uint32_t) override { }
    void OnReport(uint32_t uAddrType, uint32_t uReport) override
    {
        Report r;
        r.what = "report";
        r.type = uAddrType;
        // The report code travels in the port field, cut to 16 bits, which saves a field of its
        // own. Tests compare addr.port with the code.
        r.addr.port = static_cast<uint16_t>(uReport);
        Add(std::move(r));
    }

    // Waits (bounded) for the n-th report of a kind and gives it.
    bool Wait(const std::string& what, size_t n, Report* pOut)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        // Runs with m_mutex held, so it may read the list directly. It counts from 1 and scans
        // from the start each time: with addr, data, data recorded, asking for the second "data"
        // gives the third entry. An n of 0 never matches.
        auto found = [&] {
            size_t seen = 0;
            for (const Report& r : m_reports) {
                if (r.what == what && ++seen == n) {
                    if (pOut != nullptr)
                        *pOut = r;
                    return true;
                }
            }
            return false;
        };
        // The condition is tested before the first sleep, so a report that came before the call is
        // found at once. After 10 seconds without a match the result is false.
        return m_changed.wait_for(g, 10s, found);
    }
    size_t Count(const std::string& what)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        size_t n = 0;
        for (const Report& r : m_reports)
            n += r.what == what ? 1 : 0;
        return n;
    }
    // Sends a message through the select thread and waits until it was
    // handled: everything queued before it has been handled too.
    bool Flush()
    {
        // The count is taken before posting. Taken afterwards, it could already include the
        // answer, and the wait would then run out.
        const size_t before = Count("report");
        // The driver answers message 1 with a report, and that report is the sign that the select
        // thread has come this far.
        if (!m_thread.PostMsg(QV_ADDRTYPE_UDP6, 1, 0, 0))
            return false;
        return Wait("report", before + 1, nullptr);
    }

private:
    // The driver's callbacks and the waiting test meet here. The list changes only under the
    // mutex, and the wake-up makes Wait scan again.
    void Add(Report&& r)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_reports.push_back(std::move(r));
        m_changed.notify_all();
    }

    CQVSocketProcThread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

// Builds ::1, fifteen zero bytes and a final 1. The port is in host byte order, so it needs htons
// before it goes into a sockaddr.
QVNetAddr Loopback6(uint16_t port)
{
    QVNetAddr a{};
    a.ip[15] = 1;
    a.port = port;
    return a;
}

// Finds out by really binding a UDP socket to ::1 on any port, since a system may have IPv6 in its
// headers but not switched on.
bool HasIPv6Loopback6()
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const int s = qvOsSocketUdpBind(reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (s < 0)
        return false;
    close(s);
    return true;
}

// A driver behind its own fake manager, initialised and bound to ::1.
struct Endpoint {
    // The driver must stay declared before the manager. The manager takes its address when built
    // and, being destroyed first, stops the select thread while the driver still exists.
    CQVSocketUDP6 driv;
    FakeManager mgr{&driv};

    // Leaves the driver bound but disabled, with the select thread running. Port 0 asks for a free
    // port at each enable.
    bool Init(uint16_t port = 0)
    {
        const uint32_t params[QV_DRIV_PARAM_COUNT] = {0, 64, 256, 0};
        if (driv.Initialize(0, &mgr, params) != 1 || !mgr.Start())
            return false;
        const QVNetAddr bind = Loopback6(port);
        return driv.SetBindAddr(&bind) == 1;
    }
    // Enables and waits for the reported address.
    bool EnableAndWait(QVNetAddr* pAddr)
    {
        // Counting first ties the wait to this enable: after one earlier round n is 1, and only
        // the second "addr" will do. An old report would give an old port.
        const size_t n = mgr.Count("addr");
        if (driv.Enable(QV_ADDRTYPE_UDP6, 1) != 1)
            return false;
        Report r;
        if (!mgr.Wait("addr", n + 1, &r))
            return false;
        *pAddr = r.addr;
        return true;
    }
    bool DisableAndWait()
    {
        // The drop is reported through the callback, so the call's return alone doesn't show that
        // it has arrived. Waiting for it keeps one round from running into the next.
        const size_t n = mgr.Count("drop");
        return driv.Enable(QV_ADDRTYPE_UDP6, 0) == 1 && mgr.Wait("drop", n + 1, nullptr);
    }
};

class CQVSocketUDP6Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so machines without IPv6 don't
        // count as failures.
        if (!HasIPv6Loopback6())
            GTEST_SKIP() << "no IPv6 loopback";
    }
};

TEST_F(CQVSocketUDP6Test, EnablesOnlyItsTypeAndReportsItsAddress)
{
    Endpoint e;
    ASSERT_TRUE(e.Init());
    EXPECT_EQ(e.driv.GetPriv(QV_DRIV_UDP6), nullptr);
    // Types that belong to other drivers must be refused and must leave this one disabled.
    for (uint32_t type : {0u, 1u, 4u, 16u})
        EXPECT_EQ(e.driv.Enable(type, 1), 0) << type;
    EXPECT_EQ(e.driv.IsEnable(), 0u);
    uint32_t through = 0;
    EXPECT_EQ(e.driv.GetPeerInfo(nullptr, &through, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(e.driv.SetBindAddr(nullptr), 0);

    QVNetAddr reported{};
    ASSERT_TRUE(e.EnableAndWait(&reported));
    EXPECT_NE(e.driv.IsEnable(), 0u);
    EXPECT_EQ(e.driv.Enable(QV_ADDRTYPE_UDP6, 1), 1); // already enabled
    const QVNetAddr lo = Loopback6(reported.port);
    EXPECT_NE(reported.port, 0);
    EXPECT_TRUE(qvAddrEqual(&reported, &lo));
    QVNetAddr local{};
    ASSERT_EQ(e.driv.GetAddrLocal(&local), 1);
    EXPECT_TRUE(qvAddrEqual(&local, &reported));

    // The outputs start with port 9, so finding them empty afterwards proves that the driver wrote
    // them. a1 is both the address asked about and an output, which holds only if the driver reads
    // it before clearing it.
    QVNetAddr a1 = Loopback6(9);
    QVNetAddr a2 = a1;
    QVNetAddr a3 = a1;
    ASSERT_EQ(e.driv.GetPeerInfo(&a1, &through, &a1, &a2, &a3), 1);
    EXPECT_EQ(through, QV_THROUGH_UDP6);
    EXPECT_EQ(qvAddrType(&a1), QV_ADDR_NONE);
    EXPECT_EQ(a2.port, 0);
    EXPECT_EQ(qvAddrType(&a3), QV_ADDR_NONE);

    ASSERT_TRUE(e.DisableAndWait());
    EXPECT_EQ(e.driv.IsEnable(), 0u);
    EXPECT_EQ(e.driv.Enable(QV_ADDRTYPE_UDP6, 0), 1); // already disabled
    // The bytes don't matter here. The view itself is valid, 8 bytes within 16, so the -1 can come
    // only from the missing socket.
    QVDrivBuf buf{a1.ip, 0, 16, 8, 0};
    EXPECT_EQ(e.driv.Send(&lo, &buf, nullptr, 0), -1); // no socket
}

TEST_F(CQVSocketUDP6Test, PortZeroTakesANewPortAfterEachDisableAndEnable)
{
    Endpoint e;
    ASSERT_TRUE(e.Init(0));
    QVNetAddr first{};
    ASSERT_TRUE(e.EnableAndWait(&first));
    ASSERT_TRUE(e.DisableAndWait());
    // Hold the old port: a driver that kept it could not open again.
    sockaddr_in6 hold{};
    hold.sin6_family = AF_INET6;
    hold.sin6_addr = in6addr_loopback;
    hold.sin6_port = htons(first.port);
    // With the old port taken, the second enable succeeds only if the driver asks for a free port
    // again and doesn't reuse the one it was given.
    const int holder = qvOsSocketUdpBind(reinterpret_cast<sockaddr*>(&hold), sizeof(hold));
    ASSERT_GE(holder, 0);
    QVNetAddr second{};
    EXPECT_TRUE(e.EnableAndWait(&second));
    EXPECT_NE(second.port, 0);
    EXPECT_NE(second.port, first.port);
    close(holder);
}

TEST_F(CQVSocketUDP6Test, FixedPortIsKept)
{
    // Find a free port, then give it to the driver.
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const int probe = qvOsSocketUdpBind(reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ASSERT_GE(probe, 0);
    socklen_t len = sizeof(sa);
    // The bind used port 0, so the number the system chose has to be read back.
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const uint16_t port = ntohs(sa.sin6_port);
    // The probe must let go of the port before the driver can bind it.
    close(probe);

    Endpoint e;
    ASSERT_TRUE(e.Init(port));
    // The second round shows that disabling doesn't turn a fixed port into a free choice.
    for (int round = 0; round < 2; ++round) {
        QVNetAddr got{};
        ASSERT_TRUE(e.EnableAndWait(&got)) << round;
        EXPECT_EQ(got.port, port) << round;
        ASSERT_TRUE(e.DisableAndWait()) << round;
    }
    // Asked while disabled: the driver still names its fixed port.
    QVNetAddr local{};
    e.driv.GetAddrLocal(&local);
    EXPECT_EQ(local.port, port);
}

TEST_F(CQVSocketUDP6Test, TrafficBetweenTwoDriversAndTheFourByteRule)
{
    Endpoint a;
    Endpoint b;
    ASSERT_TRUE(a.Init());
    ASSERT_TRUE(b.Init());
    QVNetAddr addrA{};
    QVNetAddr addrB{};
    ASSERT_TRUE(a.EnableAndWait(&addrA));
    ASSERT_TRUE(b.EnableAndWait(&addrB));

    uint8_t four[8] = {0, 5, 1, 2};
    QVDrivBuf b4{four, 0, sizeof(four), 4, 0};
    // The sender accepts four bytes; the rule that drops them is the receiver's.
    EXPECT_EQ(a.driv.Send(&addrB, &b4, nullptr, 0), 4);
    uint8_t five[16] = {};
    const uint8_t payload[5] = {0, 5, 'a', 'b', 'c'};
    memcpy(five + 8, payload, sizeof(payload)); // with headroom in front
    // The view covers bytes 8 to 12 of 16. The refused one below would end at 8 + 9 = 17, one past
    // the buffer.
    QVDrivBuf b5{five, 8, sizeof(five), 5, 0};
    EXPECT_EQ(a.driv.Send(&addrB, &b5, nullptr, 0), 5);
    // A view past its buffer is refused, nothing is sent.
    QVDrivBuf bad{five, 8, sizeof(five), 9, 0};
    EXPECT_EQ(a.driv.Send(&addrB, &bad, nullptr, 0), -1);

    Report r;
    // The first "data" has to be the five-byte datagram, although the four-byte one was sent
    // before it.
    ASSERT_TRUE(b.mgr.Wait("data", 1, &r));
    EXPECT_EQ(r.type, QV_ADDRTYPE_UDP6);
    EXPECT_TRUE(qvAddrEqual(&r.addr, &addrA));
    EXPECT_EQ(r.addr.extra, 0);
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(payload, payload + sizeof(payload)));
    // A dropped datagram leaves nothing to wait for. Flushing first makes the count cover what was
    // queued until now.
    ASSERT_TRUE(b.mgr.Flush());
    EXPECT_EQ(b.mgr.Count("data"), 1u); // the 4-byte datagram was dropped

    // And back.
    const uint8_t answer[6] = {0, 6, 9, 9, 9, 9};
    uint8_t back[6];
    memcpy(back, answer, sizeof(back));
    QVDrivBuf bb{back, 0, sizeof(back), sizeof(back), 0};
    EXPECT_EQ(b.driv.Send(&addrA, &bb, nullptr, 0), 6);
    ASSERT_TRUE(a.mgr.Wait("data", 1, &r));
    EXPECT_TRUE(qvAddrEqual(&r.addr, &addrB));
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(answer, answer + sizeof(answer)));

    // A datagram larger than the receive buffer is dropped, not cut.
    std::vector<uint8_t> big(CQVSocketUDP6::kRecvSize + 1, 7);
    big[0] = 0;
    QVDrivBuf bigBuf{big.data(), 0, static_cast<uint32_t>(big.size()),
                     static_cast<uint32_t>(big.size()), 0};
    // The send succeeds in full, so the loss happens at the receiver, whose buffer is one byte too
    // small.
    EXPECT_EQ(a.driv.Send(&addrB, &bigBuf, nullptr, 0), static_cast<int>(big.size()));
    // The next datagram is the next one handed on.
    EXPECT_EQ(a.driv.Send(&addrB, &b5, nullptr, 0), 5);
    // If the oversized datagram had been cut and passed on, it would be the second "data" here and
    // its bytes would not match the payload.
    ASSERT_TRUE(b.mgr.Wait("data", 2, &r));
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(payload, payload + sizeof(payload)));
    ASSERT_TRUE(b.mgr.Flush());
    EXPECT_EQ(b.mgr.Count("data"), 2u);
}

TEST_F(CQVSocketUDP6Test, TimerCountsAndMsgOneReportsTheLoss)
{
    Endpoint e;
    ASSERT_TRUE(e.Init());
    // The test drives the timer by hand. The exact count of 2 holds because nothing else calls it.
    e.driv.TimerProc(0);
    e.driv.TimerProc(0);
    EXPECT_EQ(e.driv.Seconds(), 2u);
    // Called directly, not posted through the select thread, so this checks the driver's own
    // handling of the message.
    e.driv.MsgProc(1, 0, 0);
    Report r;
    ASSERT_TRUE(e.mgr.Wait("report", 1, &r));
    EXPECT_EQ(r.type, QV_ADDRTYPE_UDP6);
    EXPECT_EQ(r.addr.port, QV_DRIV_REPORT_LOST);
    // msg 0 while the state does not match reports nothing.
    e.driv.MsgProc(0, 1, 0); // asks for the address, but disabled
    QVNetAddr addr{};
    ASSERT_TRUE(e.EnableAndWait(&addr));
    e.driv.MsgProc(0, 0, 0); // asks for the drop, but enabled
    // Both mismatched messages have been handled by now. The single "addr" comes from the enable,
    // so neither message added a report.
    ASSERT_TRUE(e.mgr.Flush());
    EXPECT_EQ(e.mgr.Count("addr"), 1u);
    EXPECT_EQ(e.mgr.Count("drop"), 0u);
}

} // namespace
