// The LAN discovery driver in a network namespace of its own (root): lo and
// a card d0 with 10.77.0.1/24 and the default route (one end of a veth pair
// whose other end d1 has no address), so broadcasts,
// subnet broadcasts and the unicast sweep stay inside and come back to the
// drivers on 7654-7656. Three drivers behind hand-run fake managers; their
// clock is TimerProc, called here.
#include "CQVSocketLAN.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QVFakeSockProc.h"
#include "qvOsSocket.h"

namespace {

// Runs body on a thread of its own inside a fresh network namespace, which
// goes with the thread. With bNeighbours the other addresses of the /24 get
// fixed link addresses, so that datagrams to them leave at once instead of
// waiting for address resolution. False (with why) when no namespace can be
// made here.
bool InNewNetns(const std::function<void()>& body, std::string* why, bool bNeighbours = true)
{
    bool ok = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            *why = std::string("no network namespace: ") + strerror(errno);
            return;
        }
        const std::string ns = "/proc/" + std::to_string(getpid()) + "/task/" +
            std::to_string(syscall(SYS_gettid)) + "/ns/net";
        const char* tmp = getenv("TMPDIR");
        const std::string batch = std::string(tmp && *tmp ? tmp : "/tmp") + "/lan_" +
            std::to_string(syscall(SYS_gettid)) + ".ip";
        {
            FILE* f = fopen(batch.c_str(), "w");
            if (f == nullptr) {
                *why = "cannot write " + batch;
                return;
            }
            fprintf(f,
                    "link set lo up\nlink add d0 type veth peer name d1\n"
                    "addr add 10.77.0.1/24 dev d0\nlink set d1 up\nlink set d0 up\n"
                    "route add default dev d0\n");
            for (int h = 2; bNeighbours && h < 255; ++h)
                fprintf(f, "neigh add 10.77.0.%d lladdr 02:00:00:00:00:01 dev d0 nud permanent\n",
                        h);
            fclose(f);
        }
        const std::string line = "nsenter --net=" + ns + " ip -batch " + batch + " >/dev/null 2>&1";
        const int rc = system(line.c_str());
        unlink(batch.c_str());
        if (rc != 0) {
            *why = "cannot set the namespace up with ip";
            return;
        }
        ok = true;
        body();
    });
    t.join();
    return ok;
}

#define RUN_IN_NETNS(...)                                                                          \
    do {                                                                                           \
        std::string why;                                                                           \
        if (!InNewNetns(__VA_ARGS__, &why))                                                        \
            GTEST_SKIP() << why;                                                                   \
    } while (0)

QVNetAddr Addr(uint8_t last, uint16_t port)
{
    QVNetAddr a{};
    a.ip[12] = 10;
    a.ip[13] = 77;
    a.ip[14] = 0;
    a.ip[15] = last;
    a.port = port;
    return a;
}

struct Lan {
    QVFakeSockProc proc;
    CQVSocketLAN drv;
    IQVSocketLANPriv* priv = nullptr;
    explicit Lan(uint32_t uServer = 0)
    {
        proc.SetDriver(QV_ADDRTYPE_LAN, &drv);
        const uint32_t params[QV_DRIV_PARAM_COUNT] = {uServer, 16, 0, 0};
        EXPECT_EQ(drv.Initialize(0, &proc, params), 1);
        priv = static_cast<IQVSocketLANPriv*>(drv.GetPriv(0));
    }
    ~Lan() { drv.Clean(); }
    std::vector<std::string> Names()
    {
        QVLanScanItem items[16];
        const uint32_t n = priv->ScanGet(items, 16);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < n; ++i)
            out.emplace_back(items[i].name);
        return out;
    }
};

// Pumps every driver until nothing happens for a while (bounded).
void Settle(const std::vector<Lan*>& lans)
{
    int quiet = 0;
    for (int i = 0; i < 2000 && quiet < 5; ++i) {
        int calls = 0;
        for (Lan* l : lans)
            calls += l->proc.Pump(2);
        quiet = calls == 0 ? quiet + 1 : 0;
    }
}

TEST(SocketLAN, ScanLabelsTableAndDelivery)
{
    RUN_IN_NETNS([] {
        Lan a;
        Lan b;
        Lan c;
        ASSERT_EQ(a.priv->Enable(1, 0, "alpha", "x"), 1);
        ASSERT_EQ(b.priv->Enable(1, 0, "beta", "y"), 1);
        ASSERT_EQ(c.priv->Enable(1, 0, "gamma", ""), 1);
        EXPECT_EQ(a.drv.BoundPort(), 7654);
        EXPECT_EQ(b.drv.BoundPort(), 7655);
        EXPECT_EQ(c.drv.BoundPort(), 7656);
        const std::vector<Lan*> all = {&a, &b, &c};
        Settle(all);

        // A's label "x": beta ("y") stays silent, gamma (no label) answers;
        // A's own broadcast is dropped.
        ASSERT_EQ(a.priv->ScanStart(0), 1);
        Settle(all);
        EXPECT_EQ(a.Names(), std::vector<std::string>{"gamma"});
        QVLanScanItem item{};
        ASSERT_EQ(a.priv->ScanGet(&item, 1), 1u);
        const QVNetAddr gamma = Addr(1, 7656);
        EXPECT_TRUE(qvAddrEqual(&item.addr, &gamma));
        // 3 broadcasts, 3 subnet broadcasts and 762 sweep datagrams for the
        // one local address (loopback is no LAN).
        EXPECT_EQ(a.drv.ScanSends(), 3u + 3u + 762u);

        // No label on C's side: everyone answers.
        ASSERT_EQ(c.priv->ScanStart(0), 1);
        Settle(all);
        auto names = c.Names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
        ASSERT_EQ(b.priv->ScanStart(0), 1);
        Settle(all);
        EXPECT_EQ(b.Names(), std::vector<std::string>{"gamma"});

        // A transport packet goes through the LAN socket and arrives as
        // address type 16 with its source.
        EXPECT_EQ(a.priv->IsAddrLan(&gamma), 1);
        const QVNetAddr beta = Addr(1, 7655);
        EXPECT_EQ(a.priv->IsAddrLan(&beta), 0);
        uint8_t pkt[8] = {0, 0x11, 0, 0, 1, 2, 3, 4};
        QVDrivBuf buf{pkt, 0, sizeof(pkt), sizeof(pkt), 0};
        EXPECT_EQ(a.drv.Send(&gamma, &buf, nullptr, 0), 8);
        ASSERT_TRUE(c.proc.PumpUntil([&] { return c.proc.Count("data") == 1; }));
        const auto ev = c.proc.Events().back();
        EXPECT_EQ(ev.type, QV_ADDRTYPE_LAN);
        const QVNetAddr alpha = Addr(1, 7654);
        EXPECT_TRUE(qvAddrEqual(&ev.addr, &alpha));
        EXPECT_EQ(ev.bytes, std::vector<uint8_t>(pkt, pkt + 8));
        uint32_t through = 0;
        EXPECT_EQ(a.drv.GetPeerInfo(nullptr, &through, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(through, QV_THROUGH_LAN);

        // A second Enable changes neither name nor label.
        EXPECT_EQ(a.priv->Enable(1, 0, "other", ""), 1);
        ASSERT_EQ(b.priv->ScanStart(0), 1); // "y": A must still stay silent
        Settle(all);
        EXPECT_EQ(b.Names(), std::vector<std::string>{"gamma"});
        ASSERT_EQ(c.priv->ScanStart(0), 1);
        Settle(all);
        names = c.Names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));

        // Short and malformed datagrams change nothing.
        const int raw = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7654);
        to.sin_addr.s_addr = htonl(0x0A4D0001);
        const uint8_t shortOne[3] = {0, 1, 0};
        const uint8_t badScan[8] = {0, 0x80, 0, 0, 0, 0, 0, 99};
        qvOsSocketSendTo(raw, shortOne, sizeof(shortOne), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to));
        qvOsSocketSendTo(raw, badScan, sizeof(badScan), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to));
        Settle(all);
        EXPECT_EQ(a.proc.Count("data"), 0u);
        pollfd p{raw, POLLIN, 0};
        EXPECT_EQ(qvOsPoll(&p, 1, 50), 0); // no answer to the malformed request
        qvOsSocketClose(raw);
    });
}

TEST(SocketLAN, ResultAgeStaleRemovalAndAgeLimit)
{
    RUN_IN_NETNS([] {
        Lan a;
        Lan c;
        ASSERT_EQ(a.priv->Enable(1, 0, "alpha", ""), 1);
        ASSERT_EQ(c.priv->Enable(1, 0, "gamma", ""), 1);
        const std::vector<Lan*> all = {&a, &c};
        Settle(all);
        ASSERT_EQ(a.priv->ScanStart(0), 1);
        Settle(all);
        ASSERT_EQ(a.Names(), std::vector<std::string>{"gamma"});
        ASSERT_EQ(c.priv->Enable(0, 0, nullptr, nullptr), 1); // gamma goes quiet

        // Heard at second 0: reported up to 175 seconds later.
        for (int i = 0; i < 170; ++i)
            a.drv.TimerProc(0);
        EXPECT_EQ(a.priv->ScanHasResult("gamma"), 1);
        for (int i = 0; i < 6; ++i)
            a.drv.TimerProc(0);
        EXPECT_EQ(a.priv->ScanHasResult("gamma"), 0);
        EXPECT_EQ(a.priv->ScanGet(nullptr, 0), 1u); // still in the table
        EXPECT_EQ(a.priv->ScanHasResult(nullptr), 0);

        // Sending to a peer that stopped answering: gone once the last send
        // is more than 180 seconds after the last receive.
        const QVNetAddr gamma = Addr(1, 7655);
        uint8_t pkt[4] = {0, 0x11, 0, 0};
        QVDrivBuf buf{pkt, 0, 4, 4, 0};
        a.drv.Send(&gamma, &buf, nullptr, 0); // second 176
        a.drv.TimerProc(0);
        EXPECT_EQ(a.priv->ScanGet(nullptr, 0), 1u);
        for (int i = 0; i < 4; ++i)
            a.drv.TimerProc(0);
        a.drv.Send(&gamma, &buf, nullptr, 0); // second 181
        a.drv.TimerProc(0);
        EXPECT_EQ(a.priv->ScanGet(nullptr, 0), 0u);

        // Age limit: ScanStart(30) drops peers neither heard from nor sent
        // to for more than 30 seconds.
        ASSERT_EQ(c.priv->Enable(1, 0, "gamma", ""), 1);
        ASSERT_EQ(a.priv->ScanStart(0), 1);
        Settle(all);
        ASSERT_EQ(a.Names(), std::vector<std::string>{"gamma"});
        ASSERT_EQ(c.priv->Enable(0, 0, nullptr, nullptr), 1);
        for (int i = 0; i < 20; ++i)
            a.drv.TimerProc(0);
        a.drv.Send(&gamma, &buf, nullptr, 0);
        for (int i = 0; i < 11; ++i)
            a.drv.TimerProc(0);
        ASSERT_EQ(a.priv->ScanStart(30), 1);
        Settle(all);
        EXPECT_EQ(a.priv->ScanGet(nullptr, 0), 1u); // sent to 11 seconds ago
        for (int i = 0; i < 20; ++i)
            a.drv.TimerProc(0);
        ASSERT_EQ(a.priv->ScanStart(30), 1);
        Settle(all);
        EXPECT_EQ(a.priv->ScanGet(nullptr, 0), 0u);
    });
}

TEST(SocketLAN, SendErrorsReopenTheSocketBeforeTheNextScan)
{
    RUN_IN_NETNS([] {
        Lan a;
        ASSERT_EQ(a.priv->Enable(1, 0, "alpha", ""), 1);
        a.proc.Pump();
        // Port 0 is refused by the system: a counted error each time.
        const QVNetAddr bad = Addr(2, 0);
        uint8_t pkt[4] = {0, 0x11, 0, 0};
        QVDrivBuf buf{pkt, 0, 4, 4, 0};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(a.drv.Send(&bad, &buf, nullptr, 0), -1);
        EXPECT_FALSE(a.drv.SendFailed());
        a.drv.Send(&bad, &buf, nullptr, 0);
        EXPECT_TRUE(a.drv.SendFailed());
        // The scan asks the manager to reopen first (target 6, msg 128).
        a.proc.ClearEvents();
        ASSERT_EQ(a.priv->ScanStart(7), 1);
        a.proc.Pump();
        const auto ev = a.proc.Events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].what, "post6");
        EXPECT_EQ(ev[0].type, QV_LOOP_TARGET_MANAGER);
        EXPECT_EQ(ev[0].value, QV_LOOP_LAN_RESCAN);
        EXPECT_EQ(ev[0].addr.port, 7); // the age limit
        ASSERT_EQ(a.priv->ReEnable(), 1);
        EXPECT_FALSE(a.drv.SendFailed());
        EXPECT_EQ(a.drv.BoundPort(), 7654);
        ASSERT_EQ(a.priv->ScanStart(7), 1);
        Settle({&a});
        EXPECT_EQ(a.drv.ScanSends(), 768u);
    });
}

TEST(SocketLAN, SweepToUnresolvedAddressesLeavesRoomForAnswers)
{
    // No neighbour entries: every sweep datagram to an absent host waits
    // for address resolution, charged to the socket's send buffer.
    std::string why;
    const bool ran = InNewNetns(
        [] {
            Lan a;
            Lan c;
            ASSERT_EQ(a.priv->Enable(1, 0, "alpha", ""), 1);
            ASSERT_EQ(c.priv->Enable(1, 0, "gamma", ""), 1);
            Settle({&a, &c});
            ASSERT_EQ(a.priv->ScanStart(0), 1);
            Settle({&a, &c});
            // The answers got through although the sweep is still running.
            EXPECT_EQ(a.Names(), std::vector<std::string>{"gamma"});
            ASSERT_EQ(c.priv->ScanStart(0), 1);
            Settle({&a, &c});
            EXPECT_EQ(c.Names(), std::vector<std::string>{"alpha"});
            const uint32_t paused = a.drv.ScanSends();
            EXPECT_LT(paused, 768u);
            // Resolution gives up after about 3 s; the timer resumes the sweep.
            for (int i = 0; i < 20 && a.drv.ScanSends() == paused; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                a.drv.TimerProc(0);
                Settle({&a, &c});
            }
            EXPECT_GT(a.drv.ScanSends(), paused);
        },
        &why, false);
    if (!ran)
        GTEST_SKIP() << why;
}

TEST(SocketLAN, IPv6ScanSendsOnlyTheMulticastRequests)
{
    RUN_IN_NETNS([] {
        Lan a;
        ASSERT_EQ(a.priv->Enable(1, 1, "alpha", ""), 1);
        ASSERT_EQ(a.priv->ScanStart(0), 1);
        Settle({&a});
        EXPECT_EQ(a.drv.ScanSends(), 3u);
    });
}

TEST(SocketLAN, RefusalsAndPorts)
{
    RUN_IN_NETNS([] {
        Lan server(1);
        EXPECT_EQ(server.priv->Enable(1, 0, "s", ""), 0);
        EXPECT_EQ(server.priv->ScanStart(0), 0);
        Lan l[4];
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(l[i].priv->Enable(1, 0, "n", ""), 1);
        EXPECT_EQ(l[3].priv->Enable(1, 0, "n", ""), 0); // all three ports taken
        EXPECT_EQ(l[3].priv->ScanStart(0), 0);
        EXPECT_EQ(l[3].priv->ReEnable(), 1); // disabled: nothing to do
        EXPECT_EQ(l[3].drv.Enable(QV_ADDRTYPE_LAN, 1), 1);
        EXPECT_EQ(l[3].drv.IsEnable(), 0u);
        EXPECT_EQ(l[3].drv.Enable(QV_ADDRTYPE_UDP6, 1), 0);
        // Disabling through the driver interface closes the socket.
        EXPECT_EQ(l[0].drv.Enable(QV_ADDRTYPE_LAN, 0), 1);
        EXPECT_EQ(l[0].drv.IsEnable(), 0u);
        EXPECT_EQ(l[3].priv->Enable(1, 0, "n", ""), 1);
        EXPECT_EQ(l[3].drv.BoundPort(), 7654);
    });
}

} // namespace
