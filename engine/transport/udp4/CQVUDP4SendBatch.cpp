/*
 * Copies datagrams into fixed slots and later lays them out, in the order held, as messages for
 * one sendmmsg. Hold needs a successful Alloc and a free slot. The messages Take builds point into
 * this object's buffer and addresses, so they must be sent before the next Hold or Free.
 */
#include "CQVUDP4SendBatch.h"

#include <cstring>
#include <netinet/udp.h>
#include <new>
#include <sys/uio.h>

bool CQVUDP4SendBatch::Alloc()
{
    Free();
    m_pBuf = new (std::nothrow) uint8_t[kSlots * kSlotSize];
    return m_pBuf != nullptr;
}

void CQVUDP4SendBatch::Free()
{
    delete[] m_pBuf;
    m_pBuf = nullptr;
    m_uCount = 0;
}

bool CQVUDP4SendBatch::Hold(const uint8_t* data, uint32_t len, const sockaddr* to, socklen_t toLen,
                            const QVNetAddr4& dst)
{
    if (m_pBuf == nullptr || m_uCount == kSlots || len > kSlotSize ||
        toLen > sizeof(sockaddr_storage))
        return false;
    memcpy(m_pBuf + static_cast<size_t>(m_uCount) * kSlotSize, data, len);
    memcpy(&m_to[m_uCount], to, toLen);
    m_toLen[m_uCount] = toLen;
    m_len[m_uCount] = len;
    m_dst[m_uCount] = dst;
    ++m_uCount;
    return true;
}

uint32_t CQVUDP4SendBatch::RunFrom(uint32_t i, uint32_t count) const
{
    const uint32_t len = m_len[i];
    uint32_t n = 1, bytes = len;
    // Lengths 1200, 1200, 500, 1200 to one destination give a run of three and then a single one.
    // With 1400-byte datagrams the byte limit ends a run at 46 (64400 bytes).
    while (i + n < count && n < kRunSegments && m_len[i + n] <= len &&
           bytes + m_len[i + n] <= kRunBytes && m_toLen[i + n] == m_toLen[i] &&
           memcmp(&m_to[i + n], &m_to[i], m_toLen[i]) == 0) {
        bytes += m_len[i + n];
        ++n;
        if (m_len[i + n - 1] < len)
            break; // a shorter datagram ends the run
    }
    return n;
}

uint32_t CQVUDP4SendBatch::Take(mmsghdr* msgs, iovec* iov, uint8_t (*control)[kControlSize],
                                uint32_t* first, bool gso)
{
    const uint32_t count = m_uCount;
    m_uCount = 0;
    uint32_t m = 0;
    for (uint32_t i = 0; i < count;) {
        const uint32_t n = gso ? RunFrom(i, count) : 1;
        // iov uses the slot's own index, so the pieces of a run lie next to each other and one
        // msg_iov pointer covers them.
        for (uint32_t k = 0; k < n; ++k)
            iov[i + k] = iovec{m_pBuf + static_cast<size_t>(i + k) * kSlotSize, m_len[i + k]};
        msgs[m] = mmsghdr{};
        msghdr& h = msgs[m].msg_hdr;
        h.msg_name = &m_to[i];
        h.msg_namelen = m_toLen[i];
        h.msg_iov = &iov[i];
        h.msg_iovlen = n;
        // The kernel cuts the joined data at the first datagram's length, which is why only the
        // last of a run may be shorter.
        if (n > 1) {
            memset(control[m], 0, kControlSize);
            h.msg_control = control[m];
            h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t segment = static_cast<uint16_t>(m_len[i]);
            memcpy(CMSG_DATA(c), &segment, sizeof(segment));
        }
        first[m++] = i;
        i += n;
    }
    // Message m covers the slots from first[m] up to first[m + 1]. With 64 single messages this
    // writes first[64], so the caller's array needs kSlots + 1 entries.
    first[m] = count;
    return m;
}
