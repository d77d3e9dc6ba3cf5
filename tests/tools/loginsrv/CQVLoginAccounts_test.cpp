// The accounts file (lines, hashes, the private-file rule, adding a user)
// and the configuration file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "CQVLoginAccounts.h"
#include "CQVLoginConfig.h"

namespace {

// Drives the accounts text format from both ends. Lines built by MakeLine or put together by hand
// go through LoadText, Find looks an account up by name, and Verify checks a candidate password
// against it. The file test makes the same trip on disk, with AppendLine writing and Load reading
// back, and the last test parses configuration text into a QVLoginConfig. Calls report 1 for
// success and 0 for refusal, and the loaders put the reason in an error string. Each test builds
// its own objects, so none depends on another having run.
std::string TempPath(const char* name)
{
    // getenv gives null when TMPDIR is unset, and a std::string must not be built from null.
    const char* dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + name;
}

// Turns down every digest check, so a 1 from Verify can only come from the password itself.
const auto kNoDigest = [](const QVBytes&) { return false; };

TEST(CQVLoginAccounts, MadeLinesVerifyTheirPasswordOnly)
{
    const std::string line =
        CQVLoginAccounts::MakeLine("alice", 1, "s3cret", 100000, "(Level){2}", false);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(line.rfind("alice:1:pbkdf2-sha256:100000:", 0), 0u) << line;
    CQVLoginAccounts accounts;
    std::string error;
    // The comment and the blank line must be skipped, since one bad line fails the whole load.
    ASSERT_EQ(accounts.LoadText("# users\n\n" + line + "\n", &error), 1) << error;
    const CQVLoginAccounts::Account* a = accounts.Find("alice");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, 1u);
    EXPECT_EQ(a->salt.size(), 16u);
    EXPECT_EQ(a->param, "(Level){2}");
    EXPECT_EQ(accounts.Verify(a, "s3cret", kNoDigest), 1);
    // Same length and wrong only in the last character, so comparing a prefix or the length would
    // not pass.
    EXPECT_EQ(accounts.Verify(a, "s3cres", kNoDigest), 0);
    EXPECT_EQ(accounts.Verify(a, "", kNoDigest), 0);
    EXPECT_EQ(accounts.Verify(nullptr, "s3cret", kNoDigest), 0) << "unknown user";
    // Two lines of one password differ by their salt.
    EXPECT_NE(CQVLoginAccounts::MakeLine("alice", 1, "s3cret", 100000, "", false),
              CQVLoginAccounts::MakeLine("alice", 1, "s3cret", 100000, "", false));
    // One below 100000, the lowest iteration count taken here; an empty string is how MakeLine
    // reports failure.
    EXPECT_TRUE(CQVLoginAccounts::MakeLine("alice", 1, "pw", 99999, "", false).empty());
}

// An empty password makes no line, and an account whose hash is that of
// the empty password (a file written before the rule) takes no empty
// login.
TEST(CQVLoginAccounts, AnEmptyPasswordNeverLogsIn)
{
    EXPECT_TRUE(CQVLoginAccounts::MakeLine("erin", 1, "", 100000, "", false).empty());
    const QVBytes salt(CQVLoginAccounts::kSaltSize, 0x11);
    uint8_t hash[CQVLoginAccounts::kHashSize];
    // MakeLine refuses an empty password, so the hash is derived directly and the line assembled
    // by hand.
    ASSERT_EQ(CQVLoginAccounts::Derive("", salt, 100000, hash), 1);
    const std::string line = "erin:1:pbkdf2-sha256:100000:" + qvHexOf(salt.data(), salt.size()) +
        ":" + qvHexOf(hash, sizeof(hash));
    CQVLoginAccounts accounts;
    std::string error;
    // The load has to succeed: the line is well formed, and it is Verify that must turn the empty
    // password away.
    ASSERT_EQ(accounts.LoadText(line, &error), 1) << error;
    EXPECT_EQ(accounts.Verify(accounts.Find("erin"), "", kNoDigest), 0);
}

TEST(CQVLoginAccounts, DigestSecretTakesThePasswordOrItsLinkDigest)
{
    // The last argument selects the digest-secret form, which takes an iteration count of 0.
    const std::string line = CQVLoginAccounts::MakeLine("dave", 3, "pw:1", 0, "", true);
    // The secret is stored as hex (p=70, w=77, :=3a, 1=31), so the colon in the password cannot
    // split the field. The salt field stays empty.
    EXPECT_EQ(line, "dave:3:digest-secret::70773a31");
    EXPECT_TRUE(CQVLoginAccounts::MakeLine("dave", 3, "", 0, "", true).empty());
    CQVLoginAccounts accounts;
    std::string error;
    ASSERT_EQ(accounts.LoadText(line, &error), 1) << error;
    const CQVLoginAccounts::Account* a = accounts.Find("dave");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(accounts.Verify(a, "pw:1", kNoDigest), 1);
    EXPECT_EQ(accounts.Verify(a, "pw:2", kNoDigest), 0);
    QVBytes seen;
    // "DIGEST" is not the password, so the result rests on the callback, which is handed the
    // stored secret as plain bytes.
    EXPECT_EQ(accounts.Verify(a, "DIGEST",
                              [&](const QVBytes& secret) {
                                  seen = secret;
                                  return true;
                              }),
              1);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "pw:1");
}

TEST(CQVLoginAccounts, BadLinesLoadNothing)
{
    // In hex these are a 16-byte salt and a 32-byte hash, both of valid length.
    const std::string salt(32, 'a'), hash(64, 'b');
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"too few iterations", "a:1:pbkdf2-sha256:99999:" + salt + ":" + hash},
        {"short salt", "a:1:pbkdf2-sha256:100000:aa:" + hash},
        {"hash not hex", "a:1:pbkdf2-sha256:100000:" + salt + ":" + std::string(64, 'z')},
        {"unknown scheme", "a:1:md5:" + salt + ":" + hash},
        {"bad type", "a:x:pbkdf2-sha256:100000:" + salt + ":" + hash},
        {"name with a brace", "a{:1:pbkdf2-sha256:100000:" + salt + ":" + hash},
        {"too few fields", "a:1"},
        {"digest-secret with a salt", "a:1:digest-secret:aa:6161"},
        {"param over 255", "a:1:digest-secret::6161:" + std::string(256, 'p')},
        // An empty secret would take an empty password (found by fuzzing).
        {"empty digest-secret", "a:1:digest-secret::"},
        {"empty digest-secret with a param", "a:1:digest-secret:::(Level){1}"},
    };
    const std::string good = "g:1:pbkdf2-sha256:100000:" + salt + ":" + hash;
    for (const auto& c : cases) {
        CQVLoginAccounts accounts;
        std::string error;
        EXPECT_EQ(accounts.LoadText(good + "\n" + c.line + "\n", &error), 0) << c.what;
        EXPECT_NE(error.find("line 2"), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(accounts.Count(), 0u) << c.what;
    }
    CQVLoginAccounts twice;
    std::string error;
    // A name may appear only once, even when both lines are identical.
    EXPECT_EQ(twice.LoadText(good + "\n" + good + "\n", &error), 0);
    // The param is the rest of the line, colons included.
    CQVLoginAccounts withColon;
    // Splitting at every colon would cut the param to "(Url){http". The text also lacks a final
    // newline, which must not matter.
    ASSERT_EQ(withColon.LoadText(good + ":(Url){http://x}", &error), 1) << error;
    EXPECT_EQ(withColon.Find("g")->param, "(Url){http://x}");
}

TEST(CQVLoginAccounts, UserNameRules)
{
    // The length limit lies between 127 and 128. Parentheses and braces delimit texts such as
    // (User){alice}, and "_PEER_:" starts the address names a server gives to peers not logged in.
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"alice", true},
        {std::string(127, 'a'), true},
        {"", false},
        {std::string(128, 'a'), false},
        {"_PEER_:1:2:3:4:5:6", false},
        {"server", false},
        {"a(b", false},
        {"a}b", false},
        {"a&b", false},
        {"a\tb", false},
        {"bob smith", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CQVLoginAccounts::NameValid(c.name, "server"), c.ok) << c.name;
}

TEST(CQVLoginAccounts, FileMustBePrivateAndAddingKeepsItSo)
{
    const std::string path = TempPath("accounts_test");
    // A file left by an aborted run would already hold alice and make the first append fail.
    unlink(path.c_str());
    std::string error;
    const std::string line = CQVLoginAccounts::MakeLine("alice", 1, "pw", 100000, "", false);
    ASSERT_EQ(CQVLoginAccounts::AppendLine(path, "alice", line, &error), 1) << error;
    struct stat st { };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask strips the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(CQVLoginAccounts::AppendLine(path, "alice", line, &error), 0) << "already there";
    const std::string bob = CQVLoginAccounts::MakeLine("bob", 2, "pw2", 100000, "", false);
    ASSERT_EQ(CQVLoginAccounts::AppendLine(path, "bob", bob, &error), 1) << error;
    CQVLoginAccounts accounts;
    ASSERT_EQ(accounts.Load(path, &error), 1) << error;
    // Load returned 1 for two accounts, so its result is a success flag and not a count.
    EXPECT_EQ(accounts.Count(), 2u);
    // Each mode adds a single bit to 0600: group read, read for others, group write.
    for (mode_t mode : {0640, 0604, 0620}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        CQVLoginAccounts refused;
        EXPECT_EQ(refused.Load(path, &error), 0) << std::oct << mode;
        EXPECT_NE(error.find("group or others"), std::string::npos) << error;
        EXPECT_EQ(CQVLoginAccounts::AppendLine(path, "carol", line, &error), 0);
    }
    unlink(path.c_str());
    // A missing file is an error, not an empty set of accounts.
    EXPECT_EQ(CQVLoginAccounts().Load(path, &error), 0) << "missing file";
}

TEST(CQVLoginConfig, KeysDefaultsAndErrors)
{
    QVLoginConfig c;
    std::string error;
    // The spaces around the first '=' must not end up in the name.
    ASSERT_EQ(qvLoginConfigParse("# server\nName = login\nAddr=203.0.113.10:5000\n"
                                 "Accounts=/etc/qv/accounts\nUDP4FwdUse=1\n"
                                 "RelayList=(r1){(Type){1}(Load){0}(Addr){relay:443}}\n",
                                 &c, &error),
              1)
        << error;
    EXPECT_EQ(c.name, "login");
    // Neither Expire nor the peer limit is in the text, so these two are the defaults.
    EXPECT_EQ(c.expire, 30u);
    EXPECT_EQ(c.maxPeer, 1024u);
    // udp4Set tells a key that was given from one left out; UDP4FwdUse has index 3.
    EXPECT_TRUE(c.udp4Set[3]);
    EXPECT_FALSE(c.udp4Set[0]);
    EXPECT_EQ(c.udp4[3], 1u);
    EXPECT_EQ(c.relayList, "(r1){(Type){1}(Load){0}(Addr){relay:443}}");
    // All but the first text carry Name, Addr and Accounts, so a missing key cannot be what gets
    // them refused. 70000 exceeds the 16-bit maximum of 65535.
    const char* bad[] = {
        "Name=a\nAddr=b\n",                           // no Accounts
        "Name=a\nAddr=b\nAccounts=c\nExpire=x\n",     // bad number
        "Name=a\nAddr=b\nAccounts=c\nColour=blue\n",  // unknown key
        "Name=a\nAddr=b\nAccounts=c\nnothing here\n", // no '='
        "Name=a\nAddr=b\nAccounts=c\nExpire=70000\n", // Expire is 16 bits
    };
    for (const char* text : bad)
        EXPECT_EQ(qvLoginConfigParse(text, &c, &error), 0) << text;
}

} // namespace
