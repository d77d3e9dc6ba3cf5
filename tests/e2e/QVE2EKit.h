// What the end-to-end lab tests share: the real programs started inside
// the hosts of a lab (tests/lab/QVLab.h) and driven from the test.
//
// - Proc: one program run in a lab host's network namespace (fork, setns,
//   exec) with its own HOME, its standard output and error in files; the
//   test may keep a pipe to its standard input.
// - Page: a qvhost engine (one page) driven through its call script on
//   standard input (qvhost --live); what the page sees is read back line by
//   line with the time each line was first seen.
// - LoginServer: qvloginsrv on s1 (203.0.113.10:5000) with a fresh
//   configuration and accounts file; Relay: qvrelay on s1 (TCP 443 for the
//   TCP tunnel, 80 for the HTTP tunnel, UDP on 203.0.113.11), which relays
//   to the login server beside it (--allow-own).
//
// Every wait is bounded; Stop and the destructors end only the processes
// they started (SIGTERM, then SIGKILL after a bound). Threads: the test's
// main thread uses all of it.
#pragma once
#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "QVLab.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kServerIp = "203.0.113.10";
inline constexpr const char* kServerAddr = "203.0.113.10:5000";
inline constexpr const char* kRelayIp = "203.0.113.11";

// Seconds between two points of the steady clock.
double Seconds(Clock::time_point from, Clock::time_point to);

// The test's own temporary folder (TMPDIR of tests/isolate.sh).
std::string TempDir();
// Paths of the programs under test.
std::string HostBin();
std::string LoginBin();
std::string RelayBin();

// The lab address (IPv4) of host node, given the behaviour of its router:
// a1.. behind r1, b1.. behind r2 (the LAN is public for "public").
std::string HostIp(const std::string& node, const std::string& routerType);

// A relay list (the engine's Relay option) naming the lab's relay server:
// the TCP tunnel on port 443, then the HTTP tunnel on port 80.
std::string RelayList();

// The file's SHA-256 in hex, "" when it cannot be read.
std::string FileSha256(const std::string& path);
// How two files differ: their sizes and the first differing offset.
std::string FileDiff(const std::string& a, const std::string& b);
// Writes size bytes of a seeded pattern; false when it cannot.
bool WritePattern(const std::string& path, uint32_t size, uint32_t seed);
// The last lines of a text file (for failure messages).
std::string TailOf(const std::string& path, size_t lines);

class Proc {
public:
    Proc() = default;
    ~Proc() { Stop(); }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    // Starts argv[0] with argv inside node's namespace of lab, with HOME
    // (and TMPDIR, XDG_*) set to home, standard output and error appended
    // to outPath and errPath, and with withInput a pipe to its standard
    // input (else /dev/null). false when it could not start.
    bool Start(const QVLab& lab, const std::string& node, const std::vector<std::string>& argv,
               const std::string& home, const std::string& outPath, const std::string& errPath,
               bool withInput);
    // Writes text to the program's standard input; false when it cannot.
    bool Write(const std::string& text);
    // Closes the standard input (the end of a script).
    void CloseInput();
    bool Running();
    // Waits up to ms for the program to end: its exit status, 128 + signal
    // number when a signal ended it, -1 when it is still running.
    int Wait(uint32_t ms);
    // Sends sig and waits up to ms, then SIGKILL: the status as Wait's.
    int Stop(int sig = SIGTERM, uint32_t ms = 5000);
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_status = -1;
};

// One line a page printed, with the time the test first saw it.
struct Line {
    Clock::time_point at;
    std::string text;
};

class Page {
public:
    // name: the page's user name (also the client text), node: its lab host;
    // its files in the folder page-<tag> (tag: the name when empty).
    Page(const QVLab& lab, std::string node, std::string name, const std::string& tag = "");
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Starts qvhost at localAddr with the login server as "server", the
    // given class text, the relay list and node option items (Option=1:
    // the engine logs in again by itself when it lost the server); extraArgs
    // go before the script (device options).
    bool Start(const std::string& localAddr, const std::string& classText,
               const std::string& relay = RelayList(),
               const std::string& nodeText = "MaxPeer=32;Option=1",
               const std::vector<std::string>& extraArgs = {});
    // Sends one script line.
    bool Send(const std::string& line);
    // Sends a line and waits until qvhost has run it (a call whose result it
    // prints follows): for "Answer" lines, which must be in force before an
    // event that the test provokes elsewhere arrives.
    bool SendNow(const std::string& line);
    // The first line from index `from` on matching re, waiting up to ms;
    // its index in *index. false at the bound or when the page ended.
    bool Await(const std::regex& re, uint32_t ms, Line* out = nullptr, size_t from = 0,
               size_t* index = nullptr);
    bool Has(const std::regex& re, size_t from = 0);
    // Every line seen so far (reads what the page wrote since).
    std::vector<Line> Lines();
    size_t Count() { return Lines().size(); }

    // Logs in as name/pass (the server object's request 32, param "login"),
    // waits for the reply: true on error 0; *at the time it came.
    bool Login(const std::string& pass, uint32_t ms, Clock::time_point* at = nullptr);
    // Ends the script (end of input) and waits for qvhost to end: its exit
    // status (0: every line taken, no sanitizer report), -1 still running.
    int Finish(uint32_t ms = 30000);
    // Kills the page at once (SIGKILL): a crash, as far as the peers see.
    void Kill();
    // Sends sig to the page's engine (SIGSTOP, then SIGCONT: a machine that
    // stood still, as its peers see it); false when it is not running.
    bool Signal(int sig);
    bool Running() { return m_proc.Running(); }

    const std::string& Name() const { return m_name; }
    const std::string& Node() const { return m_node; }
    // qvhost's standard error (the host's own notices).
    std::string ErrPath() const { return m_dir + "/err"; }
    // The engine's sandbox folder (files go in and out only there).
    std::string Sandbox() const { return m_home + "/Documents/Quovanta"; }
    // What the test prints when the page did not see what it should.
    std::string Tail(size_t lines = 25);

private:
    const QVLab& m_lab;
    std::string m_node, m_name, m_dir, m_home;
    Proc m_proc;
    std::vector<Line> m_lines;
    std::string m_partial;
    off_t m_read = 0;
    int m_starts = 0;
};

class LoginServer {
public:
    explicit LoginServer(const QVLab& lab, std::string tag = "srv");
    // Adds users (name -> password) to a fresh accounts file; digest: the
    // accounts keep the password (fast logins, for load), else PBKDF2.
    bool AddUsers(const std::map<std::string, std::string>& users, bool digest = false);
    // Starts qvloginsrv on s1 (203.0.113.10:5000); true once it serves.
    bool Start(const std::string& extraConfig = "");
    int Stop(int sig = SIGTERM) { return m_proc.Stop(sig); }
    pid_t Pid() const { return m_proc.Pid(); }
    // An admin command's answer (the lines before ".").
    std::string Admin(const std::string& command);
    std::string Tail(size_t lines = 25);

private:
    const QVLab& m_lab;
    std::string m_dir;
    Proc m_proc;
    int m_starts = 0;
};

class Relay {
public:
    explicit Relay(const QVLab& lab);
    bool Start();
    int Stop() { return m_proc.Stop(); }
    std::string Tail(size_t lines = 25);

private:
    const QVLab& m_lab;
    std::string m_dir;
    Proc m_proc;
};

// Random password: it goes only to the programs' standard input.
std::string NewPassword();

// Names a path code of the Peer class's peer information (Through).
std::string PathName(uint32_t through);
// The path between two engines from the codes each side reports (-1:
// unknown): a relay when either side sends through one (the other then
// sends plain UDP to the relay's tunnel address), else the more elaborate
// of the two UDP paths.
std::string PairPath(int a, int b);
// The Through value of a peer information text, -1 when there is none.
int ThroughOf(const std::string& infoText);

// Copies a file the case made (its temporary folder goes with it) beside the
// report file, in e2e-kept/, under the case's name, for a look after a
// failure; the copy's path, "" when it could not be made.
std::string KeepFile(const std::string& path);

// Appends one line to the report file of the suite (REPORT_PATH), which the
// report case prints at the end; also prints it to standard output.
void Report(const std::string& line);

} // namespace e2e
