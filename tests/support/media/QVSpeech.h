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
// the given voice and speed; the temporary WAV file goes into `dir`.
std::vector<int16_t> qvSpeech11k(const std::string& dir, uint32_t seconds, const char* voice = "en",
                                 uint32_t wordsPerMinute = 160);

// 10*log10(energy of `mic` / energy of `out`) over the 110-sample blocks
// from sample `from` on whose `far` energy (the echo alone) is above
// `floorRms`; the three streams are sample-aligned. 0 without such blocks.
double qvErleDb(const std::vector<int16_t>& mic, const std::vector<int16_t>& out,
                const std::vector<int16_t>& far, size_t from, double floorRms = 100.0);

// 10*log10(energy of `out` / energy of `in`) over the 110-sample blocks
// from `from` on whose `in` energy is above floorRms (negative: a loss).
double qvGainDb(const std::vector<int16_t>& in, const std::vector<int16_t>& out, size_t from,
                double floorRms = 100.0);
