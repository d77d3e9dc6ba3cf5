// The video module's coding part: which coding values an encoder opens
// with (a (mode, codec) entry over the defaults, zeros leaving a value),
// the frame rate and key-frame interval it derives from the camera's rate
// (never a division by zero), the option bits, and the refusals of entries
// out of range. A recording codec stands in for the built-in ones.
#include <gtest/gtest.h>

#include <cstdint>

#include "CQVVideoCoding.h"

namespace {

// Remembers the last encoder Init; decoders of codec 3 and 4 fail when told.
class RecordingCodec : public IQVExtVideoCode {
public:
    int Init(void** ctx, uint32_t width, uint32_t height, uint32_t encode, uint32_t bitRate,
             uint32_t frameRate, uint32_t keyInterval, uint32_t option) override
    {
        if (!encode && m_refuseDecoders)
            return 0;
        m_last = {width, height, bitRate, frameRate, keyInterval, option};
        *ctx = this;
        ++m_open;
        return 1;
    }
    void Free(void*) override { --m_open; }
    int Encode(void*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t*,
               uint32_t*) override
    {
        return 0;
    }
    int Decode(void*, const uint8_t*, uint32_t, uint32_t, uint8_t*, uint32_t*, uint32_t*,
               uint32_t*) override
    {
        return 0;
    }
    int Ctrl(void*, uint32_t, uint32_t) override { return 1; }

    struct Opened {
        uint32_t width, height, bitRate, frameRate, keyInterval, option;
    };
    Opened m_last{};
    int m_open = 0;
    bool m_refuseDecoders = false;
};

TEST(VideoCoding, EncoderValuesFromEntriesDefaultsAndCameraRate)
{
    struct Case {
        const char* name;
        uint32_t defaults[4];
        uint32_t entry[4]; // for (mode 2, VP8); all 0: none
        uint32_t mode, cameraRate;
        uint32_t bitRate, frameRate, keyInterval;
    };
    const Case cases[] = {
        {"defaults at 40 ms", {0, 0, 0, 0}, {0, 0, 0, 0}, 2, 40, 512, 25, 75},
        {"no rate and no minimum: one a second", {0, 0, 0, 0}, {0, 0, 0, 0}, 2, 0, 512, 1, 3},
        {"minimum interval above the camera's", {0, 200, 0, 0}, {0, 0, 0, 0}, 2, 40, 512, 5, 15},
        {"entry over defaults", {300, 0, 0, 0}, {800, 100, 2000, 0}, 2, 40, 800, 10, 20},
        {"entry of another mode", {300, 0, 0, 0}, {800, 100, 2000, 0}, 3, 40, 300, 25, 75},
        {"interval above a second", {0, 0, 0, 0}, {0, 2000, 0, 0}, 2, 40, 512, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCodec vp8;
        CQVVideoCoding coding;
        coding.SetCodec(2, &vp8);
        coding.SetDefaults(c.defaults);
        EXPECT_EQ(coding.SetEntry(2, 2, c.entry), 1);
        void* ctx = nullptr;
        ASSERT_EQ(coding.EncoderOpen(c.mode, 2, 320, 240, c.cameraRate, &ctx), 1);
        EXPECT_EQ(ctx, &vp8);
        EXPECT_EQ(vp8.m_last.bitRate, c.bitRate);
        EXPECT_EQ(vp8.m_last.frameRate, c.frameRate);
        EXPECT_EQ(vp8.m_last.keyInterval, c.keyInterval);
        EXPECT_EQ(vp8.m_last.width, 320u);
        EXPECT_EQ(vp8.m_last.option, 0u);
        coding.Codec(2)->Free(ctx);
        EXPECT_EQ(vp8.m_open, 0);
    }
}

TEST(VideoCoding, ValuesOptionsAndRefusals)
{
    CQVVideoCoding coding;
    const uint32_t entry[4] = {0, 0, 0, 4};
    EXPECT_EQ(coding.SetEntry(5, 0, entry), 0);  // no codec 5
    EXPECT_EQ(coding.SetEntry(1, 32, entry), 0); // no mode 32
    EXPECT_EQ(coding.SetEntry(1, 31, entry), 1);
    uint32_t v[4];
    coding.Values(31, 1, v);
    EXPECT_EQ(v[0], 512u);
    EXPECT_EQ(v[2], 3000u);
    EXPECT_EQ(v[3], 4u);
    coding.Values(40, 9, v); // out of range: the defaults
    EXPECT_EQ(v[3], 0u);

    RecordingCodec vp8;
    coding.SetCodec(2, &vp8);
    coding.AddOption(0);
    EXPECT_EQ(coding.Option(), 1u);
    void* ctx = nullptr;
    ASSERT_EQ(coding.EncoderOpen(0, 2, 160, 120, 40, &ctx), 1);
    EXPECT_EQ(vp8.m_last.option, 0u); // bit 0 is the decoders'
    coding.AddOption(7);
    ASSERT_EQ(coding.EncoderOpen(0, 2, 160, 120, 40, &ctx), 1);
    EXPECT_EQ(vp8.m_last.option, 4u);
}

TEST(VideoCoding, UsableCodecs)
{
    CQVVideoCoding coding;
    RecordingCodec h264;
    coding.SetCodec(3, &h264);
    EXPECT_EQ(coding.Usable(1), 1);
    EXPECT_EQ(coding.Usable(2), 1);
    EXPECT_EQ(coding.Usable(3), 1);
    EXPECT_EQ(h264.m_open, 0); // the probe's decoder was freed
    h264.m_refuseDecoders = true;
    EXPECT_EQ(coding.Usable(3), 0);
    EXPECT_EQ(coding.Usable(0), 0);
    EXPECT_EQ(coding.Usable(5), 0);
}

} // namespace
