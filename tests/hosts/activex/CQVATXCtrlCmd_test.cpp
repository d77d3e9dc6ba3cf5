// The Control option text and the host commands: ApplyControl's order and
// its stop at a failing timer (the keys before it stay applied), the
// resolver keys, the log levels, the sandbox confined to the default root;
// utilCmd's precedence (the engine's commands, then the host's, then
// "0"), Wnd on the page's top-level window, CapScreen's parameters.
#include <gtest/gtest.h>

#include <dirent.h>

#include "CQVLog.h"
#include "CQVSandbox.h"
#include "QVATXRig.h"
#include "QVDebugCapture.h"
#include "QVTestFiles.h"
#include "qvDebug.h"
#include "qvResolve.h"

namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXEnv);

std::string Root()
{
    char root[1024] = "";
    qvSandboxGetRoot(root, sizeof root);
    return root;
}

// Names of the files in the sandbox's "ATXLog" folder that start with prefix.
size_t LogFiles(const std::string& prefix)
{
    size_t n = 0;
    if (DIR* d = opendir((Root() + "/ATXLog").c_str())) {
        while (dirent* e = readdir(d))
            n += std::string(e->d_name).rfind(prefix, 0) == 0;
        closedir(d);
    }
    return n;
}

class ATXCmd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.Make()); }
    void TearDown() override
    {
        rig.Drop();
        CQVATXWindow::s_setTimer = &qvOsGuiSetTimer;
        qvSandboxSetRoot("");
        qvDebugSet(1);
    }
    int Start(const std::string& control) { return rig.StartWith(control); }
    std::string Util(const char* command, const char* param)
    {
        QVATXResult r;
        rig.Call(29, {qvTestText(command), qvTestText(param)}, r);
        EXPECT_EQ(r.hr, S_OK);
        return r.Text();
    }

    QVCallLog calls;
    QVFakeNode node{&calls};
    QVATXFakeNodes nodes{{&node}};
    QVATXRig rig;
};

TEST_F(ATXCmd, ATimerFailureStopsTheOptionsWithTheEarlierKeysApplied)
{
    const std::string inner = Root() + "/inner";
    qvDnsSetFamily(1);
    CQVATXWindow::s_setTimer = [](QVOsWnd, uintptr_t, uint32_t) { return 0; };
    EXPECT_EQ(Start("Type=1;Debug=0;Sandbox=" + inner +
                    ";Timer=100;LogLevel0=1;LogName=zz;DnsUseIPv4=1;DnsUseIPv6=1"),
              0);
    EXPECT_EQ(rig.ctrl->Type(), 1u);
    EXPECT_EQ(Root(), inner); // Sandbox applied
    QVDebugCapture debug;
    qvDebugOut("debug switched off");
    EXPECT_FALSE(debug.Has("debug switched off")); // Debug applied
    qvLog(0, "a line after the failed start");
    EXPECT_EQ(LogFiles("zz_"), 0u);  // the log not reopened
    EXPECT_EQ(qvDnsGetFamily(), 1u); // nor the resolver set
    EXPECT_EQ(rig.ctrl->Module(), nullptr);
    EXPECT_FALSE(rig.ctrl->Subclassed());
    EXPECT_EQ(calls.Count("Node."), 0u);
    // With the timer the rest follows.
    CQVATXWindow::s_setTimer = &qvOsGuiSetTimer;
    EXPECT_EQ(Start("Type=0;Timer=100;LogLevel0=1;LogName=zz;DnsUseIPv4=1;DnsUseIPv6=1"), 1);
    qvLog(0, "a line in the reopened log");
    EXPECT_EQ(LogFiles("zz_"), 1u);
    EXPECT_EQ(qvDnsGetFamily(), 2u);
}

TEST_F(ATXCmd, ResolverKeysLogLevelsAndTheSandboxRoot)
{
    const struct {
        const char* keys;
        uint32_t before;
        uint32_t family;
    } dns[] = {
        {"DnsUseIPv4=1;DnsUseIPv6=1", 1, 2},
        {"DnsUseIPv4=1;DnsUseIPv6=0", 2, 0},
        {"DnsUseIPv4=0;DnsUseIPv6=1", 2, 1},
        {"DnsUseIPv4=0;DnsUseIPv6=0", 1, 1},
        {"DnsUseIPv4=1", 1, 0},
        {"DnsUseIPv6=7", 0, 1},
        {"DnsUseIPv4=;DnsUseIPv6=1", 0, 1},
        {"", 2, 2},
    };
    for (const auto& d : dns) {
        qvDnsSetFamily(d.before);
        EXPECT_EQ(Start(std::string("Type=0;") + d.keys), 1) << d.keys;
        EXPECT_EQ(qvDnsGetFamily(), d.family) << d.keys;
    }
    qvDnsSetRandom(0);
    EXPECT_EQ(Start("Type=0;DnsRandom=1"), 1);
    EXPECT_EQ(qvDnsGetRandom(), 1u);
    EXPECT_EQ(Start("Type=0;DnsRandom="), 1);
    EXPECT_EQ(qvDnsGetRandom(), 1u);

    // Without level keys nothing is logged after Start; with one, it is.
    const std::string logs = Root() + "/ATXLog";
    ASSERT_EQ(Start("Type=0;LogName=quiet"), 1);
    qvLog(0, "marker quiet");
    ASSERT_EQ(Start("Type=0;LogName=loud;LogLevel0=1"), 1);
    qvLog(0, "marker loud");
    qvLog(1, "marker level one");
    const std::string text = qvTestReadLogs(logs);
    EXPECT_EQ(text.find("marker quiet"), std::string::npos);
    EXPECT_NE(text.find("marker loud"), std::string::npos);
    EXPECT_EQ(text.find("marker level one"), std::string::npos);
    EXPECT_EQ(LogFiles("loud_"), 1u);

    // The sandbox root: only a folder inside the default one.
    const std::string root = Root();
    EXPECT_EQ(Start("Type=0;Sandbox=/tmp"), 1);
    EXPECT_EQ(Root(), root);
    EXPECT_EQ(Start("Type=0;Sandbox=" + root + "/../elsewhere"), 1);
    EXPECT_EQ(Root(), root);
    EXPECT_EQ(Start("Type=0;Sandbox=" + root + "/pages"), 1);
    EXPECT_EQ(Root(), root + "/pages");
    EXPECT_EQ(Start("Type=0;Sandbox="), 1);
    EXPECT_EQ(Root(), root);
}

TEST_F(ATXCmd, UtilCmdAsksTheEngineFirstThenTheHost)
{
    // Before any Start the host commands that read parameters have no
    // parser.
    EXPECT_EQ(Util("Wnd", "(Action){Hide}"), "0");
    ASSERT_EQ(Start("Type=0"), 1);
    const QVOsWnd page = rig.container.Page();
    const std::string longPath = "(Full){1}(Path){" + std::string(256, 'p') + "}";
    const struct {
        const char* command;
        const char* param;
        const char* result;
    } host[] = {
        {"Version", "", "0"}, // no engine: nobody knows it
        {"CapScreen", "(Path){/tmp/x.png}", "0"},
        {"capscreen", longPath.c_str(), "0"},
        {"CAPSCREEN", "(Full){}(Path){/tmp/x.png}", "0"}, // the headless screen: no capture
        {"Wnd", "(Other){Hide}", "0"},
        // The tool's commands answer "1" once their parameters are read.
        {"TrayIcon", "(Act){Set}", "1"},
        {"popupmenu", "(MenuItem){}", "1"},
        {"DetectIdle", "(Timeout){5000}", "1"},
        {"DETECTNET", "(Flag){0}", "1"},
        {"Setting", "", "1"}, // no display: the dialog is cancelled
        {"NoSuchCommand", "", "0"},
    };
    for (const auto& h : host)
        EXPECT_EQ(Util(h.command, h.param), h.result) << h.command;
    // Wnd: the name in any case, the action exactly.
    EXPECT_EQ(Util("wnd", "(Action){hide}"), "1");
    EXPECT_EQ(qvOsGuiStateFlags(page) & QV_STATE_VISIBLE, QV_STATE_VISIBLE);
    EXPECT_EQ(Util("wnd", "(Action){Hide}"), "1");
    EXPECT_EQ(qvOsGuiStateFlags(page) & QV_STATE_VISIBLE, 0u);
    EXPECT_EQ(Util("Wnd", "(Action){Show}"), "1");
    EXPECT_EQ(qvOsGuiStateFlags(page), QV_STATE_VISIBLE);
    EXPECT_EQ(qvOsGuiForeground(), page);
    EXPECT_EQ(Util("Wnd", "(Action){Flash}"), "1"); // the page has the focus: no flash
    EXPECT_EQ(qvOsGuiStateFlags(page) & QV_STATE_FLASHED, 0u);
    QVOsWndCreate other;
    other.style = QV_WS_VISIBLE;
    other.width = other.height = 10;
    const QVOsWnd front = qvOsGuiCreate(other);
    ASSERT_NE(front, 0u);
    EXPECT_EQ(Util("Wnd", "(Action){Flash}"), "1");
    EXPECT_NE(qvOsGuiStateFlags(page) & QV_STATE_FLASHED, 0u);
    EXPECT_EQ(Util("Wnd", "(Action){Maximize}"), "1");
    EXPECT_NE(qvOsGuiStateFlags(page) & QV_STATE_MAXIMIZED, 0u);
    EXPECT_EQ(Util("Wnd", "(Action){Restore}"), "1");
    EXPECT_EQ(qvOsGuiStateFlags(page) & QV_STATE_MAXIMIZED, 0u);
    qvOsGuiDestroy(front);

    // With an engine its 28 commands come first (TraceIcon is one of
    // them); the host's still follow.
    ASSERT_EQ(Start("Type=1"), 1);
    EXPECT_NE(Util("version", "").find("(Version){"), std::string::npos);
    EXPECT_EQ(Util("TraceIcon", ""), "0");
    EXPECT_EQ(Util("Wnd", "(Action){Minimize}"), "1");
    EXPECT_NE(qvOsGuiStateFlags(page) & QV_STATE_MINIMIZED, 0u);
    EXPECT_EQ(Util("Nothing", ""), "0");
}

} // namespace
