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

bool CQVUDP4SendBatch::Hold(const uint8_t* pData, uint32_t uLen, const sockaddr* pTo,
                            socklen_t toLen, const QVNetAddr4& dst)
{
    if (m_pBuf == nullptr || m_uCount == kSlots || uLen > kSlotSize ||
        toLen > sizeof(sockaddr_storage))
        return false;
    memcpy(m_pBuf + static_cast<size_t>(m_uCount) * kSlotSize, pData, uLen);
    memcpy(&m_to[m_uCount], pTo, toLen);
    m_toLen[m_uCount] = toLen;
    m_len[m_uCount] = uLen;
    m_dst[m_uCount] = dst;
    ++m_uCount;
    return true;
}

uint32_t CQVUDP4SendBatch::Take(mmsghdr* pMsgs, iovec* pIov)
{
    const uint32_t uCount = m_uCount;
    m_uCount = 0;
    for (uint32_t i = 0; i < uCount; ++i) {
        pIov[i] = iovec{m_pBuf + static_cast<size_t>(i) * kSlotSize, m_len[i]};
        pMsgs[i] = mmsghdr{};
        pMsgs[i].msg_hdr.msg_name = &m_to[i];
        pMsgs[i].msg_hdr.msg_namelen = m_toLen[i];
        pMsgs[i].msg_hdr.msg_iov = &pIov[i];
        pMsgs[i].msg_hdr.msg_iovlen = 1;
    }
    return uCount;
}
