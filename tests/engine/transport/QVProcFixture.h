// A connection manager over fake drivers on a hand-driven clock: loopback
// messages wait until Pump, and Second runs one second of work. Addresses
// used by the tests are built here.
#pragma once
#include <gtest/gtest.h>

#include "CQVSocketProc.h"
#include "QVFakeDriv.h"
#include "qvDebug.h"

// Runs a CQVSocketProc over four fake drivers and gives tests the addresses, messages and steps to
// drive it. A test calls Start, brings the main connection up with MainUp if it needs one, feeds
// packets in through Deliver or DeliverCtrl and lets time pass with Second. Results are read from
// the views, the sink and the drivers' records. The local addresses in QVSelectStub are static, so
// they outlive a test and SetUp rewrites them.
inline QVNetAddr qvV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    // The octets fill bytes 12 to 15 of the 16-byte address and the rest stay zero.
    QVNetAddr r{};
    r.ip[12] = a;
    r.ip[13] = b;
    r.ip[14] = c;
    r.ip[15] = d;
    r.port = port;
    return r;
}

// 2001:db8::<last>
inline QVNetAddr qvV6(uint8_t last, uint16_t port)
{
    QVNetAddr r{};
    r.ip[0] = 0x20;
    r.ip[1] = 0x01;
    r.ip[2] = 0x0d;
    r.ip[3] = 0xb8;
    r.ip[15] = last;
    r.port = port;
    return r;
}

// What the local-address lookup towards the server answers, by family.
struct QVSelectStub {
    // Returns a reference, so a test can assign another local address before the lookup runs.
    static QVNetAddr& V4()
    {
        static QVNetAddr a = qvV4(192, 0, 2, 10, 0);
        return a;
    }
    static QVNetAddr& V6()
    {
        static QVNetAddr a = qvV6(0x10, 0);
        return a;
    }
    static int Select(QVNetAddr* pLocal, const QVNetAddr* pRemote, int)
    {
        const int k = qvAddrType(pRemote);
        // No address family means no answer, and pLocal is left untouched.
        if (k == QV_ADDR_NONE)
            return 0;
        *pLocal = k == QV_ADDR_IPV4 ? V4() : V6();
        return 1;
    }
};

struct QVProcFixture : ::testing::Test {
    // Declared before the drivers that keep its address. The udp4, udp6 and tcp drivers share it,
    // so the order holds across them; lan is not given it.
    std::vector<uint32_t> enables; // every Enable(type, 1), in order
    CQVFakeDriv udp4{{0}, &enables};
    CQVFakeDriv udp6{{3}, &enables};
    CQVFakeDriv tcp{{1, 2, 4, 5}, &enables};
    CQVFakeDriv lan{16};
    IQVSocketDriv* drivers[4] = {&udp4, &udp6, &tcp, &lan};
    // Must follow drivers, since members are initialized in declaration order.
    CQVSocketProc proc{drivers};
    CQVFakeMgrSink sink;
    QVSockManagerInit init{};

    const QVNetAddr server4 = qvV4(198, 51, 100, 1, 5000);
    const QVNetAddr server6 = qvV6(1, 5000);
    const QVNetAddr pub4 = qvV4(203, 0, 113, 9, 40000); // as the server sees this side

    void SetUp() override
    {
        qvDebugSet(0);
        QVSelectStub::V4() = qvV4(192, 0, 2, 10, 0);
        QVSelectStub::V6() = qvV6(0x10, 0);
        proc.SetManualDrive(1);
        proc.SetSelectAddr(QVSelectStub::Select);
        lan.m_bLan = true;
        udp4.m_local[0] = qvV4(192, 0, 2, 10, 4000);
        udp6.m_local[3] = qvV6(0x10, 4000);
        tcp.m_local[1] = qvV4(192, 0, 2, 200, 7001);
        tcp.m_local[2] = qvV4(192, 0, 2, 200, 7002);
        tcp.m_local[4] = qvV6(0x20, 7004);
        tcp.m_local[5] = qvV6(0x20, 7005);
        init.sockets = 16;
    }
    void TearDown() override
    {
        proc.Clean();
        qvDebugSet(1);
    }

    // Overwrites init.serverMode; other init fields may be changed by the test beforehand. A
    // failed ASSERT leaves only this function, not the calling test.
    void Start(uint32_t server = 0)
    {
        init.serverMode = server;
        ASSERT_EQ(proc.Initialize(&init, &sink), 1);
        Pump();
    }
    void Pump() { proc.RunMessages(); }
    void Second(uint32_t n = 1)
    {
        for (uint32_t i = 0; i < n; ++i) {
            // Pumping after every second lets its messages take effect before the next one starts.
            proc.RunSecond();
            Pump();
        }
    }
    int Deliver(uint32_t type, const QVNetAddr& src, std::vector<uint8_t> bytes,
                uint32_t interval = 0)
    {
        // Leaves 64 bytes of headroom before the payload: 10 bytes give a 74-byte buffer with the
        // data at offset 64. The buffer lives only until OnData returns, and nothing is pumped
        // here.
        std::vector<uint8_t> buf(64 + bytes.size());
        if (!bytes.empty())
            memcpy(buf.data() + 64, bytes.data(), bytes.size());
        QVDrivBuf view{buf.data(), 64, static_cast<uint32_t>(buf.size()),
                       static_cast<uint32_t>(bytes.size()), 0};
        return proc.OnData(type, &src, &view, interval);
    }
    static std::vector<uint8_t> Bytes(const QVCtrlMsg& m)
    {
        std::vector<uint8_t> b(QV_CTRL_MSG_SIZE);
        qvCtrlMsgWrite(m, b.data(), QV_CTRL_MSG_SIZE);
        return b;
    }
    void DeliverCtrl(uint32_t type, const QVNetAddr& src, const QVCtrlMsg& m)
    {
        Deliver(type, src, Bytes(m));
        Pump();
    }
    static QVCtrlMsg Msg(uint8_t action, const QVNetAddr& srcMain, const QVNetAddr& dstMain)
    {
        QVCtrlMsg m{};
        m.action = action;
        m.hint = 6;
        m.srcMain = srcMain;
        m.dstMain = dstMain;
        return m;
    }
    // The server's main reply over a type, reporting a public address.
    QVCtrlMsg MainReply(const QVNetAddr& server, const QVNetAddr& pub)
    {
        QVCtrlMsg m = Msg(SOCK_ACT_MainReply, QVNetAddr{}, server);
        // The flag goes with srcTunnel, which Msg leaves zero.
        m.flags = QV_CTRL_SRC_TUNNEL;
        m.srcTunnel = pub;
        return m;
    }
    // The main connection up over the type the server's family chooses.
    void MainUp(const QVNetAddr& server, uint32_t kind = 0)
    {
        ASSERT_EQ(proc.SetMainAddr(&server, kind), 1);
        Pump();
        QVSockProcMainView v{};
        proc.MainView(&v);
        // The reply must go over the type the manager is trying now, so it is read back instead of
        // assumed; values from 6 up are no usable type.
        ASSERT_LT(v.trying, 6u);
        DeliverCtrl(v.trying, server, MainReply(server, pub4));
        proc.MainView(&v);
        ASSERT_LT(v.cur, 6u);
    }
    uint32_t MainCur()
    {
        QVSockProcMainView v{};
        proc.MainView(&v);
        return v.cur;
    }
    uint32_t MainTrying()
    {
        QVSockProcMainView v{};
        proc.MainView(&v);
        return v.trying;
    }
    QVSockProcPeerView View(uint32_t h)
    {
        QVSockProcPeerView v{};
        // A failed lookup is recorded but the test runs on.
        EXPECT_EQ(proc.PeerView(h, &v), 1);
        return v;
    }
    // Meant for types 0 to 5, where 1, 2, 4 and 5 share tcp; lan is reached directly.
    CQVFakeDriv& DriverOf(uint32_t type) { return type == 0 ? udp4 : type == 3 ? udp6 : tcp; }
    // Empties only the sent packets; enables and the sink keep their records.
    void ClearSent()
    {
        udp4.m_sent.clear();
        udp6.m_sent.clear();
        tcp.m_sent.clear();
        lan.m_sent.clear();
    }
};
