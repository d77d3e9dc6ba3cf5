// Converters between RGB24 and one other pixel format, one static object
// per format number 1 to 9 (see qvImg.h for the numbers), reached through
// qvImgRGB24Cvt. RGB24 rows have no padding (width x 3 bytes, top row
// first). The BGR flag picks the RGB24 byte order: 1 B, G, R (bitmaps and
// cameras), 0 R, G, B.
//
// Only the I420 member (GQVImgRGB24CvtI420) is used by the engine: it is the
// engine's own BT.601 arithmetic. The others convert with the same
// arithmetic into the layouts their names give (CQVImgRGB24CvtLayout.h).
//
// Threads: the objects hold no state; any thread may call them.
#pragma once
#include <cstdint>

class IQVImgRGB24Cvt {
public:
    // RGB24 (rgbSize bytes) of width x height into out. *outSize: the room
    // in bytes on the way in, the bytes written on the way out. 1, or 0
    // when the input is short or the room too small (out untouched).
    virtual int FromRGB24(const uint8_t* rgb, uint32_t rgbSize, uint32_t width, uint32_t height,
                          uint8_t* out, uint32_t* outSize, int bgr) const = 0;
    // The reverse: the format's frame (inSize bytes) into RGB24.
    virtual int ToRGB24(const uint8_t* in, uint32_t inSize, uint32_t width, uint32_t height,
                        uint8_t* rgb, uint32_t* rgbSize, int bgr) const = 0;

protected:
    ~IQVImgRGB24Cvt() = default;
};

// The converter of a format number 1 to 9; null for 0 and 10 and above.
const IQVImgRGB24Cvt* qvImgRGB24Cvt(uint32_t format);
