// Load: one login server (qvloginsrv on s1) and 200 engines, 25 in each of
// eight processes (qve2eload) on the hosts a1..a4 and b1..b4 of a lab with
// public LANs. Every engine logs in, checks two other users' status every
// few seconds and pings its partner every second over a Data object; each
// ping is answered. The run lasts QV_E2E_LOAD_SECONDS (60 by default; more
// by hand), on one schedule for every driver: pings stop 10 s before the
// end and no driver closes before it, so a ping left open is one not
// answered in 10 s (listed by its driver), never one whose partner had
// closed. The server's memory is sampled every second: after the logins
// it stays within a bound. The report gives the logins per second, the
// messages and the server's CPU time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QVE2EKit.h"

namespace {

using namespace e2e;

constexpr uint32_t kProcesses = 8;
constexpr uint32_t kPerProcess = 25;
constexpr uint32_t kUsers = kProcesses * kPerProcess;
// Seconds after the run that the drivers may take to end (their engines'
// closes): the case's time-out is 300 s, the default run 60 s.
constexpr uint32_t kEndBoundSeconds = 200;

uint32_t LoadSeconds()
{
    const char* text = getenv("QV_E2E_LOAD_SECONDS");
    const long v = text ? strtol(text, nullptr, 10) : 0;
    return v >= 30 && v <= 86400 ? uint32_t(v) : 60;
}

// Resident memory of a process in KiB, 0 when it cannot be read.
uint64_t RssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

// CPU seconds (user + system) a process has used so far.
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; i++)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The driver's own lines of its standard error (among its engines' debug
// lines): its start, pings not answered, pings it could not answer, its
// close.
std::string DriverLines(const std::string& path)
{
    std::ifstream all(path);
    std::string line, out;
    while (std::getline(all, line))
        if (line.rfind("qve2eload: ", 0) == 0)
            out += line + "\n";
    return out;
}

// A number after `key` in text, 0 when absent.
double After(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
}

uint32_t Field(const std::string& text, const std::string& key)
{
    const size_t at = text.find(" " + key + "=");
    return at == std::string::npos ? 0 : uint32_t(std::stoul(text.substr(at + key.size() + 2)));
}

TEST(E2ELoad, TwoHundredEnginesAgainstOneLoginServer)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    const uint32_t seconds = LoadSeconds();
    QVLab lab({"--nat1", "public", "--nat2", "public", "--hosts", "4"});
    ASSERT_TRUE(lab.IsUp());
    const std::string secret = NewPassword();
    std::map<std::string, std::string> users;
    for (uint32_t n = 0; n < kUsers; n++)
        users["u" + std::to_string(n)] = secret + std::to_string(n);
    LoginServer server(lab);
    // Accounts keeping their secret: the login rate is the server's, not
    // that of the key derivation (which the other cases go through).
    ASSERT_TRUE(server.AddUsers(users, true));
    ASSERT_TRUE(server.Start("MaxPeer=1024\n")) << server.Tail();
    const pid_t srv = server.Pid();
    const double cpuBefore = CpuSeconds(srv);

    std::vector<std::unique_ptr<Proc>> drivers;
    const std::string dir = TempDir() + "/load";
    mkdir(dir.c_str(), 0700);
    const auto start = Clock::now();
    // One schedule for every driver on the one wall clock: none closes its
    // engines while a ping to them may still be answered.
    const std::string startAt =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    for (uint32_t p = 0; p < kProcesses; p++) {
        const std::string node = std::string(p < 4 ? "a" : "b") + std::to_string(p % 4 + 1);
        auto proc = std::make_unique<Proc>();
        ASSERT_TRUE(proc->Start(lab, node,
                                {QV_E2E_LOAD_BIN, "--ip", HostIp(node, "public"), "--base-port",
                                 "7000", "--first", std::to_string(p * kPerProcess), "--count",
                                 std::to_string(kPerProcess), "--users", std::to_string(kUsers),
                                 "--seconds", std::to_string(seconds), "--quiet", "10",
                                 "--start-at", startAt},
                                dir + "/home" + std::to_string(p), dir + "/out" + std::to_string(p),
                                dir + "/err" + std::to_string(p), true));
        ASSERT_TRUE(proc->Write(secret + "\n"));
        proc->CloseInput();
        drivers.push_back(std::move(proc));
    }
    // The server's memory once a second; the sessions from the admin list.
    // The drivers end by themselves once the run is over and their engines
    // are closed, which on a loaded machine takes a while (25 engines each,
    // closed one after the other, each joining its threads): one bound for
    // all of it, within the case's time-out.
    uint64_t rssAfterLogin = 0, rssMax = 0;
    uint32_t sessionsMax = 0;
    double allLoggedIn = 0;
    bool running = true;
    while (running && Seconds(start, Clock::now()) < seconds + kEndBoundSeconds) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const uint64_t rss = RssKiB(srv);
        rssMax = std::max(rssMax, rss);
        const std::string list = server.Admin("list");
        const uint32_t sessions = uint32_t(std::count(list.begin(), list.end(), '\n'));
        sessionsMax = std::max(sessionsMax, sessions);
        if (!allLoggedIn && sessions >= kUsers) {
            allLoggedIn = Seconds(start, Clock::now());
            rssAfterLogin = rss;
        }
        running = false;
        for (auto& d : drivers)
            running = running || d->Running();
    }
    const double cpu = CpuSeconds(srv) - cpuBefore;
    const double wall = Seconds(start, Clock::now());
    uint32_t loggedIn = 0, synced = 0, pings = 0, pongs = 0, heard = 0, answered = 0, infos = 0,
             relogins = 0;
    double lastLogin = 0, closeMax = 0, lateMax = 0;
    for (uint32_t p = 0; p < kProcesses; p++) {
        const std::string own = DriverLines(dir + "/err" + std::to_string(p));
        EXPECT_EQ(drivers[p]->Wait(1000), 0) << "driver " << p << ":\n"
                                             << TailOf(dir + "/out" + std::to_string(p), 5) << own;
        lateMax = std::max(lateMax, After(own, " started "));
        const std::string summary = TailOf(dir + "/out" + std::to_string(p), 1);
        loggedIn += Field(summary, "loggedin");
        synced += Field(summary, "synced");
        pings += Field(summary, "pings");
        pongs += Field(summary, "pongs");
        heard += Field(summary, "heard");
        answered += Field(summary, "answered");
        infos += Field(summary, "infos");
        relogins += Field(summary, "relogins");
        lastLogin = std::max(lastLogin, After(summary, " lastlogin="));
        closeMax = std::max(closeMax, After(own, " closed in "));
    }
    EXPECT_EQ(loggedIn, kUsers);
    EXPECT_EQ(synced, kUsers);
    EXPECT_EQ(relogins, 0u);
    EXPECT_GT(pings, 0u);
    EXPECT_EQ(pongs, pings);
    EXPECT_EQ(answered, heard) << "pings received but not answered";
    EXPECT_GT(allLoggedIn, 0) << "the server never listed every user at once";
    // Bounded: after every login, the server grows by less than half again.
    EXPECT_LT(rssMax, rssAfterLogin + rssAfterLogin / 2 + 16 * 1024)
        << "server memory after logins " << rssAfterLogin << " KiB, peak " << rssMax << " KiB";
    char line[560];
    snprintf(line, sizeof(line),
             "load: %u engines in %u processes for %u s: all logged in after %.1f s (%.0f "
             "logins/s), %u pings %u pongs, %u status answers, server CPU %.1f s of %.0f s "
             "(%.0f%%), memory %llu KiB after logins, peak %llu KiB; drivers started up to %.1f "
             "s into the run, a driver's engines closed in %.1f s at most",
             kUsers, kProcesses, seconds, lastLogin, lastLogin > 0 ? kUsers / lastLogin : 0.0,
             pings, pongs, infos, cpu, wall, 100 * cpu / wall,
             static_cast<unsigned long long>(rssAfterLogin),
             static_cast<unsigned long long>(rssMax), lateMax, closeMax);
    Report(line);
    EXPECT_EQ(server.Stop(), 0) << server.Tail();
}

} // namespace
