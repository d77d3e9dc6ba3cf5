#include "CQVAudioDelayFinder.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

constexpr uint32_t kPoints = 2 * CQVAudioDelayFinder::kBlock;
// Band b covers the bins 2b + 1 and 2b + 2 (62.5 Hz each): 62 Hz to 4 kHz.
constexpr uint32_t kBinsPerBand = 2;
// The bands' running means: weight of a new block, 1/64.
constexpr float kMeanWeight = 1.0f / 64;

// The Hann window and the transform's twiddle factors, made once.
struct Tables {
    float window[kPoints];
    float cosine[kPoints / 2];
    float sine[kPoints / 2];
    Tables()
    {
        for (uint32_t n = 0; n < kPoints; ++n)
            window[n] = float(0.5 - 0.5 * std::cos(2 * M_PI * n / kPoints));
        for (uint32_t k = 0; k < kPoints / 2; ++k) {
            cosine[k] = float(std::cos(2 * M_PI * k / kPoints));
            sine[k] = float(-std::sin(2 * M_PI * k / kPoints));
        }
    }
};

const Tables& TheTables()
{
    static const Tables tables;
    return tables;
}

// In-place radix-2 transform of kPoints complex values (re, im).
void Transform(float* re, float* im, const Tables& t)
{
    for (uint32_t i = 1, j = 0; i < kPoints; ++i) {
        uint32_t bit = kPoints >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (uint32_t len = 2; len <= kPoints; len <<= 1) {
        uint32_t step = kPoints / len;
        for (uint32_t i = 0; i < kPoints; i += len)
            for (uint32_t k = 0; k < len / 2; ++k) {
                uint32_t a = i + k;
                uint32_t b = a + len / 2;
                float c = t.cosine[k * step];
                float s = t.sine[k * step];
                float vr = re[b] * c - im[b] * s;
                float vi = re[b] * s + im[b] * c;
                re[b] = re[a] - vr;
                im[b] = im[a] - vi;
                re[a] += vr;
                im[a] += vi;
            }
    }
}

} // namespace

void CQVAudioDelayFinder::Reset()
{
    *this = CQVAudioDelayFinder();
}

bool CQVAudioDelayFinder::Stream::Pattern(const float* power, double energy, uint32_t* bits)
{
    *bits = 0;
    if (energy < kHeardEnergy * kBlock)
        return false;
    // Each band's level against its own running mean (in dB), and the bit
    // set where that is above the median of the block's bands: the pattern
    // keeps the spectral shape and ignores the block's loudness, so a
    // louder or quieter stretch (near-end speech that raised the means,
    // an echo that fades) still gives patterns of the same kind.
    float level[kBands];
    float sorted[kBands];
    for (uint32_t b = 0; b < kBands; ++b) {
        float db = 10.0f * std::log10(power[b] + 1.0f);
        if (!started)
            mean[b] = db;
        level[b] = sorted[b] = db - mean[b];
        mean[b] += kMeanWeight * (db - mean[b]);
    }
    std::nth_element(sorted, sorted + kBands / 2, sorted + kBands);
    for (uint32_t b = 0; b < kBands; ++b)
        if (level[b] > sorted[kBands / 2])
            *bits |= 1u << b;
    started = true;
    return true;
}

void CQVAudioDelayFinder::Spectra(const int16_t* render, const int16_t* capture, float* renPower,
                                  float* capPower, double* renEnergy, double* capEnergy)
{
    // Both streams through one complex transform: the render as the real
    // part, the capture as the imaginary part.
    const Tables& t = TheTables();
    float re[kPoints];
    float im[kPoints];
    *renEnergy = *capEnergy = 0;
    for (uint32_t n = 0; n < kBlock; ++n) {
        re[n] = m_render.prev[n] * t.window[n];
        im[n] = m_capture.prev[n] * t.window[n];
        re[kBlock + n] = float(render[n]) * t.window[kBlock + n];
        im[kBlock + n] = float(capture[n]) * t.window[kBlock + n];
        *renEnergy += double(render[n]) * render[n];
        *capEnergy += double(capture[n]) * capture[n];
        m_render.prev[n] = render[n];
        m_capture.prev[n] = capture[n];
    }
    Transform(re, im, t);
    for (uint32_t b = 0; b < kBands; ++b) {
        renPower[b] = capPower[b] = 0;
        for (uint32_t j = 0; j < kBinsPerBand; ++j) {
            uint32_t k = b * kBinsPerBand + 1 + j;
            uint32_t m = (kPoints - k) % kPoints;
            // Z[k] = R[k] + i C[k], with R and C of real inputs.
            float rr = (re[k] + re[m]) / 2;
            float ri = (im[k] - im[m]) / 2;
            float cr = (im[k] + im[m]) / 2;
            float ci = (re[m] - re[k]) / 2;
            renPower[b] += rr * rr + ri * ri;
            capPower[b] += cr * cr + ci * ci;
        }
    }
}

void CQVAudioDelayFinder::Add(const int16_t* render, const int16_t* capture)
{
    float renPower[kBands];
    float capPower[kBands];
    double renEnergy = 0;
    double capEnergy = 0;
    Spectra(render, capture, renPower, capPower, &renEnergy, &capEnergy);
    m_at = (m_at + 1) % kHistoryBlocks;
    m_heard[m_at] = m_render.Pattern(renPower, renEnergy, &m_history[m_at]);
    uint32_t near = 0;
    if (!m_capture.Pattern(capPower, capEnergy, &near))
        return;
    // Lag k compares with the render block k blocks before this one.
    double sum = 0;
    uint32_t counted = 0;
    int best = -1;
    const float weight = 1.0f / float(1u << kAverageShift);
    for (uint32_t k = 0, at = m_at; k < kHistoryBlocks;
         ++k, at = at ? at - 1 : kHistoryBlocks - 1) {
        if (m_heard[at]) {
            float differ = float(std::popcount(near ^ m_history[at]));
            m_count[k] = m_counted[k] ? m_count[k] + (differ - m_count[k]) * weight : differ;
            m_counted[k] = true;
        }
        if (!m_counted[k])
            continue;
        sum += m_count[k];
        ++counted;
        if (best < 0 || m_count[k] < m_count[best])
            best = int(k);
    }
    double mean = counted ? sum / counted : 0;
    if (best < 0 || mean - m_count[best] < kMinValley) {
        m_bestFor = 0;
        return;
    }
    // Reflections make several valleys: the earliest one nearly as deep
    // as the deepest is the echo's start, which the canceller must not
    // miss (its filter covers what comes after).
    double deep = kEarliestShare * (mean - m_count[best]);
    for (int k = 0; k < best; ++k)
        if (m_counted[k] && mean - m_count[k] >= deep) {
            best = k;
            break;
        }
    m_bestFor = std::abs(best - m_best) <= 1 ? m_bestFor + 1 : 1;
    m_best = best;
    if (m_bestFor >= kStableBlocks)
        m_delay = best;
}
