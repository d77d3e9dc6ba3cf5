// Address texts, literal and looked-up addresses, address choice and the
// local address towards a destination. Name lookups go to a fake; nothing
// leaves the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "CQVAsyncDomain.h"
#include "CQVSysNet.h"
#include "QVFakeResolver.h"
#include "qvResolve.h"

namespace {

QVNetAddr V4(const char* text, uint16_t port = 0, uint16_t extra = 0)
{
    QVNetAddr a{};
    inet_pton(AF_INET, text, a.ip + 12);
    a.port = port;
    a.extra = extra;
    return a;
}

// Uses all 16 address bytes, and extra stays 0; a test that needs another extra sets it
// afterwards.
QVNetAddr V6(const char* text, uint16_t port = 0)
{
    QVNetAddr a{};
    inet_pton(AF_INET6, text, a.ip);
    a.port = port;
    return a;
}

// 80 bytes hold the longest form: eight groups of four digits with seven colons make 39
// characters, brackets, a colon and 65535 bring it to 47, and the NUL to 48.
std::string Text(const QVNetAddr& a)
{
    char buf[80];
    EXPECT_EQ(qvAddrToText(&a, buf, sizeof buf), 1);
    return buf;
}

std::string Raw(const QVNetAddr& a)
{
    char buf[80];
    EXPECT_EQ(qvAddrToTextRaw(&a, buf, sizeof buf), 1);
    return buf;
}

// Puts the fake resolver in place before each test and sets family mode and random choice to the
// same values before and after it. Both are set through free functions and not through the
// fixture, so a mode left behind by one test would change which lookups the next one sees.
class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.Install();
        qvDnsSetFamily(QV_DNS_BOTH);
        qvDnsSetRandom(1);
    }
    void TearDown() override
    {
        fake.Uninstall();
        qvDnsSetFamily(QV_DNS_BOTH);
        qvDnsSetRandom(1);
    }

    // Polls a name until its lookup has delivered (bounded).
    int ToAddrSettled(const char* text, uint32_t family, QVNetAddr* addr, int* lookedUp)
    {
        int ok = 0;
        // Waits for the running lookups of all names, not just this one. The result is dropped:
        // after a time-out the call below still runs, and its return value fails the test. The
        // lookup must have been started by an earlier qvDomainToAddr, otherwise the wait ends at
        // once and the call below is itself the first request.
        qvTestWaitUntil([&] { return CQVAsyncDomain::Instance().RunningCount() == 0; });
        ok = qvDomainToAddr(text, family, addr, lookedUp, 0, 1);
        return ok;
    }

    QVFakeResolver& fake = QVFakeResolver::Get();
};

// ---- Text forms ----

TEST(AddrText, FormsByKind)
{
    // The raw form is four 32-bit words in hex without leading zeros, then port and extra in
    // decimal: 2001:db8::1 gives 20010db8, 0, 0 and 1. The readable form writes all eight IPv6
    // groups without shortening and leaves extra out, as the last row shows. An address of no kind
    // has no readable form and comes out raw from both functions.
    struct Case {
        QVNetAddr addr;
        const char* text;
        const char* raw;
    } cases[] = {
        {V4("1.2.3.4", 80), "1.2.3.4:80", "0:0:0:1020304:80:0"},
        {V6("2001:db8::1", 5000), "[2001:db8:0:0:0:0:0:1]:5000", "20010db8:0:0:1:5000:0"},
        {V6("fe80::1", 1), "[fe80:0:0:0:0:0:0:1]:1", "fe800000:0:0:1:1:0"},
        {QVNetAddr{}, "0:0:0:0:0:0", "0:0:0:0:0:0"},
        {V4("10.1.2.3", 7000, 1), "10.1.2.3:7000", "0:0:0:a010203:7000:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text(c.addr), c.text);
        EXPECT_EQ(Raw(c.addr), c.raw);
    }
}

TEST(AddrText, TooSmallBufferFails)
{
    QVNetAddr a = V4("1.2.3.4", 80);
    char buf[11];
    EXPECT_EQ(qvAddrToText(&a, buf, 10), 0);
    EXPECT_EQ(qvAddrToText(&a, buf, 11), 1); // "1.2.3.4:80" and the NUL
    EXPECT_EQ(qvAddrToTextRaw(&a, buf, 0), 0);
}

TEST(AddrText, RawFormParses)
{
    struct Case {
        const char* text;
        int ok;
        QVNetAddr want;
    } cases[] = {
        {"0:0:0:a010203:7000:1", 1, V4("10.1.2.3", 7000, 1)},
        {"0:0:0:10.1.2.3:7000:1", 1, V4("10.1.2.3", 7000, 1)},
        {"20010db8:0:0:1:5000:0", 1, V6("2001:db8::1", 5000)},
        {"0:0:0:a010203:7000:1:ignored", 1, V4("10.1.2.3", 7000, 1)},
        {"0:0:0:a010203:7000", 0, {}},       // five fields
        {"0:0:0:a010203:70000:1", 0, {}},    // port above 65535
        {"0:0:0:a010203:7000:65536", 0, {}}, // extra above 65535
        {"0:0:x:a010203:7000:1", 0, {}},     // not hex
        {"0:0:0:123456789:1:1", 0, {}},      // more than 32 bits
        {"0::0:a010203:7000:1", 0, {}},      // empty field
        {"0:0:0:10.1.2.300:7000:1", 0, {}},  // bad dotted word
    };
    for (const Case& c : cases) {
        // Starts from a filled address, so a failing parse that leaves its output untouched is
        // caught by the QV_ADDR_NONE check.
        QVNetAddr got = V4("9.9.9.9", 9, 9);
        EXPECT_EQ(qvAddrFromTextRaw(c.text, &got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(memcmp(&got, &c.want, sizeof got), 0) << c.text;
        } else {
            EXPECT_EQ(qvAddrType(&got), QV_ADDR_NONE) << c.text; // zeroed
        }
    }
    // The field's value is just 1 and would fit in 32 bits; its 65 characters are what gets it
    // refused.
    std::string longField = "0:0:0:" + std::string(64, '0') + "1:1:1";
    QVNetAddr got;
    EXPECT_EQ(qvAddrFromTextRaw(longField.c_str(), &got), 0);
}

TEST(AddrText, RawRoundTrip)
{
    // Every 16-bit group differs, the port is the largest possible and extra is not zero, so a
    // swapped word, a cut port or a lost extra each break the byte comparison.
    QVNetAddr a = V6("2001:db8:1:2:3:4:5:6", 65535);
    a.extra = 42;
    char buf[80];
    ASSERT_EQ(qvAddrToTextRaw(&a, buf, sizeof buf), 1);
    QVNetAddr b;
    ASSERT_EQ(qvAddrFromTextRaw(buf, &b), 1);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

TEST(AddrText, SplitHostAndPort)
{
    // The last ':' separates host and port, and brackets around the host are removed. A missing
    // port and an empty one both succeed with an empty port text, while anything but digits fails
    // the whole split.
    struct Case {
        const char* text;
        int ok;
        const char* host;
        const char* port;
    } cases[] = {
        {"example.test:8080", 1, "example.test", "8080"},
        {"example.test", 1, "example.test", ""},
        {"example.test:", 1, "example.test", ""},
        {"[fe80::1]:5000", 1, "fe80::1", "5000"},
        {"fe80::1", 1, "fe80:", "1"}, // without brackets the last group is the port
        {"host:80a", 0, nullptr, nullptr},
        {"host:-1", 0, nullptr, nullptr},
        {"host:1234567890123456", 0, nullptr, nullptr}, // 16 digits do not fit
    };
    for (const Case& c : cases) {
        // The "x" must be replaced in both buffers, so a call that forgets to write the empty port
        // is noticed.
        char host[QV_DOMAIN_HOST_SIZE] = "x";
        char port[QV_DOMAIN_PORT_SIZE] = "x";
        EXPECT_EQ(qvPaserDomainIPnPort(c.text, host, sizeof host, port, sizeof port), c.ok)
            << c.text;
        if (c.ok) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_STREQ(port, c.port) << c.text;
        }
    }
    // As many characters as the buffer has bytes: the shortest host that leaves no room for the
    // NUL.
    std::string longHost(QV_DOMAIN_HOST_SIZE, 'h');
    char host[QV_DOMAIN_HOST_SIZE], port[QV_DOMAIN_PORT_SIZE];
    EXPECT_EQ(qvPaserDomainIPnPort(longHost.c_str(), host, sizeof host, port, sizeof port), 0);
}

// ---- Literals: converted at once, never looked up ----

TEST_F(ResolveTest, LiteralsNeedNoLookup)
{
    // The rows with {} also demand a zeroed address, because the memcmp below runs for failures
    // too. Ports are checked as whole numbers: cut to 16 bits, 65536 would pass as port 0 and
    // 70000 as port 4464.
    struct Case {
        const char* text;
        uint32_t family;
        int ok;
        QVNetAddr want;
    } cases[] = {
        {"1.2.3.4:80", QV_DNS_BOTH, 1, V4("1.2.3.4", 80)},
        {"1.2.3.4", QV_DNS_BOTH, 1, V4("1.2.3.4", 0)},
        {"1.2.3.4:65535", QV_DNS_BOTH, 1, V4("1.2.3.4", 65535)},
        {"1.2.3.4:65536", QV_DNS_BOTH, 0, {}}, // refused, never truncated
        {"1.2.3.4:70000", QV_DNS_BOTH, 0, {}},
        {"1.2.3.4:80a", QV_DNS_BOTH, 0, {}},
        {"[fe80::1]:5000", QV_DNS_BOTH, 1, V6("fe80::1", 5000)},
        {"[::1]:0", QV_DNS_BOTH, 1, V6("::1", 0)},
        {"[::1]", QV_DNS_BOTH, 0, {}}, // the port follows the last ':', inside the brackets
        {"0:0:0:a010203:7000:1", QV_DNS_BOTH, 1, V4("10.1.2.3", 7000, 1)},
        {"1.2.3.4:80", QV_DNS_IPV4, 1, V4("1.2.3.4", 80)},
        {"1.2.3.4:80", QV_DNS_IPV6, 0, {}}, // the family is forced
        {"[::1]:80", QV_DNS_IPV4, 0, {}},
        {"999.1.1.1:80", QV_DNS_BOTH, 0, {}}, // a malformed literal is no name
        {"1.2.3.:80", QV_DNS_BOTH, 0, {}},
        {"", QV_DNS_BOTH, 0, {}},
        {":80", QV_DNS_BOTH, 0, {}},
    };
    for (const Case& c : cases) {
        QVNetAddr got = V4("9.9.9.9");
        // 7 is neither result the call may report, so lookedUp has to be written even when the
        // text is refused.
        int lookedUp = 7;
        EXPECT_EQ(qvDomainToAddr(c.text, c.family, &got, &lookedUp, 0, 1), c.ok) << c.text;
        EXPECT_EQ(lookedUp, 0) << c.text;
        EXPECT_EQ(memcmp(&got, &c.want, sizeof got), 0) << c.text;
    }
    EXPECT_EQ(fake.TotalCalls(), 0);
    EXPECT_EQ(qvDomainToAddr(nullptr, 2, nullptr, nullptr, 0, 1), 0);
    QVNetAddr got;
    // The same literal succeeds in the table above; family 3 is what makes the call fail.
    EXPECT_EQ(qvDomainToAddr("1.2.3.4:80", 3, &got, nullptr, 0, 1), 0);
}

// ---- Names ----

TEST_F(ResolveTest, NameIsLookedUpOnAThreadAndAnsweredLater)
{
    fake.SetAnswer("server.test", {"10.0.0.1"});
    QVNetAddr got;
    int lookedUp = 0;
    // Result 0 with lookedUp 1 means the answer is still to come, unlike a refused literal, which
    // gives 0 and 0. The caller gets the address by asking again later, and lookedUp stays 1 for
    // an answered name.
    EXPECT_EQ(qvDomainToAddr("server.test:8080", QV_DNS_BOTH, &got, &lookedUp, 0, 1), 0);
    EXPECT_EQ(lookedUp, 1);
    ASSERT_EQ(ToAddrSettled("server.test:8080", QV_DNS_BOTH, &got, &lookedUp), 1);
    EXPECT_EQ(lookedUp, 1);
    EXPECT_EQ(Text(got), "10.0.0.1:8080");
    // Another port of the same name shares the lookup; a bad one is refused
    // before any lookup.
    EXPECT_EQ(qvDomainToAddr("server.test:99", QV_DNS_BOTH, &got, nullptr, 0, 1), 1);
    // The port comes from the text of this call and not from the first request, which asked for
    // 8080.
    EXPECT_EQ(got.port, 99);
    EXPECT_EQ(qvDomainToAddr("server.test:99999", QV_DNS_BOTH, &got, nullptr, 0, 1), 0);
    // Four requests for the host, one lookup.
    EXPECT_EQ(fake.Calls("server.test"), 1);
}

TEST_F(ResolveTest, UnbracketedIPv6IsANameWithAPort)
{
    QVNetAddr got;
    int lookedUp = 0;
    EXPECT_EQ(qvDomainToAddr("fe80::1", QV_DNS_BOTH, &got, &lookedUp, 0, 1), 0);
    EXPECT_EQ(lookedUp, 1);
    // The lookup runs on its own thread, so the call has to be waited for. The name asked for is
    // "fe80:", what remains after the last ':' took the 1 as port.
    ASSERT_TRUE(qvTestWaitUntil([&] { return fake.Calls("fe80:") == 1; }));
}

TEST_F(ResolveTest, AnswerWithoutUsableAddressFailsWithoutNewLookup)
{
    // The lookup itself succeeds but yields no address to use. That outcome is kept like any other
    // answer, so asking again fails without calling the resolver a second time.
    fake.SetAnswer("odd.test", {QVFakeResolver::kUnusable});
    QVNetAddr got;
    EXPECT_EQ(qvDomainToAddr("odd.test:1", QV_DNS_BOTH, &got, nullptr, 0, 1), 0);
    EXPECT_EQ(ToAddrSettled("odd.test:1", QV_DNS_BOTH, &got, nullptr), 0);
    EXPECT_EQ(qvDomainToAddr("odd.test:1", QV_DNS_BOTH, &got, nullptr, 0, 1), 0);
    EXPECT_EQ(fake.Calls("odd.test"), 1);
}

TEST_F(ResolveTest, FamilyModeKeysTheCacheAndFlushFollowsIt)
{
    fake.SetAnswer("mode.test", {"10.0.0.2", "2001:db8::2"});
    qvDnsSetFamily(QV_DNS_IPV4);
    qvDnsSetFamily(7); // ignored
    EXPECT_EQ(qvDnsGetFamily(), uint32_t(QV_DNS_IPV4));
    QVNetAddr got;
    EXPECT_EQ(qvDomainToAddr("mode.test:1", QV_DNS_BOTH, &got, nullptr, 0, 1), 0);
    ASSERT_EQ(ToAddrSettled("mode.test:1", QV_DNS_BOTH, &got, nullptr), 1);
    EXPECT_EQ(qvAddrType(&got), QV_ADDR_IPV4);
    // The caller asked for QV_DNS_BOTH, yet the resolver was asked for AF_INET: the mode set
    // through qvDnsSetFamily narrows the request.
    EXPECT_EQ(fake.Families("mode.test"), std::vector<int>{AF_INET});

    // Mode 2 has an entry of its own.
    qvDnsSetFamily(QV_DNS_BOTH);
    // Returns 0 although the name was just resolved, because the answer stored under the IPv4 mode
    // does not serve this one.
    EXPECT_EQ(qvDomainToAddr("mode.test:1", QV_DNS_BOTH, &got, nullptr, 0, 1), 0);
    ASSERT_TRUE(qvTestWaitUntil([&] { return fake.Calls("mode.test") == 2; }));
    EXPECT_EQ(fake.Families("mode.test")[1], AF_UNSPEC);

    // With mode 0 a flush for family 2 drops the entry qvDomainToAddr made.
    qvDnsSetFamily(QV_DNS_IPV4);
    ASSERT_TRUE(qvTestWaitUntil([&] { return CQVAsyncDomain::Instance().RunningCount() == 0; }));
    // Succeeds at once: the IPv4 entry outlived the change of mode and back. This has to hold
    // before the flush, or the miss after it would prove nothing.
    EXPECT_EQ(qvDomainToAddr("mode.test:1", QV_DNS_BOTH, &got, nullptr, 0, 1), 1);
    EXPECT_EQ(qvDomainFlush("mode.test:1", QV_DNS_BOTH), 1);
    EXPECT_EQ(qvDomainToAddr("mode.test:1", QV_DNS_BOTH, &got, nullptr, 0, 1), 0);
    ASSERT_TRUE(qvTestWaitUntil([&] { return fake.Calls("mode.test") == 3; }));
}

TEST_F(ResolveTest, FlushRefusesWhatIsNoName)
{
    for (const char* text : {"1.2.3.4:80", "[::1]:80", "0:0:0:a010203:7000:1", "host:80a", ""})
        EXPECT_EQ(qvDomainFlush(text, QV_DNS_BOTH), 0) << text;
    // The result says whether the text is a name, not whether an entry was dropped; this one was
    // never looked up.
    EXPECT_EQ(qvDomainFlush("never.test", QV_DNS_BOTH), 1);
}

// ---- Resolution and address choice ----

TEST_F(ResolveTest, ResolutionKinds)
{
    fake.SetAnswer("v4.test", {"10.0.0.3"});
    fake.SetAnswer("v6.test", {"2001:db8::3"});
    // The unusable entry comes first, so the call succeeds with kind QV_ADDR_NONE and does not go
    // on to 10.0.0.4. Callers therefore need to check the kind as well as the result.
    fake.SetAnswer("odd.test", {QVFakeResolver::kUnusable, "10.0.0.4"});
    struct Case {
        const char* host;
        uint32_t mode;
        int ok;
        uint32_t kind;
    } cases[] = {
        {"v4.test", QV_DNS_BOTH, 1, QV_ADDR_IPV4},      {"v6.test", QV_DNS_BOTH, 1, QV_ADDR_IPV6},
        {"v6.test", QV_DNS_IPV4, 0, QV_ADDR_NONE},  // no IPv4 address: the lookup fails
        {"odd.test", QV_DNS_BOTH, 1, QV_ADDR_NONE}, // the first entry's family decides
        {"nothing.test", QV_DNS_BOTH, 0, QV_ADDR_NONE},
    };
    for (const Case& c : cases) {
        uint32_t kind = 99;
        QVNetAddr addr = V4("9.9.9.9");
        EXPECT_EQ(qvResolution(c.host, c.mode, &kind, &addr, 1), c.ok) << c.host;
        EXPECT_EQ(kind, c.kind) << c.host;
        if (kind == QV_ADDR_NONE) {
            EXPECT_EQ(qvAddrType(&addr), QV_ADDR_NONE) << c.host;
        }
    }
}

TEST_F(ResolveTest, ListSelectFirstOrRandom)
{
    fake.SetAnswer("many.test", {"10.0.0.1", "2001:db8::1", "10.0.0.2", "10.0.0.3"});
    addrinfo* list = nullptr;
    // SetUp has installed the fake, so these hooks lead to it. The list is made and freed through
    // the same pair of hooks; the zeroed hints ask for both families.
    QVResolveHooks hooks = qvResolveGetHooks();
    addrinfo hints{};
    ASSERT_EQ(hooks.getAddrInfo("many.test", nullptr, &hints, &list), 0);
    QVNetAddr got;
    ASSERT_EQ(qvAddrListSelect(0, 0, list, &got, 1), 1);
    EXPECT_EQ(Text(got), "10.0.0.1:0");
    ASSERT_EQ(qvAddrListSelect(1, 0, list, &got, 1), 1);
    EXPECT_EQ(Text(got), "[2001:db8:0:0:0:0:0:1]:0");
    std::set<std::string> seen;
    // With three equally likely addresses, the chance that 200 draws miss a given one is
    // (2/3)^200, about 10^-35. The exact set also shows that the IPv6 entry is never drawn.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(qvAddrListSelect(0, 1, list, &got, 0), 1);
        seen.insert(Text(got));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1:0", "10.0.0.2:0", "10.0.0.3:0"}));
    EXPECT_EQ(qvAddrListSelect(0, 1, list->ai_next, &got, 0), 1);
    hooks.freeAddrInfo(list);
    EXPECT_EQ(qvAddrListSelect(0, 1, nullptr, &got, 1), 0);
}

// ---- Local address towards a destination ----

class SelectAddrTest : public ::testing::Test {
protected:
    // CQVSysNet::Instance() outlives the test, so the preferred card and the card source are reset
    // here; otherwise a later test would still get card0's address.
    void TearDown() override
    {
        CQVSysNet::Instance().DefNetCardSet("");
        CQVSysNet::Instance().SetCardSource(nullptr);
    }
};

TEST_F(SelectAddrTest, SourceAddressTowardsLoopback)
{
    // Both ports start at 9 and the result has port 0, so neither the old local port nor the
    // remote one may be carried over.
    QVNetAddr local = V4("9.9.9.9", 9);
    QVNetAddr remote = V4("127.0.0.1", 9);
    ASSERT_EQ(qvSelectAddr(&local, &remote, 1), 1);
    EXPECT_EQ(Text(local), "127.0.0.1:0");
}

TEST_F(SelectAddrTest, SourceAddressTowardsIPv6Loopback)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // Tries a bind to ::1 to learn whether the machine has an IPv6 loopback. The socket is closed
    // before the skip, because GTEST_SKIP returns from the test.
    bool haveV6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0)
        close(fd);
    if (!haveV6)
        GTEST_SKIP() << "no IPv6 loopback here";
    QVNetAddr local;
    QVNetAddr remote = V6("::1", 9);
    ASSERT_EQ(qvSelectAddr(&local, &remote, 1), 1);
    EXPECT_EQ(Text(local), "[0:0:0:0:0:0:0:1]:0");
}

TEST_F(SelectAddrTest, PreferredCardWinsForItsKind)
{
    CQVSysNet::Instance().SetCardSource([](std::vector<QVNetCard>& cards) {
        QVNetCard card{};
        strcpy(card.name, "card0");
        card.hasIPv4 = true;
        inet_pton(AF_INET, "10.9.8.7", card.ipv4);
        cards.push_back(card);
        return 1;
    });
    CQVSysNet::Instance().DefNetCardSet("card0");
    QVNetAddr local;
    QVNetAddr remote = V4("127.0.0.1", 9);
    ASSERT_EQ(qvSelectAddr(&local, &remote, 0), 1);
    EXPECT_EQ(Text(local), "10.9.8.7:0");
}

TEST_F(SelectAddrTest, RefusesWhatIsNoAddress)
{
    QVNetAddr local;
    QVNetAddr none{};
    EXPECT_EQ(qvSelectAddr(&local, &none, 1), 0);
    EXPECT_EQ(qvSelectAddr(nullptr, &none, 1), 0);
    EXPECT_EQ(qvSelectAddr(&local, nullptr, 1), 0);
}

} // namespace
