#include "CQVLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QVTestFiles.h"

namespace fs = std::filesystem;

// Several threads write at once while the file rotates by size: every line
// arrives whole, once, and each thread's lines keep their order.
TEST(LogThreads, LinesOfSeveralThreadsNeverInterleave)
{
    const std::string dir = qvTestTempDir("qvlogt.");
    ASSERT_FALSE(dir.empty());

    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    // Small files so that rotation happens while the threads write.
    ASSERT_EQ(qvLogOpen(0xFFFF, dir.c_str(), "mt", 4096, 1000), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Lines of different lengths, so that a torn write would show.
            std::string pad(size_t(10 + t * 37), char('a' + t));
            for (int n = 0; n < kLines; ++n)
                EXPECT_EQ(qvLog(uint32_t(n % 4), "T%d N%d %s end", t, n, pad.c_str()), 1);
        });
    }
    for (std::thread& th : threads)
        th.join();
    CQVLog::Instance().Close();

    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        files.push_back(e.path().string());
    std::sort(files.begin(), files.end()); // names carry the creation time
    EXPECT_GT(files.size(), 0u);

    std::map<int, int> next; // thread -> next expected line number
    int total = 0;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos) << "torn line at the end of " << file;
            std::string line = text.substr(pos, end - pos);
            pos = end + 2;
            // "YYYY-MM-DD,hh:mm:ss: T<t> N<n> <pad> end"
            ASSERT_GT(line.size(), 21u) << line;
            ASSERT_EQ(line.substr(19, 2), ": ") << line;
            int t = -1;
            int n = -1;
            int used = 0;
            ASSERT_EQ(sscanf(line.c_str() + 21, "T%d N%d %n", &t, &n, &used), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            std::string pad(size_t(10 + t * 37), char('a' + t));
            EXPECT_EQ(line.substr(21 + size_t(used)), pad + " end") << line;
            EXPECT_EQ(n, next[t]) << line;
            next[t] = n + 1;
            ++total;
        }
    }
    EXPECT_EQ(total, kThreads * kLines);
}
