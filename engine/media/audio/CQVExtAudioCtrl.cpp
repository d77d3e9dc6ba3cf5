// The audio module's control codes (QV_AUDIO_CTL_*, Include/QVExtAudioCtl.h),
// in three groups: the requests that carry a path, an instance's devices,
// and the module-wide canceller settings.
#include <cstring>

#include "CQVExtAudio.h"
#include "CQVLog.h"

namespace {

// The recording requests keep their 32-bit layouts.
constexpr uint32_t kRecordReq = 272;
constexpr uint32_t kConversationReq = 276;
// Four or five 32-bit words come before a 256-byte path, so the path starts at byte 16 or 20; the
// copies in CtrlPath rely on these offsets.
static_assert(kRecordReq == 4 * 4 + 256 && kConversationReq == 5 * 4 + 256, "pointer-free");
static_assert(kConversationReq == sizeof(QVAudioConversation), "the conversation request");

} // namespace

int CQVExtAudio::OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
                        uint32_t* outSize)
{
    // Ctrl and the three group handlers do not take the module lock themselves; they run under
    // this one.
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
    // Sizes must match exactly; a larger block is refused just like a short one.
    auto need = [&](uint32_t size) { return in && inSize == size; };
    auto needOut = [&](uint32_t size) { return o && outSize && *outSize == size; };
    switch (code) {
    case QV_AUDIO_CTL_RECORD: {
        if (!need(kRecordReq) || !inst)
            return 0;
        char path[256];
        memcpy(path, reinterpret_cast<const char*>(in_) + 16, sizeof(path));
        // Forces an end on a path that fills all 256 bytes, which cuts it to 255 characters.
        path[255] = 0;
        // The request's words are not passed in their stored order: the fourth goes second, before
        // the second and third.
        const uint32_t r = m_recorder.Start(inst, uint32_t(in[0]), uint32_t(in[3]), uint32_t(in[1]),
                                            uint32_t(in[2]), path);
        // The recorder's code is handed out on failure as well, if the caller gave room for
        // exactly four bytes. The return value turns it round: code 0 returns 1.
        if (needOut(4))
            *o = r;
        return r == 0;
    }
    case QV_AUDIO_CTL_RECORDED: {
        if (!needOut(kRecordReq))
            return 0;
        // Clearing first means a call without an instance still succeeds with an all-zero reply,
        // and the words at bytes 0 and 12, which are never filled, read as zero.
        memset(out, 0, kRecordReq);
        // The current recording, or the last one once it stopped: its
        // owner answers its request when the module reports the end.
        if (inst) {
            // The reply has the layout of the record request: value at byte 4, result at byte 8,
            // path from byte 16, with the last byte forced to zero to end the path.
            uint8_t* b = static_cast<uint8_t*>(out);
            memcpy(b + 4, &inst->recValue, 4);
            memcpy(b + 8, &inst->recResult, 4);
            memcpy(b + 16, inst->recPath, sizeof(inst->recPath));
            b[kRecordReq - 1] = 0;
        }
        return 1;
    }
    case QV_AUDIO_CTL_AEC_TONE: {
        if (!need(kRecordReq))
            return 0;
        // One byte longer than the field, so a path using all 256 bytes is passed on whole, unlike
        // the recording path, which loses its last character.
        char path[257];
        memcpy(path, reinterpret_cast<const char*>(in_) + 16, 256);
        path[256] = 0;
        qvLog(1, "CQVExtAudio::OnCtrl, AEC tone, path=%s", path);
        return CQVExtAudioAec::SetTonePath(path);
    }
    // Ctrl sends just four codes here, so the default can only be the conversation request. A code
    // newly routed to this function needs its own case or it would be read as one.
    default: { // QV_AUDIO_CTL_CONVERSATION
        if (!need(kConversationReq))
            return 0;
        char path[256];
        // The path follows five words here, not four, hence byte 20.
        memcpy(path, reinterpret_cast<const char*>(in_) + 20, sizeof(path));
        path[255] = 0;
        const uint32_t r = m_conversation.Control(uint32_t(in[0]), uint32_t(in[1]), uint32_t(in[2]),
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
    Mic* mic = inst ? m_slots.MicOf(inst->micId) : nullptr;
    // The microphone requests fall back to a default one when the instance has none. The result
    // can still be null, so each use checks it.
    Mic* micOr0 = m_slots.MicOrDefault(mic);
    switch (code) {
    case QV_AUDIO_CTL_VOLUME:
        if (!need(8))
            return 0;
        // The two volumes are taken separately, and one out of range is ignored without failing
        // the request. A negative value turns into a huge unsigned one, so {-1, 40} leaves the
        // microphone alone and sets the instance's volume to 40.
        if (static_cast<uint32_t>(in[0]) <= 100 && micOr0)
            micOr0->volume = static_cast<uint32_t>(in[0]);
        if (static_cast<uint32_t>(in[1]) <= 100 && inst)
            inst->volume = static_cast<uint32_t>(in[1]);
        return 1;
    case QV_AUDIO_CTL_VOLUME_GET:
        if (!(o && outSize && *outSize == 8))
            return 0;
        // Full volume is reported where there is no microphone or instance to ask.
        o[0] = micOr0 ? micOr0->volume : 100;
        o[1] = inst ? inst->volume : 100;
        return 1;
    case QV_AUDIO_CTL_MIC_NO:
        if (!need(4))
            return 0;
        // Renumbers slot 0 only, and only for an instance whose microphone id is 0; in other cases
        // nothing changes, yet the request still returns 1.
        if (inst && !inst->micId && m_slots.MicAt(0).used)
            m_slots.MicAt(0).number = static_cast<uint32_t>(in[0]);
        return 1;
    case QV_AUDIO_CTL_MIC_OPTION:
        // Zero is refused, so an option once set cannot be cleared through this code.
        if (!need(4) || in[0] == 0)
            return 0;
        if (micOr0)
            micOr0->option = static_cast<uint32_t>(in[0]);
        return 1;
    case QV_AUDIO_CTL_DETECT:
        if (!need(8))
            return 0;
        if (micOr0)
            micOr0->detect.FrameSetting(static_cast<uint32_t>(in[0]), static_cast<uint32_t>(in[1]));
        return 1;
    case QV_AUDIO_CTL_SPEAKER_NO:
        if (!need(4))
            return 0;
        // The same rule as for the microphone number: speaker id 0 and a slot 0 in use, otherwise
        // no change.
        if (inst && !inst->spkId && m_slots.SpeakerAt(0).used)
            m_slots.SpeakerAt(0).number = static_cast<uint32_t>(in[0]);
        return 1;
    default: // QV_AUDIO_CTL_FLAG
        if (!need(8) || !inst)
            return 0;
        // With a non-zero second word the first is a mask of the bits to keep, not the bits to
        // clear: {0xFFFFFFFD, 1} clears bit 0x02, while {2, 0} sets it.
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
    CQVAudioSlots::Settings& set = m_slots.settings;
    switch (code) {
    // Only stored here; the input kind is what the requests below pass along to the system object.
    case QV_AUDIO_CTL_IN_KIND:
    case QV_AUDIO_CTL_OUT_KIND:
        if (!need(4))
            return 0;
        (code == QV_AUDIO_CTL_IN_KIND ? set.inKind : set.outKind) = static_cast<uint32_t>(in[0]);
        return 1;
    case QV_AUDIO_CTL_AEC:
        if (!need(4))
            return 0;
        // The setting is kept even without a system object. The system gets the caller's raw word,
        // and its answer does not affect the result.
        set.aecOn = in[0] != 0;
        if (m_env.sys)
            m_env.sys->AudioCtrl(0, in, set.inKind, set.inKind);
        return 1;
    case QV_AUDIO_CTL_AEC_MOBILE:
        if (!need(4))
            return 0;
        set.aecMobile = static_cast<uint32_t>(in[0]);
        if (m_env.sys)
            m_env.sys->AudioCtrl(3, in, set.inKind, set.inKind);
        return 1;
    case QV_AUDIO_CTL_PROCESSOR: {
        if (!need(20))
            return 0;
        // The order of this table fixes which word of the request sets which field, and the same
        // order goes to the system in `values`.
        int* dst[5] = {&set.mobile, &set.routeMode, &set.echoSupLevel, &set.noiseSupLevel,
                       &set.voiceDetLevel};
        int values[5];
        // Any negative word is stored as -1, so {1, -5, 2, 0, 3} becomes {1, -1, 2, 0, 3}; the
        // caller's block is left unchanged.
        for (int i = 0; i < 5; ++i)
            values[i] = *dst[i] = in[i] < 0 ? -1 : in[i];
        // Unlike the other settings, this returns the system's own answer, or 0 without a system;
        // the five fields have been stored by then either way.
        return m_env.sys ? m_env.sys->AudioCtrl(4, values, set.inKind, set.inKind) : 0;
    }
    case QV_AUDIO_CTL_AEC_DELAY: {
        if (!need(8))
            return 0;
        auto micNo = static_cast<uint32_t>(in[0]);
        auto delay = static_cast<uint32_t>(in[1]);
        qvLog(1, "CQVExtAudio::OnCtrl, AEC delay, uMicNo=%u, uDelay=%u", micNo, delay);
        // Looked up by the microphone's number, not by the instance's id, so this works without an
        // instance; an unknown number is refused.
        Mic* m = m_slots.FindMicByNumber(micNo);
        if (!m)
            return 0;
        // The echo-cancel unit has no lock of its own for this field, so the change is made under
        // the slot's lock, taken inside the module lock.
        CQVAutoLock slot(m->lock);
        m->aec.SetFixedDelay(delay);
        return 1;
    }
    default: // QV_AUDIO_CTL_DIRECT_PLAY
        if (!need(4))
            return 0;
        m_directPlay = static_cast<uint32_t>(in[0]);
        return 1;
    }
}

// Sorts a code to its group, or answers the play-out queries itself. The handlers' defaults rely
// on this list, so a new code must be added both here and in its group. Unknown codes return 0.
int CQVExtAudio::Ctrl(Instance* inst, uint32_t code, void* in_, uint32_t inSize, void* out,
                      uint32_t* outSize)
{
    auto* in = static_cast<int32_t*>(in_);
    switch (code) {
    case QV_AUDIO_CTL_RECORD:
    case QV_AUDIO_CTL_RECORDED:
    case QV_AUDIO_CTL_AEC_TONE:
    case QV_AUDIO_CTL_CONVERSATION:
        return CtrlPath(inst, code, in_, inSize, out, outSize);
    case QV_AUDIO_CTL_VOLUME:
    case QV_AUDIO_CTL_VOLUME_GET:
    case QV_AUDIO_CTL_MIC_NO:
    case QV_AUDIO_CTL_MIC_OPTION:
    case QV_AUDIO_CTL_DETECT:
    case QV_AUDIO_CTL_SPEAKER_NO:
    case QV_AUDIO_CTL_FLAG:
        return CtrlDevice(inst, code, in, inSize, static_cast<uint32_t*>(out), outSize);
    case QV_AUDIO_CTL_IN_KIND:
    case QV_AUDIO_CTL_OUT_KIND:
    case QV_AUDIO_CTL_AEC:
    case QV_AUDIO_CTL_AEC_MOBILE:
    case QV_AUDIO_CTL_PROCESSOR:
    case QV_AUDIO_CTL_AEC_DELAY:
    case QV_AUDIO_CTL_DIRECT_PLAY:
        return CtrlAec(code, in, inSize);
    case QV_AUDIO_CTL_PLAY_LEAD:
    case QV_AUDIO_CTL_PLAY_HOLD:
        // These queries take no input; only the four-byte room for the answer is checked.
        if (!(out && outSize && *outSize == 4))
            return 0;
        *static_cast<uint32_t*>(out) =
            code == QV_AUDIO_CTL_PLAY_LEAD ? m_playout.PlayLead(inst) : m_playout.PlayHold(inst);
        return 1;
    case QV_AUDIO_CTL_PLAY_HEARD:
        if (!(out && outSize && *outSize == 4))
            return 0;
        // Here the return value is the play-out's own, whereas the two queries above return 1 once
        // the room is right.
        return m_playout.PlayHeard(inst, static_cast<uint32_t*>(out));
    default:
        return 0;
    }
}
