// Test stand-in for the connection manager: joins socket layers through an
// in-memory network with seeded loss, duplication and reordering.
//
// CQVStandInNet carries datagrams between addresses; each CQVStandInProc is
// one socket layer's IQVSockManager. Deliver(now) hands every datagram that is
// due to the receiving socket layer, without any stand-in lock held (the
// socket layer takes its socket lock inside, and sends under it).
// Threads: Post, Deliver and the peer table are guarded by their own
// mutexes, so a delivery thread may run beside the socket threads.
#pragma once
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "CQVSocket.h"
#include "IQVNodeSocket.h"
#include "IQVSockManager.h"
#include "qvOsLock.h"

inline QVNetAddr qvTestAddr(uint8_t last, uint16_t port)
{
    QVNetAddr a{};
    a.ip[12] = 10;
    a.ip[15] = last;
    a.port = port;
    return a;
}

inline bool operator<(const QVNetAddr& a, const QVNetAddr& b)
{
    const int c = memcmp(a.ip, b.ip, 16);
    return c != 0 ? c < 0 : a.port < b.port;
}

class CQVStandInProc;

class CQVStandInNet {
public:
    CQVStandInNet(uint32_t seed = 1, double loss = 0, double dup = 0, double reorder = 0)
        : m_rng(seed), m_loss(loss), m_dup(dup), m_reorder(reorder)
    {
    }

    void Attach(const QVNetAddr& addr, CQVStandInProc* proc)
    {
        CQVMutexGuard g(m_mutex);
        m_nodes[addr] = proc;
    }
    void Detach(const QVNetAddr& addr)
    {
        CQVMutexGuard g(m_mutex);
        m_nodes.erase(addr);
    }

    // Datagrams to `to` take this many ticks (1 unless set).
    void SetDelay(const QVNetAddr& to, uint32_t ticks)
    {
        CQVMutexGuard g(m_mutex);
        m_delay[to] = ticks;
    }

    // Queues one datagram, due at now + its delay (+2 when reordered).
    void Post(const QVNetAddr& from, const QVNetAddr& to, const uint8_t* data, uint32_t len)
    {
        CQVMutexGuard g(m_mutex);
        ++m_posted;
        std::uniform_real_distribution<double> u(0, 1);
        if (u(m_rng) < m_loss)
            return;
        const auto d = m_delay.find(to);
        const uint32_t delay = d != m_delay.end() ? d->second : 1;
        const uint32_t due = m_now + delay + (u(m_rng) < m_reorder ? 2 : 0);
        m_wire.push_back({from, to, std::vector<uint8_t>(data, data + len), due});
        if (u(m_rng) < m_dup)
            m_wire.push_back({from, to, std::vector<uint8_t>(data, data + len), due + 1});
    }

    // Moves the clock to now and delivers every datagram that is due.
    // Returns the number delivered.
    uint32_t Deliver(uint32_t now);

    uint64_t Posted()
    {
        CQVMutexGuard g(m_mutex);
        return m_posted;
    }
    // Datagrams posted, by type byte.
    std::vector<std::vector<uint8_t>> Log()
    {
        CQVMutexGuard g(m_mutex);
        return m_log;
    }
    void KeepLog(bool on) { m_keepLog = on; }

private:
    struct Gram {
        QVNetAddr from, to;
        std::vector<uint8_t> bytes;
        uint32_t due;
    };
    CQVMutex m_mutex;
    std::mt19937 m_rng QV_GUARDED_BY(m_mutex);
    double m_loss, m_dup, m_reorder;
    uint32_t m_now QV_GUARDED_BY(m_mutex) = 0;
    std::deque<Gram> m_wire QV_GUARDED_BY(m_mutex);
    std::map<QVNetAddr, CQVStandInProc*> m_nodes QV_GUARDED_BY(m_mutex);
    std::map<QVNetAddr, uint32_t> m_delay QV_GUARDED_BY(m_mutex);
    uint64_t m_posted QV_GUARDED_BY(m_mutex) = 0;
    bool m_keepLog = false;
    std::vector<std::vector<uint8_t>> m_log QV_GUARDED_BY(m_mutex);
};

class CQVStandInProc final : public IQVSockManager {
public:
    CQVStandInProc(CQVStandInNet* net, const QVNetAddr& addr) : m_net(net), m_addr(addr)
    {
        net->Attach(addr, this);
    }
    ~CQVStandInProc() { m_net->Detach(m_addr); }

    int Initialize(const QVSockManagerInit*, IQVSockManagerSink* sink) override
    {
        if (m_failInit)
            return 0;
        CQVMutexGuard g(m_mutex);
        m_sink = sink;
        return 1;
    }
    void Clean() override
    {
        CQVMutexGuard g(m_mutex);
        m_sink = nullptr;
        m_peers.clear();
    }
    uint32_t PeerFind(const QVNetAddr* addr) override
    {
        CQVMutexGuard g(m_mutex);
        for (auto& [h, p] : m_peers)
            if (qvAddrEqual(&p.addr, addr))
                return h;
        return 0;
    }
    uint32_t PeerAlloc(const QVNetAddr* addr, uint32_t sockId) override
    {
        CQVMutexGuard g(m_mutex);
        const uint32_t h = ++m_next;
        m_peers[h] = {*addr, sockId};
        return h;
    }
    uint32_t PeerParam(uint32_t peer) override
    {
        CQVMutexGuard g(m_mutex);
        auto it = m_peers.find(peer);
        return it != m_peers.end() ? it->second.param : 0;
    }
    void PeerSetParam(uint32_t peer, uint32_t sockId) override
    {
        CQVMutexGuard g(m_mutex);
        auto it = m_peers.find(peer);
        if (it != m_peers.end())
            it->second.param = sockId;
    }
    // Like the manager: the record takes the new address unless another
    // record holds it (m_move 0 refuses every move).
    int PeerMove(uint32_t peer, const QVNetAddr* addr) override
    {
        CQVMutexGuard g(m_mutex);
        auto it = m_peers.find(peer);
        if (!m_move || it == m_peers.end())
            return 0;
        for (auto& [h, p] : m_peers)
            if (qvAddrEqual(&p.addr, addr))
                return 0;
        it->second.addr = *addr;
        ++m_moves;
        return 1;
    }
    void PeerFree(uint32_t peer) override
    {
        CQVMutexGuard g(m_mutex);
        m_peers.erase(peer);
    }
    int PeerSend(uint32_t peer, const uint8_t* data, uint32_t len) override
    {
        QVNetAddr to{};
        {
            CQVMutexGuard g(m_mutex);
            auto it = m_peers.find(peer);
            if (it == m_peers.end())
                return 0;
            to = it->second.addr;
        }
        m_net->Post(m_addr, to, data, len);
        return 1;
    }
    int SendDirect(const QVNetAddr* addr, uint32_t, const uint8_t* data, uint32_t len) override
    {
        m_net->Post(m_addr, *addr, data, len);
        return 1;
    }
    void PeerStall(uint32_t, uint32_t) override { ++m_stalls; }
    void PeerFailed(uint32_t) override { ++m_failed; }
    void PeerAddrText(uint32_t, char* buf, uint32_t size) override
    {
        if (size > 0)
            buf[0] = 0;
    }
    void SetRecvEnable(uint32_t enable) override
    {
        CQVMutexGuard g(m_mutex);
        m_recvOff = enable == 0;
    }
    int SetMainAddr(const QVNetAddr* addr, uint32_t) override
    {
        return addr != nullptr && m_acceptMain;
    }
    int PeerSetAddr(uint32_t peer, const QVNetAddr* addr) override
    {
        CQVMutexGuard g(m_mutex);
        m_lastPeer = peer;
        m_peerAddr = *addr;
        return m_postConnect;
    }
    int PeerSetSockSel(uint32_t peer, uint32_t sel) override
    {
        CQVMutexGuard g(m_mutex);
        m_lastPeer = peer;
        m_sockSel = sel;
        return 1;
    }
    // The configured m_info with the record's address as main address.
    int PeerAddrInfo(uint32_t peer, QVPeerAddrInfo* info) override
    {
        CQVMutexGuard g(m_mutex);
        auto it = m_peers.find(peer);
        if (it == m_peers.end() || !m_haveInfo)
            return 0;
        *info = m_info;
        info->main = it->second.addr;
        return 1;
    }
    int SetRelayList(const QVRelayItem* list, uint32_t count, uint32_t fromServer) override
    {
        CQVMutexGuard g(m_mutex);
        m_relays.assign(list, list + count);
        m_relayFromServer = fromServer;
        return 1;
    }
    void SetLocalAddr(const QVNetAddr* addr) override
    {
        CQVMutexGuard g(m_mutex);
        m_localAddr = *addr;
        ++m_localAddrCalls;
    }
    // kind 0 answers the stand-in's own address, other kinds nothing.
    int GetSelfAddr(QVNetAddr* addr, uint32_t kind) override
    {
        if (kind != 0)
            return 0;
        *addr = m_addr;
        return 1;
    }
    void* GetDrivPriv(uint32_t driver) override
    {
        return driver == 0 ? &m_drivPriv0 : &m_drivPriv3;
    }
    void SetRequestAllowance(uint32_t allowance, uint32_t limit) override
    {
        m_allowance = allowance;
        m_allowanceLimit = limit;
        ++m_allowanceCalls;
    }

    // The parameter of the record of a sender, 0 when none.
    uint32_t ParamOf(const QVNetAddr& from)
    {
        CQVMutexGuard g(m_mutex);
        for (auto& [h, p] : m_peers)
            if (qvAddrEqual(&p.addr, &from))
                return p.param;
        return 0;
    }
    IQVSockManagerSink* Sink()
    {
        CQVMutexGuard g(m_mutex);
        return m_recvOff ? nullptr : m_sink;
    }
    const QVNetAddr& Addr() const { return m_addr; }
    // This end now sends from addr, and what goes to its old address is
    // lost (its NAT forgot the mapping). No datagram may be in delivery.
    void MoveTo(const QVNetAddr& addr)
    {
        m_net->Detach(m_addr);
        m_addr = addr;
        m_net->Attach(addr, this);
    }

    bool m_failInit = false;
    bool m_move = true;
    std::atomic<int> m_moves{0};
    bool m_acceptMain = true;
    // What the forwarded operations left (read them under no concurrency).
    int m_postConnect = 1;
    uint32_t m_lastPeer = 0, m_sockSel = 0xFFFFFFFF, m_relayFromServer = 0xFFFFFFFF;
    int m_localAddrCalls = 0;
    QVNetAddr m_peerAddr{}, m_localAddr{};
    std::vector<QVRelayItem> m_relays;
    bool m_haveInfo = false;
    QVPeerAddrInfo m_info{};
    int m_drivPriv0 = 0, m_drivPriv3 = 0; // their addresses stand for the drivers' interfaces
    std::atomic<int> m_stalls{0};
    std::atomic<int> m_failed{0};
    std::atomic<uint32_t> m_allowance{0}, m_allowanceLimit{0};
    std::atomic<int> m_allowanceCalls{0};

private:
    struct Peer {
        QVNetAddr addr;
        uint32_t param;
    };
    CQVStandInNet* m_net;
    QVNetAddr m_addr;
    CQVMutex m_mutex;
    std::map<uint32_t, Peer> m_peers QV_GUARDED_BY(m_mutex);
    uint32_t m_next QV_GUARDED_BY(m_mutex) = 0;
    IQVSockManagerSink* m_sink QV_GUARDED_BY(m_mutex) = nullptr;
    bool m_recvOff QV_GUARDED_BY(m_mutex) = false;
};

inline uint32_t CQVStandInNet::Deliver(uint32_t now)
{
    std::vector<Gram> due;
    {
        CQVMutexGuard g(m_mutex);
        m_now = now;
        for (size_t i = 0; i < m_wire.size();) {
            if (static_cast<int32_t>(now - m_wire[i].due) >= 0) {
                due.push_back(std::move(m_wire[i]));
                m_wire.erase(m_wire.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    for (Gram& gm : due) {
        CQVStandInProc* proc = nullptr;
        {
            CQVMutexGuard g(m_mutex);
            auto it = m_nodes.find(gm.to);
            if (it != m_nodes.end())
                proc = it->second;
            if (m_keepLog)
                m_log.push_back(gm.bytes);
        }
        if (proc == nullptr)
            continue;
        IQVSockManagerSink* sink = proc->Sink();
        if (sink != nullptr)
            sink->SockEventData(&gm.from, gm.bytes.data(), static_cast<uint32_t>(gm.bytes.size()),
                                proc->ParamOf(gm.from), 0);
    }
    return static_cast<uint32_t>(due.size());
}

// Runs a network's delivery on its own thread, one step per millisecond
// (the select thread of a real manager), until destroyed. A test can stop
// it between deliveries (Pause).
class CQVStandInPump {
public:
    explicit CQVStandInPump(CQVStandInNet* net) : m_net(net), m_thread([this] { Run(); }) { }
    ~CQVStandInPump()
    {
        m_stop = true;
        m_thread.join();
    }
    CQVStandInPump(const CQVStandInPump&) = delete;
    CQVStandInPump& operator=(const CQVStandInPump&) = delete;
    void Pause(bool on)
    {
        std::lock_guard<std::mutex> g(m_mutex); // no delivery is running when this returns
        m_paused = on;
    }

private:
    void Run()
    {
        uint32_t now = 0;
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> g(m_mutex);
                if (!m_paused)
                    m_net->Deliver(++now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    CQVStandInNet* m_net;
    std::mutex m_mutex;
    bool m_paused = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A node that records socket events; an optional hook runs inside the event
// entry (it may call back into the socket layer).
class CQVFakeSockNode final : public IQVSocketNode {
public:
    struct Ev {
        uint32_t kind, prio, method, object, param, caller, flag, sock;
    };
    void ThreadHook(uint32_t start) override { start ? ++m_hooksOn : ++m_hooksOff; }
    void OnTick(uint32_t) override { ++m_ticks; }
    int SocketEvent(uint32_t kind, uint32_t prio, uint32_t method, uint32_t object, uint32_t param,
                    uint32_t caller, uint32_t flag, uint32_t sock) override
    {
        const Ev ev{kind, prio, method, object, param, caller, flag, sock};
        {
            CQVMutexGuard g(m_mutex);
            m_events.push_back(ev);
        }
        if (m_hook)
            return m_hook(ev);
        return m_accept;
    }
    std::vector<Ev> Events()
    {
        CQVMutexGuard g(m_mutex);
        return m_events;
    }
    std::vector<Ev> TakeEvents()
    {
        CQVMutexGuard g(m_mutex);
        std::vector<Ev> out;
        out.swap(m_events);
        return out;
    }

    bool UrgentOnReader() override { return m_urgentOnReader; }

    int m_accept = 1;
    bool m_urgentOnReader = false; // read by the socket layer's Initialize
    std::function<int(const Ev&)> m_hook;
    std::atomic<int> m_hooksOn{0}, m_hooksOff{0}, m_ticks{0};

private:
    CQVMutex m_mutex;
    std::vector<Ev> m_events QV_GUARDED_BY(m_mutex);
};

// Two socket layers driven by hand on one stand-in network: a at addrA
// reaches b at addrB as a client, b takes a in server mode. Start sets the
// configuration (when given), initialises, names and adds them; Tick runs
// both timers and hands over the datagrams due, Dispatch their dispatch
// work; Drain reads what b holds of a priority (4: any).
struct CQVStandInPair {
    CQVStandInProc procA, procB;
    CQVFakeSockNode nodeA, nodeB;
    CQVSocket a{&procA}, b{&procB};
    int sa = -1, sb = -1;

    CQVStandInPair(CQVStandInNet* net, const QVNetAddr& addrA, const QVNetAddr& addrB)
        : procA(net, addrA), procB(net, addrB), m_net(net), m_addrA(addrA), m_addrB(addrB)
    {
    }
    ~CQVStandInPair()
    {
        a.Clean();
        b.Clean();
    }
    CQVStandInPair(const CQVStandInPair&) = delete;
    CQVStandInPair& operator=(const CQVStandInPair&) = delete;

    // False when a socket layer did not start or a socket was not added.
    bool Start(const QVSockConfig* cfg, const char* nameA, const char* nameB)
    {
        for (CQVSocket* x : {&a, &b}) {
            x->SetManualDrive(1);
            if (cfg != nullptr)
                x->SetConfig(cfg);
        }
        a.SetNode(&nodeA);
        b.SetNode(&nodeB);
        if (a.Initialize(nullptr) != 1 || b.Initialize(nullptr) != 1)
            return false;
        a.SetSockName(nameA);
        b.SetSockName(nameB);
        QVNetAddr to = m_addrB;
        sa = a.Add(&to, 0, 1, 1);
        to = m_addrA;
        sb = b.Add(&to, 0, 2, 1);
        return sa >= 0 && sb >= 0;
    }
    void Tick(uint32_t now)
    {
        a.TimerProc();
        b.TimerProc();
        m_net->Deliver(now);
    }
    void Dispatch()
    {
        for (int i = 0; i < 10000 && (a.DispatchOnce() || b.DispatchOnce()); ++i) { }
    }
    // The bytes read.
    uint64_t Drain(uint32_t prio, std::vector<uint8_t>& buf)
    {
        uint64_t got = 0;
        for (;;) {
            QVSockMsg r{};
            r.prio = prio;
            r.method = 0xFFFF;
            r.data = buf.data();
            r.size = static_cast<uint32_t>(buf.size());
            const int n = b.Receive(static_cast<uint32_t>(sb), &r);
            if (n <= 0)
                return got;
            got += static_cast<uint64_t>(n);
        }
    }

private:
    CQVStandInNet* m_net;
    QVNetAddr m_addrA, m_addrB;
};
