#include "CQVSockOutQueue.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

#include "qvOsSocket.h"

namespace {

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ENOBUFS;
}

} // namespace

void CQVSockOutQueue::Append(const uint8_t* p, uint32_t n)
{
    if (n == 0)
        return;
    // Drop what was sent before growing, so the vector stays near the limit.
    if (m_uHead != 0 && m_uHead >= m_bytes.size() / 2) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + m_uHead);
        m_uHead = 0;
    }
    m_bytes.insert(m_bytes.end(), p, p + n);
}

int CQVSockOutQueue::Write(int hSocket, const void* pData1, uint32_t uLen1, const void* pData2,
                           uint32_t uLen2)
{
    if (hSocket < 0)
        return kError;
    if (pData2 == nullptr)
        uLen2 = 0;
    const uint64_t uTotal = static_cast<uint64_t>(uLen1) + uLen2;
    if (!Empty()) {
        // Older bytes go first; the record waits behind them whole.
        if (Flush(hSocket) == kError)
            return kError;
        if (!Empty()) {
            if (Size() + uTotal > m_uLimit)
                return kRefused;
            Append(static_cast<const uint8_t*>(pData1), uLen1);
            Append(static_cast<const uint8_t*>(pData2), uLen2);
            return kDone;
        }
    }
    if (uTotal > m_uLimit)
        return kRefused;
    iovec iov[2] = {{const_cast<void*>(pData1), uLen1}, {const_cast<void*>(pData2), uLen2}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = uLen2 != 0 ? 2 : 1;
    const ssize_t n = sendmsg(hSocket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    uint32_t uSent = 0;
    if (n < 0) {
        if (!WouldBlock(errno))
            return kError;
    } else {
        uSent = static_cast<uint32_t>(n);
    }
    // Keep the unsent tail of the record.
    if (uSent < uLen1) {
        Append(static_cast<const uint8_t*>(pData1) + uSent, uLen1 - uSent);
        Append(static_cast<const uint8_t*>(pData2), uLen2);
    } else if (uSent - uLen1 < uLen2) {
        Append(static_cast<const uint8_t*>(pData2) + (uSent - uLen1), uLen2 - (uSent - uLen1));
    }
    return kDone;
}

int CQVSockOutQueue::Flush(int hSocket)
{
    while (!Empty()) {
        if (hSocket < 0)
            return kError;
        const ssize_t n = qvOsSocketSend(hSocket, m_bytes.data() + m_uHead, Size(), MSG_DONTWAIT);
        if (n < 0) {
            if (WouldBlock(errno))
                return kPending;
            return kError;
        }
        if (n == 0)
            return kPending;
        m_uHead += static_cast<uint32_t>(n);
    }
    m_bytes.clear();
    m_uHead = 0;
    return kDone;
}

void CQVSockOutQueue::Clear()
{
    std::vector<uint8_t>().swap(m_bytes);
    m_uHead = 0;
}
