// The qvhost program. It says why an engine did not start. It serves the
// engine's local HTTP server on loopback, as a page
// does: HttpConfig makes it listen (a private address the host did not
// allow is refused and the listener stays), HttpAdd shares a sandbox file,
// the page sees the share's events (method 34). Against the running program: a
// flood of unfinished heads from one address leaves a client from another
// address answered within a second, and idle connections do not each take
// a buffer (the process's data size stays flat). A page host's capture
// devices wait for the user's word, which the page cannot write itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CQVSandbox.h"
#include "CQVSetting.h"
#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVTestPorts.h"
#include "QVTestWait.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A TCP connection to 127.0.0.1:port from the address `from`.
class Conn {
public:
    Conn(uint16_t port, const char* from)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in own{};
        own.sin_family = AF_INET;
        inet_pton(AF_INET, from, &own.sin_addr);
        bind(m_fd, reinterpret_cast<sockaddr*>(&own), sizeof(own));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        m_ok = connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    }
    ~Conn() { close(m_fd); }
    bool Ok() const { return m_ok; }
    bool Send(const std::string& text)
    {
        return send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    std::string Read(size_t count)
    {
        std::string out;
        char buf[4096];
        while (out.size() < count) {
            const ssize_t n = recv(m_fd, buf, std::min(sizeof(buf), count - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
        return out;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// qvhost reading its script from a pipe (--live), printing to a file.
class Host {
public:
    bool Start(const std::string& out)
    {
        int in[2];
        if (pipe(in) != 0)
            return false;
        const std::string local = "Addr=127.0.0.1:" + std::to_string(qvTestFreePort(SOCK_DGRAM));
        const std::string server =
            "Name=server;Addr=127.0.0.1:" + std::to_string(qvTestFreePort(SOCK_DGRAM));
        std::vector<std::string> args = {QV_HOST_BIN, "--node",   "MaxPeer=4", "--local",
                                         local,       "--server", server,      "--answer",
                                         "0",         "--live",   "-"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, in[0], 0);
        posix_spawn_file_actions_addclose(&files, in[1]);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&files, 2, (out + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int r = posix_spawn(&m_pid, QV_HOST_BIN, &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        close(in[0]);
        m_in = in[1];
        return r == 0;
    }
    bool Line(const std::string& line)
    {
        const std::string text = line + "\n";
        return write(m_in, text.data(), text.size()) == ssize_t(text.size());
    }
    // Ends the script (end of input) and waits for the exit code.
    int Stop()
    {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
        int status = 0;
        for (int i = 0; i < 1500; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            usleep(20000);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        return -1;
    }
    // The process's data size (VmData), in KiB.
    long DataKiB() const
    {
        std::istringstream status(ReadFile("/proc/" + std::to_string(m_pid) + "/status"));
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmData:", 0) == 0)
                return atol(line.c_str() + 7);
        return -1;
    }
    ~Host()
    {
        if (m_in >= 0)
            Stop();
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
};

std::string Head(uint32_t length)
{
    return "HTTP/1.1 200 OK\r\nServer:qvATX 1.0\r\nCache-Control:no-cache\r\nContent-Type:"
           "application/octet-stream\r\nContent-Length:" +
        std::to_string(length) + "\r\n\r\n";
}

const std::string kGet = "GET /media/clip.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(QVHostHttp, APageSharesAFileAndTheServerHoldsAgainstFloods)
{
    char root[1024];
    ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
    const std::string body(5000, 'q');
    std::ofstream(std::string(root) + "/clip.bin", std::ios::binary) << body;
    const std::string dir = qvTestTempDir("qvhosthttp.");
    const std::string out = dir + "/host.out";
    const uint16_t port = qvTestFreePort(SOCK_STREAM);
    ASSERT_NE(port, 0);

    Host host;
    ASSERT_TRUE(host.Start(out));
    ASSERT_TRUE(
        host.Line("UtilCmd HttpConfig (Addr){0:0:0:127.0.0.1:" + std::to_string(port) + ":0}"));
    ASSERT_TRUE(host.Line("UtilCmd HttpAdd (URL){media/clip.bin}(Local){" + std::string(root) +
                          "/clip.bin}"));
    ASSERT_TRUE(host.Line("UtilCmd HttpAdd (URL){MEDIA/clip.bin}(Local){" + std::string(root) +
                          "/clip.bin}"));
    // A private address the host has not allowed: refused, the listener stays.
    ASSERT_TRUE(host.Line("UtilCmd HttpConfig (Addr){0:0:0:192.168.1.1:80:0}"));
    ASSERT_TRUE(qvTestWaitUntil(
        [&] {
            const std::string text = ReadFile(out);
            return text.find("UtilCmd = 1\nUtilCmd = 1\nUtilCmd = 1\nUtilCmd = 0\n") !=
                std::string::npos;
        },
        60000))
        << ReadFile(out) << ReadFile(out + ".err");

    {
        Conn page(port, "127.0.0.1");
        ASSERT_TRUE(page.Ok());
        ASSERT_TRUE(page.Send(kGet));
        EXPECT_EQ(page.Read(Head(5000).size() + 5000), Head(5000) + body);
    }
    EXPECT_TRUE(qvTestWaitUntil([&] {
        const std::string text = ReadFile(out);
        return text.find("OnExtRequest object= method=34 data=(URL){media/clip.bin}(Event){1}") !=
            std::string::npos &&
            text.find("OnExtRequest object= method=34 data=(URL){media/clip.bin}(Event){2}") !=
            std::string::npos;
    })) << ReadFile(out);

    // 100 idle connections from four addresses: no buffer each.
    const long before = host.DataKiB();
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 100; ++i) {
        const std::string from = "127.0.0." + std::to_string(10 + i % 4);
        idle.push_back(std::make_unique<Conn>(port, from.c_str()));
        ASSERT_TRUE(idle.back()->Ok());
    }
    {
        // Answered after the server accepted every connection before it.
        Conn marker(port, "127.0.0.14");
        ASSERT_TRUE(marker.Send(kGet));
        ASSERT_EQ(marker.Read(Head(5000).size() + 5000).size(), Head(5000).size() + 5000);
    }
    EXPECT_LT(host.DataKiB() - before, 100 * 256) << "a buffer per idle connection";

    // 300 unfinished heads from one address; another address is answered
    // within a second.
    std::vector<std::unique_ptr<Conn>> flood;
    for (int i = 0; i < 300; ++i) {
        flood.push_back(std::make_unique<Conn>(port, "127.0.0.2"));
        flood.back()->Send("GET /media/clip.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nX: ");
    }
    const auto start = Clock::now();
    Conn other(port, "127.0.0.3");
    ASSERT_TRUE(other.Ok());
    ASSERT_TRUE(other.Send(kGet));
    EXPECT_EQ(other.Read(Head(5000).size() + 5000), Head(5000) + body);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    ASSERT_TRUE(host.Line("UtilCmd HttpDelete (URL){Media/Clip.bin}"));
    ASSERT_TRUE(host.Line("UtilCmd HttpDelete (URL){media/clip.bin}"));
    ASSERT_TRUE(host.Line("UtilCmd HttpConfig (Addr){0:0:0:8.8.8.8:80:0}"));
    ASSERT_TRUE(host.Line("UtilCmd HttpConfig (Addr){20010db8:0:0:1:80:0}"));
    ASSERT_TRUE(host.Line("UtilCmd version"));
    EXPECT_EQ(host.Stop(), 0) << ReadFile(out);
    const std::string text = ReadFile(out);
    // A public address is refused; the listener stays as it was.
    EXPECT_NE(text.find("UtilCmd = 1\nUtilCmd = 0\nUtilCmd = 0\nUtilCmd = 0\n"
                        "UtilCmd = (Version){v1.41.1}(OS){Linux}\n"),
              std::string::npos)
        << text;
}

// Each start that cannot work names the option and what is wrong with it.
TEST(QVHostStart, TheReasonAnEngineDidNotStartIsShown)
{
    const std::string dir = qvTestTempDir("qvhoststart.");
    const struct {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"--local", "Addr=127.0.0.1:0"}, "Server option: no Addr"},
        {{"--server", "Name=server;Addr=127.0.0.1:9"}, "Local option: no Addr"},
        {{"--server", "Addr=127.0.0.1:9", "--local", "Addr=127.0.0.1:0"}, "Server option: no Name"},
        {{"--server", "Name=server;Addr=127.0.0.1:9", "--local", "Addr=no-such-form"},
         "Local option Addr=no-such-form"},
        {{"--node", "Type=1", "--local", "Addr=127.0.0.1:0;Name=srv"}, "Node option Cert: missing"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {QV_HOST_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("-");
        std::vector<char*> argv;
        for (std::string& s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        const std::string err = dir + "/err";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, QV_HOST_BIN, &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        const std::string text = ReadFile(err);
        EXPECT_NE(text.find("qvhost: the engine did not start: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
}

// Without a display the host chooses the headless window layer, opens its
// page window, registers it, paints it and stops cleanly, its engine's log
// in the sandbox (or the folder asked for); asked for X11 it
// says that the layer did not start.
TEST(QVHostWindow, HeadlessWithoutADisplay)
{
    unsetenv("DISPLAY");
    const std::string dir = qvTestTempDir("qvhostgui.");
    const std::string local = "Addr=127.0.0.1:" + std::to_string(qvTestFreePort(SOCK_DGRAM));
    const std::string server =
        "Name=server;Addr=127.0.0.1:" + std::to_string(qvTestFreePort(SOCK_DGRAM));
    QVProgram host;
    ASSERT_TRUE(
        host.Start({QV_HOST_BIN, "--local", local, "--server", server, "-"}, dir + "/auto.out"));
    EXPECT_EQ(host.Wait(60000), 0) << host.Output();
    const std::string text = host.Output();
    EXPECT_NE(text.find("qvhost: page window 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" (headless), handle 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("qvhost: page window painted"), std::string::npos) << text;
    // The engine's log opened in the sandbox's "Log" folder, with lines of
    // the engine in it.
    char logs[1024];
    ASSERT_TRUE(qvSandboxGetSub("Log", logs, sizeof(logs), 0));
    EXPECT_NE(text.find(std::string("qvhost: engine log in ") + logs), std::string::npos) << text;
    EXPECT_FALSE(qvTestReadLogs(logs).empty()) << "no engine log in " << logs;
    // Another folder when asked for.
    const std::string chosen = dir + "/logs";
    ASSERT_EQ(mkdir(chosen.c_str(), 0700), 0);
    QVProgram other;
    ASSERT_TRUE(
        other.Start({QV_HOST_BIN, "--local", local, "--server", server, "--log-dir", chosen, "-"},
                    dir + "/other.out"));
    EXPECT_EQ(other.Wait(60000), 0) << other.Output();
    EXPECT_NE(other.Output().find("qvhost: engine log in " + chosen), std::string::npos);
    EXPECT_FALSE(qvTestReadLogs(chosen).empty()) << "no engine log in " << chosen;

    QVProgram x11;
    ASSERT_TRUE(x11.Start({QV_HOST_BIN, "--gui", "x11", "-"}, dir + "/x11.out"));
    EXPECT_EQ(x11.Wait(60000), 1);
    EXPECT_NE(x11.Output().find("qvhost: the window layer did not start"), std::string::npos);
    QVProgram bad;
    ASSERT_TRUE(bad.Start({QV_HOST_BIN, "--gui", "wayland", "-"}, dir + "/bad.out"));
    EXPECT_EQ(bad.Wait(60000), 2);
}

// A page host's capture devices wait for the user's word (the answer
// switch --permit plays the user): a camera preview (its camera opens later
// on the node's thread) and a screen share (its capture opens within the
// request) both answer 13 until allowed. The first refusal asks once;
// Allow lets the next open through and is kept for the next run, Deny is
// kept and never asked again, no answer leaves the host quiet (no second
// question). Another host is asked again, and a page cannot write the
// settings file through its util commands.
TEST(QVHostDevices, CaptureDevicesWaitForTheUsersWord)
{
    const std::string dir = qvTestTempDir("qvhostdev.");
    char sandbox[1024], path[1024];
    ASSERT_TRUE(qvSandboxGetSub("grant", sandbox, sizeof(sandbox), 1));
    ASSERT_TRUE(qvDefSettingPath(path, sizeof(path)));
    const std::string settings = path;
    const std::string grant = std::string(sandbox) + "/grant.cfg";
    std::ofstream(grant) << "(DEVICE){(Allow){quiet.example=7;deny.example=7;}(Deny){}}";
    const std::string cam = "(Code){0}(Mode){2}(Rate){25}(Wnd){(PosX){0}(PosY){0}(SizeX){320}"
                            "(SizeY){240}(Handle){0}}";
    const std::string share = "(Title){}(NotifyTxt){}(Side){0}(Wnd){0}(Option){0}";
    const std::string script = "UtilCmd FileMove (Src){" + grant + "}(Dst){" + settings +
        "}\n"
        "ObjectAdd cam QV_CLASS_Video - 2\n"
        "ObjectRequest cam 32 open " +
        cam +
        "\n"
        "Wait 500\n"
        "ObjectAdd scr QV_CLASS_Screen\n"
        "ObjectRequest scr 32 open " +
        share +
        "\n"
        "ObjectRequest scr 32 open " +
        share +
        "\n"
        "ObjectRequest cam 33 close\n"
        "ObjectRequest cam 32 open " +
        cam +
        "\n"
        "Wait 500\n";
    std::ofstream(dir + "/script") << script;

    const struct {
        const char* host;
        const char* permit;
        std::vector<std::string> asked; // the questions, in order
        // The requests' answers in order: the preview's open, the two
        // shares, the preview's close (6 when it never opened) and open
        // again.
        std::vector<std::string> answers;
        size_t refusals; // the gate's refusals in the log
    } runs[] = {
        {"allow.example",
         "allow",
         {"camera: allow", "screen: allow"},
         {"13", "13", "0", "6", "0"},
         2},
        {"deny.example",
         "deny",
         {"camera: deny", "screen: deny"},
         {"13", "13", "13", "6", "13"},
         4},
        {"quiet.example", "none", {"camera: no answer"}, {"13", "13", "13", "6", "13"}, 4},
        // Kept from the first run: nothing asked, nothing refused (the
        // second share finds the first one open: 6).
        {"allow.example", "deny", {}, {"0", "0", "6", "0", "0"}, 0},
    };
    int n = 0;
    for (const auto& r : runs) {
        SCOPED_TRACE(std::string(r.host) + " " + r.permit);
        const std::string logs = dir + "/log" + std::to_string(++n);
        ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
        QVProgram host;
        ASSERT_TRUE(host.Start({QV_HOST_BIN,
                                "--class",
                                "QV_CLASS_Video:4;QV_CLASS_Screen:2",
                                "--local",
                                "Addr=127.0.0.1:0",
                                "--server",
                                "Name=server;Addr=127.0.0.1:9",
                                "--audio",
                                "virtual",
                                "--camera",
                                "virtual",
                                "--gui",
                                "headless",
                                "--log-dir",
                                logs,
                                "--page-host",
                                r.host,
                                "--permit",
                                r.permit,
                                dir + "/script"},
                               dir + "/run" + std::to_string(n) + ".out"));
        EXPECT_GE(host.Wait(120000), 0);
        const std::string out = host.Output();
        std::vector<std::string> asked;
        const std::string prefix = std::string("qvhost: ") + r.host + " wants to use your ";
        for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
            asked.push_back(
                out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size()));
        EXPECT_EQ(asked, r.asked) << out;
        // The page's move onto the settings file is refused.
        EXPECT_NE(out.find("UtilCmd = 0\n"), std::string::npos) << out;
        std::vector<std::string> answers;
        const std::string request = "ObjectRequest = ";
        for (size_t at = out.find(request); at != std::string::npos; at = out.find(request, at + 1))
            answers.push_back(
                out.substr(at + request.size(), out.find('\n', at) - at - request.size()));
        EXPECT_EQ(answers, r.answers) << out;
        EXPECT_EQ(qvTestCount(qvTestReadLogs(logs),
                              std::string("DeviceGate, refused: Host=") + r.host + ","),
                  r.refusals);
    }
    // The page's copy onto the settings file was refused: the file holds
    // only the user's answers.
    const std::string kept = ReadFile(settings);
    EXPECT_NE(kept.find("allow.example=6"), std::string::npos) << kept;
    EXPECT_NE(kept.find("deny.example=6"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("=7"), std::string::npos) << kept;
}

} // namespace
