#include "qvDebug.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvOsDebug.h"
#include "qvOsTime.h"

namespace {

// Captures every debug line for the life of a test and restores the switch.
class DebugCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvOsDebugSetSink([this](const char* line) { lines.emplace_back(line); });
        qvDebugSet(1);
    }
    void TearDown() override
    {
        qvOsDebugSetSink(nullptr);
        qvDebugSet(1);
    }
    std::vector<std::string> lines;
};

} // namespace

// Milliseconds since midnight of a line's stamp "YYYY-MM-DD,hh:mm:ss.mmm".
int64_t StampMs(const std::string& line)
{
    return ((std::stoll(line.substr(11, 2)) * 60 + std::stoll(line.substr(14, 2))) * 60 +
            std::stoll(line.substr(17, 2))) *
        1000 +
        std::stoll(line.substr(20, 3));
}

TEST_F(DebugCapture, LineCarriesTimeMillisecondsAndLineEnd)
{
    qvDebugOut("value=%d", 42);
    ASSERT_EQ(lines.size(), 1u);
    // "YYYY-MM-DD,hh:mm:ss.mmm: value=42\r\n"
    const std::string& line = lines[0];
    const std::string form = "dddd-dd-dd,dd:dd:dd.ddd: value=42\r\n";
    ASSERT_EQ(line.size(), form.size()) << line;
    for (size_t n = 0; n < form.size(); ++n) {
        if (form[n] == 'd')
            EXPECT_TRUE(line[n] >= '0' && line[n] <= '9') << line;
        else
            EXPECT_EQ(line[n], form[n]) << line;
    }
}

// The seconds and the milliseconds of a stamp come from one reading of the
// clock: over more than a second of lines (so a second's change falls
// inside) no line is stamped before the one written ahead of it. With the
// tick counter's milliseconds beside the wall clock's seconds, the stamps
// jumped back by the phase between the two at every second's change.
TEST_F(DebugCapture, StampsNeverRunBackwards)
{
    const uint32_t start = qvOsTickMs();
    while (qvOsTickMs() - start < 1100) {
        qvDebugOut("x");
        qvOsSleepMs(1);
    }
    ASSERT_GT(lines.size(), 100u);
    for (size_t k = 1; k < lines.size(); ++k) {
        const int64_t a = StampMs(lines[k - 1]), b = StampMs(lines[k]);
        // Midnight between two lines is the one change that goes back.
        if (b < a && a - b > 86000000)
            continue;
        ASSERT_GE(b, a) << lines[k - 1] << lines[k];
    }
}

TEST_F(DebugCapture, LongAndEmptyLinesAreDroppedWhole)
{
    // The stamp "YYYY-MM-DD,hh:mm:ss.mmm: " takes 25 bytes; with "\r\n" and
    // the NUL a 1024-byte line holds 996 bytes of text.
    const struct {
        size_t textLen;
        bool kept;
    } cases[] = {{996, true}, {997, false}, {4000, false}, {0, false}, {1, true}};
    for (const auto& c : cases) {
        lines.clear();
        std::string text(c.textLen, 'x');
        qvDebugOut("%s", text.c_str());
        ASSERT_EQ(lines.size(), c.kept ? 1u : 0u) << c.textLen;
        if (c.kept) {
            EXPECT_EQ(lines[0].size(), 25 + c.textLen + 2);
            EXPECT_EQ(lines[0].substr(25, c.textLen), text);
        }
    }
}

TEST_F(DebugCapture, SwitchedOffFormatsNothing)
{
    // %n stores how far formatting got: it stays untouched when nothing is
    // formatted at all.
    int reached = -1;
    qvDebugSet(0);
    qvDebugOut("abc%n", &reached);
    EXPECT_EQ(reached, -1);
    EXPECT_TRUE(lines.empty());

    qvDebugSet(1);
    qvDebugOut("abc%n", &reached);
    EXPECT_EQ(reached, 3);
    EXPECT_EQ(lines.size(), 1u);
}
