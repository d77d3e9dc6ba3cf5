// Transport packets (InitQ/InitR, EncQ/EncR, Data, Ack, name query and
// answer) into a socket layer in each handshake state: b is the layer under
// test, a its real peer over the in-memory network, both driven by hand.
//
// Input: byte 0 picks the state (0 no socket, 1 handshake half done, 2
// connected, 3 connected with a key agreed and encrypted data flowing);
// then chunks, each one datagram from a's address (or, with the chunk's
// first byte 0xFF, from a stranger). A cookie field of 0xC0C0C0C0 is
// replaced by b's own cookie, so the fuzzer reaches what lies past the
// cookie check. After each datagram both layers run one tick; at the end
// b's receive queues are drained.
#include <cstring>
#include <memory>

#include "QVFuzzInput.h"
#include "QVSocketPair.h"
#include "qvDebug.h"
#include "qvSockPacket.h"
#include "qvSockUDP4Msg.h"

namespace {

constexpr uint32_t kCookieMark = 0xC0C0C0C0;

// A small socket table keeps each input quick (the default 32 sockets'
// tables dominate the set-up).
QVSockConfig SmallConfig()
{
    QVSockConfig c{};
    c.sockets = 4;
    return c;
}

struct World {
    QVSockConfig cfg = SmallConfig();
    CQVStandInNet net{1};
    QVNetAddr addrA = qvTestAddr(1, 7000), addrB = qvTestAddr(2, 7000);
    End a{&net, addrA, &cfg};
    End b{&net, addrB, &cfg};
    uint32_t now = 0;
    int sa = -1, sb = -1;
    uint32_t bCookie = 0;

    World()
    {
        net.KeepLog(true);
        a.sock.Initialize(nullptr);
        b.sock.Initialize(nullptr);
        a.sock.SetSockName("alpha");
        b.sock.SetSockName("beta");
    }
    ~World()
    {
        a.sock.Clean();
        b.sock.Clean();
    }
    void Tick()
    {
        ++now;
        a.sock.TimerProc();
        b.sock.TimerProc();
        net.Deliver(now);
        a.Settle();
        b.Settle();
    }
    // b's own cookie from the InitQ or InitR it sent last.
    void LearnCookie()
    {
        for (const auto& p : net.Log()) {
            QVInitPacket r{};
            if (p.size() >= 2 && (p[1] == QV_PKT_INITQ || p[1] == QV_PKT_INITR) &&
                qvInitRead(p.data(), uint32_t(p.size()), &r) && strcmp(r.name, "beta") == 0)
                bCookie = r.sndCookie;
        }
    }
    void Setup(uint8_t state)
    {
        QVNetAddr to = addrA;
        if (state == 1) {
            sb = b.sock.Add(&to, 0, 2, 1);
            Tick();
        } else if (state >= 2) {
            to = addrB;
            sa = a.sock.Add(&to, 0, 1, 1);
            to = addrA;
            sb = b.sock.Add(&to, 0, 2, 1);
            for (int i = 0; i < 5; ++i)
                Tick();
        }
        if (state == 3 && sa >= 0) {
            uint8_t bulk[3000];
            memset(bulk, 'q', sizeof(bulk));
            QVSockMsg m{};
            m.prio = 2;
            m.object = 1;
            m.method = 2;
            m.data = bulk;
            m.size = sizeof(bulk);
            a.sock.Send(uint32_t(sa), &m, QV_SEND_ENCRYPT | QV_SEND_COMPRESS);
            for (int i = 0; i < 10; ++i)
                Tick();
        }
        LearnCookie();
    }
    void Drain()
    {
        if (sb < 0)
            return;
        static uint8_t buf[64 * 1024];
        for (int i = 0; i < 200; ++i) {
            QVSockMsg r{};
            r.prio = 4;
            r.method = 0xFFFF;
            r.data = buf;
            r.size = sizeof(buf);
            if (b.sock.Receive(uint32_t(sb), &r) <= 0)
                break;
        }
        for (int i = 0; i < 50; ++i) {
            QVSockMsg r{};
            r.prio = 4;
            r.method = 0xFFFF;
            r.data = buf;
            r.size = sizeof(buf);
            if (b.sock.ReceiveUnrel(uint32_t(sb), &r) <= 0)
                break;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    World w;
    w.Setup(in.Byte() % 4);
    const QVNetAddr stranger = qvTestAddr(77, 1);
    std::vector<uint8_t> pkt;
    for (int n = 0; n < 64 && in.Chunk(&pkt); ++n) {
        const QVNetAddr* from = &w.addrA;
        if (!pkt.empty() && pkt[0] == 0xFF) {
            from = &stranger;
            pkt[0] = 0;
        }
        if (pkt.size() >= 8 && qvGetU32(pkt.data() + 4) == kCookieMark)
            qvPutU32(pkt.data() + 4, w.bCookie);
        w.b.sock.SockEventData(from, pkt.data(), uint32_t(pkt.size()), w.b.proc.ParamOf(*from), 0);
        w.Tick();
    }
    for (int i = 0; i < 3; ++i)
        w.Tick();
    w.Drain();
    return 0;
}
