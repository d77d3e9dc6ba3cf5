/*
 * Keeps one bounded list of frames for all speakers together. Put links a copy and posts one
 * message for it; the worker answers with Take, which hands that speaker's oldest frame over to
 * the caller. A full list gives up a frame whose message is already posted, so Take may find none.
 */
#include "CQVAudioDirect.h"

#include <cstring>

#include "QVExtAudioCtl.h"
#include "qvExtAudioBuf.h"

void CQVAudioDirect::Put(uint32_t spkId, uint32_t micId, uint32_t code, uint32_t recordFlag,
                         const QVExtAudioFrame* rec, uint32_t sequence)
{
    CQVAutoLock guard(m_lock);
    QVSysBuf* buf = nullptr;
    // The oldest frame's buffer is reused whichever speaker it was for, so m_count stays at kBufs.
    if (m_count >= kBufs) {
        buf = qvAbOf(qvListPopFront(&m_list));
    } else {
        buf = m_env.sys->BufAlloc(QV_AUDIO_FRAME_BYTES);
        if (!buf)
            return;
        ++m_count;
    }
    qvAbSpeaker(buf) = spkId;
    memcpy(buf->data, rec->data, rec->size);
    buf->length = rec->size;
    qvAbCode(buf) = code < CQVAudioEnv::kCodes ? code : CQVAudioEnv::kCodes;
    qvAbSeq(buf) = sequence;
    qvAbFlag(buf) = recordFlag;
    qvListAppend(&m_list, &buf->link);
    // The lock is still held, so the worker cannot have taken the frame when a refused message
    // withdraws it.
    if (!m_env.ToWorker(QV_AUDIO_MSG_Direct, 0, micId, spkId)) {
        qvListRemove(&m_list, &buf->link);
        --m_count;
        m_env.sys->BufFree(buf, 0);
    }
}

QVSysBuf* CQVAudioDirect::Take(uint32_t spkId)
{
    CQVAutoLock guard(m_lock);
    for (QVListLink* l = m_list.head; l; l = l->next) {
        if (qvAbSpeaker(qvAbOf(l)) == spkId) {
            --m_count;
            return qvAbOf(qvListRemove(&m_list, l));
        }
    }
    return nullptr;
}

void CQVAudioDirect::Drop(uint32_t spkId)
{
    CQVAutoLock guard(m_lock);
    for (QVListLink* l = m_list.head; l;) {
        // Read before the free, as l lies inside the buffer that goes back to the pool.
        QVListLink* next = l->next;
        if (qvAbSpeaker(qvAbOf(l)) == spkId) {
            qvListRemove(&m_list, l);
            --m_count;
            m_env.sys->BufFree(qvAbOf(l), 0);
        }
        l = next;
    }
}

void CQVAudioDirect::DropAll()
{
    CQVAutoLock guard(m_lock);
    m_env.FreeList(m_list);
    m_count = 0;
}

uint32_t CQVAudioDirect::Count()
{
    CQVAutoLock guard(m_lock);
    return m_count;
}
