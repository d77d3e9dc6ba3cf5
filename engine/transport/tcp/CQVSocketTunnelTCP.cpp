/*
 * Carries relay frames both ways over a single TCP connection, after an optional proxy CONNECT
 * exchange. Connected notices that the socket is up and calls ConnectStep, which sends the proxy
 * request; Receive collects the answer and calls ConnectStep again, which then establishes the
 * tunnel. Until kEstablished is set, received bytes are treated as the proxy's answer, and from
 * then on as frames. The same m_in buffer serves both phases.
 */
#include "CQVSocketTunnelTCP.h"

#include <cerrno>
#include <cstring>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvSockHttpHead.h"

namespace {

const CQVSockTunnelBase::Texts kTunnelTexts = {
    "CQVSocketTunnelTCP",
    "CQVSocketTunnelTCP::Receive. Notify push",
    "SocketTunnelTCP::Receive. connect reset, uSizeIdle=%u",
    "SocketTunnelTCP::Receive. recv failed, errno=%d, uSizeIdle=%u",
    "SocketTunnelTCP::Receive. frame too long",
};

} // namespace

CQVSocketTunnelTCP::CQVSocketTunnelTCP() : CQVSockTunnelBase(kTunnelTexts, kPushSeconds)
{
}

int CQVSocketTunnelTCP::Open(const QVNetAddr* relay, uint32_t bufferKiB)
{
    Close();
    const int r = OpenBase(relay, bufferKiB);
    // Only 0 is cleaned up; a wait result from OpenBase is passed on unchanged.
    if (r == 0)
        Close();
    return r;
}

bool CQVSocketTunnelTCP::OpenConns(const QVNetAddr* relay, const QVNetAddr* proxy,
                                   uint32_t bufferKiB)
{
    return m_conn.Open(relay, proxy, bufferKiB);
}

void CQVSocketTunnelTCP::Close()
{
    m_conn.Close();
    CloseBase();
}

void CQVSocketTunnelTCP::Release()
{
    Close();
    ReleaseBase();
}

int CQVSocketTunnelTCP::GetSocket(int* sockets, uint32_t* count)
{
    if (sockets == nullptr || count == nullptr || *count < 1 || !m_conn.IsOpen())
        return 0;
    sockets[0] = m_conn.Socket();
    *count = 1;
    return 1;
}

uint32_t CQVSocketTunnelTCP::SocketEvents(uint32_t param)
{
    return param == 0 ? m_conn.Events() : 0;
}

int CQVSocketTunnelTCP::Flush(uint32_t param)
{
    if (param != 0 || !m_conn.IsConnected())
        return 1;
    return m_conn.Flush() == CQVSockOutQueue::kError ? -1 : 1;
}

// ---- Connecting ----

bool CQVSocketTunnelTCP::ConnectStep()
{
    // Returning true here means "not yet", as in the other waiting exits below. Only a failure
    // returns false, and the callers turn that into a tunnel failure.
    if (!m_conn.IsConnected())
        return true;
    if (!m_conn.bPxySent) {
        char head[512];
        const uint32_t n =
            qvHttpConnectHead(head, sizeof(head), &m_relay, m_proxy.user, m_proxy.pass);
        // A length of 0 means that no head could be composed. It is mapped to kError because
        // another try would end the same way.
        const int r = n != 0 ? m_conn.Write(head, n) : CQVSockOutQueue::kError;
        memset(head, 0, sizeof(head)); // it may hold the credentials
        if (r == CQVSockOutQueue::kError)
            return false;
        // The queue had no room for the whole head. bPxySent stays false, so the next step
        // composes it again.
        if (r != CQVSockOutQueue::kDone)
            return true;
        m_conn.bPxySent = true;
        qvDebugOut("CQVSocketTunnelTCP::SendPxyReq send head complete");
    }
    // The kEstablished test keeps Establish from running a second time when the step is repeated.
    if (!m_conn.bPxyAnswered || (m_uState & kEstablished))
        return true;
    return Establish();
}

int CQVSocketTunnelTCP::Connected(int socket, uint32_t param, uint32_t read)
{
    if (param != 0 || socket != m_conn.Socket() || !(m_uState & kOpen))
        return 0;
    const int r = m_conn.CheckConnect(read ? 0 : 1);
    if (r < 0) {
        qvLog(1, "SocketTunnelTCP::Connected. connect failed, errno=%d", errno);
        return -1;
    }
    if (r == 0)
        return 0;
    // ConnectStep may already establish the tunnel here if the proxy exchange is marked as done;
    // otherwise it sends the request and Receive carries on from there.
    if (!ConnectStep())
        return -1;
    qvLog(3, "SocketTunnelTCP::Connected: connected");
    return 1;
}

int CQVSocketTunnelTCP::RecvPxyResp()
{
    static const QVSockPxyTexts kTexts = {
        "SocketTunnelTCP::RecvPxyResp. connect reset",
        "SocketTunnelTCP::RecvPxyResp. recv failed, errno=%d",
        "CQVSocketTunnelTCP::RecvPxyResp Head=%s",
    };
    return qvSockRecvPxyResp(&m_conn, &m_in, kTexts);
}

// ---- Data ----

uint32_t CQVSocketTunnelTCP::Receive(QVDrivBuf* buf, QVNetAddr* addr, int, uint32_t)
{
    if (!(m_uState & kOpen) || !m_conn.IsConnected())
        return QV_TUNNEL_NOTHING;
    if (!(m_uState & kEstablished)) {
        if (!m_conn.bPxyAnswered) {
            const int r = RecvPxyResp();
            if (r < 0)
                return QV_TUNNEL_FAIL;
            // The answer is still incomplete. What has arrived stays in m_in for the next call.
            if (r == 0)
                return QV_TUNNEL_NOTHING;
        }
        // This is also reached when the proxy answered earlier but the tunnel is not established
        // yet, so the step is tried again on each readable event.
        if (!ConnectStep())
            return QV_TUNNEL_FAIL;
        // Frames that came with the proxy's answer are taken at once.
        return WithMore(QV_TUNNEL_NOTHING);
    }
    return ReceiveFrames(buf, addr);
}
