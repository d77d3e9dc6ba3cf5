// The Video class: entries, the IQVClass callbacks, notifications, the class
// timer, the open and close work (OnDisp) and the view records.
#include "CQVClassVideo.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvMediaClassUtil.h"

using qvmc::Outer;

CQVClassVideo::~CQVClassVideo()
{
    OnClean();
}

CQVClassVideo::Entry* CQVClassVideo::FromRetry(QVListLink* l)
{
    return Outer<Entry>(l, offsetof(Entry, linkRetry));
}
CQVClassVideo::Peer* CQVClassVideo::FromLink(QVListLink* l)
{
    return Outer<Peer>(l, offsetof(Peer, link));
}
CQVClassVideo::Peer* CQVClassVideo::FromPending(QVListLink* l)
{
    return Outer<Peer>(l, offsetof(Peer, linkPending));
}
CQVClassVideo::Peer* CQVClassVideo::FromRetryPeer(QVListLink* l)
{
    return Outer<Peer>(l, offsetof(Peer, linkRetry));
}

CQVClassVideo::Entry* CQVClassVideo::EntryOf(uint32_t index)
{
    Entry* e = m_entries.AtIndex(index);
    return e && e->state != kUnused ? e : nullptr;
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
    proc->SetTimer(QV_CLASS_Video, 1);
    return 1;
}

void CQVClassVideo::OnClean()
{
    m_entries.ForEach([this](uint32_t, Entry& e) {
        DispClose(&e);
        FreePeers(&e);
    });
    m_entries.Clean();
    m_retry = CQVList{};
    m_backlog.Clear();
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
    FreePeers(e);
    m_entries.ReleaseIndex(privIndex);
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
    uint32_t object = e->object, method = 0xFFFF, secondId = 0, param = 0;
    const int len = m_proc->PeerReceive(peer, &prio, &object, &method, &secondId, &param, nullptr,
                                        m_buf, m_bufSize, flag);
    if (len == -6) // did not fit and is lost: the next one of that size fits
        GrowBuffer(m_bufSize + kBufStep);
    if (len <= 0)
        return 0;
    const auto n = static_cast<uint32_t>(len);
    switch (method) {
    case QV_VMSG_OPENREQ:
        RecvOpenRequest(e, param, n, peer);
        break;
    case QV_VMSG_OPENREPLY:
        RecvOpenReply(e, secondId, param, n, peer);
        break;
    case QV_VMSG_JOINREQ:
    case QV_VMSG_JOIN:
        RecvJoin(e, method, secondId, param, n, peer);
        break;
    case QV_VMSG_JOINREPLY:
        RecvJoinReply(e, secondId, param, n, peer);
        break;
    case QV_VMSG_LEAVE:
        RecvLeave(e, n, peer);
        break;
    case QV_VMSG_CLOSE:
        RecvClose(e, n, peer);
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
        HelperRecordEnd(e, instHandle);
        break;
    default:
        break;
    }
}

void CQVClassVideo::OnTimer(uint32_t seconds)
{
    m_now = seconds;
    for (QVListLink* l = m_retry.head; l;) {
        Entry* e = FromRetry(l);
        l = l->next;
        RetryRun(e);
    }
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
        p->syncTime = m_now;
        p->cacheSeq = 0;
    }
    HelperBufForMode(e);
    return QV_OK;
}

uint32_t CQVClassVideo::DispClose(Entry* e)
{
    if (e->state != kOpening && e->state != kOpen)
        return 0;
    FreePeers(e);
    if (e->stream)
        m_proc->MCastFree(e->stream);
    e->stream = 0;
    FreeReplyMCasts(e);
    BacklogClose(e);
    FreePools(e);
    if (e->localExt)
        m_proc->ExtClose(e->localExt, 0);
    e->localExt = 0;
    if (e->linkRetry.list)
        qvListRemove(&m_retry, &e->linkRetry);
    e->closing = 0;
    e->state = kIdle;
    return 0;
}

uint32_t CQVClassVideo::DispPeerCtl(Entry* e)
{
    while (QVListLink* l = qvListPopFront(&e->pending)) {
        Peer* p = FromPending(l);
        const uint32_t mask = p->pending;
        p->pending = 0;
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

// The object's remote peer: its group object when that is a peer, else the
// first member of its group.
uint32_t CQVClassVideo::HelperGetPeer(Entry* e)
{
    uint32_t cls = 0, assoc = 0;
    if (!m_proc->ObjGetInfo(e->object, nullptr, &assoc, nullptr, nullptr) || !assoc)
        return 0;
    if (!m_proc->ObjGetInfo(assoc, &cls, nullptr, nullptr, nullptr))
        return 0;
    if (cls == QV_CLASS_Peer)
        return assoc;
    if (cls != QV_CLASS_Group)
        return 0;
    uint32_t peer = 0, count = 1;
    if (!m_proc->GroupMemberList(assoc, &peer, &count) || count == 0)
        return 0;
    return peer;
}

uint32_t CQVClassVideo::HelperDirect(const Entry* e) const
{
    if (e->flag & QV_VIDF_SENDONLY)
        return 1;
    return (e->flag & QV_VIDF_RECVONLY) ? 2 : 3;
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
        qvListAppend(&e->peers, &p->link);
    }
    p->peer = peer;
    p->direct = direct;
    p->flag = flag;
    p->code = code;
    p->mode = mode;
    p->rate = rate;
    p->wnd = wnd;
    p->total = p->drop = 0;
    p->syncTime = m_now;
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

void CQVClassVideo::PeerCtlDelete(Entry* e, Peer* p)
{
    if (e->stream && p->peer)
        m_proc->PeerSendDrop(p->peer, 2, e->stream);
    if (p->ext)
        m_proc->ExtClose(p->ext, 0);
    PeerCtlQueDrop(e, p);
    if (p->linkPending.list)
        qvListRemove(&e->pending, &p->linkPending);
    if (p->linkRetry.list)
        qvListRemove(&e->retry, &p->linkRetry);
    qvListRemove(&e->peers, &p->link);
    delete p;
    if (!e->retry.head && e->linkRetry.list)
        qvListRemove(&m_retry, &e->linkRetry);
}

void CQVClassVideo::FreePeers(Entry* e)
{
    while (Peer* p = FirstPeer(e))
        PeerCtlDelete(e, p);
}

void CQVClassVideo::PeerCtlDispAdd(Entry* e, Peer* p, uint32_t mask)
{
    const uint32_t old = p->pending;
    p->pending |= mask;
    if (p->pending == old)
        return;
    if (!p->linkPending.list)
        qvListAppend(&e->pending, &p->linkPending);
    m_proc->ObjDisp(e->object, 4);
}

void CQVClassVideo::PeerRetryAdd(Entry* e, Peer* p, uint32_t mask)
{
    p->retry |= mask;
    if (!p->linkRetry.list)
        qvListAppend(&e->retry, &p->linkRetry);
    if (!e->linkRetry.list)
        qvListAppend(&m_retry, &e->linkRetry);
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
    QVRecWait* w = p->name[0] ? m_backlog.Find(e->object, p->name) : nullptr;
    if (!w)
        return;
    uint32_t code = QV_ERR_REFUSED;
    if (!RecordStart(e, p->ext, w->handle, w->hasOther, w->path, &code))
        HelperRecordReply(e, code, w->peer, w->path, w->handle);
    m_backlog.Free(w);
}

// ---- record backlog ----

// A closing object answers its waiting record requests (wrong state), so
// the page is not left waiting.
void CQVClassVideo::BacklogClose(Entry* e)
{
    while (QVRecWait* w = m_backlog.FindObject(e->object)) {
        HelperRecordReply(e, QV_ERR_STATE, w->peer, w->path, w->handle);
        m_backlog.Free(w);
    }
}

CQVClassVideo::Peer* CQVClassVideo::PeerByHandle(Entry* e, uint32_t peer)
{
    if (!peer)
        return nullptr;
    for (QVListLink* l = e->peers.head; l; l = l->next)
        if (FromLink(l)->peer == peer)
            return FromLink(l);
    return nullptr;
}

CQVClassVideo::Peer* CQVClassVideo::PeerByName(Entry* e, const char* name)
{
    for (QVListLink* l = e->peers.head; l; l = l->next)
        if (strcmp(FromLink(l)->name, name) == 0)
            return FromLink(l);
    return nullptr;
}

CQVClassVideo::Peer* CQVClassVideo::PeerByExt(Entry* e, uint32_t ext)
{
    if (!ext)
        return nullptr;
    for (QVListLink* l = e->peers.head; l; l = l->next)
        if (FromLink(l)->ext == ext)
            return FromLink(l);
    return nullptr;
}

CQVClassVideo::Peer* CQVClassVideo::FirstPeer(Entry* e)
{
    return FromLink(e->peers.head);
}

// The multicasts of answers still pending (methods 2 and 4).
void CQVClassVideo::FreeReplyMCasts(Entry* e)
{
    uint32_t mcast = 0;
    m_proc->ObjGetInfo(e->object, nullptr, nullptr, nullptr, &mcast);
    for (uint32_t guard = 0; mcast && guard < 0x10000; guard++) {
        const uint32_t next = m_proc->MCastNext(mcast, 0);
        uint32_t method = 0;
        if (m_proc->MCastInfo(mcast, nullptr, &method, nullptr, nullptr, nullptr) &&
            (method == QV_VMSG_OPENREPLY || method == QV_VMSG_JOINREPLY))
            m_proc->MCastFree(mcast);
        mcast = next;
    }
}

uint32_t CQVClassVideo::FindReplyMCast(Entry* e, uint32_t method)
{
    uint32_t mcast = 0;
    m_proc->ObjGetInfo(e->object, nullptr, nullptr, nullptr, &mcast);
    for (uint32_t guard = 0; mcast && guard < 0x10000; guard++) {
        uint32_t m = 0;
        if (m_proc->MCastInfo(mcast, nullptr, &m, nullptr, nullptr, nullptr) && m == method)
            return mcast;
        mcast = m_proc->MCastNext(mcast, 0);
    }
    return 0;
}

uint32_t CQVClassVideo::TempOpen(const char* name)
{
    return m_proc->ExtOpen(QV_EXT_Video, name,
                           "(Option){(Direct){0}(Flag){0}(Code){0}(Mode){0}(Rate){0}}", 0, 0,
                           QV_CLASS_Video);
}

// ---- inspection ----

const CQVClassVideo::Peer* CQVClassVideo::PeerAt(uint32_t index, const char* name)
{
    Entry* e = EntryOf(index);
    return e ? PeerByName(e, name) : nullptr;
}

uint32_t CQVClassVideo::QueueCount(uint32_t index, const char* name)
{
    const Peer* p = PeerAt(index, name);
    return p ? qvListCount(&p->queue) : 0;
}

uint32_t CQVClassVideo::PeerCount(uint32_t index)
{
    Entry* e = EntryOf(index);
    return e ? qvListCount(&e->peers) : 0;
}
