#include "qvOsProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

constexpr size_t kMaxOutput = 65536;

std::vector<char*> ArgVector(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The environment with the entries of `extra` added or replacing theirs.
std::vector<std::string> Environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> all;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            all.push_back(entry);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

int WaitStatus(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the program with the environment's entries added and one end of
// a pipe as its descriptor `childFd` (0: it reads what we write, 1: we read
// what it writes). Our end of the pipe, or -1 when it did not start.
int SpawnPiped(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, int childFd, pid_t* pid)
{
    std::vector<std::string> envText = Environment(env);
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const int theirs = childFd == 0 ? fds[0] : fds[1];
    const int ours = childFd == 0 ? fds[1] : fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs, childFd);
    std::vector<char*> argv = ArgVector(program, args);
    const int spawned =
        posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(theirs);
    if (spawned != 0) {
        close(ours);
        return -1;
    }
    return ours;
}

} // namespace

std::string qvOsFindProgram(const char* name)
{
    if (!name || !*name)
        return "";
    const std::string wanted = name;
    if (wanted.find('/') != std::string::npos)
        return access(name, X_OK) == 0 ? wanted : "";
    const char* path = getenv("PATH");
    const std::string list = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = list.find(':', start);
        const std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + wanted;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

int qvOsRunForOutput(const std::string& program, const std::vector<std::string>& args,
                     std::string& out, const std::vector<std::string>& env)
{
    pid_t pid = -1;
    const int fd = SpawnPiped(program, args, env, 1, &pid);
    if (fd < 0)
        return -1;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0 && out.size() < kMaxOutput)
            out.append(buf, size_t(n));
        else if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    close(fd);
    return WaitStatus(pid);
}

namespace {

// Starts path with argv in a session of its own and leaves a thread to
// reap it. keepFd (unless -1) stays open in the program.
bool SpawnDetached(const char* path, std::vector<char*>& argv, int keepFd)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return false;
    }
    // A session of its own: the program outlives a terminal or process
    // group of the caller that ends.
    bool ready = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID) == 0;
    // A descriptor duplicated onto itself loses close-on-exec in the child
    // only.
    if (keepFd >= 0)
        ready = ready && posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd) == 0;
    pid_t pid = -1;
    const bool spawned =
        ready && posix_spawn(&pid, path, &actions, &attr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (!spawned)
        return false;
    try {
        std::thread([pid] { WaitStatus(pid); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the program still runs; it stays a zombie until
        // this process ends.
    }
    return true;
}

} // namespace

bool qvOsSpawnDetached(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv = ArgVector(program, args);
    return SpawnDetached(program.c_str(), argv, -1);
}

bool qvOsSpawnDetachedFd(int fd, const std::string& name, const std::vector<std::string>& args)
{
    if (fd < 0)
        return false;
    // The descriptor's own entry in /proc runs the very file it holds, not
    // whatever a path names by then; a script's interpreter is given that
    // entry and reads it there.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char*> argv = ArgVector(name, args);
    return SpawnDetached(path.c_str(), argv, fd);
}

CQVOsPipedChild::~CQVOsPipedChild()
{
    Stop();
}

bool CQVOsPipedChild::Start(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env)
{
    if (m_pid > 0)
        return false;
    pid_t pid = -1;
    const int fd = SpawnPiped(program, args, env, 0, &pid);
    if (fd < 0)
        return false;
    m_pid = pid;
    m_in = fd;
    m_status = -1;
    return true;
}

bool CQVOsPipedChild::Write(const std::string& text)
{
    size_t done = 0;
    while (m_in >= 0 && done < text.size()) {
        // A pipe has no MSG_NOSIGNAL: a caller that writes to a program
        // which may end ignores SIGPIPE, so the write fails instead.
        const ssize_t n = write(m_in, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            CloseInput();
            return false;
        }
        done += size_t(n);
    }
    return m_in >= 0;
}

void CQVOsPipedChild::CloseInput()
{
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
}

bool CQVOsPipedChild::Running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    const pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == 0)
        return true;
    m_status = done == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_pid = -1;
    return false;
}

int CQVOsPipedChild::Wait()
{
    if (m_pid > 0) {
        m_status = WaitStatus(m_pid);
        m_pid = -1;
    }
    return m_status;
}

void CQVOsPipedChild::Stop()
{
    CloseInput();
    if (Running()) {
        kill(m_pid, SIGTERM);
        Wait();
    }
}
