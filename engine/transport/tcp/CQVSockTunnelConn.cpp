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

int qvSockTcpOpen(const QVNetAddr* pDst, const QVNetAddr* pProxy, uint32_t uHintKiB)
{
    const QVNetAddr* pTo = pProxy != nullptr ? pProxy : pDst;
    if (pTo == nullptr || qvAddrType(pTo) == QV_ADDR_NONE)
        return -1;
    const int iFamily = qvAddrType(pTo) == QV_ADDR_IPV4 ? AF_INET : AF_INET6;
    const int h = qvOsSocketOpen(iFamily, SOCK_STREAM);
    if (h < 0) {
        qvLog(0, "SocketOpen, socket failed, errno=%d", errno);
        return -1;
    }
    uint32_t d = (uHintKiB + 255) / 256 * 256;
    if (d > 16384)
        d = 16384;
    const int iSend = static_cast<int>(d * 1024);
    const int iRecv = static_cast<int>((d + d / 2) * 1024);
    const int one = 1;
    const char* pFail = nullptr;
    if (!qvOsSocketSetInt(h, SOL_SOCKET, SO_SNDBUF, iSend))
        pFail = "SocketOpen, set send buffer size failed, errno=%d";
    else if (!qvOsSocketSetInt(h, SOL_SOCKET, SO_RCVBUF, iRecv))
        pFail = "SocketOpen, set recv buffer size failed, errno=%d";
    else if (!qvOsSocketSetInt(h, IPPROTO_TCP, TCP_NODELAY, one))
        pFail = "SocketOpen, set no delay failed, errno=%d";
    else if (!qvOsSocketSetNonBlocking(h, true))
        pFail = "SocketOpen, set unblock failed, errno=%d";
    if (pFail == nullptr) {
        sockaddr_storage sa;
        const socklen_t len = qvSockAddrOf(*pTo, &sa);
        if (!qvOsSocketConnect(h, reinterpret_cast<const sockaddr*>(&sa), len) &&
            errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EINTR)
            pFail = "SocketOpen, connect failed, errno=%d";
    }
    if (pFail != nullptr) {
        qvLog(0, pFail, errno);
        qvOsSocketClose(h);
        return -1;
    }
    return h;
}

// ---- CQVSockTunnelConn ----

int CQVSockTunnelConn::Open(const QVNetAddr* pDst, const QVNetAddr* pProxy, uint32_t uHintKiB)
{
    Close();
    m_hSocket = qvSockTcpOpen(pDst, pProxy, uHintKiB);
    if (m_hSocket < 0)
        return 0;
    // Without a proxy there is nothing to ask it.
    bPxySent = bPxyAnswered = pProxy == nullptr;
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

int CQVSockTunnelConn::CheckConnect(uint32_t uWritable)
{
    if (m_hSocket < 0)
        return -1;
    if (m_bConnected)
        return 1;
    int iError = 0;
    if (!qvOsSocketGetInt(m_hSocket, SOL_SOCKET, SO_ERROR, &iError))
        iError = errno;
    if (iError != 0) {
        errno = iError;
        return -1;
    }
    if (!uWritable)
        return 0;
    m_bConnected = true;
    return 1;
}

int CQVSockTunnelConn::WriteFrame(uint8_t uType, uint8_t uFlag, const QVNetAddr* pAddr,
                                  const void* pPayload, uint32_t uLength)
{
    if (uLength > QV_RELAY_PAYLOAD_MAX)
        return CQVSockOutQueue::kRefused;
    uint8_t head[QV_RELAY_HEAD_SIZE];
    qvRelayHeadWrite(head, uType, uFlag, pAddr, static_cast<uint16_t>(uLength));
    return Write(head, sizeof(head), pPayload, uLength);
}

uint32_t CQVSockTunnelConn::Events() const
{
    if (m_hSocket < 0)
        return 0;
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

int CQVSockFrameIn::Recv(int hSocket, uint32_t uReserve)
{
    if (m_pData == nullptr || hSocket < 0) {
        errno = EBADF;
        return kError;
    }
    if (m_uFilled + uReserve >= kSize)
        return kFull;
    const ssize_t n =
        qvOsSocketRecv(hSocket, m_pData + m_uFilled, kSize - uReserve - m_uFilled, MSG_DONTWAIT);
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
    if (m_uFilled < kSize)
        m_pData[m_uFilled] = 0;
    return reinterpret_cast<const char*>(m_pData + m_uPos);
}

void CQVSockFrameIn::Drop(uint32_t n)
{
    if (n > Unread())
        n = Unread();
    m_uPos += n;
    if (m_uPos != 0) {
        memmove(m_pData, m_pData + m_uPos, Unread());
        m_uFilled -= m_uPos;
        m_uPos = 0;
    }
}

uint32_t CQVSockFrameIn::Next(int hSocket, bool bConnected, QVRelayHead* pHead,
                              const uint8_t** ppPayload, int* pErrno)
{
    *pErrno = 0;
    if (m_pData == nullptr || m_uPos > m_uFilled)
        return QV_TUNNEL_FAIL;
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
        const int n = Recv(hSocket, 0);
        if (n == kClosed) {
            if (!bConnected)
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
    *ppPayload = m_pData + m_uPos + QV_RELAY_HEAD_SIZE;
    m_uPos += QV_RELAY_HEAD_SIZE + head.length;
    return kFrame;
}

uint32_t CQVSockFrameIn::MoreState() const
{
    if (m_pData == nullptr)
        return QV_TUNNEL_NOTHING;
    QVRelayHead head;
    const int r = qvRelayFrameRead(m_pData + m_uPos, m_uFilled - m_uPos, &head);
    if (r == QV_RELAY_READ_BAD)
        return QV_TUNNEL_FAIL;
    return r == QV_RELAY_READ_FRAME ? QV_TUNNEL_MORE : QV_TUNNEL_NOTHING;
}

int qvSockRecvPxyResp(CQVSockTunnelConn* pConn, CQVSockFrameIn* pIn, const QVSockPxyTexts& texts)
{
    const int n = pIn->Recv(pConn->Socket(), 1);
    if (n == CQVSockFrameIn::kClosed) {
        if (!pConn->IsConnected())
            return 0;
        qvLog(1, "%s", texts.reset);
        return -1;
    }
    if (n == CQVSockFrameIn::kError) {
        qvLog(1, texts.failed, errno);
        return -1;
    }
    // A would-block goes on with what is buffered.
    const char* pText = pIn->Text();
    const uint32_t uEnd = qvHttpHeadEnd(pText, pIn->Unread());
    if (uEnd == 0) {
        if (n == CQVSockFrameIn::kFull) {
            qvLog(1, "%s", texts.reset);
            return -1;
        }
        return 0;
    }
    char szStatus[QV_HTTP_LINE_MAX];
    const int bStatus = qvHttpHeadLine(pText, uEnd, "HTTP/", 0, szStatus, sizeof(szStatus));
    // Cut so that the debug line fits its 1024 bytes.
    char szHead[800];
    const uint32_t uShow = uEnd < sizeof(szHead) ? uEnd : sizeof(szHead) - 1;
    memcpy(szHead, pText, uShow);
    szHead[uShow] = 0;
    qvDebugOut(texts.head, szHead);
    pIn->Drop(uEnd);
    if (!bStatus || !qvHttpStatusOk(szStatus))
        return -1;
    pConn->bPxyAnswered = true;
    return 1;
}

int CQVSockTunnelConn::WriteData(const QVDrivBuf* pBuf, const QVNetAddr* pDst)
{
    if (!qvDrivBufValid(pBuf) || pDst == nullptr || pBuf->length > QV_RELAY_PAYLOAD_MAX ||
        pBuf->length == 0)
        return 0;
    const int iKind = qvAddrType(pDst);
    if (iKind == QV_ADDR_NONE)
        return 0;
    const uint8_t uType = iKind == QV_ADDR_IPV4 ? QV_RELAY_FRAME_SEND4 : QV_RELAY_FRAME_SEND6;
    if (WriteFrame(uType, 0, pDst, qvDrivBufBytes(pBuf), pBuf->length) != CQVSockOutQueue::kDone)
        return 0;
    return static_cast<int>(pBuf->length);
}

uint32_t qvTunnelTakeData(const QVRelayHead& head, const uint8_t* pPayload, uint8_t* pStore,
                          QVNetAddr addrTunnel[2], QVDrivBuf* pBuf, QVNetAddr* pAddr)
{
    switch (head.type) {
    case QV_RELAY_FRAME_DATA4:
    case QV_RELAY_FRAME_DATA6:
        memcpy(pStore, pPayload, head.length);
        *pBuf = QVDrivBuf{pStore, 0, head.length, head.length, 0};
        *pAddr = head.addr;
        return head.type == QV_RELAY_FRAME_DATA4 ? QV_TUNNEL_DATA4 : QV_TUNNEL_DATA6;
    case QV_RELAY_FRAME_ADDR4:
    case QV_RELAY_FRAME_ADDR6: {
        const uint32_t uKind = head.type == QV_RELAY_FRAME_ADDR4 ? 0 : 1;
        *pAddr = head.addr;
        addrTunnel[uKind] = head.addr;
        return uKind == 0 ? QV_TUNNEL_ADDR4 : QV_TUNNEL_ADDR6;
    }
    default:
        return QV_TUNNEL_NOTHING;
    }
}
