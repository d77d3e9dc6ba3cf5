// Key agreement between two socket layers joined in memory and driven by
// hand: an encrypted transfer goes on across a handshake restart of either
// end, and across a restart of a peer that follows the link set-up rules
// to the letter.
#include "CQVSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "CQVCrypto.h"
#include "QVSockLinkSide.h"
#include "QVSocketPair.h"
#include "qvSockPacket.h"
#include "qvUtil.h"

namespace {

struct CQVSocketKeys : CQVSocketPair, ::testing::WithParamInterface<bool> {
    // Moves 1 MiB encrypted (and compressed) from a to b in numbered 4 KiB
    // messages (param = offset: a restart of the writer sends again what
    // was delivered but not acknowledged, and the reader skips those); at a
    // third of it the end `restarter` calls Add on its connected peer's
    // address. Answers the ticks from the restart to the last byte read.
    int TransferAcrossRestart(End& restarter)
    {
        const Bytes bulk = Pattern(1 << 20, 3);
        Bytes got, buf(64 * 1024);
        size_t queued = 0;
        int restartTick = -1;
        for (int tick = 0; tick < 6000 && got.size() < bulk.size(); ++tick) {
            while (queued < bulk.size()) {
                QVSockMsg m{};
                m.prio = 2;
                m.object = 1;
                m.method = 2;
                m.data = const_cast<uint8_t*>(bulk.data() + queued);
                m.size = uint32_t(std::min<size_t>(bulk.size() - queued, 4096));
                m.param = uint32_t(queued);
                const int n = a->sock.Send(uint32_t(sa), &m, QV_SEND_ENCRYPT | QV_SEND_COMPRESS);
                if (n <= 0)
                    break;
                queued += size_t(n);
            }
            if (restartTick < 0 && got.size() > bulk.size() / 3) {
                QVNetAddr to = &restarter == a.get() ? addrB : addrA;
                EXPECT_EQ(restarter.sock.Add(&to, 0, 9, 1), &restarter == a.get() ? sa : sb);
                restartTick = tick;
            }
            Tick();
            for (;;) {
                uint32_t param = 0;
                const int n = ReceiveAny(*b, sb, buf, &param);
                if (n <= 0)
                    break;
                if (param < got.size())
                    continue; // sent again after the writer's restart
                EXPECT_EQ(param, got.size()) << "a message was lost";
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
        }
        EXPECT_EQ(got.size(), bulk.size());
        EXPECT_TRUE(got == bulk) << "the data arrived changed";
        EXPECT_GE(restartTick, 0);
        return int(now) - restartTick;
    }
    void ExpectNoPathFailure()
    {
        EXPECT_EQ(a->proc.m_failed.load(), 0);
        EXPECT_EQ(b->proc.m_failed.load(), 0);
        EXPECT_EQ(Count(a->node.Events(), QV_SOCKEV_REPORT, 1), 0);
        EXPECT_EQ(Count(b->node.Events(), QV_SOCKEV_REPORT, 1), 0);
    }
};

// One end restarts its handshake in the middle of an encrypted transfer.
// The reader (param false) closes its key while the writer keeps its own and
// goes on encrypting: the first block the reader cannot decrypt for want of
// a key starts a new agreement, so the transfer goes on at once; before, the
// reader dropped the blocks silently until the writer's common-try limit
// (18 s) declared a path failure that was not real. The writer (param true)
// holds its blocks until a new key is agreed, then sends them.
TEST_P(CQVSocketKeys, RestartDoesNotStallAnEncryptedTransfer)
{
    Make();
    Connect();
    const int ticks = TransferAcrossRestart(GetParam() ? *a : *b);
    EXPECT_LT(ticks, 400) << "stalled " << ticks * 10 << " ms after the restart";
    ExpectNoPathFailure();
}

INSTANTIATE_TEST_SUITE_P(Ends, CQVSocketKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Writer" : "Reader");
                         });

// A reading peer built from the link set-up rules alone, as another
// implementation reads them: it answers key agreements and starts none (it
// sends nothing encrypted), drops an encrypted block while it holds no key
// (its link raises the key exchange, which this peer leaves alone), and a
// restart of its handshake with its cookie kept (its owner's Add) closes
// its key when the InitR completes it. Its InitReply runs in its next
// dispatch pass, as a dispatch thread would run it: a key packet that
// arrives in the same batch as the InitR finds it still in state 1.
class LiteralPeer final : public IQVSockManagerSink {
public:
    LiteralPeer(CQVStandInNet* net, const QVNetAddr& self, const QVNetAddr& peer,
                const std::atomic<uint32_t>* tick)
        : m_side(tick), m_proc(net, self), m_peer(peer)
    {
        m_proc.Initialize(nullptr, this);
        EXPECT_EQ(m_crypto.Initialize(2), 1);
        m_side.link.SetOwnCookie(0x5EED0001);
        m_side.link.SetOwnerAttached(true);
    }
    ~LiteralPeer() { m_crypto.Clean(); }

    CQVSockLink& Link() { return m_side.link; }
    // The owner restarts the handshake, keeping the cookie: state 1, InitQ.
    void Restart()
    {
        m_side.link.SetState(1);
        m_bInitQOut = true;
        m_uInitRounds = 0;
        SendInit(QV_PKT_INITQ);
    }
    // One 10 ms tick, after the network delivered: the dispatch pass (the
    // InitReply first), the 50 ms round every fifth tick, the packets out.
    void Pump(uint32_t uTick)
    {
        if (m_bReplyDue && m_side.link.State() == 1) {
            m_bInitQOut = false;
            m_side.link.Connect();
            CloseKey();
        }
        m_bReplyDue = false;
        if (uTick % 5 == 0) {
            m_side.link.TimerRound();
            if (m_bInitQOut && ++m_uInitRounds % 10 == 0)
                SendInit(QV_PKT_INITQ);
        }
        if (m_side.onTick)
            m_side.onTick = m_side.link.TickWait();
        m_side.Dispatch();
        for (const Bytes& b : m_side.Take())
            Send(b.data(), static_cast<uint32_t>(b.size()));
    }

    void SockEventData(const QVNetAddr*, const uint8_t* pData, uint32_t uLen, uint32_t,
                       uint32_t) override
    {
        switch (qvPacketType(pData, uLen)) {
        case QV_PKT_INITQ:
            OnInitQ(pData, uLen);
            break;
        case QV_PKT_INITR:
            OnInitR(pData, uLen);
            break;
        case QV_PKT_ENCQ:
            OnEncQ(pData, uLen);
            break;
        case QV_PKT_DATA:
            m_side.link.OnData(pData, uLen);
            break;
        case QV_PKT_ACK:
            m_side.link.OnAck(pData, uLen);
            break;
        default:
            break;
        }
    }
    void SockEventConnect(uint32_t, uint32_t) override { }
    void SockEventReport(uint32_t, uint32_t) override { }

private:
    void Send(const uint8_t* pData, uint32_t uLen) { m_proc.SendDirect(&m_peer, 0, pData, uLen); }
    void SendInit(uint8_t ucType)
    {
        uint8_t pkt[QV_INIT_SIZE];
        qvInitWrite(ucType, QV_CAP_LOSS_RANGE, m_side.link.PeerCookie(), m_side.link.OwnCookie(),
                    "literal", pkt);
        Send(pkt, sizeof(pkt));
    }
    void OnInitQ(const uint8_t* pData, uint32_t uLen)
    {
        QVInitPacket q{};
        if (!qvInitRead(pData, uLen, &q))
            return;
        m_side.link.SetPeerCookie(q.sndCookie);
        m_side.link.SetPeerCaps(q.caps);
        SendInit(QV_PKT_INITR);
        m_side.link.Rebase();
        if (m_side.link.State() == 0)
            Restart();
    }
    void OnInitR(const uint8_t* pData, uint32_t uLen)
    {
        QVInitPacket r{};
        if (!qvInitRead(pData, uLen, &r) || r.sndCookie == 0)
            return;
        m_side.link.SetPeerCookie(r.sndCookie);
        if (r.rcvCookie == m_side.link.OwnCookie()) {
            m_side.link.SetPeerCaps(r.caps);
            m_bReplyDue = true;
        }
    }
    // Taken only when connected with the own cookie (state 1: dropped).
    void OnEncQ(const uint8_t* pData, uint32_t uLen)
    {
        QVEncPacket e{};
        if (qvEncRead(pData, uLen, &e) != 1 || m_side.link.State() != 2 ||
            e.rcvCookie != m_side.link.OwnCookie())
            return;
        CloseKey();
        m_uKey = m_crypto.Open(0);
        uint8_t pkt[QV_ENC_HEADER + CQVCrypto::kPrimeBytes];
        uint32_t uKeyLen = CQVCrypto::kPrimeBytes;
        uint16_t usQuery = 0;
        if (m_uKey == 0 || m_crypto.STA_ImportReply(m_uKey, e.pKey, e.keyLen, e.queryId, 1) != 0 ||
            m_crypto.Export(m_uKey, pkt + QV_ENC_HEADER, &uKeyLen, &usQuery, 0) != 0) {
            CloseKey();
            return;
        }
        const uint32_t n =
            qvEncWrite(QV_PKT_ENCR, m_side.link.PeerCookie(), usQuery, pkt + QV_ENC_HEADER,
                       static_cast<uint16_t>(uKeyLen), pkt, sizeof(pkt));
        ASSERT_NE(n, 0u);
        Send(pkt, n);
        m_side.cipher = m_crypto.Cipher(m_uKey);
    }
    void CloseKey()
    {
        if (m_uKey != 0)
            m_crypto.Close(m_uKey);
        m_uKey = 0;
        m_side.cipher = nullptr;
    }

    Side m_side;
    CQVStandInProc m_proc;
    QVNetAddr m_peer;
    CQVCrypto m_crypto;
    uint32_t m_uKey = 0;
    bool m_bInitQOut = false;
    bool m_bReplyDue = false;
    uint32_t m_uInitRounds = 0;
};

struct CQVSocketLiteralPeer : ::testing::Test {
    void SetUp() override { qvDebugSet(0); }
    void TearDown() override { qvDebugSet(1); }
};

// The peer restarts its handshake with the same cookie in the middle of an
// encrypted transfer to it: it closes its key at the InitR and drops the
// blocks encrypted with the old one. This end answers the InitQ that
// re-bases the link and agrees on a new key with it, so the transfer goes
// on within a few seconds, every message arrives once and no path failure
// is reported. Before, this end went on encrypting with its old key and
// only its common-try limit (18 s) ended the stall, with a path failure on
// a healthy path.
TEST_F(CQVSocketLiteralPeer, PeerRestartWithItsCookieKeptDoesNotStallAnEncryptedTransfer)
{
    CQVStandInNet net;
    const QVNetAddr addrE = qvTestAddr(1, 7000), addrP = qvTestAddr(2, 7000);
    std::atomic<uint32_t> tick{0};
    End e(&net, addrE);
    LiteralPeer peer(&net, addrP, addrE, &tick);
    ASSERT_EQ(e.sock.Initialize(nullptr), 1);
    e.sock.SetSockName("alpha");
    QVNetAddr to = addrP;
    const int se = e.sock.Add(&to, 0, 1, 1);
    ASSERT_GE(se, 0);
    auto step = [&] {
        const uint32_t now = tick.fetch_add(1) + 1;
        e.sock.TimerProc();
        net.Deliver(now);
        e.Settle();
        peer.Pump(now);
    };
    for (int i = 0; i < 50 && (e.sock.State(uint32_t(se)) != 2 || peer.Link().State() != 2); ++i)
        step();
    ASSERT_EQ(e.sock.State(uint32_t(se)), 2);
    ASSERT_EQ(peer.Link().State(), 2);

    const Bytes bulk = Pattern(1 << 20, 5);
    Bytes got, buf(64 * 1024);
    size_t queued = 0;
    int restartTick = -1, twice = 0;
    for (int t = 0; t < 6000 && got.size() < bulk.size(); ++t) {
        while (queued < bulk.size()) {
            QVSockMsg m{};
            m.prio = 2;
            m.object = 1;
            m.method = 2;
            m.data = const_cast<uint8_t*>(bulk.data() + queued);
            m.size = uint32_t(std::min<size_t>(bulk.size() - queued, 4096));
            m.param = uint32_t(queued);
            const int n = e.sock.Send(uint32_t(se), &m, QV_SEND_ENCRYPT);
            if (n <= 0)
                break;
            queued += size_t(n);
        }
        if (restartTick < 0 && got.size() > bulk.size() / 3) {
            peer.Restart();
            restartTick = t;
        }
        step();
        for (;;) {
            QVSockMsg r{};
            r.prio = 4;
            r.method = 0xFFFF;
            r.data = buf.data();
            r.size = uint32_t(buf.size());
            const int n = peer.Link().Receive(&r);
            if (n <= 0)
                break;
            if (r.param < got.size()) {
                ++twice;
                continue;
            }
            EXPECT_EQ(r.param, got.size()) << "a message was lost";
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    }
    ASSERT_GE(restartTick, 0);
    EXPECT_TRUE(got == bulk) << "read " << got.size() << " of " << bulk.size() << " bytes";
    EXPECT_LT(int(tick.load()) - restartTick, 300)
        << "the transfer took " << (int(tick.load()) - restartTick) * 10 << " ms after the restart";
    EXPECT_EQ(twice, 0) << "messages delivered twice";
    EXPECT_EQ(e.proc.m_failed.load(), 0);
    EXPECT_EQ(CQVSocketPair::Count(e.node.Events(), QV_SOCKEV_REPORT, 1), 0);
    e.sock.Clean();
}

} // namespace
