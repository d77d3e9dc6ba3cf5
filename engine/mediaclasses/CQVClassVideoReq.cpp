// The Video class: host requests (ReqSetParam, ReqOpen, ReqClose, ReqMove,
// ReqJoin, ReqLeave, ReqCamera), the open handshake (messages 1 and 2,
// event 32 and the page's answer), the join handshake (messages 8, 3 and 4,
// event 35 and the page's answer), leave and close messages, and the
// retries of accepted answers.
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "CQVClassVideo.h"
#include "CQVSandbox.h"
#include "IQVSys.h"
#include "qvDebug.h"
#include "qvMediaClassUtil.h"

using qvmc::CopyText;
using qvmc::ReadBE;
using qvmc::Terminated;
using qvmc::WriteBE;

int CQVClassVideo::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                             uint32_t handle)
{
    Entry* e = EntryOf(privIndex);
    if (const int error = RequestError(privIndex, e))
        return error;
    switch (method) {
    case QV_VREQ_SETPARAM:
        return ReqSetParam(e, data, size);
    case QV_VREQ_OPEN:
        return ReqOpen(e, data, size, handle);
    case QV_VREQ_CLOSE:
        return ReqClose(e, handle);
    case QV_VREQ_MOVE:
        return ReqMove(e, data, size);
    case QV_VREQ_JOIN:
        return ReqJoin(e, data, size, handle);
    case QV_VREQ_LEAVE:
        return ReqLeave(e, data, size, handle);
    case QV_VREQ_CAMERA:
        return ReqCamera(e, data, size, handle);
    case QV_VREQ_TRANSFER:
        return ReqTransfer(e, data, size);
    case QV_VREQ_RECORD:
        return ReqRecord(e, data, size, handle);
    default:
        return QV_ERR_METHOD;
    }
}

// ---- reading requests ----

// ReqOpen's form, or the answer to event 32 (needAll: every key given).
int CQVClassVideo::ReadOpen(const void* data, uint32_t size, QVVideoOpen* rec, bool needAll)
{
    bool isText = false;
    const int r = m_req.Open(data, size, rec, sizeof(*rec), &isText);
    if (r != QV_OK || !isText)
        return r;
    static const char* const kKeys[8] = {"Code",     "Mode",      "Rate",      "Wnd.PosX",
                                         "Wnd.PosY", "Wnd.SizeX", "Wnd.SizeY", "Wnd.Handle"};
    uint32_t v[8] = {};
    for (int i = 0; i < 8; i++)
        if (!m_req.GetUInt(kKeys[i], &v[i]) && needAll)
            return QV_ERR_PARAM;
    rec->code = v[0] & 0xFFFF;
    rec->mode = v[1] & 0xFFFF;
    rec->rate = v[2] & 0xFFFF;
    rec->wnd = {uint16_t(v[3]), uint16_t(v[4]), uint16_t(v[5]), uint16_t(v[6]), v[7]};
    return QV_OK;
}

// ReqMove's form (ReqJoin and the answer to event 35 alike): Peer and the
// five window keys, all required.
int CQVClassVideo::ReadMove(const void* data, uint32_t size, QVVideoMove* rec, bool needPeer)
{
    bool isText = false;
    const int r = m_req.Open(data, size, rec, sizeof(*rec), &isText);
    if (r != QV_OK)
        return r;
    if (!isText)
        return Terminated(rec->peer, sizeof(rec->peer)) ? QV_OK : QV_ERR_PARAM;
    const char* peer = m_req.Get("Peer");
    if (!peer || !CopyText(rec->peer, sizeof(rec->peer), peer))
        return needPeer || !peer ? QV_ERR_PARAM : QV_OK;
    static const char* const kKeys[5] = {"Wnd.PosX", "Wnd.PosY", "Wnd.SizeX", "Wnd.SizeY",
                                         "Wnd.Handle"};
    uint32_t v[5] = {};
    for (int i = 0; i < 5; i++)
        if (!m_req.GetUInt(kKeys[i], &v[i]))
            return QV_ERR_PARAM;
    rec->wnd = {uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), uint16_t(v[3]), v[4]};
    return QV_OK;
}

// ---- ReqSetParam ----

int CQVClassVideo::ReqSetParam(Entry* e, const void* data, uint32_t size)
{
    qvmc::SetParamIn in;
    int r = qvmc::ReadSetParam(m_req, data, size, &in);
    if (r != QV_OK)
        return r;
    const uint32_t item = in.item;
    if (item > 17)
        return QV_ERR_PARAM;
    if (item == 7) {
        uint32_t ms = 0;
        if (CQVReqText::ToUIntOrAll(in.value, &ms) != 1 || ms > kMaxDelay)
            return QV_ERR_PARAM;
        e->delay = ms;
        return QV_OK;
    }
    const uint32_t ext = TempOpen("Control");
    if (!ext)
        return QV_ERR_SYSTEM;
    r = SetParamItem(e, ext, item, in.value, in.raw);
    m_proc->ExtClose(ext, 0);
    return r;
}

int CQVClassVideo::SetParamItem(Entry* e, uint32_t ext, uint32_t item, const char* value,
                                const char* raw)
{
    // Control codes of the number items (0 where the item is not a number).
    static constexpr uint32_t kNumberCtl[18] = {QV_VIDEO_CTL_CAMERA_NO,
                                                QV_VIDEO_CTL_FORMAT,
                                                QV_VIDEO_CTL_ROTATION,
                                                0,
                                                QV_VIDEO_CTL_RATE,
                                                0,
                                                0,
                                                0,
                                                QV_VIDEO_CTL_EXT_CAMERA,
                                                QV_VIDEO_CTL_CAMERA_ENABLE,
                                                QV_VIDEO_CTL_FIT,
                                                QV_VIDEO_CTL_DEVICE_DRAW,
                                                0,
                                                QV_VIDEO_CTL_DEVICE_CODED,
                                                QV_VIDEO_CTL_AUDIO_CTRL,
                                                0,
                                                QV_VIDEO_CTL_CODEC_OPTION,
                                                0};
    auto ctl = [&](uint32_t code, void* in, uint32_t n, int fail) {
        return m_proc->ExtCtrl(ext, code, in, n, nullptr, nullptr) ? QV_OK : fail;
    };
    auto inner = [&]() {
        const size_t n = strlen(raw);
        if (!n || raw[0] != '(' || raw[n - 1] != '}')
            return false;
        return m_inner.Set(raw) == 1;
    };
    // A key of the inner OML: its number, or `def` when missing or empty.
    auto innerInt = [&](const char* key, int32_t def) {
        const char* t = m_inner.Get(key);
        int32_t v = def;
        if (!t || !*t || !m_inner.GetInt(key, &v))
            return def;
        return v;
    };
    uint32_t number = 0;
    const bool isNumber = CQVReqText::ToUIntOrAll(value, &number) == 1;
    switch (item) {
    case 3:
    case 12: {
        if (!inner())
            return QV_ERR_SYSTEM;
        int32_t in[3] = {innerInt("Mode", 255), innerInt("Width", 0), innerInt("Height", 0)};
        if (item == 3)
            return ctl(QV_VIDEO_CTL_CONVERT, in, sizeof(in), QV_ERR_SYSTEM);
        if (in[0] < 0 || in[0] >= 32 || in[1] == 0 || in[2] == 0)
            return QV_ERR_PARAM;
        return ctl(QV_VIDEO_CTL_MODE_SIZE_SET, in, sizeof(in), QV_ERR_STATE);
    }
    case 5: {
        if (!inner())
            return QV_ERR_SYSTEM;
        int32_t in[4] = {innerInt("BitRate", 0), innerInt("FrmRate", 0), innerInt("KeyFrmRate", 0),
                         innerInt("LossAllow", 0)};
        return ctl(QV_VIDEO_CTL_DEFAULTS, in, sizeof(in), QV_ERR_SYSTEM);
    }
    case 6: {
        if (!inner())
            return QV_ERR_SYSTEM;
        int32_t in[6] = {innerInt("Code", 0),       innerInt("Mode", 0),
                         innerInt("BitRate", 0),    innerInt("FrmRate", 0),
                         innerInt("KeyFrmRate", 0), innerInt("LossAllow", 0)};
        return ctl(QV_VIDEO_CTL_CODING, in, sizeof(in), QV_ERR_SYSTEM);
    }
    case 15:
        if (!isNumber)
            return QV_ERR_PARAM;
        e->cameraNo = number;
        return QV_OK;
    case 17: {
        if (!inner())
            return QV_ERR_SYSTEM;
        const int32_t turn = innerInt("ImageRotate", -1);
        int32_t in[8] = {innerInt("No", 0xFFFF),    innerInt("Rate", -1),
                         innerInt("Rotate", -1),    innerInt("Format", -1),
                         innerInt("CvtMode", -1),   innerInt("CvtWidth", -1),
                         innerInt("CvtHeight", -1), -1};
        if (turn == 0 || turn == 90 || turn == 180 || turn == 270)
            in[7] = turn / 90;
        return ctl(QV_VIDEO_CTL_CAMERA, in, sizeof(in), QV_ERR_STATE);
    }
    default:
        if (!isNumber ||
            (item == 2 && number != 0 && number != 90 && number != 180 && number != 270))
            return QV_ERR_PARAM;
        return ctl(kNumberCtl[item], &number, sizeof(number), QV_ERR_SYSTEM);
    }
}

// ---- opening, caller side ----

int CQVClassVideo::ReqOpen(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (!data || (size != 0 && size != sizeof(QVVideoOpen)))
        return QV_ERR_PARAM;
    if (e->state != kIdle)
        return QV_ERR_SEND;
    QVVideoOpen rec{};
    int r = ReadOpen(data, size, &rec, false);
    if (r != QV_OK)
        return r;
    if (e->flag & QV_VIDF_PREVIEW) {
        if (rec.wnd.handle &&
            (rec.code >= 5 || rec.mode >= 32 || rec.rate == 0 || !WndValid(rec.wnd)))
            return QV_ERR_PARAM;
        // The camera opens later, with the preview's instance.
        if (!DevicesAllowed(DirectDevices(QV_VIDEO_DIRECT_PREVIEW)))
            return QV_ERR_BUSY;
        Peer* p = PeerCtlAdd(e, "", 16, HelperFlag(e, 16), rec.code, rec.mode, rec.rate, rec.wnd);
        if (!p)
            return QV_ERR_SYSTEM;
        e->code = rec.code;
        e->mode = rec.mode;
        e->rate = rec.rate;
        e->state = kOpening;
        PeerCtlDispAdd(e, p, kPendOpen);
        return static_cast<int>(DispOpen(e));
    }
    if (rec.code < 1 || rec.code > 4 || rec.mode >= 32 || rec.rate == 0)
        return QV_ERR_PARAM;
    // A codec this engine cannot code is refused at once, so that the page
    // can ask again with another (the instances would not open).
    if (!CodeUsable(rec.code))
        return QV_ERR_PARAM;
    const bool group = (e->flag & QV_VIDF_GROUP) != 0;
    if (!group && !(e->flag & QV_VIDF_SENDONLY) && !WndValid(rec.wnd))
        return QV_ERR_PARAM;
    // The instances open later (once the peer answered, or as peers join):
    // the camera is asked for now.
    if (!DevicesAllowed(DirectDevices(HelperDirect(e))))
        return QV_ERR_BUSY;
    e->code = rec.code;
    e->mode = rec.mode;
    e->rate = rec.rate;
    if (group) {
        e->state = kOpening;
        return static_cast<int>(DispOpen(e));
    }
    const uint32_t peer = m_call.RemotePeer(e);
    char name[128];
    if (!peer || !m_proc->ObjGetName(peer, name, sizeof(name)) || !name[0])
        return QV_ERR_STATE;
    int error = QV_OK;
    if (!HelperAskPeer(e, peer, rec.wnd, QV_VMSG_OPENREQ, 0, handle, &error))
        return error;
    e->state = kOpening;
    return QV_ERR_LATER;
}

// Adds the peer's view record and sends it handshake message `method`
// with the own rotation byte, under a waiter (value1 `kind`: 0 open, 1
// join) that answers the page's request; a failure takes the record away.
// The waiter, or 0 with *error set.
uint32_t CQVClassVideo::HelperAskPeer(Entry* e, uint32_t peer, const QVVideoWnd& wnd,
                                      uint32_t method, uint32_t kind, uint32_t handle, int* error)
{
    Peer* p = PeerCtlAddFor(e, peer, wnd);
    if (!p) {
        *error = QV_ERR_SYSTEM;
        return 0;
    }
    const uint8_t rot[4] = {uint8_t(HelperCameraRotate(e)), 0, 0, 0};
    return m_call.Ask(e, p, peer, method, kind, handle, rot, error);
}

// ---- opening, callee side ----

// Message 2 or 4 on the reply multicast: 0 accepted (the own rotation
// byte), else the refusal code.
int CQVClassVideo::ReplySend(QVCallObj* o, uint32_t mcast, uint32_t peer, uint32_t code)
{
    uint8_t payload[4] = {};
    if (code)
        WriteBE(payload, code);
    else
        payload[0] = uint8_t(HelperCameraRotate(E(o)));
    return m_proc->MCastSend(mcast, code ? 1 : 0, payload, 4, peer, 0);
}

// The caller's rotation byte (message 1) is kept for the page's answer.
void CQVClassVideo::CallAsked(QVCallObj* o)
{
    E(o)->rotation = m_buf[0];
}

int CQVClassVideo::OnExtReply(uint32_t privIndex, int32_t error, const void* data, uint32_t size,
                              uint32_t handle)
{
    if (!handle)
        return QV_OK;
    Entry* e = EntryOf(privIndex);
    if (!e || (e->flag & QV_VIDF_PREVIEW)) {
        m_proc->MCastFree(handle);
        return QV_OK;
    }
    return m_call.Answer(e, error, data, size, handle);
}

int CQVClassVideo::PageAnswer(QVCallObj* o, uint32_t method, int32_t error, const void* data,
                              uint32_t size, uint32_t mcast)
{
    if (method == QV_VMSG_OPENREPLY)
        return HelperOpenAnswer(E(o), error, data, size, mcast);
    if (method == QV_VMSG_JOINREPLY)
        return HelperJoinAnswer(E(o), error, data, size, mcast);
    return QV_ERR_METHOD;
}

// The peer a page's answer to event 32 or 35 goes to, by its reply
// multicast: QV_OK with the peer's handle and name, or the error.
int CQVClassVideo::HelperAnswerPeer(uint32_t mcast, uint32_t* peer, char* name, uint32_t size)
{
    uint32_t count = 1;
    if (!m_proc->MCastPeers(mcast, peer, &count) || count == 0 || !*peer)
        return QV_ERR_PARAM;
    if (!m_proc->ObjGetName(*peer, name, size) || !name[0])
        return QV_ERR_STATE;
    return QV_OK;
}

// The page refused a peer: its record goes, the refusal code is sent on
// the reply multicast, which is freed. The send's result.
int CQVClassVideo::HelperRefuse(Entry* e, uint32_t mcast, uint32_t peer, const char* name,
                                uint32_t error)
{
    return m_call.Refuse(e, PeerByName(e, name), mcast, peer, error);
}

int CQVClassVideo::HelperOpenAnswer(Entry* e, int32_t error, const void* data, uint32_t size,
                                    uint32_t mcast)
{
    if (e->flag & QV_VIDF_GROUP)
        return QV_ERR_BUSY;
    if (e->state != kOpening)
        return QV_ERR_STATE;
    uint32_t peer = 0;
    char name[128];
    const int known = HelperAnswerPeer(mcast, &peer, name, sizeof(name));
    if (known != QV_OK)
        return known;
    if (error != 0) {
        const int sent = HelperRefuse(e, mcast, peer, name, static_cast<uint32_t>(error));
        DispClose(e);
        return sent == 0 ? QV_OK : QV_ERR_SYSTEM;
    }
    if (!data)
        return QV_ERR_PARAM;
    QVVideoOpen rec{};
    const int r = ReadOpen(data, size, &rec, true);
    if (r != QV_OK)
        return r;
    if (rec.code < 1 || rec.code > 4 || rec.mode >= 32 || rec.rate == 0 || !WndValid(rec.wnd))
        return QV_ERR_PARAM;
    if (!CodeUsable(rec.code)) {
        // The call is refused with the same error, which the caller's page
        // sees as its open's answer (and can call with another codec).
        HelperRefuse(e, mcast, peer, name, QV_ERR_PARAM);
        DispClose(e);
        return QV_ERR_PARAM;
    }
    // Taking the call opens the camera: a page that may not is refused as
    // its own refusal would be, and the caller hears 13.
    if (!DevicesAllowed(DirectDevices(HelperDirect(e)))) {
        HelperRefuse(e, mcast, peer, name, QV_ERR_BUSY);
        DispClose(e);
        return QV_ERR_BUSY;
    }
    e->code = rec.code;
    e->mode = rec.mode;
    e->rate = rec.rate;
    Peer* p = PeerCtlAddFor(e, peer, rec.wnd);
    if (!p)
        return QV_ERR_SYSTEM;
    p->imgRotate = e->rotation;
    e->rotation = 0;
    if (SendOpenReply(e, p, mcast) != 0)
        m_call.RetryMark(e, p, kRetryOpen);
    return QV_OK;
}

// Sends the accepted open reply; once it went out, the multicast is freed,
// the object opens and the peer's instance follows.
int CQVClassVideo::SendOpenReply(Entry* e, Peer* p, uint32_t mcast)
{
    const int r = m_call.Accept(e, p, mcast);
    if (r == 0)
        DispOpen(e);
    return r;
}

// Once a second: accepted answers whose send failed (on the reply
// multicast the object still holds), and pause or resume messages.
void CQVClassVideo::RecordRetry(QVCallObj* o, QVCallPeer* rec)
{
    Entry* e = E(o);
    Peer* p = P(rec);
    if (p->retry & kRetryOpen) {
        const uint32_t m = m_call.ReplyMCast(e, QV_VMSG_OPENREPLY);
        if (m && SendOpenReply(e, p, m) == 0)
            p->retry &= ~kRetryOpen;
    }
    if (p->retry & (kRetryResume | kRetryPause)) {
        if (SendTransfer(e, p, (p->retry & kRetryResume) != 0))
            p->retry &= ~(kRetryResume | kRetryPause);
    }
    if (p->retry & kRetryJoin) {
        const uint32_t m = m_call.ReplyMCast(e, QV_VMSG_JOINREPLY);
        if (m && m_call.Accept(e, p, m) == 0)
            p->retry &= ~kRetryJoin;
    }
}

// ---- the caller receives the answer ----

void CQVClassVideo::RecvOpenReply(Entry* e, uint32_t secondId, uint32_t param, uint32_t len,
                                  uint32_t peer)
{
    if (e->state == kIdle || (e->flag & (QV_VIDF_GROUP | QV_VIDF_PREVIEW)))
        return;
    char name[128];
    Peer* p = nullptr;
    if (m_proc->ObjGetName(peer, name, sizeof(name)) && name[0])
        p = PeerByName(e, name);
    if (m_call.RecvAnswer(e, p, secondId, param, len, m_buf))
        p->imgRotate = m_buf[0];
}

// ---- joining ----

int CQVClassVideo::ReqJoin(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (!(e->flag & QV_VIDF_GROUP))
        return QV_ERR_BUSY;
    if (e->state != kOpening && e->state != kOpen)
        return QV_ERR_STATE;
    QVVideoMove rec{};
    const int r = ReadMove(data, size, &rec, true);
    if (r != QV_OK)
        return r;
    const uint32_t peer = m_proc->ObjGetHandle(rec.peer);
    if (!WndValid(rec.wnd) || !peer)
        return QV_ERR_PARAM;
    if (!DevicesAllowed(DirectDevices(HelperDirect(e))))
        return QV_ERR_BUSY;
    int error = QV_OK;
    const uint32_t waiter = HelperAskPeer(e, peer, rec.wnd, QV_VMSG_JOIN, 1, handle, &error);
    if (!waiter)
        return error;
    // The older form of the join, for peers that know only it.
    uint8_t old[4] = {uint8_t(e->code), uint8_t(e->mode), uint8_t(e->rate >> 8), uint8_t(e->rate)};
    SendOnePeer(e->object, QV_VMSG_JOINREQ, 0, peer, 1, old, 4, kCtlTimeout, waiter);
    return QV_ERR_LATER;
}

// Message 8, or message 3 with bit 0 of its second id clear: a peer joins.
void CQVClassVideo::RecvJoin(Entry* e, uint32_t method, uint32_t secondId, uint32_t param,
                             uint32_t len, uint32_t peer)
{
    if (len < 4 || !(e->flag & QV_VIDF_GROUP) || e->state == kIdle)
        return;
    if (method == QV_VMSG_JOINREQ && (secondId & 1))
        return;
    char name[128];
    if (!m_proc->ObjGetName(peer, name, sizeof(name)) || !name[0])
        return;
    uint32_t code = e->code, mode = e->mode, rate = e->rate;
    if (method == QV_VMSG_JOINREQ) {
        code = m_buf[0];
        mode = m_buf[1];
        rate = (uint32_t(m_buf[2]) << 8) | m_buf[3];
    }
    const uint32_t direct = HelperDirect(e);
    Peer* p = PeerCtlAdd(e, name, direct, HelperFlag(e, direct), code, mode, rate, QVVideoWnd{});
    if (!p)
        return;
    if (method == QV_VMSG_JOIN)
        p->imgRotate = m_buf[0];
    const uint32_t mcast =
        m_proc->MCastAlloc(e->object, QV_VMSG_JOINREPLY, 0, &peer, 1, 0, kCtlTimeout, param);
    bool posted = false;
    if (mcast && (m_proc->GetOption() & 0x80))
        ReplySend(e, mcast, peer, QV_ERR_BUSY);
    else if (mcast)
        posted = m_proc->ObjExtRequest(e->object, QV_VEV_JOIN, "", 0, mcast, peer, m_textMode);
    if (posted)
        return;
    if (mcast)
        m_proc->MCastFree(mcast);
    PeerCtlDelete(e, p);
}

int CQVClassVideo::HelperJoinAnswer(Entry* e, int32_t error, const void* data, uint32_t size,
                                    uint32_t mcast)
{
    if (e->state == kIdle)
        return QV_ERR_STATE;
    uint32_t peer = 0;
    char name[128];
    const int known = HelperAnswerPeer(mcast, &peer, name, sizeof(name));
    if (known != QV_OK)
        return known;
    if (error != 0)
        return HelperRefuse(e, mcast, peer, name, static_cast<uint32_t>(error)) == 0
            ? QV_OK
            : QV_ERR_SYSTEM;
    if (!data)
        return QV_ERR_PARAM;
    QVVideoMove rec{};
    const int r = ReadMove(data, size, &rec, false);
    if (r != QV_OK)
        return r;
    if (!WndValid(rec.wnd))
        return QV_ERR_PARAM;
    // Taking the peer in opens the camera: refused as the page's own
    // refusal would be, the joiner hears 13.
    if (!DevicesAllowed(DirectDevices(HelperDirect(e)))) {
        HelperRefuse(e, mcast, peer, name, QV_ERR_BUSY);
        return QV_ERR_BUSY;
    }
    Peer* p = PeerCtlAddFor(e, peer, rec.wnd);
    if (!p)
        return QV_ERR_SYSTEM;
    if (m_call.Accept(e, p, mcast) != 0)
        m_call.RetryMark(e, p, kRetryJoin);
    return QV_OK;
}

void CQVClassVideo::RecvJoinReply(Entry* e, uint32_t secondId, uint32_t param, uint32_t len,
                                  uint32_t peer)
{
    if (!(e->flag & QV_VIDF_GROUP) || e->state == kIdle)
        return;
    char name[128];
    if (!m_proc->ObjGetName(peer, name, sizeof(name)) || !name[0])
        return;
    Peer* p = PeerByName(e, name);
    int32_t result = QV_OK;
    if (!p) {
        result = QV_ERR_SYSTEM;
    } else if (secondId & 1) {
        if (len != 4)
            return;
        PeerCtlDelete(e, p);
        result = static_cast<int32_t>(ReadBE(m_buf));
    } else {
        if (len < 4)
            return;
        p->imgRotate = m_buf[0];
        PeerCtlDispAdd(e, p, kPendOpen);
    }
    qvmc::WaiterReply(m_proc, param, e->object, result, m_textMode);
}

// ---- leaving and closing ----

int CQVClassVideo::ReqLeave(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (!(e->flag & QV_VIDF_GROUP))
        return QV_ERR_BUSY;
    if (e->state != kOpen)
        return QV_ERR_STATE;
    QVVideoPeerName rec{};
    bool isText = false;
    const int r = qvmc::OpenPeerReq(m_req, data, size, &rec, &isText);
    if (r != QV_OK)
        return r;
    const uint32_t peer = m_proc->ObjGetHandle(rec.peer);
    if (!peer)
        return QV_ERR_PARAM;
    if (Peer* p = PeerByName(e, rec.peer))
        PeerCtlDelete(e, p);
    const uint8_t zero[4] = {};
    if (SendOnePeer(e->object, QV_VMSG_LEAVE, 0, peer, 0, zero, 4, kCtlTimeout, handle) != 0)
        return QV_ERR_REFUSED;
    return QV_OK;
}

void CQVClassVideo::RecvLeave(Entry* e, uint32_t len, uint32_t peer)
{
    if (len < 4 || !(e->flag & QV_VIDF_GROUP) || e->state == kIdle)
        return;
    char name[128];
    if (!m_proc->ObjGetName(peer, name, sizeof(name)) || !name[0])
        return;
    if (Peer* p = PeerByName(e, name))
        PeerCtlDelete(e, p);
    m_proc->ObjExtRequest(e->object, QV_VEV_LEFT, "", 0, 0, peer, m_textMode);
}

int CQVClassVideo::ReqClose(Entry* e, uint32_t handle)
{
    if (e->state == kIdle)
        return QV_ERR_STATE;
    const uint8_t zero[4] = {};
    if (e->flag & QV_VIDF_PREVIEW) {
        // Nothing to tell anyone.
    } else if (e->flag & QV_VIDF_GROUP) {
        // One multicast tells every viewer.
        const uint32_t most = m_bufSize / 4;
        auto* list = reinterpret_cast<uint32_t*>(m_buf);
        uint32_t count = 0;
        for (QVListLink* l = e->peers.head; l && count < most; l = l->next)
            if (FromLink(l)->peer)
                list[count++] = FromLink(l)->peer;
        if (count) {
            const uint32_t m = m_proc->MCastAlloc(e->object, QV_VMSG_LEAVE, 0, list, count, 0,
                                                  kCtlTimeout, handle);
            if (m && m_proc->MCastSend(m, 0, zero, 4, 0, 0) != 0)
                m_proc->MCastFree(m);
        }
    } else if (Peer* p = FirstPeer(e)) {
        SendOnePeer(e->object, QV_VMSG_CLOSE, 0, p->peer, 0, zero, 4, kCtlTimeout, handle);
    }
    DispClose(e);
    return QV_OK;
}

// ---- moving a window ----

int CQVClassVideo::ReqMove(Entry* e, const void* data, uint32_t size)
{
    if (e->state == kIdle)
        return QV_ERR_STATE;
    QVVideoMove rec{};
    const int r = ReadMove(data, size, &rec, true);
    if (r != QV_OK)
        return r;
    Peer* p = rec.peer[0] ? PeerByName(e, rec.peer) : FirstPeer(e);
    if (!p || !WndValid(rec.wnd))
        return QV_ERR_PARAM;
    // The reopen opens the record's camera again.
    if (!DevicesAllowed(DirectDevices(p->direct)))
        return QV_ERR_BUSY;
    p->wnd = rec.wnd;
    PeerCtlDispAdd(e, p, kPendReopen);
    return QV_OK;
}

// ---- snapshots ----

// The picture lands in a file the page named: a JPEG inside the sandbox.
int CQVClassVideo::ReqCamera(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (e->state != kOpen)
        return QV_ERR_STATE;
    QVVideoCamera rec{};
    const int r = qvmc::ReadPeerPathReq(m_req, data, size, &rec);
    if (r != QV_OK)
        return r;
    if (!qvmc::PictureFile(rec.path) || !qvSandboxPathCheck(rec.path))
        return QV_ERR_PARAM;
    Peer* p = rec.peer[0] ? PeerByName(e, rec.peer) : FirstPeer(e);
    if (!p || !p->ext)
        return QV_ERR_PARAM;
    QVExtFileCtl in{};
    in.kind = QV_VIDEO_SNAP_DRAWN;
    in.value = handle;
    memcpy(in.path, rec.path, strlen(rec.path) + 1);
    uint32_t code = QV_ERR_REFUSED, outSize = sizeof(code);
    if (m_proc->ExtCtrl(p->ext, QV_VIDEO_CTL_SNAPSHOT, &in, sizeof(in), &code, &outSize))
        return QV_ERR_LATER;
    return code ? static_cast<int>(code) : QV_ERR_REFUSED;
}

// Reads a finished file job's result from the module (control `code`):
// false when the module gives no whole record. The path is always ended.
bool CQVClassVideo::ReadFileEnd(uint32_t ext, uint32_t code, QVExtFileCtl* out)
{
    uint32_t outSize = sizeof(*out);
    const int ok = m_proc->ExtCtrl(ext, code, nullptr, 0, out, &outSize);
    out->path[sizeof(out->path) - 1] = 0;
    return ok && outSize == sizeof(*out);
}

void CQVClassVideo::HelperCameraEnd(Entry* e, uint32_t ext)
{
    QVExtFileCtl out{};
    const bool ok = ReadFileEnd(ext, QV_VIDEO_CTL_SNAPSHOT_GET, &out);
    Peer* p = PeerByExt(e, ext);
    const char* peer = p ? p->name : "";
    const int32_t error = ok && p && p->peer ? 0 : 1;
    if (m_textMode) {
        CQVEventText t;
        t.Add("Peer", peer);
        t.Add("Path", out.path);
        m_proc->ObjReply(e->object, error, t.Str(), 0, out.value, 1);
    } else {
        QVVideoCamera rec{};
        CopyText(rec.peer, sizeof(rec.peer), peer);
        memcpy(rec.path, out.path, sizeof(rec.path));
        m_proc->ObjReply(e->object, error, &rec, sizeof(rec), out.value, 0);
    }
}

// ---- recording ----

int CQVClassVideo::ReqRecord(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    return ReqRecordOf(e, data, size, handle, "HasAudio", &QVVideoRecord::hasAudio,
                       QV_SYS_DEVICE_Camera);
}

// The own camera's recording: an instance of its own (Direct 32).
uint32_t CQVClassVideo::LocalRecorderOpen(QVCallObj* o)
{
    const Entry* e = E(o);
    char opt[256];
    snprintf(opt, sizeof(opt),
             "(Option){(Direct){32}(Flag){0}(Code){%u}(Mode){%u}(Rate){%u}(CameraNo){%u}"
             "(Wnd){(PosX){0}(PosY){0}(SizeX){0}(SizeY){0}(Handle){0}}}",
             e->code, e->mode, e->rate, e->cameraNo);
    return m_proc->ExtOpen(QV_EXT_Video, "", opt, 0, IndexOf(e), QV_CLASS_Video);
}
