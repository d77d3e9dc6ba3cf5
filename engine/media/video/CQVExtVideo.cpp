// The video module: the module object, options, instances, reads and
// writes, control codes, threads and tick timers. Its parts do the work:
// CQVVideoCapture (cameras and coding), CQVVideoDisplay (receiving and
// drawing), CQVVideoRecorder (snapshots and recordings).
#include "CQVExtVideo.h"

#include <cstring>
#include <new>

#include "CQVExtOption.h"
#include "CQVLog.h"
#include "IQVExtProc.h"
#include "QVExtVideoCtl.h"
#include "qvDebug.h"
#include "qvExtEvent.h"
#include "qvHandle.h"
#include "qvOsTime.h"
#include "qvSys.h"

namespace {

// Turns host calls into work for the capture, display and recorder parts and routes their messages
// between three threads. OnInitialize must succeed before OnOpen, which parses the option text,
// sets up camera, decoder and window under the module lock, and only then lists the instance.
// Later calls look the instance pointer up in that list before they use it. Timers and parts post
// messages to a thread, whose loop hands them to OnThreadMessage. OnClean undoes everything in a
// fixed order: threads, instances, cameras, windows, codec library.
constexpr uint32_t kModes = QV_VIDEO_MODES;

} // namespace

void CQVExtVideoThread::Stop()
{
    // A thread that was not started is skipped, so OnClean can stop all three even when
    // OnInitialize failed after starting only some of them.
    if (!IsRunning())
        return;
    PostMessage(kEndCode, 0, 0, 0);
    PostMessage(kEndCode, 0, 0, 0);
    Wait();
}

void CQVExtVideoThread::Proc()
{
    // The shift binds tighter than the XOR: Tick, In and Out mix in 0, 0x100 and 0x200, so threads
    // starting in the same millisecond still pass different seeds.
    qvRandSeed(qvOsTickMs() ^ uint32_t(m_kind) << 8);
    uint32_t code = 0;
    uintptr_t v1 = 0, v2 = 0, v3 = 0;
    while (GetMessage(&code, &v1, &v2, &v3)) {
        // OnClean clears the running flag before it stops the threads, so a message still queued
        // then ends the loop instead of being handled.
        if (!m_module->Running())
            break;
        m_module->OnThreadMessage(m_kind, code, v1, v2, v3);
    }
    // Runs on the capture thread itself, whichever way the loop ended, and before Stop's wait
    // returns.
    if (m_kind == In)
        m_module->OnCaptureEnd();
}

CQVExtVideo::CQVExtVideo() = default;

CQVExtVideo::~CQVExtVideo() = default;

void CQVExtVideo::Release()
{
    // The destructor does no cleanup of its own, so threads, instances and cameras must be gone
    // before the members they use are destroyed.
    OnClean();
    delete this;
}

void CQVExtVideo::Link(IQVExt* other, uint32_t otherNumber)
{
    // A null module is ignored, so an earlier link stays in place.
    if (otherNumber == QV_EXT_Avi && other)
        m_avi = other;
}

void CQVExtVideo::SetCodec(uint32_t codec, IQVExtVideoCode* code)
{
    // Ignored once the module is initialized, because open instances may hold decoders made by the
    // current codec object.
    if (!m_initialized)
        m_coding.SetCodec(codec, code);
}

int CQVExtVideo::OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t)
{
    // A repeated call succeeds but keeps the first system object and sink.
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
    m_display.Start();
    // Both flags are set before the threads start: Proc leaves its loop on the first message if
    // the module is not running, and OnClean returns at once if m_initialized is false, which
    // would leave a failed start below without cleanup.
    m_running.store(true);
    m_initialized = true;
    if (!m_tick.Start(0, 0) || !m_in.Start(0, 0) || !m_out.Start(0, 0)) {
        OnClean();
        return 0;
    }
    // The default camera gets its entry now, so control codes can find it before an instance opens
    // it. The lock is released before the result is tested because OnClean takes it again.
    m_state.lock.Lock();
    const uint32_t camera =
        m_state.cameras.FindOrCreate(QV_VIDEO_DEFAULT_CAMERA, m_state.streams, m_sys);
    m_state.lock.Unlock();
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
    // Cleared first, so that a second OnClean does nothing and OnOpen refuses new instances.
    m_initialized = false;
    m_running.store(false);
    // The threads are stopped before the module lock is taken. The tick handler takes that lock,
    // so waiting for the thread while holding it could block both for good.
    m_tick.Stop();
    // The running flag is already false, so this message is not carried out; taking it from the
    // queue ends the loop, and Proc then calls OnCaptureEnd.
    m_in.PostMessage(QV_VIDEO_MSG_CAM_CLOSE, 0, 0, 0);
    m_in.Stop(); // its end closes every open camera device
    m_out.Stop();
    {
        CQVAutoLock guard(m_state.lock);
        // CloseLocked removes the instance from the list, so Head moves on until the list is
        // empty. Instances go before cameras because closing them releases their use of a camera.
        while (QVVideoInstance* inst = m_state.instances.Head())
            CloseLocked(inst);
        for (uint32_t i = 0; i < CQVVideoCameras::kCameras; ++i)
            if (m_state.cameras.At(i).state)
                m_state.cameras.Free(i, m_state.streams, m_sys);
    }
    // The windows' draw threads end before the module goes (their draws
    // call into it).
    m_display.JoinClosed();
    // Comes after the instances are closed, since CloseLocked still frees decoders through the
    // codec objects.
    if (m_codecLoaded)
        qvExtVideoCodecFree();
    m_codecLoaded = false;
    qvDebugOut("Extend video clean");
}

void CQVExtVideo::PostEvent(QVVideoInstance* inst, uint32_t type, uint32_t param)
{
    // Picks between the instance's own sink and the module's; with neither, the event is dropped.
    // For ticks the sink is called on the tick thread with the module lock held, so other threads'
    // calls into the module wait until it returns.
    if (IQVExtProc* sink = qvExtEventSink(QV_EXT_Video, inst->sink, m_sink))
        sink->OnExtEvent(inst->hExt, 0, type, param);
}

bool CQVExtVideo::PostCapture(uint32_t code, uintptr_t v1, uintptr_t v2, uintptr_t v3)
{
    return m_in.PostMessage(code, v1, v2, v3);
}

bool CQVExtVideo::PostOutput(uint32_t code, uintptr_t v1, uintptr_t v2, uintptr_t v3)
{
    return m_out.PostMessage(code, v1, v2, v3);
}

uint32_t CQVExtVideo::TickPeriod(uint32_t rate)
{
    // A quarter of the frame interval, held between 10 and 200 ms: 20 gives 10, 100 gives 25, 803
    // still gives 200 by integer division, and 2000 gives 200.
    if (rate < 40)
        return 10;
    if (rate <= 803)
        return rate / 4;
    return 200;
}

int CQVExtVideo::ParseOptions(const char* option, QVVideoInstance* inst)
{
    CQVExtOption opt;
    // Fills the instance first and checks afterwards; on 0 the caller deletes the instance, so
    // half-filled fields do no harm.
    if (!opt.Parse(option))
        return 0;
    inst->direct = uint32_t(opt.Int("Option.Direct"));
    inst->flag = uint32_t(opt.Int("Option.Flag"));
    inst->code = uint32_t(opt.Int("Option.Code", 5));
    // The default of 32 lies just outside the mode range on purpose of the test at the end, which
    // turns it into mode 2 when Direct is not 0.
    inst->mode = uint32_t(opt.Int("Option.Mode", 32));
    inst->rate = uint32_t(opt.Int("Option.Rate"));
    inst->cameraNo = uint32_t(opt.Int("Option.CameraNo", int32_t(QV_VIDEO_DEFAULT_CAMERA)));
    inst->imgRotate = uint32_t(opt.Int("Option.ImgRotate"));
    inst->outRotate = uint32_t(opt.Int("Option.OutRotate"));
    inst->outMirror = uint32_t(opt.Int("Option.OutMirror"));
    // Only the low 16 bits are kept, so a PosX of -1 becomes 65535. That can never be less than a
    // 16-bit SizeX, so the rectangle test below fails for it.
    inst->posX = uint32_t(opt.Int("Option.Wnd.PosX")) & 0xFFFF;
    inst->posY = uint32_t(opt.Int("Option.Wnd.PosY")) & 0xFFFF;
    inst->sizeX = uint32_t(opt.Int("Option.Wnd.SizeX")) & 0xFFFF;
    inst->sizeY = uint32_t(opt.Int("Option.Wnd.SizeY")) & 0xFFFF;
    inst->wnd = uint32_t(opt.Int("Option.Wnd.Handle"));
    // With Direct 0 nothing below is checked and Mode stays as given, 32 or more included.
    if (!inst->direct)
        return 1;
    if (inst->code > 4 && inst->code != 5)
        return 0;
    // The values are unsigned by now, so a negative option has become a large number and is
    // refused too.
    if (inst->imgRotate > 3 || inst->outRotate > 3 || inst->outMirror > 2)
        return 0;
    const bool rectOk =
        inst->sizeX && inst->sizeY && inst->posX < inst->sizeX && inst->posY < inst->sizeY;
    // The preview bit is tested first: a preview may go without a window but needs a valid
    // rectangle if it names one, while a plain receiver needs both. With both bits set (0x12) the
    // looser preview rule applies.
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
    // The timer carries the instance's id rather than its pointer, so a tick that arrives after
    // the close finds no instance instead of a freed one.
    inst->timer = qvTimerAdd(inst->tickPeriod, this, inst->id);
    // A failed timer is only logged; the open still succeeds, and the instance gets no ticks.
    if (!inst->timer)
        qvLog(0, "ExtVideo: VideoTimerStart, add timer failed");
}

void CQVExtVideo::OnTimer(uint32_t handle, uintptr_t param)
{
    // Must not take the module lock, because CloseLocked deletes timers while holding it. The id
    // travels as the second value, where OnThreadMessage looks for it.
    m_tick.PostMessage(QV_VIDEO_MSG_TICK, handle, param, 0);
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
    CQVAutoLock guard(m_state.lock);
    inst->sink = sink;
    inst->hExt = instHandle;
    inst->id = m_state.instances.NewId();
    // Remembered before the default is filled in, so that OpenCamera can tell a given rate from
    // the default and use the camera's rate instead.
    const bool rateGiven = inst->rate != 0;
    if (!inst->rate)
        inst->rate = 40;
    // About one second of frames, at least 16: a rate of 40 gives 25, while 100 gives 10 and is
    // raised to 16. It is computed before OpenCamera may change the rate, so with no rate given it
    // stays 25.
    inst->nodeLimit = 1000 / inst->rate;
    if (inst->nodeLimit < 16)
        inst->nodeLimit = 16;
    inst->drawMode = (inst->flag & QV_VIDEO_FLAG_DEVICE_CODED) ? 2
        : (inst->flag & QV_VIDEO_FLAG_DEVICE)                  ? 1
                                                               : 0;
    // The module-wide switches override the instance's own flags, the coded one first. They are
    // read only here, so changing them later leaves the drawMode of open instances alone.
    if (m_state.devDrawCoded)
        inst->drawMode = 2;
    else if (m_state.devDraw)
        inst->drawMode = 1;
    inst->ownThread = (inst->flag & QV_VIDEO_FLAG_DRAW_THREAD) ? 1 : 0;

    const bool cameraDone = OpenCamera(inst, rateGiven);
    // OpenCamera returns false both when no camera is wanted and when it failed; the direct bits
    // tell the two apart.
    bool ok = cameraDone || !(inst->direct & QV_VIDEO_DIRECT_CAMERA);
    const int decoder = ok ? OpenDecoder(inst) : 0;
    const bool decoderDone = decoder > 0;
    ok = ok && decoder >= 0;
    // The window comes last, so a failure in an earlier step never leaves one bound, and the undo
    // below has only decoder and camera to handle.
    if (ok && (inst->direct & QV_VIDEO_DIRECT_DRAWS) && !m_display.Bind(inst)) {
        qvDebugOut("CQVExtVideo::OnOpen, Init output failed");
        ok = false;
    }
    if (!ok) {
        // Undoes just the steps that succeeded, in reverse order. The instance is not in the list
        // yet, so CloseLocked is not used.
        if (decoderDone)
            m_coding.Codec(inst->code)->Free(inst->decoder);
        if (cameraDone)
            m_capture.Release(m_state, inst->camera, inst->mode, inst->code);
        delete inst;
        qvDebugOut("CQVExtVideo::OnOpen: finish, uRet=%u", 0u);
        return 0;
    }
    // Listed only when complete, so reads, writes and ticks cannot find a half-built instance. The
    // timer follows; its first tick has to wait for the lock held here.
    m_state.instances.Add(inst);
    TimerStart(inst);
    *instance = inst;
    qvDebugOut("CQVExtVideo::OnOpen: finish, uRet=%u", 1u);
    return 1;
}

// Sets up the camera of an instance that uses one: true when it is set up
// and its opening posted.
bool CQVExtVideo::OpenCamera(QVVideoInstance* inst, bool rateGiven)
{
    if (!(inst->direct & QV_VIDEO_DIRECT_CAMERA))
        return false;
    // The camera opens later on the capture thread: the page's permission
    // is asked now, so that a refused open fails this one.
    if (!m_sys->DeviceAllowed(QV_SYS_DEVICE_Camera)) {
        qvDebugOut("CQVExtVideo::OnOpen, camera not allowed, uCameraID=%u", inst->cameraNo);
        return false;
    }
    m_state.cameras.FreeReleased(m_state.streams, m_sys);
    inst->camera = m_state.cameras.FindOrCreate(inst->cameraNo, m_state.streams, m_sys);
    if (!inst->camera) {
        qvDebugOut("CQVExtVideo::OnOpen, Alloc camera failed, uCameraID=%u", inst->cameraNo);
        return false;
    }
    // Only the rate follows the camera; TimerStart, called later, derives the tick period from
    // this value.
    if (!rateGiven)
        inst->rate = m_state.cameras.Of(inst->camera)->rate;
    if (!m_capture.Setup(m_state, inst->camera, inst->mode, inst->code))
        return false;
    // The capture set up above is released again if the message cannot be posted, since the caller
    // sees false and will not release it.
    if (m_in.PostMessage(QV_VIDEO_MSG_CAM_INIT, inst->camera, inst->mode, 0))
        return true;
    m_capture.Release(m_state, inst->camera, inst->mode, inst->code);
    return false;
}

// Opens the decoder of a receiving instance that decodes itself: 1 opened,
// 0 none needed, -1 failed.
int CQVExtVideo::OpenDecoder(QVVideoInstance* inst)
{
    // Code 0 and 5 have no decoder, and drawMode 2 needs none here. CloseLocked tests the same
    // conditions before freeing, so the two must be changed together.
    if (!(inst->direct & QV_VIDEO_DIRECT_DRAW) || inst->code < 1 || inst->code > 4 ||
        inst->drawMode == 2)
        return 0;
    uint32_t w = m_sys->VideoSizeWidth(inst->mode), h = m_sys->VideoSizeHeight(inst->mode);
    // An odd number of quarter turns swaps the sides: a 640 by 480 mode is decoded as 480 by 640
    // for ImgRotate 1 or 3 and stays as it is for 0 or 2.
    if (inst->imgRotate & 1)
        std::swap(w, h);
    // Two independent bits: the instance's flag gives 2, bit 0 of the module-wide codec option
    // gives 4, both together 6.
    const uint32_t opt =
        ((inst->flag & QV_VIDEO_FLAG_DECODER_OPT) ? 2 : 0) + ((m_coding.Option() & 1) ? 4 : 0);
    if (m_coding.Codec(inst->code)->Init(&inst->decoder, w, h, 0, 0, 0, 0, opt))
        return 1;
    inst->decoder = nullptr;
    qvDebugOut("CQVExtVideo::OnOpen, Init codec failed, uCode=%u", inst->code);
    return -1;
}

void CQVExtVideo::CloseLocked(QVVideoInstance* inst)
{
    // The instance must be in the list and the module lock held; the pointer is invalid on return.
    // The timer goes first so that no further ticks are produced for it.
    if (inst->timer) {
        // The timer's callback only posts to the tick thread, so deleting
        // under the module lock cannot wait for it.
        const uint32_t timer = inst->timer;
        inst->timer = 0;
        qvTimerDelete(timer);
    }
    // The recorder is stopped while the instance is still listed and still holds its camera.
    m_recorder.Stop(inst);
    m_state.instances.Remove(inst);
    // 0x12 covers receiving (2) and preview (0x10), the uses that draw.
    if (inst->direct & 0x12)
        m_display.Clean(inst);
    if ((inst->direct & 0x02) && inst->code >= 1 && inst->code <= 4 && inst->drawMode != 2 &&
        inst->decoder) {
        qvDebugOut("CQVExtVideo::OnClose, clean codec. uCode=%u, pvCtxDec=0x%x", inst->code,
                   unsigned(uintptr_t(inst->decoder)));
        m_coding.Codec(inst->code)->Free(inst->decoder);
        inst->decoder = nullptr;
    }
    // 0x31 covers sending (1), preview (0x10) and recording (0x20). Release gets the same camera,
    // mode and code that Setup was given, so the two stay paired.
    if ((inst->direct & 0x31) && inst->camera)
        m_capture.Release(m_state, inst->camera, inst->mode, inst->code);
    delete inst;
}

void CQVExtVideo::OnClose(void* instance, uint32_t)
{
    qvDebugOut("CQVExtVideo::OnClose: begin.");
    QVVideoInstance* inst = static_cast<QVVideoInstance*>(instance);
    CQVAutoLock guard(m_state.lock);
    // A null pointer or one that is not in the list is ignored.
    if (inst && m_state.instances.Contains(inst))
        CloseLocked(inst);
    qvDebugOut("CQVExtVideo::OnClose: finish.");
}

int CQVExtVideo::OnRead(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset)
{
    if (!instance || !data || !size || *size != sizeof(QVExtVideoFrame))
        return 0;
    QVExtVideoFrame* f = static_cast<QVExtVideoFrame*>(data);
    QVVideoInstance* inst = static_cast<QVVideoInstance*>(instance);
    CQVAutoLock guard(m_state.lock);
    if (!m_state.instances.Contains(inst))
        return 0;
    // The stream follows from the instance's camera, mode and code, so instances that agree in all
    // three read the same coded frames.
    QVVideoStream* s = m_state.streams.StreamOf(m_state.StreamIdOf(inst));
    if (!s)
        return 0;
    // The stream's lock is taken inside the module lock; keep that order. Whether the stream is in
    // use is tested only once its lock is held.
    s->lock.Lock();
    const int ok = s->used ? CQVVideoStreams::CacheRead(s, offset, f) : 0;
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
    CQVAutoLock guard(m_state.lock);
    if (!m_state.instances.Contains(inst))
        return 0;
    // A frame must match the mode and code the instance was opened with, because its decoder was
    // sized and chosen for them. An empty frame may have a null data pointer; one with a size may
    // not.
    if (f->mode != inst->mode || f->codec != inst->code || f->rotation > 3 ||
        f->size > m_sys->VideoSizeBytes(inst->mode) || (f->size && !f->data)) {
        qvDebugOut("CQVExtVideo::OnWrite: data format not match. Code=%u, Mode=%u, Size=%u",
                   f->codec, f->mode, f->size);
        return 0;
    }
    return m_display.FramePut(inst, f, offset) ? 3 : 0;
}

void CQVExtVideo::OnThreadMessage(CQVExtVideoThread::Kind kind, uint32_t code, uintptr_t v1,
                                  uintptr_t v2, uintptr_t v3)
{
    switch (kind) {
    case CQVExtVideoThread::Tick:
        if (code == QV_VIDEO_MSG_TICK) {
            CQVAutoLock guard(m_state.lock);
            // The tick may have waited in the queue while its instance was closed, so it is looked
            // up by id under the lock and dropped if gone.
            QVVideoInstance* inst = m_state.instances.Find(uint32_t(v2));
            if (inst &&
                ((inst->direct & QV_VIDEO_DIRECT_DRAW) || (inst->flag & QV_VIDEO_FLAG_TICK)))
                PostEvent(inst, 1, 0);
        }
        break;
    case CQVExtVideoThread::In:
        // Unlike the tick case, capture and display are called here without the module lock held.
        if (code == QV_VIDEO_MSG_CODE)
            m_capture.Code(m_state, uint32_t(v1));
        else if (code == QV_VIDEO_MSG_CAM_INIT)
            m_capture.Init(m_state, uint32_t(v1), uint32_t(v2));
        else if (code == QV_VIDEO_MSG_CAM_OPEN)
            m_capture.Open(m_state, uint32_t(v1), uint32_t(v2), uint32_t(v3));
        else if (code == QV_VIDEO_MSG_CAM_CLOSE)
            m_capture.Close(m_state, uint32_t(v1), uint32_t(v2));
        break;
    case CQVExtVideoThread::Out:
        if (code == QV_VIDEO_MSG_DECODE)
            m_display.Decode(m_state, uint32_t(v1));
        else if (code == QV_VIDEO_MSG_PREVIEW)
            m_display.Preview(m_state, uint32_t(v1));
        break;
    }
}

int CQVExtVideo::InstanceInfo(void* instance, QVVideoInstanceInfo* info)
{
    QVVideoInstance* inst = static_cast<QVVideoInstance*>(instance);
    CQVAutoLock guard(m_state.lock);
    // Nothing is written to info unless the instance is listed.
    if (!info || !m_state.instances.Contains(inst))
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
    info->stream = m_state.StreamIdOf(inst);
    QVVideoCameraEntry* cam = m_state.cameras.Of(inst->camera);
    // An instance opened with Direct 0 can hold a mode beyond the table, so the index is checked
    // first; without a camera the answer is 0.
    info->modeBuf = (cam && inst->mode < kModes) ? cam->modeBuf[inst->mode] : 0;
    info->hasDecoder = inst->decoder != nullptr;
    info->hasTimer = inst->timer != 0;
    return 1;
}

uint64_t CQVExtVideo::StreamEncodes(uint32_t streamId)
{
    CQVAutoLock guard(m_state.lock);
    return m_state.streams.Encodes(streamId);
}

int CQVExtVideo::CameraModes(uint32_t cameraNo, uint32_t states[32], uint32_t* mode,
                             uint32_t* device)
{
    CQVAutoLock guard(m_state.lock);
    QVVideoCameraEntry* cam = m_state.cameras.ByNumber(cameraNo);
    if (!cam)
        return 0;
    // The size is taken from the camera's own array, so the caller's 32 entries must be able to
    // hold it. For an unknown camera the outputs stay untouched.
    std::memcpy(states, cam->modeState, sizeof(cam->modeState));
    *mode = cam->mode;
    *device = cam->device;
    return 1;
}

// ---- Control codes ----

int CQVExtVideo::CtrlCamera(uint32_t code, const uint8_t* in, uint32_t inSize)
{
    // Slots a code does not fill stay at -1. The single-setting codes fill only their own and
    // apply to the default camera; only the full request names another.
    int32_t v[7] = {-1, -1, -1, -1, -1, -1, -1};
    uint32_t number = QV_VIDEO_DEFAULT_CAMERA;
    switch (code) {
    case QV_VIDEO_CTL_FORMAT:
        if (inSize != 4)
            return 0;
        v[2] = int32_t(qvVideoWord(in));
        break;
    case QV_VIDEO_CTL_ROTATION: {
        if (inSize != 4)
            return 0;
        const uint32_t deg = qvVideoWord(in);
        if (deg != 0 && deg != 90 && deg != 180 && deg != 270)
            return 1; // accepted and ignored
        v[1] = int32_t(deg);
        break;
    }
    case QV_VIDEO_CTL_CONVERT:
        if (inSize != 12 || qvVideoWord(in) >= 32 || !qvVideoWord(in + 4) || !qvVideoWord(in + 8))
            return 0;
        v[3] = int32_t(qvVideoWord(in));
        v[4] = int32_t(qvVideoWord(in + 4));
        v[5] = int32_t(qvVideoWord(in + 8));
        break;
    case QV_VIDEO_CTL_RATE:
        if (inSize != 4 || !qvVideoWord(in))
            return 0;
        v[0] = int32_t(qvVideoWord(in));
        break;
    case QV_VIDEO_CTL_CAMERA: {
        // One word for the camera number and seven for the settings: 4 + 7 * 4 = 32 bytes.
        if (inSize != 32)
            return 0;
        number = qvVideoWord(in);
        for (uint32_t i = 0; i < 7; ++i)
            v[i] = int32_t(qvVideoWord(in + 4 + 4 * i));
        // Field order of the request: rate, rotation, format, conversion
        // mode, width, height, image rotation (the memory's order).
        break;
    }
    default:
        return 0;
    }
    return m_capture.OptionsChanged(m_state, number, v);
}

// Code 6: the device number the default camera opens; reopens it when it
// changes, refused while another camera holds that device.
int CQVExtVideo::CtrlDefaultDevice(const uint8_t* in, uint32_t inSize)
{
    if (!in || inSize != 4)
        return 0;
    const uint32_t no = qvVideoWord(in);
    QVVideoCameraEntry* def = m_state.cameras.ByNumber(QV_VIDEO_DEFAULT_CAMERA);
    for (uint32_t i = 0; i < CQVVideoCameras::kCameras; ++i) {
        const QVVideoCameraEntry& c = m_state.cameras.At(i);
        // Another camera blocks the number either by being that number itself or by having a
        // device open under it.
        if (c.state && &c != def && (c.number == no || (c.device && c.numberInUse == no)))
            return 0;
    }
    // Succeeds with nothing changed when there is no default camera, the number is already set, or
    // its open device already has that number.
    if (!def || def->openNumber == no || (def->device && def->numberInUse == no))
        return 1;
    def->openNumber = no;
    // Cleared before the reopen, so that no mode state recorded with the former device is carried
    // over to the new one.
    for (uint32_t& s : def->modeState)
        s = 0;
    return m_capture.Reopen(m_state, def);
}

// Codes 11-13, 15, 16, 19 and 21: module-wide settings (defaults, coding
// values per mode and codec, switches).
int CQVExtVideo::CtrlSettings(uint32_t code, const uint8_t* in, uint32_t inSize)
{
    uint32_t values[4];
    if (code == QV_VIDEO_CTL_DEFAULTS) {
        if (!in || inSize != sizeof(QVVideoDefaults))
            return 0;
        std::memcpy(values, in, sizeof(values));
        m_coding.SetDefaults(values);
        return 1;
    }
    if (code == QV_VIDEO_CTL_CODING) {
        if (!in || inSize != sizeof(QVVideoCoding))
            return 0;
        // The request is two key words followed by four values, so the values start at byte 8.
        std::memcpy(values, in + 8, sizeof(values));
        return m_coding.SetEntry(qvVideoWord(in), qvVideoWord(in + 4), values);
    }
    // The remaining codes share one form, a single word.
    if (!in || inSize != 4)
        return 0;
    const uint32_t word = qvVideoWord(in);
    switch (code) {
    case QV_VIDEO_CTL_CODEC_OPTION:
        m_coding.AddOption(word);
        break;
    case QV_VIDEO_CTL_FIT:
        m_display.SetFit(word);
        break;
    case QV_VIDEO_CTL_EXT_CAMERA:
        m_state.extCamera = word;
        break;
    case QV_VIDEO_CTL_DEVICE_DRAW:
        m_state.devDraw = word;
        break;
    default: // QV_VIDEO_CTL_DEVICE_CODED
        m_state.devDrawCoded = word;
        break;
    }
    return 1;
}

// Code 14: enables or disables the default camera; the capture thread opens
// or closes its device when a capture uses it.
int CQVExtVideo::CtrlCameraEnable(const uint8_t* in, uint32_t inSize)
{
    if (!in || inSize != 4)
        return 0;
    const uint32_t enable = qvVideoWord(in) ? 1 : 0;
    qvDebugOut("CQVExtVideo::OnCtrl, camera enable: uEnable=%u", qvVideoWord(in));
    QVVideoCameraEntry* def = m_state.cameras.ByNumber(QV_VIDEO_DEFAULT_CAMERA);
    if (!def)
        return 1;
    const uint32_t id = m_state.cameras.IdOf(def);
    const uint32_t was = def->enabled;
    def->enabled = enable;
    // The new state is stored even when no capture uses the camera; only the work on the device is
    // left out.
    if (!m_state.instances.CaptureUses(id, -1, -1))
        return 1;
    // Posts only on a real change that the device does not reflect yet, so repeating the same
    // request does nothing. The answer is whether the message could be posted.
    if (enable && !was && !def->device)
        return m_in.PostMessage(QV_VIDEO_MSG_CAM_INIT, id, 0, 0);
    if (!enable && was && def->device)
        return m_in.PostMessage(QV_VIDEO_MSG_CAM_CLOSE, id, def->device, 0);
    return 1;
}

// Codes 17, 18, 20, 23 and 24: a key frame request, the size of a mode, the
// audio link and the queries of a camera's rotation and a mode's size.
int CQVExtVideo::CtrlMisc(QVVideoInstance* inst, uint32_t code, const uint8_t* in, uint32_t inSize,
                          void* out, uint32_t* outSize)
{
    switch (code) {
    case QV_VIDEO_CTL_KEY_FRAME: {
        if (!inst || !(inst->direct & QV_VIDEO_DIRECT_SEND))
            return 0;
        QVVideoStream* s = m_state.streams.StreamOf(m_state.StreamIdOf(inst));
        if (!s)
            return 0;
        m_capture.KeyRequest(m_state, s);
        return 1;
    }
    case QV_VIDEO_CTL_MODE_SIZE_SET: {
        if (!in || inSize != 12 || qvVideoWord(in) >= kModes || !qvVideoWord(in + 4) ||
            !qvVideoWord(in + 8))
            return 0;
        // Decoders are created with the mode's size, so a mode that an instance uses must not
        // change under it.
        if (m_state.instances.ModeUsed(qvVideoWord(in)))
            return 0;
        return m_sys->VideoSizeSet(qvVideoWord(in), qvVideoWord(in + 4), qvVideoWord(in + 8));
    }
    case QV_VIDEO_CTL_AUDIO_CTRL: {
        if (!in || inSize != 4)
            return 0;
        uint32_t value = qvVideoWord(in);
        return m_sys->AudioCtrl(1, &value, 4, m_state.extCamera);
    }
    case QV_VIDEO_CTL_IMG_ROTATE: {
        if (!in || inSize != 4 || !out || !outSize || *outSize != 4)
            return 0;
        QVVideoCameraEntry* cam = m_state.cameras.ByNumber(qvVideoWord(in));
        if (!cam)
            return 0;
        std::memcpy(out, &cam->imgRotate, 4);
        return 1;
    }
    case QV_VIDEO_CTL_MODE_SIZE: {
        // Here the output may be larger than needed: width and height fill its first 8 bytes. The
        // rotation query above insists on exactly 4.
        if (!in || inSize != 4 || !out || !outSize || *outSize < 8 || qvVideoWord(in) >= kModes)
            return 0;
        const uint32_t wh[2] = {m_sys->VideoSizeWidth(qvVideoWord(in)),
                                m_sys->VideoSizeHeight(qvVideoWord(in))};
        std::memcpy(out, wh, 8);
        return 1;
    }
    case QV_VIDEO_CTL_CODEC_USABLE:
        return in && inSize == 4 && m_coding.Usable(qvVideoWord(in));
    default:
        return 0;
    }
}

int CQVExtVideo::OnCtrl(void* instance, uint32_t code, void* inPtr, uint32_t inSize, void* out,
                        uint32_t* outSize)
{
    const uint8_t* in = static_cast<const uint8_t*>(inPtr);
    QVVideoInstance* inst = static_cast<QVVideoInstance*>(instance);
    // Held for the whole call; the handlers rely on it and do not lock themselves. A null instance
    // is allowed, since many codes concern the module or a camera.
    CQVAutoLock guard(m_state.lock);
    if (inst && !m_state.instances.Contains(inst))
        return 0;
    switch (code) {
    case QV_VIDEO_CTL_SNAPSHOT:
    case QV_VIDEO_CTL_RECORD:
    case QV_VIDEO_CTL_SNAPSHOT_GET:
    case QV_VIDEO_CTL_RECORDED:
        return m_recorder.Ctrl(m_state, inst, code, in, inSize, out, outSize);
    case QV_VIDEO_CTL_FORCE:
        if (!inst || !in || inSize != 4)
            return 0;
        inst->force = qvVideoWord(in);
        return 1;
    case QV_VIDEO_CTL_CAMERA_NO:
        return CtrlDefaultDevice(in, inSize);
    case QV_VIDEO_CTL_FORMAT:
    case QV_VIDEO_CTL_ROTATION:
    case QV_VIDEO_CTL_CONVERT:
    case QV_VIDEO_CTL_RATE:
    case QV_VIDEO_CTL_CAMERA:
        // CtrlCamera reads the input without testing it for null, so that is done here.
        if (!in)
            return 0;
        return CtrlCamera(code, in, inSize);
    case QV_VIDEO_CTL_DEFAULTS:
    case QV_VIDEO_CTL_CODING:
    case QV_VIDEO_CTL_EXT_CAMERA:
    case QV_VIDEO_CTL_FIT:
    case QV_VIDEO_CTL_DEVICE_DRAW:
    case QV_VIDEO_CTL_DEVICE_CODED:
    case QV_VIDEO_CTL_CODEC_OPTION:
        return CtrlSettings(code, in, inSize);
    case QV_VIDEO_CTL_CAMERA_ENABLE:
        return CtrlCameraEnable(in, inSize);
    case QV_VIDEO_CTL_KEY_FRAME:
    case QV_VIDEO_CTL_MODE_SIZE_SET:
    case QV_VIDEO_CTL_AUDIO_CTRL:
    case QV_VIDEO_CTL_IMG_ROTATE:
    case QV_VIDEO_CTL_MODE_SIZE:
    case QV_VIDEO_CTL_CODEC_USABLE:
        return CtrlMisc(inst, code, in, inSize, out, outSize);
    default:
        return 0;
    }
}
