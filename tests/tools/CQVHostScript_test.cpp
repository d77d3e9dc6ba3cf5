// The Linux host's call script: each call line reaches the engine module,
// results and callbacks are printed in order, OnExtRequest is answered as
// the script says, and malformed lines are reported without stopping.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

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
                             "Answer soon\n");
    EXPECT_EQ(script.Run(lines), 3);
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
        "error: Answer NUMBER|none: Answer soon\n";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(calls.Count("Node.ObjectAdd(b,6,0x0,3)"), 1u);
    EXPECT_EQ(calls.Count("Node.ObjectRequest(0x20001,40,(Q){hello world},0,"), 1u);
    // Answer 7 went back at once; "none" waited and the script answered.
    EXPECT_EQ(calls.Count("Node.ObjectExtReply(0x20001,7,null,5)"), 1u);
    EXPECT_EQ(calls.Count("Node.ObjectExtReply(0x20001,0,(D){x},5)"), 1u);
    EXPECT_EQ(calls.Count("Node.ObjectExtReply"), 2u);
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
