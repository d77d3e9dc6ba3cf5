/*
 * Stresses the process-wide sandbox with one thread that keeps replacing the root and three that
 * read it in different ways. Readers only count wrong answers in an atomic, and the main thread
 * checks the count after joining all of them.
 */
#include "CQVSandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// The host's thread replaces the root while other threads read it: every
// reader sees one whole root, never a freed or half-written one.
TEST(SandboxThreads, RootReplacedWhileOthersReadIt)
{
    const char* home = getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string base = std::string(home) + "/Documents/Quovanta";
    const std::string roots[] = {base, base + "/first-custom-root", base + "/second-custom-root"};
    // Setting both custom roots once creates their folders and proves they are accepted, since the
    // host thread ignores the results of its calls.
    ASSERT_EQ(qvSandboxSetRoot(roots[1].c_str()), 1);
    ASSERT_EQ(qvSandboxSetRoot(roots[2].c_str()), 1);
    ASSERT_EQ(qvSandboxSetRoot(""), 1);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread host([&] {
        // The rounds cycle through default, first and second root. The last one, n = 299, gives
        // 299 % 3 = 2 and leaves the second root set.
        for (int n = 0; n < 300; ++n)
            qvSandboxSetRoot(n % 3 == 0 ? "" : roots[n % 3].c_str());
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // t is copied because the loop changes it; the other captures are references and stay
        // valid until the joins.
        readers.emplace_back([&, t] {
            char buf[4096];
            for (int n = 0; n < 2000 && !stop; ++n) {
                if (t == 0 && qvSandboxGetRoot(buf, sizeof(buf))) {
                    std::string root = buf;
                    if (root != roots[0] && root != roots[1] && root != roots[2])
                        ++bad;
                } else if (t == 1 && qvSandboxGetSub("Log", buf, sizeof(buf), 1)) {
                    std::string sub = buf;
                    if (sub != roots[0] + "/Log" && sub != roots[1] + "/Log" &&
                        sub != roots[2] + "/Log")
                        ++bad;
                } else if (t == 2) {
                    // This answer depends on the root of the moment and is ignored, but
                    // /etc/passwd lies outside all three roots and must be refused each time.
                    qvSandboxPathCheck((roots[1] + "/x").c_str());
                    if (qvSandboxPathCheck("/etc/passwd"))
                        ++bad;
                }
            }
        });
    }
    host.join();
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(bad.load(), 0);
}
