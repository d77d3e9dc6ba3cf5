#include "qvSockUDP4Msg.h"

#include <cstring>

QVNetAddr4 qvAddr4FromAddr(const QVNetAddr* pAddr)
{
    QVNetAddr4 a{};
    if (pAddr == nullptr)
        return a;
    memcpy(&a.ip, pAddr->ip + 12, 4);
    a.port = pAddr->port;
    a.extra = pAddr->extra;
    return a;
}

QVNetAddr qvAddr4ToAddr(const QVNetAddr4& a)
{
    QVNetAddr addr{};
    memcpy(addr.ip + 12, &a.ip, 4);
    addr.port = a.port;
    addr.extra = a.extra;
    return addr;
}

void qvAddr4Write(uint8_t* p, const QVNetAddr4& a)
{
    memcpy(p, &a.ip, 4);
    qvPutU16(p + 4, a.port);
    qvPutU16(p + 6, a.extra);
}

QVNetAddr4 qvAddr4Read(const uint8_t* p)
{
    QVNetAddr4 a{};
    memcpy(&a.ip, p, 4);
    a.port = qvGetU16(p + 4);
    a.extra = qvGetU16(p + 6);
    return a;
}

uint32_t qvUDP4MinSize(uint8_t ucKind)
{
    // Indexed by kind - 0x80; 0 marks the kinds the main socket ignores.
    static const uint8_t kMin[0x28] = {
        12, 44, 44, 44, 44, 44, 44, 12, // 0x80 - 0x87
        0,  44, 44, 20, 20, 12, 12, 84, // 0x88 - 0x8F
        84, 84, 84, 36, 36, 20, 20, 36, // 0x90 - 0x97
        36, 0,  0,  0,  0,  0,  0,  0,  // 0x98 - 0x9F
        32, 32, 44, 8,  24, 28, 20, 20, // 0xA0 - 0xA7
    };
    if (ucKind < 0x80 || ucKind >= 0x80 + sizeof(kMin))
        return 0;
    return kMin[ucKind - 0x80];
}

void qvUDP4Head(uint8_t* p, uint8_t ucKind, uint8_t ucFlags)
{
    p[0] = 0;
    p[1] = ucKind;
    p[2] = ucFlags;
    p[3] = 0;
}

// ---- NAT verdict ----

void qvUDP4NatWrite(const QVUDP4Nat& nat, uint8_t p[12])
{
    qvPutU16(p, nat.type);
    p[2] = static_cast<uint8_t>(nat.keep > 255 ? 255 : nat.keep);
    p[3] = static_cast<uint8_t>(nat.rute);
    memcpy(p + 4, &nat.sameIp, 4);
    uint32_t uData = 0;
    if (nat.rute == 5)
        uData = (nat.data[2] & 0xFF) << 16 | (nat.data[1] & 0xFF) << 8 | (nat.data[0] & 0xFF);
    else
        uData = nat.data[1] << 16 | (nat.data[0] & 0xFFFF);
    qvPutU32(p + 8, uData);
}

void qvUDP4NatRead(const uint8_t p[12], QVUDP4Nat* pNat)
{
    *pNat = QVUDP4Nat{};
    pNat->type = qvGetU16(p);
    pNat->keep = p[2];
    pNat->rute = p[3];
    memcpy(&pNat->sameIp, p + 4, 4);
    const uint32_t uData = qvGetU32(p + 8);
    if (pNat->rute == 5) {
        pNat->data[0] = uData & 0xFF;
        pNat->data[1] = uData >> 8 & 0xFF;
        pNat->data[2] = uData >> 16 & 0xFF;
    } else {
        pNat->data[0] = uData & 0xFFFF;
        pNat->data[1] = uData >> 16;
    }
}

// ---- Loop request and reply ----

uint32_t qvUDP4LoopWrite(const QVUDP4Loop& loop, uint8_t pOut[QV_UDP4_LOOP_SIZE])
{
    memset(pOut, 0, QV_UDP4_LOOP_SIZE);
    qvUDP4Head(pOut, loop.kind, loop.flags);
    qvAddr4Write(pOut + 4, loop.seen);
    qvAddr4Write(pOut + 12, loop.local);
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
        qvAddr4Write(pOut + (i < 3 ? 20 + 8 * i : 56 + 8 * (i - 3)), loop.helper[i]);
    qvUDP4NatWrite(loop.nat, pOut + 44);
    return QV_UDP4_LOOP_SIZE;
}

int qvUDP4LoopRead(const uint8_t* p, uint32_t uLen, QVUDP4Loop* pLoop)
{
    if (p == nullptr || pLoop == nullptr || uLen < QV_UDP4_LOOP_MIN)
        return 0;
    *pLoop = QVUDP4Loop{};
    pLoop->kind = p[1];
    pLoop->flags = p[2];
    pLoop->seen = qvAddr4Read(p + 4);
    pLoop->local = qvAddr4Read(p + 12);
    for (uint32_t i = 0; i < 3; ++i)
        pLoop->helper[i] = qvAddr4Read(p + 20 + 8 * i);
    pLoop->helperCount = 3;
    if (uLen >= QV_UDP4_LOOP_WITH_NAT) {
        pLoop->hasNat = 1;
        qvUDP4NatRead(p + 44, &pLoop->nat);
    }
    if (uLen >= QV_UDP4_LOOP_SIZE) {
        for (uint32_t i = 3; i < QV_UDP4_HELPERS; ++i)
            pLoop->helper[i] = qvAddr4Read(p + 56 + 8 * (i - 3));
        pLoop->helperCount = QV_UDP4_HELPERS;
    }
    return 1;
}

// ---- Small datagrams ----

void qvUDP4AddrMsgWrite(uint8_t* p, uint8_t ucKind, uint8_t ucFlags, const QVNetAddr4& a)
{
    qvUDP4Head(p, ucKind, ucFlags);
    qvAddr4Write(p + 4, a);
}

void qvUDP4AgeWrite(uint8_t* p, uint8_t ucKind, uint32_t uId, uint32_t uDelay)
{
    qvUDP4Head(p, ucKind, 0);
    qvPutU32(p + 4, uId);
    qvPutU32(p + 8, uDelay);
}

void qvUDP4FcWrite(uint8_t* p, uint8_t ucKind, const QVNetAddr4& a4, const QVNetAddr4& a12)
{
    qvUDP4Head(p, ucKind, 0);
    qvAddr4Write(p + 4, a4);
    qvAddr4Write(p + 12, a12);
}

// ---- Statistics records ----

uint32_t qvUDP4StatNatWrite(const QVNetAddr4& local, const QVNetAddr4& server,
                            const QVNetAddr4& pub, const QVNetAddr4 (*pPairs)[2], uint32_t n,
                            uint8_t* pOut, uint32_t uCap)
{
    const uint64_t uSize = 28 + 16 * static_cast<uint64_t>(n);
    if (pOut == nullptr || uSize > uCap || (n > 0 && pPairs == nullptr) || n + 1 > 0xFFFF)
        return 0;
    qvPutU16(pOut, 0);
    qvPutU16(pOut + 2, n + 1);
    qvAddr4Write(pOut + 4, local);
    qvAddr4Write(pOut + 12, server);
    qvAddr4Write(pOut + 20, pub);
    for (uint32_t i = 0; i < n; ++i) {
        qvAddr4Write(pOut + 28 + 16 * i, pPairs[i][0]);
        qvAddr4Write(pOut + 36 + 16 * i, pPairs[i][1]);
    }
    return static_cast<uint32_t>(uSize);
}

uint32_t qvUDP4StatPortWrite(const QVNetAddr4& helper, const QVNetAddr4& seen,
                             const uint16_t* pPorts, uint32_t n, uint8_t* pOut, uint32_t uCap)
{
    const uint64_t uSize = 20 + 2 * static_cast<uint64_t>(n);
    if (pOut == nullptr || uSize > uCap || (n > 0 && pPorts == nullptr) || n > 0xFFFF)
        return 0;
    qvPutU16(pOut, 0);
    qvPutU16(pOut + 2, n);
    qvAddr4Write(pOut + 4, helper);
    qvAddr4Write(pOut + 12, seen);
    for (uint32_t i = 0; i < n; ++i)
        qvPutU16(pOut + 20 + 2 * i, pPorts[i]);
    return static_cast<uint32_t>(uSize);
}

// ---- Hole punching ----

uint32_t qvUDP4AddrsWrite(uint8_t* p, uint8_t ucKind, uint8_t ucFlags, const QVNetAddr4* pAddrs,
                          uint32_t n)
{
    qvUDP4Head(p, ucKind, ucFlags);
    for (uint32_t i = 0; i < n; ++i)
        qvAddr4Write(p + 4 + 8 * i, pAddrs[i]);
    return 4 + 8 * n;
}

int qvUDP4AddrsRead(const uint8_t* p, uint32_t uLen, QVNetAddr4* pAddrs, uint32_t n)
{
    if (p == nullptr || pAddrs == nullptr || uLen < 4 + 8 * n)
        return 0;
    for (uint32_t i = 0; i < n; ++i)
        pAddrs[i] = qvAddr4Read(p + 4 + 8 * i);
    return 1;
}

uint32_t qvUDP4ExtPxyWrite(const QVUDP4ExtPxy& m, uint8_t pOut[QV_UDP4_EXT_PXY_SIZE])
{
    const uint32_t uSize = m.full ? QV_UDP4_EXT_PXY_SIZE : QV_UDP4_EXT_PXY_SHORT;
    memset(pOut, 0, uSize);
    qvUDP4Head(pOut, m.kind, m.flags);
    qvAddr4Write(pOut + 4, m.seen);
    qvAddr4Write(pOut + 12, m.pub);
    qvAddr4Write(pOut + 20, m.dst);
    for (uint32_t i = 0; i < QV_UDP4_CNNT_ADDRS; ++i) {
        qvAddr4Write(pOut + 28 + 8 * i, m.cnnt[i]);
        qvAddr4Write(pOut + 52 + 8 * i, m.aim[i]);
    }
    qvPutU16(pOut + 76, m.reqType);
    pOut[78] = static_cast<uint8_t>(m.reqRute);
    pOut[79] = static_cast<uint8_t>(m.reqKeep > 255 ? 255 : m.reqKeep);
    qvPutU16(pOut + 80, m.dstType);
    pOut[82] = static_cast<uint8_t>(m.dstRute);
    pOut[83] = static_cast<uint8_t>(m.dstKeep > 255 ? 255 : m.dstKeep);
    if (m.full) {
        qvAddr4Write(pOut + 84, m.reqLocal);
        qvAddr4Write(pOut + 100, m.dstLocal);
        memcpy(pOut + 116, m.spray, sizeof(m.spray));
    }
    return uSize;
}

int qvUDP4ExtPxyRead(const uint8_t* p, uint32_t uLen, QVUDP4ExtPxy* pMsg)
{
    if (p == nullptr || pMsg == nullptr || uLen < QV_UDP4_EXT_PXY_SHORT)
        return 0;
    *pMsg = QVUDP4ExtPxy{};
    pMsg->kind = p[1];
    pMsg->flags = p[2];
    pMsg->seen = qvAddr4Read(p + 4);
    pMsg->pub = qvAddr4Read(p + 12);
    pMsg->dst = qvAddr4Read(p + 20);
    for (uint32_t i = 0; i < QV_UDP4_CNNT_ADDRS; ++i) {
        pMsg->cnnt[i] = qvAddr4Read(p + 28 + 8 * i);
        pMsg->aim[i] = qvAddr4Read(p + 52 + 8 * i);
    }
    pMsg->reqType = qvGetU16(p + 76);
    pMsg->reqRute = p[78];
    pMsg->reqKeep = p[79];
    pMsg->dstType = qvGetU16(p + 80);
    pMsg->dstRute = p[82];
    pMsg->dstKeep = p[83];
    if (uLen >= QV_UDP4_EXT_PXY_SIZE) {
        pMsg->full = 1;
        pMsg->reqLocal = qvAddr4Read(p + 84);
        pMsg->dstLocal = qvAddr4Read(p + 100);
        memcpy(pMsg->spray, p + 116, sizeof(pMsg->spray));
    }
    return 1;
}

// ---- Forward nodes ----

uint32_t qvUDP4FwdSize(uint8_t ucKind)
{
    switch (ucKind) {
    case QV_UDP4_FWD_REQUEST:
    case QV_UDP4_FWD_REPLY:
        return QV_UDP4_FWD_REQ_SIZE;
    case QV_UDP4_FWD_NOTIFY:
        return QV_UDP4_FWD_NOTIFY_SIZE;
    case QV_UDP4_FWD_REPORT:
        return QV_UDP4_FWD_REPORT_SIZE;
    case QV_UDP4_FWD_CONFIRM:
        return QV_UDP4_FWD_CONFIRM_SIZE;
    case QV_UDP4_FWD_ACTIVE:
        return QV_UDP4_FWD_ACTIVE_SIZE;
    case QV_UDP4_FWD_DATA:
        return QV_UDP4_FWD_DATA_HEAD;
    case QV_UDP4_FWD_REJECT:
        return QV_UDP4_FWD_REJECT_SIZE;
    default:
        return 0;
    }
}

uint32_t qvUDP4FwdWrite(const QVUDP4Fwd& m, uint8_t* p, uint32_t uCap)
{
    const uint32_t uSize = qvUDP4FwdSize(m.kind);
    if (p == nullptr || uSize == 0 || uSize > uCap)
        return 0;
    memset(p, 0, uSize);
    qvUDP4Head(p, m.kind, m.kind == QV_UDP4_FWD_ACTIVE ? m.flags : 0);
    switch (m.kind) {
    case QV_UDP4_FWD_REPORT:
        qvPutU32(p + 4, m.word);
        return uSize;
    case QV_UDP4_FWD_REQUEST:
    case QV_UDP4_FWD_REPLY:
        qvAddr4Write(p + 20, m.a20);
        qvPutU32(p + 28, m.word);
        break;
    case QV_UDP4_FWD_NOTIFY:
        qvAddr4Write(p + 20, m.a20);
        memcpy(p + 28, m.key, QV_UDP4_FWD_KEY);
        break;
    case QV_UDP4_FWD_CONFIRM:
        qvPutU32(p + 20, m.word);
        break;
    case QV_UDP4_FWD_ACTIVE:
        qvPutU32(p + 20, m.sent);
        qvPutU32(p + 24, m.received);
        break;
    default:
        break;
    }
    qvAddr4Write(p + 4, m.a4);
    qvAddr4Write(p + 12, m.a12);
    return uSize;
}

int qvUDP4FwdRead(const uint8_t* p, uint32_t uLen, QVUDP4Fwd* pMsg)
{
    if (p == nullptr || pMsg == nullptr || uLen < QV_UDP4_HEAD)
        return 0;
    const uint32_t uSize = qvUDP4FwdSize(p[1]);
    if (uSize == 0 || uLen < uSize)
        return 0;
    *pMsg = QVUDP4Fwd{};
    pMsg->kind = p[1];
    pMsg->flags = p[2];
    if (pMsg->kind == QV_UDP4_FWD_REPORT) {
        pMsg->word = qvGetU32(p + 4);
        return 1;
    }
    pMsg->a4 = qvAddr4Read(p + 4);
    pMsg->a12 = qvAddr4Read(p + 12);
    switch (pMsg->kind) {
    case QV_UDP4_FWD_REQUEST:
    case QV_UDP4_FWD_REPLY:
        pMsg->a20 = qvAddr4Read(p + 20);
        pMsg->word = qvGetU32(p + 28);
        break;
    case QV_UDP4_FWD_NOTIFY:
        pMsg->a20 = qvAddr4Read(p + 20);
        memcpy(pMsg->key, p + 28, QV_UDP4_FWD_KEY);
        break;
    case QV_UDP4_FWD_CONFIRM:
        pMsg->word = qvGetU32(p + 20);
        break;
    case QV_UDP4_FWD_ACTIVE:
        pMsg->sent = qvGetU32(p + 20);
        pMsg->received = qvGetU32(p + 24);
        break;
    default:
        break;
    }
    return 1;
}
