// The qvcollectd program on 127.0.0.1: one source (127.0.0.1) opens far
// more upload sessions than the server keeps and never finishes them;
// another source (127.0.0.2) still has its record taken and acknowledged
// within a second. A source that never acknowledges an answer gets no
// more bytes back than it sent, while a client that does is answered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "CQVDataCollectClt.h"
#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVTestWait.h"

namespace {

constexpr uint32_t kHeader = CQVDataCollectClt::kHeader;

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A UDP socket on the loopback address ip with an iMs receive time-out.
int Udp(const char* ip, int iMs)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return -1;
    timeval tv{iMs / 1000, (iMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Slice index of count of session id, carrying data, to port base.
void SendSlice(int fd, uint16_t base, uint32_t id, uint8_t index, uint8_t count,
               const std::string& data)
{
    uint8_t b[kHeader + 1024] = {};
    b[0] = 5; // action
    Put32(b + 4, id);
    b[8] = index;
    b[9] = count;
    memcpy(b + kHeader, data.data(), data.size());
    const uint32_t len = static_cast<uint32_t>(data.size());
    Put32(b + 12, CQVDataCollectClt::Checksum(b + kHeader, len, id, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(base);
    sendto(fd, b, kHeader + len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Reads acknowledgements until one for id came (true) or none came for the
// socket's time-out.
bool AckOf(int fd, uint32_t id)
{
    uint8_t b[2048];
    for (int i = 0; i < 4096; ++i) {
        const ssize_t n = recv(fd, b, sizeof(b), 0);
        if (n < 0)
            return false;
        if (n >= ssize_t(kHeader) && (b[1] & 1) && Get32(b + 4) == id)
            return true;
    }
    return false;
}

// Starts qvcollectd on 127.0.0.1 at a free base port, records into
// dir/records.txt; the base port, 0 when it did not start.
uint16_t StartCollectd(QVProgram& collectd, const std::string& dir)
{
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 10; ++attempt) {
        const uint16_t b = static_cast<uint16_t>(20000 + rng() % 40000);
        if (!collectd.Start({QV_COLLECTD_BIN, "--bind", "127.0.0.1", "--base", std::to_string(b),
                             "--out", dir + "/records.txt", "--duration", "120"},
                            dir + "/collectd.txt"))
            return 0;
        qvTestWaitUntil(
            [&] {
                return collectd.Output().find("listening on") != std::string::npos ||
                    !collectd.Running();
            },
            10000);
        if (collectd.Running())
            return b;
    }
    return 0;
}

TEST(CollectProgram, AFloodingSourceLeavesAnotherServed)
{
    const std::string dir = qvTestTempDir("collectd");
    QVProgram collectd;
    const uint16_t base = StartCollectd(collectd, dir);
    ASSERT_NE(base, 0) << collectd.Output();

    // 2000 sessions of two slices from 127.0.0.1, only the first slice of
    // each sent, in batches that the server takes before the next.
    const int flood = Udp("127.0.0.1", 300);
    ASSERT_GE(flood, 0);
    for (uint32_t id = 1; id <= 2000; id += 100) {
        for (uint32_t k = 0; k < 100; ++k)
            SendSlice(flood, base, id + k, 0, 2, "part");
        AckOf(flood, id + 99);
    }

    const int other = Udp("127.0.0.2", 1000);
    ASSERT_GE(other, 0);
    const auto start = std::chrono::steady_clock::now();
    SendSlice(other, base, 7, 0, 1, "whole record");
    EXPECT_TRUE(AckOf(other, 7)) << collectd.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(qvTestWaitUntil(
        [&] {
            std::ifstream in(dir + "/records.txt");
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            return text.find("from=127.0.0.2:") != std::string::npos;
        },
        2000));
    close(flood);
    close(other);
    EXPECT_EQ(collectd.Stop(), 0) << collectd.Output();
}

// Bytes in and out for a source that never acknowledges (what a forged
// source address looks like to the server): 300 records of the engine's
// smallest size (24 data bytes, 48 in all) and 300 empty ones; nothing
// more comes back than went out, repeats included. Meanwhile a client
// that acknowledges gets its acknowledgement and answer within a second.
TEST(CollectProgram, ASourceThatNeverAcknowledgesGetsNoMoreBytesThanItSent)
{
    const std::string dir = qvTestTempDir("collectd");
    QVProgram collectd;
    const uint16_t base = StartCollectd(collectd, dir);
    ASSERT_NE(base, 0) << collectd.Output();

    const int silent = Udp("127.0.0.3", 50);
    const int client = Udp("127.0.0.4", 1000);
    ASSERT_GE(silent, 0);
    ASSERT_GE(client, 0);
    // Everything that reaches the silent source, read as it comes.
    std::atomic<size_t> out{0};
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        uint8_t b[2048];
        while (reading) {
            const ssize_t n = recv(silent, b, sizeof(b), 0);
            if (n > 0)
                out += size_t(n);
        }
    });
    size_t in = 0;
    for (uint32_t id = 1; id <= 600; ++id) {
        const std::string data = id % 2 ? std::string(24, 'r') : "";
        SendSlice(silent, base, id, 0, data.empty() ? 0 : 1, data);
        in += kHeader + data.size();
        if (id % 50 == 0) // at a pace the server's socket takes
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The acknowledging client, answered during the flood's repeats.
    const auto start = std::chrono::steady_clock::now();
    SendSlice(client, base, 77, 0, 1, std::string(24, 'c'));
    EXPECT_TRUE(AckOf(client, 77)) << collectd.Output();
    uint8_t b[2048];
    bool answered = false;
    for (int i = 0; i < 16 && !answered; ++i) {
        const ssize_t n = recv(client, b, sizeof(b), 0);
        if (n < 0)
            break;
        answered = n == ssize_t(kHeader) && !(b[1] & 1) && Get32(b + 4) == 77;
    }
    EXPECT_TRUE(answered) << collectd.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    uint8_t ack[kHeader] = {};
    ack[0] = 5;
    ack[1] = 1;
    Put32(ack + 4, 77);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(base);
    sendto(client, ack, sizeof(ack), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));

    // Answers are repeated a second apart, three times at most.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    reading = false;
    reader.join();
    EXPECT_GT(out.load(), 0u) << "the records with data are acknowledged";
    EXPECT_LE(out.load(), in) << "bytes out against " << in << " bytes in";
    close(silent);
    close(client);
    EXPECT_EQ(collectd.Stop(), 0) << collectd.Output();
}

} // namespace
