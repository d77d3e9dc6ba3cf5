// LAN discovery end to end in a network lab: three engines (the product's
// socket stack) on hosts a1, a2 and a3 of one LAN, no server anywhere. Each
// switches discovery on through the LAN driver's private interface, a1 and
// a2 with the label "blue", a3 with "red". Scans find exactly the peers of
// the same label over the real bridge (the sweep of the /24 runs into
// addresses nobody has, as on a real LAN); a1 then connects to a2 through
// the LAN driver (path 12) and 256 KiB plus numbered small messages arrive
// intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "IQVSocketLANPriv.h"
#include "QVLab.h"
#include "QVProcEngine.h"
#include "QVTimerEnv.h"
#include "qvDebug.h"
#include "qvTimer.h"

namespace {

using namespace qvproc;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QVTimerEnv(128, "QV_LAB_DEBUG"));

IQVSocketLANPriv* Lan(Engine& e)
{
    return static_cast<IQVSocketLANPriv*>(e.stack.Socket().GetDrivPriv(QV_DRIV_LAN));
}

std::vector<QVLanScanItem> Found(Engine& e)
{
    std::vector<QVLanScanItem> items(8);
    items.resize(Lan(e)->ScanGet(items.data(), 8));
    return items;
}

std::vector<std::string> Names(Engine& e)
{
    std::vector<std::string> names;
    for (const QVLanScanItem& i : Found(e))
        names.emplace_back(i.name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SocketLANStackLab, LabelledScansThenAConnectionOverTheLan)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab({"--hosts", "3"});
    ASSERT_TRUE(lab.IsUp());
    Reader reader;
    Engine e1("/run/netns/" + lab.Name() + "-a1");
    Engine e2("/run/netns/" + lab.Name() + "-a2");
    Engine e3("/run/netns/" + lab.Name() + "-a3");
    Engine* all[3] = {&e1, &e2, &e3};
    const char* names[3] = {"alpha", "beta", "gamma"};
    const char* labels[3] = {"blue", "blue", "red"};
    e2.reader = &reader;
    for (int i = 0; i < 3; ++i) {
        Engine& e = *all[i];
        ASSERT_TRUE(e.ns.Ok());
        int ok = 0;
        e.ns.Run([&] {
            ok = e.stack.Socket().Initialize(nullptr);
            e.stack.Socket().SetSockName(names[i]);
            ok = ok && Lan(e)->Enable(1, 0, names[i], labels[i]);
        });
        ASSERT_EQ(ok, 1) << names[i];
    }
    for (Engine* e : all)
        ASSERT_EQ(Lan(*e)->ScanStart(0), 1);
    // Broadcast answers come at once; give the sweep time to pass too.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Names(e1) == std::vector<std::string>{"beta"} &&
                Names(e2) == std::vector<std::string>{"alpha"};
        },
        std::chrono::seconds(30)))
        << Names(e1).size() << " " << Names(e2).size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(Names(e1), std::vector<std::string>{"beta"});
    EXPECT_EQ(Names(e2), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(Names(e3).empty());
    EXPECT_EQ(Lan(e1)->ScanHasResult("beta"), 1);
    EXPECT_EQ(Lan(e1)->ScanHasResult("gamma"), 0);

    // a1 connects to a2 at the address the scan found: through the LAN.
    QVNetAddr beta = Found(e1)[0].addr;
    int toB = -1;
    e1.ns.Run([&] {
        QVNetAddr to = beta;
        toB = e1.stack.Socket().Add(&to, 0, 2, 1);
    });
    ASSERT_GE(toB, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return e1.IsConnected(static_cast<uint32_t>(toB)) && e2.Added() == 1; },
                  std::chrono::seconds(60)));
    QVSockProcPeerView view{};
    ASSERT_EQ(e1.stack.Manager().PeerView(e1.stack.Manager().PeerFind(&beta), &view), 1);
    EXPECT_EQ(view.lan, 1u);
    uint32_t through = 0;
    EXPECT_EQ(e1.stack.Lan().GetPeerInfo(&beta, &through, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(through, QV_THROUGH_LAN);
    EXPECT_EQ(Lan(e1)->IsAddrLan(&beta), 1);

    Bytes bulk(256 * 1024);
    std::mt19937 rng(3);
    for (uint8_t& b : bulk)
        b = static_cast<uint8_t>(rng());
    uint32_t smallSent = 0;
    EXPECT_TRUE(Transfer(e1.stack.Socket(), static_cast<uint32_t>(toB), bulk, reader,
                         std::chrono::seconds(120), &smallSent));
    for (Engine* e : all)
        e->ns.Run([&] { e->stack.Socket().Clean(); });
    EXPECT_EQ(reader.Finish(), Sha256(bulk));
    EXPECT_EQ(reader.Smalls(), smallSent);
    EXPECT_EQ(reader.Faults(), 0u);
}

} // namespace
