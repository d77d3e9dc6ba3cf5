// What the plug-in's cases against a real engine share, all on loopback: a
// login server (qvloginsrv) with the accounts alice and bob, and bob's page,
// a qvhost engine driven line by line through a pipe (--live) that has
// logged in and knows alice as a peer with a Data object "chat". Alice's
// page is the plug-in, in the test browser or in a real browser.
//
// Every wait is bounded; the destructors end only the processes started
// here. Threads: one thread uses an instance.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVTestPorts.h"
#include "QVTestWait.h"

// One GET of a file the engine's local HTTP server shares on 127.0.0.1;
// true when the head and `bodySize` bytes came.
inline bool qvNppHttpGet(uint16_t port, const std::string& path, size_t bodySize)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    const std::string get = "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok = ok && send(fd, get.data(), get.size(), MSG_NOSIGNAL) == ssize_t(get.size());
    // The head, then the body (the connection may stay open after it).
    std::string got;
    char buf[4096];
    while (ok) {
        const size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos && got.size() >= head + 4 + bodySize)
            break;
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            ok = false;
        else
            got.append(buf, size_t(n));
    }
    close(fd);
    return ok;
}

// A program whose standard input is a pipe of the test's.
class QVPipedProgram {
public:
    QVPipedProgram() = default;
    ~QVPipedProgram() { Stop(); }
    QVPipedProgram(const QVPipedProgram&) = delete;
    QVPipedProgram& operator=(const QVPipedProgram&) = delete;

    // argv with env entries added ("NAME=value"); output to outPath.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& outPath)
    {
        m_out = outPath;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::vector<std::string> args = argv;
        std::vector<char*> p;
        for (std::string& s : args)
            p.push_back(s.data());
        p.push_back(nullptr);
        std::vector<std::string> envs = env;
        const pid_t pid = fork();
        if (pid == 0) {
            for (std::string& e : envs)
                putenv(e.data());
            if (dup2(fds[0], 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
                _exit(126);
            execv(p[0], p.data());
            _exit(127);
        }
        close(fds[0]);
        close(out);
        m_in = fds[1];
        m_pid = pid;
        return pid > 0;
    }

    void Send(const std::string& line)
    {
        const std::string text = line + "\n";
        if (m_in >= 0 && write(m_in, text.data(), text.size()) != ssize_t(text.size()))
            CloseInput();
    }
    void CloseInput()
    {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }

    std::string Output() const
    {
        std::ifstream in(m_out, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Until the output holds more than `seen` matches of the pattern.
    bool WaitFor(const std::string& pattern, size_t seen = 0, int ms = 20000)
    {
        const std::regex re(pattern);
        return qvTestWaitUntil(
            [&] {
                const std::string out = Output();
                return size_t(std::distance(std::sregex_iterator(out.begin(), out.end(), re),
                                            std::sregex_iterator())) > seen;
            },
            ms, 20);
    }

    // Closes the input and waits for the program to end (SIGTERM, then
    // SIGKILL, when it does not); its exit code, 128 + signal, or -1.
    int Stop(int ms = 20000)
    {
        CloseInput();
        if (m_pid <= 0)
            return m_code;
        int status = 0;
        const bool ended =
            qvTestWaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, ms, 10);
        if (!ended) {
            kill(m_pid, SIGTERM);
            if (!qvTestWaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 2000,
                                 10)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        m_pid = -1;
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_code;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_code = -1;
    std::string m_out;
};

// The login server on 127.0.0.1 with the accounts alice and bob.
class QVNppLogin {
public:
    bool Start(const std::string& dir)
    {
        m_dir = dir;
        const uint16_t port = qvTestFreePort();
        if (!port)
            return false;
        addr = "127.0.0.1:" + std::to_string(port);
        std::ofstream(dir + "/server.conf") << "Name=server\nAddr=" << addr << "\nAccounts=" << dir
                                            << "/accounts\nVersion=npp\nLogDir=" << dir << "\n";
        for (const char* user : {"alice", "bob"}) {
            const std::string add = std::string("echo ") + Password(user) + " | " +
                QV_LOGINSRV_BIN + " --config " + dir + "/server.conf --add-user " + user +
                " --type 1 >/dev/null 2>&1";
            if (system(add.c_str()) != 0)
                return false;
        }
        if (!m_server.Start({QV_LOGINSRV_BIN, "--config", dir + "/server.conf"},
                            dir + "/server.out"))
            return false;
        return qvTestWaitUntil(
            [&] { return m_server.Output().find("serving") != std::string::npos; }, 20000, 20);
    }
    static std::string Password(const std::string& user) { return user + "-pass-8f3a1c"; }

    std::string addr;

private:
    std::string m_dir;
    QVProgram m_server;
};

// Bob's page: a qvhost engine logged in as bob, with the peer alice and
// the Data object "chat"; its OnExtRequest answers 0.
class QVNppBobPage {
public:
    bool Start(const std::string& dir, const QVNppLogin& login)
    {
        const std::string local = "127.0.0.1:" + std::to_string(qvTestFreePort());
        if (!m_host.Start({QV_HOST_BIN, "--live", "--node", "MaxPeer=16", "--local",
                           "Addr=" + local, "--server", "Name=server;Addr=" + login.addr, "--class",
                           "QV_CLASS_Data:16", "--client", "bob", "--answer", "0", "--audio",
                           "none", "--camera", "none", "-"},
                          {"HOME=" + dir}, dir + "/bob.out"))
            return false;
        m_host.Send("ObjectAdd bob QV_CLASS_Peer - 1");
        m_host.Send("ObjectRequest server 32 login (User){bob}(Pass){" +
                    QVNppLogin::Password("bob") + "}(Param){}");
        m_host.Send("ObjectAdd alice QV_CLASS_Peer");
        m_host.Send("ObjectAdd chat QV_CLASS_Data alice");
        return m_host.WaitFor("OnReply object=server error=0 .*param=login");
    }
    void Send(const std::string& line) { m_host.Send(line); }
    bool WaitFor(const std::string& pattern, size_t seen = 0, int ms = 20000)
    {
        return m_host.WaitFor(pattern, seen, ms);
    }
    std::string Output() const { return m_host.Output(); }
    int Stop() { return m_host.Stop(); }

private:
    QVPipedProgram m_host;
};
