// Windows icon and cursor files, read by the layer itself: a directory of
// images, each a 40-byte bitmap header, the colour rows bottom-up and a
// 1-bit AND mask (.ico type 1, .cur type 2, which gives hot spots in place
// of the planes and bit count). Only images of 24 and 32 bits a pixel
// without compression are read; PNG images inside a directory are skipped.
#pragma once
#include <cstdint>
#include <vector>

constexpr uint32_t QV_ICONFILE_ICON = 1;
constexpr uint32_t QV_ICONFILE_CURSOR = 2;

struct QVGuiIconFileImage {
    std::vector<uint32_t> argb; // 0xAARRGGBB, alpha not premultiplied, rows top first
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t hotX = 0; // cursors only
    int32_t hotY = 0;
};

// Reads a whole file of at most maxBytes. false when it does not open, is
// empty or larger.
bool qvGuiReadSmallFile(const char* path, uint32_t maxBytes, std::vector<uint8_t>* data);

// The image of a file of that type: for cursors the first, for icons the
// largest that can be read. false when there is none.
bool qvGuiParseIconFile(const std::vector<uint8_t>& file, uint32_t type, QVGuiIconFileImage* image);
