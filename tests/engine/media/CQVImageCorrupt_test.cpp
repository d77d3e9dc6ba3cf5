// Truncated and bit-flipped BMP, PNG and JPEG files: every truncated file
// is refused, no damaged file crashes the process or makes a class read or
// write outside its buffers (AddressSanitizer), and the held image of a
// refused load is gone or intact, never half made.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CAVVideoJpeg.h"
#include "CQVImageBmp.h"
#include "CQVImageJpg.h"
#include "CQVImagePng.h"
#include "QVImageFiles.h"
#include "QVTestFiles.h"
#include "QVTestPictures.h"
#include "qvDebug.h"

using namespace qvimgtest;

namespace {

struct Damage {
    int truncated = 0; // refused, as they must be
    int flipped = 0;
    int flippedLoaded = 0; // of those, loaded (the damage hit pixels only)
};

// The damaged copies of a file: every truncation, then `flips` copies with
// one random bit flipped and `flips / 4` with a random run of bytes
// overwritten (seeded: the same copies every run).
template <typename Try>
Damage Batter(const Bytes& file, int flips, uint32_t seed, Try tryLoad)
{
    Damage d;
    for (size_t n = 0; n < file.size(); ++n) {
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(tryLoad(cut), 0) << "truncated to " << n;
        ++d.truncated;
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < flips + flips / 4; ++i) {
        Bytes bad = file;
        if (i < flips) {
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        } else {
            const size_t at = rng() % bad.size(), len = 1 + rng() % 16;
            for (size_t k = at; k < at + len && k < bad.size(); ++k)
                bad[k] = static_cast<uint8_t>(rng());
        }
        d.flippedLoaded += tryLoad(bad);
        ++d.flipped;
    }
    return d;
}

class ImageCorrupt : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvDebugSet(0); // the PNG class's debug lines, thousands of them
        m_dir = qvTestTempDir("imgbad");
        ASSERT_FALSE(m_dir.empty());
        m_path = m_dir + "/f";
    }
    void TearDown() override { qvDebugSet(1); }

    std::string m_dir, m_path;
};

} // namespace

TEST_F(ImageCorrupt, BmpFiles)
{
    const Bytes pixels = qvTestPictureRGB24(1, 8, 6);
    CQVImageBmp bmp;
    const Damage d = Batter(Bmp(8, 6, 24, pixels), 400, 1, [&](const Bytes& f) {
        Write(m_path, f);
        return bmp.Load(m_path.c_str());
    });
    EXPECT_EQ(d.truncated, 198);
    EXPECT_GT(d.flippedLoaded, 0);
    EXPECT_LT(d.flippedLoaded, d.flipped);
}

TEST_F(ImageCorrupt, PngFiles)
{
    std::vector<Bytes> rgbRows, greyRows;
    const Bytes pic = qvTestPictureRGB24(2, 8, 6, 0);
    for (int y = 0; y < 6; ++y)
        rgbRows.emplace_back(pic.begin() + y * 24, pic.begin() + y * 24 + 24);
    for (int y = 0; y < 3; ++y)
        greyRows.push_back({0x1B, static_cast<uint8_t>(0xE4 ^ y), 0x40});
    const Bytes files[] = {
        Png(8, 6, 8, PNG_COLOR_TYPE_RGB, rgbRows),
        Png(9, 3, 2, PNG_COLOR_TYPE_GRAY, greyRows),
        Png(9, 3, 2, PNG_COLOR_TYPE_PALETTE, greyRows, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
    };
    CQVImagePng png;
    uint32_t seed = 10;
    for (const Bytes& file : files) {
        ASSERT_FALSE(file.empty());
        const Damage d = Batter(file, 400, seed++, [&](const Bytes& f) {
            Write(m_path, f);
            const int ok = png.Load(m_path.c_str());
            // A refused load holds nothing; a good one a whole image.
            EXPECT_EQ(ok != 0, png.Image().pixels != nullptr);
            return ok;
        });
        EXPECT_EQ(d.truncated, static_cast<int>(file.size()));
        EXPECT_LT(d.flippedLoaded, d.flipped);
    }
}

TEST_F(ImageCorrupt, JpegData)
{
    const Bytes pic = qvTestPictureRGB24(3, 16, 16, 0);
    const Bytes files[] = {Jpeg(16, 16, 3, pic), Jpeg(16, 16, 3, pic, true)};
    CAVVideoJpeg coder;
    CQVImageJpg jpg;
    uint32_t seed = 20;
    int viaFile = 0;
    for (const Bytes& file : files) {
        const Damage d = Batter(file, 600, seed++, [&](const Bytes& f) {
            uint32_t size = 0, w = 0, h = 0;
            if (!coder.Decode(f.data(), static_cast<uint32_t>(f.size()), nullptr, &size, &w, &h))
                return 0;
            // Exactly the room the rows need at their padded stride, so a
            // write past it shows; damaged headers that claim a large
            // picture are not decoded here (their size query sufficed).
            if (!w || !h || static_cast<uint64_t>(w) * h > (1u << 20))
                return 0;
            const uint32_t comps = size / w / h;
            Bytes out(static_cast<size_t>((w * comps + 3) & ~3u) * h);
            size = static_cast<uint32_t>(out.size());
            int ok =
                coder.Decode(f.data(), static_cast<uint32_t>(f.size()), out.data(), &size, &w, &h);
            // A few through the file class as well.
            if (++viaFile % 8 == 0) {
                Write(m_path, f);
                EXPECT_EQ(jpg.Load(m_path.c_str()), ok);
            }
            return ok;
        });
        EXPECT_EQ(d.truncated, static_cast<int>(file.size()));
        EXPECT_LT(d.flippedLoaded, d.flipped);
    }
}
