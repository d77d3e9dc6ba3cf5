// The installer program with the real deliverables (the build's package
// folder) on the test's own temporary home (tests/isolate.sh), as a user
// who never ran a page there: install and uninstall leave the home as it
// was (only the trashed shortcuts stay), make no ~/Documents and print no
// engine debug lines; in between, the installed control, created through
// the registry by qvatxhost in a network namespace of its own (root) with
// a pair of virtual ethernet links up, answers DetectNet with "1" and
// reports the network up: its network check's library was installed
// beside it. The page runs with a home of its own, so its sandbox stays
// out of the installer's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVUpdateTestHome.h"

namespace {

constexpr int kWaitMs = 60000;

std::string Env(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

// Runs a program without DISPLAY to its end: its exit code, its lines
// (standard output and error) in *out.
int RunToEnd(std::vector<std::string> argv, const std::string& outFile, std::string* out)
{
    argv.insert(argv.begin(), {"/usr/bin/env", "-u", "DISPLAY"});
    QVProgram p;
    if (!p.Start(argv, outFile))
        return -1;
    const int code = p.Wait(kWaitMs);
    *out = p.Output();
    return code;
}

// A line of the engine's debug output ("2026-12-16,14:20:11.670: ...").
bool HasDebugLine(const std::string& text)
{
    static const std::regex line(R"((^|\n)\d{4}-\d\d-\d\d,\d\d:\d\d:\d\d\.\d{3}: )");
    return std::regex_search(text, line);
}

TEST(InstallerLab, InstalledControlFindsItsNetworkCheckAndNothingIsLeft)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const std::string root = Env("QV_TEST_ROOT");
    ASSERT_FALSE(root.empty()) << "runs under tests/isolate.sh";
    const std::string dir = qvTestTempDir("lab");
    const std::string home = Env("HOME");
    const std::string installDir = home + "/.local/lib/quovanta";
    const std::vector<std::string> aside = {"tmp", "runtime", "cache", "state", "data/Trash"};
    const QVUpdateTree before = qvUpdateTree(root, aside);

    std::string out;
    ASSERT_EQ(RunToEnd({std::string(QV_PACKAGE_DIR) + "/qvupdate", "--answer", "ok", "install"},
                       dir + "/install.out", &out),
              0)
        << out;
    EXPECT_FALSE(HasDebugLine(out)) << out;
    EXPECT_NE(access((installDir + "/libqvsensapi.so").c_str(), F_OK), -1);
    EXPECT_NE(access((home + "/Documents").c_str(), F_OK), 0);

    // The page: the installed control through the registry, in a namespace
    // whose only link up is a veth pair; its sandbox in a home of its own.
    const std::string pageHome = root + "/tmp/page";
    ASSERT_EQ(mkdir(pageHome.c_str(), 0700), 0);
    std::ofstream(dir + "/page.script") << "Load\nCreate\nSite page\nFunc ext i:0\n"
                                           "Put OnExtRequest f:ext\n"
                                           "Put Control \"Type=1;Update=0\"\n"
                                           "Put Local \"Addr=127.0.0.1:0\"\n"
                                           "Put Server \"Name=server;Addr=127.0.0.1:9\"\n"
                                           "Call Start i:0\nExpect i:1\n"
                                           "Call utilCmd s:DetectNet \"(Flag){1}\"\nExpect s:1\n"
                                           "Await ext 1 20000\nClose\nRelease\n";
    const std::string inNamespace =
        "mount --make-rprivate / && mount -t sysfs none /sys && ip link set lo up && "
        "ip link add card0 type veth peer name card1 && ip link set card0 up && "
        "ip link set card1 up && exec \"$0\" --gui headless \"$1\"";
    EXPECT_EQ(RunToEnd({"/usr/bin/env", "HOME=" + pageHome, "/usr/bin/unshare", "--net", "--mount",
                        "/bin/sh", "-c", inNamespace, QV_ATXHOST_BIN, dir + "/page.script"},
                       dir + "/page.out", &out),
              0)
        << out;
    EXPECT_NE(out.find("Load = 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("utilCmd = s:1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ext object= method=259 data=(Status){1} "), std::string::npos) << out;
    EXPECT_EQ(out.find("Load 'SENSAPI.DLL' failed!"), std::string::npos) << out;
    // The control's log opened with its first class object, in the page's
    // sandbox.
    EXPECT_NE(qvTestReadLogs(pageHome + "/Documents/Quovanta/ATXLog").find("ActiveX update time: "),
              std::string::npos);

    ASSERT_EQ(RunToEnd({installDir + "/qvupdate", "--answer", "ok", "uninstall"},
                       dir + "/uninstall.out", &out),
              0)
        << out;
    EXPECT_FALSE(HasDebugLine(out)) << out;
    EXPECT_EQ(qvUpdateTreeChanges(before, qvUpdateTree(root, aside)), std::vector<std::string>{});
}

} // namespace
