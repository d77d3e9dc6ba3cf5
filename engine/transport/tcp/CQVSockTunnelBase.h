// What the TCP and HTTP relay tunnels share. Both carry the relay's frames
// in on one connection (In: the TCP tunnel's one, the HTTP tunnel's GET) and
// this side's frames out on one (Out: the same one, or the HTTP tunnel's
// POST); the HTTP tunnel is the TCP tunnel with two connections and the
// heads that join them. The base keeps what does not depend on that: the
// relay and its proxy, the frame input of In and the payload buffer, the
// relay's tunnel addresses and their requests, push notices, sending data,
// and the step that makes a tunnel established.
//
// Threads and locks: as the tunnels (every operation under the TCP driver's
// lock; buffers kept from the first Open to Release).
#pragma once
#include <cstdint>

#include "CQVSockTunnelConn.h"
#include "IQVSocketTunnel.h"
#include "qvSockProxy.h"

// The operations each tunnel implements itself (the base has the rest),
// declared at once in a tunnel's class body; its header says above the
// macro what each does for that tunnel.
#define QV_DECL_QVSOCKTUNNEL_OWN                                                                   \
    int Open(const QVNetAddr* relay, uint32_t bufferKiB) override;                                 \
    void Close() override;                                                                         \
    int Connected(int fd, uint32_t param, uint32_t readable) override;                             \
    uint32_t Receive(QVDrivBuf* buf, QVNetAddr* addr, int fd, uint32_t param) override;            \
    int GetSocket(int* sockets, uint32_t* count) override;                                         \
    uint32_t SocketEvents(uint32_t param) override;                                                \
    int Flush(uint32_t param) override

class CQVSockTunnelBase : public IQVSocketTunnel {
public:
    int Send(QVDrivBuf* buf, const QVNetAddr* dst) override;
    int GetAddrRelay(uint32_t kind, QVNetAddr* addr) override;
    int NotifyPushSet(uint32_t flag) override;
    void TimerProc(uint32_t seconds) override;

    bool IsEstablished() const { return (m_uState & kEstablished) != 0; }

    // The texts of a tunnel's lines that the base writes.
    struct Texts {
        const char* name;    // the tunnel's class, for the proxy lookup's lines
        const char* notice;  // level 3: a push notice came
        const char* reset;   // level 1, "%u": the frame stream was closed
        const char* failed;  // level 1, "%d" errno, "%u": reading it failed
        const char* tooLong; // level 1: a frame above the input's room
    };

protected:
    // State bits; a tunnel's own steps start at kOwnBits.
    enum : uint32_t {
        kOpen = 0x01,
        kEstablished = 0x02,
        kAsk0 = 0x04,
        kAsk1 = 0x08,
        kOwnBits = 0x10,
    };

    CQVSockTunnelBase(const Texts& texts, uint32_t pushSeconds)
        : m_texts(texts), m_uPushSeconds(pushSeconds)
    {
    }
    ~CQVSockTunnelBase() override = default;

    virtual CQVSockTunnelConn& In() = 0;
    virtual CQVSockTunnelConn& Out() = 0;
    // The tunnel's connect steps; false when a socket failed.
    virtual bool ConnectStep() = 0;

    // Open's common part: buffers, the proxy lookup, then OpenConns. 1, 0
    // failed, or QV_TUNNEL_OPEN_WAIT while the proxy is looked up.
    int OpenBase(const QVNetAddr* relay, uint32_t bufferKiB);
    virtual bool OpenConns(const QVNetAddr* relay, const QVNetAddr* proxy, uint32_t bufferKiB) = 0;
    void CloseBase();
    void ReleaseBase();
    // Marks the tunnel established and sends the address requests asked for
    // so far; false when Out failed.
    bool Establish();
    bool SendPush(uint8_t flag);
    // The next frame of In's stream into the driver's buffer, with the MORE
    // bit while whole frames wait.
    uint32_t ReceiveFrames(QVDrivBuf* buf, QVNetAddr* addr);
    // QV_TUNNEL_MORE when In's buffer holds another whole frame, FAIL when
    // what it holds can never become one.
    uint32_t WithMore(uint32_t result) const;

    uint32_t m_uState = 0;
    QVSockProxyInfo m_proxy{};
    QVNetAddr m_relay{};
    CQVSockFrameIn m_in; // In's stream: the proxy's answer, heads, then frames

private:
    uint32_t TakeFrame(const QVRelayHead& head, const uint8_t* payload, QVDrivBuf* buf,
                       QVNetAddr* addr);

    const Texts& m_texts;
    const uint32_t m_uPushSeconds;
    uint32_t m_uLastTimer = 0;
    uint32_t m_uProxyWaits = 0;
    QVNetAddr m_addrTunnel[2]{};
    uint8_t* m_pPayload = nullptr; // QV_RELAY_PAYLOAD_MAX bytes
    uint32_t m_uPushWanted = 0;
    uint32_t m_uLastNotice = 0; // 0: none yet
};
