// Two socket layers joined by the in-memory stand-in, driven by hand: the
// test runs the timer callback, the network and the dispatch passes. Shared
// by the socket layer's tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "CQVSocket.h"
#include "QVSockStandIn.h"
#include "QVSockTestBytes.h"
#include "qvDebug.h"

struct End {
    CQVStandInProc proc;
    CQVFakeSockNode node;
    CQVSocket sock;
    End(CQVStandInNet* net, const QVNetAddr& addr, const QVSockConfig* cfg = nullptr)
        : proc(net, addr), sock(&proc)
    {
        sock.SetManualDrive(1);
        sock.SetNode(&node);
        if (cfg != nullptr)
            sock.SetConfig(cfg);
    }
    void Settle()
    {
        for (int i = 0; i < 10000 && sock.DispatchOnce(); ++i) { }
    }
};

struct CQVSocketPair : ::testing::Test {
    std::unique_ptr<CQVStandInNet> net;
    std::unique_ptr<End> a, b;
    uint32_t now = 0;
    QVNetAddr addrA = qvTestAddr(1, 7000), addrB = qvTestAddr(2, 7000);

    void Make(double loss = 0, double dup = 0, double reorder = 0, uint32_t seed = 1,
              const QVSockConfig* cfgB = nullptr)
    {
        // Ends made before go first: they detach from the old network.
        for (std::unique_ptr<End>* e : {&a, &b}) {
            if (*e)
                (*e)->sock.Clean();
            e->reset();
        }
        net = std::make_unique<CQVStandInNet>(seed, loss, dup, reorder);
        a = std::make_unique<End>(net.get(), addrA);
        b = std::make_unique<End>(net.get(), addrB, cfgB);
        ASSERT_EQ(a->sock.Initialize(nullptr), 1);
        ASSERT_EQ(b->sock.Initialize(nullptr), 1);
    }
    void SetUp() override { qvDebugSet(0); }
    void TearDown() override
    {
        if (a)
            a->sock.Clean();
        if (b)
            b->sock.Clean();
        qvDebugSet(1);
    }
    // One 10 ms tick: timers, network, dispatch.
    void Tick()
    {
        ++now;
        a->sock.TimerProc();
        b->sock.TimerProc();
        net->Deliver(now);
        a->Settle();
        b->Settle();
    }
    void Ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            Tick();
    }
    // Names both ends, adds each to the other and runs until both are
    // connected (sa, sb: the socket indexes).
    void Connect()
    {
        a->sock.SetSockName("alpha");
        b->sock.SetSockName("beta");
        QVNetAddr to = addrB;
        sa = a->sock.Add(&to, 0, 1, 1);
        to = addrA;
        sb = b->sock.Add(&to, 0, 2, 1);
        ASSERT_GE(sa, 0);
        ASSERT_GE(sb, 0);
        Ticks(5);
        ASSERT_EQ(a->sock.State(sa), 2);
        ASSERT_EQ(b->sock.State(sb), 2);
    }
    // The next message on an end's socket, of any priority and method, read
    // into buf: its length (0 or less when none), its param in *param.
    static int ReceiveAny(End& e, int sock, Bytes& buf, uint32_t* param)
    {
        QVSockMsg r{};
        r.prio = 4;
        r.method = 0xFFFF;
        r.data = buf.data();
        r.size = uint32_t(buf.size());
        const int n = e.sock.Receive(uint32_t(sock), &r);
        *param = r.param;
        return n;
    }
    // Events of a kind (and, for reports, of a code).
    static int Count(const std::vector<CQVFakeSockNode::Ev>& ev, uint32_t kind,
                     uint32_t code = 0xFFFFFFFF)
    {
        int n = 0;
        for (auto& e : ev)
            n += e.kind == kind && (code == 0xFFFFFFFF || e.param == code);
        return n;
    }
    int sa = -1, sb = -1;
};
