#include "CQVExtAudioAec.h"

#include <cstring>
#include <new>

#include "CQVLog.h"
#include "CQVSandbox.h"
#include "IQVSys.h"
#include "qvFile.h"
#include "qvOsLock.h"

namespace {

constexpr uint32_t kToneMin = 1764;
constexpr uint32_t kToneTailMs = 479;

// The process-wide tone file's path.
struct ToneSetting {
    CQVMutex lock;
    std::string path QV_GUARDED_BY(lock);
};

ToneSetting& Tone()
{
    static ToneSetting tone;
    return tone;
}

QVSysBuf* BufOf(QVListLink* link)
{
    return reinterpret_cast<QVSysBuf*>(link);
}

} // namespace

CQVExtAudioAec::~CQVExtAudioAec()
{
    Stop();
}

int CQVExtAudioAec::SetTonePath(const char* path)
{
    uint64_t size = 0;
    if (!path || strlen(path) >= 256 || !qvSandboxPathCheck(path) ||
        !qvFileInfo(path, &size, nullptr, 0) || size == 0)
        return 0;
    ToneSetting& tone = Tone();
    CQVMutexGuard guard(tone.lock);
    tone.path = path;
    return 1;
}

std::string CQVExtAudioAec::TonePath()
{
    ToneSetting& tone = Tone();
    CQVMutexGuard guard(tone.lock);
    return tone.path;
}

int CQVExtAudioAec::Start(IQVSys* sys, uint32_t aecMobile, int mobile, int routeMode,
                          int echoSupLevel, int noiseSupLevel, int voiceDetLevel)
{
    m_sys = sys;
    if (!m_sys || !LoadTone()) {
        Stop();
        return 0;
    }
    m_holdRequest = 1;
    m_zeroCapture = kZeroCaptureFrames;
    m_hold = 0;
    m_holdFar = 0;
    m_holdQuiet = 0;
    m_measuredDelay = 0;
    m_measureCount = 0;
    m_trial = Trial();
    m_seenWindows = 0;
    m_keptDb = 0;
    m_keptInDb = 0;
    m_keptValid = false;
    m_keptWindows = 0;
    m_lastCleanDb = -100.0;
    m_rejectedDelay = 0;
    m_rejectedLeft = 0;
    FreeRenderList();
    m_proc.Clean();
    if (!m_proc.Initialize(1, aecMobile, mobile, routeMode, echoSupLevel, noiseSupLevel,
                           voiceDetLevel)) {
        Stop();
        return 0;
    }
    m_running = 1;
    return 1;
}

void CQVExtAudioAec::Stop()
{
    m_running = 0;
    m_renderSeen = 0;
    m_proc.Clean();
    FreeRenderList();
    FreeTone();
}

void CQVExtAudioAec::FreeRenderList()
{
    while (QVListLink* link = qvListPopFront(&m_renderList))
        if (m_sys)
            m_sys->BufFree(BufOf(link), 0);
}

int CQVExtAudioAec::RenderPut(QVSysBuf* frame, bool farEnd)
{
    if (!m_running || !frame)
        return 0;
    qvListAppend(&m_renderList, &frame->link);
    m_renderSeen = 1;
    if (farEnd) {
        if (m_holdRequest) {
            m_holdRequest = 0;
            m_hold = 1;
            m_holdFar = 0;
            m_holdQuiet = 0;
        }
        if (m_hold && ++m_holdFar >= kHoldFarFrames)
            m_hold = 0;
        ++m_measureCount;
    } else {
        if (m_hold && ++m_holdQuiet >= kHoldQuietFrames)
            m_hold = 0;
        if (m_measureCount)
            ++m_measureCount;
    }
    if (m_measureCount >= kMeasureFrames) {
        m_measureCount = 0;
        Measure();
    }
    CheckQuality();
    return 1;
}

static bool Near(uint32_t a, uint32_t b, uint32_t within)
{
    return (a > b ? a - b : b - a) <= within;
}

void CQVExtAudioAec::Measure()
{
    int delay = m_proc.GetEchoDelay();
    if (delay < 0)
        return;
    uint32_t d = static_cast<uint32_t>(delay);
    if (m_fixedDelay) {
        m_measuredDelay = m_measuredDelay ? (d + m_measuredDelay) >> 1 : d;
        qvLog(1, "ExtAudioPlay::DetectDelay: uDelay=%u", m_measuredDelay);
        return;
    }
    if (m_trial.active)
        return;
    uint32_t current = ChosenDelay(m_hintMs);
    if (Near(d, current, kConfirmMs)) {
        qvLog(1, "ExtAudioPlay::DetectDelay: uDelay=%u", current);
        return;
    }
    if (m_rejectedLeft && Near(d, m_rejectedDelay, kConfirmMs)) {
        --m_rejectedLeft;
        return;
    }
    StartTrial(d);
}

void CQVExtAudioAec::StartTrial(uint32_t delay)
{
    m_trial.active = true;
    m_trial.delay = delay;
    m_trial.window = m_proc.QualityWindows();
    m_trial.beforeDb = m_lastCleanDb;
}

void CQVExtAudioAec::CheckQuality()
{
    uint32_t w = m_proc.QualityWindows();
    if (w == m_seenWindows)
        return;
    m_seenWindows = w;
    double db = m_proc.QualityDb();
    double inDb = m_proc.QualityInDb();
    // Near-end speech raises the level heard against the level played.
    bool nearEnd = m_keptValid && inDb > m_keptInDb + kNearEndDb;
    if (m_fixedDelay || nearEnd)
        return;
    if (m_trial.active) {
        if (w <= m_trial.window + kSettleWindows)
            return;
        bool keep = db >= m_trial.beforeDb - kWorseDb;
        if (keep) {
            m_measuredDelay = m_trial.delay;
            qvLog(1, "ExtAudioPlay::DetectDelay: uDelay=%u", m_measuredDelay);
        } else {
            qvLog(1, "ExtAudioAec: delay %u ms taken back (%d dB before, %d dB after)",
                  m_trial.delay, int(m_trial.beforeDb), int(db));
            m_rejectedDelay = m_trial.delay;
            m_rejectedLeft = kRejectedMeasures;
        }
        m_trial = Trial();
        m_keptValid = false;
        m_keptWindows = 0;
        m_keptDb = m_keptInDb = 0;
        m_lastCleanDb = -100.0;
        return;
    }
    m_lastCleanDb = db;
    if (m_keptWindows < kKeptWindows) {
        // The level of the delay in force: the mean of its first windows.
        m_keptDb = (m_keptDb * m_keptWindows + db) / (m_keptWindows + 1);
        m_keptInDb = (m_keptInDb * m_keptWindows + inDb) / (m_keptWindows + 1);
        m_keptValid = ++m_keptWindows == kKeptWindows;
        m_prevDb = db;
        return;
    }
    // Two windows together: music and speech vary from one to the next.
    double pair = (db + m_prevDb) / 2;
    m_prevDb = db;
    if (pair >= m_keptDb - kDropDb) {
        m_keptDb = 0.8 * m_keptDb + 0.2 * db;
        m_keptInDb = 0.8 * m_keptInDb + 0.2 * inDb;
        return;
    }
    // The echo left the delay in force: start again from the hint with a
    // fresh canceller, and measure anew.
    qvLog(1, "ExtAudioAec: echo lost at %u ms, back to the hint", ChosenDelay(m_hintMs));
    m_measuredDelay = 0;
    m_proc.Restart();
    m_keptValid = false;
    m_keptWindows = 0;
    m_keptDb = m_keptInDb = 0;
    m_lastCleanDb = -100.0;
}

void CQVExtAudioAec::RenderDrop()
{
    if (!m_running || !m_renderList.tail)
        return;
    QVListLink* last = qvListRemove(&m_renderList, m_renderList.tail);
    if (m_sys)
        m_sys->BufFree(BufOf(last), 0);
}

QVSysBuf* CQVExtAudioAec::RenderTake(QVSysBuf* capture)
{
    if (!m_running)
        return nullptr;
    QVSysBuf* render = nullptr;
    if (m_renderSeen)
        render = BufOf(qvListPopFront(&m_renderList));
    if (m_zeroCapture > 0) {
        --m_zeroCapture;
        if (capture && capture->data)
            memset(capture->data, 0, capture->length);
    }
    return render;
}

uint32_t CQVExtAudioAec::ChosenDelay(uint32_t hintMs) const
{
    if (m_fixedDelay)
        return m_fixedDelay;
    if (m_trial.active)
        return m_trial.delay;
    return m_measuredDelay ? m_measuredDelay : hintMs;
}

int CQVExtAudioAec::Process(QVSysBuf* capture, QVSysBuf* render, uint32_t delayHintMs)
{
    if (!m_running || !m_renderSeen || !capture) {
        if (render && m_sys)
            m_sys->BufFree(render, 0);
        return 0;
    }
    const uint8_t* ren = render ? render->data : m_zeroFrame;
    uint32_t renSize = render ? render->length : kFrameBytes;
    m_hintMs = delayHintMs;
    m_proc.ProcessBoth(ren, renSize, capture->data, capture->length, ChosenDelay(delayHintMs));
    if (render && m_sys)
        m_sys->BufFree(render, 0);
    return 1;
}

bool CQVExtAudioAec::IsHolding() const
{
    return m_running && (m_tonePlaying || m_toneTail || m_hold);
}

int CQVExtAudioAec::LoadTone()
{
    FreeTone();
    std::string path = TonePath();
    uint64_t size = 0;
    if (path.empty() || !qvSandboxPathCheck(path.c_str()) ||
        !qvFileInfo(path.c_str(), &size, nullptr, 0) || size < kToneMin || size > 0xFFFFFFFFu)
        return 1;
    uint32_t bytes = static_cast<uint32_t>(size);
    m_toneData = new (std::nothrow) uint8_t[bytes];
    if (!m_toneData)
        return 0;
    uint32_t got = bytes;
    if (!qvFileRead(path.c_str(), m_toneData, &got, 0) || got < kToneMin) {
        FreeTone();
        return 0;
    }
    m_toneSize = got;
    m_toneLoaded = 1;
    return 1;
}

void CQVExtAudioAec::FreeTone()
{
    delete[] m_toneData;
    m_toneData = nullptr;
    m_toneSize = 0;
    m_tonePos = 0;
    m_tonePlaying = 0;
    m_toneTail = 0;
    m_toneLoaded = 0;
}

void CQVExtAudioAec::ToneFrame(uint8_t* data, uint32_t size, uint32_t now)
{
    if (!m_running || !m_toneLoaded || !data)
        return;
    if (m_tonePlaying) {
        uint32_t n = m_toneSize - m_tonePos < size ? m_toneSize - m_tonePos : size;
        memcpy(data, m_toneData + m_tonePos, n);
        memset(data + n, 0, size - n);
        m_tonePos += n;
        m_toneTail = 1;
        if (m_tonePos >= m_toneSize) {
            m_tonePlaying = 0;
            m_toneTailStart = now;
        }
        return;
    }
    if (m_toneTail) {
        if (now - m_toneTailStart > kToneTailMs) {
            m_toneTail = 0;
            return;
        }
        memset(data, 0, size);
    }
}
