// Speech material for the audio tests and benchmarks, made at run time:
// espeak-ng speaks a fixed English text into a WAV file (22050 Hz), which
// is low-pass filtered and decimated to the engine's 11025 Hz. A missing
// espeak-ng gives an empty vector (the callers fail on it).
//
// Also the measures of the echo-cancel runs: ERLE over the 10 ms blocks in
// which the far end is heard, and the level change of near-end speech.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// At least `seconds` of speech at 11025 Hz (the text looped), spoken with
// the given voice and speed; the temporary WAV file goes into `dir`. The
// text is a fixed English one unless `text` is given.
std::vector<int16_t> qvSpeech11k(const std::string& dir, uint32_t seconds, const char* voice = "en",
                                 uint32_t wordsPerMinute = 160, const char* text = nullptr);

// A few sentences in the language of an espeak-ng voice ("en", "de", "es",
// "fr", "cmn", "it", "pt", "nl", "pl", "sv"; UTF-8), for material in other
// languages; English for any other name.
const char* qvSpeechText(const std::string& language);

// `seconds` of a music-like signal at 11025 Hz, the same every call: a
// melody of harmonic notes with attack and decay over held chords and a
// bass line, with short noise beats, in phrases of 1.5 s and rests of
// 0.5 s; below 3600 Hz.
std::vector<int16_t> qvMusic11k(uint32_t seconds);

// 10*log10(energy of `mic` / energy of `out`) over the 110-sample blocks
// from sample `from` on whose `far` energy (the echo alone) is above
// `floorRms`; the three streams are sample-aligned. 0 without such blocks.
double qvErleDb(const std::vector<int16_t>& mic, const std::vector<int16_t>& out,
                const std::vector<int16_t>& far, size_t from, double floorRms = 100.0);

// 10*log10(energy of `out` / energy of `in`) over the 110-sample blocks
// from `from` on whose `in` energy is above floorRms (negative: a loss).
double qvGainDb(const std::vector<int16_t>& in, const std::vector<int16_t>& out, size_t from,
                double floorRms = 100.0);

// 10*log10(energy of `out` / energy of `near`) over the 110-sample blocks
// in [from, to) where both `near` and `echo` are above floorRms: what the
// near end keeps while both ends talk (negative: a loss; residual echo in
// `out` counts as kept).
double qvDoubleTalkGainDb(const std::vector<int16_t>& near, const std::vector<int16_t>& echo,
                          const std::vector<int16_t>& out, size_t from, size_t to,
                          double floorRms = 100.0);
