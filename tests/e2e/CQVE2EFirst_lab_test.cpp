// The first Data message, sent right after the peer and Data objects were
// added, again and again: fresh engines each round (alice on a1, bob on
// b1, logged into the login server on s1), befriend, and alice's message
// at once (every other round after a random pause of up to 0.4 s); bob
// must get it. QV_E2E_FIRST_ROUNDS rounds (default 5). Before the socket
// layer stopped delivering stale received-message events, about one round
// in forty lost the message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "QVE2EPair.h"

namespace {

using namespace e2e;

uint32_t Rounds()
{
    const char* text = getenv("QV_E2E_FIRST_ROUNDS");
    const long n = text ? strtol(text, nullptr, 10) : 0;
    return n > 0 && n < 10000 ? static_cast<uint32_t>(n) : 5;
}

class E2EFirst : public ServedLab {
public:
    E2EFirst(std::string a, std::string b) : typeA(std::move(a)), typeB(std::move(b)) { }
    void TestBody() override;

private:
    const std::string typeA, typeB;
};

void E2EFirst::TestBody()
{
    if (!StartLab({"--nat1", typeA, "--nat2", typeB}, true))
        return;
    std::mt19937 random(std::random_device{}());
    uint32_t lost = 0;
    const uint32_t rounds = Rounds();
    for (uint32_t round = 0; round < rounds; round++) {
        const std::string tag = std::to_string(round);
        Page alice(*lab, "a1", "alice", "alice" + tag), bob(*lab, "b1", "bob", "bob" + tag);
        ASSERT_TRUE(alice.Start(HostIp("a1", typeA) + ":6001", kClasses));
        ASSERT_TRUE(bob.Start(HostIp("b1", typeB) + ":6002", kClasses));
        ASSERT_TRUE(LogIn(alice, passA));
        ASSERT_TRUE(LogIn(bob, passB));
        Befriend(alice, bob);
        if (round % 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        // The bound is far beyond the time the message takes (well under a
        // second on these paths): a message that does not come is lost.
        if (!Message(alice, bob, "first-" + tag, 30000)) {
            lost++;
            ADD_FAILURE() << "round " << round << ": the first message did not arrive\n"
                          << alice.Tail() << bob.Tail();
        }
        EXPECT_TRUE(Finish(alice));
        EXPECT_TRUE(Finish(bob));
        std::error_code ignored;
        std::filesystem::remove_all(TempDir() + "/page-alice" + tag, ignored);
        std::filesystem::remove_all(TempDir() + "/page-bob" + tag, ignored);
        if (lost)
            break;
    }
    EXPECT_EQ(lost, 0u) << "of " << rounds << " rounds";
    StopServers();
}

const bool kRegistered = [] {
    for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
             {"public", "fullcone"}, {"fullcone", "fullcone"}}) {
        // Named, as clang 14 cannot capture a structured binding.
        const std::string a = pair.first, b = pair.second;
        ::testing::RegisterTest("E2EFirst", (a + "_" + b).c_str(), nullptr, nullptr, __FILE__,
                                __LINE__, [=]() -> ::testing::Test* { return new E2EFirst(a, b); });
    }
    return true;
}();

} // namespace
