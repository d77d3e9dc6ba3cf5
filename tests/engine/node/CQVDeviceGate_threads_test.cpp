// The device gate under concurrent opens: engine threads that meet a host
// never allowed at once open one question between them, and the user's
// answer given on another thread meanwhile lets every later open through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CQVDeviceGate.h"
#include "CQVSysCommon.h"

namespace {

class OpeningSys : public CQVSysCommon {
public:
    uint32_t VideoInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysVideoIn*, uintptr_t,
                            uint32_t*, uint32_t, uint32_t) override
    {
        ++opened;
        return 0x10001;
    }
    std::atomic<int> opened{0};
};

// Answers Allow on a thread of its own, as a page's thread would.
class AnsweringAsker : public IQVDeviceAsker {
public:
    explicit AnsweringAsker(CQVDevicePermit& table) : m_table(table) { }
    ~AnsweringAsker()
    {
        for (std::thread& t : m_threads)
            t.join();
    }
    void AskDevices(const char* host) override
    {
        ++asked;
        std::string name = host;
        m_threads.emplace_back([this, name] { m_table.Answer(name.c_str(), true, true, 0); });
    }
    std::atomic<int> asked{0};

private:
    CQVDevicePermit& m_table;
    std::vector<std::thread> m_threads; // only the one asking thread adds
};

TEST(DeviceGateThreads, ConcurrentOpensAskOnce)
{
    OpeningSys sys;
    CQVDevicePermit table("");
    AnsweringAsker asker(table);
    CQVDeviceGate gate(sys, table, asker, "example.com");
    constexpr int kThreads = 8, kOpens = 200;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kOpens; ++i) {
                uint32_t camera[10] = {};
                if (!gate.VideoInputOpen(3, 320, 240, 40, nullptr, 0, camera, 0, 0))
                    ++refused;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(asker.asked.load(), 1);
    EXPECT_GE(refused.load(), 1);
    EXPECT_EQ(sys.opened.load() + refused.load(), kThreads * kOpens);
    // Answered: every open from now on goes through.
    for (int i = 0; i < 500 && table.Allowed("example.com") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint32_t camera[10] = {};
    EXPECT_NE(gate.VideoInputOpen(3, 320, 240, 40, nullptr, 0, camera, 0, 0), 0u);
}

} // namespace
