// The ALSA audio backend (alsa-lib). On a desktop ALSA's default device
// reaches the sound server through its plugin; on a bare system the card.
// - Primary mode: device index N is the N-th PCM of that direction in
//   ALSA's name hints (0xFFFF and more: "default"), opened non-blocking,
//   with a period of one transfer and a buffer of four; Read and Write wait
//   in snd_pcm_wait slices of 20 ms, so Interrupt ends them within that.
// - Fallback mode: "default" for capture; "default", "sysdefault" and
//   "plughw:0,0" in this order for playback, with the buffer the caller
//   asks (a period of a quarter of it). Never blocks.
// An overrun or underrun is recovered (snd_pcm_recover) and the transfer
// goes on. ALSA's own error printing is switched off.
//
// Threads: opens on any thread; a stream on one thread at a time, except
// Interrupt (an atomic flag).
#pragma once
#include <cstdint>
#include <string>

#include "IQVAudioBackend.h"

class CQVAudioAlsa final : public IQVAudioBackend {
public:
    CQVAudioAlsa();

    // The name of the index-th PCM of the direction in the name hints, or
    // "" when there are fewer.
    static std::string HintName(QVAudioDir dir, uint32_t index);

    IQVAudioPcm* OpenPrimary(QVAudioDir dir, uint32_t index, const QVAudioFormat& format,
                             uint32_t bufferBytes, QVAudioError* error) override;
    uint32_t FallbackCount(QVAudioDir dir) override;
    IQVAudioPcm* OpenFallback(QVAudioDir dir, uint32_t attempt, const QVAudioFormat& format,
                              uint32_t bufferFrames, QVAudioError* error) override;
    bool IsMissingEndpoint(const QVAudioError& error) override;
    void ListPlayback(const std::function<void(uint32_t, uint32_t, const char*)>& f) override;

private:
    class Stream;
    IQVAudioPcm* Open(const char* name, QVAudioDir dir, const QVAudioFormat& format,
                      uint32_t periodFrames, uint32_t bufferFrames, QVAudioError* error);
};
