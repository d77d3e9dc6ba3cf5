// The video module's capture part: cameras set up for instances, devices
// opened and closed on the capture thread, pictures scaled into the mode
// buffers and coded into the streams, frames handed on.
#include "CQVVideoCapture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CQVLog.h"
#include "QVExtVideoCtl.h"
#include "qvDebug.h"
#include "qvImg.h"
#include "qvOsTime.h"

namespace {

// Runs cameras from setup to coded frames. Setup makes the mode buffer and stream, Init picks a
// size mode and posts an open message, and Open works through the modes until one opens or none is
// left. Pictures then enter through OnCapture: raw ones are scaled into the mode buffers and coded
// later by Code, while coded ones go straight into a stream. Both ways end in DataEvents and
// HandOff. Device calls that open or close run without the module lock, so a camera is looked up
// again by id afterwards. Locks nest in the order module, mode buffer, stream.
constexpr uint32_t kModes = CQVVideoCameras::kModes;
// Size modes in ascending picture size.
constexpr uint32_t kModeOrder[12] = {0, 1, 6, 2, 7, 3, 8, 4, 9, 5, 10, 11};

// Survives the wrap of the 32-bit tick count: with last at 0xFFFFFFF0 and now at 0x10 it gives 15
// + 16 = 31, not a huge or negative interval.
uint32_t Elapsed(uint32_t now, uint32_t last)
{
    return now >= last ? now - last : (0xFFFFFFFFu - last) + now;
}

} // namespace

int CQVVideoCapture::EncoderOpen(CQVVideoState&, QVVideoCameraEntry* cam, uint32_t mode,
                                 uint32_t codec, void** ctx)
{
    // The encoder must get the size the picture has after rotation, so an odd number of quarter
    // turns swaps the sides: 640x480 becomes 480x640. Opened therefore sets imgRotate before it
    // calls this.
    uint32_t w = m_env.Sys()->VideoSizeWidth(mode), h = m_env.Sys()->VideoSizeHeight(mode);
    if (cam->imgRotate & 1)
        std::swap(w, h);
    return m_env.Coding().EncoderOpen(mode, codec, w, h, cam->rate, ctx);
}

// Takes no module lock itself, so the caller must hold it. Returns 1 when the mode buffer, and the
// stream if a codec was asked for, is there.
int CQVVideoCapture::Setup(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t codec)
{
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    if (!cam || mode >= kModes)
        return 0;
    QVVideoModeBuf* mb = st.ModeBufOf(cam, mode);
    bool created = false;
    if (!mb) {
        cam->modeBuf[mode] = st.streams.ModeBufCreate(m_env.Sys(), camera, mode);
        mb = st.streams.ModeBufOf(cam->modeBuf[mode]);
        if (!mb)
            return 0;
        created = true;
    }
    // Codecs run from 1 to 4. Any other value asks for the mode buffer alone, which is enough for
    // raw pictures.
    if (codec == 0 || codec > 4)
        return 1;
    // Instances with the same camera, mode and codec share one stream. The newcomer joins a
    // running encoder, so a key request is sent instead of opening a second one.
    if (QVVideoStream* s = st.streams.StreamOf(mb->stream[codec])) {
        KeyRequest(st, s);
        return 1;
    }
    void* enc = nullptr;
    if (EncoderOpen(st, cam, mode, codec, &enc)) {
        if (st.streams.StreamCreate(mb, cam->modeBuf[mode], codec, enc))
            return 1;
        // The stream owns the encoder only once StreamCreate succeeds. Until then it must be freed
        // here.
        m_env.Coding().Codec(codec)->Free(enc);
    }
    // Only a buffer made by this call is taken back; one that was there before may serve other
    // instances.
    if (created)
        st.cameras.ModeBufDrop(cam, mode, st.streams, m_env.Sys());
    return 0;
}

void CQVVideoCapture::Release(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t codec)
{
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    if (!cam)
        return;
    if (mode < kModes) {
        // Gives things up from the inside out: the stream, then the mode buffer, then the camera,
        // each only when CaptureUses finds no instance for it. The -1 arguments widen the question
        // to any codec or any mode.
        QVVideoModeBuf* mb = st.ModeBufOf(cam, mode);
        if (mb && codec >= 1 && codec <= 4 &&
            !st.instances.CaptureUses(camera, int32_t(mode), int32_t(codec)))
            st.streams.StreamFree(mb->stream[codec]);
        if (mb && !st.instances.CaptureUses(camera, int32_t(mode), -1))
            st.cameras.ModeBufDrop(cam, mode, st.streams, m_env.Sys());
    }
    if (st.instances.CaptureUses(camera, -1, -1))
        return;
    // The close runs later on the capture thread. The message carries the device handle so that
    // Close can tell this device from one opened in the meantime. The entry stays in state 2 until
    // the handle is cleared, and FreeReleased passes it over until then.
    if (cam->device)
        m_env.PostCapture(QV_VIDEO_MSG_CAM_CLOSE, camera, cam->device, 0);
    if (cam->state == 1)
        cam->state = 2;
}

int CQVVideoCapture::Reopen(CQVVideoState& st, QVVideoCameraEntry* cam)
{
    const uint32_t id = st.cameras.IdOf(cam);
    if (cam->state != 1 || !cam->enabled || !st.instances.CaptureUses(id, -1, -1))
        return 1;
    // Counts the request, and Open copies the count into reopenAtOpen. Two quick changes raise it
    // from 0 to 2; the first message opens with both and records 2, and the second finds 2 <= 2
    // and is skipped.
    ++cam->reopen;
    qvDebugOut("CQVExtVideo::VideoInCameraReInit, Post open. uCameraID=%u, uSeqNo=%u, "
               "uCameraMode=%u, uCameraModeTry=%u",
               id, cam->reopen, cam->mode, cam->modeTry);
    // While a device is being opened mode is still 32 and modeTry holds the mode being tried. With
    // both at 32 nothing is open or on its way, and the next open reads the new settings anyway.
    const uint32_t mode = cam->mode != 32 ? cam->mode : cam->modeTry;
    if (mode == 32)
        return 1;
    if (!m_env.PostCapture(QV_VIDEO_MSG_CAM_OPEN, id, mode, 1)) {
        qvLog(0, "ExtVideo::VideoInCameraReInit, Post open message failed.");
        return 0;
    }
    return 1;
}

int CQVVideoCapture::OptionsChanged(CQVVideoState& st, uint32_t number, const int32_t v[7])
{
    qvDebugOut("CQVExtVideo::CameraOptChanged: uNo=%u, iRate=%d, iRotate=%d, iFormat=%d, "
               "iCvtMode=%d, iCvtWidth=%d, iCvtHeight=%d",
               number, v[0], v[1], v[2], v[3], v[4], v[5]);
    // Stored before the camera is looked up, so the settings are kept even when no camera has this
    // number yet.
    st.cameras.OptMemStore(number, v);
    QVVideoCameraEntry* cam = st.cameras.ByNumber(number);
    if (!cam || !st.cameras.Apply(cam, number, v))
        return 1;
    return Reopen(st, cam);
}

void CQVVideoCapture::KeyRequest(CQVVideoState& st, QVVideoStream* s)
{
    // The stream may have lost its encoder or its slot, so both are checked under its lock. The
    // lock is let go before the device is called.
    s->lock.Lock();
    if (s->used && s->encoder)
        m_env.Coding().Codec(s->codec)->Ctrl(s->encoder, 0, 0);
    s->lock.Unlock();
    // Frames that the device codes itself do not pass through the stream's encoder, so the request
    // goes to the device as well.
    if (QVVideoCameraEntry* cam = st.cameras.Of(s->camera))
        if (cam->device)
            m_env.Sys()->VideoInputCtrl(cam->device, 0, 0);
}

int CQVVideoCapture::ForwardSwitch(CQVVideoState& st, uint32_t camera, uint32_t mode,
                                   uint32_t codec, uint32_t value)
{
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    if (!cam || mode >= kModes || codec > 4)
        return 0;
    QVVideoModeBuf* mb = st.streams.ModeBufOf(cam->modeBuf[mode]);
    QVVideoStream* s = mb ? st.streams.StreamOf(mb->stream[codec]) : nullptr;
    if (!s)
        return 0;
    s->lock.Lock();
    // The flag stays set until HandOff finds no recorder for the stream. It is set before the key
    // request, so the frame which that request brings is already forwarded.
    s->forward = value;
    s->lock.Unlock();
    KeyRequest(st, s);
    return 1;
}

void CQVVideoCapture::Init(CQVVideoState& st, uint32_t camera, uint32_t mode)
{
    qvDebugOut("CQVExtVideo::VideoInCameraInit, uCameraID=%u, uMode=%u", camera, mode);
    st.lock.Lock();
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    if (!cam || cam->state != 1 || !cam->enabled) {
        st.lock.Unlock();
        return;
    }
    // An external camera or a mode from 12 up is opened exactly as asked, because neither has a
    // place in the order of sizes.
    const bool special = st.extCamera || mode >= 12;
    if (!special) {
        // The product is taken in 64 bits so that large sizes cannot wrap and compare as small
        // ones.
        auto pixels = [&](uint32_t m) {
            return m < kModes
                ? uint64_t(m_env.Sys()->VideoSizeWidth(m)) * m_env.Sys()->VideoSizeHeight(m)
                : 0;
        };
        // One device serves all instances of the camera, and smaller pictures are scaled from its
        // picture. The mode is therefore raised to the largest that any of them uses; instances in
        // reserved modes are left out.
        for (QVVideoInstance* p = st.instances.Head(); p; p = p->next)
            if ((p->direct & QV_VIDEO_DIRECT_CAMERA) && p->camera == camera && p->mode < 12 &&
                pixels(p->mode) > pixels(mode))
                mode = p->mode;
        // A first open asks for at least the size of mode 2. Once a device is open this floor no
        // longer applies, so a small request does not cause a reopen.
        if (!cam->device && pixels(mode) < pixels(2))
            mode = 2;
        if (cam->device && cam->mode < kModes && pixels(cam->mode) >= pixels(mode)) {
            qvDebugOut("CQVExtVideo::VideoInCameraInit, Camera has opened a same or larger mode.");
            st.lock.Unlock();
            return;
        }
    }
    st.lock.Unlock();
    if (!m_env.PostCapture(QV_VIDEO_MSG_CAM_OPEN, camera, mode, 0))
        qvLog(0,
              special ? "ExtVideo::VideoInCameraInit, External or Reserve mode, post open "
                        "message failed."
                      : "ExtVideo::VideoInCameraInit, Post open message failed.");
}

// The mode to open a camera in: the mode asked when a try of it is pending,
// any mode for an external camera or a reserved mode, otherwise the first
// untried mode from the asked one down the order, else the last one that
// has not failed. 32 when none is left.
uint32_t CQVVideoCapture::OpenTarget(CQVVideoState& st, const QVVideoCameraEntry* cam,
                                     uint32_t mode, uint32_t tryFlag)
{
    uint32_t target = 32;
    // A reopen for new settings wants the mode that already worked. The upward search below takes
    // only untried modes (state 0), so it would pass over this one and change the picture size.
    if (tryFlag == 1 && mode < kModes && cam->modeState[mode] == 1) {
        target = mode;
    } else if (st.extCamera || mode >= 12) {
        if (mode < kModes)
            target = mode;
    } else {
        uint32_t pos = 0;
        for (uint32_t i = 0; i < 12; ++i)
            if (kModeOrder[i] == mode)
                pos = i;
        // Example: with mode 2 asked and marked failed, the search starts at position 3 of the
        // order, passes over 2 and gives mode 7, then 3 when 7 fails as well.
        for (uint32_t i = pos; i < 12 && target == 32; ++i)
            if (cam->modeState[kModeOrder[i]] == 0)
                target = kModeOrder[i];
        // Nothing untried is left from the asked size up, so the search runs down from the
        // largest. If modes 2 and above in the order have failed, it gives 6, then 1, then 0.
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
QVVideoCameraEntry* CQVVideoCapture::OpenCloseOld(CQVVideoState& st, uint32_t camera,
                                                  QVVideoCameraEntry* cam, uint32_t mode,
                                                  uint32_t tryFlag)
{
    if (tryFlag == 1) {
        // The pause lets a burst of setting changes gather into one reopen. The camera can be
        // released, closed or reopened meanwhile, so its id and every condition are checked again.
        st.lock.Unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        st.lock.Lock();
        cam = st.cameras.Of(camera);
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
    // The handle is cleared before the lock is let go. Pictures that still arrive from the old
    // device are then dropped, and a queued Close for the old handle no longer matches, so the
    // device is not closed twice.
    cam->mode = cam->modeTry = 32;
    cam->device = 0;
    st.lock.Unlock();
    m_env.Sys()->VideoInputClose(old);
    st.lock.Lock();
    cam = st.cameras.Of(camera);
    if (!cam || cam->state != 1)
        return nullptr;
    return cam;
}

// Records a device that opened; when the device or the image turned, the
// camera's encoders open again for the new orientation.
void CQVVideoCapture::Opened(CQVVideoState& st, uint32_t camera, QVVideoCameraEntry* cam,
                             uint32_t target, uint32_t dev, const uint32_t params[10])
{
    cam->device = dev;
    cam->mode = target;
    cam->modeTry = 32;
    cam->modeState[target] = 1;
    // The params array that went into the open call is read back here. The number in it lets
    // ByNumber find the camera under the number its device runs with.
    cam->numberInUse = params[0];
    cam->mirror = params[8];
    // Degrees become quarter turns: 270 gives 3, and 360 wraps to 0.
    const uint32_t newImg = (params[9] / 90) & 3;
    const bool turned = params[2] != cam->devRotation || newImg != cam->imgRotate;
    cam->devRotation = params[2];
    cam->imgRotate = newImg;
    // An encoder is opened for a fixed width and height, so a turn makes it unfit. The camera's
    // streams in every mode are gone through, each under its own lock so that Code is not using
    // the encoder as it is replaced.
    if (turned)
        for (uint32_t m = 0; m < kModes; ++m) {
            QVVideoModeBuf* mb = st.streams.ModeBufOf(cam->modeBuf[m]);
            for (uint32_t c = 1; mb && c <= 4; ++c)
                if (QVVideoStream* s = st.streams.StreamOf(mb->stream[c])) {
                    s->lock.Lock();
                    if (s->encoder)
                        m_env.Coding().Codec(c)->Free(s->encoder);
                    EncoderOpen(st, cam, m, c, &s->encoder);
                    s->lock.Unlock();
                }
        }
    qvDebugOut("CQVExtVideo::VideoInCameraOpen, VideoInputOpen success. uCameraID=%u, "
               "uMode=%u, uDevID=%u, uCameraRotate=%u, uImageRotate=%u",
               camera, target, dev, cam->devRotation, cam->imgRotate);
}

// Records a device that failed to open in a mode. True when the next mode
// is to be tried; an external camera or a reserved mode tries no other.
bool CQVVideoCapture::OpenFailed(CQVVideoState& st, uint32_t camera, QVVideoCameraEntry* cam,
                                 uint32_t target)
{
    qvDebugOut("CQVExtVideo::VideoInCameraOpen, VideoInputOpen failed. uCameraID=%u, uMode=%u",
               camera, target);
    if (st.extCamera || target >= 12) {
        qvLog(0, "ExtVideo::VideoInCameraOpen, External or Reserve mode, not try other mode.");
        cam->modeTry = 32;
        return false;
    }
    cam->numberInUse = 0xFFFF;
    cam->mirror = cam->devRotation = 0;
    cam->mode = cam->modeTry = 32;
    // Marks the mode as failed so that OpenTarget passes it over. Each retry rules out one more of
    // the 12 modes, so the retries come to an end; Close clears the marks for a later start.
    cam->modeState[target] = 2;
    return true;
}

// Reads what it needs under the lock, opens the device without it, then decides again from the
// camera's state at that moment. A device that opened but is no longer wanted is closed here,
// because nothing else has its handle.
void CQVVideoCapture::Open(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t tryFlag)
{
    qvDebugOut("CQVExtVideo::VideoInCameraOpen, uCameraID=%u, uMode=%u, uFlag=%u", camera, mode,
               tryFlag);
    st.lock.Lock();
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    if (!cam || cam->state != 1 || !cam->enabled) {
        st.lock.Unlock();
        return;
    }
    const uint32_t target = OpenTarget(st, cam, mode, tryFlag);
    if (target == 32) {
        if (tryFlag != 1 && !st.extCamera && mode < 12)
            qvDebugOut("CQVExtVideo::VideoInCameraOpen, all modes invalid");
        st.lock.Unlock();
        return;
    }
    // The old device is closed before the new open. The call may let the lock go, so cam is
    // replaced by the pointer it returns.
    if (cam->device && !(cam = OpenCloseOld(st, camera, cam, mode, tryFlag))) {
        st.lock.Unlock();
        return;
    }
    // Open the device outside the module lock with the camera's settings.
    cam->reopenAtOpen = cam->reopen;
    // Lets Reopen see which mode is on its way while mode itself is still 32.
    cam->modeTry = target;
    uint32_t params[10] = {cam->openNumber,
                           cam->format,
                           cam->rotation,
                           cam->cvtMode,
                           cam->cvtWidth,
                           cam->cvtHeight,
                           m_env.Coding().Default(0),
                           m_env.Coding().Default(2),
                           0,
                           cam->imgRotateReq * 90};
    const uint32_t w = m_env.Sys()->VideoSizeWidth(target),
                   h = m_env.Sys()->VideoSizeHeight(target);
    const uint32_t rate = cam->rate;
    const uint32_t ext = st.extCamera;
    st.lock.Unlock();
    // The camera's id is passed along, not a pointer, so a picture that arrives after the entry
    // was freed fails the lookup instead of reaching a reused entry. The callback takes the module
    // lock, which is why it is not held here.
    const uint32_t dev = m_env.Sys()->VideoInputOpen(3, w, h, rate, this, camera, params, 0, ext);
    st.lock.Lock();
    cam = st.cameras.Of(camera);
    // A Release during the open found no handle and so posted no close.
    if (dev && (!cam || cam->state != 1)) {
        qvDebugOut("CQVExtVideo::VideoInCameraOpen, Camera has cleaned. uCameraID=%u", camera);
        st.lock.Unlock();
        m_env.Sys()->VideoInputClose(dev);
        return;
    }
    // Disabled while the device opened (the disable saw no device to close):
    // the device must not stay open.
    if (dev && !cam->enabled) {
        qvDebugOut("CQVExtVideo::VideoInCameraOpen, Camera disabled meanwhile. uCameraID=%u",
                   camera);
        cam->modeTry = 32;
        st.lock.Unlock();
        m_env.Sys()->VideoInputClose(dev);
        return;
    }
    if (!cam) {
        st.lock.Unlock();
        return;
    }
    if (dev) {
        Opened(st, camera, cam, target, dev, params);
        st.lock.Unlock();
        return;
    }
    // A camera released meanwhile can also get here with no device. Its retry message does no
    // harm, as Open stops at the state check.
    const bool retry = OpenFailed(st, camera, cam, target);
    st.lock.Unlock();
    // Posted instead of looping, so other messages of the capture thread get their turn between
    // two tries. The failed mode is sent, and the search goes on from its place in the order.
    if (retry && !m_env.PostCapture(QV_VIDEO_MSG_CAM_OPEN, camera, target, 0))
        qvLog(0, "ExtVideo::VideoInCameraOpen, Post open message failed.");
}

void CQVVideoCapture::Close(CQVVideoState& st, uint32_t camera, uint32_t device)
{
    qvDebugOut("CQVExtVideo::VideoInCameraClean, uCameraID=%u, uDevID=%u", camera, device);
    st.lock.Lock();
    // The state is not checked, because the usual caller is a released camera in state 2. An entry
    // taken up again in the meantime is closed too, and its new user's Init opens it afresh.
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    if (!cam || !device) {
        st.lock.Unlock();
        return;
    }
    // The message was for an older device, which has already been replaced and closed. The current
    // one must stay open.
    if (cam->device != device) {
        qvDebugOut("CQVExtVideo::VideoInCameraClean, Camera has reopen. uCameraID=%u, "
                   "uDevIDNew=%u",
                   camera, cam->device);
        st.lock.Unlock();
        return;
    }
    cam->device = 0;
    cam->mode = 32;
    // Failures count only for the time the camera is open, so the next open may try each mode
    // again.
    for (uint32_t& s : cam->modeState)
        s = 0;
    qvVideoBufFree(cam->rotBuf);
    st.lock.Unlock();
    m_env.Sys()->VideoInputClose(device);
    qvDebugOut("CQVExtVideo::VideoInCameraClean, success. uCameraID=%u", camera);
}

void CQVVideoCapture::End(CQVVideoState& st)
{
    // Handles are gathered under the lock and closed after it is let go, since picture callbacks
    // wait for that same lock. With the handles cleared, late pictures are dropped.
    std::vector<uint32_t> devices;
    st.lock.Lock();
    for (uint32_t i = 0; i < CQVVideoCameras::kCameras; ++i) {
        QVVideoCameraEntry& c = st.cameras.At(i);
        if (c.state && c.device) {
            devices.push_back(c.device);
            c.device = 0;
            c.mode = 32;
            for (uint32_t& s : c.modeState)
                s = 0;
            qvVideoBufFree(c.rotBuf);
        }
    }
    st.lock.Unlock();
    for (uint32_t d : devices)
        m_env.Sys()->VideoInputClose(d);
}

void CQVVideoCapture::OnCapture(uint32_t device, const uint8_t* frame, uint32_t bytes,
                                uint32_t format, uint32_t flag, uintptr_t param)
{
    if (!m_env.Running() || !frame)
        return;
    // Format 10 is a raw I420 picture. Formats 5 to 8 are coded frames and map to codecs 1 to 4,
    // so 7 becomes codec 3. The param value is the camera id given when the device was opened.
    if (format == 10)
        OnRawPicture(m_state, uint32_t(param), frame, bytes);
    else if (format >= 5 && format <= 8)
        OnCodedFrame(m_state, uint32_t(param), frame, bytes, format - 4, flag & 1);
    else
        qvDebugOut("CQVExtVideo::OnDataIn, Invalid encode format. uFormat=%u", format);
    (void)device;
}

void CQVVideoCapture::OnRawPicture(CQVVideoState& st, uint32_t camera, const uint8_t* data,
                                   uint32_t size)
{
    st.lock.Lock();
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    if (!cam || cam->state != 1 || !cam->enabled || !cam->device || cam->mode >= kModes) {
        st.lock.Unlock();
        return;
    }
    uint32_t w = m_env.Sys()->VideoSizeWidth(cam->mode),
             h = m_env.Sys()->VideoSizeHeight(cam->mode);
    const uint32_t bufSize = m_env.Sys()->VideoSizeBytes(cam->mode);
    // A picture shorter than the mode's I420 frame would be read past its end.
    if (size > bufSize || size < qvImgSizeI420(w, h)) {
        qvDebugOut("CQVExtVideo::OnDataIn, uSize=%u, uBufSize=%u", size, bufSize);
        st.lock.Unlock();
        return;
    }
    // If the rotation fails, src stays on the unrotated picture and w and h are not swapped.
    // Comparing src with data further down tells the two cases apart, so the target size turns
    // only along with the picture.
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
    // The module lock is held through the whole loop, so no mode buffer can be freed while it is
    // being filled.
    for (uint32_t m = 0; m < kModes; ++m) {
        QVVideoModeBuf* mb = st.streams.ModeBufOf(cam->modeBuf[m]);
        if (!mb)
            continue;
        uint32_t tw = m_env.Sys()->VideoSizeWidth(m), th = m_env.Sys()->VideoSizeHeight(m);
        if (cam->imgRotate & 1 && src != data)
            std::swap(tw, th);
        const uint32_t need = qvImgSizeI420(tw, th);
        mb->lock.Lock();
        // Bit 2 tells Code that a new picture is waiting. The stamp is the arrival time, and Code
        // passes it on with the coded frame.
        mb->flags = 3;
        mb->stamp = now;
        last = qvVideoBufGrow(mb->picture, std::max(need, m_env.Sys()->VideoSizeBytes(m)));
        // The mode the device runs in needs no scaling. Both sides have the same size and the same
        // rotation here, so srcSize fits the buffer.
        if (last && m == cam->mode) {
            std::memcpy(mb->picture.data, src, srcSize);
            mb->picture.size = srcSize;
        } else if (last) {
            last = qvImgScaleI420(src, w, h, mb->picture.data, tw, th) != 0;
            // A size of 0 makes Code pass the picture over, because its check against the I420
            // size fails.
            mb->picture.size = last ? need : 0;
        }
        mb->lock.Unlock();
    }
    st.lock.Unlock();
    if (last) {
        m_env.PostCapture(QV_VIDEO_MSG_CODE, camera, 0, 0);
        m_env.PostOutput(QV_VIDEO_MSG_PREVIEW, camera, 0, 0);
    }
}

void CQVVideoCapture::OnCodedFrame(CQVVideoState& st, uint32_t camera, const uint8_t* data,
                                   uint32_t size, uint32_t codec, uint32_t key)
{
    st.lock.Lock();
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    const char* fault = nullptr;
    // The order matters: each test relies on those before it, down to the stream lookup. A frame
    // goes only to the stream of the mode the device runs in, as coded frames are not scaled into
    // other modes.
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
    else if (!st.streams.ModeBufOf(cam->modeBuf[cam->mode]))
        fault = "CQVExtVideo::OnDataIn, Mode buffer id is invalid. uCameraID=%u";
    else if (!st.streams.ModeBufOf(cam->modeBuf[cam->mode])->stream[codec])
        fault = "CQVExtVideo::OnDataIn, Code buffer id is 0. uCameraID=%u";
    else if (!st.streams.StreamOf(st.streams.ModeBufOf(cam->modeBuf[cam->mode])->stream[codec]))
        fault = "CQVExtVideo::OnDataIn, Code buffer id is invalid. uCameraID=%u";
    if (fault) {
        qvDebugOut(fault, camera);
        st.lock.Unlock();
        return;
    }
    const uint32_t mode = cam->mode;
    QVVideoStream* s = st.streams.StreamOf(st.streams.ModeBufOf(cam->modeBuf[mode])->stream[codec]);
    QVExtVideoFrame f{};
    std::vector<uint8_t> lent;
    s->lock.Lock();
    bool pushed = false;
    // The slot is checked against the frame's codec and camera under the stream lock, and a failed
    // grow drops the frame.
    if (s->codec == codec && s->camera == camera && qvVideoBufGrow(s->frame, size)) {
        std::memcpy(s->frame.data, data, size);
        s->frame.size = size;
        ++s->seq;
        // For codec 1 each frame is marked as a key frame, whatever flag the device gave.
        pushed =
            CQVVideoStreams::CachePush(s, codec == 1 ? 1 : key, cam->devRotation, qvOsTickMs());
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
    if (forward)
        lent.assign(data, data + size);
    // HandOff takes this lock itself, so it must be free before the call. The recorder gets the
    // private copy, as the stream's own buffer may change once the lock is gone. The module lock
    // stays held for the walks over the instances.
    s->lock.Unlock();
    if (pushed)
        DataEvents(st, camera, mode, codec, seq);
    if (forward) {
        f.data = lent.data();
        HandOff(st, camera, mode, codec, f);
    }
    st.lock.Unlock();
}

// Works in two steps. The jobs are gathered under the module lock, then coded under the slot locks
// alone, so that slow coding does not hold up the rest of the module.
void CQVVideoCapture::Code(CQVVideoState& st, uint32_t camera)
{
    struct Job {
        // The slots stay (fixed arrays); their ids are checked again under
        // the slots' locks.
        QVVideoModeBuf* mb;
        QVVideoStream* s;
        uint32_t mbId, streamId, mode, codec, width, height, rotation;
    };
    std::vector<Job> jobs;
    st.lock.Lock();
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    if (!cam || cam->state != 1) {
        st.lock.Unlock();
        return;
    }
    const uint32_t now = qvOsTickMs();
    for (uint32_t m = 0; m < kModes; ++m) {
        QVVideoModeBuf* mb = st.streams.ModeBufOf(cam->modeBuf[m]);
        if (!mb)
            continue;
        mb->lock.Lock();
        const bool pending = mb->flags & 2;
        // Cleared even when no instance wants a frame. If three pictures arrive before the first
        // code message runs, the newest is coded once and the other two messages find nothing
        // pending.
        mb->flags &= ~2u;
        mb->lock.Unlock();
        if (!pending)
            continue;
        for (uint32_t c = 1; c <= 4; ++c) {
            if (!st.streams.StreamOf(mb->stream[c]))
                continue;
            bool wanted = false;
            // For codec 1 coding is skipped until some instance is due: with rate 200, lastEvent
            // 1000 and now 1150 only 150 have passed, so just a set force flag gets a frame. Other
            // codecs need one matching instance and code each pending picture.
            for (QVVideoInstance* p = st.instances.Head(); p && !wanted; p = p->next)
                if ((p->direct & QV_VIDEO_DIRECT_CAMERA) && p->camera == camera && p->mode == m &&
                    p->code == c)
                    wanted = c != 1 || Elapsed(now, p->lastEvent) >= p->rate || p->force;
            if (!wanted)
                continue;
            // Must follow the same swap as OnRawPicture, or the size check and the encoder would
            // work with the wrong shape.
            uint32_t w = m_env.Sys()->VideoSizeWidth(m), h = m_env.Sys()->VideoSizeHeight(m);
            if (cam->imgRotate & 1)
                std::swap(w, h);
            jobs.push_back({mb, st.streams.StreamOf(mb->stream[c]), cam->modeBuf[m], mb->stream[c],
                            m, c, w, h, cam->devRotation});
        }
    }
    st.lock.Unlock();
    for (const Job& j : jobs) {
        QVVideoModeBuf* mb = j.mb;
        QVVideoStream* s = j.s;
        const uint32_t bytes = m_env.Sys()->VideoSizeBytes(j.mode);
        mb->lock.Lock();
        s->lock.Lock();
        bool pushed = false;
        uint32_t seq = 0, key = 0;
        std::vector<uint8_t> lent;
        QVExtVideoFrame f{};
        // The slots may have been freed or reused since the jobs were gathered, so the low 16 bits
        // of each id are compared with the slot's cookie. The picture must also hold a full I420
        // frame of the expected size.
        if (mb->used && mb->cookie == (j.mbId & 0xFFFF) && s->used &&
            s->cookie == (j.streamId & 0xFFFF) && s->encoder &&
            mb->picture.size >= qvImgSizeI420(j.width, j.height) &&
            qvVideoBufGrow(s->frame, bytes)) {
            // Goes in as the room in the buffer and comes back as the bytes written. A result of 0
            // bytes is not stored, and the sequence number stays.
            uint32_t out = s->frame.capacity;
            ++s->encodes;
            if (m_env.Coding().Codec(j.codec)->Encode(s->encoder, mb->picture.data,
                                                      mb->picture.size, j.width, j.height,
                                                      s->frame.data, &out, &key) &&
                out) {
                s->frame.size = out;
                ++s->seq;
                pushed = CQVVideoStreams::CachePush(s, key, j.rotation, mb->stamp);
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
        // Both slot locks are let go before the module lock is taken again. Other methods take the
        // module lock first, so taking it while holding these could deadlock.
        s->lock.Unlock();
        mb->lock.Unlock();
        if (!pushed)
            continue;
        st.lock.Lock();
        DataEvents(st, camera, j.mode, j.codec, seq);
        // The copy is filled only for a stream with its forward flag set, so an empty one means
        // there is nothing to hand on.
        if (!lent.empty()) {
            f.data = lent.data();
            HandOff(st, camera, j.mode, j.codec, f);
        }
        st.lock.Unlock();
    }
}

void CQVVideoCapture::DataEvents(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t codec,
                                 uint32_t seq)
{
    // Expects the module lock, as it walks the instance list and changes lastEvent and force.
    const uint32_t now = qvOsTickMs();
    for (QVVideoInstance* p = st.instances.Head(); p; p = p->next) {
        if (!(p->direct & QV_VIDEO_DIRECT_SEND) || p->camera != camera || p->mode != mode ||
            p->code != codec)
            continue;
        if (codec == 1) {
            // With rate 500 and lastEvent 1000, a frame at 1500 is reported and moves lastEvent.
            // One at 1200 is reported only if force is set; that uses up the flag but leaves
            // lastEvent, so the regular rhythm goes on.
            if (Elapsed(now, p->lastEvent) >= p->rate) {
                p->lastEvent = now;
            } else if (p->force) {
                p->force = 0;
            } else {
                continue;
            }
        }
        m_env.PostEvent(p, 2, seq);
    }
}

// Called with the module lock held and the stream lock free. The frame data belongs to the caller
// and lasts only until this returns.
void CQVVideoCapture::HandOff(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t codec,
                              const QVExtVideoFrame& f)
{
    if (!m_env.Avi())
        return;
    bool taken = false;
    for (QVVideoInstance* p = st.instances.Head(); p; p = p->next) {
        if (!p->recInstance || (p->direct & QV_VIDEO_DIRECT_DRAW) || p->camera != camera ||
            p->mode != mode || p->code != codec)
            continue;
        // Each recorder gets its own copy of the frame header, because OnWrite is given a pointer
        // it could write through.
        QVExtVideoFrame copy = f;
        uint32_t size = sizeof(copy);
        m_env.Avi()->OnWrite(p->recInstance, 0x10002, &copy, &size, f.sequence);
        taken = true;
    }
    QVVideoCameraEntry* cam = st.cameras.Of(camera);
    QVVideoModeBuf* mb = cam && mode < kModes ? st.streams.ModeBufOf(cam->modeBuf[mode]) : nullptr;
    if (QVVideoStream* s = mb ? st.streams.StreamOf(mb->stream[codec]) : nullptr) {
        s->lock.Lock();
        // With no recorder left the flag goes off, and the coding paths stop copying frames until
        // ForwardSwitch sets it again. The stream is looked up anew since only its camera, mode
        // and codec were passed in.
        s->forward = taken ? 1 : 0;
        s->lock.Unlock();
    }
}
