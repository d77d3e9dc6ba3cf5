// Windows cursor files (.cur) made at test time: one image of 24 or 32 bits
// a pixel with its hot spot, a colour and a transparent left column (from
// the AND mask for 24 bits, from alpha for 32), plus its bytes cut or
// altered for the refusal cases.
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

// side x side pixels of 0x00RRGGBB, hot spot (hotX, hotY).
inline std::vector<uint8_t> qvTestCursorBytes(uint32_t side, uint32_t bits, uint32_t rgb,
                                              uint32_t hotX, uint32_t hotY)
{
    const uint32_t colourStride = (side * bits + 31) / 32 * 4;
    const uint32_t maskStride = (side + 31) / 32 * 4;
    const uint32_t image = 40 + colourStride * side + maskStride * side;
    std::vector<uint8_t> v;
    qvTestPut16(v, 0);
    qvTestPut16(v, 2); // a cursor
    qvTestPut16(v, 1);
    v.push_back(uint8_t(side));
    v.push_back(uint8_t(side));
    v.push_back(0);
    v.push_back(0);
    qvTestPut16(v, hotX);
    qvTestPut16(v, hotY);
    qvTestPut32(v, image);
    qvTestPut32(v, 6 + 16);
    qvTestPut32(v, 40);
    qvTestPut32(v, side);
    qvTestPut32(v, side * 2);
    qvTestPut16(v, 1);
    qvTestPut16(v, bits);
    for (int i = 0; i < 6; ++i)
        qvTestPut32(v, 0);
    for (uint32_t y = 0; y < side; ++y) {
        std::vector<uint8_t> row(colourStride, 0);
        for (uint32_t x = 0; x < side; ++x) {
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

inline bool qvTestWriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}
