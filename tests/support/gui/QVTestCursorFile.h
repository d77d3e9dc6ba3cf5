// Windows cursor and icon files (.cur, .ico) made at test time: images of
// 24 or 32 bits a pixel, each of one colour with a transparent left column
// (from the AND mask for 24 bits, from alpha for 32), a cursor's hot spot;
// tests cut or alter the bytes for the refusal cases.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline void qvTestPut16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
inline void qvTestPut32(std::vector<uint8_t>& v, uint32_t x)
{
    qvTestPut16(v, x & 0xFFFF);
    qvTestPut16(v, x >> 16);
}

// One image of a cursor or icon file: the bitmap header, side x side
// pixels of 0x00RRGGBB (bottom-up) and the AND mask; the left column is
// transparent (alpha 0 at 32 bits, its mask bit at 24).
inline std::vector<uint8_t> qvTestDibBytes(uint32_t side, uint32_t bits, uint32_t rgb)
{
    const uint32_t colourStride = (side * bits + 31) / 32 * 4;
    const uint32_t maskStride = (side + 31) / 32 * 4;
    std::vector<uint8_t> v;
    qvTestPut32(v, 40);
    qvTestPut32(v, side);
    qvTestPut32(v, side * 2);
    qvTestPut16(v, 1);
    qvTestPut16(v, bits);
    for (int i = 0; i < 6; ++i)
        qvTestPut32(v, 0);
    for (uint32_t y = 0; y < side; ++y) {
        std::vector<uint8_t> row(colourStride, 0);
        for (uint32_t x = 0; bits >= 24 && x < side; ++x) {
            uint8_t* p = &row[x * (bits / 8)];
            p[0] = uint8_t(rgb);
            p[1] = uint8_t(rgb >> 8);
            p[2] = uint8_t(rgb >> 16);
            if (bits == 32)
                p[3] = x == 0 ? 0 : 255;
        }
        v.insert(v.end(), row.begin(), row.end());
    }
    for (uint32_t y = 0; y < side; ++y) {
        std::vector<uint8_t> row(maskStride, 0);
        row[0] = 0x80; // the left column is transparent
        v.insert(v.end(), row.begin(), row.end());
    }
    return v;
}

// A directory of type 1 (icon) or 2 (cursor) over the images; for a
// cursor each entry's hot spot is (hotX, hotY).
struct QVTestDirImage {
    uint32_t side;
    uint32_t bits;
    uint32_t rgb;
};
inline std::vector<uint8_t> qvTestIconDirBytes(uint32_t type,
                                               const std::vector<QVTestDirImage>& images,
                                               uint32_t hotX = 0, uint32_t hotY = 0)
{
    std::vector<uint8_t> v;
    qvTestPut16(v, 0);
    qvTestPut16(v, type);
    qvTestPut16(v, uint32_t(images.size()));
    std::vector<std::vector<uint8_t>> bodies;
    uint32_t offset = 6 + 16 * uint32_t(images.size());
    for (const QVTestDirImage& image : images) {
        bodies.push_back(qvTestDibBytes(image.side, image.bits, image.rgb));
        v.push_back(uint8_t(image.side));
        v.push_back(uint8_t(image.side));
        v.push_back(0);
        v.push_back(0);
        qvTestPut16(v, type == 2 ? hotX : 1);
        qvTestPut16(v, type == 2 ? hotY : image.bits);
        qvTestPut32(v, uint32_t(bodies.back().size()));
        qvTestPut32(v, offset);
        offset += uint32_t(bodies.back().size());
    }
    for (const auto& body : bodies)
        v.insert(v.end(), body.begin(), body.end());
    return v;
}

// side x side pixels of 0x00RRGGBB, hot spot (hotX, hotY).
inline std::vector<uint8_t> qvTestCursorBytes(uint32_t side, uint32_t bits, uint32_t rgb,
                                              uint32_t hotX, uint32_t hotY)
{
    return qvTestIconDirBytes(2, {{side, bits, rgb}}, hotX, hotY);
}

inline bool qvTestWriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}
