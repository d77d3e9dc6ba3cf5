#include "qvSockPacket.h"

#include <cstring>

namespace {

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
        static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Copies at most 127 characters of a NUL-terminated name and zeroes the rest
// of the 128-byte field.
void PutName(uint8_t* pField, const char* pName)
{
    memset(pField, 0, QV_SOCK_NAME_SIZE);
    if (pName == nullptr)
        return;
    size_t n = strnlen(pName, QV_SOCK_NAME_SIZE - 1);
    memcpy(pField, pName, n);
}

// Data and Ack share their first 12 bytes: 0, type, a byte (flags or ack
// type), priority, u32 receiver cookie, u32 block number.
void PutHead(uint8_t* pOut, uint8_t type, uint8_t byte2, uint8_t prio, uint32_t cookie,
             uint32_t blockNo)
{
    pOut[0] = 0;
    pOut[1] = type;
    pOut[2] = byte2;
    pOut[3] = prio;
    Put32(pOut + 4, cookie);
    Put32(pOut + 8, blockNo);
}

void GetHead(const uint8_t* pData, uint8_t* pByte2, uint8_t* pPrio, uint32_t* pCookie,
             uint32_t* pBlockNo)
{
    *pByte2 = pData[2];
    *pPrio = pData[3];
    *pCookie = Get32(pData + 4);
    *pBlockNo = Get32(pData + 8);
}

// 1 when the packet has at least uMin bytes and one of the two types.
bool Typed(const uint8_t* pData, uint32_t uLen, uint32_t uMin, uint8_t type1, uint8_t type2)
{
    return pData != nullptr && uLen >= uMin && (pData[1] == type1 || pData[1] == type2);
}

} // namespace

int qvPacketType(const uint8_t* pData, uint32_t uLen)
{
    return pData != nullptr && uLen >= 2 ? pData[1] : -1;
}

void qvDataHeaderWrite(const QVDataHeader& h, uint8_t pOut[QV_DATA_HEADER])
{
    PutHead(pOut, QV_PKT_DATA, h.flags, h.prio, h.cookie, h.blockNo);
    Put32(pOut + 12, h.object);
    Put16(pOut + 16, h.method);
    Put16(pOut + 18, h.secondId);
    Put32(pOut + 20, h.param);
}

int qvDataHeaderRead(const uint8_t* pData, uint32_t uLen, QVDataHeader* pOut)
{
    if (!Typed(pData, uLen, QV_DATA_HEADER, QV_PKT_DATA, QV_PKT_DATA))
        return 0;
    GetHead(pData, &pOut->flags, &pOut->prio, &pOut->cookie, &pOut->blockNo);
    pOut->object = Get32(pData + 12);
    pOut->method = Get16(pData + 16);
    pOut->secondId = Get16(pData + 18);
    pOut->param = Get32(pData + 20);
    return 1;
}

void qvDataSetCookie(uint8_t* pPacket, uint32_t uCookie)
{
    Put32(pPacket + 4, uCookie);
}

void qvDataSetBlockNo(uint8_t* pPacket, uint32_t uBlockNo)
{
    Put32(pPacket + 8, uBlockNo);
}

uint32_t qvAckWrite(const QVAckPacket& a, bool withRange, uint8_t pOut[QV_ACK_LONG])
{
    PutHead(pOut, QV_PKT_ACK, a.ackType, a.prio, a.cookie, a.blockNo);
    Put16(pOut + 12, a.wnd);
    Put16(pOut + 14, a.pending);
    if (!withRange)
        return QV_ACK_SHORT;
    Put16(pOut + 16, a.rangeOffset);
    Put16(pOut + 18, a.rangeSize);
    memset(pOut + 20, 0, QV_ACK_LONG - 20);
    return QV_ACK_LONG;
}

int qvAckRead(const uint8_t* pData, uint32_t uLen, QVAckPacket* pOut)
{
    if (!Typed(pData, uLen, QV_ACK_SHORT, QV_PKT_ACK, QV_PKT_ACK))
        return 0;
    GetHead(pData, &pOut->ackType, &pOut->prio, &pOut->cookie, &pOut->blockNo);
    pOut->wnd = Get16(pData + 12);
    pOut->pending = Get16(pData + 14);
    pOut->hasRange = uLen >= QV_ACK_LONG;
    pOut->rangeOffset = pOut->hasRange ? Get16(pData + 16) : 0;
    pOut->rangeSize = pOut->hasRange ? Get16(pData + 18) : 0;
    return 1;
}

void qvInitWrite(uint8_t type, uint8_t caps, uint32_t rcvCookie, uint32_t sndCookie,
                 const char* pName, uint8_t pOut[QV_INIT_SIZE])
{
    pOut[0] = 0;
    pOut[1] = type;
    pOut[2] = caps;
    pOut[3] = 0;
    Put32(pOut + 4, rcvCookie);
    Put32(pOut + 8, sndCookie);
    PutName(pOut + 12, pName);
}

int qvInitRead(const uint8_t* pData, uint32_t uLen, QVInitPacket* pOut)
{
    if (!Typed(pData, uLen, QV_INIT_SIZE, QV_PKT_INITQ, QV_PKT_INITR))
        return 0;
    pOut->type = pData[1];
    pOut->caps = pData[2];
    pOut->rcvCookie = Get32(pData + 4);
    pOut->sndCookie = Get32(pData + 8);
    memcpy(pOut->name, pData + 12, QV_SOCK_NAME_SIZE);
    pOut->name[QV_SOCK_NAME_SIZE - 1] = 0;
    return 1;
}

uint32_t qvEncWrite(uint8_t type, uint32_t rcvCookie, uint16_t queryId, const uint8_t* pKey,
                    uint16_t keyLen, uint8_t* pOut, uint32_t uCap)
{
    const uint32_t uTotal = QV_ENC_HEADER + keyLen;
    if (pOut == nullptr || uCap < uTotal || (keyLen != 0 && pKey == nullptr))
        return 0;
    pOut[0] = 0;
    pOut[1] = type;
    Put16(pOut + 2, 0);
    Put32(pOut + 4, rcvCookie);
    Put16(pOut + 8, queryId);
    Put16(pOut + 10, keyLen);
    if (keyLen != 0)
        memmove(pOut + QV_ENC_HEADER, pKey, keyLen);
    return uTotal;
}

int qvEncRead(const uint8_t* pData, uint32_t uLen, QVEncPacket* pOut)
{
    if (!Typed(pData, uLen, QV_ENC_HEADER, QV_PKT_ENCQ, QV_PKT_ENCR))
        return 0;
    const uint16_t keyLen = Get16(pData + 10);
    if (uLen != QV_ENC_HEADER + static_cast<uint32_t>(keyLen))
        return -1;
    pOut->type = pData[1];
    pOut->rcvCookie = Get32(pData + 4);
    pOut->queryId = Get16(pData + 8);
    pOut->keyLen = keyLen;
    pOut->pKey = pData + QV_ENC_HEADER;
    return 1;
}

void qvNameAnswerWrite(const char* pName, uint8_t pOut[QV_NAME_ANSWER_SIZE])
{
    pOut[0] = 0;
    pOut[1] = QV_PKT_NAMER;
    pOut[2] = 0;
    pOut[3] = 0;
    PutName(pOut + 4, pName);
    memset(pOut + 4 + QV_SOCK_NAME_SIZE, 0, QV_NAME_ANSWER_SIZE - 4 - QV_SOCK_NAME_SIZE);
}
