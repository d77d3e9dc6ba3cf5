// Engine module queue to the host: handle units and back-pressure, Post and
// OnMessage, the parameter table and the object operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVModuleFixture.h"
#include "qvAlloc.h"

namespace {

// Follows requests, replies and extension events through the module's 256 handle units: a message
// takes a unit, the unit's index is posted to the host, and serving it frees the unit. The tests
// enter from the node's side through proc() or from the host's side through the module itself, and
// ServeAll plays the part of the host's message loop. The fake host and node write what reaches
// them into one call log, so the order across both can be compared. Pending object requests also
// hold entries of a parameter table, which the replies give back.
class QVModuleQueueTest : public QVModuleTest {
protected:
    IQVNodeProc* proc() { return module.NodeProc(); }

    // Queues requests from the node until `left` units are free.
    void FillUntilFree(uint32_t left, uint32_t object)
    {
        // These requests go in with a last argument of 1 and are not held back by the quarter rule
        // or the reserve, so a server can be filled down to 0. Nothing is served meanwhile, so
        // every request keeps its unit. If one is refused, the ASSERT leaves the helper and the
        // loop cannot run on forever.
        while (module.FreeUnits() > left)
            ASSERT_EQ(module.OnExtRequest(object, 40, "x", 0, 1, 0, 1), QV_ERR_LATER);
    }
};

TEST_F(QVModuleQueueTest, BinaryOrMissingDataNeverReachesTheHost)
{
    StartClient();
    uint8_t bytes[4] = {1, 2, 3, 4};
    // A size other than 0 marks the data as binary, and a null pointer is missing data. Both are
    // turned down before a unit is taken, which is why all 256 are still free at the end.
    EXPECT_EQ(proc()->OnExtRequest(0, 32, bytes, 4, 1, 0), QV_ERR_SYSTEM);
    EXPECT_EQ(proc()->OnExtRequest(0, 32, nullptr, 0, 1, 0), QV_ERR_SYSTEM);
    EXPECT_EQ(proc()->OnReply(0, 0, bytes, 4, 0), 0);
    EXPECT_EQ(calls.Count("Host.Post"), 0u);
    EXPECT_EQ(module.FreeUnits(), 256u);
}

TEST_F(QVModuleQueueTest, ServerModeQuarterRuleAndReserve)
{
    StartServer();
    ASSERT_EQ(module.UnitCount(), 256u);
    EXPECT_EQ(module.Reserve(), 16u);
    const uint32_t self = module.SelfObject();
    const uint32_t other = 0x50001;

    // A quarter of 256 is 64, so 63 free units are the first count at which the rule holds
    // requests back.
    FillUntilFree(63, other);
    // Fewer than a quarter free: only the own object's four methods pass.
    EXPECT_EQ(proc()->OnExtRequest(other, 32, "t", 0, 2, 0), QV_ERR_REFUSED);
    // Being the own object is not enough: method 34 is refused where 33 passes.
    EXPECT_EQ(proc()->OnExtRequest(self, 34, "t", 0, 2, 0), QV_ERR_REFUSED);
    EXPECT_EQ(proc()->OnExtRequest(self, 33, "t", 0, 2, 0), QV_ERR_LATER);
    // The two refused requests took no unit; the accepted one brought 63 down to 62.
    EXPECT_EQ(module.FreeUnits(), 62u);
    // At 64 free the quarter rule does not hold back.
    calls.Clear();
    // Serving frees the queued units, so the next fill can stop at exactly 64.
    module.ServeAll();
    FillUntilFree(64, other);
    EXPECT_EQ(proc()->OnExtRequest(other, 32, "t", 0, 2, 0), QV_ERR_LATER);

    // Below the reserve even the own object is refused; the host's own
    // events still get units.
    FillUntilFree(15, other);
    EXPECT_EQ(proc()->OnExtRequest(self, 33, "t", 0, 2, 0), QV_ERR_REFUSED);
    // With 15 units free, one below the reserve of 16, the host's own event still finds a unit.
    EXPECT_EQ(module.HostExtRequest(0, 33, "t", 0, 0), QV_ERR_LATER);
}

TEST_F(QVModuleQueueTest, HostRequestsRaiseTheReserveWhenUnitsRunOut)
{
    StartServer();
    FillUntilFree(0, 0);
    ClearLogs();
    // The first 16 refusals raise the reserve from 16 to 32: at 31, 31 x 8 = 248 is still below
    // 256, at 32 the product is 256 and the raising stops. The other 24 refusals change nothing.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(module.HostExtRequest(0, 33, "t", 0, 0), QV_ERR_REFUSED);
    // Raised by one each time while reserve x 8 < 256.
    EXPECT_EQ(module.Reserve(), 32u);
    EXPECT_TRUE(Logged(1, "Module::OnExtRequest, No free handle unit"));
}

TEST_F(QVModuleQueueTest, ClientModeHasNoBackPressure)
{
    StartClient();
    // One free unit and an object that is not the own one would be refused in server mode; here
    // the request takes the last unit.
    FillUntilFree(1, 0x50001);
    EXPECT_EQ(proc()->OnExtRequest(0x50001, 40, "t", 0, 2, 0), QV_ERR_LATER);
    ClearLogs();
    EXPECT_EQ(proc()->OnExtRequest(0x50001, 40, "t", 0, 2, 0), QV_ERR_REFUSED);
    // Running out of units leaves the reserve at its first value in client mode, unlike the
    // server's host requests above.
    EXPECT_EQ(module.Reserve(), 16u);
    EXPECT_TRUE(Logged(1, "Module::OnExtRequest, No free handle unit"));
    proc()->OnReply(0x50001, 0, "r", 0, 0);
    EXPECT_TRUE(Logged(0, "Module::OnReply, No free handle unit"));
    EXPECT_EQ(module.OnExtEvent(1, 2, 3, 4), 0); // dropped
}

TEST_F(QVModuleQueueTest, PostFailureReturnsTheUnit)
{
    StartServer();
    module.postResult = 0;
    // 300 rounds are more than the 256 units, so a path that kept its unit after a failed post
    // would use them all up before the loop ends.
    for (int i = 0; i < 300; i++) {
        EXPECT_EQ(proc()->OnExtRequest(module.SelfObject(), 33, "t", 0, 1, 0), QV_ERR_REFUSED);
        proc()->OnReply(module.SelfObject(), 0, "r", 0, 0);
        EXPECT_EQ(module.OnExtEvent(1, 0, 1, 0), 0);
    }
    EXPECT_EQ(module.FreeUnits(), 256u);
    EXPECT_TRUE(Logged(0, "Module::OnExtRequest, Post request message failed!"));
    EXPECT_TRUE(Logged(0, "Module::OnReply, Post reply message failed!"));
    EXPECT_TRUE(Logged(0, "qvModule: Post ext event message failed!"));
}

TEST_F(QVModuleQueueTest, OnMessageServesRequestsOnTheHostThread)
{
    StartClient();
    ASSERT_EQ(module.ObjectAdd("obj", "QV_CLASS_Audio", "", 0), 1);
    ASSERT_EQ(module.ObjectAdd("peer", "QV_CLASS_Peer", "", 0), 1);
    const uint32_t obj = node.HandleOfName("obj");
    const uint32_t peer = node.HandleOfName("peer");
    calls.Clear();

    // Answered at once: straight back to the node.
    module.extAnswer = 0;
    // The node hears "later" even though the host will answer at once, because the request waits
    // in its unit until the host serves it.
    ASSERT_EQ(proc()->OnExtRequest(obj, 35, "(A){1}", 0, 77, peer), QV_ERR_LATER);
    EXPECT_EQ(module.FreeUnits(), 255u);
    module.ServeAll();
    // Answered later (-1): nothing goes back.
    module.extAnswer = -1;
    ASSERT_EQ(proc()->OnExtRequest(obj, 36, "", 0, 78, 0), QV_ERR_LATER);
    module.ServeAll();
    // Positive answers go back too.
    module.extAnswer = 3;
    ASSERT_EQ(proc()->OnExtRequest(obj, 37, "d", 0, 79, 0), QV_ERR_LATER);
    module.ServeAll();

    // The log proves the order as well as the content. Handles reach the host as names, with an
    // empty name for peer 0, and the answers go back to the node under the object's handle and the
    // request's own parameter.
    std::vector<std::string> expected = {
        "Host.Post(0,0)",
        "Host.EventExtRequest(obj,35,(A){1},77,peer)",
        "Node.ObjectExtReply(0x20001,0,null,77)",
        "Host.Post(0,0)",
        "Host.EventExtRequest(obj,36,,78,)",
        "Host.Post(0,0)",
        "Host.EventExtRequest(obj,37,d,79,)",
        "Node.ObjectExtReply(0x20001,3,null,79)",
    };
    EXPECT_EQ(calls.Lines(), expected);
    EXPECT_EQ(module.FreeUnits(), 256u);
    // A unit index that is out of range or not in use does nothing.
    module.OnMessage(256);
    module.OnMessage(5);
    EXPECT_EQ(calls.Lines().size(), expected.size());
}

TEST_F(QVModuleQueueTest, RepliesShowTheirParameterAndFreeIt)
{
    StartClient();
    ASSERT_EQ(module.ObjectAdd("obj", "QV_CLASS_Audio", "", 0), 1);
    std::vector<uint32_t> params;
    // The node is given a handle from the parameter table, not the text, and the test keeps these
    // handles to reply with.
    node.onRequest = [&](uint32_t, uint32_t, const char*, uint32_t param) {
        params.push_back(param);
        return QV_ERR_LATER;
    };
    // Two pending requests with the same parameter share one unit.
    EXPECT_EQ(module.ObjectRequest("obj", 40, "(X){1}", "p1"), QV_ERR_LATER);
    EXPECT_EQ(module.ObjectRequest("obj", 41, "(X){2}", "p1"), QV_ERR_LATER);
    EXPECT_EQ(module.ObjectRequest("obj", 42, "(X){3}", "p2"), QV_ERR_LATER);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0], params[1]);
    EXPECT_NE(params[0], params[2]);
    EXPECT_EQ(module.ParamUsed(), 2u);

    calls.Clear();
    const uint32_t obj = node.HandleOfName("obj");
    proc()->OnReply(obj, 0, "(R){a}", 0, params[0]);
    module.ServeAll();
    EXPECT_EQ(module.ParamUsed(), 2u); // still used by the second request
    // Three replies are queued before one is served, so their three posts come first in the log
    // and a single EventReply follows. The late reply and the one with parameter 0 use units but
    // show the host nothing.
    proc()->OnReply(obj, 7, "", 0, params[1]);
    proc()->OnReply(obj, 0, "late", 0, params[1]); // no longer valid: not shown
    proc()->OnReply(obj, 0, "own", 0, 0);          // the module's own request
    module.ServeAll();
    EXPECT_EQ(module.ParamUsed(), 1u);
    std::vector<std::string> expected = {
        "Host.Post(0,0)", "Host.EventReply(obj,0,(R){a},p1)", "Host.Post(0,0)", "Host.Post(1,0)",
        "Host.Post(2,0)", "Host.EventReply(obj,7,,p1)",
    };
    EXPECT_EQ(calls.Lines(), expected);
    // A freed parameter handle is stale: its cookie was renewed.
    CQVStrBuf text;
    // The first two requests had the same handle, and the second reply gave up its last use.
    EXPECT_EQ(module.GetParam(params[0], text), 0);
    EXPECT_EQ(module.GetParam(params[2], text), 1);
    EXPECT_STREQ(text.Str(), "p2");
}

TEST_F(QVModuleQueueTest, ObjectRequestResults)
{
    EXPECT_EQ(module.ObjectRequest("obj", 40, "", "p"), QV_ERR_SYSTEM); // no node
    StartClient();
    ASSERT_EQ(module.ObjectAdd("obj", "QV_CLASS_Audio", "", 0), 1);
    // Answered at once (0 or an error): the parameter is freed at once.
    node.requestResult = 0;
    EXPECT_EQ(module.ObjectRequest("obj", 40, "", "p"), 0);
    node.requestResult = 4;
    // A null data text is accepted like an empty one.
    EXPECT_EQ(module.ObjectRequest("obj", 40, nullptr, "p"), 4);
    EXPECT_EQ(module.ParamUsed(), 0u);
    EXPECT_EQ(module.ObjectRequest("nobody", 40, "", "p"), QV_ERR_OBJECT);
    EXPECT_EQ(module.ParamUsed(), 0u);
    // No free parameter unit: 14 and nothing sent.
    node.requestResult = QV_ERR_LATER;
    // Every text has to be different, since equal texts would share a unit and the table would not
    // fill.
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(module.ObjectRequest("obj", 40, "", std::to_string(i).c_str()), QV_ERR_LATER);
    calls.Clear();
    ClearLogs();
    EXPECT_EQ(module.ObjectRequest("obj", 40, "", "one more"), QV_ERR_REFUSED);
    EXPECT_EQ(calls.Count("Node.ObjectRequest"), 0u);
    EXPECT_TRUE(Logged(0, "qvModule: Alloc parameter failed!"));
    // A text already in the table still shares its unit.
    EXPECT_EQ(module.ObjectRequest("obj", 40, "", "7"), QV_ERR_LATER);
}

TEST_F(QVModuleQueueTest, LostRepliesDoNotLeakTheirParameter)
{
    StartClient();
    ASSERT_EQ(module.ObjectAdd("obj", "QV_CLASS_Audio", "", 0), 1);
    node.requestResult = QV_ERR_LATER;
    // The parameter is taken directly, as if a request were pending, so the reply below holds its
    // one use.
    const uint32_t param = module.AllocParam("p");
    ASSERT_NE(param, 0u);
    module.postResult = 0;
    proc()->OnReply(node.HandleOfName("obj"), 0, "r", 0, param);
    EXPECT_EQ(module.ParamUsed(), 0u);
}

TEST_F(QVModuleQueueTest, MemoryShortWhileFillingReturnsTheUnit)
{
    StartClient();
    const uint32_t param = module.AllocParam("p");
    ClearLogs();
    // From here on allocations fail, until -1 turns that off. The result is kept in a variable and
    // compared after that.
    qvAllocFailAfter(0);
    const int request = proc()->OnExtRequest(0x10001, 40, "text", 0, 1, 0);
    // The reply gets no message to the host, yet it still has to give back the parameter taken
    // above.
    proc()->OnReply(0x10001, 0, "text", 0, param);
    qvAllocFailAfter(-1);
    EXPECT_EQ(request, QV_ERR_SYSTEM);
    EXPECT_TRUE(Logged(0, "Module::OnExtRequest, Post request message failed!"));
    EXPECT_FALSE(Logged(0, "Module::OnReply, Post reply message failed!")); // silent
    EXPECT_EQ(calls.Count("Host.Post"), 0u);
    EXPECT_EQ(module.FreeUnits(), 256u);
    EXPECT_EQ(module.ParamUsed(), 0u);
}

TEST_F(QVModuleQueueTest, ExtensionEventsReachTheRecordHook)
{
    StartClient();
    EXPECT_EQ(module.ExtProc()->OnExtEvent(9, 1, 3, 250), 1);
    // The event holds a unit until it is served, like a request.
    module.ServeAll();
    EXPECT_EQ(calls.Count("Host.RecordEvent(9,1,3,250)"), 1u);
    EXPECT_EQ(module.FreeUnits(), 256u);
}

TEST_F(QVModuleQueueTest, ObjectOperationsByName)
{
    EXPECT_EQ(module.ObjectAdd("a", "QV_CLASS_Audio", "", 0), 0); // no node
    EXPECT_STREQ(module.ObjectEnum("", "QV_CLASS_Audio").Str(), "");
    StartClient();
    EXPECT_EQ(module.ObjectAdd("g", "QV_CLASS_Group", "", 0), 1);
    EXPECT_EQ(module.ObjectAdd("a", "QV_CLASS_Audio", "g", 3), 1);
    EXPECT_EQ(module.ObjectAdd("b", "QV_CLASS_Audio", "", 0), 1);
    EXPECT_EQ(module.ObjectAdd("a", "QV_CLASS_Audio", "", 0), 0); // the fake refuses twins
    // The group name has become the handle of "g", 0x20001, the first object added.
    EXPECT_EQ(calls.Count("Node.ObjectAdd(a,6,0x20001,3)"), 1u);
    EXPECT_STREQ(module.ObjectGetClass("a").Str(), "QV_CLASS_Audio");
    EXPECT_STREQ(module.ObjectGetClass("none").Str(), "");
    EXPECT_STREQ(module.ObjectGetGroup("a").Str(), "g");
    EXPECT_STREQ(module.ObjectGetGroup("b").Str(), "");
    EXPECT_EQ(module.ObjectSetGroup("b", "g"), 1);
    EXPECT_STREQ(module.ObjectGetGroup("b").Str(), "g");
    // Enumeration goes by name: an empty name starts it, the last name found continues it, and an
    // empty result ends it. "g" is passed over because its class differs.
    EXPECT_STREQ(module.ObjectEnum("", "QV_CLASS_Audio").Str(), "a");
    EXPECT_STREQ(module.ObjectEnum("a", "QV_CLASS_Audio").Str(), "b");
    EXPECT_STREQ(module.ObjectEnum("b", "QV_CLASS_Audio").Str(), "");
    EXPECT_EQ(module.ObjectSync("a", "server", 1), 1);
    EXPECT_EQ(module.ObjectExtReply("a", 0, "(D){}", 12), 0);
    EXPECT_EQ(calls.Count("Node.ObjectExtReply(0x30001,0,(D){},12)"), 1u);
    EXPECT_EQ(module.ObjectDelete("a"), 1);
    EXPECT_STREQ(module.ObjectGetClass("a").Str(), "");
}

} // namespace
