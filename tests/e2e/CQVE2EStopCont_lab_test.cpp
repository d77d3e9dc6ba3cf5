// A receiving engine that stands still: alice (a1) sends bob (b1) a Data
// message every half second while bob's engine is stopped (SIGSTOP) for 3
// to 25 s and continued (SIGCONT), a few times, with two busy threads
// beside them. Every message alice's page was told was sent (request
// answer 0) must reach bob's page or come back to alice's page as
// undelivered (event 33); one refused (any other answer) was reported
// failed and need not. The 25 s stop outlasts the sender's
// common-try limit, so its link gives up and starts its handshake again
// while bob stands still. After each continue every message sent so far
// must arrive within a bound far beyond the resend and handshake times;
// the case reports how long each took. QV_E2E_STOPS gives other stops
// (seconds, comma-separated, e.g. "5,5,5,5,8") for a longer hunt.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QVE2EPair.h"
#include "QVTestWait.h"

namespace {

using namespace e2e;

constexpr uint32_t kSendEveryMs = 500;
constexpr double kRunSeconds = 2.0;   // sending between two stops
constexpr uint32_t kArriveMs = 60000; // after a continue, for the backlog

// The stops in seconds: QV_E2E_STOPS, or 3, 6, 12 and 25.
std::vector<double> Stops()
{
    std::vector<double> stops;
    const char* text = getenv("QV_E2E_STOPS");
    std::istringstream in(text ? text : "");
    std::string item;
    while (std::getline(in, item, ',')) {
        const double s = strtod(item.c_str(), nullptr);
        if (s > 0 && s <= 120)
            stops.push_back(s);
    }
    return stops.empty() ? std::vector<double>{3, 6, 12, 25} : stops;
}

// Continues a stopped page when the case leaves early, so that the
// page's own end can run.
class Stopped {
public:
    explicit Stopped(Page& page) : m_page(page), m_stopped(page.Signal(SIGSTOP)) { }
    ~Stopped() { Continue(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    bool Ok() const { return m_stopped; }
    void Continue()
    {
        if (m_stopped)
            m_page.Signal(SIGCONT);
        m_stopped = false;
    }

private:
    Page& m_page;
    bool m_stopped;
};

// Two threads that keep cores busy while they live.
class BusyLoad {
public:
    BusyLoad()
    {
        for (int i = 0; i < 2; i++)
            m_threads.emplace_back([this] {
                volatile uint64_t x = 0;
                while (m_busy.load(std::memory_order_relaxed))
                    x = x + 1;
            });
    }
    ~BusyLoad()
    {
        m_busy = false;
        for (std::thread& t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_busy{true};
    std::vector<std::thread> m_threads;
};

// The numbers of the messages "m-<n>" a page got as event `code` from
// `peer`: bob's arrivals (32), alice's undelivered messages (33).
std::set<uint32_t> Numbers(Page& page, int code, const char* peer)
{
    std::set<uint32_t> got;
    const std::regex re("^OnExtRequest object=chat method=" + std::to_string(code) +
                        " data=m-([0-9]+) handle=[0-9]+ peer=" + peer + " ");
    for (const Line& line : page.Lines()) {
        std::smatch m;
        if (std::regex_search(line.text, m, re))
            got.insert(static_cast<uint32_t>(std::stoul(m[1].str())));
    }
    return got;
}

// The messages of sent that are not in got, as text.
std::string Missing(const std::vector<uint32_t>& sent, const std::set<uint32_t>& got)
{
    std::ostringstream text;
    for (uint32_t n : sent)
        if (!got.count(n))
            text << " m-" << n;
    return text.str();
}

class E2EStopCont : public ServedLab {
protected:
    // alice sends one message every half second for the given time:
    // answered 0 into m_sent, otherwise into m_failed.
    bool SendFor(Page& alice, double seconds)
    {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            const uint32_t n = m_next++;
            const std::string answer =
                Call(alice, "ObjectRequest chat 32 msg m-" + std::to_string(n));
            if (answer.empty())
                return false;
            (answer == "0" ? m_sent : m_failed).push_back(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(kSendEveryMs));
        }
        return true;
    }

    uint32_t m_next = 0;
    std::vector<uint32_t> m_sent, m_failed;
    size_t m_undelivered = 0;
};

TEST_F(E2EStopCont, StoppedReceiverGetsEveryMessageReportedSent)
{
    if (!StartLab({"--nat1", "public", "--nat2", "fullcone"}, true))
        return;
    Page alice(*lab, "a1", "alice"), bob(*lab, "b1", "bob");
    ASSERT_TRUE(alice.Start(HostIp("a1", "public") + ":6001", kClasses));
    ASSERT_TRUE(bob.Start(HostIp("b1", "fullcone") + ":6002", kClasses));
    ASSERT_TRUE(LogIn(alice, passA));
    ASSERT_TRUE(LogIn(bob, passB));
    Befriend(alice, bob);
    ASSERT_TRUE(Message(alice, bob, "hello"));
    {
        BusyLoad load;
        std::ostringstream report;
        for (double stopSeconds : Stops()) {
            ASSERT_TRUE(SendFor(alice, kRunSeconds)) << alice.Tail();
            Stopped stopped(bob);
            ASSERT_TRUE(stopped.Ok()) << bob.Tail();
            ASSERT_TRUE(SendFor(alice, stopSeconds)) << alice.Tail();
            stopped.Continue();
            const auto resumed = Clock::now();
            std::set<uint32_t> got;
            const bool all = qvTestWaitUntil(
                [&] {
                    got = Numbers(bob, 32, "alice");
                    const std::set<uint32_t> lost = Numbers(alice, 33, "bob");
                    m_undelivered = lost.size();
                    got.insert(lost.begin(), lost.end());
                    return Missing(m_sent, got).empty();
                },
                static_cast<int>(kArriveMs), 200);
            ASSERT_TRUE(all) << "after a stop of " << stopSeconds << " s, bob lacks"
                             << Missing(m_sent, got)
                             << " (alice's page was told they were sent and not that they were"
                                " lost)\n"
                             << alice.Tail(60) << bob.Tail(60) << KeepFile(alice.ErrPath()) << " "
                             << KeepFile(bob.ErrPath());
            report << " " << stopSeconds << " s: " << Seconds(resumed, Clock::now()) << " s;";
        }
        Report("E2EStopCont: " + std::to_string(m_sent.size()) + " messages sent, " +
               std::to_string(m_failed.size()) + " refused, " + std::to_string(m_undelivered) +
               " reported undelivered; the rest arrived after each stop in" + report.str());
    }
    EXPECT_TRUE(Finish(alice));
    EXPECT_TRUE(Finish(bob));
    StopServers();
}

} // namespace
