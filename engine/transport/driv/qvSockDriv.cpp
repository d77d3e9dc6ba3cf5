/*
 * Checks datagram views, translates TCP relay address types to and from their family and kind,
 * sizes the UDP socket buffers, and judges local addresses. The functions keep no state and do not
 * call each other, so they can run in any order.
 */
#include "qvSockDriv.h"

#include <algorithm>
#include <cstring>

int qvDrivBufValid(const QVDrivBuf* buf)
{
    if (buf == nullptr || buf->data == nullptr)
        return 0;
    // Tested first because the subtraction below is unsigned: an offset beyond capacity would wrap
    // and let a bad length pass.
    if (buf->offset > buf->capacity)
        return 0;
    return buf->length <= buf->capacity - buf->offset ? 1 : 0;
}

uint32_t qvTcpAddrType(uint32_t relayFamily, uint32_t kind)
{
    static const uint32_t kTable[2][2] = {
        {QV_ADDRTYPE_TCP4_RELAY4, QV_ADDRTYPE_TCP6_RELAY4},
        {QV_ADDRTYPE_TCP4_RELAY6, QV_ADDRTYPE_TCP6_RELAY6},
    };
    if (relayFamily > QV_RELAY_FAMILY_IPV6 || kind > 1)
        return QV_ADDRTYPE_NONE;
    return kTable[relayFamily][kind];
}

int qvTcpAddrTypeSplit(uint32_t addrType, uint32_t* relayFamily, uint32_t* kind)
{
    uint32_t family = 0;
    uint32_t uKind = 0;
    switch (addrType) {
    case QV_ADDRTYPE_TCP4_RELAY4:
        break;
    case QV_ADDRTYPE_TCP4_RELAY6:
        family = QV_RELAY_FAMILY_IPV6;
        break;
    case QV_ADDRTYPE_TCP6_RELAY6:
        family = QV_RELAY_FAMILY_IPV6;
        uKind = 1;
        break;
    case QV_ADDRTYPE_TCP6_RELAY4:
        uKind = 1;
        break;
    default:
        return 0;
    }
    // Reached only for the four TCP types, so a failed split leaves the caller's variables
    // untouched.
    if (relayFamily != nullptr)
        *relayFamily = family;
    if (kind != nullptr)
        *kind = uKind;
    return 1;
}

uint32_t qvTcpSelectTarget(uint32_t relayFamily)
{
    if (relayFamily == QV_RELAY_FAMILY_IPV4)
        return QV_ADDRTYPE_TCP4_RELAY4;
    if (relayFamily == QV_RELAY_FAMILY_IPV6)
        return QV_ADDRTYPE_TCP6_RELAY6;
    return QV_ADDRTYPE_NONE;
}

uint32_t qvTcpThroughCode(uint32_t relayType, uint32_t kind)
{
    if (relayType >= QV_RELAY_TYPE_NONE)
        return QV_THROUGH_NONE;
    return (kind == 0 ? QV_THROUGH_TCP_TUNNEL : QV_THROUGH_TCP_TUNNEL6) + relayType;
}

// Example: hint 300, 2048 sockets, no server mode: 300 rounds up to 512, 2048 / 128 gives 16, and
// 512 * 16 = 8192 KiB stays under the cap, so 8388608 bytes come back. A hint of 0 gives 0.
uint32_t qvSockDrivBufferSize(uint32_t hintKiB, uint32_t sockets, uint32_t serverMode)
{
    // Work in 64 bits: a large hint times a large socket count must not wrap
    // before the cap applies.
    uint64_t kiB = (static_cast<uint64_t>(hintKiB) + 255) / 256 * 256;
    const uint64_t per = serverMode ? 1024 : 128;
    const uint64_t max = serverMode ? 32768 : 16384;
    kiB *= std::max<uint64_t>(1, sockets / per);
    return static_cast<uint32_t>(std::min(kiB, max) * 1024);
}

int qvSockLocalAddrUsable(const QVNetAddr* addr)
{
    if (addr == nullptr)
        return 0;
    const int kind = qvAddrType(addr);
    if (kind == QV_ADDR_NONE)
        return 0;
    if (kind == QV_ADDR_IPV4)
        return addr->ip[12] == 127 ? 0 : 1;
    // One non-zero byte among the first 12 is enough; ::1 has none and is refused.
    for (int i = 0; i < 12; ++i) {
        if (addr->ip[i] != 0)
            return 1;
    }
    return 0;
}

int qvDrivPeerInfoDirect(bool enabled, uint32_t through, uint32_t* pThrough, QVNetAddr* addr1,
                         QVNetAddr* addr2, QVNetAddr* addr3)
{
    if (!enabled)
        return 0;
    if (pThrough != nullptr)
        *pThrough = through;
    // Cleared so that a caller never reads stale addresses; a direct path has no relay or tunnel
    // address to show.
    for (QVNetAddr* p : {addr1, addr2, addr3}) {
        if (p != nullptr) {
            memset(p->ip, 0, sizeof(p->ip));
            p->port = 0;
        }
    }
    return 1;
}
