#include "qvSockCtrl.h"

#include <cstring>

namespace {

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

} // namespace

void qvWireAddrWrite(const QVNetAddr* pAddr, uint8_t pOut[QV_WIRE_ADDR_SIZE])
{
    memcpy(pOut, pAddr->ip, sizeof(pAddr->ip));
    Put16(pOut + 16, pAddr->port);
    Put16(pOut + 18, pAddr->extra);
}

void qvWireAddrRead(const uint8_t pIn[QV_WIRE_ADDR_SIZE], QVNetAddr* pAddr)
{
    memcpy(pAddr->ip, pIn, sizeof(pAddr->ip));
    pAddr->port = Get16(pIn + 16);
    pAddr->extra = Get16(pIn + 18);
}

uint32_t qvRelayPrefixWrite(const QVNetAddr* pSender, uint8_t* pOut, uint32_t uCap)
{
    if (pSender == nullptr || pOut == nullptr || uCap < QV_RELAY_PREFIX_SIZE)
        return 0;
    pOut[0] = 0;
    pOut[1] = QV_PKT_RELAY;
    pOut[2] = 0;
    pOut[3] = 0;
    qvWireAddrWrite(pSender, pOut + 4);
    return QV_RELAY_PREFIX_SIZE;
}

int qvRelayPrefixRead(const uint8_t* pData, uint32_t uLen, QVNetAddr* pSender)
{
    if (pData == nullptr || uLen < QV_RELAY_PREFIX_SIZE || pData[1] != QV_PKT_RELAY)
        return 0;
    qvWireAddrRead(pData + 4, pSender);
    return 1;
}

int qvRelayPrefixPush(QVDrivBuf* pBuf, const QVNetAddr* pSender)
{
    if (!qvDrivBufValid(pBuf) || pSender == nullptr || pBuf->offset < QV_RELAY_PREFIX_SIZE)
        return 0;
    if (pBuf->length > UINT32_MAX - QV_RELAY_PREFIX_SIZE)
        return 0;
    pBuf->offset -= QV_RELAY_PREFIX_SIZE;
    pBuf->length += QV_RELAY_PREFIX_SIZE;
    qvRelayPrefixWrite(pSender, qvDrivBufBytes(pBuf), QV_RELAY_PREFIX_SIZE);
    return 1;
}

int qvRelayPrefixPop(QVDrivBuf* pBuf, QVNetAddr* pSender)
{
    if (!qvDrivBufValid(pBuf) || pSender == nullptr)
        return 0;
    if (!qvRelayPrefixRead(qvDrivBufBytes(pBuf), pBuf->length, pSender))
        return 0;
    pBuf->offset += QV_RELAY_PREFIX_SIZE;
    pBuf->length -= QV_RELAY_PREFIX_SIZE;
    return 1;
}

int qvCtrlIsAction(uint8_t uType)
{
    return uType >= SOCK_ACT_CnntTrying && uType <= SOCK_ACT_MainReply ? 1 : 0;
}

uint32_t qvCtrlMsgWrite(const QVCtrlMsg& msg, uint8_t* pOut, uint32_t uCap)
{
    if (pOut == nullptr || uCap < QV_CTRL_MSG_SIZE || !qvCtrlIsAction(msg.action))
        return 0;
    pOut[0] = 0;
    pOut[1] = msg.action;
    pOut[2] = msg.flags;
    pOut[3] = msg.hint;
    qvWireAddrWrite(&msg.srcMain, pOut + 4);
    qvWireAddrWrite(&msg.srcTunnel, pOut + 24);
    qvWireAddrWrite(&msg.dstMain, pOut + 44);
    qvWireAddrWrite(&msg.dstTunnel, pOut + 64);
    return QV_CTRL_MSG_SIZE;
}

int qvCtrlMsgRead(const uint8_t* pData, uint32_t uLen, QVCtrlMsg* pMsg)
{
    if (pData == nullptr || pMsg == nullptr || uLen < QV_CTRL_MSG_SIZE)
        return 0;
    if (!qvCtrlIsAction(pData[1]))
        return 0;
    pMsg->action = pData[1];
    pMsg->flags = pData[2];
    pMsg->hint = pData[3];
    qvWireAddrRead(pData + 4, &pMsg->srcMain);
    qvWireAddrRead(pData + 24, &pMsg->srcTunnel);
    qvWireAddrRead(pData + 44, &pMsg->dstMain);
    qvWireAddrRead(pData + 64, &pMsg->dstTunnel);
    return 1;
}
