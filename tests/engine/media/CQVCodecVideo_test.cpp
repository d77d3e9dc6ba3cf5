// The FFmpeg video coder, the pixel converter (its I420 scale beside libyuv
// and FFmpeg's scaler) and the H.264 and HEVC codecs: rate settings, key frames on request, size
// checks, and the round trip of VP8, H.264 and HEVC through the codec interface beside the same
// libraries called directly on the same synthetic frames (PSNR within 0.2
// dB and at least 30 dB), with the bit rate achieved over 10 s at 512
// kbit/s.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "CQVCodecVideo.h"
#include "CQVExtVideoCodeH264.h"
#include "CQVExtVideoCodeH265.h"
#include "CQVExtVideoCodeVPX.h"
#include "QVDebugCapture.h"
#include "QVTestFFmpeg.h"
#include "QVTestPictures.h"
#include "QVTestVideoCoders.h"
#include "qvFFmpeg.h"
#include "qvImg.h"

// libx265 3.5 leaves blocks of its frame filters allocated when an encoder
// closes (each open loses a few KiB inside the library): only allocations
// made inside libx265 are let through.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}

namespace {

using Bytes = std::vector<uint8_t>;

class VideoFF : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qvExtVideoCodecLoad(), 1); }
    void TearDown() override { qvExtVideoCodecFree(); }
};

TEST_F(VideoFF, H264RateSettings)
{
    CQVExtVideoCodeH264 h264;
    void* ctx = nullptr;
    QVDebugCapture log;
    ASSERT_EQ(h264.Init(&ctx, 320, 240, 1, 512, 25, 75, 3), 1);
    EXPECT_TRUE(log.Has("CQVExtVideoCodeH264::Init: Option=3"));
    const AVCodecContext* c = CQVExtVideoCodeFF::Coder(ctx)->Context();
    // x264 counts in kbit/s and writes its own rate back: 524 kbit/s.
    EXPECT_EQ(c->bit_rate, 524000);
    EXPECT_EQ(c->rc_max_rate, 524288);
    EXPECT_EQ(c->rc_min_rate, static_cast<int64_t>(0.3f * 524288.0f));
    EXPECT_EQ(c->gop_size, 75);
    EXPECT_EQ(c->max_b_frames, 0);
    h264.Free(ctx);

    ASSERT_EQ(h264.Init(&ctx, 320, 240, 1, 0, 25, 75, 0), 1);
    c = CQVExtVideoCodeFF::Coder(ctx)->Context();
    double crf = 0;
    ASSERT_GE(qvFFmpeg()->av_opt_get_double(c->priv_data, "crf", 0, &crf), 0);
    EXPECT_EQ(crf, 23.0);
    EXPECT_EQ(c->bit_rate, 0);
    EXPECT_EQ(c->rc_max_rate, 0);
    h264.Free(ctx);
}

// A key request gives a key packet (H.264 and HEVC), and none comes
// without one inside the interval.
TEST_F(VideoFF, KeyFramesOnRequest)
{
    CQVExtVideoCodeH264 h264;
    CQVExtVideoCodeH265 h265;
    for (IQVExtVideoCode* codec :
         {static_cast<IQVExtVideoCode*>(&h264), static_cast<IQVExtVideoCode*>(&h265)}) {
        void* ctx = nullptr;
        ASSERT_EQ(codec->Init(&ctx, 160, 120, 1, 256, 25, 1000, 0), 1);
        std::vector<int> keys; // packet numbers that are key frames
        int packets = 0;
        Bytes out(1 << 18);
        for (uint32_t n = 0; n < 24; ++n) {
            if (n == 12)
                codec->Ctrl(ctx, 0, 0);
            const Bytes pic = qvTestPictureI420(n, 160, 120);
            uint32_t size = static_cast<uint32_t>(out.size()), key = 0;
            if (codec->Encode(ctx, pic.data(), static_cast<uint32_t>(pic.size()), 160, 120,
                              out.data(), &size, &key)) {
                if (key)
                    keys.push_back(packets);
                ++packets;
            }
        }
        // Packets come out in frame order, a few calls late (the encoders
        // hold frames back): packet k is frame k.
        EXPECT_GT(packets, 12);
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0], 0);
        EXPECT_EQ(keys[1], 12);
        codec->Free(ctx);
    }
}

TEST_F(VideoFF, DecoderChecksSizeAndRoom)
{
    CQVExtVideoCodeH264 h264;
    void *enc = nullptr, *dec = nullptr, *small = nullptr;
    ASSERT_EQ(h264.Init(&enc, 160, 120, 1, 0, 25, 75, 0), 1);
    ASSERT_EQ(h264.Init(&dec, 160, 120, 0, 0, 25, 75, 0), 1);
    ASSERT_EQ(h264.Init(&small, 96, 64, 0, 0, 25, 75, 0), 1);
    Bytes packet(1 << 18), out(qvImgSizeI420(160, 120));
    uint32_t size = 0, key = 0;
    for (uint32_t n = 0; n < 8; ++n) {
        const Bytes pic = qvTestPictureI420(n, 160, 120);
        size = static_cast<uint32_t>(packet.size());
        if (h264.Encode(enc, pic.data(), static_cast<uint32_t>(pic.size()), 160, 120, packet.data(),
                        &size, &key))
            break;
    }
    ASSERT_EQ(key, 1u);
    uint32_t room = static_cast<uint32_t>(out.size()) - 1, w = 0, h = 0;
    memset(out.data(), 0xEE, out.size());
    EXPECT_EQ(h264.Decode(dec, packet.data(), size, 1, out.data(), &room, &w, &h), 0);
    EXPECT_EQ(out[0], 0xEE);
    QVDebugCapture log;
    room = static_cast<uint32_t>(out.size());
    EXPECT_EQ(h264.Decode(small, packet.data(), size, 1, out.data(), &room, &w, &h), 0);
    EXPECT_TRUE(log.Has("CQVCodecVideo::Decode: size not match"));
    const Bytes junk(64, 0x11);
    EXPECT_EQ(h264.Decode(dec, junk.data(), 64, 1, out.data(), &room, &w, &h), 0);
    EXPECT_EQ(h264.Encode(dec, out.data(), room, 160, 120, packet.data(), &size, &key), 0);
    EXPECT_EQ(h264.Ctrl(nullptr, 0, 0), 0);
    h264.Free(enc);
    h264.Free(dec);
    h264.Free(small);
}

TEST_F(VideoFF, ConvertOneByteShortWritesNothing)
{
    CQVPixCvt cvt;
    const Bytes pic = qvTestPictureI420(0, 64, 48);
    Bytes out(64 * 48 * 3, 0xEE);
    uint32_t size = 64 * 48 * 3 - 1;
    EXPECT_EQ(cvt.Convert(AV_PIX_FMT_YUV420P, 64, 48, pic.data(), static_cast<uint32_t>(pic.size()),
                          AV_PIX_FMT_RGB24, 64, 48, out.data(), &size, 0),
              0);
    EXPECT_EQ(Bytes(out.size(), 0xEE), out);
    size = 64 * 48 * 3;
    ASSERT_EQ(cvt.Convert(AV_PIX_FMT_YUV420P, 64, 48, pic.data(), static_cast<uint32_t>(pic.size()),
                          AV_PIX_FMT_RGB24, 64, 48, out.data(), &size, 1),
              1);
    EXPECT_EQ(size, 64u * 48 * 3);
    // A source shorter than its picture is refused.
    EXPECT_EQ(cvt.Convert(AV_PIX_FMT_YUV420P, 64, 48, pic.data(),
                          static_cast<uint32_t>(pic.size()) - 1, AV_PIX_FMT_RGB24, 64, 48,
                          out.data(), &size, 0),
              0);
    // Scaling 2:1 and back to I420.
    Bytes half(qvImgSizeI420(32, 24));
    size = static_cast<uint32_t>(half.size());
    ASSERT_EQ(cvt.Convert(AV_PIX_FMT_YUV420P, 64, 48, pic.data(), static_cast<uint32_t>(pic.size()),
                          AV_PIX_FMT_YUV420P, 32, 24, half.data(), &size, -1),
              1);
    EXPECT_EQ(size, half.size());
}

// The FFmpeg scaler's picture of an I420 source with the given flags.
Bytes SwsScaled(const QVFFmpegApi* ff, const Bytes& pic, uint32_t sw, uint32_t sh, uint32_t dw,
                uint32_t dh, int flags)
{
    const uint32_t scw = (sw + 1) / 2, sch = (sh + 1) / 2;
    const uint32_t dcw = (dw + 1) / 2, dch = (dh + 1) / 2;
    Bytes out(qvImgSizeI420(dw, dh));
    SwsContext* ctx =
        ff->sws_getCachedContext(nullptr, int(sw), int(sh), AV_PIX_FMT_YUV420P, int(dw), int(dh),
                                 AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
    if (ctx == nullptr)
        return Bytes();
    const uint8_t* sp[4] = {pic.data(), pic.data() + sw * sh, pic.data() + sw * sh + scw * sch,
                            nullptr};
    const int ss[4] = {int(sw), int(scw), int(scw), 0};
    uint8_t* dp[4] = {out.data(), out.data() + dw * dh, out.data() + dw * dh + dcw * dch, nullptr};
    const int ds[4] = {int(dw), int(dcw), int(dcw), 0};
    const int rows = ff->sws_scale(ctx, sp, ss, 0, int(sh), dp, ds);
    ff->sws_freeContext(ctx);
    return rows == int(dh) ? out : Bytes();
}

// I420 to I420 without a filter: libyuv's picture (a copy at the same
// size, its bilinear scale otherwise), for 2:1, up, an uneven ratio and
// odd sizes; against a careful scale (FFmpeg's Lanczos) it is at least as
// close as the picture of FFmpeg's fast bilinear mode, which it replaces.
TEST_F(VideoFF, ScaleGivesLibyuvsPicture)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    ASSERT_NE(ff, nullptr);
    struct Case {
        uint32_t sw, sh, dw, dh;
    } cases[] = {{640, 480, 320, 240},
                 {320, 240, 640, 480},
                 {320, 240, 176, 144},
                 {65, 49, 33, 25},
                 {64, 48, 64, 48}};
    CQVPixCvt cvt;
    for (const Case& c : cases) {
        const Bytes pic = qvTestPictureI420(7, c.sw, c.sh);
        const uint32_t scw = (c.sw + 1) / 2, sch = (c.sh + 1) / 2;
        const uint32_t dcw = (c.dw + 1) / 2, dch = (c.dh + 1) / 2;
        Bytes ours(qvImgSizeI420(c.dw, c.dh)), yuv(ours.size());
        uint32_t size = static_cast<uint32_t>(ours.size());
        ASSERT_EQ(cvt.Convert(AV_PIX_FMT_YUV420P, c.sw, c.sh, pic.data(),
                              static_cast<uint32_t>(pic.size()), AV_PIX_FMT_YUV420P, c.dw, c.dh,
                              ours.data(), &size, 0),
                  1);
        EXPECT_EQ(size, ours.size());
        const uint8_t* su = pic.data() + c.sw * c.sh;
        const uint8_t* sv = su + scw * sch;
        uint8_t* du = yuv.data() + c.dw * c.dh;
        uint8_t* dv = du + dcw * dch;
        ASSERT_EQ(libyuv::I420Scale(pic.data(), int(c.sw), su, int(scw), sv, int(scw), int(c.sw),
                                    int(c.sh), yuv.data(), int(c.dw), du, int(dcw), dv, int(dcw),
                                    int(c.dw), int(c.dh), libyuv::kFilterBilinear),
                  0);
        EXPECT_EQ(ours, yuv) << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
        const Bytes fast = SwsScaled(ff, pic, c.sw, c.sh, c.dw, c.dh, SWS_FAST_BILINEAR);
        const Bytes careful = SwsScaled(ff, pic, c.sw, c.sh, c.dw, c.dh, SWS_LANCZOS);
        ASSERT_FALSE(fast.empty());
        ASSERT_FALSE(careful.empty());
        const QVTestPsnr mine = qvTestPsnrI420(careful.data(), ours.data(), c.dw, c.dh);
        const QVTestPsnr theirs = qvTestPsnrI420(careful.data(), fast.data(), c.dw, c.dh);
        printf("%ux%u to %ux%u beside a Lanczos scale: libyuv bilinear %.1f dB (Y %.1f), "
               "FFmpeg fast bilinear %.1f dB (Y %.1f)\n",
               c.sw, c.sh, c.dw, c.dh, mine.mean, mine.y, theirs.mean, theirs.y);
        EXPECT_GE(mine.mean, theirs.mean - 0.5)
            << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
    }
}

// 250 frames (10 s at 25 fps) at 320 x 240 and 512 kbit/s through the
// interface; the first 50 also straight through the libraries.
TEST_F(VideoFF, RoundTripBesideTheLibrariesAndBitRate)
{
    CQVExtVideoCodeVPX vp8;
    CQVExtVideoCodeH264 h264;
    CQVExtVideoCodeH265 h265;
    struct Case {
        uint32_t number;
        IQVExtVideoCode* codec;
    } cases[] = {{2, &vp8}, {3, &h264}, {4, &h265}};
    for (const Case& c : cases) {
        const QVTestVideoRun ours =
            qvTestVideoRun(*qvTestEngineCoder(c.codec), 320, 240, 512, 25, 75, 250);
        const QVTestVideoRun ours50 =
            qvTestVideoRun(*qvTestEngineCoder(c.codec), 320, 240, 512, 25, 75, 50);
        const QVTestVideoRun direct =
            qvTestVideoRun(*qvTestDirectCoder(c.number), 320, 240, 512, 25, 75, 50);
        ASSERT_GT(ours.decoded, 200u) << c.number;
        ASSERT_GT(direct.decoded, 40u) << c.number;
        EXPECT_GE(ours.psnr, 30.0) << c.number;
        EXPECT_NEAR(ours50.psnr, direct.psnr, 0.2) << c.number;
        EXPECT_LE(ours.kbps, 512 * 1.15) << c.number;
        printf("codec %u: psnr %.2f dB (direct %.2f over 50 frames: ours %.2f), %.1f kbit/s\n",
               c.number, ours.psnr, direct.psnr, ours50.psnr, ours.kbps);
    }
}

} // namespace
