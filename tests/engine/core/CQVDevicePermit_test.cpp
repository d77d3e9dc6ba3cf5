// The device permission table on a hand-driven clock: the first refusal
// opens a host's one question, later ones join it or wait; a stored answer
// holds (in the settings file too) until cleared; an unanswered question
// leaves the host quiet for ten seconds; hosts are asked apart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "CQVDevicePermit.h"
#include "QVTestFiles.h"

namespace {

using V = CQVDevicePermit::Verdict;
constexpr uint32_t kMic = QV_SYS_DEVICE_Microphone;
constexpr uint32_t kCam = QV_SYS_DEVICE_Camera;
constexpr uint32_t kScreen = QV_SYS_DEVICE_Screen;

std::string Read(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DevicePermit, OneQuestionPerHostAndStoredAnswers)
{
    const std::string path = qvTestTempDir("permit.") + "/qvSetting.cfg";
    {
        CQVDevicePermit t(path);
        EXPECT_EQ(t.Check("example.com", kCam, 0), V::Ask);
        // The question is open: refused without a new one, and the
        // microphone joins it.
        EXPECT_EQ(t.Check("example.com", kMic, 5), V::Wait);
        EXPECT_EQ(t.Question("example.com"), kCam | kMic);
        // Another host is asked apart; playing needs no kinds.
        EXPECT_EQ(t.Check("other.org", kScreen, 5), V::Ask);
        EXPECT_EQ(t.Check("example.com", 0, 5), V::Allowed);

        t.Answer("example.com", true, true, 100);
        EXPECT_EQ(t.Question("example.com"), 0u);
        EXPECT_EQ(t.Check("example.com", kCam | kMic, 101), V::Allowed);
        // A kind never asked for is still asked.
        EXPECT_EQ(t.Check("example.com", kScreen, 102), V::Ask);
        t.Answer("example.com", true, false, 103);
        EXPECT_EQ(t.Check("example.com", kScreen, 200000), V::Denied);
        EXPECT_EQ(t.Check("example.com", kCam | kScreen, 200000), V::Denied);
        t.Answer("other.org", true, false, 104);
    }
    // The file keeps the answers; a new table (a new process) reads them.
    EXPECT_NE(Read(path).find("DEVICE"), std::string::npos);
    CQVDevicePermit again(path);
    EXPECT_EQ(again.Allowed("example.com"), kCam | kMic);
    EXPECT_EQ(again.Denied("example.com"), kScreen);
    EXPECT_EQ(again.Denied("other.org"), kScreen);
    EXPECT_EQ(again.Check("other.org", kScreen, 0), V::Denied);
    // Clearing forgets every answer, in the file too: asked again.
    again.Clear();
    EXPECT_EQ(again.HostCount(), 0u);
    EXPECT_EQ(again.Check("other.org", kScreen, 0), V::Ask);
    CQVDevicePermit cleared(path);
    EXPECT_EQ(cleared.HostCount(), 0u);
}

TEST(DevicePermit, AnUnansweredQuestionLeavesTheHostQuietTenSeconds)
{
    CQVDevicePermit t("");
    const uint32_t start = 0xFFFFF000u; // the tick wraps inside the quiet time
    EXPECT_EQ(t.Check("h", kMic, start), V::Ask);
    t.Answer("h", false, true, start + 10);
    EXPECT_EQ(t.Allowed("h"), 0u);
    EXPECT_EQ(t.Check("h", kMic, start + 10 + CQVDevicePermit::kQuietMs - 1), V::Wait);
    EXPECT_EQ(t.Question("h"), 0u);
    EXPECT_EQ(t.Check("h", kMic, start + 10 + CQVDevicePermit::kQuietMs), V::Ask);
    // An answer for a host with no open question changes nothing.
    t.Answer("h", true, true, 0);
    t.Answer("h", true, true, 0);
    t.Answer("nobody", true, true, 0);
    EXPECT_EQ(t.Allowed("nobody"), 0u);
    EXPECT_EQ(t.Check("h", kMic, 0), V::Allowed);
}

TEST(DevicePermit, HostNamesOfEveryFormRoundTripAndAHandEditedFileDenies)
{
    const std::string dir = qvTestTempDir("permit.");
    const std::string path = dir + "/qvSetting.cfg";
    {
        CQVDevicePermit t(path);
        for (const char* host : {"[::1]", "", "a&b{c}(d)"}) {
            ASSERT_EQ(t.Check(host, kCam, 0), V::Ask) << host;
            t.Answer(host, true, true, 0);
        }
    }
    CQVDevicePermit back(path);
    for (const char* host : {"[::1]", "", "a&b{c}(d)"})
        EXPECT_EQ(back.Allowed(host), kCam) << host;
    // Both lists naming a kind: denied.
    const std::string edited = dir + "/edited.cfg";
    std::ofstream(edited) << "(DEVICE){(Allow){x.org=7;}(Deny){x.org=2;}}";
    CQVDevicePermit hand(edited);
    EXPECT_EQ(hand.Allowed("x.org"), kMic | kScreen);
    EXPECT_EQ(hand.Check("x.org", kCam, 0), V::Denied);
}

TEST(DevicePermit, KindWords)
{
    EXPECT_EQ(qvDeviceKindWords(kCam | kMic), "camera and microphone");
    EXPECT_EQ(qvDeviceKindWords(kScreen), "screen");
    EXPECT_EQ(qvDeviceKindWords(kMic | kCam | kScreen), "camera, microphone and screen");
}

} // namespace
