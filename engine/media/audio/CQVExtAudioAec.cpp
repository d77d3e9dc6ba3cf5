#include "CQVExtAudioAec.h"

#include <algorithm>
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
    if (!path || strlen(path) >= 256 || !qvSandboxFileSize(path, &size) || size == 0)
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
    m_keptWindows = 0;
    m_keptDb = m_prevDb = 0;
    m_frames = 0;
    m_followFrames = 0;
    m_followDelay = 0;
    m_droppedDelay = 0;
    m_passOverUntil = 0;
    m_passOverFrames = kPassOverFrames;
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
    ++m_frames;
    if (m_measureCount >= kMeasureFrames) {
        m_measureCount = 0;
        Measure();
    }
    CheckQuality();
    FollowFinder();
    CheckTrial();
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
    if (!PassedOver(d))
        StartTrial(d);
}

void CQVExtAudioAec::CheckQuality()
{
    uint32_t w = m_proc.QualityWindows();
    if (w == m_seenWindows)
        return;
    m_seenWindows = w;
    if (m_fixedDelay)
        return;
    double db = m_proc.QualityDb();
    if (m_keptWindows < kKeptWindows) {
        // The level of the canceller in force: the mean of its first windows.
        m_keptDb = (m_keptDb * m_keptWindows + db) / (m_keptWindows + 1);
        ++m_keptWindows;
        m_prevDb = db;
        return;
    }
    // Two windows together: music and speech vary from one to the next.
    double pair = (db + m_prevDb) / 2;
    m_prevDb = db;
    if (pair >= m_keptDb - kDropDb) {
        m_keptDb = 0.8 * m_keptDb + 0.2 * db;
        return;
    }
    // The canceller in force leaves much more than it did: the echo moved
    // where it no longer reaches, or the near end talks. A fresh canceller
    // at the delay found beside it tells the two apart: it only wins when
    // the echo moved.
    if (m_trial.active)
        return;
    int found = m_proc.FoundDelay();
    uint32_t d = found >= 0 ? uint32_t(found) : ChosenDelay(m_hintMs);
    if (!PassedOver(d))
        StartTrial(d);
}

void CQVExtAudioAec::FollowFinder()
{
    int found = m_proc.FoundDelay();
    if (m_fixedDelay || found < 0)
        return;
    uint32_t d = uint32_t(found);
    if (Near(d, ChosenDelay(m_hintMs), kConfirmMs) ||
        (m_trial.active && Near(d, m_trial.delay, kConfirmMs))) {
        m_followFrames = 0;
        return;
    }
    // The finder's delay moved away from the one in force (and from the one
    // on trial): once it stays there, it is tried at once, and a trial of
    // an older estimate gives way to it.
    if (m_followFrames && Near(d, m_followDelay, kConfirmMs))
        ++m_followFrames;
    else {
        m_followDelay = d;
        m_followFrames = 1;
    }
    if (m_followFrames < kFollowFrames || PassedOver(d))
        return;
    m_followFrames = 0;
    if (m_trial.active) {
        // The finder left the estimate on trial: a candidate that already
        // wins is put in force, any other gives way, and the finder's
        // delay is tried next at once.
        double db = m_proc.TrialGainDb();
        bool wins = m_proc.TrialParts() >= kClearParts && db >= Needed();
        EndTrial(wins, db, false);
    }
    StartTrial(d);
}

bool CQVExtAudioAec::PassedOver(uint32_t delay) const
{
    return m_droppedDelay && Near(delay, m_droppedDelay, kConfirmMs) &&
        int32_t(m_passOverUntil - m_frames) > 0;
}

void CQVExtAudioAec::StartTrial(uint32_t delay)
{
    if (!m_proc.StartTrial(delay, kSettleParts))
        return;
    m_trial = Trial();
    m_trial.active = true;
    m_trial.delay = delay;
    qvLog(1, "ExtAudioAec: trying %u ms beside %u ms", delay, ChosenDelay(m_hintMs));
}

void CQVExtAudioAec::CheckTrial()
{
    if (!m_trial.active)
        return;
    if (m_fixedDelay) {
        EndTrial(false, 0);
        return;
    }
    uint32_t w = m_proc.TrialWindows();
    uint32_t parts = m_proc.TrialParts();
    if (w == m_trial.seen && parts == m_trial.parts)
        return;
    m_trial.seen = w;
    m_trial.parts = parts;
    double db = m_proc.TrialGainDb();
    bool clear = parts >= kClearParts;
    bool judged = parts >= kJudgeParts && w >= kJudgeWindows;
    bool last = w >= kTrialWindows;
    // Early, on the latest parts alone (a fresh candidate's first ones
    // trail): a candidate that cancels much better, or better where the
    // finder moved from the delay in force to the candidate's (the echo
    // moved there), is taken at once.
    double recent = clear ? m_proc.TrialGainDb(kClearParts) : 0;
    if ((clear && recent >= (FinderMovedTo(m_trial.delay) ? kBetterDb : kClearDb)) ||
        (judged && db >= Needed()) || (last && clear && db >= kEvenDb))
        EndTrial(true, clear && recent > db ? recent : db);
    // At the end a candidate that cancels at least as well is taken (above):
    // the finder put it at the echo's start, where the canceller in force
    // may sit on a later reflection.
    else if ((judged && db <= -kWorseDb) || last)
        EndTrial(false, db);
}

bool CQVExtAudioAec::FinderMovedTo(uint32_t delay)
{
    int found = m_proc.FoundDelay();
    return found >= 0 && Near(uint32_t(found), delay, kConfirmMs) &&
        !Near(uint32_t(found), ChosenDelay(m_hintMs), kConfirmMs);
}

double CQVExtAudioAec::Needed() const
{
    return m_measuredDelay ? kBetterDb : kAtHintDb;
}

void CQVExtAudioAec::EndTrial(bool adopt, double db, bool passOver)
{
    uint32_t delay = m_trial.delay;
    m_trial = Trial();
    m_proc.EndTrial(adopt);
    if (adopt) {
        m_keptWindows = 0;
        m_keptDb = 0;
        m_seenWindows = m_proc.QualityWindows();
        // 0 stands for no measurement: an echo at once is kept as 1 ms.
        m_measuredDelay = delay ? delay : 1;
        m_droppedDelay = 0;
        m_passOverFrames = kPassOverFrames;
        qvLog(1, "ExtAudioPlay::DetectDelay: uDelay=%u", m_measuredDelay);
        return;
    }
    qvLog(1, "ExtAudioAec: delay %u ms not taken (%d dB against %u ms)", delay, int(db),
          ChosenDelay(m_hintMs));
    if (!passOver)
        return;
    // The same estimate again is passed over a while, longer each time.
    if (m_droppedDelay && Near(delay, m_droppedDelay, kConfirmMs))
        m_passOverFrames = std::min(2 * m_passOverFrames, kPassOverMaxFrames);
    else
        m_passOverFrames = kPassOverFrames;
    m_droppedDelay = delay;
    m_passOverUntil = m_frames + m_passOverFrames;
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
    bool known = m_fixedDelay || m_measuredDelay;
    m_proc.ProcessBoth(ren, renSize, capture->data, capture->length, ChosenDelay(delayHintMs),
                       known ? CQVAudioProc::kMarginMs : CQVAudioProc::kHintMarginMs);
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
    // Read from the file as opened in its folder inside the sandbox, never
    // through a link at its name. A tone that is missing, too short or too
    // long is no tone; one that cannot be read fails the start.
    int result = 1;
    qvSandboxReadByPath(path.c_str(), [&](const char* opened) {
        uint64_t size = 0;
        if (!qvFileInfo(opened, &size, nullptr, 0) || size < kToneMin || size > 0xFFFFFFFFu)
            return false;
        uint32_t got = static_cast<uint32_t>(size);
        m_toneData = new (std::nothrow) uint8_t[got];
        if (!m_toneData || !qvFileRead(opened, m_toneData, &got, 0) || got < kToneMin) {
            FreeTone();
            result = 0;
            return false;
        }
        m_toneSize = got;
        m_toneLoaded = 1;
        return true;
    });
    return result;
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
