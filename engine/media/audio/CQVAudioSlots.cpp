/*
 * Keeps the tables of microphone and speaker slots and counts the users of their devices and
 * encoders. An Alloc call gives an id, which the other calls resolve again through MicOf or
 * SpeakerOf, so a stale id ends in a quiet return. The first Init on an id opens the device and
 * the last Clean closes it; CodeInInit and CodeInClean do the same for one encoder of a
 * microphone. A Free call comes after Clean, since it makes the id invalid. The microphone's own
 * lock covers its coders and echo canceller.
 */
#include "CQVAudioSlots.h"

#include "CQVLog.h"
#include "QVExtAudioCtl.h"
#include "qvDebug.h"
#include "qvHandle.h"

CQVAudioSlots::Mic* CQVAudioSlots::MicOf(uint32_t id)
{
    // The high half of an id is the slot and the low half its cookie: 0x00021234 is slot 2 with
    // cookie 0x1234. Id 0 is refused first, because it is what the Alloc calls return for no slot
    // and would otherwise decode to slot 0.
    uint32_t index = id >> 16;
    if (!id || index >= kSlots || !m_mics[index].used || m_mics[index].cookie != (id & 0xFFFF))
        return nullptr;
    return &m_mics[index];
}

CQVAudioSlots::Speaker* CQVAudioSlots::SpeakerOf(uint32_t id)
{
    uint32_t index = id >> 16;
    if (!id || index >= kSlots || !m_speakers[index].used ||
        m_speakers[index].cookie != (id & 0xFFFF))
        return nullptr;
    return &m_speakers[index];
}

CQVAudioSlots::Mic* CQVAudioSlots::FindMicByNumber(uint32_t number)
{
    // Numbers from kDefaultNo up mean the default device, which lives in slot 0.
    if (number >= kDefaultNo)
        return m_mics[0].used ? &m_mics[0] : nullptr;
    for (Mic& m : m_mics)
        if (m.used && m.Named(number))
            return &m;
    return nullptr;
}

// The index of the slot for a device number: one of that number, else slot
// 0 for the default device, else the first free one (kSlots: none free).
// *found tells that the slot is in use already.
template <class Slot>
static uint32_t SlotFor(Slot* slots, uint32_t count, uint32_t number, bool* found)
{
    *found = false;
    if (number >= CQVAudioSlots::kDefaultNo) {
        *found = slots[0].used != 0;
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (slots[i].used && slots[i].Named(number)) {
            *found = true;
            return i;
        }
    }
    // The search starts at slot 0, so a numbered device can take that slot too; a later request
    // for the default device then shares it.
    for (uint32_t i = 0; i < count; ++i)
        if (!slots[i].used)
            return i;
    return count;
}

void CQVAudioSlots::MicReset(Mic& m)
{
    m.openedNo = kDefaultNo;
    m.device = 0;
    m.ref = 0;
    m.queued = 0;
    m.volume = 100;
    m.option = 0;
    m.seq = 0;
    for (CQVAudioCache& c : m.cache) {
        c.Empty(m_env.sys);
        c.SetForward(false);
    }
    CQVAutoLock slot(m.lock);
    for (Coder& c : m.coders)
        c = Coder();
}

uint32_t CQVAudioSlots::WaveInMicAlloc(uint32_t number)
{
    bool found = false;
    uint32_t index = SlotFor(m_mics, kSlots, number, &found);
    uint32_t id = 0;
    // A second request for the same device gets the same id. No reference is counted here; that is
    // done by WaveInInit.
    if (found) {
        id = MicId(index);
    } else if (index < kSlots) {
        Mic& m = m_mics[index];
        // The cookie changes with each new use of the slot, so that an id kept from an earlier use
        // can be told apart. It must be set before MicId builds the new id.
        m.cookie = qvRand16(m.cookie);
        m.number = number;
        MicReset(m);
        m.detect.FrameSetting(0, 90);
        m.used = 1;
        id = MicId(index);
    }
    qvLog(1, "CQVExtAudio::WaveInMicAlloc: uMicID=%u, uMicNo=%u", id, number);
    return id;
}

uint32_t CQVAudioSlots::WaveOutSpeakerAlloc(uint32_t number)
{
    bool found = false;
    uint32_t index = SlotFor(m_speakers, kSlots, number, &found);
    uint32_t id = 0;
    if (found) {
        id = SpeakerId(index);
    } else if (index < kSlots) {
        Speaker& s = m_speakers[index];
        s.cookie = qvRand16(s.cookie);
        s.number = number;
        s.openedNo = kDefaultNo;
        s.device = 0;
        s.ref = 0;
        s.queued = 0;
        s.playList = CQVList();
        s.used = 1;
        id = SpeakerId(index);
    }
    qvLog(1, "CQVExtAudio::WaveOutSpeakerAlloc: uSpkID=%u, uSpeakerNo=%u", id, number);
    return id;
}

void CQVAudioSlots::WaveInMicFree(uint32_t id, bool force)
{
    Mic* m = MicOf(id);
    if (!m)
        return;
    for (CQVAudioCache& c : m->cache)
        c.Empty(m_env.sys);
    {
        CQVAutoLock slot(m->lock);
        for (Coder& c : m->coders)
            c.ref = 0;
    }
    // Without force, slot 0 stays in use and its id stays valid; only its cached frames and coder
    // counts are cleared above.
    if (force || (id >> 16) != 0) {
        m->cookie = qvRand16(m->cookie);
        m->used = 0;
        qvLog(1, "CQVExtAudio::WaveInMicFree: uMicID=%u", id);
    }
}

void CQVAudioSlots::WaveOutSpeakerFree(uint32_t id, bool force)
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

void CQVAudioSlots::FreeUnusedMics()
{
    // Slots whose device nobody holds open are given back. As force is false, slot 0 survives this
    // even when idle.
    for (uint32_t i = 0; i < kSlots; ++i)
        if (m_mics[i].used && !m_mics[i].ref)
            WaveInMicFree(MicId(i), false);
}

void CQVAudioSlots::FreeUnusedSpeakers()
{
    for (uint32_t i = 0; i < kSlots; ++i)
        if (m_speakers[i].used && !m_speakers[i].ref)
            WaveOutSpeakerFree(SpeakerId(i), false);
}

int CQVAudioSlots::WaveInInit(uint32_t id)
{
    Mic* m = MicOf(id);
    if (!m)
        return 0;
    // Only the first user opens the device; later ones just add a reference, and the settings of
    // that moment have no effect on the running canceller.
    if (m->ref) {
        ++m->ref;
        return 1;
    }
    m->seq = 0;
    const Settings& s = settings;
    if (s.aecOn) {
        CQVAutoLock slot(m->lock);
        // A canceller that fails to start is only logged, and the microphone opens all the same.
        if (!m->aec.Start(m_env.sys, s.aecMobile, s.mobile, s.routeMode, s.echoSupLevel,
                          s.noiseSupLevel, s.voiceDetLevel)) {
            qvDebugOut("CQVExtAudio::WaveInInit, Init aec failed");
            qvLog(1, "ExtAudio::WaveInInit, Init aec failed");
        }
    }
    // The words go in as the wanted number and option and are read back after the open: words[0]
    // then gives the number kept in openedNo.
    uint32_t words[2] = {m->number, m->option};
    m->device =
        m_env.sys->AudioInputOpen(16, 11025, 1, QV_AUDIO_FRAME_BYTES, &m_in, id, words, s.inKind);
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
            // With this one reference WaveInClean counts down to 0 and runs its whole close,
            // undoing the device, the buffers queued so far and the canceller.
            m->ref = 1;
            WaveInClean(id);
            return 0;
        }
    }
    ++m->ref;
    return 1;
}

void CQVAudioSlots::WaveInClean(uint32_t id)
{
    Mic* m = MicOf(id);
    if (!m)
        return;
    if (m->ref)
        --m->ref;
    if (m->ref)
        return;
    if (m->device)
        m_env.sys->AudioInputClose(m->device);
    m->queued = 0;
    m->device = 0;
    for (CQVAudioCache& c : m->cache)
        c.Empty(m_env.sys);
    CQVAutoLock slot(m->lock);
    m->aec.Stop();
}

int CQVAudioSlots::BufInRecordAddBuf(uint32_t id)
{
    Mic* m = MicOf(id);
    // Returning 0 here also covers a device that already has its kRecordBufs buffers, so 0 need
    // not mean a failure.
    if (!m || !m->device || m->queued >= kRecordBufs)
        return 0;
    QVSysBuf* buf = m_env.sys->BufAlloc(QV_AUDIO_FRAME_BYTES);
    if (!buf)
        return 0;
    if (!m_env.sys->AudioInputAddBuf(m->device, buf)) {
        // The device did not take the buffer, so it is still owned here and has to be freed.
        m_env.sys->BufFree(buf, 0);
        return 0;
    }
    ++m->queued;
    return 1;
}

int CQVAudioSlots::WaveOutInit(uint32_t id)
{
    Speaker* s = SpeakerOf(id);
    if (!s)
        return 0;
    if (s->ref) {
        ++s->ref;
        return 1;
    }
    uint32_t words[2] = {s->number, 0};
    s->device = m_env.sys->AudioOutputOpen(16, 11025, 1, QV_AUDIO_FRAME_BYTES, &m_out, id, words,
                                           settings.outKind);
    if (!s->device) {
        qvLog(1, "CQVExtAudio::WaveOutInit, Open audio dev failed");
        return 0;
    }
    s->openedNo = words[0];
    s->continuous = words[1];
    // No buffer is queued here; the worker is asked to fill the newly opened device.
    m_env.ToWorker(QV_AUDIO_MSG_Fill, 0, 0, id);
    ++s->ref;
    return 1;
}

void CQVAudioSlots::WaveOutClean(uint32_t id)
{
    Speaker* s = SpeakerOf(id);
    if (!s)
        return;
    if (s->ref)
        --s->ref;
    if (s->ref)
        return;
    if (s->device)
        m_env.sys->AudioOutputClose(s->device);
    s->queued = 0;
    s->device = 0;
    s->continuous = 0;
    s->outDelay = 0;
}

int CQVAudioSlots::WaveOutSetAecMicNo(uint32_t spkId, uint32_t micNo)
{
    Speaker* s = SpeakerOf(spkId);
    if (!s)
        return 0;
    // When no microphone in use has this number, the pairing is stored without a check, so it may
    // be set before the microphone is allocated.
    if (Mic* m = FindMicByNumber(micNo)) {
        for (Speaker& other : m_speakers) {
            // A microphone can be known by the number asked for or by the one it was opened as,
            // and a pairing under either one counts as taken.
            if (other.pairedMic == m->number || other.pairedMic == m->openedNo) {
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

void CQVAudioSlots::CodeInInit(uint32_t micId, uint32_t code, uint32_t hExt)
{
    Mic* m = MicOf(micId);
    if (!m || code >= CQVAudioEnv::kCodes)
        return;
    bool open = false;
    {
        CQVAutoLock slot(m->lock);
        Coder& c = m->coders[code];
        // The encoder is opened for the first user only. If that fails the count stays 0, so the
        // next call tries again.
        if (c.ref)
            ++c.ref;
        else if (m_env.codes[code]->Open(&c.encoder, 1, 16, 1))
            ++c.ref;
        else
            qvLog(1, "CQVExtAudio::CodeInInit, init failed. uCode=%u", code);
        open = c.ref != 0;
    }
    // Frames may already be cached for other instances of this code, so the newcomer is told at
    // once instead of waiting for the next one. The post is made after the slot's lock is
    // released.
    if (open && m->cache[code].Count())
        m_env.Post(hExt, QV_EXT_EV_Data, m->seq);
}

void CQVAudioSlots::CodeInClean(uint32_t micId, uint32_t code)
{
    Mic* m = MicOf(micId);
    if (!m || code >= CQVAudioEnv::kCodes)
        return;
    bool last = false;
    {
        CQVAutoLock slot(m->lock);
        Coder& c = m->coders[code];
        // The test for a count above 0 keeps an unmatched call from wrapping the unsigned count.
        if (c.ref && --c.ref == 0) {
            m_env.codes[code]->Close(c.encoder);
            c.encoder = nullptr;
            last = true;
        }
    }
    // The frames stay while other instances of the code still read them.
    if (last)
        m->cache[code].Empty(m_env.sys);
}

void CQVAudioSlots::CloseAll()
{
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (!m_speakers[i].used)
            continue;
        // Forcing the count to 1 makes the next Clean the last one, however many users remain: a
        // count of 3 becomes 1, then 0, and the device closes.
        m_speakers[i].ref = 1;
        WaveOutClean(SpeakerId(i));
        WaveOutSpeakerFree(SpeakerId(i), true);
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (!m_mics[i].used)
            continue;
        if (m_mics[i].ref)
            m_mics[i].ref = 1;
        // Clean must run before Free, which changes the cookie and would leave Clean with an id
        // that no longer resolves. Force is needed to release slot 0 as well.
        WaveInClean(MicId(i));
        WaveInMicFree(MicId(i), true);
    }
}
