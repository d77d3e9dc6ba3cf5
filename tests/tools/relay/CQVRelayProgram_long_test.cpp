// The qvrelay program on 127.0.0.1 under a descriptor limit of 32: more
// clients connect than it has descriptors for. While it is out of
// descriptors it neither spins (its CPU time over two seconds stays far
// below what a busy loop takes) nor floods its log; once the clients leave
// it serves a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "QVProgramPort.h"
#include "QVTestFiles.h"
#include "qvSockRelayFrame.h"

namespace {

TEST(RelayProgram, OutOfDescriptorsItPausesAndLogsOnce)
{
    const std::string dir = qvTestTempDir("relayfd");
    QVProgram relay;
    ASSERT_TRUE(relay.Start({QV_RELAY_BIN, "--listen", "127.0.0.1:0"}, dir + "/relay.txt", 32));
    const uint16_t port = qvTestListenPort(relay);
    ASSERT_NE(port, 0) << relay.Output();

    // Completed connections wait in the listen queue beyond what it takes.
    std::vector<int> flood;
    for (int i = 0; i < 64; ++i) {
        const int fd = qvTestConnect(port);
        ASSERT_GE(fd, 0);
        flood.push_back(fd);
    }
    EXPECT_TRUE(
        qvTestWaitUntil([&] { return relay.Output().find("errno=24") != std::string::npos; }, 5000))
        << relay.Output();
    const double cpuBefore = relay.CpuSeconds();
    const size_t linesBefore = qvTestCount(relay.Output(), "errno=24");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = relay.CpuSeconds() - cpuBefore;
    const size_t lines = qvTestCount(relay.Output(), "errno=24") - linesBefore;
    EXPECT_LT(cpu, 0.5) << "a loop that spins takes about 2 s";
    EXPECT_LE(lines, 1u) << relay.Output().substr(0, 2000);

    for (int fd : flood)
        close(fd);
    const int client = qvTestConnect(port);
    ASSERT_GE(client, 0);
    uint8_t ask[QV_RELAY_HEAD_SIZE];
    qvRelayHeadWrite(ask, QV_RELAY_FRAME_ASK4, 0, nullptr, 0);
    ASSERT_EQ(send(client, ask, sizeof(ask), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(ask)));
    uint8_t head[QV_RELAY_HEAD_SIZE];
    QVRelayHead h{};
    ASSERT_EQ(recv(client, head, sizeof(head), MSG_WAITALL), static_cast<ssize_t>(sizeof(head)))
        << relay.Output().substr(0, 2000);
    ASSERT_EQ(qvRelayFrameRead(head, sizeof(head), &h), QV_RELAY_READ_FRAME);
    EXPECT_EQ(h.type, QV_RELAY_FRAME_ADDR4);
    close(client);
    EXPECT_EQ(relay.Stop(), 0);
}

} // namespace
