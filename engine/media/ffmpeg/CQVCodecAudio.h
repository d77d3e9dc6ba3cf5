// One audio coder through the FFmpeg binding (qvFFmpeg.h): 16-bit mono PCM
// to and from AAC, or PCM and A-law by number, in the engine's 882-byte
// blocks (441 samples, 40 ms at 11025 Hz).
//
// The encoder gathers blocks until it holds one frame of the codec (1024
// samples for AAC, one block for the PCM codecs), codes it and gives the
// packet once the codec lets one out: the first calls give 0 (the codec's
// start-up delay) and every call takes its input. 16-bit samples are
// converted to the format the codec takes (Debian's AAC encoder takes
// planar float only).
//
// The decoder turns a packet into 16-bit PCM and hands it out in 882-byte
// blocks: a packet of 1024 samples gives one block; the caller calls again
// with the same packet (it is then not read) until a call gives 0: each
// further call gives one more block while one is held, and what is left
// under a block waits for the next packet.
//
// Threads: one thread at a time per object. The caller holds a reference
// of the binding (qvFFmpegLoad) for the object's whole life; without one
// every call fails. The destructor does not clean: owners call Clean.
#pragma once
#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class CQVCodecAudio {
public:
    // The engine's audio block: 441 16-bit samples.
    static constexpr uint32_t kBlock = 882;
    // Codec numbers.
    static constexpr uint32_t kPcm = 0;
    static constexpr uint32_t kAlaw = 1;
    static constexpr uint32_t kAac = 2;

    CQVCodecAudio() = default;
    virtual ~CQVCodecAudio() = default;
    CQVCodecAudio(const CQVCodecAudio&) = delete;
    CQVCodecAudio& operator=(const CQVCodecAudio&) = delete;

    // Opens the encoder (encode 1) or decoder of codec 0 to 2 for mono at the
    // sample rate and bit rate. 1, or 0 for more than one channel, a codec
    // FFmpeg lacks, no binding or a codec that does not open (what was made
    // is freed). A second call on an open object answers 1 and changes
    // nothing.
    int Init(uint32_t codec, uint32_t encode, uint32_t sampleRate, uint32_t channels,
             uint32_t bitRate);
    // Takes up to 882 bytes of PCM (a longer input is refused whole). 1 with
    // *outSize := the packet's size when a packet came out and fitted the
    // room *outSize, else 0.
    int Encode(const uint8_t* pcm, uint32_t length, uint8_t* out, uint32_t* outSize);
    // 1 with 882 bytes of PCM in out (*outSize: room in, at least 882; 882
    // out), or 0 (see the header comment).
    int Decode(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t* outSize);
    // Frees every FFmpeg object and the buffers; the object can be opened
    // again.
    void Clean();

    // Samples per coded frame (1024 for AAC), 0 before Init.
    uint32_t FrameSize() const { return m_frameSamples; }
    // Whether the last packet has been decoded and is being handed out
    // (cleared by the call that ends it with 0).
    uint32_t MoreOutput() const { return m_more; }

private:
    int OpenContext(uint32_t codec, uint32_t encode, uint32_t sampleRate, uint32_t bitRate);
    int Reserve(uint32_t bytes);
    int ToCodecFormat(const uint8_t* pcm, uint32_t samples);
    int SendBlock();
    int TakePacket(uint8_t* out, uint32_t* outSize);
    int DecodeFrame(const AVFrame* frame);
    int HandOut(uint8_t* out, uint32_t* outSize);

    uint32_t m_encode = 0;
    uint32_t m_bytesPerSample = 0;
    uint32_t m_sampleRate = 0;
    // The sample format the resampler was built for (-1: none).
    int m_swrFormat = -1;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwrContext* m_swr = nullptr;
    // PCM gathered (encoder) or decoded (decoder), m_fill bytes of m_cap.
    uint8_t* m_buf = nullptr;
    uint32_t m_cap = 0;
    uint32_t m_fill = 0;
    // One frame in the encoder's sample format.
    uint8_t* m_conv = nullptr;
    uint32_t m_convSize = 0;
    uint32_t m_frameSamples = 0;
    int64_t m_pts = 0;
    uint32_t m_more = 0;
};
