/*
 * Runs the lab script as a child process and opens sockets inside the network namespaces it names.
 * The constructor clears leftovers, then brings up a lab under a name unique to this object; every
 * later command, namespace path and the final teardown are built from that name. Script calls
 * share one fork-and-wait helper, while Socket() and Enter() switch the calling thread's namespace
 * directly, the first for one call and the second for good.
 */
#include "QVLab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Tells apart the labs of one process: pid 1234 gives qt1234x0, then qt1234x1.
std::atomic<int> g_labCount{0};

// Runs argv to its end (at most timeoutSec seconds, then killed): exit status or -1.
int RunProgram(const std::vector<std::string>& args, int timeoutSec = 120)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(argv[0], argv.data());
        // A failed exec reaches the parent as exit status 127, not -1. _exit keeps the child from
        // flushing the parent's copied stdio buffers or running its exit handlers.
        _exit(127);
    }
    int status = 0;
    // Twenty polls of 50 ms make a second, so the default 120 gives 2400 polls.
    for (int waited = 0; waited < timeoutSec * 20; ++waited) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        usleep(50'000);
    }
    kill(pid, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie.
    waitpid(pid, &status, 0);
    return -1;
}

} // namespace

QVLab::QVLab(const std::vector<std::string>& options)
{
    m_name = "qt" + std::to_string(getpid()) + "x" + std::to_string(g_labCount++);
    RunProgram({QVLAB_SH_PATH, "gc"}); // leftovers of killed runs
    std::vector<std::string> args = {QVLAB_SH_PATH, "up", m_name, "--owner",
                                     std::to_string(getpid())};
    args.insert(args.end(), options.begin(), options.end());
    m_up = RunProgram(args) == 0;
}

QVLab::~QVLab()
{
    if (m_up)
        RunProgram({QVLAB_SH_PATH, "down", m_name});
}

bool QVLab::Possible(std::string* why)
{
    if (RunProgram({QVLAB_SH_PATH, "check"}) == 0)
        return true;
    *why = "no lab here: not root, no network namespaces, or nft missing ('qvlab.sh check' says "
           "which)";
    return false;
}

std::string QVLab::ToolsDir()
{
    return QVLAB_TOOLS_DIR;
}

int QVLab::Command(const std::string& command, const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {QVLAB_SH_PATH, command, m_name};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

int QVLab::Socket(const std::string& node, int family, int type, int protocol) const
{
    // setns changes only the calling thread's namespace; it is restored at once.
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + m_name + "-" + node).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    // The way back must be open before the thread leaves: without self it could not return.
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
        fd = socket(family, type | SOCK_CLOEXEC, protocol);
        if (setns(self, CLONE_NEWNET) != 0) {
            // A thread left in a lab namespace would send the rest of the test there.
            std::fprintf(stderr, "QVLab: cannot return to the test's namespace\n");
            std::abort();
        }
    }
    if (target >= 0)
        close(target);
    if (self >= 0)
        close(self);
    return fd;
}

bool QVLab::Enter(const std::string& node) const
{
    int target = open(("/run/netns/" + m_name + "-" + node).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0)
        return false;
    const bool bOk = setns(target, CLONE_NEWNET) == 0;
    // The thread stays in the namespace after its descriptor is closed.
    close(target);
    return bOk;
}
