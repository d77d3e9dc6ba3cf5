/*
 * Runs key agreements between two CQVCrypto tables in one process and checks the results, the wire
 * bytes and the slot rules. In the normal path one table opens a slot as initiator and exports its
 * parameters, the other imports them and exports its public value, and the first imports that to
 * become ready. The query id made by the first export travels with both messages. Return codes
 * carry the meaning throughout: 0 for a step done, 1 for a step the slot's state does not allow,
 * -1 for refused input or a dead handle. Time comes from a counter that the tests move by hand.
 */
#include "CQVCrypto.h"

#include <gtest/gtest.h>

#include <mbedtls/bignum.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvOsDebug.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns one mbedtls number, so a failed check or an early return still frees it. Declaring the move
// constructor removes the implicit copy, which would leave two owners of the same limbs.
struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    // Delegates to the default constructor first, because mbedtls needs an initialised number
    // before it reads text into it.
    explicit Mpi(const char* hex) : Mpi() { EXPECT_EQ(mbedtls_mpi_read_string(&v, 16, hex), 0); }
    ~Mpi() { mbedtls_mpi_free(&v); }
    Mpi Plus(int d) const
    {
        Mpi r;
        EXPECT_EQ(mbedtls_mpi_add_int(&r.v, &v, d), 0);
        return r;
    }
    Mpi(Mpi&& o) noexcept
    {
        // The plain struct copy takes over the limb pointer; the source is then initialised again
        // so that its destructor does not free the same memory.
        v = o.v;
        mbedtls_mpi_init(&o.v);
    }
};

// Appends a two-byte big-endian length and then the number without leading zeros: 4 becomes 00 01
// 04, and a 128-byte modulus starts with 00 80. Zero has size 0, so it becomes 00 00 with no bytes
// after it.
void PutNumber(Bytes& out, const mbedtls_mpi& x)
{
    const size_t n = mbedtls_mpi_size(&x);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    // The offset is kept rather than a pointer, since the resize may move the buffer.
    const size_t at = out.size();
    out.resize(at + n);
    if (n) {
        EXPECT_EQ(mbedtls_mpi_write_binary(&x, out.data() + at, n), 0);
    }
}

// Builds an initiator block by hand, so a test can change one part and keep the rest well formed.
// The trailer starts with its own two-byte length; the default 0, 0 announces nothing more.
Bytes Params(const mbedtls_mpi& p, const mbedtls_mpi& g, const mbedtls_mpi& gx,
             Bytes trailer = {0, 0})
{
    Bytes out;
    PutNumber(out, p);
    PutNumber(out, g);
    PutNumber(out, gx);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// Pads on the left with zeros to exactly n bytes, the form of a responder's value: 2 at 128 bytes
// is 127 zeros and then 02. The write fails if the number needs more than n bytes.
Bytes Fixed(const mbedtls_mpi& x, size_t n)
{
    Bytes out(n);
    EXPECT_EQ(mbedtls_mpi_write_binary(&x, out.data(), n), 0);
    return out;
}

// Two crypto tables on a shared manual clock, as two socket layers.
struct CQVCryptoPair : ::testing::Test {
    CQVCrypto a, b;
    uint32_t now = 1000;

    void SetUp() override
    {
        ASSERT_EQ(a.Initialize(4), 1);
        ASSERT_EQ(b.Initialize(4), 1);
        // The lambdas read the counter at each call, so raising it once moves the time of both
        // tables.
        a.SetTickSource([this] { return now; });
        b.SetTickSource([this] { return now; });
    }

    // Initiator side up to the exported parameters.
    uint32_t StartInitiator(Bytes& params, uint16_t& qid)
    {
        const uint32_t h = a.Open(1);
        EXPECT_NE(h, 0u);
        params.resize(CQVCrypto::kExportMax);
        // The length goes in as the room available and comes back as the bytes written, hence the
        // second resize.
        uint32_t len = static_cast<uint32_t>(params.size());
        EXPECT_EQ(a.Export(h, params.data(), &len, &qid, 1), 0);
        params.resize(len);
        return h;
    }

    // Whole agreement; returns the two handles.
    std::pair<uint32_t, uint32_t> Agree()
    {
        // Passes each message straight to the other table. The last argument of Export and
        // STA_ImportReply names the message, not the caller: 1 for the initiator's parameters, 0
        // for the responder's public value.
        Bytes params;
        uint16_t qid = 0;
        const uint32_t ha = StartInitiator(params, qid);
        const uint32_t hb = b.Open(0);
        EXPECT_EQ(
            b.STA_ImportReply(hb, params.data(), static_cast<uint32_t>(params.size()), qid, 1), 0);
        Bytes pub(CQVCrypto::kPrimeBytes);
        uint32_t len = static_cast<uint32_t>(pub.size());
        uint16_t qid2 = 0;
        EXPECT_EQ(b.Export(hb, pub.data(), &len, &qid2, 0), 0);
        EXPECT_EQ(len, CQVCrypto::kPrimeBytes);
        // The responder hands back the id it imported, which the initiator's slot needs to accept
        // the answer.
        EXPECT_EQ(qid2, qid);
        EXPECT_EQ(a.STA_ImportReply(ha, pub.data(), len, qid2, 0), 0);
        return {ha, hb};
    }
};

TEST(CQVCryptoGroup, BuiltInModulusIsPrimeOf1024Bits)
{
    Mpi p(CQVCrypto::kGroupPrimeHex);
    EXPECT_EQ(mbedtls_mpi_bitlen(&p.v), 1024u);
    // A result of 0 means that the number passed as prime. The callback fills its buffer by
    // position (7, 138, 13 and so on) instead of at random, so each run gives the same answer.
    EXPECT_EQ(mbedtls_mpi_is_prime_ext(
                  &p.v, 40,
                  [](void*, unsigned char* out, size_t n) {
                      for (size_t i = 0; i < n; ++i)
                          out[i] = static_cast<uint8_t>(i * 131 + 7);
                      return 0;
                  },
                  nullptr),
              0);
}

TEST_F(CQVCryptoPair, BothEndsDeriveTheSameKey)
{
    auto [ha, hb] = Agree();
    EXPECT_EQ(a.IsReady(ha), 1);
    EXPECT_EQ(b.IsReady(hb), 1);
    uint8_t plain[48], cipher[48], back[48];
    for (int i = 0; i < 48; ++i)
        plain[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(a.Encrypt(ha, plain, cipher, 48), 1);
    EXPECT_NE(memcmp(plain, cipher, 48), 0);
    ASSERT_EQ(b.Decrypt(hb, cipher, back, 48), 1);
    EXPECT_EQ(memcmp(plain, back, 48), 0);
    // In place, the other way.
    ASSERT_EQ(b.Encrypt(hb, back, back, 48), 1);
    // Matching a's earlier output shows that both directions share one key and that b's Decrypt in
    // between did not change what Encrypt gives.
    EXPECT_EQ(memcmp(back, cipher, 48), 0);
    EXPECT_EQ(a.Encrypt(ha, plain, cipher, 47), 0);
    EXPECT_NE(a.Cipher(ha), nullptr);
}

TEST_F(CQVCryptoPair, InitiatorParametersHaveTheWireLayout)
{
    Bytes params;
    uint16_t qid = 0;
    StartInitiator(params, qid);
    EXPECT_NE(qid, 0);
    // The smallest possible block is 138 bytes: a length and 128 bytes of modulus, a length and
    // the generator, a length and at least one byte of public value, and the empty trailer. The
    // fixed offsets below rely on this check.
    ASSERT_GE(params.size(), 2u + 128 + 2 + 1 + 2 + 1 + 2);
    EXPECT_EQ(params[0], 0);
    EXPECT_EQ(params[1], 128);
    Mpi p(CQVCrypto::kGroupPrimeHex);
    EXPECT_EQ(Bytes(params.begin() + 2, params.begin() + 130), Fixed(p.v, 128));
    EXPECT_EQ(params[130], 0);
    EXPECT_EQ(params[131], 1);
    EXPECT_EQ(params[132], 4);
    const size_t gxLen = (params[133] << 8) | params[134];
    EXPECT_GE(gxLen, 1u);
    EXPECT_LE(gxLen, 128u);
    EXPECT_NE(params[135], 0); // minimal length: no leading zero
    // The public value starts at offset 135 and varies in length; a full 128 bytes gives a block
    // of 265.
    ASSERT_EQ(params.size(), 135 + gxLen + 2);
    EXPECT_EQ(params[params.size() - 2], 0);
    EXPECT_EQ(params[params.size() - 1], 0);
}

TEST_F(CQVCryptoPair, ResponderRefusesForgedParameters)
{
    Bytes good;
    uint16_t qid = 0;
    StartInitiator(good, qid);
    Mpi p(CQVCrypto::kGroupPrimeHex), g4("4"), g2("2"), gx("1234567");
    // An even modulus that is not prime.
    Mpi other(
        "F5155B7E58761175860B408C930E8A038EC9E25B79684019615E99A1944FEE9233BBCA219A70B552E71FBE214D"
        "EF5979A3D4F210763DB1B6AC98B6F71C5F5A5BE3CE3B5BD2CEA0A1A2D31D5652473227BCB8B5A499CA0919C927"
        "ED365F2C389E52B87591E12FD8D71C58E6ACE11CBB65C3B126C09D9B0765BC9C88D4E410EFAA");
    Mpi zero("0"), one("1");
    Mpi pm1 = p.Plus(-1);
    // The good block ends in a trailer of length 0, so one more byte contradicts the announced
    // length.
    Bytes extra = good;
    extra.push_back(0x55);
    Bytes noTrailer(good.begin(), good.end() - 2);
    Bytes oneByteTrailer(good.begin(), good.end() - 1);
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"another group", Params(other.v, g4.v, gx.v)},
        {"another generator", Params(p.v, g2.v, gx.v)},
        {"public value 0", Params(p.v, g4.v, zero.v)},
        {"public value 1", Params(p.v, g4.v, one.v)},
        {"public value p-1", Params(p.v, g4.v, pm1.v)},
        {"public value p", Params(p.v, g4.v, p.v)},
        {"no trailer", noTrailer},
        {"half a trailer", oneByteTrailer},
        {"byte after the trailer", extra},
        {"trailer announces more than follows", Params(p.v, g4.v, gx.v, {0, 3, 1, 2})},
        {"empty", {}},
    };
    // One slot takes all the bad blocks. Each must give -1 rather than 1, which shows that a
    // refusal leaves the slot ready for a correct import.
    const uint32_t hb = b.Open(0);
    for (const Case& c : cases) {
        EXPECT_EQ(
            b.STA_ImportReply(hb, c.data.data(), static_cast<uint32_t>(c.data.size()), qid, 1), -1)
            << c.name;
    }
    // Every truncation of a good block is refused too.
    for (size_t n = 0; n < good.size(); ++n)
        ASSERT_EQ(b.STA_ImportReply(hb, good.data(), static_cast<uint32_t>(n), qid, 1), -1) << n;
    // A trailer that announces exactly what follows is taken; so is the
    // original block afterwards on a fresh slot.
    Bytes announced = Params(p.v, g4.v, gx.v, {0, 2, 9, 9});
    EXPECT_EQ(
        b.STA_ImportReply(hb, announced.data(), static_cast<uint32_t>(announced.size()), qid, 1),
        0);
    // The first slot has accepted a block and moved on, so the good block needs a new one.
    // Importing it there twice gives 0 and then 1, as the step is already done.
    const uint32_t hb2 = b.Open(0);
    EXPECT_EQ(b.STA_ImportReply(hb2, good.data(), static_cast<uint32_t>(good.size()), qid, 1), 0);
    EXPECT_EQ(b.STA_ImportReply(hb2, good.data(), static_cast<uint32_t>(good.size()), qid, 1), 1);
}

TEST_F(CQVCryptoPair, InitiatorRefusesBadResponderValues)
{
    Bytes params;
    uint16_t qid = 0;
    const uint32_t ha = StartInitiator(params, qid);
    Mpi p(CQVCrypto::kGroupPrimeHex), one("1"), two("2");
    Mpi pm1 = p.Plus(-1);
    // A responder's value has no length prefix and must be exactly 128 bytes, so the 129-byte case
    // is refused for its size even with a leading zero.
    Bytes b127(127, 0x42), b129(129, 0x42);
    b129[0] = 0; // a value that would fit in 128 bytes after all
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"127 bytes", b127},
        {"129 bytes", b129},
        {"value 1", Fixed(one.v, 128)},
        {"value p-1", Fixed(pm1.v, 128)},
        {"value p", Fixed(p.v, 128)},
        {"value 0", Bytes(128, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            a.STA_ImportReply(ha, c.data.data(), static_cast<uint32_t>(c.data.size()), qid, 0), -1)
            << c.name;
    EXPECT_EQ(a.IsReady(ha), 0);
    // The slot still waits: a value of 2 is in range and completes it.
    Bytes ok = Fixed(two.v, 128);
    EXPECT_EQ(a.STA_ImportReply(ha, ok.data(), 128, qid, 0), 0);
    EXPECT_EQ(a.IsReady(ha), 1);
}

TEST_F(CQVCryptoPair, QueryIdMismatchIsLoggedAndLeavesTheSlotWaiting)
{
    Bytes params;
    uint16_t qid = 0;
    const uint32_t ha = StartInitiator(params, qid);
    std::vector<std::string> lines;
    auto old = qvOsDebugSetSink([&](const char* line) { lines.emplace_back(line); });
    Bytes value(128, 0x33);
    // Flipping the lowest bit always gives a different id, whatever the export chose.
    EXPECT_EQ(a.STA_ImportReply(ha, value.data(), 128, static_cast<uint16_t>(qid ^ 1), 0), -1);
    // The sink writes to a local vector by reference, so the old one must be back before the test
    // ends.
    qvOsDebugSetSink(old);
    bool found = false;
    for (const auto& l : lines)
        found =
            found || l.find("CQVCrypto::STA_ImportReply, uInd=0, uCookie=") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_EQ(a.STA_ImportReply(ha, value.data(), 128, qid, 0), 0);
}

TEST_F(CQVCryptoPair, StaleAndWrongStateHandles)
{
    uint8_t buf[CQVCrypto::kExportMax];
    uint32_t len = sizeof(buf);
    uint16_t qid = 0;
    EXPECT_EQ(a.Export(0, buf, &len, &qid, 1), -1);
    // A handle holds the slot index in its upper 16 bits and a cookie below. With four slots the
    // valid indexes are 0 to 3, so index 4 is just past the table.
    EXPECT_EQ(a.Export(4u << 16 | 1, buf, &len, &qid, 1), -1);

    const uint32_t h = a.Open(1);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(a.Export(h, buf, &len, &qid, 0), 1);      // responder step on an initiator
    EXPECT_EQ(a.STA_ImportReply(h, buf, 128, 0, 0), 1); // nothing exported yet
    EXPECT_EQ(a.Export(h, buf, &len, &qid, 1), 0);
    // Export has overwritten the length with the size it wrote; restoring the full room means that
    // the next result comes from the slot's state and not from a short buffer.
    len = sizeof(buf);
    EXPECT_EQ(a.Export(h, buf, &len, &qid, 1), 1); // only once
    a.Close(h);
    len = sizeof(buf);
    EXPECT_EQ(a.Export(h, buf, &len, &qid, 1), -1);
    EXPECT_EQ(a.IsReady(h), 0);
    // A closed handle counts as timed out, the same answer as for an expired slot.
    EXPECT_EQ(a.CheckTimeout(h), 1);
    // The slot is handed out again under a new cookie.
    const uint32_t h2 = a.Open(1);
    EXPECT_EQ(h2 >> 16, h >> 16);
    EXPECT_NE(h2, h);
}

TEST_F(CQVCryptoPair, MostRecentlyClosedSlotIsReusedFirst)
{
    uint32_t h[4];
    for (auto& x : h)
        ASSERT_NE(x = a.Open(1), 0u);
    // With all four slots taken, Open gives 0, which is therefore never a valid handle; slot 0
    // still has a nonzero handle through its cookie.
    EXPECT_EQ(a.Open(1), 0u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(h[i] >> 16, i);
    a.Close(h[1]);
    a.Close(h[3]);
    // Free slots come back last in, first out: 1 and then 3 were closed, so 3 and then 1 are
    // reused.
    EXPECT_EQ(a.Open(0) >> 16, 3u);
    EXPECT_EQ(a.Open(0) >> 16, 1u);
}

TEST_F(CQVCryptoPair, TimeoutAfter1500Ms)
{
    const uint32_t h = a.Open(1);
    // Opened at 1000, the slot is still in time at 2499 and expired at 2500, so the limit itself
    // counts as expired. Expiry does not close the slot: the export below still succeeds and
    // restarts the period.
    now += 1499;
    EXPECT_EQ(a.CheckTimeout(h), 0);
    now += 1;
    EXPECT_EQ(a.CheckTimeout(h), 1);
    uint8_t buf[CQVCrypto::kExportMax];
    uint32_t len = sizeof(buf);
    uint16_t qid;
    ASSERT_EQ(a.Export(h, buf, &len, &qid, 1), 0); // a step renews the stamp
    EXPECT_EQ(a.CheckTimeout(h), 0);
}

TEST_F(CQVCryptoPair, CheckQueryKeepsTheGreaterQueryId)
{
    Bytes params;
    uint16_t qid = 0;
    const uint32_t ha = StartInitiator(params, qid);
    // A result of 0 means keep the own agreement, 1 means give way to the other end. On equal ids
    // the optional third argument decides: 1 keeps, and leaving it out gives way.
    EXPECT_EQ(a.CheckQuery(ha, static_cast<uint16_t>(qid - 1)), 0);
    EXPECT_EQ(a.CheckQuery(ha, static_cast<uint16_t>(qid + 1)), 1);
    EXPECT_EQ(a.CheckQuery(ha, qid), 1);
    EXPECT_EQ(a.CheckQuery(ha, qid, 1), 0);
    const uint32_t hOpen = a.Open(1); // not waiting yet
    EXPECT_EQ(a.CheckQuery(hOpen, 0), 1);
}

// Both ends start at once: the end that loses CheckQuery closes its handle
// and answers; the winner's own agreement completes with the same key.
TEST_F(CQVCryptoPair, SimultaneousStartEndsWithOneKey)
{
    uint8_t pa[CQVCrypto::kExportMax], pb[CQVCrypto::kExportMax];
    uint32_t la = sizeof(pa), lb = sizeof(pb);
    uint16_t qa = 0, qb = 0;
    uint32_t ha = a.Open(1), hb = b.Open(1);
    ASSERT_EQ(a.Export(ha, pa, &la, &qa, 1), 0);
    ASSERT_EQ(b.Export(hb, pb, &lb, &qb, 1), 0);
    // The tie breaker (the socket layer's cookies) gives the role to a.
    const int aKeeps = a.CheckQuery(ha, qb, 1) == 0;
    // The two ends pass opposite tie breakers, so exactly one keeps its role. With ids 5 for a and
    // 7 for b, b keeps; with equal ids, a does.
    const int bKeeps = b.CheckQuery(hb, qa, 0) == 0;
    ASSERT_NE(aKeeps, bKeeps);
    CQVCrypto& win = aKeeps ? a : b;
    CQVCrypto& lose = aKeeps ? b : a;
    uint32_t& hw = aKeeps ? ha : hb;
    uint32_t& hl = aKeeps ? hb : ha;
    uint8_t* pw = aKeeps ? pa : pb;
    uint32_t lw = aKeeps ? la : lb;
    uint16_t qw = aKeeps ? qa : qb;
    // The winner's import of the loser's EncQ is a wrong-state step.
    EXPECT_EQ(win.STA_ImportReply(hw, aKeeps ? pb : pa, aKeeps ? lb : la, aKeeps ? qb : qa, 1), 1);
    // An initiator slot cannot import parameters, so the loser gives up its own and opens a
    // responder slot. The winner's slot was not disturbed by the wrong-state import and still
    // accepts the reply.
    lose.Close(hl);
    hl = lose.Open(0);
    ASSERT_EQ(lose.STA_ImportReply(hl, pw, lw, qw, 1), 0);
    uint8_t pub[128];
    uint32_t lp = sizeof(pub);
    uint16_t qr = 0;
    ASSERT_EQ(lose.Export(hl, pub, &lp, &qr, 0), 0);
    ASSERT_EQ(win.STA_ImportReply(hw, pub, lp, qr, 0), 0);
    uint8_t m[32] = {1, 2, 3}, c[32];
    ASSERT_EQ(win.Encrypt(hw, m, c, 32), 1);
    ASSERT_EQ(lose.Decrypt(hl, c, c, 32), 1);
    EXPECT_EQ(memcmp(m, c, 32), 0);
}

TEST(CQVCrypto, InitializeAndCleanCycles)
{
    CQVCrypto c;
    EXPECT_EQ(c.Open(1), 0u); // not initialised
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(c.Initialize(3), 1);
        // A second Initialize without Clean is refused and the table stays usable. Clean runs with
        // a slot still open, and the next round must start afresh.
        EXPECT_EQ(c.Initialize(3), 0);
        EXPECT_NE(c.Open(1), 0u);
        c.Clean();
    }
    // The loop ended with Clean, so this refusal is due to the slot count of 0 and not to a table
    // already in use.
    EXPECT_EQ(c.Initialize(0), 0);
}

} // namespace
