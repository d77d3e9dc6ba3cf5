/*
 * Runs a relay tunnel over two HTTP connections: frames are read from the answer body of a GET and
 * written into the body of a POST. Open starts both sockets; Connected and Receive then drive
 * ConnectStep, which sends whichever request has become possible and returns quietly when it has
 * to wait. Bits in m_uState and the proxy flags on each connection record what is done, so a step
 * can be repeated without sending a head twice. The cookie parsed from the GET answer releases the
 * POST request, and Establish follows once that request is queued.
 */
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

int CQVSocketTunnelHTTP::Open(const QVNetAddr* relay, uint32_t bufferKiB)
{
    Close();
    // Allocating before OpenBase means that a failure here leaves no socket to close.
    if (!m_postIn.Alloc())
        return 0;
    const int r = OpenBase(relay, bufferKiB);
    // Only 0 is undone here. A result such as QV_TUNNEL_OPEN_WAIT (2) goes to the caller as it is.
    if (r == 0)
        Close();
    return r;
}

bool CQVSocketTunnelHTTP::OpenConns(const QVNetAddr* relay, const QVNetAddr* proxy,
                                    uint32_t bufferKiB)
{
    // The POST is not tried when the GET fails. When the POST fails, the GET is still open on
    // return, so the caller has to close the pair.
    return m_get.Open(relay, proxy, bufferKiB) && m_post.Open(relay, proxy, bufferKiB);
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
    // Close comes first so that both sockets are shut before the buffers they are read into are
    // released.
    Close();
    ReleaseBase();
    m_postIn.Release();
}

int CQVSocketTunnelHTTP::GetSocket(int* sockets, uint32_t* count)
{
    if (sockets == nullptr || count == nullptr || *count < 2 || !m_get.IsOpen() || !m_post.IsOpen())
        return 0;
    // The array index is also the param that ConnOf, SocketEvents and Flush expect, so the GET
    // must stay in slot 0 and the POST in slot 1.
    sockets[kParamGet] = m_get.Socket();
    sockets[kParamPost] = m_post.Socket();
    *count = 2;
    return 1;
}

// Socket and param must both match. An event that still carries the descriptor of an earlier
// socket then gives nullptr, which Connected and Receive treat as nothing to do.
CQVSockTunnelConn* CQVSocketTunnelHTTP::ConnOf(int socket, uint32_t param)
{
    if (param == kParamGet && socket == m_get.Socket())
        return &m_get;
    if (param == kParamPost && socket == m_post.Socket())
        return &m_post;
    return nullptr;
}

uint32_t CQVSocketTunnelHTTP::SocketEvents(uint32_t param)
{
    if (param == kParamGet)
        return m_get.Events();
    return param == kParamPost ? m_post.Events() : 0;
}

int CQVSocketTunnelHTTP::Flush(uint32_t param)
{
    CQVSockTunnelConn* conn = param == kParamGet ? &m_get : param == kParamPost ? &m_post : nullptr;
    // An unknown param or a connection still coming up is not a failure: -1 is kept for a socket
    // that broke. Completing the connect is the work of Connected.
    if (conn == nullptr || !conn->IsConnected())
        return 1;
    return conn->Flush() == CQVSockOutQueue::kError ? -1 : 1;
}

// ---- Heads ----

int CQVSocketTunnelHTTP::SendHead(CQVSockTunnelConn* conn, const char* head, uint32_t len)
{
    // The head composers return 0 when the head does not fit or the relay has no host text.
    // Waiting would not change that, so it counts as a failure and not as "no room".
    if (len == 0)
        return -1;
    const int r = conn->Write(head, len);
    if (r == CQVSockOutQueue::kError)
        return -1;
    // On 0 the caller leaves its sent mark clear, and the next ConnectStep composes the same head
    // again.
    return r == CQVSockOutQueue::kDone ? 1 : 0;
}

int CQVSocketTunnelHTTP::SendPxyReq(CQVSockTunnelConn* conn, uint32_t getOrPost)
{
    if (conn->bPxySent)
        return 1;
    qvDebugOut("CQVSocketTunnelHTTP::SendPxyReq begin");
    char head[512];
    const uint32_t n = qvHttpConnectHead(head, sizeof(head), &m_relay, m_proxy.user, m_proxy.pass);
    const int r = SendHead(conn, head, n);
    memset(head, 0, sizeof(head)); // it may hold the credentials
    if (r == 1) {
        conn->bPxySent = true;
        qvDebugOut("CQVSocketTunnelHTTP::SendPxyReq send head complete, uGetOrPost=%u", getOrPost);
    }
    return r;
}

int CQVSocketTunnelHTTP::SendGetReq()
{
    if (m_uState & kGetSent)
        return 1;
    qvDebugOut("CQVSocketTunnelHTTP::SendGetReq begin");
    char head[1024];
    // The inner call fills head before SendHead starts, because arguments are evaluated before the
    // function body runs.
    const int r = SendHead(&m_get, head, qvHttpGetHead(head, sizeof(head), &m_relay));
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
    char head[1024];
    const uint32_t n = qvHttpPostHead(head, sizeof(head), &m_relay, m_uCookie[0], m_uCookie[1]);
    // With n at 0 the buffer may be unwritten or cut short, so it must not be printed.
    if (n != 0)
        qvDebugOut("CQVSocketTunnelHTTP::SendPostReq head=%s", head);
    const int r = SendHead(&m_post, head, n);
    if (r == 1) {
        m_uState |= kPostSent;
        qvDebugOut("CQVSocketTunnelHTTP::SendPostReq send post head complete");
    }
    return r;
}

// Does all that is possible now and returns true even when it has to wait; false means a failure
// that ends the tunnel. It is called again after each connect or answer, and the sent marks make
// finished steps pass straight through.
bool CQVSocketTunnelHTTP::ConnectStep()
{
    if (!(m_uState & kOpen))
        return true;
    // A GET that is still waiting does not end the step, so the POST can send its own proxy
    // request meanwhile.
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
    // Establishing must wait until the head is queued whole: a frame queued earlier would precede
    // the POST request on the wire.
    if (r == 0)
        return true;
    return Establish();
}

int CQVSocketTunnelHTTP::Connected(int socket, uint32_t param, uint32_t read)
{
    qvDebugOut("CQVSocketTunnelHTTP::Connected begin");
    CQVSockTunnelConn* conn = ConnOf(socket, param);
    if (conn == nullptr || !(m_uState & kOpen))
        return 0;
    const int r = conn->CheckConnect(read ? 0 : 1);
    if (r < 0) {
        qvLog(1, "SocketTunnelHTTP::Connected. %s connect failed, errno=%d",
              param == kParamGet ? "get" : "post", errno);
        return -1;
    }
    // The step runs for each connection as it comes up, before the check on both below, so the
    // first one does not wait for the second to send its proxy request.
    if (r > 0 && !ConnectStep())
        return -1;
    // If the GET connects first, that call returns 0 and the later call for the POST returns 1.
    if (!m_get.IsConnected() || !m_post.IsConnected())
        return 0;
    qvLog(3, "SocketTunnelHTTP::Connected: connected both GET and POST");
    return 1;
}

// The head may arrive in pieces: they collect in m_in over several calls, and 0 is returned until
// its end is seen. Only a head with a readable cookie sets kGetAnswered; without one the POST
// could not be joined to this tunnel.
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
    const char* text = m_in.Text();
    const uint32_t end = qvHttpHeadEnd(text, m_in.Unread());
    if (end == 0) {
        // A full buffer without the end of the head can never be completed, so waiting longer
        // would stall the tunnel.
        if (n == CQVSockFrameIn::kFull) {
            qvLog(1, "SocketTunnelHTTP::RecvGetResp. get connect reset");
            return -1;
        }
        return 0;
    }
    char szCookie[QV_HTTP_LINE_MAX];
    const int cookie = qvHttpHeadLine(text, end, QV_HTTP_COOKIE, 0, szCookie, sizeof(szCookie));
    // The precision keeps the print inside the head, because frame bytes may follow it directly. A
    // head of 1200 bytes is logged up to byte 800.
    qvDebugOut("CQVSocketTunnelHTTP::RecvGetResp Head=%.*s",
               static_cast<int>(end < 800 ? end : 800), text);
    // What follows the head is the start of the frame stream.
    m_in.Drop(end);
    // The cookie line was taken into szCookie before the drop, so parsing no longer depends on the
    // receive buffer.
    if (!cookie || !qvHttpCookieParse(szCookie, &m_uCookie[0], &m_uCookie[1]))
        return -1;
    m_uState |= kGetAnswered;
    qvDebugOut("CQVSocketTunnelHTTP::RecvGetResp Recv head complete, uSessCookie=%u", m_uCookie[0]);
    return 1;
}

// ---- Data ----

uint32_t CQVSocketTunnelHTTP::ReceivePost(int* wouldBlock)
{
    *wouldBlock = 0;
    uint8_t buf[2048];
    const ssize_t n = qvOsSocketRecv(m_post.Socket(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0)
        return QV_TUNNEL_NOTHING; // the relay has nothing to say on the POST
    if (n == 0) {
        qvLog(1, "SocketTunnelHTTP::Receive. post connect reset");
        return QV_TUNNEL_FAIL;
    }
    // These errno values only mean that there is nothing to read now. Dropped bytes also give
    // QV_TUNNEL_NOTHING, so wouldBlock is what tells the two cases apart.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        qvLog(1, "SocketTunnelHTTP::Receive. post recv failed, errno=%d", errno);
        return QV_TUNNEL_FAIL;
    }
    *wouldBlock = 1;
    return QV_TUNNEL_NOTHING;
}

uint32_t CQVSocketTunnelHTTP::Receive(QVDrivBuf* buf, QVNetAddr* addr, int socket, uint32_t param)
{
    if (!(m_uState & kOpen))
        return QV_TUNNEL_NOTHING;
    CQVSockTunnelConn* conn = ConnOf(socket, param);
    if (conn == nullptr || !conn->IsConnected())
        return QV_TUNNEL_NOTHING;
    if (conn == &m_post) {
        int r = 1;
        if (!m_post.bPxyAnswered) {
            r = qvSockRecvPxyResp(&m_post, &m_postIn, kPostPxyTexts);
            if (r < 0)
                return QV_TUNNEL_FAIL;
            // The cookie may have come in before this proxy answer. In that case this step is the
            // one that sends the POST request and establishes the tunnel.
            if (r > 0 && !ConnectStep())
                return QV_TUNNEL_FAIL;
            return QV_TUNNEL_NOTHING;
        }
        int wouldBlock = 0;
        const uint32_t post = ReceivePost(&wouldBlock);
        // Failures and dropped bytes return here with wouldBlock at 0. Before the GET answer, m_in
        // still holds heads and must not be read as frames.
        if (!wouldBlock || !(m_uState & kGetAnswered))
            return post;
        // Nothing on the POST: go on with what the GET stream has.
    } else if (!m_get.bPxyAnswered || !(m_uState & kGetAnswered)) {
        // Both heads pass through m_in in turn. The call that completes the proxy answer makes
        // ConnectStep send the GET request and returns QV_TUNNEL_NOTHING; later calls read the GET
        // answer, whose cookie lets ConnectStep send the POST request.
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
    return ReceiveFrames(buf, addr);
}
