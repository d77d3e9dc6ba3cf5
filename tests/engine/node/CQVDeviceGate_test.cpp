// The device gate of a page's engine: a capture device (the microphone of
// an audio call, a Live source or a recording; a camera, opened at once or
// later; the screen) opens only as far as the page host's permission
// allows; speakers always open. A refusal asks the host's question once and
// opens nothing; the module answers a request that met it with 13. A module
// without a page host gives its node the process's system object.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "CQVDeviceGate.h"
#include "CQVSysCommon.h"
#include "QVModuleFixture.h"
#include "qvOsTime.h"
#include "qvSys.h"

namespace {

using V = CQVDevicePermit::Verdict;

// The process's system object: counts the devices it opened.
class CountingSys : public CQVSysCommon {
public:
    uint32_t AudioInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysAudioIn*, uintptr_t,
                            uint32_t*, uint32_t) override
    {
        ++opened;
        return 0x10001;
    }
    uint32_t AudioOutputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysAudioOut*, uintptr_t,
                             uint32_t*, uint32_t) override
    {
        ++opened;
        return 0x10001;
    }
    uint32_t VideoInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysVideoIn*, uintptr_t,
                            uint32_t*, uint32_t, uint32_t) override
    {
        ++opened;
        return 0x10001;
    }
    std::atomic<int> opened{0};
};

struct Asker : IQVDeviceAsker {
    void AskDevices(const char* host) override { asked.push_back(host); }
    std::vector<std::string> asked;
};

// One device-opening call through a gate: its result (non-zero: opened).
struct Opening {
    const char* what;
    uint32_t kinds; // what it needs, 0 for none
    std::function<uint32_t(IQVSys&)> open;
};

uint32_t Mic(IQVSys& s)
{
    uint32_t words[2] = {0, 0};
    return s.AudioInputOpen(16, 11025, 1, 882, nullptr, 0, words, 0);
}

const std::vector<Opening>& Openings()
{
    static const std::vector<Opening> table = {
        {"microphone: audio, Live source, recording", QV_SYS_DEVICE_Microphone, Mic},
        {"camera: video, Live source, recording", QV_SYS_DEVICE_Camera,
         [](IQVSys& s) {
             uint32_t camera[10] = {};
             return s.VideoInputOpen(3, 320, 240, 40, nullptr, 0, camera, 0, 0);
         }},
        {"camera opened later (the video module asks first)", QV_SYS_DEVICE_Camera,
         [](IQVSys& s) { return uint32_t(s.DeviceAllowed(QV_SYS_DEVICE_Camera)); }},
        {"screen share", QV_SYS_DEVICE_Screen,
         [](IQVSys& s) { return uint32_t(s.DeviceAllowed(QV_SYS_DEVICE_Screen)); }},
        {"speakers: playing what peers send", 0,
         [](IQVSys& s) {
             uint32_t words[2] = {0, 0};
             return s.AudioOutputOpen(16, 11025, 1, 882, nullptr, 0, words, 0);
         }},
    };
    return table;
}

TEST(DeviceGate, EachOpeningWithoutPermissionDeniedAndAllowed)
{
    CountingSys sys;
    for (const Opening& o : Openings()) {
        SCOPED_TRACE(o.what);
        CQVDevicePermit table("");
        Asker asker;
        CQVDeviceGate gate(sys, table, asker, "example.com");
        const int before = sys.opened.load();
        const uint32_t refusals = CQVDeviceGate::ThreadRefusals();
        if (o.kinds == 0) {
            EXPECT_NE(o.open(gate), 0u);
            EXPECT_TRUE(asker.asked.empty());
            continue;
        }
        // Without permission: refused, nothing opened, asked once.
        EXPECT_EQ(o.open(gate), 0u);
        EXPECT_EQ(o.open(gate), 0u);
        EXPECT_EQ(sys.opened.load(), before);
        EXPECT_EQ(asker.asked, std::vector<std::string>{"example.com"});
        EXPECT_EQ(CQVDeviceGate::ThreadRefusals() - refusals, 2u);
        EXPECT_EQ(table.Question("example.com"), o.kinds);
        // Denied: refused and never asked again.
        table.Answer("example.com", true, false, 0);
        EXPECT_EQ(o.open(gate), 0u);
        EXPECT_EQ(asker.asked.size(), 1u);
        EXPECT_EQ(sys.opened.load(), before);
        // Allowed (after the user cleared the denial): opened.
        table.Clear();
        EXPECT_EQ(o.open(gate), 0u);
        EXPECT_EQ(asker.asked.size(), 2u);
        table.Answer("example.com", true, true, 0);
        EXPECT_NE(o.open(gate), 0u);
        // Another host is asked again.
        CQVDeviceGate other(sys, table, asker, "other.org");
        EXPECT_EQ(o.open(other), 0u);
        EXPECT_EQ(asker.asked.back(), "other.org");
    }
}

class DeviceGateModule : public QVModuleTest {
protected:
    // The module's asker, recorded.
    class AskingModule : public QVTestModule {
    public:
        void AskDevices(const char* host) override { asked.push_back(host); }
        std::vector<std::string> asked;
    };

    void SetUp() override
    {
        previous = CQVDevicePermit::UseForTests(&table);
        QVModuleTest::SetUp();
    }
    void TearDown() override
    {
        QVModuleTest::TearDown();
        CQVDevicePermit::UseForTests(previous);
    }

    CountingSys sys; // published: the module's qvSysGet
    CQVDevicePermit table{""};
    CQVDevicePermit* previous = nullptr;
};

TEST_F(DeviceGateModule, ARequestThatMeetsARefusedDeviceAnswers13)
{
    ASSERT_EQ(qvSysGet(), &sys);
    AskingModule page;
    page.node = &node;
    ASSERT_EQ(page.SetPageHost("example.com"), 1);
    page.SetLocal(kClientLocal);
    page.SetServer(kClientServer);
    ASSERT_EQ(page.Initialize(0, "client=test;"), 1);
    IQVSys* gate = node.sys();
    ASSERT_NE(gate, nullptr);
    EXPECT_NE(gate, &sys);
    ASSERT_EQ(page.ObjectAdd("a", "QV_CLASS_Audio", "", 0), 1);
    // A class's request that opens the microphone, failing as a class does.
    node.onRequest = [&](uint32_t, uint32_t, const char*, uint32_t) { return Mic(*gate) ? 0 : 6; };
    EXPECT_EQ(page.ObjectRequest("a", 32, "(Code){1}", ""), 13);
    EXPECT_EQ(page.ObjectRequest("a", 32, "(Code){1}", ""), 13);
    EXPECT_EQ(sys.opened.load(), 0);
    EXPECT_EQ(page.asked, std::vector<std::string>{"example.com"});
    // A failure of its own is the class's answer.
    node.onRequest = [](uint32_t, uint32_t, const char*, uint32_t) { return 6; };
    EXPECT_EQ(page.ObjectRequest("a", 32, "", ""), 6);
    table.Answer("example.com", true, true, 0);
    node.onRequest = [&](uint32_t, uint32_t, const char*, uint32_t) { return Mic(*gate) ? 0 : 6; };
    EXPECT_EQ(page.ObjectRequest("a", 32, "(Code){1}", ""), 0);
    EXPECT_EQ(sys.opened.load(), 1);
    page.Clean();
}

TEST_F(DeviceGateModule, WithoutAPageHostTheNodeHasTheProcesssObject)
{
    StartClient();
    EXPECT_EQ(node.sys(), &sys);
    EXPECT_NE(Mic(*node.sys()), 0u);
}

// The base module has nobody to ask: the question ends unanswered and the
// host stays quiet.
TEST_F(DeviceGateModule, TheBaseModuleEndsTheQuestion)
{
    module.SetPageHost("quiet.org");
    StartClient();
    EXPECT_EQ(Mic(*node.sys()), 0u);
    EXPECT_EQ(table.Question("quiet.org"), 0u);
    EXPECT_EQ(table.Check("quiet.org", QV_SYS_DEVICE_Microphone, qvOsTickMs()), V::Wait);
}

} // namespace
