#include "CQVExtAudio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "CQVExtOption.h"
#include "CQVLog.h"
#include "IQVExtProc.h"
#include "QVExtAviCtl.h"
#include "qvDebug.h"
#include "qvExtAudioBuf.h"
#include "qvHandle.h"
#include "qvOsTime.h"
#include "qvSys.h"

namespace {

// The recording requests keep their 32-bit layouts.
constexpr uint32_t kRecordReq = 272;
constexpr uint32_t kConversationReq = 276;
static_assert(kRecordReq == 4 * 4 + 256 && kConversationReq == 5 * 4 + 256, "pointer-free");

template <class T>
T* InstanceOf(QVListLink* link)
{
    return reinterpret_cast<T*>(link);
}

} // namespace

CQVExtAudio::CQVExtAudio() : m_in(*this), m_out(*this), m_thread(*this), m_timer(*this)
{
    m_codes[0] = &m_pcm;
    m_codes[1] = &m_alaw;
    m_codes[2] = &m_aac;
}

CQVExtAudio::~CQVExtAudio() = default;

void CQVExtAudio::Release()
{
    OnClean();
    delete this;
}

void CQVExtAudio::Link(IQVExt* other, uint32_t otherNumber)
{
    if (otherNumber == QV_EXT_Avi && other)
        m_avi = other;
}

uint32_t CQVExtAudio::Now() const
{
    return m_clock ? m_clock() : qvOsTickMs();
}

void CQVExtAudio::Post(const Instance* in, uint32_t type, uint32_t param)
{
    if (m_sink)
        m_sink->OnExtEvent(in->hExt, 0, type, param);
}

int CQVExtAudio::OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t)
{
    if (m_running)
        return 1;
    m_sys = sys ? sys : qvSysGet();
    m_sink = sink;
    // A process without a system object (a host's tests) runs the module
    // without devices: instances with device sides are refused.
    if (!m_sys)
        qvLog(1, "CQVExtAudio::OnInitialize, no system object: no audio devices");
    if (!qvExtAudioCodecLoad()) {
        qvLog(0, "ExtAudio: Load audio codec lib failed !");
        OnClean();
        return 0;
    }
    m_codecLoaded = true;
    m_threadRun = true;
    if (!m_thread.Start(1, 0)) {
        m_threadRun = false;
        OnClean();
        return 0;
    }
    bool slots = false;
    {
        CQVAutoLock guard(m_lock);
        uint32_t mic = WaveInMicAlloc(kDefaultNo);
        uint32_t spk = mic ? WaveOutSpeakerAlloc(kDefaultNo) : 0;
        if (!spk && mic)
            WaveInMicFree(mic, true);
        slots = spk != 0;
        if (slots) {
            uint32_t full = 100;
            if (m_sys)
                m_sys->AudioCtrl(2, &full, m_inKind, m_inKind);
            m_aecOn = 1;
            m_aecMobile = 0;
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
    m_running = false;
    m_threadRun = false;
    m_thread.PostMessage(CQVThread::kEndCode, 0, 0, 0);
    m_thread.Wait();
    CQVAutoLock guard(m_lock);
    while (QVListLink* link = m_instances.head)
        OnClose(InstanceOf<Instance>(link), 0);
    {
        CQVAutoLock conv(m_convLock);
        for (ConvSlot& slot : m_conv)
            ConvFree(slot);
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (!m_speakers[i].used)
            continue;
        m_speakers[i].ref = 1;
        WaveOutClean(SpeakerId(i));
        DirectDrop(SpeakerId(i));
        WaveOutSpeakerFree(SpeakerId(i), true);
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (!m_mics[i].used)
            continue;
        if (m_mics[i].ref)
            m_mics[i].ref = 1;
        WaveInClean(MicId(i));
        WaveInMicFree(MicId(i), true);
    }
    if (m_codecLoaded) {
        qvExtAudioCodecFree();
        m_codecLoaded = false;
    }
    {
        CQVAutoLock direct(m_directLock);
        FreeList(m_direct);
        m_directCount = 0;
    }
    qvLog(1, "Extend audio clean");
}

void CQVExtAudio::FreeList(CQVList& list)
{
    while (QVListLink* link = qvListPopFront(&list))
        m_sys->BufFree(qvAbOf(link), 0);
}

// ---- slots -------------------------------------------------------------

CQVExtAudio::Mic* CQVExtAudio::MicOf(uint32_t id)
{
    uint32_t index = id >> 16;
    if (!id || index >= kSlots || !m_mics[index].used || m_mics[index].cookie != (id & 0xFFFF))
        return nullptr;
    return &m_mics[index];
}

CQVExtAudio::Speaker* CQVExtAudio::SpeakerOf(uint32_t id)
{
    uint32_t index = id >> 16;
    if (!id || index >= kSlots || !m_speakers[index].used ||
        m_speakers[index].cookie != (id & 0xFFFF))
        return nullptr;
    return &m_speakers[index];
}

uint32_t CQVExtAudio::WaveInMicAlloc(uint32_t number)
{
    uint32_t index = kSlots;
    if (number >= kDefaultNo) {
        if (m_mics[0].used) {
            uint32_t id = MicId(0);
            qvLog(1, "CQVExtAudio::WaveInMicAlloc: uMicID=%u, uMicNo=%u", id, number);
            return id;
        }
        index = 0;
    } else {
        for (uint32_t i = 0; i < kSlots; ++i) {
            Mic& m = m_mics[i];
            if (m.used && (m.micNo == number || (m.device && m.openedNo == number))) {
                uint32_t id = MicId(i);
                qvLog(1, "CQVExtAudio::WaveInMicAlloc: uMicID=%u, uMicNo=%u", id, number);
                return id;
            }
        }
        for (uint32_t i = 0; i < kSlots && index == kSlots; ++i)
            if (!m_mics[i].used)
                index = i;
    }
    if (index == kSlots) {
        qvLog(1, "CQVExtAudio::WaveInMicAlloc: uMicID=%u, uMicNo=%u", 0u, number);
        return 0;
    }
    Mic& m = m_mics[index];
    m.cookie = qvRand16(m.cookie);
    m.micNo = number;
    m.openedNo = kDefaultNo;
    m.device = 0;
    m.ref = 0;
    m.queued = 0;
    m.volume = 100;
    m.option = 0;
    m.seq = 0;
    for (Cache& c : m.cache) {
        CacheEmpty(c);
        c.encRef = 0;
        c.silentRun = 0;
        c.encoder = nullptr;
        c.recordForward = 0;
    }
    m.detect.FrameSetting(0, 90);
    m.used = 1;
    uint32_t id = MicId(index);
    qvLog(1, "CQVExtAudio::WaveInMicAlloc: uMicID=%u, uMicNo=%u", id, number);
    return id;
}

uint32_t CQVExtAudio::WaveOutSpeakerAlloc(uint32_t number)
{
    uint32_t index = kSlots;
    if (number >= kDefaultNo) {
        if (m_speakers[0].used) {
            uint32_t id = SpeakerId(0);
            qvLog(1, "CQVExtAudio::WaveOutSpeakerAlloc: uSpkID=%u, uSpeakerNo=%u", id, number);
            return id;
        }
        index = 0;
    } else {
        for (uint32_t i = 0; i < kSlots; ++i) {
            Speaker& s = m_speakers[i];
            if (s.used && (s.speakerNo == number || (s.device && s.openedNo == number))) {
                uint32_t id = SpeakerId(i);
                qvLog(1, "CQVExtAudio::WaveOutSpeakerAlloc: uSpkID=%u, uSpeakerNo=%u", id, number);
                return id;
            }
        }
        for (uint32_t i = 0; i < kSlots && index == kSlots; ++i)
            if (!m_speakers[i].used)
                index = i;
    }
    if (index == kSlots) {
        qvLog(1, "CQVExtAudio::WaveOutSpeakerAlloc: uSpkID=%u, uSpeakerNo=%u", 0u, number);
        return 0;
    }
    Speaker& s = m_speakers[index];
    s.cookie = qvRand16(s.cookie);
    s.speakerNo = number;
    s.openedNo = kDefaultNo;
    s.device = 0;
    s.ref = 0;
    s.queued = 0;
    s.playList = CQVList();
    s.used = 1;
    uint32_t id = SpeakerId(index);
    qvLog(1, "CQVExtAudio::WaveOutSpeakerAlloc: uSpkID=%u, uSpeakerNo=%u", id, number);
    return id;
}

void CQVExtAudio::CacheEmpty(Cache& cache)
{
    CQVAutoLock guard(cache.lock);
    FreeList(cache.frames);
    cache.count = 0;
}

void CQVExtAudio::WaveInMicFree(uint32_t id, bool force)
{
    Mic* m = MicOf(id);
    if (!m)
        return;
    for (Cache& c : m->cache) {
        CacheEmpty(c);
        c.encRef = 0;
    }
    if (force || (id >> 16) != 0) {
        m->cookie = qvRand16(m->cookie);
        m->used = 0;
        qvLog(1, "CQVExtAudio::WaveInMicFree: uMicID=%u", id);
    }
}

void CQVExtAudio::WaveOutSpeakerFree(uint32_t id, bool force)
{
    Speaker* s = SpeakerOf(id);
    if (!s)
        return;
    if (force || (id >> 16) != 0) {
        s->cookie = qvRand16(s->cookie);
        s->used = 0;
        qvLog(1, "CQVExtAudio::WaveOutSpeakerFree: uSpkID=%u", id);
    }
}

CQVExtAudio::Mic* CQVExtAudio::FindMicByNumber(uint32_t number)
{
    if (number >= kDefaultNo)
        return m_mics[0].used ? &m_mics[0] : nullptr;
    for (Mic& m : m_mics)
        if (m.used && (m.micNo == number || (m.device && m.openedNo == number)))
            return &m;
    return nullptr;
}

int CQVExtAudio::WaveInInit(uint32_t id)
{
    Mic* m = MicOf(id);
    if (!m)
        return 0;
    if (m->ref) {
        ++m->ref;
        return 1;
    }
    m->seq = 0;
    if (m_aecOn) {
        CQVAutoLock slot(m->lock);
        if (!m->aec.Start(m_sys, m_aecMobile, m_mobile, m_routeMode, m_echoSupLevel,
                          m_noiseSupLevel, m_voiceDetLevel)) {
            qvDebugOut("CQVExtAudio::WaveInInit, Init aec failed");
            qvLog(1, "ExtAudio::WaveInInit, Init aec failed");
        }
    }
    uint32_t words[2] = {m->micNo, m->option};
    m->device = m_sys->AudioInputOpen(16, 11025, 1, kFrameBytes, &m_in, id, words, m_inKind);
    if (!m->device) {
        // A microphone that cannot be opened refuses the open; the slot
        // keeps no reference, so the next open tries the device again.
        qvLog(1, "CQVExtAudio::WaveInInit, Open audio dev failed");
        CQVAutoLock slot(m->lock);
        m->aec.Stop();
        return 0;
    }
    m->openedNo = words[0];
    for (uint32_t i = 0; i < kRecordBufs; ++i) {
        if (!BufInRecordAddBuf(id)) {
            qvLog(1, "CQVExtAudio::WaveInInit, BufInRecordAddBuf failed");
            m->ref = 1;
            WaveInClean(id);
            return 0;
        }
    }
    ++m->ref;
    return 1;
}

void CQVExtAudio::WaveInClean(uint32_t id)
{
    Mic* m = MicOf(id);
    if (!m)
        return;
    if (m->ref)
        --m->ref;
    if (m->ref)
        return;
    if (m->device)
        m_sys->AudioInputClose(m->device);
    m->queued = 0;
    m->device = 0;
    for (Cache& c : m->cache)
        CacheEmpty(c);
    CQVAutoLock slot(m->lock);
    m->aec.Stop();
}

int CQVExtAudio::BufInRecordAddBuf(uint32_t id)
{
    Mic* m = MicOf(id);
    if (!m || !m->device || m->queued >= kRecordBufs)
        return 0;
    QVSysBuf* buf = m_sys->BufAlloc(kFrameBytes);
    if (!buf)
        return 0;
    if (!m_sys->AudioInputAddBuf(m->device, buf)) {
        m_sys->BufFree(buf, 0);
        return 0;
    }
    ++m->queued;
    return 1;
}

int CQVExtAudio::WaveOutInit(uint32_t id)
{
    Speaker* s = SpeakerOf(id);
    if (!s)
        return 0;
    if (s->ref) {
        ++s->ref;
        return 1;
    }
    uint32_t words[2] = {s->speakerNo, 0};
    s->device = m_sys->AudioOutputOpen(16, 11025, 1, kFrameBytes, &m_out, id, words, m_outKind);
    if (!s->device) {
        qvLog(1, "CQVExtAudio::WaveOutInit, Open audio dev failed");
        return 0;
    }
    s->openedNo = words[0];
    s->continuous = words[1];
    m_thread.PostMessage(QV_AUDIO_MSG_Fill, 0, 0, id);
    ++s->ref;
    return 1;
}

void CQVExtAudio::WaveOutClean(uint32_t id)
{
    Speaker* s = SpeakerOf(id);
    if (!s)
        return;
    if (s->ref)
        --s->ref;
    if (s->ref)
        return;
    if (s->device)
        m_sys->AudioOutputClose(s->device);
    s->queued = 0;
    s->device = 0;
    s->continuous = 0;
    s->outDelay = 0;
}

int CQVExtAudio::WaveOutSetAecMicNo(uint32_t spkId, uint32_t micNo)
{
    Speaker* s = SpeakerOf(spkId);
    if (!s)
        return 0;
    if (Mic* m = FindMicByNumber(micNo)) {
        for (Speaker& other : m_speakers) {
            if (other.pairedMic == m->micNo || other.pairedMic == m->openedNo) {
                if (&other != s) {
                    qvLog(1,
                          "CQVExtAudio::WaveOutSetAecMicNo, This MicNo has attach to another "
                          "speaker. uMicNo=%u",
                          micNo);
                    return 0;
                }
                break;
            }
        }
    }
    s->pairedMic = micNo;
    return 1;
}

void CQVExtAudio::CodeInInit(uint32_t micId, uint32_t code, uint32_t hExt)
{
    Mic* m = MicOf(micId);
    if (!m || code > 2)
        return;
    Cache& c = m->cache[code];
    {
        CQVAutoLock slot(m->lock);
        if (c.encRef) {
            ++c.encRef;
        } else if (m_codes[code]->Open(&c.encoder, 1, 16, 1)) {
            ++c.encRef;
        } else {
            qvLog(1, "CQVExtAudio::CodeInInit, init failed. uCode=%u", code);
        }
    }
    CQVAutoLock cache(c.lock);
    if (c.encRef && c.count && m_sink)
        m_sink->OnExtEvent(hExt, 0, QV_EXT_EV_Data, m->seq);
}

void CQVExtAudio::CodeInClean(uint32_t micId, uint32_t code)
{
    Mic* m = MicOf(micId);
    if (!m || code > 2)
        return;
    Cache& c = m->cache[code];
    bool last = false;
    {
        CQVAutoLock slot(m->lock);
        if (c.encRef && --c.encRef == 0) {
            m_codes[code]->Close(c.encoder);
            c.encoder = nullptr;
            last = true;
        }
    }
    // The frames stay while other instances of the code still read them.
    if (last)
        CacheEmpty(c);
}

// ---- instances ---------------------------------------------------------

int CQVExtAudio::OnOpen(void** instance, const char*, const char* option, uint32_t,
                        uint32_t instHandle, IQVExtProc*)
{
    if (!instance || !m_running)
        return 0;
    uint32_t direct = 0, flag = 0, code = kNoCode, mode = 0;
    uint32_t micNo = kDefaultNo, speakerNo = kDefaultNo;
    {
        CQVExtOption opt;
        if (opt.Parse(option)) {
            direct = static_cast<uint32_t>(opt.Int("Option.Direct", 0));
            flag = static_cast<uint32_t>(opt.Int("Option.Flag", 0));
            code = static_cast<uint32_t>(opt.Int("Option.Code", kNoCode));
            mode = static_cast<uint32_t>(opt.Int("Option.Mode", 0));
            micNo = static_cast<uint32_t>(opt.Int("Option.MicNo", kDefaultNo));
            speakerNo = static_cast<uint32_t>(opt.Int("Option.SpeakerNo", kDefaultNo));
        }
    }
    if (direct && (code >= kNoCode || !m_sys))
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
    in->path = m_directPlay ? 2 : 1;
    bool capture = direct & 0x11;
    bool playback = direct & 0x02;
    uint32_t micId = 0, spkId = 0;
    bool ok = true;
    if (capture) {
        for (uint32_t i = 0; i < kSlots; ++i)
            if (m_mics[i].used && !m_mics[i].ref)
                WaveInMicFree(MicId(i), false);
        micId = WaveInMicAlloc(micNo);
        ok = micId && WaveInInit(micId);
        if (!ok)
            micId = 0;
    }
    if (ok && playback) {
        for (uint32_t i = 0; i < kSlots; ++i)
            if (m_speakers[i].used && !m_speakers[i].ref)
                WaveOutSpeakerFree(SpeakerId(i), false);
        spkId = WaveOutSpeakerAlloc(speakerNo);
        ok = spkId && WaveOutInit(spkId);
        if (!ok)
            spkId = 0;
    }
    if (!ok) {
        if (micId)
            WaveInClean(micId);
        delete in;
        return 0;
    }
    if (capture)
        CodeInInit(micId, code, instHandle);
    if (playback && !m_codes[code]->Open(&in->decoder, 0, 16, 1))
        in->decoder = nullptr;
    if (playback && !WaveOutSetAecMicNo(spkId, micNo))
        qvLog(1, "CQVExtAudio::OnOpen, pair speaker %u with microphone %u refused", spkId, micNo);
    in->micId = micId;
    in->spkId = spkId;
    qvListAppend(&m_instances, &in->link);
    *instance = in;
    return 1;
}

void CQVExtAudio::OnClose(void* instance, uint32_t)
{
    if (!instance)
        return;
    CQVAutoLock guard(m_lock);
    auto* in = static_cast<Instance*>(instance);
    if (in->recHandle)
        RecordStart(in, 0, 0, 0, 0, "");
    qvListRemove(&m_instances, &in->link);
    // What the play-out queue lost, passed late and dropped, for the logs of
    // real engines (a viewer out of step with its sender shows here).
    if ((in->direct & 0x02) && in->code < kNoCode)
        qvDebugOut("CQVExtAudio::OnClose, play-out lost=%u, late=%u, dropped=%u, cacheLimit=%u",
                   in->lostTotal, in->lateTotal, in->droppedTotal, in->cacheLimit);
    QueStaFree(in, true);
    if (in->direct & 0x11)
        CodeInClean(in->micId, in->code);
    if ((in->direct & 0x02) && in->code < kNoCode) {
        if (in->decoder)
            m_codes[in->code]->Close(in->decoder);
        in->decoder = nullptr;
    }
    WaveInClean(in->micId);
    WaveOutClean(in->spkId);
    if (in->spkId)
        DirectDrop(in->spkId);
    delete in;
    qvLog(1, "CQVExtAudio::OnClose. end");
}

// ---- control codes -----------------------------------------------------

int CQVExtAudio::OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
                        uint32_t* outSize)
{
    CQVAutoLock guard(m_lock);
    return Ctrl(static_cast<Instance*>(instance), code, in, inSize, out, outSize);
}

// Codes 0, 1, 15 and 16: the requests that carry a file path (recording,
// its settings, the echo canceller's tone file, a conversation).
int CQVExtAudio::CtrlPath(Instance* inst, uint32_t code, void* in_, uint32_t inSize, void* out,
                          uint32_t* outSize)
{
    auto* in = static_cast<int32_t*>(in_);
    auto* o = static_cast<uint32_t*>(out);
    auto need = [&](uint32_t size) { return in && inSize == size; };
    auto needOut = [&](uint32_t size) { return o && outSize && *outSize == size; };
    switch (code) {
    case 0: {
        if (!need(kRecordReq) || !inst)
            return 0;
        char path[256];
        memcpy(path, reinterpret_cast<const char*>(in_) + 16, sizeof(path));
        path[255] = 0;
        const uint32_t r = RecordStart(inst, uint32_t(in[0]), uint32_t(in[3]), uint32_t(in[1]),
                                       uint32_t(in[2]), path);
        if (needOut(4))
            *o = r;
        return r == 0;
    }
    case 1: {
        if (!needOut(kRecordReq))
            return 0;
        memset(out, 0, kRecordReq);
        // The current recording, or the last one once it stopped: its
        // owner answers its request when the module reports the end.
        if (inst) {
            uint8_t* b = static_cast<uint8_t*>(out);
            memcpy(b + 4, &inst->recValue, 4);
            memcpy(b + 8, &inst->recResult, 4);
            memcpy(b + 16, inst->recPath, sizeof(inst->recPath));
            b[kRecordReq - 1] = 0;
        }
        return 1;
    }
    case 15: {
        if (!need(kRecordReq))
            return 0;
        char path[257];
        memcpy(path, reinterpret_cast<const char*>(in_) + 16, 256);
        path[256] = 0;
        qvLog(1, "CQVExtAudio::OnCtrl, AEC tone, path=%s", path);
        return CQVExtAudioAec::SetTonePath(path);
    }
    default: {
        if (!need(kConversationReq))
            return 0;
        char path[256];
        memcpy(path, reinterpret_cast<const char*>(in_) + 20, sizeof(path));
        path[255] = 0;
        const uint32_t r = Conversation(uint32_t(in[0]), uint32_t(in[1]), uint32_t(in[2]),
                                        uint32_t(in[3]), uint32_t(in[4]), path);
        if (needOut(4))
            *o = r;
        return r == 0;
    }
    }
}

// Codes 2, 3, 5-7, 11 and 18: an instance's microphone and speaker (volumes,
// device numbers, options, voice detection, flags).
int CQVExtAudio::CtrlDevice(Instance* inst, uint32_t code, const int32_t* in, uint32_t inSize,
                            uint32_t* o, uint32_t* outSize)
{
    auto need = [&](uint32_t size) { return in && inSize == size; };
    Mic* mic = inst ? MicOf(inst->micId) : nullptr;
    Mic* micOr0 = mic ? mic : (m_mics[0].used ? &m_mics[0] : nullptr);
    switch (code) {
    case 2:
        if (!need(8))
            return 0;
        if (static_cast<uint32_t>(in[0]) <= 100 && micOr0)
            micOr0->volume = static_cast<uint32_t>(in[0]);
        if (static_cast<uint32_t>(in[1]) <= 100 && inst)
            inst->volume = static_cast<uint32_t>(in[1]);
        return 1;
    case 3:
        if (!(o && outSize && *outSize == 8))
            return 0;
        o[0] = micOr0 ? micOr0->volume : 100;
        o[1] = inst ? inst->volume : 100;
        return 1;
    case 5:
        if (!need(4))
            return 0;
        if (inst && !inst->micId && m_mics[0].used)
            m_mics[0].micNo = static_cast<uint32_t>(in[0]);
        return 1;
    case 6:
        if (!need(4) || in[0] == 0)
            return 0;
        if (micOr0)
            micOr0->option = static_cast<uint32_t>(in[0]);
        return 1;
    case 7:
        if (!need(8))
            return 0;
        if (micOr0)
            micOr0->detect.FrameSetting(static_cast<uint32_t>(in[0]), static_cast<uint32_t>(in[1]));
        return 1;
    case 11:
        if (!need(4))
            return 0;
        if (inst && !inst->spkId && m_speakers[0].used)
            m_speakers[0].speakerNo = static_cast<uint32_t>(in[0]);
        return 1;
    default:
        if (!need(8) || !inst)
            return 0;
        if (in[1])
            inst->flag &= static_cast<uint32_t>(in[0]);
        else
            inst->flag |= static_cast<uint32_t>(in[0]);
        return 1;
    }
}

// Codes 8-10, 12-14 and 17: device kinds, the echo canceller's settings and
// direct play, module-wide.
int CQVExtAudio::CtrlAec(uint32_t code, int32_t* in, uint32_t inSize)
{
    auto need = [&](uint32_t size) { return in && inSize == size; };
    switch (code) {
    case 8:
    case 9:
        if (!need(4))
            return 0;
        (code == 8 ? m_inKind : m_outKind) = static_cast<uint32_t>(in[0]);
        return 1;
    case 10:
        if (!need(4))
            return 0;
        m_aecOn = in[0] != 0;
        if (m_sys)
            m_sys->AudioCtrl(0, in, m_inKind, m_inKind);
        return 1;
    case 12:
        if (!need(4))
            return 0;
        m_aecMobile = static_cast<uint32_t>(in[0]);
        if (m_sys)
            m_sys->AudioCtrl(3, in, m_inKind, m_inKind);
        return 1;
    case 13: {
        if (!need(20))
            return 0;
        int* dst[5] = {&m_mobile, &m_routeMode, &m_echoSupLevel, &m_noiseSupLevel,
                       &m_voiceDetLevel};
        int values[5];
        for (int i = 0; i < 5; ++i)
            values[i] = *dst[i] = in[i] < 0 ? -1 : in[i];
        return m_sys ? m_sys->AudioCtrl(4, values, m_inKind, m_inKind) : 0;
    }
    case 14: {
        if (!need(8))
            return 0;
        auto micNo = static_cast<uint32_t>(in[0]);
        auto delay = static_cast<uint32_t>(in[1]);
        qvLog(1, "CQVExtAudio::OnCtrl, AEC delay, uMicNo=%u, uDelay=%u", micNo, delay);
        Mic* m = FindMicByNumber(micNo);
        if (!m)
            return 0;
        CQVAutoLock slot(m->lock);
        m->aec.SetFixedDelay(delay);
        return 1;
    }
    default:
        if (!need(4))
            return 0;
        m_directPlay = static_cast<uint32_t>(in[0]);
        return 1;
    }
}

int CQVExtAudio::Ctrl(Instance* inst, uint32_t code, void* in_, uint32_t inSize, void* out,
                      uint32_t* outSize)
{
    auto* in = static_cast<int32_t*>(in_);
    switch (code) {
    case 0:
    case 1:
    case 15:
    case 16:
        return CtrlPath(inst, code, in_, inSize, out, outSize);
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 11:
    case 18:
        return CtrlDevice(inst, code, in, inSize, static_cast<uint32_t*>(out), outSize);
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 14:
    case 17:
        return CtrlAec(code, in, inSize);
    case 19:
    case 20:
        if (!(out && outSize && *outSize == 4))
            return 0;
        *static_cast<uint32_t*>(out) = code == 19 ? PlayLead(inst) : PlayHold(inst);
        return 1;
    default:
        return 0;
    }
}

// How much sooner than its time plus an age a frame is to be written so
// that its first sample is heard that long after it was at the microphone:
// the frame's own 40 ms (its time is when its capture ended); a queue that
// starts waits for the frames behind its first one (the cache limit); then
// each frame waits on average half a frame for the device's next free
// buffer and is heard once the audio ahead of it at the device has played:
// a buffer's time there less its own frame (the speaker's measure; before
// one came back, the other buffers the module queues), and the audio the
// device layer keeps at its endpoint beyond the buffers it has not given
// back (two buffers' time). 0 without a play-out queue.
uint32_t CQVExtAudio::PlayLead(const Instance* in)
{
    return PlayHoldOf(in, in ? in->cacheLimit : 0);
}

// How long after its time plus an age a frame written now would be heard,
// as PlayLead, but behind the frames its queue holds now when it plays
// (control code 20): a queue that kept the sound of a stall of the device
// or of this module shows it. Up to the frames the device takes at once
// when a queue starts, it counts more than will be heard.
uint32_t CQVExtAudio::PlayHold(const Instance* in)
{
    if (!in)
        return 0;
    return PlayHoldOf(in, Playing(in) ? in->queued + 1 : in->cacheLimit);
}

uint32_t CQVExtAudio::PlayHoldOf(const Instance* in, uint32_t frames)
{
    if (!in || !(in->direct & 0x02) || in->code >= kNoCode || in->path == 2)
        return 0;
    const Speaker* s = SpeakerOf(in->spkId);
    uint32_t device = (kPlayBufs - 1) * kFrameMs;
    if (s && s->outDelay > kFrameMs)
        device = s->outDelay - kFrameMs;
    return frames * kFrameMs + kFrameMs / 2 + device + kEndpointMs;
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

void CQVExtAudio::OnRecord(uint32_t device, QVSysBuf* buf, uint32_t delayMs, uintptr_t micId)
{
    if (!buf)
        return;
    uint32_t code = qvAbCode(buf);
    if (code == 1 || code == 2) {
        qvAbTime(buf) = Now();
        uint32_t tag = m_sys->BufGetTag(buf);
        if (!tag || !m_thread.PostMessage(QV_AUDIO_MSG_Coded, tag, code, micId))
            m_sys->BufFreeTag(tag, 0);
        return;
    }
    if (code > 2)
        return;
    uint32_t tag = m_sys->BufGetTag(buf);
    if (!tag)
        return;
    qvAbTime(buf) = Now();
    if (!m_thread.PostMessage(QV_AUDIO_MSG_RecordDone, tag, delayMs, micId)) {
        // Take the buffer off the device before it goes back to the pool.
        m_sys->AudioInputDelBuf(device, buf);
        m_sys->BufFree(buf, 0);
    }
}

void CQVExtAudio::OnPlayed(uint32_t device, QVSysBuf* buf, uintptr_t spkId)
{
    uint32_t tag = buf ? m_sys->BufGetTag(buf) : 0;
    if (!tag) {
        qvLog(1, "CQVExtAudio::OnPlayed, get buffer id failed.");
        return;
    }
    // The buffer's return is timed here, on the device's thread: the
    // worker may take the message late on a loaded machine, and its delay
    // is no time the buffer spent at the device.
    if (!m_thread.PostMessage(QV_AUDIO_MSG_PlayDone, tag, Now(), spkId)) {
        qvLog(1, "CQVExtAudio::OnPlayed, Post message failed.");
        m_sys->AudioOutputDelBuf(device, buf);
        m_sys->BufFree(buf, 0);
    }
}

void CQVExtAudio::OnTimer(uint32_t handle, uintptr_t param)
{
    m_thread.PostMessage(QV_AUDIO_MSG_Tick, handle, param, 0);
}

void CQVExtAudio::OnThreadProc()
{
    m_timerHandle = qvTimerAdd(10, &m_timer, 0);
    uint32_t code = 0;
    uintptr_t w1 = 0, w2 = 0, w3 = 0;
    // Without the timer service the worker still serves frames (no tick
    // events): a missing timer must not silence every microphone.
    while (m_threadRun && m_thread.GetMessage(&code, &w1, &w2, &w3)) {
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
    CQVAutoLock guard(m_lock);
    switch (code) {
    case QV_AUDIO_MSG_RecordDone:
        BufInFinish(static_cast<uint32_t>(w3), static_cast<uint32_t>(w1),
                    static_cast<uint32_t>(w2));
        BufInRecordAddBuf(static_cast<uint32_t>(w3));
        ++m_recordsDone;
        break;
    case QV_AUDIO_MSG_PlayDone:
        PlayDone(static_cast<uint32_t>(w1), static_cast<uint32_t>(w3), static_cast<uint32_t>(w2));
        break;
    case QV_AUDIO_MSG_Tick:
        for (QVListLink* l = m_instances.head; l; l = l->next) {
            Instance* in = InstanceOf<Instance>(l);
            if (in->flag & 0x01)
                Post(in, QV_EXT_EV_Service, 0);
        }
        break;
    case QV_AUDIO_MSG_Fill:
        for (uint32_t n = 0; n < 8 && BufOutMix(static_cast<uint32_t>(w3)); ++n) { }
        break;
    case QV_AUDIO_MSG_Coded:
        BufInCoded(static_cast<uint32_t>(w3), static_cast<uint32_t>(w1), static_cast<uint32_t>(w2));
        break;
    case QV_AUDIO_MSG_Direct:
        DirectSend(static_cast<uint32_t>(w3));
        break;
    default:
        break;
    }
}

// ---- recording hand-off ------------------------------------------------

uint32_t CQVExtAudio::RecordStart(Instance* in, uint32_t kind, uint32_t delay, uint32_t value,
                                  uint32_t video, const char* path)
{
    if (!m_avi)
        return 1;
    if (in->recHandle) {
        if (path[0])
            return 6;
        in->recResult = qvAviHandOffWritten(m_avi, in->recHandle, QV_EXT_SUB_Audio) ? 0 : 7;
        m_avi->OnClose(in->recHandle, 0x10001);
        in->recHandle = nullptr;
        Post(in, QV_EXT_EV_Status2, 0);
        return 0;
    }
    if (!path[0])
        return 6;
    if ((in->direct & 0x10) || kind == 16) {
        Mic* m = MicOf(in->micId);
        if (!m || in->code > 2)
            return 6;
        Cache& forward = m->cache[in->code];
        CQVAutoLock g(forward.lock);
        forward.recordForward = 1;
    }
    char option[200];
    snprintf(option, sizeof(option),
             "(Option){(Direct){32}(Record){%u}(Audio){(Flag){0}(Delay){%u}(Code){%u}(Mode){%u}}"
             "(Video){}(Wnd){}}",
             video ? 3u : 1u, delay, in->code, in->mode);
    void* handle = nullptr;
    // A refused open leaves the forward flag as it is: another instance of
    // this microphone and code may be recording, and the next frame that
    // no recording takes clears it.
    if (!m_avi->OnOpen(&handle, path, option, 0x10001, 0, nullptr) || !handle)
        return 7;
    in->recHandle = handle;
    in->recValue = value;
    in->recResult = 0;
    snprintf(in->recPath, sizeof(in->recPath), "%s", path);
    return 0;
}

void CQVExtAudio::RecordForward(Mic& m, uint32_t micId, uint32_t code, const QVSysBuf* frame)
{
    Cache& c = m.cache[code];
    {
        CQVAutoLock g(c.lock);
        if (!c.recordForward)
            return;
    }
    auto* f = const_cast<QVSysBuf*>(frame);
    bool taken = false;
    for (QVListLink* l = m_instances.head; l; l = l->next) {
        Instance* in = InstanceOf<Instance>(l);
        if (!in->recHandle || (in->direct & 0x02) || in->micId != micId || in->code != code)
            continue;
        taken = true;
        if (!f->length || !m_avi)
            continue;
        QVExtAudioFrame rec = {uint8_t(qvAbFlag(f)),
                               uint8_t(code),
                               uint8_t(in->mode),
                               1,
                               qvAbTime(f),
                               f->length,
                               f->data};
        uint32_t size = sizeof(rec);
        m_avi->OnWrite(in->recHandle, 0x10001, &rec, &size, qvAbSeq(f));
    }
    if (!taken) {
        CQVAutoLock g(c.lock);
        c.recordForward = 0;
    }
}

void CQVExtAudio::RecordReceived(Instance* in, const QVExtAudioFrame* rec, uint32_t sequence)
{
    if (!in->recHandle || !m_avi)
        return;
    QVExtAudioFrame copy = *rec;
    uint32_t size = sizeof(copy);
    m_avi->OnWrite(in->recHandle, 0x10001, &copy, &size, sequence);
}

uint32_t CQVExtAudio::Conversation(uint32_t start, uint32_t mic, uint32_t spk, uint32_t video,
                                   uint32_t delay, const char* path)
{
    if (!m_avi)
        return 1;
    CQVAutoLock g(m_convLock);
    if (!start) {
        for (ConvSlot& slot : m_conv)
            if (slot.handle && path[0] && strcmp(slot.path, path) == 0) {
                ConvFree(slot);
                return 0;
            }
        return 1;
    }
    ConvSlot* slot = nullptr;
    for (ConvSlot& c : m_conv)
        if (!c.handle && !slot)
            slot = &c;
    if (!slot)
        return 19;
    char option[200];
    snprintf(option, sizeof(option),
             "(Option){(Direct){32}(Record){%u}(Audio){(Flag){0}(Delay){%u}(Code){0}(Mode){0}}"
             "(Video){}(Wnd){}}",
             video ? 3u : 1u, delay);
    void* handle = nullptr;
    if (!m_avi->OnOpen(&handle, path, option, 0x10001, 0, nullptr) || !handle)
        return 7;
    slot->handle = handle;
    slot->mic = mic;
    slot->spk = spk;
    snprintf(slot->path, sizeof(slot->path), "%s", path);
    return 0;
}

void CQVExtAudio::ConvFree(ConvSlot& slot)
{
    if (slot.handle && m_avi)
        m_avi->OnClose(slot.handle, 0x10001);
    for (uint32_t i = 0; i < slot.count; ++i)
        m_sys->BufFree(slot.waiting[(slot.first + i) % kConvWait], 0);
    slot = ConvSlot();
}

void CQVExtAudio::ConvOutput(const Speaker& s, const QVSysBuf* mixed)
{
    CQVAutoLock g(m_convLock);
    for (ConvSlot& slot : m_conv) {
        if (!slot.handle || (slot.spk != s.speakerNo && slot.spk != s.openedNo))
            continue;
        QVSysBuf* copy = m_sys->BufAlloc(kFrameBytes);
        if (!copy)
            return;
        const uint32_t n = std::min(mixed->length, kFrameBytes);
        memcpy(copy->data, mixed->data, n);
        copy->length = n;
        if (slot.count == kConvWait) {
            m_sys->BufFree(slot.waiting[slot.first], 0);
            slot.first = (slot.first + 1) % kConvWait;
            --slot.count;
        }
        slot.waiting[(slot.first + slot.count) % kConvWait] = copy;
        ++slot.count;
        return;
    }
}

void CQVExtAudio::ConvInput(const Mic& m, const QVSysBuf* frame, uint32_t seq)
{
    CQVAutoLock g(m_convLock);
    for (ConvSlot& slot : m_conv) {
        if (!slot.handle || (slot.mic != m.micNo && slot.mic != m.openedNo))
            continue;
        int16_t sum[kFrameBytes / 2];
        const uint32_t length = std::min(frame->length, kFrameBytes) & ~1u;
        memcpy(sum, frame->data, length);
        if (slot.count) {
            QVSysBuf* out = slot.waiting[slot.first];
            slot.first = (slot.first + 1) % kConvWait;
            --slot.count;
            const auto* o = reinterpret_cast<const int16_t*>(out->data);
            for (uint32_t i = 0; i < length / 2 && i < out->length / 2; ++i)
                sum[i] = int16_t(std::clamp(int32_t(sum[i]) + o[i], -32767, 32767));
            m_sys->BufFree(out, 0);
        }
        auto* f = const_cast<QVSysBuf*>(frame);
        QVExtAudioFrame rec = {2, 0, 0, 0, qvAbTime(f), length, reinterpret_cast<uint8_t*>(sum)};
        uint32_t size = sizeof(rec);
        if (length && m_avi)
            m_avi->OnWrite(slot.handle, 0x10001, &rec, &size, seq);
        return;
    }
}
