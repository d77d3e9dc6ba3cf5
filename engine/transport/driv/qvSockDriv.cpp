#include "qvSockDriv.h"

#include <algorithm>
#include <cstring>

int qvDrivBufValid(const QVDrivBuf* pBuf)
{
    if (pBuf == nullptr || pBuf->data == nullptr)
        return 0;
    if (pBuf->offset > pBuf->capacity)
        return 0;
    return pBuf->length <= pBuf->capacity - pBuf->offset ? 1 : 0;
}

uint32_t qvTcpAddrType(uint32_t uRelayFamily, uint32_t uKind)
{
    static const uint32_t kTable[2][2] = {
        {QV_ADDRTYPE_TCP4_RELAY4, QV_ADDRTYPE_TCP6_RELAY4},
        {QV_ADDRTYPE_TCP4_RELAY6, QV_ADDRTYPE_TCP6_RELAY6},
    };
    if (uRelayFamily > QV_RELAY_FAMILY_IPV6 || uKind > 1)
        return QV_ADDRTYPE_NONE;
    return kTable[uRelayFamily][uKind];
}

int qvTcpAddrTypeSplit(uint32_t uAddrType, uint32_t* pRelayFamily, uint32_t* pKind)
{
    uint32_t uFamily = 0;
    uint32_t uKind = 0;
    switch (uAddrType) {
    case QV_ADDRTYPE_TCP4_RELAY4:
        break;
    case QV_ADDRTYPE_TCP4_RELAY6:
        uFamily = QV_RELAY_FAMILY_IPV6;
        break;
    case QV_ADDRTYPE_TCP6_RELAY6:
        uFamily = QV_RELAY_FAMILY_IPV6;
        uKind = 1;
        break;
    case QV_ADDRTYPE_TCP6_RELAY4:
        uKind = 1;
        break;
    default:
        return 0;
    }
    if (pRelayFamily != nullptr)
        *pRelayFamily = uFamily;
    if (pKind != nullptr)
        *pKind = uKind;
    return 1;
}

uint32_t qvTcpSelectTarget(uint32_t uRelayFamily)
{
    if (uRelayFamily == QV_RELAY_FAMILY_IPV4)
        return QV_ADDRTYPE_TCP4_RELAY4;
    if (uRelayFamily == QV_RELAY_FAMILY_IPV6)
        return QV_ADDRTYPE_TCP6_RELAY6;
    return QV_ADDRTYPE_NONE;
}

uint32_t qvTcpThroughCode(uint32_t uRelayType, uint32_t uKind)
{
    if (uRelayType >= QV_RELAY_TYPE_NONE)
        return QV_THROUGH_NONE;
    return (uKind == 0 ? QV_THROUGH_TCP_TUNNEL : QV_THROUGH_TCP_TUNNEL6) + uRelayType;
}

uint32_t qvSockDrivBufferSize(uint32_t uHintKiB, uint32_t uSockets, uint32_t uServerMode)
{
    // Work in 64 bits: a large hint times a large socket count must not wrap
    // before the cap applies.
    uint64_t uKiB = (static_cast<uint64_t>(uHintKiB) + 255) / 256 * 256;
    const uint64_t uPer = uServerMode ? 1024 : 128;
    const uint64_t uMax = uServerMode ? 32768 : 16384;
    uKiB *= std::max<uint64_t>(1, uSockets / uPer);
    return static_cast<uint32_t>(std::min(uKiB, uMax) * 1024);
}

int qvSockLocalAddrUsable(const QVNetAddr* pAddr)
{
    if (pAddr == nullptr)
        return 0;
    const int iKind = qvAddrType(pAddr);
    if (iKind == QV_ADDR_NONE)
        return 0;
    if (iKind == QV_ADDR_IPV4)
        return pAddr->ip[12] == 127 ? 0 : 1;
    for (int i = 0; i < 12; ++i) {
        if (pAddr->ip[i] != 0)
            return 1;
    }
    return 0;
}

int qvDrivPeerInfoDirect(bool enabled, uint32_t through, uint32_t* pThrough, QVNetAddr* pAddr1,
                         QVNetAddr* pAddr2, QVNetAddr* pAddr3)
{
    if (!enabled)
        return 0;
    if (pThrough != nullptr)
        *pThrough = through;
    for (QVNetAddr* p : {pAddr1, pAddr2, pAddr3}) {
        if (p != nullptr) {
            memset(p->ip, 0, sizeof(p->ip));
            p->port = 0;
        }
    }
    return 1;
}
