// Engines on one lab LAN (a1, a2, a3 behind r1), real qvhost programs:
// - without a login server they announce themselves on the LAN with a
//   label (alice and bob "team", carol "other"); a scan finds exactly the
//   peers of the same label; alice and bob exchange Data messages and a
//   file over the LAN path.
// - alice and bob set each other's LAN address while every packet between
//   them is lost for longer than a socket keeps trying: the static peers'
//   sockets dial again by themselves and connect once the LAN carries
//   packets.
// - logged into a login server, a LAN peer's announced name is confirmed
//   by the server before it is trusted: carol announcing herself as "bob"
//   is not taken for bob, the real bob is.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "QVE2EPair.h"

namespace {

using namespace e2e;

// Announces the page on the LAN under its own name (its self peer object's)
// with a label; the requests go to the server's peer object, which every
// page has (the self object has no peer entry to take them).
bool Announce(Page& page, const std::string& label)
{
    return Request(page,
                   "ObjectRequest server 2 lan (Item){1}(Value){(Enable){1}(Label){" + label + "}}",
                   30000);
}

// A scan: the reply's text, "" when none came.
std::string Scan(Page& page, uint32_t seconds)
{
    const size_t seen = page.Count();
    page.Send("ObjectRequest server 42 scan (Timeout){" + std::to_string(seconds) + "}");
    Line line;
    if (!page.Await(std::regex("^OnReply object=server error=0 .*param=scan$"),
                    seconds * 1000 + 30000, &line, seen))
        return "";
    return line.text;
}

// The address a scan reply gives for name, "" when it has none.
std::string LanAddr(const std::string& scan, const std::string& name)
{
    std::smatch m;
    if (!std::regex_search(scan, m,
                           std::regex("\\(" + name + "\\)\\{\\(Addr\\)\\{([0-9.:]+)\\}\\}")))
        return "";
    return m[1].str();
}

TEST(E2ELan, ScanWithLabelsThenMessagesAndAFileWithoutServer)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab({"--nat1", "portrestricted", "--nat2", "portrestricted", "--hosts", "3"});
    ASSERT_TRUE(lab.IsUp());
    Page alice(lab, "a1", "alice"), bob(lab, "a2", "bob"), carol(lab, "a3", "carol");
    ASSERT_TRUE(alice.Start("10.0.1.11:6001", kClasses, ""));
    ASSERT_TRUE(bob.Start("10.0.1.12:6002", kClasses, ""));
    ASSERT_TRUE(carol.Start("10.0.1.13:6003", kClasses, ""));
    for (Page* p : {&alice, &bob, &carol})
        p->Send("ObjectAdd " + p->Name() + " QV_CLASS_Peer - 1");
    ASSERT_TRUE(Announce(alice, "team")) << alice.Tail();
    ASSERT_TRUE(Announce(bob, "team")) << bob.Tail();
    ASSERT_TRUE(Announce(carol, "other")) << carol.Tail();

    const auto start = Clock::now();
    const std::string seen = Scan(alice, 3);
    const double scanSeconds = Seconds(start, Clock::now());
    EXPECT_NE(LanAddr(seen, "bob"), "") << seen << alice.Tail();
    EXPECT_EQ(LanAddr(seen, "carol"), "") << seen;
    const std::string carolSees = Scan(carol, 3);
    EXPECT_NE(carolSees, "") << carol.Tail();
    EXPECT_EQ(LanAddr(carolSees, "alice"), "") << carolSees;
    EXPECT_EQ(LanAddr(carolSees, "bob"), "") << carolSees;
    const std::string bobSees = Scan(bob, 3);
    ASSERT_NE(LanAddr(bobSees, "alice"), "") << bobSees << bob.Tail();

    // alice and bob add each other as static peers (flag 4: no server to
    // ask) at the LAN address the scan gave.
    alice.Send("ObjectAdd bob QV_CLASS_Peer - 4");
    alice.Send("ObjectRequest bob 37 addr (Addr){" + LanAddr(seen, "bob") + "}(Proxy){}");
    bob.Send("ObjectAdd alice QV_CLASS_Peer - 4");
    bob.Send("ObjectRequest alice 37 addr (Addr){" + LanAddr(bobSees, "alice") + "}(Proxy){}");
    for (auto [self, other] : {std::pair<Page*, Page*>{&alice, &bob}, {&bob, &alice}}) {
        self->Send("ObjectAdd chat QV_CLASS_Data " + other->Name());
        self->Send("ObjectAdd box QV_CLASS_File " + other->Name());
    }
    ASSERT_TRUE(Message(alice, bob, "hello-bob-on-the-lan"));
    ASSERT_TRUE(Message(bob, alice, "hello-alice-on-the-lan"));
    const int path = PathTo(alice, "bob");
    double fileSeconds = 0;
    ASSERT_TRUE(SendFile(alice, bob, 1024 * 1024, "lan.bin", &fileSeconds));
    char line[200];
    snprintf(line, sizeof(line), "LAN without server: scan %.1f s, path %s, 1 MiB file %.1f s",
             scanSeconds, PathName(uint32_t(path)).c_str(), fileSeconds);
    Report(line);
    for (Page* p : {&alice, &bob, &carol})
        EXPECT_TRUE(Finish(*p));
}

// Polls request 41 (check 1: status 3, the peer object synced with the
// peer) on page's peer object of other until it answers 0; the check sends
// nothing to the peer.
bool AwaitSynced(Page& page, const std::string& other, uint32_t ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    const std::regex result("^ObjectRequest = (-?[0-9]+)$");
    while (Clock::now() < end) {
        const size_t seen = page.Count();
        page.Send("ObjectRequest " + other + " 41 check (Check){1}(Value){3}(Option){}");
        Line got;
        if (!page.Await(result, 30000, &got, seen))
            return false;
        if (got.text == "ObjectRequest = 0")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

// alice and bob set each other's LAN address while every packet between
// them is lost, longer than a socket keeps trying (its common-try limit):
// the first round of handshakes of both goes unanswered, as when it is
// lost under load or crossed with the other side's dial. With nothing sent
// on them, they still connect once the LAN carries packets again: a static
// peer's socket that gave up dials again.
TEST(E2ELan, StaticPeersWhoseFirstRoundIsLostConnectLater)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab({"--nat1", "portrestricted", "--nat2", "portrestricted", "--hosts", "2"});
    ASSERT_TRUE(lab.IsUp());
    Page alice(lab, "a1", "alice"), bob(lab, "a2", "bob");
    ASSERT_TRUE(alice.Start("10.0.1.11:6001", kClasses, ""));
    ASSERT_TRUE(bob.Start("10.0.1.12:6002", kClasses, ""));
    for (Page* p : {&alice, &bob})
        p->Send("ObjectAdd " + p->Name() + " QV_CLASS_Peer - 1");
    ASSERT_TRUE(Announce(alice, "team")) << alice.Tail();
    ASSERT_TRUE(Announce(bob, "team")) << bob.Tail();
    const std::string aliceSees = Scan(alice, 3), bobSees = Scan(bob, 3);
    ASSERT_NE(LanAddr(aliceSees, "bob"), "") << aliceSees << alice.Tail();
    ASSERT_NE(LanAddr(bobSees, "alice"), "") << bobSees << bob.Tail();

    // Everything in and out of alice's host is lost (nft cannot take 100 %)
    // for 40 s; a socket gives up after 28 s. Nothing is sent on the peers
    // meanwhile or after: whatever is sent dials again by itself.
    ASSERT_EQ(lab.Command("impair", {"a1", "loss=99.99"}), 0);
    const auto lossEnd = Clock::now() + std::chrono::seconds(40);
    alice.Send("ObjectAdd bob QV_CLASS_Peer - 4");
    alice.Send("ObjectRequest bob 37 addr (Addr){" + LanAddr(aliceSees, "bob") + "}(Proxy){}");
    bob.Send("ObjectAdd alice QV_CLASS_Peer - 4");
    bob.Send("ObjectRequest alice 37 addr (Addr){" + LanAddr(bobSees, "alice") + "}(Proxy){}");
    for (auto [self, other] : {std::pair<Page*, Page*>{&alice, &bob}, {&bob, &alice}})
        self->Send("ObjectAdd chat QV_CLASS_Data " + other->Name());
    std::this_thread::sleep_until(lossEnd);
    ASSERT_EQ(lab.Command("impair", {"a1", "clear"}), 0);
    // Both gave up (event 1, request 34, error 11) and dial again: each sees
    // the other's peer object synced (request 41, status 3) within a round.
    for (auto [self, other] : {std::pair<Page*, Page*>{&alice, &bob}, {&bob, &alice}}) {
        EXPECT_TRUE(self->Has(std::regex("^OnExtRequest object=" + other->Name() +
                                         " method=1 data=\\(Meth\\)\\{34\\}\\(Error\\)\\{11\\}")))
            << self->Tail();
        ASSERT_TRUE(AwaitSynced(*self, other->Name(), 60000)) << self->Tail();
    }
    const double syncedAfter = Seconds(lossEnd, Clock::now());
    ASSERT_TRUE(Message(alice, bob, "after-the-lost-round"));
    ASSERT_TRUE(Message(bob, alice, "and-back"));
    char line[160];
    snprintf(line, sizeof(line),
             "LAN, both static peers' first round lost for 40 s: synced %.1f s after the loss",
             syncedAfter);
    Report(line);
    for (Page* p : {&alice, &bob})
        EXPECT_TRUE(Finish(*p));
}

// Logged in, a name announced on the LAN is not taken on trust: carol, on
// alice's LAN and not logged in, calls herself "bob" and connects to alice
// over the LAN; alice's messages to bob still reach the real bob (behind the
// other router, confirmed by the server) and never carol, and what carol
// sends is not shown to alice as coming from bob.
TEST(E2ELan, LoggedInAnAnnouncedNameIsConfirmedByTheServer)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    QVLab lab({"--nat1", "portrestricted", "--nat2", "portrestricted", "--hosts", "2"});
    ASSERT_TRUE(lab.IsUp());
    const std::string passA = NewPassword(), passB = NewPassword();
    LoginServer server(lab);
    ASSERT_TRUE(server.AddUsers({{"alice", passA}, {"bob", passB}}));
    ASSERT_TRUE(server.Start()) << server.Tail();
    Relay relay(lab);
    ASSERT_TRUE(relay.Start()) << relay.Tail();
    Page alice(lab, "a1", "alice"), bob(lab, "b1", "bob"), carol(lab, "a2", "bob", "carol");
    ASSERT_TRUE(alice.Start("10.0.1.11:6001", kClasses));
    ASSERT_TRUE(bob.Start("10.0.2.11:6002", kClasses));
    ASSERT_TRUE(carol.Start("10.0.1.12:6003", kClasses));
    ASSERT_TRUE(LogIn(alice, passA));
    ASSERT_TRUE(LogIn(bob, passB));
    carol.Send("ObjectAdd bob QV_CLASS_Peer - 1");
    ASSERT_TRUE(Announce(alice, "")) << alice.Tail();
    ASSERT_TRUE(Announce(carol, "")) << carol.Tail();

    // carol finds alice on the LAN and talks to her as "bob".
    const std::string carolSees = Scan(carol, 3);
    ASSERT_NE(LanAddr(carolSees, "alice"), "") << carolSees << carol.Tail();
    carol.Send("ObjectAdd alice QV_CLASS_Peer - 4");
    carol.Send("ObjectRequest alice 37 addr (Addr){" + LanAddr(carolSees, "alice") + "}(Proxy){}");
    carol.Send("ObjectAdd chat QV_CLASS_Data alice");
    carol.Send("ObjectRequest chat 32 msg i-am-bob");

    Befriend(alice, bob);
    ASSERT_TRUE(Message(alice, bob, "for-the-real-bob"));
    ASSERT_TRUE(Message(bob, alice, "the-real-bob"));
    // A few more seconds for anything carol could still get or give.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_FALSE(carol.Has(std::regex("data=for-the-real-bob"))) << carol.Tail();
    EXPECT_FALSE(alice.Has(std::regex("data=i-am-bob"))) << alice.Tail();
    const int path = PathTo(alice, "bob");
    char line[160];
    snprintf(line, sizeof(line),
             "LAN with server: an impostor announcing \"bob\" on alice's LAN was not trusted; "
             "alice reached the real bob by %s",
             PathName(uint32_t(path)).c_str());
    Report(line);
    for (Page* p : {&alice, &bob, &carol})
        EXPECT_TRUE(Finish(*p));
    EXPECT_EQ(server.Stop(), 0) << server.Tail();
    EXPECT_EQ(relay.Stop(), 0) << relay.Tail();
}

} // namespace
