// The audio backend interface of the native device side: PCM streams of one
// direction in two modes. The primary mode gives one stream per device
// index that a device thread reads or writes in whole buffers, blocking;
// the fallback mode gives the default stream that a client thread polls
// (frames ready or free, then a transfer that never blocks). Two backends:
// ALSA (CQVAudioAlsa) and the in-process virtual room (CQVAudioRoom).
//
// Threads: a backend's opens may run on any thread; one stream is used by
// one thread at a time, except Interrupt, which any thread may call.
#pragma once
#include <cstdint>
#include <functional>

enum class QVAudioDir : uint8_t {
    Capture,
    Playback
};

struct QVAudioFormat {
    uint32_t bits = 16;
    uint32_t rate = 11025;
    uint32_t channels = 1;
    uint32_t FrameBytes() const { return channels * (bits / 8); }
    uint32_t BytesPerSec() const { return FrameBytes() * rate; }
};

// Why an open failed: the call that failed (an ALSA function name or the
// backend's own word) and a positive error number.
struct QVAudioError {
    const char* call = "";
    int err = 0;
};

class IQVAudioPcm {
public:
    virtual ~IQVAudioPcm() = default;

    // Starts the stream (capture begins to gather). 0, or a negative errno.
    virtual int Start() = 0;
    // Primary mode: moves exactly `bytes` (whole frames), waiting as long as
    // the device needs. The bytes moved, or a negative errno (-EINTR after
    // Interrupt).
    virtual int Read(uint8_t* data, uint32_t bytes) = 0;
    virtual int Write(const uint8_t* data, uint32_t bytes) = 0;
    // Makes a waiting Read or Write, and every later one, answer -EINTR.
    virtual void Interrupt() = 0;

    // Fallback mode, never blocks. Avail: capture frames ready to read, or
    // free frames of the playback buffer; negative errno on failure.
    virtual int Avail() = 0;
    // Up to `frames` frames; the frames moved or a negative errno.
    virtual int ReadAvail(uint8_t* data, uint32_t frames) = 0;
    virtual int WriteAvail(const uint8_t* data, uint32_t frames) = 0;
    // The playback buffer in frames, and the device period in milliseconds.
    virtual uint32_t BufferFrames() = 0;
    virtual uint32_t PeriodMs() = 0;
};

class IQVAudioBackend {
public:
    virtual ~IQVAudioBackend() = default;

    // Primary mode: the index-th device of the direction; an index of
    // 0xFFFF or more is the default device. bufferBytes is the size of one
    // transfer. Null with *error on failure.
    virtual IQVAudioPcm* OpenPrimary(QVAudioDir dir, uint32_t index, const QVAudioFormat& format,
                                     uint32_t bufferBytes, QVAudioError* error) = 0;
    // Fallback mode: endpoint `attempt` of the ones the direction tries in
    // order (FallbackCount), with a buffer of bufferFrames frames. Null with
    // *error; error->call is "open" (or the backend's open call) when the
    // endpoint itself is missing, so the caller may try the next one.
    virtual uint32_t FallbackCount(QVAudioDir dir) = 0;
    virtual IQVAudioPcm* OpenFallback(QVAudioDir dir, uint32_t attempt, const QVAudioFormat& format,
                                      uint32_t bufferFrames, QVAudioError* error) = 0;
    // True when the error of an OpenFallback means the endpoint is missing.
    virtual bool IsMissingEndpoint(const QVAudioError& error) = 0;
    // The playback devices: f(index, state, id) for each.
    virtual void ListPlayback(const std::function<void(uint32_t, uint32_t, const char*)>& f) = 0;
};
