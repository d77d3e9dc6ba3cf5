/*
 * Joins two streams that arrive apart. Output copies a speaker's mixed frame into a slot's ring;
 * Input, called with a microphone's frame, takes the oldest one out, adds it and writes the sum,
 * so the microphone sets the recording's pace. Control fills a slot and Free empties it, and a
 * null handle marks a free one. m_lock is held throughout, so a slot cannot be freed while a frame
 * is being written from it.
 */
#include "CQVAudioConversation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QVExtAudioCtl.h"
#include "qvExtAudioBuf.h"

uint32_t CQVAudioConversation::Control(uint32_t start, uint32_t mic, uint32_t spk, uint32_t video,
                                       uint32_t delay, const char* path)
{
    IQVExt* avi = m_env.avi;
    if (!avi)
        return 1;
    CQVAutoLock g(m_lock);
    if (!start) {
        // An empty path matches no slot, so such a stop returns 1.
        for (Slot& slot : m_slots)
            if (slot.handle && path[0] && strcmp(slot.path, path) == 0) {
                Free(slot);
                return 0;
            }
        return 1;
    }
    Slot* slot = nullptr;
    for (Slot& c : m_slots)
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
    if (!avi->OnOpen(&handle, path, option, 0x10001, 0, nullptr) || !handle)
        return 7;
    // Filled only after the open succeeded, so a refusal leaves the slot free with nothing to
    // undo.
    slot->handle = handle;
    slot->mic = mic;
    slot->spk = spk;
    snprintf(slot->path, sizeof(slot->path), "%s", path);
    return 0;
}

void CQVAudioConversation::StopAll()
{
    CQVAutoLock g(m_lock);
    for (Slot& slot : m_slots)
        Free(slot);
}

void CQVAudioConversation::Free(Slot& slot)
{
    if (slot.handle && m_env.avi)
        m_env.avi->OnClose(slot.handle, 0x10001);
    // The frames must go back to the pool before the reset below wipes the slot's pointers to
    // them.
    for (uint32_t i = 0; i < slot.count; ++i)
        m_env.sys->BufFree(slot.waiting[(slot.first + i) % kWait], 0);
    slot = Slot();
}

void CQVAudioConversation::Output(uint32_t speakerNo, uint32_t openedNo, const QVSysBuf* mixed)
{
    CQVAutoLock g(m_lock);
    for (Slot& slot : m_slots) {
        if (!slot.handle || (slot.spk != speakerNo && slot.spk != openedNo))
            continue;
        QVSysBuf* copy = m_env.sys->BufAlloc(QV_AUDIO_FRAME_BYTES);
        if (!copy)
            return;
        const uint32_t n = std::min(mixed->length, QV_AUDIO_FRAME_BYTES);
        memcpy(copy->data, mixed->data, n);
        copy->length = n;
        // In a full ring the oldest frame makes room: with first 3 and count 25, entry 3 is freed,
        // first becomes 4 and count 24, and the copy lands at (4 + 24) % 25 = 3.
        if (slot.count == kWait) {
            m_env.sys->BufFree(slot.waiting[slot.first], 0);
            slot.first = (slot.first + 1) % kWait;
            --slot.count;
        }
        slot.waiting[(slot.first + slot.count) % kWait] = copy;
        ++slot.count;
        return;
    }
}

void CQVAudioConversation::Input(uint32_t micNo, uint32_t openedNo, const QVSysBuf* frame,
                                 uint32_t seq)
{
    CQVAutoLock g(m_lock);
    for (Slot& slot : m_slots) {
        if (!slot.handle || (slot.mic != micNo && slot.mic != openedNo))
            continue;
        int16_t sum[QV_AUDIO_FRAME_BYTES / 2];
        const uint32_t length = std::min(frame->length, QV_AUDIO_FRAME_BYTES) & ~1u;
        memcpy(sum, frame->data, length);
        // With no mixed frame waiting, the microphone's sound is written alone.
        if (slot.count) {
            QVSysBuf* out = slot.waiting[slot.first];
            slot.first = (slot.first + 1) % kWait;
            --slot.count;
            const auto* o = reinterpret_cast<const int16_t*>(out->data);
            // Summed in 32 bits and clipped, so 30000 + 10000 gives 32767 instead of wrapping;
            // past the end of a shorter mixed frame the microphone's samples stay as they are.
            for (uint32_t i = 0; i < length / 2 && i < out->length / 2; ++i)
                sum[i] = int16_t(std::clamp(int32_t(sum[i]) + o[i], -32767, 32767));
            m_env.sys->BufFree(out, 0);
        }
        auto* f = const_cast<QVSysBuf*>(frame);
        QVExtAudioFrame rec = {2, 0, 0, 0, qvAbTime(f), length, reinterpret_cast<uint8_t*>(sum)};
        uint32_t size = sizeof(rec);
        if (length && m_env.avi)
            m_env.avi->OnWrite(slot.handle, 0x10001, &rec, &size, seq);
        return;
    }
}
