// The Peer class's peer requests (CQVPeerReq.h): calls and one-way
// messages, peer information, digests, checks, class masks, the round-trip
// probe, the clock-offset exchange and the unknown-object error.
#include "CQVPeerReq.h"

#include <cstdio>
#include <cstring>

#include "CQVClassBase.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "IQVNodePeer.h"
#include "IQVNodeSocket.h"
#include "qvBigEndian.h"
#include "qvDebug.h"

namespace {

// Lifetime given to the multicast RecvCall allocates for the answer. It does not depend on the
// caller's own call time-out, so an answer may come after the caller's waiter has ended;
// RecvCallReply then drops it.
constexpr uint32_t kReplyTimeout = 60; // seconds the callee's host has to answer
constexpr uint32_t kMsgMultiTimeout = 3;

// The terminator counts, so a value has at most 127 characters; CopyField refuses one of 128.
constexpr uint32_t kTextField = 128; // Value, Option, Class fields, NUL included
constexpr uint32_t kDataField = 256;
// Added to the Size a host asks for, and the least length RecvRttRequest and RecvRttReply accept.
constexpr uint32_t kPingHead = 20;  // tick and zero bytes
constexpr uint32_t kPingMax = 4096; // largest Size honoured
constexpr uint32_t kTimeSyncAge = 10;

// Serves both ways: as the fixed form of a digest request, and as the binary reply, where data
// stays zero and value carries the digest.
struct QVPeerDigestReq {
    char data[kDataField];
    char value[kTextField];
};
// Hosts pass these structures as raw bytes that are copied with memcpy, so a changed field size or
// added padding would break the interface; here 256 + 128 = 384.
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
    if (!in)
        return 0;
    // strnlen stops at max, so a fixed field without a terminator is not read past its end. A
    // result equal to max means no terminator was found, and the text is refused rather than cut.
    const size_t n = strnlen(in, max);
    if (n >= max)
        return 0;
    memcpy(out, in, n + 1);
    return 1;
}

// A decimal value of at most 32 bits; 0 when the text is not one.
int Decimal(const char* text, uint32_t* value)
{
    // Refuses the empty text, which the loop below would take as 0, and also signs and leading
    // blanks.
    if (!text || *text < '0' || *text > '9')
        return 0;
    uint64_t v = 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return 0;
        v = v * 10 + static_cast<uint32_t>(*text - '0');
        // Checked after each digit, so the 64-bit sum cannot wrap: before a digit it is at most
        // 4294967295. "4294967295" passes and "4294967296" is refused, with the output left unset.
        if (v > 0xFFFFFFFFull)
            return 0;
    }
    *value = static_cast<uint32_t>(v);
    return 1;
}

} // namespace

// Must run before requests or messages are handled, since the handlers use these pointers
// directly. They are only stored here; the environment m_env is not among them.
void CQVPeerReq::SetServices(IQVClassProc* proc, IQVSocketLayer* socket, IQVNodeDirect* direct)
{
    m_proc = proc;
    m_socket = socket;
    m_direct = direct;
}

// ---- dispatch ----

int CQVPeerReq::ReqPeer(QVPeerEntry* e, uint32_t method, const void* data, uint32_t size,
                        uint32_t handle, int* result)
{
    // The return value says only whether the method belongs to this part, and the result is
    // written only then. A result of QV_ERR_LATER means the answer reaches the host later through
    // ObjReply under the same handle.
    switch (method) {
    case QV_PREQ_CALL:
        *result = ReqCall(e, data, size, handle);
        return 1;
    case QV_PREQ_MESSAGE:
        *result = ReqMessage(e, data, size, handle);
        return 1;
    case QV_PREQ_INFO:
        *result = ReqInfo(e, handle);
        return 1;
    case QV_PREQ_DIGESTMAKE:
    case QV_PREQ_DIGESTCHECK:
        *result = ReqDigest(e, method, data, size, handle);
        return 1;
    case QV_PREQ_CHECK:
        *result = ReqCheck(e, data, size);
        return 1;
    case QV_PREQ_CLASSCTRL:
        *result = ReqClassCtrl(e, data, size);
        return 1;
    case QV_PREQ_PING:
        *result = ReqPing(e, data, size, handle);
        return 1;
    default:
        return 0;
    }
}

int CQVPeerReq::RecvPeer(QVPeerEntry* e, const QVSockMsg& msg)
{
    // 1 means the method is known here, not that the message was good: the handlers drop short or
    // unexpected messages silently, and those still count as handled.
    switch (msg.method) {
    case QV_PMSG_CALL:
        RecvCall(e, msg);
        return 1;
    case QV_PMSG_CALLREPLY:
        RecvCallReply(e, msg);
        return 1;
    case QV_PMSG_MESSAGE:
        RecvMessage(e, msg);
        return 1;
    case QV_PMSG_ERROR:
        RecvError(e, msg);
        return 1;
    case QV_PMSG_PARAM:
        // Settings flow from server to client only. A server ignores the message but still reports
        // it as handled.
        if (!m_env->AtServer())
            m_env->ParamPush(e, msg);
        return 1;
    case QV_PMSG_TIMEREQ:
        RecvSyncTimeRequest(e, msg);
        return 1;
    case QV_PMSG_TIMEANS:
        // The first word is this node's own tick sent back, the second the peer's tick, as
        // RecvSyncTimeRequest lays them out.
        if (msg.size >= 16) {
            const uint8_t* p = static_cast<const uint8_t*>(msg.data);
            m_env->SyncTimeUpdate(e, GetU32(p), GetU32(p + 4));
        }
        return 1;
    case QV_PMSG_PING:
        RecvRttRequest(e, msg);
        return 1;
    case QV_PMSG_PINGANS:
        RecvRttReply(e, msg);
        return 1;
    default:
        return 0;
    }
}

int CQVPeerReq::WaiterPeer(QVPeerEntry* e, uint32_t kind, uint32_t value)
{
    // Ends a request that was answered with QV_ERR_LATER and got no reply in time. The value is
    // the host's handle, the one given to WaiterAlloc.
    if (kind == QV_PWAIT_CALL) {
        m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, nullptr, 0, value, 0);
        return 1;
    }
    if (kind == QV_PWAIT_PING) {
        // The round trip 0 with error 12.
        if (m_env->TextMode()) {
            m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, "(RTT){0}", 0, value, 1);
        } else {
            const uint32_t rtt = 0;
            m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, &rtt, sizeof(rtt), value, 0);
        }
        return 1;
    }
    return 0;
}

// A received message's data for the host: OnReceive leaves a terminator
// after the bytes in the message buffer, so a text-mode host gets a text.
uint32_t CQVPeerReq::HostDataSize(const QVSockMsg& msg)
{
    // Size 0 stands for terminated text in the calls to the host, as in the text replies below; a
    // binary host gets the true length.
    return m_env->TextMode() ? 0 : msg.size;
}

// ---- calls ----

int CQVPeerReq::ReqCall(QVPeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    // A call the callee could not read (its buffer holds QV_PEER_MSGBUF - 1
    // bytes) would block its priority-0 queue for good.
    uint32_t len = 0;
    if (!CQVClassCommon::MsgLen(data, size, QV_PEER_MSGBUF - 1, &len))
        return QV_ERR_PARAM;
    // The waiter comes first because its id travels as the multicast's parameter. The callee sends
    // it back in its reply, where RecvCallReply uses it to find the host's handle.
    const uint32_t waiter = m_proc->WaiterAlloc(e->object, e->callTimeout, QV_PWAIT_CALL, handle);
    if (!waiter)
        return QV_ERR_STATE;
    uint32_t mcast =
        m_proc->MCastAlloc(e->object, QV_PMSG_CALL, 0, &e->object, 1, 0, e->callTimeout, waiter);
    if (!mcast) {
        // Each failure from here on must give the waiter back. Left in place, it would expire and
        // answer a request that had already been refused.
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        qvLog(1, "CQVClassPeer::ReqCall. MCastAlloc failed!");
        return QV_ERR_REFUSED;
    }
    // The flag is 2 for data given as text (size 0) and 0 for bytes with a length; CallReply uses
    // the same two values and adds 1 for an error code.
    if (m_proc->MCastSend(mcast, size ? 0 : 2, data, len, e->object, 0) != 0) {
        m_proc->MCastFree(mcast);
        m_proc->WaiterTake(waiter, nullptr, nullptr);
        qvLog(1, "CQVClassPeer::ReqCall. MCastSend failed!");
        return QV_ERR_REFUSED;
    }
    // The request now ends in RecvCallReply or, when no reply comes, in WaiterPeer.
    return QV_ERR_LATER;
}

void CQVPeerReq::RecvCall(QVPeerEntry* e, const QVSockMsg& msg)
{
    // Allocated before the host is asked, because its id is the handle the host answers with. The
    // caller's waiter id in msg.param is stored in it and so goes back with the reply. Without a
    // multicast nothing is sent and the caller's waiter runs out.
    uint32_t mcast = m_proc->MCastAlloc(m_env->GetSelfPeer(), QV_PMSG_CALLREPLY, 0, &e->object, 1,
                                        0, kReplyTimeout, msg.param);
    if (!mcast)
        return;
    // With this option bit set the call is refused at once as busy and the host never sees it.
    // CallReply also frees the multicast.
    if (m_env->Option() & 0x80) {
        CallReply(mcast, QV_ERR_BUSY, nullptr, 0);
        return;
    }
    // When the event cannot be handed to the host, no CallReply will follow, so the multicast is
    // freed here.
    if (!m_proc->ObjExtRequest(m_env->GetSelfPeer(), QV_PEV_CALL, msg.data, HostDataSize(msg),
                               mcast, e->object, m_env->TextMode()))
        m_proc->MCastFree(mcast);
}

// The host's answer to event 35 (or error 12 when it did not answer in
// time) goes back to the caller as message 10; the multicast ends here.
int CQVPeerReq::CallReply(uint32_t mcast, int32_t error, const void* data, uint32_t size)
{
    uint8_t code[4];
    const void* bytes = data;
    uint32_t len = 0;
    uint32_t flag = size == 0 ? 2 : 0;
    // No data means a null pointer or an empty text. The test stands before MsgLen below, so that
    // call never sees a null pointer or an error answer's data.
    const bool none = !data || (size == 0 && *static_cast<const char*>(data) == 0);
    if (error != 0 || none || !CQVClassCommon::MsgLen(data, size, QV_PEER_MSGBUF - 1, &len)) {
        // An error goes out as exactly four big-endian bytes under flag 1, the only length
        // RecvCallReply accepts for it. Example: error 0 with null data sends QV_ERR_PARAM, since
        // a successful answer must carry something.
        PutU32(code, error != 0 ? static_cast<uint32_t>(error) : uint32_t{QV_ERR_PARAM});
        bytes = code;
        len = sizeof(code);
        flag = 1;
    }
    int r = m_proc->MCastSend(mcast, flag, bytes, len, 0, 0);
    m_proc->MCastFree(mcast);
    return r == 0 ? QV_OK : QV_ERR_REFUSED;
}

void CQVPeerReq::RecvCallReply(QVPeerEntry* e, const QVSockMsg& msg)
{
    uint32_t error = 0;
    // The error form is checked before the waiter is taken, so a malformed reply leaves the waiter
    // in place and the request can still be answered or time out.
    if (msg.secondId == 1) {
        if (msg.size != 4)
            return;
        error = GetU32(static_cast<const uint8_t*>(msg.data));
    }
    uint32_t kind = 0, handle = 0;
    // Taking the waiter ends it, so a second reply with the same id finds no owner and is dropped,
    // as is one that comes after the time-out.
    const uint32_t owner = m_proc->WaiterTake(msg.param, &kind, &handle);
    if (!owner)
        return;
    if (owner != e->object || kind != QV_PWAIT_CALL) {
        // Not this peer's call: the waiter ends as if it had expired, so
        // its own request still gets its answer.
        qvLog(1, "CQVClassPeer::RecvCallReply, foreign waiter. uPrivID=%u", m_env->IndexOf(e));
        m_proc->ObjNotify(owner, QV_NOTIFY_WAITER, kind, handle);
        return;
    }
    if (msg.secondId == 1)
        m_proc->ObjReply(e->object, static_cast<int32_t>(error), nullptr, 0, handle, 0);
    else
        m_proc->ObjReply(e->object, 0, msg.data, HostDataSize(msg), handle, m_env->TextMode());
}

// ---- one-way messages ----

int CQVPeerReq::ReqMessage(QVPeerEntry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    uint32_t len = 0;
    if (!CQVClassCommon::MsgLen(data, size, QV_PEER_MSGBUF - 1, &len))
        return QV_ERR_PARAM;
    // No waiter here: the parameter is the host's own handle, and RecvMessage at the other end
    // does not read it, as nothing is sent back.
    uint32_t mcast = m_proc->MCastAlloc(e->object, QV_PMSG_MESSAGE, 0, &e->object, 1, 0,
                                        kMsgMultiTimeout, handle);
    if (!mcast) {
        qvLog(1, "ClassPeer::ReqMessage, MCast alloc failed");
        return QV_ERR_SYSTEM;
    }
    // Sent: the multicast lives until the message is delivered (the node
    // frees it then) or dropped with its socket (OnNotify reports it).
    if (m_proc->MCastSend(mcast, size ? 0 : 2, data, len, e->object, 0) == 0) {
        // Only a successful send refreshes this time; check 2 in ReqCheck measures the peer's idle
        // time from it.
        e->active = m_env->Now();
        return QV_OK;
    }
    uint32_t peer = e->object;
    uint32_t count = 1;
    QVMCastResult res{};
    // The socket error must be read before MCastFree below, since it is kept with the multicast.
    m_proc->MCastResults(mcast, &peer, &res, &count, 0);
    char name[QV_PEER_NAME];
    qvLog(2, "ClassPeer::ReqMessage, Send failed. Peer=%s, SocketErr=%d",
          m_env->ObjName(e->object, name), static_cast<int32_t>(res.sendResult));
    m_proc->MCastFree(mcast);
    return QV_ERR_REFUSED;
}

void CQVPeerReq::RecvMessage(QVPeerEntry* e, const QVSockMsg& msg)
{
    // The 0 stands where RecvCall passes its multicast id: the host has nothing to answer.
    m_proc->ObjExtRequest(m_env->GetSelfPeer(), QV_PEV_MESSAGE, msg.data, HostDataSize(msg), 0,
                          e->object, m_env->TextMode());
}

// ---- information and digests ----

int CQVPeerReq::ReqInfo(QVPeerEntry* e, uint32_t handle)
{
    // PeerInfo leaves its output in the shared message buffer and returns the length, 0 on
    // failure. The reply must be queued before anything else writes to that buffer.
    const uint32_t size = m_env->PeerInfo(e, m_env->TextMode());
    if (!size)
        return QV_ERR_SYSTEM;
    const int queued = m_env->TextMode()
        ? m_proc->ObjReply(e->object, 0, m_env->MsgBuf(), 0, handle, 1)
        : m_proc->ObjReply(e->object, 0, m_env->MsgBuf(), size, handle, 0);
    return queued ? QV_ERR_LATER : QV_ERR_SYSTEM;
}

int CQVPeerReq::ReqDigest(QVPeerEntry* e, uint32_t method, const void* data, uint32_t size,
                          uint32_t handle)
{
    if (e->flags & QV_PEERF_AGENTS)
        return QV_ERR_METHOD;
    char value[kTextField];
    const char* text = nullptr;
    QVPeerDigestReq fixed;
    // Both forms end with value filled and text pointing at the data. In the text form that
    // pointer comes from m_req, so m_req must not be set again until the digest is done.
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
        // Both fields must hold a terminator within their bounds, because strlen runs over the
        // data further down.
        if (!memchr(fixed.data, 0, sizeof(fixed.data)) ||
            !CopyField(value, fixed.value, kTextField))
            return QV_ERR_PARAM;
        text = fixed.data;
    }
    if (!text)
        return QV_ERR_PARAM;
    const uint32_t len = static_cast<uint32_t>(strlen(text));
    const uint32_t index = m_env->IndexOf(e);
    if (method == QV_PREQ_DIGESTCHECK) {
        // An empty Value is an error only when checking. Making a digest ignores its content, yet
        // the copy above has already refused a null one.
        if (!value[0])
            return QV_ERR_PARAM;
        return m_env->DigestCheck(index, text, len, value) ? QV_OK : QV_ERR_BUSY;
    }
    char digest[64];
    if (!m_env->DigestText(index, text, len, digest, sizeof(digest)))
        return QV_ERR_SYSTEM;
    int queued;
    if (m_env->TextMode()) {
        m_event.Clear();
        // Data is added empty so that the text reply has the same two fields as the binary one.
        if (!m_event.Add("Data", "") || !m_event.Add("Value", digest))
            return QV_ERR_SYSTEM;
        queued = m_proc->ObjReply(e->object, 0, m_event.Str(), 0, handle, 1);
    } else {
        QVPeerDigestReq out{};
        CopyField(out.value, digest, kTextField);
        queued = m_proc->ObjReply(e->object, 0, &out, sizeof(out), handle, 0);
    }
    return queued ? QV_ERR_LATER : QV_ERR_SYSTEM;
}

// ---- checks ----

int CQVPeerReq::ReqCheck(QVPeerEntry* e, const void* data, uint32_t size)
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
        // An Option made of nested elements may have no plain content, so an empty answer is
        // retried with the raw text. A null Option is refused below, even for the checks that do
        // not read it.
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
    // Value is decimal text in the binary form too, so both forms share this step.
    if (!Decimal(valueText, &value))
        return QV_ERR_PARAM;
    switch (check) {
    case 0:
        return HelperCheckMask(e, value, option);
    case 1: {
        if (value < QV_PEER_CREATED || value > QV_PEER_SYNCED)
            return QV_ERR_PARAM;
        if (e->status != value)
            return QV_ERR_STATE;
        // For the synced state the status alone is not enough: the node must also report the
        // peer's object as synced to that peer.
        uint32_t synced = 0;
        if (value == QV_PEER_SYNCED &&
            (!m_proc->ObjIsSynced(e->object, e->object, &synced) || !synced))
            return QV_ERR_STATE;
        return QV_OK;
    }
    case 2:
        // Value is the longest idle time allowed. With Now 100 and active 70, a Value of 30 passes
        // and 29 gives QV_ERR_CHECK.
        return m_env->Now() - e->active > value ? QV_ERR_CHECK : QV_OK;
    case 3:
        // Every bit of Value must be set in the flags; a Value of 0 therefore passes.
        return (e->flags & value) == value ? QV_OK : QV_ERR_CHECK;
    default:
        return QV_ERR_PARAM;
    }
}

// Option: Mask (0 or absent: every bit) and Opera (0 ==, 1 <, 2 >, 3 !=,
// 4 <=, 5 >=) comparing Value with the peer's Type under the mask.
int CQVPeerReq::HelperCheckMask(QVPeerEntry* e, uint32_t value, const char* option)
{
    CQVReqText text;
    if (!text.Set(option))
        return QV_ERR_SYSTEM;
    uint32_t mask = 0, opera = 0;
    // An absent or empty field keeps its default of 0; one that is present but not a number is an
    // error.
    if ((text.Get("Mask") && *text.Get("Mask") && !text.GetUInt("Mask", &mask)) ||
        (text.Get("Opera") && *text.Get("Opera") && !text.GetUInt("Opera", &opera)))
        return QV_ERR_PARAM;
    if (mask == 0)
        mask = 0xFFFFFFFFu;
    // Value is the left operand and the peer's type the right. Example: Value 0x10, type 0x12 and
    // Mask 0xF0 compare as 0x10 and 0x10, so 0, 4 and 5 hold and 1, 2 and 3 fail.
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
int CQVPeerReq::ReqClassCtrl(QVPeerEntry* e, const void* data, uint32_t size)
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
    // The index becomes a bit position in the masks, so it is limited to 0 to 15 before the shift.
    if (index >= 16)
        return QV_ERR_PARAM;
    if (index == QV_CLASS_Peer)
        return QV_OK;
    const uint32_t bit = 1u << index;
    // Both directions are written on each request, so a caller changing one must repeat the other.
    // Example: index 3 with Ctrl 1 sets bit 8 in sendMask and clears it in recvMask.
    e->sendMask = (ctrl & 1) ? e->sendMask | bit : e->sendMask & ~bit;
    e->recvMask = (ctrl & 2) ? e->recvMask | bit : e->recvMask & ~bit;
    return QV_OK;
}

// ---- round-trip probe ----

int CQVPeerReq::ReqPing(QVPeerEntry* e, const void* data, uint32_t size, uint32_t handle)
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
    if (req.prio > 3 || !m_env->MsgBuf())
        return QV_ERR_PARAM;
    // Size 0 picks a probe of 52 bytes, 100 gives 120, and anything above 4096 is cut to 4116
    // rather than refused.
    const uint32_t probe = req.size == 0 ? 52
        : req.size <= kPingMax           ? req.size + kPingHead
                                         : kPingMax + kPingHead;
    // The probe is zeroed whole: the message buffer holds other peers'
    // messages.
    memset(m_env->MsgBuf(), 0, probe);
    // The peer returns this tick unchanged, so the round trip is measured with this node's clock
    // alone.
    PutU32(m_env->MsgBuf(), m_proc->GetTickTime());
    // Timeout is in milliseconds: the waiter lasts the whole seconds that
    // cover it, at least one.
    const uint32_t seconds = req.timeout / 1000 + (req.timeout % 1000 ? 1 : 0);
    const uint32_t waiter =
        m_proc->WaiterAlloc(e->object, seconds ? seconds : 1, QV_PWAIT_PING, handle);
    if (!waiter)
        return QV_ERR_REFUSED;
    int r = m_env->SendViaMCast(e->object, e->object, QV_PMSG_PING, req.prio, 0, m_env->MsgBuf(),
                                probe, waiter);
    if (r == 0)
        return QV_ERR_LATER;
    // The request is answered right here, so the waiter must not stay to answer it again on
    // expiry.
    m_proc->WaiterTake(waiter, nullptr, nullptr);
    return r < 0 ? QV_ERR_REFUSED : QV_ERR_STATE;
}

void CQVPeerReq::RecvRttRequest(QVPeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size < kPingHead)
        return;
    // Echoes the whole probe at the same priority with the asker's waiter id, so both directions
    // carry the same number of bytes.
    m_env->SendViaMCast(e->object, e->object, QV_PMSG_PINGANS, msg.prio, 0, msg.data, msg.size,
                        msg.param);
}

void CQVPeerReq::RecvRttReply(QVPeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size < kPingHead)
        return;
    uint32_t kind = 0, handle = 0;
    const uint32_t owner = m_proc->WaiterTake(msg.param, &kind, &handle);
    if (!owner)
        return;
    if (owner != e->object || kind != QV_PWAIT_PING) {
        qvLog(1, "CQVClassPeer::RecvRttReply, foreign waiter. uPrivID=%u", m_env->IndexOf(e));
        m_proc->ObjNotify(owner, QV_NOTIFY_WAITER, kind, handle);
        return;
    }
    // Unsigned subtraction stays right when the tick wraps: sent at 0xFFFFFFF0 and back at 0x10
    // gives 32.
    const uint32_t rtt = m_proc->GetTickTime() - GetU32(static_cast<const uint8_t*>(msg.data));
    if (m_env->TextMode()) {
        char text[32];
        snprintf(text, sizeof(text), "(RTT){%u}", rtt);
        m_proc->ObjReply(e->object, 0, text, 0, handle, 1);
    } else {
        m_proc->ObjReply(e->object, 0, &rtt, sizeof(rtt), handle, 0);
    }
}

// ---- clock offset ----

void CQVPeerReq::SyncTimeRequest(QVPeerEntry* e)
{
    if (!e || e->status == QV_PEER_FREE || !e->object)
        return;
    // A stamp of 0 means never asked. With a stamp of 100, calls at 109 are skipped and one at 110
    // sends again.
    if (e->timeStamp && m_env->Now() - e->timeStamp < kTimeSyncAge)
        return;
    uint8_t buf[16] = {};
    PutU32(buf, m_proc->GetTickTime());
    // Parameter 0: no waiter is used, as the answer goes to SyncTimeUpdate and not to a host
    // request.
    m_env->SendViaMCast(e->object, e->object, QV_PMSG_TIMEREQ, 0, 0, buf, sizeof(buf), 0);
    // Set whatever the send returned, so a failed attempt also waits out the interval.
    e->timeStamp = m_env->Now();
}

void CQVPeerReq::RecvSyncTimeRequest(QVPeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size < 16)
        return;
    uint8_t buf[16] = {};
    // The asker's tick is copied as raw bytes, already big-endian, and this node's tick follows
    // it; the other eight bytes stay zero.
    memcpy(buf, msg.data, 4);
    PutU32(buf + 4, m_proc->GetTickTime());
    m_env->SendViaMCast(e->object, e->object, QV_PMSG_TIMEANS, 0, 0, buf, sizeof(buf), 0);
}

// ---- unknown object ids ----

int CQVPeerReq::SendError(QVPeerEntry* e, uint32_t prio, uint32_t method, uint32_t object,
                          uint32_t param)
{
    if (!e || e->status == QV_PEER_FREE || e->sock == QV_PEER_NONE)
        return 0;
    // Layout: four zero bytes, the object id, the drop flag, the priority, then the method's high
    // and low byte; method 0x0123 gives 0x01, 0x23. RecvError reads the id, flag and priority.
    uint8_t buf[16] = {};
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
    // Send runs only when this call does not return 0, so an error dealt with here is not queued a
    // second time.
    if (m_socket->SendUpdatePending(e->sock, &msg, 0, 0, 0) == 0)
        return 1;
    return m_socket->Send(e->sock, &msg, 0) > 0 ? 1 : 0;
}

void CQVPeerReq::RecvError(QVPeerEntry* e, const QVSockMsg& msg)
{
    if (msg.size < 16)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(msg.data);
    const uint32_t object = GetU32(p + 4);
    // Done for each error of full length, whatever the drop flag says; only the queue clean-up
    // below depends on it.
    m_direct->PeerCleanID(e->object, object);
    // The priority byte comes from the peer, so it is held to 0 to 3 before it selects a queue,
    // and a peer without a socket has nothing to drop.
    if (p[8] && e->sock != QV_PEER_NONE && p[9] <= 3)
        m_socket->SendDropObject(e->sock, p[9], object);
    qvLog(3, "CQVClassPeer::RecvError, uPeer=%u, uObjError=%u", e->object, object);
}
