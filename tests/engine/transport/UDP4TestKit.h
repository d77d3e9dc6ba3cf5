// Test kit for the UDP over IPv4 driver: a connection manager stand-in that
// the test drives by hand (select registrations recorded, loopback messages
// queued until Pump, everything the driver reports recorded), raw loopback
// sockets that play servers, helpers and peers, and a clock the test moves;
// and a driver on its own thread that plays the manager's select thread
// (for the lab tests, each inside its lab host).
//
// Addresses: 127.0.1.0/24 stands for the public internet (PublicTest), the
// rest of 127.0.0.0/8 for private networks; every address of 127/8 is local
// on Linux, so each node binds its own.
#pragma once
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQVSocketUDP4.h"
#include "IQVSockManager.h"
#include "qvOsSocket.h"
#include "qvSockCtrl.h"
#include "qvSockPacket.h"
#include "qvSockUDP4Msg.h"

namespace udp4kit {

inline int PublicTest(uint32_t uIpNet)
{
    const uint32_t h = ntohl(uIpNet);
    if ((h >> 24) == 127)
        return (h & 0xFFFFFF00u) == 0x7F000100u ? 1 : 0;
    return qvIsPublicAddr(uIpNet);
}

inline QVNetAddr4 A4(const char* ip, uint16_t port)
{
    QVNetAddr4 a{};
    inet_pton(AF_INET, ip, &a.ip);
    a.port = port;
    return a;
}

inline QVNetAddr Addr(const char* ip, uint16_t port)
{
    return qvAddr4ToAddr(A4(ip, port));
}

struct Datagram {
    QVNetAddr4 from;
    std::vector<uint8_t> bytes;
};

// A plain UDP socket on a loopback address.
class RawSock {
public:
    explicit RawSock(const char* ip, uint16_t port = 0)
    {
        m_fd = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sa.sin_addr);
        sa.sin_port = htons(port);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
            socklen_t len = sizeof(sa);
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
            m_addr.ip = sa.sin_addr.s_addr;
            m_addr.port = ntohs(sa.sin_port);
        }
    }
    ~RawSock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    RawSock(const RawSock&) = delete;
    RawSock& operator=(const RawSock&) = delete;

    QVNetAddr4 Addr() const { return m_addr; }
    bool Ok() const { return m_fd >= 0 && m_addr.port != 0; }
    int Fd() const { return m_fd; }

    void SendTo(const QVNetAddr4& to, const void* p, size_t n) const
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = to.ip;
        sa.sin_port = htons(to.port);
        sendto(m_fd, p, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    void SendTo(const QVNetAddr4& to, const std::vector<uint8_t>& v) const
    {
        SendTo(to, v.data(), v.size());
    }
    // Every datagram waiting now (loopback delivers at once).
    std::vector<Datagram> Drain(int iWaitMs = 0) const
    {
        std::vector<Datagram> out;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, iWaitMs) <= 0)
            return out;
        for (int i = 0; i < 10000; ++i) {
            uint8_t buf[4096];
            sockaddr_in sa{};
            socklen_t len = sizeof(sa);
            const ssize_t n = recvfrom(m_fd, buf, sizeof(buf), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&sa), &len);
            if (n < 0)
                break;
            Datagram d;
            d.from.ip = sa.sin_addr.s_addr;
            d.from.port = ntohs(sa.sin_port);
            d.bytes.assign(buf, buf + n);
            out.push_back(std::move(d));
        }
        return out;
    }

private:
    int m_fd = -1;
    QVNetAddr4 m_addr{};
};

inline size_t CountKind(const std::vector<Datagram>& v, uint8_t ucKind)
{
    size_t n = 0;
    for (const Datagram& d : v)
        n += d.bytes.size() > 1 && d.bytes[1] == ucKind ? 1 : 0;
    return n;
}

// The connection manager stand-in.
class ManualProc final : public IQVSocketProc {
public:
    struct Sel {
        int fd;
        uint32_t param;
    };
    struct Msg {
        uint32_t target, msg, p1, p2;
    };
    struct Data {
        QVNetAddr4 src;
        std::vector<uint8_t> bytes;
        uint32_t interval;
    };

    void OnAddrUpdate(uint32_t, const QVNetAddr* pAddr) override
    {
        addrUpdates.push_back(pAddr != nullptr ? qvAddr4FromAddr(pAddr) : QVNetAddr4{});
    }
    int OnSelectSet(uint32_t, int hSocket, uint32_t uEvents, uint32_t uParam) override
    {
        for (auto it = sels.begin(); it != sels.end(); ++it) {
            if (it->fd == hSocket) {
                sels.erase(it);
                break;
            }
        }
        if (uEvents != 0)
            sels.push_back(Sel{hSocket, uParam});
        return 1;
    }
    int OnData(uint32_t, const QVNetAddr* pSrc, QVDrivBuf* pBuf, uint32_t uInterval) override
    {
        Data d;
        d.src = qvAddr4FromAddr(pSrc);
        d.bytes.assign(qvDrivBufBytes(pBuf), qvDrivBufBytes(pBuf) + pBuf->length);
        d.interval = uInterval;
        data.push_back(std::move(d));
        return dataResult;
    }
    // As the manager answers it while orderLikeManager is set (a relayed or
    // control datagram keeps its place, a transport packet as the socket
    // layer judges it); else every datagram keeps its place.
    int OnDataOrder(const uint8_t* p, uint32_t n) override
    {
        if (!orderLikeManager || p == nullptr || n < 2 || p[1] >= QV_PKT_RELAY)
            return QV_DGRAM_KEEP;
        return qvPacketOrder(p, n);
    }
    uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, QVNetAddr*) override { return 0; }
    int OnPostMsg(uint32_t uTarget, uint32_t uMsg, uint32_t uP1, uint32_t uP2) override
    {
        posted.push_back(Msg{uTarget, uMsg, uP1, uP2});
        allPosted.push_back(Msg{uTarget, uMsg, uP1, uP2});
        return 1;
    }
    void OnConnect(uint32_t, const QVNetAddr* pAddr, uint32_t uAction) override
    {
        connects.emplace_back(qvAddr4FromAddr(pAddr), uAction);
    }
    void OnReport(uint32_t, uint32_t uReport) override { reports.push_back(uReport); }

    int MainFd() const
    {
        for (const Sel& s : sels) {
            if (s.param == 0)
                return s.fd;
        }
        return -1;
    }
    size_t PostedCount(uint32_t uMsg) const
    {
        size_t n = 0;
        for (const Msg& m : allPosted)
            n += m.msg == uMsg ? 1 : 0;
        return n;
    }

    std::vector<Sel> sels;
    std::vector<Msg> posted;
    std::vector<Msg> allPosted;
    std::vector<QVNetAddr4> addrUpdates;
    std::vector<Data> data;
    std::vector<std::pair<QVNetAddr4, uint32_t>> connects;
    std::vector<uint32_t> reports;
    int dataResult = 1;
    bool orderLikeManager = false;
};

// One driver with its stand-in manager and its clock.
struct Node {
    CQVSocketUDP4 driv;
    ManualProc proc;
    uint32_t ms = 100000;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> stats;

    // Initialise in the given mode, bound to ip:port, with the server address.
    bool Start(uint32_t uServer, const char* ip, uint16_t port, const QVNetAddr4* pMain,
               uint32_t uHint = 672, uint32_t uSockets = 256, uint32_t uOption = 0)
    {
        driv.SetPublicTest(PublicTest);
        driv.SetStatHook([this](uint32_t a, const uint8_t* p, uint32_t n) {
            stats.emplace_back(a, std::vector<uint8_t>(p, p + n));
        });
        const uint32_t params[QV_DRIV_PARAM_COUNT] = {uServer, uSockets, uHint, uOption};
        if (!driv.Initialize(0, &proc, params))
            return false;
        const QVNetAddr bind = Addr(ip, port);
        driv.SetBindAddr(&bind);
        if (pMain != nullptr) {
            const QVNetAddr main = qvAddr4ToAddr(*pMain);
            driv.SetAddrMain(&main, 0);
        }
        return driv.Enable(QV_ADDRTYPE_UDP4, 1) == 1;
    }
    QVNetAddr4 Local()
    {
        QVNetAddr a{};
        driv.GetAddrLocal(&a);
        return qvAddr4FromAddr(&a);
    }
    // Reads every ready registered socket and runs the queued messages,
    // until nothing is left (bounded). The number of events handled.
    int Pump()
    {
        int n = 0;
        for (int round = 0; round < 100; ++round) {
            bool bAny = false;
            const std::vector<ManualProc::Sel> sels = proc.sels;
            for (const ManualProc::Sel& s : sels) {
                pollfd p{s.fd, POLLIN, 0};
                if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
                    driv.SelectProc(s.fd, 1, s.param, ms);
                    bAny = true;
                    ++n;
                }
            }
            while (!proc.posted.empty()) {
                const ManualProc::Msg m = proc.posted.front();
                proc.posted.erase(proc.posted.begin());
                if (m.target == QV_ADDRTYPE_UDP4)
                    driv.MsgProc(m.msg, m.p1, m.p2);
                bAny = true;
                ++n;
            }
            if (!bAny)
                break;
        }
        return n;
    }
    // One second of the driver's clock.
    void Second()
    {
        ms += 1000;
        driv.TimerProc(ms);
    }
    CQVSocketUDP4::NatView View()
    {
        CQVSocketUDP4::NatView v{};
        driv.GetNatView(&v);
        return v;
    }
};

// Pumps several nodes until all are quiet.
inline void PumpAll(const std::vector<Node*>& nodes)
{
    for (int round = 0; round < 50; ++round) {
        int n = 0;
        for (Node* p : nodes)
            n += p->Pump();
        if (n == 0)
            return;
    }
}

inline std::vector<uint8_t> LoopBytes(const QVUDP4Loop& loop)
{
    std::vector<uint8_t> v(QV_UDP4_LOOP_SIZE);
    qvUDP4LoopWrite(loop, v.data());
    return v;
}

// A driver on a thread of its own, which plays the connection manager's
// select thread: the registered sockets polled, the loopback messages run,
// TimerProc once a second. A subclass enters its host and opens the driver
// (on that thread), takes the reports it wants and calls Begin from its
// constructor and End from its destructor.
class ThreadNode : public IQVSocketProc {
public:
    ~ThreadNode() override { End(); }
    bool Up()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_state == 1;
    }
    CQVSocketUDP4& Driv() { return m_driv; }

    // ---- IQVSocketProc ----
    void OnAddrUpdate(uint32_t, const QVNetAddr*) override { }
    int OnSelectSet(uint32_t, int hSocket, uint32_t uEvents, uint32_t uParam) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto it = m_sels.begin(); it != m_sels.end(); ++it) {
            if (it->first == hSocket) {
                m_sels.erase(it);
                break;
            }
        }
        if (uEvents != 0)
            m_sels.emplace_back(hSocket, uParam);
        return 1;
    }
    int OnData(uint32_t, const QVNetAddr*, QVDrivBuf*, uint32_t) override { return 1; }
    uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, QVNetAddr*) override { return 0; }
    int OnPostMsg(uint32_t uTarget, uint32_t uMsg, uint32_t uP1, uint32_t uP2) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (uTarget == QV_ADDRTYPE_UDP4)
            m_msgs.push_back({uMsg, uP1, uP2});
        return 1;
    }
    void OnConnect(uint32_t, const QVNetAddr*, uint32_t) override { }
    void OnReport(uint32_t, uint32_t) override { }

protected:
    static uint32_t NowMs()
    {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    // On the node's thread: enters the host (false: nothing to undo), then
    // initialises and enables the driver (false: the node is down).
    virtual bool Enter() = 0;
    virtual bool Open() = 0;
    // On the node's thread: each second after TimerProc; after the driver's
    // Clean.
    virtual void OnSecond() { }
    virtual void OnClosed() { }

    // Starts the thread, polling every iPollMs, and waits (bounded) until
    // the node is up or down.
    void Begin(int iPollMs)
    {
        m_thread = std::thread([this, iPollMs] { Run(iPollMs); });
        std::unique_lock<std::mutex> g(m_mutex);
        m_changed.wait_for(g, std::chrono::seconds(10), [this] { return m_state != 0; });
    }
    // Stops and joins the thread (before the subclass's members go).
    void End()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }

    CQVSocketUDP4 m_driv;
    std::mutex m_mutex;

private:
    void SetState(int s)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_state = s;
        m_changed.notify_all();
    }
    void Run(int iPollMs)
    {
        if (!Enter()) {
            SetState(-1);
            return;
        }
        const bool bOk = Open();
        SetState(bOk ? 1 : -1);
        uint32_t uLastSecond = NowMs();
        while (bOk && !m_stop.load()) {
            std::vector<std::pair<int, uint32_t>> sels;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                sels = m_sels;
            }
            std::vector<pollfd> pfd;
            for (const auto& s : sels)
                pfd.push_back(pollfd{s.first, POLLIN, 0});
            poll(pfd.data(), pfd.size(), iPollMs);
            for (size_t i = 0; i < pfd.size(); ++i) {
                if (pfd[i].revents & POLLIN)
                    m_driv.SelectProc(pfd[i].fd, 1, sels[i].second, NowMs());
            }
            std::deque<std::array<uint32_t, 3>> msgs;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                msgs.swap(m_msgs);
            }
            for (const auto& m : msgs)
                m_driv.MsgProc(m[0], m[1], m[2]);
            if (NowMs() - uLastSecond >= 1000) {
                uLastSecond += 1000;
                m_driv.TimerProc(NowMs());
                OnSecond();
            }
        }
        m_driv.Enable(QV_ADDRTYPE_UDP4, 0);
        m_driv.Clean();
        OnClosed();
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::condition_variable m_changed;
    int m_state = 0;
    std::vector<std::pair<int, uint32_t>> m_sels;
    std::deque<std::array<uint32_t, 3>> m_msgs;
};

} // namespace udp4kit
