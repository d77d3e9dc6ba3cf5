// Request 2's items and the login server's parameter push (message 20)
// through the node on a fake socket layer.
#include <functional>

#include "IQVSocketUDP4Priv.h"
#include "QVPeerStatic.h"

namespace {

using namespace qvpeer;

// Checks where parameter items given as text end up, and which sender may push them. A request
// made on bob and a message sent to the client both pass through the node, and the tests then read
// the state left in the Peer class, bob's entry, the fake socket layer or the UDP driver. The
// driver fake records its calls, and the fixture attaches it to the socket layer before the client
// starts.
class FakeUdp4 final : public IQVSocketUDP4Priv {
public:
    uint32_t SetParam(uint32_t type, const uint32_t* value) override
    {
        // Stores the value itself, not the pointer, so a test can compare it after the caller's
        // variable is gone.
        calls.emplace_back(type, *value);
        return *value;
    }
    std::vector<std::pair<uint32_t, uint32_t>> calls;
};

class PeerParam : public QVPeerStaticTest {
protected:
    uint32_t bob = 0, bobEntry = 0;
    FakeUdp4 udp;

    void StartWithBob()
    {
        socket.drivPriv = static_cast<IQVSocketUDP4Priv*>(&udp);
        StartClient();
        bob = Static("bob", 60, &bobEntry);
    }
    // The value goes in unescaped, so it may itself hold items: Param(15,
    // "(Interval){5}(Max){60}") nests both inside Value.
    int Param(uint32_t item, const std::string& value)
    {
        std::string req = "(Item){" + std::to_string(item) + "}(Value){" + value + "}";
        return Request(bob, QV_PREQ_PARAM, req.c_str());
    }
    // The item number takes 4 bytes, then come the text and a closing zero: Push(2, "4096") is 4 +
    // 4 + 1 = 9 bytes.
    static Bytes Push(uint32_t item, const std::string& text)
    {
        Bytes b(4);
        PutU32(b.data(), item);
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(0);
        return b;
    }
};

TEST_F(PeerParam, ItemsAsTheyAreStored)
{
    StartWithBob();
    const auto* e = peer.Entry(bobEntry);
    // The rows share one client and run in order, so a refused row must still read what was there
    // before: 5000 for item 0 leaves the 500 of the row above. Out-of-range values are either
    // refused or adjusted; 70000 for item 3 becomes 0xFFFF and does not wrap to 4464.
    const struct {
        uint32_t item;
        const char* value;
        int result;
        // A function, because the value has to be read after the row's request has run.
        std::function<uint32_t()> read;
        uint32_t expected;
    } cases[] = {
        {2, "3", QV_OK, [&] { return peer.LoginTimeout(); }, 5},
        {2, "40", QV_OK, [&] { return peer.LoginTimeout(); }, 40},
        {3, "0", QV_OK, [&] { return uint32_t{e->callTimeout}; }, 3},
        {3, "70000", QV_OK, [&] { return uint32_t{e->callTimeout}; }, 0xFFFF},
        {4, "3", QV_ERR_PARAM, [&] { return socket.peerSockSel; }, 9},
        {4, "1", QV_OK, [&] { return socket.peerSockSel; }, 1},
        {0, "500", QV_OK, [&] { return socket.peerMdu; }, 500},
        {0, "5000", QV_ERR_PARAM, [&] { return socket.peerMdu; }, 500},
        {5, "0", QV_OK, [&] { return peer.RecvBacklogMax(); }, 32},
        {6, "7", QV_OK, [&] { return peer.SendBacklogMax(); }, 7},
        {12, "9", QV_OK, [&] { return socket.wndMin; }, 9},
        {13, "0", QV_OK, [&] { return peer.RequestLimit(); }, 128},
        {14, "0", QV_OK, [&] { return socket.recvEnable; }, 0},
        {15, "(Interval){5}(Max){29}", QV_ERR_PARAM, [&] { return peer.ReloginMax(); }, 300},
        {15, "(Interval){0}(Max){60}", QV_ERR_PARAM, [&] { return peer.ReloginInterval(); }, 10},
        {15, "(Interval){5}(Max){60}", QV_OK, [&] { return peer.ReloginMax(); }, 60},
        {16, "32", QV_OK, [&] { return e->flags & QV_PEERF_INFO; }, QV_PEERF_INFO},
        {16, "2", QV_ERR_PARAM, [&] { return e->flags & QV_PEERF_SERVER; }, 0},
        {17, "1", QV_OK, [&] { return peer.StatusWait(); }, 5},
        {10, "2048", QV_OK, [&] { return udp.calls.empty() ? 0 : udp.calls.back().first; }, 2},
        {18, "1", QV_ERR_PARAM, [] { return 0u; }, 0},
        {2, "x", QV_ERR_PARAM, [&] { return peer.LoginTimeout(); }, 40},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Param(c.item, c.value), c.result) << c.item << " " << c.value;
        EXPECT_EQ(c.read(), c.expected) << c.item << " " << c.value;
    }
    // Item 16 sets the peer object's flag word too.
    uint32_t flag = 0;
    EXPECT_EQ(proc()->ObjGetFlag(bob, 0, &flag), 1);
    EXPECT_TRUE(flag & QV_PEERF_INFO);
    EXPECT_EQ(Request(bob, QV_PREQ_PARAM, "(Item){2}"), QV_ERR_PARAM);
}

TEST_F(PeerParam, RelayListKeepsCompleteKnownItems)
{
    StartWithBob();
    // A and D are kept. B has no Load and C has Type 3, so both are skipped without failing the
    // request.
    EXPECT_EQ(Param(7,
                    "(A){(Type){0}(Load){1}(Addr){relay.example:443}}"
                    "(B){(Type){1}(Addr){nolod:1}}(C){(Type){3}(Load){1}(Addr){t3:1}}"
                    "(D){(Type){2}(Load){5}(Addr){ws.example:80}}"),
              QV_OK);
    EXPECT_EQ(socket.relayCount, 2u);
    EXPECT_EQ(socket.relayFromServer, 1u);
    EXPECT_EQ(Param(7, ""), QV_OK);
    EXPECT_EQ(socket.relayCount, 0u);
    EXPECT_EQ(Param(7, "not oml"), QV_ERR_PARAM);
}

TEST_F(PeerParam, PushIsTakenFromTheServerOnly)
{
    StartWithBob();
    // Pushed items have their own numbering: 0 is the relay list, which is item 7 in a request,
    // and 2 reaches the UDP driver as type 1.
    FromServer(QV_PMSG_PARAM, Push(0, "(A){(Type){0}(Load){1}(Addr){r:1}}"), 0);
    EXPECT_EQ(socket.relayCount, 1u);
    FromServer(QV_PMSG_PARAM, Push(2, "4096"), 0);
    ASSERT_EQ(udp.calls.size(), 1u);
    EXPECT_EQ(udp.calls[0], std::make_pair(1u, 4096u));
    FromServer(QV_PMSG_PARAM, Push(5, "1"), 0); // unknown item
    EXPECT_EQ(udp.calls.size(), 1u);

    // From another peer: read and dropped.
    Bytes b = Push(2, "1");
    // Injected on bob's socket, with bob's entry index in the upper 16 bits of the event's last
    // argument.
    socket.Inject(Sock(bobEntry), QV_PMSG_PARAM, b.data(), static_cast<uint32_t>(b.size()));
    socket.Event(QV_SOCKEV_RECEIVED, 0, QV_PMSG_PARAM, 0, 0, bobEntry << 16);
    Serve();
    EXPECT_EQ(udp.calls.size(), 1u);
    EXPECT_TRUE(socket.socks[Sock(bobEntry)].recv.empty());
}

} // namespace
