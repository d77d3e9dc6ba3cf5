// The video module: the module object, options, instances, reads and
// writes, control codes, threads and tick timers. Capture and coding are in
// CQVExtVideoIn.cpp, receiving and display in CQVExtVideoOut.cpp.
#include "CQVExtVideo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CQVExtOption.h"
#include "CQVLog.h"
#include "CQVSandbox.h"
#include "IQVExtProc.h"
#include "IQVExtVideoCode.h"
#include "QVExtAviCtl.h"
#include "qvDebug.h"
#include "qvExtEvent.h"
#include "qvFile.h"
#include "qvHandle.h"
#include "qvImg.h"
#include "qvOsTime.h"
#include "qvSys.h"

namespace {

class QV_SCOPED_CAPABILITY ModuleLock {
public:
    explicit ModuleLock(CQVLock& lock) QV_ACQUIRE(lock) : m_lock(lock) { m_lock.Lock(); }
    ~ModuleLock() QV_RELEASE() { m_lock.Unlock(); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

private:
    CQVLock& m_lock;
};

uint32_t Word(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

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

} // namespace

bool qvVideoBufGrow(QVVideoBuf& buf, uint32_t need)
{
    if (buf.capacity >= need && buf.data)
        return true;
    const uint64_t cap = (uint64_t(need) + 1023) / 1024 * 1024;
    if (cap > 0xFFFFFC00u)
        return false;
    uint8_t* data = static_cast<uint8_t*>(std::malloc(cap ? cap : 1024));
    if (!data)
        return false;
    if (buf.data && buf.size)
        std::memcpy(data, buf.data, buf.size < cap ? buf.size : cap);
    std::free(buf.data);
    buf.data = data;
    buf.capacity = uint32_t(cap ? cap : 1024);
    return true;
}

void qvVideoBufFree(QVVideoBuf& buf)
{
    std::free(buf.data);
    buf = QVVideoBuf{};
}

void QVVideoNodeList::PushBack(QVVideoNode* n)
{
    n->next = nullptr;
    n->prev = tail;
    if (tail)
        tail->next = n;
    else
        head = n;
    tail = n;
    ++count;
}

void QVVideoNodeList::Remove(QVVideoNode* n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        tail = n->prev;
    n->prev = n->next = nullptr;
    --count;
}

QVVideoNode* QVVideoNodeList::PopFront()
{
    QVVideoNode* n = head;
    if (n)
        Remove(n);
    return n;
}

void QVVideoNodeList::FreeAll()
{
    while (QVVideoNode* n = PopFront()) {
        qvVideoBufFree(n->bytes);
        delete n;
    }
}

void CQVExtVideoThread::Stop()
{
    if (!IsRunning())
        return;
    PostMessage(kEndCode, 0, 0, 0);
    PostMessage(kEndCode, 0, 0, 0);
    Wait();
}

void CQVExtVideoThread::Proc()
{
    qvRandSeed(qvOsTickMs() ^ uint32_t(m_kind) << 8);
    uint32_t code = 0;
    uintptr_t v1 = 0, v2 = 0, v3 = 0;
    while (GetMessage(&code, &v1, &v2, &v3)) {
        if (!m_module->Running())
            break;
        m_module->OnThreadMessage(m_kind, code, v1, v2, v3);
    }
    if (m_kind == In)
        m_module->OnCaptureEnd();
}

CQVExtVideo::CQVExtVideo()
{
    m_codec[1] = &m_jpeg;
    m_codec[2] = &m_vpx;
    m_codec[3] = &m_h264;
    m_codec[4] = &m_h265;
}

CQVExtVideo::~CQVExtVideo() = default;

void CQVExtVideo::Release()
{
    OnClean();
    delete this;
}

void CQVExtVideo::Link(IQVExt* other, uint32_t otherNumber)
{
    if (otherNumber == QV_EXT_Avi && other)
        m_avi = other;
}

void CQVExtVideo::SetCodec(uint32_t codec, IQVExtVideoCode* code)
{
    if (codec >= 1 && codec <= 4 && code && !m_initialized)
        m_codec[codec] = code;
}

int CQVExtVideo::OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t)
{
    if (m_initialized)
        return 1;
    m_sys = sys ? sys : qvSysGet();
    m_sink = sink;
    if (!m_sys)
        return 0;
    if (!qvExtVideoCodecLoad()) {
        qvLog(0, "ExtVideo: Load video codec lib failed !");
        return 0;
    }
    m_codecLoaded = true;
    m_drawer.SetProc(&m_drawProc);
    m_running.store(true);
    m_initialized = true;
    if (!m_tick.Start(0, 0) || !m_in.Start(0, 0) || !m_out.Start(0, 0)) {
        OnClean();
        return 0;
    }
    m_lock.Lock();
    const uint32_t camera = CameraFindOrCreate(kDefaultCamera);
    m_lock.Unlock();
    if (!camera) {
        OnClean();
        return 0;
    }
    return 1;
}

void CQVExtVideo::OnClean()
{
    if (!m_initialized)
        return;
    m_initialized = false;
    m_running.store(false);
    m_tick.Stop();
    m_in.PostMessage(kMsgCamClose, 0, 0, 0);
    m_in.Stop(); // its end closes every open camera device
    m_out.Stop();
    {
        ModuleLock guard(m_lock);
        while (m_head)
            CloseLocked(m_head);
        for (uint32_t i = 0; i < kCameras; ++i)
            if (m_cameras[i].state)
                CameraFree(i);
    }
    // The windows' draw threads end before the module goes (their draws
    // call into it).
    m_drawer.JoinClosed();
    if (m_codecLoaded)
        qvExtVideoCodecFree();
    m_codecLoaded = false;
    qvDebugOut("Extend video clean");
}

QVVideoInstance* CQVExtVideo::FindInstance(uint32_t id)
{
    for (QVVideoInstance* p = m_head; p; p = p->next)
        if (p->id == id)
            return p;
    return nullptr;
}

bool CQVExtVideo::IsInstance(QVVideoInstance* inst)
{
    for (QVVideoInstance* p = m_head; p; p = p->next)
        if (p == inst)
            return true;
    return false;
}

void CQVExtVideo::PostEvent(QVVideoInstance* inst, uint32_t type, uint32_t param)
{
    if (IQVExtProc* sink = qvExtEventSink(QV_EXT_Video, inst->sink, m_sink))
        sink->OnExtEvent(inst->hExt, 0, type, param);
}

uint32_t CQVExtVideo::TickPeriod(uint32_t rate)
{
    if (rate < 40)
        return 10;
    if (rate <= 803)
        return rate / 4;
    return 200;
}

int CQVExtVideo::ParseOptions(const char* option, QVVideoInstance* inst)
{
    CQVExtOption opt;
    if (!opt.Parse(option))
        return 0;
    inst->direct = uint32_t(opt.Int("Option.Direct"));
    inst->flag = uint32_t(opt.Int("Option.Flag"));
    inst->code = uint32_t(opt.Int("Option.Code", 5));
    inst->mode = uint32_t(opt.Int("Option.Mode", 32));
    inst->rate = uint32_t(opt.Int("Option.Rate"));
    inst->cameraNo = uint32_t(opt.Int("Option.CameraNo", int32_t(kDefaultCamera)));
    inst->imgRotate = uint32_t(opt.Int("Option.ImgRotate"));
    inst->outRotate = uint32_t(opt.Int("Option.OutRotate"));
    inst->outMirror = uint32_t(opt.Int("Option.OutMirror"));
    inst->posX = uint32_t(opt.Int("Option.Wnd.PosX")) & 0xFFFF;
    inst->posY = uint32_t(opt.Int("Option.Wnd.PosY")) & 0xFFFF;
    inst->sizeX = uint32_t(opt.Int("Option.Wnd.SizeX")) & 0xFFFF;
    inst->sizeY = uint32_t(opt.Int("Option.Wnd.SizeY")) & 0xFFFF;
    inst->wnd = uint32_t(opt.Int("Option.Wnd.Handle"));
    if (!inst->direct)
        return 1;
    if (inst->code > 4 && inst->code != 5)
        return 0;
    if (inst->imgRotate > 3 || inst->outRotate > 3 || inst->outMirror > 2)
        return 0;
    const bool rectOk =
        inst->sizeX && inst->sizeY && inst->posX < inst->sizeX && inst->posY < inst->sizeY;
    if (inst->direct & 0x10) {
        if (inst->wnd && !rectOk)
            return 0;
    } else if (inst->direct & 0x02) {
        if (!inst->wnd || !rectOk)
            return 0;
    }
    if (inst->mode > 31)
        inst->mode = 2;
    return 1;
}

void CQVExtVideo::TimerStart(QVVideoInstance* inst)
{
    if (!(inst->flag & 1))
        return;
    inst->tickPeriod = TickPeriod(inst->rate);
    inst->timer = qvTimerAdd(inst->tickPeriod, &m_timer, inst->id);
    if (!inst->timer)
        qvLog(0, "ExtVideo: VideoTimerStart, add timer failed");
}

void CQVExtVideo::Timer::OnTimer(uint32_t handle, uintptr_t param)
{
    m_module->m_tick.PostMessage(kMsgTick, handle, param, 0);
}

int CQVExtVideo::OnOpen(void** instance, const char*, const char* option, uint32_t,
                        uint32_t instHandle, IQVExtProc* sink)
{
    qvDebugOut("CQVExtVideo::OnOpen: begin, lpszOption=%s", option ? option : "");
    if (!instance || !m_initialized)
        return 0;
    QVVideoInstance* inst = new (std::nothrow) QVVideoInstance();
    if (!inst)
        return 0;
    if (!ParseOptions(option, inst)) {
        delete inst;
        qvDebugOut("CQVExtVideo::OnOpen: finish, uRet=%u", 0u);
        return 0;
    }
    ModuleLock guard(m_lock);
    inst->sink = sink;
    inst->hExt = instHandle;
    uint32_t id = qvRand32();
    while (!id || FindInstance(id))
        ++id;
    inst->id = id;
    const bool rateGiven = inst->rate != 0;
    if (!inst->rate)
        inst->rate = 40;
    inst->nodeLimit = 1000 / inst->rate;
    if (inst->nodeLimit < 16)
        inst->nodeLimit = 16;
    inst->drawMode = (inst->flag & 8) ? 2 : (inst->flag & 4) ? 1 : 0;
    if (m_devDrawCoded)
        inst->drawMode = 2;
    else if (m_devDraw)
        inst->drawMode = 1;
    inst->ownThread = (inst->flag & 2) ? 1 : 0;

    bool ok = true;
    bool cameraDone = false, decoderDone = false, outputDone = false;
    if (inst->direct & 0x31) {
        CamerasFreeReleased();
        inst->camera = CameraFindOrCreate(inst->cameraNo);
        if (!inst->camera) {
            qvDebugOut("CQVExtVideo::OnOpen, Alloc camera failed, uCameraID=%u", inst->cameraNo);
            ok = false;
        } else {
            if (!rateGiven)
                inst->rate = CameraOf(inst->camera)->rate;
            if (CameraSetup(inst->camera, inst->mode, inst->code)) {
                if (m_in.PostMessage(kMsgCamInit, inst->camera, inst->mode, 0))
                    cameraDone = true;
                else
                    CameraRelease(inst->camera, inst->mode, inst->code);
            }
            ok = cameraDone;
        }
    }
    if (ok && (inst->direct & 0x02) && inst->code >= 1 && inst->code <= 4 && inst->drawMode != 2) {
        uint32_t w = m_sys->VideoSizeWidth(inst->mode), h = m_sys->VideoSizeHeight(inst->mode);
        if (inst->imgRotate & 1)
            std::swap(w, h);
        const uint32_t opt = ((inst->flag & 0x10) ? 2 : 0) + ((m_codecOption & 1) ? 4 : 0);
        if (m_codec[inst->code]->Init(&inst->decoder, w, h, 0, 0, 0, 0, opt))
            decoderDone = true;
        else {
            inst->decoder = nullptr;
            qvDebugOut("CQVExtVideo::OnOpen, Init codec failed, uCode=%u", inst->code);
            ok = false;
        }
    }
    if (ok && (inst->direct & 0x12)) {
        if (OutBind(inst))
            outputDone = true;
        else {
            qvDebugOut("CQVExtVideo::OnOpen, Init output failed");
            ok = false;
        }
    }
    if (!ok) {
        if (outputDone)
            OutClean(inst);
        if (decoderDone)
            m_codec[inst->code]->Free(inst->decoder);
        if (cameraDone)
            CameraRelease(inst->camera, inst->mode, inst->code);
        delete inst;
        qvDebugOut("CQVExtVideo::OnOpen: finish, uRet=%u", 0u);
        return 0;
    }
    inst->prev = m_tail;
    if (m_tail)
        m_tail->next = inst;
    else
        m_head = inst;
    m_tail = inst;
    TimerStart(inst);
    *instance = inst;
    qvDebugOut("CQVExtVideo::OnOpen: finish, uRet=%u", 1u);
    return 1;
}

void CQVExtVideo::CloseLocked(QVVideoInstance* inst)
{
    if (inst->timer) {
        // The timer's callback only posts to the tick thread, so deleting
        // under the module lock cannot wait for it.
        const uint32_t timer = inst->timer;
        inst->timer = 0;
        qvTimerDelete(timer);
    }
    RecordStop(inst);
    if (inst->prev)
        inst->prev->next = inst->next;
    else
        m_head = inst->next;
    if (inst->next)
        inst->next->prev = inst->prev;
    else
        m_tail = inst->prev;
    inst->prev = inst->next = nullptr;
    if (inst->direct & 0x12)
        OutClean(inst);
    if ((inst->direct & 0x02) && inst->code >= 1 && inst->code <= 4 && inst->drawMode != 2 &&
        inst->decoder) {
        qvDebugOut("CQVExtVideo::OnClose, clean codec. uCode=%u, pvCtxDec=0x%x", inst->code,
                   unsigned(uintptr_t(inst->decoder)));
        m_codec[inst->code]->Free(inst->decoder);
        inst->decoder = nullptr;
    }
    if ((inst->direct & 0x31) && inst->camera)
        CameraRelease(inst->camera, inst->mode, inst->code);
    delete inst;
}

void CQVExtVideo::OnClose(void* instance, uint32_t)
{
    qvDebugOut("CQVExtVideo::OnClose: begin.");
    QVVideoInstance* inst = static_cast<QVVideoInstance*>(instance);
    ModuleLock guard(m_lock);
    if (inst && IsInstance(inst))
        CloseLocked(inst);
    qvDebugOut("CQVExtVideo::OnClose: finish.");
}

int CQVExtVideo::OnRead(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset)
{
    if (!instance || !data || !size || *size != sizeof(QVExtVideoFrame))
        return 0;
    QVExtVideoFrame* f = static_cast<QVExtVideoFrame*>(data);
    QVVideoInstance* inst = static_cast<QVVideoInstance*>(instance);
    ModuleLock guard(m_lock);
    if (!IsInstance(inst))
        return 0;
    QVVideoStream* s = StreamOf(StreamIdOf(inst));
    if (!s)
        return 0;
    s->lock.Lock();
    const int ok = s->used ? CacheRead(s, offset, f) : 0;
    s->lock.Unlock();
    if (!ok)
        return 0;
    f->codec = uint8_t(inst->code);
    f->mode = uint8_t(inst->mode);
    return 2;
}

int CQVExtVideo::OnWrite(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset)
{
    if (!instance || !data || !size || *size != sizeof(QVExtVideoFrame))
        return 0;
    const QVExtVideoFrame* f = static_cast<const QVExtVideoFrame*>(data);
    QVVideoInstance* inst = static_cast<QVVideoInstance*>(instance);
    ModuleLock guard(m_lock);
    if (!IsInstance(inst))
        return 0;
    if (f->mode != inst->mode || f->codec != inst->code || f->rotation > 3 ||
        f->size > m_sys->VideoSizeBytes(inst->mode) || (f->size && !f->data)) {
        qvDebugOut("CQVExtVideo::OnWrite: data format not match. Code=%u, Mode=%u, Size=%u",
                   f->codec, f->mode, f->size);
        return 0;
    }
    return FramePut(inst, f, offset) ? 3 : 0;
}

void CQVExtVideo::CodingValues(uint32_t mode, uint32_t codec, uint32_t values[4])
{
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t v = (mode < kModes && codec < 5) ? m_coding[mode][codec][i] : 0;
        values[i] = v ? v : m_defaults[i];
    }
}

void CQVExtVideo::OnThreadMessage(CQVExtVideoThread::Kind kind, uint32_t code, uintptr_t v1,
                                  uintptr_t v2, uintptr_t v3)
{
    switch (kind) {
    case CQVExtVideoThread::Tick:
        if (code == kMsgTick) {
            ModuleLock guard(m_lock);
            QVVideoInstance* inst = FindInstance(uint32_t(v2));
            if (inst && ((inst->direct & 0x02) || (inst->flag & 1)))
                PostEvent(inst, 1, 0);
        }
        break;
    case CQVExtVideoThread::In:
        if (code == kMsgCode)
            CodeCamera(uint32_t(v1));
        else if (code == kMsgCamInit)
            CameraInit(uint32_t(v1), uint32_t(v2));
        else if (code == kMsgCamOpen)
            CameraOpen(uint32_t(v1), uint32_t(v2), uint32_t(v3));
        else if (code == kMsgCamClose)
            CameraClose(uint32_t(v1), uint32_t(v2));
        break;
    case CQVExtVideoThread::Out:
        if (code == kMsgDecode)
            Decode(uint32_t(v1));
        else if (code == kMsgPreview)
            Preview(uint32_t(v1));
        break;
    }
}

int CQVExtVideo::InstanceInfo(void* instance, QVVideoInstanceInfo* info)
{
    QVVideoInstance* inst = static_cast<QVVideoInstance*>(instance);
    ModuleLock guard(m_lock);
    if (!info || !IsInstance(inst))
        return 0;
    *info = QVVideoInstanceInfo{};
    info->mode = inst->mode;
    info->rate = inst->rate;
    info->code = inst->code;
    info->nodeLimit = inst->nodeLimit;
    info->tickPeriod = inst->tickPeriod;
    info->camera = inst->camera;
    info->lastSeq = inst->lastSeq;
    info->dispRotate = inst->dispRotate;
    info->nodes = inst->nodes;
    info->pending = inst->pending.count;
    info->stream = StreamIdOf(inst);
    QVVideoCamera* cam = CameraOf(inst->camera);
    info->modeBuf = (cam && inst->mode < kModes) ? cam->modeBuf[inst->mode] : 0;
    info->hasDecoder = inst->decoder != nullptr;
    info->hasTimer = inst->timer != 0;
    return 1;
}

// ---- Snapshot and recording ----

int CQVExtVideo::Snapshot(QVVideoInstance* inst, const uint8_t* in, uint32_t* status)
{
    const uint32_t source = Word(in), param = Word(in + 4);
    char path[256];
    if (!FieldText(in + 16, path) || !path[0]) {
        *status = 2;
        return 0;
    }
    QVVideoBuf pic;
    uint32_t w = m_sys->VideoSizeWidth(inst->mode), h = m_sys->VideoSizeHeight(inst->mode);
    if (source & 1) {
        QVVideoCamera* cam = CameraOf(inst->camera);
        QVVideoModeBuf* mb =
            (cam && inst->mode < kModes) ? ModeBufOf(cam->modeBuf[inst->mode]) : nullptr;
        if (!mb) {
            *status = 6;
            return 0;
        }
        if (cam->imgRotate & 1)
            std::swap(w, h);
        mb->lock.Lock();
        const bool have =
            mb->picture.size >= qvImgSizeI420(w, h) && qvVideoBufGrow(pic, mb->picture.size);
        if (have) {
            std::memcpy(pic.data, mb->picture.data, mb->picture.size);
            pic.size = mb->picture.size;
        }
        mb->lock.Unlock();
        if (!have) {
            qvVideoBufFree(pic);
            *status = 6;
            return 0;
        }
    } else if (source & 2) {
        if (!(inst->direct & 0x12)) {
            *status = 2;
            return 0;
        }
        if (inst->dispRotate & 1)
            std::swap(w, h);
        inst->lock.Lock();
        const bool have =
            inst->drawn.size >= qvImgSizeI420(w, h) && qvVideoBufGrow(pic, inst->drawn.size);
        if (have) {
            std::memcpy(pic.data, inst->drawn.data, inst->drawn.size);
            pic.size = inst->drawn.size;
        }
        inst->lock.Unlock();
        if (!have) {
            qvVideoBufFree(pic);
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
    bool ok = qvVideoBufGrow(jpeg, room) && m_codec[1]->Init(&ctx, w, h, 1, 0, 0, 0, 0);
    if (ok) {
        ok = m_codec[1]->Encode(ctx, pic.data, qvImgSizeI420(w, h), w, h, jpeg.data, &room, &key);
        m_codec[1]->Free(ctx);
    }
    if (ok && qvSandboxPathCheck(path) != 1)
        ok = false;
    uint32_t len = room;
    if (ok && !qvFileWrite(path, jpeg.data, &len, -1))
        ok = false;
    qvVideoBufFree(pic);
    qvVideoBufFree(jpeg);
    if (!ok) {
        *status = 7;
        return 0;
    }
    inst->snapParam = param;
    std::memcpy(inst->snapPath, path, sizeof(inst->snapPath));
    PostEvent(inst, 128, 0);
    *status = 0;
    return 1;
}

void CQVExtVideo::RecordStop(QVVideoInstance* inst)
{
    if (!inst->recInstance || !m_avi)
        return;
    // The stream's forwarding ends by itself: the next frame that no
    // recording takes clears it. A recording that wrote no frame (its
    // audio half never came, or the file took nothing) ends with an error.
    inst->recResult = qvAviHandOffWritten(m_avi, inst->recInstance, QV_EXT_SUB_Video) ? 0 : 7;
    m_avi->OnClose(inst->recInstance, 0x10002);
    inst->recInstance = nullptr;
    inst->recHandle = 0;
    PostEvent(inst, 129, 0);
}

int CQVExtVideo::Record(QVVideoInstance* inst, const uint8_t* in, uint32_t* status)
{
    if (!m_avi) {
        *status = 1;
        return 0;
    }
    const uint32_t kind = Word(in), param = Word(in + 4), streamFlag = Word(in + 8),
                   delay = Word(in + 12);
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
        RecordStop(inst);
        *status = 0;
        return 1;
    }
    if (inst->recInstance) {
        *status = 6;
        return 0;
    }
    const bool fromCamera = (inst->direct & 0x20) || kind == 32;
    uint32_t rotation = inst->imgRotate;
    if (fromCamera) {
        if (!ForwardSwitch(inst->camera, inst->mode, inst->code, 1)) {
            *status = 6;
            return 0;
        }
        if (QVVideoCamera* cam = CameraOf(inst->camera))
            rotation = cam->imgRotateReq;
    }
    char option[320];
    std::snprintf(option, sizeof(option),
                  "(Option){(Direct){32}(Record){%u}(Audio){}(Video){(Flag){0}(Delay){%u}(Code){%u}"
                  "(Mode){%u}(Rate){%u}(ImgRotate){%u}}(Wnd){}}",
                  streamFlag ? 3u : 2u, delay, inst->code, inst->mode, inst->rate, rotation);
    void* rec = nullptr;
    if (qvSandboxPathCheck(path) != 1 || !m_avi->OnOpen(&rec, path, option, 0x10002, 0, nullptr) ||
        !rec) {
        if (fromCamera)
            ForwardSwitch(inst->camera, inst->mode, inst->code, 0);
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

// ---- Control codes ----

int CQVExtVideo::CtrlCamera(QVVideoInstance*, uint32_t code, const uint8_t* in, uint32_t inSize,
                            void*, uint32_t*)
{
    int32_t v[7] = {-1, -1, -1, -1, -1, -1, -1};
    uint32_t number = kDefaultCamera;
    switch (code) {
    case 7:
        if (inSize != 4)
            return 0;
        v[2] = int32_t(Word(in));
        break;
    case 8: {
        if (inSize != 4)
            return 0;
        const uint32_t deg = Word(in);
        if (deg != 0 && deg != 90 && deg != 180 && deg != 270)
            return 1; // accepted and ignored
        v[1] = int32_t(deg);
        break;
    }
    case 9:
        if (inSize != 12 || Word(in) >= 32 || !Word(in + 4) || !Word(in + 8))
            return 0;
        v[3] = int32_t(Word(in));
        v[4] = int32_t(Word(in + 4));
        v[5] = int32_t(Word(in + 8));
        break;
    case 10:
        if (inSize != 4 || !Word(in))
            return 0;
        v[0] = int32_t(Word(in));
        break;
    case 22: {
        if (inSize != 32)
            return 0;
        number = Word(in);
        for (uint32_t i = 0; i < 7; ++i)
            v[i] = int32_t(Word(in + 4 + 4 * i));
        // Field order of the request: rate, rotation, format, conversion
        // mode, width, height, image rotation (the memory's order).
        break;
    }
    default:
        return 0;
    }
    return CameraOptChanged(number, v);
}

// Codes 1-4: start a snapshot or a recording, or read back its settings.
int CQVExtVideo::CtrlSnapRec(QVVideoInstance* inst, uint32_t code, const uint8_t* in,
                             uint32_t inSize, void* out, uint32_t* outSize)
{
    if (code == 1 || code == 2) {
        if (!inst || !in || inSize != 272)
            return 0;
        uint32_t status = 0;
        const int r = code == 1 ? Snapshot(inst, in, &status) : Record(inst, in, &status);
        PutStatus(out, outSize, status);
        return r;
    }
    if (!inst || !out || !outSize || *outSize != 272)
        return 0;
    uint8_t* o = static_cast<uint8_t*>(out);
    std::memset(o, 0, 272);
    const uint32_t p = code == 3 ? inst->snapParam : inst->recParam;
    std::memcpy(o + 4, &p, 4);
    if (code == 4)
        std::memcpy(o + 8, &inst->recResult, 4);
    std::memcpy(o + 16, code == 3 ? inst->snapPath : inst->recPath, 256);
    o[271] = 0;
    return 1;
}

// Code 6: the device number the default camera opens; reopens it when it
// changes, refused while another camera holds that device.
int CQVExtVideo::CtrlDefaultDevice(const uint8_t* in, uint32_t inSize)
{
    if (!in || inSize != 4)
        return 0;
    const uint32_t no = Word(in);
    QVVideoCamera* def = CameraByNumber(kDefaultCamera);
    for (uint32_t i = 0; i < kCameras; ++i) {
        const QVVideoCamera& c = m_cameras[i];
        if (c.state && &c != def && (c.number == no || (c.device && c.numberInUse == no)))
            return 0;
    }
    if (!def || def->openNumber == no || (def->device && def->numberInUse == no))
        return 1;
    def->openNumber = no;
    for (uint32_t& s : def->modeState)
        s = 0;
    return CameraReopen(def, uint32_t(def - m_cameras) << 16 | def->cookie);
}

// Codes 11-13, 15, 16, 19 and 21: module-wide settings (defaults, coding
// values per mode and codec, switches).
int CQVExtVideo::CtrlSettings(uint32_t code, const uint8_t* in, uint32_t inSize)
{
    if (code == 11) {
        if (!in || inSize != 16)
            return 0;
        for (uint32_t i = 0; i < 4; ++i)
            if (Word(in + 4 * i))
                m_defaults[i] = Word(in + 4 * i);
        return 1;
    }
    if (code == 12) {
        if (!in || inSize != 24 || Word(in) >= 5 || Word(in + 4) >= kModes)
            return 0;
        uint32_t* e = m_coding[Word(in + 4)][Word(in)];
        for (uint32_t i = 0; i < 4; ++i)
            if (Word(in + 8 + 4 * i))
                e[i] = Word(in + 8 + 4 * i);
        return 1;
    }
    if (!in || inSize != 4)
        return 0;
    if (code == 21)
        m_codecOption |= Word(in) ? 2 : 1;
    else if (code == 15)
        m_fit.store(Word(in));
    else
        (code == 13 ? m_extCamera : code == 16 ? m_devDraw : m_devDrawCoded) = Word(in);
    return 1;
}

// Code 14: enables or disables the default camera; the capture thread opens
// or closes its device when a capture uses it.
int CQVExtVideo::CtrlCameraEnable(const uint8_t* in, uint32_t inSize)
{
    if (!in || inSize != 4)
        return 0;
    const uint32_t enable = Word(in) ? 1 : 0;
    qvDebugOut("CQVExtVideo::OnCtrl, camera enable: uEnable=%u", Word(in));
    QVVideoCamera* def = CameraByNumber(kDefaultCamera);
    if (!def)
        return 1;
    const uint32_t id = uint32_t(def - m_cameras) << 16 | def->cookie;
    const uint32_t was = def->enabled;
    def->enabled = enable;
    if (!CaptureUses(id, -1, -1))
        return 1;
    if (enable && !was && !def->device)
        return m_in.PostMessage(kMsgCamInit, id, 0, 0);
    if (!enable && was && def->device)
        return m_in.PostMessage(kMsgCamClose, id, def->device, 0);
    return 1;
}

// Codes 17, 18, 20, 23 and 24: a key frame request, the size of a mode, the
// audio link and the queries of a camera's rotation and a mode's size.
int CQVExtVideo::CtrlMisc(QVVideoInstance* inst, uint32_t code, const uint8_t* in, uint32_t inSize,
                          void* out, uint32_t* outSize)
{
    switch (code) {
    case 17: {
        if (!inst || !(inst->direct & 0x01))
            return 0;
        QVVideoStream* s = StreamOf(StreamIdOf(inst));
        if (!s)
            return 0;
        KeyRequest(s);
        return 1;
    }
    case 18: {
        if (!in || inSize != 12 || Word(in) >= kModes || !Word(in + 4) || !Word(in + 8))
            return 0;
        for (QVVideoInstance* p = m_head; p; p = p->next)
            if (p->direct && p->mode == Word(in))
                return 0;
        return m_sys->VideoSizeSet(Word(in), Word(in + 4), Word(in + 8));
    }
    case 20: {
        if (!in || inSize != 4)
            return 0;
        uint32_t value = Word(in);
        return m_sys->AudioCtrl(1, &value, 4, m_extCamera);
    }
    case 23: {
        if (!in || inSize != 4 || !out || !outSize || *outSize != 4)
            return 0;
        QVVideoCamera* cam = CameraByNumber(Word(in));
        if (!cam)
            return 0;
        std::memcpy(out, &cam->imgRotate, 4);
        return 1;
    }
    case 24: {
        if (!in || inSize != 4 || !out || !outSize || *outSize < 8 || Word(in) >= kModes)
            return 0;
        const uint32_t wh[2] = {m_sys->VideoSizeWidth(Word(in)), m_sys->VideoSizeHeight(Word(in))};
        std::memcpy(out, wh, 8);
        return 1;
    }
    case 25:
        return in && inSize == 4 && CodeUsable(Word(in));
    default:
        return 0;
    }
}

// Whether this engine codes and decodes a codec: JPEG and VP8 always, H.264
// and HEVC only with the FFmpeg libraries (a decoder is made and freed).
int CQVExtVideo::CodeUsable(uint32_t code)
{
    if (code == 1 || code == 2)
        return 1;
    if (code != 3 && code != 4)
        return 0;
    void* ctx = nullptr;
    if (!m_codec[code]->Init(&ctx, 320, 240, 0, 0, 0, 0, 0))
        return 0;
    m_codec[code]->Free(ctx);
    return 1;
}

int CQVExtVideo::OnCtrl(void* instance, uint32_t code, void* inPtr, uint32_t inSize, void* out,
                        uint32_t* outSize)
{
    const uint8_t* in = static_cast<const uint8_t*>(inPtr);
    QVVideoInstance* inst = static_cast<QVVideoInstance*>(instance);
    ModuleLock guard(m_lock);
    if (inst && !IsInstance(inst))
        return 0;
    switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
        return CtrlSnapRec(inst, code, in, inSize, out, outSize);
    case 5:
        if (!inst || !in || inSize != 4)
            return 0;
        inst->force = Word(in);
        return 1;
    case 6:
        return CtrlDefaultDevice(in, inSize);
    case 7:
    case 8:
    case 9:
    case 10:
    case 22:
        if (!in)
            return 0;
        return CtrlCamera(inst, code, in, inSize, out, outSize);
    case 11:
    case 12:
    case 13:
    case 15:
    case 16:
    case 19:
    case 21:
        return CtrlSettings(code, in, inSize);
    case 14:
        return CtrlCameraEnable(in, inSize);
    case 17:
    case 18:
    case 20:
    case 23:
    case 24:
    case 25:
        return CtrlMisc(inst, code, in, inSize, out, outSize);
    default:
        return 0;
    }
}
