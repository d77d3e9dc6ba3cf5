// The image classes beside an independent implementation: files the
// engine writes must decode with the ffmpeg program to the same pixels,
// and files ffmpeg writes (odd widths, grey, palettes) must load with the
// pixels ffmpeg itself reads from them. ffmpeg runs with an argument
// vector in a temporary folder that the test removes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CAVVideoJpeg.h"
#include "CQVImageBmp.h"
#include "CQVImageJpg.h"
#include "CQVImagePng.h"
#include "QVImageFiles.h"
#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVTestPictures.h"

using namespace qvimgtest;

namespace {

constexpr uint32_t kW = 33, kH = 25; // odd: rows need padding everywhere

std::string FindProgram(const char* name)
{
    const char* path = getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= all.size()) {
        const size_t end = all.find(':', at);
        const std::string dir = all.substr(at, end == std::string::npos ? end : end - at);
        const std::string file = dir + "/" + name;
        if (!dir.empty() && access(file.c_str(), X_OK) == 0)
            return file;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

// Top-down rows without padding <-> bottom-up or top-down rows padded to 4
// bytes, optionally swapping the first and third byte of each pixel.
Bytes Repack(const Bytes& src, uint32_t w, uint32_t h, uint32_t bpp, bool flip, bool swap,
             bool toPadded)
{
    const uint32_t plain = w * bpp, padded = (plain + 3) & ~3u;
    Bytes out(static_cast<size_t>(toPadded ? padded : plain) * h, 0);
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t from = toPadded ? y : (flip ? h - 1 - y : y);
        const uint32_t to = toPadded ? (flip ? h - 1 - y : y) : y;
        const uint8_t* s = &src[static_cast<size_t>(from) * (toPadded ? plain : padded)];
        uint8_t* d = &out[static_cast<size_t>(to) * (toPadded ? padded : plain)];
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t k = 0; k < bpp; ++k)
                d[x * bpp + k] = s[x * bpp + (swap && bpp == 3 ? 2 - k : k)];
    }
    return out;
}

// Gradients only: red across, green down, blue along the diagonal.
Bytes Smooth()
{
    Bytes out;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            out.insert(out.end(),
                       {static_cast<uint8_t>(x * 255 / (kW - 1)),
                        static_cast<uint8_t>(y * 255 / (kH - 1)),
                        static_cast<uint8_t>((x + y) * 255 / (kW + kH - 2))});
    return out;
}

QVBitmapInfoHeader FfmpegHeader(int32_t w, int32_t h, uint16_t bits, uint32_t size)
{
    QVBitmapInfoHeader hd{};
    hd.size = 40;
    hd.width = w;
    hd.height = h;
    hd.planes = 1;
    hd.bitCount = bits;
    hd.sizeImage = size;
    return hd;
}

Bytes FfmpegPixels(IQVImage& img, QVBitmapInfoHeader* h)
{
    img.GetBits(h, nullptr);
    Bytes out(h->sizeImage);
    img.GetBits(nullptr, out.data());
    return out;
}

class ImageFfmpeg : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_ffmpeg = FindProgram("ffmpeg");
        ASSERT_FALSE(m_ffmpeg.empty()) << "the ffmpeg program is needed (scripts/deps.sh)";
        m_dir = qvTestTempDir("ffimg");
        ASSERT_FALSE(m_dir.empty());
        m_rgb = qvTestPictureRGB24(7, kW, kH, 0);
        Write(Path("in.raw"), m_rgb);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // Runs ffmpeg with the arguments; true when it exited with 0.
    bool Ffmpeg(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{m_ffmpeg, "-nostdin", "-hide_banner", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        QVProgram p;
        if (!p.Start(argv, Path("ffmpeg.log")))
            return false;
        const int rc = p.Wait(60000);
        if (rc != 0)
            ADD_FAILURE() << "ffmpeg " << rc << ": " << p.Output();
        return rc == 0;
    }
    // What ffmpeg decodes from a file, as raw pixels of the format.
    Bytes Decode(const std::string& file, const char* pixFmt)
    {
        if (!Ffmpeg({"-i", Path(file), "-f", "rawvideo", "-pix_fmt", pixFmt, Path("out.raw")}))
            return {};
        return Read(Path("out.raw"));
    }
    // ffmpeg writes the test picture into a file.
    bool Encode(const std::string& file, std::vector<std::string> extra)
    {
        std::vector<std::string> args{"-f",       "rawvideo",
                                      "-pix_fmt", "rgb24",
                                      "-s",       std::to_string(kW) + "x" + std::to_string(kH),
                                      "-i",       Path("in.raw")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(Path(file));
        return Ffmpeg(args);
    }

    std::string m_ffmpeg, m_dir;
    Bytes m_rgb;
};

} // namespace

TEST_F(ImageFfmpeg, EngineFilesDecodeInFfmpeg)
{
    // BMP and PNG of 24 bits: bottom-up B, G, R rows padded to 4.
    const Bytes bottomUp = Repack(m_rgb, kW, kH, 3, true, true, true);
    const QVBitmapInfoHeader h = FfmpegHeader(kW, kH, 24, static_cast<uint32_t>(bottomUp.size()));
    CQVImageBmp bmp;
    ASSERT_EQ(bmp.SetBits(&h, bottomUp.data()), 1);
    ASSERT_EQ(bmp.Save(Path("e.bmp").c_str()), 1);
    EXPECT_EQ(Decode("e.bmp", "rgb24"), m_rgb);
    CQVImagePng png;
    ASSERT_EQ(png.SetBits(&h, bottomUp.data()), 1);
    ASSERT_EQ(png.Save(Path("e.png").c_str()), 1);
    EXPECT_EQ(Decode("e.png", "rgb24"), m_rgb);

    // A palette PNG: a 2-bit grey file loaded (4 bits, grey ramp) and saved.
    Bytes g2row(9, 0);
    for (uint32_t x = 0; x < kW; ++x)
        g2row[x / 4] |= static_cast<uint8_t>((x % 4) << (6 - 2 * (x % 4)));
    Write(Path("g2.png"), Png(kW, 2, 2, PNG_COLOR_TYPE_GRAY, {g2row, g2row}));
    ASSERT_EQ(png.Load(Path("g2.png").c_str()), 1);
    ASSERT_EQ(png.Save(Path("e4.png").c_str()), 1);
    Bytes grey(kW * 2);
    for (uint32_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<uint8_t>((i % kW % 4) * 85);
    EXPECT_EQ(Decode("e4.png", "gray"), grey);

    // JPEG: top-down R, G, B rows padded to 4, of a smooth picture (on
    // sharp colour edges the two decoders' chroma upsampling differs);
    // ffmpeg's decoder and ours read the file alike and close to it.
    const Bytes smooth = Smooth();
    const Bytes topDown = Repack(smooth, kW, kH, 3, false, false, true);
    CQVImageJpg jpg;
    const QVBitmapInfoHeader hj = FfmpegHeader(kW, kH, 24, static_cast<uint32_t>(topDown.size()));
    ASSERT_EQ(jpg.SetBits(&hj, topDown.data()), 1);
    ASSERT_EQ(jpg.Save(Path("e.jpg").c_str()), 1);
    const Bytes theirs = Decode("e.jpg", "rgb24");
    ASSERT_EQ(theirs.size(), m_rgb.size());
    ASSERT_EQ(jpg.Load(Path("e.jpg").c_str()), 1);
    QVBitmapInfoHeader got{};
    const Bytes ours = Repack(FfmpegPixels(jpg, &got), kW, kH, 3, false, false, false);
    EXPECT_GT(qvTestPsnrBytes(theirs.data(), ours.data(), ours.size()), 35.0);
    EXPECT_GT(qvTestPsnrBytes(smooth.data(), ours.data(), ours.size()), 35.0);
}

TEST_F(ImageFfmpeg, FfmpegFilesLoadInTheEngine)
{
    QVBitmapInfoHeader h{};
    // Colour PNG and BMP of an odd width: exactly the picture.
    ASSERT_TRUE(Encode("f.png", {}));
    CQVImagePng png;
    ASSERT_EQ(png.Load(Path("f.png").c_str()), 1);
    EXPECT_EQ(Repack(FfmpegPixels(png, &h), kW, kH, 3, true, true, false), m_rgb);
    EXPECT_EQ(h.bitCount, 24);
    ASSERT_TRUE(Encode("f.bmp", {}));
    CQVImageBmp bmp;
    ASSERT_EQ(bmp.Load(Path("f.bmp").c_str()), 1);
    EXPECT_EQ(Repack(FfmpegPixels(bmp, &h), kW, kH, 3, true, true, false), m_rgb);

    // Grey PNG: 8-bit indices into the identity ramp.
    ASSERT_TRUE(Encode("g.png", {"-pix_fmt", "gray"}));
    ASSERT_EQ(png.Load(Path("g.png").c_str()), 1);
    EXPECT_EQ(Repack(FfmpegPixels(png, &h), kW, kH, 1, true, false, false),
              Decode("g.png", "gray"));
    EXPECT_EQ(h.bitCount, 8);
    EXPECT_EQ(png.Image().palette[3 * 200], 200);

    // Palette PNG: indices through the loaded palette give ffmpeg's colours.
    ASSERT_TRUE(Encode("p.png", {"-pix_fmt", "pal8"}));
    ASSERT_EQ(png.Load(Path("p.png").c_str()), 1);
    const Bytes index = Repack(FfmpegPixels(png, &h), kW, kH, 1, true, false, false);
    Bytes colours;
    for (uint8_t i : index)
        colours.insert(colours.end(), png.Image().palette + 3 * i, png.Image().palette + 3 * i + 3);
    EXPECT_EQ(colours, Decode("p.png", "rgb24"));

    // JPEG: what ffmpeg reads from its own file. (Its JPEG encoder writes
    // no greyscale files; those are in CQVImage_test.)
    ASSERT_TRUE(Encode("f.jpg", {"-q:v", "3"}));
    CQVImageJpg jpg;
    ASSERT_EQ(jpg.Load(Path("f.jpg").c_str()), 1);
    const Bytes ours = Repack(FfmpegPixels(jpg, &h), kW, kH, 3, false, false, false);
    const Bytes theirs = Decode("f.jpg", "rgb24");
    ASSERT_EQ(theirs.size(), ours.size());
    EXPECT_GT(qvTestPsnrBytes(theirs.data(), ours.data(), ours.size()), 35.0);
}
