// The 11:8 resamplers of webrtc-audio-processing's signal-processing
// library. The library exports them but installs no header, so the few
// functions are declared here. Each call moves one block: 220 samples in
// to 160 out (Resample22khzTo16khz) or 160 in to 220 out
// (Resample16khzTo22khz); the names give the rates they were made for, and
// the same 11:8 ratio serves 11025 <-> 8000 Hz. tmpmem needs at least 256
// words.
#pragma once
#include <cstdint>

// The library's state records: 24 words (22 -> 16) and 16 words (16 -> 22).
struct QVSplState22To16 {
    int32_t words[24];
};
struct QVSplState16To22 {
    int32_t words[16];
};

extern "C" {
void WebRtcSpl_Resample22khzTo16khz(const int16_t* in, int16_t* out, QVSplState22To16* state,
                                    int32_t* tmpmem);
void WebRtcSpl_ResetResample22khzTo16khz(QVSplState22To16* state);
void WebRtcSpl_Resample16khzTo22khz(const int16_t* in, int16_t* out, QVSplState16To22* state,
                                    int32_t* tmpmem);
void WebRtcSpl_ResetResample16khzTo22khz(QVSplState16To22* state);
}

static_assert(sizeof(QVSplState22To16) == 96 && sizeof(QVSplState16To22) == 64,
              "the library's state sizes");
