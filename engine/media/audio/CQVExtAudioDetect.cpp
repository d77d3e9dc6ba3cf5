/*
 * Rates the loudness of 16-bit frames and steps a voice state machine by it. Frame takes the mean
 * from Level and compares it with the gate. Its answer depends on the stored state, so frames must
 * come in order.
 */
#include "CQVExtAudioDetect.h"

#include "CQVLog.h"
#include "QVExtAudioCtl.h"

void CQVExtAudioDetect::FrameSetting(uint32_t keepTail, uint32_t volGate)
{
    if (keepTail < 32768) {
        m_keepTail = keepTail;
        qvLog(1, "ExtAudioDetect::FrameSetting: uKeepTail=%u", keepTail);
    }
    if (volGate < 32768) {
        m_volGate = volGate;
        qvLog(1, "ExtAudioDetect::FrameSetting: uVolGate=%u", volGate);
    }
}

uint32_t CQVExtAudioDetect::Level(const int16_t* samples, uint32_t bytes, uint32_t* meanAbs)
{
    uint32_t n = bytes / 2;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += static_cast<uint32_t>(samples[i] < 0 ? -samples[i] : samples[i]);
    // An empty frame gets mean 0 instead of a division by zero.
    uint32_t mean = n ? static_cast<uint32_t>(sum / n) : 0;
    if (meanAbs)
        *meanAbs = mean;
    // A mean of 16384 gives 1638400 >> 15 = 50.
    return (mean * 100) >> 15;
}

uint32_t CQVExtAudioDetect::Frame(const int16_t* samples, uint32_t bytes, uint32_t* level)
{
    uint32_t mean = 0;
    uint32_t lv = Level(samples, bytes, &mean);
    if (level)
        *level = lv;
    // A gate of 0 makes no frame quiet, since the mean is unsigned.
    bool quiet = mean < m_volGate;
    switch (m_state) {
    case QV_AUDIO_STATE_SILENT:
        m_state = quiet ? QV_AUDIO_STATE_SILENT : QV_AUDIO_STATE_START;
        break;
    case QV_AUDIO_STATE_START:
        m_state = QV_AUDIO_STATE_TALK;
        m_quiet = 0;
        break;
    case QV_AUDIO_STATE_TALK:
    case QV_AUDIO_STATE_TAIL:
        if (quiet) {
            ++m_quiet;
            // With a keep tail of 10 the first nine quiet frames give TAIL and the tenth END.
            m_state = m_quiet < m_keepTail ? QV_AUDIO_STATE_TAIL : QV_AUDIO_STATE_END;
        } else {
            m_state = m_state == QV_AUDIO_STATE_TALK ? QV_AUDIO_STATE_TALK : QV_AUDIO_STATE_START;
            m_quiet = 0;
        }
        break;
    default: // QV_AUDIO_STATE_END
        m_state = quiet ? QV_AUDIO_STATE_SILENT : QV_AUDIO_STATE_START;
        break;
    }
    return m_state;
}
