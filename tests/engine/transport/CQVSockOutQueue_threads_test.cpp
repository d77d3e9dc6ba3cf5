// The outgoing byte queue over a real TCP connection on 127.0.0.1 with a
// tiny send buffer and a slow reader: every frame arrives whole and in
// order, also when the socket takes only part of one.
#include "CQVSockOutQueue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>
#include <vector>

#include "qvOsSocket.h"
#include "qvSockRelayFrame.h"

namespace {

// A connected pair of TCP sockets on 127.0.0.1: [0] the writer (non-blocking,
// small send buffer), [1] the reader.
bool TcpPair(int fds[2])
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int lst = qvOsSocketTcpBind(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 1);
    if (lst < 0)
        return false;
    socklen_t len = sizeof(sa);
    getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len);
    fds[0] = qvOsSocketOpen(AF_INET, SOCK_STREAM);
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const bool ok = connect(fds[0], reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    fds[1] = ok ? accept(lst, nullptr, nullptr) : -1;
    qvOsSocketClose(lst);
    qvOsSocketSetNonBlocking(fds[0], true);
    return ok && fds[1] >= 0;
}

TEST(SockOutQueue, PartialSendsKeepFramesWhole)
{
    int fds[2] = {-1, -1};
    ASSERT_TRUE(TcpPair(fds));
    constexpr uint32_t kFrames = 600;
    std::vector<uint32_t> seen;
    bool bReaderOk = true;
    std::thread reader([&] {
        std::vector<uint8_t> in;
        uint8_t buf[1500];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.size() < kFrames && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = recv(fds[1], buf, sizeof(buf), 0); // small reads: a slow reader
            if (n <= 0)
                break;
            in.insert(in.end(), buf, buf + n);
            size_t pos = 0;
            QVRelayHead head;
            while (qvRelayFrameRead(in.data() + pos, static_cast<uint32_t>(in.size() - pos),
                                    &head) == QV_RELAY_READ_FRAME) {
                const uint8_t* p = in.data() + pos + QV_RELAY_HEAD_SIZE;
                // Frame i has length 1 + i*7 % 2048 and every byte i & 0xFF.
                const uint32_t i = head.addr.port;
                bool whole = head.length == 1 + (i * 7) % 2048;
                for (uint32_t k = 0; whole && k < head.length; ++k)
                    whole = p[k] == static_cast<uint8_t>(i);
                if (!whole || i != seen.size())
                    bReaderOk = false;
                seen.push_back(i);
                pos += QV_RELAY_HEAD_SIZE + head.length;
            }
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
        }
    });

    CQVSockOutQueue queue(16384);
    uint32_t refused = 0;
    std::vector<uint8_t> payload(2048);
    for (uint32_t i = 0; i < kFrames; ++i) {
        QVNetAddr a{};
        a.port = static_cast<uint16_t>(i);
        uint8_t head[QV_RELAY_HEAD_SIZE];
        const uint32_t len = 1 + (i * 7) % 2048;
        qvRelayHeadWrite(head, QV_RELAY_FRAME_SEND4, 0, &a, static_cast<uint16_t>(len));
        memset(payload.data(), static_cast<int>(i), len);
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 20000);
            const int r = queue.Write(fds[0], head, sizeof(head), payload.data(), len);
            ASSERT_NE(r, CQVSockOutQueue::kError);
            if (r == CQVSockOutQueue::kDone)
                break;
            ++refused;
            // Wait for the socket, as the select thread would.
            pollfd p{fds[0], POLLOUT, 0};
            qvOsPoll(&p, 1, 100);
            ASSERT_NE(queue.Flush(fds[0]), CQVSockOutQueue::kError);
        }
    }
    for (int tries = 0; !queue.Empty() && tries < 20000; ++tries) {
        pollfd p{fds[0], POLLOUT, 0};
        qvOsPoll(&p, 1, 100);
        ASSERT_NE(queue.Flush(fds[0]), CQVSockOutQueue::kError);
    }
    EXPECT_TRUE(queue.Empty());
    reader.join();
    EXPECT_TRUE(bReaderOk);
    EXPECT_EQ(seen.size(), kFrames);
    EXPECT_GT(refused, 0u); // the queue really filled up
    qvOsSocketClose(fds[0]);
    qvOsSocketClose(fds[1]);
}

TEST(SockOutQueue, RefusesWholeAndReportsErrors)
{
    int fds[2] = {-1, -1};
    ASSERT_TRUE(TcpPair(fds));
    CQVSockOutQueue queue(100);
    const uint8_t big[200] = {};
    EXPECT_EQ(queue.Write(fds[0], big, sizeof(big)), CQVSockOutQueue::kRefused);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Write(fds[0], big, 50, big, 50), CQVSockOutQueue::kDone);
    qvOsSocketClose(fds[1]);
    // The peer is gone: a later write fails (possibly after one that the
    // system still took).
    int r = CQVSockOutQueue::kDone;
    for (int i = 0; i < 100 && r != CQVSockOutQueue::kError; ++i) {
        r = queue.Write(fds[0], big, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(r, CQVSockOutQueue::kError);
    EXPECT_EQ(queue.Write(-1, big, 1), CQVSockOutQueue::kError);
    qvOsSocketClose(fds[0]);
}

} // namespace
