#include "qvImg.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "CQVImgRGB24CvtI420.h"
#include "CQVImgRGB24CvtLayout.h"
#include "CQVLog.h"
#include "IQVImgRGB24Cvt.h"
#include "QVTestFiles.h"
#include "QVTestPictures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A width x height RGB24 picture of one colour, bytes in the given order.
Bytes Flat(uint32_t width, uint32_t height, uint8_t a, uint8_t b, uint8_t c)
{
    Bytes out;
    for (uint32_t i = 0; i < width * height; ++i)
        out.insert(out.end(), {a, b, c});
    return out;
}

Bytes ToI420(uint32_t format, uint32_t width, uint32_t height, const Bytes& src, int bgr = 1)
{
    Bytes out(qvImgSizeI420(width, height));
    uint32_t size = 0;
    EXPECT_EQ(qvImgToI420(format, width, height, src.data(), static_cast<uint32_t>(src.size()),
                          out.data(), &size, bgr),
              1)
        << "format " << format << " " << width << "x" << height;
    EXPECT_EQ(size, out.size());
    return out;
}

Bytes FromI420(uint32_t format, uint32_t width, uint32_t height, const Bytes& src, int bgr = 1)
{
    Bytes out(qvImgFrameBytes(format, width, height));
    uint32_t size = 0;
    EXPECT_EQ(qvImgFromI420(format, width, height, src.data(), static_cast<uint32_t>(src.size()),
                            out.data(), &size, bgr),
              1)
        << "format " << format << " " << width << "x" << height;
    EXPECT_EQ(size, out.size());
    return out;
}

Bytes Rotate(const Bytes& src, uint32_t width, uint32_t height, uint32_t angle)
{
    Bytes out(src.size());
    EXPECT_EQ(qvImgRotateI420(src.data(), out.data(), width, height, angle), 1);
    return out;
}

Bytes Mirror(const Bytes& src, uint32_t width, uint32_t height)
{
    Bytes out(src.size());
    EXPECT_EQ(qvImgMirrorI420(src.data(), out.data(), width, height), 1);
    return out;
}

Bytes Flip(const Bytes& src, uint32_t width, uint32_t height)
{
    Bytes out(src.size());
    EXPECT_EQ(qvImgFlipI420(src.data(), out.data(), width, height), 1);
    return out;
}

} // namespace

// The own converter's golden pixels, both ways.
TEST(ImgPixel, BlackAndWhiteThroughTheOwnConverter)
{
    struct Case {
        uint8_t rgb;
        uint8_t y;
    } cases[] = {{0, 16}, {255, 234}};
    for (const Case& c : cases) {
        const Bytes rgb = Flat(2, 2, c.rgb, c.rgb, c.rgb);
        Bytes out(6);
        uint32_t size = 6;
        ASSERT_EQ(qvImgConvert(QV_IMG_I420, 2, 2, rgb.data(), 12, out.data(), &size, 1), 1);
        EXPECT_EQ(size, 6u);
        EXPECT_EQ(out, (Bytes{c.y, c.y, c.y, c.y, 128, 128})) << int(c.rgb);
    }
    struct Back {
        uint8_t y;
        uint8_t rgb;
    } backs[] = {{16, 0}, {0, 0}, {235, 254}, {236, 255}, {250, 255}};
    for (const Back& b : backs) {
        const Bytes i420{b.y, b.y, b.y, b.y, 128, 128};
        Bytes rgb(12);
        uint32_t size = 12;
        ASSERT_EQ(GQVImgRGB24CvtI420.ToRGB24(i420.data(), 6, 2, 2, rgb.data(), &size, 1), 1);
        EXPECT_EQ(size, 12u);
        EXPECT_EQ(rgb, Flat(2, 2, b.rgb, b.rgb, b.rgb)) << int(b.y);
    }
    // Short input or room: refused, output untouched.
    Bytes out(6, 0xAB);
    uint32_t size = 5;
    const Bytes rgb = Flat(2, 2, 1, 2, 3);
    EXPECT_EQ(GQVImgRGB24CvtI420.FromRGB24(rgb.data(), 12, 2, 2, out.data(), &size, 1), 0);
    size = 6;
    EXPECT_EQ(GQVImgRGB24CvtI420.FromRGB24(rgb.data(), 11, 2, 2, out.data(), &size, 1), 0);
    EXPECT_EQ(out, Bytes(6, 0xAB));
}

TEST(ImgConvert, FormatsSizesAndByteOrder)
{
    // qvImgConvert: 0 copies, 10 and above refused, the table otherwise.
    const Bytes rgb = qvTestPictureRGB24(1, 8, 6);
    Bytes out(rgb.size());
    uint32_t size = static_cast<uint32_t>(out.size());
    ASSERT_EQ(qvImgConvert(0, 8, 6, rgb.data(), size, out.data(), &size, 1), 1);
    EXPECT_EQ(out, rgb);
    size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(qvImgConvert(10, 8, 6, rgb.data(), size, out.data(), &size, 1), 0);
    EXPECT_EQ(qvImgRGB24Cvt(0), nullptr);
    EXPECT_EQ(qvImgRGB24Cvt(10), nullptr);
    EXPECT_EQ(qvImgRGB24Cvt(5), &GQVImgRGB24CvtI420);

    // Formats without FourCC, and numbers of 10 and above, are refused.
    Bytes i420(qvImgSizeI420(8, 6), 0xAB);
    for (uint32_t format : {1u, 4u, 10u, 99u}) {
        size = 0;
        EXPECT_EQ(qvImgToI420(format, 8, 6, rgb.data(), 8 * 6 * 4, i420.data(), &size, 1), 0);
        EXPECT_EQ(qvImgFromI420(format, 8, 6, i420.data(), 72, out.data(), &size, 1), 0);
    }
    EXPECT_EQ(i420, Bytes(72, 0xAB));

    // The BGR flag: the same picture in either byte order gives one frame.
    const Bytes rgbOrder = qvTestPictureRGB24(1, 8, 6, 0);
    EXPECT_EQ(ToI420(0, 8, 6, rgb, 1), ToI420(0, 8, 6, rgbOrder, 0));
    EXPECT_NE(ToI420(0, 8, 6, rgb, 1), ToI420(0, 8, 6, rgb, 0));

    // Bytes written by qvImgFromI420, per format.
    struct Case {
        uint32_t format;
        uint32_t bytes;
    } cases[] = {{0, 144}, {2, 96}, {3, 72}, {5, 72}, {6, 72}, {7, 192}, {8, 72}, {9, 192}};
    const Bytes frame = qvTestPictureI420(1, 8, 6);
    for (const Case& c : cases)
        EXPECT_EQ(FromI420(c.format, 8, 6, frame).size(), c.bytes) << c.format;

    // Inputs shorter than one frame are refused.
    out.assign(200, 0);
    EXPECT_EQ(qvImgFromI420(9, 8, 6, frame.data(), 71, out.data(), &size, 1), 0);
    EXPECT_EQ(qvImgToI420(0, 8, 6, rgb.data(), 143, i420.data(), &size, 1), 0);
    EXPECT_EQ(qvImgSizeI420(7, 5), 35u + 2 * 4 * 3);
    EXPECT_EQ(qvImgFormatI420(), 5u);
}

TEST(ImgI420, RotateScaleBlackAndResizeEdges)
{
    Bytes src = qvTestPictureI420(2, 8, 6), out(72, 0xAB);
    EXPECT_EQ(qvImgRotateI420(src.data(), out.data(), 8, 6, 45), 0);
    EXPECT_EQ(out, Bytes(72, 0xAB));

    const std::string dir = qvTestTempDir("imglog");
    ASSERT_EQ(qvLogOpen(0xFFFF, dir.c_str(), "img", 0, 0), 1);
    EXPECT_EQ(qvImgScaleI420(src.data(), 40000, 6, out.data(), 8, 6), 0);
    EXPECT_EQ(out, Bytes(72, 0xAB));
    EXPECT_NE(qvTestReadLogs(dir).find("Warning - size too large to test.  Skipping\r\n"),
              std::string::npos);
    CQVLog::Instance().Close();

    // Scaling an odd frame into an odd one stays in its buffers.
    const Bytes odd = qvTestPictureI420(2, 17, 9);
    Bytes small(qvImgSizeI420(5, 3));
    EXPECT_EQ(qvImgScaleI420(odd.data(), 17, 9, small.data(), 5, 3), 1);

    Bytes black(qvImgSizeI420(3, 3), 7);
    qvImgBlack420(black.data(), 3, 3);
    EXPECT_EQ(black, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 128, 128, 128, 128, 128, 128, 128}));

    // 2 x 2 to 3 x 3: corners kept, the centre the rounded mean of all four,
    // the edge middles the rounded mean of their two corners.
    const Bytes two{10, 20, 30, 40, 50, 60, 71, 81, 91, 100, 110, 121};
    Bytes three(27);
    ASSERT_EQ(qvImgResizeRGB24(two.data(), 2, 2, three.data(), 3, 3), 1);
    const Bytes expect{10, 20, 30, 25, 35, 45, 40, 50, 60, 41,  51,  61,  55, 65,
                       76, 70, 80, 91, 71, 81, 91, 86, 96, 106, 100, 110, 121};
    EXPECT_EQ(three, expect);

    // One output column or row: the middle of the source, no division by 0.
    const Bytes row{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5}; // 5 x 1
    Bytes one(3, 0);
    ASSERT_EQ(qvImgResizeRGB24(row.data(), 5, 1, one.data(), 1, 1), 1);
    EXPECT_EQ(one, (Bytes{3, 3, 3}));
    Bytes column(3 * 3);
    ASSERT_EQ(qvImgResizeRGB24(row.data(), 5, 1, column.data(), 1, 3), 1);
    EXPECT_EQ(column, (Bytes{3, 3, 3, 3, 3, 3, 3, 3, 3}));
    // Sizes above 16384 are refused; an empty output writes nothing.
    EXPECT_EQ(qvImgResizeRGB24(row.data(), 5, 1, one.data(), 16385, 1), 0);
    EXPECT_EQ(qvImgResizeRGB24(row.data(), 16385, 1, one.data(), 1, 1), 0);
    EXPECT_EQ(qvImgResizeRGB24(row.data(), 5, 1, nullptr, 7, 0), 1);
    EXPECT_EQ(qvImgResizeRGB24(row.data(), 0, 0, one.data(), 1, 1), 0);
}

// Beside libyuv's RGB24ToI420 on a random picture. Y stays within 2: both
// are BT.601 studio range, rounded differently. U and V differ by design:
// libyuv averages each 2 x 2 block, the own converter takes its top-left
// pixel; on a picture whose blocks are flat they agree within 2 as well.
TEST(ImgConvert, OwnConverterBesideLibyuv)
{
    constexpr uint32_t w = 64, h = 48;
    std::mt19937 rng(42);
    Bytes noise(w * h * 3), blocks(w * h * 3);
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>(rng());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                blocks[(y * w + x) * 3 + k] = noise[((y & ~1u) * w + (x & ~1u)) * 3 + k];
    const uint32_t luma = w * h, chroma = w * h / 4;
    int maxChromaNoise = 0;
    for (const Bytes* pic : {&noise, &blocks}) {
        Bytes own(qvImgSizeI420(w, h)), ref(own.size());
        uint32_t size = static_cast<uint32_t>(own.size());
        ASSERT_EQ(qvImgConvert(5, w, h, pic->data(), w * h * 3, own.data(), &size, 1), 1);
        libyuv::RGB24ToI420(pic->data(), w * 3, ref.data(), w, ref.data() + luma, w / 2,
                            ref.data() + luma + chroma, w / 2, w, h);
        for (uint32_t i = 0; i < luma; ++i)
            ASSERT_LE(std::abs(own[i] - ref[i]), 2) << "Y at " << i;
        for (uint32_t i = luma; i < own.size(); ++i) {
            const int d = std::abs(own[i] - ref[i]);
            if (pic == &blocks)
                ASSERT_LE(d, 2) << "chroma at " << i;
            else
                maxChromaNoise = std::max(maxChromaNoise, d);
        }
    }
    EXPECT_GT(maxChromaNoise, 2); // the averaging shows on noise
}

// Every conversion and operation on odd sizes, each buffer exactly as
// large as the layout says (AddressSanitizer sees any byte outside).
TEST(ImgI420, OddSizesRoundTripInsideTheirBuffers)
{
    const uint32_t sizes[][2] = {{1, 1}, {1, 3}, {3, 1}, {3, 5}, {7, 3}, {17, 9}, {33, 31}};
    for (const auto& s : sizes) {
        const uint32_t w = s[0], h = s[1];
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Bytes frame = qvTestPictureI420(3, w, h);
        ASSERT_EQ(frame.size(), qvImgSizeI420(w, h));
        for (uint32_t format : {0u, 2u, 3u, 5u, 6u, 7u, 8u, 9u}) {
            for (int bgr : {0, 1}) {
                const Bytes back = ToI420(format, w, h, FromI420(format, w, h, frame, bgr), bgr);
                // Planar and packed YUV carry every sample through; the RGB
                // formats round, and libyuv's RGB side is approximate.
                const double psnr = qvTestPsnrI420(frame.data(), back.data(), w, h).y;
                if (format == 0 || format == 7 || format == 9)
                    EXPECT_GT(psnr, 30.0) << format;
                else
                    EXPECT_EQ(back, frame) << format;
            }
        }
        // Turning by 90 then 270 and mirroring or flipping twice give the
        // frame back; 180 is a mirror of the flip.
        EXPECT_EQ(Rotate(Rotate(frame, w, h, 90), h, w, 270), frame);
        EXPECT_EQ(Rotate(frame, w, h, 0), frame);
        EXPECT_EQ(Mirror(Mirror(frame, w, h), w, h), frame);
        EXPECT_EQ(Flip(Flip(frame, w, h), w, h), frame);
        EXPECT_EQ(Rotate(frame, w, h, 180), Mirror(Flip(frame, w, h), w, h));
        // Clockwise: the bottom-left pixel comes to the top-left.
        EXPECT_EQ(Rotate(frame, w, h, 90)[0], frame[(h - 1) * w]);
        EXPECT_EQ(Flip(frame, w, h)[0], frame[(h - 1) * w]);
        EXPECT_EQ(Mirror(frame, w, h)[0], frame[w - 1]);
    }
}

// The members other than I420 keep inside their layouts and agree with
// libyuv's reading of the same layout.
TEST(ImgRGB24Cvt, TableMembersMatchTheirLayouts)
{
    constexpr uint32_t w = 9, h = 7;
    const Bytes rgb = qvTestPictureRGB24(4, w, h);
    Bytes own(qvImgSizeI420(w, h));
    uint32_t size = static_cast<uint32_t>(own.size());
    ASSERT_EQ(GQVImgRGB24CvtI420.FromRGB24(rgb.data(), w * h * 3, w, h, own.data(), &size, 1), 1);
    Bytes ownBack(w * h * 3);
    size = static_cast<uint32_t>(ownBack.size());
    ASSERT_EQ(GQVImgRGB24CvtI420.ToRGB24(own.data(), static_cast<uint32_t>(own.size()), w, h,
                                         ownBack.data(), &size, 1),
              1);
    const double ownPsnr = qvTestPsnrBytes(rgb.data(), ownBack.data(), ownBack.size());
    const CQVImgRGB24CvtLayout* layouts[] = {&GQVImgRGB24CvtYVYU,
                                             &GQVImgRGB24CvtYUYV,
                                             &GQVImgRGB24CvtNV21,
                                             &GQVImgRGB24CvtYUV422SP,
                                             nullptr,
                                             &GQVImgRGB24CvtYV12,
                                             &GQVImgRGB24CvtBGRA,
                                             &GQVImgRGB24CvtYUV420SP,
                                             &GQVImgRGB24CvtARGB};
    for (uint32_t format = 1; format <= 9; ++format) {
        if (format == 5)
            continue;
        SCOPED_TRACE(format);
        const CQVImgRGB24CvtLayout* cvt = layouts[format - 1];
        ASSERT_EQ(qvImgRGB24Cvt(format), cvt);
        Bytes coded(cvt->FrameBytes(w, h));
        size = static_cast<uint32_t>(coded.size());
        ASSERT_EQ(qvImgConvert(format, w, h, rgb.data(), w * h * 3, coded.data(), &size, 1), 1);
        EXPECT_EQ(size, coded.size());
        size = static_cast<uint32_t>(coded.size() - 1);
        EXPECT_EQ(cvt->FromRGB24(rgb.data(), w * h * 3, w, h, coded.data(), &size, 1), 0);
        Bytes back(w * h * 3);
        size = static_cast<uint32_t>(back.size());
        ASSERT_EQ(cvt->ToRGB24(coded.data(), static_cast<uint32_t>(coded.size()), w, h, back.data(),
                               &size, 1),
                  1);
        // RGBA keeps every byte; 4:2:0 layouts give what the I420 member
        // gives; 4:2:2 ones keep more chroma, so they come out no worse.
        if (format == 7 || format == 9)
            EXPECT_EQ(back, rgb);
        else if (format == 3 || format == 6 || format == 8)
            EXPECT_EQ(back, ownBack);
        else
            EXPECT_GE(qvTestPsnrBytes(rgb.data(), back.data(), back.size()), ownPsnr);
        if (format == 1 || format == 4)
            continue;
        const Bytes viaLibyuv = ToI420(format, w, h, coded);
        if (format == 3 || format == 6 || format == 8)
            EXPECT_EQ(viaLibyuv, own);
        else
            for (uint32_t i = 0; i < w * h; ++i)
                ASSERT_LE(std::abs(viaLibyuv[i] - own[i]), 2) << "Y at " << i;
    }
}
