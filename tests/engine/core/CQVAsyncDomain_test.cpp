// The lookup cache on a hand-driven tick with a replaced lookup: one thread
// per (host, family key), answers reused for 120 s, failures never reused.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "CQVAsyncDomain.h"
#include "QVFakeResolver.h"

namespace {

class AsyncDomainTest : public ::testing::Test {
protected:
    void SetUp() override { fake.Install(); }
    void TearDown() override
    {
        fake.Release();
        domain.reset(); // joins finished lookups
        fake.Uninstall();
    }

    int Resolute(const char* host, uint32_t key = QV_DNS_BOTH, uint32_t timeoutMs = 0)
    {
        kind = 99;
        addr = QVNetAddr{};
        return domain->Resolute(host, key, &kind, &addr, timeoutMs, 1);
    }

    // Until every started lookup has delivered its outcome.
    bool Settle()
    {
        return qvTestWaitUntil([&] { return domain->RunningCount() == 0; });
    }

    uint32_t Ipv4() const
    {
        return uint32_t(addr.ip[12]) << 24 | addr.ip[13] << 16 | addr.ip[14] << 8 | addr.ip[15];
    }

    QVFakeResolver& fake = QVFakeResolver::Get();
    std::unique_ptr<CQVAsyncDomain> domain = std::make_unique<CQVAsyncDomain>();
    uint32_t kind = 99;
    QVNetAddr addr{};
};

TEST_F(AsyncDomainTest, OneThreadPerNameAndAnswerReusedFor120Seconds)
{
    // Start next to the wrap of the tick: ages are differences.
    fake.tick.store(0xFFFFFF00u);
    fake.SetAnswer("svc.test", {"10.1.2.3"});
    fake.Hold();
    EXPECT_EQ(Resolute("svc.test"), 0);
    ASSERT_TRUE(fake.WaitInside(1));
    EXPECT_EQ(domain->ThreadCount(), 1u);
    // A second call while the lookup runs starts no second thread.
    EXPECT_EQ(Resolute("svc.test"), 0);
    EXPECT_EQ(domain->ThreadCount(), 1u);
    fake.Release();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake.Calls("svc.test"), 1);

    uint32_t answeredAt = fake.tick.load();
    EXPECT_EQ(Resolute("svc.test"), 1);
    EXPECT_EQ(kind, uint32_t(QV_ADDR_IPV4));
    EXPECT_EQ(Ipv4(), 0x0A010203u);
    EXPECT_EQ(domain->ThreadCount(), 0u); // the finished thread was joined

    fake.tick.store(answeredAt + CQVAsyncDomain::kLifetimeMs);
    EXPECT_EQ(Resolute("svc.test"), 1);
    EXPECT_EQ(fake.Calls("svc.test"), 1);

    // One millisecond later the answer is stale: a new lookup, no answer yet.
    fake.tick.store(answeredAt + CQVAsyncDomain::kLifetimeMs + 1);
    EXPECT_EQ(Resolute("svc.test"), 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake.Calls("svc.test"), 2);
    EXPECT_EQ(Resolute("svc.test"), 1);
}

TEST_F(AsyncDomainTest, FailedAnswerIsNeverReused)
{
    EXPECT_EQ(Resolute("missing.test"), 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake.Calls("missing.test"), 1);
    // The failure is seen, and the same call starts the next lookup.
    EXPECT_EQ(Resolute("missing.test"), 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake.Calls("missing.test"), 2);
    // Once the name exists the next lookup answers.
    fake.SetAnswer("missing.test", {"10.0.0.9"});
    EXPECT_EQ(Resolute("missing.test"), 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Resolute("missing.test"), 1);
    EXPECT_EQ(fake.Calls("missing.test"), 3);
}

TEST_F(AsyncDomainTest, AnswerWithoutUsableAddressIsReused)
{
    fake.SetAnswer("odd.test", {QVFakeResolver::kUnusable});
    EXPECT_EQ(Resolute("odd.test"), 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Resolute("odd.test"), 1);
    EXPECT_EQ(kind, uint32_t(QV_ADDR_NONE));
    EXPECT_EQ(Resolute("odd.test"), 1);
    EXPECT_EQ(fake.Calls("odd.test"), 1);
}

TEST_F(AsyncDomainTest, FamilyKeysHaveSeparateEntries)
{
    fake.SetAnswer("dual.test", {"10.0.0.1", "2001:db8::1"});
    EXPECT_EQ(Resolute("dual.test", QV_DNS_IPV4), 0);
    EXPECT_EQ(Resolute("dual.test", QV_DNS_IPV6), 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(domain->EntryCount(), 2u);
    EXPECT_EQ(Resolute("dual.test", QV_DNS_IPV4), 1);
    EXPECT_EQ(kind, uint32_t(QV_ADDR_IPV4));
    EXPECT_EQ(Resolute("dual.test", QV_DNS_IPV6), 1);
    EXPECT_EQ(kind, uint32_t(QV_ADDR_IPV6));
    EXPECT_EQ(addr.ip[0], 0x20);
    // The two lookups ran side by side, each with its own family.
    std::vector<int> families = fake.Families("dual.test");
    std::sort(families.begin(), families.end());
    EXPECT_EQ(families, (std::vector<int>{AF_INET, AF_INET6}));
}

TEST_F(AsyncDomainTest, WaitingCallMakesAtMostTimeoutOver100PlusOnePasses)
{
    fake.SetAnswer("slow.test", {"10.0.0.2"});
    fake.Hold();
    // 450 ms: passes 0..4, a sleep between each.
    EXPECT_EQ(Resolute("slow.test", QV_DNS_BOTH, 450), 0);
    EXPECT_EQ(fake.sleeps.load(), 4u);
    ASSERT_TRUE(fake.WaitInside(1));
    EXPECT_EQ(domain->ThreadCount(), 1u);
    fake.Release();
    ASSERT_TRUE(Settle());
    // An answered entry ends the wait at the first pass.
    fake.sleeps.store(0);
    EXPECT_EQ(Resolute("slow.test", QV_DNS_BOTH, 5000), 1);
    EXPECT_EQ(fake.sleeps.load(), 0u);
    EXPECT_EQ(fake.Calls("slow.test"), 1);
}

TEST_F(AsyncDomainTest, StaleEntriesAreDroppedByAnyCall)
{
    fake.SetAnswer("a.test", {"10.0.0.3"});
    fake.SetAnswer("b.test", {"10.0.0.4"});
    EXPECT_EQ(Resolute("a.test"), 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(domain->EntryCount(), 1u);
    fake.tick.fetch_add(CQVAsyncDomain::kLifetimeMs + 1);
    EXPECT_EQ(Resolute("b.test"), 0);
    EXPECT_EQ(domain->EntryCount(), 1u); // only b.test
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Resolute("a.test"), 0); // a new lookup
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake.Calls("a.test"), 2);
}

TEST_F(AsyncDomainTest, FlushForgetsTheAnswer)
{
    fake.SetAnswer("f.test", {"10.0.0.5"});
    EXPECT_EQ(Resolute("f.test"), 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Resolute("f.test"), 1);
    domain->Flush("f.test", QV_DNS_IPV4); // another key: kept
    EXPECT_EQ(Resolute("f.test"), 1);
    domain->Flush("f.test", QV_DNS_BOTH);
    EXPECT_EQ(domain->EntryCount(), 0u);
    EXPECT_EQ(Resolute("f.test"), 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake.Calls("f.test"), 2);
}

TEST_F(AsyncDomainTest, BadArgumentsAreRefused)
{
    std::string longName(128, 'x');
    EXPECT_EQ(Resolute(longName.c_str()), 0);
    EXPECT_EQ(Resolute("ok.test", 3), 0);
    EXPECT_EQ(domain->Resolute(nullptr, 2, &kind, &addr, 0, 1), 0);
    EXPECT_EQ(fake.TotalCalls(), 0);
    EXPECT_EQ(domain->EntryCount(), 0u);
}

} // namespace
