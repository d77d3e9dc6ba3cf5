// One video coder through the FFmpeg binding (qvFFmpeg.h): I420 pictures to
// and from H.264 (libx264), HEVC (libx265) and the other codecs FFmpeg
// offers, by the FFmpeg-side codec index below.
//
// Encoders: group of pictures = the key-frame interval, no B-frames,
// planar 4:2:0. H.264: preset ultrafast, tune fastdecode, x264 threads 4,
// and at bit rate 0 constant rate factor 23; HEVC: preset ultrafast, tune
// fastdecode, headers repeated, fixed key-frame interval, and at bit rate
// 0 quantizer 20; with a bit rate b: bit rate and maximum rate b, minimum
// rate 0.3 x b (HEVC 0.1 x b). A key frame asked for is an IDR picture.
// Packets come out once the encoder lets them (the first calls may give
// 0): they are copied into the caller's room.
//
// Decoders run one thread (each packet gives its picture at once) and give
// I420 of the size they were opened with: a picture of another size is
// refused.
//
// Threads: one thread at a time per object. The caller holds a reference
// of the binding for the object's whole life; without one every call
// fails. The destructor does not clean: owners call Clean.
#pragma once
#include <cstdint>

#include "CQVPixCvt.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class CQVCodecVideo {
public:
    // FFmpeg-side codec indexes.
    enum : uint32_t {
        kNone = 0,
        kMjpeg = 1,
        kVp8 = 2,
        kMpeg4 = 3,
        kH264 = 4,
        kBmp = 5,
        kLjpeg = 6,
        kPng = 7,
        kHevc = 8,
    };

    CQVCodecVideo() = default;
    virtual ~CQVCodecVideo() = default;
    CQVCodecVideo(const CQVCodecVideo&) = delete;
    CQVCodecVideo& operator=(const CQVCodecVideo&) = delete;

    // bitRate in bit/s (0: constant quality). 1, or 0 with nothing kept; a
    // second call on an open object answers 1 and changes nothing.
    int Init(uint32_t index, uint32_t encode, uint32_t width, uint32_t height, uint32_t fps,
             uint32_t keyInterval, uint32_t bitRate);
    // picture: one I420 frame of the opened size (length at least its size).
    // *key: in, non-zero asks for a key frame; out (H.264, HEVC), whether the
    // packet is one. *outSize: room in, packet size out. 1 or 0.
    int Encode(const uint8_t* picture, uint32_t length, uint8_t* out, uint32_t* outSize,
               uint32_t* key);
    // One packet into an I420 picture of the opened size (*outSize: room in,
    // picture size out). 1 or 0.
    int Decode(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t* outSize);
    // The first setting: use the scaler for encoder input (kept; the input is
    // always planar 4:2:0 already).
    void set(uint32_t value) { m_convert = value; }
    // The second setting: the decoder's output conversion filter mode.
    void SetFilterMode(int mode) { m_filterMode = mode; }
    void Clean();

    // The opened context (tests read its settings); null before Init.
    const AVCodecContext* Context() const { return m_ctx; }

private:
    int OpenEncoder(uint32_t index, uint32_t width, uint32_t height, uint32_t fps,
                    uint32_t keyInterval, uint32_t bitRate);
    int OpenDecoder(uint32_t index, uint32_t width, uint32_t height);
    int SetRates(uint32_t index, uint32_t keyInterval, uint32_t bitRate);

    CQVPixCvt m_cvt;
    uint32_t m_encode = 0;
    uint32_t m_frameNo = 0;
    uint32_t m_index = 0;
    uint32_t m_convert = 0;
    int m_filterMode = 0;
    // The size opened with (a decoder's context takes the stream's).
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};
