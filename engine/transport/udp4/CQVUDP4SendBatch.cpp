#include "CQVUDP4SendBatch.h"

#include <cstring>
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

uint32_t CQVUDP4SendBatch::Take(mmsghdr* msgs, iovec* iov)
{
    const uint32_t count = m_uCount;
    m_uCount = 0;
    for (uint32_t i = 0; i < count; ++i) {
        iov[i] = iovec{m_pBuf + static_cast<size_t>(i) * kSlotSize, m_len[i]};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &m_to[i];
        msgs[i].msg_hdr.msg_namelen = m_toLen[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return count;
}
