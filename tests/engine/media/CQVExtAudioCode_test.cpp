// The audio codecs: PCM copies, the A-law table beside FFmpeg's pcm_alaw
// encoder (through the binding) for every sample value and its edge
// samples, and AAC through CQVCodecAudio: packets of 1024 samples from
// 882-byte blocks, the decoder's re-blocking, and the level of a tone and
// of a speech-like signal after a round trip. The speech-like signal is
// synthetic (a pulse train at a gliding pitch through three formant
// resonators, in syllables and pauses), not recorded speech.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "CQVCodecAudio.h"
#include "CQVExtAudioCodeAAC.h"
#include "CQVExtAudioCodeG711A.h"
#include "CQVExtAudioCodePCM.h"
#include "QVTestFFmpeg.h"
#include "qvFFmpeg.h"

namespace {

// FFmpeg is bound and unbound many times here (see QVTestFFmpeg.h).

using Samples = std::vector<int16_t>;
constexpr uint32_t kRate = 11025;
// 441 samples, 40 ms at this rate.
constexpr uint32_t kBlockSamples = CQVCodecAudio::kBlock / 2;

// The offset counts samples, not bytes. The pointer is good only while the vector lives and keeps
// its size.
const uint8_t* SampleBytes(const Samples& s, size_t at = 0)
{
    return reinterpret_cast<const uint8_t*>(s.data() + at);
}

// amp has to stay within 32767, as the cast to 16 bits does not clamp.
Samples Tone(uint32_t n, double hz, double amp)
{
    Samples s(n);
    for (uint32_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * i / kRate)));
    return s;
}

// The result depends on n alone, with nothing random, so a failure can be repeated. The pitch
// glides between 90 and 150 Hz.
Samples SpeechLike(uint32_t n)
{
    Samples s(n);
    const double formants[3][2] = {{700, 130}, {1220, 70}, {2600, 160}};
    // The last two outputs of each resonator, the newest first.
    double y[3][2] = {};
    double phase = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double pitch = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
        // The phase is summed up from sample to sample, so the changing pitch never makes it jump.
        phase += pitch / kRate;
        double x = 0;
        if (phase >= 1) {
            // Taking off 1 instead of setting 0 keeps the fraction, otherwise the pulses would
            // drift away from the wanted pitch.
            phase -= 1;
            x = 1;
        }
        double out = 0;
        for (int f = 0; f < 3; ++f) {
            // A two-pole resonator: the bandwidth sets the pole radius r and the frequency its
            // angle. For 700 Hz and 130 Hz, r is about 0.964 and c about 1.78. r stays below 1, so
            // the ringing dies away.
            const double r = std::exp(-M_PI * formants[f][1] / kRate);
            const double c = 2 * r * std::cos(2 * M_PI * formants[f][0] / kRate);
            const double v = x + c * y[f][0] - r * r * y[f][1];
            // The older output is replaced first; the other way round, both would hold the new
            // value.
            y[f][1] = y[f][0];
            y[f][0] = v;
            out += v;
        }
        // Syllables of 250 ms with a pause after every third.
        const double syl = std::fmod(t, 1.0);
        // A squared half sine per syllable: 0 at its start, 1 after 125 ms, 0 again at 250 ms, so
        // syllables join without a click. From 0.75 s to 1 s of every second it is 0.
        const double env = syl < 0.75 ? std::pow(std::sin(M_PI * std::fmod(t, 0.25) / 0.25), 2) : 0;
        // Clamped before the cast, because a value outside 16 bits would wrap round. The
        // resonators keep their unclamped state.
        s[i] = static_cast<int16_t>(std::lround(std::clamp(out * env * 1500, -30000.0, 30000.0)));
    }
    return s;
}

// The mean square in dB relative to a sample value of 1; n must not be 0. A sine of amplitude 8000
// gives about 75 dB. The small addend keeps the logarithm finite for silence, which comes out at
// -90 dB.
double LevelDb(const int16_t* s, size_t n)
{
    double e = 0;
    for (size_t i = 0; i < n; ++i)
        e += static_cast<double>(s[i]) * s[i];
    return 10 * std::log10(e / static_cast<double>(n) + 1e-9);
}

TEST(AudioCodePCM, CopiesAndChecksTheRoom)
{
    CQVExtAudioCodePCM pcm;
    void* h = nullptr;
    ASSERT_EQ(pcm.Open(&h, 1, 16, 1), 1);
    // The codec object serves as its own handle, and the same handle both encodes and decodes
    // below.
    EXPECT_EQ(h, &pcm);
    const Samples in = Tone(kBlockSamples, 440, 8000);
    std::vector<uint8_t> out(CQVCodecAudio::kBlock);
    // size is the room on the way in and the bytes written on the way out, so it has to be set
    // again before every call.
    uint32_t size = 882;
    ASSERT_EQ(pcm.Encode(h, SampleBytes(in), 882, out.data(), &size), 1);
    EXPECT_EQ(size, 882u);
    EXPECT_EQ(memcmp(out.data(), in.data(), 882), 0);
    size = 881;
    EXPECT_EQ(pcm.Encode(h, SampleBytes(in), 882, out.data(), &size), 0);
    size = 881;
    EXPECT_EQ(pcm.Decode(h, SampleBytes(in), 882, out.data(), &size), 0);
}

TEST(AudioCodeG711A, EdgeSamplesAndCapacities)
{
    CQVExtAudioCodeG711A alaw;
    struct Case {
        int16_t sample;
        uint8_t code;
        int16_t back;
    } cases[] = {{0, 0xD5, 8},           {-1, 0x55, -8},         {32767, 0xAA, 32256},
                 {-32768, 0x2A, -32256}, {-32764, 0x2A, -32256}, {15, 0xD5, 8},
                 {16, 0xD4, 24}};
    for (const Case& c : cases) {
        EXPECT_EQ(CQVExtAudioCodeG711A::Compress(c.sample), c.code) << c.sample;
        EXPECT_EQ(CQVExtAudioCodeG711A::Expand(c.code), c.back) << c.sample;
    }
    for (int s = 0; s <= 15; ++s)
        EXPECT_EQ(CQVExtAudioCodeG711A::Compress(static_cast<int16_t>(s)), 0xD5) << s;

    void* h = nullptr;
    ASSERT_EQ(alaw.Open(&h, 1, 16, 1), 1);
    const Samples in = Tone(kBlockSamples, 440, 8000);
    std::vector<uint8_t> coded(441), back(882);
    // A-law makes one byte of each 16-bit sample: 882 bytes in need 441 out, and 440 is one short.
    uint32_t size = 440;
    EXPECT_EQ(alaw.Encode(h, SampleBytes(in), 882, coded.data(), &size), 0);
    size = 441;
    ASSERT_EQ(alaw.Encode(h, SampleBytes(in), 882, coded.data(), &size), 1);
    EXPECT_EQ(size, 441u);
    size = 881;
    EXPECT_EQ(alaw.Decode(h, coded.data(), 441, back.data(), &size), 0);
    size = 882;
    ASSERT_EQ(alaw.Decode(h, coded.data(), 441, back.data(), &size), 1);
    EXPECT_EQ(size, 882u);
}

// Every 16-bit sample value through the table and through FFmpeg's
// pcm_alaw encoder called directly through the binding.
TEST(AudioCodeG711A, TableEqualsFFmpegForEverySample)
{
    ASSERT_EQ(qvFFmpegLoad(), 1);
    const QVFFmpegApi* ff = qvFFmpeg();
    const AVCodec* codec = ff->avcodec_find_encoder(AV_CODEC_ID_PCM_ALAW);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* ctx = ff->avcodec_alloc_context3(codec);
    // Each sample is coded by itself, so the rate has no influence on the codes.
    ctx->sample_rate = 8000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ff->av_channel_layout_from_mask(&ctx->ch_layout, AV_CH_LAYOUT_MONO);
    ASSERT_EQ(ff->avcodec_open2(ctx, codec, nullptr), 0);
    Samples all(65536);
    // Index 0 is -32768 and index 65535 is 32767, so a differing index i means sample i - 32768.
    for (int i = 0; i < 65536; ++i)
        all[i] = static_cast<int16_t>(i - 32768);
    AVFrame* frame = ff->av_frame_alloc();
    frame->nb_samples = 65536;
    frame->format = AV_SAMPLE_FMT_S16;
    ff->av_channel_layout_from_mask(&frame->ch_layout, AV_CH_LAYOUT_MONO);
    // FFmpeg works out the size it needs from the sample count and layout set above. The frame
    // only points at the samples, and an alignment of 1 means no padding: 131072 bytes in one
    // piece.
    ASSERT_GE(
        ff->avcodec_fill_audio_frame(frame, 1, AV_SAMPLE_FMT_S16, SampleBytes(all), 65536 * 2, 1),
        0);
    ASSERT_EQ(ff->avcodec_send_frame(ctx, frame), 0);
    AVPacket* pkt = ff->av_packet_alloc();
    ASSERT_EQ(ff->avcodec_receive_packet(ctx, pkt), 0);
    ASSERT_EQ(pkt->size, 65536);

    CQVExtAudioCodeG711A alaw;
    std::vector<uint8_t> ours(65536);
    uint32_t size = 65536;
    // Encode needs no Open here: the object is passed as its own handle.
    ASSERT_EQ(alaw.Encode(&alaw, SampleBytes(all), 65536 * 2, ours.data(), &size), 1);
    // Differences are counted, so a wrong table gives one failure and not thousands.
    int differ = 0;
    for (int i = 0; i < 65536; ++i)
        differ += ours[i] != pkt->data[i];
    EXPECT_EQ(differ, 0);
    // Freed before the binding is, since these functions are reached through it.
    ff->av_packet_free(&pkt);
    ff->av_frame_free(&frame);
    ff->avcodec_free_context(&ctx);
    qvFFmpegFree();
}

class AudioCodeAAC : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qvExtAudioCodecLoad(), 1); }
    void TearDown() override { qvExtAudioCodecFree(); }

    // Encodes the samples block by block; the packets in order.
    std::vector<std::vector<uint8_t>> EncodeAll(const Samples& in, int* firstPacketCall = nullptr)
    {
        void* h = nullptr;
        EXPECT_EQ(m_aac.Open(&h, 1, 16, 1), 1);
        std::vector<std::vector<uint8_t>> packets;
        std::vector<uint8_t> out(4096);
        for (size_t at = 0; at + kBlockSamples <= in.size(); at += kBlockSamples) {
            uint32_t size = static_cast<uint32_t>(out.size());
            // A result of 0 is normal here: it also means that no packet is ready yet.
            if (m_aac.Encode(h, SampleBytes(in, at), 882, out.data(), &size)) {
                if (packets.empty() && firstPacketCall)
                    *firstPacketCall = static_cast<int>(at / kBlockSamples);
                packets.emplace_back(out.begin(), out.begin() + size);
            }
        }
        m_aac.Close(h);
        return packets;
    }

    Samples DecodeAll(const std::vector<std::vector<uint8_t>>& packets)
    {
        void* h = nullptr;
        EXPECT_EQ(m_aac.Open(&h, 0, 16, 1), 1);
        Samples back;
        Samples block(kBlockSamples);
        for (const auto& p : packets) {
            // The same packet is offered until Decode returns 0. At most 881 bytes are left over
            // from before, and with 2048 new ones that makes three blocks, so the fourth call ends
            // the loop.
            for (int i = 0; i < 4; ++i) {
                uint32_t size = 882;
                if (!m_aac.Decode(h, p.data(), static_cast<uint32_t>(p.size()),
                                  reinterpret_cast<uint8_t*>(block.data()), &size))
                    break;
                EXPECT_EQ(size, 882u);
                back.insert(back.end(), block.begin(), block.end());
            }
        }
        m_aac.Close(h);
        return back;
    }

    CQVExtAudioCodeAAC m_aac;
};

TEST_F(AudioCodeAAC, PacketsOf1024SamplesAfterTheStartUpDelay)
{
    const Samples in = Tone(kBlockSamples * 100, 440, 8000);
    int first = -1;
    const auto packets = EncodeAll(in, &first);
    // Two blocks are 882 samples, too few for a frame of 1024, so call 2, the third, is the
    // earliest that can give a packet.
    EXPECT_GE(first, 2); // the first calls only gather and prime
    // 100 blocks are 43 frames of 1024 samples: every call took its input.
    EXPECT_GE(packets.size(), 41u);
    EXPECT_LE(packets.size(), 43u);
}

TEST_F(AudioCodeAAC, ToneAndSpeechKeepTheirLevel)
{
    const uint32_t n = kRate * 4;
    for (const Samples& in : {Tone(n, 440, 8000), SpeechLike(n)}) {
        const Samples back = DecodeAll(EncodeAll(in));
        ASSERT_GT(back.size(), static_cast<size_t>(kRate * 3));
        // Past the codec's delay, over whole seconds of both.
        const size_t from = kRate / 2, len = kRate * 3;
        EXPECT_NEAR(LevelDb(back.data() + from, len), LevelDb(in.data() + from, len), 1.0);
    }
}

// A packet of 1024 samples gives one block, then (same packet again) one
// more only while 882 bytes remain, then 0 (never a second decode of the
// packet); the rest waits for the next packet.
TEST_F(AudioCodeAAC, DecoderReblocksInto882ByteBlocks)
{
    const auto packets = EncodeAll(Tone(kBlockSamples * 30, 440, 8000));
    ASSERT_GE(packets.size(), 10u);
    CQVCodecAudio dec;
    ASSERT_EQ(dec.Init(CQVCodecAudio::kAac, 0, kRate, 1, 32768), 1);
    // A failed ASSERT returns from the test at once, and the destructor still cleans the decoder.
    struct Cleaner {
        CQVCodecAudio& c;
        ~Cleaner() { c.Clean(); }
    } cleaner{dec};
    uint8_t out[882];
    uint32_t held = 0; // bytes kept by the decoder
    for (int p = 0; p < 10; ++p) {
        // 1024 samples are 2048 bytes. The first packet gives two blocks and leaves 284 bytes, the
        // second leaves 568, the third 852; the fourth then has 2900 bytes and gives three blocks,
        // leaving 254.
        held += 2048;
        uint32_t size = 882;
        ASSERT_EQ(
            dec.Decode(packets[p].data(), static_cast<uint32_t>(packets[p].size()), out, &size), 1)
            << p;
        held -= 882;
        EXPECT_EQ(dec.MoreOutput(), 1u);
        while (held >= 882) {
            size = 882;
            // A length of 1 is enough: the block comes from the bytes already decoded, and the
            // packet is not decoded again.
            ASSERT_EQ(dec.Decode(packets[p].data(), 1, out, &size), 1) << p;
            held -= 882;
        }
        // This call, which returns 0, is what finishes the packet. Only after it does Decode
        // accept the next one as new.
        size = 882;
        EXPECT_EQ(
            dec.Decode(packets[p].data(), static_cast<uint32_t>(packets[p].size()), out, &size), 0)
            << p;
        EXPECT_EQ(dec.MoreOutput(), 0u);
    }
    uint32_t small = 881;
    EXPECT_EQ(
        dec.Decode(packets[10].data(), static_cast<uint32_t>(packets[10].size()), out, &small), 0);
}

TEST_F(AudioCodeAAC, TwoChannelsAndEncoderCallsOnADecoderFail)
{
    CQVCodecAudio coder;
    EXPECT_EQ(coder.Init(CQVCodecAudio::kAac, 1, kRate, 2, 32768), 0);
    EXPECT_EQ(coder.Init(7, 1, kRate, 1, 32768), 0);
    ASSERT_EQ(coder.Init(CQVCodecAudio::kAac, 0, kRate, 1, 32768), 1);
    // The second Init reports success but changes nothing: the coder stays a decoder, which is why
    // Encode fails below.
    EXPECT_EQ(coder.Init(CQVCodecAudio::kAac, 1, kRate, 1, 32768), 1); // already open
    uint8_t buf[882] = {};
    uint32_t size = sizeof(buf);
    EXPECT_EQ(coder.Encode(buf, 882, buf, &size), 0);
    coder.Clean();
    void* h = nullptr;
    EXPECT_EQ(m_aac.Open(&h, 1, 16, 2), 0);
    EXPECT_EQ(m_aac.Encode(nullptr, buf, 882, buf, &size), 0);
}

} // namespace
