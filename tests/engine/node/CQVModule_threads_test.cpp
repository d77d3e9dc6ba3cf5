// The engine module's parameter table and handle units under several
// threads: a host whose script calls come from more than one thread, while
// the node's dispatch thread queues replies.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QVModuleFixture.h"

namespace {

TEST_F(QVModuleTest, ParameterTableFromManyThreads)
{
    StartClient();
    constexpr int kThreads = 4, kRounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Two texts shared by all threads, one of the thread's own.
            const std::string own = "own" + std::to_string(t);
            for (int i = 0; i < kRounds; i++) {
                const char* text = i % 3 == 0 ? own.c_str() : (i % 3 == 1 ? "shared" : "other");
                const uint32_t h = module.AllocParam(text);
                if (!h) {
                    wrong++;
                    continue;
                }
                CQVStrBuf seen;
                if (!module.GetParam(h, seen) || !seen.Equal(text))
                    wrong++;
                module.FreeParam(h);
            }
        });
    }
    // Meanwhile the dispatch thread queues replies and the host serves them.
    std::atomic<bool> stop{false};
    std::thread dispatch([&] {
        while (!stop.load())
            module.NodeProc()->OnReply(0x10001, 0, "r", 0, 0);
    });
    for (auto& th : threads)
        th.join();
    stop = true;
    dispatch.join();
    module.ServeAll();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(module.ParamUsed(), 0u);
    EXPECT_EQ(module.FreeUnits(), module.UnitCount());
}

} // namespace
