#include "CQVSocketTunnelHTTP.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvSockHttpHead.h"

namespace {

const QVSockPxyTexts kGetPxyTexts = {
    "SocketTunnelHTTP::RecvPxyResp. get connect reset",
    "SocketTunnelHTTP::RecvPxyResp. recv failed, errno=%d",
    "CQVSocketTunnelHTTP::RecvPxyResp Head=%s",
};
const QVSockPxyTexts kPostPxyTexts = {
    "SocketTunnelHTTP::RecvPxyResp. post connect reset",
    "SocketTunnelHTTP::RecvPxyResp. recv failed, errno=%d",
    "CQVSocketTunnelHTTP::RecvPxyResp Head=%s",
};

const CQVSockTunnelBase::Texts kTunnelTexts = {
    "CQVSocketTunnelHTTP",
    "SocketTunnelHTTP::Receive. Notify push",
    "SocketTunnelHTTP::Receive. get connect reset, uSizeIdle=%u",
    "SocketTunnelHTTP::Receive. get recv failed, errno=%d, uSizeIdle=%u",
    "SocketTunnelHTTP::Receive. frame too long",
};

} // namespace

CQVSocketTunnelHTTP::CQVSocketTunnelHTTP() : CQVSockTunnelBase(kTunnelTexts, kPushSeconds)
{
}

int CQVSocketTunnelHTTP::Open(const QVNetAddr* pRelay, uint32_t uBufferKiB)
{
    Close();
    if (!m_postIn.Alloc())
        return 0;
    const int r = OpenBase(pRelay, uBufferKiB);
    if (r == 0)
        Close();
    return r;
}

bool CQVSocketTunnelHTTP::OpenConns(const QVNetAddr* pRelay, const QVNetAddr* pProxy,
                                    uint32_t uBufferKiB)
{
    return m_get.Open(pRelay, pProxy, uBufferKiB) && m_post.Open(pRelay, pProxy, uBufferKiB);
}

void CQVSocketTunnelHTTP::Close()
{
    m_get.Close();
    m_post.Close();
    CloseBase();
    m_uCookie[0] = m_uCookie[1] = 0;
    m_postIn.Reset();
}

void CQVSocketTunnelHTTP::Release()
{
    Close();
    ReleaseBase();
    m_postIn.Release();
}

int CQVSocketTunnelHTTP::GetSocket(int* pSockets, uint32_t* pCount)
{
    if (pSockets == nullptr || pCount == nullptr || *pCount < 2 || !m_get.IsOpen() ||
        !m_post.IsOpen())
        return 0;
    pSockets[kParamGet] = m_get.Socket();
    pSockets[kParamPost] = m_post.Socket();
    *pCount = 2;
    return 1;
}

CQVSockTunnelConn* CQVSocketTunnelHTTP::ConnOf(int hSocket, uint32_t uParam)
{
    if (uParam == kParamGet && hSocket == m_get.Socket())
        return &m_get;
    if (uParam == kParamPost && hSocket == m_post.Socket())
        return &m_post;
    return nullptr;
}

uint32_t CQVSocketTunnelHTTP::SocketEvents(uint32_t uParam)
{
    if (uParam == kParamGet)
        return m_get.Events();
    return uParam == kParamPost ? m_post.Events() : 0;
}

int CQVSocketTunnelHTTP::Flush(uint32_t uParam)
{
    CQVSockTunnelConn* pConn = uParam == kParamGet ? &m_get
        : uParam == kParamPost                     ? &m_post
                                                   : nullptr;
    if (pConn == nullptr || !pConn->IsConnected())
        return 1;
    return pConn->Flush() == CQVSockOutQueue::kError ? -1 : 1;
}

// ---- Heads ----

int CQVSocketTunnelHTTP::SendHead(CQVSockTunnelConn* pConn, const char* pHead, uint32_t uLen)
{
    if (uLen == 0)
        return -1;
    const int r = pConn->Write(pHead, uLen);
    if (r == CQVSockOutQueue::kError)
        return -1;
    return r == CQVSockOutQueue::kDone ? 1 : 0;
}

int CQVSocketTunnelHTTP::SendPxyReq(CQVSockTunnelConn* pConn, uint32_t uGetOrPost)
{
    if (pConn->bPxySent)
        return 1;
    qvDebugOut("CQVSocketTunnelHTTP::SendPxyReq begin");
    char szHead[512];
    const uint32_t n =
        qvHttpConnectHead(szHead, sizeof(szHead), &m_relay, m_proxy.user, m_proxy.pass);
    const int r = SendHead(pConn, szHead, n);
    memset(szHead, 0, sizeof(szHead)); // it may hold the credentials
    if (r == 1) {
        pConn->bPxySent = true;
        qvDebugOut("CQVSocketTunnelHTTP::SendPxyReq send head complete, uGetOrPost=%u", uGetOrPost);
    }
    return r;
}

int CQVSocketTunnelHTTP::SendGetReq()
{
    if (m_uState & kGetSent)
        return 1;
    qvDebugOut("CQVSocketTunnelHTTP::SendGetReq begin");
    char szHead[1024];
    const int r = SendHead(&m_get, szHead, qvHttpGetHead(szHead, sizeof(szHead), &m_relay));
    if (r == 1) {
        m_uState |= kGetSent;
        qvDebugOut("CQVSocketTunnelHTTP::SendGetReq send head complete");
    }
    return r;
}

int CQVSocketTunnelHTTP::SendPostReq()
{
    if (m_uState & kPostSent)
        return 1;
    qvDebugOut("CQVSocketTunnelHTTP::SendPostReq begin");
    char szHead[1024];
    const uint32_t n = qvHttpPostHead(szHead, sizeof(szHead), &m_relay, m_uCookie[0], m_uCookie[1]);
    if (n != 0)
        qvDebugOut("CQVSocketTunnelHTTP::SendPostReq head=%s", szHead);
    const int r = SendHead(&m_post, szHead, n);
    if (r == 1) {
        m_uState |= kPostSent;
        qvDebugOut("CQVSocketTunnelHTTP::SendPostReq send post head complete");
    }
    return r;
}

bool CQVSocketTunnelHTTP::ConnectStep()
{
    if (!(m_uState & kOpen))
        return true;
    if (m_get.IsConnected()) {
        if (SendPxyReq(&m_get, 1) < 0)
            return false;
        if (m_get.bPxyAnswered && SendGetReq() < 0)
            return false;
    }
    if (!m_post.IsConnected())
        return true;
    if (SendPxyReq(&m_post, 0) < 0)
        return false;
    // The POST carries its request only once the cookie is known.
    if (!m_post.bPxyAnswered || !(m_uState & kGetAnswered) || (m_uState & kEstablished))
        return true;
    const int r = SendPostReq();
    if (r < 0)
        return false;
    if (r == 0)
        return true;
    return Establish();
}

int CQVSocketTunnelHTTP::Connected(int hSocket, uint32_t uParam, uint32_t uRead)
{
    qvDebugOut("CQVSocketTunnelHTTP::Connected begin");
    CQVSockTunnelConn* pConn = ConnOf(hSocket, uParam);
    if (pConn == nullptr || !(m_uState & kOpen))
        return 0;
    const int r = pConn->CheckConnect(uRead ? 0 : 1);
    if (r < 0) {
        qvLog(1, "SocketTunnelHTTP::Connected. %s connect failed, errno=%d",
              uParam == kParamGet ? "get" : "post", errno);
        return -1;
    }
    if (r > 0 && !ConnectStep())
        return -1;
    if (!m_get.IsConnected() || !m_post.IsConnected())
        return 0;
    qvLog(3, "SocketTunnelHTTP::Connected: connected both GET and POST");
    return 1;
}

int CQVSocketTunnelHTTP::RecvGetResp()
{
    qvDebugOut("CQVSocketTunnelHTTP::RecvGetResp begin");
    if (m_uState & kGetAnswered)
        return 1;
    const int n = m_in.Recv(m_get.Socket(), 1);
    if (n == CQVSockFrameIn::kError) {
        qvLog(1, "SocketTunnelHTTP::RecvGetResp. get recv failed, errno=%d", errno);
        return -1;
    }
    if (n == CQVSockFrameIn::kClosed) {
        if (!m_get.IsConnected())
            return 0;
        qvLog(1, "SocketTunnelHTTP::RecvGetResp. get connect reset");
        return -1;
    }
    const char* pText = m_in.Text();
    const uint32_t uEnd = qvHttpHeadEnd(pText, m_in.Unread());
    if (uEnd == 0) {
        if (n == CQVSockFrameIn::kFull) {
            qvLog(1, "SocketTunnelHTTP::RecvGetResp. get connect reset");
            return -1;
        }
        return 0;
    }
    char szCookie[QV_HTTP_LINE_MAX];
    const int bCookie = qvHttpHeadLine(pText, uEnd, QV_HTTP_COOKIE, 0, szCookie, sizeof(szCookie));
    qvDebugOut("CQVSocketTunnelHTTP::RecvGetResp Head=%.*s",
               static_cast<int>(uEnd < 800 ? uEnd : 800), pText);
    // What follows the head is the start of the frame stream.
    m_in.Drop(uEnd);
    if (!bCookie || !qvHttpCookieParse(szCookie, &m_uCookie[0], &m_uCookie[1]))
        return -1;
    m_uState |= kGetAnswered;
    qvDebugOut("CQVSocketTunnelHTTP::RecvGetResp Recv head complete, uSessCookie=%u", m_uCookie[0]);
    return 1;
}

// ---- Data ----

uint32_t CQVSocketTunnelHTTP::ReceivePost(int* pWouldBlock)
{
    *pWouldBlock = 0;
    uint8_t buf[2048];
    const ssize_t n = qvOsSocketRecv(m_post.Socket(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0)
        return QV_TUNNEL_NOTHING; // the relay has nothing to say on the POST
    if (n == 0) {
        qvLog(1, "SocketTunnelHTTP::Receive. post connect reset");
        return QV_TUNNEL_FAIL;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        qvLog(1, "SocketTunnelHTTP::Receive. post recv failed, errno=%d", errno);
        return QV_TUNNEL_FAIL;
    }
    *pWouldBlock = 1;
    return QV_TUNNEL_NOTHING;
}

uint32_t CQVSocketTunnelHTTP::Receive(QVDrivBuf* pBuf, QVNetAddr* pAddr, int hSocket,
                                      uint32_t uParam)
{
    if (!(m_uState & kOpen))
        return QV_TUNNEL_NOTHING;
    CQVSockTunnelConn* pConn = ConnOf(hSocket, uParam);
    if (pConn == nullptr || !pConn->IsConnected())
        return QV_TUNNEL_NOTHING;
    if (pConn == &m_post) {
        int r = 1;
        if (!m_post.bPxyAnswered) {
            r = qvSockRecvPxyResp(&m_post, &m_postIn, kPostPxyTexts);
            if (r < 0)
                return QV_TUNNEL_FAIL;
            if (r > 0 && !ConnectStep())
                return QV_TUNNEL_FAIL;
            return QV_TUNNEL_NOTHING;
        }
        int iWouldBlock = 0;
        const uint32_t uPost = ReceivePost(&iWouldBlock);
        if (!iWouldBlock || !(m_uState & kGetAnswered))
            return uPost;
        // Nothing on the POST: go on with what the GET stream has.
    } else if (!m_get.bPxyAnswered || !(m_uState & kGetAnswered)) {
        const int r =
            m_get.bPxyAnswered ? RecvGetResp() : qvSockRecvPxyResp(&m_get, &m_in, kGetPxyTexts);
        if (r < 0)
            return QV_TUNNEL_FAIL;
        if (r > 0 && !ConnectStep())
            return QV_TUNNEL_FAIL;
        // Frames that came right behind the GET answer are taken at once.
        return (m_uState & kGetAnswered) ? WithMore(QV_TUNNEL_NOTHING) : QV_TUNNEL_NOTHING;
    }
    // The GET body is the frame stream from the GET answer on.
    return ReceiveFrames(pBuf, pAddr);
}
