// The TCP relay tunnel (relay type 0): one TCP connection to the relay
// server, optionally through an HTTP proxy (CONNECT), carrying relay frames
// (qvSockRelayFrame.h) both ways.
//
// closed -> open (connecting) -> TCP connected -> proxy CONNECT sent ->
// proxy answered -> established (frames flow) -> closed. Without a proxy,
// TCP connected leads straight to established. Once established the
// tunnel sends the address requests it was asked for (frames 4 and 6) and,
// while push notices are wanted, a push control frame at every step until
// the first notice, then every 240 seconds.
//
// A member of CQVSocketTCP. Threads and locks: every operation runs under
// the TCP driver's lock (Send on the socket layer's threads, the rest on
// the select thread or the manager's thread), so the tunnel has none. Its
// buffers live from the first Open to Release (the driver's Clean): a Close
// on another thread never frees what the select thread is reading.
#pragma once
#include <cstdint>

#include "CQVSockTunnelBase.h"

class CQVSocketTunnelTCP final : public CQVSockTunnelBase {
public:
    // Seconds between push control frames once a notice came.
    static constexpr uint32_t kPushSeconds = 240;

    CQVSocketTunnelTCP();
    ~CQVSocketTunnelTCP() override { Release(); }
    CQVSocketTunnelTCP(const CQVSocketTunnelTCP&) = delete;
    CQVSocketTunnelTCP& operator=(const CQVSocketTunnelTCP&) = delete;

    // Connected: param 0 with the tunnel's socket; -1 the connect failed,
    // 1 connected, 0 not yet. Send (the base): frame 0 (IPv4 destination)
    // or 2 (IPv6); the datagram's length when the frame was taken whole, 0
    // when not (not established, no room, or a datagram above 2048 bytes).
    QV_DECL_QVSOCKTUNNEL_OWN;

    // Frees the buffers (the driver's Clean, after the select thread stopped).
    void Release();

private:
    CQVSockTunnelConn& In() override { return m_conn; }
    CQVSockTunnelConn& Out() override { return m_conn; }
    bool OpenConns(const QVNetAddr* relay, const QVNetAddr* proxy, uint32_t bufferKiB) override;
    // The connect step: proxy request, then established and the address
    // requests. false when the socket failed.
    bool ConnectStep() override;
    // Reads the proxy's answer: -1 failed, 0 wait, 1 answered with 200.
    int RecvPxyResp();

    CQVSockTunnelConn m_conn;
};

// The WebSocket tunnel (relay type 2): never connects; only the push
// setting is kept.
class CQVSocketTunnelWebSock final : public IQVSocketTunnel {
public:
    int Open(const QVNetAddr*, uint32_t) override { return 0; }
    void Close() override { }
    int Connected(int, uint32_t, uint32_t) override { return 0; }
    int Send(QVDrivBuf*, const QVNetAddr*) override { return 0; }
    uint32_t Receive(QVDrivBuf*, QVNetAddr*, int, uint32_t) override { return 0; }
    int GetAddrRelay(uint32_t, QVNetAddr*) override { return 0; }
    int GetSocket(int*, uint32_t*) override { return 0; }
    int NotifyPushSet(uint32_t flag) override
    {
        m_uPushWanted = flag;
        return 1;
    }
    void TimerProc(uint32_t) override { }
    uint32_t SocketEvents(uint32_t) override { return 0; }
    int Flush(uint32_t) override { return -1; }

private:
    uint32_t m_uPushWanted = 0;
};
