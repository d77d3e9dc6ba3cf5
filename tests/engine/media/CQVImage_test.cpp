#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CAVVideoJpeg.h"
#include "CQVImageBmp.h"
#include "CQVImageJpg.h"
#include "CQVImagePng.h"
#include "QVDebugCapture.h"
#include "QVImageFiles.h"
#include "QVTestFiles.h"
#include "QVTestPictures.h"

using namespace qvimgtest;

namespace {

class Image : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = qvTestTempDir("img");
        ASSERT_FALSE(m_dir.empty());
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::string File(const std::string& name, const Bytes& bytes) const
    {
        Write(Path(name), bytes);
        return Path(name);
    }

    std::string m_dir;
};

QVBitmapInfoHeader Header(int32_t width, int32_t height, uint16_t bits, uint32_t sizeImage)
{
    QVBitmapInfoHeader h{};
    h.size = 40;
    h.width = width;
    h.height = height;
    h.planes = 1;
    h.bitCount = bits;
    h.sizeImage = sizeImage;
    return h;
}

Bytes Pixels(IQVImage& img, QVBitmapInfoHeader* header)
{
    img.GetBits(header, nullptr);
    Bytes out(header->sizeImage);
    img.GetBits(nullptr, out.data());
    return out;
}

// 5 x 3 pixels, 24 bits: rows of 15 bytes padded to 16.
Bytes Rows24()
{
    Bytes b;
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 15; ++i)
            b.push_back(static_cast<uint8_t>(r * 40 + i));
        b.push_back(0);
    }
    return b;
}

} // namespace

TEST_F(Image, BmpRoundTripAndRefusedFiles)
{
    const Bytes rows = Rows24();
    CQVImageBmp bmp;
    QVBitmapInfoHeader h = Header(5, 3, 24, 48);
    h.clrUsed = 7;
    ASSERT_EQ(bmp.SetBits(&h, rows.data()), 1);
    ASSERT_EQ(bmp.Save(Path("a.bmp").c_str()), 1);
    EXPECT_EQ(Read(Path("a.bmp")).size(), 54u + 48);

    CQVImageBmp back;
    ASSERT_EQ(back.Load(Path("a.bmp").c_str()), 1);
    QVBitmapInfoHeader got{};
    EXPECT_EQ(Pixels(back, &got), rows);
    EXPECT_EQ(got.width, 5);
    EXPECT_EQ(got.height, 3);
    EXPECT_EQ(got.clrUsed, 0u);

    // Refused files leave what the object holds unchanged.
    const Bytes bgrx(4 * 5 * 3, 9);
    struct Case {
        const char* what;
        Bytes file;
    } cases[] = {
        {"colour table", Bmp(5, 3, 24, rows, 1024)},
        {"gap", Bmp(5, 3, 24, rows, 4)},
        {"8 bits", Bmp(16, 3, 8, rows)},
        {"image size below the rows", Bmp(5, 4, 24, rows)},
        {"25 bits", Bmp(5, 3, 25, rows)},
        {"rows whose size overflows 64 bits", Bmp(INT32_MIN, INT32_MIN, 32, rows)},
        {"no BM",
         [&] {
             Bytes b = Bmp(5, 3, 24, rows);
             b[1] = 'A';
             return b;
         }()},
        {"trailing bytes",
         [&] {
             Bytes b = Bmp(5, 3, 24, rows);
             b.push_back(0);
             return b;
         }()},
        {"headers only",
         [&] {
             Bytes b = Bmp(5, 3, 24, rows);
             b.resize(40);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(back.Load(File("bad.bmp", c.file).c_str()), 0) << c.what;
        EXPECT_EQ(Pixels(back, &got), rows) << c.what;
    }
    EXPECT_EQ(back.Load(Path("missing.bmp").c_str()), 0);
    EXPECT_EQ(back.Load(File("ok32.bmp", Bmp(5, 3, 32, bgrx)).c_str()), 1);
}

// A top-down picture is saved with a positive height and its rows
// reversed, so the file shows the same picture.
TEST_F(Image, BmpNegativeHeightSavedPositive)
{
    const Bytes rows = Rows24();
    CQVImageBmp bmp;
    // A header whose rows cannot lie in the block: written as it is held.
    const QVBitmapInfoHeader huge = Header(INT32_MAX, INT32_MIN, 32, 48);
    ASSERT_EQ(bmp.SetBits(&huge, rows.data()), 1);
    ASSERT_EQ(bmp.Save(Path("huge.bmp").c_str()), 1);
    EXPECT_EQ(Read(Path("huge.bmp")).size(), 54u + 48);
    // Two billion rows of no bytes: nothing to reverse, written at once.
    const QVBitmapInfoHeader empty = Header(0, -2000000000, 24, 48);
    ASSERT_EQ(bmp.SetBits(&empty, rows.data()), 1);
    ASSERT_EQ(bmp.Save(Path("empty.bmp").c_str()), 1);

    const QVBitmapInfoHeader h = Header(5, -3, 24, 48);
    ASSERT_EQ(bmp.SetBits(&h, rows.data()), 1);
    ASSERT_EQ(bmp.Save(Path("td.bmp").c_str()), 1);
    const Bytes file = Read(Path("td.bmp"));
    ASSERT_EQ(file.size(), 54u + 48);
    int32_t height;
    memcpy(&height, &file[22], 4);
    EXPECT_EQ(height, 3);
    for (int r = 0; r < 3; ++r)
        EXPECT_TRUE(std::equal(rows.begin() + r * 16, rows.begin() + r * 16 + 16,
                               file.begin() + 54 + (2 - r) * 16))
            << r;
}

TEST_F(Image, BlockSetBitsWithoutPixels)
{
    const Bytes rows = Rows24();
    CQVImageBmp bmp;
    QVBitmapInfoHeader h = Header(5, 3, 24, 48);
    ASSERT_EQ(bmp.SetBits(&h, rows.data()), 1);
    EXPECT_EQ(bmp.SetBits(nullptr, rows.data()), 0);
    // Same size, no pixels: block and header kept.
    QVBitmapInfoHeader other = Header(9, 9, 24, 48);
    EXPECT_EQ(bmp.SetBits(&other, nullptr), 1);
    QVBitmapInfoHeader got{};
    EXPECT_EQ(Pixels(bmp, &got), rows);
    EXPECT_EQ(got.width, 5);
    // Another size, no pixels: the block goes, the header stays.
    other.sizeImage = 64;
    EXPECT_EQ(bmp.SetBits(&other, nullptr), 1);
    bmp.GetBits(&got, nullptr);
    EXPECT_EQ(got.width, 5);
    EXPECT_EQ(bmp.Save(Path("none.bmp").c_str()), 0);
}

TEST_F(Image, PngVariantsLoad)
{
    // RGB behind a 128-byte prefix: bottom-up B, G, R rows padded to 4.
    const Bytes rgb = Png(3, 2, 8, PNG_COLOR_TYPE_RGB,
                          {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}});
    Bytes prefixed(128, 0x42);
    prefixed.insert(prefixed.end(), rgb.begin(), rgb.end());
    CQVImagePng png;
    QVBitmapInfoHeader h{};
    ASSERT_EQ(png.Load(File("prefix.png", prefixed).c_str()), 1);
    EXPECT_EQ(Pixels(png, &h), (Bytes{12, 11, 10, 15, 14, 13, 18, 17, 16, 0, 0, 0,
                                      3,  2,  1,  6,  5,  4,  9,  8,  7,  0, 0, 0}));
    EXPECT_EQ(h.bitCount, 24);
    EXPECT_EQ(h.planes, 1);
    EXPECT_EQ(h.width, 3);
    EXPECT_EQ(h.height, 2);

    // RGBA: alpha stripped. 16-bit: the high byte of each sample kept.
    ASSERT_EQ(
        png.Load(File("rgba.png", Png(1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, {{1, 2, 3, 4}})).c_str()),
        1);
    EXPECT_EQ(Pixels(png, &h), (Bytes{3, 2, 1, 0}));
    EXPECT_EQ(h.bitCount, 24);
    ASSERT_EQ(
        png.Load(File("16.png",
                      Png(1, 1, 16, PNG_COLOR_TYPE_RGB, {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}}))
                     .c_str()),
        1);
    EXPECT_EQ(Pixels(png, &h), (Bytes{0x9A, 0x56, 0x12, 0}));

    // 2-bit grey 5 x 1 (samples 0 1 2 3 2): 4 bits, ramp 0 85 170 255.
    ASSERT_EQ(png.Load(File("g2.png", Png(5, 1, 2, PNG_COLOR_TYPE_GRAY, {{0x1B, 0x80}})).c_str()),
              1);
    EXPECT_EQ(Pixels(png, &h), (Bytes{0x01, 0x23, 0x20, 0x00}));
    EXPECT_EQ(h.bitCount, 4);
    ASSERT_EQ(png.Image().paletteEntries, 16u);
    const Bytes ramp(png.Image().palette, png.Image().palette + 48);
    Bytes want(48, 0);
    for (int i = 0; i < 4; ++i)
        memset(&want[3 * i], i * 85, 3);
    EXPECT_EQ(ramp, want);

    // 8-bit palette with 2 entries: copied, the rest zero.
    ASSERT_EQ(
        png.Load(File("pal.png",
                      Png(2, 1, 8, PNG_COLOR_TYPE_PALETTE, {{1, 0}}, {10, 20, 30, 40, 50, 60}))
                     .c_str()),
        1);
    EXPECT_EQ(Pixels(png, &h), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(png.Image().paletteEntries, 256u);
    EXPECT_EQ(png.Image().palette[3], 40);
    EXPECT_EQ(png.Image().palette[6], 0);
    // Its palette goes out again with Save.
    ASSERT_EQ(png.Save(Path("pal2.png").c_str()), 1);
    CQVImagePng again;
    ASSERT_EQ(again.Load(Path("pal2.png").c_str()), 1);
    EXPECT_EQ(again.Image().palette[4], 50);

    QVDebugCapture debug;
    EXPECT_EQ(png.Load(File("not.png", Bytes(300, 7)).c_str()), 0);
    EXPECT_TRUE(debug.Has("err_not_a_png"));
    EXPECT_TRUE(debug.Has("reading 128 bytes"));
    EXPECT_TRUE(debug.Has("error"));
    EXPECT_EQ(png.Image().pixels, nullptr);
}

TEST_F(Image, PngSetBitsAndSave)
{
    // 32 bits without alpha save as RGB: the fourth byte is dropped.
    const Bytes bgrx{1, 2, 3, 99, 4, 5, 6, 99};
    CQVImagePng png;
    QVBitmapInfoHeader h = Header(2, 1, 32, 8);
    ASSERT_EQ(png.SetBits(&h, bgrx.data()), 1);
    ASSERT_EQ(png.Save(Path("x.png").c_str()), 1);
    CQVImagePng back;
    ASSERT_EQ(back.Load(Path("x.png").c_str()), 1);
    EXPECT_EQ(Pixels(back, &h), (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));

    // An image size above height x row stride, or sizes not above 0, are
    // refused; less is taken, the rest of the block is 0.
    QVBitmapInfoHeader big = Header(2, 1, 24, 9);
    EXPECT_EQ(png.SetBits(&big, bgrx.data()), 0);
    EXPECT_EQ(png.Image().pixels, nullptr);
    big = Header(2, -1, 24, 8);
    EXPECT_EQ(png.SetBits(&big, bgrx.data()), 0);
    big = Header(INT32_MAX, INT32_MAX, 32, 8); // a block beyond 32 bits
    EXPECT_EQ(png.SetBits(&big, bgrx.data()), 0);
    big = Header(2, 1, 24, 3);
    ASSERT_EQ(png.SetBits(&big, bgrx.data()), 1);
    EXPECT_EQ(Pixels(png, &h), (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.sizeImage, 8u);
    // 8 bits from SetBits have no palette: Save fails and frees the image.
    QVBitmapInfoHeader grey = Header(4, 1, 8, 4);
    ASSERT_EQ(png.SetBits(&grey, bgrx.data()), 1);
    EXPECT_EQ(png.Save(Path("g.png").c_str()), 0);
    EXPECT_EQ(png.Image().pixels, nullptr);
}

TEST_F(Image, JpegSizesAndLimits)
{
    CAVVideoJpeg coder;
    // 640 x 480 colour: 921600 bytes at 24 bits.
    const Bytes pic = qvTestPictureRGB24(5, 640, 480, 0);
    Bytes coded(200000);
    uint32_t size = static_cast<uint32_t>(coded.size());
    ASSERT_EQ(
        coder.Encode(pic.data(), static_cast<uint32_t>(pic.size()), 640, 480, coded.data(), &size),
        1);
    coded.resize(size);
    uint32_t w = 0, h = 0, raw = 0;
    ASSERT_EQ(coder.Decode(coded.data(), size, nullptr, &raw, &w, &h), 1);
    EXPECT_EQ(raw, 921600u);
    CQVImageJpg jpg;
    ASSERT_EQ(jpg.Load(File("640.jpg", coded).c_str()), 1);
    QVBitmapInfoHeader hd{};
    const Bytes got = Pixels(jpg, &hd);
    EXPECT_EQ(hd.bitCount, 24);
    EXPECT_EQ(hd.sizeImage, 921600u);
    // Rows top first, R, G, B: above the picture's noise band (from row
    // 360) the coding loss is small.
    EXPECT_GT(qvTestPsnrBytes(pic.data(), got.data(), 640 * 3 * 340), 30.0);

    // 642 wide: rows padded to 1928 bytes; it loads and saves again.
    const Bytes wide = qvTestPictureRGB24(6, 642, 4, 0);
    ASSERT_EQ(jpg.Load(File("642.jpg", Jpeg(642, 4, 3, wide)).c_str()), 1);
    const Bytes wideGot = Pixels(jpg, &hd);
    EXPECT_EQ(hd.sizeImage, 1928u * 4);
    EXPECT_EQ(hd.width, 642);
    ASSERT_EQ(jpg.Save(Path("642b.jpg").c_str()), 1);

    // 4097 wide: refused by Decode and Encode.
    const Bytes w4097(4097 * 8 * 3, 128);
    const Bytes big = Jpeg(4097, 8, 3, w4097);
    ASSERT_FALSE(big.empty());
    EXPECT_EQ(coder.Decode(big.data(), static_cast<uint32_t>(big.size()), nullptr, &raw, &w, &h),
              0);
    Bytes room(4100 * 8 * 3 + 4096);
    raw = static_cast<uint32_t>(room.size());
    EXPECT_EQ(
        coder.Decode(big.data(), static_cast<uint32_t>(big.size()), room.data(), &raw, &w, &h), 0);
    size = static_cast<uint32_t>(room.size());
    EXPECT_EQ(
        coder.Encode(room.data(), static_cast<uint32_t>(room.size()), 4097, 8, coded.data(), &size),
        0);

    // Room too small for the rows at their padded stride, short input rows,
    // and a coded room too small: 0, nothing written past.
    const Bytes odd = qvTestPictureRGB24(1, 5, 3, 0); // stride 16
    const Bytes oddJpeg = Jpeg(5, 3, 3, odd);
    Bytes exact(45);
    raw = 45;
    EXPECT_EQ(coder.Decode(oddJpeg.data(), static_cast<uint32_t>(oddJpeg.size()), exact.data(),
                           &raw, &w, &h),
              0);
    Bytes padded(48);
    raw = 48;
    ASSERT_EQ(coder.Decode(oddJpeg.data(), static_cast<uint32_t>(oddJpeg.size()), padded.data(),
                           &raw, &w, &h),
              1);
    EXPECT_EQ(raw, 45u);
    Bytes tiny(100);
    size = 100;
    EXPECT_EQ(coder.Encode(padded.data(), 48, 5, 3, tiny.data(), &size), 0);
    size = 100;
    EXPECT_EQ(coder.Encode(padded.data(), 47, 5, 3, tiny.data(), &size), 0);

    // Greyscale decodes to 8 bits a pixel; such a picture does not save.
    const Bytes grey(8 * 2, 77);
    ASSERT_EQ(jpg.Load(File("g.jpg", Jpeg(8, 2, 1, grey)).c_str()), 1);
    const Bytes greyGot = Pixels(jpg, &hd);
    EXPECT_EQ(hd.bitCount, 8);
    EXPECT_EQ(hd.sizeImage, 16u);
    EXPECT_NEAR(greyGot[0], 77, 2);
    EXPECT_EQ(jpg.Save(Path("g2.jpg").c_str()), 0);

    // A 1 x 1 picture saves, although its JPEG is larger than its pixels.
    const QVBitmapInfoHeader one = Header(1, 1, 24, 4);
    const Bytes px{200, 100, 50, 0};
    ASSERT_EQ(jpg.SetBits(&one, px.data()), 1);
    EXPECT_EQ(jpg.Save(Path("one.jpg").c_str()), 1);
    // Pixels shorter than the header's rows do not save.
    const QVBitmapInfoHeader lying = Header(8, 8, 24, 4);
    ASSERT_EQ(jpg.SetBits(&lying, px.data()), 1);
    EXPECT_EQ(jpg.Save(Path("lie.jpg").c_str()), 0);
    EXPECT_EQ(jpg.Load(Path("missing.jpg").c_str()), 0);
}
