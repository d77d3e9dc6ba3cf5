/*
 * Runs the audio module's life cycle, hands out its instances and moves device events to one
 * worker thread. Device callbacks and the timer turn an event into a message, a code with three
 * words; OnThreadProc takes the messages in turn and Dispatch passes each to the capture, play-out
 * or slot part under m_lock. Captured and played buffers cross threads as tags, so a callback
 * whose post fails has to dispose of its buffer itself. OnInitialize must have succeeded before
 * OnOpen gives out an instance. OnRead and OnWrite run on their caller's thread and share m_lock
 * with the worker. OnClean stops the worker first, then closes the instances that are left.
 */
#include "CQVExtAudio.h"

#include <cstring>
#include <new>

#include "CQVExtOption.h"
#include "CQVLog.h"
#include "qvDebug.h"
#include "qvExtAudioBuf.h"
#include "qvSys.h"

void CQVAudioEnv::FreeList(CQVList& list) const
{
    // The link lies inside the buffer, so it leaves the list before the buffer is freed.
    while (QVListLink* link = qvListPopFront(&list))
        sys->BufFree(qvAbOf(link), 0);
}

CQVExtAudio::CQVExtAudio()
    : m_in(*this),
      m_out(*this),
      m_thread(*this),
      m_timer(*this),
      m_slots(m_env, m_in, m_out),
      m_conversation(m_env),
      m_direct(m_env),
      m_recorder(m_env, m_instances, m_slots),
      m_capture(m_env, m_instances, m_slots, m_conversation, m_recorder),
      m_playout(m_env, m_slots, m_conversation, m_recorder, m_direct)
{
    // The parts were built with a reference to m_env, so what is filled in here reaches them too.
    // The index into codes is the Option.Code value: 0 PCM, 1 A-law, 2 AAC.
    m_env.worker = &m_thread;
    m_env.codes[0] = &m_pcm;
    m_env.codes[1] = &m_alaw;
    m_env.codes[2] = &m_aac;
}

CQVExtAudio::~CQVExtAudio() = default;

void CQVExtAudio::Release()
{
    // Cleaning comes first because the worker still uses the members. The destructor is private,
    // so an owner ends the module here and must not touch it afterwards.
    OnClean();
    delete this;
}

void CQVExtAudio::Link(IQVExt* other, uint32_t otherNumber)
{
    // A null module is ignored, so a link once made is not cleared by linking null.
    if (otherNumber == QV_EXT_Avi && other)
        m_env.avi = other;
}

int CQVExtAudio::OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t)
{
    // A second call while running changes nothing: the first system object and sink stay in force.
    if (m_running)
        return 1;
    m_env.sys = sys ? sys : qvSysGet();
    m_env.sink = sink;
    // A process without a system object (a host's tests) runs the module
    // without devices: instances with device sides are refused.
    if (!m_env.sys)
        qvLog(1, "CQVExtAudio::OnInitialize, no system object: no audio devices");
    if (!qvExtAudioCodecLoad()) {
        qvLog(0, "ExtAudio: Load audio codec lib failed !");
        OnClean();
        return 0;
    }
    m_codecLoaded = true;
    // Set before Start, since the new thread's loop tests it at once and would end if it still
    // read false.
    m_threadRun = true;
    if (!m_thread.Start(1, 0)) {
        m_threadRun = false;
        // m_running is still false, so OnClean takes its short way: it frees the codecs and waits
        // for no thread.
        OnClean();
        return 0;
    }
    bool slots = false;
    {
        CQVAutoLock guard(m_lock);
        // Both default slots or neither: when the speaker's fails, the microphone's is given back,
        // by force because slot 0 is otherwise kept.
        uint32_t mic = m_slots.WaveInMicAlloc(QV_AUDIO_DEFAULT_DEVICE);
        uint32_t spk = mic ? m_slots.WaveOutSpeakerAlloc(QV_AUDIO_DEFAULT_DEVICE) : 0;
        if (!spk && mic)
            m_slots.WaveInMicFree(mic, true);
        slots = spk != 0;
        if (slots) {
            uint32_t full = 100;
            const uint32_t kind = m_slots.settings.inKind;
            if (m_env.sys)
                m_env.sys->AudioCtrl(2, &full, kind, kind);
            m_slots.settings.aecOn = 1;
            m_slots.settings.aecMobile = 0;
        }
    }
    // OnClean waits for the worker, which takes m_lock for each message:
    // it runs with the lock released.
    if (!slots) {
        m_running = true; // so that OnClean stops the worker
        OnClean();
        return 0;
    }
    m_running = true;
    return 1;
}

void CQVExtAudio::OnClean()
{
    if (!m_running) {
        if (m_codecLoaded) {
            qvExtAudioCodecFree();
            m_codecLoaded = false;
        }
        return;
    }
    qvLog(1, "CQVExtAudio::OnClean 0");
    // The order matters: with m_running false OnOpen refuses new instances, with m_threadRun false
    // the worker's loop ends after the message in hand, and the end code wakes a worker that is
    // waiting for one. Wait comes before m_lock is taken, as Dispatch needs that lock to finish.
    m_running = false;
    m_threadRun = false;
    m_thread.PostMessage(CQVThread::kEndCode, 0, 0, 0);
    m_thread.Wait();
    CQVAutoLock guard(m_lock);
    // OnClose takes m_lock again on this thread, so the lock has to be re-entrant. It also removes
    // the instance from the list, which is what ends this loop.
    while (Instance* in = m_instances.First())
        OnClose(in, 0);
    m_conversation.StopAll();
    // The direct path knows a speaker by its identifier, which goes stale once CloseAll frees the
    // slot, so it is dropped before that.
    for (uint32_t i = 0; i < kSlots; ++i)
        if (m_slots.SpeakerAt(i).used)
            m_direct.Drop(m_slots.SpeakerId(i));
    m_slots.CloseAll();
    if (m_codecLoaded) {
        qvExtAudioCodecFree();
        m_codecLoaded = false;
    }
    m_direct.DropAll();
    qvLog(1, "Extend audio clean");
}

// ---- instances ---------------------------------------------------------

int CQVExtAudio::OnOpen(void** instance, const char*, const char* option, uint32_t,
                        uint32_t instHandle, IQVExtProc*)
{
    if (!instance || !m_running)
        return 0;
    // These defaults stand when the option text does not parse: an instance without device sides
    // or a code, which still opens.
    uint32_t direct = 0, flag = 0, code = Instance::kNoCode, mode = 0;
    uint32_t micNo = QV_AUDIO_DEFAULT_DEVICE, speakerNo = QV_AUDIO_DEFAULT_DEVICE;
    {
        CQVExtOption opt;
        if (opt.Parse(option)) {
            direct = static_cast<uint32_t>(opt.Int("Option.Direct", 0));
            flag = static_cast<uint32_t>(opt.Int("Option.Flag", 0));
            code = static_cast<uint32_t>(opt.Int("Option.Code", Instance::kNoCode));
            mode = static_cast<uint32_t>(opt.Int("Option.Mode", 0));
            micNo = static_cast<uint32_t>(opt.Int("Option.MicNo", QV_AUDIO_DEFAULT_DEVICE));
            speakerNo = static_cast<uint32_t>(opt.Int("Option.SpeakerNo", QV_AUDIO_DEFAULT_DEVICE));
        }
    }
    // The code later indexes m_env.codes, so an instance with device sides needs a real one. A
    // negative option is refused as well: -1 becomes 4294967295, which is not below kNoCode.
    if (direct && (code >= Instance::kNoCode || !m_env.sys))
        return 0;
    CQVAutoLock guard(m_lock);
    auto* in = new (std::nothrow) Instance();
    if (!in)
        return 0;
    in->hExt = instHandle;
    in->direct = direct;
    in->flag = flag;
    in->code = code;
    in->mode = mode;
    in->detect.FrameSetting(0, 90);
    in->path = m_directPlay ? Instance::kPathDirect : Instance::kPathQueue;
    // A failed OpenSides has dropped the references it took, so deleting the instance is enough.
    if (!OpenSides(in, in->UsesMic(), in->Plays(), micNo, speakerNo)) {
        delete in;
        return 0;
    }
    m_instances.Add(in);
    *instance = in;
    return 1;
}

bool CQVExtAudio::OpenSides(Instance* in, bool capture, bool playback, uint32_t micNo,
                            uint32_t speakerNo)
{
    uint32_t micId = 0, spkId = 0;
    bool ok = true;
    if (capture) {
        m_slots.FreeUnusedMics();
        micId = m_slots.WaveInMicAlloc(micNo);
        ok = micId && m_slots.WaveInInit(micId);
        // A slot whose device did not open counts as not held: with the identifier at 0 the
        // failure path below drops no reference for it. The slot itself is left to a later
        // FreeUnusedMics.
        if (!ok)
            micId = 0;
    }
    if (ok && playback) {
        m_slots.FreeUnusedSpeakers();
        spkId = m_slots.WaveOutSpeakerAlloc(speakerNo);
        ok = spkId && m_slots.WaveOutInit(spkId);
        if (!ok)
            spkId = 0;
    }
    if (!ok) {
        if (micId)
            m_slots.WaveInClean(micId);
        return false;
    }
    // The encoder is taken once both sides are open, so the failure path above has none to give
    // back. From here on nothing fails the open: without a decoder, or with the pairing refused,
    // the instance still opens.
    if (capture)
        m_slots.CodeInInit(micId, in->code, in->hExt);
    if (playback && !m_env.codes[in->code]->Open(&in->decoder, 0, 16, 1))
        in->decoder = nullptr;
    if (playback && !m_slots.WaveOutSetAecMicNo(spkId, micNo))
        qvLog(1, "CQVExtAudio::OnOpen, pair speaker %u with microphone %u refused", spkId, micNo);
    in->micId = micId;
    in->spkId = spkId;
    return true;
}

void CQVExtAudio::OnClose(void* instance, uint32_t)
{
    if (!instance)
        return;
    CQVAutoLock guard(m_lock);
    auto* in = static_cast<Instance*>(instance);
    if (in->recHandle)
        m_recorder.Start(in, 0, 0, 0, 0, "");
    m_instances.Remove(in);
    const bool queue = in->Plays() && in->HasCode();
    // What the play-out queue lost, passed late and dropped, for the logs of
    // real engines (a viewer out of step with its sender shows here).
    if (queue)
        qvDebugOut("CQVExtAudio::OnClose, play-out lost=%u, late=%u, dropped=%u, cacheLimit=%u",
                   in->lostTotal, in->lateTotal, in->droppedTotal, in->cacheLimit);
    m_playout.QueStaFree(in, true);
    if (in->UsesMic())
        m_slots.CodeInClean(in->micId, in->code);
    // HasCode is part of this condition, which keeps the index into codes in range. The decoder
    // goes back to the codec that opened it and may be null if that open failed.
    if (queue) {
        if (in->decoder)
            m_env.codes[in->code]->Close(in->decoder);
        in->decoder = nullptr;
    }
    m_slots.WaveInClean(in->micId);
    m_slots.WaveOutClean(in->spkId);
    if (in->spkId)
        m_direct.Drop(in->spkId);
    delete in;
    qvLog(1, "CQVExtAudio::OnClose. end");
}

int CQVExtAudio::OnRead(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset)
{
    // The size must match the frame record exactly, while the record's own data area may be larger
    // than one frame but not smaller. OnWrite has the opposite limit: 1 to QV_AUDIO_FRAME_BYTES
    // bytes.
    if (!instance || !data || !size || *size != sizeof(QVExtAudioFrame))
        return 0;
    auto* rec = static_cast<QVExtAudioFrame*>(data);
    if (rec->size < QV_AUDIO_FRAME_BYTES || !rec->data)
        return 0;
    CQVAutoLock guard(m_lock);
    return m_capture.Read(*static_cast<const Instance*>(instance), rec, offset);
}

int CQVExtAudio::OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset)
{
    if (!instance || !data || !size || *size != sizeof(QVExtAudioFrame))
        return 0;
    CQVAutoLock guard(m_lock);
    auto* in = static_cast<Instance*>(instance);
    auto* rec = static_cast<const QVExtAudioFrame*>(data);
    if (rec->codec != in->code || rec->flag == 0 || rec->size == 0 ||
        rec->size > QV_AUDIO_FRAME_BYTES || !rec->data)
        return 0;
    m_playout.BufOutPut(in, flag, rec, offset);
    // The answer is the same whatever BufOutPut did with the frame, so it does not tell whether
    // the frame will be played.
    return 3;
}

// ---- worker ------------------------------------------------------------

void CQVSysExtAudioIn::OnRecord(uint32_t device, QVSysBuf* buf, uint32_t delayMs, uintptr_t param)
{
    m_module.OnRecord(device, buf, delayMs, param);
}

void CQVSysExtAudioOut::OnPlayed(uint32_t device, QVSysBuf* buf, uintptr_t param)
{
    m_module.OnPlayed(device, buf, param);
}

void CQVExtAudioTimer::OnTimer(uint32_t handle, uintptr_t param)
{
    m_module.OnTimer(handle, param);
}

void CQVExtAudioThread::Proc()
{
    m_module.OnThreadProc();
}

// Runs on the device's side without m_lock: it stamps the buffer and posts its tag. Already coded
// frames (codes 1 and 2) go as Coded with the code as second word; PCM goes as RecordDone with the
// delay there. Once posted, the buffer is the worker's.
void CQVExtAudio::OnRecord(uint32_t device, QVSysBuf* buf, uint32_t delayMs, uintptr_t micId)
{
    if (!buf)
        return;
    IQVSys* sys = m_env.sys;
    uint32_t code = qvAbCode(buf);
    if (code == 1 || code == 2) {
        qvAbTime(buf) = m_env.Now();
        uint32_t tag = sys->BufGetTag(buf);
        if (!tag || !m_thread.PostMessage(QV_AUDIO_MSG_Coded, tag, code, micId))
            sys->BufFreeTag(tag, 0);
        return;
    }
    if (code > 2)
        return;
    uint32_t tag = sys->BufGetTag(buf);
    if (!tag)
        return;
    // Stamped before the post, so time spent waiting in the worker's queue does not shift the
    // frame's time.
    qvAbTime(buf) = m_env.Now();
    if (!m_thread.PostMessage(QV_AUDIO_MSG_RecordDone, tag, delayMs, micId)) {
        // Take the buffer off the device before it goes back to the pool.
        sys->AudioInputDelBuf(device, buf);
        sys->BufFree(buf, 0);
    }
}

void CQVExtAudio::OnPlayed(uint32_t device, QVSysBuf* buf, uintptr_t spkId)
{
    uint32_t tag = buf ? m_env.sys->BufGetTag(buf) : 0;
    if (!tag) {
        qvLog(1, "CQVExtAudio::OnPlayed, get buffer id failed.");
        return;
    }
    // The buffer's return is timed here, on the device's thread: the
    // worker may take the message late on a loaded machine, and its delay
    // is no time the buffer spent at the device.
    if (!m_thread.PostMessage(QV_AUDIO_MSG_PlayDone, tag, m_env.Now(), spkId)) {
        qvLog(1, "CQVExtAudio::OnPlayed, Post message failed.");
        m_env.sys->AudioOutputDelBuf(device, buf);
        m_env.sys->BufFree(buf, 0);
    }
}

void CQVExtAudio::OnTimer(uint32_t handle, uintptr_t param)
{
    // A tick that cannot be posted is simply lost; it holds no buffer, and the next follows 10 ms
    // later.
    m_thread.PostMessage(QV_AUDIO_MSG_Tick, handle, param, 0);
}

void CQVExtAudio::OnThreadProc()
{
    // Added and deleted on the worker itself, so the timer is gone by the time OnClean's Wait
    // returns.
    m_timerHandle = qvTimerAdd(10, &m_timer, 0);
    uint32_t code = 0;
    uintptr_t w1 = 0, w2 = 0, w3 = 0;
    // Without the timer service the worker still serves frames (no tick
    // events): a missing timer must not silence every microphone.
    while (m_threadRun && m_thread.GetMessage(&code, &w1, &w2, &w3)) {
        // Marks the message in hand, which has left the queue, so that WorkerQueued still counts
        // it.
        m_busy.store(1);
        Dispatch(code, w1, w2, w3);
        m_busy.store(0);
    }
    qvLog(1, "CQVExtAudio::OnThreadProc, delete timer and exist");
    if (m_timerHandle)
        qvTimerDelete(m_timerHandle);
    m_timerHandle = 0;
}

void CQVExtAudio::Dispatch(uint32_t code, uintptr_t w1, uintptr_t w2, uintptr_t w3)
{
    const auto word1 = static_cast<uint32_t>(w1);
    const auto word2 = static_cast<uint32_t>(w2);
    // The slot may have been freed while the message waited. Slot 2 with cookie 5 is 0x20005; once
    // that slot is freed the identifier is stale and no longer names it.
    const auto id = static_cast<uint32_t>(w3); // the slot's identifier
    CQVAutoLock guard(m_lock);
    switch (code) {
    case QV_AUDIO_MSG_RecordDone:
        m_capture.BufInFinish(id, word1, word2);
        // Each finished buffer is replaced by a new one, which keeps the device's queue from
        // running dry.
        m_slots.BufInRecordAddBuf(id);
        ++m_recordsDone;
        break;
    case QV_AUDIO_MSG_PlayDone:
        // The words were posted as tag, return time, speaker; PlayDone takes the speaker second
        // and the time last.
        m_playout.PlayDone(word1, id, word2);
        break;
    case QV_AUDIO_MSG_Tick:
        m_instances.ForEach([this](Instance& in) {
            if (in.flag & QV_AUDIO_FLAG_TICK)
                m_env.Post(in.hExt, QV_EXT_EV_Service, 0);
        });
        break;
    case QV_AUDIO_MSG_Fill:
        // Stops when BufOutMix returns 0 and after eight rounds at the latest, so one message
        // cannot hold m_lock without end.
        for (uint32_t n = 0; n < 8 && m_playout.BufOutMix(id); ++n) { }
        break;
    case QV_AUDIO_MSG_Coded:
        m_capture.BufInCoded(id, word1, word2);
        break;
    case QV_AUDIO_MSG_Direct:
        m_playout.DirectSend(id);
        break;
    default:
        break;
    }
}
