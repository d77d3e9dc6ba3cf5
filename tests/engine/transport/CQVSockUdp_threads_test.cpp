// Two socket layers with their real dispatch threads and the real timer
// service, joined through the kernel by two UDP sockets on 127.0.0.1 with
// seeded loss, reordering and duplication at the senders. A bulk stream at
// priority 2 must arrive whole and in order (SHA-256 of what was read equals
// that of what was sent) while numbered priority-0 messages flow beside it,
// each exactly once and in order; plain, and encrypted and compressed.
#include "CQVSocket.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "CQVSockUdpStandIn.h"
#include "QVProcEngine.h"
#include "QVSockStandIn.h"
#include "QVTestWait.h"
#include "QVTimerEnv.h"

namespace {

using qvproc::Bytes;
using qvproc::Clock;
using qvproc::Reader;
using qvproc::Sha256;

constexpr size_t kBulkBytes = 3u << 20;
constexpr auto kLimit = std::chrono::seconds(240); // generous: sanitizer builds on a shared machine

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

// Half random (incompressible), half a repeated text (compressible), in
// 4 KiB runs, so that both payload paths of compression are taken.
Bytes MakeBulk()
{
    Bytes bulk(kBulkBytes);
    std::mt19937 rng(7);
    static const char kText[] = "priority two bulk that compresses well; ";
    for (size_t i = 0; i < bulk.size(); ++i)
        bulk[i] = (i / 4096) % 2 == 0 ? static_cast<uint8_t>(rng())
                                      : static_cast<uint8_t>(kText[i % (sizeof(kText) - 1)]);
    return bulk;
}

// Two socket layers with their threads over two UDP stand-ins on
// 127.0.0.1; b's node reads every received message into the reader.
struct UdpPair {
    CQVSockUdpStandIn pa, pb;
    CQVFakeSockNode na, nb;
    CQVSocket a, b;
    Reader reader;
    int sa = -1, sb = -1;

    UdpPair(const QVUdpFaults& fa, const QVUdpFaults& fb)
        : pa(qvUdpAddr("127.0.0.1:0"), fa), pb(qvUdpAddr("127.0.0.1:0"), fb), a(&pa), b(&pb)
    {
        a.SetNode(&na);
        b.SetNode(&nb);
        nb.m_hook = [this](const CQVFakeSockNode::Ev& e) {
            if (e.kind == QV_SOCKEV_RECEIVED)
                reader.OnReceived(b, e.sock, e.prio);
            return 1;
        };
    }
    ~UdpPair()
    {
        a.Clean();
        b.Clean();
    }
    // Starts both, names them and adds each to the other.
    void Start()
    {
        ASSERT_EQ(a.Initialize(nullptr), 1);
        ASSERT_EQ(b.Initialize(nullptr), 1);
        ASSERT_NE(pa.Addr().port, 0);
        ASSERT_NE(pb.Addr().port, 0);
        a.SetSockName("udp-a");
        b.SetSockName("udp-b");
        QVNetAddr to = pb.Addr();
        sa = a.Add(&to, 0, 1, 1);
        to = pa.Addr();
        sb = b.Add(&to, 0, 2, 1);
        ASSERT_GE(sa, 0);
        ASSERT_GE(sb, 0);
    }
};

struct Mode {
    const char* name;
    uint32_t flags;
};

void PrintTo(const Mode& m, std::ostream* os)
{
    *os << m.name;
}

class CQVSockUdpThreads : public ::testing::TestWithParam<Mode> { };

TEST_P(CQVSockUdpThreads, BulkAndPriorityZeroOverLossyLoopback)
{
    const uint32_t flags = GetParam().flags;
    QVUdpFaults fa, fb;
    fa.loss = fb.loss = 0.05;
    fa.reorder = fb.reorder = 0.01;
    fa.dup = fb.dup = 0.01;
    fa.seed = 21;
    fb.seed = 22;
    UdpPair t(fa, fb);
    ASSERT_NO_FATAL_FAILURE(t.Start());
    CQVSocket& a = t.a;
    CQVSockUdpStandIn& pa = t.pa;
    Reader& reader = t.reader;
    const int sa = t.sa;

    const Bytes bulk = MakeBulk();
    uint32_t smallSent = 0;
    ASSERT_TRUE(qvproc::Transfer(a, static_cast<uint32_t>(sa), bulk, reader, kLimit, &smallSent,
                                 flags, flags))
        << "bulk stalled at " << reader.Bulk() << " bytes";
    t.a.Clean();
    t.b.Clean();

    EXPECT_EQ(reader.Bulk(), bulk.size());
    EXPECT_EQ(reader.Finish(), Sha256(bulk));
    EXPECT_GT(smallSent, 10u);
    EXPECT_EQ(reader.Smalls(), smallSent);
    EXPECT_EQ(reader.Faults(), 0u)
        << "a small message out of order, twice or cut, or data at another priority";
    // The faults were really applied on the wire.
    EXPECT_GT(pa.Dropped(), 0u);
    EXPECT_GT(pa.Reordered(), 0u);
    EXPECT_GT(pa.Duplicated(), 0u);
    EXPECT_GT(t.pb.Received(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CQVSockUdpThreads,
    ::testing::Values(Mode{"Plain", 0},
                      Mode{"EncryptedCompressed", QV_SEND_ENCRYPT | QV_SEND_COMPRESS}),
    [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

// The reader calls Add on its connected peer's address in the middle of an
// encrypted 1 MiB transfer: its handshake restarts and it closes its key
// while the writer goes on with its own. The link agrees on a new key at
// once and the transfer completes within a few seconds; no path failure is
// reported (the common-try limit would take 18 s).
TEST(CQVSockUdpRestart, ReaderAddMidTransferKeepsTheEncryptedLinkUp)
{
    QVUdpFaults fa, fb;
    fa.loss = fb.loss = 0.01;
    fa.seed = 31;
    fb.seed = 32;
    UdpPair t(fa, fb);
    ASSERT_NO_FATAL_FAILURE(t.Start());
    CQVSocket &a = t.a, &b = t.b;
    Reader& reader = t.reader;
    const int sa = t.sa, sb = t.sb;

    Bytes bulk(1u << 20);
    std::mt19937 rng(5);
    for (auto& x : bulk)
        x = static_cast<uint8_t>(rng());
    size_t queued = 0;
    const auto deadline = Clock::now() + kLimit;
    Clock::time_point restarted{};
    while (reader.Bulk() < bulk.size()) {
        ASSERT_LT(Clock::now(), deadline) << "bulk stalled at " << reader.Bulk() << " bytes";
        if (restarted == Clock::time_point{} && reader.Bulk() > bulk.size() / 3) {
            QVNetAddr again = t.pa.Addr();
            ASSERT_EQ(b.Add(&again, 0, 2, 1), sb);
            restarted = Clock::now();
        }
        if (queued < bulk.size()) {
            const int n =
                qvproc::SendBulkPiece(a, static_cast<uint32_t>(sa), bulk, &queued, QV_SEND_ENCRYPT);
            ASSERT_GE(n, 0);
            if (n > 0)
                continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto after = Clock::now() - restarted;
    a.Clean();
    b.Clean();

    EXPECT_EQ(reader.Finish(), Sha256(bulk));
    EXPECT_NE(restarted, Clock::time_point{});
    // Generous (sanitizer builds on a shared machine), and far below the
    // 18 s after which the common-try limit gives the path up.
    EXPECT_LT(after, std::chrono::seconds(9));
    EXPECT_EQ(t.pa.PathFailures(), 0u);
    EXPECT_EQ(t.pb.PathFailures(), 0u);
    for (CQVFakeSockNode* n : {&t.na, &t.nb})
        for (const CQVFakeSockNode::Ev& e : n->Events())
            EXPECT_FALSE(e.kind == QV_SOCKEV_REPORT && e.param == 1) << "path failure reported";
}

// A node that takes urgent events on the reading thread gets a priority-0
// message while the dispatch thread is held inside the event of a message
// of priority 2. It waits for the dispatch thread when the node keeps every
// event there (the default), and when the held event is of another kind
// (here the connected event): urgent events overtake only the data events
// of the other priorities.
struct HeldCase {
    const char* name;
    bool onReader;
    uint32_t heldKind;
    bool whileHeld; // the urgent event comes while the dispatch thread is held
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

class CQVSockUrgentOnReader : public ::testing::TestWithParam<HeldCase> { };

int SendSmall(CQVSocket& s, int sock, uint32_t prio)
{
    uint8_t bytes[64] = {};
    QVSockMsg m{};
    m.prio = prio;
    m.object = 1;
    m.method = 1;
    m.data = bytes;
    m.size = sizeof(bytes);
    return s.Send(static_cast<uint32_t>(sock), &m, 0);
}

TEST_P(CQVSockUrgentOnReader, UrgentPassesAHeldDispatchThreadOnlyAheadOfData)
{
    const HeldCase c = GetParam();
    std::atomic<bool> held{false}, release{false}, urgent{false}, urgentWhileHeld{false};
    UdpPair t(QVUdpFaults{}, QVUdpFaults{});
    // A failed assertion frees the dispatch thread before the stacks stop.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseAtEnd{release};
    t.nb.m_urgentOnReader = c.onReader;
    t.nb.m_hook = [&](const CQVFakeSockNode::Ev& e) {
        const bool data = e.kind == QV_SOCKEV_RECEIVED;
        if (e.kind == c.heldKind && (!data || e.prio == 2) && !held.exchange(true)) {
            qvTestWaitFor([&] { return release.load(); }, std::chrono::seconds(60));
            return 1;
        }
        if (data && e.prio == 0) {
            uint8_t buf[256];
            QVSockMsg r{};
            r.prio = 0;
            r.method = 0xFFFF;
            r.data = buf;
            r.size = sizeof(buf);
            if (t.b.Receive(e.sock, &r) == 64) {
                urgentWhileHeld = held.load() && !release.load();
                urgent = true;
            }
        }
        return 1;
    };
    ASSERT_NO_FATAL_FAILURE(t.Start());
    const auto limit = std::chrono::seconds(30); // generous: sanitizer builds, shared machine
    ASSERT_TRUE(qvTestWaitFor([&] { return t.a.State(static_cast<uint32_t>(t.sa)) == 2; }, limit));
    if (c.heldKind == QV_SOCKEV_RECEIVED) {
        ASSERT_EQ(SendSmall(t.a, t.sa, 2), 64);
    }
    ASSERT_TRUE(qvTestWaitFor([&] { return held.load(); }, limit));
    ASSERT_EQ(SendSmall(t.a, t.sa, 0), 64);
    if (c.whileHeld) {
        EXPECT_TRUE(qvTestWaitFor([&] { return urgent.load(); }, limit));
        EXPECT_TRUE(urgentWhileHeld.load());
    } else {
        // Long enough for the message to arrive on loopback many times over.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(urgent.load()) << "handed over past the held dispatch thread";
    }
    release = true;
    EXPECT_TRUE(qvTestWaitFor([&] { return urgent.load(); }, limit));
    t.a.Clean();
    t.b.Clean();
}

INSTANTIATE_TEST_SUITE_P(
    Held, CQVSockUrgentOnReader,
    ::testing::Values(HeldCase{"OnReaderBehindData", true, QV_SOCKEV_RECEIVED, true},
                      HeldCase{"DefaultBehindData", false, QV_SOCKEV_RECEIVED, false},
                      HeldCase{"OnReaderBehindConnected", true, QV_SOCKEV_CONNECT, false}),
    [](const ::testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

// The stand-in's address text parsing.
TEST(CQVSockUdpStandIn, AddressText)
{
    const QVNetAddr a = qvUdpAddr("127.0.0.1:47001");
    EXPECT_EQ(a.ip[12], 127);
    EXPECT_EQ(a.ip[15], 1);
    EXPECT_EQ(a.port, 47001);
    for (const char* bad :
         {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "localhost:5", "1.2.3.4:5x"})
        EXPECT_EQ(qvUdpAddr(bad).port, 0) << bad;
}

} // namespace
