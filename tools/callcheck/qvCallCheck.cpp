/*
 * Judges a call from two recordings: a picture of the test pattern, scored by how well it
 * survived, and a speaker file, timed against the sound that went into the other side's
 * microphone. For the picture, the numbers are read out of its cells, candidate frames are
 * repainted with the camera's own painter, and the closest by luma error wins. For the sound, WAV
 * files are brought to one sample rate, then a coarse correlation on averaged samples picks the
 * place where a sample-exact one looks. Loading and measuring are separate steps, and results
 * travel only through arguments and return values.
 */
#include "qvCallCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "CQVCameraPattern.h"

namespace {

// Integer weights over 256 with 128 added for rounding. They sum to 220, so white gives (220 * 255
// + 128) >> 8 = 219, plus 16 = 235, and black gives 16.
uint32_t Luma(const uint8_t* p)
{
    return ((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16;
}

uint32_t Le32(const uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 128 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// No mean is subtracted, and the energy of mic is summed only over the samples visited, so
// loudness cancels out. Silence on either side gives 0 instead of a division by zero. mic must not
// be empty, as its size is the divisor of the wrap.
double qvCallCorr(const std::vector<double>& x, const std::vector<double>& mic, int64_t shift)
{
    const int64_t n = int64_t(mic.size());
    double xy = 0, xx = 0, yy = 0;
    // % keeps the sign of its left side, hence the second step: shift -3 with n 10 gives -3, then
    // 7.
    int64_t at = ((shift % n) + n) % n;
    for (double v : x) {
        const double y = mic[size_t(at)];
        xy += v * y;
        xx += v * v;
        yy += y * y;
        if (++at == n)
            at = 0;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

std::vector<double> qvCallDecimate(const std::vector<int16_t>& s, size_t from, size_t count,
                                   size_t by)
{
    // A remainder is dropped: 11025 samples by 8 give 1378 groups, and the last sample goes
    // unused. Neither `by` nor the size of s may be 0.
    std::vector<double> out(count / by);
    for (size_t q = 0; q < out.size(); ++q) {
        double sum = 0;
        for (size_t k = 0; k < by; ++k)
            sum += s[(from + q * by + k) % s.size()];
        out[q] = sum / double(by);
    }
    return out;
}

bool qvCallReadPpm(const std::string& path, QVCallPicture* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned w = 0, h = 0, maxval = 0;
    // fgetc takes exactly the one whitespace byte after maxval. A blank at the end of the scan
    // format would also swallow first pixel bytes that happen to look like whitespace. The size
    // limits are tested before the resize, so a header cannot ask for more than 8192 x 8192 x 3
    // bytes.
    bool ok = std::fscanf(f, "P6 %u %u %u", &w, &h, &maxval) == 3 && maxval == 255 && w > 0 &&
        h > 0 && w <= 8192 && h <= 8192 && std::fgetc(f) != EOF;
    if (ok) {
        out->width = w;
        out->height = h;
        out->rgb.resize(size_t(w) * h * 3);
        ok = std::fread(out->rgb.data(), 1, out->rgb.size(), f) == out->rgb.size();
    }
    std::fclose(f);
    return ok;
}

bool qvCallReadStamp(const QVCallPicture& pic, uint32_t* counter, uint32_t* tick)
{
    *counter = *tick = 0;
    // 64 cells of 4 pixels need 256 columns.
    if (pic.width < 256 || pic.height < 16 || pic.rgb.size() < size_t(pic.width) * pic.height * 3)
        return false;
    // Row 12, the middle of each 4-pixel cell.
    for (uint32_t bit = 0; bit < 64; ++bit) {
        const uint8_t* p = &pic.rgb[(size_t(12) * pic.width + bit * 4 + 2) * 3];
        uint32_t& word = bit < 32 ? *counter : *tick;
        // Highest bit first, 32 cells for the counter and then 32 for the tick. A cell counts as 1
        // when its three channels sum to more than 384, about half of 765, which tolerates coding
        // noise.
        word = word << 1 | (p[0] + p[1] + p[2] > 384 ? 1u : 0u);
    }
    return true;
}

QVCallPicture qvCallPattern(uint32_t width, uint32_t height, uint32_t counter, uint32_t tick)
{
    QVCallPicture pic;
    pic.width = width;
    pic.height = height;
    std::vector<uint8_t> bottomUp(size_t(width) * height * 3);
    CQVCameraPattern::Paint(bottomUp.data(), width, height, counter, tick);
    pic.rgb.resize(bottomUp.size());
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Paint's rows run bottom to top with blue first; this turns both round, so at height
            // 480 the top row is read from row 479.
            const uint8_t* s = &bottomUp[(size_t(height - 1 - y) * width + x) * 3];
            uint8_t* d = &pic.rgb[(size_t(y) * width + x) * 3];
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    return pic;
}

bool qvCallWritePatternRaw(const std::string& path, uint32_t width, uint32_t height,
                           uint32_t frames, uint32_t periodMs)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (uint32_t k = 0; k < frames && file; ++k) {
        const QVCallPicture pic = qvCallPattern(width, height, k, k * periodMs);
        file.write(reinterpret_cast<const char*>(pic.rgb.data()), std::streamsize(pic.rgb.size()));
    }
    // Closing flushes what is still buffered, so a write that fails only now still shows in the
    // returned state.
    file.close();
    return bool(file);
}

double qvCallPsnrY(const QVCallPicture& a, const QVCallPicture& b, uint32_t skipFrom,
                   uint32_t skipTo)
{
    const size_t n = size_t(a.width) * a.height;
    if (a.width != b.width || a.height != b.height || !n || a.rgb.size() < n * 3 ||
        b.rgb.size() < n * 3)
        return 0;
    double sum = 0;
    size_t counted = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t row = i / a.width;
        if (row >= skipFrom && row < skipTo)
            continue;
        const double d = double(Luma(&a.rgb[i * 3])) - double(Luma(&b.rgb[i * 3]));
        sum += d * d;
        counted++;
    }
    if (!counted)
        return 0;
    // Equal pictures would divide by zero below; 99 stands for the unbounded result. A mean
    // squared error of 1 gives about 48.1 dB.
    if (sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * double(counted) / sum);
}

QVCallShot qvCallCheckShot(const QVCallPicture& shown)
{
    QVCallShot out;
    if (!qvCallReadStamp(shown, &out.counter, &out.tick))
        return out;
    // Below any PSNR returned, so lag 0 is always taken first; the strict comparison then keeps
    // the smaller lag on a tie.
    out.ok = true;
    // The stamp may lag the picture (see the header): of the frames from
    // the stamp's number on, the one whose bars the picture shows. The
    // bars repeat every 8 frames, so exactly one of 8 frames matches.
    out.psnrY = -1;
    for (uint32_t lag = 0; lag < 8; ++lag) {
        const double psnr = qvCallPsnrY(
            qvCallPattern(shown.width, shown.height, out.counter + lag, out.tick), shown, 8, 16);
        if (psnr > out.psnrY) {
            out.psnrY = psnr;
            out.frame = out.counter + lag;
        }
    }
    return out;
}

std::vector<int16_t> qvCallReadWav(const std::string& path, uint32_t rate)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(file)), {});
    std::vector<int16_t> s;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
        return s;
    uint32_t channels = 0, fileRate = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size = Le32(&b[at + 4]);
        const size_t body = at + 8;
        // A file still being written (qvhost's speaker file before its end,
        // espeak-ng's streamed output) gives 0 or a huge length: its data
        // run to the end of the file.
        if (size > b.size() - body || (size == 0 && !std::memcmp(&b[at], "data", 4)))
            size = uint32_t(b.size() - body);
        // The size was cut to the bytes present above, so 16 here also proves that the fields up
        // to body + 15 can be read.
        if (!std::memcmp(&b[at], "fmt ", 4) && size >= 16) {
            const uint32_t format = b[body] | b[body + 1] << 8;
            const uint32_t bits = b[body + 14] | b[body + 15] << 8;
            channels = b[body + 2] | b[body + 3] << 8;
            fileRate = Le32(&b[body + 4]);
            if (format != 1 || bits != 16 || !channels || !fileRate)
                return s;
        } else if (!std::memcmp(&b[at], "data", 4) && channels) {
            // The first channel, at `rate` by the nearest earlier sample, as
            // qvhost's microphone plays a file of another rate.
            const size_t frames = size / (2 * channels);
            // From 44100 to 11025 Hz, output sample 1 reads frame 4; from 8000 Hz it repeats frame
            // 0. The products are 64-bit because frames times rate can pass 32 bits. Rounding down
            // in both places keeps the frame read below `frames`.
            const size_t out = size_t(uint64_t(frames) * rate / fileRate);
            s.resize(out);
            for (size_t i = 0; i < out; ++i) {
                const uint8_t* p = &b[body + size_t(uint64_t(i) * fileRate / rate) * 2 * channels];
                s[i] = int16_t(p[0] | p[1] << 8);
            }
            return s;
        }
        // RIFF chunks are padded to an even length: a body of 5 bytes is followed by one filler
        // byte.
        at = body + size + (size & 1);
    }
    return s;
}

QVCallDelay qvCallFindDelay(const std::vector<int16_t>& mic, int64_t micStartUs,
                            const std::vector<int16_t>& spk, int64_t spkStartUs, uint32_t rate)
{
    QVCallDelay best;
    const size_t kRate = rate;
    size_t first = 0, last = spk.size();
    // Trims quiet ends, so that the 3 s minimum below counts from the first to the last sample of
    // at least 300; pauses in between count as sound.
    while (first < spk.size() && std::abs(spk[first]) < 300)
        first++;
    while (last > first && std::abs(spk[last - 1]) < 300)
        last--;
    // The talk's last four seconds (all of it from its second second on
    // when shorter), half a second before its end.
    if (!rate) {
        best.refused = "no sample rate";
        return best;
    }
    if (double(mic.size()) < kQVCallMicMinSeconds * double(kRate)) {
        char why[160];
        std::snprintf(why, sizeof(why),
                      "the microphone material holds %.1f s; at least %.0f s tell the delays "
                      "searched apart",
                      double(mic.size()) / double(kRate), kQVCallMicMinSeconds);
        best.refused = why;
        return best;
    }
    if (last < first + 3 * kRate) {
        best.refused = "the speaker file holds less than 3 s of sound";
        return best;
    }
    const size_t from = std::max<size_t>(first + kRate, last - kRate / 2 - 4 * kRate);
    const size_t count = last - kRate / 2 - from;
    // Seconds by which the speaker room started after the microphone room; it turns a lag between
    // file positions into a wall-clock delay.
    const double offset = double(spkStartUs - micStartUs) / 1e6;
    // The material's index heard at speaker sample `at` after a delay d.
    auto micAt = [&](size_t at, double d) {
        // The inverse of the delay formula at the end. At 11025 Hz with offset 1, sample 44100
        // after a delay of 3 s maps to 44100 - 22050 = 22050. A longer delay means an earlier
        // index, so the coarse search runs from 3.0 to -0.5.
        return int64_t(at) - int64_t(std::lround((d - offset) * double(kRate)));
    };
    // One second at a time: play-out may slip (a late block, frames a
    // queue dropped to catch up), so each second finds its own delay,
    // coarsely on both decimated by 8 over delays of -0.5 to 3 s, then
    // sample by sample within 50 ms of that; the best second gives r and
    // the delay.
    constexpr size_t kBy = 8;
    // Cut to a multiple of 8 so the decimated loop has no uneven group at its seam; the fine pass
    // uses the full material.
    const size_t n8 = mic.size() / kBy * kBy;
    std::vector<int16_t> micCut(mic.begin(), mic.begin() + std::ptrdiff_t(n8));
    const std::vector<double> mic8 = qvCallDecimate(micCut, 0, n8, kBy);
    const std::vector<double> micD(mic.begin(), mic.end());
    const int64_t slip = int64_t(kRate / 20);
    for (size_t w = 0; w + kRate <= count; w += kRate) {
        const size_t at = from + w;
        const std::vector<double> spk8 = qvCallDecimate(spk, at, kRate, kBy);
        int64_t coarse = micAt(at, 3.0);
        // Under the lowest possible correlation, -1, so the first lag always replaces it.
        double coarseR = -2;
        for (int64_t s = micAt(at, 3.0); s <= micAt(at, -0.5); s += int64_t(kBy)) {
            // Division rounded down for negative indices too: -3 gives -1, where plain division
            // would give 0 and put two groups on one index.
            const int64_t s8 =
                s >= 0 ? s / int64_t(kBy) : -((-s + int64_t(kBy) - 1) / int64_t(kBy));
            const double r = qvCallCorr(spk8, mic8, s8);
            if (r > coarseR) {
                coarseR = r;
                coarse = s;
            }
        }
        const std::vector<double> spkD(spk.begin() + std::ptrdiff_t(at),
                                       spk.begin() + std::ptrdiff_t(at + kRate));
        for (int64_t s = coarse - slip; s <= coarse + slip; ++s) {
            const double r = qvCallCorr(spkD, micD, s);
            // `best` is kept across all seconds and starts at r 0, so only a positive match is
            // recorded.
            if (r > best.r) {
                best.r = r;
                // s is deliberately left unwrapped: reduced to the material's length, it would
                // yield a delay off by whole loops.
                best.delay = double(int64_t(at) - s) / double(kRate) + offset;
            }
        }
    }
    return best;
}
