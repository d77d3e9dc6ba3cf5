// The LAN discovery driver (target 16): engines on one local network find
// each other without the login server and then talk over a UDP socket of
// this driver.
//
// A scan sends a request with a label by broadcast (255.255.255.255, or the
// link-local all-nodes group ff02::1 for IPv6), by subnet broadcast per
// local IPv4 address and by a unicast sweep of each local /24 on the three
// ports 7654-7656 (24 steps of 32 positions, each its own loopback message
// so other work runs in between). Every engine whose label matches (either
// side empty, or equal) answers with its peer name, and the driver keeps a
// table of the peers found. Transport packets arriving on the socket go to
// the connection manager with address type 16.
//
// Trust: LAN peers are taken on the name they announce. Any host on the LAN
// can answer scans under any name (and so draw the traffic meant for that
// name); the Peer class confirms names with the server when the engine is
// logged in. The LAN is a trust zone.
//
// Local addresses are the IPv4 addresses of the machine's network cards,
// loopback left out (it is no LAN).
//
// Sweep pacing: a datagram to a LAN address nobody has waits in the
// system's neighbour queue (about 3 s of address resolution) and stays
// charged to the socket's 64 KiB send buffer meanwhile, so a whole sweep at
// once fills the buffer and every later send of this socket (scan answers,
// transport packets) fails until resolution gives up. A sweep step
// therefore starts only while less than kSweepOutLimit bytes are queued on
// the socket; a step that has to wait is resumed by TimerProc.
//
// A member of the connection manager; switched off in server mode. Threads
// and locks:
// - SelectProc, MsgProc, TimerProc: the select thread. Send: the socket
//   layer's threads (under the manager's lock). The private operations:
//   the node's dispatch thread (Peer class requests) and the manager
//   (IsAddrLan under its lock, ReEnable from its message handling).
// - m_lock guards the socket (opening, closing and each send and receive),
//   the peer table and the texts. It is never held while calling OnData;
//   OnSelectSet and OnPostMsg, which take only the select thread's own
//   leaf lock, are called under it so that a socket leaves the select set
//   before it closes.
// - The receive buffer is written only on the select thread and lives
//   until Clean, so OnData reads it without the lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>

#include "CQVStrBuf.h"
#include "IQVSocketDriv.h"
#include "IQVSocketLANPriv.h"
#include "IQVSocketProc.h"
#include "qvOsLock.h"

class CQVSocketLAN final : public IQVSocketDriv {
public:
    static constexpr uint16_t kPortBase = 7654;
    static constexpr uint32_t kPorts = 3;
    static constexpr uint32_t kRecvSize = 2048;
    static constexpr uint32_t kMaxLocal = 8;
    static constexpr uint32_t kSockBuffer = 65536;
    // ScanHasResult: answered within this many seconds.
    static constexpr uint32_t kResultSeconds = 175;
    // An entry goes once the engine sent to it this long after it last heard.
    static constexpr uint32_t kStaleSeconds = 180;
    // Consecutive counted send errors above this mark the socket failed.
    static constexpr uint32_t kMaxSendErrors = 5;
    // Unicast sweep: positions 0..767 in steps of 32.
    static constexpr uint32_t kSweepPositions = 768;
    static constexpr uint32_t kSweepStep = 32;
    // A sweep step starts only below this many bytes queued on the socket.
    static constexpr uint32_t kSweepOutLimit = 48 * 1024;

    CQVSocketLAN();
    ~CQVSocketLAN() override;
    CQVSocketLAN(const CQVSocketLAN&) = delete;
    CQVSocketLAN& operator=(const CQVSocketLAN&) = delete;

    // ---- IQVSocketDriv ----
    // GetPriv: the LAN private interface, whatever the number. Enable:
    // only 16; enabling answers 1 and does nothing (the private Enable
    // does), disabling is the private Enable with flag 0. Send: counted
    // send to the address; a table entry of that address gets its send
    // time; -1 while disabled. GetPeerInfo: enabled, through code 12, the
    // addresses zero, 1; else 0. MsgProc: msg 1 scan launch (p1 age
    // limit), msg 2 unicast sweep step (p1 position); only while enabled.
    void* GetPriv(uint32_t driver) override;
    QV_DECL_IQVSOCKETDRIV_CORE;
    QV_DECL_IQVSOCKETDRIV_NO_HOLES
    int SetAddrMain(const QVNetAddr* addr, uint32_t flag) override;
    int SetBindAddr(const QVNetAddr* addr) override { return addr != nullptr ? 1 : 0; }
    int SetOption(uint32_t, const void*, uint32_t) override { return 1; }
    int GetOption(uint32_t, void*, uint32_t) override { return 1; }

    // ---- IQVSocketLANPriv (through GetPriv) ----
    int PrivEnable(uint32_t flag, uint32_t family, const char* peerName, const char* label);
    int PrivReEnable();
    int PrivIsAddrLan(const QVNetAddr* addr);
    int PrivScanStart(uint32_t ageLimit);
    uint32_t PrivScanGet(QVLanScanItem* items, uint32_t count);
    int PrivScanHasResult(const char* peerName);

    // ---- For tests and diagnostics ----
    uint16_t BoundPort();
    uint32_t Seconds();
    // Scan datagrams sent (attempted) since Initialize.
    uint32_t ScanSends() const { return m_uScanSends.load(); }
    bool SendFailed();

private:
    class CPriv final : public IQVSocketLANPriv {
    public:
        explicit CPriv(CQVSocketLAN* owner) : m_pOwner(owner) { }
        int Enable(uint32_t flag, uint32_t family, const char* peerName, const char* label) override
        {
            return m_pOwner->PrivEnable(flag, family, peerName, label);
        }
        int ReEnable() override { return m_pOwner->PrivReEnable(); }
        int IsAddrLan(const QVNetAddr* addr) override { return m_pOwner->PrivIsAddrLan(addr); }
        int ScanStart(uint32_t ageLimit) override { return m_pOwner->PrivScanStart(ageLimit); }
        uint32_t ScanGet(QVLanScanItem* items, uint32_t count) override
        {
            return m_pOwner->PrivScanGet(items, count);
        }
        int ScanHasResult(const char* peerName) override
        {
            return m_pOwner->PrivScanHasResult(peerName);
        }

    private:
        CQVSocketLAN* m_pOwner;
    };

    struct Peer {
        uint32_t lastSend;
        uint32_t lastRecv;
        QVNetAddr addr;
        char name[128];
    };

    int SockOpen(uint32_t family);
    void SockClose();
    // Sends to an address with the socket of the family; counted sends keep
    // the error count. Bytes, 0 would block, -1 failure.
    int SockSend(const void* data, uint32_t uLen, const QVNetAddr* addr, bool count);
    void ScanLaunch(uint32_t ageLimit);
    void ScanUnicast(uint32_t pos);
    // Bytes the socket still holds for sending (0 without a socket).
    uint32_t OutQueued();
    void TryGetLocalAddr();
    bool IsOwn(const QVNetAddr& src);
    void ScanMessage(const uint8_t* data, uint32_t n, const QVNetAddr& src);
    int PeerAdd(const char* name, const QVNetAddr& addr);

    CPriv m_priv{this};
    IQVSocketProc* m_pProc = nullptr;
    uint32_t m_uServerMode = 0;
    std::atomic<uint32_t> m_uEnabled{0};
    std::atomic<uint32_t> m_uScanSends{0};

    CQVLock m_lock; // guards everything below
    uint32_t m_uSendFailed QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uSendErrors QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uSeconds QV_GUARDED_BY(m_lock) = 0;
    int m_hSocket QV_GUARDED_BY(m_lock) = -1;
    uint32_t m_uFamily QV_GUARDED_BY(m_lock) = 2;
    uint16_t m_uBoundPort QV_GUARDED_BY(m_lock) = 0;
    QVNetAddr m_local[kMaxLocal] QV_GUARDED_BY(m_lock){};
    uint32_t m_uLocalCount QV_GUARDED_BY(m_lock) = 0;
    CQVStrBuf m_name QV_GUARDED_BY(m_lock);
    CQVStrBuf m_label QV_GUARDED_BY(m_lock);
    uint8_t* m_pRecv = nullptr; // see the receive buffer above
    std::list<Peer> m_peers QV_GUARDED_BY(m_lock);
    // Position + 1 of a sweep step that waits for room.
    uint32_t m_uSweepWait QV_GUARDED_BY(m_lock) = 0;
};
