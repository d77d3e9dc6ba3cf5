// The installer program with the real deliverables (the build's package
// folder) on the test's own temporary home (tests/isolate.sh: HOME, XDG
// folders, runtime folder):
//   - install writes the deliverables, the plug-in's link, both
//     components' registry keys, the desktop entries and the manifest;
//     qvatxhost creates the control through the registry; a QtWebKit page
//     finds the plug-in without MOZ_PLUGIN_PATH and starts the engine;
//     with that browser holding the plug-in, uninstall shows the in-use
//     box and Cancel changes nothing; Retry after the browser has ended
//     goes on, and the home's file tree is as before the install (the
//     trash and the sandbox folder of the pages' logs aside) with the
//     installer gone;
//   - the command words, the single-instance lock (a second installer
//     ends after about three seconds without a line) and --system without
//     root;
//   - the dialog on a desktop: zenity's question and progress window under
//     a private Xvfb, answered with real key presses (xdotool); a second
//     installer on that desktop ends without a window.
// The other installers run without DISPLAY, so their dialog is terminal
// lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "CQVRegistry.h"
#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVTestPorts.h"
#include "QVTestWait.h"
#include "QVUpdateTestHome.h"
#include "QVXvfb.h"

namespace {

constexpr int kWaitMs = 60000;
const std::string kControlServer =
    "HKEY_CLASSES_ROOT\\CLSID\\{FFC9369F-A8D9-4598-8E22-ED07C7628BFC}\\InprocServer32";
const std::string kPluginKey =
    "HKEY_CURRENT_USER\\Software\\MozillaPlugins\\@quovanta.net/quovanta";

std::string Env(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

// A program started without DISPLAY (so the installer's dialog is lines).
std::vector<std::string> NoDisplay(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/bin/env", "-u", "DISPLAY"});
    return argv;
}

// Whether the lines come in this order in the text (other lines, such as
// the control's debug output, may come between them).
bool InOrder(const std::string& text, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& line : lines) {
        at = text.find(line + "\n", at);
        if (at == std::string::npos)
            return false;
        at += line.size();
    }
    return true;
}

bool WaitOutput(QVProgram& p, const std::string& text, int ms = kWaitMs)
{
    return qvTestWaitUntil([&] { return p.Output().find(text) != std::string::npos; }, ms, 20);
}

class InstallerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = Env("QV_TEST_ROOT");
        ASSERT_FALSE(root.empty()) << "runs under tests/isolate.sh";
        dir = qvTestTempDir("inst");
        ASSERT_FALSE(dir.empty());
        installDir = Env("HOME") + "/.local/lib/quovanta";
    }

    // Runs the installer to its end: its exit code; its lines in *out.
    int Installer(const std::string& program, const std::vector<std::string>& args,
                  std::string* out = nullptr)
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        QVProgram p;
        const std::string file = dir + "/installer" + std::to_string(++runs) + ".out";
        if (!p.Start(NoDisplay(argv), file))
            return -1;
        const int code = p.Wait(kWaitMs);
        if (out)
            *out = p.Output();
        return code;
    }
    // The test's home (home, configuration, data) without the trash and
    // the engine's sandbox (the logs of the control that qvatxhost creates
    // and of the plug-in in the browser).
    QVUpdateTree HomeTree() const
    {
        return qvUpdateTree(
            root, {"tmp", "runtime", "cache", "state", "data/Trash", "home/Documents", "browser"});
    }
    std::string StoreValue(const std::string& key, const std::string& name) const
    {
        CQVRegTree tree;
        if (!CQVRegistry(CQVRegistry::UserPath()).Read(tree))
            return "(unreadable)";
        const QVRegValue* v = tree.Get(key, name);
        return v ? v->text : "(none)";
    }

    std::string root;
    std::string dir;
    std::string installDir;
    int runs = 0;
};

TEST_F(InstallerProgram, InstallsForABrowserAndUninstallsOnceItHasEnded)
{
    const std::string pkg = QV_PACKAGE_DIR;
    const QVUpdateTree before = HomeTree();
    std::string out;
    ASSERT_EQ(Installer(pkg + "/qvupdate", {"--answer", "ok", "install"}, &out), 0) << out;
    EXPECT_TRUE(
        InOrder(out,
                {"Install/Exit? Install", "[ 20%] Checking if the components are running . . .",
                 "[ 40%] Copying files . . .", "[ 70%] Registering plugin . . .",
                 "[100%] Install success"}))
        << out;

    // What the install wrote.
    for (const char* file : {"libqvATX.so", "libnpqvnpp.so", "libqvsensapi.so", "qvupdate",
                             "manifest", "Uninstall.desktop"})
        EXPECT_EQ(access((installDir + "/" + file).c_str(), F_OK), 0) << file;
    const std::string link = Env("HOME") + "/.mozilla/plugins/libnpqvnpp.so";
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(target, size_t(n)), installDir + "/libnpqvnpp.so");
    EXPECT_EQ(StoreValue(kControlServer, ""), installDir + "/libqvATX.so");
    EXPECT_EQ(StoreValue(kPluginKey, "Path"), installDir + "/libnpqvnpp.so");
    EXPECT_NE(qvTestReadFile(Env("XDG_DATA_HOME") + "/applications/Quovanta/Uninstall.desktop")
                  .find("Exec=\"" + installDir + "/qvupdate\" \"uninstall\""),
              std::string::npos);
    const QVUpdateTree installed = HomeTree();

    // The container finds the control through the registry and creates it.
    std::ofstream(dir + "/atx.script") << "Load\nCreate\nRegDump " << kControlServer << "\n";
    QVProgram container;
    ASSERT_TRUE(container.StartWithInput(NoDisplay({QV_ATXHOST_BIN, "--gui", "headless", "-"}),
                                         dir + "/container.out", dir + "/atx.script"));
    EXPECT_EQ(container.Wait(kWaitMs), 0) << container.Output();
    EXPECT_TRUE(InOrder(container.Output(), {"Load = 1", "Create = 0x00000000"}))
        << container.Output();
    EXPECT_NE(container.Output().find(installDir + "/libqvATX.so"), std::string::npos);

    // One browser, the page's plug-in from where the installer put it.
    QVXvfb xvfb;
    ASSERT_TRUE(xvfb.Start(800, 600)) << xvfb.Error();
    const std::string browserHome = root + "/browser";
    QVProgram browser;
    ASSERT_TRUE(browser.StartPiped(
        {"/usr/bin/env", "DISPLAY=" + xvfb.DisplayName(),
         "XDG_CONFIG_HOME=" + browserHome + "/config", "XDG_DATA_HOME=" + browserHome + "/data",
         "XDG_CACHE_HOME=" + browserHome + "/cache",
         std::string(QV_NPP_TEST_DIR) + "/browser/qvbrowserenv.sh", installDir + "/libnpqvnpp.so",
         QV_NPP_SHIM, "-", "/usr/bin/python3",
         std::string(QV_NPP_TEST_DIR) + "/browser/qvwebshell.py", "--live", "--timeout", "240",
         "file://" + std::string(QV_NPP_TEST_DIR) + "/pages/page.html"},
        dir + "/browser.out"));
    ASSERT_TRUE(WaitOutput(browser, "page ready")) << browser.Output();
    browser.Write("qv.Control='Type=1;Update=0'; qv.Local='Addr=127.0.0.1:" +
                  std::to_string(qvTestFreePort()) +
                  "'; qv.Server='Name=server;Addr=127.0.0.1:9'; call('Start')\n");
    ASSERT_TRUE(WaitOutput(browser, "Start = 1")) << browser.Output();

    // In use: Cancel changes nothing.
    const std::string installed_qvupdate = installDir + "/qvupdate";
    ASSERT_EQ(Installer(installed_qvupdate, {"--answer", "cancel", "uninstall"}, &out), 1) << out;
    EXPECT_TRUE(InOrder(out,
                        {"[box] The quovanta component is in use, uninstalling can not "
                         "continue. Please close all the browses and retry.",
                         "Retry/Cancel? Cancel"}))
        << out;
    EXPECT_NE(out.find("Component is in use, uninstalling can not complete!"), std::string::npos)
        << out;
    EXPECT_EQ(qvUpdateTreeChanges(installed, HomeTree()), std::vector<std::string>{});

    // Retry after the browser has ended: the uninstall goes on.
    QVProgram uninstall;
    ASSERT_TRUE(
        uninstall.StartPiped(NoDisplay({installed_qvupdate, "uninstall"}), dir + "/uninstall.out"));
    uninstall.Write("uninstall\n");
    ASSERT_TRUE(WaitOutput(uninstall, "Retry/Cancel? ")) << uninstall.Output();
    browser.Write(":quit\n");
    browser.CloseInput();
    EXPECT_EQ(browser.Wait(kWaitMs), 0) << browser.Output();
    EXPECT_EQ(browser.Output().find("AddressSanitizer"), std::string::npos) << browser.Output();
    EXPECT_EQ(browser.Output().find("runtime error"), std::string::npos) << browser.Output();
    xvfb.Stop();
    uninstall.Write("retry\n");
    EXPECT_EQ(uninstall.Wait(kWaitMs), 0) << uninstall.Output();
    EXPECT_NE(uninstall.Output().find("[100%] The quovanta client removed from your computer"),
              std::string::npos)
        << uninstall.Output();
    EXPECT_EQ(qvTestCount(uninstall.Output(), "[box]"), 1u) << uninstall.Output();
    EXPECT_EQ(qvUpdateTreeChanges(before, HomeTree()), std::vector<std::string>{});
    EXPECT_NE(access((Env("XDG_DATA_HOME") + "/Trash/files/Uninstall.desktop").c_str(), F_OK), -1);
}

TEST_F(InstallerProgram, WordsTheLockAndSystemWithoutRoot)
{
    const std::string pkg = QV_PACKAGE_DIR;
    std::string out;
    // Not a command word (case-sensitive), and an uninstall from outside
    // the install folder: "Installing is not complete!".
    for (const char* word : {"Install", "uninstall"}) {
        EXPECT_EQ(Installer(pkg + "/qvupdate", {"--answer", "ok", word}, &out), 1) << word;
        EXPECT_TRUE(InOrder(out, {"[box] Installing is not complete!", "OK? OK"})) << out;
    }
    EXPECT_EQ(Installer(pkg + "/qvupdate", {"--answer", "ok", "--lang", "2052", "Install"}, &out),
              1);
    EXPECT_TRUE(InOrder(out, {"[box] 安装未能完成！", "确认? 确认"})) << out;

    // A second installer while one waits at its start button: it ends
    // after about three seconds, without a line.
    QVProgram first;
    ASSERT_TRUE(first.StartPiped(NoDisplay({pkg + "/qvupdate"}), dir + "/first.out"));
    ASSERT_TRUE(WaitOutput(first, "Install/Exit? ")) << first.Output();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Installer(pkg + "/qvupdate", {"--answer", "ok"}, &out), 3);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_GE(seconds, 2.5);
    EXPECT_LE(seconds, 20.0);
    // The first one's exit button: nothing was installed.
    first.Write("exit\n");
    EXPECT_EQ(first.Wait(kWaitMs), 1) << first.Output();
    EXPECT_NE(access(installDir.c_str(), F_OK), 0);

    // --system asks for no rights: without root it refuses.
    std::vector<std::string> argv = {pkg + "/qvupdate", "--system", "--answer", "ok"};
    if (geteuid() == 0)
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    QVProgram system;
    ASSERT_TRUE(system.Start(NoDisplay(argv), dir + "/system.out"));
    EXPECT_EQ(system.Wait(kWaitMs), 2) << system.Output();
    EXPECT_NE(system.Output().find("--system installs for every user and needs root"),
              std::string::npos)
        << system.Output();
    EXPECT_NE(access("/usr/local/lib/quovanta/manifest", F_OK), 0);
}

// The installer's zenity window shown now, other than `not`; 0 for none.
unsigned long ZenityWindow(const std::string& display, unsigned long notWindow)
{
    unsigned long found = 0;
    qvTestWaitUntil(
        [&] {
            const std::string ids = qvTestShell("DISPLAY=" + display +
                                                " xdotool search --name 'Quovanta client installer'"
                                                " 2>/dev/null");
            for (size_t at = 0; at < ids.size();) {
                const size_t end = ids.find('\n', at);
                const unsigned long id =
                    std::strtoul(ids.substr(at, end - at).c_str(), nullptr, 10);
                if (id != 0 && id != notWindow)
                    found = id;
                at = end == std::string::npos ? ids.size() : end + 1;
            }
            return found != 0;
        },
        kWaitMs, 100);
    return found;
}

// A real key press in a window.
bool PressReturn(const std::string& display, unsigned long window)
{
    const std::string press = "DISPLAY=" + display + " xdotool windowfocus --sync " +
        std::to_string(window) + " key Return >/dev/null 2>&1";
    return system(press.c_str()) == 0;
}

TEST_F(InstallerProgram, ThroughZenityWindows)
{
    QVXvfb xvfb;
    ASSERT_TRUE(xvfb.Start(800, 600)) << xvfb.Error();
    const std::string display = xvfb.DisplayName();
    QVProgram installer;
    ASSERT_TRUE(installer.Start({std::string(QV_PACKAGE_DIR) + "/qvupdate"}, dir + "/zenity.out"));
    // The start button: the question's "Install".
    const unsigned long question = ZenityWindow(display, 0);
    ASSERT_NE(question, 0u) << installer.Output();
    // A second installer on the same display while the first holds the
    // lock: it ends after about three seconds without a window of its own.
    QVProgram second;
    ASSERT_TRUE(second.Start({std::string(QV_PACKAGE_DIR) + "/qvupdate"}, dir + "/second.out"));
    EXPECT_EQ(second.Wait(kWaitMs), 3) << second.Output();
    EXPECT_TRUE(second.Output().empty()) << second.Output();
    EXPECT_EQ(
        qvTestCount(qvTestShell("DISPLAY=" + display +
                                " xdotool search --name 'Quovanta client installer' 2>/dev/null"),
                    "\n"),
        1u);
    ASSERT_TRUE(PressReturn(display, question));
    // The steps run; the progress window stays at 100 % until its OK.
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return qvTestCount(qvTestReadFile(installDir + "/manifest"), "key\t") == 2; },
        kWaitMs, 50))
        << installer.Output();
    const unsigned long progress = ZenityWindow(display, question);
    ASSERT_NE(progress, 0u) << installer.Output();
    EXPECT_TRUE(installer.Running());
    ASSERT_TRUE(PressReturn(display, progress));
    EXPECT_EQ(installer.Wait(kWaitMs), 0) << installer.Output();
    EXPECT_EQ(access((installDir + "/libnpqvnpp.so").c_str(), F_OK), 0);
}

} // namespace
