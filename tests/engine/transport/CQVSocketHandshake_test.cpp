// The handshake and the rules for received packets (cookies, socket ids,
// capabilities, the name query, the request limit), on two socket layers
// joined in memory and driven by hand; some packets are made by the test.
#include "CQVSocket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QVSocketPair.h"
#include "qvOsDebug.h"
#include "qvSockPacket.h"

namespace {

Bytes DataPacket(uint32_t cookie, uint32_t blockNo, uint8_t flags, uint32_t payload = 8)
{
    QVDataHeader h{};
    h.flags = flags;
    h.prio = 1;
    h.cookie = cookie;
    h.blockNo = blockNo;
    h.object = 1;
    h.method = 2;
    Bytes p(QV_DATA_HEADER + payload, 0x5A);
    qvDataHeaderWrite(h, p.data());
    return p;
}

Bytes AckPacket(uint32_t cookie)
{
    QVAckPacket a{};
    a.cookie = cookie;
    a.wnd = 16;
    Bytes p(QV_ACK_LONG);
    p.resize(qvAckWrite(a, true, p.data()));
    return p;
}

Bytes EncPacket(uint8_t type, uint32_t cookie)
{
    const uint8_t key[16] = {1, 2, 3};
    Bytes p(QV_ENC_HEADER + sizeof(key));
    p.resize(qvEncWrite(type, cookie, 7, key, sizeof(key), p.data(), uint32_t(p.size())));
    return p;
}

// Debug lines that contain a text, while it lives.
struct Lines {
    std::vector<std::string> all;
    QVOsDebugSink old;
    Lines()
    {
        qvDebugSet(1);
        old = qvOsDebugSetSink([this](const char* l) { all.emplace_back(l); });
    }
    ~Lines()
    {
        qvOsDebugSetSink(old);
        qvDebugSet(0);
    }
    int Count(const char* text) const
    {
        int n = 0;
        for (const std::string& l : all)
            n += l.find(text) != std::string::npos;
        return n;
    }
};

using CQVSocketHandshake = CQVSocketPair;

// A Data, Ack, EncQ or EncR packet whose cookie is not the own one, on a
// connected link, is a late, garbled or forged packet: it is dropped (its
// line at most once a second) and the link stays connected, so nothing that
// was delivered is sent again.
TEST_F(CQVSocketHandshake, WrongCookieLeavesAConnectedLinkUp)
{
    Make();
    Connect();
    b->node.TakeEvents();
    const uint32_t id = b->proc.ParamOf(addrA);
    ASSERT_NE(id, 0u);
    const uint32_t wrong = 0x1234567;
    const struct {
        const char* name;
        Bytes packet;
        const char* line;
    } cases[] = {
        {"Data", DataPacket(wrong, 0, QV_DATA_ACKREQ), "RecvData: cookie not match"},
        {"Ack", AckPacket(wrong), "RecvAck: cookie not match"},
        {"EncQ", EncPacket(QV_PKT_ENCQ, wrong), "RecvEncQ: cookie not match"},
        {"EncR", EncPacket(QV_PKT_ENCR, wrong), "RecvEncR: cookie not match"},
    };
    for (const auto& c : cases) {
        Lines lines;
        for (int i = 0; i < 20; ++i) {
            b->sock.SockEventData(&addrA, c.packet.data(), uint32_t(c.packet.size()), id, 0);
            ASSERT_EQ(b->sock.State(sb), 2) << c.name;
        }
        EXPECT_EQ(lines.Count(c.line), 1) << c.name;
        Ticks(100); // the next case's line is due again
        EXPECT_EQ(b->sock.State(sb), 2) << c.name;
        EXPECT_EQ(a->sock.State(sa), 2) << c.name;
        EXPECT_EQ(Count(b->node.TakeEvents(), QV_SOCKEV_CONNECT), 0) << c.name;
    }
}

// Packets handed over together go through the same rules one by one: the
// first one's line is written, the others fall under its once-a-second
// limit, and the link stays up.
TEST_F(CQVSocketHandshake, BatchIsHandledPacketByPacket)
{
    Make();
    Connect();
    const uint32_t id = b->proc.ParamOf(addrA);
    ASSERT_NE(id, 0u);
    const Bytes data = DataPacket(0x1234567, 0, QV_DATA_ACKREQ);
    const Bytes ack = AckPacket(0x1234567);
    std::vector<QVSockDatagram> batch;
    for (int i = 0; i < 10; ++i) {
        batch.push_back(QVSockDatagram{addrA, data.data(), uint32_t(data.size()), id, 0});
        batch.push_back(QVSockDatagram{addrA, ack.data(), uint32_t(ack.size()), id, 0});
    }
    Lines lines;
    b->sock.SockEventDataBatch(batch.data(), uint32_t(batch.size()));
    EXPECT_EQ(lines.Count("RecvData: cookie not match"), 1);
    EXPECT_EQ(lines.Count("cookie not match"), 1); // the same second's limit
    EXPECT_EQ(b->sock.State(sb), 2);
    b->sock.SockEventDataBatch(nullptr, 3); // nothing, no crash
    b->sock.SockEventDataBatch(batch.data(), 0);
}

// The packets of one type that the network carried, oldest first.
std::vector<Bytes> Sent(CQVStandInNet& net, uint8_t type)
{
    std::vector<Bytes> out;
    for (const Bytes& p : net.Log())
        if (p.size() >= 2 && p[1] == type)
            out.push_back(p);
    return out;
}

// b asks a (played by the test) and is answered with an InitQ carrying the
// loss-range capability; b answers it and stays in state 1 (no InitR yet).
// Answers b's own cookie.
uint32_t HalfOpen(CQVSocketPair& t)
{
    t.net->KeepLog(true);
    t.b->sock.SetSockName("beta");
    QVNetAddr to = t.addrA;
    t.sb = t.b->sock.Add(&to, 0, 2, 1);
    EXPECT_GE(t.sb, 0);
    t.Ticks(2); // sent, then carried
    const std::vector<Bytes> q = Sent(*t.net, QV_PKT_INITQ);
    QVInitPacket bq{};
    EXPECT_EQ(q.size(), 1u);
    if (q.empty() || !qvInitRead(q[0].data(), uint32_t(q[0].size()), &bq))
        return 0;
    uint8_t initq[QV_INIT_SIZE];
    qvInitWrite(QV_PKT_INITQ, QV_CAP_LOSS_RANGE, bq.sndCookie, 0xA11CE, "alpha", initq);
    t.b->sock.SockEventData(&t.addrA, initq, sizeof(initq), t.b->proc.ParamOf(t.addrA), 0);
    t.Tick();
    EXPECT_EQ(t.b->sock.State(uint32_t(t.sb)), 1);
    return bq.sndCookie;
}

// The peer's capabilities are stored from its InitQ: data that arrives
// before this side's handshake completes is acknowledged in the long form,
// with its loss range.
TEST_F(CQVSocketHandshake, CapabilitiesFromTheInitQShapeEarlyAcks)
{
    Make();
    const uint32_t cookie = HalfOpen(*this);
    ASSERT_NE(cookie, 0u);
    const Bytes data = DataPacket(cookie, 2, QV_DATA_ACKREQ); // blocks 0 and 1 missing
    b->sock.SockEventData(&addrA, data.data(), uint32_t(data.size()), b->proc.ParamOf(addrA), 0);
    Ticks(2);
    const std::vector<Bytes> acks = Sent(*net, QV_PKT_ACK);
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(acks[0].size(), QV_ACK_LONG);
    QVAckPacket ack{};
    ASSERT_EQ(qvAckRead(acks[0].data(), uint32_t(acks[0].size()), &ack), 1);
    EXPECT_EQ(ack.cookie, 0xA11CEu);
    EXPECT_EQ(ack.ackType, QV_ACK_LOSS);
    EXPECT_EQ(ack.rangeOffset, 0);
    EXPECT_EQ(ack.rangeSize, 2);
}

// A packet whose socket id names a socket that is being released (Delete
// was called; the dispatch thread has not freed it yet) is dropped and makes
// no new-socket entry. Once the socket is freed the id is stale, and a
// packet with a stale id (or none) does make one.
TEST_F(CQVSocketHandshake, InitQForASocketBeingReleasedMakesNoNewEntry)
{
    Make();
    Connect();
    const uint32_t id = b->proc.ParamOf(addrA);
    ASSERT_NE(id, 0u);
    b->node.TakeEvents();
    ASSERT_EQ(b->sock.Delete(uint32_t(sb)), 0); // freed by the next dispatch pass
    uint8_t initq[QV_INIT_SIZE];
    qvInitWrite(QV_PKT_INITQ, QV_CAP_LOSS_RANGE, 0, 0xBEEF, "alpha", initq);
    b->sock.SockEventData(&addrA, initq, sizeof(initq), id, 0);
    b->Settle();
    EXPECT_EQ(Count(b->node.TakeEvents(), QV_SOCKEV_NEW), 0);
    b->sock.SockEventData(&addrA, initq, sizeof(initq), id, 0);
    b->Settle();
    EXPECT_EQ(Count(b->node.TakeEvents(), QV_SOCKEV_NEW), 1);
}

// The manager names a datagram's socket when it reads it, before the socket
// layer's lock is taken: an InitQ read just before Add took the peer (the
// peer sent two, say) comes with no socket id. It belongs to the socket
// Add made, and announces no new socket a second time (the owner would take
// the peer twice and the handshake would start again).
TEST_F(CQVSocketHandshake, InitQLookedUpBeforeAddReachesTheAddedSocket)
{
    Make();
    net->KeepLog(true);
    a->sock.SetSockName("alpha");
    b->sock.SetSockName("beta");
    QVNetAddr to = addrB;
    sa = a->sock.Add(&to, 0, 1, 1);
    ASSERT_GE(sa, 0);
    Ticks(2); // a's InitQ sent, then carried: b holds a new-socket entry
    const std::vector<Bytes> q = Sent(*net, QV_PKT_INITQ);
    ASSERT_EQ(q.size(), 1u);
    std::vector<CQVFakeSockNode::Ev> news;
    for (const CQVFakeSockNode::Ev& e : b->node.TakeEvents())
        if (e.kind == QV_SOCKEV_NEW)
            news.push_back(e);
    ASSERT_EQ(news.size(), 1u);
    QVNetAddr from{};
    sb = b->sock.Add(&from, news[0].caller, 2, 1);
    ASSERT_GE(sb, 0);
    ASSERT_TRUE(qvAddrEqual(&from, &addrA));
    ASSERT_NE(b->proc.ParamOf(addrA), 0u);
    // The same InitQ, as the manager handed it over before the Add.
    b->sock.SockEventData(&addrA, q[0].data(), uint32_t(q[0].size()), 0, 0);
    Ticks(10);
    EXPECT_EQ(Count(b->node.TakeEvents(), QV_SOCKEV_NEW), 0);
    EXPECT_EQ(a->sock.State(uint32_t(sa)), 2);
    EXPECT_EQ(b->sock.State(uint32_t(sb)), 2);
}

// A name query (2 bytes) is answered with 164 bytes only to an address that
// has a socket or a new-socket entry: answering any source would make the
// socket layer an amplifier towards forged sources.
TEST_F(CQVSocketHandshake, NameQueryIsAnsweredOnlyToKnownAddresses)
{
    Make();
    net->KeepLog(true);
    b->sock.SetSockName("beta");
    const uint8_t query[2] = {0, QV_PKT_NAMEQ};
    const QVNetAddr stranger = qvTestAddr(77, 1);
    b->sock.SockEventData(&stranger, query, sizeof(query), 0, 0);
    Ticks(2);
    EXPECT_TRUE(Sent(*net, QV_PKT_NAMER).empty());
    // Its InitQ gives the address a new-socket entry: now it is answered.
    uint8_t initq[QV_INIT_SIZE];
    qvInitWrite(QV_PKT_INITQ, QV_CAP_LOSS_RANGE, 0, 0x5EED, "stranger", initq);
    b->sock.SockEventData(&stranger, initq, sizeof(initq), 0, 0);
    b->sock.SockEventData(&stranger, query, sizeof(query), 0, 0);
    Ticks(2);
    std::vector<Bytes> answers = Sent(*net, QV_PKT_NAMER);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].size(), QV_NAME_ANSWER_SIZE);
    // The peer of a socket is answered too.
    Connect();
    b->sock.SockEventData(&addrA, query, sizeof(query), b->proc.ParamOf(addrA), 0);
    Ticks(2);
    EXPECT_EQ(Sent(*net, QV_PKT_NAMER).size(), 2u);
}

// While a request limit is set, the manager's per-second allowance of main
// requests is recounted at InitStart, InitReply and socket release: the
// limit less the sockets in use that are not connected, at least 1.
TEST_F(CQVSocketHandshake, RequestLimitRecountReachesTheManager)
{
    QVSockConfig server{};
    server.serverMode = 1;
    Make(0, 0, 0, 1, &server);
    CQVStandInProc& m = b->proc;
    b->sock.SetSockName("beta");
    ASSERT_EQ(b->sock.SetRequestLimit(2), 1);
    EXPECT_EQ(m.m_allowance.load(), 2u);
    EXPECT_EQ(m.m_allowanceLimit.load(), 2u);
    QVNetAddr silent = qvTestAddr(9, 1); // never answers
    const int x = b->sock.Add(&silent, 0, 7, 1);
    ASSERT_GE(x, 0);
    b->Settle(); // InitStart: one socket in its handshake
    EXPECT_EQ(m.m_allowance.load(), 1u);
    a->sock.SetSockName("alpha");
    QVNetAddr to = addrB;
    sa = a->sock.Add(&to, 0, 1, 1);
    to = addrA;
    sb = b->sock.Add(&to, 0, 2, 1);
    b->Settle(); // two in their handshake: not below the limit
    EXPECT_EQ(m.m_allowance.load(), 1u);
    Ticks(5); // InitReply: one left
    ASSERT_EQ(b->sock.State(uint32_t(sb)), 2);
    EXPECT_EQ(m.m_allowance.load(), 1u);
    ASSERT_EQ(b->sock.Delete(uint32_t(x)), 0);
    b->Settle(); // released: none left
    EXPECT_EQ(m.m_allowance.load(), 2u);
    EXPECT_EQ(m.m_allowanceLimit.load(), 2u);
    // Without a limit the manager hears 0 and nothing is counted any more.
    ASSERT_EQ(b->sock.SetRequestLimit(0), 1);
    EXPECT_EQ(m.m_allowanceLimit.load(), 0u);
    const int calls = m.m_allowanceCalls.load();
    ASSERT_EQ(b->sock.InitRestart(uint32_t(sb)), 0);
    Ticks(5);
    EXPECT_EQ(m.m_allowanceCalls.load(), calls);
}

// A duplicated or late InitR with the own cookie on a connected link
// changes nothing: in particular it does not drop the ack work that an Ack
// of the same batch raised, which would hold the last message's delivery
// event (and its send slots) until another Ack came.
TEST_F(CQVSocketHandshake, LateInitRKeepsTheAckWorkOfAConnectedLink)
{
    Make();
    net->KeepLog(true);
    Connect();
    Bytes initr;
    for (const Bytes& p : Sent(*net, QV_PKT_INITR)) {
        QVInitPacket r{};
        if (qvInitRead(p.data(), uint32_t(p.size()), &r) && strcmp(r.name, "beta") == 0)
            initr = p; // b's answer to a's InitQ: a's own cookie
    }
    ASSERT_EQ(initr.size(), QV_INIT_SIZE);
    a->node.TakeEvents();
    const Bytes one = Pattern(300, 9);
    QVSockMsg m{};
    m.prio = 1;
    m.handle = 77;
    m.data = const_cast<uint8_t*>(one.data());
    m.size = 300;
    ASSERT_EQ(a->sock.Send(uint32_t(sa), &m, 0), 300);
    Ticks(2); // the block reaches b; b's Ack is on its way
    // The Ack and the late InitR arrive in one batch, before a's dispatch.
    ++now;
    a->sock.TimerProc();
    b->sock.TimerProc();
    net->Deliver(now);
    a->sock.SockEventData(&addrB, initr.data(), uint32_t(initr.size()), a->proc.ParamOf(addrB), 0);
    a->Settle();
    b->Settle();
    int delivered = 0;
    for (const auto& e : a->node.TakeEvents())
        delivered += e.kind == QV_SOCKEV_DELIVERED && e.param == 77;
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(a->sock.State(uint32_t(sa)), 2);
}

// Data blocks a sent before its handshake restart and that the network held
// back must not be taken by b after b answered the restart: a numbers its
// queued blocks from 0 again, so an old block 1 that came late would fill
// position 1 of the new numbering and splice into the message sent there.
// b answers a fresh InitQ on a connected link with a new own cookie, which
// tags a's packets of the new session; a's InitQ sent again with b's
// former cookie is answered with the same cookie, without restarting b.
TEST_F(CQVSocketHandshake, BlocksFromBeforeAPeerRestartStayOutOfTheNewNumbering)
{
    Make();
    net->KeepLog(true);
    Connect();
    auto send = [&](const Bytes& data, uint32_t param) {
        QVSockMsg m{};
        m.prio = 1;
        m.object = 1;
        m.method = 2;
        m.param = param;
        m.data = const_cast<uint8_t*>(data.data());
        m.size = uint32_t(data.size());
        return a->sock.Send(uint32_t(sa), &m, 0);
    };
    Bytes buf(4096);
    auto read = [&](uint32_t* param) {
        const int n = ReceiveAny(*b, sb, buf, param);
        return n > 0 ? Bytes(buf.begin(), buf.begin() + n) : Bytes();
    };
    // b's answers to a's InitQs (a's own cookie as the receiver cookie).
    auto answers = [&] {
        std::vector<QVInitPacket> out;
        for (const Bytes& p : Sent(*net, QV_PKT_INITR)) {
            QVInitPacket r{};
            if (qvInitRead(p.data(), uint32_t(p.size()), &r) && strcmp(r.name, "beta") == 0)
                out.push_back(r);
        }
        return out;
    };
    const Bytes first = Pattern(2000, 1), second = Pattern(2000, 2);
    ASSERT_EQ(send(first, 1), 2000);
    Ticks(5);
    uint32_t param = 0;
    ASSERT_EQ(read(&param), first);
    // The old session's block 1 (the end of the first message), as the
    // network could still hold it.
    Bytes late;
    for (const Bytes& p : Sent(*net, QV_PKT_DATA)) {
        QVDataHeader h{};
        if (qvDataHeaderRead(p.data(), uint32_t(p.size()), &h) && h.prio == 1 && h.blockNo == 1)
            late = p;
    }
    ASSERT_FALSE(late.empty());
    const size_t answered = answers().size();
    const uint32_t oldCookie = answers().back().sndCookie;

    QVNetAddr to = addrB;
    ASSERT_EQ(a->sock.Add(&to, 0, 9, 1), sa); // restarts a's handshake, its cookie kept
    ASSERT_EQ(send(second, 2), 2000);
    const uint32_t id = b->proc.ParamOf(addrA);
    for (int i = 0; i < 20 && answers().size() == answered; ++i)
        Tick();
    ASSERT_EQ(answers().size(), answered + 1);
    // b answered; a's new block 0 is not there yet when the late one comes.
    b->sock.SockEventData(&addrA, late.data(), uint32_t(late.size()), id, 0);
    b->Settle();
    Ticks(10);
    ASSERT_EQ(a->sock.State(sa), 2);
    EXPECT_TRUE(read(&param) == second) << "a block of the old session was taken";
    EXPECT_EQ(param, 2u);
    EXPECT_TRUE(read(&param).empty());
    const uint32_t newCookie = answers().back().sndCookie;
    EXPECT_NE(newCookie, oldCookie);

    // a's InitQ again, with b's former cookie (as when b's InitR was lost):
    // b stays connected and answers with its current cookie.
    uint8_t initq[QV_INIT_SIZE];
    qvInitWrite(QV_PKT_INITQ, QV_CAP_LOSS_RANGE, oldCookie, answers().back().rcvCookie, "alpha",
                initq);
    const size_t initqs = Sent(*net, QV_PKT_INITQ).size();
    b->sock.SockEventData(&addrA, initq, sizeof(initq), id, 0);
    Ticks(3);
    EXPECT_EQ(b->sock.State(sb), 2);
    EXPECT_EQ(Sent(*net, QV_PKT_INITQ).size(), initqs) << "b restarted its handshake";
    EXPECT_EQ(answers().back().sndCookie, newCookie);
    EXPECT_EQ(a->sock.State(sa), 2);
}

} // namespace
