// libqvsensapi.so over the real /sys/class/net of a network namespace of
// its own (root): only the loopback interface, then a pair of virtual
// ethernet links whose far end goes down and up again. The child process that makes the namespace
// (with a mount namespace for its own sysfs) reports through its exit status.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "QVSensApiLib.h"

namespace {

int Alive(QVSensApiLib& lib)
{
    uint32_t flags = 0;
    return lib.alive(&flags);
}

// The kernel reports a link's state a little after the change (it may hold
// a carrier change back up to a second): waits up to five seconds.
bool Becomes(QVSensApiLib& lib, int alive)
{
    for (int i = 0; i < 100; ++i) {
        if (Alive(lib) == alive)
            return true;
        usleep(50000);
    }
    return false;
}

// The steps in the child; its exit status is the first that failed (0: all
// passed).
int ChildChecks()
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return 10;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        return 11;
    QVSensApiLib lib;
    if (!lib.alive)
        return 12;
    if (system("ip link set lo up") != 0 || Alive(lib) != 0)
        return 1;
    if (system("ip link add desk0 type veth peer name desk1 && ip link set desk0 up") != 0 ||
        Alive(lib) != 0)
        return 2; // no link while the far end is down
    if (system("ip link set desk1 up") != 0 || !Becomes(lib, 1))
        return 3;
    if (system("ip link set desk1 down") != 0 || !Becomes(lib, 0))
        return 4;
    if (system("ip link set desk1 up") != 0 || !Becomes(lib, 1))
        return 5;
    return 0;
}

TEST(SensApiLab, LinkDownAndUpInANamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(ChildChecks());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
}

} // namespace
