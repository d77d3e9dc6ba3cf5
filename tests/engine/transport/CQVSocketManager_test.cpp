// The socket layer's operations that go to its connection manager: their
// argument and socket checks, and what reaches the manager (the in-memory
// stand-in records it). Driven by hand, no threads.
#include "CQVSocket.h"

#include <gtest/gtest.h>

#include "QVSockStandIn.h"
#include "qvDebug.h"

namespace {

struct CQVSocketManager : ::testing::Test {
    CQVStandInNet net;
    CQVStandInProc proc{&net, qvTestAddr(1, 7000)};
    CQVFakeSockNode node;
    CQVSocket sock{&proc};
    QVNetAddr peerAddr = qvTestAddr(2, 7000);
    uint32_t k = 0;

    void SetUp() override
    {
        qvDebugSet(0);
        sock.SetManualDrive(1);
        sock.SetNode(&node);
    }
    void TearDown() override
    {
        sock.Clean();
        qvDebugSet(1);
    }
    // The ASSERT checks leave only this helper, not the calling test, which would go on with k
    // still 0.
    void Start()
    {
        ASSERT_EQ(sock.Initialize(nullptr), 1);
        sock.SetSockName("a");
        // The index comes back signed, with negative values for failure, so it is checked before
        // the cast to unsigned.
        const int i = sock.Add(&peerAddr, 0, 1, 1);
        ASSERT_GE(i, 0);
        k = static_cast<uint32_t>(i);
    }
};

TEST_F(CQVSocketManager, PeerOperationsNeedARunningSocketInUse)
{
    const QVNetAddr second = qvTestAddr(3, 9000);
    uint32_t kind = 0;
    EXPECT_EQ(sock.SetPeerAddr(0, &second), 0); // not running
    EXPECT_EQ(sock.SetPeerSockSel(0, QV_SOCKSEL_UDP), 0);
    EXPECT_EQ(sock.GetPeerAddrInfo(0, &kind, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    Start();
    // Start added a single socket, so any index other than k is unused and must be refused.
    for (uint32_t bad : {k + 1, 31u, 32u, 0xFFFFu}) {
        EXPECT_EQ(sock.SetPeerAddr(bad, &second), 0) << bad;
        EXPECT_EQ(sock.SetPeerSockSel(bad, QV_SOCKSEL_ANY), 0) << bad;
        EXPECT_EQ(sock.GetPeerAddrInfo(bad, &kind, nullptr, nullptr, nullptr, nullptr, nullptr), 0)
            << bad;
    }
    // This has to come before the first accepted SetPeerAddr, which makes the field nonzero for
    // good.
    EXPECT_EQ(proc.m_lastPeer, 0u); // nothing reached the manager

    EXPECT_EQ(sock.SetPeerAddr(k, nullptr), 0);
    EXPECT_EQ(sock.SetPeerAddr(k, &second), 1);
    EXPECT_NE(proc.m_lastPeer, 0u);
    EXPECT_TRUE(qvAddrEqual(&proc.m_peerAddr, &second));
    // The flag stays 0 from here on, yet the SetPeerSockSel calls below still return 1: their
    // result does not depend on a posted connect step.
    proc.m_postConnect = 0; // no connect step posted: 0
    EXPECT_EQ(sock.SetPeerAddr(k, &second), 0);

    for (uint32_t sel : {QV_SOCKSEL_ANY, QV_SOCKSEL_UDP, QV_SOCKSEL_TCP}) {
        EXPECT_EQ(sock.SetPeerSockSel(k, sel), 1) << sel;
        EXPECT_EQ(proc.m_sockSel, sel);
    }
    EXPECT_EQ(sock.SetPeerSockSel(k, 3), 0);
    // The refused 3 must leave the manager's value alone, so this expects the last selector of the
    // loop above; reordering that list changes the value to expect.
    EXPECT_EQ(proc.m_sockSel, QV_SOCKSEL_TCP);

    // Delete returns 0 on success; afterwards k is an index that was valid once and must be
    // refused like one never added.
    ASSERT_EQ(sock.Delete(k), 0);
    EXPECT_EQ(sock.SetPeerAddr(k, &second), 0);
    EXPECT_EQ(sock.SetPeerSockSel(k, QV_SOCKSEL_UDP), 0);
}

TEST_F(CQVSocketManager, PeerAddrInfoFillsEveryOutputGiven)
{
    Start();
    // A nonzero start value lets the failed call below show that it wrote nothing, not even a 0.
    uint32_t kind = 77;
    QVNetAddr main{}, a1{}, a2{}, second{}, a3{};
    // The manager knows no driver for the peer: 0, outputs untouched.
    EXPECT_EQ(sock.GetPeerAddrInfo(k, &kind, &main, &a1, &a2, &second, &a3), 0);
    EXPECT_EQ(kind, 77u);

    proc.m_haveInfo = true;
    proc.m_info.kind = 8;
    // The four addresses differ only in their last argument, 1 to 4, so two swapped outputs would
    // fail the comparisons.
    proc.m_info.addr1 = qvTestAddr(4, 1);
    proc.m_info.addr2 = qvTestAddr(4, 2);
    proc.m_info.second = qvTestAddr(4, 3);
    proc.m_info.addr3 = qvTestAddr(4, 4);
    ASSERT_EQ(sock.GetPeerAddrInfo(k, &kind, &main, &a1, &a2, &second, &a3), 1);
    EXPECT_EQ(kind, 8u);
    // The main address is the one given to Add; the manager's record supplies the other four.
    EXPECT_TRUE(qvAddrEqual(&main, &peerAddr));
    EXPECT_TRUE(qvAddrEqual(&a1, &proc.m_info.addr1));
    EXPECT_TRUE(qvAddrEqual(&a2, &proc.m_info.addr2));
    EXPECT_TRUE(qvAddrEqual(&second, &proc.m_info.second));
    EXPECT_TRUE(qvAddrEqual(&a3, &proc.m_info.addr3));
    // Any output may be left out.
    EXPECT_EQ(sock.GetPeerAddrInfo(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    QVNetAddr onlyMain{};
    EXPECT_EQ(sock.GetPeerAddrInfo(k, nullptr, &onlyMain, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(qvAddrEqual(&onlyMain, &peerAddr));
}

TEST_F(CQVSocketManager, NodeWideSettingsReachTheManager)
{
    Start();
    QVRelayItem relays[2] = {};
    relays[0].type = 0;
    relays[1].type = 2;
    // A null list is refused only with a nonzero count; with count 0 it is accepted below.
    EXPECT_EQ(sock.SetRelayList(nullptr, 1, 0), 0);
    EXPECT_EQ(sock.SetRelayList(relays, 2, 2), 0); // the flag is 0 or 1
    // Neither refused call may have overwritten the recorded flag, which an accepted call sets to
    // 0 or 1.
    EXPECT_EQ(proc.m_relayFromServer, 0xFFFFFFFFu);
    EXPECT_EQ(sock.SetRelayList(relays, 2, 1), 1);
    ASSERT_EQ(proc.m_relays.size(), 2u);
    EXPECT_EQ(proc.m_relays[1].type, 2u);
    EXPECT_EQ(proc.m_relayFromServer, 1u);
    EXPECT_EQ(sock.SetRelayList(nullptr, 0, 0), 1); // an empty list clears it
    EXPECT_TRUE(proc.m_relays.empty());

    // The bind address: always 1; none means both drivers' defaults.
    const QVNetAddr bind = qvTestAddr(9, 5000);
    EXPECT_EQ(sock.SetLocalAddr(&bind), 1);
    EXPECT_TRUE(qvAddrEqual(&proc.m_localAddr, &bind));
    EXPECT_EQ(sock.SetLocalAddr(nullptr), 1);
    const QVNetAddr none{};
    EXPECT_TRUE(qvAddrEqual(&proc.m_localAddr, &none));
    // The null call counts too: it is passed on as a zeroed address.
    EXPECT_EQ(proc.m_localAddrCalls, 2);

    QVNetAddr self{};
    EXPECT_EQ(sock.GetSelfAddr(nullptr, 0), 0);
    EXPECT_EQ(sock.GetSelfAddr(&self, 1), 0);
    ASSERT_EQ(sock.GetSelfAddr(&self, 0), 1);
    EXPECT_TRUE(qvAddrEqual(&self, &proc.Addr()));

    // Only the UDP4 (0) and LAN (3) drivers have a private interface.
    EXPECT_EQ(sock.GetDrivPriv(0), &proc.m_drivPriv0);
    EXPECT_EQ(sock.GetDrivPriv(3), &proc.m_drivPriv3);
    for (uint32_t d : {1u, 2u, 4u, 0xFFFFFFFFu})
        EXPECT_EQ(sock.GetDrivPriv(d), nullptr) << d;
}

} // namespace
