// Finds the echo's delay from the two streams themselves: the render as it
// was played (not shifted) and the capture, both at 8000 Hz in blocks of
// 8 ms. Each block becomes a pattern of kBands bits, one a frequency band
// (128-point spectrum of the block and the one before, Hann window): set
// where the band stands higher above its own running mean than the
// block's median band does, so the pattern does not depend on the block's
// loudness. The capture's
// pattern is compared with the render's of each of the kHistoryBlocks
// blocks before it; the number of bits that differ, averaged over the
// blocks in which both ends are heard, is lowest at the echo's delay.
//
// Why not the canceller's own delay metrics: they come every 10 s, and the
// processing library's estimator behind them follows a change of the delay
// only after many seconds; this one follows within a second or two of
// far-end speech. Near-end speech raises every lag's count alike and
// leaves the lowest where it was.
//
// DelayMs gives a delay once one lag has stood out (kMinValley bits below
// the mean of all lags) for kStableBlocks blocks in a row. Where
// reflections make several valleys, the earliest one nearly as deep as the
// deepest is taken: the canceller's shift must not pass the echo's start.
//
// Cost: two 128-point transforms and kHistoryBlocks bit comparisons per
// 8 ms block. Threads: none of its own; the owner serialises the calls.
#pragma once
#include <cstdint>

class CQVAudioDelayFinder {
public:
    static constexpr uint32_t kBlock = 64; // 8 ms at 8000 Hz
    static constexpr uint32_t kBlockMs = 8;
    static constexpr uint32_t kHistoryBlocks = 128; // 1.02 s
    static constexpr uint32_t kBands = 32;
    // Averaging of the counts: weight of a new block, as a shift (1/32).
    static constexpr uint32_t kAverageShift = 5;
    static constexpr double kMinValley = 3.0;
    static constexpr uint32_t kStableBlocks = 25;
    // Of several valleys, the earliest at least this share as deep as the
    // deepest is taken.
    static constexpr double kEarliestShare = 0.75;
    // A block is heard above this mean square (RMS 60 at 16 bits).
    static constexpr double kHeardEnergy = 60.0 * 60.0;

    CQVAudioDelayFinder() = default;

    // Forgets what was learnt.
    void Reset();
    // One block of each stream, kBlock samples at 8000 Hz.
    void Add(const int16_t* render, const int16_t* capture);
    // The delay of the capture behind the render in ms, or -1 (none yet).
    int DelayMs() const { return m_delay < 0 ? -1 : m_delay * int(kBlockMs); }

private:
    struct Stream {
        float prev[kBlock] = {};
        float mean[kBands] = {};
        bool started = false;
        // The block's pattern from its band powers; false when the block
        // (its energy) is not heard.
        bool Pattern(const float* power, double energy, uint32_t* bits);
    };

    void Spectra(const int16_t* render, const int16_t* capture, float* renPower, float* capPower,
                 double* renEnergy, double* capEnergy);

    Stream m_render;
    Stream m_capture;
    uint32_t m_history[kHistoryBlocks] = {};
    bool m_heard[kHistoryBlocks] = {};
    uint32_t m_at = 0; // the newest render block's index in the history
    float m_count[kHistoryBlocks] = {};
    bool m_counted[kHistoryBlocks] = {};
    int m_best = -1;
    uint32_t m_bestFor = 0;
    int m_delay = -1;
};
