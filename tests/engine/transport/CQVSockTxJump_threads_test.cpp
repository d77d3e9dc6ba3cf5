// Urgent blocks ahead of the send turns, over real threads: a sender whose
// manager holds one hand-over on a gate (the way a device whose sends run
// the receiver's stack holds the sending thread), and two receivers, joined
// by the in-memory stand-in. While a batch of bulk is held, an urgent block
// of another thread reaches the manager; while a hand-over holding an
// urgent block or a handshake packet is held, a later urgent block waits
// for it. Every message arrives once and in order, and no thread stays
// blocked.
#include "CQVSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QVProcEngine.h"
#include "QVSockStandIn.h"
#include "QVTimerEnv.h"
#include "qvSockPacket.h"
#include "qvUtil.h"

namespace {

using qvproc::Bytes;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv);

// A held hand-over goes on by itself after kHold; what must pass it gets
// kPass, which a loaded machine keeps to by far (it takes a millisecond).
constexpr auto kHold = std::chrono::seconds(8);
constexpr auto kPass = std::chrono::seconds(3);
constexpr auto kLimit = std::chrono::seconds(60);

// The sender's manager: the stand-in's, which logs every packet in the
// order it is handed on, and holds the first hand-over that the armed
// match takes until Release (kHold at most).
class GateProc final : public IQVSockManager {
public:
    struct Sent {
        uint32_t peer;
        uint8_t type, prio;
        uint32_t block;
    };

    GateProc(CQVStandInNet* net, const QVNetAddr& addr) : m_in(net, addr) { }

    using Match = std::function<bool(const QVSockTxItem* items, uint32_t count)>;
    void Arm(Match match)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_armed = true;
        m_match = std::move(match);
        m_held = m_released = m_lapsed = false;
    }
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, kHold, [this] { return m_held; });
    }
    // Still held (not released, not gone on by itself).
    bool Holding()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_held && !m_released && !m_lapsed;
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    std::vector<Sent> Log()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_log;
    }
    // Data blocks of priority 0 handed on so far.
    size_t UrgentCount()
    {
        size_t n = 0;
        for (const Sent& s : Log())
            n += s.type == QV_PKT_DATA && s.prio == 0;
        return n;
    }

    int PeerSend(uint32_t peer, const uint8_t* data, uint32_t len) override
    {
        const QVSockTxItem item{peer, data, len};
        HoldIfArmed(&item, 1);
        Append(&item, 1);
        return m_in.PeerSend(peer, data, len);
    }
    void PeerSendBatch(const QVSockTxItem* items, uint32_t count) override
    {
        HoldIfArmed(items, count);
        Append(items, count);
        for (uint32_t i = 0; i < count; ++i)
            m_in.PeerSend(items[i].peer, items[i].data, items[i].len);
    }

    int Initialize(const QVSockManagerInit* init, IQVSockManagerSink* sink) override
    {
        return m_in.Initialize(init, sink);
    }
    void Clean() override { m_in.Clean(); }
    uint32_t PeerFind(const QVNetAddr* addr) override { return m_in.PeerFind(addr); }
    uint32_t PeerAlloc(const QVNetAddr* addr, uint32_t sockId) override
    {
        return m_in.PeerAlloc(addr, sockId);
    }
    uint32_t PeerParam(uint32_t peer) override { return m_in.PeerParam(peer); }
    void PeerSetParam(uint32_t peer, uint32_t sockId) override { m_in.PeerSetParam(peer, sockId); }
    int PeerMove(uint32_t peer, const QVNetAddr* addr) override
    {
        return m_in.PeerMove(peer, addr);
    }
    void PeerFree(uint32_t peer) override { m_in.PeerFree(peer); }
    int SendDirect(const QVNetAddr* addr, uint32_t lan, const uint8_t* data, uint32_t len) override
    {
        return m_in.SendDirect(addr, lan, data, len);
    }
    void PeerStall(uint32_t peer, uint32_t flag) override { m_in.PeerStall(peer, flag); }
    void PeerFailed(uint32_t peer) override { m_in.PeerFailed(peer); }
    void PeerAddrText(uint32_t peer, char* buf, uint32_t size) override
    {
        m_in.PeerAddrText(peer, buf, size);
    }
    void SetRecvEnable(uint32_t enable) override { m_in.SetRecvEnable(enable); }
    int SetMainAddr(const QVNetAddr* addr, uint32_t kind) override
    {
        return m_in.SetMainAddr(addr, kind);
    }
    int PeerSetAddr(uint32_t peer, const QVNetAddr* addr) override
    {
        return m_in.PeerSetAddr(peer, addr);
    }
    int PeerSetSockSel(uint32_t peer, uint32_t sel) override
    {
        return m_in.PeerSetSockSel(peer, sel);
    }
    int PeerAddrInfo(uint32_t peer, QVPeerAddrInfo* info) override
    {
        return m_in.PeerAddrInfo(peer, info);
    }
    int SetRelayList(const QVRelayItem* list, uint32_t count, uint32_t fromServer) override
    {
        return m_in.SetRelayList(list, count, fromServer);
    }
    void SetLocalAddr(const QVNetAddr* addr) override { m_in.SetLocalAddr(addr); }
    int GetSelfAddr(QVNetAddr* addr, uint32_t kind) override
    {
        return m_in.GetSelfAddr(addr, kind);
    }
    void* GetDrivPriv(uint32_t driver) override { return m_in.GetDrivPriv(driver); }
    void SetRequestAllowance(uint32_t allowance, uint32_t limit) override
    {
        m_in.SetRequestAllowance(allowance, limit);
    }

private:
    void HoldIfArmed(const QVSockTxItem* items, uint32_t count)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        if (!m_armed)
            return;
        if (!m_match(items, count))
            return;
        m_armed = false;
        m_held = true;
        m_cv.notify_all();
        m_lapsed = !m_cv.wait_for(g, kHold, [this] { return m_released; });
    }
    void Append(const QVSockTxItem* items, uint32_t count)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = items[i].data;
            const uint32_t n = items[i].len;
            m_log.push_back(Sent{items[i].peer, static_cast<uint8_t>(n >= 2 ? p[1] : 0),
                                 static_cast<uint8_t>(n >= 4 ? p[3] : 0),
                                 n >= 12 ? qvGetU32(p + 8) : 0});
        }
    }

    CQVStandInProc m_in;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_armed = false, m_held = false, m_released = false, m_lapsed = false;
    Match m_match;
    std::vector<Sent> m_log;
};

bool HasData(const QVSockTxItem* items, uint32_t count, uint8_t prio)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = items[i].data;
        const uint32_t n = items[i].len;
        if (qvPacketType(p, n) == QV_PKT_DATA && n >= QV_DATA_HEADER && p[3] == prio)
            return true;
    }
    return false;
}
// Hand-overs holding a Data block of a priority; an InitQ; urgent and bulk
// blocks together.
GateProc::Match DataOf(uint8_t prio)
{
    return
        [prio](const QVSockTxItem* items, uint32_t count) { return HasData(items, count, prio); };
}
bool HasInitQ(const QVSockTxItem* items, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (qvPacketType(items[i].data, items[i].len) == QV_PKT_INITQ)
            return true;
    }
    return false;
}
bool HasUrgentTo(const QVSockTxItem* items, uint32_t count, uint32_t peer)
{
    for (uint32_t i = 0; i < count; ++i)
        if (items[i].peer == peer && HasData(&items[i], 1, 0))
            return true;
    return false;
}

std::string DumpLog(GateProc& g)
{
    std::string out;
    for (const GateProc::Sent& x : g.Log())
        out += " " + std::to_string(x.peer) + "/" + std::to_string(x.type) + "/" +
            std::to_string(x.prio) + "/" + std::to_string(x.block);
    return out;
}

// A sender a, with two receivers: b, connected first, and c, which a adds
// in the middle.
TEST(CQVSockTxJumpThreads, UrgentBlocksPassHeldBulkButNothingTheyMustNotPass)
{
    CQVStandInNet net(5);
    const QVNetAddr addrA = qvTestAddr(1, 1), addrB = qvTestAddr(2, 1), addrC = qvTestAddr(3, 1);
    GateProc pa(&net, addrA);
    CQVStandInProc pb(&net, addrB), pc(&net, addrC);
    CQVFakeSockNode na, nb, nc;
    CQVSocket a(&pa), b(&pb), c(&pc);
    qvproc::Reader reader, readerC;
    nb.m_hook = [&](const CQVFakeSockNode::Ev& e) {
        if (e.kind == QV_SOCKEV_RECEIVED)
            reader.OnReceived(b, e.sock, e.prio);
        return 1;
    };
    nc.m_hook = [&](const CQVFakeSockNode::Ev& e) {
        if (e.kind == QV_SOCKEV_RECEIVED)
            readerC.OnReceived(c, e.sock, e.prio);
        return 1;
    };
    a.SetNode(&na);
    b.SetNode(&nb);
    c.SetNode(&nc);
    ASSERT_EQ(a.Initialize(nullptr), 1);
    ASSERT_EQ(b.Initialize(nullptr), 1);
    ASSERT_EQ(c.Initialize(nullptr), 1);
    ASSERT_EQ(a.SetSockName("a"), 1);
    ASSERT_EQ(b.SetSockName("b"), 1);
    ASSERT_EQ(c.SetSockName("c"), 1);
    CQVStandInPump pump(&net);
    QVNetAddr to = addrB;
    const int sa = a.Add(&to, 0, 1, 1);
    to = addrA;
    const int sb = b.Add(&to, 0, 2, 1);
    to = addrA;
    const int sc = c.Add(&to, 0, 2, 1);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    ASSERT_GE(sc, 0);
    const uint32_t sock = static_cast<uint32_t>(sa);
    ASSERT_TRUE(qvproc::WaitUntil(
        [&] { return a.State(sock) == 2 && b.State(static_cast<uint32_t>(sb)) == 2; }, kLimit));

    Bytes bulk(256 * 1024);
    std::mt19937 rng(9);
    for (uint8_t& x : bulk)
        x = static_cast<uint8_t>(rng());
    std::vector<std::future<int>> sends;
    // Every send so far has handed its blocks on (a part starts from no
    // send in progress).
    const auto sent = [&] {
        for (auto& f : sends) {
            if (f.wait_for(kLimit) != std::future_status::ready)
                return false;
        }
        return true;
    };

    // (a) The dispatch thread's batch of bulk is held: an urgent message
    // sent meanwhile reaches the manager ahead of it.
    pump.Pause(true);
    pa.Arm(DataOf(2));
    size_t queued = 0;
    ASSERT_GT(qvproc::SendBulkPiece(a, sock, bulk, &queued), 0);
    ASSERT_TRUE(pa.WaitHeld()) << "no batch of bulk was handed on";
    sends.push_back(std::async(std::launch::async, [&] { return qvproc::SendSmall(a, sock, 0); }));
    EXPECT_TRUE(qvproc::WaitUntil([&] { return pa.UrgentCount() >= 1; }, kPass))
        << "the urgent block waited for the held bulk";
    EXPECT_TRUE(pa.Holding()) << "the bulk was not held while the urgent block left";
    pa.Release();
    // The bulk arrives: no block waits for loss repair (ahead of which no
    // urgent block leaves).
    pump.Pause(false);
    ASSERT_TRUE(
        qvproc::WaitUntil([&] { return reader.Bulk() == queued && reader.Smalls() == 1; }, kLimit));

    // (b) An urgent hand-over is held (another thread's urgent message):
    // the next urgent message waits in its own hand-over until that is
    // released.
    pump.Pause(true);
    ASSERT_TRUE(sent()) << "a send stayed blocked";
    size_t before = pa.UrgentCount();
    pa.Arm(DataOf(0));
    sends.push_back(std::async(std::launch::async, [&] { return qvproc::SendSmall(a, sock, 1); }));
    ASSERT_TRUE(pa.WaitHeld()) << "the urgent hand-over was not seen";
    sends.push_back(std::async(std::launch::async, [&] { return qvproc::SendSmall(a, sock, 2); }));
    EXPECT_EQ(sends.back().wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the second urgent message did not wait in its hand-over";
    EXPECT_EQ(pa.UrgentCount(), before) << "an urgent block passed a held urgent one";
    EXPECT_TRUE(pa.Holding());
    pa.Release();
    pump.Pause(false);
    ASSERT_TRUE(qvproc::WaitUntil([&] { return reader.Smalls() == 3; }, kLimit));

    // (c) A handshake packet (to c) is held: an urgent message to b waits
    // until it is released.
    pump.Pause(true);
    ASSERT_TRUE(sent()) << "a send stayed blocked";
    before = pa.UrgentCount();
    pa.Arm(HasInitQ);
    std::future<int> add = std::async(std::launch::async, [&] {
        QVNetAddr third = addrC;
        return a.Add(&third, 0, 3, 1);
    });
    ASSERT_TRUE(pa.WaitHeld()) << "the handshake packet was not seen";
    sends.push_back(std::async(std::launch::async, [&] { return qvproc::SendSmall(a, sock, 3); }));
    EXPECT_EQ(sends.back().wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the urgent message did not wait";
    EXPECT_EQ(pa.UrgentCount(), before) << "an urgent block passed a held handshake packet";
    EXPECT_TRUE(pa.Holding());
    pa.Release();
    ASSERT_EQ(add.wait_for(kLimit), std::future_status::ready);
    const int toC = add.get();
    ASSERT_GE(toC, 0);
    const uint32_t sockC = static_cast<uint32_t>(toC);

    // (d) An urgent and a bulk message queued before c answers leave when
    // it does, mostly in one batch; while the hand-over holding the urgent
    // block is held, the next urgent message waits in its hand-over (it
    // must not pass the urgent block there). A batch with bulk takes a
    // send turn; an urgent block alone jumps the turns (as in (b)). Which
    // one it is depends on whether the pass that sent the urgent block went
    // on to the bulk or stopped for other work pending (on a loaded
    // machine the dispatch thread's timer round is often still pending), so
    // both are held alike and the run says which it saw.
    size_t queuedC = 0;
    ASSERT_GT(qvproc::SendBulkPiece(a, sockC, bulk, &queuedC), 0);
    ASSERT_EQ(qvproc::SendSmall(a, sockC, 0), static_cast<int>(qvproc::kSmallBytes));
    ASSERT_TRUE(sent()) << "a send stayed blocked";
    before = pa.UrgentCount();
    const uint32_t peerC = pa.PeerFind(&addrC);
    bool withBulk = false; // written under the gate's lock, read after WaitHeld
    pa.Arm([&](const QVSockTxItem* items, uint32_t count) {
        if (!HasUrgentTo(items, count, peerC))
            return false;
        withBulk = HasData(items, count, 2);
        return true;
    });
    pump.Pause(false);
    ASSERT_TRUE(pa.WaitHeld()) << "c's urgent block was not handed on";
    std::printf("the urgent block to c left %s\n",
                withBulk ? "with bulk (a send turn)" : "alone (ahead of the turns)");
    ASSERT_EQ(a.State(sockC), 2);
    sends.push_back(std::async(std::launch::async, [&] { return qvproc::SendSmall(a, sockC, 1); }));
    EXPECT_EQ(sends.back().wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the urgent message did not wait in its hand-over";
    EXPECT_EQ(pa.UrgentCount(), before)
        << "an urgent block passed a held hand-over with an urgent one" << DumpLog(pa);
    EXPECT_TRUE(pa.Holding());
    pa.Release();

    // (e) Every send returns, each message arrives once and in order, and
    // the manager got each link's urgent blocks in the order of their
    // numbers.
    for (auto& f : sends) {
        ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready) << "a send stayed blocked";
        EXPECT_EQ(f.get(), static_cast<int>(qvproc::kSmallBytes));
    }
    while (queued < bulk.size()) {
        const int n = qvproc::SendBulkPiece(a, sock, bulk, &queued);
        ASSERT_GE(n, 0);
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(qvproc::WaitUntil([&] { return reader.Bulk() == bulk.size(); }, kLimit))
        << "bulk stalled at " << reader.Bulk() << " bytes";
    EXPECT_TRUE(qvproc::WaitUntil(
        [&] { return reader.Smalls() == 4 && readerC.Smalls() == 2 && readerC.Bulk() == queuedC; },
        kLimit));
    const uint32_t peerB = pa.PeerFind(&addrB);
    a.Clean();
    b.Clean();
    c.Clean();
    EXPECT_EQ(reader.Smalls(), 4u);
    EXPECT_EQ(readerC.Smalls(), 2u);
    EXPECT_EQ(reader.Faults() + readerC.Faults(), 0u) << "an urgent message out of order or twice";
    EXPECT_EQ(reader.Finish(), qvproc::Sha256(bulk));
    EXPECT_EQ(readerC.Bulk(), queuedC);
    for (const uint32_t peer : {peerB, peerC}) {
        std::vector<uint32_t> firsts;
        for (const GateProc::Sent& s : pa.Log()) {
            if (s.peer != peer || s.type != QV_PKT_DATA || s.prio != 0)
                continue;
            if (std::find(firsts.begin(), firsts.end(), s.block) == firsts.end())
                firsts.push_back(s.block);
        }
        EXPECT_EQ(firsts.size(), peer == peerB ? 4u : 2u);
        EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()))
            << "urgent blocks reached the manager out of their order";
    }
}

} // namespace
