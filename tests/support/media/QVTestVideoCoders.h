// Video coders side by side for tests and benchmarks: the engine's codec
// interface (IQVExtVideoCode) and the same codecs called directly (libvpx,
// and libx264 or libx265 through libavcodec reached by the FFmpeg binding)
// with the settings the engine uses, so that both code the same frames the
// same way. Each coder encodes I420 frames (the layout of qvImg.h) and
// decodes its packets back into packed I420.
//
// The libavcodec coders need a binding reference (qvFFmpegLoad) for their
// whole life. Threads: one thread at a time per coder.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class IQVExtVideoCode;

class QVTestVideoCoder {
public:
    virtual ~QVTestVideoCoder() = default;
    // kbps in kbit/s (0: the codec's constant quality).
    virtual bool Open(uint32_t width, uint32_t height, uint32_t kbps, uint32_t fps,
                      uint32_t keyInterval) = 0;
    // 1 with a packet, 0 while the encoder holds the frame back, -1 on error.
    virtual int Encode(const uint8_t* i420, std::vector<uint8_t>* packet, uint32_t* key) = 0;
    // 1 with a packed I420 picture in out (room for one frame), else 0.
    virtual int Decode(const uint8_t* data, uint32_t size, uint8_t* out) = 0;
};

// codec: 2 VP8, 3 H.264, 4 HEVC.
std::unique_ptr<QVTestVideoCoder> qvTestEngineCoder(IQVExtVideoCode* codec);
std::unique_ptr<QVTestVideoCoder> qvTestDirectCoder(uint32_t codec);

// Frames 0 to count - 1 of the synthetic sequence through a coder: the mean
// of the pictures' mean PSNR, the coded bytes and the pictures decoded.
struct QVTestVideoRun {
    double psnr = 0;
    uint64_t bytes = 0;
    uint32_t packets = 0;
    uint32_t decoded = 0;
    // The achieved bit rate over count frames at fps, in kbit/s (1000 bit).
    double kbps = 0;
};
QVTestVideoRun qvTestVideoRun(QVTestVideoCoder& coder, uint32_t width, uint32_t height,
                              uint32_t kbps, uint32_t fps, uint32_t keyInterval, uint32_t count);
