// One tunnel of the relay server and the client connections it runs over.
//
// A TCP-form tunnel has one connection that is both its down (frames to the
// client) and up (frames from the client) connection; an HTTP-form tunnel
// has its GET connection as down and, once paired, its POST connection as
// up. The tunnel owns up to two UDP sockets (IPv4 and IPv6), opened when
// first needed.
//
// Threads: the server's thread only (see CQVRelayServer).
#pragma once
#include <cstdint>
#include <vector>

#include "CQVSockOutQueue.h"
#include "QVNetAddr.h"
#include "qvRelaySource.h"
#include "qvSockRelayFrame.h"

class CQVRelayServer;

class CQVRelayConn {
public:
    // What the connection carries.
    enum : int {
        kSniff,  // nothing read yet
        kHead,   // an HTTP head is arriving
        kFrames, // TCP form: frames both ways
        kGet,    // HTTP form: frames to the client; what the client sends is discarded
        kPost,   // HTTP form: frames from the client
        kReject, // an error answer is being sent, then the connection closes
    };

    CQVRelayConn(int fd, uint32_t queueLimit, uint32_t uSince)
        : fd(fd), out(queueLimit), since(uSince)
    {
    }

    int fd;
    int role = kSniff;
    std::vector<uint8_t> in; // bytes read and not yet taken
    CQVSockOutQueue out;     // bytes towards the client
    uint32_t tunnel = 0;     // 0 = none
    uint32_t since;          // second the connection was accepted
    bool dead = false;       // closed at the end of the round
    QVNetAddr peer{};
};

class CQVRelayTunnel {
public:
    CQVRelayTunnel(CQVRelayServer* server, uint32_t id, uint32_t secret, uint32_t since);
    // Closes the UDP sockets.
    ~CQVRelayTunnel();
    CQVRelayTunnel(const CQVRelayTunnel&) = delete;
    CQVRelayTunnel& operator=(const CQVRelayTunnel&) = delete;

    uint32_t Id() const { return m_uId; }
    uint32_t Secret() const { return m_uSecret; }
    uint32_t Since() const { return m_uSince; }
    int Udp(uint32_t kind) const { return m_hUdp[kind]; }
    // Second of the last frame from the client or datagram to it.
    uint32_t LastActive() const { return m_uLastActive; }
    // The address of a kind this tunnel reported to its client. false
    // while it reported none.
    bool Reported(uint32_t kind, QVNetAddr* addr) const;

    CQVRelayConn* pDown = nullptr;
    CQVRelayConn* pUp = nullptr;
    QVSourceKey source{}; // what the client's address is counted under
    bool dead = false;

    // Takes every whole frame at the start of the up connection's input.
    // false: a malformed frame or a failed write; *why says which.
    bool TakeFrames(const char** why);
    // Reads up to n datagrams from the UDP socket of a kind and queues them
    // to the client. false when the down connection failed.
    bool UdpReadable(uint32_t kind, uint32_t max);

private:
    bool Frame(const QVRelayHead& head, const uint8_t* payload, const char** why);
    bool SendDatagram(uint32_t kind, const QVRelayHead& head, const uint8_t* payload);
    bool AnswerAddress(uint32_t kind);
    bool WriteDown(uint8_t type, uint8_t flag, const QVNetAddr* addr, const uint8_t* payload,
                   uint32_t length);
    int OpenUdp(uint32_t kind);
    bool ReportedAddress(uint32_t kind, QVNetAddr* addr);

    CQVRelayServer* m_pServer;
    uint32_t m_uId;
    uint32_t m_uSecret;
    uint32_t m_uSince;
    int m_hUdp[2] = {-1, -1};
    uint16_t m_uUdpPort[2] = {0, 0};
    QVNetAddr m_reported[2] = {};
    bool m_bReported[2] = {false, false};
    bool m_bPush = false;
    uint32_t m_uLastActive;
    uint32_t m_uDropped = 0; // datagrams dropped because the client fell behind
    uint32_t m_uRefused = 0; // datagrams to destinations the relay does not serve
};
