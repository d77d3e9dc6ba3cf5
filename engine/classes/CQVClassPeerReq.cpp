// The Peer class's requests on a peer object that do not carry page data:
// peer information, digests bound to the link's session values, checks of
// the peer's state, the class masks, the round-trip probe (messages 23 and
// 24), the clock-offset exchange (21 and 22) and the unknown-object error
// (12).
#include <cstdio>
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvBigEndian.h"
#include "qvDebug.h"

namespace {

// Sizes here count the terminating NUL, so the longest Value, Option or Class text is 127
// characters.
constexpr uint32_t kTextField = 128; // Value, Option, Class fields, NUL included
constexpr uint32_t kDataField = 256;
constexpr uint32_t kPingHead = 20;  // tick and zero bytes
constexpr uint32_t kPingMax = 4096; // largest Size honoured
// Least distance, in units of m_uNow, between two clock requests to the same peer; SyncTimeRequest
// compares it with the entry's timeStamp.
constexpr uint32_t kTimeSyncAge = 10;

// Serves as the fixed form of the digest request and of its reply. It is copied to and from raw
// message bytes, so the field order and sizes are the wire layout.
struct QVPeerDigestReq {
    char data[kDataField];
    char value[kTextField];
};
static_assert(sizeof(QVPeerDigestReq) == 384, "digest request: Data and Value");

struct QVPeerCheckReq {
    uint32_t check;
    char value[kTextField];
    char option[kTextField];
};
static_assert(sizeof(QVPeerCheckReq) == 260, "check request: Check, Value and Option");

struct QVPeerClassCtrlReq {
    char cls[kTextField];
    uint32_t ctrl;
};
static_assert(sizeof(QVPeerClassCtrlReq) == 132, "class control request: Class and Ctrl");

struct QVPeerPingReq {
    uint32_t size;
    uint32_t prio;
    uint32_t timeout; // milliseconds
};
static_assert(sizeof(QVPeerPingReq) == 12, "ping request: three words");

using qvbe::GetU32;
using qvbe::PutU32;

// Copies a text of at most max - 1 characters; 0 when null or too long.
int CopyField(char* out, const char* in, uint32_t max)
{
    // A missing field counts as a failure, so callers refuse the request instead of working on an
    // unset buffer.
    if (!in)
        return 0;
    // The scan stops at max, so a fixed field without a NUL is not read past its end. With max
    // 128, a text of 127 characters passes and one of 128 is refused, not cut short.
    const size_t n = strnlen(in, max);
    if (n >= max)
        return 0;
    memcpy(out, in, n + 1);
    return 1;
}

// A decimal value of at most 32 bits; 0 when the text is not one.
int Decimal(const char* text, uint32_t* value)
{
    // Refuses an empty text as well as a sign or a leading space; leading zeros are accepted.
    if (!text || *text < '0' || *text > '9')
        return 0;
    uint64_t v = 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return 0;
        v = v * 10 + static_cast<uint32_t>(*text - '0');
        // Checked after every digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // the 64-bit sum cannot overflow however long the text is. 4294967295 passes; 4294967296
        // is refused at its last digit. On failure the caller's value stays as it was.
        if (v > 0xFFFFFFFFull)
            return 0;
    }
    *value = static_cast<uint32_t>(v);
    return 1;
}

} // namespace

// ---- information and digests ----

int CQVClassPeer::ReqInfo(PeerEntry* e, uint32_t handle)
{
    // The reply is sent out of m_pMsgBuf with the size returned here; 0 means there is no record
    // and ends the request with QV_ERR_SYSTEM. QV_ERR_LATER tells the requester that the answer
    // comes through the handle, so it is returned only once the reply is queued.
    const uint32_t size = HelperPeerInfo(e, m_textMode);
    if (!size)
        return QV_ERR_SYSTEM;
    const int queued = m_textMode ? m_proc->ObjReply(e->object, 0, m_pMsgBuf, 0, handle, 1)
                                  : m_proc->ObjReply(e->object, 0, m_pMsgBuf, size, handle, 0);
    return queued ? QV_ERR_LATER : QV_ERR_SYSTEM;
}

// Makes a digest of Data, or checks the one given in Value, for the entry's index. Both request
// forms end up as a NUL-terminated text and a local copy of Value, and the rest of the method
// works on those alone. A peer with QV_PEERF_AGENTS is refused before the data is looked at.
int CQVClassPeer::ReqDigest(PeerEntry* e, uint32_t method, const void* data, uint32_t size,
                            uint32_t handle)
{
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    char value[kTextField];
    const char* text = nullptr;
    // Declared outside the branch because text may point into it until the end of the method.
    QVPeerDigestReq fixed;
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        if (!CopyField(value, m_req.Get("Value"), kTextField))
            return QV_ERR_PARAM;
        text = m_req.Get("Data");
    } else {
        if (qvReqCheckFixed(data, size, sizeof(fixed)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&fixed, data, sizeof(fixed));
        // Data must hold a NUL within its 256 bytes, since strlen runs over it below.
        if (!memchr(fixed.data, 0, sizeof(fixed.data)) ||
            !CopyField(value, fixed.value, kTextField))
            return QV_ERR_PARAM;
        text = fixed.data;
    }
    if (!text)
        return QV_ERR_PARAM;
    const uint32_t len = static_cast<uint32_t>(strlen(text));
    const uint32_t index = IndexOf(e);
    if (method == QV_PREQ_DIGESTCHECK) {
        // Value must be present for both methods but may be empty only when a digest is being
        // made. A check that does not match answers QV_ERR_BUSY, while a malformed request answers
        // QV_ERR_PARAM.
        if (!value[0])
            return QV_ERR_PARAM;
        return DigestCheck(index, text, len, value) ? QV_OK : QV_ERR_BUSY;
    }
    char digest[64];
    if (!DigestText(index, text, len, digest, sizeof(digest)))
        return QV_ERR_SYSTEM;
    int queued;
    // The form of the reply follows m_textMode, not the form the request came in. Both forms carry
    // an empty Data and the digest in Value.
    if (m_textMode) {
        m_event.Clear();
        if (!m_event.Add("Data", "") || !m_event.Add("Value", digest))
            return QV_ERR_SYSTEM;
        queued = m_proc->ObjReply(e->object, 0, m_event.Str(), 0, handle, 1);
    } else {
        // Zeroed first, so Data is an empty text and the bytes after the digest are zero in the
        // reply.
        QVPeerDigestReq out{};
        CopyField(out.value, digest, kTextField);
        queued = m_proc->ObjReply(e->object, 0, &out, sizeof(out), handle, 0);
    }
    return queued ? QV_ERR_LATER : QV_ERR_SYSTEM;
}

// ---- checks ----

int CQVClassPeer::ReqCheck(PeerEntry* e, const void* data, uint32_t size)
{
    uint32_t check = 0;
    char valueText[kTextField];
    char option[kTextField];
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        if (!m_req.GetUInt("Check", &check) ||
            !CopyField(valueText, m_req.Get("Value"), kTextField))
            return QV_ERR_PARAM;
        // Option is an OML text of its own.
        const char* o = m_req.Get("Option");
        // An empty result from Get is read again with GetRaw, so that a nested text is taken
        // whole. Option has to be present and fit its field for all checks, although only check 0
        // reads it.
        if (o && !*o)
            o = m_req.GetRaw("Option");
        if (!CopyField(option, o, kTextField))
            return QV_ERR_PARAM;
    } else {
        QVPeerCheckReq req;
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        if (!CopyField(valueText, req.value, kTextField) ||
            !CopyField(option, req.option, kTextField))
            return QV_ERR_PARAM;
        check = req.check;
    }
    uint32_t value = 0;
    if (!Decimal(valueText, &value))
        return QV_ERR_PARAM;
    // Check 0 compares the type, 1 the status, 2 the time since the peer was last active and 3 the
    // flags. Value is a decimal text for all four.
    switch (check) {
    case 0:
        return HelperCheckMask(e, value, option);
    case 1: {
        if (value < QV_PEER_CREATED || value > QV_PEER_SYNCED)
            return QV_ERR_PARAM;
        // The status must be equal, not just reached: asking for QV_PEER_AUTH fails on a peer that
        // is already QV_PEER_SYNCED.
        if (e->status != value)
            return QV_ERR_STATE;
        uint32_t synced = 0;
        // For the synced status the entry alone is not enough; the peer's object must also be
        // reported as synced with itself.
        if (value == QV_PEER_SYNCED &&
            (!m_proc->ObjIsSynced(e->object, e->object, &synced) || !synced))
            return QV_ERR_STATE;
        return QV_OK;
    }
    case 2:
        // Value is the longest idle time that passes: with 30, an age of 30 is accepted and 31
        // gives QV_ERR_CHECK.
        return m_uNow - e->active > value ? QV_ERR_CHECK : QV_OK;
    case 3:
        // All the bits asked for must be set. Flags 0x04 against Value 0x05 fail, and a Value of 0
        // passes for all peers.
        return (e->flags & value) == value ? QV_OK : QV_ERR_CHECK;
    default:
        return QV_ERR_PARAM;
    }
}

// Option: Mask (0 or absent: every bit) and Opera (0 ==, 1 <, 2 >, 3 !=,
// 4 <=, 5 >=) comparing Value with the peer's Type under the mask.
int CQVClassPeer::HelperCheckMask(PeerEntry* e, uint32_t value, const char* option)
{
    CQVReqText text;
    if (!text.Set(option))
        return QV_ERR_SYSTEM;
    uint32_t mask = 0, opera = 0;
    // An empty Mask or Opera counts as absent and stays 0; a non-empty one that is not a number is
    // an error.
    if ((text.Get("Mask") && *text.Get("Mask") && !text.GetUInt("Mask", &mask)) ||
        (text.Get("Opera") && *text.Get("Opera") && !text.GetUInt("Opera", &opera)))
        return QV_ERR_PARAM;
    if (mask == 0)
        mask = 0xFFFFFFFFu;
    // Value is the left operand. Value 0x12, Type 0x32 and Mask 0x0F compare 2 with 2, so Opera 0
    // holds and Opera 1 does not.
    const uint32_t a = value & mask;
    const uint32_t b = e->type & mask;
    bool truth;
    switch (opera) {
    case 0:
        truth = a == b;
        break;
    case 1:
        truth = a < b;
        break;
    case 2:
        truth = a > b;
        break;
    case 3:
        truth = a != b;
        break;
    case 4:
        truth = a <= b;
        break;
    case 5:
        truth = a >= b;
        break;
    default:
        return QV_ERR_PARAM;
    }
    return truth ? QV_OK : QV_ERR_CHECK;
}

// Which object classes may send to the peer (Ctrl bit 0) and receive from
// it (bit 1); the Peer class itself always may.
int CQVClassPeer::ReqClassCtrl(PeerEntry* e, const void* data, uint32_t size)
{
    char cls[kTextField];
    uint32_t ctrl = 0;
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        if (!CopyField(cls, m_req.Get("Class"), kTextField) || !m_req.GetUInt("Ctrl", &ctrl))
            return QV_ERR_PARAM;
    } else {
        QVPeerClassCtrlReq req;
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        if (!CopyField(cls, req.cls, kTextField))
            return QV_ERR_PARAM;
        ctrl = req.ctrl;
    }
    const uint32_t index = m_proc->GetClassByName(cls);
    // The masks are used for class indexes 0 to 15 only; a larger index is refused before the
    // shift below.
    if (index >= 16)
        return QV_ERR_PARAM;
    if (index == QV_CLASS_Peer)
        return QV_OK;
    const uint32_t bit = 1u << index;
    // One call sets both directions. Ctrl 1 for class index 3 sets bit 0x8 in sendMask and clears
    // it in recvMask; Ctrl 0 clears it in both.
    e->sendMask = (ctrl & 1) ? e->sendMask | bit : e->sendMask & ~bit;
    e->recvMask = (ctrl & 2) ? e->recvMask | bit : e->recvMask & ~bit;
    return QV_OK;
}

// ---- round-trip probe ----

int CQVClassPeer::ReqPing(PeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    QVPeerPingReq req{};
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        if (!m_req.GetUInt("Size", &req.size) || !m_req.GetUInt("Prio", &req.prio) ||
            !m_req.GetUInt("Timeout", &req.timeout))
            return QV_ERR_PARAM;
    } else {
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
    }
    if (req.prio > 3 || !m_pMsgBuf)
        return QV_ERR_PARAM;
    // Size is compared before the head is added, so a huge value cannot wrap. Size 100 gives 120
    // bytes, 4096 and 5000 both give 4116, and 0 gives 52.
    const uint32_t probe = req.size == 0 ? 52
        : req.size <= kPingMax           ? req.size + kPingHead
                                         : kPingMax + kPingHead;
    // The probe is zeroed whole: the message buffer holds other peers'
    // messages.
    memset(m_pMsgBuf, 0, probe);
    PutU32(m_pMsgBuf, m_proc->GetTickTime());
    // Timeout is in milliseconds: the waiter lasts the whole seconds that
    // cover it, at least one.
    const uint32_t seconds = req.timeout / 1000 + (req.timeout % 1000 ? 1 : 0);
    // The waiter comes before the send because its id travels as the message's param and returns
    // in the answer, where RecvRttReply finds the handle by it. A timeout of 2500 ms waits 3
    // seconds, 2000 waits 2 and 0 waits 1.
    const uint32_t waiter =
        m_proc->WaiterAlloc(e->object, seconds ? seconds : 1, QV_PWAIT_PING, handle);
    if (!waiter)
        return QV_ERR_REFUSED;
    int r = SendViaMCast(e->object, e->object, QV_PMSG_PING, req.prio, 0, m_pMsgBuf, probe, waiter);
    if (r == 0)
        return QV_ERR_LATER;
    // The request is answered right here with an error, so the waiter is taken back; left in place
    // it would still hold the same handle.
    m_proc->WaiterTake(waiter, nullptr, nullptr);
    return r < 0 ? QV_ERR_REFUSED : QV_ERR_STATE;
}

// Echoes the payload, priority and param unchanged: the tick and the waiter id mean something only
// to the side that asked.
void CQVClassPeer::RecvRttRequest(PeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size < kPingHead)
        return;
    SendViaMCast(e->object, e->object, QV_PMSG_PINGANS, msg.prio, 0, msg.data, msg.size, msg.param);
}

void CQVClassPeer::RecvRttReply(PeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size < kPingHead)
        return;
    uint32_t kind = 0, handle = 0;
    // Taking the waiter uses it up, so a second answer with the same param finds no owner and is
    // dropped, as is one that arrives after the waiter is gone.
    const uint32_t owner = m_proc->WaiterTake(msg.param, &kind, &handle);
    if (!owner)
        return;
    // The param comes from the other side, so the waiter must belong to this peer's object and be
    // a ping. Otherwise its owner is notified, because the waiter has already been taken and will
    // not report by itself.
    if (owner != e->object || kind != QV_PWAIT_PING) {
        qvLog(1, "CQVClassPeer::RecvRttReply, foreign waiter. uPrivID=%u", IndexOf(e));
        m_proc->ObjNotify(owner, QV_NOTIFY_WAITER, kind, handle);
        return;
    }
    // Unsigned subtraction stays right across a wrap of the tick counter: sent at 0xFFFFFFF0 and
    // answered at 0x10 gives 32.
    const uint32_t rtt = m_proc->GetTickTime() - GetU32(static_cast<const uint8_t*>(msg.data));
    if (m_textMode) {
        char text[32];
        snprintf(text, sizeof(text), "(RTT){%u}", rtt);
        m_proc->ObjReply(e->object, 0, text, 0, handle, 1);
    } else {
        m_proc->ObjReply(e->object, 0, &rtt, sizeof(rtt), handle, 0);
    }
}

// ---- clock offset ----

void CQVClassPeer::SyncTimeRequest(uint32_t entry)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE || !e->object)
        return;
    // A timeStamp of 0 means no request was made yet. With 100 stored, a call at 109 returns and
    // one at 110 sends.
    if (e->timeStamp && m_uNow - e->timeStamp < kTimeSyncAge)
        return;
    uint8_t buf[16] = {};
    PutU32(buf, m_proc->GetTickTime());
    SendViaMCast(e->object, e->object, QV_PMSG_TIMEREQ, 0, 0, buf, sizeof(buf), 0);
    // Stored whatever the send returned, so a failed send also waits out the interval.
    e->timeStamp = m_uNow;
}

void CQVClassPeer::RecvSyncTimeRequest(PeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size < 16)
        return;
    uint8_t buf[16] = {};
    // The asker's tick goes back byte for byte and this side's tick follows at offset 4, so the
    // answer holds both clocks' readings for the offset.
    memcpy(buf, msg.data, 4);
    PutU32(buf + 4, m_proc->GetTickTime());
    SendViaMCast(e->object, e->object, QV_PMSG_TIMEANS, 0, 0, buf, sizeof(buf), 0);
}

void CQVClassPeer::SyncTimeUpdate(PeerEntry* e, uint32_t stamp, uint32_t tick)
{
    SyncClockOffset(e, stamp, tick);
}

// ---- unknown object ids ----

int CQVClassPeer::SendError(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                            uint32_t param)
{
    PeerEntry* e = EntryOf(entry);
    if (!e || e->status == QV_PEER_FREE || e->sock == kNone)
        return 0;
    uint8_t buf[16] = {};
    // Layout read by RecvError: object id in bytes 4 to 7, drop mark in 8, priority in 9, method
    // in 10 and 11 with the high byte first. Method 0x0123 becomes 0x01, 0x23.
    PutU32(buf + 4, object);
    buf[8] = 1; // drop what is still queued to that object
    buf[9] = static_cast<uint8_t>(prio);
    buf[10] = static_cast<uint8_t>(method >> 8);
    buf[11] = static_cast<uint8_t>(method);
    QVSockMsg msg{};
    msg.method = QV_PMSG_ERROR;
    msg.prio = 0;
    msg.param = param;
    msg.size = sizeof(buf);
    msg.data = buf;
    // A result of 0 counts as delivered and ends here; with another result the error is sent as a
    // message of its own.
    if (m_pSocket->SendUpdatePending(e->sock, &msg, 0, 0, 0) == 0)
        return 1;
    return m_pSocket->Send(e->sock, &msg, 0) > 0 ? 1 : 0;
}

void CQVClassPeer::RecvError(PeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size < 16)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(msg.data);
    const uint32_t object = GetU32(p + 4);
    // The id is cleaned for the peer in all cases. The queue is dropped only if the sender set the
    // mark, the entry has a socket and the priority is within 0 to 3.
    m_pDirect->PeerCleanID(e->object, object);
    if (p[8] && e->sock != kNone && p[9] <= 3)
        m_pSocket->SendDropObject(e->sock, p[9], object);
    qvLog(3, "CQVClassPeer::RecvError, uPeer=%u, uObjError=%u", e->object, object);
}
