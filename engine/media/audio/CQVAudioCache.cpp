/*
 * Holds copies of coded frames in a list running from oldest to newest, under one lock. Push grows
 * the list to kFrames and then recycles its oldest buffer, while Read searches it by sequence
 * number. Empty is the only call here that gives buffers back to the system object.
 */
#include "CQVAudioCache.h"

#include <cstring>

#include "QVExtAudioCtl.h"
#include "qvExtAudioBuf.h"

bool CQVAudioCache::Push(IQVSys* sys, const QVSysBuf* frame)
{
    // The cast is for the qvAb accessors; the caller's frame is only read.
    auto* f = const_cast<QVSysBuf*>(frame);
    CQVAutoLock guard(m_lock);
    QVSysBuf* copy = nullptr;
    if (m_count < kFrames) {
        copy = sys->BufAlloc(QV_AUDIO_FRAME_BYTES);
        if (!copy)
            return false;
        ++m_count;
    } else {
        // With 24 frames kept, the 25th reuses the first one's buffer, so m_count stays at 24 and
        // nothing is allocated.
        copy = qvAbOf(qvListPopFront(&m_frames));
    }
    memcpy(copy->data, f->data, f->length);
    copy->length = f->length;
    qvAbSeq(copy) = qvAbSeq(f);
    qvAbFlag(copy) = qvAbFlag(f);
    qvAbTime(copy) = qvAbTime(f);
    qvListAppend(&m_frames, &copy->link);
    return true;
}

bool CQVAudioCache::Read(uint32_t seq, QVExtAudioFrame* rec)
{
    CQVAutoLock guard(m_lock);
    for (QVListLink* l = m_frames.head; l; l = l->next) {
        QVSysBuf* f = qvAbOf(l);
        if (qvAbSeq(f) != seq)
            continue;
        // An empty silent frame is still a hit: the result is true with size 0, and rec->data
        // stays untouched.
        if (f->length)
            memcpy(rec->data, f->data, f->length);
        rec->flag = static_cast<uint8_t>(qvAbFlag(f));
        rec->time = qvAbTime(f);
        rec->size = f->length;
        return true;
    }
    return false;
}

void CQVAudioCache::Empty(IQVSys* sys)
{
    CQVAutoLock guard(m_lock);
    while (QVListLink* link = qvListPopFront(&m_frames))
        sys->BufFree(qvAbOf(link), 0);
    // The forward switch is separate from the frames and keeps its setting.
    m_count = 0;
}

uint32_t CQVAudioCache::Count()
{
    CQVAutoLock guard(m_lock);
    return m_count;
}

void CQVAudioCache::SetForward(bool on)
{
    CQVAutoLock guard(m_lock);
    m_forward = on;
}

bool CQVAudioCache::Forward()
{
    CQVAutoLock guard(m_lock);
    return m_forward;
}
