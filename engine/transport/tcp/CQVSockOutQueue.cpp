/*
 * Sends records without blocking and keeps, in order, whatever the socket does not take. Write
 * flushes older bytes first, then either queues the new record behind what is left or sends it
 * directly and queues its tail. m_uHead marks how much of m_bytes has been sent, so a partial send
 * only moves an index, and Append and Flush reclaim the space later.
 */
#include "CQVSockOutQueue.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

#include "qvOsSocket.h"

namespace {

// These errors mean "try later" and not a broken connection, so the bytes stay queued.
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
        // With 100 bytes held and 50 sent, the 50 are erased; with 40 sent they stay, which saves
        // moving the larger unsent part.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + m_uHead);
        m_uHead = 0;
    }
    m_bytes.insert(m_bytes.end(), p, p + n);
}

int CQVSockOutQueue::Write(int socket, const void* data1, uint32_t len1, const void* data2,
                           uint32_t len2)
{
    if (socket < 0)
        return kError;
    if (data2 == nullptr)
        len2 = 0;
    // 64 bits, so that two large lengths cannot wrap to a sum below the limit.
    const uint64_t total = static_cast<uint64_t>(len1) + len2;
    if (!Empty()) {
        // Older bytes go first; the record waits behind them whole.
        if (Flush(socket) == kError)
            return kError;
        if (!Empty()) {
            if (Size() + total > m_uLimit)
                return kRefused;
            Append(static_cast<const uint8_t*>(data1), len1);
            Append(static_cast<const uint8_t*>(data2), len2);
            return kDone;
        }
    }
    // Checked before sending, because the socket may take nothing and the whole record must then
    // fit.
    if (total > m_uLimit)
        return kRefused;
    iovec iov[2] = {{const_cast<void*>(data1), len1}, {const_cast<void*>(data2), len2}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = len2 != 0 ? 2 : 1;
    const ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    uint32_t sent = 0;
    if (n < 0) {
        if (!WouldBlock(errno))
            return kError;
    } else {
        sent = static_cast<uint32_t>(n);
    }
    // Keep the unsent tail of the record.
    if (sent < len1) {
        Append(static_cast<const uint8_t*>(data1) + sent, len1 - sent);
        Append(static_cast<const uint8_t*>(data2), len2);
    } else if (sent - len1 < len2) {
        // With pieces of 8 and 100 bytes and 30 sent, 22 of the second piece are gone and its last
        // 78 are queued.
        Append(static_cast<const uint8_t*>(data2) + (sent - len1), len2 - (sent - len1));
    }
    return kDone;
}

int CQVSockOutQueue::Flush(int socket)
{
    while (!Empty()) {
        if (socket < 0)
            return kError;
        const ssize_t n = qvOsSocketSend(socket, m_bytes.data() + m_uHead, Size(), MSG_DONTWAIT);
        if (n < 0) {
            if (WouldBlock(errno))
                return kPending;
            return kError;
        }
        if (n == 0)
            return kPending;
        m_uHead += static_cast<uint32_t>(n);
    }
    // Keeps the vector's capacity for the next tail, whereas Clear gives the memory back.
    m_bytes.clear();
    m_uHead = 0;
    return kDone;
}

void CQVSockOutQueue::Clear()
{
    std::vector<uint8_t>().swap(m_bytes);
    m_uHead = 0;
}
