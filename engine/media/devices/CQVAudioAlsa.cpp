/*
 * Opens ALSA PCM devices by hint index or by fallback name and moves interleaved frames through
 * them. OpenPrimary and OpenFallback choose a name and sizes, and Open negotiates the format and
 * wraps the handle in a Stream, which the caller receives. Handles are non-blocking: Read and
 * Write wait in short slices until the whole block is moved, while the Avail calls return at once.
 * Overruns and underruns are recovered inside the stream, so callers see an error only when
 * recovery fails.
 */
#include "CQVAudioAlsa.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Replaces ALSA's default error handler, which prints to stderr.
void Silent(const char*, int, const char*, int, const char*, ...)
{
}

// Walks the PCM hints of a direction: f(name) for each, in ALSA's order.
template <class F>
void EachHint(QVAudioDir dir, F f)
{
    void** hints = nullptr;
    // Card -1 asks for the hints of every card. When the list cannot be had, f is never called.
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints)
        return;
    const char* want = dir == QVAudioDir::Capture ? "Input" : "Output";
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* ioid = snd_device_name_get_hint(*h, "IOID");
        // No IOID: both directions.
        bool match = name && (!ioid || std::strcmp(ioid, want) == 0);
        // f answers false to stop the walk; the strings and the list are still freed on that path.
        bool more = true;
        if (match)
            more = f(name);
        // The hint strings are heap copies owned by the caller, and free accepts the null of an
        // absent one.
        free(name);
        free(ioid);
        if (!more)
            break;
    }
    snd_device_name_free_hint(hints);
}

} // namespace

// Owns the PCM handle from construction on. The period and buffer sizes are those the device
// granted, which can differ from the ones asked for.
class CQVAudioAlsa::Stream final : public IQVAudioPcm {
public:
    Stream(snd_pcm_t* pcm, QVAudioDir dir, uint32_t frameBytes, uint32_t rate,
           snd_pcm_uframes_t period, snd_pcm_uframes_t buffer)
        : m_pcm(pcm),
          m_dir(dir),
          m_frameBytes(frameBytes),
          m_rate(rate),
          m_period(period),
          m_buffer(buffer)
    {
    }
    ~Stream() override
    {
        // Drop discards what is still queued, so destruction does not wait for playback to finish.
        snd_pcm_drop(m_pcm);
        snd_pcm_close(m_pcm);
    }

    int Start() override
    {
        int r = snd_pcm_prepare(m_pcm);
        // Capture has to be started explicitly. Playback is only prepared and starts by itself
        // once a period has been written, through the threshold set in Open.
        if (r >= 0 && m_dir == QVAudioDir::Capture)
            r = snd_pcm_start(m_pcm);
        return r < 0 ? r : 0;
    }

    int Read(uint8_t* data, uint32_t bytes) override
    {
        // A trailing part of a frame is left out: 10 bytes at 4 bytes a frame read 2 frames.
        return Transfer(data, bytes / m_frameBytes, false);
    }
    int Write(const uint8_t* data, uint32_t bytes) override
    {
        return Transfer(const_cast<uint8_t*>(data), bytes / m_frameBytes, true);
    }
    // The flag is never cleared, so later Read and Write calls on this stream also end with
    // -EINTR. The Avail calls do not look at it.
    void Interrupt() override { m_interrupted.store(true); }

    int Avail() override
    {
        snd_pcm_sframes_t n = snd_pcm_avail_update(m_pcm);
        if (n < 0) {
            // A failed query triggers recovery and reports no frames, even when recovery itself
            // fails.
            Recover(int(n));
            return 0;
        }
        // The cap of 16777216 frames keeps the value within int.
        return int(std::min<snd_pcm_sframes_t>(n, 1 << 24));
    }

    int ReadAvail(uint8_t* data, uint32_t frames) override
    {
        snd_pcm_sframes_t n = snd_pcm_readi(m_pcm, data, frames);
        return Settle(n);
    }
    int WriteAvail(const uint8_t* data, uint32_t frames) override
    {
        snd_pcm_sframes_t n = snd_pcm_writei(m_pcm, data, frames);
        return Settle(n);
    }

    uint32_t BufferFrames() override { return uint32_t(m_buffer); }
    // Rounds down: 441 frames at 11025 Hz give 40 ms, and 256 at 44100 Hz give 5.
    uint32_t PeriodMs() override { return uint32_t(m_period * 1000 / m_rate); }

private:
    // Turns a transfer result into a frame count. Nothing ready and a recovered error both give 0;
    // a failed recovery gives the original error, not the one from recovery.
    int Settle(snd_pcm_sframes_t n)
    {
        if (n >= 0)
            return int(n);
        if (n == -EAGAIN)
            return 0;
        return Recover(int(n)) < 0 ? int(n) : 0;
    }

    // After an overrun or underrun the stream starts again.
    int Recover(int err)
    {
        // Recovery leaves the stream prepared but not running, so capture is started again here;
        // playback restarts when enough has been written. The last argument keeps ALSA from
        // printing.
        int r = snd_pcm_recover(m_pcm, err, 1);
        if (r >= 0 && m_dir == QVAudioDir::Capture)
            snd_pcm_start(m_pcm);
        return r;
    }

    // Blocks until all frames are moved and returns bytes, or returns a negative error. An
    // interruption or error gives no count of the frames already moved.
    int Transfer(uint8_t* data, uint32_t frames, bool write)
    {
        uint32_t done = 0;
        while (done < frames) {
            if (m_interrupted.load())
                return -EINTR;
            uint8_t* at = data + size_t(done) * m_frameBytes;
            snd_pcm_sframes_t n = write ? snd_pcm_writei(m_pcm, at, frames - done)
                                        : snd_pcm_readi(m_pcm, at, frames - done);
            if (n > 0) {
                done += uint32_t(n);
                continue;
            }
            if (n == 0 || n == -EAGAIN) {
                // The wait is limited to 20 ms so that the interrupt flag is looked at again even
                // when the device stays silent.
                snd_pcm_wait(m_pcm, 20);
                continue;
            }
            // After a successful recovery the loop resumes at done, so frames already moved are
            // not repeated.
            if (Recover(int(n)) < 0)
                return int(n);
        }
        return int(done * m_frameBytes);
    }

    snd_pcm_t* m_pcm;
    const QVAudioDir m_dir;
    const uint32_t m_frameBytes;
    const uint32_t m_rate;
    const snd_pcm_uframes_t m_period;
    const snd_pcm_uframes_t m_buffer;
    // Atomic so that another thread can interrupt one that is inside Transfer.
    std::atomic<bool> m_interrupted{false};
};

CQVAudioAlsa::CQVAudioAlsa()
{
    // The handler is process-wide, so the first object installs it for all of them.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(Silent); });
}

std::string CQVAudioAlsa::HintName(QVAudioDir dir, uint32_t index)
{
    std::string found;
    uint32_t i = 0;
    EachHint(dir, [&](const char* name) {
        // Only hints that match the direction are counted. An index past the last one leaves the
        // name empty, which OpenPrimary takes as no device.
        if (i++ == index) {
            found = name;
            return false;
        }
        return true;
    });
    return found;
}

IQVAudioPcm* CQVAudioAlsa::Open(const char* name, QVAudioDir dir, const QVAudioFormat& format,
                                uint32_t periodFrames, uint32_t bufferFrames, QVAudioError* error)
{
    *error = {};
    snd_pcm_format_t sample = format.bits == 16 ? SND_PCM_FORMAT_S16_LE
        : format.bits == 8                      ? SND_PCM_FORMAT_U8
                                                : SND_PCM_FORMAT_UNKNOWN;
    if (sample == SND_PCM_FORMAT_UNKNOWN || format.channels == 0 || format.rate == 0 ||
        periodFrames == 0) {
        *error = {"snd_pcm_hw_params", EINVAL};
        return nullptr;
    }
    snd_pcm_t* pcm = nullptr;
    // Non-blocking mode keeps the open from waiting on a busy device and makes transfers answer
    // -EAGAIN, which Transfer and Settle depend on.
    int r = snd_pcm_open(
        &pcm, name, dir == QVAudioDir::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
        SND_PCM_NONBLOCK);
    if (r < 0) {
        *error = {"snd_pcm_open", -r};
        return nullptr;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = periodFrames;
    snd_pcm_uframes_t buffer = bufferFrames;
    unsigned rate = format.rate;
    // Names the stage for the error report; it changes once the hardware setup has succeeded.
    const char* call = "snd_pcm_hw_params";
    // Each step narrows the configurations left by the one before and is skipped after a failure,
    // so r keeps the first error.
    r = snd_pcm_hw_params_any(pcm, hw);
    if (r >= 0)
        r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (r >= 0)
        r = snd_pcm_hw_params_set_format(pcm, hw, sample);
    if (r >= 0)
        r = snd_pcm_hw_params_set_channels(pcm, hw, format.channels);
    if (r >= 0)
        r = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
    // The nearest rate can be another one; a device that offers 48000 for 44100 is refused, since
    // nothing here resamples.
    if (r >= 0 && rate != format.rate)
        r = -EINVAL;
    if (r >= 0)
        r = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    if (r >= 0)
        r = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if (r >= 0)
        r = snd_pcm_hw_params(pcm, hw);
    if (r >= 0) {
        // The near calls may have moved both sizes, so the granted ones are read back for the
        // thresholds and the Stream.
        snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
        snd_pcm_hw_params_get_buffer_size(hw, &buffer);
        call = "snd_pcm_sw_params";
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        r = snd_pcm_sw_params_current(pcm, sw);
        // Playback starts with its first period, not with a full buffer.
        if (r >= 0)
            r = snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
        // Makes a waiting transfer wake when a whole period is ready.
        if (r >= 0)
            r = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
        if (r >= 0)
            r = snd_pcm_sw_params(pcm, sw);
    }
    if (r < 0) {
        snd_pcm_close(pcm);
        *error = {call, -r};
        return nullptr;
    }
    auto* stream =
        new (std::nothrow) Stream(pcm, dir, format.FrameBytes(), format.rate, period, buffer);
    if (!stream) {
        // No Stream exists to own the handle, so it is closed here, and the null pointer is
        // returned below.
        snd_pcm_close(pcm);
        *error = {"snd_pcm_open", ENOMEM};
    }
    return stream;
}

IQVAudioPcm* CQVAudioAlsa::OpenPrimary(QVAudioDir dir, uint32_t index, const QVAudioFormat& format,
                                       uint32_t bufferBytes, QVAudioError* error)
{
    // Indexes from 0xFFFF up mean the default device and skip the hint list.
    std::string name = index >= 0xFFFF ? "default" : HintName(dir, index);
    if (name.empty()) {
        *error = {"snd_device_name_hint", ENODEV};
        return nullptr;
    }
    // bufferBytes is one period, and the device buffer is asked to hold four. With 4-byte frames,
    // 3528 bytes make a period of 882 frames and a buffer of 3528. Less than one frame gives 0,
    // which Open refuses with EINVAL.
    uint32_t frames = format.FrameBytes() ? bufferBytes / format.FrameBytes() : 0;
    return Open(name.c_str(), dir, format, frames, 4 * frames, error);
}

uint32_t CQVAudioAlsa::FallbackCount(QVAudioDir dir)
{
    return dir == QVAudioDir::Playback ? 3 : 1;
}

IQVAudioPcm* CQVAudioAlsa::OpenFallback(QVAudioDir dir, uint32_t attempt,
                                        const QVAudioFormat& format, uint32_t bufferFrames,
                                        QVAudioError* error)
{
    static const char* const kPlayback[] = {"default", "sysdefault", "plughw:0,0"};
    // Capture has one name whatever the attempt; playback wraps around its three.
    const char* name = dir == QVAudioDir::Capture ? "default" : kPlayback[attempt % 3];
    // A buffer of 1024 frames gives periods of 256; below 4 frames the period is held at 1,
    // because Open refuses 0.
    uint32_t period = bufferFrames / 4 ? bufferFrames / 4 : 1;
    return Open(name, dir, format, period, bufferFrames, error);
}

bool CQVAudioAlsa::IsMissingEndpoint(const QVAudioError& error)
{
    // Judges by the failed call, not by the error code: a device that opens but rejects the format
    // does not count, nor does an index without a hint.
    return std::strcmp(error.call, "snd_pcm_open") == 0;
}

void CQVAudioAlsa::ListPlayback(const std::function<void(uint32_t, uint32_t, const char*)>& f)
{
    uint32_t i = 0;
    EachHint(QVAudioDir::Playback, [&](const char* name) {
        // The numbers count matching hints in the same order as HintName, so they can serve as
        // OpenPrimary's index while the hint list is unchanged.
        f(i++, 1, name);
        return true;
    });
}
