/*
 * Turns command-line options into the audio and camera devices of a run and records what the
 * virtual room plays. Parse stores one option at a time, Apply then builds the chosen devices and
 * hands them to the media library, and Finish or the destructor closes the recording. While the
 * room runs, its sink calls WriteSpeaker, which keeps m_speakerSamples as the file's length in
 * samples, so that a block's frame number alone gives its place in the file. The object owns the
 * room and the camera pattern whose plain pointers it hands out, so it has to outlive their use.
 */
#include "CQVHostDevices.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>

#include "qvMediaBackends.h"

namespace {

// Reads a whole decimal string and leaves *out alone on failure, so a default held there survives.
bool Number(const char* text, uint32_t* out)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    // An empty string ends where it starts, so *end alone would let it through as 0; a non-zero
    // *end means trailing text, as in "12ms".
    if (!*text || *end || v > 0xFFFFFFFFul)
        return false;
    *out = uint32_t(v);
    return true;
}

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// A 44-byte header of 16-bit mono PCM at 11025 Hz with `bytes` of data.
void WavHeader(uint8_t* h, uint32_t bytes)
{
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts everything after its own field: the 44 header bytes less the first 8,
    // plus the data.
    PutLe32(h + 4, 36 + bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    // Two 16-bit fields go out as one little-endian word, the first in the low half: bytes 01 00
    // 01 00.
    PutLe32(h + 20, 1 | 1 << 16); // PCM, one channel
    PutLe32(h + 24, 11025);
    PutLe32(h + 28, 22050);
    PutLe32(h + 32, 2 | 16 << 16); // block align 2, 16 bits
    std::memcpy(h + 36, "data", 4);
    PutLe32(h + 40, bytes);
}

} // namespace

CQVHostDevices::~CQVHostDevices()
{
    // The sink captures this object, so it must be gone before the members are destroyed.
    if (m_room)
        m_room->SetSpeakerSinkAt(nullptr);
    Finish();
}

int CQVHostDevices::Parse(int argc, char** argv, int* i)
{
    const std::string arg = argv[*i];
    static const char* const kOptions[] = {
        "--audio",      "--camera",    "--mic-wav",        "--mic-tone",      "--speaker-wav",
        "--echo-delay", "--echo-gain", "--camera-pattern", "--camera-period",
    };
    bool known = false;
    for (const char* o : kOptions)
        known = known || arg == o;
    if (!known)
        return 0;
    // The option is known but is the last argument, so it has no value to take.
    if (*i + 1 >= argc)
        return -1;
    const char* v = argv[++*i];
    if (arg == "--audio") {
        m_audio = v;
        return m_audio == "alsa" || m_audio == "virtual" || m_audio == "none" ? 1 : -1;
    }
    if (arg == "--camera") {
        m_cameraKind = v;
        return m_cameraKind == "v4l2" || m_cameraKind == "virtual" || m_cameraKind == "none" ? 1
                                                                                             : -1;
    }
    if (arg == "--camera-pattern" || arg == "--camera-period") {
        // A material option overrides an earlier --camera, and a later --camera overrides it in
        // turn: the last one on the line wins. The audio options below work the same way with
        // --audio.
        m_cameraKind = "virtual";
        if (arg == "--camera-period")
            return Number(v, &m_period) && m_period > 0 ? 1 : -1;
        m_moving = std::strcmp(v, "still") != 0;
        // "still" has cleared m_moving and passes; anything else left it set and must be "bars".
        return m_moving && std::strcmp(v, "bars") != 0 ? -1 : 1;
    }
    m_audio = "virtual";
    if (arg == "--mic-wav") {
        m_micWav = v;
        return m_micWav.empty() ? -1 : 1;
    }
    if (arg == "--speaker-wav") {
        m_speakerWav = v;
        return m_speakerWav.empty() ? -1 : 1;
    }
    if (arg == "--echo-delay")
        return Number(v, &m_echoDelay) && m_echoDelay <= 5000 ? 1 : -1;
    if (arg == "--echo-gain") {
        char* end = nullptr;
        m_echoGain = std::strtof(v, &end);
        // Both comparisons are false for a NaN, which strtof accepts as text, so it is refused
        // too.
        return *v && !*end && m_echoGain >= 0.0f && m_echoGain <= 4.0f ? 1 : -1;
    }
    // --mic-tone HZ[:AMPLITUDE]
    std::string tone = v;
    size_t colon = tone.find(':');
    // Without a colon, find gives npos and substr takes the whole text. "440:2000" splits into 440
    // Hz and amplitude 2000.
    if (!Number(tone.substr(0, colon).c_str(), &m_toneHz) || m_toneHz == 0 || m_toneHz > 5000)
        return -1;
    if (colon != std::string::npos &&
        (!Number(tone.substr(colon + 1).c_str(), &m_toneAmplitude) || m_toneAmplitude > 32767))
        return -1;
    return 1;
}

// A kind of "none" leaves its pointer null. On an error the method returns before
// qvMediaSetBackends, so the library is not given a half-prepared device.
std::string CQVHostDevices::Apply()
{
    IQVAudioBackend* audio = nullptr;
    IQVCameraBackend* camera = nullptr;
    if (m_audio == "alsa")
        audio = qvMediaAudioBackend();
    if (m_cameraKind == "v4l2")
        camera = qvMediaCameraBackend();
    if (m_audio == "virtual") {
        m_room = std::make_unique<CQVAudioRoom>();
        m_roomStartUs = RoomFrameZeroUs(*m_room);
        m_room->SetEcho(m_echoDelay, m_echoGain);
        // A WAV file wins over a tone when both were given.
        if (!m_micWav.empty()) {
            std::vector<int16_t> samples;
            std::string error;
            if (!LoadWav(m_micWav, &samples, &error))
                return m_micWav + ": " + error;
            m_room->SetNearSamples(std::move(samples));
        } else if (m_toneHz) {
            m_room->SetNearTone(m_toneHz, m_toneAmplitude);
        }
        if (!m_speakerWav.empty()) {
            // The mode must allow reading as well as writing, since WriteSpeaker reads samples
            // back to mix into them. The header says 0 bytes until Finish knows the length.
            m_speaker = std::fopen(m_speakerWav.c_str(), "w+b");
            uint8_t header[44];
            WavHeader(header, 0);
            if (!m_speaker || std::fwrite(header, 1, 44, m_speaker) != 44)
                return m_speakerWav + ": cannot write";
            m_room->SetSpeakerSinkAt(
                [this](int64_t at, const int16_t* s, uint32_t n) { WriteSpeaker(at, s, n); });
        }
        audio = m_room.get();
    }
    if (m_cameraKind == "virtual") {
        m_camera = std::make_unique<CQVCameraPattern>(CQVCameraPattern::Clock::RealTime, m_period);
        m_camera->SetMoving(m_moving);
        camera = m_camera.get();
    }
    qvMediaSetBackends(audio, camera);
    return "";
}

int64_t CQVHostDevices::RoomFrameZeroUs(CQVAudioRoom& room)
{
    // The wall clock's instant of the room's frame 0, by the room's own
    // clock: the room's frame and the wall clock read together (the pair
    // read closest of a few), less the frames' time. Taken after the room
    // was made, the wall clock alone lags frame 0 by however long making it
    // took, which a loaded machine stretched to hundreds of milliseconds:
    // every sound the room played then seemed that much later.
    int64_t best = 0, bestGap = std::numeric_limits<int64_t>::max();
    for (int k = 0; k < 5; ++k) {
        timespec before{}, after{};
        clock_gettime(CLOCK_REALTIME, &before);
        const int64_t frame = room.Now();
        clock_gettime(CLOCK_REALTIME, &after);
        const int64_t b = int64_t(before.tv_sec) * 1000000 + before.tv_nsec / 1000;
        const int64_t a = int64_t(after.tv_sec) * 1000000 + after.tv_nsec / 1000;
        if (a - b < bestGap) {
            bestGap = a - b;
            // The midpoint of the two readings stands for the moment of room.Now(). Readings of
            // 5000000 and 5000040 around frame 22050 at a rate of 11025 give 5000020 - 2000000 =
            // 3000020.
            best = (a + b) / 2 - frame * 1000000 / int64_t(room.Rate());
        }
    }
    return best;
}

void CQVHostDevices::WriteSpeaker(int64_t at, const int16_t* s, uint32_t n)
{
    // Sample i of the file plays at the room's frame i: silence where
    // nothing played; blocks of several streams that play at once are
    // added, as the room adds them.
    const int64_t written = int64_t(m_speakerSamples);
    if (at < 0 || at + n <= 0)
        return;
    // The block begins inside what is already written, so the overlap is mixed in place and the
    // rest is appended. With 1000 samples written, a block of 300 at 900 mixes 100, then goes on
    // with n = 200 at 1000.
    if (at < written) {
        const uint32_t common = uint32_t(std::min<int64_t>(written - at, n));
        std::vector<int16_t> mix(common);
        if (std::fseek(m_speaker, long(44 + at * 2), SEEK_SET) != 0 ||
            std::fread(mix.data(), 2, common, m_speaker) != common)
            return;
        // The sum is formed as int, so 30000 + 10000 reaches the clamp as 40000 and is stored as
        // 32767.
        for (uint32_t k = 0; k < common; ++k)
            mix[k] = int16_t(std::clamp<int32_t>(mix[k] + s[k], -32768, 32767));
        // C requires a seek between reading and writing the same stream; this one also goes back
        // to the start of the overlap.
        const bool ok = std::fseek(m_speaker, long(44 + at * 2), SEEK_SET) == 0 &&
            std::fwrite(mix.data(), 2, common, m_speaker) == common;
        // The seek to the end comes first in the condition so that it runs even after a failed
        // write: the appends below rely on the position being there.
        if (std::fseek(m_speaker, 0, SEEK_END) != 0 || !ok)
            return;
        s += common;
        n -= common;
        at += common;
    }
    static const int16_t kSilence[1024] = {};
    // Fills the frames between the file's end and the block. When the block lay wholly inside the
    // file, the gap is zero or negative and n is 0, so nothing is added.
    for (int64_t gap = at - written; gap > 0;) {
        const size_t part = size_t(std::min<int64_t>(gap, 1024));
        const size_t put = std::fwrite(kSilence, 2, part, m_speaker);
        m_speakerSamples += put;
        if (put != part)
            return;
        gap -= int64_t(part);
    }
    // Little-endian machine: the samples are the file's bytes.
    m_speakerSamples += std::fwrite(s, 2, n, m_speaker);
}

void CQVHostDevices::Finish()
{
    // A second call, such as the destructor's after an explicit one, ends here.
    if (!m_speaker)
        return;
    // The sink goes before the file is closed, because WriteSpeaker uses m_speaker without testing
    // it.
    if (m_room)
        m_room->SetSpeakerSinkAt(nullptr);
    uint8_t header[44];
    // The cap keeps the header's 36 + bytes within 32 bits.
    uint64_t bytes = std::min<uint64_t>(m_speakerSamples * 2, 0xFFFFFFFFull - 36);
    WavHeader(header, uint32_t(bytes));
    if (std::fseek(m_speaker, 0, SEEK_SET) == 0)
        std::fwrite(header, 1, 44, m_speaker);
    std::fclose(m_speaker);
    m_speaker = nullptr;
}

bool CQVHostDevices::LoadWav(const std::string& path, std::vector<int16_t>* out, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(file)), {});
    // A file that did not open has its fail bit set without the end-of-file bit, which tells it
    // from one that was read through.
    if (!file.good() && !file.eof()) {
        *error = "cannot read";
        return false;
    }
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) {
        *error = "not a WAV file";
        return false;
    }
    uint32_t channels = 0, rate = 0, bits = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size = Le32(&b[at + 4]);
        size_t body = at + 8;
        // A chunk that claims more than the file holds is cut to what is there, so a truncated
        // file still loads and later indexes stay in range.
        if (size > b.size() - body)
            size = uint32_t(b.size() - body);
        // The 16 bytes asked for here cover the reads up to body + 15.
        if (!std::memcmp(&b[at], "fmt ", 4) && size >= 16) {
            uint32_t format = b[body] | b[body + 1] << 8;
            channels = b[body + 2] | b[body + 3] << 8;
            rate = Le32(&b[body + 4]);
            bits = b[body + 14] | b[body + 15] << 8;
            if (format != 1 || bits != 16 || channels == 0 || rate == 0) {
                *error = "not 16-bit PCM";
                return false;
            }
        } else if (!std::memcmp(&b[at], "data", 4) && channels) {
            // Reached only once a fmt chunk has set channels; a data chunk before it is skipped.
            // An incomplete last frame is dropped by the division.
            size_t frames = size / (2 * channels);
            size_t outFrames = size_t(uint64_t(frames) * 11025 / rate);
            out->resize(outFrames);
            for (size_t i = 0; i < outFrames; ++i) {
                // Picks the source frame at or just before the output's time. At 44100 Hz output 1
                // takes frame 4; at 8000 Hz outputs 0 and 1 both take frame 0. Since outFrames was
                // rounded down, src stays below frames.
                size_t src = size_t(uint64_t(i) * rate / 11025);
                const uint8_t* p = &b[body + src * 2 * channels];
                (*out)[i] = int16_t(p[0] | p[1] << 8);
            }
            if (out->empty())
                *error = "no samples";
            return !out->empty();
        }
        // Chunks are padded to an even length: a body of 5 bytes is followed by one filler byte.
        at = body + size + (size & 1);
    }
    *error = "no fmt or data chunk";
    return false;
}
