// The UDP over IPv4 main socket's send batch with segmentation offload and
// its joined reads: which held datagrams become one run (one size, one
// destination, the kernel's limits), and a burst sent through a batch on
// 127.0.0.1 read back datagram by datagram, each intact and in its order.
#include "CQVUDP4MainSock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CQVUDP4SendBatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Datagram i of a burst: its number in the first bytes, then a pattern.
Bytes Gram(uint32_t i, uint32_t len)
{
    Bytes g(len);
    for (uint32_t k = 0; k < len; ++k)
        g[k] = static_cast<uint8_t>(i * 7 + k);
    memcpy(g.data(), &i, sizeof(i));
    return g;
}

struct HeldRun {
    size_t datagrams;
    uint16_t segment; // 0: no UDP_SEGMENT
};

std::vector<HeldRun> Runs(CQVUDP4SendBatch& batch, bool gso, uint32_t* first)
{
    mmsghdr msgs[CQVUDP4SendBatch::kSlots];
    iovec iov[CQVUDP4SendBatch::kSlots];
    uint8_t control[CQVUDP4SendBatch::kSlots][CQVUDP4SendBatch::kControlSize];
    const uint32_t n = batch.Take(msgs, iov, control, first, gso);
    std::vector<HeldRun> out;
    for (uint32_t m = 0; m < n; ++m) {
        HeldRun r{msgs[m].msg_hdr.msg_iovlen, 0};
        if (cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr)) {
            EXPECT_EQ(c->cmsg_level, SOL_UDP);
            EXPECT_EQ(c->cmsg_type, UDP_SEGMENT);
            memcpy(&r.segment, CMSG_DATA(c), sizeof(r.segment));
        }
        out.push_back(r);
    }
    return out;
}

TEST(CQVUDP4SendBatchRuns, OneSizeToOneDestinationWithinTheLimits)
{
    CQVUDP4SendBatch batch;
    ASSERT_TRUE(batch.Alloc());
    const sockaddr_in x = Loopback(4000), y = Loopback(4001);
    const QVNetAddr4 dst{};
    auto hold = [&](uint32_t count, uint32_t len, const sockaddr_in& to) {
        for (uint32_t i = 0; i < count; ++i) {
            const Bytes g = Gram(i, len);
            ASSERT_TRUE(
                batch.Hold(g.data(), len, reinterpret_cast<const sockaddr*>(&to), sizeof(to), dst));
        }
    };
    // 3 of 1048 and a shorter one to x (it ends their run), one to x
    // again, 2 to y and 3 shorter ones to y (the first of them ends the
    // run of the 2, the other two make a run of their own).
    hold(3, 1048, x);
    hold(1, 124, x);
    hold(1, 1048, x);
    hold(2, 1048, y);
    hold(3, 500, y);
    uint32_t first[CQVUDP4SendBatch::kSlots + 1];
    std::vector<HeldRun> r = Runs(batch, true, first);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].datagrams, 4u); // 1048 x 3 and the 124 behind them
    EXPECT_EQ(r[0].segment, 1048);
    EXPECT_EQ(r[1].datagrams, 1u);
    EXPECT_EQ(r[1].segment, 0);
    EXPECT_EQ(r[2].datagrams, 3u);
    EXPECT_EQ(r[2].segment, 1048);
    EXPECT_EQ(r[3].datagrams, 2u);
    EXPECT_EQ(r[3].segment, 500);
    EXPECT_EQ(std::vector<uint32_t>(first, first + 5), (std::vector<uint32_t>{0, 4, 5, 8, 10}));
    // Without offload every datagram is a message.
    hold(3, 1048, x);
    r = Runs(batch, false, first);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].datagrams, 1u);
    // A full batch of 1048-byte datagrams: runs stop below 65000 bytes.
    hold(CQVUDP4SendBatch::kSlots, 1048, x);
    r = Runs(batch, true, first);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].datagrams, 62u);
    EXPECT_EQ(r[1].datagrams, 2u);
}

class NoEnv : public IQVUDP4MainSockEnv {
public:
    void MainSockFailed(int, uint32_t, const QVNetAddr4&) override { ++failed; }
    int failed = 0;
};

// 70 datagrams through a batch: 65 of 1048 bytes, one of 124, 4 of 1048
// again. The reader gets them back one by one in their order, some read
// as joined runs.
TEST(CQVUDP4MainSockLoopback, BurstThroughABatchComesBackWhole)
{
    NoEnv env;
    CQVUDP4MainSock tx(&env), rx(&env);
    ASSERT_TRUE(tx.Init());
    ASSERT_TRUE(rx.Init());
    sockaddr_in any = Loopback(0);
    sockaddr_storage txAt{}, rxAt{};
    ASSERT_EQ(tx.Open(AF_INET, 1 << 20, reinterpret_cast<sockaddr*>(&any), sizeof(any), &txAt), 1);
    ASSERT_EQ(rx.Open(AF_INET, 1 << 20, reinterpret_cast<sockaddr*>(&any), sizeof(any), &rxAt), 1);
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < 70; ++i)
        sent.push_back(Gram(i, i == 65 ? 124 : 1048));
    tx.Batch(1);
    for (const Bytes& g : sent) {
        int err = 0;
        ASSERT_EQ(tx.Send(g.data(), uint32_t(g.size()), reinterpret_cast<const sockaddr*>(&rxAt),
                          sizeof(sockaddr_in), QVNetAddr4{}, &err),
                  int(g.size()));
    }
    tx.Batch(0);
    EXPECT_EQ(env.failed, 0);
    std::vector<Bytes> got;
    uint32_t joined = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
        sockaddr_storage from[CQVUDP4MainSock::kRecvBatch];
        uint32_t len[CQVUDP4MainSock::kRecvBatch], seg[CQVUDP4MainSock::kRecvBatch];
        const uint32_t n = rx.ReceiveBatch(rx.Fd(), from, len, seg);
        ASSERT_NE(n, CQVUDP4MainSock::kNotOurSocket);
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (uint32_t i = 0; i < n; ++i) {
            joined += seg[i] != 0;
            const uint32_t step = seg[i] != 0 ? seg[i] : len[i];
            for (uint32_t at = 0; step != 0 && at < len[i]; at += step) {
                const uint8_t* p = rx.RecvBuf(i) + at;
                got.emplace_back(p, p + std::min(step, len[i] - at));
            }
        }
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
    EXPECT_GT(joined, 0u) << "no run was read joined (segmentation offload on loopback)";
}

} // namespace
