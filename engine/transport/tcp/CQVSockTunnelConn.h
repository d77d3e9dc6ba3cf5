// The pieces both relay tunnels (TCP and HTTP) are made of:
// - qvSockTcpOpen (SocketOpen): the one TCP socket opening of the tunnels.
// - CQVSockTunnelConn: one TCP connection of a tunnel, to the relay or
//   through a proxy: its socket, its connect check, its proxy steps and its
//   outgoing byte queue (every byte the tunnel sends goes through it, so a
//   partial send never splits a frame or a head).
// - CQVSockFrameIn: the 32 KiB receive buffer of a tunnel: heads (proxy
//   answer, the relay's GET answer) and then the relay's frame stream.
//
// Threads: no locks here; the TCP driver calls its tunnels, and so these
// pieces, only under its own lock.
#pragma once
#include <cstdint>

#include "CQVSockOutQueue.h"
#include "QVNetAddr.h"
#include "qvSockDriv.h"
#include "qvSockProxy.h"
#include "qvSockRelayFrame.h"

// Opens a non-blocking TCP socket and starts connecting it to the proxy
// (when given) or to dst. Buffers: the hint (KiB) raised to the next
// multiple of 256, at most 16384: send d KiB, receive d + d/2 KiB;
// TCP_NODELAY. The socket, or -1 (each failing step logs its level-0 line).
int qvSockTcpOpen(const QVNetAddr* dst, const QVNetAddr* proxy, uint32_t hintKiB);

// Takes a data or address frame of the relay, as both tunnels do: the
// payload is copied to store (QV_RELAY_PAYLOAD_MAX bytes) and viewed by
// buf, an address frame is kept in addrTunnel[kind]; the QV_TUNNEL_*
// result, or QV_TUNNEL_NOTHING for any other frame type.
uint32_t qvTunnelTakeData(const QVRelayHead& head, const uint8_t* payload, uint8_t* store,
                          QVNetAddr addrTunnel[2], QVDrivBuf* buf, QVNetAddr* addr);

class CQVSockTunnelConn {
public:
    // Bytes queued towards the relay at most; a frame that would not fit is
    // refused whole (the sender retries later).
    static constexpr uint32_t kQueueLimit = 256 * 1024;

    CQVSockTunnelConn() : m_out(kQueueLimit) { }
    ~CQVSockTunnelConn() { Close(); }
    CQVSockTunnelConn(const CQVSockTunnelConn&) = delete;
    CQVSockTunnelConn& operator=(const CQVSockTunnelConn&) = delete;

    // qvSockTcpOpen; a proxy is used when proxy is not null. 1 or 0.
    int Open(const QVNetAddr* dst, const QVNetAddr* proxy, uint32_t hintKiB);
    // Closes the socket and forgets the queue and the state.
    void Close();
    int Socket() const { return m_hSocket; }
    bool IsOpen() const { return m_hSocket >= 0; }
    bool IsConnected() const { return m_bConnected; }
    void SetConnected() { m_bConnected = true; }

    // Checks a socket that the select thread reported ready while it was
    // still connecting: -1 the connect failed (SO_ERROR set), 0 not yet, 1
    // connected. A connect is complete only when the socket is writable and
    // SO_ERROR is 0.
    int CheckConnect(uint32_t writable);

    // Writes one record (head, frame) whole or not at all: CQVSockOutQueue.
    int Write(const void* p1, uint32_t n1, const void* p2 = nullptr, uint32_t n2 = 0)
    {
        return m_out.Write(m_hSocket, p1, n1, p2, n2);
    }
    int WriteFrame(uint8_t type, uint8_t flag, const QVNetAddr* addr, const void* payload,
                   uint32_t length);
    // Queues one datagram for dst as a send frame of its family: its
    // length, or 0 when the view or address is unusable or the queue is full.
    int WriteData(const QVDrivBuf* buf, const QVNetAddr* dst);
    // Sends what is queued: CQVSockOutQueue::Flush.
    int Flush() { return m_out.Flush(m_hSocket); }
    bool HasQueued() const { return !m_out.Empty(); }
    // The select events this connection needs: read and write while
    // connecting or with bytes queued, else read.
    uint32_t Events() const;

    // Proxy steps: the request was written (queued whole), the answer came.
    bool bPxySent = false;
    bool bPxyAnswered = false;

private:
    int m_hSocket = -1;
    bool m_bConnected = false;
    CQVSockOutQueue m_out;
};

class CQVSockFrameIn {
public:
    static constexpr uint32_t kSize = 32768;

    // Results of Recv.
    enum : int {
        kClosed = 0, // the peer closed the connection
        kWouldBlock = -1,
        kError = -2, // errno tells
        kFull = -3,  // no free space (only a head can fill the buffer)
    };

    CQVSockFrameIn() = default;
    ~CQVSockFrameIn() { Release(); }
    CQVSockFrameIn(const CQVSockFrameIn&) = delete;
    CQVSockFrameIn& operator=(const CQVSockFrameIn&) = delete;

    // Allocates the buffer (kept until Release, so that a close on another
    // thread never frees memory the select thread still reads). 1 or 0.
    int Alloc();
    void Release();
    // Forgets the buffered bytes.
    void Reset() { m_uFilled = m_uPos = 0; }

    // Receives into the free space, keeping reserve bytes free (room for
    // a terminator). Bytes read, or a result above.
    int Recv(int socket, uint32_t reserve);
    // The unread bytes, NUL-terminated when room allows (heads are text).
    const char* Text();
    uint32_t Unread() const { return m_uFilled - m_uPos; }
    // Removes n bytes from the front; the rest moves to the start.
    void Drop(uint32_t n);

    // The frame stream. Next makes room, receives when no whole frame is
    // buffered, and takes one frame:
    //   QV_TUNNEL_FAIL   the connection failed or a length above 2048 came;
    //                    pWhy (a log text) is set for the caller's line
    //   QV_TUNNEL_NOTHING nothing whole yet
    //   kFrame           *pHead and *ppPayload (inside the buffer, valid
    //                    until the next call) describe one frame
    // A connection not yet marked connected answers NOTHING on a close.
    static constexpr uint32_t kFrame = 0xFF;
    uint32_t Next(int socket, bool connected, QVRelayHead* pHead, const uint8_t** payload,
                  int* pErrno);
    // QV_TUNNEL_MORE when another whole frame is buffered, QV_TUNNEL_FAIL
    // (0) when the next head has a length above 2048 (the stream is broken),
    // else 1 (nothing more).
    uint32_t MoreState() const;

private:
    uint8_t* m_pData = nullptr;
    uint32_t m_uFilled = 0;
    uint32_t m_uPos = 0;
};

// The texts of one tunnel's proxy-answer lines (level 1 reset and failure
// lines, debug head line with one %s).
struct QVSockPxyTexts {
    const char* reset;  // the proxy closed the connection
    const char* failed; // "... errno=%d"
    const char* head;   // "...Head=%s"
};

// Reads the proxy's answer to CONNECT on a connection into its buffer: -1
// failed (closed, socket error, a head that fills the buffer, or a status
// other than 200 after the status line's first blank), 0 wait for more, 1
// answered (bPxyAnswered set; the head is removed and the bytes behind it
// stay at the start of the buffer).
int qvSockRecvPxyResp(CQVSockTunnelConn* conn, CQVSockFrameIn* in, const QVSockPxyTexts& texts);
