/*
 * Converts between frame fields and their bytes on the wire, and prints an address as text.
 * qvRelayFrameCompose checks the sizes and leaves the head to qvRelayHeadWrite, while
 * qvRelayFrameRead takes the same layout apart without copying the payload. No state is kept, so
 * after QV_RELAY_READ_MORE the caller asks again from the same start with more bytes.
 */
#include "qvSockRelayFrame.h"

#include <cstdio>
#include <cstring>

namespace {

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

} // namespace

void qvRelayHeadWrite(uint8_t* out, uint8_t type, uint8_t flag, const QVNetAddr* addr,
                      uint16_t length)
{
    Put16(out, length);
    out[2] = type;
    out[3] = flag;
    if (addr != nullptr) {
        memcpy(out + 4, addr->ip, sizeof(addr->ip));
        Put16(out + 20, addr->port);
        Put16(out + 22, addr->extra);
    } else {
        memset(out + 4, 0, 20);
    }
}

int qvRelayFrameRead(const uint8_t* data, uint32_t avail, QVRelayHead* head)
{
    if (data == nullptr || avail < QV_RELAY_HEAD_SIZE)
        return QV_RELAY_READ_MORE;
    head->length = Get16(data);
    head->type = data[2];
    head->flag = data[3];
    memcpy(head->addr.ip, data + 4, sizeof(head->addr.ip));
    head->addr.port = Get16(data + 20);
    head->addr.extra = Get16(data + 22);
    // Tested before the payload is waited for: a length of 2049 is refused with only the 24 head
    // bytes present.
    if (head->length > QV_RELAY_PAYLOAD_MAX)
        return QV_RELAY_READ_BAD;
    // avail is at least 24 here, so the subtraction cannot wrap. A length of 100 needs avail 124;
    // 123 still answers QV_RELAY_READ_MORE.
    if (avail - QV_RELAY_HEAD_SIZE < head->length)
        return QV_RELAY_READ_MORE;
    return QV_RELAY_READ_FRAME;
}

uint32_t qvRelayFrameCompose(uint8_t* out, uint32_t capacity, uint8_t type, uint8_t flag,
                             const QVNetAddr* addr, const void* payload, uint32_t length)
{
    // The 2048 limit also keeps the later cast to 16 bits lossless. A null payload is accepted
    // only with length 0.
    if (out == nullptr || length > QV_RELAY_PAYLOAD_MAX || capacity < QV_RELAY_HEAD_SIZE ||
        capacity - QV_RELAY_HEAD_SIZE < length || (length != 0 && payload == nullptr))
        return 0;
    qvRelayHeadWrite(out, type, flag, addr, static_cast<uint16_t>(length));
    if (length != 0)
        memcpy(out + QV_RELAY_HEAD_SIZE, payload, length);
    return QV_RELAY_HEAD_SIZE + length;
}

int qvRelayHostText(const QVNetAddr* addr, char* out, uint32_t size)
{
    if (addr == nullptr || out == nullptr || size == 0)
        return 0;
    int n;
    const uint8_t* ip = addr->ip;
    if (qvAddrType(addr) == QV_ADDR_IPV4) {
        n = snprintf(out, size, "%u.%u.%u.%u:%u", ip[12], ip[13], ip[14], ip[15], addr->port);
    } else {
        unsigned g[8];
        for (int i = 0; i < 8; ++i)
            g[i] = Get16(ip + 2 * i);
        // The longest text has 47 characters, so 48 bytes hold any address with its terminator.
        n = snprintf(out, size, "[%X:%X:%X:%X:%X:%X:%X:%X]:%u", g[0], g[1], g[2], g[3], g[4], g[5],
                     g[6], g[7], addr->port);
    }
    // snprintf returns the length it needed, so n equal to size already means a cut text.
    return n > 0 && static_cast<uint32_t>(n) < size ? 1 : 0;
}
