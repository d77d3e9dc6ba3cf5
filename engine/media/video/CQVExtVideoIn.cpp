// The video module's send side: cameras shared by instances, one mode
// buffer per size mode in use, one coded stream per mode and codec, the
// frame caches read by sequence number, and the hand-off to recordings.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "CQVExtVideo.h"
#include "CQVLog.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvImg.h"
#include "qvOsTime.h"

namespace {

// Size modes in ascending picture size.
constexpr uint32_t kModeOrder[12] = {0, 1, 6, 2, 7, 3, 8, 4, 9, 5, 10, 11};

uint32_t Elapsed(uint32_t now, uint32_t last)
{
    return now >= last ? now - last : (0xFFFFFFFFu - last) + now;
}

// An id packs the slot index into the high 16 bits and the slot's cookie into the low 16: index 3
// with cookie 0x1234 gives 0x00031234. The lookups below split it the same way, so an id held
// after its slot was freed or reused matches only while the cookie is unchanged.
uint32_t IdOf(uint32_t index, uint16_t cookie)
{
    return index << 16 | cookie;
}

} // namespace

// Resolves a camera id, giving null for an index out of range, a free slot or a stale cookie. Code
// that lets the module lock go has to call this again afterwards, because the slot may have been
// freed or handed to another camera meanwhile.
QVVideoCamera* CQVExtVideo::CameraOf(uint32_t id, uint32_t* index)
{
    const uint32_t i = id >> 16;
    if (i >= kCameras || !m_cameras[i].state || m_cameras[i].cookie != (id & 0xFFFF))
        return nullptr;
    if (index)
        *index = i;
    return &m_cameras[i];
}

QVVideoModeBuf* CQVExtVideo::ModeBufOf(uint32_t id)
{
    const uint32_t i = id >> 16;
    // Id 0 stands for "none" in the modeBuf and stream arrays, so it is refused before slot 0 is
    // looked at.
    if (!id || i >= kModeBufs || !m_modeBufs[i].used || m_modeBufs[i].cookie != (id & 0xFFFF))
        return nullptr;
    return &m_modeBufs[i];
}

QVVideoStream* CQVExtVideo::StreamOf(uint32_t id)
{
    const uint32_t i = id >> 16;
    if (!id || i >= kStreams || !m_streams[i].used || m_streams[i].cookie != (id & 0xFFFF))
        return nullptr;
    return &m_streams[i];
}

// Walks from the instance to its camera, then to the mode buffer, then to the coded stream. It
// returns 0 if a link is absent or stale, or if the mode or codec is out of range; codecs run from
// 1 to 4.
uint32_t CQVExtVideo::StreamIdOf(const QVVideoInstance* inst)
{
    QVVideoCamera* cam = CameraOf(inst->camera);
    if (!cam || inst->mode >= kModes || inst->code < 1 || inst->code > 4)
        return 0;
    QVVideoModeBuf* mb = ModeBufOf(cam->modeBuf[inst->mode]);
    return mb ? mb->stream[inst->code] : 0;
}

QVVideoCamera* CQVExtVideo::CameraByNumber(uint32_t number)
{
    for (QVVideoCamera& c : m_cameras)
        if (c.state && (c.number == number || (c.device && c.numberInUse == number)))
            return &c;
    return nullptr;
}

// Settings remembered per camera number, which outlive the camera slot itself. An entry numbered
// -1 is free, and a lookup refreshes the entry's time as a store does.
QVVideoOptMem* CQVExtVideo::OptMemFind(uint32_t number)
{
    for (QVVideoOptMem& m : m_optMem)
        if (m.number == int32_t(number)) {
            m.time = uint32_t(std::time(nullptr));
            return &m;
        }
    return nullptr;
}

void CQVExtVideo::OptMemStore(uint32_t number, const int32_t values[7])
{
    QVVideoOptMem* e = nullptr;
    for (QVVideoOptMem& m : m_optMem)
        if (m.number == int32_t(number))
            e = &m;
    for (uint32_t i = 0; !e && i < kCameras; ++i)
        if (m_optMem[i].number == -1)
            e = &m_optMem[i];
    if (!e) {
        e = &m_optMem[0];
        for (QVVideoOptMem& m : m_optMem)
            if (m.time > e->time)
                e = &m;
        *e = QVVideoOptMem{};
    }
    e->number = int32_t(number);
    e->time = uint32_t(std::time(nullptr));
    // A negative value means "not given" and leaves the remembered one alone, so a caller can
    // change a single setting without knowing the rest.
    for (uint32_t i = 0; i < 7; ++i)
        if (values[i] >= 0)
            e->values[i] = values[i];
}

// Returns the id of the camera for this number, sharing one in use, reviving a released one or
// filling a free slot; 0 when all slots are taken. State 0 is a free slot, 1 a camera in use, and
// 2 a released one that keeps its slot until it is revived or freed.
uint32_t CQVExtVideo::CameraFindOrCreate(uint32_t number)
{
    QVVideoCamera* cam = CameraByNumber(number);
    if (cam && cam->state == 1)
        return IdOf(uint32_t(cam - m_cameras), cam->cookie);
    if (!cam) {
        for (QVVideoCamera& c : m_cameras)
            if (!c.state) {
                cam = &c;
                break;
            }
        if (!cam)
            return 0;
        // The new cookie is drawn from the old one before the slot is reset, since the reset would
        // wipe it.
        const uint16_t cookie = qvRand16(cam->cookie);
        *cam = QVVideoCamera{};
        cam->cookie = cookie;
        cam->number = number;
        cam->openNumber = number;
        // Remembered settings of 0 or less fall back to defaults: rate 40, no rotation, format 0.
        // The cvtMode fallback of 255 lies outside the 0 to 31 that CameraOptChanged accepts. The
        // image rotation is kept as quarter turns, so it is masked to 0 to 3.
        if (QVVideoOptMem* mem = OptMemFind(number)) {
            const int32_t* v = mem->values;
            cam->rate = v[0] >= 1 ? uint32_t(v[0]) : 40;
            cam->rotation = v[1] >= 1 ? uint32_t(v[1]) : 0;
            cam->format = v[2] >= 1 ? uint32_t(v[2]) : 0;
            cam->cvtMode = v[3] >= 1 ? uint32_t(v[3]) : 255;
            cam->cvtWidth = v[4] >= 1 ? uint32_t(v[4]) : 0;
            cam->cvtHeight = v[5] >= 1 ? uint32_t(v[5]) : 0;
            cam->imgRotateReq = cam->imgRotate = v[6] >= 1 ? uint32_t(v[6]) & 3 : 0;
        }
    } else if (cam->device) {
        // A released camera whose close is still queued: the queued close
        // runs first and the new user's camera init opens it again, so the
        // device handle stays for that close.
        cam->state = 1;
        return IdOf(uint32_t(cam - m_cameras), cam->cookie);
    }
    // Reached for a new slot and for a released camera without a device. Both start with no mode
    // open or being tried (32), each mode untried (state 0) and no mode buffers or rotation buffer
    // left from earlier use.
    cam->device = 0;
    cam->reopen = cam->reopenAtOpen = 0;
    cam->mode = cam->modeTry = 32;
    cam->numberInUse = 0xFFFF;
    cam->devRotation = cam->mirror = 0;
    for (uint32_t m = 0; m < kModes; ++m) {
        cam->modeState[m] = 0;
        if (cam->modeBuf[m])
            ModeBufFree(cam->modeBuf[m]);
        cam->modeBuf[m] = 0;
    }
    qvVideoBufFree(cam->rotBuf);
    cam->state = 1;
    return IdOf(uint32_t(cam - m_cameras), cam->cookie);
}

// The mode buffers go first, while the camera still resolves: ModeBufFree finds the camera by its
// id to clear the slot that names the buffer, and that lookup would fail once the state is 0 or
// the cookie has changed.
void CQVExtVideo::CameraFree(uint32_t index)
{
    QVVideoCamera& c = m_cameras[index];
    for (uint32_t m = 0; m < kModes; ++m)
        if (c.modeBuf[m])
            ModeBufFree(c.modeBuf[m]);
    qvVideoBufFree(c.rotBuf);
    c.cookie = qvRand16(c.cookie);
    c.state = 0;
}

void CQVExtVideo::CamerasFreeReleased()
{
    // A released camera that still has a device is left for later, because its queued close must
    // still find the slot by id. The default camera keeps its slot even when released.
    for (uint32_t i = 0; i < kCameras; ++i)
        if (m_cameras[i].state == 2 && !m_cameras[i].device &&
            m_cameras[i].number != kDefaultCamera)
            CameraFree(i);
}

// Tells whether a listed instance with one of the 0x31 direct bits uses this camera; a negative
// mode or codec matches whatever the instance has. CameraRelease and the open paths decide by this
// instead of by a use count, so a user that is leaving must be off the list, or have those bits
// cleared, before the release.
bool CQVExtVideo::CaptureUses(uint32_t camera, int32_t mode, int32_t codec)
{
    for (QVVideoInstance* p = m_head; p; p = p->next)
        if ((p->direct & 0x31) && p->camera == camera && (mode < 0 || p->mode == uint32_t(mode)) &&
            (codec < 0 || p->code == uint32_t(codec)))
            return true;
    return false;
}

// Opens an encoder for a mode and codec with the camera's present rate and image rotation. On
// failure *ctx is null and the result 0. An old context in *ctx is overwritten, not freed, so the
// caller frees it first.
int CQVExtVideo::EncoderOpen(QVVideoCamera* cam, uint32_t mode, uint32_t codec, void** ctx)
{
    uint32_t v[4];
    CodingValues(mode, codec, v);
    const uint32_t tableInterval = m_coding[mode][codec][1];
    // The interval is in milliseconds per frame. The table's value wins when set; otherwise the
    // camera's rate is used, but not below the default minimum. An interval of 40 gives 25 frames
    // a second, while 1500 divides down to 0 and is raised to 1 below.
    const uint32_t interval = tableInterval ? tableInterval : std::max(cam->rate, m_defaults[1]);
    // A camera rate and minimum interval both 0 would divide by zero: the
    // encoder then counts one frame a second.
    uint32_t frameRate = interval ? 1000 / interval : 1;
    if (!frameRate)
        frameRate = 1;
    // Turns the key interval from milliseconds into frames: 25 frames a second and 4000 ms give
    // 100. The product is taken in 64 bits so that a long interval cannot overflow it, and a
    // result of 0 becomes 1.
    uint32_t keyInterval = uint32_t(uint64_t(frameRate) * v[2] / 1000);
    if (!keyInterval)
        keyInterval = 1;
    // An odd number of quarter turns exchanges the sides, so a 640x480 mode is coded as 480x640.
    // CodeCamera swaps the same way, and the two must agree.
    uint32_t w = m_sys->VideoSizeWidth(mode), h = m_sys->VideoSizeHeight(mode);
    if (cam->imgRotate & 1)
        std::swap(w, h);
    *ctx = nullptr;
    if (!m_codec[codec]->Init(ctx, w, h, 1, v[0], frameRate, keyInterval,
                              (m_codecOption & 2) ? 4 : 0)) {
        *ctx = nullptr;
        return 0;
    }
    return 1;
}

uint32_t CQVExtVideo::StreamCreate(QVVideoModeBuf* mb, uint32_t mbId, uint32_t codec)
{
    QVVideoCamera* cam = CameraOf(mb->camera);
    if (!cam)
        return 0;
    // The encoder opens before a slot is looked for, so a failure leaves no half-filled stream
    // behind. If no slot is free, the encoder is freed again at the end.
    void* enc = nullptr;
    if (!EncoderOpen(cam, mb->mode, codec, &enc))
        return 0;
    for (uint32_t i = 0; i < kStreams; ++i) {
        QVVideoStream& s = m_streams[i];
        if (s.used)
            continue;
        // Where both locks are held, the mode buffer's comes before the stream's, here and in
        // StreamFree and CodeCamera. Taking them the other way round could deadlock against the
        // coding loop.
        mb->lock.Lock();
        s.lock.Lock();
        s.cookie = qvRand16(s.cookie);
        s.camera = mb->camera;
        s.modeBuf = mbId;
        s.mode = mb->mode;
        s.codec = codec;
        // Numbering restarts with each stream. The counter is raised before a frame is cached, so
        // the first frame is number 1 and 0 stays free to mean "no frame".
        s.seq = 0;
        s.forward = 0;
        s.encoder = enc;
        s.encodes = 0;
        s.used = 1;
        const uint32_t id = IdOf(i, s.cookie);
        mb->stream[codec] = id;
        s.lock.Unlock();
        mb->lock.Unlock();
        return id;
    }
    m_codec[codec]->Free(enc);
    return 0;
}

// Ends a stream under both locks, so a CodeCamera job already queued for it either finishes first
// or finds the cookie changed or the slot unused and skips it. A stale id or 0 does nothing.
void CQVExtVideo::StreamFree(uint32_t id)
{
    QVVideoStream* s = StreamOf(id);
    if (!s)
        return;
    QVVideoModeBuf* mb = ModeBufOf(s->modeBuf);
    if (mb)
        mb->lock.Lock();
    s->lock.Lock();
    // The entry is cleared only if it still names this stream, so that a newer stream for the same
    // codec is not cut off.
    if (mb && mb->stream[s->codec] == id)
        mb->stream[s->codec] = 0;
    if (s->encoder)
        m_codec[s->codec]->Free(s->encoder);
    s->encoder = nullptr;
    qvVideoBufFree(s->frame);
    s->cache.FreeAll();
    s->cookie = qvRand16(s->cookie);
    s->used = 0;
    s->lock.Unlock();
    if (mb)
        mb->lock.Unlock();
}

void CQVExtVideo::ModeBufFree(uint32_t id)
{
    QVVideoModeBuf* mb = ModeBufOf(id);
    if (!mb)
        return;
    // StreamFree takes this mode buffer's lock itself, so the streams are freed before the lock is
    // taken below.
    for (uint32_t c = 0; c < 5; ++c)
        if (mb->stream[c])
            StreamFree(mb->stream[c]);
    if (QVVideoCamera* cam = CameraOf(mb->camera))
        if (mb->mode < kModes && cam->modeBuf[mb->mode] == id)
            cam->modeBuf[mb->mode] = 0;
    // The mode is copied out while the slot is still ours; the size reference taken in CameraSetup
    // is given back after the slot is free.
    const uint32_t mode = mb->mode;
    mb->lock.Lock();
    qvVideoBufFree(mb->picture);
    mb->cookie = qvRand16(mb->cookie);
    mb->used = 0;
    mb->lock.Unlock();
    m_sys->VideoSizeRelease(mode);
}

// Makes sure a camera has a mode buffer for the mode and, for codecs 1 to 4, a stream fed from it.
// Both are shared, so what exists is reused. Returns 0 when the camera or mode is invalid, no slot
// is free or the encoder does not open.
int CQVExtVideo::CameraSetup(uint32_t camera, uint32_t mode, uint32_t codec)
{
    QVVideoCamera* cam = CameraOf(camera);
    if (!cam || mode >= kModes)
        return 0;
    QVVideoModeBuf* mb = ModeBufOf(cam->modeBuf[mode]);
    bool created = false;
    if (!mb) {
        for (uint32_t i = 0; i < kModeBufs && !mb; ++i) {
            QVVideoModeBuf& b = m_modeBufs[i];
            if (b.used)
                continue;
            // One size reference is taken per mode buffer, not per user; ModeBufFree gives it
            // back.
            m_sys->VideoSizeAddRef(mode);
            b.lock.Lock();
            b.cookie = qvRand16(b.cookie);
            b.camera = camera;
            b.mode = mode;
            b.flags = 0;
            b.stamp = 0;
            b.picture.size = 0;
            for (uint32_t& s : b.stream)
                s = 0;
            b.used = 1;
            b.lock.Unlock();
            cam->modeBuf[mode] = IdOf(i, b.cookie);
            mb = &b;
            created = true;
        }
        if (!mb)
            return 0;
    }
    // Another codec value asks for the pictures only, so the mode buffer is enough.
    if (codec == 0 || codec > 4)
        return 1;
    // A new user joining a running stream cannot decode from the middle, so a key frame is
    // requested instead of making it wait for the next regular one.
    if (QVVideoStream* s = StreamOf(mb->stream[codec])) {
        KeyRequest(s);
        return 1;
    }
    if (StreamCreate(mb, cam->modeBuf[mode], codec))
        return 1;
    // Only a mode buffer made by this call is undone. One that existed before may be serving other
    // instances or codecs.
    if (created)
        ModeBufFree(cam->modeBuf[mode]);
    return 0;
}

// Drops what no remaining instance uses, from the inside out: the stream, then the mode buffer
// with whatever streams it still has, then the device. Each step asks CaptureUses again with a
// wider match.
void CQVExtVideo::CameraRelease(uint32_t camera, uint32_t mode, uint32_t codec)
{
    QVVideoCamera* cam = CameraOf(camera);
    if (!cam)
        return;
    if (mode < kModes) {
        QVVideoModeBuf* mb = ModeBufOf(cam->modeBuf[mode]);
        if (mb && codec >= 1 && codec <= 4 && !CaptureUses(camera, int32_t(mode), int32_t(codec)))
            StreamFree(mb->stream[codec]);
        if (mb && !CaptureUses(camera, int32_t(mode), -1))
            ModeBufFree(cam->modeBuf[mode]);
    }
    if (CaptureUses(camera, -1, -1))
        return;
    // The device is closed by message, not here, and the message carries the handle so that
    // CameraClose can tell if the camera has since opened another. State 2 lets CameraFindOrCreate
    // revive the slot until CamerasFreeReleased takes it.
    if (cam->device)
        m_in.PostMessage(kMsgCamClose, camera, cam->device, 0);
    if (cam->state == 1)
        cam->state = 2;
}

// The request goes both to the stream's own encoder and to the open device, because coded frames
// can come from either: CodeCamera makes them from raw pictures, and OnCodedFrame takes them
// ready-made.
void CQVExtVideo::KeyRequest(QVVideoStream* s)
{
    s->lock.Lock();
    if (s->used && s->encoder)
        m_codec[s->codec]->Ctrl(s->encoder, 0, 0);
    s->lock.Unlock();
    if (QVVideoCamera* cam = CameraOf(s->camera))
        if (cam->device)
            m_sys->VideoInputCtrl(cam->device, 0, 0);
}

int CQVExtVideo::ForwardSwitch(uint32_t camera, uint32_t mode, uint32_t codec, uint32_t value)
{
    QVVideoCamera* cam = CameraOf(camera);
    if (!cam || mode >= kModes || codec > 4)
        return 0;
    // Codec 0 passes the range test above but has no stream: its entry stays 0, which StreamOf
    // refuses, so the call returns 0.
    QVVideoModeBuf* mb = ModeBufOf(cam->modeBuf[mode]);
    QVVideoStream* s = mb ? StreamOf(mb->stream[codec]) : nullptr;
    if (!s)
        return 0;
    s->lock.Lock();
    s->forward = value;
    s->lock.Unlock();
    KeyRequest(s);
    return 1;
}

// Queues a reopen so that changed settings reach the device. With the camera idle, disabled or
// unused it returns 1 without posting, as the next open reads the settings from the camera anyway;
// 0 means only that the post failed.
int CQVExtVideo::CameraReopen(QVVideoCamera* cam, uint32_t id)
{
    if (cam->state != 1 || !cam->enabled || !CaptureUses(id, -1, -1))
        return 1;
    // The count lets CameraOpen merge requests. Each open copies it to reopenAtOpen, and a later
    // reopen message that finds no higher count is dropped.
    ++cam->reopen;
    qvDebugOut("CQVExtVideo::VideoInCameraReInit, Post open. uCameraID=%u, uSeqNo=%u, "
               "uCameraMode=%u, uCameraModeTry=%u",
               id, cam->reopen, cam->mode, cam->modeTry);
    // While a device is being opened, mode is 32 and modeTry holds the mode under way, so a change
    // made in that gap still reopens the right mode. Both at 32 means there is nothing to reopen.
    const uint32_t mode = cam->mode != 32 ? cam->mode : cam->modeTry;
    if (mode == 32)
        return 1;
    if (!m_in.PostMessage(kMsgCamOpen, id, mode, 1)) {
        qvLog(0, "ExtVideo::VideoInCameraReInit, Post open message failed.");
        return 0;
    }
    return 1;
}

// Applies new settings, in the order rate, rotation, format, convert mode, width, height, image
// rotation. They are remembered first, so they also serve a camera that does not exist yet. A
// negative value is skipped, and the device reopens at most once however many values changed.
int CQVExtVideo::CameraOptChanged(uint32_t number, const int32_t v[7])
{
    qvDebugOut("CQVExtVideo::CameraOptChanged: uNo=%u, iRate=%d, iRotate=%d, iFormat=%d, "
               "iCvtMode=%d, iCvtWidth=%d, iCvtHeight=%d",
               number, v[0], v[1], v[2], v[3], v[4], v[5]);
    OptMemStore(number, v);
    QVVideoCamera* cam = CameraByNumber(number);
    if (!cam)
        return 1;
    bool reopen = false;
    if (v[2] >= 0 && uint32_t(v[2]) != cam->format) {
        cam->format = uint32_t(v[2]);
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera format: uNo=%u, iFormat=%d", number,
                   v[2]);
        reopen = true;
    }
    if ((v[1] == 0 || v[1] == 90 || v[1] == 180 || v[1] == 270) &&
        uint32_t(v[1]) != cam->rotation) {
        cam->rotation = uint32_t(v[1]);
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera rotate: uNo=%u, iRotate=%d", number,
                   v[1]);
        reopen = true;
    }
    // The three conversion values count only as a set: a mode from 0 to 31 with both sides above
    // 0. Otherwise the camera's present conversion stays.
    if (v[3] >= 0 && v[3] <= 31 && v[4] > 0 && v[5] > 0 &&
        (uint32_t(v[3]) != cam->cvtMode || uint32_t(v[4]) != cam->cvtWidth ||
         uint32_t(v[5]) != cam->cvtHeight)) {
        cam->cvtMode = uint32_t(v[3]);
        cam->cvtWidth = uint32_t(v[4]);
        cam->cvtHeight = uint32_t(v[5]);
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera mode convert: uNo=%u, iCvtMode=%d, "
                   "iCvtWidth=%d, iCvtHeight=%d",
                   number, v[3], v[4], v[5]);
        reopen = true;
    }
    if (v[0] >= 0 && uint32_t(v[0]) != cam->rate) {
        cam->rate = uint32_t(v[0]);
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera rate: uNo=%u, uCameraRate=%d", number,
                   v[0]);
        reopen = true;
    }
    // Given in quarter turns, where 5 counts as 1. Only the request is stored and no reopen is
    // asked for; it takes effect at the next open, which passes it to the device as degrees.
    if (v[6] >= 0 && (uint32_t(v[6]) & 3) != cam->imgRotateReq) {
        cam->imgRotateReq = uint32_t(v[6]) & 3;
        qvDebugOut("CQVExtVideo::CameraOptChanged, set camera local rotate: uNo=%u, "
                   "iImageRotate=%d",
                   number, v[6]);
    }
    if (!reopen)
        return 1;
    return CameraReopen(cam, IdOf(uint32_t(cam - m_cameras), cam->cookie));
}

// ---- Capture thread ----

void CQVExtVideo::CameraInit(uint32_t camera, uint32_t mode)
{
    qvDebugOut("CQVExtVideo::VideoInCameraInit, uCameraID=%u, uMode=%u", camera, mode);
    m_lock.Lock();
    QVVideoCamera* cam = CameraOf(camera);
    if (!cam || cam->state != 1 || !cam->enabled) {
        m_lock.Unlock();
        return;
    }
    // An external camera or a mode from 12 up is opened exactly as asked, without the search for a
    // larger mode.
    const bool special = m_extCamera || mode >= 12;
    if (!special) {
        auto pixels = [&](uint32_t m) {
            return m < kModes ? uint64_t(m_sys->VideoSizeWidth(m)) * m_sys->VideoSizeHeight(m) : 0;
        };
        // One device serves all instances of the camera, so it opens in the largest mode among
        // them; OnRawPicture scales that picture to the other modes.
        for (QVVideoInstance* p = m_head; p; p = p->next)
            if ((p->direct & 0x31) && p->camera == camera && p->mode < 12 &&
                pixels(p->mode) > pixels(mode))
                mode = p->mode;
        // A first open does not go below the size of mode 2, even if a smaller one was asked for.
        if (!cam->device && pixels(mode) < pixels(2))
            mode = 2;
        // The open mode already covers this request, so the device is left running and existing
        // users see no gap.
        if (cam->device && cam->mode < kModes && pixels(cam->mode) >= pixels(mode)) {
            qvDebugOut("CQVExtVideo::VideoInCameraInit, Camera has opened a same or larger mode.");
            m_lock.Unlock();
            return;
        }
    }
    m_lock.Unlock();
    if (!m_in.PostMessage(kMsgCamOpen, camera, mode, 0))
        qvLog(0,
              special ? "ExtVideo::VideoInCameraInit, External or Reserve mode, post open "
                        "message failed."
                      : "ExtVideo::VideoInCameraInit, Post open message failed.");
}

// The mode to open a camera in: the mode asked when a try of it is pending,
// any mode for an external camera or a reserved mode, otherwise the first
// untried mode from the asked one down the order, else the last one that
// has not failed. 32 when none is left.
uint32_t CQVExtVideo::CameraOpenTarget(const QVVideoCamera* cam, uint32_t mode, uint32_t tryFlag)
{
    uint32_t target = 32;
    // State 1 marks a mode that has opened before. A reopen for changed settings stays in it
    // instead of searching for another.
    if (tryFlag == 1 && mode < kModes && cam->modeState[mode] == 1) {
        target = mode;
    } else if (m_extCamera || mode >= 12) {
        if (mode < kModes)
            target = mode;
    } else {
        // The search starts at the asked mode's place in the size order and goes up. If mode 2, at
        // position 3, has failed, mode 7 is next, then 3.
        uint32_t pos = 0;
        for (uint32_t i = 0; i < 12; ++i)
            if (kModeOrder[i] == mode)
                pos = i;
        for (uint32_t i = pos; i < 12 && target == 32; ++i)
            if (cam->modeState[kModeOrder[i]] == 0)
                target = kModeOrder[i];
        // With nothing untried from there up, the scan runs down from the largest mode and takes
        // the first that has not failed, including sizes below the asked one.
        for (uint32_t i = 12; i-- > 0 && target == 32;)
            if (cam->modeState[kModeOrder[i]] <= 1)
                target = kModeOrder[i];
    }
    return target;
}

// Closes the device a camera has open before it opens in another mode,
// letting the module lock go while the device closes. Null when the open
// is to be skipped (an overlapping request) or the camera went away; the
// module lock is held again on return either way.
QVVideoCamera* CQVExtVideo::CameraOpenCloseOld(uint32_t camera, QVVideoCamera* cam, uint32_t mode,
                                               uint32_t tryFlag)
{
    if (tryFlag == 1) {
        m_lock.Unlock();
        // The wait lets a burst of setting changes gather into one reopen. Two quick changes raise
        // reopen to 2; the first message then opens with both and sets reopenAtOpen to 2, and the
        // second finds 2 <= 2 and is skipped.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_lock.Lock();
        cam = CameraOf(camera);
        if (!cam || cam->state != 1 || !cam->device || cam->reopen <= cam->reopenAtOpen) {
            qvDebugOut("CQVExtVideo::VideoInCameraOpen, skip overlap reinit. uMode=%u", mode);
            return nullptr;
        }
    } else if (mode < kModes && cam->modeState[mode] == 2) {
        qvDebugOut("CQVExtVideo::VideoInCameraOpen, skip overlap search, try invalid. uMode=%u",
                   mode);
        return nullptr;
    } else if (mode < kModes && cam->modeState[mode] == 1 && cam->mode == mode) {
        qvDebugOut("CQVExtVideo::VideoInCameraOpen, skip overlap search, has opened. uMode=%u",
                   mode);
        return nullptr;
    }
    const uint32_t old = cam->device;
    qvDebugOut("CQVExtVideo::VideoInCameraOpen, close the old video input. uMode=%u, "
               "uStamp=%u",
               cam->mode, qvOsTickMs());
    // The camera forgets the device before the lock is let go, so frames still arriving are
    // refused, and a queued CameraClose for the old handle no longer matches and cannot close it a
    // second time.
    cam->mode = cam->modeTry = 32;
    cam->device = 0;
    m_lock.Unlock();
    m_sys->VideoInputClose(old);
    m_lock.Lock();
    cam = CameraOf(camera);
    if (!cam || cam->state != 1)
        return nullptr;
    return cam;
}

// Records a device that opened; when the device or the image turned, the
// camera's encoders open again for the new orientation.
void CQVExtVideo::CameraOpened(uint32_t camera, QVVideoCamera* cam, uint32_t target, uint32_t dev,
                               const uint32_t params[10])
{
    cam->device = dev;
    cam->mode = target;
    // Modes are marked 0 untried, 1 opened, 2 failed. The mark of 1 is what lets a later reopen
    // return to this mode.
    cam->modeTry = 32;
    cam->modeState[target] = 1;
    cam->numberInUse = params[0];
    cam->mirror = params[8];
    // Rotation, mirror and number are read back from params after the open, so they describe what
    // the device uses and not just what was asked. 270 degrees gives 3 quarter turns.
    const uint32_t newImg = (params[9] / 90) & 3;
    const bool turned = params[2] != cam->devRotation || newImg != cam->imgRotate;
    cam->devRotation = params[2];
    cam->imgRotate = newImg;
    if (turned)
        for (uint32_t m = 0; m < kModes; ++m) {
            QVVideoModeBuf* mb = ModeBufOf(cam->modeBuf[m]);
            for (uint32_t c = 1; mb && c <= 4; ++c)
                if (QVVideoStream* s = StreamOf(mb->stream[c])) {
                    // The stream's lock keeps CodeCamera, which encodes without the module lock,
                    // from using the context while it is replaced. The new imgRotate must already
                    // be set, because EncoderOpen reads it. If the open fails, the encoder stays
                    // null and CodeCamera passes the stream over.
                    s->lock.Lock();
                    if (s->encoder)
                        m_codec[c]->Free(s->encoder);
                    EncoderOpen(cam, m, c, &s->encoder);
                    s->lock.Unlock();
                }
        }
    qvDebugOut("CQVExtVideo::VideoInCameraOpen, VideoInputOpen success. uCameraID=%u, "
               "uMode=%u, uDevID=%u, uCameraRotate=%u, uImageRotate=%u",
               camera, target, dev, cam->devRotation, cam->imgRotate);
}

// Records a device that failed to open in a mode. True when the next mode
// is to be tried; an external camera or a reserved mode tries no other.
bool CQVExtVideo::CameraOpenFailed(uint32_t camera, QVVideoCamera* cam, uint32_t target)
{
    qvDebugOut("CQVExtVideo::VideoInCameraOpen, VideoInputOpen failed. uCameraID=%u, uMode=%u",
               camera, target);
    if (m_extCamera || target >= 12) {
        qvLog(0, "ExtVideo::VideoInCameraOpen, External or Reserve mode, not try other mode.");
        cam->modeTry = 32;
        return false;
    }
    cam->numberInUse = 0xFFFF;
    cam->mirror = cam->devRotation = 0;
    cam->mode = cam->modeTry = 32;
    // The failed mark takes this mode out of CameraOpenTarget's choice, so each retry has one mode
    // fewer and the search ends when none is left.
    cam->modeState[target] = 2;
    return true;
}

// Opens the device for a camera in the best mode still available. The lock is let go for the slow
// device calls, so the camera is looked up again after each one. A failed mode is followed by a
// new message, not a loop, so other queued messages get their turn in between.
void CQVExtVideo::CameraOpen(uint32_t camera, uint32_t mode, uint32_t tryFlag)
{
    qvDebugOut("CQVExtVideo::VideoInCameraOpen, uCameraID=%u, uMode=%u, uFlag=%u", camera, mode,
               tryFlag);
    m_lock.Lock();
    QVVideoCamera* cam = CameraOf(camera);
    if (!cam || cam->state != 1 || !cam->enabled) {
        m_lock.Unlock();
        return;
    }
    const uint32_t target = CameraOpenTarget(cam, mode, tryFlag);
    if (target == 32) {
        if (tryFlag != 1 && !m_extCamera && mode < 12)
            qvDebugOut("CQVExtVideo::VideoInCameraOpen, all modes invalid");
        m_lock.Unlock();
        return;
    }
    if (cam->device && !(cam = CameraOpenCloseOld(camera, cam, mode, tryFlag))) {
        m_lock.Unlock();
        return;
    }
    // Open the device outside the module lock with the camera's settings.
    cam->reopenAtOpen = cam->reopen;
    // Marks the mode as under way while the lock is open; CameraReopen relies on it if settings
    // change during the open.
    cam->modeTry = target;
    uint32_t params[10] = {cam->openNumber,       cam->format,   cam->rotation,
                           cam->cvtMode,          cam->cvtWidth, cam->cvtHeight,
                           m_defaults[0],         m_defaults[2], 0,
                           cam->imgRotateReq * 90};
    const uint32_t w = m_sys->VideoSizeWidth(target), h = m_sys->VideoSizeHeight(target);
    const uint32_t rate = cam->rate;
    const uint32_t ext = m_extCamera;
    m_lock.Unlock();
    const uint32_t dev = m_sys->VideoInputOpen(3, w, h, rate, &m_videoIn, camera, params, 0, ext);
    m_lock.Lock();
    cam = CameraOf(camera);
    // The camera was released or freed while its device opened. Nobody else knows the new handle,
    // so it has to be closed here, after the lock is let go.
    if (dev && (!cam || cam->state != 1)) {
        qvDebugOut("CQVExtVideo::VideoInCameraOpen, Camera has cleaned. uCameraID=%u", camera);
        m_lock.Unlock();
        m_sys->VideoInputClose(dev);
        return;
    }
    // Disabled while the device opened (the disable saw no device to close):
    // the device must not stay open.
    if (dev && !cam->enabled) {
        qvDebugOut("CQVExtVideo::VideoInCameraOpen, Camera disabled meanwhile. uCameraID=%u",
                   camera);
        cam->modeTry = 32;
        m_lock.Unlock();
        m_sys->VideoInputClose(dev);
        return;
    }
    // Here the open failed and the camera is gone too, so there is neither a device to close nor a
    // state to record.
    if (!cam) {
        m_lock.Unlock();
        return;
    }
    if (dev) {
        CameraOpened(camera, cam, target, dev, params);
        m_lock.Unlock();
        return;
    }
    const bool retry = CameraOpenFailed(camera, cam, target);
    m_lock.Unlock();
    if (retry && !m_in.PostMessage(kMsgCamOpen, camera, target, 0))
        qvLog(0, "ExtVideo::VideoInCameraOpen, Post open message failed.");
}

// Closes a device on request of a queued message, if the camera still has that same device open.
void CQVExtVideo::CameraClose(uint32_t camera, uint32_t device)
{
    qvDebugOut("CQVExtVideo::VideoInCameraClean, uCameraID=%u, uDevID=%u", camera, device);
    m_lock.Lock();
    QVVideoCamera* cam = CameraOf(camera);
    if (!cam || !device) {
        m_lock.Unlock();
        return;
    }
    // If the message names device 5 but the camera has since reopened as device 9, the close is
    // out of date and 9 must stay open.
    if (cam->device != device) {
        qvDebugOut("CQVExtVideo::VideoInCameraClean, Camera has reopen. uCameraID=%u, "
                   "uDevIDNew=%u",
                   camera, cam->device);
        m_lock.Unlock();
        return;
    }
    cam->device = 0;
    cam->mode = 32;
    // Failed marks are cleared with the rest, so the next open tries each mode afresh.
    for (uint32_t& s : cam->modeState)
        s = 0;
    qvVideoBufFree(cam->rotBuf);
    m_lock.Unlock();
    m_sys->VideoInputClose(device);
    qvDebugOut("CQVExtVideo::VideoInCameraClean, success. uCameraID=%u", camera);
}

void CQVExtVideo::OnCaptureEnd()
{
    // The handles are gathered under the lock and closed after it, as elsewhere, so a capture
    // callback that needs the lock is not held up by the close.
    std::vector<uint32_t> devices;
    m_lock.Lock();
    for (QVVideoCamera& c : m_cameras)
        if (c.state && c.device) {
            devices.push_back(c.device);
            c.device = 0;
            c.mode = 32;
            for (uint32_t& s : c.modeState)
                s = 0;
            qvVideoBufFree(c.rotBuf);
        }
    m_lock.Unlock();
    for (uint32_t d : devices)
        m_sys->VideoInputClose(d);
}

// ---- Frames from the devices ----

void CQVExtVideo::VideoIn::OnCapture(uint32_t device, const uint8_t* frame, uint32_t bytes,
                                     uint32_t format, uint32_t flag, uintptr_t param)
{
    if (!m_module->Running() || !frame)
        return;
    // Format 10 is a raw I420 picture. Formats 5 to 8 are already coded and map to codecs 1 to 4
    // by taking off 4, so 6 becomes codec 2. Only the lowest flag bit, the key mark, is passed on.
    if (format == 10)
        m_module->OnRawPicture(uint32_t(param), frame, bytes);
    else if (format >= 5 && format <= 8)
        m_module->OnCodedFrame(uint32_t(param), frame, bytes, format - 4, flag & 1);
    else
        qvDebugOut("CQVExtVideo::OnDataIn, Invalid encode format. uFormat=%u", format);
    (void)device;
}

// Turns one device picture into a picture for each mode buffer of the camera, then queues the
// coding and the preview. It runs under the module lock, so the mode buffers cannot be freed along
// the way. The data belongs to the device and is copied before the return.
void CQVExtVideo::OnRawPicture(uint32_t camera, const uint8_t* data, uint32_t size)
{
    m_lock.Lock();
    QVVideoCamera* cam = CameraOf(camera);
    if (!cam || cam->state != 1 || !cam->enabled || !cam->device || cam->mode >= kModes) {
        m_lock.Unlock();
        return;
    }
    uint32_t w = m_sys->VideoSizeWidth(cam->mode), h = m_sys->VideoSizeHeight(cam->mode);
    // For a 640x480 mode the I420 picture needs 640 * 480 * 3 / 2 = 460800 bytes; less than that,
    // or more than the mode's buffer size, is refused.
    const uint32_t bufSize = m_sys->VideoSizeBytes(cam->mode);
    // A picture shorter than the mode's I420 frame would be read past its end.
    if (size > bufSize || size < qvImgSizeI420(w, h)) {
        qvDebugOut("CQVExtVideo::OnDataIn, uSize=%u, uBufSize=%u", size, bufSize);
        m_lock.Unlock();
        return;
    }
    const uint8_t* src = data;
    if (cam->imgRotate) {
        if (qvVideoBufGrow(cam->rotBuf, bufSize) &&
            qvImgRotateI420(data, cam->rotBuf.data, w, h, cam->imgRotate * 90)) {
            src = cam->rotBuf.data;
            if (cam->imgRotate & 1)
                std::swap(w, h);
        }
    } else {
        qvVideoBufFree(cam->rotBuf);
    }
    const uint32_t srcSize = qvImgSizeI420(w, h);
    const uint32_t now = qvOsTickMs();
    bool last = false;
    for (uint32_t m = 0; m < kModes; ++m) {
        QVVideoModeBuf* mb = ModeBufOf(cam->modeBuf[m]);
        if (!mb)
            continue;
        uint32_t tw = m_sys->VideoSizeWidth(m), th = m_sys->VideoSizeHeight(m);
        if (cam->imgRotate & 1 && src != data)
            std::swap(tw, th);
        const uint32_t need = qvImgSizeI420(tw, th);
        mb->lock.Lock();
        // Flag 2 marks a picture that has not been coded, and CodeCamera clears it. A newer
        // picture overwrites one still waiting, so a slow encoder skips pictures instead of
        // falling behind.
        mb->flags = 3;
        mb->stamp = now;
        last = qvVideoBufGrow(mb->picture, std::max(need, m_sys->VideoSizeBytes(m)));
        // The device's own mode needs only a copy; the others are scaled from the same source.
        if (last && m == cam->mode) {
            std::memcpy(mb->picture.data, src, srcSize);
            mb->picture.size = srcSize;
        } else if (last) {
            last = qvImgScaleI420(src, w, h, mb->picture.data, tw, th) != 0;
            // Size 0 after a failed scale makes CodeCamera's size test pass over this buffer, so a
            // half-written picture is not coded.
            mb->picture.size = last ? need : 0;
        }
        mb->lock.Unlock();
    }
    m_lock.Unlock();
    if (last) {
        // Coding and preview run from their queues, so the device's callback does not wait for an
        // encoder.
        m_in.PostMessage(kMsgCode, camera, 0, 0);
        m_out.PostMessage(kMsgPreview, camera, 0, 0);
    }
}

// Takes a frame the device has coded itself into the stream's cache, without an encoder. A coded
// frame cannot be scaled, so it goes only to the stream of the mode the device is open in.
void CQVExtVideo::OnCodedFrame(uint32_t camera, const uint8_t* data, uint32_t size, uint32_t codec,
                               uint32_t key)
{
    m_lock.Lock();
    QVVideoCamera* cam = CameraOf(camera);
    // The order of the tests matters: each relies on the ones before it, and the last ones
    // dereference the mode buffer that earlier ones have checked.
    const char* fault = nullptr;
    if (!cam)
        fault = "CQVExtVideo::OnDataIn, Invalid camera id. uCameraID=%u";
    else if (cam->state != 1)
        fault = "CQVExtVideo::OnDataIn, Invalid camera status. uCameraID=%u";
    else if (!cam->enabled)
        fault = "CQVExtVideo::OnDataIn, Camera is disable. uCameraID=%u";
    else if (!cam->device)
        fault = "CQVExtVideo::OnDataIn, Camera has been closed. uCameraID=%u";
    else if (cam->mode >= kModes)
        fault = "CQVExtVideo::OnDataIn, Mode is invalid. uCameraID=%u";
    else if (!cam->modeBuf[cam->mode])
        fault = "CQVExtVideo::OnDataIn, Mode buffer id is 0. uCameraID=%u";
    else if (!ModeBufOf(cam->modeBuf[cam->mode]))
        fault = "CQVExtVideo::OnDataIn, Mode buffer id is invalid. uCameraID=%u";
    else if (!ModeBufOf(cam->modeBuf[cam->mode])->stream[codec])
        fault = "CQVExtVideo::OnDataIn, Code buffer id is 0. uCameraID=%u";
    else if (!StreamOf(ModeBufOf(cam->modeBuf[cam->mode])->stream[codec]))
        fault = "CQVExtVideo::OnDataIn, Code buffer id is invalid. uCameraID=%u";
    if (fault) {
        qvDebugOut(fault, camera);
        m_lock.Unlock();
        return;
    }
    const uint32_t mode = cam->mode;
    QVVideoStream* s = StreamOf(ModeBufOf(cam->modeBuf[mode])->stream[codec]);
    QVExtVideoFrame f{};
    std::vector<uint8_t> lent;
    s->lock.Lock();
    bool pushed = false;
    if (s->codec == codec && s->camera == camera && qvVideoBufGrow(s->frame, size)) {
        std::memcpy(s->frame.data, data, size);
        s->frame.size = size;
        ++s->seq;
        // Each codec 1 frame counts as a key frame, whatever the device's flag says.
        pushed = CachePush(s, codec == 1 ? 1 : key, cam->devRotation, qvOsTickMs());
        f = QVExtVideoFrame{uint8_t(codec == 1 ? 1 : key),
                            uint8_t(codec),
                            uint8_t(mode),
                            uint8_t((cam->devRotation / 90) & 3),
                            qvOsTickMs(),
                            size,
                            0,
                            nullptr};
    } else if (s->codec != codec) {
        qvDebugOut("CQVExtVideo::OnDataIn, Code buffer status is not match. uCameraID=%u", camera);
    }
    const uint32_t seq = s->seq;
    const bool forward = pushed && s->forward;
    // The bytes are copied because HandOff takes the stream's lock itself and so runs after the
    // unlock, when s->frame may change.
    if (forward)
        lent.assign(data, data + size);
    s->lock.Unlock();
    if (pushed)
        DataEvents(camera, mode, codec, seq);
    if (forward) {
        f.data = lent.data();
        HandOff(camera, mode, codec, f);
    }
    m_lock.Unlock();
}

// ---- Coding (capture thread) ----

void CQVExtVideo::CodeCamera(uint32_t camera)
{
    // What a coding pass needs, copied while the module lock is held. Ids are kept instead of
    // pointers, so that a slot freed or reused before its turn can be noticed.
    struct Job {
        uint32_t mbId, streamId, mode, codec, width, height, rotation;
    };
    std::vector<Job> jobs;
    m_lock.Lock();
    QVVideoCamera* cam = CameraOf(camera);
    if (!cam || cam->state != 1) {
        m_lock.Unlock();
        return;
    }
    const uint32_t now = qvOsTickMs();
    for (uint32_t m = 0; m < kModes; ++m) {
        QVVideoModeBuf* mb = ModeBufOf(cam->modeBuf[m]);
        if (!mb)
            continue;
        mb->lock.Lock();
        // The flag is cleared before coding, so a picture arriving from now on sets it again and
        // is coded by its own message.
        const bool pending = mb->flags & 2;
        mb->flags &= ~2u;
        mb->lock.Unlock();
        if (!pending)
            continue;
        for (uint32_t c = 1; c <= 4; ++c) {
            if (!StreamOf(mb->stream[c]))
                continue;
            bool wanted = false;
            // Codecs 2 to 4 are coded for each picture as long as an instance uses them. Codec 1
            // frames stand alone, so they are made only when an instance is due or forced: with a
            // rate of 1000 and the last event 400 ms ago, the picture is skipped.
            for (QVVideoInstance* p = m_head; p && !wanted; p = p->next)
                if ((p->direct & 0x31) && p->camera == camera && p->mode == m && p->code == c)
                    wanted = c != 1 || Elapsed(now, p->lastEvent) >= p->rate || p->force;
            if (!wanted)
                continue;
            uint32_t w = m_sys->VideoSizeWidth(m), h = m_sys->VideoSizeHeight(m);
            if (cam->imgRotate & 1)
                std::swap(w, h);
            jobs.push_back({cam->modeBuf[m], mb->stream[c], m, c, w, h, cam->devRotation});
        }
    }
    m_lock.Unlock();
    for (const Job& j : jobs) {
        // The module lock is not held here. The slots lie in fixed arrays, so the addresses stay
        // good; whether they still belong to this job is checked under their own locks below.
        QVVideoModeBuf* mb = &m_modeBufs[j.mbId >> 16];
        QVVideoStream* s = &m_streams[j.streamId >> 16];
        const uint32_t bytes = m_sys->VideoSizeBytes(j.mode);
        mb->lock.Lock();
        s->lock.Lock();
        bool pushed = false;
        uint32_t seq = 0, key = 0;
        std::vector<uint8_t> lent;
        QVExtVideoFrame f{};
        if (mb->used && mb->cookie == (j.mbId & 0xFFFF) && s->used &&
            s->cookie == (j.streamId & 0xFFFF) && s->encoder &&
            mb->picture.size >= qvImgSizeI420(j.width, j.height) &&
            qvVideoBufGrow(s->frame, bytes)) {
            // In, the room in the frame buffer; out, the coded length. A length of 0 means the
            // encoder gave no frame, and then no sequence number is used up.
            uint32_t out = s->frame.capacity;
            // Counted before the call, so attempts that fail or give nothing are included in
            // StreamEncodes.
            ++s->encodes;
            if (m_codec[j.codec]->Encode(s->encoder, mb->picture.data, mb->picture.size, j.width,
                                         j.height, s->frame.data, &out, &key) &&
                out) {
                s->frame.size = out;
                ++s->seq;
                pushed = CachePush(s, key, j.rotation, mb->stamp);
                seq = s->seq;
                if (pushed && s->forward) {
                    // Recordings align the frame by when its picture came,
                    // as the cache keeps it, not by when coding ended.
                    lent.assign(s->frame.data, s->frame.data + out);
                    f = QVExtVideoFrame{uint8_t(key),
                                        uint8_t(j.codec),
                                        uint8_t(j.mode),
                                        uint8_t((j.rotation / 90) & 3),
                                        mb->stamp,
                                        out,
                                        0,
                                        nullptr};
                }
            }
        }
        // Both locks go before the module lock is taken. Other paths take the module lock first
        // and these after it, so holding them here could deadlock.
        s->lock.Unlock();
        mb->lock.Unlock();
        if (!pushed)
            continue;
        m_lock.Lock();
        DataEvents(camera, j.mode, j.codec, seq);
        if (!lent.empty()) {
            f.data = lent.data();
            HandOff(camera, j.mode, j.codec, f);
        }
        m_lock.Unlock();
    }
}

// Stores s->frame in the stream's cache under the number s->seq; the caller holds the stream's
// lock. New nodes are made up to the codec's limit, and after that old ones are reused. False
// means the frame cannot be read later, and the callers then send no event for it.
bool CQVExtVideo::CachePush(QVVideoStream* s, uint32_t key, uint32_t rotationDeg, uint32_t stamp)
{
    const uint32_t len = kCacheLen[s->codec], span = kKeySpan[s->codec];
    QVVideoNode* node = nullptr;
    if (s->cache.count < len) {
        node = new (std::nothrow) QVVideoNode();
    } else if (key) {
        for (QVVideoNode* n = s->cache.head; n && !node; n = n->next)
            if (n->key)
                node = n;
    } else {
        bool seenKey = false;
        uint32_t keySeq = 0;
        // An ordinary frame replaces the first one that cannot be decoded from a cached key: one
        // before the first key, or outside the span of the latest key passed. With that key at 10
        // and a span of 30, frames 11 to 39 are kept and 40 may go.
        for (QVVideoNode* n = s->cache.head; n && !node; n = n->next) {
            if (n->key) {
                seenKey = true;
                keySeq = n->seq;
            } else if (!seenKey || n->seq <= keySeq || n->seq >= keySeq + span) {
                node = n;
            }
        }
    }
    // With no better choice, or no memory for a new node, the oldest node is reused. Only an empty
    // cache can leave this without one.
    if (!node && s->cache.count)
        node = s->cache.head;
    if (!node) {
        qvDebugOut("CQVExtVideo::VideoInBufCchPush, buffer size limit");
        return false;
    }
    // A node just made is in no list. The test of head covers a list of one, whose node has
    // neither neighbour.
    if (node->prev || node->next || s->cache.head == node)
        s->cache.Remove(node);
    if (!qvVideoBufGrow(node->bytes, s->frame.size)) {
        // The node goes back into the list so that it stays owned. With number 0 and no key mark
        // CacheRead cannot return it.
        node->seq = 0;
        node->key = 0;
        node->bytes.size = 0;
        s->cache.PushBack(node);
        return false;
    }
    std::memcpy(node->bytes.data, s->frame.data, s->frame.size);
    node->bytes.size = s->frame.size;
    node->key = key ? 1 : 0;
    node->seq = s->seq;
    node->stamp = stamp;
    node->rotation = (rotationDeg / 90) & 3;
    s->cache.PushBack(node);
    return true;
}

// Copies a frame out and leaves it in the cache for other readers. A sequence number asks for that
// exact frame, and 0 asks for the newest key frame, which is where a new reader has to start. The
// search runs from the newest end.
int CQVExtVideo::CacheRead(QVVideoStream* s, uint32_t seq, QVExtVideoFrame* f)
{
    QVVideoNode* found = nullptr;
    for (QVVideoNode* n = s->cache.tail; n && !found; n = n->prev)
        if (seq ? n->seq == seq : (n->key && n->seq))
            found = n;
    if (!found)
        return 0;
    // If the buffer is missing or too small, f->size becomes the size needed, so the caller can
    // grow it and ask again. When the frame is not cached, f->size stays as it was, which tells
    // the two failures apart.
    if (found->bytes.size > f->size || !f->data) {
        f->size = found->bytes.size;
        qvDebugOut("CQVExtVideo::VideoInCodeBufCchPop: Buffer too short. uBufSize=%u, FrmSize=%u",
                   f->size, found->bytes.size);
        qvLog(0, "CQVExtVideo::VideoInCodeBufCchPop: Buffer too short. uBufSize=%u, FrmSize=%u",
              f->size, found->bytes.size);
        return 0;
    }
    std::memcpy(f->data, found->bytes.data, found->bytes.size);
    f->size = found->bytes.size;
    f->key = uint8_t(found->key);
    f->rotation = uint8_t(found->rotation);
    f->time = found->stamp;
    f->sequence = found->seq;
    return 1;
}

// Tells each instance with direct bit 0x01 on this camera, mode and codec that frame seq can be
// read. It walks the instance list, so the module lock must be held.
void CQVExtVideo::DataEvents(uint32_t camera, uint32_t mode, uint32_t codec, uint32_t seq)
{
    const uint32_t now = qvOsTickMs();
    for (QVVideoInstance* p = m_head; p; p = p->next) {
        if (!(p->direct & 0x01) || p->camera != camera || p->mode != mode || p->code != codec)
            continue;
        // Codec 1 events are thinned per instance to one every rate milliseconds. With a rate of
        // 200 and the last event 150 ms ago the frame is passed over, unless force is set; that
        // lets one event through early and is used up by it.
        if (codec == 1) {
            if (Elapsed(now, p->lastEvent) >= p->rate) {
                p->lastEvent = now;
            } else if (p->force) {
                p->force = 0;
            } else {
                continue;
            }
        }
        PostEvent(p, 2, seq);
    }
}

// Offers a coded frame to the recordings on this stream. The caller holds the module lock for the
// instance list and must have let the stream's lock go, since it is taken at the end.
void CQVExtVideo::HandOff(uint32_t camera, uint32_t mode, uint32_t codec, const QVExtVideoFrame& f)
{
    if (!m_avi)
        return;
    bool taken = false;
    for (QVVideoInstance* p = m_head; p; p = p->next) {
        if (!p->recInstance || (p->direct & 0x02) || p->camera != camera || p->mode != mode ||
            p->code != codec)
            continue;
        // OnWrite gets pointers it could write through, so each recording has its own header copy
        // and size. The frame bytes are shared and last only until the caller's buffer goes.
        QVExtVideoFrame copy = f;
        uint32_t size = sizeof(copy);
        m_avi->OnWrite(p->recInstance, 0x10002, &copy, &size, f.sequence);
        taken = true;
    }
    QVVideoCamera* cam = CameraOf(camera);
    QVVideoModeBuf* mb = cam && mode < kModes ? ModeBufOf(cam->modeBuf[mode]) : nullptr;
    if (QVVideoStream* s = mb ? StreamOf(mb->stream[codec]) : nullptr) {
        s->lock.Lock();
        // If no recording took the frame, forwarding turns itself off, and later frames are not
        // copied for nothing until ForwardSwitch sets it again.
        s->forward = taken ? 1 : 0;
        s->lock.Unlock();
    }
}

// Number of encode attempts since the stream was created, or 0 for an id that no longer resolves.
uint64_t CQVExtVideo::StreamEncodes(uint32_t streamId)
{
    m_lock.Lock();
    QVVideoStream* s = StreamOf(streamId);
    uint64_t n = 0;
    if (s) {
        s->lock.Lock();
        n = s->encodes;
        s->lock.Unlock();
    }
    m_lock.Unlock();
    return n;
}

// Copies the per-mode marks (0 untried, 1 opened, 2 failed) with the open mode, 32 for none, and
// the device handle. When no camera has the number it returns 0 and leaves the outputs untouched.
int CQVExtVideo::CameraModes(uint32_t cameraNo, uint32_t states[32], uint32_t* mode,
                             uint32_t* device)
{
    m_lock.Lock();
    QVVideoCamera* cam = CameraByNumber(cameraNo);
    if (cam) {
        std::memcpy(states, cam->modeState, sizeof(cam->modeState));
        *mode = cam->mode;
        *device = cam->device;
    }
    m_lock.Unlock();
    return cam ? 1 : 0;
}
