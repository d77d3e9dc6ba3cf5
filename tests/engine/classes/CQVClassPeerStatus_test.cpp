// Peer status and address resolution through the node on a fake socket
// layer: status requests and replies byte for byte, the status waiter on
// the hand-driven clock, agent links, the address request, pending name
// resolutions (a name lookup that never leaves the process), the server's
// resolve requests, lost sockets, peer information and the NAT64 switch.
#include <algorithm>
#include <cstdlib>

#include "CQVLog.h"
#include "QVPeerClient.h"
#include "QVTestFiles.h"
#include "qvResolve.h"
#include "qvUtil.h"

namespace {

using namespace qvpeer;
using PeerStatus = QVPeerClientTest;

TEST_F(PeerStatus, StatusRequestAndReplyGiveThePeerItsAddress)
{
    StartClient();
    uint32_t bobEntry = 0;
    uint32_t bob = AddPeer("bob", 0, &bobEntry);
    auto sent = SvrSent(QV_PMSG_STATUS);
    ASSERT_EQ(sent.size(), 1u);
    Bytes expected(16, 0);
    Append(expected, "bob");
    EXPECT_EQ(sent[0].data, expected);
    EXPECT_EQ(sent[0].object, kSvrSelf);
    EXPECT_EQ(sent[0].prio, 0u);
    EXPECT_NE(sent[0].param, 0u);
    EXPECT_EQ(peer.Entry(bobEntry)->statusWaiter, sent[0].param);

    QVNetAddr at = qvTestAddr4(198, 51, 100, 7, 4000);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(7, at, "10.1.2.3:5000"), sent[0].param);
    const CQVClassPeer::PeerEntry* e = peer.Entry(bobEntry);
    EXPECT_EQ(e->status, QV_PEER_AUTH);
    EXPECT_EQ(e->type, 7u);
    EXPECT_EQ(e->statusWaiter, 0u);
    EXPECT_TRUE(qvAddrEqual(&e->addr, &at));
    int sock = socket.SockAt(at);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(e->sock, static_cast<uint32_t>(sock));
    EXPECT_EQ(socket.socks[sock].cmnParam, bobEntry << 16);
    QVNetAddr priv = qvTestAddr4(10, 1, 2, 3, 5000);
    EXPECT_TRUE(qvAddrEqual(&socket.socks[sock].peerAddr, &priv));
    EXPECT_TRUE(EventsOn(bob, QV_PEV_ERROR).empty());
}

// Replies the client cannot use take the peer offline with event 1 (34,
// code); codes 11, 12 and 14 mean the request failed and change nothing.
TEST_F(PeerStatus, UnusableRepliesTakeThePeerOffline)
{
    StartClient();
    QVNetAddr at = qvTestAddr4(198, 51, 100, 8, 4000);
    Bytes shortReply = StatusReply(1, at, "");
    shortReply.resize(36);
    Bytes badProxy = StatusReply(1, at, "");
    PutU32(&badProxy[36], 200); // the string claims more than is there
    auto code = [](uint32_t v) {
        Bytes b(4);
        PutU32(b.data(), v);
        return b;
    };
    const struct {
        const char* name;
        Bytes bytes;
        uint32_t secondId;
        const char* event; // null: no event
    } cases[] = {
        {"p36", shortReply, 0, "(Meth){34}(Error){2}"},
        {"pempty", StatusReply(1, QVNetAddr{}, ""), 0, "(Meth){34}(Error){2}"},
        {"pproxy", badProxy, 0, "(Meth){34}(Error){2}"},
        {"perr5", code(5), 1, "(Meth){34}(Error){5}"},
        {"perr11", code(11), 1, nullptr},
        {"perr12", code(12), 1, nullptr},
        {"perr14", code(14), 1, nullptr},
    };
    for (const auto& c : cases) {
        uint32_t entry = 0;
        uint32_t object = AddPeer(c.name, 0, &entry);
        FromServer(QV_PMSG_STATUSREPLY, c.bytes, LastStatusParam(), c.secondId);
        auto events = EventsOn(object, QV_PEV_ERROR);
        const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
        EXPECT_EQ(e->status, QV_PEER_CREATED) << c.name;
        EXPECT_EQ(e->sock, CQVClassPeer::kNone) << c.name;
        if (c.event) {
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0], c.event) << c.name;
            EXPECT_EQ(e->agentObject, 1u) << c.name; // offline reported
        } else {
            EXPECT_TRUE(events.empty()) << c.name;
            EXPECT_EQ(e->agentObject, 0u) << c.name;
        }
    }
}

// A peer the server reports offline, long after its last sign of life,
// stays a created peer with its offline mark for the idle time (17 s)
// before the idle check deletes it, so that the script can see the
// offline state; it used to be deleted at the next pass of the check.
TEST_F(PeerStatus, PeerReportedOfflineStaysForTheIdleTime)
{
    StartClient();
    peer.SetLoginWanted(1);
    uint32_t bobEntry = 0;
    const uint32_t bob = AddPeer("bob", 0, &bobEntry);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, qvTestAddr4(198, 51, 100, 9, 4000), ""),
               LastStatusParam());
    ASSERT_EQ(peer.Entry(bobEntry)->status, QV_PEER_AUTH);
    Seconds(60); // bob is silent; its socket gives up, the server ends it
    socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 1, bobEntry << 16);
    Serve();
    Bytes gone(4);
    PutU32(gone.data(), 18);
    FromServer(QV_PMSG_STATUSREPLY, gone, LastStatusParam(), 1);
    ASSERT_EQ(EventsOn(bob, QV_PEV_ERROR), std::vector<std::string>{"(Meth){34}(Error){18}"});
    const uint32_t offlineAt = peer.Now();
    UntilNow(offlineAt + 17);
    ASSERT_EQ(node->ObjectGetHandle("bob"), bob);
    EXPECT_EQ(peer.Entry(bobEntry)->status, QV_PEER_CREATED);
    EXPECT_EQ(peer.Entry(bobEntry)->agentObject, 1u); // offline reported
    UntilNow(offlineAt + 21);                         // idle for more than 17 s in a third second
    EXPECT_EQ(node->ObjectGetHandle("bob"), 0u);
}

TEST_F(PeerStatus, WaiterResendsAndLateReplyIsDropped)
{
    std::string dir = qvTestTempDir("pslog");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "ps", 0, 0), 1);
    StartClient();
    uint32_t bobEntry = 0;
    AddPeer("bob", 0, &bobEntry);
    uint32_t first = LastStatusParam();
    Seconds(4);
    EXPECT_EQ(SvrSent(QV_PMSG_STATUS).size(), 1u);
    Seconds(2);
    auto sent = SvrSent(QV_PMSG_STATUS);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].param, first);
    EXPECT_EQ(sent[1].data, sent[0].data);

    QVNetAddr at = qvTestAddr4(198, 51, 100, 9, 4000);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, at, ""), first);
    EXPECT_EQ(peer.Entry(bobEntry)->status, QV_PEER_CREATED);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, at, ""), sent[1].param);
    EXPECT_EQ(peer.Entry(bobEntry)->status, QV_PEER_AUTH);

    std::string log = qvTestReadLogs(dir);
    EXPECT_NE(log.find("CQVClassPeer::RecvStatusReply: Has timeout. uPrivID=" +
                       std::to_string(svrEntry) + ", uParam=" + std::to_string(first)),
              std::string::npos);
    CQVLog::Instance().Close();
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// A reply naming an agent links the peer through it; a new agent takes the
// reply's address, a known one keeps its own.
TEST_F(PeerStatus, AgentStringLinksThePeerThroughAnother)
{
    StartClient();
    uint32_t bobEntry = 0, carolEntry = 0;
    AddPeer("bob", 0, &bobEntry);
    QVNetAddr relayAt = qvTestAddr4(198, 51, 100, 20, 4000);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, relayAt, "", "relay"), LastStatusParam());
    uint32_t relay = node->ObjectGetHandle("relay");
    ASSERT_NE(relay, 0u);
    const CQVClassPeer::PeerEntry* r = peer.Entry(EntryOf(relay));
    EXPECT_EQ(r->status, QV_PEER_AUTH);
    EXPECT_TRUE(qvAddrEqual(&r->addr, &relayAt));
    EXPECT_EQ(r->flags & QV_PEERF_BYCLASS, QV_PEERF_BYCLASS);
    const CQVClassPeer::PeerEntry* b = peer.Entry(bobEntry);
    EXPECT_EQ(b->flags & QV_PEERF_THROUGH, QV_PEERF_THROUGH);
    EXPECT_EQ(b->agentObject, relay);
    EXPECT_EQ(b->status, QV_PEER_AUTH);
    EXPECT_EQ(b->sock, CQVClassPeer::kNone);

    // Once the agent is synced, a peer linked through it is reported to
    // the agent's node at once.
    Bytes answer = SyncReport(0x90001, "relay", "", 1, 0x77, proc()->GetTickTime());
    Deliver(EntryOf(relay), QV_PMSG_SYNCUPDATE, answer.data(),
            static_cast<uint32_t>(answer.size()));
    ASSERT_EQ(r->status, QV_PEER_SYNCED);
    uint32_t carol = AddPeer("carol", 0, &carolEntry);
    FromServer(QV_PMSG_STATUSREPLY,
               StatusReply(1, qvTestAddr4(198, 51, 100, 21, 4000), "", "relay"), LastStatusParam());
    EXPECT_EQ(peer.Entry(carolEntry)->agentObject, relay);
    EXPECT_TRUE(qvAddrEqual(&r->addr, &relayAt));
    EXPECT_LT(socket.SockAt(qvTestAddr4(198, 51, 100, 21, 4000)), 0);
    EXPECT_EQ(qvListCount(&r->dependents), 2u);
    auto reports = socket.SentOf(r->sock, QV_PMSG_SYNCREPORT);
    ASSERT_FALSE(reports.empty());
    Bytes named(reports.back().data.begin() + 32, reports.back().data.end());
    Bytes expected;
    Append(expected, "carol");
    Append(expected, "");
    EXPECT_EQ(named, expected);
    EXPECT_EQ(GetU32(reports.back().data.data()), carol);

    // The agent goes: at a client the peers reached through it go too.
    node->ObjectDelete(relay);
    Serve();
    EXPECT_EQ(node->ObjectGetHandle("bob"), 0u);
    EXPECT_EQ(node->ObjectGetHandle("carol"), 0u);
}

TEST_F(PeerStatus, AddressRequestResults)
{
    StartClient();
    uint32_t bob = AddPeer("bob");
    uint32_t agentEntry = 0;
    uint32_t agent = AddPeer("agent", 0, &agentEntry);
    peer.ForceFlags(agentEntry, QV_PEERF_AGENT);
    uint32_t stEntry = 0;
    uint32_t st = AddPeer("st", QV_PEERF_STATIC, &stEntry);
    const char* good = "(Addr){198.51.100.30:5000}(Proxy){}";
    EXPECT_EQ(Request(bob, QV_PREQ_ADDR, good), QV_ERR_BUSY);
    EXPECT_EQ(Request(agent, QV_PREQ_ADDR, good), QV_ERR_METHOD);
    EXPECT_EQ(Request(st, QV_PREQ_ADDR, "(Addr){}(Proxy){}"), QV_ERR_PARAM);
    EXPECT_EQ(Request(st, QV_PREQ_ADDR, "(Addr){198.51.100.30:5000}"), QV_ERR_PARAM);
    EXPECT_EQ(Request(st, QV_PREQ_ADDR, "(Addr){0.0.0.0}(Proxy){}"), QV_ERR_PARAM);
    char fixed[256] = {};
    EXPECT_EQ(node->ObjectRequest(st, QV_PREQ_ADDR, fixed, 255, ++handle), QV_ERR_PARAM);
    EXPECT_EQ(node->ObjectRequest(st, QV_PREQ_ADDR, fixed, 256, ++handle), QV_ERR_PARAM);

    // Without a proxy an "unchanged" answer of the socket layer (its
    // handshake already under way) is no failure.
    socket.peerAddrResult = 0;
    EXPECT_EQ(Request(st, QV_PREQ_ADDR, good), QV_OK);
    socket.peerAddrResult = 1;
    Serve();
    QVNetAddr at = qvTestAddr4(198, 51, 100, 30, 5000);
    const CQVClassPeer::PeerEntry* e = peer.Entry(stEntry);
    EXPECT_EQ(e->status, QV_PEER_AUTH);
    ASSERT_GE(socket.SockAt(at), 0);
    EXPECT_EQ(e->sock, static_cast<uint32_t>(socket.SockAt(at)));
    // The static peer's object is reported to it at once.
    auto reports = socket.SentOf(e->sock, QV_PMSG_SYNCREPORT);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].object, 0u);
    // The same address again is this peer's own; on the server it is taken.
    EXPECT_EQ(Request(st, QV_PREQ_ADDR, good), QV_OK);
    EXPECT_EQ(Request(svr, QV_PREQ_ADDR, good), QV_ERR_EXISTS);
    snprintf(fixed, 128, "%s", "198.51.100.30:5000");
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_ADDR, fixed, 256, ++handle), QV_ERR_EXISTS);
}

// Addr resolves at once but Proxy does not: the request answers 0 and the
// address is set once both resolve, or event 1 (37, 11) follows after 30 s.
TEST_F(PeerStatus, AddressWaitsForItsProxyName)
{
    QVFakeResolver& dns = QVFakeResolver::Get();
    dns.Install();
    StartClient();
    uint32_t aEntry = 0, bEntry = 0;
    uint32_t a = AddPeer("sta", QV_PEERF_STATIC, &aEntry);
    uint32_t b = AddPeer("stb", QV_PEERF_STATIC, &bEntry);

    dns.Hold(); // the first wait of 1.5 s ends without an answer
    EXPECT_EQ(Request(a, QV_PREQ_ADDR, "(Addr){198.51.100.40:5000}(Proxy){gw.lab.test:6000}"),
              QV_OK);
    EXPECT_EQ(peer.Entry(aEntry)->status, QV_PEER_CREATED);
    dns.SetAnswer("gw.lab.test", {"10.9.9.9"});
    dns.Release();
    for (int i = 0; i < 25 && peer.Entry(aEntry)->status != QV_PEER_AUTH; i++) {
        qvSleep(20); // the lookup thread finishes on its own
        Seconds(1);
    }
    const CQVClassPeer::PeerEntry* e = peer.Entry(aEntry);
    ASSERT_EQ(e->status, QV_PEER_AUTH);
    int sock = socket.SockAt(qvTestAddr4(198, 51, 100, 40, 5000));
    ASSERT_GE(sock, 0);
    QVNetAddr gw = qvTestAddr4(10, 9, 9, 9, 6000);
    EXPECT_TRUE(qvAddrEqual(&socket.socks[sock].peerAddr, &gw));
    EXPECT_TRUE(EventsOn(a, QV_PEV_ERROR).empty());

    // A proxy name that never resolves.
    EXPECT_EQ(Request(b, QV_PREQ_ADDR, "(Addr){198.51.100.41:5000}(Proxy){nowhere.lab.test:6000}"),
              QV_OK);
    Seconds(29);
    EXPECT_TRUE(EventsOn(b, QV_PEV_ERROR).empty());
    Seconds(1);
    auto events = EventsOn(b, QV_PEV_ERROR);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "(Meth){37}(Error){11}");
    EXPECT_EQ(peer.Entry(bEntry)->status, QV_PEER_CREATED);
    EXPECT_LT(socket.SockAt(qvTestAddr4(198, 51, 100, 41, 5000)), 0);
}

TEST_F(PeerStatus, ResolveRequestsAreAnsweredWithAnAddressReport)
{
    QVFakeResolver::Get().Install();
    StartClient();
    auto request = [](const char* domain, bool terminate = true) {
        Bytes b(84, 0);
        memcpy(b.data(), domain, strlen(domain));
        if (!terminate)
            memset(b.data(), 'a', 80);
        return b;
    };
    FromServer(QV_PMSG_RESOLVE, request("192.0.2.5:80"), 0);
    auto sent = SvrSent(QV_PMSG_ADDRREPORT);
    ASSERT_EQ(sent.size(), 1u);
    Bytes expected(100, 0);
    memcpy(expected.data(), "192.0.2.5:80", 12);
    expected[80 + 12] = 192, expected[80 + 13] = 0, expected[80 + 14] = 2, expected[80 + 15] = 5;
    expected[97] = 80;
    EXPECT_EQ(sent[0].data, expected);
    EXPECT_EQ(sent[0].object, kSvrSelf);

    // An unknown name: a zero address after 30 s. A domain that does not
    // end within 80 bytes: nothing.
    FromServer(QV_PMSG_RESOLVE, request("nothing.lab.test"), 0);
    FromServer(QV_PMSG_RESOLVE, request("", false), 0);
    Seconds(29);
    EXPECT_EQ(SvrSent(QV_PMSG_ADDRREPORT).size(), 1u);
    Seconds(2);
    sent = SvrSent(QV_PMSG_ADDRREPORT);
    ASSERT_EQ(sent.size(), 2u);
    Bytes zero(100, 0);
    memcpy(zero.data(), "nothing.lab.test", 16);
    EXPECT_EQ(sent[1].data, zero);
}

TEST_F(PeerStatus, SocketDropByKindOfPeer)
{
    StartClient();
    uint32_t stEntry = 0, lanEntry = 0, bobEntry = 0;
    uint32_t st = AddPeer("st", QV_PEERF_STATIC, &stEntry);
    ASSERT_EQ(Request(st, QV_PREQ_ADDR, "(Addr){198.51.100.50:5000}(Proxy){}"), QV_OK);
    AddPeer("lanpeer", 0, &lanEntry);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, qvTestAddr4(10, 0, 0, 5, 7000), ""),
               LastStatusParam());
    peer.ForceFlags(lanEntry, QV_PEERF_LAN);
    AddPeer("bob", 0, &bobEntry);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, qvTestAddr4(198, 51, 100, 51, 5000), ""),
               LastStatusParam());
    ASSERT_EQ(peer.Entry(bobEntry)->status, QV_PEER_AUTH);
    size_t requests = SvrSent(QV_PMSG_STATUS).size();

    auto drop = [&](uint32_t caller) {
        socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 1, caller);
        Serve();
    };
    drop(stEntry << 16);
    EXPECT_EQ(EventsOn(st, QV_PEV_ERROR), std::vector<std::string>{"(Meth){34}(Error){11}"});
    drop(lanEntry << 16);
    EXPECT_EQ(peer.Entry(lanEntry)->status, QV_PEER_CREATED);
    drop(bobEntry << 16);
    auto sent = SvrSent(QV_PMSG_STATUS);
    ASSERT_EQ(sent.size(), requests + 1);
    Bytes expected(16, 0);
    Append(expected, "bob");
    EXPECT_EQ(sent.back().data, expected);

    // A socket still waiting in the new-socket table goes with its socket.
    QVNetAddr from = qvTestAddr4(10, 0, 0, 9, 7000);
    uint32_t index = Incoming(from, nullptr);
    ASSERT_NE(index, 0xFFFFu);
    int sock = socket.SockAt(from);
    drop(index << 16 | 0xFFFF);
    EXPECT_EQ(peer.SockNewUsed(), 0u);
    EXPECT_NE(std::find(socket.deleted.begin(), socket.deleted.end(), static_cast<uint32_t>(sock)),
              socket.deleted.end());
}

// Socket report 8 arms the info waiter; at its expiry a peer with flag
// 0x20 gets event 38 with its addresses.
TEST_F(PeerStatus, PeerInformationAfterTheStatusWait)
{
    StartClient();
    uint32_t bobEntry = 0;
    uint32_t bob = AddPeer("bob", QV_PEERF_INFO, &bobEntry);
    QVNetAddr at = qvTestAddr4(198, 51, 100, 60, 4000);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(9, at, ""), LastStatusParam());
    socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 8, bobEntry << 16);
    socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 8, bobEntry << 16); // one waiter only
    Seconds(4);
    EXPECT_TRUE(EventsOn(bob, QV_PEV_INFO).empty());
    Seconds(2);
    auto events = EventsOn(bob, QV_PEV_INFO);
    ASSERT_EQ(events.size(), 1u);
    const std::string zero = Raw(QVNetAddr{});
    EXPECT_EQ(events[0],
              "(Type){9}(Through){0}(Proxy){" + zero + "}(AddrLcl){" + zero + "}(AddrRmt){" +
                  Raw(at) + "}(TunnelLcl){" + zero + "}(TunnelRmt){" + zero + "}(PrivateRmt){" +
                  zero + "}");
    EXPECT_EQ(peer.Entry(bobEntry)->infoWaiter, 0u);
}

// The server reached over NAT64: on the manager's report the server's
// address takes its IPv4 form and the socket follows.
TEST_F(PeerStatus, Nat64SwitchUsesTheServersIPv4Form)
{
    Start();
    AddPeer("me", 0x01);
    svr = AddPeer("svr", 0x02, &svrEntry);
    char fixed[256] = {}; // brackets would need escaping in OML
    snprintf(fixed, 128, "%s", "[64:ff9b::cb00:710a]:3478");
    ASSERT_EQ(node->ObjectRequest(svr, QV_PREQ_ADDR, fixed, sizeof(fixed), ++handle), QV_OK);
    EXPECT_EQ(qvAddrType(&socket.mainAddr), QV_ADDR_IPV6);
    EXPECT_EQ(socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 7, 0), 1);
    QVNetAddr v4 = qvTestAddr4(203, 0, 113, 10, 3478);
    EXPECT_TRUE(qvAddrEqual(&socket.mainAddr, &v4));
    const CQVClassPeer::PeerEntry* e = peer.Entry(svrEntry);
    EXPECT_TRUE(qvAddrEqual(&e->addr, &v4));
    EXPECT_EQ(e->sock, static_cast<uint32_t>(socket.SockAt(v4)));
    EXPECT_EQ(socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 7, 0), 1); // already switched
}

} // namespace

namespace {

using namespace qvpeer;
using PeerStatusLan = QVPeerClientTest;

// A LAN peer's name confirmed by the server keeps the LAN socket and
// address, whatever address the server knows.
TEST_F(PeerStatusLan, StatusReplyOnlyConfirmsALanPeer)
{
    StartClient();
    QVNetAddr lanAt = qvTestAddr4(10, 0, 0, 5, 7000);
    uint32_t entry = 0;
    AddPeer("lanpeer", 0, &entry);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, lanAt, ""), LastStatusParam());
    ASSERT_EQ(peer.Entry(entry)->status, QV_PEER_AUTH);
    const uint32_t sock = peer.Entry(entry)->sock;
    peer.ForceFlags(entry, QV_PEERF_LAN);
    peer.ForceStatus(entry, QV_PEER_CREATED);
    ASSERT_EQ(Request(node->ObjectGetHandle("lanpeer"), QV_PREQ_STATUS, ""), QV_OK);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(4, qvTestAddr4(198, 51, 100, 80, 4000), ""),
               LastStatusParam());
    const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
    EXPECT_EQ(e->status, QV_PEER_AUTH);
    EXPECT_EQ(e->type, 4u);
    EXPECT_EQ(e->sock, sock);
    EXPECT_TRUE(qvAddrEqual(&e->addr, &lanAt));
    EXPECT_LT(socket.SockAt(qvTestAddr4(198, 51, 100, 80, 4000)), 0);
}

} // namespace

namespace {

using namespace qvpeer;
using PeerStatusServer = QVPeerClientTest;

// The server's own address name is waited for without end: no event after
// 30 s, and the address is set whenever the name resolves.
TEST_F(PeerStatusServer, ServerNameIsResolvedWhenItComes)
{
    QVFakeResolver& dns = QVFakeResolver::Get();
    dns.Install();
    Start();
    AddPeer("me", 0x01);
    svr = AddPeer("svr", 0x02, &svrEntry);
    dns.Hold();
    ASSERT_EQ(Request(svr, QV_PREQ_ADDR, "(Addr){login.lab.test:3478}(Proxy){}"), QV_OK);
    Seconds(40);
    EXPECT_TRUE(EventsOn(svr, QV_PEV_ERROR).empty());
    EXPECT_EQ(peer.Entry(svrEntry)->status, QV_PEER_CREATED);
    dns.SetAnswer("login.lab.test", {"203.0.113.10"});
    dns.Release();
    for (int i = 0; i < 25 && peer.Entry(svrEntry)->status != QV_PEER_AUTH; i++) {
        qvSleep(20);
        Seconds(1);
    }
    QVNetAddr at = qvTestAddr4(203, 0, 113, 10, 3478);
    EXPECT_EQ(peer.Entry(svrEntry)->status, QV_PEER_AUTH);
    EXPECT_TRUE(qvAddrEqual(&socket.mainAddr, &at));
    EXPECT_GE(socket.SockAt(at), 0);
    EXPECT_TRUE(EventsOn(svr, QV_PEV_ERROR).empty());
}

} // namespace
