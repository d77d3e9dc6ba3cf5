/*
 * Opens, feeds and closes the recordings of audio instances, with the media-file handle kept in
 * the instance's recHandle as the sign that one runs. Start switches it on or off; after that
 * frames arrive by two ways, Forward for coded microphone frames and Received for frames written
 * to an instance. Both pass a QVExtAudioFrame to OnWrite with the frame's own sequence number.
 */
#include "CQVAudioRecorder.h"

#include <cstdio>

#include "QVExtAviCtl.h"
#include "qvExtAudioBuf.h"

uint32_t CQVAudioRecorder::Start(QVAudioInstance* in, uint32_t kind, uint32_t delay, uint32_t value,
                                 uint32_t video, const char* path)
{
    IQVExt* avi = m_env.avi;
    if (!avi)
        return 1;
    if (in->recHandle) {
        if (path[0])
            return 6;
        // The hand-off is asked while the handle is still open, so it has to come before OnClose.
        // A failed one shows only in recResult (7); the stop itself still returns 0.
        in->recResult = qvAviHandOffWritten(avi, in->recHandle, QV_EXT_SUB_Audio) ? 0 : 7;
        avi->OnClose(in->recHandle, 0x10001);
        in->recHandle = nullptr;
        m_env.Post(in->hExt, QV_EXT_EV_Status2, 0);
        return 0;
    }
    if (!path[0])
        return 6;
    if (in->RecordOnly() || kind == QV_AUDIO_REC_CAPTURE) {
        CQVAudioSlots::Mic* m = m_slots.MicOf(in->micId);
        if (!m || !in->HasCode())
            return 6;
        m->cache[in->code].SetForward(true);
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
    if (!avi->OnOpen(&handle, path, option, 0x10001, 0, nullptr) || !handle)
        return 7;
    in->recHandle = handle;
    in->recValue = value;
    in->recResult = 0;
    snprintf(in->recPath, sizeof(in->recPath), "%s", path);
    return 0;
}

void CQVAudioRecorder::Forward(CQVAudioSlots::Mic& m, uint32_t micId, uint32_t code,
                               const QVSysBuf* frame)
{
    CQVAudioCache& c = m.cache[code];
    if (!c.Forward())
        return;
    auto* f = const_cast<QVSysBuf*>(frame);
    bool taken = false;
    m_instances.ForEach([&](QVAudioInstance& in) {
        if (!in.recHandle || in.Plays() || in.micId != micId || in.code != code)
            return;
        // Set before the checks below, so an empty frame does not end the forwarding while a
        // recording still wants this code.
        taken = true;
        if (!f->length || !m_env.avi)
            return;
        QVExtAudioFrame rec = {uint8_t(qvAbFlag(f)), uint8_t(code), uint8_t(in.mode), 1,
                               qvAbTime(f),          f->length,     f->data};
        uint32_t size = sizeof(rec);
        m_env.avi->OnWrite(in.recHandle, 0x10001, &rec, &size, qvAbSeq(f));
    });
    if (!taken)
        c.SetForward(false);
}

void CQVAudioRecorder::Received(QVAudioInstance* in, const QVExtAudioFrame* rec, uint32_t sequence)
{
    if (!in->recHandle || !m_env.avi)
        return;
    // OnWrite takes a pointer it could write through, so it gets a copy and the caller's frame
    // stays const.
    QVExtAudioFrame copy = *rec;
    uint32_t size = sizeof(copy);
    m_env.avi->OnWrite(in->recHandle, 0x10001, &copy, &size, sequence);
}
