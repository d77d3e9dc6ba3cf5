// The media of a Live object: its instance, recording and snapshots
// (CQVLiveMedia.h).
#include "CQVLiveMedia.h"

#include <cstdio>
#include <cstring>

#include "CQVStrBuf.h"
#include "IQVExt.h"
#include "QVExtAudioCtl.h"
#include "QVExtVideoCtl.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvMediaClassUtil.h"
#include "qvOML.h"

using Live = QVLive;

namespace {

constexpr uint32_t kBufLarge = 0x80000; // message buffer for large video modes

// Option value telling a receiving instance whether to play: 0 with QV_LIVEF_NOPLAY, else 2.
// Source instances do not use it; their option text has a fixed 1.
uint32_t Direct(const Live::Entry& e)
{
    return (e.flag & QV_LIVEF_NOPLAY) ? 0 : 2;
}

// The base is 1, or 3 when QV_LIVEF_DRAWTHREAD is set; the bits under QV_LIVEF_VIDEOFLAG are then
// added from the entry's own flag.
uint32_t VideoFlag(const Live::Entry& e)
{
    return ((e.flag & QV_LIVEF_DRAWTHREAD) ? 3 : 1) + (e.flag & QV_LIVEF_VIDEOFLAG);
}

} // namespace

// Chooses the module from the media (0 audio, 1 video, 2 media file) and the text from the side: a
// source captures or reads a file, a receiver plays or draws. The text is built from the entry
// alone, so Open must find the parameters, window and device numbers already set.
bool CQVLiveMedia::OptionText(const Entry& e, char* out, size_t size, OpenArgs* args)
{
    // The slots depend on the media. Audio uses code, mode; video uses code, mode, rate, image
    // rotation; a media file uses the eight-slot order that ApplyFileInfo writes.
    const uint32_t* m = e.mediaParam;
    const unsigned handle = static_cast<unsigned>(e.wndHandle);
    // Stays -1 when no branch matches, so an unknown media ends as false at the return.
    int n = -1;
    *args = OpenArgs{};
    if (e.source) {
        if (e.media == 0) {
            args->module = QV_EXT_Audio;
            n = snprintf(out, size, "(Option){(Direct){1}(Flag){2}(Code){%u}(Mode){%u}(MicNo){%u}}",
                         m[0], m[1], e.micNo);
        } else if (e.media == 1) {
            args->module = QV_EXT_Video;
            n = snprintf(out, size,
                         "(Option){(Direct){1}(Flag){0}(Code){%u}(Mode){%u}(Rate){%u}"
                         "(CameraNo){%u}}",
                         m[0], m[1], m[2], e.cameraNo);
        } else if (e.media == 2) {
            *args = OpenArgs{QV_EXT_Avi, e.path, 3};
            // Only the file source passes the entry's path as the open name. Code, mode and rate
            // are left empty here, since SourceInterval reads them from the file after the open.
            n = snprintf(out, size, "(Option){(Direct){1}(Audio){}(Video){}(Wnd){}}");
        }
    } else if (e.media == 0) {
        args->module = QV_EXT_Audio;
        n = snprintf(out, size,
                     "(Option){(Direct){%u}(Flag){1}(Code){%u}(Mode){%u}(SpeakerNo){%u}}",
                     Direct(e), m[0], m[1], e.speakerNo);
    } else if (e.media == 1) {
        args->module = QV_EXT_Video;
        n = snprintf(out, size,
                     "(Option){(Direct){%u}(Flag){%u}(Code){%u}(Mode){%u}(Rate){%u}"
                     "(ImgRotate){%u}(OutRotate){%u}(OutMirror){%u}(Wnd){(PosX){%u}(PosY){%u}"
                     "(SizeX){%u}(SizeY){%u}(Handle){%u}}}",
                     Direct(e), VideoFlag(e), m[0], m[1], m[2], m[3], e.outRotate, e.outMirror,
                     e.wndPosX, e.wndPosY, e.wndSizeX, e.wndSizeY, handle);
    } else if (e.media == 2) {
        *args = OpenArgs{QV_EXT_Avi, "", 3};
        // Audio code and mode come from slots 1 and 2, video from slots 4 to 7. Slot 0 holds the
        // media bits and slot 3 the channel count, and neither goes into the text.
        n = snprintf(out, size,
                     "(Option){(Direct){%u}(Audio){(Flag){1}(Code){%u}(Mode){%u}}"
                     "(Video){(Flag){%u}(Code){%u}(Mode){%u}(Rate){%u}(ImgRotate){%u}"
                     "(OutRotate){%u}(OutMirror){%u}}(Wnd){(PosX){%u}(PosY){%u}(SizeX){%u}"
                     "(SizeY){%u}(Handle){%u}}}",
                     Direct(e), m[1], m[2], VideoFlag(e), m[4], m[5], m[6], m[7], e.outRotate,
                     e.outMirror, e.wndPosX, e.wndPosY, e.wndSizeX, e.wndSizeY, handle);
    }
    // A cut text is refused rather than opened with missing options. With the 768-byte buffer of
    // Open, 767 characters fit beside the terminator and 768 do not.
    return n > 0 && static_cast<size_t>(n) < size;
}

// videoRate is the time per video frame in ms. For 40 that gives 1000 / 40 = 25 video frames, plus
// 25 audio frames, so 50 per second and an interval of 20. The divisions are whole-number: 33
// gives 30 + 25 = 55 and an interval of 18.
uint32_t CQVLiveMedia::FileInterval(uint32_t videoRate)
{
    if (videoRate == 0)
        return 20;
    return 1000 / (1000 / videoRate + 25);
}

// Only ever raises the size. With a delay of 2000 ms and an interval of 20 ms, 3000 / 20 + 1 = 151
// frames are needed: a cacheSize of 100 becomes 151, one of 200 stays.
uint32_t CQVLiveMedia::CacheRaise(uint32_t cacheSize, uint32_t delay, uint32_t interval)
{
    // Guards the division below; Open treats an interval of 0 as a failed open before it gets
    // here.
    if (interval == 0)
        return cacheSize;
    // The sum is made in 64 bits so that a delay near the 32-bit limit does not wrap to a small
    // need; the result is capped below.
    const uint64_t need = (uint64_t(delay) + 1000) / interval + 1;
    return need > cacheSize ? static_cast<uint32_t>(need > 0xFFFFFFFFu ? 0xFFFFFFFFu : need)
                            : cacheSize;
}

// A track counts only when its media bit is set and its frame total is not zero. The total follows
// the video track when there is one, else the audio track.
void CQVLiveMedia::ApplyFileInfo(Entry* e, const QVAviInfo& info)
{
    // This order is a contract: OptionText, RecordStart and Open read the slots by number, for
    // example slot 5 as the video mode.
    const uint32_t params[8] = {info.media,     info.audioCode, info.audioMode, info.audioChannels,
                                info.videoCode, info.videoMode, info.videoRate, info.videoRotate};
    memcpy(e->mediaParam, params, sizeof(params));
    const bool video = (info.media & 2) && info.videoTotal;
    const bool audio = (info.media & 1) && info.audioTotal;
    e->frmTotal = video ? info.videoTotal : audio ? info.audioTotal : 0;
    // A missing track is marked as ended from the start: bit 2 for video, bit 1 for audio. A file
    // with sound only therefore begins with bit 2 set.
    if (!video)
        e->endMask |= 2;
    if (!audio)
        e->endMask |= 1;
}

// The source's frame interval; a media file's information comes first
// (false: the module refused it).
uint32_t CQVLiveMedia::SourceInterval(Entry* e)
{
    // Audio has a fixed interval of 40 ms, or 25 frames per second.
    if (e->media == 0)
        return 40;
    if (e->media == 1) {
        uint32_t in = e->cameraNo, out = 0, outSize = sizeof(out);
        // The rotation is taken only when the module answers with exactly the expected size, else
        // 0. It lands in slot 3, which OptionText gives a video receiver as its image rotation.
        const int ok =
            m_proc->ExtCtrl(e->extHandle, QV_VIDEO_CTL_IMG_ROTATE, &in, sizeof(in), &out, &outSize);
        e->mediaParam[3] = ok && outSize == sizeof(out) ? out : 0;
        return e->mediaParam[2] ? e->mediaParam[2] : 40;
    }
    // The module fills the record it is given (its control 0 takes the
    // record as input, as the engine module's file information does).
    QVAviInfo info{};
    // The 0 returned here is what tells Open to undo the open; the entry's media parameters are
    // not touched in that case.
    if (m_proc->ExtCtrl(e->extHandle, QV_AVI_CTL_INFO, &info, sizeof(info), nullptr, nullptr) != 1)
        return 0;
    ApplyFileInfo(e, info);
    return FileInterval(info.videoRate);
}

// Leaves the state to the caller. Handles are zeroed after release, so a second call releases
// nothing twice, and with extNo at 0xFFFF RecordStart, Camera and Done match no module.
void CQVLiveMedia::Close(Entry* e)
{
    if (e->extHandle)
        m_proc->ExtClose(e->extHandle, 3);
    e->extNo = 0xFFFF;
    e->extHandle = 0;
    MCastFree(e, e->audioMCast, e->videoMCast);
    e->audioMCast = 0;
    e->videoMCast = 0;
}

// Takes the two numbers as arguments because Open must free them before they are stored in the
// entry. A 0 stands for one not allocated and is skipped.
void CQVLiveMedia::MCastFree(Entry*, uint32_t audio, uint32_t video)
{
    if (audio)
        m_proc->MCastFree(audio);
    if (video)
        m_proc->MCastFree(video);
}

// Acquires the audio multicast, the video multicast, the instance and the cache in that order, and
// each failure releases what was acquired before it. The multicasts, cookie, extNo and running
// state are written to the entry only after the last step that can fail.
int CQVLiveMedia::Open(Entry* e)
{
    const uint32_t id = m_env->IndexOf(e);
    if (e->state != Live::kOpening) {
        qvDebugOut("CQVClassLive::HelperInitOpen has init, uPrivID=%u", id);
        return 0;
    }
    char option[768];
    OpenArgs args;
    if (!OptionText(*e, option, sizeof(option), &args))
        return 0;
    // The source's new Cookie and the depths are kept only when the open
    // succeeds: a failed open leaves the object as it was.
    const uint32_t cookie = e->source ? qvRand32() : e->cookie;
    qvDebugOut("CQVClassLive::HelperInitOpen uPrivID=%u, szPath=%s, uMedia=%u, szOption=%s", id,
               e->path, e->media, option);
    IQVClassProc* proc = m_proc;
    const uint32_t audio = proc->MCastAlloc(e->object, 1, 1, nullptr, 0, 0, 0xFFFFFFFF, 0);
    if (!audio) {
        qvDebugOut("CQVClassLive::HelperInitOpen MCastAlloc audio failed, uPrivID=%u", id);
        return 0;
    }
    const uint32_t video = proc->MCastAlloc(e->object, 1, 2, nullptr, 0, 0, 0xFFFFFFFF, 0);
    if (!video) {
        qvDebugOut("CQVClassLive::HelperInitOpen MCastAlloc video failed, uPrivID=%u", id);
        MCastFree(e, audio, 0);
        return 0;
    }
    const uint32_t ext =
        proc->ExtOpen(args.module, args.name, option, args.param, id, QV_CLASS_Live);
    if (!ext) {
        qvDebugOut("CQVClassLive::HelperInitOpen ExtOpen failed, uPrivID=%u", id);
        MCastFree(e, audio, video);
        return 0;
    }
    // Stored ahead of success because SourceInterval controls the module through the entry; the
    // failure paths below must therefore set it back to 0.
    e->extHandle = ext;
    if (e->source) {
        const uint32_t i = SourceInterval(e);
        if (!i) {
            proc->ExtClose(ext, 3);
            e->extHandle = 0;
            MCastFree(e, audio, video);
            qvDebugOut("CQVClassLive::HelperInitOpen Get avi info failed, uPrivID=%u", id);
            return 0;
        }
        // Has to come before CacheInit, which makes the cache for this open.
        e->cacheSize = CacheRaise(e->cacheSize, e->delay, i);
    } else {
        e->endMask = 0;
        // The video mode is in slot 1 for a video object and in slot 5 for a media file; audio
        // gives 0 and skips the size check.
        const uint32_t mode = e->media == 1 ? e->mediaParam[1]
            : e->media == 2                 ? e->mediaParam[5]
                                            : 0;
        if (mode)
            VideoSizeCheck(mode);
    }
    if (!m_env->CacheInit(e)) {
        // Flag 3 as every other close of the instance.
        proc->ExtClose(ext, 3);
        e->extHandle = 0;
        MCastFree(e, audio, video);
        qvDebugOut("CQVClassLive::HelperInitOpen CacheInit failed, uPrivID=%u", id);
        return 0;
    }
    e->cookie = cookie;
    // A source has every one of the parts itself, at depth 0. A receiver starts with none until a
    // peer supplies them.
    for (uint32_t& s : e->partState)
        s = e->source ? 0 : Live::kNotHeld;
    // Needs the cache made by CacheInit above. A receiver whose cookie is still 0 has no init set
    // to register.
    if (e->cookie)
        m_env->InitSetAdd(e, e->cookie);
    e->audioMCast = audio;
    e->videoMCast = video;
    e->extNo = args.module;
    e->state = Live::kRunning;
    // Comes last because RecordStart chooses its module by extNo and sends to extHandle.
    BacklogStart(e);
    qvDebugOut("CQVClassLive::HelperInitOpen success, uPrivID=%u", id);
    return 1;
}

// A recording asked for while the object was opening starts now.
void CQVLiveMedia::BacklogStart(Entry* e)
{
    QVRecWait* w = m_recWait.FindObject(e->object);
    if (!w)
        return;
    // Unpacks the bits that Record packed: bit 0 for audio, bit 1 for video.
    const int r = RecordStart(e, w->handle, w->hasOther & 1, (w->hasOther >> 1) & 1, w->path);
    // Only a positive code is answered at this point; for a recording that runs, RecordDone sends
    // the answer when the stop event arrives.
    if (r > 0)
        RecordReply(e, static_cast<uint32_t>(r), w->handle, w->path);
    qvDebugOut("CQVClassLive::HelperInitOpen, Start record in backlog, uErrCode=%d, szPath=%s",
               r < 0 ? 0 : r, w->path);
    // Freed last, since the reply and the debug line still read its path.
    m_recWait.Free(w);
}

// Asks a short-lived "Control" instance of the video module for the width and height of the mode.
// If it cannot be opened or gives no proper answer, the message buffer stays as it is.
void CQVLiveMedia::VideoSizeCheck(uint32_t mode)
{
    IQVClassProc* proc = m_proc;
    const uint32_t ext = proc->ExtOpen(QV_EXT_Video, "Control",
                                       "(Option){(Direct){0}(Flag){0}(Code){0}(Mode){0}(Rate){0}}",
                                       0, 0, QV_CLASS_Live);
    if (!ext)
        return;
    uint32_t in = mode, out[2] = {}, outSize = sizeof(out);
    const int ok = proc->ExtCtrl(ext, QV_VIDEO_CTL_MODE_SIZE, &in, sizeof(in), out, &outSize);
    proc->ExtClose(ext, 0);
    // Both sides must be larger: 3840 x 2160 reserves the large buffer, 1920 x 1080 does not.
    if (ok && outSize == sizeof(out) && out[0] > 1920 && out[1] > 1080)
        m_env->BufReserve(kBufLarge);
}

// An empty path means stop, any other path means start. While the object is not running, a start
// is put in the backlog and a stop withdraws the waiting start.
int CQVLiveMedia::Record(Entry* e, const char* path, uint32_t hasAudio, uint32_t hasVideo,
                         uint32_t handle)
{
    if (path[0] && !qvmc::MovieFile(path))
        return QV_ERR_PARAM;
    // A page-given file: it must lie inside the sandbox before any module opens it.
    if (path[0] && !qvSandboxPathCheck(path))
        return QV_ERR_PARAM;
    QVRecWait* w = m_recWait.FindObject(e->object);
    // One recording can wait per object, so a second start is refused and the first keeps its
    // place.
    if (path[0] && w)
        return QV_ERR_SEND;
    // The withdrawn start gets its own answer under its own handle, while the stop itself returns
    // QV_OK.
    if (!path[0] && w) {
        RecordReply(e, QV_ERR_STATE, w->handle, w->path);
        m_recWait.Free(w);
        return QV_OK;
    }
    if (e->state == Live::kRunning)
        return RecordStart(e, handle, hasAudio, hasVideo, path);
    if (!path[0])
        return QV_OK;
    // Audio is 1 and video 2, so a recording of both is stored as 3; BacklogStart takes it apart
    // again.
    const uint32_t both = (hasAudio ? 1 : 0) | (hasVideo ? 2 : 0);
    if (!m_recWait.Add(e->object, handle, both, "", path))
        return QV_ERR_SYSTEM;
    qvDebugOut("CQVClassLive::ReqRecord, Put record in backlog, szPath=%s", path);
    return QV_ERR_LATER;
}

// Serves start and stop alike, since an empty path is handed on to the module. A start returns
// QV_ERR_LATER and is answered through RecordDone; a stop returns QV_OK at once.
int CQVLiveMedia::RecordStart(Entry* e, uint32_t handle, uint32_t hasAudio, uint32_t hasVideo,
                              const char* path)
{
    // Preset so that a module which fails without writing a code still yields a refusal.
    uint32_t result = QV_ERR_REFUSED, outSize = sizeof(result);
    int ok = 0;
    if (e->extNo == QV_EXT_Audio || e->extNo == QV_EXT_Video) {
        QVExtFileCtl c{};
        const bool audio = e->extNo == QV_EXT_Audio;
        c.kind = e->source ? (audio ? QV_AUDIO_REC_CAPTURE : QV_VIDEO_REC_CAMERA) : 0;
        c.value = handle;
        // Each module is told about the other medium: the audio module whether video is wanted,
        // the video module whether audio is.
        c.other = audio ? hasVideo : hasAudio;
        c.delay = e->delay;
        snprintf(c.path, sizeof(c.path), "%s", path);
        ok = m_proc->ExtCtrl(e->extHandle,
                             audio ? uint32_t{QV_AUDIO_CTL_RECORD} : uint32_t{QV_VIDEO_CTL_RECORD},
                             &c, sizeof(c), &result, &outSize);
    } else if (e->extNo == QV_EXT_Avi) {
        QVAviPath c{};
        c.value = handle;
        // For a media file the recorded tracks follow the file's own media bits, and the caller's
        // hasAudio and hasVideo are not used.
        c.mask = e->mediaParam[0] & 3;
        c.delay = e->delay;
        snprintf(c.path, sizeof(c.path), "%s", path);
        ok = m_proc->ExtCtrl(e->extHandle, QV_AVI_CTL_RECORD, &c, sizeof(c), &result, &outSize);
    } else {
        return QV_ERR_STATE;
    }
    if (!ok)
        return static_cast<int>(result);
    return path[0] ? QV_ERR_LATER : QV_OK;
}

// The answer takes one of two forms, set by m_textMode: a fixed binary record or an option text.
// The handle lets the page match it to its request.
void CQVLiveMedia::RecordReply(Entry* e, uint32_t error, uint32_t handle, const char* path)
{
    IQVClassProc* proc = m_proc;
    if (!m_textMode) {
        // The path takes at most 255 characters and a terminator in the first 256 bytes; the last
        // 8 bytes stay zero.
        char out[264] = {};
        snprintf(out, 256, "%s", path);
        proc->ObjReply(e->object, static_cast<int32_t>(error), out, sizeof(out), handle, 0);
        return;
    }
    CQVStrBuf name(path);
    // The path is encoded so that its characters cannot be read as part of the option syntax. If
    // that fails, the error code is still delivered, with an empty path.
    if (!qvOMLEncode(name)) {
        proc->ObjReply(e->object, static_cast<int32_t>(error), "(Path){}", 0, handle, 1);
        return;
    }
    CQVStrBuf text("(Path){");
    text.Append(name.Str());
    text.Append("}");
    proc->ObjReply(e->object, static_cast<int32_t>(error), text.Str(), 0, handle, 1);
}

// Starts a snapshot and returns QV_ERR_LATER; SnapshotReply answers once the module reports it
// done. Unlike a recording, it never waits in a backlog, and an object without a fitting module
// gets QV_ERR_PARAM.
int CQVLiveMedia::Camera(Entry* e, const char* path, uint32_t handle)
{
    if (!qvmc::PictureFile(path) || !qvSandboxPathCheck(path))
        return QV_ERR_PARAM;
    uint32_t result = QV_ERR_REFUSED, outSize = sizeof(result);
    int ok = 0;
    if (e->extNo == QV_EXT_Video) {
        QVExtFileCtl c{};
        // A source takes the picture from its camera, a receiver from what it draws.
        c.kind = e->source ? QV_VIDEO_SNAP_CAMERA : QV_VIDEO_SNAP_DRAWN;
        c.value = handle;
        snprintf(c.path, sizeof(c.path), "%s", path);
        ok = m_proc->ExtCtrl(e->extHandle, QV_VIDEO_CTL_SNAPSHOT, &c, sizeof(c), &result, &outSize);
    } else if (e->extNo == QV_EXT_Avi && !e->source) {
        QVAviPath c{};
        c.value = handle;
        snprintf(c.path, sizeof(c.path), "%s", path);
        ok = m_proc->ExtCtrl(e->extHandle, QV_AVI_CTL_SNAPSHOT, &c, sizeof(c), &result, &outSize);
    } else {
        return QV_ERR_PARAM;
    }
    return ok ? QV_ERR_LATER : static_cast<int>(result);
}

// An event number has meaning only together with the module that sent it, so each type is compared
// along with extNo. Events that match neither group are ignored.
void CQVLiveMedia::Done(Entry* e, uint32_t type)
{
    const bool recordDone = (type == QV_AUDIO_EV_RECORD_STOP && e->extNo == QV_EXT_Audio) ||
        (type == QV_VIDEO_EV_RECORD_STOP && e->extNo == QV_EXT_Video) ||
        (type == QV_AVI_EV_RECORD_STOP && e->extNo == QV_EXT_Avi);
    const bool snapDone = (type == QV_VIDEO_EV_SNAPSHOT && e->extNo == QV_EXT_Video) ||
        (type == QV_AVI_EV_SNAPSHOT && e->extNo == QV_EXT_Avi);
    if (recordDone)
        RecordDone(e);
    else if (snapDone)
        SnapshotReply(e);
}

// Fetches the finished recording from the module and answers the page. If the fetch fails, the
// answer carries error 1, handle 0 and an empty path.
void CQVLiveMedia::RecordDone(Entry* e)
{
    IQVClassProc* proc = m_proc;
    if (e->extNo == QV_EXT_Avi) {
        QVAviPath out{};
        uint32_t outSize = sizeof(out);
        // The path is used as a string afterwards, so both the full record size and a terminator
        // inside the field are required first.
        const int ok =
            proc->ExtCtrl(e->extHandle, QV_AVI_CTL_RECORDED, nullptr, 0, &out, &outSize) &&
            outSize == sizeof(out) && qvmc::Terminated(out.path, sizeof(out.path));
        RecordReply(e, ok ? 0 : 1, ok ? out.value : 0, ok ? out.path : "");
        return;
    }
    QVExtFileCtl out{};
    uint32_t outSize = sizeof(out);
    const uint32_t code = e->extNo == QV_EXT_Audio ? uint32_t{QV_AUDIO_CTL_RECORDED}
                                                   : uint32_t{QV_VIDEO_CTL_RECORDED};
    const int ok = proc->ExtCtrl(e->extHandle, code, nullptr, 0, &out, &outSize) &&
        outSize == sizeof(out) && qvmc::Terminated(out.path, sizeof(out.path));
    // The audio and video modules return the recording's error code in `other`; the media-file
    // branch above reports 0 whenever its record was read.
    RecordReply(e, ok ? out.other : 1, ok ? out.value : 0, ok ? out.path : "");
}

// The snapshot's answer has the recording's form without its 8 trailing bytes.
void CQVLiveMedia::SnapshotReply(Entry* e)
{
    IQVClassProc* proc = m_proc;
    uint32_t handle = 0;
    char path[256] = {};
    int ok = 0;
    if (e->extNo == QV_EXT_Video) {
        QVExtFileCtl out{};
        uint32_t outSize = sizeof(out);
        ok = proc->ExtCtrl(e->extHandle, QV_VIDEO_CTL_SNAPSHOT_GET, nullptr, 0, &out, &outSize) &&
            outSize == sizeof(out) && qvmc::Terminated(out.path, sizeof(out.path));
        handle = out.value;
        if (ok)
            memcpy(path, out.path, sizeof(path));
    } else {
        QVAviPath out{};
        uint32_t outSize = sizeof(out);
        ok = proc->ExtCtrl(e->extHandle, QV_AVI_CTL_SNAPSHOT_GET, nullptr, 0, &out, &outSize) &&
            outSize == sizeof(out) && qvmc::Terminated(out.path, sizeof(out.path));
        handle = out.value;
        if (ok)
            memcpy(path, out.path, sizeof(path));
    }
    // A record that failed the checks may still have filled in a value, so the handle is cleared
    // as well.
    if (!ok)
        handle = 0;
    if (!m_textMode) {
        proc->ObjReply(e->object, ok ? 0 : 1, path, sizeof(path), handle, 0);
        return;
    }
    // Reached only in text mode, so RecordReply takes its text form here and never its longer
    // binary one.
    RecordReply(e, ok ? 0 : 1, handle, path);
}

// Answers the waiting start before removing it, so that the page's request does not stay open
// after the object is gone. The loop ends when the backlog holds nothing more for this object.
void CQVLiveMedia::Drop(Entry* e)
{
    while (QVRecWait* w = m_recWait.FindObject(e->object)) {
        RecordReply(e, QV_ERR_STATE, w->handle, w->path);
        m_recWait.Free(w);
    }
}
