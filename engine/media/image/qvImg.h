// Pixel formats, conversions to and from I420 and the I420 operations of
// the media code: cameras deliver I420, the video codecs take and give it,
// drawing converts it for windows. Conversions between formats, rotation,
// mirroring, copying and scaling go through libyuv; the RGB24 converters
// (IQVImgRGB24Cvt.h) and the RGB24 resize are the engine's own arithmetic.
//
// I420 layout (format 5) everywhere here: the Y plane of width x height
// bytes, then the U plane, then the V plane, each of cw x ch bytes with
// cw = (width + 1) / 2 and ch = (height + 1) / 2 (rows cw bytes apart).
// For even sizes that is U at width x height and V at width x height x 5 / 4.
// RGB24 rows have no padding: width x 3 bytes, top row first.
//
// Every function works in the caller's buffers and allocates nothing. Sizes
// whose frame would not fit 32 bits are refused.
//
// Threads: no state of their own; any thread may call them.
#pragma once
#include <cstdint>

// Pixel format numbers and their libyuv FourCC.
enum : uint32_t {
    QV_IMG_RGB24 = 0,    // 3 bytes a pixel: "BGR3" with the BGR flag, else "RGB3"
    QV_IMG_YVYU = 1,     // no FourCC: refused by qvImgToI420 and qvImgFromI420
    QV_IMG_YUYV = 2,     // "YUYV"
    QV_IMG_NV21 = 3,     // "NV21"
    QV_IMG_YUV422SP = 4, // no FourCC: refused likewise
    QV_IMG_I420 = 5,     // "I420"
    QV_IMG_YV12 = 6,     // "YV12"
    QV_IMG_BGRA = 7,     // "BGRA" (libyuv's: bytes A, R, G, B)
    QV_IMG_NV12 = 8,     // "NV12"
    QV_IMG_ARGB = 9,     // "ARGB" (libyuv's: bytes B, G, R, A)
    QV_IMG_FORMATS = 10, // numbers from here on are refused everywhere
};

// Bytes of one I420 frame: width x height + 2 x cw x ch (width x height x 3
// / 2 for even sizes); 0 when that does not fit 32 bits.
uint32_t qvImgSizeI420(uint32_t width, uint32_t height);
// The working format of capture, coding and drawing: 5 (I420).
uint32_t qvImgFormatI420();

// Bytes of one frame of a format with a FourCC, as the functions below
// read and write it (packed 4:2:2 rows hold cw pixel pairs; planar and
// semi-planar chroma as the I420 layout above); 0 for the formats without
// one and for numbers of 10 and above.
uint64_t qvImgFrameBytes(uint32_t format, uint32_t width, uint32_t height);

// RGB24 into the target format. Format 0 copies the bytes unchanged
// (*outSize := rgbSize, refused when the room is smaller); 1 to 9 use the
// converter table's FromRGB24; 10 and above answer 0. *outSize: room in,
// bytes written out.
int qvImgConvert(uint32_t format, uint32_t width, uint32_t height, const uint8_t* rgb,
                 uint32_t rgbSize, uint8_t* out, uint32_t* outSize, int bgr);

// A frame of the source format (srcSize bytes, at least qvImgFrameBytes)
// into I420 (out must hold qvImgSizeI420 bytes). No crop, no rotation. 1
// with *outSize := qvImgSizeI420, or 0 for a format without FourCC, a short
// source or a failure of libyuv. The BGR flag picks the byte order of
// format 0 (1: B, G, R).
int qvImgToI420(uint32_t format, uint32_t width, uint32_t height, const uint8_t* src,
                uint32_t srcSize, uint8_t* out, uint32_t* outSize, int bgr);

// An I420 frame (srcSize bytes: at least qvImgSizeI420, else refused) into
// the target format with its natural stride (out must hold qvImgFrameBytes
// of the format). 1 with *outSize := qvImgFrameBytes (2 x width x height for
// YUYV, 4 x width x height for 7 and 9, width x height x 3 for 0 and the
// I420 size for 3, 5, 6, 8), or 0.
int qvImgFromI420(uint32_t format, uint32_t width, uint32_t height, const uint8_t* src,
                  uint32_t srcSize, uint8_t* out, uint32_t* outSize, int bgr);

// Turns an I420 frame by 0, 90, 180 or 270 degrees clockwise; for 90 and
// 270 the output is height wide and width high. Any other angle answers 0
// and writes nothing. 1 or 0.
int qvImgRotateI420(const uint8_t* src, uint8_t* out, uint32_t width, uint32_t height,
                    uint32_t angle);
// Left-right mirror of an I420 frame; a width or height of 0 counts as 1.
int qvImgMirrorI420(const uint8_t* src, uint8_t* out, uint32_t width, uint32_t height);
// The frame upside down; a width or height of 0 counts as 1.
int qvImgFlipI420(const uint8_t* src, uint8_t* out, uint32_t width, uint32_t height);
// Box-filtered scale of an I420 frame. When any size exceeds 32768 it logs
// "Warning - size too large to test.  Skipping" and answers 0.
int qvImgScaleI420(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint8_t* out,
                   uint32_t outWidth, uint32_t outHeight);
// Y plane := 0, both chroma planes := 128.
void qvImgBlack420(uint8_t* frame, uint32_t width, uint32_t height);

// Bilinear resize of RGB24 (corners aligned, integer weights, rounded). An
// output width or height of 1 takes the source's middle column or row
// (nearest to the single output pixel's centre); an output height or width
// of 0 writes nothing. 1, or 0 when any size exceeds 16384 or the source is
// empty while the output is not.
int qvImgResizeRGB24(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint8_t* out,
                     uint32_t outWidth, uint32_t outHeight);
