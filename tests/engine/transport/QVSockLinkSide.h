// One end of a link test: a CQVSockLink with its own buffer pool, work
// buffers and an output that records packets and events, and a hand-run
// dispatch of the transport steps. Shared by the link's tests.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "CQVSockLink.h"
#include "QVSockTestBytes.h"
#include "qvSockConfig.h"
#include "qvSockPacket.h"
#include "qvSockPayload.h"

constexpr uint32_t kTransportWork = QV_SOCKWORK_ACKED | QV_SOCKWORK_RECV | QV_SOCKWORK_LOSS |
    QV_SOCKWORK_SEND | QV_SOCKWORK_WNDUPDATE | QV_SOCKWORK_UNRELSEND | QV_SOCKWORK_UNRELRECV;

struct Event {
    uint32_t kind, v1, v2, v3, v4;
};

// One end: a link with its own pool, work buffers and a recording output.
struct Side : IQVSockLinkOut {
    CQVSockBufPool pool;
    uint8_t work1[QV_PAYLOAD_WORK_SIZE];
    uint8_t work2[QV_PAYLOAD_WORK_SIZE];
    QVSockLinkEnv env{};
    CQVSockLink link;
    std::vector<Bytes> sent;
    std::vector<Event> events;
    uint32_t otherWork = 0; // handshake-side bits the link raised
    bool onTick = false;
    bool onPace = false; // waits for the next slice of a tick
    int stalls = 0, pathFailed = 0;
    CQVAesCbc* cipher = nullptr;

    Side(const std::atomic<uint32_t>* tick, uint16_t slots = 16, uint16_t recvSlots = 20,
         uint16_t wndMin = 0)
    {
        env.pool = &pool;
        env.out = this;
        env.tick = tick;
        env.work1 = work1;
        env.work2 = work2;
        env.defaultMDU = QV_SOCK_DEFAULT_MDU;
        env.tryLimit = QV_SOCK_TRY_LIMIT_CLIENT;
        for (int p = 0; p < 4; ++p)
            env.wndMin[p] = wndMin ? wndMin : QV_SOCK_DEFAULT_WNDMIN[p];
        const uint16_t s[4] = {slots, slots, slots, slots};
        const uint16_t r[4] = {recvSlots, recvSlots, recvSlots, recvSlots};
        EXPECT_EQ(link.Init(&env, s, r, 1), 1);
    }
    ~Side() { link.Release(); }

    void LinkSend(CQVSockLink*, const uint8_t* p, uint32_t n) override
    {
        sent.emplace_back(p, p + n);
    }
    void LinkWork(CQVSockLink*) override { }
    void LinkTimer(CQVSockLink*) override { }
    void LinkTickWait(CQVSockLink*) override { onTick = true; }
    void LinkPaceWait(CQVSockLink*) override { onTick = onPace = true; }
    void LinkEvent(CQVSockLink*, uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                   uint32_t) override
    {
        events.push_back({kind, v1, v2, v3, v4});
    }
    CQVAesCbc* LinkCipher(CQVSockLink*) override { return cipher; }
    void LinkStall(CQVSockLink*, uint32_t) override { ++stalls; }
    void LinkPathFailed(CQVSockLink*) override { ++pathFailed; }

    // The dispatch thread's transport steps in their fixed order.
    void Dispatch()
    {
        for (int guard = 0;; ++guard) {
            ASSERT_LT(guard, 100000) << "dispatch does not settle";
            const uint32_t w = link.Work();
            otherWork |= w & ~kTransportWork;
            link.ClearWork(w & ~kTransportWork);
            if (!(w & kTransportWork))
                return;
            if ((w & QV_SOCKWORK_ACKED) && link.StepAcked())
                link.ClearWork(QV_SOCKWORK_ACKED);
            if ((w & QV_SOCKWORK_UNRELRECV) && link.StepUnrelRecv())
                link.ClearWork(QV_SOCKWORK_UNRELRECV);
            if ((w & QV_SOCKWORK_UNRELSEND) && link.StepUnrelSend())
                link.ClearWork(QV_SOCKWORK_UNRELSEND);
            if ((w & QV_SOCKWORK_RECV) && link.StepRecvEvents())
                link.ClearWork(QV_SOCKWORK_RECV);
            if ((w & QV_SOCKWORK_LOSS) && link.StepLossRepair())
                link.ClearWork(QV_SOCKWORK_LOSS);
            if ((w & QV_SOCKWORK_SEND) && link.StepSendData())
                link.ClearWork(QV_SOCKWORK_SEND);
            if ((w & QV_SOCKWORK_WNDUPDATE) && link.StepWindowUpdate())
                link.ClearWork(QV_SOCKWORK_WNDUPDATE);
        }
    }

    std::vector<Bytes> Take()
    {
        std::vector<Bytes> out;
        out.swap(sent);
        return out;
    }
};

// The handshake's result as the socket layer sets it: cookies and the peer's
// capabilities, then state 2.
inline void Connect(CQVSockLink& link, uint32_t own, uint32_t peer, uint8_t caps)
{
    link.SetOwnCookie(own);
    link.SetPeerCookie(peer);
    link.SetPeerCaps(caps);
    link.Connect();
}

inline QVSockMsg Msg(uint32_t prio, const Bytes& data, uint32_t handle = 7, uint32_t object = 0x10,
                     uint16_t method = 3)
{
    QVSockMsg m{};
    m.handle = handle;
    m.object = object;
    m.method = method;
    m.prio = prio;
    m.param = 0x99;
    m.size = static_cast<uint32_t>(data.size());
    m.data = const_cast<uint8_t*>(data.data());
    return m;
}

inline QVDataHeader HeaderOf(const Bytes& p)
{
    QVDataHeader h{};
    EXPECT_EQ(qvDataHeaderRead(p.data(), static_cast<uint32_t>(p.size()), &h), 1);
    return h;
}
