/*
 * Runs the programs under test as child processes inside a lab's network namespaces, and gives the
 * tests a way to drive them and read their results. Proc does the fork, input pipe and reaping;
 * Page, LoginServer and Relay each hold one and add their own folder, arguments and readiness
 * check. Commands go to a page through its input pipe, while its answers come back through an
 * output file that is polled, so nothing here needs a reader thread. Accounts are written before
 * the login server needs them, and a page logs in after it has started. Free functions at both
 * ends prepare addresses and test data and turn path codes into report lines.
 */
#include "QVE2EKit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qvUtil.h"

extern char** environ;

namespace e2e {

namespace {

void Sleep(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A file that is missing or unreadable gives an empty string, the same as an empty file. The
// pollers rely on this, as they may look before the child has written anything.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder of the test's own (made once, kept: isolate.sh removes it).
std::string MakeDir(const std::string& name)
{
    const std::string dir = TempDir() + "/" + name;
    // The result is ignored because the folder may exist already. Only one level is made, so the
    // temporary folder itself must exist.
    mkdir(dir.c_str(), 0700);
    return dir;
}

} // namespace

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// A TMPDIR that is set but empty counts as unset. This is the test's own folder: Proc::Start gives
// each child another TMPDIR below its home.
std::string TempDir()
{
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

std::string HostBin()
{
    return QV_E2E_HOST_BIN;
}
std::string LoginBin()
{
    return QV_E2E_LOGIN_BIN;
}
std::string RelayBin()
{
    return QV_E2E_RELAY_BIN;
}

std::string HostIp(const std::string& node, const std::string& routerType)
{
    const bool first = !node.empty() && node[0] == 'a';
    std::string prefix;
    if (routerType == "public")
        prefix = first ? "198.51.100" : "192.0.2";
    else
        prefix = first ? "10.0.1" : "10.0.2";
    return prefix + "." + std::to_string(10 + std::stoi(node.substr(1)));
}

// Type 0 goes with port 443 and type 1 with port 80. These are the two ports Relay::Start listens
// on, so change them together.
std::string RelayList()
{
    return std::string("(R){(Type){0}(Load){1}(Addr){") + kRelayIp +
        ":443}}(R){(Type){1}(Load){1}(Addr){" + kRelayIp + ":80}}";
}

// Gives 64 hex digits, or an empty string when the file is empty, unreadable or could not be
// hashed. Check for the empty string before comparing two digests, as two missing files would look
// equal.
std::string FileSha256(const std::string& path)
{
    const std::string bytes = ReadAll(path);
    if (bytes.empty())
        return "";
    // 64 hex digits and the ending null.
    char hex[65];
    return qvSHA256Text(bytes.data(), static_cast<uint32_t>(bytes.size()), hex, sizeof(hex)) == 1
        ? hex
        : "";
}

// The offset counts from 0. When one file is the start of the other, it is the length of the
// shorter one; for equal files it is their common size.
std::string FileDiff(const std::string& a, const std::string& b)
{
    const std::string x = ReadAll(a), y = ReadAll(b);
    size_t at = 0;
    while (at < x.size() && at < y.size() && x[at] == y[at])
        at++;
    return "sizes " + std::to_string(x.size()) + " and " + std::to_string(y.size()) +
        ", first difference at " + std::to_string(at);
}

// The same size and seed give the same bytes, so a test can make a file again instead of storing
// it. Seed 1 makes x 1103527590 in the first round, and its bits 16 to 23 give the byte 0xC6.
bool WritePattern(const std::string& path, uint32_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed;
    for (uint32_t i = 0; i < size; i++) {
        // Unsigned arithmetic wraps at 32 bits, which the sequence depends on. The byte is taken
        // from higher bits because the lowest bits of such a generator repeat after very few
        // steps.
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 16);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string TailOf(const std::string& path, size_t lines)
{
    const std::string all = ReadAll(path);
    size_t pos = all.size();
    // One round more than the lines asked for, because the first newline found is normally the one
    // ending the file. For "a\nb\nc\n" and one line, pos goes from 6 to 5 to 3, and the result is
    // "\nc\n", with the newline before it.
    for (size_t n = 0; n <= lines && pos > 0; n++) {
        const size_t nl = all.rfind('\n', pos - 1);
        if (nl == std::string::npos) {
            pos = 0;
            break;
        }
        pos = nl;
    }
    return all.substr(pos);
}

// 24 hex digits of 4 bits each make 96 bits. Hex digits need no escaping between the braces of the
// login request or as a line of input.
std::string NewPassword()
{
    std::random_device rd;
    std::string pass;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 24; i++)
        pass += digits[rd() % 16];
    return pass;
}

// ------------------------------------------------------------------- Proc

bool Proc::Start(const QVLab& lab, const std::string& node, const std::vector<std::string>& args,
                 const std::string& home, const std::string& outPath, const std::string& errPath,
                 bool withInput)
{
    // One child at a time: an earlier one must have been reaped by Wait or Stop before the object
    // can start another.
    if (m_pid > 0 || args.empty())
        return false;
    // Everything the child needs is made before fork: after it, only
    // system calls run there (the test has threads).
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        const std::string item = *e;
        // The inherited values are dropped so that the ones added below are not duplicates, and no
        // child touches the real home or the folders of another.
        if (item.rfind("HOME=", 0) == 0 || item.rfind("TMPDIR=", 0) == 0 ||
            item.rfind("XDG_", 0) == 0)
            continue;
        env.push_back(item);
    }
    mkdir(home.c_str(), 0700);
    for (const char* sub : {"/tmp", "/config", "/data", "/cache", "/state", "/run"})
        mkdir((home + sub).c_str(), 0700);
    env.push_back("HOME=" + home);
    env.push_back("TMPDIR=" + home + "/tmp");
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    env.push_back("XDG_DATA_HOME=" + home + "/data");
    env.push_back("XDG_CACHE_HOME=" + home + "/cache");
    env.push_back("XDG_STATE_HOME=" + home + "/state");
    env.push_back("XDG_RUNTIME_DIR=" + home + "/run");
    // The pointers are taken only once env is complete. A push_back can move the strings, and a
    // short string keeps its text inside the object, so earlier pointers would dangle.
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const std::string nsPath = "/run/netns/" + lab.Name() + "-" + node;
    const int ns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    // Append mode lets both outputs name the same file, as the server and the relay do: these are
    // two separate opens, and without it each would write at its own offset over the other.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Close-on-exec keeps the pipe's write end out of other children. A copy held there would keep
    // this child from seeing the end of its input after CloseInput.
    int pipeFds[2] = {-1, -1};
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ok = ns >= 0 && out >= 0 && err >= 0 && devNull >= 0;
    if (ok && withInput)
        ok = pipe2(pipeFds, O_CLOEXEC) == 0;
    pid_t pid = -1;
    if (ok)
        pid = fork();
    if (pid == 0) {
        const int in = withInput ? pipeFds[0] : devNull;
        // setns moves only the child, so the test stays in its own network. dup2 clears
        // close-on-exec on the copies, which leaves descriptors 0, 1 and 2 open in the new
        // program.
        if (setns(ns, CLONE_NEWNET) != 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(home.c_str()) != 0)
            _exit(126);
        // A failure in the child cannot be seen by Start, which returns true once fork worked. It
        // shows later in Wait: 126 for a failed set-up, 127 for a program that could not be run.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    for (int fd : {ns, out, err, devNull, pipeFds[0]})
        if (fd >= 0)
            close(fd);
    // Also reached when an open or the pipe failed, since pid is then still -1 and no fork was
    // tried.
    if (pid < 0) {
        if (pipeFds[1] >= 0)
            close(pipeFds[1]);
        return false;
    }
    m_pid = pid;
    // Stays -1 for a child started without input, which makes Write return false.
    m_in = pipeFds[1];
    m_status = -1;
    return true;
}

// A pipe may take only part of the text, so the loop goes on from what was written. It blocks
// while the pipe is full and the child does not read.
bool Proc::Write(const std::string& text)
{
    if (m_in < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(m_in, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The child sees the end of its input. Calling it again does nothing.
void Proc::CloseInput()
{
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
}

bool Proc::Running()
{
    // Wait must come first, as it reaps a finished child and clears m_pid. The second test is
    // needed because Wait also returns -1 for a child whose status was never learnt.
    return Wait(0) == -1 && m_pid > 0;
}

// Returns the exit code, 128 plus the signal number for a killed child (SIGKILL gives 137), or -1
// if it still runs at the end of the time. With 0 it looks once. After the child has ended,
// further calls return the kept status.
int Proc::Wait(uint32_t ms)
{
    if (m_pid <= 0)
        return m_status;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_pid = -1;
            CloseInput();
            return m_status;
        }
        // No such child to wait for, so its status cannot be had and m_status keeps the -1 set by
        // Start.
        if (r < 0) {
            m_pid = -1;
            CloseInput();
            return m_status;
        }
        if (Clock::now() >= end)
            return -1;
        Sleep(20);
    }
}

// Closes the input before the signal, then falls back to SIGKILL if the child outlasts the time
// given. A child that has already been reaped just gives its kept status.
int Proc::Stop(int sig, uint32_t ms)
{
    if (m_pid <= 0) {
        CloseInput();
        return m_status;
    }
    CloseInput();
    kill(m_pid, sig);
    int status = Wait(ms);
    if (status == -1 && m_pid > 0) {
        kill(m_pid, SIGKILL);
        status = Wait(5000);
    }
    return status;
}

// ------------------------------------------------------------------- Page

Page::Page(const QVLab& lab, std::string node, std::string name, const std::string& tag)
    : m_lab(lab), m_node(std::move(node)), m_name(std::move(name))
{
    // The tag gives pages that share a name separate folders; without one, the name is used.
    m_dir = MakeDir("page-" + (tag.empty() ? m_name : tag));
    m_home = m_dir + "/home";
}

Page::~Page()
{
    m_proc.Stop(SIGKILL);
}

bool Page::Start(const std::string& localAddr, const std::string& classText,
                 const std::string& relay, const std::string& nodeText,
                 const std::vector<std::string>& extraArgs)
{
    // Each start has its own output file, so reading begins again at offset 0 and indexes taken
    // from an earlier start no longer apply. The err file is shared by all starts and grows.
    m_starts++;
    m_lines.clear();
    m_partial.clear();
    m_read = 0;
    const std::string out = m_dir + "/out" + std::to_string(m_starts);
    // Proc opens the file for appending, so lines left from an earlier run would otherwise be read
    // as new ones.
    unlink(out.c_str());
    std::vector<std::string> argv = {HostBin(), "--node", nodeText, "--local", "Addr=" + localAddr};
    argv.insert(argv.end(), {"--server", std::string("Name=server;Addr=") + kServerAddr});
    argv.insert(argv.end(), {"--class", classText, "--relay", relay, "--client", m_name});
    argv.insert(argv.end(), {"--answer", "0"});
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.insert(argv.end(), {"--live", "-"});
    const bool ok = m_proc.Start(m_lab, m_node, argv, m_home, out, m_dir + "/err", true);
    // The parent folder first, as mkdir makes a single level.
    mkdir(Sandbox().substr(0, Sandbox().rfind('/')).c_str(), 0700);
    mkdir(Sandbox().c_str(), 0700);
    return ok;
}

bool Page::Send(const std::string& line)
{
    return m_proc.Write(line + "\n");
}

// Sends the line, then a harmless query, and waits up to 30 s for the query's answer. This relies
// on the host handling its input in order. The count is taken before sending, so an older answer
// cannot match.
bool Page::SendNow(const std::string& line)
{
    const size_t seen = Count();
    return Send(line) && Send("ObjectGetClass server") &&
        Await(std::regex("^ObjectGetClass = "), 30000, nullptr, seen);
}

// Reads what was added since the last call and returns all lines of this start. A line's time is
// when it was read, not when it was written, so it is as exact as the polling. The members are
// changed without a lock: call it from one thread at a time.
std::vector<Line> Page::Lines()
{
    const std::string out = m_dir + "/out" + std::to_string(m_starts);
    const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[65536];
        ssize_t n;
        const auto now = Clock::now();
        while ((n = pread(fd, buf, sizeof(buf), m_read)) > 0) {
            m_read += n;
            m_partial.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        size_t nl;
        // Text after the last newline waits in m_partial: "ab\ncd" adds the line "ab" and keeps
        // "cd" for the next read.
        while ((nl = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back({now, m_partial.substr(0, nl)});
            m_partial.erase(0, nl + 1);
        }
    }
    return m_lines;
}

bool Page::Has(const std::regex& re, size_t from)
{
    const std::vector<Line> lines = Lines();
    for (size_t i = from; i < lines.size(); i++)
        if (std::regex_search(lines[i].text, re))
            return true;
    return false;
}

// Finds the first match at or after from, polling until the time is up or the host has ended. Take
// from out of Count before the action, or pass the last index plus 1 to look for the next match.
bool Page::Await(const std::regex& re, uint32_t ms, Line* out, size_t from, size_t* index)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    // Kept across rounds, so each line is tested once however long the wait.
    size_t next = from;
    for (;;) {
        const std::vector<Line> lines = Lines();
        for (; next < lines.size(); next++)
            if (std::regex_search(lines[next].text, re)) {
                if (out)
                    *out = lines[next];
                if (index)
                    *index = next;
                return true;
            }
        if (Clock::now() >= end || !m_proc.Running())
            return false;
        Sleep(20);
    }
}

// The engine answers a login it could not complete within its login
// time-out (15 s unless set) with 12. Behind a router that blocks UDP the
// path to the server is a relay, tried only after the UDP attempt, which on
// a slow or busy machine can take longer than that, and each new login
// starts the path search again. So the page gives the first login the whole
// bound of its wait, and sets the engine's default back once it is answered
// (the relogins of the fault cases keep the usual time-out).
bool Page::Login(const std::string& pass, uint32_t ms, Clock::time_point* at)
{
    const auto timeout = [this](uint32_t seconds) {
        return Send("ObjectRequest server 2 logintime (Item){2}(Value){" + std::to_string(seconds) +
                    "}");
    };
    const size_t from = Count();
    // Whole seconds, and never below the default: 60000 ms gives 60, while 9000 ms gives 15.
    if (!timeout(ms / 1000 < 15 ? 15 : ms / 1000) ||
        !Send("ObjectRequest server 32 login (User){" + m_name + "}(Pass){" + pass + "}(Param){}"))
        return false;
    Line line;
    if (!Await(std::regex("^OnReply object=server error=-?[0-9]+ .*param=login$"), ms, &line,
               from) ||
        !timeout(15))
        return false;
    // Set for a refused login too; the return value tells the two apart.
    if (at)
        *at = line.at;
    // The space ends the number, so the whole code has to be 0.
    return line.text.find("error=0 ") != std::string::npos;
}

// Ends the host by closing its input rather than by a signal. The result is -1 if it is still
// running after the wait.
int Page::Finish(uint32_t ms)
{
    m_proc.CloseInput();
    return m_proc.Wait(ms);
}

void Page::Kill()
{
    m_proc.Stop(SIGKILL);
}

bool Page::Signal(int sig)
{
    // Running comes first because a reaped child leaves the pid at -1, and kill with -1 would
    // signal every process the test may reach.
    return m_proc.Running() && kill(m_proc.Pid(), sig) == 0;
}

std::string Page::Tail(size_t lines)
{
    std::string text;
    for (const Line& l : Lines())
        text += "  " + m_name + " | " + l.text.substr(0, 400) + "\n";
    // The page's lines in full are few; the engine's own log is long.
    return text + "  " + m_name + " stderr:\n" + TailOf(m_dir + "/err", lines);
}

// ------------------------------------------------------------ LoginServer

LoginServer::LoginServer(const QVLab& lab, std::string tag) : m_lab(lab)
{
    m_dir = MakeDir(tag);
}

// Appends to the accounts file that the configuration in Start names. Without digest, the server
// program is run once for each user and gets the password through its input, which keeps it off
// the command line. The first failure stops the loop, and users added before it remain.
bool LoginServer::AddUsers(const std::map<std::string, std::string>& users, bool digest)
{
    const std::string accounts = m_dir + "/accounts";
    if (digest) {
        // user:type:digest-secret::<password hex>, written directly.
        std::ofstream out(accounts, std::ios::app);
        for (const auto& [user, pass] : users) {
            std::string hex;
            char two[3];
            // Unsigned, because a negative char would be widened: the byte c3 would print as
            // ffffffc3 and be cut to "ff".
            for (unsigned char c : pass) {
                snprintf(two, sizeof(two), "%02x", c);
                hex += two;
            }
            out << user << ":1:digest-secret::" << hex << "\n";
        }
        // Closing flushes the text, so the state returned below covers a failed write as well.
        out.close();
        chmod(accounts.c_str(), 0600);
        return static_cast<bool>(out);
    }
    std::ofstream conf(m_dir + "/add.conf", std::ios::trunc);
    conf << "Name=server\nAddr=" << kServerAddr << "\nAccounts=" << accounts << "\n";
    // The child reads this file, so it must be written out before the first start.
    conf.close();
    for (const auto& [user, pass] : users) {
        Proc add;
        if (!add.Start(
                m_lab, "s1",
                {LoginBin(), "--config", m_dir + "/add.conf", "--add-user", user, "--type", "1"},
                m_dir + "/home", m_dir + "/add.out", m_dir + "/add.err", true) ||
            !add.Write(pass + "\n"))
            return false;
        add.CloseInput();
        if (add.Wait(60000) != 0)
            return false;
    }
    return true;
}

bool LoginServer::Start(const std::string& extraConfig)
{
    m_starts++;
    mkdir((m_dir + "/log").c_str(), 0700);
    std::ofstream conf(m_dir + "/server.conf", std::ios::trunc);
    conf << "Name=server\nAddr=" << kServerAddr << "\nAccounts=" << m_dir
         << "/accounts\nVersion=e2e\nLogDir=" << m_dir << "/log\nAdmin=" << m_dir << "/admin\n"
         << extraConfig;
    conf.close();
    const std::string out = m_dir + "/out" + std::to_string(m_starts);
    if (!m_proc.Start(m_lab, "s1", {LoginBin(), "--config", m_dir + "/server.conf"},
                      m_dir + "/home", out, out, false))
        return false;
    // Up to 600 looks 50 ms apart, about 30 s, for the word in the server's output. A server that
    // has ended stops the wait early.
    for (int i = 0; i < 600; i++) {
        if (ReadAll(out).find("serving") != std::string::npos)
            return true;
        if (!m_proc.Running())
            return false;
        Sleep(50);
    }
    return false;
}

// Sends one command over the server's local socket and returns the answer with its closing "."
// line. It is empty if no connection could be made, and may be incomplete if the server closes or
// stays silent for 5 s.
std::string LoginServer::Admin(const std::string& command)
{
    const std::string path = m_dir + "/admin";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must fit sun_path, 108 bytes on Linux with the ending null, so the temporary folder
    // must not be deep.
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buf[4096];
            ssize_t n;
            // The end is a line holding just a dot. The second test is for an answer with nothing
            // before it, where no newline comes first.
            while (answer.find("\n.\n") == std::string::npos && answer != ".\n" &&
                   (n = read(fd, buf, sizeof(buf))) > 0)
                answer.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answer;
}

std::string LoginServer::Tail(size_t lines)
{
    std::string text = TailOf(m_dir + "/out" + std::to_string(m_starts), lines);
    return "  server:\n" + text;
}

// ------------------------------------------------------------------ Relay

Relay::Relay(const QVLab& lab) : m_lab(lab)
{
    m_dir = MakeDir("relay");
}

bool Relay::Start()
{
    const std::string ip = kRelayIp;
    const std::string out = m_dir + "/out";
    if (!m_proc.Start(m_lab, "s1",
                      {RelayBin(), "--listen", ip + ":443", "--listen", ip + ":80", "--udp4", ip,
                       "--public4", ip, "--allow-own", kServerAddr},
                      m_dir + "/home", out, out, false))
        return false;
    // Ready once both ports accept a connection from s1.
    for (int i = 0; i < 200; i++) {
        bool up = true;
        for (int port : {443, 80}) {
            const int fd = m_lab.Socket("s1", AF_INET, SOCK_STREAM);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, kRelayIp, &a.sin_addr);
            // Both ports must answer in the same round. After one failure the other is not tried,
            // but its socket is still closed below.
            up = up && fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            if (fd >= 0)
                close(fd);
        }
        if (up)
            return true;
        if (!m_proc.Running())
            return false;
        Sleep(50);
    }
    return false;
}

std::string Relay::Tail(size_t lines)
{
    return "  relay:\n" + TailOf(m_dir + "/out", lines);
}

// ----------------------------------------------------------------- report

std::string PathName(uint32_t through)
{
    switch (through) {
    case 0:
        return "UDP (hole, peer's NAT not learnt)";
    case 4:
        return "direct";
    case 5:
    case 7:
        return "hole";
    case 8:
        return "spray";
    case 12:
    case 13:
        return "same network";
    case 16:
    case 40:
        return "TCP relay";
    case 17:
    case 41:
        return "HTTP relay";
    case 24:
        return "forward node";
    case 32:
        return "UDP6";
    default:
        return "code " + std::to_string(through);
    }
}

// Names the path of a pair from the codes seen at its two ends, which may differ. A relay at
// either end outranks UDP: 16 and 41 give "TCP relay + HTTP relay", 4 and 16 give "TCP relay".
std::string PairPath(int a, int b)
{
    auto either = [&](std::initializer_list<int> codes) {
        for (int c : codes)
            if (a == c || b == c)
                return true;
        return false;
    };
    const bool tcp = either({16, 40}), http = either({17, 41});
    if (tcp && http)
        return "TCP relay + HTTP relay";
    if (tcp || http)
        return tcp ? "TCP relay" : "HTTP relay";
    // UDP: ranked from the most to the least elaborate.
    for (int code : {24, 8, 5, 7, 4, 12, 13, 32, 0})
        if (either({code}))
            return PathName(uint32_t(code));
    return "unknown";
}

// "(Through){16}" gives 16; text without the field gives -1.
int ThroughOf(const std::string& infoText)
{
    std::smatch m;
    static const std::regex re("\\(Through\\)\\{([0-9]+)\\}");
    if (!std::regex_search(infoText, m, re))
        return -1;
    return std::stoi(m[1].str());
}

void Report(const std::string& line)
{
    std::cout << "[e2e report] " << line << std::endl;
    const int fd = open(QV_E2E_REPORT, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    // The lock keeps lines from test processes running at once from mixing. A report that cannot
    // be written does not fail the test.
    flock(fd, LOCK_EX);
    const ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    flock(fd, LOCK_UN);
    close(fd);
}

// Copies a file to a folder beside the report and returns the new path, or an empty string on
// failure. The copy is named after the running test and the file, as in "Suite.Name-out1", so a
// second file of that name in the same test replaces the first.
std::string KeepFile(const std::string& path)
{
    std::string dir = QV_E2E_REPORT;
    dir = dir.substr(0, dir.rfind('/') + 1) + "e2e-kept";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "case";
    // Parameterised tests have slashes in their names, which would be taken for folders.
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::string kept = dir + "/" + name + "-" + path.substr(path.rfind('/') + 1);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec ||
        !std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing,
                                    ec))
        return "";
    return kept;
}

} // namespace e2e
