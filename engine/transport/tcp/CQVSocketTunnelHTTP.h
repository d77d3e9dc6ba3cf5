// The HTTP relay tunnel (relay type 1), for networks that let only HTTP
// through: a GET connection whose answer body carries the relay's frames
// and a POST connection whose body carries ours. The relay hands out a
// cookie in the GET answer ("qvRelay-Cookie:<a>/<b>") and joins the POST
// that repeats it to the tunnel. Each connection may pass an HTTP proxy
// with CONNECT. Once established the tunnel behaves like the TCP tunnel
// towards the driver: the same frames, results and address requests; push
// control goes on the POST every 300 seconds once a notice came.
//
// Per connection: TCP connected -> proxy request sent -> proxy answered;
// then GET request sent -> GET answer (cookie) -> POST request sent ->
// established. The two connections progress independently up to their
// proxy answers; the POST request waits for the cookie. The driver sees the
// tunnel connected as soon as both TCP connections are up.
//
// Each connection has its own outgoing queue (heads are composed and queued
// whole, never in a shared buffer) and its own receive buffer: the GET's
// holds its proxy answer, the GET answer and then the frame stream; the
// POST's only its proxy answer (anything the relay sends on the POST later
// is read and dropped).
//
// Note for users: the announced POST length is never reached; the body
// streams for as long as the tunnel lives. Relays and proxies reached with
// CONNECT carry it; a proxy that buffers request bodies does not.
//
// A member of CQVSocketTCP. Threads and locks: as CQVSocketTunnelTCP (every
// operation under the TCP driver's lock; buffers kept until Release).
#pragma once
#include <cstdint>

#include "CQVSockTunnelBase.h"

class CQVSocketTunnelHTTP final : public CQVSockTunnelBase {
public:
    static constexpr uint32_t kPushSeconds = 300;
    // Socket params: the GET connection and the POST connection.
    static constexpr uint32_t kParamGet = 0;
    static constexpr uint32_t kParamPost = 1;

    CQVSocketTunnelHTTP();
    ~CQVSocketTunnelHTTP() override { Release(); }
    CQVSocketTunnelHTTP(const CQVSocketTunnelHTTP&) = delete;
    CQVSocketTunnelHTTP& operator=(const CQVSocketTunnelHTTP&) = delete;

    // GetSocket: capacity at least 2, the GET socket (param 0) and the
    // POST socket.
    QV_DECL_QVSOCKTUNNEL_OWN;

    void Release();
    // The cookie of the GET answer (0 and 0 until then).
    uint32_t Cookie(uint32_t i) const { return i < 2 ? m_uCookie[i] : 0; }

private:
    enum : uint32_t {
        kGetSent = kOwnBits,
        kGetAnswered = kOwnBits << 1,
        kPostSent = kOwnBits << 2,
    };

    CQVSockTunnelConn& In() override { return m_get; }
    CQVSockTunnelConn& Out() override { return m_post; }
    bool OpenConns(const QVNetAddr* relay, const QVNetAddr* proxy, uint32_t bufferKiB) override;
    CQVSockTunnelConn* ConnOf(int socket, uint32_t param);
    bool ConnectStep() override;
    // Queues a head on a connection: -1 failed, 0 no room, 1 queued whole.
    static int SendHead(CQVSockTunnelConn* conn, const char* head, uint32_t len);
    int SendPxyReq(CQVSockTunnelConn* conn, uint32_t getOrPost);
    int SendGetReq();
    int SendPostReq();
    int RecvGetResp();
    uint32_t ReceivePost(int* wouldBlock);

    uint32_t m_uCookie[2] = {0, 0};
    CQVSockTunnelConn m_get;
    CQVSockTunnelConn m_post;
    CQVSockFrameIn m_postIn; // the POST connection's proxy answer (the GET's is m_in)
};
