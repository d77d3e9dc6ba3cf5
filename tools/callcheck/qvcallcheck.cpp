// qvcallcheck: the figures of a call between two test hosts (qvCallCheck.h).
//
//   qvcallcheck shot FILE.ppm
//       "frame=N stamp=S psnr_y=D" for a WindowShot file of a window that
//       showed the pattern camera (N the picture's frame, S the number its
//       cells show); exit 1 when no stamp is read
//   qvcallcheck delay MIC.wav MIC_START_US SPEAKER.wav SPEAKER_START_US
//       "delay_ms=D r=R": the mouth-to-ear delay of the speaker file against
//       the other side's microphone material (both 11025 Hz mono); exit 1,
//       saying why, when it cannot be measured (a file unread, material
//       shorter than 4 s, less than 3 s of sound at the speakers)
//   qvcallcheck pattern FILE.rgb WIDTH HEIGHT FRAMES PERIOD_MS
//       the pattern camera's first FRAMES pictures as raw R, G, B rows (the
//       material of a media file the ffmpeg program codes)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvCallCheck.h"

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: qvcallcheck shot FILE.ppm\n"
                 "       qvcallcheck delay MIC.wav MIC_START_US SPEAKER.wav "
                 "SPEAKER_START_US\n"
                 "       qvcallcheck pattern FILE.rgb WIDTH HEIGHT FRAMES PERIOD_MS\n");
    return 2;
}

bool Number(const char* text, long long* out)
{
    char* end = nullptr;
    *out = std::strtoll(text, &end, 10);
    return *text && !*end;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "shot" && argc == 3) {
        QVCallPicture pic;
        if (!qvCallReadPpm(argv[2], &pic)) {
            std::fprintf(stderr, "qvcallcheck: %s is not a P6 picture\n", argv[2]);
            return 1;
        }
        const QVCallShot shot = qvCallCheckShot(pic);
        if (!shot.ok) {
            std::fprintf(stderr, "qvcallcheck: no frame stamp in %s\n", argv[2]);
            return 1;
        }
        std::printf("frame=%u stamp=%u psnr_y=%.1f\n", shot.frame, shot.counter, shot.psnrY);
        return 0;
    }
    if (what == "delay" && argc == 6) {
        long long micStart = 0, spkStart = 0;
        if (!Number(argv[3], &micStart) || !Number(argv[5], &spkStart))
            return Usage();
        const std::vector<int16_t> mic = qvCallReadWav(argv[2]);
        const std::vector<int16_t> spk = qvCallReadWav(argv[4]);
        if (mic.empty() || spk.empty()) {
            std::fprintf(stderr, "qvcallcheck: %s is not a 16-bit PCM WAV file with samples\n",
                         argv[mic.empty() ? 2 : 4]);
            return 1;
        }
        const QVCallDelay d = qvCallFindDelay(mic, micStart, spk, spkStart);
        if (!d.refused.empty()) {
            std::fprintf(stderr, "qvcallcheck: the delay cannot be measured: %s\n",
                         d.refused.c_str());
            return 1;
        }
        std::printf("delay_ms=%.0f r=%.2f\n", d.delay * 1000, d.r);
        return 0;
    }
    if (what == "pattern" && argc == 7) {
        long long w = 0, h = 0, frames = 0, period = 0;
        if (!Number(argv[3], &w) || !Number(argv[4], &h) || !Number(argv[5], &frames) ||
            !Number(argv[6], &period) || w < 256 || w > 1920 || h < 16 || h > 1080 || frames < 1 ||
            frames > 100000 || period < 1 || period > 1000)
            return Usage();
        if (!qvCallWritePatternRaw(argv[2], uint32_t(w), uint32_t(h), uint32_t(frames),
                                   uint32_t(period))) {
            std::fprintf(stderr, "qvcallcheck: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    return Usage();
}
