// The video module's snapshots and recordings.
#include "CQVVideoRecorder.h"

#include <cstdio>
#include <cstring>

#include "CQVSandbox.h"
#include "QVExtAviCtl.h"
#include "QVExtVideoCtl.h"
#include "qvFile.h"
#include "qvImg.h"

namespace {

constexpr uint32_t kModes = CQVVideoCameras::kModes;

void PutStatus(void* out, uint32_t* outSize, uint32_t status)
{
    if (out && outSize && *outSize == 4)
        std::memcpy(out, &status, 4);
}

// A 256-byte text field of a request, NUL-terminated within its width.
bool FieldText(const uint8_t* p, char* out)
{
    const void* end = std::memchr(p, 0, 256);
    if (!end)
        return false;
    std::memcpy(out, p, static_cast<const uint8_t*>(end) - p + 1);
    return true;
}

// A copy of a w x h I420 picture (its holder's lock held); false, with
// nothing kept, when the picture is shorter or there is no memory.
bool CopyPicture(const QVVideoBuf& from, uint32_t w, uint32_t h, QVVideoBuf& pic)
{
    if (from.size < qvImgSizeI420(w, h) || !qvVideoBufGrow(pic, from.size)) {
        qvVideoBufFree(pic);
        return false;
    }
    std::memcpy(pic.data, from.data, from.size);
    pic.size = from.size;
    return true;
}

} // namespace

int CQVVideoRecorder::Snapshot(CQVVideoState& st, QVVideoInstance* inst, const uint8_t* in,
                               uint32_t* status)
{
    const uint32_t source = qvVideoWord(in), param = qvVideoWord(in + 4);
    char path[256];
    if (!FieldText(in + 16, path) || !path[0]) {
        *status = 2;
        return 0;
    }
    QVVideoBuf pic;
    uint32_t w = m_env.Sys()->VideoSizeWidth(inst->mode),
             h = m_env.Sys()->VideoSizeHeight(inst->mode);
    if (source & 1) {
        QVVideoCameraEntry* cam = st.cameras.Of(inst->camera);
        QVVideoModeBuf* mb = (cam && inst->mode < kModes) ? st.ModeBufOf(cam, inst->mode) : nullptr;
        if (!mb) {
            *status = 6;
            return 0;
        }
        if (cam->imgRotate & 1)
            std::swap(w, h);
        mb->lock.Lock();
        const bool have = CopyPicture(mb->picture, w, h, pic);
        mb->lock.Unlock();
        if (!have) {
            *status = 6;
            return 0;
        }
    } else if (source & 2) {
        if (!(inst->direct & QV_VIDEO_DIRECT_DRAWS)) {
            *status = 2;
            return 0;
        }
        if (inst->dispRotate & 1)
            std::swap(w, h);
        inst->lock.Lock();
        const bool have = CopyPicture(inst->drawn, w, h, pic);
        inst->lock.Unlock();
        if (!have) {
            *status = 6;
            return 0;
        }
    } else {
        *status = 2;
        return 0;
    }
    // The JPEG codec takes the I420 picture and codes its colours. The room
    // is at least three bytes a pixel: a detailed picture's JPEG can exceed
    // the I420 frame it came from.
    QVVideoBuf jpeg;
    uint32_t room = pic.size > w * h * 3 ? pic.size : w * h * 3, key = 0;
    void* ctx = nullptr;
    bool ok =
        qvVideoBufGrow(jpeg, room) && m_env.Coding().Codec(1)->Init(&ctx, w, h, 1, 0, 0, 0, 0);
    if (ok) {
        ok = m_env.Coding().Codec(1)->Encode(ctx, pic.data, qvImgSizeI420(w, h), w, h, jpeg.data,
                                             &room, &key);
        m_env.Coding().Codec(1)->Free(ctx);
    }
    // Written anew in the file's folder as opened and checked: neither a
    // link swapped in nor another name of the old file (a hard link) is
    // written through.
    CQVSandboxFile file;
    if (ok && (!file.Open(path) || !file.Write(jpeg.data, room, 0666)))
        ok = false;
    qvVideoBufFree(pic);
    qvVideoBufFree(jpeg);
    if (!ok) {
        *status = 7;
        return 0;
    }
    inst->snapParam = param;
    std::memcpy(inst->snapPath, path, sizeof(inst->snapPath));
    m_env.PostEvent(inst, QV_VIDEO_EV_SNAPSHOT, 0);
    *status = 0;
    return 1;
}

void CQVVideoRecorder::Stop(QVVideoInstance* inst)
{
    if (!inst->recInstance || !m_env.Avi())
        return;
    // The stream's forwarding ends by itself: the next frame that no
    // recording takes clears it. A recording that wrote no frame (its
    // audio half never came, or the file took nothing) ends with an error.
    inst->recResult = qvAviHandOffWritten(m_env.Avi(), inst->recInstance, QV_EXT_SUB_Video) ? 0 : 7;
    m_env.Avi()->OnClose(inst->recInstance, 0x10002);
    inst->recInstance = nullptr;
    inst->recHandle = 0;
    m_env.PostEvent(inst, QV_VIDEO_EV_RECORD_STOP, 0);
}

int CQVVideoRecorder::Record(CQVVideoState& st, QVVideoInstance* inst, const uint8_t* in,
                             uint32_t* status)
{
    if (!m_env.Avi()) {
        *status = 1;
        return 0;
    }
    const uint32_t kind = qvVideoWord(in), param = qvVideoWord(in + 4),
                   streamFlag = qvVideoWord(in + 8), delay = qvVideoWord(in + 12);
    char path[256];
    if (!FieldText(in + 16, path)) {
        *status = 2;
        return 0;
    }
    if (!path[0]) {
        if (!inst->recInstance) {
            *status = 6;
            return 0;
        }
        Stop(inst);
        *status = 0;
        return 1;
    }
    if (inst->recInstance) {
        *status = 6;
        return 0;
    }
    const bool fromCamera = (inst->direct & QV_VIDEO_DIRECT_RECORD) || kind == QV_VIDEO_REC_CAMERA;
    uint32_t rotation = inst->imgRotate;
    if (fromCamera) {
        if (!m_capture.ForwardSwitch(st, inst->camera, inst->mode, inst->code, 1)) {
            *status = 6;
            return 0;
        }
        if (QVVideoCameraEntry* cam = st.cameras.Of(inst->camera))
            rotation = cam->imgRotateReq;
    }
    char option[320];
    std::snprintf(option, sizeof(option),
                  "(Option){(Direct){32}(Record){%u}(Audio){}(Video){(Flag){0}(Delay){%u}(Code){%u}"
                  "(Mode){%u}(Rate){%u}(ImgRotate){%u}}(Wnd){}}",
                  streamFlag ? 3u : 2u, delay, inst->code, inst->mode, inst->rate, rotation);
    void* rec = nullptr;
    if (qvSandboxPathCheck(path) != 1 ||
        !m_env.Avi()->OnOpen(&rec, path, option, 0x10002, 0, nullptr) || !rec) {
        if (fromCamera)
            m_capture.ForwardSwitch(st, inst->camera, inst->mode, inst->code, 0);
        *status = 7;
        return 0;
    }
    inst->recInstance = rec;
    inst->recHandle = 1;
    inst->recParam = param;
    inst->recResult = 0;
    std::memcpy(inst->recPath, path, sizeof(inst->recPath));
    *status = 0;
    return 1;
}

// Codes 1-4: start a snapshot or a recording, or read back its settings.
int CQVVideoRecorder::Ctrl(CQVVideoState& st, QVVideoInstance* inst, uint32_t code,
                           const uint8_t* in, uint32_t inSize, void* out, uint32_t* outSize)
{
    if (code == QV_VIDEO_CTL_SNAPSHOT || code == QV_VIDEO_CTL_RECORD) {
        if (!inst || !in || inSize != 272)
            return 0;
        uint32_t status = 0;
        const int r = code == QV_VIDEO_CTL_SNAPSHOT ? Snapshot(st, inst, in, &status)
                                                    : Record(st, inst, in, &status);
        PutStatus(out, outSize, status);
        return r;
    }
    if (!inst || !out || !outSize || *outSize != 272)
        return 0;
    uint8_t* o = static_cast<uint8_t*>(out);
    std::memset(o, 0, 272);
    const uint32_t p = code == QV_VIDEO_CTL_SNAPSHOT_GET ? inst->snapParam : inst->recParam;
    std::memcpy(o + 4, &p, 4);
    if (code == QV_VIDEO_CTL_RECORDED)
        std::memcpy(o + 8, &inst->recResult, 4);
    std::memcpy(o + 16, code == QV_VIDEO_CTL_SNAPSHOT_GET ? inst->snapPath : inst->recPath, 256);
    o[271] = 0;
    return 1;
}
