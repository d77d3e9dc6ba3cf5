// A program under test run as a child process: standard input from
// /dev/null (or a file, or a pipe the test writes lines into), standard
// output and error appended to one file, optionally under a lower
// descriptor limit (RLIMIT_NOFILE) so that a test can run a server out of
// descriptors without touching its own limit.
//
// Stop and the destructor end only this child (SIGTERM, then SIGKILL after
// two seconds). Threads: one thread uses an instance.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QVTestWait.h"

class QVProgram {
public:
    QVProgram() = default;
    ~QVProgram() { Stop(); }
    QVProgram(const QVProgram&) = delete;
    QVProgram& operator=(const QVProgram&) = delete;

    // Starts argv[0] with argv; uMaxFiles > 0 sets its descriptor limit
    // (soft and hard). false when it could not start.
    bool Start(const std::vector<std::string>& argv, const std::string& outPath,
               rlim_t uMaxFiles = 0)
    {
        return StartWith(argv, outPath, uMaxFiles, "/dev/null", false);
    }
    // Standard input from a file.
    bool StartWithInput(const std::vector<std::string>& argv, const std::string& outPath,
                        const std::string& inPath)
    {
        return StartWith(argv, outPath, 0, inPath, false);
    }
    // Standard input from a pipe: Write sends text, CloseInput ends it.
    bool StartPiped(const std::vector<std::string>& argv, const std::string& outPath)
    {
        // A child that ended must fail a write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        return StartWith(argv, outPath, 0, "", true);
    }
    bool Write(const std::string& text)
    {
        size_t done = 0;
        while (m_in >= 0 && done < text.size()) {
            const ssize_t n = write(m_in, text.data() + done, text.size() - done);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return m_in >= 0;
    }
    void CloseInput()
    {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }

private:
    bool StartWith(const std::vector<std::string>& argv, const std::string& outPath,
                   rlim_t uMaxFiles, const std::string& inPath, bool piped)
    {
        Stop();
        m_out = outPath;
        std::vector<std::string> args = argv;
        std::vector<char*> p;
        for (std::string& s : args)
            p.push_back(s.data());
        p.push_back(nullptr);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int fds[2] = {-1, -1};
        if (piped && pipe2(fds, O_CLOEXEC) != 0)
            fds[0] = -1;
        const int in = piped ? fds[0] : open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || p.size() < 2) {
            if (out >= 0)
                close(out);
            if (in >= 0)
                close(in);
            if (fds[1] >= 0)
                close(fds[1]);
            return false;
        }
        const rlimit lim{uMaxFiles, uMaxFiles};
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
                _exit(126);
            if (uMaxFiles > 0 && setrlimit(RLIMIT_NOFILE, &lim) != 0)
                _exit(126);
            execv(p[0], p.data());
            _exit(127);
        }
        close(out);
        close(in);
        m_in = fds[1];
        m_pid = pid;
        m_status = -1;
        return pid > 0;
    }

public:
    pid_t Pid() const { return m_pid; }

    // True while the child has not ended.
    bool Running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_status = status;
            return false;
        }
        return true;
    }

    // Waits up to iMs for the child to end; its exit code, 128 + signal
    // when a signal ended it, -1 when it still runs (or never ran).
    int Wait(int iMs)
    {
        if (!qvTestWaitUntil([this] { return !Running(); }, iMs, 5))
            return -1;
        return ExitCode();
    }

    // Ends the child (SIGTERM, SIGKILL after two seconds); as Wait.
    int Stop()
    {
        CloseInput();
        if (m_pid > 0 && Running()) {
            kill(m_pid, SIGTERM);
            if (Wait(2000) < 0 && m_pid > 0) {
                kill(m_pid, SIGKILL);
                int status = 0;
                waitpid(m_pid, &status, 0);
                m_status = status;
                m_pid = -1;
            }
        }
        return ExitCode();
    }

    // CPU seconds (user and system) the running child has used; -1 when
    // it does not run.
    double CpuSeconds() const
    {
        if (m_pid <= 0)
            return -1;
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the command name in parentheses: state is field 3,
        // utime field 14, stime field 15.
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string f;
        unsigned long long ticks = 0;
        for (int i = 3; i <= 15 && (fields >> f); ++i)
            if (i >= 14)
                ticks += std::strtoull(f.c_str(), nullptr, 10);
        return double(ticks) / double(sysconf(_SC_CLK_TCK));
    }

    // What the child wrote so far.
    std::string Output() const
    {
        std::ifstream in(m_out, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    int ExitCode() const
    {
        if (m_status < 0)
            return -1;
        if (WIFEXITED(m_status))
            return WEXITSTATUS(m_status);
        if (WIFSIGNALED(m_status))
            return 128 + WTERMSIG(m_status);
        return -1;
    }

    pid_t m_pid = -1;
    int m_status = -1;
    int m_in = -1; // the pipe to a piped child's standard input
    std::string m_out;
};

// How often needle occurs in text.
inline size_t qvTestCount(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A shell command's standard output (popen); "" when it cannot run.
inline std::string qvTestShell(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof(buf), p))
            out += buf;
        pclose(p);
    }
    return out;
}
