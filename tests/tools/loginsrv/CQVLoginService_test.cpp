// The login service on a hand-driven clock, through a stand-in of the Peer
// class's side (IQVLoginHost) that records what the service sends and does
// to each peer entry.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CQVLoginService.h"
#include "IQVClass.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kBusy = QV_ERR_TRYLATER;

struct Sent {
    uint32_t entry, method, secondId, param;
    QVBytes data;
    uint32_t Code() const
    {
        return data.size() >= 4
            ? uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]
            : 0xFFFFFFFF;
    }
};

class FakeHost : public IQVLoginHost {
public:
    struct Peer {
        uint32_t object;
        std::string name;
        QVNetAddr addr;
    };
    IQVLoginService* svc = nullptr;
    uint32_t now = 1000;
    std::map<uint32_t, Peer> peers;
    std::vector<Sent> sent;
    std::vector<std::string> actions; // "send 4", "report 1", "revoke 1", "drop 1"

    uint32_t Add(uint32_t entry, uint8_t ipLast, uint16_t port)
    {
        Peer p{};
        p.object = 0x00100000 | entry;
        p.addr.ip[12] = 203;
        p.addr.ip[13] = 0;
        p.addr.ip[14] = 113;
        p.addr.ip[15] = ipLast;
        p.addr.port = port;
        p.name = "_PEER_:" + std::to_string(entry);
        peers[entry] = p;
        return entry;
    }
    uint32_t LoginNow() override { return now; }
    int LoginPeerName(uint32_t entry, char* buffer, uint32_t size) override
    {
        auto it = peers.find(entry);
        return it != peers.end() && snprintf(buffer, size, "%s", it->second.name.c_str()) > 0;
    }
    int LoginPeerAddr(uint32_t entry, QVNetAddr* addr) override
    {
        auto it = peers.find(entry);
        if (it == peers.end())
            return 0;
        *addr = it->second.addr;
        return 1;
    }
    int LoginPeerPrivate(uint32_t entry, QVNetAddr* addr) override
    {
        if (!peers.count(entry))
            return 0;
        *addr = QVNetAddr{};
        addr->ip[12] = 10;
        addr->ip[15] = static_cast<uint8_t>(entry);
        addr->port = 6000;
        return 1;
    }
    int LoginPeerValid(uint32_t entry, uint32_t object) override
    {
        auto it = peers.find(entry);
        return it != peers.end() && it->second.object == object;
    }
    uint32_t LoginPeerObject(uint32_t entry) override
    {
        auto it = peers.find(entry);
        return it != peers.end() ? it->second.object : 0;
    }
    int LoginDigestCheck(uint32_t, const void* secret, uint32_t size, const char* text) override
    {
        return std::string(text) == "digest:" + std::string(static_cast<const char*>(secret), size);
    }
    int LoginSend(uint32_t entry, uint32_t method, uint32_t secondId, const void* data,
                  uint32_t size, uint32_t param) override
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        sent.push_back({entry, method, secondId, param, QVBytes(p, p + size)});
        actions.push_back("send " + std::to_string(method));
        return peers.count(entry) ? 1 : 0;
    }
    int LoginAuthorise(uint32_t entry, const char* user) override
    {
        for (auto& [e, p] : peers)
            if (e != entry && p.name == user)
                return 0;
        peers[entry].name = user;
        actions.push_back("authorise " + std::to_string(entry));
        return 1;
    }
    int LoginReport(uint32_t entry) override
    {
        actions.push_back("report " + std::to_string(entry));
        return 1;
    }
    void LoginRevoke(uint32_t entry) override
    {
        actions.push_back("revoke " + std::to_string(entry));
        peers[entry].name = "_PEER_:" + std::to_string(entry);
        svc->OnPeerGone(entry); // as the Peer class's PeerGone does
    }
    void LoginDrop(uint32_t entry) override
    {
        actions.push_back("drop " + std::to_string(entry));
        svc->OnEntryFree(entry);
        peers.erase(entry);
    }
    std::vector<Sent> Of(uint32_t entry, uint32_t method) const
    {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.entry == entry && s.method == method)
                out.push_back(s);
        return out;
    }
};

void Str(QVBytes& b, const std::string& text)
{
    uint8_t field[700];
    const uint32_t n = qvStrPack(field, sizeof(field), text.c_str());
    b.insert(b.end(), field, field + n);
}

QVBytes LoginMsg(const std::string& user, const std::string& pass)
{
    QVBytes b(32, 0);
    Str(b, user);
    Str(b, pass);
    Str(b, "");
    Str(b, user + "-pc");
    return b;
}

QVBytes Prefixed(std::initializer_list<std::string> strings)
{
    QVBytes b(16, 0);
    for (const std::string& s : strings)
        Str(b, s);
    return b;
}

// Reads the strings after the 16-byte head of message 4.
std::vector<std::string> ReplyStrings(const QVBytes& b, size_t at)
{
    std::vector<std::string> out;
    while (at < b.size()) {
        uint32_t used = 0, len = 0;
        const char* t = qvStrUnpack(&b[at], static_cast<uint32_t>(b.size() - at), &used, &len);
        if (!t)
            break;
        out.emplace_back(t);
        at += used;
    }
    return out;
}

class LoginServiceTest : public ::testing::Test {
protected:
    static CQVLoginAccounts& Accounts()
    {
        // Derived once for the whole program: each line costs a PBKDF2 run.
        static CQVLoginAccounts accounts = [] {
            CQVLoginAccounts a;
            std::string text, error;
            const char* users[][3] = {
                {"alice", "1", "pa"}, {"bob", "2", "pb"}, {"carol", "1", "pc"}};
            for (auto& u : users)
                text += CQVLoginAccounts::MakeLine(
                            u[0], static_cast<uint32_t>(atoi(u[1])), u[2], 100000,
                            u[0] == std::string("carol") ? "(C){1}" : "", false) +
                    "\n";
            text += CQVLoginAccounts::MakeLine("dave", 4, "pd", 0, "", true) + "\n";
            EXPECT_EQ(a.LoadText(text, &error), 1) << error;
            return a;
        }();
        return accounts;
    }
    void SetUp() override
    {
        config.name = "server";
        config.expire = 30;
        config.version = "1.0";
        config.relayList = "(r){(Type){1}(Load){0}(Addr){203.0.113.50:443}}";
        config.udp4Set[3] = true;
        config.udp4[3] = 1;
        svc = std::make_unique<CQVLoginService>(config, Accounts());
        host.svc = svc.get();
        svc->OnAttach(&host);
        svc->OnTimer(host.now);
    }
    int Msg(uint32_t entry, uint32_t method, const QVBytes& data, uint32_t param = 0)
    {
        QVBytes copy = data;
        copy.push_back(0);
        QVSockMsg m{};
        m.method = static_cast<uint16_t>(method);
        m.param = param;
        m.size = static_cast<uint32_t>(data.size());
        m.data = copy.data();
        return svc->OnMessage(entry, m);
    }
    uint32_t LoginCode(uint32_t entry, const std::string& user, const std::string& pass)
    {
        const size_t before = host.Of(entry, 4).size();
        Msg(entry, 3, LoginMsg(user, pass), 0x4000 + entry);
        auto replies = host.Of(entry, 4);
        if (replies.size() != before + 1)
            return 0xFFFF;
        const Sent& r = replies.back();
        EXPECT_EQ(r.param, 0x4000 + entry) << "the login's param comes back";
        return r.secondId == 1 ? r.Code() : 0;
    }
    std::string Call(const std::string& line)
    {
        char answer[4096];
        QVLoginCall call{QVLoginCall::kMagic, line.c_str(), answer, sizeof(answer)};
        svc->OnCall(&call);
        return answer;
    }

    QVLoginConfig config;
    FakeHost host;
    std::unique_ptr<CQVLoginService> svc;
};

TEST_F(LoginServiceTest, SuccessfulLoginRepliesThenReportsThenPushes)
{
    host.Add(1, 101, 6001);
    ASSERT_EQ(LoginCode(1, "alice", "pa"), 0u);
    EXPECT_EQ(host.peers[1].name, "alice");
    const Sent reply = host.Of(1, 4).back();
    EXPECT_EQ(reply.data[0] << 8 | reply.data[1], 30) << "Expire";
    EXPECT_EQ(reply.data[7], 1) << "the account's Type";
    const auto strings = ReplyStrings(reply.data, 16);
    ASSERT_EQ(strings.size(), 4u);
    EXPECT_EQ(strings[0].size(), 32u);
    EXPECT_EQ(strings[0].find_first_not_of("0123456789abcdef"), std::string::npos) << strings[0];
    EXPECT_EQ(strings[1], "");
    EXPECT_EQ(strings[2], "");
    EXPECT_EQ(strings[3], "1.0");
    const std::vector<std::string> order = {"authorise 1", "send 4", "report 1", "send 20",
                                            "send 20"};
    EXPECT_EQ(host.actions, order);
    const auto pushes = host.Of(1, 20);
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].Code(), 0u) << "relay list";
    EXPECT_EQ(pushes[1].Code(), 4u) << "use forward nodes";
    EXPECT_EQ(svc->SessionCount(), 1u);
    // A second login gives a new session value.
    ASSERT_EQ(LoginCode(1, "alice", "pa"), 0u);
    EXPECT_NE(ReplyStrings(host.Of(1, 4).back().data, 16)[0], strings[0]);
    EXPECT_EQ(svc->SessionCount(), 1u);
}

TEST_F(LoginServiceTest, WrongPasswordAndUnknownUserAnswerAlike)
{
    host.Add(1, 101, 6001);
    EXPECT_EQ(LoginCode(1, "alice", "wrong"), 13u);
    EXPECT_EQ(LoginCode(1, "mallory", "pa"), 13u);
    EXPECT_EQ(LoginCode(1, "server", "pa"), 13u) << "the server's own name";
    for (const Sent& s : host.Of(1, 4))
        EXPECT_EQ(s.data.size(), 4u);
    EXPECT_EQ(host.peers[1].name, "_PEER_:1");
    // Malformed: error 2.
    Msg(1, 3, QVBytes(33, 0), 9);
    EXPECT_EQ(host.Of(1, 4).back().Code(), 2u);
    // A digest login against a hash-only account is a wrong password; a
    // digest-secret account takes the digest.
    EXPECT_EQ(LoginCode(1, "bob", "digest:pb"), 13u);
    EXPECT_EQ(LoginCode(1, "dave", "digest:pd"), 0u);
}

TEST_F(LoginServiceTest, FailuresBlockTheirAddressButNeverLockAUserOut)
{
    host.Add(1, 101, 6001);
    host.Add(2, 102, 6002);
    host.Add(5, 105, 6005);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(LoginCode(1, "alice", "wrong"), 13u) << i;
    // The guessing address is blocked for everyone it speaks for.
    EXPECT_EQ(LoginCode(1, "alice", "pa"), 14u);
    EXPECT_EQ(LoginCode(1, "bob", "pb"), 14u);
    // alice's right password gets through from an address without failures;
    // a wrong guess from a fresh address is checked (13) and then that
    // address is out for her too while she is guarded.
    EXPECT_EQ(LoginCode(2, "alice", "wrong"), 13u);
    EXPECT_EQ(LoginCode(2, "alice", "pa"), 14u);
    EXPECT_EQ(LoginCode(2, "bob", "pb"), 0u) << "only alice is guarded";
    EXPECT_EQ(LoginCode(5, "alice", "pa"), 0u);
    host.now += 30;
    EXPECT_EQ(LoginCode(1, "bob", "pb"), 0u) << "after 30 s";

    // Five failures from one source address, each for another user.
    host.Add(3, 103, 7000);
    host.Add(4, 103, 7001); // same IP, another port
    const char* names[] = {"u1", "u2", "u3", "u4", "u5"};
    for (const char* n : names)
        EXPECT_EQ(LoginCode(3, n, "x"), 13u);
    EXPECT_EQ(LoginCode(4, "carol", "pc"), 14u) << "the source is blocked";
    host.now += 30;
    EXPECT_EQ(LoginCode(4, "carol", "pc"), 0u);
}

TEST_F(LoginServiceTest, IPv6AddressesCountByTheirSlash64)
{
    auto add6 = [&](uint32_t entry, uint8_t prefixByte, uint8_t last) {
        host.Add(entry, 0, 6000);
        QVNetAddr& a = host.peers[entry].addr;
        a = QVNetAddr{};
        const uint8_t ip[16] = {0x20, 0x01, 0x0d, 0xb8, 0, prefixByte, 0, 0,
                                0,    0,    0,    0,    0, 0,          0, last};
        memcpy(a.ip, ip, 16);
        a.port = 6000;
    };
    add6(1, 1, 1);
    add6(2, 1, 2); // the same /64
    add6(3, 2, 1); // another /64
    const char* names[] = {"u1", "u2", "u3", "u4", "u5"};
    for (const char* n : names)
        EXPECT_EQ(LoginCode(1, n, "x"), 13u);
    EXPECT_EQ(LoginCode(2, "carol", "pc"), 14u) << "another address of the same /64";
    EXPECT_EQ(LoginCode(3, "carol", "pc"), 0u);
}

// Password checks held by the deriver (no worker: RunOne derives): a login
// is answered when its check comes back. Blameless addresses go first, and
// among equals the address served least recently, so a new client never
// waits behind another address's queue; a guessing address's checks go
// last once it failed. An address holding kPerGroup checks, or any address
// once kQueueMax wait, is answered 25 (busy: ask again later) at once,
// unless a blameless address takes the place of a guesser's check; IPv6
// addresses count by their /64. A check whose connection is gone is
// dropped.
TEST_F(LoginServiceTest, PasswordChecksTakeTurnsBlamelessAddressesFirst)
{
    svc->Deriver().StartHeld();
    auto answered = [&](uint32_t entry) { return host.Of(entry, 4).size(); };
    auto runOne = [&] {
        ASSERT_TRUE(svc->Deriver().RunOne());
        Call("derived");
    };
    host.Add(1, 101, 6001); // a guesser
    host.Add(2, 102, 6002); // alice and bob behind one NAT
    host.Add(3, 102, 6003);
    host.Add(4, 104, 6004); // carol
    EXPECT_EQ(LoginCode(1, "u1", "x"), 0xFFFFu) << "no answer before its check ran";
    EXPECT_EQ(LoginCode(1, "u2", "x"), 0xFFFFu);
    EXPECT_EQ(LoginCode(2, "alice", "pa"), 0xFFFFu);
    EXPECT_EQ(LoginCode(3, "bob", "pb"), 0xFFFFu) << "a second login behind the same address";
    EXPECT_EQ(LoginCode(1, "u3", "x"), 0xFFFFu);
    EXPECT_EQ(LoginCode(4, "carol", "pc"), 0xFFFFu);
    runOne(); // u1, the oldest
    ASSERT_EQ(answered(1), 1u);
    EXPECT_EQ(host.Of(1, 4)[0].Code(), 13u);
    runOne(); // the guesser failed: the others first, alice's address by age
    EXPECT_EQ(answered(2), 1u);
    EXPECT_EQ(host.Of(2, 4)[0].secondId, 0u) << "alice is in";
    runOne(); // carol's address had no turn yet, bob's had one
    EXPECT_EQ(answered(4), 1u);
    EXPECT_EQ(answered(3), 0u);
    runOne();
    EXPECT_EQ(host.Of(3, 4).back().secondId, 0u) << "bob is in";
    EXPECT_EQ(answered(1), 1u) << "the guesser's checks come last";
    runOne();
    runOne();
    EXPECT_EQ(answered(1), 3u);
    EXPECT_EQ(svc->PendingChecks(), 0u);

    // An address that failed once waits with one more check.
    host.Add(40, 140, 6040);
    EXPECT_EQ(LoginCode(40, "u4", "x"), 0xFFFFu);
    runOne();
    EXPECT_EQ(LoginCode(40, "u5", "x"), 0xFFFFu);
    // kPerGroup checks of one IPv6 /64; one more is busy; kQueueMax in all.
    auto add6 = [&](uint32_t entry, uint8_t net, uint8_t last) {
        host.Add(entry, 0, 6000);
        QVNetAddr& a = host.peers[entry].addr;
        const uint8_t ip[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, net, 0, 0, 0, 0, 0, 0, 0, last};
        memcpy(a.ip, ip, 16);
    };
    for (uint32_t i = 0; i < CQVLoginDeriver::kPerGroup; ++i) {
        add6(10 + i, 0, static_cast<uint8_t>(1 + i));
        EXPECT_EQ(LoginCode(10 + i, "u", "x"), 0xFFFFu) << i;
    }
    add6(30, 0, 99);
    EXPECT_EQ(LoginCode(30, "carol", "pc"), kBusy) << "the /64 holds its share";
    for (uint32_t i = CQVLoginDeriver::kPerGroup + 1; i < CQVLoginDeriver::kQueueMax; ++i) {
        add6(100 + i, static_cast<uint8_t>(i), 1);
        EXPECT_EQ(LoginCode(100 + i, "u", "x"), 0xFFFFu) << i;
    }
    // Full: a blameless address takes the place of the guesser's check,
    // which is answered busy at once; then nothing blamed is left.
    host.Add(31, 131, 6031);
    EXPECT_EQ(LoginCode(31, "carol", "pc"), 0xFFFFu);
    ASSERT_EQ(answered(40), 2u);
    EXPECT_EQ(host.Of(40, 4).back().Code(), kBusy);
    host.Add(32, 132, 6032);
    EXPECT_EQ(LoginCode(32, "carol", "pc"), kBusy) << "the checks are full";
    // A connection that went away meanwhile gets nothing.
    host.peers.erase(10);
    runOne();
    EXPECT_EQ(answered(10), 0u);
    EXPECT_EQ(svc->PendingChecks(), CQVLoginDeriver::kQueueMax - 1);
}

// A guessing burst: 40 fresh addresses send 5 wrong passwords each for
// alice at once. The checks hold kQueueMax; the rest are answered busy
// (25, never 13: no password was checked), and so is bob's right password
// while every check waiting is as blameless as his. Once the first guess
// failed, alice's checks rank behind any other: bob takes the place that
// guess left and is the next check derived, ahead of the 127 guesses still
// waiting, fresh addresses' first guesses among them. So his answer waits
// for at most the check being derived when he came and his own: two
// derivations (tens of milliseconds each; the reported burst took 14.5 s
// for 200), well within 2 s.
TEST_F(LoginServiceTest, RealLoginIsServedAheadOfAGuessingBurst)
{
    svc->Deriver().StartHeld();
    auto runOne = [&] {
        ASSERT_TRUE(svc->Deriver().RunOne());
        Call("derived");
    };
    std::map<uint32_t, uint32_t> codes; // of the burst's first answers
    for (uint32_t addr = 0; addr < 40; addr++)
        for (uint32_t i = 0; i < 5; i++) {
            const uint32_t entry = 100 + addr * 5 + i;
            host.Add(entry, static_cast<uint8_t>(addr + 1), static_cast<uint16_t>(6000 + i));
            codes[LoginCode(entry, "alice", "guess" + std::to_string(i))]++;
        }
    EXPECT_EQ(codes,
              (std::map<uint32_t, uint32_t>{{kBusy, 200 - CQVLoginDeriver::kQueueMax},
                                            {0xFFFF, CQVLoginDeriver::kQueueMax}}));
    host.Add(1, 250, 6001);
    EXPECT_EQ(LoginCode(1, "bob", "pb"), kBusy) << "as blameless as every waiting check";
    runOne(); // alice's first guess fails
    EXPECT_EQ(LoginCode(1, "bob", "pb"), 0xFFFFu) << "the place that guess left";
    runOne();
    ASSERT_EQ(host.Of(1, 4).size(), 2u);
    EXPECT_EQ(host.Of(1, 4).back().secondId, 0u) << "bob is in on the next check";
    uint32_t guesses = 0;
    for (const Sent& s : host.sent)
        guesses += s.entry >= 100 && s.method == 4 ? 1 : 0;
    EXPECT_EQ(guesses, 200 - CQVLoginDeriver::kQueueMax + 1) << "the busy ones and one derived";
    EXPECT_EQ(svc->PendingChecks(), CQVLoginDeriver::kQueueMax - 1);
}

TEST_F(LoginServiceTest, NewestLoginWinsAndTheOlderGetsNoAuth)
{
    host.Add(1, 101, 6001);
    host.Add(2, 102, 6002);
    ASSERT_EQ(LoginCode(1, "alice", "pa"), 0u);
    host.actions.clear();
    ASSERT_EQ(LoginCode(2, "alice", "pa"), 0u);
    ASSERT_EQ(host.Of(1, 13).size(), 1u);
    EXPECT_EQ(host.Of(1, 13)[0].data, QVBytes(4, 0));
    EXPECT_EQ(host.actions[0], "send 13");
    EXPECT_EQ(host.actions[1], "revoke 1");
    EXPECT_EQ(host.peers[1].name, "_PEER_:1");
    EXPECT_EQ(host.peers[2].name, "alice");
    EXPECT_EQ(svc->SessionCount(), 1u);
    // The old connection's keep-alive is no longer a session's: 13 again.
    Msg(1, 0, QVBytes(16, 0));
    EXPECT_EQ(host.Of(1, 13).size(), 2u);
}

TEST_F(LoginServiceTest, SilentSessionsExpireAfterTwiceExpirePlusTen)
{
    host.Add(1, 101, 6001);
    ASSERT_EQ(LoginCode(1, "alice", "pa"), 0u);
    const uint32_t start = host.now;
    host.now = start + 50;
    Msg(1, 0, QVBytes(16, 0)); // keep-alive
    EXPECT_TRUE(host.Of(1, 13).empty());
    host.now = start + 50 + 70;
    svc->OnTimer(host.now);
    EXPECT_EQ(svc->SessionCount(), 1u) << "70 s silent: still there";
    host.now++;
    // Any message counts as a sign of life, not only the keep-alive.
    Msg(1, 1, QVBytes(40, 0));
    EXPECT_EQ(svc->SessionCount(), 1u);
    host.now += 71;
    svc->OnTimer(host.now);
    EXPECT_EQ(svc->SessionCount(), 0u);
    EXPECT_EQ(host.actions.back(), "drop 1");
    EXPECT_FALSE(host.peers.count(1));
}

TEST_F(LoginServiceTest, StatusOnlyForLoggedInRequesters)
{
    host.Add(1, 101, 6001);
    host.Add(2, 102, 6002);
    Msg(1, 7, Prefixed({"bob"}), 77);
    ASSERT_EQ(host.Of(1, 13).size(), 1u) << "not logged in: 13";
    EXPECT_TRUE(host.Of(1, 8).empty());
    ASSERT_EQ(LoginCode(1, "alice", "pa"), 0u);
    ASSERT_EQ(LoginCode(2, "bob", "pb"), 0u);
    Msg(1, 7, Prefixed({"bob"}), 78);
    Sent r = host.Of(1, 8).back();
    EXPECT_EQ(r.param, 78u);
    EXPECT_EQ(r.secondId, 0u);
    ASSERT_GE(r.data.size(), 37u);
    EXPECT_EQ(r.data[7], 2) << "bob's Type";
    EXPECT_EQ(0, memcmp(&r.data[16], host.peers[2].addr.ip, 16));
    EXPECT_EQ(r.data[32] << 8 | r.data[33], 6002);
    EXPECT_EQ(ReplyStrings(r.data, 36), std::vector<std::string>{"10.0.0.2:6000"});
    Msg(1, 7, Prefixed({"nobody"}), 79);
    r = host.Of(1, 8).back();
    EXPECT_EQ(r.secondId, 1u);
    EXPECT_EQ(r.Code(), 18u);
    EXPECT_EQ(r.param, 79u);
}

TEST_F(LoginServiceTest, AgentLoginsLiveOnTheirAgentsSession)
{
    host.Add(1, 101, 6001);
    host.Add(2, 102, 6002);
    Msg(1, 14, Prefixed({"carol", "pc", ""}), 5);
    EXPECT_EQ(host.Of(1, 15).back().Code(), 13u) << "requester not logged in";
    ASSERT_EQ(LoginCode(1, "alice", "pa"), 0u);
    ASSERT_EQ(LoginCode(2, "bob", "pb"), 0u);
    Msg(1, 14, Prefixed({"bob", "pb", ""}), 6);
    EXPECT_EQ(host.Of(1, 15).back().Code(), 17u) << "bob is logged in directly";
    Msg(1, 14, Prefixed({"carol", "bad", ""}), 7);
    EXPECT_EQ(host.Of(1, 15).back().Code(), 13u);
    Msg(1, 14, Prefixed({"carol", "pc", ""}), 8);
    Sent r = host.Of(1, 15).back();
    EXPECT_EQ(r.secondId, 0u);
    EXPECT_EQ(r.param, 8u);
    EXPECT_EQ(ReplyStrings(r.data, 16), std::vector<std::string>{"(C){1}"});
    EXPECT_EQ(svc->AgentCount(), 1u);
    // bob asks for carol: alice's address and name.
    Msg(2, 7, Prefixed({"carol"}), 9);
    r = host.Of(2, 8).back();
    EXPECT_EQ(0, memcmp(&r.data[16], host.peers[1].addr.ip, 16));
    EXPECT_EQ(ReplyStrings(r.data, 36), (std::vector<std::string>{"10.0.0.1:6000", "alice"}));
    // Only alice may log carol out; alice's logout ends carol too.
    Msg(2, 16, Prefixed({"carol"}));
    EXPECT_EQ(svc->AgentCount(), 1u);
    Msg(1, 14, Prefixed({"carol", "pc", ""}), 10);
    Msg(1, 5, QVBytes(4, 0));
    EXPECT_EQ(svc->AgentCount(), 0u);
    EXPECT_EQ(host.peers[1].name, "_PEER_:1");
    Msg(2, 7, Prefixed({"carol"}), 11);
    EXPECT_EQ(host.Of(2, 8).back().Code(), 18u);
}

TEST_F(LoginServiceTest, AdminCommandsSendTheirMessages)
{
    host.Add(1, 101, 6001);
    ASSERT_EQ(LoginCode(1, "alice", "pa"), 0u);
    EXPECT_NE(Call("list").find("alice 203.0.113.101:6001 type=1"), std::string::npos);
    EXPECT_EQ(Call("notice alice 258"), "ok");
    EXPECT_EQ(host.Of(1, 19).back().data, (QVBytes{0, 0, 1, 2}));
    EXPECT_EQ(Call("push alice 7 (a){b c}"), "ok");
    EXPECT_EQ(ReplyStrings(host.Of(1, 20).back().data, 4), std::vector<std::string>{"(a){b c}"});
    EXPECT_EQ(Call("resolve alice example.test:80"), "ok");
    EXPECT_EQ(host.Of(1, 25).back().data.size(), 84u);
    EXPECT_EQ(Call("udpreq alice 192.0.2.9:7000 66 5 dead"), "ok id=1");
    const Sent req = host.Of(1, 27).back();
    ASSERT_EQ(req.data.size(), 50u);
    EXPECT_EQ(req.data[28], 66);
    EXPECT_EQ(req.data[29], 5);
    EXPECT_EQ(req.data[23], 1) << "id";
    EXPECT_EQ(Call("udpreq alice example.test:7000 1 1 00").rfind("error", 0), 0u)
        << "names would block the node";
    EXPECT_EQ(Call("udpreq bob 192.0.2.9:7000 1 1 00"), "error no such user");
    EXPECT_EQ(Call("notice alice x"), "error bad value");
    EXPECT_EQ(Call("frobnicate"), "error unknown command");
    // The answers are kept for `results`.
    QVBytes result(28, 0);
    result[3] = 1;
    result[8] = 1;
    result.push_back(0x5A);
    Msg(1, 28, result);
    EXPECT_NE(Call("results").find("udpreq answer, User=alice, Id=1, Value=0, Status=1, Code=0, "
                                   "Data=5a"),
              std::string::npos)
        << Call("results");
    EXPECT_EQ(Call("kick alice"), "ok");
    EXPECT_EQ(host.Of(1, 13).size(), 1u);
    EXPECT_EQ(svc->SessionCount(), 0u);
}

} // namespace
