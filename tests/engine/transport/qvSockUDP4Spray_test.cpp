// Spray punching's rules and its socket table: counts, budgets and the
// fallback when sockets run out, pacing and pass order of the cone side,
// burst positions, references across reopening and compaction, and polling
// of every open socket. The table runs over real loopback sockets; a limit
// on how many may be open at once stands for a system that runs out.
#include "CQVSocketUDP4SprayTable.h"
#include "qvSockUDP4Spray.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "qvOsSocket.h"

namespace {

// Opens plain UDP sockets on 127.0.0.1, at most `limit` at once.
class LoopbackOps final : public IQVSprayOps {
public:
    explicit LoopbackOps(uint32_t uLimit = 1000) : m_uLimit(uLimit) { }
    ~LoopbackOps()
    {
        for (int fd : m_open)
            close(fd);
    }
    int SprayOpen(uint32_t* pPort) override
    {
        if (m_open.size() >= m_uLimit)
            return -1;
        const int fd = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
        if (fd < 0)
            return -1;
        for (uint32_t i = 0, uPort = *pPort; i < QV_SPRAY_OPEN_TRIES; ++i, ++uPort) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(uPort > 65535 ? 1024 : uPort));
            if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
                *pPort = ntohs(sa.sin_port);
                m_open.insert(fd);
                return fd;
            }
        }
        close(fd);
        return -1;
    }
    void SprayClose(int fd) override
    {
        EXPECT_EQ(1u, m_open.erase(fd)) << "closed twice or never opened";
        EXPECT_EQ(0u, m_selected.count(fd)) << "closed while in the select loop";
        close(fd);
    }
    void SpraySelect(int fd, uint32_t uAdd) override
    {
        if (uAdd)
            EXPECT_TRUE(m_selected.insert(fd).second);
        else
            EXPECT_EQ(1u, m_selected.erase(fd));
    }

    std::set<int> m_open, m_selected;
    uint32_t m_uLimit;
};

// A free base port with room for a few hundred ports above it, low enough
// that the table opens above it (it opens below a port within its 8192-port
// window of the top).
uint32_t BasePort()
{
    return 20000 + static_cast<uint32_t>(getpid() % 97) * 350;
}

TEST(SprayRules, CountsBudgetsAndPacing)
{
    struct Case {
        uint32_t period, mult, base, count, budget;
    } cases[] = {
        {31, 2, QV_SPRAY_EXTRA_BASE, 288, 4},    // 256 / 31 = 8, / 2
        {1, 1, QV_SPRAY_EXTRA_BASE, 288, 252},   // period 1: 252
        {62, 1, QV_SPRAY_EXTRA_BASE, 318, 4},    // 256 / 62
        {31, 2, QV_SPRAY_FALLBACK_BASE, 160, 2}, // 128 / 31 = 4, / 2
        {1, 1, QV_SPRAY_FALLBACK_BASE, 160, 128},
        {200, 2, QV_SPRAY_EXTRA_BASE, 456, 1}, // never below 1 (too many sockets anyway)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.count, qvUDP4SprayCount(c.period, c.base)) << c.period << "/" << c.base;
        EXPECT_EQ(c.budget, qvUDP4SprayBudget(c.period, c.mult, c.base))
            << c.period << "/" << c.mult << "/" << c.base;
    }
    EXPECT_EQ(1280u, qvUDP4SprayPaceMs(62, 2, 2)); // 63488 / 248 x 5
    EXPECT_EQ(1280u, qvUDP4SprayPaceMs(31, 2, 4));
    // A product beyond the port space would give 0 ms: the tick stands.
    EXPECT_EQ(QV_SPRAY_TICK_MS, qvUDP4SprayPaceMs(255, 255, 255));
}

TEST(SprayRules, PassesAscendThenDescend)
{
    // Period 31, count 2, budget 4: slots 0 and 1, step 31 x 4 x 2 = 248.
    const std::vector<uint16_t> even = qvUDP4SprayPassPorts(31, 4, 2, 1, 0);
    ASSERT_FALSE(even.empty());
    EXPECT_EQ(2048 + 31 + 15, even.front());
    for (size_t i = 1; i < even.size(); ++i)
        EXPECT_EQ(248, even[i] - even[i - 1]);
    EXPECT_LE(even.back(), 65535);
    EXPECT_GT(even.back() + 248, 65535);
    const std::vector<uint16_t> odd = qvUDP4SprayPassPorts(31, 4, 2, 1, 1);
    EXPECT_EQ(std::vector<uint16_t>(even.rbegin(), even.rend()), odd);
    // More than 64 slots are cut to 64; a slot near the top whose port plus
    // half a period would pass 65535 is left out instead of wrapping.
    EXPECT_EQ(64u, qvUDP4SpraySlots(200));
    const std::vector<uint16_t> top = qvUDP4SprayPassPorts(255, 255, 200, 63, 0);
    ASSERT_EQ(1u, top.size());
    EXPECT_EQ(2048 + 255 * 63 + 127, top[0]);
    EXPECT_TRUE(qvUDP4SprayPassPorts(255, 255, 255, 0, 0).size() == 1);
    const std::vector<uint16_t> wrap = qvUDP4SprayPassPorts(62, 1, 1, 0, 0);
    for (uint16_t p : wrap)
        EXPECT_GE(p, 2048 + 31);

    uint8_t marks[4] = {1, 0, 1, 0};
    EXPECT_EQ(1, qvUDP4SprayPickSlot(marks, 4, 1));
    EXPECT_EQ(3, qvUDP4SprayPickSlot(marks, 4, 2));
    EXPECT_EQ(1, qvUDP4SprayPickSlot(marks, 4, 4)); // wraps
    marks[1] = marks[3] = 1;
    EXPECT_EQ(-1, qvUDP4SprayPickSlot(marks, 4, 0));
}

TEST(SprayRules, BurstsWalkForwardOrBackward)
{
    uint32_t idx[QV_SPRAY_BURST];
    uint32_t uNext = 0;
    ASSERT_EQ(16u, qvUDP4SprayBurst(&uNext, 40, 0, idx));
    EXPECT_EQ(0u, idx[0]);
    EXPECT_EQ(15u, idx[15]);
    EXPECT_EQ(16u, uNext);
    uNext = 32;
    ASSERT_EQ(8u, qvUDP4SprayBurst(&uNext, 40, 1, idx)); // the last 8 positions
    EXPECT_EQ(7u, idx[0]);
    EXPECT_EQ(0u, idx[7]);
    EXPECT_EQ(40u, uNext);
    EXPECT_EQ(0u, qvUDP4SprayBurst(&uNext, 40, 1, idx)); // none left
}

TEST(SprayRules, EnteringSprayModeClearsTheBlock)
{
    uint32_t mark = 1;
    QVUDP4HoleSpray s{};
    s.state = 2;
    s.ref = 0x10005;
    qvUDP4SprayEnter(&mark, &s, QV_SPRAY_ACTIVE);
    EXPECT_TRUE(qvUDP4SprayOn(mark));
    EXPECT_EQ(QV_SPRAY_ACTIVE, s.role);
    EXPECT_EQ(0u, s.state);
    EXPECT_EQ(0u, s.ref);
    s.state = 1;
    qvUDP4SprayEnter(&mark, &s, QV_SPRAY_ACTIVE); // already there: kept
    EXPECT_EQ(1u, s.state);
    qvUDP4SprayEnter(&mark, &s, QV_SPRAY_PASSIVE); // the other role starts afresh
    EXPECT_EQ(0u, s.state);
    EXPECT_EQ(QV_SPRAY_PASSIVE, s.role);
}

TEST(SprayRules, RepliesCountOnlyFromSprayedPorts)
{
    QVUDP4HoleSpray s{};
    s.period = 31;
    s.count = 8;
    s.budget = 4; // step 992
    for (uint32_t slot = 0; slot < 8; ++slot) {
        for (uint16_t p : qvUDP4SprayPassPorts(31, 4, 8, slot, slot & 1))
            ASSERT_TRUE(qvUDP4SprayOnGrid(s, p)) << p;
    }
    EXPECT_FALSE(qvUDP4SprayOnGrid(s, 2048 + 15 + 1));
    EXPECT_FALSE(qvUDP4SprayOnGrid(s, 2048 + 15 + 31 * 8)); // slot 8 does not exist
    EXPECT_FALSE(qvUDP4SprayOnGrid(s, 2048));
    EXPECT_FALSE(qvUDP4SprayOnGrid(QVUDP4HoleSpray{}, 2063));
}

TEST(SprayTable, OpensTheCountOrFallsBackOrNone)
{
    struct Case {
        uint32_t limit, period, mult;
        int active;
        uint32_t count, budget;
    } cases[] = {
        {1000, 31, 2, 1, 288, 4}, {1000, 1, 1, 1, 288, 252},
        {200, 31, 2, 1, 160, 2},                           // 200 > 160: the second attempt
        {160, 31, 2, 0, 0, 0},                             // not more than 160: none
        {150, 31, 2, 0, 0, 0},    {1000, 129, 1, 0, 0, 0}, // 129 + 256 > 384
    };
    for (const Case& c : cases) {
        LoopbackOps ops(c.limit);
        CQVSocketUDP4SprayTable t;
        EXPECT_EQ(c.active, t.Open(&ops, c.period, c.mult, BasePort())) << c.limit;
        EXPECT_EQ(c.active != 0, t.Active());
        EXPECT_EQ(c.count, t.Count()) << c.limit;
        EXPECT_EQ(c.count, ops.m_open.size()) << "sockets left open";
        EXPECT_EQ(c.budget, t.Budget());
        // Consecutive local ports, each above the previous.
        for (uint32_t i = 1; i < t.Count(); ++i)
            EXPECT_GT(t.At(i).port, t.At(i - 1).port);
        if (t.Count() != 0) {
            EXPECT_GE(t.At(0).port, BasePort() + 2);
        }
        t.CloseAll(&ops, nullptr);
        EXPECT_TRUE(ops.m_open.empty());
        EXPECT_FALSE(t.Active());
    }
}

TEST(SprayTable, ReferencesSurviveCompactionAndDieWithTheirSocket)
{
    LoopbackOps ops;
    CQVSocketUDP4SprayTable t;
    ASSERT_EQ(1, t.Open(&ops, 31, 2, BasePort()));
    const uint32_t r5 = t.Take(&ops, 5);
    const uint32_t r9 = t.Take(&ops, 9);
    EXPECT_EQ(r9, t.Take(&ops, 9)); // a second hole on the same socket
    ASSERT_NE(0u, r5);
    EXPECT_EQ(5u, r5 >> 16);
    EXPECT_EQ(2u, ops.m_selected.size());
    EXPECT_EQ(t.At(5).fd, t.Fd(r5));
    const int fd9 = t.At(9).fd;
    const uint32_t port9 = t.At(9).port;
    const uint32_t r2 = t.RefOf(2); // a socket nobody uses

    std::vector<int> moved;
    t.Compact(&ops, &moved);
    ASSERT_EQ(288u, moved.size());
    EXPECT_EQ(0, moved[5]);
    EXPECT_EQ(1, moved[9]);
    EXPECT_EQ(-1, moved[0]);
    EXPECT_EQ(2u, ops.m_open.size());
    // The old references are void; the moved entries keep socket and cookie.
    EXPECT_EQ(-1, t.Fd(r9));
    const uint32_t n9 = 1u << 16 | (r9 & 0xFFFF);
    EXPECT_EQ(fd9, t.Fd(n9));
    EXPECT_EQ(port9, t.At(1).port);
    EXPECT_EQ(2u, t.At(1).users);
    EXPECT_FALSE(t.RefValid(r2)); // closed: its cookie changed

    // Reopening fills the closed places above the highest bound port.
    t.Reopen(&ops, BasePort());
    EXPECT_EQ(288u, ops.m_open.size());
    EXPECT_GT(t.At(2).port, port9);
    EXPECT_TRUE(t.RefValid(t.RefOf(2)));
    EXPECT_EQ(0u, t.At(2).users);
    EXPECT_EQ(fd9, t.Fd(n9));

    t.Release(&ops, n9);
    EXPECT_EQ(2u, ops.m_selected.size());
    t.Release(&ops, n9);
    EXPECT_EQ(1u, ops.m_selected.size()); // the last user leaves the select loop

    std::vector<uint32_t> used;
    t.CloseAll(&ops, &used);
    ASSERT_EQ(1u, used.size());
    EXPECT_EQ(0u, used[0] >> 16);
    EXPECT_TRUE(ops.m_selected.empty());
    EXPECT_TRUE(ops.m_open.empty());
    EXPECT_EQ(0u, t.Take(&ops, 0));
}

TEST(SprayTable, PollReadsEverySocketInUseOrNot)
{
    LoopbackOps ops;
    CQVSocketUDP4SprayTable t;
    ASSERT_EQ(1, t.Open(&ops, 1, 1, BasePort()));
    t.Take(&ops, 7); // in use: still polled
    const int out = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    ASSERT_GE(out, 0);
    for (uint32_t i : {7u, 100u, 287u}) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(t.At(i).port));
        ASSERT_EQ(4, sendto(out, "ping", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    }
    close(out);
    std::vector<uint32_t> seen;
    for (int round = 0; round < 50 && seen.size() < 3; ++round) {
        t.Poll([&](uint32_t i, int fd) {
            char buf[8];
            EXPECT_EQ(t.At(i).fd, fd);
            if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 4)
                seen.push_back(i);
        });
        if (seen.size() < 3)
            usleep(2000);
    }
    EXPECT_EQ((std::vector<uint32_t>{7, 100, 287}), seen);
    t.Release(&ops, t.RefOf(7));
    t.CloseAll(&ops, nullptr);
}

} // namespace
