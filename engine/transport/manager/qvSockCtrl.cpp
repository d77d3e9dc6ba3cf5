/*
 * Converts addresses, relay prefixes and control messages between memory and their big-endian wire
 * form. The two address functions serve both the prefix and the message functions, so a change to
 * them alters both formats. A prefix goes into a plain byte buffer, or is pushed and popped in
 * place by moving the view of a driver buffer. Nothing here keeps state, and input that does not
 * fit is refused with 0.
 */
#include "qvSockCtrl.h"

#include <cstring>

namespace {

// Bytes 0x12 0x34 give 0x1234, whatever the host's byte order.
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

void qvWireAddrWrite(const QVNetAddr* addr, uint8_t out[QV_WIRE_ADDR_SIZE])
{
    memcpy(out, addr->ip, sizeof(addr->ip));
    Put16(out + 16, addr->port);
    Put16(out + 18, addr->extra);
}

void qvWireAddrRead(const uint8_t in[QV_WIRE_ADDR_SIZE], QVNetAddr* addr)
{
    memcpy(addr->ip, in, sizeof(addr->ip));
    addr->port = Get16(in + 16);
    addr->extra = Get16(in + 18);
}

uint32_t qvRelayPrefixWrite(const QVNetAddr* sender, uint8_t* out, uint32_t cap)
{
    if (sender == nullptr || out == nullptr || cap < QV_RELAY_PREFIX_SIZE)
        return 0;
    out[0] = 0;
    out[1] = QV_PKT_RELAY;
    out[2] = 0;
    out[3] = 0;
    qvWireAddrWrite(sender, out + 4);
    return QV_RELAY_PREFIX_SIZE;
}

int qvRelayPrefixRead(const uint8_t* data, uint32_t len, QVNetAddr* sender)
{
    // Of the four leading bytes only byte 1 decides; 0, 2 and 3 are not compared.
    if (data == nullptr || len < QV_RELAY_PREFIX_SIZE || data[1] != QV_PKT_RELAY)
        return 0;
    qvWireAddrRead(data + 4, sender);
    return 1;
}

int qvRelayPrefixPush(QVDrivBuf* buf, const QVNetAddr* sender)
{
    if (!qvDrivBufValid(buf) || sender == nullptr || buf->offset < QV_RELAY_PREFIX_SIZE)
        return 0;
    // Runs before the view moves, so a length that would wrap past 32 bits is refused with the
    // buffer unchanged.
    if (buf->length > UINT32_MAX - QV_RELAY_PREFIX_SIZE)
        return 0;
    // The view moves first because the prefix is written at its new front: offset 30, length 100
    // becomes offset 6, length 124.
    buf->offset -= QV_RELAY_PREFIX_SIZE;
    buf->length += QV_RELAY_PREFIX_SIZE;
    qvRelayPrefixWrite(sender, qvDrivBufBytes(buf), QV_RELAY_PREFIX_SIZE);
    return 1;
}

int qvRelayPrefixPop(QVDrivBuf* buf, QVNetAddr* sender)
{
    if (!qvDrivBufValid(buf) || sender == nullptr)
        return 0;
    if (!qvRelayPrefixRead(qvDrivBufBytes(buf), buf->length, sender))
        return 0;
    buf->offset += QV_RELAY_PREFIX_SIZE;
    buf->length -= QV_RELAY_PREFIX_SIZE;
    return 1;
}

int qvCtrlIsAction(uint8_t type)
{
    return type >= SOCK_ACT_CnntTrying && type <= SOCK_ACT_MainReply ? 1 : 0;
}

uint32_t qvCtrlMsgWrite(const QVCtrlMsg& msg, uint8_t* out, uint32_t cap)
{
    if (out == nullptr || cap < QV_CTRL_MSG_SIZE || !qvCtrlIsAction(msg.action))
        return 0;
    out[0] = 0;
    out[1] = msg.action;
    out[2] = msg.flags;
    out[3] = msg.hint;
    // All four addresses are written whatever the flags say, which keeps the size and the offsets
    // fixed.
    qvWireAddrWrite(&msg.srcMain, out + 4);
    qvWireAddrWrite(&msg.srcTunnel, out + 24);
    qvWireAddrWrite(&msg.dstMain, out + 44);
    qvWireAddrWrite(&msg.dstTunnel, out + 64);
    return QV_CTRL_MSG_SIZE;
}

int qvCtrlMsgRead(const uint8_t* data, uint32_t len, QVCtrlMsg* msg)
{
    if (data == nullptr || msg == nullptr || len < QV_CTRL_MSG_SIZE)
        return 0;
    if (!qvCtrlIsAction(data[1]))
        return 0;
    msg->action = data[1];
    msg->flags = data[2];
    msg->hint = data[3];
    qvWireAddrRead(data + 4, &msg->srcMain);
    qvWireAddrRead(data + 24, &msg->srcTunnel);
    qvWireAddrRead(data + 44, &msg->dstMain);
    qvWireAddrRead(data + 64, &msg->dstTunnel);
    return 1;
}
