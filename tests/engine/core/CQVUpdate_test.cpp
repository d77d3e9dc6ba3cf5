// The update checker's helpers: version order, the installer's file name,
// the digest check and the list's signature check.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "CQVUpdate.h"
#include "QVTestFiles.h"
#include "QVTestUpdateSite.h"
#include "qvSign.h"
#include "qvUtil.h"

namespace {

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

TEST(QVUpdateVersion, ComparesTheThreeNumbers)
{
    struct Case {
        const char* ver;
        int newer;
    } cases[] = {
        {"v1.41.2", 1}, {"v1.42.0", 1},   {"v2.0.0", 1},   {"v1.100.0", 1},        {"v1.41.10", 1},
        {"v1.41.1", 0}, {"v1.5.0", 0},    {"v1.41.0", 0},  {"v0.99.99", 0},        {"1.42.0", 0},
        {"v1.42", 0},   {"v1.42.0.1", 0}, {"v1.42.0 ", 0}, {"v1..0", 0},           {"v1.42.x", 0},
        {"", 0},        {"V1.42.0", 0},   {"v-1.42.0", 0}, {"v4294967296.0.0", 0},
    };
    // Numbers are compared, not characters: v1.100.0 is newer than v1.41.1 because 100 > 41, and
    // v1.5.0 is older because 5 < 41. A text of any other shape counts as not newer, and so does
    // 4294967296, which is one more than 32 bits hold.
    for (const Case& c : cases)
        EXPECT_EQ(qvUpdateVersionNewer("v1.41.1", c.ver), c.newer) << c.ver;
    EXPECT_EQ(qvUpdateVersionNewer("v1.41.1", nullptr), 0);
    // The largest 32-bit value is still accepted, and with equal first numbers the last one
    // decides.
    EXPECT_EQ(qvUpdateVersionNewer("v4294967295.0.0", "v4294967295.0.1"), 1);
}

TEST(QVUpdateFileName, OneSafeComponentAfterTheLastSlash)
{
    struct Case {
        const char* setup;
        const char* name; // null: refused
    } cases[] = {
        {"host/qv-setup.run", "qv-setup.run"},
        {"host:8080/a/b/qv-setup.run", "qv-setup.run"},
        {"host/dl/setup.run?x=1/../y", "setup.run"},
        {"host/dl/setup.run#frag", "setup.run"},
        {"host-without-slash", nullptr},
        {"host/dl/", nullptr},
        {"host/dl/..", nullptr},
        {"host/.", nullptr},
        {"host/a\\b", nullptr},
        {"host/a\x01z", nullptr},
        {"host/?x", nullptr},
    };
    for (const Case& c : cases) {
        // The old content shows that a refusal empties the buffer instead of leaving it as it was.
        char name[256] = "stale";
        EXPECT_EQ(qvUpdateFileName(c.setup, name, sizeof(name)), c.name ? 1 : 0) << c.setup;
        EXPECT_STREQ(name, c.name ? c.name : "") << c.setup;
    }
    // Four bytes cannot hold the nine characters of long-name and the terminating zero, so the
    // name is refused, not cut.
    char small[4];
    EXPECT_EQ(qvUpdateFileName("host/long-name", small, sizeof(small)), 0);
}

TEST(QVUpdateDigest, OnlyAWellFormedMatchingDigestAccepts)
{
    const std::string dir = qvTestTempDir("digest");
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/setup.run", empty = dir + "/empty";
    const std::string data(5000, 'q');
    WriteFile(file, data);
    WriteFile(empty, "");
    const std::string good = qvTestDigestOf(data);

    EXPECT_EQ(qvUpdateDigestCheck(file.c_str(), good.c_str()), 1);
    EXPECT_EQ(qvUpdateDigestCheck(file.c_str(), ""), 0);
    EXPECT_EQ(qvUpdateDigestCheck(file.c_str(), nullptr), 0);
    EXPECT_EQ(qvUpdateDigestCheck(file.c_str(), qvTestDigestOf("other").c_str()), 0);
    // Wrong shapes: one character cut off, one too many, and then 44 characters that are not
    // Base64 digits.
    EXPECT_EQ(qvUpdateDigestCheck(file.c_str(), good.substr(0, 43).c_str()), 0);
    EXPECT_EQ(qvUpdateDigestCheck(file.c_str(), (good + "=").c_str()), 0);
    EXPECT_EQ(qvUpdateDigestCheck(file.c_str(), std::string(44, '!').c_str()), 0);
    EXPECT_EQ(qvUpdateDigestCheck((dir + "/missing").c_str(), good.c_str()), 0);
    // An empty file fails even against the digest of no bytes.
    EXPECT_EQ(qvUpdateDigestCheck(empty.c_str(), qvTestDigestOf("").c_str()), 0);
}

class QVUpdateSignature : public ::testing::Test {
protected:
    // Makes a new key pair for each test, then writes a list and its matching signature. A test
    // starts from a state that verifies and spoils one part of it.
    void SetUp() override
    {
        dir = qvTestTempDir("sign");
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(qvSignMakeKey(pem));
        ASSERT_TRUE(qvSignPublicText(pem, pub));
        list = dir + "/linux.txt";
        sig = list + ".sig";
        WriteFile(list, text);
        std::string s;
        ASSERT_TRUE(qvSignData(pem, text.data(), text.size(), s));
        // The line end is added on purpose: verification has to accept a signature file that ends
        // in CR LF.
        WriteFile(sig, s + "\r\n");
    }
    // Reads both files again at each call, so a test can rewrite one and call it once more.
    int Verify(const std::string& key)
    {
        return qvUpdateVerifyList(list.c_str(), sig.c_str(), key.c_str());
    }

    std::string dir, pem, pub, list, sig;
    std::string text = "(Ver){v1.42.0}(Setup){host/qv-setup.run}(Digest){x}";
};

TEST_F(QVUpdateSignature, TheListsOwnSignatureVerifies)
{
    EXPECT_EQ(Verify(pub), 1);
}

TEST_F(QVUpdateSignature, AnyChangeOrOtherKeyIsRefused)
{
    // One changed byte of the list.
    std::string tampered = text;
    // Index 7 is the first digit of the version, so v1.42.0 becomes v3.42.0. The list keeps its
    // length and form, and only the signature can tell the difference.
    tampered[7] = '3';
    WriteFile(list, tampered);
    EXPECT_EQ(Verify(pub), 0);
    WriteFile(list, text);
    // Confirms that the restored list verifies, so the refusals below come from the key alone.
    ASSERT_EQ(Verify(pub), 1);

    std::string otherPem, otherPub;
    ASSERT_TRUE(qvSignMakeKey(otherPem));
    ASSERT_TRUE(qvSignPublicText(otherPem, otherPub));
    EXPECT_EQ(Verify(otherPub), 0);
    EXPECT_EQ(Verify(""), 0);
    EXPECT_EQ(Verify("not base64!"), 0);
    EXPECT_EQ(Verify(pub.substr(0, pub.size() - 8)), 0);
    EXPECT_EQ(qvUpdateVerifyList(list.c_str(), sig.c_str(), nullptr), 0);
}

TEST_F(QVUpdateSignature, AMissingOrMalformedSignatureIsRefused)
{
    std::string good;
    {
        std::ifstream in(sig);
        std::getline(in, good);
    }
    // Without the line end, the cases below cut or extend the Base64 text itself.
    good.erase(good.find_last_not_of("\r\n") + 1);
    const std::string cases[] = {
        "",                              // empty file
        "   \n",                         // blanks only
        "!!!!",                          // not Base64
        good.substr(0, good.size() - 4), // cut short
        good + "AAAA",                   // trailing bytes after the DER
        std::string(5000, 'A'),          // over the size limit
    };
    for (const std::string& c : cases) {
        // The list stays as signed, so each refusal is due to the signature file.
        WriteFile(sig, c);
        EXPECT_EQ(Verify(pub), 0) << c.substr(0, 40);
    }
    ::remove(sig.c_str());
    EXPECT_EQ(Verify(pub), 0);
    // Blanks around a good signature are accepted, unlike the file that holds nothing but blanks.
    WriteFile(sig, " " + good + "\n");
    EXPECT_EQ(Verify(pub), 1);
}

TEST(QVUpdateBuiltinKey, IsAWellFormedKeyThatRefusesThrowAwaySignatures)
{
    const std::string dir = qvTestTempDir("builtin");
    ASSERT_FALSE(dir.empty());
    std::string pem, sig;
    ASSERT_TRUE(qvSignMakeKey(pem));
    const std::string text = "(Ver){v9.9.9}";
    // The signature is correct for this text and the version is high, so the key is the only
    // reason left to refuse it.
    ASSERT_TRUE(qvSignData(pem, text.data(), text.size(), sig));
    WriteFile(dir + "/l", text);
    WriteFile(dir + "/l.sig", sig);
    uint8_t der[256];
    // Goes in as the room in der and comes back as the number of bytes decoded.
    uint32_t derSize = sizeof(der);
    ASSERT_EQ(qvBase64Decode(qvUpdateBuiltinKey(), der, &derSize), 1);
    EXPECT_EQ(derSize, 91u); // DER SubjectPublicKeyInfo of a P-256 key
    EXPECT_EQ(
        qvUpdateVerifyList((dir + "/l").c_str(), (dir + "/l.sig").c_str(), qvUpdateBuiltinKey()),
        0);
}

} // namespace
