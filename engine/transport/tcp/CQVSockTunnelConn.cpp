/*
 * Opens and drives one TCP connection of a relay tunnel and cuts its incoming bytes into frames.
 * Connecting is asynchronous: Open starts it, CheckConnect finds its end, and with a proxy
 * qvSockRecvPxyResp has to take the answer's head before frames can follow. Outgoing frames pass
 * through WriteFrame, and Events asks for writability while bytes are queued. CQVSockFrameIn holds
 * the input in one buffer, where m_uPos marks what was consumed and m_uFilled what was received;
 * frames are handed out as pointers into it.
 */
#include "CQVSockTunnelConn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>

#include "CQVLog.h"
#include "IQVSocketTunnel.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvSockAddr.h"
#include "qvSockHttpHead.h"

namespace {

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

int qvSockTcpOpen(const QVNetAddr* dst, const QVNetAddr* proxy, uint32_t hintKiB)
{
    // With a proxy the socket connects to the proxy, and dst plays no part here.
    const QVNetAddr* to = proxy != nullptr ? proxy : dst;
    if (to == nullptr || qvAddrType(to) == QV_ADDR_NONE)
        return -1;
    const int family = qvAddrType(to) == QV_ADDR_IPV4 ? AF_INET : AF_INET6;
    const int h = qvOsSocketOpen(family, SOCK_STREAM);
    if (h < 0) {
        qvLog(0, "SocketOpen, socket failed, errno=%d", errno);
        return -1;
    }
    // Rounds up to steps of 256 KiB: 300 gives 512, so 512 KiB to send and 768 KiB to receive. The
    // cap limits them to 16 and 24 MiB.
    uint32_t d = (hintKiB + 255) / 256 * 256;
    if (d > 16384)
        d = 16384;
    const int send = static_cast<int>(d * 1024);
    const int recv = static_cast<int>((d + d / 2) * 1024);
    const int one = 1;
    const char* fail = nullptr;
    // The buffer sizes are set before connecting because TCP agrees on its window scale in the
    // handshake. The chain ends at the first failure, so errno still belongs to the text chosen.
    if (!qvOsSocketSetInt(h, SOL_SOCKET, SO_SNDBUF, send))
        fail = "SocketOpen, set send buffer size failed, errno=%d";
    else if (!qvOsSocketSetInt(h, SOL_SOCKET, SO_RCVBUF, recv))
        fail = "SocketOpen, set recv buffer size failed, errno=%d";
    else if (!qvOsSocketSetInt(h, IPPROTO_TCP, TCP_NODELAY, one))
        fail = "SocketOpen, set no delay failed, errno=%d";
    else if (!qvOsSocketSetNonBlocking(h, true))
        fail = "SocketOpen, set unblock failed, errno=%d";
    if (fail == nullptr) {
        sockaddr_storage sa;
        const socklen_t len = qvSockAddrOf(*to, &sa);
        // A non-blocking connect normally returns at once with EINPROGRESS, and one interrupted by
        // a signal goes on in the background, so neither is a failure.
        if (!qvOsSocketConnect(h, reinterpret_cast<const sockaddr*>(&sa), len) &&
            errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EINTR)
            fail = "SocketOpen, connect failed, errno=%d";
    }
    if (fail != nullptr) {
        qvLog(0, fail, errno);
        qvOsSocketClose(h);
        return -1;
    }
    return h;
}

// ---- CQVSockTunnelConn ----

int CQVSockTunnelConn::Open(const QVNetAddr* dst, const QVNetAddr* proxy, uint32_t hintKiB)
{
    // Also empties the queue, so bytes of an old stream cannot reach the new one.
    Close();
    m_hSocket = qvSockTcpOpen(dst, proxy, hintKiB);
    if (m_hSocket < 0)
        return 0;
    // Without a proxy there is nothing to ask it.
    bPxySent = bPxyAnswered = proxy == nullptr;
    return 1;
}

void CQVSockTunnelConn::Close()
{
    if (m_hSocket >= 0)
        qvOsSocketClose(m_hSocket);
    m_hSocket = -1;
    m_bConnected = false;
    bPxySent = bPxyAnswered = false;
    m_out.Clear();
}

int CQVSockTunnelConn::CheckConnect(uint32_t writable)
{
    if (m_hSocket < 0)
        return -1;
    if (m_bConnected)
        return 1;
    int error = 0;
    // A failed connect makes the socket writable too, so the pending error is read before writable
    // is believed.
    if (!qvOsSocketGetInt(m_hSocket, SOL_SOCKET, SO_ERROR, &error))
        error = errno;
    if (error != 0) {
        // The caller finds the reason in errno.
        errno = error;
        return -1;
    }
    if (!writable)
        return 0;
    m_bConnected = true;
    return 1;
}

int CQVSockTunnelConn::WriteFrame(uint8_t type, uint8_t flag, const QVNetAddr* addr,
                                  const void* payload, uint32_t length)
{
    // Has to come before the cast to 16 bits, which would cut a longer length and put the stream
    // out of step.
    if (length > QV_RELAY_PAYLOAD_MAX)
        return CQVSockOutQueue::kRefused;
    uint8_t head[QV_RELAY_HEAD_SIZE];
    qvRelayHeadWrite(head, type, flag, addr, static_cast<uint16_t>(length));
    // Head and payload go as one record, so a refusal cannot leave a head without its payload.
    return Write(head, sizeof(head), payload, length);
}

uint32_t CQVSockTunnelConn::Events() const
{
    if (m_hSocket < 0)
        return 0;
    // Writability signals the end of connecting and, later, room for queued bytes. Asking for it
    // with neither pending would wake the waiter again and again.
    if (!m_bConnected || !m_out.Empty())
        return QV_SELECT_READ | QV_SELECT_WRITE;
    return QV_SELECT_READ;
}

// ---- CQVSockFrameIn ----

int CQVSockFrameIn::Alloc()
{
    if (m_pData == nullptr)
        m_pData = new (std::nothrow) uint8_t[kSize];
    Reset();
    return m_pData != nullptr ? 1 : 0;
}

void CQVSockFrameIn::Release()
{
    delete[] m_pData;
    m_pData = nullptr;
    Reset();
}

int CQVSockFrameIn::Recv(int socket, uint32_t reserve)
{
    if (m_pData == nullptr || socket < 0) {
        errno = EBADF;
        return kError;
    }
    // Stops before a request for zero bytes, whose result of 0 would look like a closed stream. A
    // reserve of 1 leaves the last byte free for the zero that Text writes.
    if (m_uFilled + reserve >= kSize)
        return kFull;
    const ssize_t n =
        qvOsSocketRecv(socket, m_pData + m_uFilled, kSize - reserve - m_uFilled, MSG_DONTWAIT);
    if (n > 0) {
        m_uFilled += static_cast<uint32_t>(n);
        return static_cast<int>(n);
    }
    if (n == 0)
        return kClosed;
    return WouldBlock(errno) ? kWouldBlock : kError;
}

const char* CQVSockFrameIn::Text()
{
    if (m_pData == nullptr)
        return "";
    // A completely full buffer gets no terminator, so a caller that needs one has to receive with
    // a reserve.
    if (m_uFilled < kSize)
        m_pData[m_uFilled] = 0;
    return reinterpret_cast<const char*>(m_pData + m_uPos);
}

void CQVSockFrameIn::Drop(uint32_t n)
{
    if (n > Unread())
        n = Unread();
    m_uPos += n;
    // With 100 filled, 20 consumed and n = 30, m_uPos becomes 50, the last 50 bytes move to the
    // front and m_uFilled ends at 50. Pointers handed out before are stale afterwards. An n of 0
    // only closes the gap.
    if (m_uPos != 0) {
        memmove(m_pData, m_pData + m_uPos, Unread());
        m_uFilled -= m_uPos;
        m_uPos = 0;
    }
}

// Tries the buffered bytes first and receives at most once, so a call yields at most one frame. On
// failure *pErrno is -1 for a bad frame, positive for a socket error or a full buffer, and 0 when
// the stream ended or there is no usable buffer.
uint32_t CQVSockFrameIn::Next(int socket, bool connected, QVRelayHead* pHead,
                              const uint8_t** payload, int* pErrno)
{
    *pErrno = 0;
    if (m_pData == nullptr || m_uPos > m_uFilled)
        return QV_TUNNEL_FAIL;
    // With nothing unread the buffer starts over, which frees all its room without a move.
    if (m_uPos == m_uFilled)
        Reset();
    QVRelayHead head{};
    int r = qvRelayFrameRead(m_pData + m_uPos, Unread(), &head);
    if (r == QV_RELAY_READ_BAD) {
        *pErrno = -1;
        return QV_TUNNEL_FAIL;
    }
    if (r == QV_RELAY_READ_MORE) {
        // Room for the rest of the frame: move what is unread to the start
        // when the head is incomplete or the frame would not fit behind it.
        if (Unread() < QV_RELAY_HEAD_SIZE || m_uPos + QV_RELAY_HEAD_SIZE + head.length > kSize)
            Drop(0);
        // A would-block needs no branch of its own: the second read finds the same bytes and ends
        // in NOTHING.
        const int n = Recv(socket, 0);
        if (n == kClosed) {
            if (!connected)
                return QV_TUNNEL_NOTHING;
            return QV_TUNNEL_FAIL;
        }
        if (n == kError || n == kFull) {
            *pErrno = n == kFull ? ENOBUFS : errno;
            return QV_TUNNEL_FAIL;
        }
        r = qvRelayFrameRead(m_pData + m_uPos, Unread(), &head);
        if (r == QV_RELAY_READ_BAD) {
            *pErrno = -1;
            return QV_TUNNEL_FAIL;
        }
        if (r == QV_RELAY_READ_MORE)
            return QV_TUNNEL_NOTHING;
    }
    *pHead = head;
    *payload = m_pData + m_uPos + QV_RELAY_HEAD_SIZE;
    // The frame counts as consumed from here, yet its bytes stay in place until the buffer is next
    // filled or moved, so the caller has to use or copy them first.
    m_uPos += QV_RELAY_HEAD_SIZE + head.length;
    return kFrame;
}

uint32_t CQVSockFrameIn::MoreState() const
{
    if (m_pData == nullptr)
        return QV_TUNNEL_NOTHING;
    QVRelayHead head;
    // Bytes already taken from the socket do not make it readable again, so a frame waiting here
    // has to be reported this way.
    const int r = qvRelayFrameRead(m_pData + m_uPos, m_uFilled - m_uPos, &head);
    if (r == QV_RELAY_READ_BAD)
        return QV_TUNNEL_FAIL;
    return r == QV_RELAY_READ_FRAME ? QV_TUNNEL_MORE : QV_TUNNEL_NOTHING;
}

int qvSockRecvPxyResp(CQVSockTunnelConn* conn, CQVSockFrameIn* in, const QVSockPxyTexts& texts)
{
    const int n = in->Recv(conn->Socket(), 1);
    if (n == CQVSockFrameIn::kClosed) {
        if (!conn->IsConnected())
            return 0;
        qvLog(1, "%s", texts.reset);
        return -1;
    }
    if (n == CQVSockFrameIn::kError) {
        qvLog(1, texts.failed, errno);
        return -1;
    }
    // A would-block goes on with what is buffered.
    const char* text = in->Text();
    const uint32_t end = qvHttpHeadEnd(text, in->Unread());
    if (end == 0) {
        // A full buffer without the end of a head can never complete one.
        if (n == CQVSockFrameIn::kFull) {
            qvLog(1, "%s", texts.reset);
            return -1;
        }
        return 0;
    }
    char szStatus[QV_HTTP_LINE_MAX];
    // The status is copied out now because Drop below moves the bytes that text points to.
    const int status = qvHttpHeadLine(text, end, "HTTP/", 0, szStatus, sizeof(szStatus));
    // Cut so that the debug line fits its 1024 bytes.
    char head[800];
    // A head of 1000 bytes is shown as its first 799 and a zero.
    const uint32_t show = end < sizeof(head) ? end : sizeof(head) - 1;
    memcpy(head, text, show);
    head[show] = 0;
    qvDebugOut(texts.head, head);
    // Removes the head alone: bytes received behind it belong to what follows and stay for the
    // next reader.
    in->Drop(end);
    if (!status || !qvHttpStatusOk(szStatus))
        return -1;
    conn->bPxyAnswered = true;
    return 1;
}

int CQVSockTunnelConn::WriteData(const QVDrivBuf* buf, const QVNetAddr* dst)
{
    // An empty datagram is refused, as its length of 0 could not be told from a failure.
    if (!qvDrivBufValid(buf) || dst == nullptr || buf->length > QV_RELAY_PAYLOAD_MAX ||
        buf->length == 0)
        return 0;
    const int kind = qvAddrType(dst);
    if (kind == QV_ADDR_NONE)
        return 0;
    const uint8_t type = kind == QV_ADDR_IPV4 ? QV_RELAY_FRAME_SEND4 : QV_RELAY_FRAME_SEND6;
    // A full queue and a failed socket both come back as 0, and the datagram is not kept.
    if (WriteFrame(type, 0, dst, qvDrivBufBytes(buf), buf->length) != CQVSockOutQueue::kDone)
        return 0;
    return static_cast<int>(buf->length);
}

uint32_t qvTunnelTakeData(const QVRelayHead& head, const uint8_t* payload, uint8_t* store,
                          QVNetAddr addrTunnel[2], QVDrivBuf* buf, QVNetAddr* addr)
{
    switch (head.type) {
    case QV_RELAY_FRAME_DATA4:
    case QV_RELAY_FRAME_DATA6:
        // Copied because payload points into the input buffer, which later reads move or
        // overwrite. The store must have room for head.length bytes.
        memcpy(store, payload, head.length);
        *buf = QVDrivBuf{store, 0, head.length, head.length, 0};
        *addr = head.addr;
        return head.type == QV_RELAY_FRAME_DATA4 ? QV_TUNNEL_DATA4 : QV_TUNNEL_DATA6;
    case QV_RELAY_FRAME_ADDR4:
    case QV_RELAY_FRAME_ADDR6: {
        const uint32_t kind = head.type == QV_RELAY_FRAME_ADDR4 ? 0 : 1;
        *addr = head.addr;
        // Remembered so that later address queries can be answered without asking the relay again.
        addrTunnel[kind] = head.addr;
        return kind == 0 ? QV_TUNNEL_ADDR4 : QV_TUNNEL_ADDR6;
    }
    // Other types are skipped; Next has already moved past the frame, so the stream stays in step.
    default:
        return QV_TUNNEL_NOTHING;
    }
}
