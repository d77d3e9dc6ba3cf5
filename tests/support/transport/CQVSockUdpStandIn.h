// Stand-in for the connection manager over one real UDP socket, so that two
// socket layers talk through the kernel on loopback (or between two hosts),
// with seeded loss, duplication and reordering applied at the sender.
//
// Each socket layer gets its own stand-in (its IQVSockManager). Initialize
// binds the socket (port 0: a free port, read it back with Addr()) and starts
// a receive thread that hands every datagram to the socket layer's sink
// without any stand-in lock held; Clean stops the thread and closes the
// socket. Loss drops a datagram, duplication sends it twice, reordering holds
// it back until the next datagram has gone (or at most a few milliseconds).
//
// Threads: the socket layer calls the peer operations and PeerSend from its
// own threads (socket lock held); the peer table, the random source and the
// held datagram are guarded by m_mutex, which is never held while calling
// the sink. The owner calls Initialize/Clean (through the socket layer) and
// reads the counters from any thread.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "IQVSockManager.h"
#include "qvOsLock.h"

// "a.b.c.d:port" to an address (IPv4 in the last four bytes). An all-zero
// address when the text is not of that form.
QVNetAddr qvUdpAddr(const char* pText);
// The IPv4 socket address of an address (its last four IP bytes).
sockaddr_in qvUdpSockaddr(const QVNetAddr& addr);

struct QVUdpFaults {
    double loss = 0;
    double dup = 0;
    double reorder = 0;
    uint32_t seed = 1;
};

class CQVSockUdpStandIn final : public IQVSockManager {
public:
    explicit CQVSockUdpStandIn(const QVNetAddr& self, const QVUdpFaults& faults = QVUdpFaults());
    ~CQVSockUdpStandIn();
    CQVSockUdpStandIn(const CQVSockUdpStandIn&) = delete;
    CQVSockUdpStandIn& operator=(const CQVSockUdpStandIn&) = delete;

    // The bound address (the free port picked at Initialize when asked for 0).
    QVNetAddr Addr() const;
    uint64_t Sent() const { return m_sent.load(); }
    uint64_t Dropped() const { return m_dropped.load(); }
    uint64_t Duplicated() const { return m_duplicated.load(); }
    uint64_t Reordered() const { return m_reordered.load(); }
    uint64_t Received() const { return m_received.load(); }
    // Paths the socket layer declared failed (its common-try limit).
    uint64_t PathFailures() const { return m_failed.load(); }

    // IQVSockManager
    int Initialize(const QVSockManagerInit* pInit, IQVSockManagerSink* pSink) override;
    void Clean() override;
    uint32_t PeerFind(const QVNetAddr* pAddr) override;
    uint32_t PeerAlloc(const QVNetAddr* pAddr, uint32_t uSockID) override;
    uint32_t PeerParam(uint32_t uPeer) override;
    void PeerSetParam(uint32_t uPeer, uint32_t uSockID) override;
    void PeerFree(uint32_t uPeer) override;
    int PeerSend(uint32_t uPeer, const uint8_t* pData, uint32_t uLen) override;
    int SendDirect(const QVNetAddr* pAddr, uint32_t uLan, const uint8_t* pData,
                   uint32_t uLen) override;
    void PeerStall(uint32_t, uint32_t) override { }
    void PeerFailed(uint32_t) override { ++m_failed; }
    void PeerAddrText(uint32_t uPeer, char* pBuf, uint32_t uSize) override;
    void SetRecvEnable(uint32_t uEnable) override { m_recvOff = uEnable == 0; }
    int SetMainAddr(const QVNetAddr* pAddr, uint32_t) override { return pAddr != nullptr; }
    int PeerSetAddr(uint32_t, const QVNetAddr*) override { return 0; }
    int PeerSetSockSel(uint32_t, uint32_t) override { return 1; }
    // Kind 1 (direct UDP); the record's address as main and first address.
    int PeerAddrInfo(uint32_t uPeer, QVPeerAddrInfo* pInfo) override;
    int SetRelayList(const QVRelayItem*, uint32_t, uint32_t) override { return 1; }
    void SetLocalAddr(const QVNetAddr*) override { }
    // Any kind: the bound address.
    int GetSelfAddr(QVNetAddr* pAddr, uint32_t) override
    {
        *pAddr = Addr();
        return 1;
    }
    void* GetDrivPriv(uint32_t) override { return nullptr; }
    void SetRequestAllowance(uint32_t, uint32_t) override { }

private:
    struct Gram {
        QVNetAddr to;
        std::vector<uint8_t> bytes;
    };
    struct Peer {
        QVNetAddr addr;
        uint32_t param;
    };

    // Applies the faults and sends (or holds) one datagram.
    int Emit(const QVNetAddr& to, const uint8_t* pData, uint32_t uLen);
    int SendNow(const QVNetAddr& to, const uint8_t* pData, uint32_t uLen);
    // Sends the held datagram when it has waited long enough (receive thread).
    void FlushHeld(bool bForce);
    void ReceiveLoop();

    QVNetAddr m_self;
    QVNetAddr m_bound{};
    QVUdpFaults m_faults;
    std::atomic<int> m_fd{-1};
    IQVSockManagerSink* m_pSink = nullptr; // set before the thread starts
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_recvOff{false};
    std::thread m_rx;

    mutable CQVMutex m_mutex;
    std::mt19937 m_rng QV_GUARDED_BY(m_mutex);
    std::map<uint32_t, Peer> m_peers QV_GUARDED_BY(m_mutex);
    uint32_t m_uNext QV_GUARDED_BY(m_mutex) = 0;
    bool m_bHeld QV_GUARDED_BY(m_mutex) = false;
    Gram m_held QV_GUARDED_BY(m_mutex);
    uint64_t m_heldAt QV_GUARDED_BY(m_mutex) = 0; // steady milliseconds

    std::atomic<uint64_t> m_sent{0}, m_dropped{0}, m_duplicated{0}, m_reordered{0}, m_received{0};
    std::atomic<uint64_t> m_failed{0};
};
