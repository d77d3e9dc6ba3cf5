// The File class's peer messages: StartRequest (1), StartReply (2),
// Cancel (3), Stop (4) and keep-alive (6), each on a control multicast of
// its own (priority 0, 5 s, the session value as parameter); the routing of
// received messages; the responder's host answer to event 32 or 33.
//
// Wire layouts (big-endian):
//   StartRequest: u32 Offset, u32 ReqSize, u8 kind, 35 zero bytes, PeerPath
//                 as a length-prefixed string (44 + packed length bytes)
//   StartReply:   u32 (sub-code 0: the final ReqSize; 1: the error code)
//   Cancel, Stop: u32 (acknowledged size when sending, processed when
//                 receiving)
//   keep-alive:   16 zero bytes
#include <cstring>

#include "CQVClassFile.h"
#include "CQVSandbox.h"
#include "IQVClassProc.h"
#include "qvBigEndian.h"
#include "qvDebug.h"
#include "qvUtil.h"

namespace {

using Entry = CQVClassFile::Entry;

using qvbe::GetU32;
using qvbe::PutU32;

} // namespace

// ---- control multicasts ----

// A control multicast of the object: to one peer, or to the object's
// association when peer is 0.
uint32_t CQVClassFile::CtrlAlloc(Entry* e, uint32_t method, uint32_t peer, uint32_t param)
{
    return m_proc->MCastAlloc(e->object, method, 0, peer ? &peer : nullptr, peer ? 1 : 0, 0,
                              kCtrlTimeout, param);
}

// 1 when the message went out; a multicast whose send failed stays the
// caller's to free.
int CQVClassFile::SendU32(uint32_t mcast, uint32_t subCode, uint32_t value)
{
    uint8_t body[4];
    PutU32(body, value);
    return m_proc->MCastSend(mcast, subCode, body, sizeof(body), 0, 0) == 0 ? 1 : 0;
}

// One control message on a new multicast. 1 sent, 0 not (the multicast is
// then freed).
int CQVClassFile::CtrlSend(Entry* e, uint32_t method, uint32_t subCode, uint32_t peer,
                           uint32_t param, const void* body, uint32_t size)
{
    const uint32_t mcast = CtrlAlloc(e, method, peer, param);
    if (!mcast)
        return 0;
    if (m_proc->MCastSend(mcast, subCode, body, size, 0, 0) != 0) {
        m_proc->MCastFree(mcast);
        return 0;
    }
    return 1;
}

int CQVClassFile::HelperSendStartRequest(Entry* e)
{
    uint8_t* body = m_pCtrl;
    memset(body, 0, kStartRequestHead);
    PutU32(body, e->offset);
    PutU32(body + 4, e->reqSize);
    body[8] = static_cast<uint8_t>(e->reqFlags & 0x0F);
    const uint32_t packed =
        qvStrPack(body + kStartRequestHead, kCtrlBufSize - kStartRequestHead, e->peerPath);
    if (!packed)
        return QV_ERR_PARAM;
    const uint32_t mcast = CtrlAlloc(e, QV_FMSG_STARTREQUEST, 0, e->session);
    if (!mcast) {
        qvDebugOut("CQVClassFile::HelperSendStartRequest, MCastAlloc failed, uPrivID=%u", e->index);
        return QV_ERR_REFUSED;
    }
    if (m_proc->MCastSend(mcast, 0, body, kStartRequestHead + packed, 0, 0) != 0) {
        m_proc->MCastFree(mcast);
        qvDebugOut("CQVClassFile::HelperSendStartRequest, MCastSend failed, uPrivID=%u", e->index);
        return QV_ERR_REFUSED;
    }
    return QV_OK;
}

// StartReply on the reply multicast. 1 sent.
int CQVClassFile::HelperSendStartReply(Entry* e, uint32_t mcast, uint32_t subCode, uint32_t value)
{
    if (subCode == 0)
        PostDebug(e, "CQVClassFile::HelperSendStartReply, uPrivID=%u, Path=%s", e->index, e->path);
    return SendU32(mcast, subCode, value);
}

// ---- receiving ----

int CQVClassFile::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param,
                            uint32_t flag, uint32_t peer)
{
    Entry* e = UsedEntry(privIndex);
    if ((flag & 0xFFFF) || !e)
        return 0;
    if (method == QV_FMSG_DATA)
        return RecvData(e, prio, param, peer);
    uint32_t object = e->object, secondId = 0, queueCount = 0;
    uint32_t wanted = method;
    const int r = m_proc->PeerReceive(peer, &prio, &object, &wanted, &secondId, &param, &queueCount,
                                      m_pCtrl, kCtrlBufSize, flag);
    if (r < 0)
        return 0; // not readable as a control message (too large, not this one): dropped
    const uint32_t size = static_cast<uint32_t>(r);
    switch (wanted) {
    case QV_FMSG_STARTREQUEST:
        RecvStartRequest(e, m_pCtrl, size, param, peer);
        break;
    case QV_FMSG_STARTREPLY:
        RecvStartReply(e, secondId, m_pCtrl, size, param, peer);
        break;
    case QV_FMSG_CANCEL:
    case QV_FMSG_STOP:
        RecvCancelStop(e, wanted, m_pCtrl, size, param, peer);
        break;
    case QV_FMSG_KEEPALIVE:
        RecvKeepAlive(e, param, peer);
        break;
    default:
        break; // unknown methods
    }
    return 1;
}

void CQVClassFile::RecvStartRequest(Entry* e, const uint8_t* body, uint32_t size, uint32_t param,
                                    uint32_t peer)
{
    qvDebugOut("CQVClassFile::RecvStartRequest, uPrivID=%u, Path=%s", e->index, e->path);
    if (size <= 48)
        return;
    uint32_t consumed = 0, textLen = 0;
    const char* text =
        qvStrUnpack(body + kStartRequestHead, size - kStartRequestHead, &consumed, &textLen);
    if (!text || strlen(text) >= kPathSize)
        return;
    PostDebug(e, "CQVClassFile::RecvStartRequest, uPrivID=%u, PeerPath=%s", e->index, text);
    const uint32_t offset = GetU32(body), reqSize = GetU32(body + 4);
    const uint32_t kind = body[8];
    uint32_t refuse = 0;
    if (e->state != QV_FILE_IDLE)
        refuse = QV_ERR_SEND;
    else if (m_proc->GetOption() & 0x80)
        refuse = QV_ERR_BUSY;
    else if (static_cast<uint64_t>(offset) + reqSize > 0xFFFFFFFFull)
        refuse = QV_ERR_PARAM; // 32-bit offsets cannot name the range
    if (refuse) {
        const uint32_t mcast = CtrlAlloc(e, QV_FMSG_STARTREPLY, peer, param);
        if (!mcast || !SendU32(mcast, 1, refuse)) {
            if (mcast)
                m_proc->MCastFree(mcast);
            PostDebug(e, "CQVClassFile::RecvStartRequest, Reply failed. uPrivID=%u, PeerPath=%s",
                      e->index, text);
        }
        return;
    }
    e->peer = peer;
    e->peerName[0] = 0;
    m_proc->ObjGetName(peer, e->peerName, sizeof(e->peerName));
    memcpy(e->peerPath, text, strlen(text) + 1);
    e->path[0] = 0;
    e->state = QV_FILE_REQUESTING;
    e->responder = true;
    e->askTime = m_uNow;
    e->reqFlags = kind | (kind == 0 ? QV_FILER_SENDS : 0);
    e->offset = offset;
    e->reqSize = reqSize;
    e->staMask = 0;
    e->session = param;
    BuildOption(e);
    m_proc->ObjNotify(e->object, QV_FNOTE_ASK, peer, 0);
}

void CQVClassFile::RecvStartReply(Entry* e, uint32_t subCode, const uint8_t* body, uint32_t size,
                                  uint32_t param, uint32_t peer)
{
    qvDebugOut("CQVClassFile::RecvStartReply, uPrivID=%u, Path=%s", e->index, e->path);
    if (e->state != QV_FILE_REQUESTING || e->responder || !e->waiter || param != e->session ||
        size != 4 || !FromSessionPeer(e, peer))
        return;
    const uint32_t value = GetU32(body);
    if (subCode == 1) {
        ReplyLater(e, static_cast<int32_t>(value));
        HelperReset(e);
        return;
    }
    if (subCode != 0)
        return;
    char name[kNameSize] = {};
    m_proc->ObjGetName(peer, name, sizeof(name));
    if (!e->peer || strcmp(name, e->peerName) == 0) {
        e->peer = peer;
        memcpy(e->peerName, name, sizeof(e->peerName));
    }
    if (!(e->reqFlags & QV_FILER_SENDS)) {
        if (static_cast<uint64_t>(e->offset) + value > 0xFFFFFFFFull) {
            ReplyLater(e, QV_ERR_PARAM);
            HelperReset(e);
            return;
        }
        e->reqSize = value;
    }
    ReplyLater(e, QV_OK);
    m_proc->ObjDisp(e->object, QV_FDISP_START);
}

// A keep-alive comes from the receiving side of a session this entry
// sends. When the entry no longer runs that session (it ended, and its Stop
// was lost with the link, as when the peer was dropped), it is answered with
// a Stop of nothing delivered: without it the receiving side would wait for
// data that never comes, and its page could never resume.
void CQVClassFile::RecvKeepAlive(Entry* e, uint32_t param, uint32_t peer)
{
    if (e->state != QV_FILE_IDLE && param == e->session)
        return;
    qvDebugOut("CQVClassFile::RecvKeepAlive, no such session, uPrivID=%u, uSession=%u", e->index,
               param);
    static const uint8_t nothing[4] = {};
    CtrlSend(e, QV_FMSG_STOP, 0, peer, param, nothing, sizeof(nothing));
}

// Cancel and Stop: only for the running session, from its peer.
void CQVClassFile::RecvCancelStop(Entry* e, uint32_t method, const uint8_t* body, uint32_t size,
                                  uint32_t param, uint32_t peer)
{
    if (size != 4 || e->state == QV_FILE_IDLE || param != e->session || !FromSessionPeer(e, peer))
        return;
    const uint32_t value = GetU32(body);
    const bool sends = e->reqFlags & QV_FILER_SENDS;
    if (!sends && value < e->reqSize) {
        if (e->flag & QV_FILEF_ENDSTOP) {
            e->stopSize = value;
        } else {
            e->staMask |= QV_FILES_ABORT;
            e->stopSize = 0;
        }
    }
    if (method == QV_FMSG_CANCEL) {
        qvDebugOut("CQVClassFile::RecvCancel, uPrivID=%u, Path=%s, uStopSize=%u", e->index, e->path,
                   e->stopSize);
        m_proc->ObjNotify(e->object, QV_FNOTE_CANCEL, peer, 0);
    } else {
        qvDebugOut("CQVClassFile::RecvStop, uPrivID=%u, Path=%s, uStopSize=%u, uReqSize=%u",
                   e->index, e->path, e->stopSize, e->reqSize);
    }
    e->staMask |= QV_FILES_NOSTOP;
    m_proc->ObjDisp(e->object, QV_FDISP_STOP);
}

// The session's peer, or, while a requester has none yet, the peer it
// asked (the object's association).
bool CQVClassFile::FromSessionPeer(const Entry* e, uint32_t peer)
{
    if (e->peer)
        return peer == e->peer;
    uint32_t assoc = 0, cls = 0;
    if (!m_proc->ObjGetInfo(e->object, nullptr, &assoc, nullptr, nullptr))
        return false;
    if (!m_proc->ObjGetInfo(assoc, &cls, nullptr, nullptr, nullptr) || cls != QV_CLASS_Peer)
        return true; // a group: any member it asked may answer
    return peer == assoc;
}

// ---- the responder's host answer ----

int CQVClassFile::OnExtReply(uint32_t privIndex, int32_t error, const void* data, uint32_t size,
                             uint32_t handle)
{
    Entry* e = UsedEntry(privIndex);
    if (!handle)
        return 0;
    uint32_t owner = 0, method = 0;
    if (!m_proc->MCastInfo(handle, &owner, &method, nullptr, nullptr, nullptr) || !e ||
        owner != e->object) {
        return QV_ERR_SYSTEM; // not this object's multicast: left alone
    }
    if (e->state != QV_FILE_REQUESTING || !e->responder) {
        m_proc->MCastFree(handle);
        return QV_ERR_STATE;
    }
    if (method != QV_FMSG_STARTREPLY) {
        m_proc->MCastFree(handle);
        return QV_ERR_METHOD;
    }
    return HelperAccept(e, error, data, size, handle);
}

int CQVClassFile::AnswerRead(const void* data, uint32_t size, QVFileAnswer* out)
{
    *out = QVFileAnswer{};
    if (!data)
        return QV_ERR_PARAM;
    if (size) {
        if (size != sizeof(QVFileAnswer))
            return QV_ERR_PARAM;
        const auto* a = static_cast<const QVFileAnswer*>(data);
        const void* nul = memchr(a->path, 0, sizeof(a->path));
        if (!nul)
            return QV_ERR_PARAM;
        memcpy(out->path, a->path, static_cast<const char*>(nul) - a->path + 1);
        out->timerVal = a->timerVal;
        return QV_OK;
    }
    if (!m_req.Set(static_cast<const char*>(data)))
        return QV_ERR_SYSTEM;
    const char* path = m_req.Get("Path"); // valid until the next read
    if (!path || strlen(path) >= sizeof(out->path))
        return QV_ERR_PARAM;
    memcpy(out->path, path, strlen(path) + 1);
    return m_req.GetUInt("TimerVal", &out->timerVal) ? QV_OK : QV_ERR_PARAM;
}

// The file a responder sends for a get: 0 or a StartReply error. Cuts
// ReqSize to the file.
int32_t CQVClassFile::CheckSendFile(Entry* e)
{
    const int64_t size = RegularSize(e->path);
    if (size <= 0)
        return QV_ERR_NOFILE;
    const uint64_t fileSize = static_cast<uint64_t>(size);
    if (fileSize > 0xFFFFFFFFull || e->offset >= fileSize)
        return QV_ERR_PARAM;
    const uint64_t rest = fileSize - e->offset;
    if (e->reqSize == 0 || e->reqSize > rest)
        e->reqSize = static_cast<uint32_t>(rest);
    return 0;
}

int CQVClassFile::HelperAccept(Entry* e, int32_t error, const void* data, uint32_t size,
                               uint32_t mcast)
{
    if (error == 0) {
        QVFileAnswer answer;
        int r = AnswerRead(data, size, &answer);
        if (r == QV_OK && !answer.path[0])
            r = QV_ERR_PARAM;
        if (r == QV_OK && !qvSandboxPathCheck(answer.path))
            r = QV_ERR_BUSY;
        if (r != QV_OK) {
            // Nothing goes to the peer; the session waits for a good answer
            // until the responder's time-out.
            m_proc->MCastFree(mcast);
            if (e->replyMCast == mcast)
                e->replyMCast = 0;
            return r;
        }
        memcpy(e->path, answer.path, sizeof(e->path));
        e->timerVal = answer.timerVal;
        if (e->extType == 0 && (e->reqFlags & QV_FILER_SENDS))
            error = CheckSendFile(e);
    }
    if (error != 0) {
        Refuse(e, mcast, static_cast<uint32_t>(error));
        return QV_OK;
    }
    e->replyMCast = mcast;
    if (!HelperSendStartReply(e, mcast, 0, e->reqSize)) {
        // The class timer sends it again; the transfer starts once it went.
        e->pending |= QV_FILEP_REPLY;
        WorkJoin(e);
        return QV_OK;
    }
    m_proc->ObjDisp(e->object, QV_FDISP_START);
    return QV_OK;
}

// StartReply sub-code 1 with the error, then the reset with a final status.
void CQVClassFile::Refuse(Entry* e, uint32_t mcast, uint32_t error)
{
    e->pending = 0;
    WorkLeave(e);
    if (!mcast || !SendU32(mcast, 1, error)) {
        if (mcast)
            m_proc->MCastFree(mcast);
    }
    if (e->replyMCast == mcast)
        e->replyMCast = 0;
    // The entry is free before the peer can act on the refusal: a new
    // request it sends at once must not find the session still busy.
    QVFileEvStatus rec;
    StatusRec(e, &rec);
    rec.status = QV_FILE_IDLE;
    FreeReplyMCasts(e);
    HelperReset(e);
    PostStatusRec(e, rec);
}

// The responder's host has not answered within a minute: the requester
// hears 12 (time-out) and the session is freed.
void CQVClassFile::AskTimeout(Entry* e)
{
    uint32_t mcast = e->replyMCast;
    uint32_t owner = 0;
    if (!mcast || !m_proc->MCastInfo(mcast, &owner, nullptr, nullptr, nullptr, nullptr) ||
        owner != e->object)
        mcast = CtrlAlloc(e, QV_FMSG_STARTREPLY, e->peer, e->session);
    qvDebugOut("CQVClassFile::AskTimeout, uPrivID=%u, PeerPath=%s", e->index, e->peerPath);
    Refuse(e, mcast, QV_ERR_TIMEOUT);
}

// Frees the object's reply multicasts (method 2) that are still held.
void CQVClassFile::FreeReplyMCasts(Entry* e)
{
    uint32_t mcast = 0;
    if (!m_proc->ObjGetInfo(e->object, nullptr, nullptr, nullptr, &mcast))
        return;
    while (mcast) {
        const uint32_t next = m_proc->MCastNext(mcast, 0);
        uint32_t method = 0;
        if (mcast != e->mcast &&
            m_proc->MCastInfo(mcast, nullptr, &method, nullptr, nullptr, nullptr) &&
            method == QV_FMSG_STARTREPLY)
            m_proc->MCastFree(mcast);
        mcast = next;
    }
    e->replyMCast = 0;
}
