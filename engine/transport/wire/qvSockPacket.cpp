/*
 * Converts between plain structs and the byte layouts of the transport packets. Writers place
 * fields at fixed offsets through Put16 and Put32; the struct readers first pass the Typed check
 * and then fetch the same offsets with Get16 and Get32. Nothing is allocated and no state is kept,
 * so calls are independent of each other. A reader that refuses a packet leaves the output struct
 * untouched.
 */
#include "qvSockPacket.h"

#include <cstring>

#include "IQVSockManager.h"

namespace {

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The bytes are widened before shifting: a byte of 0x80 or more shifted left by 24 as a signed int
// would not fit.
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
void PutName(uint8_t* field, const char* name)
{
    memset(field, 0, QV_SOCK_NAME_SIZE);
    if (name == nullptr)
        return;
    // Stopping at 127 keeps the last byte of the field zero, so the name on the wire is terminated
    // even when it was cut.
    size_t n = strnlen(name, QV_SOCK_NAME_SIZE - 1);
    memcpy(field, name, n);
}

// Data and Ack share their first 12 bytes: 0, type, a byte (flags or ack
// type), priority, u32 receiver cookie, u32 block number.
void PutHead(uint8_t* out, uint8_t type, uint8_t byte2, uint8_t prio, uint32_t cookie,
             uint32_t blockNo)
{
    out[0] = 0;
    out[1] = type;
    out[2] = byte2;
    out[3] = prio;
    Put32(out + 4, cookie);
    Put32(out + 8, blockNo);
}

void GetHead(const uint8_t* data, uint8_t* byte2, uint8_t* prio, uint32_t* cookie,
             uint32_t* blockNo)
{
    *byte2 = data[2];
    *prio = data[3];
    *cookie = Get32(data + 4);
    *blockNo = Get32(data + 8);
}

// 1 when the packet has at least min bytes and one of the two types.
bool Typed(const uint8_t* data, uint32_t len, uint32_t min, uint8_t type1, uint8_t type2)
{
    // The order matters: null and length are ruled out before data[1] is read, so min has to be at
    // least 2. A reader with a single type passes it twice.
    return data != nullptr && len >= min && (data[1] == type1 || data[1] == type2);
}

} // namespace

int qvPacketType(const uint8_t* data, uint32_t len)
{
    return data != nullptr && len >= 2 ? data[1] : -1;
}

int qvPacketOrder(const uint8_t* data, uint32_t len)
{
    const int type = qvPacketType(data, len);
    // data[3] is read only once the whole header is known to be there. A type 5 packet of 10 bytes
    // therefore counts as passable whatever its priority, and so does an Ack of priority 0.
    if (type == QV_PKT_DATA && len >= QV_DATA_HEADER && data[3] == 0)
        return QV_DGRAM_URGENT;
    return type == QV_PKT_DATA || type == QV_PKT_ACK ? QV_DGRAM_PASSABLE : QV_DGRAM_KEEP;
}

void qvDataHeaderWrite(const QVDataHeader& h, uint8_t out[QV_DATA_HEADER])
{
    PutHead(out, QV_PKT_DATA, h.flags, h.prio, h.cookie, h.blockNo);
    Put32(out + 12, h.object);
    Put16(out + 16, h.method);
    Put16(out + 18, h.secondId);
    Put32(out + 20, h.param);
}

int qvDataHeaderRead(const uint8_t* data, uint32_t len, QVDataHeader* out)
{
    if (!Typed(data, len, QV_DATA_HEADER, QV_PKT_DATA, QV_PKT_DATA))
        return 0;
    GetHead(data, &out->flags, &out->prio, &out->cookie, &out->blockNo);
    out->object = Get32(data + 12);
    out->method = Get16(data + 16);
    out->secondId = Get16(data + 18);
    out->param = Get32(data + 20);
    return 1;
}

// Offset 4 is where PutHead puts the cookie. The length is not checked, so the packet must already
// hold a written header. Sealing leaves the header in clear, which lets the cookie be patched
// before or after it.
void qvDataSetCookie(uint8_t* packet, uint32_t cookie)
{
    Put32(packet + 4, cookie);
}

void qvDataSetBlockNo(uint8_t* packet, uint32_t blockNo)
{
    Put32(packet + 8, blockNo);
}

uint32_t qvAckWrite(const QVAckPacket& a, bool withRange, uint8_t out[QV_ACK_LONG])
{
    PutHead(out, QV_PKT_ACK, a.ackType, a.prio, a.cookie, a.blockNo);
    Put16(out + 12, a.wnd);
    Put16(out + 14, a.pending);
    // The short form stops here and leaves the rest of the buffer unwritten, so the caller must
    // send only the returned length.
    if (!withRange)
        return QV_ACK_SHORT;
    Put16(out + 16, a.rangeOffset);
    Put16(out + 18, a.rangeSize);
    memset(out + 20, 0, QV_ACK_LONG - 20);
    return QV_ACK_LONG;
}

int qvAckRead(const uint8_t* data, uint32_t len, QVAckPacket* out)
{
    if (!Typed(data, len, QV_ACK_SHORT, QV_PKT_ACK, QV_PKT_ACK))
        return 0;
    GetHead(data, &out->ackType, &out->prio, &out->cookie, &out->blockNo);
    out->wnd = Get16(data + 12);
    out->pending = Get16(data + 14);
    // The range counts only when the full long form arrived. An Ack of 20 bytes does contain bytes
    // 16 to 19, but is read as having no range and both range fields become 0.
    out->hasRange = len >= QV_ACK_LONG;
    out->rangeOffset = out->hasRange ? Get16(data + 16) : 0;
    out->rangeSize = out->hasRange ? Get16(data + 18) : 0;
    return 1;
}

void qvInitWrite(uint8_t type, uint8_t caps, uint32_t rcvCookie, uint32_t sndCookie,
                 const char* name, uint8_t out[QV_INIT_SIZE])
{
    out[0] = 0;
    out[1] = type;
    out[2] = caps;
    out[3] = 0;
    Put32(out + 4, rcvCookie);
    Put32(out + 8, sndCookie);
    // The name fills bytes 12 to 139, which completes the 140-byte packet.
    PutName(out + 12, name);
}

int qvInitRead(const uint8_t* data, uint32_t len, QVInitPacket* out)
{
    if (!Typed(data, len, QV_INIT_SIZE, QV_PKT_INITQ, QV_PKT_INITR))
        return 0;
    out->type = data[1];
    out->caps = data[2];
    out->rcvCookie = Get32(data + 4);
    out->sndCookie = Get32(data + 8);
    memcpy(out->name, data + 12, QV_SOCK_NAME_SIZE);
    // The sender's bytes may lack a terminator; this one bounds later string use of the name.
    out->name[QV_SOCK_NAME_SIZE - 1] = 0;
    return 1;
}

uint32_t qvEncWrite(uint8_t type, uint32_t rcvCookie, uint16_t queryId, const uint8_t* key,
                    uint16_t keyLen, uint8_t* out, uint32_t cap)
{
    // Computed in 32 bits, so even the largest keyLen, 65535, gives 65547 without wrapping.
    const uint32_t total = QV_ENC_HEADER + keyLen;
    if (out == nullptr || cap < total || (keyLen != 0 && key == nullptr))
        return 0;
    out[0] = 0;
    out[1] = type;
    Put16(out + 2, 0);
    Put32(out + 4, rcvCookie);
    Put16(out + 8, queryId);
    Put16(out + 10, keyLen);
    // memmove allows the key data to lie already in out behind the header. An empty key may come
    // with a null pointer, so the copy is skipped for it.
    if (keyLen != 0)
        memmove(out + QV_ENC_HEADER, key, keyLen);
    return total;
}

int qvEncRead(const uint8_t* data, uint32_t len, QVEncPacket* out)
{
    if (!Typed(data, len, QV_ENC_HEADER, QV_PKT_ENCQ, QV_PKT_ENCR))
        return 0;
    const uint16_t keyLen = Get16(data + 10);
    // The length has to match exactly: a keyLen of 32 needs a packet of 44 bytes, and 43 or 45
    // both answer -1. This also guarantees that pKey and keyLen stay inside the received bytes.
    if (len != QV_ENC_HEADER + static_cast<uint32_t>(keyLen))
        return -1;
    out->type = data[1];
    out->rcvCookie = Get32(data + 4);
    out->queryId = Get16(data + 8);
    out->keyLen = keyLen;
    // No copy is made, so pKey is valid only as long as the caller's receive buffer is.
    out->pKey = data + QV_ENC_HEADER;
    return 1;
}

void qvNameAnswerWrite(const char* name, uint8_t out[QV_NAME_ANSWER_SIZE])
{
    out[0] = 0;
    out[1] = QV_PKT_NAMER;
    out[2] = 0;
    out[3] = 0;
    PutName(out + 4, name);
    // The name ends at byte 132, which leaves 32 bytes to clear.
    memset(out + 4 + QV_SOCK_NAME_SIZE, 0, QV_NAME_ANSWER_SIZE - 4 - QV_SOCK_NAME_SIZE);
}
