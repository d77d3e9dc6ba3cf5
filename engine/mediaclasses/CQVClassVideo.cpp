// The Video class: entries, the IQVClass callbacks, notifications, the class
// timer, the open and close work (OnDisp) and the view records.
#include "CQVClassVideo.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "IQVSys.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvMediaClassUtil.h"

using qvmc::Outer;

CQVClassVideo::~CQVClassVideo()
{
    OnClean();
}

// ---- life cycle ----

int CQVClassVideo::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                                uint32_t textMode)
{
    if (!InitEntries(sys, proc, maxObjects, textMode, m_entries, [this] {
            m_buf = static_cast<uint8_t*>(qvAlloc(kBufStep));
            m_bufSize = m_buf ? kBufStep : 0;
            return m_buf != nullptr;
        }))
        return 0;
    m_call.SetServices(proc, m_textMode);
    proc->SetTimer(QV_CLASS_Video, 1);
    return 1;
}

void CQVClassVideo::OnClean()
{
    CleanEntries([this](Entry* e) { DispClose(e); });
    qvFree(m_buf);
    m_buf = nullptr;
    m_bufSize = 0;
}

int CQVClassVideo::OnAdd(uint32_t object, uint32_t, uint32_t flag, uint32_t* privIndex)
{
    Entry* e = m_buf ? TakeEntry(m_entries, object, privIndex) : nullptr;
    if (!e)
        return 0;
    e->state = kIdle;
    e->flag = flag;
    return 1;
}

void CQVClassVideo::OnDelete(uint32_t privIndex)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    DispClose(e);
    DeleteEntry(e, privIndex);
}

int CQVClassVideo::OnMCast(uint32_t privIndex, uint32_t, const QVMCastResult*, uint32_t mcast,
                           uint32_t peer)
{
    Entry* e = EntryOf(privIndex);
    if (e && mcast == e->stream)
        return 0;
    return peer == 0 ? 1 : 0;
}

// Grows the message buffer to `size` (at most 1 MB, never shrinking); the
// old buffer stays when the larger one cannot be had.
bool CQVClassVideo::GrowBuffer(uint32_t size)
{
    if (size > kBufMax || size <= m_bufSize)
        return false;
    auto* bigger = static_cast<uint8_t*>(qvAlloc(size));
    if (!bigger)
        return false;
    qvFree(m_buf);
    m_buf = bigger;
    m_bufSize = size;
    return true;
}

int CQVClassVideo::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t, uint32_t, uint32_t flag,
                             uint32_t peer)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return 0;
    Msg m;
    const int len = ReadMessage(e, prio, flag, peer, m_buf, m_bufSize, &m);
    if (len == -6) // did not fit and is lost: the next one of that size fits
        GrowBuffer(m_bufSize + kBufStep);
    if (len <= 0)
        return 0;
    const auto n = static_cast<uint32_t>(len);
    switch (m.method) {
    case QV_VMSG_OPENREQ:
        if (!(e->flag & (QV_VIDF_GROUP | QV_VIDF_PREVIEW)) && n >= 4)
            m_call.RecvAsk(e, QV_VMSG_OPENREPLY, QV_VEV_OPEN, m.param, peer);
        break;
    case QV_VMSG_OPENREPLY:
        RecvOpenReply(e, m.secondId, m.param, n, peer);
        break;
    case QV_VMSG_JOINREQ:
    case QV_VMSG_JOIN:
        RecvJoin(e, m.method, m.secondId, m.param, n, peer);
        break;
    case QV_VMSG_JOINREPLY:
        RecvJoinReply(e, m.secondId, m.param, n, peer);
        break;
    case QV_VMSG_LEAVE:
        RecvLeave(e, n, peer);
        break;
    case QV_VMSG_CLOSE:
        if (n >= 4 && e->state != kIdle && !(e->flag & (QV_VIDF_GROUP | QV_VIDF_PREVIEW)))
            m_call.RecvClose(e, QV_VEV_CLOSED, peer);
        break;
    case QV_VMSG_FRAME:
        RecvVideo(e, n, peer);
        break;
    case QV_VMSG_TRANSFER:
        RecvTransfer(e, n, peer);
        break;
    default:
        break;
    }
    return 1;
}

uint32_t CQVClassVideo::OnDisp(uint32_t privIndex, uint32_t flags)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return 0;
    if (flags & 1)
        DispOpen(e);
    if (flags & 2)
        DispClose(e);
    if (flags & 4)
        DispPeerCtl(e);
    return 0;
}

void CQVClassVideo::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    if (privIndex >= m_maxObjects)
        return;
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    switch (type) {
    case QV_NOTIFY_SYNC: {
        char name[128];
        if (flag && m_proc->ObjGetName(param, name, sizeof(name)) && name[0])
            if (Peer* p = PeerByName(e, name))
                p->peer = param;
        break;
    }
    case QV_NOTIFY_WAITER:
        // An open request's expiry closes the object; a join's leaves it.
        if (param == 0)
            DispClose(e);
        m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, nullptr, 0, flag, m_textMode);
        break;
    case QV_VNOTIFY_LINK:
        m_proc->ObjNotify(flag, QV_VNOTIFY_DELAY, 0, e->delay);
        break;
    default:
        break;
    }
}

void CQVClassVideo::OnExtend(uint32_t instHandle, uint32_t, uint32_t type, uint32_t param,
                             uint32_t privIndex)
{
    Entry* e = EntryOf(privIndex);
    if (!e || e->state != kOpen)
        return;
    switch (type) {
    case QV_EXT_EV_Data:
        PeerCtlFrmSend(e, instHandle, param);
        break;
    case QV_EXT_EV_Service:
        if (Peer* p = PeerByExt(e, instHandle))
            PeerCtlQuePlay(e, p);
        break;
    case QV_EXT_EV_Status1:
        HelperCameraEnd(e, instHandle);
        break;
    case QV_EXT_EV_Status2:
        m_call.RecordEnd(e, instHandle);
        break;
    default:
        break;
    }
}

void CQVClassVideo::OnTimer(uint32_t seconds)
{
    m_call.Timer(seconds);
    m_entries.ForEach([this](uint32_t, Entry& e) {
        if (e.state == kOpen && (e.flag & QV_VIDF_STAT))
            HelperFrmStat(&e);
    });
}

// ---- open and close ----

uint32_t CQVClassVideo::DispOpen(Entry* e)
{
    if (e->state != kOpening)
        return QV_ERR_STATE;
    if (e->flag & QV_VIDF_PREVIEW) {
        e->state = kOpen;
    } else if (const uint32_t m =
                   m_proc->MCastAlloc(e->object, QV_VMSG_FRAME, 2, nullptr, 0, 0, 0xFFFFFFFF, 0)) {
        e->stream = m;
        e->state = kOpen;
    }
    if (e->state != kOpen) {
        qvLog(0, "Video: Disp open: Initialize video input failed!");
        return QV_ERR_REFUSED;
    }
    for (QVListLink* l = e->peers.head; l; l = l->next) {
        Peer* p = FromLink(l);
        p->total = p->drop = 0;
        p->frame = (p->frame & ~(kFrmWaitKey | kFrmKeyAsked)) | kFrmFirstKey;
        p->syncTime = m_call.Now();
        p->cacheSeq = 0;
    }
    HelperBufForMode(e);
    return QV_OK;
}

uint32_t CQVClassVideo::DispClose(Entry* e)
{
    if (e->state != kOpening && e->state != kOpen)
        return 0;
    // View records (whose sends still queued on the stream go with them),
    // the multicasts of pending answers, the backlog, the local recording
    // and the retries.
    m_call.Close(e, QV_VMSG_OPENREPLY, QV_VMSG_JOINREPLY);
    if (e->stream)
        m_proc->MCastFree(e->stream);
    e->stream = 0;
    FreePools(e);
    return 0;
}

uint32_t CQVClassVideo::DispPeerCtl(Entry* e)
{
    uint32_t mask = 0;
    while (Peer* p = P(CQVCallSession::NextPending(e, &mask))) {
        if (mask & kPendReopen) {
            if (p->ext)
                m_proc->ExtClose(p->ext, 0);
            p->ext = 0;
            PeerCtlExtOpen(e, p);
        } else if (mask & kPendOpen) {
            PeerCtlExtOpen(e, p);
        }
    }
    return 0;
}

uint32_t CQVClassVideo::HelperDirect(const Entry* e) const
{
    if (e->flag & QV_VIDF_SENDONLY)
        return 1;
    return (e->flag & QV_VIDF_RECVONLY) ? 2 : 3;
}

uint32_t CQVClassVideo::DirectDevices(uint32_t direct)
{
    return (direct & QV_VIDEO_DIRECT_CAMERA) ? uint32_t(QV_SYS_DEVICE_Camera) : 0u;
}

uint32_t CQVClassVideo::HelperFlag(const Entry* e, uint32_t direct) const
{
    const uint32_t flag = ((e->flag >> 5) << 1) & 0x1F;
    return (direct == 2 || direct == 3) ? flag + 1 : flag;
}

// The camera's orientation, sent in every handshake message so the peer
// turns the picture upright.
uint32_t CQVClassVideo::HelperCameraRotate(Entry* e)
{
    const uint32_t ext = TempOpen("Ctrl");
    if (!ext)
        return 0;
    uint32_t in = e->cameraNo, out = 0, outSize = sizeof(out);
    const int ok = m_proc->ExtCtrl(ext, QV_VIDEO_CTL_IMG_ROTATE, &in, sizeof(in), &out, &outSize);
    m_proc->ExtClose(ext, 0);
    return ok && outSize == sizeof(out) ? (out & 0xFF) : 0;
}

// Size modes above 1920 x 1080 code frames the 256 KB buffer may not hold.
void CQVClassVideo::HelperBufForMode(Entry* e)
{
    if (e->mode == 0)
        return;
    const uint32_t ext = TempOpen("Control");
    if (!ext)
        return;
    uint32_t in = e->mode, out[2] = {}, outSize = sizeof(out);
    const int ok = m_proc->ExtCtrl(ext, QV_VIDEO_CTL_MODE_SIZE, &in, sizeof(in), out, &outSize);
    m_proc->ExtClose(ext, 0);
    if (ok && outSize == sizeof(out) && out[0] > 1920 && out[1] > 1080 && m_bufSize < kBufLarge)
        GrowBuffer(kBufLarge);
}

// H.264 and HEVC need the FFmpeg libraries, which an engine may lack: its
// video module then opens no instance for them. Whether this engine codes
// and decodes `code`, asked of the video module (QV_VIDEO_CTL_CODEC_USABLE); JPEG and
// VP8 are always there, and a module that cannot be asked is not doubted.
bool CQVClassVideo::CodeUsable(uint32_t code)
{
    if (!qvVideoCodecNeedsFFmpeg(code))
        return true;
    const uint32_t ext = TempOpen("Control");
    if (!ext)
        return true;
    uint32_t in = code;
    const int ok =
        m_proc->ExtCtrl(ext, QV_VIDEO_CTL_CODEC_USABLE, &in, sizeof(in), nullptr, nullptr);
    m_proc->ExtClose(ext, 0);
    if (!ok)
        qvLog(1, "Video: codec not usable on this engine, uCode=%u", code);
    return ok != 0;
}

// ---- view records ----

CQVClassVideo::Peer* CQVClassVideo::PeerCtlAdd(Entry* e, const char* name, uint32_t direct,
                                               uint32_t flag, uint32_t code, uint32_t mode,
                                               uint32_t rate, const QVVideoWnd& wnd)
{
    uint32_t peer = 0;
    if (!(direct & 16)) {
        peer = m_proc->ObjGetHandle(name);
        if (!peer) {
            qvLog(1, "Video: PeerCtlAdd, peer not exist, szPeer='%s'", name);
            qvDebugOut("CQVClassVideo::PeerCtlAdd, peer not exist, szPeer='%s'", name);
            return nullptr;
        }
    }
    const size_t n = strlen(name);
    if (n >= sizeof(Peer::name))
        return nullptr;
    Peer* p = n ? PeerByName(e, name) : nullptr;
    if (p) {
        p->keep = (p->ext && p->direct == direct && p->flag == flag && p->mode == mode &&
                   p->code == code && p->rate == rate && p->wnd.handle == wnd.handle)
            ? 1
            : 0;
    } else {
        p = new (std::nothrow) Peer();
        if (!p)
            return nullptr;
        memcpy(p->name, name, n + 1);
        CQVCallSession::Append(e, p);
    }
    p->peer = peer;
    p->direct = direct;
    p->flag = flag;
    p->code = code;
    p->mode = mode;
    p->rate = rate;
    p->wnd = wnd;
    p->total = p->drop = 0;
    p->syncTime = m_call.Now();
    p->cacheSeq = 0;
    return p;
}

// A record of a remote peer with the object's settings.
CQVClassVideo::Peer* CQVClassVideo::PeerCtlAddFor(Entry* e, uint32_t peer, const QVVideoWnd& wnd)
{
    char name[128];
    if (!peer || !m_proc->ObjGetName(peer, name, sizeof(name)) || !name[0])
        return nullptr;
    const uint32_t direct = HelperDirect(e);
    return PeerCtlAdd(e, name, direct, HelperFlag(e, direct), e->code, e->mode, e->rate, wnd);
}

// The call session took the record off its lists and closed its
// instance; the frames still queued for its peer on the stream go too.
void CQVClassVideo::RecordFree(QVCallObj* o, QVCallPeer* p)
{
    Entry* e = E(o);
    if (e->stream && p->peer)
        m_proc->PeerSendDrop(p->peer, 2, e->stream);
    PeerCtlQueDrop(e, P(p));
    delete P(p);
}

void CQVClassVideo::PeerOption(const Entry& e, const Peer& p, char* out, size_t size)
{
    snprintf(out, size,
             "(Option){(Direct){%u}(Flag){%u}(Code){%u}(Mode){%u}(Rate){%u}(ImgRotate){%u}"
             "(CameraNo){%u}(Wnd){(PosX){%u}(PosY){%u}(SizeX){%u}(SizeY){%u}(Handle){%u}}}",
             p.direct, p.flag, p.code, p.mode, p.rate, p.imgRotate, e.cameraNo, p.wnd.posX,
             p.wnd.posY, p.wnd.sizeX, p.wnd.sizeY, p.wnd.handle);
}

// Opens the record's instance unless PeerCtlAdd found its options
// unchanged (the keep switch).
void CQVClassVideo::PeerCtlExtOpen(Entry* e, Peer* p)
{
    if (e->state != kOpening && e->state != kOpen)
        return;
    if (p->ext && !p->keep) {
        m_proc->ExtClose(p->ext, 0);
        p->ext = 0;
    }
    p->keep = 0;
    if (p->ext)
        return;
    char opt[256];
    PeerOption(*e, *p, opt, sizeof(opt));
    p->ext = m_proc->ExtOpen(QV_EXT_Video, "", opt, 0, IndexOf(e), QV_CLASS_Video);
    qvDebugOut("CQVClassVideo::PeerCtlExtOpen, szOpt=%s, uHandle=%u", opt, p->ext);
    if (!p->ext)
        return;
    p->frame |= kFrmFirstKey;
    // A recording of this peer asked for before its instance opened.
    m_call.RecordWaiting(e, p);
}

uint32_t CQVClassVideo::TempOpen(const char* name)
{
    return m_proc->ExtOpen(QV_EXT_Video, name,
                           "(Option){(Direct){0}(Flag){0}(Code){0}(Mode){0}(Rate){0}}", 0, 0,
                           QV_CLASS_Video);
}
