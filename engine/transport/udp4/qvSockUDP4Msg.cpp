/*
 * Converts the driver's control datagrams between structs and wire bytes at fixed offsets. Writers
 * put down the common header and then the fields; readers check the length first, clear the result
 * and then fill it. Address and verdict helpers are shared by the larger messages, so a layout
 * change there reaches several kinds at once. Longer datagrams than needed are accepted, and
 * optional tails are read only when they are complete. The functions keep no changing state, and
 * some writers rely on the caller for buffer room.
 */
#include "qvSockUDP4Msg.h"

#include <cstring>

QVNetAddr4 qvAddr4FromAddr(const QVNetAddr* addr)
{
    // A null input gives the all-zero address, which qvAddr4Complete reports as incomplete.
    QVNetAddr4 a{};
    if (addr == nullptr)
        return a;
    memcpy(&a.ip, addr->ip + 12, 4);
    a.port = addr->port;
    a.extra = addr->extra;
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
    // The IP is held in network order, so its bytes are copied as they are; passing it through
    // qvPutU32 would swap them on a little-endian machine.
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

uint32_t qvUDP4MinSize(uint8_t kind)
{
    // Indexed by kind - 0x80; 0 marks the kinds the main socket ignores.
    static const uint8_t kMin[0x28] = {
        12, 44, 44, 44, 44, 44, 44, 12, // 0x80 - 0x87
        0,  44, 44, 20, 20, 12, 12, 84, // 0x88 - 0x8F
        84, 84, 84, 36, 36, 20, 20, 36, // 0x90 - 0x97
        36, 0,  0,  0,  0,  0,  0,  0,  // 0x98 - 0x9F
        32, 32, 44, 8,  24, 28, 20, 20, // 0xA0 - 0xA7
    };
    // The table has one byte per entry, so its sizeof is also the number of kinds. Kind 0x8F, for
    // example, reads entry 15 and needs 84 bytes, the short form.
    if (kind < 0x80 || kind >= 0x80 + sizeof(kMin))
        return 0;
    return kMin[kind - 0x80];
}

void qvUDP4Head(uint8_t* p, uint8_t kind, uint8_t flags)
{
    p[0] = 0;
    p[1] = kind;
    p[2] = flags;
    p[3] = 0;
}

// ---- NAT verdict ----

void qvUDP4NatWrite(const QVUDP4Nat& nat, uint8_t p[12])
{
    qvPutU16(p, nat.type);
    // Capped rather than truncated: 300 seconds goes out as 255, where a plain cast would give 44.
    p[2] = static_cast<uint8_t>(nat.keep > 255 ? 255 : nat.keep);
    p[3] = static_cast<uint8_t>(nat.rute);
    memcpy(p + 4, &nat.sameIp, 4);
    uint32_t data = 0;
    // The pattern decides the packing. For pattern 5 the values 3, 8, 2 become 0x020803; otherwise
    // 50000 and 4 become 0x0004C350, and the third value is not sent.
    if (nat.rute == 5)
        data = (nat.data[2] & 0xFF) << 16 | (nat.data[1] & 0xFF) << 8 | (nat.data[0] & 0xFF);
    else
        data = nat.data[1] << 16 | (nat.data[0] & 0xFFFF);
    qvPutU32(p + 8, data);
}

void qvUDP4NatRead(const uint8_t p[12], QVUDP4Nat* nat)
{
    *nat = QVUDP4Nat{};
    nat->type = qvGetU16(p);
    nat->keep = p[2];
    nat->rute = p[3];
    memcpy(&nat->sameIp, p + 4, 4);
    const uint32_t data = qvGetU32(p + 8);
    // The pattern byte has to be read before this point, since it selects how the port data
    // unpacks. Outside pattern 5 the third value stays 0.
    if (nat->rute == 5) {
        nat->data[0] = data & 0xFF;
        nat->data[1] = data >> 8 & 0xFF;
        nat->data[2] = data >> 16 & 0xFF;
    } else {
        nat->data[0] = data & 0xFFFF;
        nat->data[1] = data >> 16;
    }
}

// ---- Loop request and reply ----

uint32_t qvUDP4LoopWrite(const QVUDP4Loop& loop, uint8_t out[QV_UDP4_LOOP_SIZE])
{
    // Clearing first also supplies the zero bytes from offset 88 to the end.
    memset(out, 0, QV_UDP4_LOOP_SIZE);
    qvUDP4Head(out, loop.kind, loop.flags);
    qvAddr4Write(out + 4, loop.seen);
    qvAddr4Write(out + 12, loop.local);
    // The helpers lie on both sides of the verdict: numbers 0 to 2 at 20, 28 and 36, numbers 3 to
    // 6 at 56 to 80. All seven are written, whatever helperCount says.
    for (uint32_t i = 0; i < QV_UDP4_HELPERS; ++i)
        qvAddr4Write(out + (i < 3 ? 20 + 8 * i : 56 + 8 * (i - 3)), loop.helper[i]);
    qvUDP4NatWrite(loop.nat, out + 44);
    return QV_UDP4_LOOP_SIZE;
}

int qvUDP4LoopRead(const uint8_t* p, uint32_t len, QVUDP4Loop* loop)
{
    if (p == nullptr || loop == nullptr || len < QV_UDP4_LOOP_MIN)
        return 0;
    *loop = QVUDP4Loop{};
    loop->kind = p[1];
    loop->flags = p[2];
    loop->seen = qvAddr4Read(p + 4);
    loop->local = qvAddr4Read(p + 12);
    for (uint32_t i = 0; i < 3; ++i)
        loop->helper[i] = qvAddr4Read(p + 20 + 8 * i);
    loop->helperCount = 3;
    // The verdict ends at byte 55, so a shorter datagram leaves hasNat and the verdict at zero.
    if (len >= QV_UDP4_LOOP_WITH_NAT) {
        loop->hasNat = 1;
        qvUDP4NatRead(p + 44, &loop->nat);
    }
    // The later helpers are taken only from the full form: a datagram of 100 bytes yields the
    // verdict but still a helperCount of 3.
    if (len >= QV_UDP4_LOOP_SIZE) {
        for (uint32_t i = 3; i < QV_UDP4_HELPERS; ++i)
            loop->helper[i] = qvAddr4Read(p + 56 + 8 * (i - 3));
        loop->helperCount = QV_UDP4_HELPERS;
    }
    return 1;
}

// ---- Small datagrams ----

void qvUDP4AddrMsgWrite(uint8_t* p, uint8_t kind, uint8_t flags, const QVNetAddr4& a)
{
    // No size is passed in, so the caller must provide 12 bytes.
    qvUDP4Head(p, kind, flags);
    qvAddr4Write(p + 4, a);
}

void qvUDP4AgeWrite(uint8_t* p, uint8_t kind, uint32_t id, uint32_t delay)
{
    qvUDP4Head(p, kind, 0);
    qvPutU32(p + 4, id);
    qvPutU32(p + 8, delay);
}

void qvUDP4FcWrite(uint8_t* p, uint8_t kind, const QVNetAddr4& a4, const QVNetAddr4& a12)
{
    qvUDP4Head(p, kind, 0);
    qvAddr4Write(p + 4, a4);
    qvAddr4Write(p + 12, a12);
}

// ---- Statistics records ----

uint32_t qvUDP4StatNatWrite(const QVNetAddr4& local, const QVNetAddr4& server,
                            const QVNetAddr4& pub, const QVNetAddr4 (*pairs)[2], uint32_t n,
                            uint8_t* out, uint32_t cap)
{
    // Computed in 64 bits so that a huge n cannot wrap: in 32 bits, n = 0x10000000 would give 28
    // and pass the capacity check. Two pairs need 60 bytes.
    const uint64_t size = 28 + 16 * static_cast<uint64_t>(n);
    if (out == nullptr || size > cap || (n > 0 && pairs == nullptr) || n + 1 > 0xFFFF)
        return 0;
    qvPutU16(out, 0);
    // The count is one above the number of pairs, so the check above limits n to 65534.
    qvPutU16(out + 2, n + 1);
    qvAddr4Write(out + 4, local);
    qvAddr4Write(out + 12, server);
    qvAddr4Write(out + 20, pub);
    for (uint32_t i = 0; i < n; ++i) {
        qvAddr4Write(out + 28 + 16 * i, pairs[i][0]);
        qvAddr4Write(out + 36 + 16 * i, pairs[i][1]);
    }
    return static_cast<uint32_t>(size);
}

uint32_t qvUDP4StatPortWrite(const QVNetAddr4& helper, const QVNetAddr4& seen,
                             const uint16_t* ports, uint32_t n, uint8_t* out, uint32_t cap)
{
    // Three ports need 26 bytes. The ports are written in the order given, so the caller has to
    // sort them.
    const uint64_t size = 20 + 2 * static_cast<uint64_t>(n);
    if (out == nullptr || size > cap || (n > 0 && ports == nullptr) || n > 0xFFFF)
        return 0;
    qvPutU16(out, 0);
    qvPutU16(out + 2, n);
    qvAddr4Write(out + 4, helper);
    qvAddr4Write(out + 12, seen);
    for (uint32_t i = 0; i < n; ++i)
        qvPutU16(out + 20 + 2 * i, ports[i]);
    return static_cast<uint32_t>(size);
}

// ---- Hole punching ----

uint32_t qvUDP4AddrsWrite(uint8_t* p, uint8_t kind, uint8_t flags, const QVNetAddr4* addrs,
                          uint32_t n)
{
    // The buffer must hold 4 + 8 n bytes, as nothing is checked here: five addresses make 44
    // bytes, four make 36 and two make 20.
    qvUDP4Head(p, kind, flags);
    for (uint32_t i = 0; i < n; ++i)
        qvAddr4Write(p + 4 + 8 * i, addrs[i]);
    return 4 + 8 * n;
}

int qvUDP4AddrsRead(const uint8_t* p, uint32_t len, QVNetAddr4* addrs, uint32_t n)
{
    // Only the length is tested; matching the kind to the right n is up to the caller.
    if (p == nullptr || addrs == nullptr || len < 4 + 8 * n)
        return 0;
    for (uint32_t i = 0; i < n; ++i)
        addrs[i] = qvAddr4Read(p + 4 + 8 * i);
    return 1;
}

uint32_t qvUDP4ExtPxyWrite(const QVUDP4ExtPxy& m, uint8_t out[QV_UDP4_EXT_PXY_SIZE])
{
    // Only the chosen size is cleared and written, so the short form leaves the buffer beyond byte
    // 83 untouched.
    const uint32_t size = m.full ? QV_UDP4_EXT_PXY_SIZE : QV_UDP4_EXT_PXY_SHORT;
    memset(out, 0, size);
    qvUDP4Head(out, m.kind, m.flags);
    qvAddr4Write(out + 4, m.seen);
    qvAddr4Write(out + 12, m.pub);
    qvAddr4Write(out + 20, m.dst);
    // Two runs of three addresses are filled side by side: connect addresses at 28, 36 and 44, the
    // others at 52, 60 and 68.
    for (uint32_t i = 0; i < QV_UDP4_CNNT_ADDRS; ++i) {
        qvAddr4Write(out + 28 + 8 * i, m.cnnt[i]);
        qvAddr4Write(out + 52 + 8 * i, m.aim[i]);
    }
    qvPutU16(out + 76, m.reqType);
    out[78] = static_cast<uint8_t>(m.reqRute);
    out[79] = static_cast<uint8_t>(m.reqKeep > 255 ? 255 : m.reqKeep);
    qvPutU16(out + 80, m.dstType);
    out[82] = static_cast<uint8_t>(m.dstRute);
    out[83] = static_cast<uint8_t>(m.dstKeep > 255 ? 255 : m.dstKeep);
    // The gaps after each local address (92 to 99 and 108 to 115) and everything from 120 on keep
    // the zeros of the memset.
    if (m.full) {
        qvAddr4Write(out + 84, m.reqLocal);
        qvAddr4Write(out + 100, m.dstLocal);
        memcpy(out + 116, m.spray, sizeof(m.spray));
    }
    return size;
}

int qvUDP4ExtPxyRead(const uint8_t* p, uint32_t len, QVUDP4ExtPxy* msg)
{
    if (p == nullptr || msg == nullptr || len < QV_UDP4_EXT_PXY_SHORT)
        return 0;
    *msg = QVUDP4ExtPxy{};
    msg->kind = p[1];
    msg->flags = p[2];
    msg->seen = qvAddr4Read(p + 4);
    msg->pub = qvAddr4Read(p + 12);
    msg->dst = qvAddr4Read(p + 20);
    for (uint32_t i = 0; i < QV_UDP4_CNNT_ADDRS; ++i) {
        msg->cnnt[i] = qvAddr4Read(p + 28 + 8 * i);
        msg->aim[i] = qvAddr4Read(p + 52 + 8 * i);
    }
    msg->reqType = qvGetU16(p + 76);
    msg->reqRute = p[78];
    msg->reqKeep = p[79];
    msg->dstType = qvGetU16(p + 80);
    msg->dstRute = p[82];
    msg->dstKeep = p[83];
    // A datagram of 84 to 179 bytes counts as the short form: full stays 0 and the local addresses
    // and spray bytes stay zero.
    if (len >= QV_UDP4_EXT_PXY_SIZE) {
        msg->full = 1;
        msg->reqLocal = qvAddr4Read(p + 84);
        msg->dstLocal = qvAddr4Read(p + 100);
        memcpy(msg->spray, p + 116, sizeof(msg->spray));
    }
    return 1;
}

// ---- Forward nodes ----

uint32_t qvUDP4FwdSize(uint8_t kind)
{
    // Both the writer and the reader use this size to turn away kinds that do not belong here, so
    // a new kind needs a case in all three functions unless it carries just the two common
    // addresses.
    switch (kind) {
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

uint32_t qvUDP4FwdWrite(const QVUDP4Fwd& m, uint8_t* p, uint32_t cap)
{
    const uint32_t size = qvUDP4FwdSize(m.kind);
    if (p == nullptr || size == 0 || size > cap)
        return 0;
    memset(p, 0, size);
    // Flags go out for the active kind only; for the others the field is ignored and the byte is
    // 0.
    qvUDP4Head(p, m.kind, m.kind == QV_UDP4_FWD_ACTIVE ? m.flags : 0);
    switch (m.kind) {
    case QV_UDP4_FWD_REPORT:
        qvPutU32(p + 4, m.word);
        // Leaves before the two common addresses are written: they reach up to byte 19, while a
        // report is 8 bytes long.
        return size;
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
    // Data and reject carry nothing beyond the two common addresses. The caller appends the data
    // payload from offset 20.
    default:
        break;
    }
    qvAddr4Write(p + 4, m.a4);
    qvAddr4Write(p + 12, m.a12);
    return size;
}

int qvUDP4FwdRead(const uint8_t* p, uint32_t len, QVUDP4Fwd* msg)
{
    // The header must be present before the kind byte can be read to look up the full size.
    if (p == nullptr || msg == nullptr || len < QV_UDP4_HEAD)
        return 0;
    const uint32_t size = qvUDP4FwdSize(p[1]);
    if (size == 0 || len < size)
        return 0;
    *msg = QVUDP4Fwd{};
    msg->kind = p[1];
    msg->flags = p[2];
    // A report holds its status at offset 4, where the other kinds have an address, and ends at
    // byte 8, so it must not reach the address reads below.
    if (msg->kind == QV_UDP4_FWD_REPORT) {
        msg->word = qvGetU32(p + 4);
        return 1;
    }
    msg->a4 = qvAddr4Read(p + 4);
    msg->a12 = qvAddr4Read(p + 12);
    switch (msg->kind) {
    case QV_UDP4_FWD_REQUEST:
    case QV_UDP4_FWD_REPLY:
        msg->a20 = qvAddr4Read(p + 20);
        msg->word = qvGetU32(p + 28);
        break;
    case QV_UDP4_FWD_NOTIFY:
        msg->a20 = qvAddr4Read(p + 20);
        memcpy(msg->key, p + 28, QV_UDP4_FWD_KEY);
        break;
    case QV_UDP4_FWD_CONFIRM:
        msg->word = qvGetU32(p + 20);
        break;
    case QV_UDP4_FWD_ACTIVE:
        msg->sent = qvGetU32(p + 20);
        msg->received = qvGetU32(p + 24);
        break;
    default:
        break;
    }
    return 1;
}
