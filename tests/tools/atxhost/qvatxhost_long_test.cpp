// qvatxhost with the control module, a login server and a qvhost engine on
// loopback: the module registers itself, another process sees its running
// mutex only while it is loaded, and it is loaded again through the
// registry; the page's control starts with Control "Type=1" and logs in;
// the script timer's event 35 comes three times in about three seconds;
// the qvhost engine's Data messages reach OnExtRequest on the container's
// thread in the order sent, with object, method, data, handle and peer; an
// answer "7" goes back at once as 7, no answer waits for ObjectExtReply; a
// second Start leaves one engine, which logs in again; no engine debug line
// reaches the container's output. Under a private Xvfb, a page's screen
// capture: its Path checked first, ended by the control's Close and
// release, Escape giving the desktop back and blocking the next capture.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVTestPorts.h"
#include "QVTestWait.h"
#include "QVXvfb.h"
#include "qvOsNamedMutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// A debug line of the engine: its stamp with milliseconds.
const char* const kDebugLine =
    "^[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: ";

// A program driven line by line (qvatxhost, qvhost --live) whose output
// lines the test waits for, each stamped with the time it was first seen.
class Live {
public:
    bool Start(const std::vector<std::string>& argv, const std::string& out)
    {
        m_out = out;
        return m_proc.StartPiped(argv, out);
    }
    bool Send(const std::string& line) { return m_proc.Write(line + "\n"); }
    // The first line from `from` on that matches; its index and match.
    bool Await(const std::string& pattern, uint32_t ms, size_t from = 0,
               std::smatch* match = nullptr, size_t* index = nullptr)
    {
        const std::regex re(pattern);
        return qvTestWaitUntil(
            [&] {
                Refresh();
                for (size_t i = from; i < m_lines.size(); ++i)
                    if (std::regex_search(m_lines[i], m_match, re)) {
                        if (match)
                            *match = m_match;
                        if (index)
                            *index = i;
                        return true;
                    }
                return false;
            },
            int(ms), 20);
    }
    size_t Count(const std::string& pattern)
    {
        Refresh();
        const std::regex re(pattern);
        size_t n = 0;
        for (const std::string& l : m_lines)
            n += std::regex_search(l, re);
        return n;
    }
    Clock::time_point SeenAt(size_t index) const { return m_seen[index]; }
    std::vector<std::string> Lines()
    {
        Refresh();
        return m_lines;
    }
    int Finish()
    {
        m_proc.CloseInput();
        return m_proc.Wait(60000);
    }
    pid_t Pid() const { return m_proc.Pid(); }
    // The output without the engine's debug lines.
    std::string Tail()
    {
        std::string out;
        for (const std::string& l : Lines())
            if (l.compare(0, 3, "202") != 0)
                out += l + "\n";
        return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
    }

private:
    void Refresh()
    {
        const std::string text = qvTestReadFile(m_out);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        if (!text.empty() && text.back() != '\n')
            lines.pop_back(); // a line still being written
        for (size_t i = m_lines.size(); i < lines.size(); ++i)
            m_seen.push_back(Clock::now());
        m_lines = lines;
    }

    QVProgram m_proc;
    std::string m_out;
    std::vector<std::string> m_lines;
    std::vector<Clock::time_point> m_seen;
    std::smatch m_match;
};

// The UDP sockets a process holds: their local ports.
std::multiset<unsigned> UdpPorts(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fdDir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64] = "";
            const ssize_t n =
                readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            if (n > 9 && std::string(target, 8) == "socket:[")
                inodes.insert(std::string(target + 8, size_t(n) - 9));
        }
        closedir(d);
    }
    std::multiset<unsigned> ports;
    for (const char* table : {"udp", "udp6"}) {
        std::istringstream t(qvTestReadFile("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(t, line);
        while (std::getline(t, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (inodes.count(inode))
                ports.insert(unsigned(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

std::string Login(const std::string& user, const std::string& pass)
{
    return "(User){" + user + "}(Pass){" + pass + "}(Param){}";
}

TEST(QVATXHost, APageControlTalksToAnotherEngineThroughTheLoginServer)
{
    const std::string dir = qvTestTempDir("atxhost.");
    ASSERT_FALSE(dir.empty());
    const uint16_t serverPort = qvTestFreePort(), peerPort = qvTestFreePort(),
                   atxPort = qvTestFreePort();
    ASSERT_TRUE(serverPort && peerPort && atxPort);
    const std::string server = "Name=server;Addr=127.0.0.1:" + std::to_string(serverPort);

    // The login server with two accounts (passwords only on standard input).
    std::ofstream(dir + "/server.conf")
        << "Name=server\nAddr=127.0.0.1:" << serverPort << "\nAccounts=" << dir
        << "/accounts\nLogDir=" << dir << "\n";
    const std::string atxPass = "atx-pass-" + std::to_string(getpid());
    const std::string peerPass = "peer-pass-" + std::to_string(getpid());
    for (const auto& [user, pass] : {std::pair{"atx", atxPass}, std::pair{"peer", peerPass}}) {
        std::ofstream(dir + "/pass") << pass << "\n";
        QVProgram add;
        ASSERT_TRUE(add.StartWithInput(
            {QV_LOGINSRV_BIN, "--config", dir + "/server.conf", "--add-user", user, "--type", "1"},
            dir + "/add.out", dir + "/pass"));
        ASSERT_EQ(add.Wait(60000), 0) << add.Output();
    }
    QVProgram loginsrv;
    ASSERT_TRUE(
        loginsrv.Start({QV_LOGINSRV_BIN, "--config", dir + "/server.conf"}, dir + "/server.out"));
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return loginsrv.Output().find("serving") != std::string::npos; }, 30000))
        << loginsrv.Output();

    // The other engine: a qvhost page that answers every request with 0.
    Live peer;
    ASSERT_TRUE(
        peer.Start({QV_HOST_BIN, "--node", "MaxPeer=32", "--local",
                    "Addr=127.0.0.1:" + std::to_string(peerPort), "--server", server, "--class",
                    "QV_CLASS_Data:16", "--client", "peer", "--answer", "0", "--live", "-"},
                   dir + "/peer.out"));
    peer.Send("ObjectAdd peer QV_CLASS_Peer - 1");
    peer.Send("ObjectRequest server 32 login " + Login("peer", peerPass));

    // The control's container: the module registers itself and is loaded
    // again through the registry; the mutex shows only while it is loaded.
    EXPECT_FALSE(qvOsNamedMutexHeld("_QV_ATX_RUNNING_"));
    Live atx;
    ASSERT_TRUE(atx.Start({QV_ATXHOST_BIN, "--gui", "headless", "--live", "-"}, dir + "/atx.out"));
    atx.Send(std::string("Load ") + QV_ATX_LIB);
    atx.Send("Register");
    ASSERT_TRUE(atx.Await("^Register = 0x00000000$", 60000)) << atx.Tail();
    EXPECT_TRUE(qvOsNamedMutexHeld("_QV_ATX_RUNNING_"));
    atx.Send("Unload");
    size_t unloaded = 0;
    ASSERT_TRUE(atx.Await("^Unload = 0x00000000$", 30000, 0, nullptr, &unloaded)) << atx.Tail();
    EXPECT_FALSE(qvOsNamedMutexHeld("_QV_ATX_RUNNING_"));
    atx.Send("Load");
    ASSERT_TRUE(atx.Await("^Load = 1$", 30000, unloaded)) << atx.Tail();
    EXPECT_TRUE(qvOsNamedMutexHeld("_QV_ATX_RUNNING_"));

    for (const std::string& line :
         std::vector<std::string>{"Create", "Site page s:example.com", "Func ext s:7",
                                  "Func rep none", "Put OnExtRequest f:ext", "Put OnReply f:rep",
                                  "Put Control \"Type=1;Timer=1000;Update=0\"",
                                  "Put Local s:Addr=127.0.0.1:" + std::to_string(atxPort),
                                  "Put Server \"" + server + "\"", "Put Class s:QV_CLASS_Data:16",
                                  "Put Node s:MaxPeer=32", "Call Start i:0"})
        atx.Send(line);
    size_t started = 0;
    ASSERT_TRUE(atx.Await("^Start = i:1$", 30000, 0, nullptr, &started)) << atx.Tail();
    atx.Send("Call ObjectAdd s:atx s:QV_CLASS_Peer \"\" i:1");
    atx.Send("Call ObjectRequest s:server i:32 \"" + Login("atx", atxPass) + "\" s:login");
    ASSERT_TRUE(
        atx.Await("^rep object=server error=0 .*param=login answer=none thread=host$", 30000))
        << atx.Tail();
    ASSERT_TRUE(peer.Await("OnReply object=server error=0 .*param=login", 30000)) << peer.Tail();
    atx.Send("Call ObjectAdd s:peer s:QV_CLASS_Peer \"\" i:0");
    atx.Send("Call ObjectAdd s:chat s:QV_CLASS_Data s:peer i:0");

    // The script timer: event 35 three times, in about three seconds.
    size_t third = 0;
    for (size_t i = 0, from = started; i < 3; ++i, from = third + 1)
        ASSERT_TRUE(atx.Await("^ext object= method=35 data= handle=0 peer= .*thread=host$", 15000,
                              from, nullptr, &third))
            << atx.Tail();
    const double seconds =
        std::chrono::duration<double>(atx.SeenAt(third) - atx.SeenAt(started)).count();
    // Three periods from Start, less how late this thread saw the Start
    // line on loaded cores (up to a second); a timer at a wrong period,
    // such as 100 ms, shows well below.
    EXPECT_GE(seconds, 2.0);
    EXPECT_LE(seconds, 15.0);

    // Data messages from the other engine, in the order sent.
    peer.Send("ObjectAdd atx QV_CLASS_Peer");
    peer.Send("ObjectAdd chat QV_CLASS_Data atx");
    for (int i = 1; i <= 5; ++i)
        peer.Send("ObjectRequest chat 32 m" + std::to_string(i) + " message-" + std::to_string(i));
    ASSERT_TRUE(atx.Await("^ext object=chat method=32 data=message-5 ", 30000)) << atx.Tail();
    std::vector<std::string> messages;
    for (const std::string& l : atx.Lines()) {
        std::smatch m;
        if (std::regex_search(l, m,
                              std::regex("^ext object=chat method=32 data=(message-\\d) "
                                         "handle=\\d+ peer=peer answer=s:7 thread=host$")))
            messages.push_back(m[1]);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"message-1", "message-2", "message-3", "message-4",
                                        "message-5"}));

    // "7" from the page answers the call at once with 7.
    peer.Send("ObjectRequest atx 35 call ping?");
    // The request names the page's own peer object.
    ASSERT_TRUE(atx.Await("^ext object=atx method=35 data=ping\\? handle=\\d+ peer=peer "
                          "answer=s:7 thread=host$",
                          30000))
        << atx.Tail();
    ASSERT_TRUE(peer.Await("OnReply object=atx error=7 .*param=call$", 30000)) << peer.Tail();
    // No answer: the request waits for ObjectExtReply.
    atx.Send("Func ext none");
    atx.Send("Refs ext");
    ASSERT_TRUE(atx.Await("^Refs = ", 10000)) << atx.Tail();
    peer.Send("ObjectRequest atx 35 later ping2");
    std::smatch call;
    ASSERT_TRUE(atx.Await("^ext object=atx method=35 data=ping2 handle=(\\d+) peer=peer "
                          "answer=none thread=host$",
                          30000, 0, &call))
        << atx.Tail();
    EXPECT_FALSE(peer.Count("param=later$"));
    atx.Send("Call ObjectExtReply s:atx i:0 s:pong i:" + call[1].str());
    ASSERT_TRUE(peer.Await("OnReply object=atx error=0 data=pong param=later$", 30000))
        << peer.Tail();

    // A second Start stops the first engine before it starts the next: as
    // many sockets as one engine holds, one on the page's port; it logs in
    // again. The engine binds its sockets on a thread of its own after
    // Start has answered, so the sockets are awaited (two engines would
    // never match: the second could not take the page's port, and both
    // would hold sockets of their own).
    const std::multiset<unsigned> before = UdpPorts(atx.Pid());
    EXPECT_EQ(before.count(atxPort), 1u);
    atx.Send("Put Control s:Type=1;Update=0");
    atx.Send("Call Start i:0");
    size_t restarted = 0;
    ASSERT_TRUE(atx.Await("^Start = i:1$", 30000, started + 1, nullptr, &restarted)) << atx.Tail();
    std::multiset<unsigned> after;
    qvTestWaitUntil(
        [&] {
            after = UdpPorts(atx.Pid());
            return after.size() == before.size() && after.count(atxPort) == 1;
        },
        30000, 20);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.count(atxPort), 1u);
    atx.Send("Call ObjectAdd s:atx s:QV_CLASS_Peer \"\" i:1");
    atx.Send("Call ObjectRequest s:server i:32 \"" + Login("atx", atxPass) + "\" s:again");
    EXPECT_TRUE(atx.Await("^rep object=server error=0 .*param=again ", 30000, restarted))
        << atx.Tail();

    // Closed and unloaded, the module's mutex goes with it.
    atx.Send("Close");
    atx.Send("Release");
    atx.Send("Unload");
    ASSERT_TRUE(atx.Await("^Unload = 0x00000000$", 30000, restarted)) << atx.Tail();
    EXPECT_FALSE(qvOsNamedMutexHeld("_QV_ATX_RUNNING_"));
    EXPECT_EQ(atx.Count("^error:"), 0u) << atx.Tail();
    // Without the Debug option the engine's debug lines stay in its log.
    EXPECT_EQ(atx.Count(kDebugLine), 0u) << atx.Tail();
    EXPECT_EQ(atx.Finish(), 0) << atx.Tail();
    EXPECT_EQ(peer.Finish(), 0) << peer.Tail();
    EXPECT_EQ(loginsrv.Stop(), 0) << loginsrv.Output();
}

// A page's screen capture under a private Xvfb: the Path is checked before
// anything shows; a capture starts only after a click in the page's window
// (not after a pointer move); an open capture keeps the module loaded and
// holds the desktop until the control closes; Escape gives it back at
// once, and after it only a new click in the page's window starts one;
// one that the control's release ends.
TEST(QVATXHost, ACaptureEndsWithItsControlAndEscapeBlocksTheNext)
{
    const std::string dir = qvTestTempDir("atxcap.");
    ASSERT_FALSE(dir.empty());
    QVXvfb xvfb;
    ASSERT_TRUE(xvfb.Start(640, 480)) << xvfb.Error();
    const std::string root = std::string(getenv("HOME")) + "/Documents/Quovanta";
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    auto input = [&](const std::string& what) {
        ASSERT_EQ(system(("xdotool " + what + " >/dev/null 2>&1").c_str()), 0) << what;
    };
    Live atx;
    ASSERT_TRUE(atx.Start({QV_ATXHOST_BIN, "--gui", "x11", "--live", "-"}, dir + "/atx.out"));
    size_t from = 0;
    auto run = [&](const std::vector<std::string>& lines, const std::string& answer) {
        for (const std::string& line : lines)
            atx.Send(line);
        size_t at = 0;
        const bool seen = atx.Await(answer, 30000, from, nullptr, &at);
        from = at + 1;
        return seen;
    };
    const std::string capture =
        "Call utilCmd s:CapScreen \"(Full){1}(Path){" + root + "/cap.png}\"";
    const std::vector<std::string> control = {"Create", "Site page s:example.com",
                                              "Put Control \"Type=0;Update=0\"", "Call Start i:0"};
    ASSERT_TRUE(run({std::string("Load ") + QV_ATX_LIB}, "^Load = 1$")) << atx.Tail();
    ASSERT_TRUE(run(control, "^Start = i:1$")) << atx.Tail();
    // The page's window (at the screen's corner): a move is no press.
    input("mousemove 20 20");
    atx.Send("Wait 300");
    ASSERT_TRUE(run({capture}, "^utilCmd = s:0$")) << atx.Tail();
    input("click 1");
    atx.Send("Wait 300");
    // A path outside the sandbox: refused before anything shows.
    ASSERT_TRUE(
        run({"Call utilCmd s:CapScreen \"(Full){1}(Path){/tmp/cap.png}\""}, "^utilCmd = s:0$"))
        << atx.Tail();
    EXPECT_TRUE(xvfb.OthersCanGrab());
    ASSERT_TRUE(run({capture}, "^utilCmd = s:1$")) << atx.Tail();
    EXPECT_FALSE(xvfb.OthersCanGrab());
    ASSERT_TRUE(run({"Unload"}, "^Unload = 0x00000001$")) << atx.Tail();
    // Closed: the capture goes with it.
    ASSERT_TRUE(run({"Close"}, "^Close = ")) << atx.Tail();
    EXPECT_TRUE(qvTestWaitUntil([&] { return xvfb.OthersCanGrab(); }, 10000, 20));
    ASSERT_TRUE(run({"Release"}, "^Release = ")) << atx.Tail();

    ASSERT_TRUE(run(control, "^Start = i:1$")) << atx.Tail();
    input("mousemove 30 30 click 1");
    atx.Send("Wait 300");
    ASSERT_TRUE(run({capture}, "^utilCmd = s:1$")) << atx.Tail();
    input("key Escape");
    EXPECT_TRUE(qvTestWaitUntil([&] { return xvfb.OthersCanGrab(); }, 10000, 20));
    atx.Send("Wait 200");
    ASSERT_TRUE(run({capture}, "^utilCmd = s:0$")) << atx.Tail();
    input("mousemove 40 40");
    atx.Send("Wait 300");
    ASSERT_TRUE(run({capture}, "^utilCmd = s:0$")) << atx.Tail();
    input("click 1");
    atx.Send("Wait 300");
    ASSERT_TRUE(run({capture}, "^utilCmd = s:1$")) << atx.Tail();
    EXPECT_FALSE(xvfb.OthersCanGrab());
    // Released without Close: the capture goes too, and the module may go.
    ASSERT_TRUE(run({"Release"}, "^Release = ")) << atx.Tail();
    EXPECT_TRUE(qvTestWaitUntil([&] { return xvfb.OthersCanGrab(); }, 10000, 20));
    ASSERT_TRUE(run({"Unload"}, "^Unload = 0x00000000$")) << atx.Tail();
    EXPECT_EQ(atx.Count("^error:"), 0u) << atx.Tail();
    EXPECT_EQ(atx.Finish(), 0) << atx.Tail();
    xvfb.Stop();
}

} // namespace
