// AVI, MP4 and MOV files written and read by CQVMediaFile, checked against
// the ffprobe and ffmpeg programs: every codec pair the engine records gives
// a file that ffprobe describes as written and ffmpeg decodes whole, whose
// packets come back equal to those written, with held (empty) video frames
// keeping their time, the index before the media data in MP4 and MOV, and
// seeks landing on key frames. Also: extensions decide before FFmpeg is
// bound, ADTS headers built from the stream's own parameters and the 13-bit
// length limit, the bounded pending list, and playlists that call
// themselves ".avi" or ".mp4" opening no other file.
//
// Material is short (a few 64 x 64 frames, half a second of audio) and made
// by the engine's own coders; the programs run in a temporary folder.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CQVCodecAudio.h"
#include "CQVExtVideoCodeH264.h"
#include "CQVExtVideoCodeH265.h"
#include "CQVExtVideoCodeJPEG.h"
#include "CQVExtVideoCodeVPX.h"
#include "CQVMediaFile.h"
#include "CQVSandbox.h"
#include "IQVExtVideoCode.h"
#include "QVProgram.h"
#include "QVTestFFmpeg.h"
#include "QVTestFiles.h"
#include "QVTestPictures.h"
#include "qvFFmpeg.h"

// libx265 3.5 leaves blocks of its frame filters allocated when an encoder
// closes: only allocations made inside libx265 are let through.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSide = 64, kFps = 25, kRate = 11025, kKeyEvery = 4;
constexpr uint32_t kH264 = 4, kHevc = 8, kMjpeg = 1, kVp8 = 2, kNone = 99;

struct Frame {
    Bytes data;
    uint32_t key = 0;
};

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The 7-byte ADTS header of AAC LC without CRC.
Bytes Adts(uint32_t payload, uint32_t rateIndex, uint32_t channels)
{
    const uint32_t n = payload + 7;
    return {0xFF,
            0xF1,
            static_cast<uint8_t>((1 << 6) | (rateIndex << 2) | (channels >> 2)),
            static_cast<uint8_t>(((channels & 3) << 6) | (n >> 11)),
            static_cast<uint8_t>((n >> 3) & 0xFF),
            static_cast<uint8_t>(((n & 7) << 5) | 0x1F),
            0xFC};
}

// Annex B with every start code in its 4-byte form (what MP4 and MOV give
// back: their units are stored with lengths).
Bytes LongStartCodes(const Bytes& in)
{
    Bytes out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (i + 2 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 &&
            (i == 0 || in[i - 1] != 0))
            out.push_back(0);
        out.push_back(in[i]);
    }
    return out;
}

// 16-bit samples of a 440 Hz tone.
Bytes Tone(uint32_t samples, uint32_t from = 0)
{
    Bytes out;
    for (uint32_t i = from; i < from + samples; ++i) {
        const int16_t s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / kRate));
        out.push_back(static_cast<uint8_t>(s & 0xFF));
        out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    return out;
}

// What the engine's coders make, once per program: 20 packets of each video
// codec with a key frame every 4 pictures (JPEG: all), AAC frames with ADTS
// headers, PCM in 512-byte packets, A-law in 441-byte packets. The HEVC
// coder holds pictures back for its look-ahead, and on a loaded machine
// for longer, so pictures go in until 20 packets came out (40 at most).
struct Material {
    std::vector<Frame> h264, hevc, vp8, mjpeg;
    std::vector<Bytes> aac, pcm, alaw;
};

std::vector<Frame> Code(IQVExtVideoCode& codec)
{
    std::vector<Frame> out;
    void* ctx = nullptr;
    if (!codec.Init(&ctx, kSide, kSide, 1, 256, kFps, kKeyEvery, 0))
        return out;
    Bytes packet(1 << 18);
    for (uint32_t n = 0; n < 40 && out.size() < 20; ++n) {
        const Bytes pic = qvTestPictureI420(n, kSide, kSide);
        uint32_t size = static_cast<uint32_t>(packet.size()), key = 0;
        if (codec.Encode(ctx, pic.data(), static_cast<uint32_t>(pic.size()), kSide, kSide,
                         packet.data(), &size, &key) &&
            size)
            out.push_back({Bytes(packet.begin(), packet.begin() + size), key});
    }
    codec.Free(ctx);
    return out;
}

const Material& TheMaterial()
{
    static const Material m = [] {
        Material m;
        CQVExtVideoCodeH264 h264;
        CQVExtVideoCodeH265 hevc;
        CQVExtVideoCodeVPX vp8;
        CQVExtVideoCodeJPEG jpeg;
        m.h264 = Code(h264);
        m.hevc = Code(hevc);
        m.vp8 = Code(vp8);
        m.mjpeg = Code(jpeg);
        CQVCodecAudio aac;
        if (aac.Init(CQVCodecAudio::kAac, 1, kRate, 1, 32768)) {
            Bytes out(8192);
            for (uint32_t b = 0; b < 30 && m.aac.size() < 8; ++b) {
                const Bytes pcm = Tone(441, b * 441);
                uint32_t size = static_cast<uint32_t>(out.size());
                if (aac.Encode(pcm.data(), 882, out.data(), &size) && size) {
                    Bytes frame = Adts(size, 10, 1);
                    frame.insert(frame.end(), out.begin(), out.begin() + size);
                    m.aac.push_back(frame);
                }
            }
            aac.Clean();
        }
        const Bytes tone = Tone(512 * 12 / 2);
        for (uint32_t i = 0; i < 12; ++i)
            m.pcm.emplace_back(tone.begin() + i * 512, tone.begin() + (i + 1) * 512);
        for (uint32_t i = 0; i < 12; ++i) {
            Bytes block(441);
            for (uint32_t k = 0; k < 441; ++k)
                block[k] = static_cast<uint8_t>((i * 441 + k) * 7 + 0x55);
            m.alaw.push_back(block);
        }
        return m;
    }();
    return m;
}

// Top-level boxes of an MP4 or MOV file, in order.
std::vector<std::string> TopBoxes(const Bytes& f)
{
    std::vector<std::string> boxes;
    uint64_t at = 0;
    while (at + 8 <= f.size()) {
        uint64_t size = (uint64_t{f[at]} << 24) | (uint64_t{f[at + 1]} << 16) |
            (uint64_t{f[at + 2]} << 8) | f[at + 3];
        boxes.emplace_back(reinterpret_cast<const char*>(&f[at + 4]), 4);
        if (size == 1 && at + 16 <= f.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | f[at + 8 + i];
        }
        if (size < 8)
            break;
        at += size;
    }
    return boxes;
}

class MediaFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(kQVFFmpegDepsPinned, 0);
        ASSERT_EQ(qvExtVideoCodecLoad(), 1);
        TheMaterial(); // made while the codecs are bound
        m_dir = qvTestTempDir("mfile");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override
    {
        qvExtVideoCodecFree();
        std::error_code ec;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // Runs a program; its output, and whether it exited with 0.
    bool Run(std::vector<std::string> argv, std::string* output)
    {
        QVProgram p;
        const std::string log = Path("prog" + std::to_string(++m_runs) + ".txt");
        if (!p.Start(argv, log))
            return false;
        const int rc = p.Wait(60000);
        *output = p.Output();
        return rc == 0;
    }
    // ffprobe's streams: one map of entries per stream, in file order.
    std::vector<std::map<std::string, std::string>> Probe(const std::string& file)
    {
        std::string out;
        EXPECT_TRUE(Run({"/usr/bin/ffprobe", "-v", "error", "-count_packets", "-show_entries",
                         "stream=index,codec_type,codec_name,codec_tag_string,sample_rate,"
                         "channels,width,height,duration,nb_frames,nb_read_packets",
                         "-of", "default=nw=1", file},
                        &out))
            << out;
        std::vector<std::map<std::string, std::string>> streams;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            if (line.compare(0, eq, "index") == 0)
                streams.emplace_back();
            if (!streams.empty())
                streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return streams;
    }
    // ffmpeg decodes every stream (stopping at the first error); per stream,
    // the frames decoded and the bytes of 16-bit audio or raw pictures.
    struct Decoded {
        uint32_t frames = 0;
        uint64_t bytes = 0;
    };
    std::map<int, Decoded> Decode(const std::string& file)
    {
        std::string out;
        const std::string md5 = Path("decoded.md5");
        EXPECT_TRUE(Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror", "-y", "-i", file,
                         "-map", "0", "-fps_mode", "passthrough", "-f", "framemd5", md5},
                        &out))
            << out;
        EXPECT_EQ(out, "") << file;
        std::map<int, Decoded> streams;
        std::ifstream in(md5);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            // stream, dts, pts, duration, size, hash
            std::istringstream fields(line);
            std::string f[6];
            for (std::string& s : f)
                std::getline(fields, s, ',');
            Decoded& d = streams[std::stoi(f[0])];
            ++d.frames;
            d.bytes += std::stoull(f[4]);
        }
        return streams;
    }

    std::string m_dir;
    int m_runs = 0;
};

std::vector<Bytes> AllVideo(CQVMediaFile& f, std::vector<uint32_t>* keys)
{
    std::vector<Bytes> out;
    Bytes buf(1 << 18);
    for (int i = 0; i < 1000; ++i) {
        uint32_t size = static_cast<uint32_t>(buf.size()), key = 9;
        if (!f.VideoRead(buf.data(), &size, &key))
            break;
        out.emplace_back(buf.begin(), buf.begin() + size);
        keys->push_back(key);
    }
    return out;
}

} // namespace

// A path's extension picks the container, in any case; any other extension
// fails before the FFmpeg binding is even loaded.
TEST_F(MediaFile, ExtensionsDecideBeforeFFmpeg)
{
    qvExtVideoCodecFree(); // this test holds no reference of its own
    ASSERT_EQ(qvFFmpegRefs(), 0u);
    for (const char* name : {"a.mkv", "a.avi.txt", "a", "a.", "a.mp4x", "a.avi/", "mp4"}) {
        SCOPED_TRACE(name);
        CQVMediaFile f;
        EXPECT_EQ(f.Open(Path(name).c_str(), 1, 2), 0);
        EXPECT_EQ(f.Open(Path(name).c_str(), 0, 0), 0);
        EXPECT_EQ(qvFFmpegRefs(), 0u);
        EXPECT_FALSE(Exists(Path(name)));
    }
    CQVMediaFile none;
    EXPECT_EQ(none.Open(nullptr, 1, 2), 0);
    EXPECT_EQ(qvFFmpegRefs(), 0u);

    const Material& m = TheMaterial();
    ASSERT_GE(m.mjpeg.size(), 3u);
    CQVMediaFile f;
    ASSERT_EQ(f.Open(Path("A.MP4").c_str(), 1, 2), 1);
    EXPECT_EQ(f.Type(), CQVMediaFile::kMp4);
    EXPECT_EQ(qvFFmpegRefs(), 1u);                           // the file's own reference
    EXPECT_EQ(f.Open(Path("other.avi").c_str(), 1, 2), 1);   // already open
    EXPECT_EQ(f.AudioSet(CQVMediaFile::kAlaw, kRate, 1), 0); // mask without audio
    EXPECT_EQ(f.AudioRead(nullptr, nullptr, 0), 0);          // not a reader
    ASSERT_EQ(f.VideoSet(kMjpeg, kFps, kSide, kSide), 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(
            f.VideoWrite(m.mjpeg[i].data.data(), static_cast<uint32_t>(m.mjpeg[i].data.size()), 1),
            1);
    f.Clean(1);
    EXPECT_EQ(qvFFmpegRefs(), 0u);
    EXPECT_FALSE(Exists(Path("other.avi")));
    ASSERT_EQ(f.Open(Path("A.MP4").c_str(), 0, 0), 1);
    uint32_t index = 0, fps = 0, w = 0, h = 0, total = 0;
    ASSERT_EQ(f.VideoGet(&index, &fps, &w, &h, &total), 1);
    EXPECT_EQ(index, kMjpeg);
    EXPECT_EQ(fps, kFps);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(f.AudioGet(nullptr, nullptr, nullptr, nullptr), 0); // no audio stream
    EXPECT_EQ(f.VideoWrite(m.mjpeg[0].data.data(), 10, 1), 0);    // not a writer
    f.Clean(0);
    // PCM only in AVI.
    ASSERT_EQ(f.Open(Path("pcm.mov").c_str(), 1, 1), 1);
    EXPECT_EQ(f.AudioSet(CQVMediaFile::kPcm, kRate, 1), 0);
    f.Clean(1);
    EXPECT_FALSE(Exists(Path("pcm.mov")));
}

// Each codec pair the engine records, in its container: header only when
// every stream of the mask exists, ffprobe's view, ffmpeg's decoding, MP4
// and MOV index first, held frames keeping their time, every packet read
// back as written (PCM re-blocked: 882 bytes across 512-byte packets keep
// 142 for the next call), and seeks.
TEST_F(MediaFile, CodecPairsRoundTrip)
{
    const Material& m = TheMaterial();
    ASSERT_GE(m.h264.size(), 12u);
    ASSERT_GE(m.hevc.size(), 12u);
    ASSERT_GE(m.vp8.size(), 12u);
    ASSERT_GE(m.mjpeg.size(), 12u);
    ASSERT_GE(m.aac.size(), 6u);
    struct Row {
        const char* file;
        uint32_t video;
        uint32_t audio;
        const char* vname;
        const char* aname;
        const char* vtag; // AVI only
    };
    const Row rows[] = {
        {"hx.mp4", kH264, CQVMediaFile::kAac, "h264", "aac", nullptr},
        {"hx.mov", kH264, CQVMediaFile::kAac, "h264", "aac", nullptr},
        {"hevc.mp4", kHevc, kNone, "hevc", nullptr, nullptr},
        {"hx.avi", kH264, kNone, "h264", nullptr, "avc1"},
        {"hevc.avi", kHevc, CQVMediaFile::kAac, "hevc", "aac", "hev1"},
        {"vp8.avi", kVp8, CQVMediaFile::kAlaw, "vp8", "pcm_alaw", "VP80"},
        {"mjpeg.avi", kMjpeg, CQVMediaFile::kPcm, "mjpeg", "pcm_s16le", "mjpa"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = Path(row.file);
        const bool avi = std::string(row.file).find(".avi") != std::string::npos;
        const std::vector<Frame>& frames = row.video == kH264 ? m.h264
            : row.video == kHevc                              ? m.hevc
            : row.video == kVp8                               ? m.vp8
                                                              : m.mjpeg;
        const std::vector<Bytes>* audio = row.audio == CQVMediaFile::kAac ? &m.aac
            : row.audio == CQVMediaFile::kAlaw                            ? &m.alaw
            : row.audio == CQVMediaFile::kPcm                             ? &m.pcm
                                                                          : nullptr;
        // Frames 0 to 8, two held frames, then frames 9 to 11.
        std::vector<Frame> written(frames.begin(), frames.begin() + 9);
        written.resize(11);
        written.insert(written.end(), frames.begin() + 9, frames.begin() + 12);
        uint64_t samples = 0; // audio samples written

        CQVMediaFile f;
        ASSERT_EQ(f.Open(path.c_str(), 1, audio ? 3 : 2), 1);
        if (audio) {
            ASSERT_EQ(f.AudioSet(row.audio, kRate, 1), 1);
            EXPECT_EQ(f.HeaderWritten(), 0u);
            EXPECT_FALSE(Exists(path)); // the header waits for the video stream
        }
        ASSERT_EQ(f.VideoSet(row.video, kFps, kSide, kSide), 1);
        EXPECT_EQ(f.HeaderWritten(), 1u);
        EXPECT_TRUE(Exists(path));
        size_t next = 0;
        for (size_t i = 0; i < written.size(); ++i) {
            const Frame& v = written[i];
            ASSERT_EQ(f.VideoWrite(v.data.data(), static_cast<uint32_t>(v.data.size()), v.key), 1);
            // Audio up to the end of this frame.
            while (audio && next < audio->size() && samples * kFps < (i + 1) * kRate) {
                const Bytes& a = (*audio)[next++];
                ASSERT_EQ(f.AudioWrite(a.data(), static_cast<uint32_t>(a.size())), 1);
                samples += row.audio == CQVMediaFile::kAac ? 1024
                    : row.audio == CQVMediaFile::kPcm      ? a.size() / 2
                                                           : a.size();
            }
        }
        f.Clean(1);
        if (!avi) {
            const std::vector<std::string> boxes = TopBoxes(ReadFile(path));
            const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
            const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
            ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
            EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin());
        }

        // ffprobe: the streams as written; the held frames keep their time.
        uint32_t shown = 0; // non-empty video packets
        for (const Frame& v : written)
            shown += !v.data.empty();
        const auto streams = Probe(path);
        ASSERT_EQ(streams.size(), audio ? 2u : 1u);
        int videoAt = -1, audioAt = -1;
        for (size_t s = 0; s < streams.size(); ++s) {
            auto st = streams[s];
            if (st["codec_type"] == "video") {
                videoAt = static_cast<int>(s);
                EXPECT_EQ(st["codec_name"], row.vname);
                EXPECT_EQ(st["width"], std::to_string(kSide));
                if (avi) {
                    EXPECT_EQ(st["codec_tag_string"], row.vtag);
                }
                EXPECT_NEAR(std::stod(st["duration"]), double(written.size()) / kFps, 0.002);
                // Held frames are not packets, but they keep their time.
                EXPECT_EQ(st["nb_read_packets"], std::to_string(shown));
            } else {
                audioAt = static_cast<int>(s);
                EXPECT_EQ(st["codec_name"], row.aname);
                EXPECT_EQ(st["sample_rate"], std::to_string(kRate));
                EXPECT_EQ(st["channels"], "1");
                // AVI gives PCM and A-law lengths in samples only.
                if (st["duration"] == "N/A") {
                    EXPECT_EQ(st["nb_frames"], std::to_string(samples));
                } else {
                    EXPECT_NEAR(std::stod(st["duration"]), double(samples) / kRate, 0.1);
                }
            }
        }
        ASSERT_GE(videoAt, 0);
        // ffmpeg decodes every picture, and the audio to within one frame.
        auto decoded = Decode(path);
        EXPECT_EQ(decoded[videoAt].frames, shown);
        EXPECT_EQ(decoded[videoAt].bytes, uint64_t{shown} * kSide * kSide * 3 / 2);
        if (audio) {
            EXPECT_NEAR(double(decoded[audioAt].bytes), double(samples * 2), 2048.0);
        }

        // Read back: video first (the audio waits pending), then audio.
        ASSERT_EQ(f.Open(path.c_str(), 0, 0), 1);
        uint32_t index = 0, fps = 0, w = 0, h = 0, total = 0;
        ASSERT_EQ(f.VideoGet(&index, &fps, &w, &h, &total), 1);
        EXPECT_EQ(index, row.video);
        EXPECT_EQ(fps, kFps);
        EXPECT_EQ(w, kSide);
        EXPECT_EQ(h, kSide);
        EXPECT_EQ(total, written.size());
        std::vector<uint32_t> keys;
        const std::vector<Bytes> video = AllVideo(f, &keys);
        std::vector<Bytes> want;
        std::vector<uint32_t> wantKeys;
        for (const Frame& v : written) {
            const bool units = !avi && (row.video == kH264 || row.video == kHevc);
            want.push_back(units ? LongStartCodes(v.data) : v.data);
            wantKeys.push_back(v.data.empty() ? 0 : v.key);
        }
        ASSERT_EQ(video.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(video[i], want[i]) << "packet " << i;
            EXPECT_EQ(keys[i], wantKeys[i]) << "packet " << i;
        }
        if (audio) {
            uint32_t codec = 9, rate = 0, ch = 0;
            ASSERT_EQ(f.AudioGet(&codec, &rate, &ch, &total), 1);
            EXPECT_EQ(codec, row.audio);
            EXPECT_EQ(rate, kRate);
            EXPECT_EQ(ch, 1u);
            EXPECT_EQ(total, samples);
            Bytes buf(8192);
            if (row.audio == CQVMediaFile::kAac) {
                // ADTS comes back: rebuilt for MP4 and MOV, as stored in AVI.
                for (size_t i = 0; i < next; ++i) {
                    uint32_t size = static_cast<uint32_t>(buf.size());
                    ASSERT_EQ(f.AudioRead(buf.data(), &size, 0), 1) << i;
                    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), m.aac[i]) << i;
                }
            } else {
                Bytes all;
                for (size_t i = 0; i < next; ++i)
                    all.insert(all.end(), (*audio)[i].begin(), (*audio)[i].end());
                const uint32_t piece = row.audio == CQVMediaFile::kPcm ? 882 : 441;
                Bytes got;
                for (int i = 0; i < 100; ++i) {
                    uint32_t size = static_cast<uint32_t>(buf.size());
                    if (!f.AudioRead(buf.data(), &size, piece))
                        break;
                    EXPECT_EQ(size, piece);
                    got.insert(got.end(), buf.begin(), buf.begin() + size);
                    if (i == 0 && piece == 882) {
                        // 882 = 512 + 370: the other 142 bytes wait.
                        size = static_cast<uint32_t>(buf.size());
                        ASSERT_EQ(f.AudioRead(buf.data(), &size, 0), 1);
                        EXPECT_EQ(size, 142u);
                        got.insert(got.end(), buf.begin(), buf.begin() + size);
                    }
                }
                ASSERT_GE(all.size(), got.size());
                EXPECT_GT(got.size() + piece, all.size());
                EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
            }
        }

        // Seeks: frame 6 lands on the key frame at or before it, a held
        // frame (10) on the key frame before the hold.
        for (uint32_t target : {6u, 10u}) {
            uint32_t expect = target;
            while (expect > 0 && (written[expect].data.empty() || !written[expect].key))
                --expect;
            uint32_t reached = 99;
            ASSERT_EQ(f.VideoSeek(target, &reached), 1);
            EXPECT_EQ(reached, expect) << "seek " << target;
            Bytes buf(1 << 18);
            uint32_t size = static_cast<uint32_t>(buf.size()), key = 0;
            ASSERT_EQ(f.VideoRead(buf.data(), &size, &key), 1);
            const bool units = !avi && (row.video == kH264 || row.video == kHevc);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size),
                      units ? LongStartCodes(written[expect].data) : written[expect].data);
            EXPECT_EQ(key, 1u);
        }
        uint32_t reached = 0;
        EXPECT_EQ(f.VideoSeek(total + 1, &reached), 0);
        if (audio) {
            // The third audio packet's start.
            const uint32_t at = row.audio == CQVMediaFile::kAac ? 2048
                : row.audio == CQVMediaFile::kPcm               ? 512
                                                                : 882;
            ASSERT_EQ(f.AudioSeek(at, &reached), 1);
            EXPECT_EQ(reached, at);
            Bytes buf(8192);
            uint32_t size = static_cast<uint32_t>(buf.size());
            ASSERT_EQ(f.AudioRead(buf.data(), &size, 0), 1);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), (*audio)[2]);
            EXPECT_EQ(f.AudioSeek(total + 1, &reached), 0);
        }
        f.Clean(0);

        // The file cut short: it opens or not, and reads what is there.
        Bytes whole = ReadFile(path);
        whole.resize(whole.size() * 3 / 5);
        const std::string cut = Path(std::string("cut.") + (avi ? "avi" : "mp4"));
        std::ofstream(cut, std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()),
                   static_cast<std::streamsize>(whole.size()));
        if (f.Open(cut.c_str(), 0, 0)) {
            keys.clear();
            EXPECT_LE(AllVideo(f, &keys).size(), written.size());
            Bytes buf(8192);
            for (int i = 0; i < 100; ++i) {
                uint32_t size = static_cast<uint32_t>(buf.size());
                if (!f.AudioRead(buf.data(), &size, 0))
                    break;
            }
            f.Clean(0);
        }
    }
}

// ADTS headers on reading come from the stream's own parameters: AAC at
// 44.1 kHz stereo made by the ffmpeg program reads back as frames that
// ffprobe takes for 44.1 kHz stereo, and a raw frame too long for the
// header's 13-bit length is refused on its own.
TEST_F(MediaFile, AdtsFromStreamParameters)
{
    std::string out;
    const std::string made = Path("made.mp4");
    ASSERT_TRUE(
        Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100:duration=0.2", "-ac", "2", "-c:a", "aac", made},
            &out))
        << out;
    CQVMediaFile f;
    ASSERT_EQ(f.Open(made.c_str(), 0, 0), 1);
    uint32_t codec = 9, rate = 0, ch = 0, total = 0;
    ASSERT_EQ(f.AudioGet(&codec, &rate, &ch, &total), 1);
    EXPECT_EQ(codec, CQVMediaFile::kAac);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(ch, 2u);
    Bytes adts;
    Bytes buf(8192);
    int frames = 0;
    for (; frames < 100; ++frames) {
        uint32_t size = static_cast<uint32_t>(buf.size());
        if (!f.AudioRead(buf.data(), &size, 0))
            break;
        ASSERT_GE(size, 7u);
        const Bytes head = Adts(size - 7, 4, 2);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), buf.begin()));
        adts.insert(adts.end(), buf.begin(), buf.begin() + size);
    }
    EXPECT_GE(frames, 8);
    f.Clean(0);
    const std::string raw = Path("frames.aac");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(adts.data()),
               static_cast<std::streamsize>(adts.size()));
    const auto streams = Probe(raw);
    ASSERT_EQ(streams.size(), 1u);
    auto st = streams[0];
    EXPECT_EQ(st["sample_rate"], "44100");
    EXPECT_EQ(st["channels"], "2");
    EXPECT_EQ(Decode(raw)[0].frames, static_cast<uint32_t>(frames));

    // Raw frames of 8184 (the largest a header holds), 8185 and 100 bytes.
    const std::string big = Path("big.mp4");
    ASSERT_EQ(f.Open(big.c_str(), 1, 1), 1);
    ASSERT_EQ(f.AudioSet(CQVMediaFile::kAac, kRate, 1), 1);
    for (uint32_t n : {8184u, 8185u, 100u}) {
        Bytes frame = Adts(n, 10, 1);
        frame.resize(frame.size() + n, static_cast<uint8_t>(n));
        ASSERT_EQ(f.AudioWrite(frame.data(), static_cast<uint32_t>(frame.size())), 1);
    }
    EXPECT_EQ(f.AudioWrite(buf.data(), 7), 0); // a header without a frame
    f.Clean(1);
    ASSERT_EQ(f.Open(big.c_str(), 0, 0), 1);
    buf.assign(9000, 0);
    uint32_t size = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(f.AudioRead(buf.data(), &size, 0), 1);
    EXPECT_EQ(size, 8191u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 7, Adts(8184, 10, 1).begin()));
    size = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(f.AudioRead(buf.data(), &size, 0), 0); // 8185: refused and consumed
    size = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(f.AudioRead(buf.data(), &size, 0), 1);
    EXPECT_EQ(size, 107u);
    EXPECT_EQ(buf[7], 100);
    f.Clean(0);
}

// Reading only video from a file keeps at most 256 audio packets pending:
// the oldest are dropped.
TEST_F(MediaFile, PendingListIsBounded)
{
    const Material& m = TheMaterial();
    const std::string path = Path("pending.avi");
    CQVMediaFile f;
    ASSERT_EQ(f.Open(path.c_str(), 1, 3), 1);
    ASSERT_EQ(f.AudioSet(CQVMediaFile::kAlaw, kRate, 1), 1);
    ASSERT_EQ(f.VideoSet(kMjpeg, 1, kSide, kSide), 1);
    // Video at 0 s, 1 s and 2 s; 300 audio packets of 44 samples (1.2 s),
    // each filled with its own number.
    ASSERT_EQ(
        f.VideoWrite(m.mjpeg[0].data.data(), static_cast<uint32_t>(m.mjpeg[0].data.size()), 1), 1);
    for (uint32_t i = 0; i < 300; ++i) {
        const Bytes a(44, static_cast<uint8_t>(i));
        ASSERT_EQ(f.AudioWrite(a.data(), 44), 1);
    }
    for (int i = 1; i < 3; ++i)
        ASSERT_EQ(
            f.VideoWrite(m.mjpeg[i].data.data(), static_cast<uint32_t>(m.mjpeg[i].data.size()), 1),
            1);
    f.Clean(1);

    ASSERT_EQ(f.Open(path.c_str(), 0, 0), 1);
    std::vector<uint32_t> keys;
    ASSERT_EQ(AllVideo(f, &keys).size(), 3u);
    Bytes buf(1024);
    std::vector<uint32_t> got;
    for (int i = 0; i < 400; ++i) {
        uint32_t size = static_cast<uint32_t>(buf.size());
        if (!f.AudioRead(buf.data(), &size, 0))
            break;
        ASSERT_EQ(size, 44u);
        got.push_back(buf[0]);
    }
    ASSERT_EQ(got.size(), 256u);
    for (uint32_t i = 0; i < 256; ++i)
        EXPECT_EQ(got[i], (44 + i) & 0xFF) << i;
    f.Clean(0);
}

// A playlist that calls itself ".avi" or ".mp4" and names another local
// file is refused, and that file is never opened (watched with inotify). A
// probing open of the same playlist does open it, so the watch would see it.
// A page's recording is written into a new file beside its name: the old
// file stays until the recording is whole, the index still moves to the
// front, and a recording that took no packet leaves nothing behind.
TEST_F(MediaFile, APageRecordingTakesItsNameWhenWhole)
{
    char sub[1024];
    ASSERT_EQ(qvSandboxGetSub("pagemedia", sub, sizeof(sub), 1), 1);
    const std::string dir = sub, path = dir + "/page.mp4";
    std::ofstream(path) << "old";
    const Material& m = TheMaterial();
    ASSERT_GE(m.mjpeg.size(), 3u);
    {
        CQVMediaFile f;
        ASSERT_EQ(f.OpenPage(path.c_str(), 1, 2), 1);
        ASSERT_EQ(f.VideoSet(kMjpeg, kFps, kSide, kSide), 1);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(f.VideoWrite(m.mjpeg[i].data.data(),
                                   static_cast<uint32_t>(m.mjpeg[i].data.size()), 1),
                      1);
        EXPECT_EQ(ReadFile(path), Bytes({'o', 'l', 'd'}));
        f.Clean(1);
    }
    const std::vector<std::string> boxes = TopBoxes(ReadFile(path));
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
    EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin());
    CQVMediaFile r;
    uint32_t total = 0;
    ASSERT_EQ(r.OpenPage(path.c_str(), 0, 0), 1);
    ASSERT_EQ(r.VideoGet(nullptr, nullptr, nullptr, nullptr, &total), 1);
    EXPECT_EQ(total, 3u);
    r.Clean(0);

    CQVMediaFile empty;
    ASSERT_EQ(empty.OpenPage((dir + "/none.avi").c_str(), 1, 2), 1);
    ASSERT_EQ(empty.VideoSet(kMjpeg, kFps, kSide, kSide), 1);
    empty.Clean(1);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"page.mp4"});
    std::filesystem::remove_all(dir);
}

TEST_F(MediaFile, PlaylistNamedAsMediaOpensNothingElse)
{
    const Material& m = TheMaterial();
    const std::string other = Path("other.avi");
    {
        CQVMediaFile w;
        ASSERT_EQ(w.Open(other.c_str(), 1, 2), 1);
        ASSERT_EQ(w.VideoSet(kMjpeg, kFps, kSide, kSide), 1);
        ASSERT_EQ(
            w.VideoWrite(m.mjpeg[0].data.data(), static_cast<uint32_t>(m.mjpeg[0].data.size()), 1),
            1);
        w.Clean(1);
    }
    const std::string concat = Path("list.avi"), hls = Path("list.mp4");
    std::ofstream(concat) << "ffconcat version 1.0\nfile other.avi\n";
    std::ofstream(hls) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nother.avi\n"
                          "#EXT-X-ENDLIST\n";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, other.c_str(), IN_OPEN | IN_ACCESS), 0);
    auto opened = [watch] {
        char events[4096];
        return read(watch, events, sizeof(events)) > 0;
    };
    for (const std::string& list : {concat, hls}) {
        SCOPED_TRACE(list);
        CQVMediaFile f;
        EXPECT_EQ(f.Open(list.c_str(), 0, 0), 0);
        EXPECT_FALSE(opened());
    }
    // The same playlist opened with the content probed.
    ASSERT_EQ(qvFFmpegLoad(), 1);
    const QVFFmpegApi* ff = qvFFmpeg();
    AVFormatContext* ctx = nullptr;
    if (ff->avformat_open_input(&ctx, concat.c_str(), nullptr, nullptr) >= 0)
        ff->avformat_close_input(&ctx);
    qvFFmpegFree();
    EXPECT_TRUE(opened());
    close(watch);
}
