// The qvloginsrv program itself on loopback: --add-user and the passwords
// it takes; a server configured on 127.0.0.1 opens no socket on another
// address; its admin socket answers one connection while another stays
// silent; guesses of a user's password from one address leave the user's
// own login from another address alone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CQVLoginAccounts.h"
#include "QVLoginLogEnv.h"
#include "QVLoginRawClient.h"
#include "QVTestFiles.h"
#include "QVTestWait.h"

// Runs the real server program as a child process and judges it from outside: by exit codes, its
// output and accounts files, its sockets under /proc, its admin socket and raw network clients.
// The fixture gives each test a fresh folder, a port and a configuration; users are added by
// separate runs of the program before the server starts, and the server counts as started once its
// output says "serving". Waits have time limits, so a hanging server fails a test instead of
// blocking it. After a test the server must end with code 0 on SIGTERM.
extern char** environ;

namespace {

using namespace qvlogin;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The raw clients' socket stacks need the timer service.
loginlab::LogEnv* const kLog = loginlab::AddLogEnv("log", "program");

// A file that is missing or cannot be opened reads as an empty string, so callers can poll a path
// and simply find nothing.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// qvloginsrv with the arguments, standard input from `input` (a file),
// standard output and error to `out`. The process id, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& input, const std::string& out)
{
    std::vector<char*> argv;
    std::string bin = QV_LOGINSRV_BIN;
    argv.push_back(bin.data());
    // argv takes writable pointers into these strings, so the copy must stay unchanged and alive
    // until posix_spawn has returned.
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1: standard error then shares its file offset, and the
    // two streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns an error number, and the pid is not to be relied on after a failure,
    // hence the reset to -1.
    if (posix_spawn(&pid, bin.c_str(), &files, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// The exit code within the limit; -1 when it did not end (it is killed).
int WaitExit(pid_t pid, int limitMs)
{
    int status = 0;
    for (int waited = 0; waited <= limitMs; waited += 20) {
        // waitpid gives 0 while the child still runs. A child ended by a signal has no exit code
        // and also yields -1.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    // Waits without WNOHANG, so the killed child is reaped and leaves no zombie.
    waitpid(pid, &status, 0);
    return -1;
}

class LoginProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = qvTestTempDir("qvloginsrv.");
        ASSERT_FALSE(dir.empty());
        port = qvTestFreePort();
        ASSERT_NE(port, 0);
        addr = "127.0.0.1:" + std::to_string(port);
        // The temporary stream closes at the end of the statement, so the whole file is on disk
        // before a child process reads it.
        std::ofstream(dir + "/server.conf")
            << "Name=server\nAddr=" << addr << "\nAccounts=" << dir << "/accounts\nLogDir=" << dir
            << "\nAdmin=" << dir << "/admin\n";
    }
    void TearDown() override
    {
        // server stays -1 in tests that start none, and kill(-1, ...) would signal every process
        // this user may signal.
        if (server > 0) {
            kill(server, SIGTERM);
            EXPECT_EQ(WaitExit(server, 30000), 0);
        }
    }
    // --add-user with the password on standard input; the exit code.
    int AddUser(const std::string& user, const std::string& password)
    {
        std::ofstream(dir + "/pass") << password << "\n";
        const pid_t pid =
            Spawn({"--config", dir + "/server.conf", "--add-user", user, "--type", "1"},
                  dir + "/pass", dir + "/add.out");
        return pid > 0 ? WaitExit(pid, 60000) : -1;
    }
    // Starts the server (an empty private accounts file unless a test
    // added users); true once it says it serves.
    bool StartServer()
    {
        // No O_TRUNC: users written by an earlier AddUser must survive the start.
        const int accounts = open((dir + "/accounts").c_str(), O_WRONLY | O_CREAT, 0600);
        if (accounts < 0)
            return false;
        close(accounts);
        // Gives the server an immediate end of input instead of the test program's own standard
        // input.
        std::ofstream(dir + "/empty").close();
        server = Spawn({"--config", dir + "/server.conf"}, dir + "/empty", dir + "/server.out");
        return server > 0 &&
            qvTestWaitUntil(
                   [&] {
                       return ReadFile(dir + "/server.out").find("serving") != std::string::npos;
                   },
                   30000);
    }
    // The local addresses ("IP:port" as /proc shows them, hex) of the
    // server's UDP sockets.
    std::vector<std::string> UdpSockets()
    {
        // A descriptor link names a socket by its inode, and the UDP table lists the inode beside
        // the local address; joining the two finds the server's own sockets.
        std::set<std::string> inodes;
        const std::string fdDir = "/proc/" + std::to_string(server) + "/fd";
        if (DIR* d = opendir(fdDir.c_str())) {
            while (dirent* e = readdir(d)) {
                char target[64] = "";
                const std::string link = fdDir + "/" + e->d_name;
                const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
                // "socket:[" and "]" take 9 characters: "socket:[12345]" has 14, which leaves the
                // 5 digits of the inode.
                if (n > 9 && std::string(target, 8) == "socket:[")
                    inodes.insert(std::string(target + 8, size_t(n) - 9));
            }
            closedir(d);
        }
        std::vector<std::string> out;
        // This table covers the whole network namespace, other processes' sockets included, so the
        // inode filter below is essential.
        std::istringstream table(ReadFile("/proc/" + std::to_string(server) + "/net/udp"));
        std::string line;
        // The first line holds the column titles.
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
            // The inode is the tenth column; the queue sizes and the timer pair are each joined by
            // a colon and read as one word.
            f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (inodes.count(inode))
                out.push_back(local);
        }
        return out;
    }

    std::string dir, addr;
    uint16_t port = 0;
    pid_t server = -1;
};

TEST_F(LoginProgram, AddUserTakesNoShortOrEmptyPassword)
{
    // The passwords have 0, 7 and 8 characters, so the last two sit on either side of the minimum
    // length.
    const struct {
        const char* user;
        const char* password;
        int exit;
    } cases[] = {
        {"empty", "", 1},
        {"seven", "7chars!", 1},
        {"eight", "8chars!!", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddUser(c.user, c.password), c.exit)
            << c.user << ": " << ReadFile(dir + "/add.out");
        // The name must stand at the start of a line, the first one or a later one; otherwise the
        // end of a longer name would match too.
        const bool listed = ReadFile(dir + "/accounts").find(std::string(c.user) + ":1:") == 0 ||
            ReadFile(dir + "/accounts").find("\n" + std::string(c.user) + ":1:") !=
                std::string::npos;
        EXPECT_EQ(listed, c.exit == 0) << c.user;
    }
}

TEST_F(LoginProgram, EverySocketIsOnTheServedAddress)
{
    ASSERT_TRUE(StartServer()) << ReadFile(dir + "/server.out");
    // The main UDP socket and the ten helpers, all on 127.0.0.1.
    const std::vector<std::string> udp = UdpSockets();
    EXPECT_GE(udp.size(), 11u);
    for (const std::string& local : udp)
        EXPECT_EQ(local.substr(0, 9), "0100007F:") << local;
}

TEST_F(LoginProgram, ASilentAdminConnectionHoldsUpNoOther)
{
    ASSERT_TRUE(StartServer()) << ReadFile(dir + "/server.out");
    auto connectAdmin = [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", (dir + "/admin").c_str());
        // Without a receive limit, a server that never answers would hang the test in recv.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 ? fd
                                                                              : (close(fd), -1);
    };
    // Connects first and sends nothing, so a server that handled connections strictly in turn
    // would leave the next one waiting.
    const int silent = connectAdmin();
    ASSERT_GE(silent, 0);
    const int admin = connectAdmin();
    ASSERT_GE(admin, 0);
    const auto asked = Clock::now();
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; SIGPIPE would end
    // the whole test program.
    ASSERT_EQ(send(admin, "list\n", 5, MSG_NOSIGNAL), 5);
    std::string answer;
    char buf[256];
    // A stream may deliver the answer in pieces, so reading goes on until the line with a lone
    // dot, or until recv times out or meets the end.
    while (answer.find("\n.\n") == std::string::npos) {
        const ssize_t n = recv(admin, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        answer.append(buf, size_t(n));
    }
    EXPECT_EQ(answer, "ok 0 sessions, 0 agents\n.\n");
    EXPECT_LT(Clock::now() - asked, seconds(2));
    close(admin);
    close(silent);
}

// Five wrong guesses for alice from 127.0.0.1 block that address; her own
// login from 127.0.0.2 still succeeds.
TEST_F(LoginProgram, GuessesFromOneAddressDoNotLockTheUserOut)
{
    const std::string alicePass = "alice-Pass-4711";
    ASSERT_EQ(AddUser("alice", alicePass), 0) << ReadFile(dir + "/add.out");
    ASSERT_TRUE(StartServer()) << ReadFile(dir + "/server.out");
    QVNetAddr to{};
    ASSERT_EQ(qvDomainToAddr(addr.c_str(), 0, &to, nullptr, 0, 1), 1);
    RawClient guesser, alice;
    ASSERT_TRUE(guesser.Start("guesser-host", to, "127.0.0.1:0"));
    ASSERT_TRUE(alice.Start("alice-host", to, "127.0.0.2:0"));
    // The handle returned here is the object that the login messages below must be addressed to.
    const uint32_t svrG = guesser.SyncServer("server", seconds(30));
    const uint32_t svrA = alice.SyncServer("server", seconds(30));
    ASSERT_NE(svrG, 0u);
    ASSERT_NE(svrA, 0u);
    RawClient::Msg m;
    for (uint32_t i = 0; i < 6; i++) {
        ASSERT_TRUE(guesser.Send(3, svrG, RawClient::LoginBytes("alice", "guess"), i));
        ASSERT_TRUE(guesser.Wait(4, milliseconds(30000), &m)) << i;
        // Guesses 0 to 4 are answered with 13; the sixth, i = 5, gets 14 because the address is
        // blocked by then. Waiting for each reply keeps the count in step.
        EXPECT_EQ(Get32(m.data, 0), i < 5 ? 13u : 14u) << i;
    }
    ASSERT_TRUE(alice.Send(3, svrA, RawClient::LoginBytes("alice", alicePass), 9));
    ASSERT_TRUE(alice.Wait(4, milliseconds(30000), &m));
    // A reply with secondId 0 is the normal form; otherwise its first four bytes hold the error
    // code, which the message prints.
    EXPECT_EQ(m.secondId, 0u) << "alice is refused: " << Get32(m.data, 0);
}

} // namespace
