// The select thread over real sockets on 127.0.0.1 and fake drivers: every
// registered socket is read, loopback messages reach their targets, strange
// messages are ignored, and the once-a-second work runs with and without
// traffic.
#include "CQVSocketProcThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qvOsSocket.h"

namespace {

using namespace std::chrono_literals;

// What the fakes saw, in order, shared by the drivers and the loop.
class Journal {
public:
    // Runs on the thread under test as well as the test's own, hence the mutex. Each new line
    // wakes a waiting WaitFor, which then checks its condition again.
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    // Waits (bounded) until pred holds over the lines.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        // pred runs with m_mutex held, so it must look only at the lines it is given: calling
        // Count or Lines from it would lock the same mutex twice. On a timeout the result is
        // pred's last answer, so a false return means the condition never held in time.
        return m_changed.wait_for(g, limit, [&] { return pred(m_lines); });
    }
    // Returns a copy, so a test can walk the lines without the lock while the loop keeps adding
    // more.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }
    // Matches the start of a line only, and as plain text: "udp4.msg 7" would count "udp4.msg 7 7
    // 7" and also "udp4.msg 70 0 0". A test has to pick numbers that are not prefixes of each
    // other.
    size_t Count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        size_t n = 0;
        for (const std::string& l : m_lines)
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// The same match as Journal::Count but over lines already in hand, which makes it the one to use
// inside a WaitFor condition.
size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& l : lines)
        n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// A driver that drains a ready socket and notes every call.
class FakeDriv final : public IQVSocketDriv {
public:
    // Keeps a reference to the journal, which therefore has to outlive the driver.
    FakeDriv(const char* pName, Journal& journal) : m_name(pName), m_journal(journal) { }

    // From here to GetOption the overrides return fixed values and leave no trace. SelectProc,
    // MsgProc and TimerProc are the ones that write to the journal.
    void* GetPriv(uint32_t) override { return nullptr; }
    int Initialize(uintptr_t, IQVSocketProc*, const uint32_t*) override { return 1; }
    void Clean() override { }
    int Enable(uint32_t, uint32_t) override { return 1; }
    uint32_t IsEnable() override { return 1; }
    int Send(const QVNetAddr*, QVDrivBuf*, const QVNetAddr*, uint32_t) override { return -1; }
    int GetPeerInfo(const QVNetAddr*, uint32_t*, QVNetAddr*, QVNetAddr*, QVNetAddr*) override
    {
        return 0;
    }
    void TryConnect(const QVNetAddr*, const QVNetAddr*, uint32_t) override { }
    void Tunnel(const QVNetAddr*, const QVNetAddr*, const QVNetAddr*) override { }
    void DeleteNotify(const QVNetAddr*) override { }
    int SetAddrMain(const QVNetAddr*, uint32_t) override { return 1; }
    int SetBindAddr(const QVNetAddr*) override { return 1; }
    int SetOption(uint32_t, const void*, uint32_t) override { return 1; }
    int GetOption(uint32_t, void*, uint32_t) override { return 1; }

    void SelectProc(int hSocket, uint32_t uEvents, uint32_t uParam, uint32_t) override
    {
        // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop below without
        // blocking the select thread. Several queued datagrams are taken in one call and leave a
        // single line, so select lines count reports, not datagrams.
        char buf[2048];
        // Drain what is there so the socket is not reported again.
        while (recv(hSocket, buf, sizeof(buf), MSG_DONTWAIT) > 0) { }
        // The registration's parameter comes first, then the events: a readable socket registered
        // with parameter 5 on the second driver gives "udp6.select 5 1".
        m_journal.Add(m_name + ".select " + std::to_string(uParam) + " " + std::to_string(uEvents));
    }
    void MsgProc(uint32_t uMsg, uint32_t uP1, uint32_t uP2) override
    {
        m_journal.Add(m_name + ".msg " + std::to_string(uMsg) + " " + std::to_string(uP1) + " " +
                      std::to_string(uP2));
    }
    void TimerProc(uint32_t) override { m_journal.Add(m_name + ".timer"); }

private:
    std::string m_name;
    Journal& m_journal;
};

class FakeLoop final : public IQVSocketProcLoop {
public:
    explicit FakeLoop(Journal& journal) : m_journal(journal) { }
    int MessageProc(uint32_t uMsg, uint32_t uP1, uint32_t uP2) override
    {
        m_journal.Add("mgr.msg " + std::to_string(uMsg) + " " + std::to_string(uP1) + " " +
                      std::to_string(uP2));
        // Claims messages 0 to 7 and 128 as known. Any other, such as the 9 posted in a later
        // test, is journaled first and then refused with 0.
        return uMsg <= 7 || uMsg == 128 ? 1 : 0;
    }
    void SecondProc(uint32_t) override { m_journal.Add("mgr.second"); }
    // The tests use these lines as marks of the loop's life: "mgr.hook 1" when it starts,
    // "mgr.hook 0" when it ends.
    void ThreadHook(uint32_t uStarted) override
    {
        m_journal.Add("mgr.hook " + std::to_string(uStarted));
    }

private:
    Journal& m_journal;
};

// A UDP socket on 127.0.0.1 with a port of the system's choice.
int LoopbackSocket(sockaddr_in* pAddr)
{
    // The zeroed port asks the system for a free one. The real number is known only after the
    // bind, so getsockname below writes it back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int s = qvOsSocketUdpBind(reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (s < 0)
        return -1;
    socklen_t len = sizeof(a);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    // Callers that only send, or never need the port, pass null.
    if (pAddr != nullptr)
        *pAddr = a;
    return s;
}

void SendTo(int hFrom, const sockaddr_in& to, const void* pData, size_t size)
{
    // A fatal assertion leaves only this helper, not the calling test, which runs on until one of
    // its own checks fails.
    ASSERT_EQ(sendto(hFrom, pData, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(size));
}

class CQVSocketProcThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Slot order is UDP4, UDP6, TCP, LAN, the same order in which ExpectRounds wants the
        // timers. One TCP driver serves both TCP relay address types used below.
        IQVSocketDriv* drivers[QV_DRIV_COUNT] = {&m_udp4, &m_udp6, &m_tcp, &m_lan};
        m_thread.SetDrivers(drivers);
        m_thread.SetLoop(&m_loop);
        // Opened before any StartLoop, which is what lets a test post messages while the loop is
        // not yet running.
        ASSERT_EQ(m_thread.OpenMsgSocket(0), 1);
        m_sender = LoopbackSocket(nullptr);
        ASSERT_GE(m_sender, 0);
    }
    void TearDown() override
    {
        // The loop stops before any descriptor is closed, so the thread cannot select on a number
        // that is closed or already reused. Some tests have stopped it by then, so this may be a
        // second stop.
        m_thread.StopLoop();
        m_thread.CloseMsgSocket();
        for (int s : m_sockets)
            close(s);
        // TearDown also runs when SetUp failed half-way, and then there may be no sender.
        if (m_sender >= 0)
            close(m_sender);
    }
    // Sockets made here belong to the fixture and are closed in TearDown. A test that closes a
    // socket itself must take it from LoopbackSocket instead.
    int NewSocket(sockaddr_in* pAddr)
    {
        const int s = LoopbackSocket(pAddr);
        if (s >= 0)
            m_sockets.push_back(s);
        return s;
    }

    // Declared first, so it is destroyed last, after the drivers, the loop and the thread that
    // write to it. The thread follows the fakes for the same reason: it goes before the objects it
    // calls.
    Journal m_journal;
    FakeDriv m_udp4{"udp4", m_journal};
    FakeDriv m_udp6{"udp6", m_journal};
    FakeDriv m_tcp{"tcp", m_journal};
    FakeDriv m_lan{"lan", m_journal};
    FakeLoop m_loop{m_journal};
    CQVSocketProcThread m_thread;
    std::vector<int> m_sockets;
    int m_sender = -1;
};

TEST_F(CQVSocketProcThreadTest, HundredRegisteredSocketsAreAllRead)
{
    constexpr uint32_t kCount = 100;
    std::vector<sockaddr_in> addrs(kCount);
    // The address type only chooses the driver that is called; all the sockets are IPv4. The index
    // serves as the parameter, so every report can be traced back to its socket.
    for (uint32_t i = 0; i < kCount; ++i) {
        const int s = NewSocket(&addrs[i]);
        ASSERT_GE(s, 0);
        ASSERT_EQ(
            m_thread.SelectSet(i % 2 ? QV_ADDRTYPE_UDP6 : QV_ADDRTYPE_UDP4, s, QV_SELECT_READ, i),
            1);
    }
    EXPECT_EQ(m_thread.SelectCount(), kCount);
    ASSERT_EQ(m_thread.StartLoop(), 1);
    for (uint32_t i = 0; i < kCount; ++i)
        SendTo(m_sender, addrs[i], "x", 1);
    // Each socket gets one datagram and is drained when reported, so 100 lines are due, one for
    // each.
    ASSERT_TRUE(m_journal.WaitFor([&](const std::vector<std::string>& l) {
        return CountPrefix(l, "udp4.select") + CountPrefix(l, "udp6.select") >= kCount;
    }));
    // The order in which ready sockets are reported is not part of the test, so the lines are
    // compared as a set. Index 4 must give "udp4.select 4 1" and index 5 "udp6.select 5 1".
    std::set<std::string> seen;
    for (const std::string& l : m_journal.Lines()) {
        if (l.find(".select ") != std::string::npos)
            seen.insert(l);
    }
    for (uint32_t i = 0; i < kCount; ++i) {
        const std::string want =
            std::string(i % 2 ? "udp6" : "udp4") + ".select " + std::to_string(i) + " 1";
        EXPECT_EQ(seen.count(want), 1u) << want;
    }
}

TEST_F(CQVSocketProcThreadTest, RemovedSocketIsNoLongerReadAndANewOneIs)
{
    sockaddr_in a{};
    sockaddr_in b{};
    const int sa = NewSocket(&a);
    const int sb = NewSocket(&b);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    ASSERT_EQ(m_thread.StartLoop(), 1);
    ASSERT_EQ(m_thread.SelectSet(QV_ADDRTYPE_UDP4, sa, QV_SELECT_READ, 1), 1);
    // Removing a socket that has no entry changes nothing.
    EXPECT_EQ(m_thread.SelectSet(QV_ADDRTYPE_UDP4, sb, 0, 0), 1);
    EXPECT_EQ(m_thread.SelectCount(), 1u);
    ASSERT_EQ(m_thread.SelectSet(QV_ADDRTYPE_UDP4, sa, 0, 0), 1);
    // Registered while the thread waits: it is woken and reads at once.
    ASSERT_EQ(m_thread.SelectSet(QV_ADDRTYPE_LAN, sb, QV_SELECT_READ, 2), 1);
    EXPECT_EQ(m_thread.SelectCount(), 1u);
    // The removed socket gets its datagram first, so it is already readable by the time the other
    // one is reported.
    SendTo(m_sender, a, "a", 1);
    SendTo(m_sender, b, "b", 1);
    ASSERT_TRUE(m_journal.WaitFor(
        [](const std::vector<std::string>& l) { return CountPrefix(l, "lan.select 2 1") == 1; }));
    // A marker message behind both datagrams: once it is handled the
    // removed socket would have been reported too.
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_TCP4_RELAY4, 42, 0, 0), 1);
    ASSERT_TRUE(m_journal.WaitFor(
        [](const std::vector<std::string>& l) { return CountPrefix(l, "tcp.msg 42") == 1; }));
    EXPECT_EQ(m_journal.Count("udp4.select"), 0u);

    // Changing an entry keeps one entry with the new target.
    ASSERT_EQ(m_thread.SelectSet(QV_ADDRTYPE_UDP6, sb, QV_SELECT_READ, 3), 1);
    EXPECT_EQ(m_thread.SelectCount(), 1u);
    SendTo(m_sender, b, "c", 1);
    ASSERT_TRUE(m_journal.WaitFor(
        [](const std::vector<std::string>& l) { return CountPrefix(l, "udp6.select 3 1") == 1; }));
}

TEST_F(CQVSocketProcThreadTest, LoopbackMessagesReachTheirTargetsInOrder)
{
    // Posted before the loop runs: read once it starts.
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_UDP4, 4, 10, 11), 1);
    ASSERT_EQ(m_thread.StartLoop(), 1);
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_UDP6, 0, 1, 0), 1);
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_TCP6_RELAY4, 1, 5, 5), 1);
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_LAN, 2, 32, 0), 1);
    // 0x10001 is 65537, more than 16 bits hold, so a parameter cut short on the way would show.
    // Type NONE addresses the manager.
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_NONE, 3, 0x10001, 1), 1);
    // A type that matches no driver goes to the manager too. Being the last one posted, this
    // message also marks the end of the wait below.
    ASSERT_EQ(m_thread.PostMsg(99, 128, 30, 0), 1);
    const std::vector<std::string> want = {"udp4.msg 4 10 11",  "udp6.msg 0 1 0",
                                           "tcp.msg 1 5 5",     "lan.msg 2 32 0",
                                           "mgr.msg 3 65537 1", "mgr.msg 128 30 0"};
    ASSERT_TRUE(m_journal.WaitFor(
        [&](const std::vector<std::string>& l) { return CountPrefix(l, "mgr.msg 128") == 1; }));
    std::vector<std::string> got;
    // Timer, second and hook lines can fall between the messages, so they are left out before the
    // order is compared.
    for (const std::string& l : m_journal.Lines()) {
        if (l.find(".msg ") != std::string::npos)
            got.push_back(l);
    }
    EXPECT_EQ(got, want);
}

TEST_F(CQVSocketProcThreadTest, MessageFromAForeignPortIsIgnored)
{
    ASSERT_EQ(m_thread.StartLoop(), 1);
    const sockaddr_in own = m_thread.MsgAddr();
    ASSERT_NE(own.sin_port, 0);
    // The content is well formed and names a real driver, which leaves the sender's port as the
    // reason to ignore it.
    const QVSockLoopMsg forged{QV_ADDRTYPE_UDP4, 7, 7, 7};
    SendTo(m_sender, own, &forged, sizeof(forged));
    // A quit message from a foreign port does not end the loop either.
    const QVSockLoopMsg quit{QV_ADDRTYPE_NONE, QV_LOOP_MSG_QUIT, 0, 0};
    SendTo(m_sender, own, &quit, sizeof(quit));
    // Queued behind the two foreign datagrams on the same socket: once it is handled, they have
    // been read as well, and the zero counts below mean something.
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_UDP4, 8, 0, 0), 1);
    ASSERT_TRUE(m_journal.WaitFor(
        [](const std::vector<std::string>& l) { return CountPrefix(l, "udp4.msg 8") == 1; }));
    EXPECT_EQ(m_journal.Count("udp4.msg 7"), 0u);
    EXPECT_EQ(m_journal.Count("mgr.hook 0"), 0u);
    EXPECT_TRUE(m_thread.IsLoopRunning());
}

TEST_F(CQVSocketProcThreadTest, UnknownMessagesDoNotStopTheLoopTheQuitMessageDoes)
{
    ASSERT_EQ(m_thread.StartLoop(), 1);
    // The manager does not know msg 9: logged and ignored.
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_NONE, 9, 0, 0), 1);
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_UDP4, 1, 0, 0), 1);
    ASSERT_TRUE(m_journal.WaitFor(
        [](const std::vector<std::string>& l) { return CountPrefix(l, "udp4.msg 1") == 1; }));
    // Message 9 was posted before the one just seen, so its line is already there and no further
    // wait is needed.
    EXPECT_EQ(m_journal.Count("mgr.msg 9"), 1u);
    EXPECT_EQ(m_journal.Count("mgr.hook 0"), 0u);

    // The quit message ends the loop, whoever posts it.
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_NONE, QV_LOOP_MSG_QUIT, 0, 0), 1);
    ASSERT_TRUE(m_journal.WaitFor(
        [](const std::vector<std::string>& l) { return CountPrefix(l, "mgr.hook 0") == 1; }));
    EXPECT_EQ(m_journal.Count("mgr.hook 1"), 1u);
    EXPECT_EQ(m_journal.Count("mgr.msg 65535"), 0u);
}

TEST_F(CQVSocketProcThreadTest, ClosedRegisteredSocketIsDropped)
{
    // Not from NewSocket: the test closes this descriptor itself, and TearDown would close the
    // same number again, perhaps after it was given to something else.
    const int s = LoopbackSocket(nullptr);
    ASSERT_GE(s, 0);
    ASSERT_EQ(m_thread.SelectSet(QV_ADDRTYPE_UDP4, s, QV_SELECT_READ, 0), 1);
    close(s);
    ASSERT_EQ(m_thread.StartLoop(), 1);
    // Dropping a socket leaves no journal line to wait for, so the count is polled, 100 times 20
    // ms or about 2 s at most.
    for (int i = 0; i < 100 && m_thread.SelectCount() != 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m_thread.SelectCount(), 0u);
    EXPECT_EQ(m_journal.Count("udp4.select"), 0u);
}

// The per-second round: every driver's timer in the order UDP4, UDP6, TCP,
// LAN, then the manager's second (left out when the stop came in between).
void ExpectRounds(const std::vector<std::string>& lines, size_t* pRounds)
{
    std::vector<std::string> timers;
    for (const std::string& l : lines) {
        if (l.find(".timer") != std::string::npos || l == "mgr.second")
            timers.push_back(l);
    }
    const std::vector<std::string> round = {"udp4.timer", "udp6.timer", "tcp.timer", "lan.timer",
                                            "mgr.second"};
    // Position i must hold entry i % 5 of the round. With 14 lines, 0 to 9 are two full rounds and
    // 10 to 13 the four driver timers of a third.
    for (size_t i = 0; i < timers.size(); ++i)
        EXPECT_EQ(timers[i], round[i % 5]) << i;
    // A remainder of 4 is the round whose manager call was left out by the stop. Those 14 lines
    // pass and count as 2 rounds, since only "mgr.second" is counted.
    EXPECT_TRUE(timers.size() % 5 == 0 || timers.size() % 5 == 4) << timers.size();
    *pRounds = CountPrefix(timers, "mgr.second");
}

TEST_F(CQVSocketProcThreadTest, TimersRunOnceASecondWithoutTraffic)
{
    ASSERT_EQ(m_thread.StartLoop(), 1);
    std::this_thread::sleep_for(3500ms);
    // Stopped before the journal is read, so no round can grow between the checks.
    m_thread.StopLoop();
    size_t rounds = 0;
    ExpectRounds(m_journal.Lines(), &rounds);
    // Generous bounds: about 3 rounds in 3.5 s on a loaded machine.
    EXPECT_GE(rounds, 2u);
    EXPECT_LE(rounds, 4u);
    EXPECT_GE(m_thread.Seconds(), rounds);
    // The thread's own count may be one ahead, which leaves room for a round that the stop cut off
    // before the manager's call.
    EXPECT_LE(m_thread.Seconds(), rounds + 1);
}

TEST_F(CQVSocketProcThreadTest, TimersStillRunUnderAFlood)
{
    sockaddr_in a{};
    const int s = NewSocket(&a);
    ASSERT_GE(s, 0);
    ASSERT_EQ(m_thread.SelectSet(QV_ADDRTYPE_UDP4, s, QV_SELECT_READ, 0), 1);
    ASSERT_EQ(m_thread.StartLoop(), 1);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const auto end = std::chrono::steady_clock::now() + 3500ms;
        uint32_t n = 0;
        while (!stop.load() && std::chrono::steady_clock::now() < end) {
            // The result is not checked: a datagram lost under this load does not matter, as long
            // as the socket stays busy.
            sendto(m_sender, "f", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
            // Every eighth datagram is joined by a loopback message (n = 8, 16, ...), so both
            // kinds of traffic press on the loop, the messages coming from a thread of their own.
            if (++n % 8 == 0)
                m_thread.PostMsg(QV_ADDRTYPE_UDP6, 5, n, 0);
        }
    });
    flood.join();
    stop.store(true);
    m_thread.StopLoop();
    size_t rounds = 0;
    ExpectRounds(m_journal.Lines(), &rounds);
    // A low floor, since one report may drain many datagrams.
    EXPECT_GT(m_journal.Count("udp4.select"), 10u);
    // The same bounds as without traffic: the flood may neither starve the timers nor make them
    // run more often.
    EXPECT_GE(rounds, 2u);
    EXPECT_LE(rounds, 4u);
}

TEST_F(CQVSocketProcThreadTest, StopEndsAWaitingLoopQuickly)
{
    ASSERT_EQ(m_thread.StartLoop(), 1);
    // Makes sure that the loop is really running before it is stopped.
    ASSERT_TRUE(m_journal.WaitFor(
        [](const std::vector<std::string>& l) { return CountPrefix(l, "mgr.hook 1") == 1; }));
    m_thread.StopLoop();
    EXPECT_FALSE(m_thread.IsLoopRunning());
    // Checked without waiting: the closing hook must have run by the time StopLoop returns.
    EXPECT_EQ(m_journal.Count("mgr.hook 0"), 1u);
    // A second start runs again.
    ASSERT_EQ(m_thread.StartLoop(), 1);
    // The message socket was not opened again, so this also shows that it outlives a stop and
    // serves the second run.
    ASSERT_EQ(m_thread.PostMsg(QV_ADDRTYPE_LAN, 6, 0, 0), 1);
    ASSERT_TRUE(m_journal.WaitFor(
        [](const std::vector<std::string>& l) { return CountPrefix(l, "lan.msg 6") == 1; }));
}

} // namespace
