// The media-file module's control records (engine/media/CQVExtAvi): the
// module fills and reads them, the Live class and the node's module helpers
// pass them through the module's control calls.
#pragma once
#include <cstdint>

// Media information of an atom (control code 0).
struct QVAviInfo {
    uint32_t media;      // bit 0 audio, bit 1 video
    uint32_t audioTotal; // frames: 1024-sample frames for AAC, 441-sample otherwise
    uint32_t audioCode;
    uint32_t audioMode;
    uint32_t audioChannels;
    uint32_t videoTotal;
    uint32_t videoCode;
    uint32_t videoMode;
    uint32_t videoRate; // frame interval in ms
    uint32_t videoRotate;
};
static_assert(sizeof(QVAviInfo) == 40, "ten 32-bit fields");

// A recording or snapshot request and result (control codes 1, 2, 5, 6).
struct QVAviPath {
    uint32_t value; // record id or snapshot value
    uint32_t mask;  // bit 0 audio, bit 1 video
    uint32_t delay; // ms
    char path[256]; // zero-terminated UTF-8
};
static_assert(sizeof(QVAviPath) == 268, "three words and the path");
