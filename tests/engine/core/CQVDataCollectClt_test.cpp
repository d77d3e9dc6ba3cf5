// The NAT data-collect client against a collection server played by a raw
// UDP socket on 127.0.0.1; the client's seconds are driven by hand.
#include "CQVDataCollectClt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvOsSocket.h"

namespace {

// One received datagram and the port it came from, in host byte order.
struct Dgram {
    uint16_t port;
    std::vector<uint8_t> b;
};

// Big-endian, as in the protocol header. The casts come before the shifts because a byte of 0x80
// or more, promoted to int, would not fit when shifted by 24.
uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The collection server: one socket on 127.0.0.1.
struct Server {
    int fd = -1;
    uint16_t port = 0;
    // Learned by Drain from the latest datagram and used by Send as the default target. A test
    // must therefore drain at least once before it answers.
    uint16_t clientPort = 0;
    // The address leaves the port at 0, so the system picks a free one, and getsockname reads back
    // which.
    Server()
    {
        fd = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Server() { close(fd); }
    // Takes everything that has arrived without waiting; the first error, normally an empty queue,
    // ends the loop.
    std::vector<Dgram> Drain()
    {
        std::vector<Dgram> out;
        for (;;) {
            uint8_t buf[2048];
            sockaddr_in sa{};
            socklen_t len = sizeof(sa);
            const ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&sa), &len);
            if (n < 0)
                break;
            clientPort = ntohs(sa.sin_port);
            out.push_back(Dgram{clientPort, std::vector<uint8_t>(buf, buf + n)});
        }
        return out;
    }
    // iFd sends from another socket, which gives the datagram a different source port. A "to" of 0
    // means the client's last known port.
    void Send(const std::vector<uint8_t>& b, int iFd = -1, uint16_t to = 0)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(to != 0 ? to : clientPort);
        sendto(iFd >= 0 ? iFd : fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa),
               sizeof(sa));
    }
};

// The index that the fixture's random function hands to the client. The client adds it to the
// server port it was given, and the checksum starts at this byte.
constexpr uint32_t kPortIndex = 3;

// Builds a bare 24-byte header. Byte 1 marks an acknowledgement, and bit i of the mask says that
// slice i has arrived: 0x5 stands for slices 0 and 2.
std::vector<uint8_t> Ack(uint8_t action, uint32_t id, uint32_t mask)
{
    std::vector<uint8_t> b(24, 0);
    b[0] = action;
    b[1] = 1;
    Put32(b.data() + 4, id);
    Put32(b.data() + 8, mask);
    return b;
}

// Bytes 8 and 9 hold the slice index and count, where an acknowledgement has its mask. The
// checksum covers only this slice's data, so it is computed after the data has been copied in.
std::vector<uint8_t> Answer(uint8_t action, uint32_t id, uint8_t index, uint8_t count,
                            const std::string& data, uint8_t result = 9)
{
    std::vector<uint8_t> b(24 + data.size(), 0);
    b[0] = action;
    b[3] = result;
    Put32(b.data() + 4, id);
    b[8] = index;
    b[9] = count;
    memcpy(b.data() + 24, data.data(), data.size());
    Put32(b.data() + 12,
          CQVDataCollectClt::Checksum(b.data() + 24, uint32_t(data.size()), id, kPortIndex));
    return b;
}

struct CollectFixture : testing::Test {
    Server srv;
    CQVDataCollectClt clt;
    int ctx = 0;
    uint32_t clock = 1000;
    uint32_t nextId = 0x12345; // id % 1024 = 837

    void SetUp() override
    {
        // The range tells which choice is being made: 0 to 7 is the port index and 0 to 3 the
        // server number. Anything else counts up from 0x12345, which makes the session ids
        // predictable.
        clt.SetRandom([this](uint32_t lo, uint32_t hi) -> uint32_t {
            if (lo == 0 && hi == 7)
                return kPortIndex;
            if (lo == 0 && hi == 3)
                return 0;
            return nextId++;
        });
        ASSERT_EQ(1, clt.Initialize(&ctx));
        // The fixture's server has a single port, so the base is set three lower and base plus
        // index lands on it.
        clt.SetServer("127.0.0.1", static_cast<uint16_t>(srv.port - kPortIndex));
    }
    // Each step is one second to the client. Datagrams sent by a test are handled in the next
    // Tick, and no real time has to pass.
    void Tick(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            clt.SecondProc(++clock);
    }
    // The view starts out zeroed, so asking for a session that is gone gives state 0 and an empty
    // answer.
    CQVDataCollectClt::SessionView View(uint32_t i = 0)
    {
        CQVDataCollectClt::SessionView v{};
        clt.GetSession(i, &v);
        return v;
    }
};

// The sum is multiplied by 31 before each byte is added. For id 13 the bytes are 3 and 11, giving
// 3 * 31 + 11 = 104. The limit is id % 1024 or the data length, whichever is smaller.
TEST(CQVDataCollectClt, ChecksumOverEveryEighthByteFromThePortIndex)
{
    std::vector<uint8_t> d(64);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = uint8_t(i + 1);
    // id 13: bytes 2 and 10 (below 13); id 1024: no byte at all.
    EXPECT_EQ(3u * 31u + 11u, CQVDataCollectClt::Checksum(d.data(), 64, 13, 2));
    EXPECT_EQ(0u, CQVDataCollectClt::Checksum(d.data(), 64, 1024, 0));
    // The data length caps it too.
    EXPECT_EQ(1u, CQVDataCollectClt::Checksum(d.data(), 5, 1000, 0));
}

TEST_F(CollectFixture, RecordTravelsInAcknowledgedSlices)
{
    // 2500 bytes make two full slices of 1024 and a last one of 452.
    std::vector<uint8_t> rec(2500);
    for (size_t i = 0; i < rec.size(); ++i)
        rec[i] = uint8_t(i * 7);
    const uint32_t id = clt.PutRequest(4, 0, 0, 20, rec.data(), uint32_t(rec.size()));
    ASSERT_EQ(0x12345u, id);
    Tick();
    auto got = srv.Drain();
    ASSERT_EQ(3u, got.size());
    const size_t sizes[3] = {1024, 1024, 452};
    for (uint32_t i = 0; i < 3; ++i) {
        const auto& b = got[i].b;
        ASSERT_EQ(24 + sizes[i], b.size());
        const uint8_t head[12] = {4, 0, 0, 0, 0x00, 0x01, 0x23, 0x45, uint8_t(i), 3, 0, 0};
        EXPECT_EQ(0, memcmp(b.data(), head, 12)) << i;
        EXPECT_EQ(
            CQVDataCollectClt::Checksum(rec.data() + i * 1024, uint32_t(sizes[i]), id, kPortIndex),
            Get32(b.data() + 12));
        for (int k = 16; k < 24; ++k)
            EXPECT_EQ(0, b[k]);
        EXPECT_EQ(0, memcmp(b.data() + 24, rec.data() + i * 1024, sizes[i]));
    }
    EXPECT_EQ(uint32_t(CQVDataCollectClt::kSent), View().state);

    // Slices 0 and 2 arrived: the next second sends slice 1 only.
    srv.Send(Ack(4, id, 0x5));
    Tick();
    got = srv.Drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1, got[0].b[8]);
    // All acknowledged: waiting for the answer.
    srv.Send(Ack(4, id, 0x7));
    Tick();
    EXPECT_EQ(uint32_t(CQVDataCollectClt::kWaitAnswer), View().state);

    // The answer in two slices, the second first.
    const std::string part0(1024, 'a');
    srv.Send(Answer(4, id, 1, 2, "tail"));
    Tick();
    got = srv.Drain();
    ASSERT_FALSE(got.empty()); // the last slice is acknowledged (and the second's ack)
    for (const Dgram& d : got) {
        EXPECT_EQ(1, d.b[1]);
        EXPECT_EQ(24u, d.b.size());
        EXPECT_EQ(0x2u, Get32(d.b.data() + 8));
    }
    EXPECT_EQ(uint32_t(CQVDataCollectClt::kReceiving), View().state);
    srv.Send(Answer(4, id, 0, 2, part0));
    Tick();
    got = srv.Drain();
    ASSERT_EQ(1u, got.size());
    // Both bits are set now, so the answer is complete whatever order its slices came in.
    EXPECT_EQ(0x3u, Get32(got[0].b.data() + 8));
    auto v = View();
    EXPECT_EQ(uint32_t(CQVDataCollectClt::kReported), v.state); // reported in the same second
    EXPECT_EQ(9u, v.result);
    EXPECT_EQ(part0 + "tail", v.answer);
    Tick(3);
    EXPECT_EQ(0u, clt.SessionCount()); // gone after 2 seconds
}

TEST_F(CollectFixture, EmptyAnswerFinishesAtOnceAndReports)
{
    uint32_t reported = 0;
    // The hook is registered for action 5 and receives the same context pointer that was given to
    // Initialize.
    clt.SetReportHook(5, [&](const void* p, uint32_t uId, uint32_t uResult) {
        EXPECT_EQ(&ctx, p);
        reported = uId;
        EXPECT_EQ(9u, uResult);
    });
    const uint32_t id = clt.PutRequest(5, 0, 0, 0, nullptr, 0);
    Tick();
    auto got = srv.Drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(24u, got[0].b.size()); // an empty record is one header
    // An empty record has a slice count of 0, yet its single header is still acknowledged with bit
    // 0.
    EXPECT_EQ(0, got[0].b[9]);
    srv.Send(Ack(5, id, 0x1));
    Tick();
    srv.Send(Answer(5, id, 0, 0, ""));
    Tick();
    EXPECT_EQ(id, reported);
    EXPECT_EQ("", View().answer);
}

TEST_F(CollectFixture, MalformedAnswersAreRefusedAndSilenceTimesOut)
{
    const uint32_t id = clt.PutRequest(4, 0, 0, 10, "abc", 3);
    Tick();
    srv.Drain();
    srv.Send(Ack(4, id, 0x1));
    Tick();
    ASSERT_EQ(uint32_t(CQVDataCollectClt::kWaitAnswer), View().state);
    // Each of these breaks one rule: data with a count of 0, an index with a count of 0, 33 slices
    // where the mask has 32 bits, and an index equal to the count. The fifth has one checksum bit
    // flipped.
    srv.Send(Answer(4, id, 0, 0, "data with no slice count"));
    srv.Send(Answer(4, id, 3, 0, ""));
    srv.Send(Answer(4, id, 0, 33, "x"));
    srv.Send(Answer(4, id, 2, 2, "index past count"));
    std::vector<uint8_t> bad = Answer(4, id, 0, 1, "bad sum");
    bad[12] ^= 1;
    srv.Send(bad);
    Tick();
    EXPECT_EQ(uint32_t(CQVDataCollectClt::kWaitAnswer), View().state);
    // No datagram at all: the time-out still ends it (result 3).
    Tick(10);
    const auto v = View();
    // The session may already have moved on from finished to reported within the same ticks, so
    // only a lower bound is checked.
    EXPECT_GE(v.state, uint32_t(CQVDataCollectClt::kFinished));
    EXPECT_EQ(CQVDataCollectClt::kResultTimeout, v.result);
}

TEST_F(CollectFixture, OtherSendersAreIgnored)
{
    const uint32_t id = clt.PutRequest(4, 0, 0, 20, "abc", 3);
    Tick();
    srv.Drain();
    // A second socket on the same address but another port, so only the port can give it away as a
    // stranger.
    Server other;
    srv.Send(Ack(4, id, 0x1), other.fd); // right address, wrong port
    Tick();
    EXPECT_EQ(uint32_t(CQVDataCollectClt::kSent), View().state);
    srv.Drain();
    srv.Send(Ack(4, id + 1, 0x1)); // unknown session
    Tick();
    EXPECT_EQ(uint32_t(CQVDataCollectClt::kSent), View().state);
}

TEST_F(CollectFixture, FullListRefusesAnActionWithoutAQueuedSession)
{
    clt.SetServer("", 0); // nothing is sent: every session stays queued
    // Sixteen sessions fill the list, with priorities 0, 1 and 2 in turn. A new action finds no
    // queued session of its own kind to replace and gets id 0.
    for (int i = 0; i < 16; ++i)
        ASSERT_NE(0u, clt.PutRequest(4, 0, uint32_t(i % 3), 20, "x", 1));
    EXPECT_EQ(0u, clt.PutRequest(5, 0, 0, 20, "y", 1));
    // The same action takes over its queued session of the smallest priority.
    const uint32_t id = clt.PutRequest(4, 0, 7, 20, "z", 1);
    EXPECT_NE(0u, id);
    // The new request replaced a session, so the count stays at 16.
    EXPECT_EQ(16u, clt.SessionCount());
    EXPECT_EQ(id, View(15).id); // moved to the end (its priority is not smaller)
    EXPECT_EQ(0u, clt.PutRequest(4, 0, 0, 20, nullptr, 16385));
    Tick(5);
    EXPECT_EQ(0u, clt.SocketFlags());
    EXPECT_TRUE(srv.Drain().empty());
}

TEST_F(CollectFixture, SocketsCloseWhenIdleAndReopen)
{
    uint32_t id = clt.PutRequest(4, 1, 0, 20, "abc", 3); // value 1: no report wanted
    Tick();
    srv.Drain();
    EXPECT_EQ(1u, clt.SocketFlags());
    srv.Send(Ack(4, id, 0x1));
    Tick();
    srv.Send(Answer(4, id, 0, 0, ""));
    Tick();
    // Since no report was wanted, the session is gone as soon as its answer is complete. The idle
    // time starts here: the socket is still open after 14 more seconds and closed after the 15th.
    EXPECT_EQ(0u, clt.SessionCount());
    Tick(14);
    EXPECT_EQ(1u, clt.SocketFlags());
    Tick();
    EXPECT_EQ(0u, clt.SocketFlags());
    // Clears what is left of the first exchange, so the count below covers only the new request.
    srv.Drain();
    id = clt.PutRequest(4, 1, 0, 20, "again", 5);
    Tick();
    EXPECT_EQ(1u, srv.Drain().size());
    EXPECT_EQ(1u, clt.SocketFlags());
}

TEST(CQVDataCollectClt, ResolutionBacksOff)
{
    CQVDataCollectClt clt;
    int ctx = 0;
    std::vector<uint32_t> tries;
    uint32_t clock = 0;
    // Returning 0 makes each lookup fail. The clock is captured by reference, so a try is stored
    // with the second in which it happened.
    clt.SetResolver([&](const char* pName, QVNetAddr*) {
        EXPECT_STREQ("collect2.example", pName);
        tries.push_back(clock);
        return 0;
    });
    // The number drawn from 0 to 3 fills the %u in the server name: 2 gives "collect2.example".
    clt.SetRandom([](uint32_t lo, uint32_t hi) { return lo == 0 && hi == 3 ? 2u : lo + 1; });
    ASSERT_EQ(1, clt.Initialize(&ctx));
    clt.SetServer("collect%u.example", 0);
    ASSERT_NE(0u, clt.PutRequest(4, 0, 0, 500, "x", 1));
    for (clock = 1; clock <= 30; ++clock)
        clt.SecondProc(clock);
    // The first five tries are one second apart; then the gaps grow to 5, 6 and 7 seconds. No try
    // at 0 shows that neither SetServer nor PutRequest looks the name up itself.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 10, 16, 23}), tries);
}

TEST(CQVDataCollectClt, PutThroughTheProcessList)
{
    CQVDataCollectClt clt;
    int ctx = 0;
    int other = 0;
    // The process-wide list finds a client by its context pointer. A context is known only between
    // Initialize and Clean; otherwise the request is refused with id 0.
    EXPECT_EQ(0u, qvDataCollectPut(&ctx, 4, 0, 0, 20, "x", 1));
    ASSERT_EQ(1, clt.Initialize(&ctx));
    EXPECT_NE(0u, qvDataCollectPut(&ctx, 4, 0, 0, 20, "x", 1));
    EXPECT_EQ(0u, qvDataCollectPut(&other, 4, 0, 0, 20, "x", 1));
    clt.Clean();
    EXPECT_EQ(0u, qvDataCollectPut(&ctx, 4, 0, 0, 20, "x", 1));
}

} // namespace
