// The mouth-to-ear finder of the call figures on made material: a second
// of noise shaped like a voice band, heard after a known delay, with and
// without a slip of the play-out (frames a queue dropped to catch up).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qvCallCheck.h"

namespace {

constexpr uint32_t kRate = 11025;

// Low-passed noise (so that the decimated search sees it), 20 s.
std::vector<int16_t> Material()
{
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0, 4000);
    std::vector<int16_t> out(20 * kRate);
    double y = 0;
    for (int16_t& v : out) {
        y = 0.7 * y + 0.3 * noise(gen);
        v = int16_t(std::max(-30000.0, std::min(30000.0, y * 2)));
    }
    return out;
}

// The first 18 s of the material after `delayS` of silence; from
// `slipAtS` on (speaker time) the play-out runs `slipS` ahead.
std::vector<int16_t> Speaker(const std::vector<int16_t>& mic, double delayS, double slipAtS,
                             double slipS)
{
    const size_t delay = size_t(delayS * kRate), slipAt = size_t(slipAtS * kRate);
    std::vector<int16_t> out(delay + 18 * kRate, 0);
    for (size_t i = delay; i < out.size(); ++i)
        out[i] = mic[(i - delay + (i >= slipAt ? size_t(slipS * kRate) : 0)) % mic.size()];
    return out;
}

TEST(CallCheck, FindsTheDelayOfTheSecondsHeardAfterASlip)
{
    const std::vector<int16_t> mic = Material();
    struct Case {
        double slipAt, slip, delay;
    } const cases[] = {
        {100, 0, 1.5},     // no slip
        {15.5, 0.2, 1.3},  // 200 ms dropped half a second into the measured stretch
        {17.2, 0.12, 1.5}, // 120 ms dropped in its last second
    };
    for (const Case& c : cases) {
        const QVCallDelay d =
            qvCallFindDelay(mic, 1000000, Speaker(mic, 1.5, c.slipAt, c.slip), 1000000, kRate);
        EXPECT_GT(d.r, 0.95) << "slip at " << c.slipAt;
        EXPECT_NEAR(d.delay, c.delay, 0.001) << "slip at " << c.slipAt;
    }
    // Two rooms started apart: the speaker's start counts.
    const QVCallDelay later = qvCallFindDelay(mic, 0, Speaker(mic, 1.5, 100, 0), 250000, kRate);
    EXPECT_NEAR(later.delay, 1.75, 0.001);
    const QVCallDelay silent =
        qvCallFindDelay(mic, 0, std::vector<int16_t>(10 * kRate, 0), 0, kRate);
    EXPECT_EQ(silent.r, 0);
}

} // namespace
