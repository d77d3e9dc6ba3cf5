// The page's requests of Live objects: settings, open, close, control,
// status, recording, snapshot and the relay list.
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "CQVClassLive.h"
#include "CQVLiveMedia.h"
#include "CQVSandbox.h"
#include "CQVStrBuf.h"
#include "IQVSys.h"
#include "qvDebug.h"
#include "qvFile.h"
#include "qvMediaClassUtil.h"
#include "qvOML.h"
#include "qvUtil.h"

using qvmc::Terminated;

namespace {

// The capture device a Live object of `media` (0 audio, 1 video, 2 a
// media file) opens: a source's microphone or camera; a viewer only plays.
uint32_t OpenDevices(uint32_t source, uint32_t media)
{
    if (!source)
        return 0;
    // A media file needs no capture device, so media 2 gives 0 just as a viewer does.
    return media == 0 ? uint32_t(QV_SYS_DEVICE_Microphone)
                      : (media == 1 ? uint32_t(QV_SYS_DEVICE_Camera) : 0u);
}

// A text key of at most `most` characters copied into a field of most + 1;
// raw: the element as written (an OML text of its own).
int CopyKey(CQVReqText& req, const char* key, char* field, size_t most, bool raw = false)
{
    const char* v = raw ? req.GetRaw(key) : req.Get(key);
    // A missing key and a text that is too long both fail; nothing is cut. With most = 255 the
    // longest text fills a 256-byte field together with its terminator.
    if (!v || strlen(v) > most)
        return 0;
    memcpy(field, v, strlen(v) + 1);
    return 1;
}

} // namespace

// Picks the handler by method. Only record, camera and relay get the handle, since they may answer
// through it and not by their return code.
int CQVClassLive::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                            uint32_t handle)
{
    Entry* e = m_entries.AtIndex(privIndex);
    // This must come before the switch: the handlers use e without testing it for null.
    if (const int error = RequestError(privIndex, e))
        return error;
    switch (method) {
    case QV_LREQ_PARAM:
        return ReqSetParam(e, data, size);
    case QV_LREQ_OPEN:
        return ReqOpen(e, data, size);
    case QV_LREQ_CLOSE:
        return ReqClose(e);
    case QV_LREQ_CTRL:
        return ReqCtrl(e, data, size);
    case QV_LREQ_STATUS:
        return ReqStatus(e);
    case QV_LREQ_RECORD:
        return ReqRecord(e, data, size, handle);
    case QV_LREQ_CAMERA:
        return ReqCamera(e, data, size, handle);
    case QV_LREQ_RELAY:
        return ReqRelay(e, data, size, handle);
    default:
        return QV_ERR_METHOD;
    }
}

// Changes one setting, chosen by item. The value is a text in both request forms and becomes a
// number below, so the range checks are shared. There is no state check: a setting is taken before
// an open as well as after it.
int CQVClassLive::ReqSetParam(Entry* e, const void* data, uint32_t size)
{
    QVLiveParam rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (isText) {
        if (!m_req.GetUInt("Item", &rec.item) || !CopyKey(m_req, "Value", rec.value, 255))
            return QV_ERR_PARAM;
    } else if (!Terminated(rec.value, sizeof(rec.value))) {
        return QV_ERR_PARAM;
    }
    uint32_t v = 0;
    if (!qvTextToU32(rec.value, &v))
        return QV_ERR_PARAM;
    switch (rec.item) {
    case 0:
        // A stream is sent as eight parts, so 2 streams give 16 bits. LoadFree subtracts the part
        // bits granted to peers from this: with 5 granted, 11 are left to offer.
        e->relayBits = v * 8; // whole streams to part bits
        return QV_OK;
    case 1:
        // Kept within 16 to 256: 5 becomes 16 and 1000 becomes 256. PeerListSync reads this flag
        // as its limit of near peers, and its array there holds 256.
        m_proc->ObjSetFlag(e->object, 1, v < 16 ? 16 : v > 256 ? 256 : v);
        return QV_OK;
    case 2:
        e->cameraNo = v;
        return QV_OK;
    case 3:
        // Only 0, 90, 180 and 270 pass; they are stored as quarter turns, so 270 becomes 3.
        if (v % 90 || v > 270)
            return QV_ERR_PARAM;
        e->outRotate = v / 90;
        return QV_OK;
    case 4:
        if (v >= 3)
            return QV_ERR_PARAM;
        e->outMirror = v;
        return QV_OK;
    case 5:
    case 6:
        if (v >= 65536)
            return QV_ERR_PARAM;
        (rec.item == 5 ? e->micNo : e->speakerNo) = v;
        return QV_OK;
    default:
        return QV_ERR_PARAM;
    }
}

// Takes the open's parameters and leaves the opening of the media to kDispOpen. The state changes
// only after the last check, so a refused open stays in kAdded and may be tried again; the next
// try writes the entry's fields anew.
int CQVClassLive::ReqOpen(Entry* e, const void* data, uint32_t size)
{
    if (e->state != kAdded)
        return QV_ERR_SEND;
    QVLiveOpen rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (isText) {
        // In the text form every one of these keys must be present; there are no defaults.
        if (!m_req.GetUInt("Source", &rec.source) || !m_req.GetUInt("Media", &rec.media) ||
            !m_req.GetUInt("Delay", &rec.delay) || !m_req.GetUInt("CacheSize", &rec.cacheSize) ||
            !m_req.GetUInt("MaxPart", &rec.maxPart) || !m_req.GetUInt("TimerVal", &rec.timerVal) ||
            !CopyKey(m_req, "Param", rec.param, 255, true))
            return QV_ERR_PARAM;
        // These four keep only their low 16 bits: a Source of 65536 becomes 0, which is a viewer.
        rec.source &= 0xFFFF;
        rec.media &= 0xFFFF;
        rec.delay &= 0xFFFF;
        rec.maxPart &= 0xFFFF;
    } else if (!Terminated(rec.param, sizeof(rec.param))) {
        return QV_ERR_PARAM;
    }
    if (rec.source && (m_proc->GetOption() & 0x80))
        return QV_ERR_BUSY; // this node may not be a source
    // Source and media go into the entry first because OpenParam reads them there to choose its
    // checks.
    e->source = rec.source;
    e->maxPart = NormalizeMaxPart(rec.maxPart);
    e->media = rec.media;
    e->frmTotal = 0;
    // A viewer takes Delay and CacheSize from the init set.
    e->delay = rec.source ? rec.delay : 0;
    e->cacheSize = rec.source ? rec.cacheSize : 0;
    if (!OpenParam(e, rec.param))
        return QV_ERR_PARAM;
    // The media open later (OnDisp): a source's device is asked for now.
    if (!DevicesAllowed(OpenDevices(e->source, e->media)))
        return QV_ERR_BUSY;
    // Clears what an earlier open left. A source sends nothing until action 1 reaches
    // SourceAction.
    e->play = 0;
    e->action = 0;
    e->actionParam = 0;
    e->timerVal = rec.timerVal;
    e->tickCount = 0;
    // From here a second open is refused, while control, record and relay requests are accepted.
    e->state = kOpening;
    m_proc->ObjDisp(e->object, kDispOpen);
    return QV_OK;
}

// The open's own parameters, by side and media. 1, or 0 when refused.
int CQVClassLive::OpenParam(Entry* e, const char* param)
{
    // Cleared first, so that nothing of an earlier open survives and a key that is absent or does
    // not apply reads as 0.
    e->wndPosX = e->wndPosY = e->wndSizeX = e->wndSizeY = 0;
    e->wndHandle = 0;
    memset(e->mediaParam, 0, sizeof(e->mediaParam));
    memset(e->path, 0, sizeof(e->path));
    CQVReqText p;
    if (!p.Set(param))
        return 0;
    uint32_t* m = e->mediaParam;
    if (e->source) {
        switch (e->media) {
        case 0:
            // The lookups stand before the range tests, so m[0] and m[1] are tested only once they
            // have been read.
            return p.GetUInt("Code", &m[0]) && p.GetUInt("Mode", &m[1]) && m[0] < 3 && m[1] == 0;
        case 1:
            // Code and Mode must each fit one byte, as InitPayload sends them to the peers that
            // way; Rate goes out as a u16.
            return p.GetUInt("Code", &m[0]) && p.GetUInt("Mode", &m[1]) &&
                p.GetUInt("Rate", &m[2]) && m[0] >= 1 && m[0] <= 4 && m[1] < 32;
        case 2: {
            const char* path = p.Get("Path");
            uint64_t fileSize = 0;
            if (!path || strlen(path) >= sizeof(e->path))
                return 0;
            memcpy(e->path, path, strlen(path) + 1);
            // A page-given file: a regular file inside the sandbox (never
            // a link at its name), which the media-file module opens so too.
            return qvSandboxFileSize(e->path, &fileSize) && fileSize > 0;
        }
        default:
            return 0;
        }
    }
    // A viewer's window keys are optional, and one left out stays 0. Its media parameters are not
    // read here: they come with the init set in RecvInit.
    uint32_t v = 0;
    if (p.GetUInt("Wnd.PosX", &v))
        e->wndPosX = static_cast<uint16_t>(v);
    if (p.GetUInt("Wnd.PosY", &v))
        e->wndPosY = static_cast<uint16_t>(v);
    if (p.GetUInt("Wnd.SizeX", &v))
        e->wndSizeX = static_cast<uint16_t>(v);
    if (p.GetUInt("Wnd.SizeY", &v))
        e->wndSizeY = static_cast<uint16_t>(v);
    if (p.GetUInt("Wnd.Handle", &v))
        e->wndHandle = v;
    // Video and media files need a window to draw in unless the object is flagged not to play;
    // audio needs none.
    if ((e->media == 1 || e->media == 2) && !e->wndHandle && !(e->flag & QV_LIVEF_NOPLAY))
        return 0;
    return 1;
}

// Closing an object that is not open succeeds and does nothing. The state is not changed here;
// that is left to kDispClose.
int CQVClassLive::ReqClose(Entry* e)
{
    if (e->state == kAdded)
        return QV_OK;
    // The peers are told before the close is dispatched, because HelperSendCmd sends nothing once
    // the state is back at kAdded. CmdBroadcast sets no wait flag for a release, so one that fails
    // to go out is not repeated from here.
    CmdBroadcast(e, kCmdRelease);
    m_proc->ObjDisp(e->object, kDispClose);
    return QV_OK;
}

// Action 4 is carried out at once and its result returned. Other actions of a source are stored
// for SourceAction, so QV_OK means only that the action was taken in. A viewer just sets its play
// flag.
int CQVClassLive::ReqCtrl(Entry* e, const void* data, uint32_t size)
{
    if (e->state != kOpening && e->state != kRunning)
        return QV_ERR_STATE;
    QVLiveCtrl rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (isText && (!m_req.GetUInt("Action", &rec.action) || !m_req.GetUInt("Param", &rec.param)))
        return QV_ERR_PARAM;
    if (rec.action == 4) {
        // Video only: a JPEG quality, else a key frame.
        if (!e->initValid)
            return QV_ERR_STATE;
        if (e->media != 1)
            return QV_ERR_PARAM;
        int ok = 0;
        // mediaParam[0] is the video code: 1 takes Param as the quality, a predictive codec is
        // asked for a key frame and ignores Param, and any other code is refused.
        if (e->mediaParam[0] == 1)
            ok = m_proc->ExtCtrl(e->extHandle, QV_VIDEO_CTL_FORCE, &rec.param, sizeof(rec.param),
                                 nullptr, nullptr);
        else if (qvVideoCodecPredictive(e->mediaParam[0]))
            ok = KeyFrameAsk(e);
        else
            return QV_ERR_PARAM;
        return ok ? QV_OK : QV_ERR_STATE;
    }
    if (e->source) {
        // There is room for one action only: a later request replaces one that SourceAction has
        // not read yet.
        e->action = rec.action;
        e->actionParam = rec.param;
        m_proc->ObjDisp(e->object, kDispAction);
    } else if (rec.action <= 1) {
        // Other action numbers change nothing on a viewer, yet still answer QV_OK.
        e->play = rec.action;
    }
    return QV_OK;
}

int CQVClassLive::ReqStatus(Entry* e)
{
    if (e->state != kRunning)
        return QV_ERR_STATE;
    // The return code says only that the status was asked for; the status itself is not part of
    // this answer.
    m_proc->ObjDisp(e->object, kDispStatus);
    return QV_OK;
}

int CQVClassLive::ReqRecord(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (e->state != kOpening && e->state != kRunning)
        return QV_ERR_STATE;
    QVLiveRecord rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (!qvmc::ReadText(m_req, isText, "Path", rec.path, sizeof(rec.path)))
        return QV_ERR_PARAM;
    if (isText) {
        // Either key may be left out and then counts as 0, whereas Path is required.
        if (!m_req.GetUInt("HasAudio", &rec.hasAudio))
            rec.hasAudio = 0;
        if (!m_req.GetUInt("HasVideo", &rec.hasVideo))
            rec.hasVideo = 0;
    }
    return m_media.Record(e, rec.path, rec.hasAudio, rec.hasVideo, handle);
}

int CQVClassLive::ReqCamera(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    // Stricter than recording, which is also accepted while the object is still opening.
    if (e->state != kRunning)
        return QV_ERR_STATE;
    QVLiveCamera rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (!qvmc::ReadText(m_req, isText, "Path", rec.path, sizeof(rec.path)))
        return QV_ERR_PARAM;
    return m_media.Camera(e, rec.path, handle);
}

// Adds, updates or removes one relay by name, then sends the list if Flag is set. Removing a name
// that is not listed is no error.
int CQVClassLive::ReqRelay(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (e->state != kOpening && e->state != kRunning)
        return QV_ERR_STATE;
    QVLiveRelay rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (isText) {
        uint32_t flag = 0, action = 0, direction = 0;
        if (!m_req.GetUInt("Flag", &flag) || !m_req.GetUInt("Action", &action) ||
            !m_req.GetUInt("Direction", &direction) || !CopyKey(m_req, "Peer", rec.peer, 127))
            return QV_ERR_PARAM;
        rec.flag = flag ? 1 : 0;
        rec.action = action ? 1 : 0;
        rec.direction = direction ? 1 : 0;
    } else if (!Terminated(rec.peer, sizeof(rec.peer))) {
        return QV_ERR_PARAM;
    }
    if (!rec.peer[0])
        return QV_ERR_PARAM;
    // Looking the name up first keeps it in the list once: adding it again updates the record
    // found.
    Relay* relay = RelayFind(e, rec.peer);
    if (rec.action) {
        if (!relay) {
            relay = new (std::nothrow) Relay;
            if (!relay)
                return QV_ERR_SYSTEM;
            memcpy(relay->name, rec.peer, strlen(rec.peer) + 1);
            qvListAppend(&e->relay, &relay->link);
        }
        // Reached for a new record and for one already listed, so naming a relay again also
        // restarts its use count.
        relay->useCount = 0;
        relay->direction = rec.direction ? 1 : 0;
    } else if (relay) {
        qvListRemove(&e->relay, &relay->link);
        delete relay;
    }
    if (!rec.flag)
        return QV_OK;
    RelayReply(e, handle);
    // RelayReply has already answered through the handle, so the return code must not pass for the
    // answer.
    return QV_ERR_LATER;
}

// The relay list: a text cut at the message buffer's size, or u32 count and
// 128-byte names.
void CQVClassLive::RelayReply(Entry* e, uint32_t handle)
{
    const uint32_t count = qvListCount(&e->relay);
    if (!m_textMode) {
        // Only whole names are sent, and the count written is of those that fit: a 4096-byte
        // buffer holds (4096 - 4) / 128 = 31, even if the list is longer.
        const uint32_t fits = count < (m_bufSize - 4) / 128 ? count : (m_bufSize - 4) / 128;
        memset(m_buf, 0, 4 + 128 * fits);
        memcpy(m_buf, &fits, 4);
        uint32_t i = 0;
        for (QVListLink* l = e->relay.head; l && i < fits; l = l->next, i++)
            memcpy(m_buf + 4 + 128 * i, FromRelay(l)->name, sizeof(Relay::name));
        m_proc->ObjReply(e->object, 0, m_buf, 4 + 128 * fits, handle, 0);
        return;
    }
    char part[512];
    // PeerSize is the length of the whole list, so it can exceed the number of names that follow
    // when the text is cut.
    snprintf(part, sizeof(part), "(PeerSize){%u}(PeerList){", count);
    CQVStrBuf text(part);
    for (QVListLink* l = e->relay.head; l; l = l->next) {
        const Relay* relay = FromRelay(l);
        // The name is encoded in a copy, because it becomes a key of the text; the stored name
        // must stay as given for RelayFind to match it.
        CQVStrBuf name(relay->name);
        if (!qvOMLEncode(name))
            break;
        snprintf(part, sizeof(part), "(%s){%u}", name.Str(), relay->direction);
        text.Append(part);
    }
    text.Append("}");
    // One byte is kept for the terminator: with a 4096-byte buffer, a text of 5000 characters is
    // cut to 4095.
    const uint32_t n = text.Length() < m_bufSize ? text.Length() : m_bufSize - 1;
    memcpy(m_buf, text.Str(), n);
    m_buf[n] = 0;
    m_proc->ObjReply(e->object, 0, m_buf, 0, handle, 1);
}

// Matches the exact name, case included; null tells ReqRelay that the relay is not listed.
CQVClassLive::Relay* CQVClassLive::RelayFind(Entry* e, const char* name)
{
    for (QVListLink* l = e->relay.head; l; l = l->next)
        if (strcmp(FromRelay(l)->name, name) == 0)
            return FromRelay(l);
    return nullptr;
}

void CQVClassLive::RelayClean(Entry* e)
{
    // The entry owns its relay records. Each is unlinked before it is deleted, as the link lies
    // inside the record; the list ends up empty and usable.
    while (QVListLink* l = qvListPopFront(&e->relay))
        delete FromRelay(l);
}

int CQVClassLive::MediaOpen(uint32_t index)
{
    Entry* e = m_entries.AtIndex(index);
    // An index without an entry gives 0.
    return e ? m_media.Open(e) : 0;
}
