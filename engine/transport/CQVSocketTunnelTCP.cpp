/*
 * Carries driver buffers as frames over one TCP connection to a relay, through an HTTP proxy when
 * one is configured. Open starts the connection, and ConnectStep then moves it forward from
 * whichever of Connected, Send, Receive or TimerProc runs next, until kEstablished is set. Before
 * that point Send takes no data and Receive handles just the proxy's answer. Afterwards Receive
 * takes one frame per call and reports whether more is buffered. m_uState holds the progress and
 * the address requests waiting to be sent; Close clears it, while Release also frees the buffers.
 */
#include "CQVSocketTunnelTCP.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvSockHttpHead.h"

int CQVSocketTunnelTCP::Open(const QVNetAddr* pRelay, uint32_t uBufferKiB)
{
    Close();
    if (pRelay == nullptr)
        return 0;
    // The payload buffer outlives Close and is reused by the next Open; Release frees it.
    if (m_pPayload == nullptr)
        m_pPayload = new (std::nothrow) uint8_t[QV_RELAY_PAYLOAD_MAX];
    if (m_pPayload == nullptr || !m_in.Alloc())
        return 0;
    const int r = qvSockProxyGet("CQVSocketTunnelTCP", &m_proxy, &m_uProxyWaits);
    // The proxy settings are not ready yet. The tunnel stays closed and the caller has to call
    // Open again; m_uProxyWaits is not reset by Close, so it carries over to that call.
    if (r == QV_PROXY_WAIT)
        return QV_TUNNEL_OPEN_WAIT;
    if (r != QV_PROXY_READY ||
        !m_conn.Open(pRelay, m_proxy.use ? &m_proxy.addr : nullptr, uBufferKiB)) {
        Close();
        return 0;
    }
    m_relay = *pRelay;
    m_uState = kOpen;
    // Zero means that no notice has come yet, which lets TimerProc send a push request as soon as
    // the tunnel is established.
    m_uLastNotice = 0;
    return 1;
}

// Can be called repeatedly, and Open relies on it to start from a clean state. The wish set by
// NotifyPushSet survives, but address requests noted in m_uState are lost.
void CQVSocketTunnelTCP::Close()
{
    m_conn.Close();
    m_uState = 0;
    qvSockProxyClear(&m_proxy);
    memset(&m_relay, 0, sizeof(m_relay));
    memset(m_addrTunnel, 0, sizeof(m_addrTunnel));
    m_in.Reset();
}

void CQVSocketTunnelTCP::Release()
{
    Close();
    m_in.Release();
    delete[] m_pPayload;
    m_pPayload = nullptr;
}

int CQVSocketTunnelTCP::GetSocket(int* pSockets, uint32_t* pCount)
{
    // On entry *pCount is the room in pSockets, on return the number written, which is 1.
    if (pSockets == nullptr || pCount == nullptr || *pCount < 1 || !m_conn.IsOpen())
        return 0;
    pSockets[0] = m_conn.Socket();
    *pCount = 1;
    return 1;
}

int CQVSocketTunnelTCP::NotifyPushSet(uint32_t uFlag)
{
    m_uPushWanted = uFlag;
    return 1;
}

uint32_t CQVSocketTunnelTCP::SocketEvents(uint32_t uParam)
{
    return uParam == 0 ? m_conn.Events() : 0;
}

int CQVSocketTunnelTCP::Flush(uint32_t uParam)
{
    if (uParam != 0 || !m_conn.IsConnected())
        return 1;
    // Output that is still partly queued counts as success; just a queue error gives -1.
    return m_conn.Flush() == CQVSockOutQueue::kError ? -1 : 1;
}

// ---- Connecting ----

bool CQVSocketTunnelTCP::ConnectStep()
{
    // True means that nothing failed, not that the tunnel is established. Each call resumes from
    // the connection's flags, so calling it again at any stage is harmless to finished steps.
    if (!m_conn.IsConnected())
        return true;
    if (!m_conn.bPxySent) {
        char szHead[512];
        const uint32_t n =
            qvHttpConnectHead(szHead, sizeof(szHead), &m_relay, m_proxy.user, m_proxy.pass);
        // A head length of 0 is handled as a write error, so the connection attempt fails instead
        // of sending an empty request.
        const int r = n != 0 ? m_conn.Write(szHead, n) : CQVSockOutQueue::kError;
        memset(szHead, 0, sizeof(szHead)); // it may hold the credentials
        if (r == CQVSockOutQueue::kError)
            return false;
        if (r != CQVSockOutQueue::kDone)
            return true;
        m_conn.bPxySent = true;
        qvDebugOut("CQVSocketTunnelTCP::SendPxyReq send head complete");
    }
    // Waits for the proxy's answer, and the kEstablished test keeps the address requests below
    // from being sent a second time.
    if (!m_conn.bPxyAnswered || (m_uState & kEstablished))
        return true;
    m_uState |= kEstablished;
    // GetAddrRelay may have been called before frames could be sent; it left these bits behind,
    // and the requests go out now.
    if ((m_uState & kAsk0) &&
        m_conn.WriteFrame(QV_RELAY_FRAME_ASK4, 0, nullptr, nullptr, 0) == CQVSockOutQueue::kError)
        return false;
    if ((m_uState & kAsk1) &&
        m_conn.WriteFrame(QV_RELAY_FRAME_ASK6, 0, nullptr, nullptr, 0) == CQVSockOutQueue::kError)
        return false;
    return true;
}

int CQVSocketTunnelTCP::Connected(int hSocket, uint32_t uParam, uint32_t uRead)
{
    if (uParam != 0 || hSocket != m_conn.Socket() || !(m_uState & kOpen))
        return 0;
    const int r = m_conn.CheckConnect(uRead ? 0 : 1);
    if (r < 0) {
        qvLog(1, "SocketTunnelTCP::Connected. connect failed, errno=%d", errno);
        return -1;
    }
    if (r == 0)
        return 0;
    if (!ConnectStep())
        return -1;
    qvLog(3, "SocketTunnelTCP::Connected: connected");
    // The TCP connection is up, but kEstablished may still be unset while the proxy's answer is
    // outstanding.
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

int CQVSocketTunnelTCP::Send(QVDrivBuf* pBuf, const QVNetAddr* pDst)
{
    if (!(m_uState & kOpen))
        return 0;
    // The call is used to advance the connection, and 0 tells the caller that nothing of pBuf was
    // taken.
    if (!(m_uState & kEstablished)) {
        ConnectStep();
        return 0;
    }
    return m_conn.WriteData(pBuf, pDst);
}

bool CQVSocketTunnelTCP::SendPush(uint8_t uFlag)
{
    return m_conn.WriteFrame(QV_RELAY_FRAME_PUSH, uFlag, nullptr, nullptr, 0) !=
        CQVSockOutQueue::kError;
}

uint32_t CQVSocketTunnelTCP::TakeFrame(const QVRelayHead& head, const uint8_t* pPayload,
                                       QVDrivBuf* pBuf, QVNetAddr* pAddr)
{
    if (head.type != QV_RELAY_FRAME_NOTICE)
        return qvTunnelTakeData(head, pPayload, m_pPayload, m_addrTunnel, pBuf, pAddr);
    qvLog(3, "CQVSocketTunnelTCP::Receive. Notify push");
    if (m_uPushWanted) {
        // A timer value of 0 is stored as 1, because 0 in m_uLastNotice stands for no notice yet.
        m_uLastNotice = m_uLastTimer != 0 ? m_uLastTimer : 1;
        return QV_TUNNEL_PUSH;
    }
    // Push is not wanted, so the notice is answered with a push frame whose flag is 0; TimerProc
    // sends 1 to ask for it.
    return SendPush(0) ? QV_TUNNEL_NOTHING : QV_TUNNEL_FAIL;
}

uint32_t CQVSocketTunnelTCP::Receive(QVDrivBuf* pBuf, QVNetAddr* pAddr, int, uint32_t)
{
    if (!(m_uState & kOpen) || !m_conn.IsConnected())
        return QV_TUNNEL_NOTHING;
    if (!(m_uState & kEstablished)) {
        if (!m_conn.bPxyAnswered) {
            const int r = RecvPxyResp();
            if (r < 0)
                return QV_TUNNEL_FAIL;
            if (r == 0)
                return QV_TUNNEL_NOTHING;
        }
        if (!ConnectStep())
            return QV_TUNNEL_FAIL;
        // Frames that came with the proxy's answer are taken at once.
        const uint32_t uMore = m_in.MoreState();
        // Just the MORE bit is passed on, since no frame has been delivered to the caller at this
        // point.
        return uMore == QV_TUNNEL_FAIL ? QV_TUNNEL_FAIL
                                       : (QV_TUNNEL_NOTHING | (uMore & QV_TUNNEL_MORE));
    }
    QVRelayHead head{};
    const uint8_t* pPayload = nullptr;
    int iWhy = 0;
    const uint32_t r = m_in.Next(m_conn.Socket(), m_conn.IsConnected(), &head, &pPayload, &iWhy);
    if (r == QV_TUNNEL_FAIL) {
        const uint32_t uIdle = CQVSockFrameIn::kSize - m_in.Unread();
        // iWhy tells the failures apart: 0 is a connection closed by the peer, a positive value is
        // an errno, and a negative one is a frame that is too long.
        if (iWhy == 0)
            qvLog(1, "SocketTunnelTCP::Receive. connect reset, uSizeIdle=%u", uIdle);
        else if (iWhy > 0)
            qvLog(1, "SocketTunnelTCP::Receive. recv failed, errno=%d, uSizeIdle=%u", iWhy, uIdle);
        else
            qvLog(1, "SocketTunnelTCP::Receive. frame too long");
        return QV_TUNNEL_FAIL;
    }
    if (r != CQVSockFrameIn::kFrame)
        return QV_TUNNEL_NOTHING;
    const uint32_t uResult = TakeFrame(head, pPayload, pBuf, pAddr);
    if (uResult == QV_TUNNEL_FAIL)
        return QV_TUNNEL_FAIL;
    // Bytes already read into m_in no longer make the socket readable, so the MORE bit is what
    // tells the caller to call again.
    const uint32_t uMore = m_in.MoreState();
    if (uMore == QV_TUNNEL_FAIL)
        return QV_TUNNEL_FAIL;
    return uResult | (uMore & QV_TUNNEL_MORE);
}

int CQVSocketTunnelTCP::GetAddrRelay(uint32_t uKind, QVNetAddr* pAddr)
{
    if (!m_conn.IsOpen() || uKind > 1 || pAddr == nullptr)
        return 0;
    // The bit is set whatever the state, so that ConnectStep can send the request later. Once
    // established, each call without a known address sends another request and returns 0; the
    // caller polls until the address is there.
    m_uState |= uKind == 0 ? kAsk0 : kAsk1;
    if (qvAddrType(&m_addrTunnel[uKind]) != QV_ADDR_NONE) {
        *pAddr = m_addrTunnel[uKind];
        return 1;
    }
    if (m_uState & kEstablished)
        m_conn.WriteFrame(uKind == 0 ? QV_RELAY_FRAME_ASK4 : QV_RELAY_FRAME_ASK6, 0, nullptr,
                          nullptr, 0);
    return 0;
}

void CQVSocketTunnelTCP::TimerProc(uint32_t uSeconds)
{
    m_uLastTimer = uSeconds;
    if (!(m_uState & kOpen))
        return;
    if (!(m_uState & kEstablished)) {
        ConnectStep();
        return;
    }
    // The unsigned difference stays right when the seconds counter wraps. m_uLastNotice moves just
    // when a notice arrives, so after a notice at 100 the push request goes out at 100 +
    // kPushSeconds and on each later timer call until the next notice.
    if (m_uPushWanted && (m_uLastNotice == 0 || uSeconds - m_uLastNotice >= kPushSeconds))
        SendPush(1);
}
