/*
 * Produces test audio at 11025 Hz mono and measures how processing changed its level. Speech comes
 * from espeak-ng through a temporary WAV file that is parsed, halved in rate if needed and
 * repeated to the wanted length; music is computed sample by sample and is the same on each run.
 * The three dB functions share one scheme: they walk the signals in blocks of 110 samples, about
 * 10 ms, skip blocks whose reference signal is too quiet, and compare the summed energies of the
 * rest.
 */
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

// Also the fallback: qvSpeechText returns it for a language outside its table, and qvSpeech11k
// speaks it when text is null.
const char* kText =
    "The quick brown fox jumps over the lazy dog. Peter Piper picked a peck of pickled "
    "peppers. She sells sea shells by the sea shore, and the shells she sells are surely "
    "sea shells. How much wood would a woodchuck chuck if a woodchuck could chuck wood? "
    "Seven silver swans swam silently seaward. A large fawn jumped quickly over white "
    "zinc boxes, while five wizards boxed quickly in the dark.";

const char* kTextDe =
    "Der schnelle braune Fuchs springt über den faulen Hund. Fischers Fritz fischt frische "
    "Fische, frische Fische fischt Fischers Fritz. Zwischen zwei Zwetschgenzweigen sitzen zwei "
    "zwitschernde Schwalben. Im dunklen Wald wohnt eine alte Eule, die jede Nacht leise singt.";

const char* kTextEs =
    "El veloz murciélago hindú comía feliz cardillo y kiwi. Tres tristes tigres tragaban trigo "
    "en un trigal. La cigüeña tocaba el saxofón detrás del palenque de paja. Pablito clavó un "
    "clavito en la calva de un calvito, un clavito clavó Pablito.";

const char* kTextFr =
    "Portez ce vieux whisky au juge blond qui fume. Les chaussettes de l'archiduchesse sont-elles "
    "sèches, archisèches? Un chasseur sachant chasser doit savoir chasser sans son chien. Le "
    "petit chat gris dort au soleil près de la fenêtre ouverte.";

const char* kTextCmn =
    "今天天气很好，我们一起去公园散步吧。四是四，十是十，十四是十四，四十是四十。"
    "吃葡萄不吐葡萄皮，不吃葡萄倒吐葡萄皮。小明每天早上七点起床，然后坐公共汽车去"
    "学校上课。";

const char* kTextIt =
    "Sopra la panca la capra campa, sotto la panca la capra crepa. Trentatré trentini entrarono "
    "a Trento tutti e trentatré trotterellando. Il vecchio pescatore ripara la rete sulla "
    "spiaggia mentre il sole tramonta dietro le colline.";

const char* kTextPt =
    "O rato roeu a roupa do rei de Roma. Três pratos de trigo para três tigres tristes. A "
    "menina comprou pão fresco na padaria da esquina e voltou para casa a cantar baixinho.";

const char* kTextNl =
    "De kat krabt de krullen van de trap. Achter de dijk ligt een oude molen die langzaam "
    "draait in de wind. Wij fietsen elke zaterdag samen naar de markt om verse kaas te kopen.";

const char* kTextPl =
    "W Szczebrzeszynie chrząszcz brzmi w trzcinie. Stół z powyłamywanymi nogami stoi w "
    "kuchni. Babcia piecze szarlotkę, a dzieci bawią się w ogrodzie aż do wieczora.";

const char* kTextSv =
    "Sju sjösjuka sjömän sköttes av sju sköna sjuksköterskor. Flyg fula fluga flyg, och "
    "flugan flög. På sommaren badar vi i sjön och äter jordgubbar på bryggan.";

// Blocks until espeak-ng has ended and returns true only for a normal exit with code 0, so the
// file at path is complete when it is read. No shell is involved: the text is a single argument
// and needs no quoting.
bool RunEspeak(const std::string& path, const char* voice, uint32_t wpm, const char* text)
{
    std::string speed = std::to_string(wpm);
    const char* argv[] = {"espeak-ng", "-v",         voice, "-s",   speed.c_str(),
                          "-w",        path.c_str(), text,  nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads little-endian bytes: 22 56 00 00 (hex) gives 0x5622 = 22050. The cast on the top byte
// keeps a value of 0x80 or more from being shifted into the sign bit of an int.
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
    // Each chunk is a 4-byte name, a 4-byte length and the body. The condition guarantees that
    // name and length can be read.
    while (at + 8 <= b.size()) {
        uint32_t len = Le32(&b[at + 4]);
        size_t body = at + 8;
        // espeak-ng writes the data length as 0x7ffff000 when it streams.
        size_t end = std::min(b.size(), body + size_t(len));
        // The format chunk has to come before the data: channels starts at 0, so samples met
        // earlier, or samples of a stereo file, are passed over and the result stays empty. rate
        // is written only here.
        if (memcmp(&b[at], "fmt ", 4) == 0 && len >= 16 && body + 16 <= b.size()) {
            channels = b[body + 2] | b[body + 3] << 8;
            *rate = Le32(&b[body + 4]);
        } else if (memcmp(&b[at], "data", 4) == 0 && channels == 1) {
            // Testing i + 1 drops an odd last byte instead of reading past the end.
            for (size_t i = body; i + 1 < end; i += 2)
                out.push_back(int16_t(b[i] | b[i + 1] << 8));
            return out;
        }
        // Chunks are padded to an even size: a body of 5 bytes takes up 6.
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
        // At the centre tap the formula would be 0 / 0; 0.5 is its limit there.
        double sinc = n == 0 ? 0.5 : std::sin(M_PI * 0.5 * n) / (M_PI * n);
        double w = 0.54 - 0.46 * std::cos(2 * M_PI * i / (kTaps - 1));
        h[i] = sinc * w;
        // Dividing by this sum in the loop below makes the weights add up to 1, so a constant
        // signal keeps its level.
        sum += h[i];
    }
    std::vector<int16_t> out;
    out.reserve(in.size() / 2);
    // Filters only at the even input positions, the ones that are kept. An odd length rounds up: 5
    // samples in give 3 out.
    for (size_t o = 0; o * 2 < in.size(); ++o) {
        double acc = 0;
        for (int k = 0; k < kTaps; ++k) {
            // Centres the 31 taps on input sample 2 * o, so the filter adds no delay. For o = 0
            // idx runs from -15 to 15; positions outside the input count as silence.
            long idx = long(o * 2) + k - (kTaps - 1) / 2;
            if (idx >= 0 && size_t(idx) < in.size())
                acc += h[k] / sum * in[size_t(idx)];
        }
        out.push_back(int16_t(std::lround(std::clamp(acc, -32767.0, 32767.0))));
    }
    return out;
}

} // namespace

// Needs an exact match with a table entry. The returned pointer is to a string literal, so it
// stays valid and must not be freed.
const char* qvSpeechText(const std::string& language)
{
    static const struct {
        const char* language;
        const char* text;
    } kTexts[] = {{"de", kTextDe},   {"es", kTextEs}, {"fr", kTextFr},
                  {"cmn", kTextCmn}, {"it", kTextIt}, {"pt", kTextPt},
                  {"nl", kTextNl},   {"pl", kTextPl}, {"sv", kTextSv}};
    for (const auto& t : kTexts)
        if (language == t.language)
            return t.text;
    return kText;
}

std::vector<int16_t> qvMusic11k(uint32_t seconds)
{
    constexpr double kRate = 11025;
    // Everything stays below 3600 Hz, like the speech material: the echo
    // canceller works at 8000 Hz.
    constexpr double kTop = 3600;
    // A minor-key progression (Hz of the chord roots) and a melody in
    // semitones above A4, eight notes a bar of two seconds.
    const double roots[] = {110.0, 87.31, 130.81, 98.0};
    // 32 notes at eight a bar last four bars, the same 8 s after which the roots repeat.
    const int melody[] = {0, 3, 7,  12, 10, 7,  5, 3, 2, 5, 8,  12, 8,  5, 3, 2,
                          3, 7, 10, 15, 12, 10, 7, 3, 5, 7, 10, 14, 10, 7, 5, 2};
    const size_t total = size_t(seconds) * 11025;
    std::vector<int16_t> out(total);
    uint32_t noise = 22222;
    // The beats' noise through three one-pole low-passes at 1500 Hz.
    const double a = 1 - std::exp(-2 * M_PI * 1500 / kRate);
    double lp[3] = {};
    for (size_t i = 0; i < total; ++i) {
        double t = double(i) / kRate;
        size_t bar = size_t(t / 2.0);
        double root = roots[bar % 4];
        double v = 0;
        // Held chord: root, minor third, fifth, each with three harmonics.
        for (double ratio : {1.0, 1.1892, 1.4983})
            for (int h = 1; h <= 3; ++h)
                v += 0.05 / h * std::sin(2 * M_PI * root * 2 * ratio * h * t);
        // Bass on the root, a plucked note each second.
        double bassAge = std::fmod(t, 1.0);
        // The pluck restarts at each full second and has decayed to about 5 % (e^-3) by the next.
        // The chord above uses root * 2, one octave over this bass.
        v += 0.25 * std::exp(-3.0 * bassAge) * std::sin(2 * M_PI * root * t);
        // Melody: eight notes a bar, attack 10 ms, decay, up to five
        // harmonics below the top.
        size_t note = size_t(t / 0.25);
        double age = t - double(note) * 0.25;
        // At t = 2.3 s note is 9, melody[9] is 5, and f is about 587 Hz. For 12 semitones f is 880
        // Hz, and the loop below stops after the fourth harmonic (3520 Hz), as the fifth would
        // pass kTop.
        double f = 440.0 * std::pow(2.0, melody[note % 32] / 12.0);
        // The envelope is 0 at the start of a note, so the jump in pitch makes no click.
        double env = std::min(1.0, age / 0.01) * std::exp(-4.0 * age);
        for (int h = 1; h <= 5 && f * h < kTop; ++h)
            v += env * 0.3 / h * std::sin(2 * M_PI * f * h * t);
        // A short noise beat every half second.
        double beatAge = std::fmod(t, 0.5);
        // A generator with a fixed seed that relies on 32-bit unsigned wrap-around. Bits 9 to 24
        // are then scaled to the range from -1 to just under 1.
        noise = noise * 1103515245u + 12345u;
        double x = double((noise >> 9) & 0xFFFF) / 32768.0 - 1.0;
        // Each stage's output is the next one's input, and lp carries over between samples. The
        // filters therefore run on every sample, also between beats.
        for (double& y : lp) {
            y += a * (x - y);
            x = y;
        }
        v += 0.6 * x * std::exp(-60.0 * beatAge);
        // Each bar ends in a rest, as phrases do: the sound fades out over
        // 50 ms and the last 500 ms are silent.
        double inBar = t - double(bar) * 2.0;
        // The gate is 1 up to 1.45 s into the bar, 0.5 at 1.475 s and 0 from 1.5 s on, which also
        // silences the bar's last two melody notes.
        double gate = std::clamp((1.5 - inBar) / 0.05, 0.0, 1.0);
        out[i] = int16_t(std::lround(std::clamp(gate * v * 9000.0, -32767.0, 32767.0)));
    }
    return out;
}

// Returns exactly seconds * 11025 samples, or an empty vector on failure. The WAV file has a fixed
// name, so calls that overlap in time need different folders.
std::vector<int16_t> qvSpeech11k(const std::string& dir, uint32_t seconds, const char* voice,
                                 uint32_t wordsPerMinute, const char* text)
{
    std::string path = dir + "/speech.wav";
    uint32_t rate = 0;
    std::vector<int16_t> wav;
    if (RunEspeak(path, voice, wordsPerMinute, text ? text : kText))
        wav = ReadWav(path, &rate);
    unlink(path.c_str());
    // Only these two rates can be brought to 11025 Hz here. Refusing an empty recording also
    // matters for the loop below, which would never end if once had no samples.
    if (wav.empty() || (rate != 22050 && rate != 11025))
        return {};
    std::vector<int16_t> once = rate == 22050 ? Halve(wav) : wav;
    std::vector<int16_t> out;
    size_t want = size_t(seconds) * 11025;
    // Whole repeats are appended, then the excess is cut: for 3 s want is 33075, so a recording of
    // 20000 samples is added twice and trimmed from 40000.
    while (out.size() < want)
        out.insert(out.end(), once.begin(), once.end());
    out.resize(want);
    return out;
}

namespace {

// Sum of squares over at most n samples, stopping early at the end of v. It adds in double because
// a few loud squares would overflow an int.
double BlockEnergy(const std::vector<int16_t>& v, size_t at, size_t n)
{
    double e = 0;
    for (size_t i = at; i < at + n && i < v.size(); ++i)
        e += double(v[i]) * v[i];
    return e;
}

} // namespace

// Tells by how many dB out is quieter than mic while far is active; higher means more was removed.
// Energies of 1e8 and 1e6 give 20 dB. The result is 0 if no block qualified or mic was silent.
double qvErleDb(const std::vector<int16_t>& mic, const std::vector<int16_t>& out,
                const std::vector<int16_t>& far, size_t from, double floorRms)
{
    constexpr size_t kBlock = 110;
    double eMic = 0;
    double eOut = 0;
    size_t end = std::min({mic.size(), out.size(), far.size()});
    for (size_t at = from; at + kBlock <= end; at += kBlock) {
        // Energy is a sum, so the RMS floor is squared and multiplied by the block length: a floor
        // of 100 means 1,100,000 per block.
        if (BlockEnergy(far, at, kBlock) < floorRms * floorRms * kBlock)
            continue;
        eMic += BlockEnergy(mic, at, kBlock);
        eOut += BlockEnergy(out, at, kBlock);
    }
    if (eMic <= 0)
        return 0;
    return 10 * std::log10(eMic / std::max(eOut, 1.0));
}

// The sign is the reverse of qvErleDb: negative means out is quieter than in, so a quarter of the
// energy gives about -6 dB. Here the input itself decides which blocks count.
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

// Compares out with near only where near and echo are both above the floor, within samples from up
// to but not including to. Near 0 dB the speech kept its level; echo left in out raises the value.
double qvDoubleTalkGainDb(const std::vector<int16_t>& near, const std::vector<int16_t>& echo,
                          const std::vector<int16_t>& out, size_t from, size_t to, double floorRms)
{
    constexpr size_t kBlock = 110;
    const double floor = floorRms * floorRms * kBlock;
    double eNear = 0;
    double eOut = 0;
    size_t end = std::min({near.size(), echo.size(), out.size(), to});
    for (size_t at = from; at + kBlock <= end; at += kBlock) {
        double n = BlockEnergy(near, at, kBlock);
        if (n < floor || BlockEnergy(echo, at, kBlock) < floor)
            continue;
        eNear += n;
        eOut += BlockEnergy(out, at, kBlock);
    }
    if (eNear <= 0)
        return 0;
    // The lower bound of 1.0 keeps a fully silent output from giving the logarithm of 0.
    return 10 * std::log10(std::max(eOut, 1.0) / eNear);
}
