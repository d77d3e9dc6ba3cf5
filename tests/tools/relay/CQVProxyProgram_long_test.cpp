// The qvproxy program on 127.0.0.1: options that would run it open or with
// an empty password are refused at start, and so is a password file that
// is no regular file of at most 4096 bytes, that others may read or that
// another user owns (run as root); a head
// that does not finish in time, or that is longer than 8192 bytes, is
// closed; wrong credentials from one address are throttled while another
// address still gets through, and each check is logged with the client,
// never with what it tried; out of descriptors it neither spins nor floods
// its log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "QVProgramPort.h"
#include "QVTestFiles.h"
#include "qvUtil.h"

namespace {

constexpr const char* kSecret = "proxy-secret-5521";

// The resident size of a process in KiB (0 once it is gone).
long ResidentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

class ProxyProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = qvTestTempDir("proxyprog");
        ASSERT_FALSE(m_dir.empty());
        std::ofstream(m_dir + "/pass") << kSecret << "\n";
        std::ofstream(m_dir + "/empty") << "";
        for (const char* name : {"pass", "empty"})
            ASSERT_EQ(chmod(Path(name).c_str(), 0600), 0);
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }

    // Starts qvproxy with the arguments after --listen 127.0.0.1:0; its port.
    uint16_t Start(const std::vector<std::string>& args, rlim_t uMaxFiles = 0)
    {
        std::vector<std::string> argv = {QV_PROXY_BIN, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!m_proxy.Start(argv, Path("proxy.txt"), uMaxFiles))
            return 0;
        return qvTestListenPort(m_proxy);
    }

    // One CONNECT to target with user:pass from the loopback address
    // from; the status line of the answer ("" when none came).
    std::string Ask(uint16_t port, const char* from, const std::string& credentials,
                    uint16_t target)
    {
        const int fd = qvTestConnect(port, from);
        if (fd < 0)
            return "";
        char b64[256];
        uint32_t size = sizeof(b64);
        qvBase64Encode(credentials.data(), static_cast<uint32_t>(credentials.size()), b64, &size);
        const std::string head = "CONNECT 127.0.0.1:" + std::to_string(target) +
            " HTTP/1.1\r\nHost:127.0.0.1\r\nProxy-Authorization: Basic " + b64 + "\r\n\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string answer;
        char c;
        while (answer.size() < 256 && recv(fd, &c, 1, 0) == 1 && c != '\n')
            answer += c;
        close(fd);
        return answer;
    }

    std::string m_dir;
    QVProgram m_proxy;
};

TEST_F(ProxyProgram, RefusesToStartOpenOrWithoutAPassword)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a password file without a user", {"--pass-file", Path("pass")}},
        {"a user without a password file", {"--user", "dave"}},
        {"an empty password", {"--user", "dave", "--pass-file", Path("empty")}},
        // Read to its end, these would never end or never start.
        {"a device as the password file", {"--user", "dave", "--pass-file", "/dev/zero"}},
        {"a FIFO as the password file", {"--user", "dave", "--pass-file", Path("fifo")}},
        {"a folder as the password file", {"--user", "dave", "--pass-file", m_dir}},
        {"a password file over 4096 bytes", {"--user", "dave", "--pass-file", Path("large")}},
        // Its password is no secret.
        {"a password file others can read", {"--user", "dave", "--pass-file", Path("others")}},
        {"a password file its group can read", {"--user", "dave", "--pass-file", Path("group")}},
    };
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    std::ofstream(Path("large")) << kSecret << "\n" << std::string(4096, 'x');
    ASSERT_EQ(chmod(Path("large").c_str(), 0600), 0);
    for (auto [name, mode] : {std::pair{"others", 0604}, std::pair{"group", 0640}}) {
        std::ofstream(Path(name)) << kSecret << "\n";
        ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
    }
    for (const Case& c : cases) {
        std::vector<std::string> argv = {QV_PROXY_BIN, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        QVProgram proxy;
        ASSERT_TRUE(proxy.Start(argv, Path("refused.txt")));
        // Refused at once; one that keeps reading is stopped before its
        // memory grows far.
        int code = -1;
        for (int i = 0; i < 500 && code < 0 && ResidentKiB(proxy.Pid()) < 256 * 1024; ++i)
            code = proxy.Wait(10);
        EXPECT_EQ(code, 2) << c.name;
    }
    QVProgram proxy;
    ASSERT_TRUE(proxy.Start(
        {QV_PROXY_BIN, "--listen", "127.0.0.1:0", "--user", "dave", "--pass-file", Path("others")},
        Path("refused.txt")));
    EXPECT_EQ(proxy.Wait(5000), 2);
    EXPECT_NE(proxy.Output().find("open to others than its owner"), std::string::npos)
        << proxy.Output();
    // Whoever owns the file may change it: a proxy run by root trusts only
    // its own and root's, however private the mode.
    if (geteuid() != 0)
        return;
    std::ofstream(Path("foreign")) << kSecret << "\n";
    ASSERT_EQ(chmod(Path("foreign").c_str(), 0600), 0);
    ASSERT_EQ(chown(Path("foreign").c_str(), 65534, gid_t(-1)), 0);
    QVProgram foreign;
    ASSERT_TRUE(foreign.Start(
        {QV_PROXY_BIN, "--listen", "127.0.0.1:0", "--user", "dave", "--pass-file", Path("foreign")},
        Path("foreign.txt")));
    EXPECT_EQ(foreign.Wait(5000), 2);
    EXPECT_NE(foreign.Output().find("owned by another user"), std::string::npos)
        << foreign.Output();
}

// A CONNECT head is judged by its own length, also when its end comes in
// the read that takes it past 8192 bytes: up to the limit it is answered,
// beyond it the connection closes unanswered.
TEST_F(ProxyProgram, AHeadOverTheLimitIsClosed)
{
    const uint16_t port = Start({});
    ASSERT_NE(port, 0) << m_proxy.Output();
    for (auto [total, answered] :
         {std::pair{8192u, true}, std::pair{8193u, false}, std::pair{9000u, false}}) {
        std::string head = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nX-Pad:";
        head += std::string(total - head.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_EQ(head.size(), total);
        const int fd = qvTestConnect(port);
        ASSERT_GE(fd, 0);
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        char c = 0;
        EXPECT_EQ(recv(fd, &c, 1, 0) == 1, answered) << total;
        close(fd);
    }
}

TEST_F(ProxyProgram, AnUnfinishedHeadIsClosed)
{
    const uint16_t port = Start({"--head-seconds", "1"});
    ASSERT_NE(port, 0) << m_proxy.Output();
    const int fd = qvTestConnect(port);
    ASSERT_GE(fd, 0);
    const std::string part = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost:";
    send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    const auto start = std::chrono::steady_clock::now();
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    close(fd);
}

TEST_F(ProxyProgram, GuessesFromOneAddressAreThrottled)
{
    // What the proxy connects a granted client to.
    const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(target, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(target, 8), 0);
    socklen_t len = sizeof(sa);
    getsockname(target, reinterpret_cast<sockaddr*>(&sa), &len);
    const uint16_t targetPort = ntohs(sa.sin_port);

    const uint16_t port = Start({"--user", "dave", "--pass-file", Path("pass")});
    ASSERT_NE(port, 0) << m_proxy.Output();
    uint32_t checked = 0;
    uint32_t throttled = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string answer =
            Ask(port, "127.0.0.1", "dave:guess" + std::to_string(i), targetPort);
        checked += answer.compare(0, 12, "HTTP/1.1 407") == 0;
        throttled += answer.compare(0, 12, "HTTP/1.1 429") == 0;
    }
    EXPECT_LE(checked, 5u);
    EXPECT_EQ(checked + throttled, 20u);
    // The guessing address gets no further check, not even of the right
    // password; another address does.
    EXPECT_EQ(Ask(port, "127.0.0.1", std::string("dave:") + kSecret, targetPort)
                  .compare(0, 12, "HTTP/1.1 429"),
              0);
    EXPECT_EQ(Ask(port, "127.0.0.2", std::string("dave:") + kSecret, targetPort)
                  .compare(0, 12, "HTTP/1.1 200"),
              0)
        << m_proxy.Output();
    // Each check is logged with the client; what it tried, in clear or in
    // Base64, never.
    const std::string log = m_proxy.Output();
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex("refused CONNECT 127\\.0\\.0\\.1:[0-9]+ from 127\\.0\\.0\\.1:[0-9]+: "
                   "wrong or missing credentials\n")))
        << log;
    char b64[64];
    uint32_t size = sizeof(b64);
    qvBase64Encode("dave:guess0", 11, b64, &size);
    for (const std::string& tried : {std::string(kSecret), std::string("guess0"), std::string(b64)})
        EXPECT_EQ(log.find(tried), std::string::npos) << tried;
    close(target);
}

TEST_F(ProxyProgram, OutOfDescriptorsItPausesAndLogsOnce)
{
    const uint16_t port = Start({}, 32);
    ASSERT_NE(port, 0) << m_proxy.Output();
    std::vector<int> flood;
    for (int i = 0; i < 64; ++i) {
        const int fd = qvTestConnect(port);
        ASSERT_GE(fd, 0);
        flood.push_back(fd);
    }
    qvTestWaitUntil([&] { return m_proxy.Output().find("errno=24") != std::string::npos; }, 3000);
    const double cpuBefore = m_proxy.CpuSeconds();
    const size_t linesBefore = qvTestCount(m_proxy.Output(), "errno=24");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = m_proxy.CpuSeconds() - cpuBefore;
    const size_t lines = qvTestCount(m_proxy.Output(), "errno=24") - linesBefore;
    EXPECT_LT(cpu, 0.5) << "a loop that spins takes about 2 s";
    EXPECT_LE(lines, 1u) << m_proxy.Output().substr(0, 2000);
    for (int fd : flood)
        close(fd);
    // Served again: a request that is not a CONNECT is answered 400.
    const int fd = qvTestConnect(port);
    ASSERT_GE(fd, 0);
    send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    char buf[13] = {};
    EXPECT_EQ(recv(fd, buf, 12, MSG_WAITALL), 12);
    EXPECT_STREQ(buf, "HTTP/1.1 400");
    close(fd);
}

} // namespace
