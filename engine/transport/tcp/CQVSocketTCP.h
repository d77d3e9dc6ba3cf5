// The TCP relay driver (address types 1, 2, 4 and 5): where UDP does not get
// through, peers reach each other through a relay server. The driver keeps
// at most one connection to one relay, made by one of three tunnels
// (relay type 0 TCP, 1 HTTP, 2 WebSocket, which never connects). It walks
// the connection manager's relay list type by type and address by address
// until a tunnel connects (time-outs 5, 8 and 5 seconds), learns from the
// relay the tunnel addresses under which peers reach this engine, reports
// them to the manager and carries datagrams in relay frames.
//
// One relay family at a time (0: the relay is reached over IPv4, 1: over
// IPv6); address types 1 and 5 share an IPv4 relay connection, 2 and 4 an
// IPv6 one. While a kind is enabled and nothing is connected, the relay
// list is walked again about once a second, and each failure is reported
// for every enabled kind (OnReport 0, from the driver's own loopback
// message).
//
// A member of the connection manager. Threads and locks:
// - Initialize, Clean, Enable, GetPeerInfo, SetOption: the manager's thread
//   (under the manager's lock); Send: the socket layer's threads under the
//   manager's lock; SelectProc, MsgProc, TimerProc: the select thread.
// - m_lock (the driver's own lock, after the manager's in the lock order)
//   guards every field and the tunnels; the tunnels are called only under
//   it. It is never held while calling the manager's OnAddrUpdate, OnData,
//   OnGetRelay or OnReport (those take the manager's lock): the select
//   thread decides under the lock and calls after releasing it. OnSelectSet
//   and OnPostMsg take only the select thread's own leaf lock and are
//   called under m_lock, so a socket leaves the select set before it is
//   closed.
// - m_uGen counts tunnel closes; the select thread checks it after every
//   call made without the lock, so work decided for a tunnel that closed
//   meanwhile is dropped.
// - A datagram handed to OnData lies in the tunnel's payload buffer, which
//   only the select thread writes and which lives until Clean.
#pragma once
#include <cstdint>

#include "CQVSocketTunnelHTTP.h"
#include "CQVSocketTunnelTCP.h"
#include "IQVSocketDriv.h"
#include "IQVSocketProc.h"
#include "qvOsLock.h"

class CQVSocketTCP final : public IQVSocketDriv {
public:
    // Connect time-outs by relay type, in seconds.
    static constexpr uint32_t kTimeout[3] = {5, 8, 5};
    // Sockets a tunnel may have.
    static constexpr uint32_t kMaxSockets = 8;
    // Frames taken from one ready socket in one SelectProc at most.
    static constexpr uint32_t kMaxFrames = 2048;

    CQVSocketTCP();
    ~CQVSocketTCP() override;
    CQVSocketTCP(const CQVSocketTCP&) = delete;
    CQVSocketTCP& operator=(const CQVSocketTCP&) = delete;

    // ---- IQVSocketDriv ----
    // Initialize keeps the manager, the server-mode flag and the
    // socket-buffer hint. Clean: back to the state of construction, every
    // tunnel closed and its buffers freed (the select thread has stopped).
    // Enable: address types 1, 2, 4, 5; enabling a kind of another relay
    // family than the one in use answers 0; enabling posts msg 1 (start
    // the relay search) and msg 0 (report the tunnel address); disabling
    // the last kind closes the tunnel. Send: through the connected tunnel;
    // bytes, 0 (not taken), -1 (no tunnel). GetPeerInfo: through code
    // 16/17/18 (kind 0) or 40/41/42 (kind 1) with the tunnel address, 0
    // without a tunnel; 0 when no kind is enabled. MsgProc: msg 0 report
    // the tunnel address of address type p2 (p1 1) or its loss (p1 0),
    // msg 1 start the relay search, msg 2 report address type p1 lost.
    void* GetPriv(uint32_t) override { return nullptr; }
    QV_DECL_IQVSOCKETDRIV_CORE;
    QV_DECL_IQVSOCKETDRIV_NO_HOLES
    int SetAddrMain(const QVNetAddr*, uint32_t) override { return 1; }
    int SetBindAddr(const QVNetAddr*) override { return 1; }
    // Option 1: push notices wanted (u32 at value), for every tunnel.
    int SetOption(uint32_t option, const void* value, uint32_t size) override;
    int GetOption(uint32_t, void*, uint32_t) override { return 1; }

    // Test seam: the socket-buffer hint (KiB) of every later tunnel opening
    // in place of Initialize's; 0 gives the system's smallest buffers, so
    // sends are taken in part. A negative value returns to Initialize's.
    void SetBufferHintOverride(int kiB);

    // For tests and diagnostics.
    uint32_t Seconds();
    uint32_t ConnectedType();
    uint32_t TryingType();
    uint32_t RelayFamily();

private:
    struct Entry {
        IQVSocketTunnel* tunnel;
        uint32_t state; // kState*
    };
    enum : uint32_t {
        kStateOpen = 1,
        kStateConnected = 2,
        kStateReported0 = 4,
        kStateReported1 = 8,
    };
    // A manager call decided under the lock, made after it.
    struct Call {
        enum : uint32_t {
            kNone,
            kAddr,
            kDrop,
            kReport,
            kData
        } what = kNone;
        uint32_t addrType = QV_ADDRTYPE_NONE;
        QVNetAddr addr{};
        QVDrivBuf buf{};
        uint32_t report = 0;
    };

    int TunnelTrying() QV_EXCLUDES(m_lock);
    // Opens the tunnel of a relay type towards a relay and registers its
    // sockets (under m_lock). true: opened, or waiting for the proxy's
    // address (the same relay is tried again next second).
    bool OpenTunnel(uint32_t type, const QVNetAddr* relay, uint32_t start) QV_REQUIRES(m_lock);
    void TunnelClean(uint32_t relayType) QV_REQUIRES(m_lock);
    void TunnelClose(uint32_t error) QV_REQUIRES(m_lock);
    void TunnelConnect(uint32_t relayType, Call calls[2]) QV_REQUIRES(m_lock);
    void ReportFailure() QV_REQUIRES(m_lock);
    // Brings each socket's select events in line with what the tunnel needs.
    void SyncEvents(uint32_t relayType) QV_REQUIRES(m_lock);
    uint32_t CurrentType() const QV_REQUIRES(m_lock);
    uint32_t AddrTypeOfKind(uint32_t kind) const QV_REQUIRES(m_lock);
    // Receives on a ready socket until the tunnel has no whole frame left.
    void ReceiveLoop(int socket, uint32_t param) QV_EXCLUDES(m_lock);
    void Run(const Call& call) QV_EXCLUDES(m_lock);

    IQVSocketProc* m_pProc = nullptr;
    uint32_t m_uServerMode = 0;
    uint32_t m_uBufferHint = 0;
    int m_iHintOverride = -1;

    CQVLock m_lock; // guards everything below
    uint32_t m_uFamily QV_GUARDED_BY(m_lock) = QV_RELAY_FAMILY_NONE;
    uint32_t m_uEnabled[2] QV_GUARDED_BY(m_lock) = {0, 0};
    uint32_t m_uSeconds QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uRelayIndex QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uConnected QV_GUARDED_BY(m_lock) = QV_RELAY_TYPE_NONE;
    uint32_t m_uTrying QV_GUARDED_BY(m_lock) = QV_RELAY_TYPE_NONE;
    uint32_t m_uTryingSince QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_uGen QV_GUARDED_BY(m_lock) = 0;
    Entry m_entry[3] QV_GUARDED_BY(m_lock);
    // The select registration of the current tunnel's sockets.
    int m_hSel[kMaxSockets] QV_GUARDED_BY(m_lock);
    uint32_t m_uSelEvents[kMaxSockets] QV_GUARDED_BY(m_lock);
    uint32_t m_uSelCount QV_GUARDED_BY(m_lock) = 0;
    // The relay type whose sockets these are.
    uint32_t m_uSelType QV_GUARDED_BY(m_lock) = QV_RELAY_TYPE_NONE;
    uint32_t m_uSelTarget QV_GUARDED_BY(m_lock) = QV_ADDRTYPE_NONE;
    // The tunnel addresses learnt from the connected relay (GetPeerInfo).
    QVNetAddr m_addrKnown[2] QV_GUARDED_BY(m_lock){};
    CQVSocketTunnelTCP m_tunnelTcp QV_GUARDED_BY(m_lock);
    CQVSocketTunnelHTTP m_tunnelHttp QV_GUARDED_BY(m_lock);
    CQVSocketTunnelWebSock m_tunnelWebSock QV_GUARDED_BY(m_lock);
};
