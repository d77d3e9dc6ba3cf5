// A group across the network lab, each engine a qvhost process in its
// host's namespace, driven line by line through its call script on stdin:
// a server-mode engine on s1, the owner "own" on s2 and the members "carol"
// on s3 (public), "alice" on a1 behind r1 and "bob" on b1 behind r2. No
// login server exists, so every client knows every other as a static peer
// (flag 0x04, request 37 at the address it is reached at in the lab). The
// owner opens "room" with options 0x04|0x02|0x01, the members join, every
// page sees the member list in event 33; the owner sets master "alice" and
// every member sees event 34 "(Peer){alice}"; carol leaves and the others
// see it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVLab.h"

namespace {

constexpr int kGroupWaitMs = 90000; // generous: sanitizer builds, hole punching

// One qvhost process in a lab host: its script goes to stdin, every line
// it prints is kept.
class HostProcess {
public:
    bool Start(const QVLab& lab, const std::string& node, const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe(in) != 0)
            return false;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            if (!lab.Enter(node))
                _exit(126);
            std::vector<char*> argv;
            static std::string path = QVHOST_PATH;
            argv.push_back(path.data());
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (m_pid < 0)
            return false;
        m_reader = std::thread([this] { Read(); });
        return true;
    }
    ~HostProcess()
    {
        if (m_in >= 0)
            close(m_in); // end of script: qvhost cleans up and exits
        if (m_pid > 0) {
            bool gone = false;
            for (int i = 0; i < 200 && !gone; i++) {
                gone = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
                if (!gone)
                    usleep(50000);
            }
            if (!gone) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_reader.joinable())
            m_reader.join();
        if (m_out >= 0)
            close(m_out);
    }
    void Line(const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) < 0)
            ADD_FAILURE() << "script write failed";
    }
    bool Saw(const std::string& part)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::string all;
        for (const auto& l : m_lines)
            if (l.find("method=31") == std::string::npos)
                all += l + "\n";
        return all;
    }

private:
    void Read()
    {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(m_out, buf, sizeof(buf));
            if (n <= 0)
                return;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> g(m_lock);
                m_lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

struct Engine {
    std::string name, node, bind, reach; // reach: the address others dial
    std::shared_ptr<HostProcess> proc;
};

TEST(CQVClassGroupLab, FourQvhostEnginesJoinFollowTheMasterAndSeeALeave)
{
    std::string why;
    if (!QVLab::Possible(&why))
        GTEST_SKIP() << why;
    signal(SIGPIPE, SIG_IGN); // a host that ended must not end the test
    QVLab lab({"--servers", "3"});
    ASSERT_TRUE(lab.IsUp());
    const std::string server = "Name=server;Addr=203.0.113.10:5000";
    HostProcess srv;
    ASSERT_TRUE(srv.Start(
        lab, "s1",
        {"--node", "Type=1;MaxPeer=32;Cert=lab", "--local", server, "--answer", "0", "-"}));
    std::vector<Engine> engines = {
        {"own", "s2", "203.0.113.20:6000", "203.0.113.20:6000", nullptr},
        {"alice", "a1", "10.0.1.11:6001", "203.0.113.101:6001", nullptr},
        {"bob", "b1", "10.0.2.11:6002", "203.0.113.102:6002", nullptr},
        {"carol", "s3", "203.0.113.30:6003", "203.0.113.30:6003", nullptr},
    };
    for (auto& e : engines) {
        e.proc = std::make_shared<HostProcess>();
        ASSERT_TRUE(e.proc->Start(lab, e.node,
                                  {"--node", "MaxPeer=32", "--local", "Addr=" + e.bind, "--server",
                                   server, "--client", e.name, "--answer", "0", "-"}));
    }
    // Each client: its self peer, every other client as a static peer, and
    // the group (the owner's without an owner peer).
    for (auto& e : engines) {
        HostProcess& p = *e.proc;
        p.Line("ObjectAdd " + e.name + " QV_CLASS_Peer - 1");
        for (auto& other : engines) {
            if (&other == &e)
                continue;
            p.Line("ObjectAdd " + other.name + " QV_CLASS_Peer - 4");
            p.Line("ObjectRequest " + other.name + " 37 - (Addr){" + other.reach + "}(Proxy){}");
        }
        if (e.name == "own")
            p.Line("ObjectAdd room QV_CLASS_Group - 7");
        else
            p.Line("ObjectAdd room QV_CLASS_Group own 3");
    }
    // Each round lets every host serve its queue a little (a Wait shorter
    // than the round, so script lines never pile up), then looks.
    auto pumpUntil = [&](const std::function<bool()>& done) {
        for (int round = 0; round < kGroupWaitMs / 400; round++) {
            for (auto& e : engines)
                e.proc->Line("Wait 300");
            srv.Line("Wait 300");
            usleep(400000);
            if (done())
                return true;
        }
        return false;
    };
    // Every page sees every member listed in its event 33 lines.
    for (auto& e : engines) {
        const bool all = pumpUntil([&] {
            for (const char* m : {"alice", "bob", "carol"})
                if (!e.proc->Saw(std::string("method=33 data=")) ||
                    !e.proc->Saw(std::string("(") + m + "){0}"))
                    return false;
            return true;
        });
        EXPECT_TRUE(all) << e.name << ":\n" << e.proc->All();
    }

    engines[0].proc->Line("ObjectRequest room 34 - (Peer){alice}");
    for (size_t i = 1; i < engines.size(); i++) {
        Engine& e = engines[i];
        EXPECT_TRUE(pumpUntil([&] { return e.proc->Saw("method=34 data=(Peer){alice}"); }))
            << e.name << ":\n"
            << e.proc->All();
    }

    engines[3].proc->Line("ObjectDelete room");
    for (size_t i = 0; i < 3; i++) {
        Engine& e = engines[i];
        EXPECT_TRUE(pumpUntil([&] { return e.proc->Saw("(Action){0}(PeerList){(carol){0}}"); }))
            << e.name << ":\n"
            << e.proc->All();
    }
}

} // namespace
