#include "QVSpeech.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <spawn.h>

extern char** environ;

namespace {

const char* kText =
    "The quick brown fox jumps over the lazy dog. Peter Piper picked a peck of pickled "
    "peppers. She sells sea shells by the sea shore, and the shells she sells are surely "
    "sea shells. How much wood would a woodchuck chuck if a woodchuck could chuck wood? "
    "Seven silver swans swam silently seaward. A large fawn jumped quickly over white "
    "zinc boxes, while five wizards boxed quickly in the dark.";

bool RunEspeak(const std::string& path, const char* voice, uint32_t wpm)
{
    std::string speed = std::to_string(wpm);
    const char* argv[] = {"espeak-ng", "-v",         voice, "-s",   speed.c_str(),
                          "-w",        path.c_str(), kText, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint32_t Le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// The 16-bit mono samples of a WAV file and its rate; empty on any fault.
std::vector<int16_t> ReadWav(const std::string& path, uint32_t* rate)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out;
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(b.data() + 8, "WAVE", 4) != 0)
        return out;
    size_t at = 12;
    uint32_t channels = 0;
    while (at + 8 <= b.size()) {
        uint32_t len = Le32(&b[at + 4]);
        size_t body = at + 8;
        // espeak-ng writes the data length as 0x7ffff000 when it streams.
        size_t end = std::min(b.size(), body + size_t(len));
        if (memcmp(&b[at], "fmt ", 4) == 0 && len >= 16 && body + 16 <= b.size()) {
            channels = b[body + 2] | b[body + 3] << 8;
            *rate = Le32(&b[body + 4]);
        } else if (memcmp(&b[at], "data", 4) == 0 && channels == 1) {
            for (size_t i = body; i + 1 < end; i += 2)
                out.push_back(int16_t(b[i] | b[i + 1] << 8));
            return out;
        }
        at = body + len + (len & 1);
    }
    return out;
}

// Halves the rate with a windowed-sinc low-pass (cut-off at a quarter of
// the input rate).
std::vector<int16_t> Halve(const std::vector<int16_t>& in)
{
    constexpr int kTaps = 31;
    double h[kTaps];
    double sum = 0;
    for (int i = 0; i < kTaps; ++i) {
        double n = i - (kTaps - 1) / 2.0;
        double sinc = n == 0 ? 0.5 : std::sin(M_PI * 0.5 * n) / (M_PI * n);
        double w = 0.54 - 0.46 * std::cos(2 * M_PI * i / (kTaps - 1));
        h[i] = sinc * w;
        sum += h[i];
    }
    std::vector<int16_t> out;
    out.reserve(in.size() / 2);
    for (size_t o = 0; o * 2 < in.size(); ++o) {
        double acc = 0;
        for (int k = 0; k < kTaps; ++k) {
            long idx = long(o * 2) + k - (kTaps - 1) / 2;
            if (idx >= 0 && size_t(idx) < in.size())
                acc += h[k] / sum * in[size_t(idx)];
        }
        out.push_back(int16_t(std::lround(std::clamp(acc, -32767.0, 32767.0))));
    }
    return out;
}

} // namespace

std::vector<int16_t> qvSpeech11k(const std::string& dir, uint32_t seconds, const char* voice,
                                 uint32_t wordsPerMinute)
{
    std::string path = dir + "/speech.wav";
    uint32_t rate = 0;
    std::vector<int16_t> wav;
    if (RunEspeak(path, voice, wordsPerMinute))
        wav = ReadWav(path, &rate);
    unlink(path.c_str());
    if (wav.empty() || (rate != 22050 && rate != 11025))
        return {};
    std::vector<int16_t> once = rate == 22050 ? Halve(wav) : wav;
    std::vector<int16_t> out;
    size_t want = size_t(seconds) * 11025;
    while (out.size() < want)
        out.insert(out.end(), once.begin(), once.end());
    out.resize(want);
    return out;
}

namespace {

double BlockEnergy(const std::vector<int16_t>& v, size_t at, size_t n)
{
    double e = 0;
    for (size_t i = at; i < at + n && i < v.size(); ++i)
        e += double(v[i]) * v[i];
    return e;
}

} // namespace

double qvErleDb(const std::vector<int16_t>& mic, const std::vector<int16_t>& out,
                const std::vector<int16_t>& far, size_t from, double floorRms)
{
    constexpr size_t kBlock = 110;
    double eMic = 0;
    double eOut = 0;
    size_t end = std::min({mic.size(), out.size(), far.size()});
    for (size_t at = from; at + kBlock <= end; at += kBlock) {
        if (BlockEnergy(far, at, kBlock) < floorRms * floorRms * kBlock)
            continue;
        eMic += BlockEnergy(mic, at, kBlock);
        eOut += BlockEnergy(out, at, kBlock);
    }
    if (eMic <= 0)
        return 0;
    return 10 * std::log10(eMic / std::max(eOut, 1.0));
}

double qvGainDb(const std::vector<int16_t>& in, const std::vector<int16_t>& out, size_t from,
                double floorRms)
{
    constexpr size_t kBlock = 110;
    double eIn = 0;
    double eOut = 0;
    size_t end = std::min(in.size(), out.size());
    for (size_t at = from; at + kBlock <= end; at += kBlock) {
        if (BlockEnergy(in, at, kBlock) < floorRms * floorRms * kBlock)
            continue;
        eIn += BlockEnergy(in, at, kBlock);
        eOut += BlockEnergy(out, at, kBlock);
    }
    if (eIn <= 0)
        return 0;
    return 10 * std::log10(std::max(eOut, 1.0) / eIn);
}
