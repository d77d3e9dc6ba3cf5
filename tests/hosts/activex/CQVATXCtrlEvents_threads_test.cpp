// Engine events from engine threads: two threads playing the node's
// dispatch thread hand the control requests and replies while the
// container serves its loop; every event reaches the page's functions on
// the container's thread, each thread's in the order it posted them, and
// every handle unit comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "QVATXRig.h"

namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXEnv);

TEST(ATXEvents, EventsFromEngineThreadsArriveOnTheContainerThreadInPostOrder)
{
    QVCallLog calls;
    QVFakeNode node(&calls);
    QVATXFakeNodes nodes({&node});
    {
        QVATXRig rig;
        ASSERT_TRUE(rig.Make());
        ASSERT_EQ(rig.StartWith("Type=1"), 1);
        QVATXResult r;
        rig.Call(27, {qvTestText("a"), qvTestText("QV_CLASS_Data"), qvTestText(""), qvTestInt(0)},
                 r);
        rig.Call(27, {qvTestText("b"), qvTestText("QV_CLASS_Data"), qvTestText(""), qvTestInt(0)},
                 r);
        CQVATXFunction* ext = rig.Func("ext");
        CQVATXFunction* reply = rig.Func("reply");
        VARIANT zero = qvTestInt(0);
        ext->AnswerValue(zero);
        ASSERT_EQ(rig.PutFunction(4, ext), S_OK);
        ASSERT_EQ(rig.PutFunction(5, reply), S_OK);
        // One pending request per thread; its reply comes at the end.
        uint32_t param = 0;
        node.onRequest = [&](uint32_t, uint32_t, const char*, uint32_t p) {
            param = p;
            return -1;
        };
        rig.Call(25, {qvTestText("a"), qvTestInt(40), qvTestText(""), qvTestText("Pa")}, r);
        const uint32_t paramA = param;
        rig.Call(25, {qvTestText("b"), qvTestInt(40), qvTestText(""), qvTestText("Pb")}, r);
        const uint32_t paramB = param;
        ASSERT_EQ(r.value.lVal, -1);

        constexpr uint32_t kEach = 300;
        IQVNodeProc* proc = node.proc();
        const uint32_t a = node.HandleOfName("a"), b = node.HandleOfName("b");
        // Bounds the threads' waits when the container stops serving.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        auto produce = [&](uint32_t object, const char* tag) {
            for (uint32_t i = 1; i <= kEach; ++i) {
                const std::string data = std::string(tag) + std::to_string(i);
                // All units busy: the container catches up.
                while (proc->OnExtRequest(object, 40, data.c_str(), 0, i, 0) != -1 &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        };
        std::thread t1(produce, a, "a");
        std::thread t2(produce, b, "b");
        EXPECT_TRUE(rig.Serve(60000, [&] { return ext->CallCount() >= 2 * kEach; }));
        t1.join();
        t2.join();
        // The replies come from an engine thread at the end, once the units
        // are free again: a reply that finds every unit busy is lost (by
        // design), which the producers above could otherwise cause.
        std::thread replies([&] {
            proc->OnReply(a, 0, "a", 0, paramA);
            proc->OnReply(b, 0, "b", 0, paramB);
        });
        replies.join();
        rig.Serve(5000, [&] { return reply->CallCount() >= 2; });

        uint32_t next[2] = {1, 1};
        for (const QVATXCall& c : ext->Calls()) {
            EXPECT_TRUE(c.hostThread);
            const int which = c.args[0] == "s:a" ? 0 : 1;
            EXPECT_EQ(c.args[2],
                      std::string("s:") + (which ? "b" : "a") + std::to_string(next[which]));
            ++next[which];
        }
        EXPECT_EQ(next[0], kEach + 1);
        EXPECT_EQ(next[1], kEach + 1);
        ASSERT_EQ(reply->CallCount(), 2u);
        for (const QVATXCall& c : reply->Calls()) {
            EXPECT_TRUE(c.hostThread);
            EXPECT_EQ(c.args[3], "s:P" + c.args[2].substr(2)); // the request's own parameter
        }
        EXPECT_EQ(calls.Count("Node.ObjectExtReply"), 2 * kEach);
        EXPECT_EQ(rig.ctrl->Module()->FreeUnits(), rig.ctrl->Module()->UnitCount());
    }
}

} // namespace
