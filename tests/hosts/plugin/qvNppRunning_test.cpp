// The plug-in's "in use" mutex, as other processes see it: held from
// NP_Initialize to NP_Shutdown, and not left held by an NP_Initialize that
// failed at a later step. The plug-in runs in test browser processes; this
// program never loads it, so its own process holds nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "QVProgram.h"

namespace {

// The "in use" mutex, seen from other processes: held from NP_Initialize
// to NP_Shutdown, and never left held by an NP_Initialize that failed.
TEST(NppProcess, RunningMutexAsOtherProcessesSeeIt)
{
    const std::string lock = std::string(getenv("XDG_RUNTIME_DIR")) + "/quovanta/_QV_NPP_RUNNING_";
    auto held = [&] { return system(("flock -n -x " + lock + " true").c_str()) != 0; };
    const std::string dir = std::string(getenv("TMPDIR"));

    // A browser process driven line by line.
    const std::string in = dir + "/browser.in", out = dir + "/browser.out";
    ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
    QVProgram browser;
    const std::string cmd =
        std::string("exec ") + QV_NPP_BROWSER_BIN + " --live " + QV_NPP_LIB + " - <" + in;
    ASSERT_TRUE(browser.Start({"/bin/sh", "-c", cmd}, out));
    std::ofstream lines(in);
    auto says = [&](const std::string& text) {
        return qvTestWaitUntil([&] { return browser.Output().find(text) != std::string::npos; },
                               20000, 10);
    };
    lines << "Init" << std::endl;
    ASSERT_TRUE(says("NP_Initialize = 0")) << browser.Output();
    EXPECT_TRUE(held());
    lines << "Shutdown" << std::endl;
    ASSERT_TRUE(says("NP_Shutdown = 0")) << browser.Output();
    EXPECT_FALSE(held());
    lines.close();
    EXPECT_EQ(browser.Wait(20000), 0) << browser.Output();

    // The media backends cannot start (the lab build asked for X11, and
    // there is no display): NP_Initialize fails after the mutex, the
    // sockets and the log, and lets the mutex go.
    const std::string devices = dir + "/devices.txt";
    std::ofstream(devices) << "--gui\nx11\n";
    const std::string script = dir + "/init.txt";
    std::ofstream(script) << "Init\nEcho done\n";
    QVProgram failing;
    ASSERT_TRUE(failing.Start(
        {"/usr/bin/env", "QV_NPP_DEVICES=" + devices, QV_NPP_BROWSER_BIN, QV_NPP_LAB_LIB, script},
        dir + "/failing.out"));
    failing.Wait(20000);
    EXPECT_NE(failing.Output().find("NP_Initialize = 1"), std::string::npos) << failing.Output();
    EXPECT_NE(failing.Output().find("done"), std::string::npos) << failing.Output();
    EXPECT_FALSE(held());
}

// A log folder linked out of the sandbox: the plug-in loads and starts
// without its log file, writes nothing through the link, and says so once,
// in the engine's log.
TEST(NppProcess, LoadsAndStartsWithItsLogFolderLinkedOut)
{
    const std::string dir = getenv("TMPDIR"),
                      root = std::string(getenv("HOME")) + "/Documents/Quovanta";
    const std::string outside = dir + "/outside";
    ASSERT_EQ(
        system(
            ("mkdir -p '" + root + "' '" + outside + "' && rm -rf '" + root + "/NPPLog'").c_str()),
        0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/NPPLog").c_str()), 0);
    const std::string script = dir + "/linked.txt";
    std::ofstream(script) << "Init\nNew a\nSet a Control \"Type=0;Update=0;LogLevel0=1\"\n"
                             "Call a Start\nCall a Start\nDestroy a\nShutdown\n";
    QVProgram browser;
    ASSERT_TRUE(browser.Start({QV_NPP_BROWSER_BIN, QV_NPP_LIB, script}, dir + "/linked.out"));
    EXPECT_EQ(browser.Wait(20000), 0) << browser.Output();
    const std::string out = browser.Output();
    EXPECT_NE(out.find("NP_Initialize = 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Call Start = Int32 1\nCall Start = Int32 1"), std::string::npos) << out;
    EXPECT_EQ(qvTestShell("ls -A '" + outside + "'"), "");
    const std::string log = qvTestShell("cat '" + root + "/Log/'*.log");
    const std::string notice = "the log folder NPPLog cannot be used";
    const size_t at = log.find(notice);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(notice, at + 1), std::string::npos) << log;
}

} // namespace
