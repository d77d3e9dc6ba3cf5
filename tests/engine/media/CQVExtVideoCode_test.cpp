// The VP8 and JPEG video codecs: VP8 key frames by interval and request,
// a packet larger than the room, a picture size change, the I420 layout of
// odd sizes; JPEG pictures in colour at 35 dB or better, and a stream the
// ffmpeg program reads as MJPEG. Frames come from the synthetic sequence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CQVExtVideoCodeJPEG.h"
#include "CQVExtVideoCodeVPX.h"
#include "QVDebugCapture.h"
#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVTestPictures.h"
#include "qvImg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pairs one encoder and one decoder context made by a single codec object. The contexts are opaque
// pointers, and the destructor must free both through the same codec.
struct Vp8 {
    CQVExtVideoCodeVPX codec;
    void* enc = nullptr;
    void* dec = nullptr;
    Vp8(uint32_t w, uint32_t h, uint32_t kbps, uint32_t interval)
    {
        // The argument after the height picks the side: 1 makes an encoder, 0 a decoder, which
        // takes no rates. EXPECT is used because gtest's ASSERT returns from the function and
        // cannot stand in a constructor.
        EXPECT_EQ(codec.Init(&enc, w, h, 1, kbps, 25, interval, 0), 1);
        EXPECT_EQ(codec.Init(&dec, w, h, 0, 0, 0, 0, 0), 1);
    }
    ~Vp8()
    {
        codec.Free(enc);
        codec.Free(dec);
    }
    // Encodes frame n into packet; the key flag, or -1 on failure.
    int Encode(uint32_t n, uint32_t w, uint32_t h, Bytes* packet, uint32_t room = 1 << 20)
    {
        const Bytes pic = qvTestPictureI420(n, w, h);
        packet->resize(room);
        // size goes in as the room and comes back as the packet's length. key starts at 9, neither
        // 0 nor 1, so a call that left it unset would fail the comparisons in the tests.
        uint32_t size = room, key = 9;
        if (!codec.Encode(enc, pic.data(), static_cast<uint32_t>(pic.size()), w, h, packet->data(),
                          &size, &key))
            return -1;
        // Trims the packet to what was written, so that callers can pass packet.size() to Decode.
        // After a failure the packet keeps the full room length and holds nothing to decode.
        packet->resize(size);
        return static_cast<int>(key);
    }
};

TEST(VideoCodeVPX, KeyFramesByIntervalAndRequest)
{
    Vp8 v(160, 120, 256, 75);
    std::vector<uint32_t> keys;
    Bytes packet;
    // With an interval of 75 the frames 0, 75 and 150 are due as key frames within these 151
    // calls.
    for (uint32_t n = 0; n <= 150; ++n) {
        const int key = v.Encode(n, 160, 120, &packet);
        ASSERT_GE(key, 0) << n;
        if (key)
            keys.push_back(n);
        // The request comes after frame 100 is coded, so it can only act on frame 101.
        if (n == 100) {
            ASSERT_EQ(v.codec.Ctrl(v.enc, 0, 0), 1);
        }
    }
    for (uint32_t k : {0u, 75u, 101u, 150u})
        EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
    // The four required key frames leave room for two more that the encoder picks by itself.
    // Without this bound an encoder that makes every frame a key frame would pass.
    EXPECT_LE(keys.size(), 6u);
    EXPECT_EQ(v.codec.Ctrl(nullptr, 0, 0), 0);
}

// A packet larger than the room fails and the frame counter stays: the
// interval's key frame comes with the next successful call.
TEST(VideoCodeVPX, PacketLargerThanTheRoomKeepsTheCounter)
{
    // An interval of 3 makes frames 0, 3 and 6 the key frames.
    Vp8 v(160, 120, 256, 3);
    Bytes packet;
    for (uint32_t n = 0; n < 3; ++n)
        ASSERT_GE(v.Encode(n, 160, 120, &packet), 0);
    // Frame 3 is due as a key frame but 8 bytes cannot hold it. Had the failed call been counted,
    // the repeat would be the interval's second frame and return 0 instead of 1.
    EXPECT_EQ(v.Encode(3, 160, 120, &packet, 8), -1);
    EXPECT_EQ(v.Encode(3, 160, 120, &packet), 1);
    EXPECT_EQ(v.Encode(4, 160, 120, &packet), 0);
    EXPECT_EQ(v.Encode(5, 160, 120, &packet), 0);
    EXPECT_EQ(v.Encode(6, 160, 120, &packet), 1);
}

TEST(VideoCodeVPX, SizeChangeAndShortRoomsFail)
{
    // The small encoder supplies a valid VP8 packet whose picture size does not fit the big
    // decoder.
    Vp8 big(160, 120, 256, 75), small(96, 64, 256, 75);
    Bytes p1, p2;
    ASSERT_EQ(big.Encode(0, 160, 120, &p1), 1);
    ASSERT_EQ(small.Encode(0, 96, 64, &p2), 1);
    Bytes out(qvImgSizeI420(160, 120));
    // One byte less than the picture needs: 160 x 120 in I420 takes 28800 bytes, so the room is
    // 28799.
    uint32_t size = static_cast<uint32_t>(out.size()) - 1, w = 0, h = 0;
    EXPECT_EQ(big.codec.Decode(big.dec, p1.data(), static_cast<uint32_t>(p1.size()), 1, out.data(),
                               &size, &w, &h),
              0);
    // size is written by the call, so it is set again before each decode.
    size = static_cast<uint32_t>(out.size());
    ASSERT_EQ(big.codec.Decode(big.dec, p1.data(), static_cast<uint32_t>(p1.size()), 1, out.data(),
                               &size, &w, &h),
              1);
    EXPECT_EQ(size, out.size());
    EXPECT_EQ(w, 160u);
    QVDebugCapture log;
    size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(big.codec.Decode(big.dec, p2.data(), static_cast<uint32_t>(p2.size()), 1, out.data(),
                               &size, &w, &h),
              0);
    EXPECT_TRUE(log.Has("CQVExtVideoCodeVPX::Decode, size not match"));
    // A picture of another size than the encoder's, or short, is refused.
    const Bytes pic = qvTestPictureI420(0, 96, 64);
    // 65536 bytes are ample for either packet, so the two refusals below come from the picture,
    // not from the room.
    size = 1 << 16;
    Bytes room(size);
    uint32_t key = 0;
    EXPECT_EQ(big.codec.Encode(big.enc, pic.data(), static_cast<uint32_t>(pic.size()), 96, 64,
                               room.data(), &size, &key),
              0);
    EXPECT_EQ(small.codec.Encode(small.enc, pic.data(), static_cast<uint32_t>(pic.size()) - 1, 96,
                                 64, room.data(), &size, &key),
              0);
    // Garbage is refused with its line.
    const Bytes junk(100, 0x5A);
    size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(big.codec.Decode(big.dec, junk.data(), 100, 0, out.data(), &size, &w, &h), 0);
}

// Odd sizes travel in the I420 layout of qvImg.h at both ends.
TEST(VideoCodeVPX, OddSizesKeepThePicture)
{
    // Neither side divides by two, so a wrong rounding of the chroma planes would shift U and V.
    // That is why the chroma planes are the ones compared below.
    const uint32_t w = 161, h = 121;
    Vp8 v(w, h, 1500, 75);
    Bytes packet, out(qvImgSizeI420(w, h));
    ASSERT_EQ(v.Encode(0, w, h, &packet), 1);
    uint32_t size = static_cast<uint32_t>(out.size()), ow = 0, oh = 0;
    ASSERT_EQ(v.codec.Decode(v.dec, packet.data(), static_cast<uint32_t>(packet.size()), 1,
                             out.data(), &size, &ow, &oh),
              1);
    const Bytes pic = qvTestPictureI420(0, w, h);
    const QVTestPsnr p = qvTestPsnrI420(pic.data(), out.data(), w, h);
    EXPECT_GT(p.u, 28.0);
    EXPECT_GT(p.v, 28.0);
}

TEST(VideoCodeJPEG, ColourPicturesAt35DbAndMjpegForFfmpeg)
{
    CQVExtVideoCodeJPEG jpeg;
    void* ctx = nullptr;
    ASSERT_EQ(jpeg.Init(&ctx, 320, 240, 1, 0, 25, 0, 0), 1);
    const std::string dir = qvTestTempDir("vjpeg");
    ASSERT_FALSE(dir.empty());
    const std::string stream = dir + "/s.mjpeg", raw = dir + "/s.yuv";
    std::ofstream file(stream, std::ios::binary);
    std::vector<Bytes> pics;
    for (uint32_t n = 0; n < 3; ++n) {
        // Pictures 0, 10 and 20 of the sequence, so that the three frames differ.
        pics.push_back(qvTestPictureI420(n * 10, 320, 240));
        Bytes packet(1 << 18);
        uint32_t size = static_cast<uint32_t>(packet.size()), key = 0;
        ASSERT_EQ(jpeg.Encode(ctx, pics[n].data(), static_cast<uint32_t>(pics[n].size()), 320, 240,
                              packet.data(), &size, &key),
                  1);
        EXPECT_EQ(key, 1u);
        // The JPEG pictures follow each other with nothing between them, which is the form
        // ffmpeg's mjpeg input splits again.
        file.write(reinterpret_cast<const char*>(packet.data()), size);
        Bytes out(qvImgSizeI420(320, 240));
        uint32_t room = static_cast<uint32_t>(out.size()), w = 0, h = 0;
        ASSERT_EQ(jpeg.Decode(ctx, packet.data(), size, 1, out.data(), &room, &w, &h), 1);
        EXPECT_EQ(w, 320u);
        EXPECT_EQ(h, 240u);
        EXPECT_GE(qvTestPsnrI420(pics[n].data(), out.data(), 320, 240).mean, 35.0);
        room = static_cast<uint32_t>(out.size()) - 1;
        EXPECT_EQ(jpeg.Decode(ctx, packet.data(), size, 1, out.data(), &room, &w, &h), 0);
        EXPECT_EQ(jpeg.Decode(ctx, packet.data(), size / 2, 1, out.data(), &room, &w, &h), 0);
    }
    // Closing flushes the stream to disk before the program opens it.
    file.close();
    QVProgram ffmpeg;
    ASSERT_TRUE(ffmpeg.Start({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "mjpeg",
                              "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", raw},
                             dir + "/ffmpeg.txt"));
    ASSERT_EQ(ffmpeg.Wait(30000), 0);
    std::ifstream in(raw, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frame = qvImgSizeI420(320, 240);
    // Three frames of 115200 bytes each. A picture that ffmpeg dropped or repeated would change
    // the total.
    ASSERT_EQ(all.size(), 3 * frame);
    for (uint32_t n = 0; n < 3; ++n)
        EXPECT_GE(qvTestPsnrI420(pics[n].data(), all.data() + n * frame, 320, 240).mean, 35.0);

    // Sizes it refuses.
    Bytes packet(1 << 16);
    uint32_t size = static_cast<uint32_t>(packet.size()), key = 0;
    EXPECT_EQ(jpeg.Encode(ctx, pics[0].data(), static_cast<uint32_t>(pics[0].size()) - 1, 320, 240,
                          packet.data(), &size, &key),
              0);
    // The buffer holds far more bytes than a 4097 x 1 picture needs, so it is the width that is
    // refused.
    EXPECT_EQ(jpeg.Encode(ctx, pics[0].data(), static_cast<uint32_t>(pics[0].size()), 4097, 1,
                          packet.data(), &size, &key),
              0);
    EXPECT_EQ(jpeg.Ctrl(ctx, 0, 0), 1);
    jpeg.Free(ctx);
}

} // namespace
