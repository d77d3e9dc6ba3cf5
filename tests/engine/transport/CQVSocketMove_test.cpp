// A peer whose NAT forgot its mapping: its packets come from a new address
// and what goes to the old one is lost. The connected link follows it and
// keeps its numbering, so the blocks whose acknowledgements were lost are
// dropped as duplicates (a new socket with a new handshake delivered them
// a second time).
#include <cstring>

#include "QVSocketPair.h"

namespace {

struct SocketMove : CQVSocketPair {
    QVNetAddr addrA2 = qvTestAddr(1, 7001);

    // Queues numbered messages (param = offset) of data at a while room
    // is left; the queued count grows.
    void Feed(const Bytes& data, size_t* queued)
    {
        while (*queued < data.size()) {
            QVSockMsg m{};
            m.prio = 2;
            m.object = 1;
            m.method = 2;
            m.data = const_cast<uint8_t*>(data.data() + *queued);
            m.size = static_cast<uint32_t>(std::min<size_t>(data.size() - *queued, 2048));
            m.param = static_cast<uint32_t>(*queued);
            const int n = a->sock.Send(sa, &m, 0);
            ASSERT_GE(n, 0);
            if (n == 0)
                return;
            *queued += static_cast<size_t>(n);
        }
    }
    // Reads what b holds; a message whose offset is not the next one
    // counts as delivered twice (below) or lost (above).
    void Drain(Bytes* got, int* twice, int* lost)
    {
        Bytes buf(8192);
        for (;;) {
            QVSockMsg r{};
            r.prio = 2;
            r.method = 0xFFFF;
            r.data = buf.data();
            r.size = static_cast<uint32_t>(buf.size());
            const int n = b->sock.Receive(sb, &r);
            ASSERT_GE(n, 0);
            if (n == 0)
                return;
            if (r.param < got->size()) {
                ++*twice;
                continue;
            }
            if (r.param > got->size())
                ++*lost;
            got->insert(got->end(), buf.begin(), buf.begin() + n);
        }
    }
    // The NAT of a forgets its mapping while the transfer runs: the acks
    // on the wire to a's old address are lost, a's packets come from
    // addrA2. With renew, a's owner also hears of its new address (as the
    // Peer class does after its next login).
    void Run(bool renew, Bytes* got, int* twice, int* lost)
    {
        const Bytes data = Pattern(200 * 1024, 9);
        size_t queued = 0;
        bool moved = false;
        for (int step = 0; step < 20000 && got->size() < data.size(); ++step) {
            Feed(data, &queued);
            if (!moved && got->size() > data.size() / 3) {
                a->proc.MoveTo(addrA2);
                if (renew) {
                    ASSERT_EQ(a->sock.AddrRenew(sa), 0);
                }
                moved = true;
            }
            Tick();
            Drain(got, twice, lost);
        }
        EXPECT_TRUE(moved);
        EXPECT_TRUE(*got == Bytes(data.begin(), data.begin() + got->size()));
        EXPECT_EQ(got->size(), data.size());
    }
};

TEST_F(SocketMove, TransferGoesOnFromTheNewAddressWithoutDuplicates)
{
    for (bool renew : {false, true}) {
        SCOPED_TRACE(renew ? "with AddrRenew" : "data resent from the new address");
        Make();
        Connect();
        Bytes got;
        int twice = 0, lost = 0;
        Run(renew, &got, &twice, &lost);
        EXPECT_EQ(twice, 0);
        EXPECT_EQ(lost, 0);
        // The same link: no handshake again, no new socket at b.
        EXPECT_EQ(a->sock.State(sa), 2);
        EXPECT_EQ(b->sock.State(sb), 2);
        EXPECT_EQ(Count(b->node.Events(), 1), 0);
        EXPECT_EQ(b->proc.m_moves.load(), 1);
        EXPECT_NE(b->proc.ParamOf(addrA2), 0u);
        EXPECT_EQ(b->proc.ParamOf(addrA), 0u);
        a->sock.Clean();
        b->sock.Clean();
        a.reset();
        b.reset();
        net.reset();
    }
}

// An idle link: after AddrRenew b answers to the new address.
TEST_F(SocketMove, IdleLinkAnswersAtTheNewAddressAfterRenew)
{
    Make();
    Connect();
    a->proc.MoveTo(addrA2);
    ASSERT_EQ(a->sock.AddrRenew(sa), 0);
    Ticks(5);
    Bytes msg = Pattern(300, 3), buf(1024);
    QVSockMsg m{};
    m.prio = 1;
    m.object = 1;
    m.method = 4;
    m.data = msg.data();
    m.size = 300;
    ASSERT_EQ(b->sock.Send(sb, &m, 0), 300);
    int n = 0;
    for (int i = 0; i < 200 && n == 0; ++i) {
        Tick();
        QVSockMsg r{};
        r.prio = 1;
        r.method = 0xFFFF;
        r.data = buf.data();
        r.size = static_cast<uint32_t>(buf.size());
        n = a->sock.Receive(sa, &r);
    }
    ASSERT_EQ(n, 300);
    EXPECT_EQ(memcmp(buf.data(), msg.data(), 300), 0);
    EXPECT_EQ(Count(b->node.Events(), 1), 0);
}

// A manager that cannot move the peer: Data from the new address makes a
// new-socket entry, as from any unknown sender.
TEST_F(SocketMove, UnknownCookieOrRefusedMoveMakesANewSocketEntry)
{
    Make();
    Connect();
    b->proc.m_move = false;
    a->proc.MoveTo(addrA2);
    Bytes msg = Pattern(300, 4);
    QVSockMsg m{};
    m.prio = 1;
    m.object = 1;
    m.method = 4;
    m.data = msg.data();
    m.size = 300;
    ASSERT_EQ(a->sock.Send(sa, &m, 0), 300);
    Ticks(5);
    EXPECT_EQ(b->proc.m_moves.load(), 0);
    EXPECT_GE(Count(b->node.Events(), 1), 1);
}

} // namespace
