// The FFmpeg binding: references, the refusal without one, a missing
// library and a library missing one entry point (both fail whole and leave
// nothing loaded), and the codecs that keep working without FFmpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CQVCodecAudio.h"
#include "CQVCodecVideo.h"
#include "CQVExtAudioCodeAAC.h"
#include "CQVExtAudioCodeG711A.h"
#include "CQVExtVideoCodeH265.h"
#include "CQVExtVideoCodeJPEG.h"
#include "CQVExtVideoCodeVPX.h"
#include "IQVExtVideoCode.h"
#include "QVDebugCapture.h"
#include "QVTestFFmpeg.h"
#include "QVTestPictures.h"
#include "qvFFmpeg.h"

namespace {

// FFmpeg is bound and unbound many times here (see QVTestFFmpeg.h).

// Whether a file of that name is mapped into this process.
bool Mapped(const char* name)
{
    // Linux lists each mapped file of the process here with its path, so a library left loaded
    // shows up whatever the binding itself reports.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos)
            return true;
    }
    return false;
}

// A false answer says nothing about libavutil, which is not in the list.
bool AnyFFmpegMapped()
{
    for (const char* n : {"libavcodec.so", "libavformat.so", "libswscale.so", "libswresample.so"}) {
        if (Mapped(n))
            return true;
    }
    return false;
}

// The names stand in the order of the QV_FF_ indexes. A test overwrites one entry by its index, so
// only that library fails and the other four can still be found.
struct Names {
    const char* n[QV_FF_LIBS] = {"libavcodec.so.59", "libavformat.so.59", "libavutil.so.57",
                                 "libswresample.so.4", "libswscale.so.6"};
};

class FFmpegBinding : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A failed ASSERT leaves a test with references still held. They are dropped before the
        // names are reset, because a name change is refused while FFmpeg is bound, and the next
        // test would inherit the changed names.
        while (qvFFmpegRefs())
            qvFFmpegFree();
        qvFFmpegSetLibNames(nullptr);
    }
};

// The reference count goes 1, 2, 1, 0 here. The second load hands back the same table, and only
// the step to 0 takes it away and unmaps the libraries.
TEST_F(FFmpegBinding, ReferencesBindOnceAndUnbindAtTheLast)
{
    qvFFmpegFree(); // nothing held: ignored
    EXPECT_EQ(qvFFmpeg(), nullptr);
    ASSERT_EQ(qvFFmpegLoad(), 1);
    const QVFFmpegApi* ff = qvFFmpeg();
    ASSERT_NE(ff, nullptr);
    // The major version sits above the low 16 bits, so this compares the library loaded at run
    // time with the headers the test was built against.
    EXPECT_EQ(ff->avcodec_version() >> 16, unsigned(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_EQ(qvFFmpegSetLibNames(nullptr), 0); // not while bound
    ASSERT_EQ(qvFFmpegLoad(), 1);
    EXPECT_EQ(qvFFmpeg(), ff);
    qvFFmpegFree();
    EXPECT_EQ(qvFFmpegRefs(), 1u);
    EXPECT_NE(qvFFmpeg(), nullptr);
    qvFFmpegFree();
    EXPECT_EQ(qvFFmpegRefs(), 0u);
    EXPECT_EQ(qvFFmpeg(), nullptr);
    EXPECT_FALSE(AnyFFmpegMapped());
}

// The codec loads keep counts of their own, and each kind holds one binding reference while its
// count is above zero. Two audio loads and one video load give 2; after one free of each, audio
// still has a load left, so 1 remains.
TEST_F(FFmpegBinding, CodecLoadsTakeOneReferenceEach)
{
    ASSERT_EQ(qvExtAudioCodecLoad(), 1);
    ASSERT_EQ(qvExtAudioCodecLoad(), 1);
    EXPECT_EQ(qvFFmpegRefs(), 1u);
    ASSERT_EQ(qvExtVideoCodecLoad(), 1);
    EXPECT_EQ(qvFFmpegRefs(), 2u);
    qvExtVideoCodecFree();
    qvExtAudioCodecFree();
    EXPECT_EQ(qvFFmpegRefs(), 1u);
    qvExtAudioCodecFree();
    EXPECT_EQ(qvFFmpegRefs(), 0u);
    qvExtAudioCodecFree(); // one too many: ignored
    EXPECT_EQ(qvFFmpegRefs(), 0u);
}

TEST_F(FFmpegBinding, CallsWithoutAReferenceAreRefused)
{
    QVDebugCapture log;
    CQVCodecAudio audio;
    EXPECT_EQ(audio.Init(CQVCodecAudio::kAac, 1, 11025, 1, 32768), 0);
    CQVCodecVideo video;
    EXPECT_EQ(video.Init(CQVCodecVideo::kH264, 1, 320, 240, 25, 75, 0), 0);
    CQVPixCvt cvt;
    // One I420 frame: 320 * 240 * 3 / 2 = 115200 bytes. Source and target have the same format and
    // size, yet even this conversion is refused without a reference.
    std::vector<uint8_t> in(320 * 240 * 3 / 2), out(in.size());
    uint32_t size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(cvt.Convert(AV_PIX_FMT_YUV420P, 320, 240, in.data(), static_cast<uint32_t>(in.size()),
                          AV_PIX_FMT_YUV420P, 320, 240, out.data(), &size, 0),
              0);
    EXPECT_TRUE(log.Has("CQVCodecAudio::Init. FFmpeg not loaded"));
}

// 65535 is the answer for a code that has no index. That covers plain errno values such as EAGAIN,
// but also AVERROR_PROTOCOL_NOT_FOUND, although it is a tagged error.
TEST_F(FFmpegBinding, TaggedErrors)
{
    EXPECT_EQ(qvFFmpegErrorIndex(AVERROR_BSF_NOT_FOUND), 0u);
    EXPECT_EQ(qvFFmpegErrorIndex(AVERROR_EOF), 6u);
    EXPECT_EQ(qvFFmpegErrorIndex(AVERROR_PATCHWELCOME), 13u);
    EXPECT_EQ(qvFFmpegErrorIndex(AVERROR_PROTOCOL_NOT_FOUND), 65535u);
    EXPECT_EQ(qvFFmpegErrorIndex(AVERROR(EAGAIN)), 65535u);
}

// Without FFmpeg the engine runs on: the loads answer 1, the codecs that
// need FFmpeg fail their opens with their lines, the others work, and a
// later load with the right names binds.
TEST_F(FFmpegBinding, MissingLibraryLeavesTheOtherCodecsWorking)
{
    Names names;
    names.n[QV_FF_SWSCALE] = "libqv-no-such-swscale.so.6";
    ASSERT_EQ(qvFFmpegSetLibNames(names.n), 1);
    EXPECT_EQ(qvFFmpegLoad(), 0);
    EXPECT_EQ(qvFFmpegRefs(), 0u);
    EXPECT_EQ(qvFFmpeg(), nullptr);
    EXPECT_FALSE(AnyFFmpegMapped());

    // The capture starts before the codec loads, since their own log line is checked below.
    QVDebugCapture log;
    ASSERT_EQ(qvExtAudioCodecLoad(), 1);
    ASSERT_EQ(qvExtVideoCodecLoad(), 1);
    EXPECT_EQ(qvFFmpegRefs(), 0u);
    EXPECT_TRUE(log.Has("qvExtAudioCodecLoad: FFmpeg libraries not bound"));

    void* h = nullptr;
    CQVExtAudioCodeAAC aac;
    EXPECT_EQ(aac.Open(&h, 1, 16, 1), 0);
    EXPECT_TRUE(log.Has("CQVCodecAudio::Init. FFmpeg not loaded"));
    CQVExtAudioCodeG711A alaw;
    ASSERT_EQ(alaw.Open(&h, 1, 16, 1), 1);
    const int16_t pcm[2] = {0, -1};
    uint8_t code[2];
    uint32_t size = 2;
    ASSERT_EQ(alaw.Encode(h, reinterpret_cast<const uint8_t*>(pcm), 4, code, &size), 1);
    // A-law codes sample 0 as 0x80, the sign bit set for values from zero up, and then inverts the
    // even bits with 0x55: 0x80 ^ 0x55 = 0xD5.
    EXPECT_EQ(code[0], 0xD5);

    CQVExtVideoCodeH264 h264;
    void* ctx = nullptr;
    EXPECT_EQ(h264.Init(&ctx, 320, 240, 1, 512, 25, 75, 0), 0);
    EXPECT_TRUE(log.Has("CQVCodecVideo::Init: FFmpeg not loaded"));
    CQVExtVideoCodeH265 h265;
    EXPECT_EQ(h265.Init(&ctx, 320, 240, 1, 512, 25, 75, 0), 0);
    EXPECT_TRUE(log.Has("CQVExtVideoCodeH265::Init: init software codec failed."));

    const std::vector<uint8_t> pic = qvTestPictureI420(0, 64, 48);
    // 9216 bytes, twice the 4608 of the raw I420 picture, as room for either encoder's output.
    std::vector<uint8_t> out(64 * 48 * 3);
    CQVExtVideoCodeVPX vp8;
    ASSERT_EQ(vp8.Init(&ctx, 64, 48, 1, 256, 25, 75, 0), 1);
    uint32_t key = 0;
    // The size goes in as the room in the output buffer, and the call gets a pointer to it, so it
    // is set afresh before each Encode.
    size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(vp8.Encode(ctx, pic.data(), static_cast<uint32_t>(pic.size()), 64, 48, out.data(),
                         &size, &key),
              1);
    // The same ctx variable takes the JPEG context next, so the VP8 one has to be freed while it
    // can still be reached.
    vp8.Free(ctx);
    CQVExtVideoCodeJPEG jpeg;
    ASSERT_EQ(jpeg.Init(&ctx, 64, 48, 1, 0, 25, 75, 0), 1);
    size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(jpeg.Encode(ctx, pic.data(), static_cast<uint32_t>(pic.size()), 64, 48, out.data(),
                          &size, &key),
              1);

    // The libraries come back: a later load binds.
    qvExtVideoCodecFree();
    // The loads answered 1 without binding anything, so they still need their frees. With both
    // counts back at zero, the audio load below tries the binding again and takes the one
    // reference.
    qvExtAudioCodecFree();
    ASSERT_EQ(qvFFmpegSetLibNames(nullptr), 1);
    ASSERT_EQ(qvExtAudioCodecLoad(), 1);
    EXPECT_EQ(qvFFmpegRefs(), 1u);
    ASSERT_EQ(aac.Open(&h, 1, 16, 1), 1);
    aac.Close(h);
    qvExtAudioCodecFree();
}

// The fake library reports major version 6 and can be opened; it fails on the lookup of
// sws_getDefaultFilter. The binding must then give up the real libraries as well as the fake.
TEST_F(FFmpegBinding, ALibraryMissingOneEntryPointFailsWhole)
{
    Names names;
    names.n[QV_FF_SWSCALE] = QV_FAKE_SWSCALE;
    ASSERT_EQ(qvFFmpegSetLibNames(names.n), 1);
    EXPECT_EQ(qvFFmpegLoad(), 0);
    EXPECT_EQ(qvFFmpeg(), nullptr);
    EXPECT_FALSE(AnyFFmpegMapped());
    // AnyFFmpegMapped looks for the real library names only, so the fake is searched for by its
    // own.
    EXPECT_FALSE(Mapped("qvfake_swscale"));
    ASSERT_EQ(qvFFmpegSetLibNames(nullptr), 1);
    // A failed load must not block a later one: with the names reset, the same call binds.
    EXPECT_EQ(qvFFmpegLoad(), 1);
    qvFFmpegFree();
}

} // namespace
