// Started programs: the output and exit status of a program run to its
// end, the environment entries it is given, and a program fed through a
// pipe (what it reads, its exit status, a write after it has ended, and
// ending one that still runs).
#include "qvOsProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "QVTestFiles.h"
#include "QVTestWait.h"
#include "qvOsFile.h"

namespace {

TEST(OsProcess, RunForOutputGivesOutputStatusAndEnvironment)
{
    std::string out;
    EXPECT_EQ(
        qvOsRunForOutput("/bin/sh",
                         {"-c", "printf '%s|%s' \"$1\" \"$QV_PROC_X\"; exit 7", "sh", "a b;$(x)"},
                         out, {"QV_PROC_X=given"}),
        7);
    EXPECT_EQ(out, "a b;$(x)|given");
    out.clear();
    EXPECT_EQ(qvOsRunForOutput("/nonexistent/program", {}, out), -1);
    EXPECT_EQ(qvOsRunForOutput("/bin/sh", {"-c", "kill -TERM $$"}, out), -1);
    EXPECT_FALSE(qvOsFindProgram("sh").empty());
    EXPECT_EQ(qvOsFindProgram("qv-no-such-program"), "");
}

TEST(OsProcess, AProgramStartsFromItsDescriptorWhateverItsPathNamesLater)
{
    const std::string dir = qvTestTempDir("procfd");
    ASSERT_FALSE(dir.empty());
    const std::string script = dir + "/script";
    ASSERT_EQ(qvOsFileWrite(script.c_str(), -1, "#!/bin/sh\ntouch \"$1\"\n", 21), 21);
    // A compiled program and a script, each held by a sealed copy whose
    // path then names something else.
    for (const std::string& program : {std::string("/usr/bin/touch"), script}) {
        SCOPED_TRACE(program);
        const char* why = "";
        const int fd = qvOsFileSealedCopy(
            program.c_str(), 64 << 20, [](const void*, size_t) { return true; }, &why);
        ASSERT_GE(fd, 0) << why;
        if (program == script) {
            ASSERT_EQ(qvOsFileWrite(script.c_str(), -1, "exit 1\n", 7), 7);
        }
        const std::string marker = dir + "/ran";
        EXPECT_TRUE(qvOsSpawnDetachedFd(fd, program, {marker}));
        qvOsFdClose(fd);
        EXPECT_TRUE(qvTestWaitUntil([&] { return access(marker.c_str(), F_OK) == 0; }));
        unlink(marker.c_str());
    }
    EXPECT_FALSE(qvOsSpawnDetachedFd(-1, "none", {}));
}

TEST(OsProcess, APipedChildReadsWhatIsWritten)
{
    const std::string dir = qvTestTempDir("proc");
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/got";
    CQVOsPipedChild child;
    ASSERT_TRUE(child.Start("/bin/sh", {"-c", "cat >\"$1\"; exit 3", "sh", file}));
    EXPECT_FALSE(child.Start("/bin/true", {})); // one at a time
    EXPECT_TRUE(child.Running());
    EXPECT_TRUE(child.Write("# status\n40\n"));
    EXPECT_TRUE(child.Write("100\n"));
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 3);
    EXPECT_EQ(qvTestReadFile(file), "# status\n40\n100\n");
    EXPECT_FALSE(child.Running());
    EXPECT_FALSE(child.Write("late\n"));
}

TEST(OsProcess, APipedChildThatEndedFailsTheWriteAndOneThatRunsIsEnded)
{
    // The caller of a program that may end ignores SIGPIPE (as the
    // installer does), so the write fails instead of ending the process.
    const auto old = signal(SIGPIPE, SIG_IGN);
    CQVOsPipedChild ended;
    ASSERT_TRUE(ended.Start("/bin/true", {}));
    EXPECT_EQ(ended.Wait(), 0);
    EXPECT_FALSE(ended.Write("to nobody\n"));
    signal(SIGPIPE, old);

    CQVOsPipedChild running;
    ASSERT_TRUE(running.Start("/bin/sleep", {"60"}));
    const auto start = std::chrono::steady_clock::now();
    running.Stop();
    EXPECT_FALSE(running.Running());
    EXPECT_EQ(running.Wait(), -1); // ended by a signal
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(CQVOsPipedChild().Running());
    EXPECT_EQ(CQVOsPipedChild().Wait(), -1);
}

} // namespace
