// The login to the server through the node on a fake socket layer, on the
// hand-driven clock: messages 3, 4, 0 and 5 byte for byte, the state
// machine (the login waits for the server's answer to the report of its
// peer object), time-outs, the relogin delays, the server restarting or
// being lost, no-auth and notices, and the NAT64 rewrite of a redirect.
#include <algorithm>

#include "CQVLog.h"
#include "QVPeerClient.h"
#include "QVTestFiles.h"

namespace {

using namespace qvpeer;
using Msg = QVFakeSocketLayer::Msg;

inline void PutU16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Message 4 in its normal form.
Bytes LoginReply(uint32_t expire, uint32_t type, const std::string& sess, const std::string& param,
                 const char* version = "2.1")
{
    Bytes b(16, 0);
    PutU16(&b[0], expire);
    PutU32(&b[4], type);
    Append(b, sess);
    Append(b, param);
    if (version) {
        Append(b, "");
        Append(b, version);
    }
    return b;
}

Bytes Code(uint32_t v)
{
    Bytes b(4);
    PutU32(b.data(), v);
    return b;
}

const std::string kSess = "0123456789abcdef0123456789abcdef";

class PeerLogin : public QVPeerClientTest {
protected:
    uint32_t sessionValue = 0x5E55;

    // A client whose server "svr" is known by address and has reported its
    // self peer, nobody logged in; the node option word as given.
    void StartIdle(uint32_t nodeOption = 0, uint32_t paramMode = 1)
    {
        if (node)
            Reset();
        option.option = nodeOption;
        option.paramMode = paramMode;
        Start();
        self = AddPeer("me", 0x01);
        svr = AddPeer("svr", 0x02, &svrEntry);
        ASSERT_NE(svr, 0u);
        ASSERT_EQ(Request(svr, QV_PREQ_ADDR, "(Addr){203.0.113.10:3478}(Proxy){}"), QV_OK);
        Bytes report = SyncReport(kSvrSelf, "svr", "", 1234, sessionValue);
        Deliver(svrEntry, QV_PMSG_SYNCREPORT, report.data(), static_cast<uint32_t>(report.size()));
        ASSERT_EQ(peer.LoggedIn(), 0u);
    }
    // A fresh node over the same class and fakes.
    void Reset()
    {
        QVPeerTest::TearDown();
        socket.socks.clear();
        socket.newIds.clear();
        socket.deleted.clear();
        socket.moves.clear();
        socket.dropHandles.clear();
        host.events.clear();
        host.replies.clear();
    }
    // Serves until the login state is `state`, at most `seconds`.
    void UntilState(uint32_t state, uint32_t seconds)
    {
        for (uint32_t i = 0; i < seconds * 10 && peer.LoginState() != state; i++) {
            socket.Tick(10);
            Serve();
        }
        ASSERT_EQ(peer.LoginState(), state);
    }
    int Login(const char* user = "alice", const char* pass = "pw", const char* param = "")
    {
        std::string text =
            std::string("(User){") + user + "}(Pass){" + pass + "}(Param){" + param + "}";
        return Request(svr, QV_PREQ_LOGIN, text.c_str());
    }
    // The server answers our report of its peer object (message 2).
    void AnswerReport()
    {
        Bytes b = SyncReport(kSvrSelf, "svr", "", 1, sessionValue, proc()->GetTickTime());
        Deliver(svrEntry, QV_PMSG_SYNCUPDATE, b.data(), static_cast<uint32_t>(b.size()));
    }
    std::vector<Msg> Logins() { return SvrSent(QV_PMSG_LOGIN); }
    size_t Reports() { return SvrSent(QV_PMSG_SYNCREPORT).size(); }
    // Logs alice in: login, the server's answer, its reply.
    void LoggedInAs(uint32_t expire = 30)
    {
        ASSERT_EQ(Login(), QV_ERR_LATER);
        AnswerReport();
        ASSERT_FALSE(Logins().empty());
        FromServer(QV_PMSG_LOGINREPLY, LoginReply(expire, 1, kSess, ""), Logins().back().param);
        ASSERT_EQ(peer.LoggedIn(), 1u);
        host.events.clear();
    }
    std::vector<QVPeerHost::Item> RepliesOn(uint32_t object)
    {
        std::vector<QVPeerHost::Item> out;
        for (const auto& r : host.replies)
            if (r.object == object)
                out.push_back(r);
        return out;
    }
    // Event texts of codes 46 and 1 on the server object, in order.
    std::vector<std::string> LoginEvents()
    {
        std::vector<std::string> out;
        for (const auto& e : host.events)
            if (e.object == svr && (e.code == QV_PEV_LOGIN || e.code == QV_PEV_ERROR))
                out.push_back(std::to_string(e.code) + ":" + e.text);
        return out;
    }
};

// Message 3 goes out only once the server answered the report of its peer
// object, byte for byte; the self peer takes the user's name.
TEST_F(PeerLogin, LoginMessageLayoutAfterTheServersAnswer)
{
    for (uint32_t nodeOption : {0u, 0x80u}) {
        StartIdle(nodeOption);
        const size_t reportsBefore = Reports();
        ASSERT_EQ(Login("alice", "pw", "(x){1}"), QV_ERR_LATER);
        EXPECT_EQ(peer.LoginState(), 1u);
        EXPECT_GT(Reports(), reportsBefore);
        EXPECT_TRUE(Logins().empty());
        EXPECT_EQ(node->ObjectGetHandle("me"), 0u);
        const uint32_t alice = node->ObjectGetHandle("alice");
        ASSERT_NE(alice, 0u);
        EXPECT_EQ(peer.GetSelfPeer(), alice);

        AnswerReport();
        auto sent = Logins();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(peer.LoginState(), 2u);
        Bytes expected(32, 0);
        PutU32(&expected[0], alice);
        PutU32(&expected[4], svr);
        PutU16(&expected[8], 0);
        PutU16(&expected[10], nodeOption ? 6 : 4);
        PutU32(&expected[12], peer.Entry(svrEntry)->sessLocal);
        Append(expected, "alice");
        Append(expected, "pw");
        Append(expected, "(x){1}");
        Append(expected, "me");
        EXPECT_EQ(Bytes(sent[0].data.begin(), sent[0].data.begin() + 32),
                  Bytes(expected.begin(), expected.begin() + 32));
        EXPECT_EQ(std::string(sent[0].data.begin() + 32, sent[0].data.end()),
                  std::string(expected.begin() + 32, expected.end()));
        EXPECT_EQ(sent[0].object, kSvrSelf);
        EXPECT_EQ(sent[0].prio, 0u);
        EXPECT_NE(sent[0].param, 0u); // the login waiter
    }
}

// With the server's digest flag the password travels as its digest; the
// self name is left out when it no longer fits the 640 bytes.
TEST_F(PeerLogin, DigestPasswordAndTheSixHundredFortyByteLimit)
{
    StartIdle();
    peer.ForceFlags(svrEntry, peer.Entry(svrEntry)->flags | QV_PEERF_DIGEST);
    ASSERT_EQ(Login("alice", "secret"), QV_ERR_LATER);
    AnswerReport();
    auto logins = Logins();
    ASSERT_EQ(logins.size(), 1u);
    char digest[64];
    ASSERT_EQ(peer.DigestText(svrEntry, "secret", 6, digest, sizeof(digest)), 1);
    Bytes strings(logins[0].data.begin() + 32, logins[0].data.end());
    Bytes expected;
    Append(expected, "alice");
    Append(expected, digest);
    Append(expected, "");
    Append(expected, "me");
    EXPECT_EQ(strings, expected);
    peer.ForceFlags(svrEntry, peer.Entry(svrEntry)->flags & ~QV_PEERF_DIGEST);

    const std::string user(127, 'u'), pass(127, 'p'), param(255, 'a');
    for (size_t selfLen : {79u, 80u}) {
        StartIdle();
        const std::string selfName(selfLen, 's');
        peer.SetSelfName(selfName.c_str());
        ASSERT_EQ(Login(user.c_str(), pass.c_str(), param.c_str()), QV_ERR_LATER);
        AnswerReport();
        auto sent = Logins();
        ASSERT_EQ(sent.size(), 1u);
        Bytes want(sent[0].data.begin(), sent[0].data.begin() + 32);
        Append(want, user);
        Append(want, pass);
        Append(want, param);
        if (selfLen == 79)
            Append(want, selfName);
        EXPECT_EQ(sent[0].data, want) << selfLen;
        EXPECT_LE(sent[0].data.size(), 640u);
    }
}

TEST_F(PeerLogin, RequestChecksAndStates)
{
    StartIdle();
    uint32_t bob = AddPeer("bob");
    const struct {
        uint32_t object;
        std::string text;
        int result;
    } cases[] = {
        {bob, "(User){a}(Pass){}(Param){}", QV_ERR_OBJECT},
        {svr, "(User){a}(Param){}", QV_ERR_PARAM},
        {svr, "(User){}(Pass){}(Param){}", QV_ERR_PARAM},
        {svr, "(User){svr}(Pass){}(Param){}", QV_ERR_PARAM}, // the server's own name
        {svr, "(User){" + std::string(128, 'u') + "}(Pass){}(Param){}", QV_ERR_PARAM},
        {svr, "(User){a}(Pass){}(Param){" + std::string(256, 'p') + "}", QV_ERR_PARAM},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Request(c.object, QV_PREQ_LOGIN, c.text.c_str()), c.result) << c.text;
    CQVClassPeer::LoginFields fixed{};
    snprintf(fixed.user, sizeof(fixed.user), "alice");
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_LOGIN, &fixed, sizeof(fixed) - 1, 7), QV_ERR_PARAM);
    EXPECT_TRUE(host.replies.empty());

    // Fixed form accepted; a second login while pending or sent is refused.
    EXPECT_EQ(node->ObjectRequest(svr, QV_PREQ_LOGIN, &fixed, sizeof(fixed), 8), QV_ERR_LATER);
    EXPECT_EQ(Login(), QV_ERR_REFUSED);
    AnswerReport();
    EXPECT_EQ(peer.LoginState(), 2u);
    EXPECT_EQ(Login(), QV_ERR_REFUSED);

    // The report of the server object repeats each second while the login
    // waits (states 1 and 2).
    const size_t reports = Reports();
    Seconds(3);
    EXPECT_EQ(Reports(), reports + 3);
}

// Replies: the normal form answers the request with its text; the error
// form with its code; a malformed reply with 2; a reply for an older login
// is dropped.
TEST_F(PeerLogin, ReplyFormsAnswerTheScript)
{
    const std::string longParam(256, 'p');
    Bytes shortReply = LoginReply(30, 1, kSess, "");
    shortReply.resize(20);
    Bytes longSess = LoginReply(30, 1, std::string(128, 's'), "");
    Bytes badParam = LoginReply(30, 1, kSess, longParam);
    const struct {
        const char* name;
        Bytes bytes;
        uint32_t secondId;
        uint32_t error;
        const char* text; // null: no data
    } cases[] = {
        {"normal", LoginReply(30, 1, kSess, "(k){v}", "2.1"), 0, 0,
         "(Expire){30}(Type){1}(Sess){0123456789abcdef0123456789abcdef}(Param){&Ak&B&Ev&F}"
         "(Version){2.1}"},
        {"noversion", LoginReply(0, 7, "s", "", nullptr), 0, 0,
         "(Expire){1}(Type){7}(Sess){s}(Param){}(Version){}"},
        {"error13", Code(13), 1, 13, nullptr},
        {"busy", Code(QV_ERR_TRYLATER), 1, QV_ERR_TRYLATER, nullptr},
        {"error0", Code(0), 1, 2, nullptr},
        {"short", shortReply, 0, 2, nullptr},
        {"longsess", longSess, 0, 2, nullptr},
        {"longparam", badParam, 0, 2, nullptr},
    };
    for (const auto& c : cases) {
        StartIdle();
        ASSERT_EQ(Login(), QV_ERR_LATER);
        const uint32_t requestHandle = handle;
        AnswerReport();
        FromServer(QV_PMSG_LOGINREPLY, c.bytes, Logins().back().param, c.secondId);
        auto replies = RepliesOn(svr);
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_EQ(replies[0].code, c.error) << c.name;
        EXPECT_EQ(replies[0].handle, requestHandle) << c.name;
        EXPECT_EQ(peer.LoginState(), 0u) << c.name;
        if (c.text) {
            EXPECT_EQ(replies[0].text, c.text) << c.name;
            EXPECT_EQ(peer.LoggedIn(), 1u) << c.name;
            EXPECT_EQ(peer.LoginWanted(), 1u) << c.name;
            EXPECT_EQ(peer.LoginCount(), 1u) << c.name;
        } else {
            EXPECT_EQ(replies[0].size, 0u) << c.name;
            EXPECT_EQ(peer.LoggedIn(), 0u) << c.name;
            EXPECT_EQ(peer.LoginWanted(), 0u) << c.name;
        }
    }

    // A reply naming another waiter changes nothing.
    StartIdle();
    ASSERT_EQ(Login(), QV_ERR_LATER);
    AnswerReport();
    FromServer(QV_PMSG_LOGINREPLY, LoginReply(30, 1, kSess, ""), Logins().back().param + 1);
    EXPECT_TRUE(host.replies.empty());
    EXPECT_EQ(peer.LoginState(), 2u);
}

TEST_F(PeerLogin, FixedFormsOfReplyAndEvent)
{
    StartIdle(0x01, 0);
    ASSERT_EQ(Login(), QV_ERR_LATER);
    AnswerReport();
    FromServer(QV_PMSG_LOGINREPLY, LoginReply(20, 3, kSess, "pp", "1.2.3"), Logins().back().param);
    ASSERT_EQ(host.replies.size(), 1u);
    const auto& r = host.replies[0];
    ASSERT_EQ(r.size, 428u);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r.text.data());
    uint32_t words[3];
    memcpy(words, p, sizeof(words));
    EXPECT_EQ(words[0], 20u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 12), kSess.c_str());
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 140), "pp");
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 396), "1.2.3");

    // A relogin's result is event 46 in its 396-byte form.
    peer.SetLoggedIn(0); // the server's session went (as after a restart)
    UntilState(1, 5);    // notice 262, the 2 s delay, the relogin
    AnswerReport();
    FromServer(QV_PMSG_LOGINREPLY, LoginReply(20, 3, kSess, "pp"), Logins().back().param);
    auto it = std::find_if(host.events.begin(), host.events.end(),
                           [](const QVPeerHost::Item& e) { return e.code == QV_PEV_LOGIN; });
    ASSERT_NE(it, host.events.end());
    ASSERT_EQ(it->size, 396u);
    const uint8_t* q = reinterpret_cast<const uint8_t*>(it->text.data());
    memcpy(words, q, sizeof(words));
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 20u);
    EXPECT_EQ(words[2], 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(q + 12), kSess.c_str());
    EXPECT_STREQ(reinterpret_cast<const char*>(q + 140), "pp");
}

// The script's login answers 12 after the login time-out (15 s).
TEST_F(PeerLogin, ScriptLoginTimesOut)
{
    StartIdle();
    ASSERT_EQ(Login(), QV_ERR_LATER);
    AnswerReport();
    const uint32_t start = peer.Now();
    UntilNow(start + 14);
    EXPECT_TRUE(host.replies.empty());
    UntilNow(start + 16);
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(host.replies[0].code, 12u);
    EXPECT_EQ(peer.LoginWanted(), 0u);
    EXPECT_EQ(peer.LoginState(), 0u);
    // The late reply finds no login.
    FromServer(QV_PMSG_LOGINREPLY, LoginReply(30, 1, kSess, ""), Logins().back().param);
    EXPECT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(peer.LoggedIn(), 0u);
}

// Keep-alives of 16 zero bytes every Expire seconds (0 counts as 1), and at
// once when the socket layer asks.
TEST_F(PeerLogin, KeepAliveEveryExpireSeconds)
{
    for (uint32_t expire : {3u, 0u}) {
        StartIdle();
        LoggedInAs(expire);
        const uint32_t every = expire ? expire : 1;
        EXPECT_EQ(peer.Expire(), every);
        EXPECT_TRUE(SvrSent(QV_PMSG_KEEPALIVE).empty());
        Seconds(every * 4);
        auto sent = SvrSent(QV_PMSG_KEEPALIVE);
        EXPECT_EQ(sent.size(), 4u) << expire;
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].data, Bytes(16, 0));
        EXPECT_EQ(sent[0].object, kSvrSelf);
        peer.SocketNotifyPush();
        EXPECT_EQ(SvrSent(QV_PMSG_KEEPALIVE).size(), 5u);
    }
}

// A server restart (a new session value) clears "logged in"; within a
// second the relogin is armed, and 2 s later it logs in again with the
// next login count, telling the script with events 46 and 1.
TEST_F(PeerLogin, ServerRestartLogsInAgain)
{
    StartIdle(0x01);
    LoggedInAs();
    sessionValue = 0x7777;
    AnswerReport(); // any sync message with the new value
    EXPECT_EQ(peer.LoggedIn(), 0u);
    const uint32_t t0 = peer.Now();
    UntilNow(t0 + 1);
    EXPECT_EQ(peer.LoginState(), 3u);
    UntilState(1, 3);
    EXPECT_LE(peer.Now(), t0 + 3);
    AnswerReport();
    auto sent = Logins();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].data[8] << 8 | sent[1].data[9], 1); // login count
    FromServer(QV_PMSG_LOGINREPLY, LoginReply(30, 1, kSess, "(a){b}"), sent[1].param);
    EXPECT_EQ(peer.LoggedIn(), 1u);
    EXPECT_EQ(LoginEvents(),
              (std::vector<std::string>{"46:(ErrCode){0}(Expire){30}(Type){1}(Sess){" + kSess +
                                            "}(Param){" + Esc("(a){b}") + "}",
                                        "1:(Meth){32}(Error){0}"}));
    EXPECT_TRUE(RepliesOn(svr).size() == 1u); // only the script's own login
}

// The node's own address as the server sees it: when a login finds it
// changed, the sockets of the other peers (not static ones) start their
// handshake afresh.
TEST_F(PeerLogin, OwnAddressChangeRestartsPeerHandshakes)
{
    StartIdle();
    socket.selfAddr = qvTestAddr4(192, 0, 2, 1, 7000);
    socket.selfAddrResult = 1;
    auto login = [&] {
        ASSERT_EQ(Login(), QV_ERR_LATER);
        AnswerReport();
        FromServer(QV_PMSG_LOGINREPLY, LoginReply(30, 1, kSess, ""), Logins().back().param);
        ASSERT_EQ(peer.LoggedIn(), 1u);
    };
    login();
    uint32_t bobEntry = 0, daveEntry = 0;
    AddPeer("bob", QV_PEERF_STATIC, &bobEntry);
    ASSERT_EQ(
        Request(node->ObjectGetHandle("bob"), QV_PREQ_ADDR, "(Addr){198.51.100.3:5000}(Proxy){}"),
        QV_OK);
    AddPeer("dave", 0, &daveEntry);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, qvTestAddr4(198, 51, 100, 4, 4000), ""),
               LastStatusParam());
    const uint32_t bobSock = peer.Entry(bobEntry)->sock, daveSock = peer.Entry(daveEntry)->sock;
    ASSERT_NE(daveSock, CQVClassPeer::kNone);
    login(); // the same address
    EXPECT_EQ(socket.socks[daveSock].restarts, 0u);
    socket.selfAddr = qvTestAddr4(192, 0, 2, 1, 7001);
    login();
    EXPECT_EQ(socket.socks[daveSock].restarts, 1u);
    EXPECT_EQ(socket.socks[bobSock].restarts, 0u);
}

// While the client logs in again (here: its own address changed), a message
// from a peer the server had confirmed stays queued on its socket instead of
// being refused, which dropped it although its sender's link had
// acknowledged it; the login done offers it again.
TEST_F(PeerLogin, MessageOfAConfirmedPeerWaitsForTheLoginAgain)
{
    StartIdle(0x01);
    LoggedInAs();
    uint32_t daveEntry = 0;
    AddPeer("dave", 0, &daveEntry);
    FromServer(QV_PMSG_STATUSREPLY, StatusReply(1, qvTestAddr4(198, 51, 100, 4, 4000), ""),
               LastStatusParam());
    ASSERT_EQ(peer.Entry(daveEntry)->status, QV_PEER_AUTH);
    const uint32_t daveSock = peer.Entry(daveEntry)->sock;
    // The own address changed (socket report 2): the login runs again.
    socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 2, 0xFFFFFFFF);
    Serve();
    ASSERT_EQ(peer.LoggedIn(), 0u);
    ASSERT_EQ(peer.LoginWanted(), 1u);
    const Bytes text = {'h', 'i', 0};
    socket.Inject(daveSock, QV_PMSG_MESSAGE, text.data(), 3, self);
    EXPECT_EQ(socket.Event(QV_SOCKEV_RECEIVED, 0, QV_PMSG_MESSAGE, self, 0, daveEntry << 16), 1);
    Serve();
    EXPECT_EQ(socket.socks[daveSock].recv.size(), 1u); // neither read nor dropped
    EXPECT_TRUE(socket.reoffers.empty());
    AnswerReport();
    FromServer(QV_PMSG_LOGINREPLY, LoginReply(30, 1, kSess, ""), Logins().back().param);
    ASSERT_EQ(peer.LoggedIn(), 1u);
    EXPECT_NE(std::find(socket.reoffers.begin(), socket.reoffers.end(), daveSock),
              socket.reoffers.end());
    EXPECT_EQ(peer.Entry(daveEntry)->status, QV_PEER_AUTH);
    EXPECT_EQ(socket.socks[daveSock].recv.size(), 1u); // offered again to the classes
}

// Relogins that time out post 46 (12) then 1 (32, 12) and wait 2, 10, 20,
// ..., 290, then 300 s for every later attempt.
TEST_F(PeerLogin, ReloginDelaySchedule)
{
    std::string dir = qvTestTempDir("plog");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(qvLogOpen(0xF, dir.c_str(), "pl", 0, 0), 1);
    StartIdle(0x01);
    LoggedInAs();
    peer.SetLoggedIn(0);
    // Attempt k starts when the login state turns 1; it times out 15 s
    // later; the delay before the next one is measured between the two.
    std::vector<uint32_t> starts;
    uint32_t last = peer.LoginState();
    for (int i = 0; i < 80000 && starts.size() < 34; i++) {
        socket.Tick(10);
        Serve();
        if (peer.LoginState() == 1 && last != 1)
            starts.push_back(peer.Now());
        last = peer.LoginState();
    }
    ASSERT_EQ(starts.size(), 34u);
    std::vector<uint32_t> delays;
    for (size_t k = 1; k < starts.size(); k++)
        delays.push_back(starts[k] - starts[k - 1] - 15);
    std::vector<uint32_t> expected = {10};
    for (uint32_t d = 20; d <= 290; d += 10)
        expected.push_back(d);
    expected.insert(expected.end(), {300, 300, 300, 300});
    EXPECT_EQ(delays, expected);
    EXPECT_EQ(delays[3], 40u); // the fifth attempt waits 40 s

    auto events = LoginEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "46:(ErrCode){12}(Expire){0}(Type){0}(Sess){}(Param){}");
    EXPECT_EQ(events[1], "1:(Meth){32}(Error){12}");
    std::string log = qvTestReadLogs(dir);
    EXPECT_NE(log.find("CQVClassPeer, ReLogin request. User=alice, iErr=-1"), std::string::npos);
    EXPECT_EQ(log.find("pw"), std::string::npos); // no password in the log
    CQVLog::Instance().Close();
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// A relogin the server answers busy (25) tells the script so (46, then 1
// with 32 and 25) and is tried again after the relogin delay, on the same
// path: a server that answered is reachable, and a new handshake would
// only add to its load. A wrong password (13) marks the path stale, as
// every other error does, so the attempts 10 s and 20 s later restart it.
TEST_F(PeerLogin, BusyServerIsAskedAgainLater)
{
    for (uint32_t code : {uint32_t(QV_ERR_TRYLATER), uint32_t(QV_ERR_BUSY)}) {
        SCOPED_TRACE(code);
        StartIdle(0x01);
        LoggedInAs();
        peer.SetLoggedIn(0);
        for (int attempt = 0; attempt < 2; attempt++) {
            UntilState(1, 12); // the delay (2 s, then 10 s) and the relogin
            AnswerReport();
            ASSERT_EQ(Logins().size(), 2u + attempt);
            FromServer(QV_PMSG_LOGINREPLY, Code(code), Logins().back().param, 1);
        }
        const std::string err = std::to_string(code);
        EXPECT_EQ(LoginEvents(),
                  (std::vector<std::string>{
                      "46:(ErrCode){" + err + "}(Expire){0}(Type){0}(Sess){}(Param){}",
                      "1:(Meth){32}(Error){" + err + "}",
                      "46:(ErrCode){" + err + "}(Expire){0}(Type){0}(Sess){}(Param){}",
                      "1:(Meth){32}(Error){" + err + "}"}));
        EXPECT_EQ(peer.LoginWanted(), 1u);
        UntilState(1, 22); // the third attempt, 20 s later
        // A stale path restarts at the second and the third attempt.
        EXPECT_EQ(socket.socks[SvrSock()].restarts, code == QV_ERR_TRYLATER ? 0u : 2u);
    }
}

// The first relogin after a restart waits 2 s; a new script login during
// the delay starts afresh.
TEST_F(PeerLogin, LoginDuringTheDelayStartsAfresh)
{
    StartIdle(0x01);
    LoggedInAs();
    peer.SetLoggedIn(0);
    Seconds(1);
    ASSERT_EQ(peer.LoginState(), 3u);
    host.replies.clear();
    EXPECT_EQ(Login("alice", "pw2"), QV_ERR_LATER);
    EXPECT_EQ(peer.LoginState(), 1u);
    EXPECT_EQ(peer.ReloginCount(), 0u);
    Seconds(5); // the old delay waiter is gone: no second attempt
    EXPECT_EQ(peer.LoginState(), 1u);
}

// Message 13: exactly 4 bytes from the server entry. With automatic
// relogin it logs in again; without, the script hears event 1 (32, 10).
TEST_F(PeerLogin, NoAuthFromTheServer)
{
    for (uint32_t nodeOption : {0x01u, 0u}) {
        StartIdle(nodeOption);
        LoggedInAs();
        uint32_t bobEntry = 0;
        AddPeer("bob", QV_PEERF_STATIC, &bobEntry);
        ASSERT_EQ(Request(node->ObjectGetHandle("bob"), QV_PREQ_ADDR,
                          "(Addr){198.51.100.3:5000}(Proxy){}"),
                  QV_OK);
        Bytes four = Code(0), eight(8, 0);
        Deliver(bobEntry, QV_PMSG_NOAUTH, four.data(), 4);
        FromServer(QV_PMSG_NOAUTH, eight, 0);
        EXPECT_EQ(peer.LoggedIn(), 1u);
        EXPECT_TRUE(LoginEvents().empty());
        FromServer(QV_PMSG_NOAUTH, four, 0);
        if (nodeOption) {
            EXPECT_EQ(peer.LoginState(), 1u);
            EXPECT_EQ(peer.LoginWanted(), 1u);
        } else {
            EXPECT_EQ(LoginEvents(), std::vector<std::string>{"1:(Meth){32}(Error){10}"});
            EXPECT_EQ(peer.LoginWanted(), 0u);
            EXPECT_EQ(peer.LoggedIn(), 0u);
            EXPECT_TRUE(SvrSent(QV_PMSG_LOGOUT).empty());
        }
    }
}

// The server's socket dropped: with automatic relogin a new login starts,
// without it the script hears 46 (11) and 1 (32, 11).
TEST_F(PeerLogin, ServerLost)
{
    for (uint32_t nodeOption : {0x01u, 0u}) {
        StartIdle(nodeOption);
        LoggedInAs();
        EXPECT_EQ(socket.Event(QV_SOCKEV_REPORT, 0, 0, 0, 1, svrEntry << 16), 1);
        Serve();
        if (nodeOption) {
            EXPECT_EQ(peer.LoginState(), 1u);
        } else {
            EXPECT_EQ(
                LoginEvents(),
                (std::vector<std::string>{"46:(ErrCode){11}(Expire){0}(Type){0}(Sess){}(Param){}",
                                          "1:(Meth){32}(Error){11}"}));
        }
    }
}

TEST_F(PeerLogin, NoticeAndLogout)
{
    StartIdle();
    LoggedInAs();
    const uint32_t alice = node->ObjectGetHandle("alice");
    FromServer(QV_PMSG_NOTICE, Code(7), 0);
    auto notices = EventsOn(alice, QV_PEV_PARAM);
    EXPECT_EQ(notices, std::vector<std::string>{"(Param){7}"});
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back().peer, svr);

    EXPECT_EQ(Request(node->ObjectGetHandle("alice"), QV_PREQ_LOGOUT, ""), QV_ERR_OBJECT);
    EXPECT_EQ(Request(svr, QV_PREQ_LOGOUT, ""), QV_OK);
    auto sent = SvrSent(QV_PMSG_LOGOUT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, Bytes(4, 0));
    EXPECT_EQ(peer.LoggedIn(), 0u);
    EXPECT_EQ(peer.LoginWanted(), 0u);
    EXPECT_EQ(Request(svr, QV_PREQ_LOGOUT, ""), QV_OK);
    EXPECT_EQ(SvrSent(QV_PMSG_LOGOUT).size(), 1u);
    Seconds(3); // nothing is wanted any more
    EXPECT_EQ(peer.LoginState(), 0u);

    // A logout while the script's login waits answers that login.
    host.replies.clear();
    ASSERT_EQ(Login(), QV_ERR_LATER);
    EXPECT_EQ(Request(svr, QV_PREQ_LOGOUT, ""), QV_OK);
    Serve();
    ASSERT_EQ(RepliesOn(svr).size(), 1u);
    EXPECT_EQ(RepliesOn(svr)[0].code, static_cast<uint32_t>(QV_ERR_STATE));
}

// In NAT64 mode an IPv4 literal in Param's Redirect.SvrAddr is mapped into
// the learned prefix; other texts stay.
TEST_F(PeerLogin, Nat64RedirectRewrite)
{
    Start();
    self = AddPeer("me", 0x01);
    svr = AddPeer("svr", 0x02, &svrEntry);
    char addrReq[256] = "[64:ff9b::cb00:710a]:3478";
    ASSERT_EQ(node->ObjectRequest(svr, QV_PREQ_ADDR, addrReq, sizeof(addrReq), ++handle), QV_OK);
    ASSERT_EQ(peer.SocketNat64Detected(), 1);
    Bytes report = SyncReport(kSvrSelf, "svr", "", 1234, sessionValue);
    Deliver(svrEntry, QV_PMSG_SYNCREPORT, report.data(), static_cast<uint32_t>(report.size()));
    const std::string v6 = "(Redirect){(SvrAddr){" + Esc("[2001:db8::1]:4000") + "}}";
    const struct {
        std::string param;
        std::string out;
    } cases[] = {
        {"(Redirect){(SvrAddr){198.51.100.5:4000}}", "64ff9b:0:0:c6336405:4000:0"},
        {v6, "(Param){" + Esc(v6) + "}"},
        {"(Other){1.2.3.4:5}", "(Param){" + Esc("(Other){1.2.3.4:5}") + "}"},
    };
    for (const auto& c : cases) {
        host.replies.clear();
        ASSERT_EQ(Login(), QV_ERR_LATER);
        AnswerReport();
        FromServer(QV_PMSG_LOGINREPLY, LoginReply(30, 1, "s", c.param), Logins().back().param);
        ASSERT_EQ(host.replies.size(), 1u);
        EXPECT_NE(host.replies[0].text.find(c.out), std::string::npos)
            << c.param << " -> " << host.replies[0].text;
    }
}

} // namespace
