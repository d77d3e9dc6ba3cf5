#include "CQVSysBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "QVSysStub.h"

namespace {

// Buffers, windows and video modes used from several threads at once; the
// ThreadSanitizer run checks the locking.
TEST(SysBaseThreadsTest, PoolTableAndModesFromManyThreads)
{
    QVSysStub sys;
    ASSERT_EQ(sys.Initialize(), 1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::vector<uint32_t>> tags(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                QVSysBuf* buf = sys.BufAlloc(uint32_t(16 + (i % 7) * 16));
                if (!buf) {
                    ++failures;
                    continue;
                }
                buf->data[0] = uint8_t(t);
                uint32_t tag = sys.BufGetTag(buf);
                tags[t].push_back(tag);
                if (sys.BufFind(tag) != buf)
                    ++failures;
                sys.BufFree(buf, i % 5 == 0);

                uint32_t h = sys.WndAdd(uintptr_t(t * 100000 + i + 1), uintptr_t(t));
                if (h == 0 || sys.WndFindByNative(uintptr_t(t * 100000 + i + 1)) != h)
                    ++failures;
                sys.WndDispatch(h, nullptr);
                sys.WndDelete(h);

                if (t == 0) {
                    sys.VideoSizeSet(20, uint32_t(i + 1), 2);
                } else {
                    uint32_t w = sys.VideoSizeWidth(20);
                    (void)w;
                    sys.VideoSizeAddRef(21);
                    sys.VideoSizeRelease(21);
                }
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<uint32_t> all;
    for (const auto& v : tags)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kRounds)); // every tag handed out once
    EXPECT_EQ(sys.VideoSizeWidth(20), uint32_t(kRounds));
    EXPECT_EQ(sys.VideoSizeSet(21, 8, 8), 1); // use count back to 0
}

} // namespace
