#include "CQVClassLive.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "CQVLiveRelay.h"
#include "CQVStrBuf.h"
#include "IQVExt.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvOML.h"

CQVClassLive::~CQVClassLive()
{
    OnClean();
}

int CQVClassLive::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                               uint32_t textMode)
{
    OnClean();
    KeepServices(sys, proc, maxObjects, textMode);
    m_relay.SetServices(proc);
    m_media.SetServices(proc, textMode);
    QVUnitPoolOptions options;
    options.reuse = QVUnitReuse::LowestIndex;
    m_buf = static_cast<uint8_t*>(qvAlloc(kBufStart));
    if (maxObjects == 0 || !m_buf || !m_entries.Init(maxObjects, options)) {
        OnClean();
        return 0;
    }
    m_bufSize = kBufStart;
    m_proc->SetTimer(QV_CLASS_Live, 1);
    return 1;
}

void CQVClassLive::OnClean()
{
    m_entries.ForEach([this](uint32_t, Entry& e) { HelperClose(&e); });
    m_entries.Clean();
    m_media.Clean();
    qvFree(m_buf);
    m_buf = nullptr;
    m_bufSize = 0;
}

int CQVClassLive::OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex)
{
    // The pool hands out a cleared entry: the defaults are Entry's own.
    Entry* e = TakeEntry(m_entries, object, privIndex);
    if (!e)
        return 0;
    e->group = assoc;
    e->flag = flag;
    // The number of near peers the object follows.
    m_proc->ObjSetFlag(object, 1, 16);
    return 1;
}

void CQVClassLive::OnDelete(uint32_t privIndex)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (!e)
        return;
    HelperClose(e);
    m_entries.ReleaseIndex(privIndex);
}

int CQVClassLive::OnMCast(uint32_t privIndex, uint32_t, const QVMCastResult*, uint32_t mcast,
                          uint32_t peer)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (e && mcast && (mcast == e->audioMCast || mcast == e->videoMCast)) {
        // The frame multicasts live until the close; a delivered frame ends
        // the wait for it.
        if (PeerCtl* rec = PeerFind(e, peer))
            WaitSet(rec, kWaitFrame, false, e);
        return 0;
    }
    // A command multicast: freed once finished. A command delivered to a
    // peer retries the commands still unsent to it.
    if (peer == 0)
        return 1;
    if (PeerCtl* rec = e ? PeerFind(e, peer) : nullptr)
        m_relay.RetryCmds(e, rec);
    return 0;
}

int CQVClassLive::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t, uint32_t, uint32_t flag,
                            uint32_t peer)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (!e || e->state < kOpening)
        return 0;
    // Any method: commands and frames come through the same call.
    uint32_t p = prio, objectId = 0, method = 0xFFFF, secondId = 0, param = 0, queue = 0;
    const int n = m_proc->PeerReceive(peer, &p, &objectId, &method, &secondId, &param, &queue,
                                      m_buf, m_bufSize, flag);
    if (n == -6) {
        BufGrow();
        return 0;
    }
    if (n <= 0)
        return 0;
    if (method == 0)
        RecvCmd(e, secondId, m_buf, static_cast<uint32_t>(n), peer);
    else if (method == 1)
        RecvData(e, secondId, m_buf, static_cast<uint32_t>(n), peer);
    return 1;
}

// Replaces the message buffer by one a step larger while it is below the
// limit; the old contents are not kept. 1 when it grew.
int CQVClassLive::BufGrow()
{
    if (m_bufSize >= kBufMax)
        return 0;
    uint8_t* bigger = static_cast<uint8_t*>(qvAlloc(m_bufSize + kBufStep));
    if (!bigger)
        return 0;
    qvFree(m_buf);
    m_buf = bigger;
    m_bufSize += kBufStep;
    return 1;
}

uint32_t CQVClassLive::OnDisp(uint32_t privIndex, uint32_t flags)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (!e)
        return 0;
    if (flags & kDispPeerWork)
        m_relay.PeerWork(e);
    if (flags & kDispOpen)
        DispOpen(e);
    if (flags & kDispAction)
        SourceAction(e);
    if (flags & kDispLoss)
        HelperLoss(e);
    if (flags & kDispStatus)
        HelperStatus(e);
    if (flags & kDispClose)
        HelperClose(e);
    return 0;
}

// The open scheduled by ReqOpen: the peer list from the group's near peers,
// then a viewer asks for the init set and a source opens its media.
void CQVClassLive::DispOpen(Entry* e)
{
    if (e->state != kOpening)
        return;
    PeerListSync(e);
    if (!e->source) {
        m_relay.HelperSendInitForce(e, 0, 0);
        return;
    }
    if (!m_media.Open(e))
        return; // stays opening, without an event
    HelperStatus(e);
}

void CQVClassLive::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (!e)
        return;
    if (type == 2) {
        if (!flag)
            m_relay.PeerGone(e, param);
        PeerListSync(e);
    } else if (type == 5) {
        // Another object (an audio object linked by name) asks our delay.
        m_proc->ObjNotify(flag, 6, 0, e->delay);
    }
}

void CQVClassLive::OnExtend(uint32_t, uint32_t sub, uint32_t type, uint32_t param,
                            uint32_t privIndex)
{
    Entry* e = m_entries.AtIndex(privIndex);
    if (!e || e->state < kOpening)
        return;
    switch (type) {
    case QV_EXT_EV_Service:
        if (!e->source)
            CachePlay(e, e->play == 1);
        break;
    case QV_EXT_EV_Data:
        if (e->source && e->play == 1)
            HelperSendFrame(e, sub, param);
        else if (e->source)
            HelperDropFrame(e, sub);
        break;
    case QV_EXT_EV_End:
        if (e->source && e->extNo == QV_EXT_Avi) {
            e->endMask |= sub & QV_EXT_SUB_Both;
            CmdBroadcast(e, kCmdMediaEnd);
        }
        break;
    // A recording or a snapshot of the module finished; which is which
    // depends on the module (CQVLiveMedia::Done).
    case QV_EXT_EV_Status1:
    case QV_EXT_EV_Status2:
        if (e->state == kRunning)
            m_media.Done(e, type);
        break;
    default:
        break;
    }
}

void CQVClassLive::OnTimer(uint32_t seconds)
{
    m_now = seconds;
    m_entries.ForEach([this](uint32_t, Entry& e) {
        if (e.state == kRunning) {
            if (!e.source && !e.initValid)
                m_relay.HelperSendInitTry(&e);
            HelperTimer(&e);
            if (e.flag & QV_LIVEF_FRMSTAT)
                HelperFrmStat(&e);
        } else if (e.state == kOpening && !e.source && !e.initValid) {
            m_relay.HelperSendInitTry(&e);
        }
    });
}

// The per-second maintenance of a running object: its clock, the relay's
// time-outs and retries, and the periodic status event.
void CQVClassLive::HelperTimer(Entry* e)
{
    e->tickCount++;
    m_relay.Timer(e);
    if (e->timerVal && e->tickCount % e->timerVal == 0)
        m_proc->ObjDisp(e->object, kDispStatus);
}

// Ends the object's broadcast and keeps what outlives a close: Delay, the
// settings, RelayBits, MaxPart, the window and the media parameters.
void CQVClassLive::HelperClose(Entry* e)
{
    if (e->state <= kAdded) {
        // The peer list follows sync changes in every state, so an object
        // that never opened may hold peer records too.
        while (PeerCtl* rec = FromPeer(e->peers.head))
            PeerCtlDelete(e, rec);
        return;
    }
    e->play = 0;
    e->action = 0;
    if (e->state == kRunning)
        CacheClean(e);
    m_media.Drop(e);
    while (PeerCtl* rec = FromPeer(e->peers.head))
        PeerCtlDelete(e, rec);
    RelayClean(e);
    m_media.Close(e);
    e->state = kAdded;
    e->frmTotal = 0;
    e->cacheSize = 0;
    e->initValid = 0;
    e->initPeer = 0;
    e->initTime = 0;
    e->cookie = 0;
    e->actionParam = 0;
    e->endMask = 0;
    e->source = 0;
    e->tickCount = 0;
    e->timerVal = 0;
    e->media = kNoMedia;
    for (uint32_t& s : e->partState)
        s = kNotHeld;
    e->partNum = 1;
    qvDebugOut("CQVClassLive::HelperClose, uPrivID=%u", IndexOf(e));
}

uint32_t CQVClassLive::NormalizeMaxPart(uint32_t maxPart)
{
    if (maxPart >= 9)
        return 8;
    if (maxPart < 2)
        return 1;
    return maxPart & ~1u;
}

QVLiveStatus CQVClassLive::StatusValues(const StatusIn& in)
{
    QVLiveStatus s{};
    const uint32_t t = in.tickCount;
    if (t) {
        s.bitRate = t < 257 ? in.bytes * 8 / t : in.bytes / (t / 8);
        s.frmRate = in.frameCount / t;
        if (2 * (in.frameCount % t) >= t)
            s.frmRate++;
    }
    s.frmPlay = in.frmPlay;
    s.frmCache = in.frmCache;
    if (in.frmPlay >= in.frmCache && (in.endMask & 3) == 3) {
        // The file has ended: all of it has been played.
        s.frmPlay = in.frmTotal;
        s.frmCache = in.frmTotal;
    }
    s.frmTotal = in.frmTotal;
    s.frmKeyCount = in.frmKeyCount;
    return s;
}

// Event 35 of a running object.
void CQVClassLive::HelperStatus(Entry* e)
{
    if (e->state != kRunning)
        return;
    // The set being played, else the current one, else slot 0.
    const CQVLiveCache& cache = e->cache;
    const CQVLiveCache::Slot* b = nullptr;
    for (uint32_t i = 0; i < CQVLiveCache::kSlots && !b; i++) {
        const CQVLiveCache::Slot& s = cache.SlotAt(i);
        if (s.cookie && s.next < s.last)
            b = &s;
    }
    const int current = cache.SlotOf(e->cookie);
    if (!b)
        b = &cache.SlotAt(current >= 0 ? static_cast<uint32_t>(current) : 0);
    const CQVLiveCache::Stats& stat = cache.Stat();
    StatusIn in{};
    in.tickCount = e->tickCount;
    in.bytes = stat.bytes;
    if (e->media == 2) {
        if (b->videoCache) {
            in.frmCache = b->videoCache;
            in.frmPlay = b->videoPlay;
            in.frameCount = stat.videoFrames;
        } else {
            in.frmCache = b->audioCache;
            in.frmPlay = b->audioPlay;
            in.frameCount = stat.audioFrames;
        }
    } else {
        in.frmCache = b->last;
        in.frmPlay = b->next > b->first ? b->next : b->first;
        in.frameCount = stat.frames;
    }
    in.endMask = e->endMask;
    in.frmTotal = e->frmTotal;
    in.frmKeyCount = stat.keyCount;
    const QVLiveStatus s = StatusValues(in);
    if (!m_textMode) {
        PostEvent(e, QV_LEV_STATUS, &s, sizeof(s));
        return;
    }
    char text[256];
    snprintf(text, sizeof(text),
             "(BitRate){%u}(FrmRate){%u}(FrmPlay){%u}(FrmCache){%u}(FrmTotal){%u}"
             "(FrmKeyCount){%u}",
             s.bitRate, s.frmRate, s.frmPlay, s.frmCache, s.frmTotal, s.frmKeyCount);
    PostEvent(e, QV_LEV_STATUS, text, 0);
}

// Event 39: one per peer this object sends parts to.
void CQVClassLive::HelperFrmStat(Entry* e)
{
    for (QVListLink* l = e->relation.head; l; l = l->next) {
        const PeerCtl* rec = FromRelation(l);
        if (!(rec->relation & kRelSend))
            continue;
        QVLiveFrmStat stat{};
        if (!m_proc->ObjGetName(rec->peer, stat.peer, sizeof(stat.peer)))
            stat.peer[0] = 0;
        stat.total = rec->total;
        stat.drop = rec->drop;
        if (!m_textMode) {
            PostEvent(e, QV_LEV_FRMSTAT, &stat, sizeof(stat));
            continue;
        }
        CQVStrBuf name(stat.peer);
        if (!qvOMLEncode(name))
            continue;
        char text[512];
        snprintf(text, sizeof(text), "(Peer){%s}(Total){%u}(Drop){%u}", name.Str(), stat.total,
                 stat.drop);
        PostEvent(e, QV_LEV_FRMSTAT, text, 0);
    }
}

// An event to the host (size 0: a text); its answer is ignored.
void CQVClassLive::PostEvent(Entry* e, uint32_t code, const void* data, uint32_t size)
{
    m_proc->ObjExtRequest(e->object, code, data, size, 0, 0, size == 0 ? 1 : 0);
}

// ---- the parts' view of the class ----

// A viewer's accepted init set opens its media (or, in the relay's tests,
// the stand-in does).
int CQVClassLive::MediaOpen(Entry* e)
{
    if (m_openStandIn)
        return m_openStandIn(m_openContext, IndexOf(e));
    return m_media.Open(e);
}

// A running viewer's media close before it takes another init set: the
// frame cache, the instance and the frame multicasts go, and the object
// opens again.
void CQVClassLive::MediaClose(Entry* e)
{
    CacheClean(e);
    m_media.Close(e);
    e->endMask = 0;
    e->state = kOpening;
}

// The video instance is asked for a key frame: 1 when it took the request.
int CQVClassLive::KeyFrameAsk(Entry* e)
{
    return m_proc->ExtCtrl(e->extHandle, QV_VIDEO_CTL_KEY_FRAME, nullptr, 0, nullptr, nullptr);
}

// The message buffer for a large video size mode: replaced (its contents
// are not kept) when smaller than `size`.
void CQVClassLive::BufReserve(uint32_t size)
{
    if (m_bufSize >= size)
        return;
    uint8_t* bigger = static_cast<uint8_t*>(qvAlloc(size));
    if (!bigger)
        return;
    qvFree(m_buf);
    m_buf = bigger;
    m_bufSize = size;
}

void CQVClassLive::ForceRunning(uint32_t index, uint32_t audioMCast, uint32_t videoMCast)
{
    Entry* e = m_entries.AtIndex(index);
    if (!e)
        return;
    e->state = kRunning;
    e->audioMCast = audioMCast;
    e->videoMCast = videoMCast;
    if (e->source)
        for (uint32_t& s : e->partState)
            s = 0;
}
