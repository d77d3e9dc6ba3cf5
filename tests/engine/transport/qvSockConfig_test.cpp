/*
 * Checks how a caller's socket configuration is laid over the defaults, and the range rules of
 * single settings. The merge tests start from the default configuration, apply a second one in
 * which zero means "not given", and read the result back. The remaining tests call the packet size
 * and try limit rules directly.
 */
#include "qvSockConfig.h"

#include <gtest/gtest.h>

namespace {

TEST(qvSockConfig, AllZeroKeepsTheDefaults)
{
    QVSockConfig cur = qvSockConfigDefault();
    QVSockConfig zero{};
    qvSockConfigApply(&cur, zero);
    EXPECT_EQ(cur.sockets, 32);
    EXPECT_EQ(cur.serverMode, 0);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(cur.sendSlots[p], 16);
        EXPECT_EQ(cur.recvSlots[p], 16);
    }
    EXPECT_EQ(cur.wndMin[0], 3);
    EXPECT_EQ(cur.wndMin[1], 3);
    EXPECT_EQ(cur.wndMin[2], 5);
    EXPECT_EQ(cur.wndMin[3], 5);
}

TEST(qvSockConfig, NodeBuiltConfigAndWindowMinimum)
{
    QVSockConfig given{};
    given.serverMode = 7;
    // Priority p gets 8 + 4 * p send slots, and the receive side gets a quarter more: 8 gives 10,
    // 20 gives 25.
    for (uint32_t p = 0; p < 4; ++p)
        qvSockConfigSetQueue(&given, p, static_cast<uint16_t>(8 + 4 * p));
    given.tryTime[1] = 30;
    QVSockConfig cur = qvSockConfigDefault();
    qvSockConfigApply(&cur, given);
    EXPECT_EQ(cur.serverMode, 1);
    EXPECT_EQ(cur.sendSlots[0], 8);
    EXPECT_EQ(cur.recvSlots[0], 10);
    EXPECT_EQ(cur.sendSlots[3], 20);
    EXPECT_EQ(cur.recvSlots[3], 25);
    EXPECT_EQ(cur.tryTime[1], 30);

    QVSockConfig d = qvSockConfigDefault();
    // Only entries 2 and 3 move: 10 is cut to 8, 0 leaves the earlier value, 4 is taken as it is.
    qvSockConfigSetWndMin(&d, 10);
    EXPECT_EQ(d.wndMin[2], 8);
    EXPECT_EQ(d.wndMin[3], 8);
    EXPECT_EQ(d.wndMin[0], 3);
    qvSockConfigSetWndMin(&d, 0);
    EXPECT_EQ(d.wndMin[2], 8);
    qvSockConfigSetWndMin(&d, 4);
    EXPECT_EQ(d.wndMin[3], 4);
}

TEST(qvSockConfig, MDURange)
{
    EXPECT_EQ(qvSockMDUValid(0), 0);
    EXPECT_EQ(qvSockMDUValid(1), 1);
    EXPECT_EQ(qvSockMDUValid(1280), 1);
    EXPECT_EQ(qvSockMDUValid(1281), 0);
}

TEST(qvSockConfig, TryLimitForTheMainAddress)
{
    uint16_t t[6] = {};
    EXPECT_EQ(qvSockTryLimitForMain(360, t, false), 560u); // 200 + 20 x (6 + 12): 28 s
    EXPECT_EQ(qvSockTryLimitForMain(900, t, false), 900u);
    EXPECT_EQ(qvSockTryLimitForMain(0, t, true), 560u);
    t[0] = 4000; // type 0 switched off
    // Without the 6 tries of type 0, 200 + 20 x 12 = 440 remains.
    EXPECT_EQ(qvSockTryLimitForMain(0, t, false), 440u);
    t[0] = 10;
    t[1] = 20;
    // Given counts replace the defaults: 200 + 20 x (10 + 20) = 800.
    EXPECT_EQ(qvSockTryLimitForMain(0, t, false), 800u);
}

} // namespace
