// The Linux host's call script: each call line reaches the engine module,
// results and callbacks are printed in order, OnExtRequest is answered as
// the script says, and malformed lines are reported without stopping.
#include <gtest/gtest.h>

#include <ext/stdio_filebuf.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "CQVHostScript.h"
#include "QVFakeNode.h"

namespace {

class QVScriptHost : public CQVHostModule {
public:
    IQVNode* node = nullptr;
    ~QVScriptHost() override { Close(); }

protected:
    IQVNode* NewNode() override { return node; }
};

TEST(QVHostScript, RunsCallsAndPrintsCallbacks)
{
    QVCallLog calls;
    QVFakeNode node(&calls);
    QVScriptHost host;
    host.node = &node;
    std::ostringstream out;
    CQVHostScript script(host, out);
    ASSERT_EQ(host.Open(), 1);
    host.SetLocal("Addr=127.0.0.1:7000");
    host.SetServer("Name=server;Addr=10.0.0.1:8000");
    ASSERT_EQ(host.Initialize(0, ""), 1);
    // A request of method 40 makes the object raise an event to the page
    // and reply, as a class would from the dispatch thread.
    node.onRequest = [&](uint32_t object, uint32_t method, const char*, uint32_t param) {
        if (method != 40)
            return 0;
        node.proc()->OnExtRequest(object, 33, "(E){1}", 0, 5, 0);
        node.proc()->OnReply(object, 0, "(R){done}", 0, param);
        return -1;
    };
    std::istringstream lines("# a comment\n"
                             "\n"
                             "ObjectAdd a QV_CLASS_Audio\n"
                             "ObjectAdd b QV_CLASS_Audio - 3\n"
                             "ObjectGetClass a\n"
                             "ObjectEnum - QV_CLASS_Audio\n"
                             "Answer 7\n"
                             "ObjectRequest a 40 (P){1} (Q){hello world}\n"
                             "Answer none\n"
                             "ObjectRequest a 40 - \n"
                             "ObjectExtReply a 0 5 (D){x}\r\n"
                             "Bogus line\n"
                             "ObjectSync a\n"
                             "Answer soon\n"
                             "RoomStall 300\n"
                             "RoomStall soon\n");
    EXPECT_EQ(script.Run(lines), 4);
    const std::string expected =
        "ObjectAdd = 1\n"
        "ObjectAdd = 1\n"
        "ObjectGetClass = QV_CLASS_Audio\n"
        "ObjectEnum = a\n"
        "ObjectRequest = -1\n"
        "OnExtRequest object=a method=33 data=(E){1} handle=5 peer= answer=7\n"
        "OnReply object=a error=0 data=(R){done} param=(P){1}\n"
        "ObjectRequest = -1\n"
        "OnExtRequest object=a method=33 data=(E){1} handle=5 peer= answer=none\n"
        "OnReply object=a error=0 data=(R){done} param=\n"
        "ObjectExtReply = 0\n"
        "error: unknown call: Bogus line\n"
        "error: ObjectSync NAME PEER ACTION: ObjectSync a\n"
        "error: Answer NUMBER|none: Answer soon\n"
        "RoomStall = 0\n"
        "error: RoomStall MS: RoomStall soon\n";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(calls.Count("Node.ObjectAdd(b,6,0x0,3)"), 1u);
    EXPECT_EQ(calls.Count("Node.ObjectRequest(0x20001,40,(Q){hello world},0,"), 1u);
    // Answer 7 went back at once; "none" waited and the script answered.
    EXPECT_EQ(calls.Count("Node.ObjectExtReply(0x20001,7,null,5)"), 1u);
    EXPECT_EQ(calls.Count("Node.ObjectExtReply(0x20001,0,(D){x},5)"), 1u);
    EXPECT_EQ(calls.Count("Node.ObjectExtReply"), 2u);
}

// Reads from fd until text has come (at most 5 s); what was read.
std::string ReadUntil(int fd, const std::string& text)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Live mode: a reply that comes while the next line has not come yet is
// printed at once; the end of the input ends the run.
TEST(QVHostScript, LiveModePrintsCallbacksWhileNoLineComes)
{
    QVCallLog calls;
    QVFakeNode node(&calls);
    QVScriptHost host;
    host.node = &node;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    __gnu_cxx::stdio_filebuf<char> inBuf(in[0], std::ios::in);
    __gnu_cxx::stdio_filebuf<char> outBuf(out[1], std::ios::out);
    std::istream input(&inBuf);
    std::ostream output(&outBuf);
    CQVHostScript script(host, output);
    ASSERT_EQ(host.Open(), 1);
    host.SetLocal("Addr=127.0.0.1:7000");
    host.SetServer("Name=server;Addr=10.0.0.1:8000");
    ASSERT_EQ(host.Initialize(0, ""), 1);
    uint32_t pending = 0, object = 0;
    node.onRequest = [&](uint32_t o, uint32_t, const char*, uint32_t param) {
        object = o;
        pending = param;
        return -1;
    };
    int failed = -1;
    std::thread runner([&] { failed = script.RunLive(input); });
    const std::string lines = "ObjectAdd a QV_CLASS_Audio\nObjectRequest a 40 (P){1} -\n";
    ASSERT_EQ(write(in[1], lines.data(), lines.size()), ssize_t(lines.size()));
    EXPECT_NE(ReadUntil(out[0], "ObjectRequest = -1\n").find("ObjectAdd = 1\n"), std::string::npos);
    // The engine answers later, from its own thread; no line follows.
    node.proc()->OnReply(object, 0, "(R){late}", 0, pending);
    EXPECT_NE(ReadUntil(out[0], "\n").find("OnReply object=a error=0 data=(R){late} param=(P){1}"),
              std::string::npos);
    const std::string bad = "Bogus\n";
    ASSERT_EQ(write(in[1], bad.data(), bad.size()), ssize_t(bad.size()));
    close(in[1]);
    runner.join();
    EXPECT_EQ(failed, 1);
    host.Close();
    close(out[0]);
}

TEST(QVHostScript, Numbers)
{
    long long v = 0;
    EXPECT_TRUE(qvHostParseNumber("12", &v));
    EXPECT_EQ(v, 12);
    EXPECT_TRUE(qvHostParseNumber("-5", &v));
    EXPECT_EQ(v, -5);
    EXPECT_FALSE(qvHostParseNumber("", &v));
    EXPECT_FALSE(qvHostParseNumber("1x", &v));
    EXPECT_FALSE(qvHostParseNumber("99999999999", &v));
}

} // namespace
