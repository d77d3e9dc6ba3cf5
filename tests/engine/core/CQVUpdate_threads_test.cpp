// The update checker on its own thread against a loopback HTTP server: the
// request it sends, the signed list, the one-day pause, the installer's
// download and digest, the refusals, and Clean in the middle of a transfer.
// Every location points at 127.0.0.1; nothing leaves the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CQVSandbox.h"
#include "CQVSetting.h"
#include "CQVUpdate.h"
#include "QVTestHttpServer.h"
#include "QVTestPorts.h"
#include "QVTestUpdateSite.h"
#include "qvFile.h"
#include "qvOsFile.h"
#include "qvSign.h"
#include "qvUtil.h"

namespace {

// A fixed time, so the stored TimeLast and the edges of the pause can be checked to the second.
constexpr uint32_t kNow = 1700000000;
// The longest wait for a notice or a stalled transfer, so a checker that hangs fails its test and
// does not block the run.
constexpr int kUpdateWaitMs = 20000;
constexpr const char* kListPath = "update/linux.txt";
constexpr const char* kSetupPath = "dl/qv-setup.run";

// One Notify call with its texts copied, so it can be looked at after the call has returned.
struct Note {
    uint32_t step;
    uint32_t flag;
    std::string text1;
    std::string text2;
};

// A checker that records its notices and runs on clocks the test controls. Notify fills the list
// on the checker's thread, and the test waits for entries by their position.
class QVTestUpdate : public CQVUpdate {
public:
    // Clean has to run here and not only in the base class. The worker calls Notify, Now and
    // TickMs and uses the members below, which are gone once this destructor has finished.
    ~QVTestUpdate() override { Clean(); }

    void Notify(uint32_t step, uint32_t flag, const char* text1, const char* text2) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_notes.push_back({step, flag, text1, text2});
        }
        // Called after the lock is released, so the woken test does not have to wait for the
        // mutex.
        m_changed.notify_all();
    }
    // Waits for the n-th notice (1-based) and returns it.
    Note WaitNote(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before waiting, so a notice that came earlier is found too. On a
        // time-out the flag 99 matches neither 0 nor 1, and the caller's check fails.
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(kUpdateWaitMs),
                                [&] { return m_notes.size() >= n; }))
            return Note{0, 99, "time-out", ""};
        // Returned as a copy while the lock is held, because a later push_back may move the
        // entries.
        return m_notes[n - 1];
    }
    size_t NoteCount()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_notes.size();
    }

    // Atomic, because the worker reads it while the test may set it.
    std::atomic<uint32_t> now{kNow};
    // Not 0: the millisecond clock is the test's, and moves on by this much
    // at each reading.
    std::atomic<uint32_t> tickStepMs{0};

protected:
    uint32_t Now() override { return now.load(); }
    uint32_t TickMs() override
    {
        const uint32_t step = tickStepMs.load();
        // fetch_add gives the value before the addition, so step is added once more. With a step
        // of 10000 the readings are 10000, 20000, 30000.
        return step == 0 ? CQVUpdate::TickMs() : m_tick.fetch_add(step) + step;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Note> m_notes;
    std::atomic<uint32_t> m_tick{0};
};

// A file that cannot be opened gives an empty text, so comparing it with real content fails.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// True for folders as well as files, which the check on the download folder relies on.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// InstallerOpen gives a copy (closed here) or refuses.
bool Opens(CQVUpdate& update, const std::string& path)
{
    const int fd = update.InstallerOpen(path.c_str());
    qvOsFdClose(fd);
    // The descriptor is already closed here; only its sign is used, negative meaning refused.
    return fd >= 0;
}

// Makes the same bytes for the same size, so a test can build the expected content again. The i /
// 251 part keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is (1792 +
// 1) & 0xFF = 1.
std::string Installer(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = char((i * 7 + i / 251) & 0xFF);
    return data;
}

class QVUpdateTest : public ::testing::Test {
protected:
    // The key pair is made once and shared by the tests of this suite, which only read it.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(qvSignMakeKey(s_pem));
        ASSERT_TRUE(qvSignPublicText(s_pem, s_pub));
    }

    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        char buf[4096];
        // The checker keeps its list and its log.txt in this folder, where the tests look for
        // them.
        ASSERT_EQ(qvSandboxGetSub("update", buf, sizeof(buf), 1), 1);
        updateDir = buf;
        ASSERT_EQ(qvProfileDownloads(buf, sizeof(buf)), 1);
        downloads = buf;
        installer = Installer(3000); // spans several 2047-byte reads
        target = downloads + "/qv-setup.run";
    }

    // A checker set up for the test server and the throw-away key.
    void Configure(CQVUpdate& update, const std::vector<std::string>& locations = {})
    {
        std::vector<std::string> all = locations;
        // Without locations of its own, a test gets the one list address on its server.
        if (all.empty())
            all.push_back(server.Location(kListPath));
        // These pointers lead into the strings of all, which must not change or go away before
        // SetLocations has been called.
        std::vector<const char*> texts;
        for (const std::string& l : all)
            texts.push_back(l.c_str());
        ASSERT_EQ(update.SetLocations(texts.data(), uint32_t(texts.size())), 1);
        // Replaces the built-in key, which would refuse the lists signed here.
        ASSERT_EQ(update.SetPublicKey(s_pub.c_str()), 1);
        // The check starts at once instead of after the usual delay.
        update.SetCheckDelay(0);
    }

    // Built for each test because the server's port is part of the Setup value. An empty digest
    // still writes its braces, which is a different case from a list without a Digest.
    std::string ListText(const std::string& ver, const std::string& digest)
    {
        return "(Ver){" + ver + "}(Setup){" + server.Location(kSetupPath) + "}(Digest){" + digest +
            "}";
    }
    static std::string Sign(const std::string& text)
    {
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
        std::string sig;
        EXPECT_TRUE(qvSignData(s_pem, text.data(), text.size(), sig));
        return sig + "\n";
    }
    // Serves a signed list (and the installer when given).
    void Publish(const std::string& list, const std::string* setup = nullptr)
    {
        server.Set(kListPath, QVTestHttpServer::Ok(list));
        // The signature is served beside the list, under the same path with .sig added. It covers
        // exactly the bytes of the list, so a test that changes the list later has to sign it
        // again or expect a refusal.
        server.Set(std::string(kListPath) + ".sig", QVTestHttpServer::Ok(Sign(list)));
        if (setup)
            server.Set(kSetupPath, QVTestHttpServer::Ok(*setup));
    }
    // Takes the digest from installer as it is now, so a test that changes installer has to call
    // this afterwards.
    void PublishNewer() { Publish(ListText("v1.42.0", qvTestDigestOf(installer)), &installer); }

    // Runs step 1 on a new checker and answers its notice.
    Note Check(QVTestUpdate& update)
    {
        // 7 is an arbitrary host context, which the first test reads back.
        EXPECT_EQ(update.Initialize(7), 1);
        // 0 asks for the step after the current one, which is step 1 on a checker just
        // initialized.
        update.RunStep(0);
        return update.WaitNote(1);
    }
    // Gives an empty text when no time is stored. A failed load gives other words, so a test that
    // expects no pause does not pass on an unreadable log.
    std::string TimeLast()
    {
        CQVSetting log;
        if (!log.Load((updateDir + "/log.txt").c_str()))
            return "load failed";
        const char* value = log.Get("TimeLast");
        return value ? value : "";
    }

    static std::string s_pem, s_pub;
    QVTestHttpServer server;
    std::string updateDir, downloads, installer, target;
};

std::string QVUpdateTest::s_pem;
std::string QVUpdateTest::s_pub;

// The request is compared byte for byte, so the order of the headers and the missing blank after
// each colon but the last one matter.
std::string ExpectedRequest(const std::string& path, uint16_t port)
{
    return "GET /" + path + " HTTP/1.1\r\nHost:127.0.0.1:" + std::to_string(port) +
        "\r\nAccept:*/*\r\nUser-Agent:qvUpdate client 1.0\r\nContent-Type:*/*\r\n"
        "Connection: close\r\n\r\n";
}

// Follows one checker through its three steps: the check offers the version, the download brings
// the installer, and the next step ends the checker. Notices and requests are counted from the
// start, so their totals grow from step to step.
TEST_F(QVUpdateTest, NewerSignedVersionIsOfferedThenDownloadedAndChecked)
{
    PublishNewer();
    QVTestUpdate update;
    Configure(update);
    Note check = Check(update);
    EXPECT_EQ(update.HostContext(), 7u);
    EXPECT_EQ(check.step, 1u);
    EXPECT_EQ(check.flag, 0u);
    EXPECT_EQ(check.text1, "v1.42.0");
    EXPECT_EQ(check.text2, "");
    EXPECT_EQ(TimeLast(), std::to_string(kNow));
    std::vector<std::string> requests = server.Requests();
    // The list is fetched first and its signature second; the installer is not requested before
    // step 2.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], ExpectedRequest(kListPath, server.Port()));
    EXPECT_EQ(requests[1], ExpectedRequest(std::string(kListPath) + ".sig", server.Port()));

    update.RunStep(0);
    Note download = update.WaitNote(2);
    EXPECT_EQ(download.step, 2u);
    EXPECT_EQ(download.flag, 0u);
    EXPECT_EQ(download.text1, target);
    EXPECT_EQ(download.text2, "");
    EXPECT_EQ(ReadFile(target), installer);
    // The data is collected under the .part name, and nothing may remain there once the installer
    // has its final name.
    EXPECT_FALSE(Exists(target + ".part"));
    requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2], ExpectedRequest(kSetupPath, server.Port()));
    // The installer is never made runnable by the checker.
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // 0111 covers the execute bits of owner, group and others.
    EXPECT_EQ(st.st_mode & 0111, 0u);
    // The host checks it again before it starts it: a file changed while it
    // waited no longer matches.
    EXPECT_TRUE(Opens(update, target));
    // One added byte is enough to change the digest.
    WriteFile(target, installer + "x");
    EXPECT_FALSE(Opens(update, target));
    EXPECT_FALSE(Opens(update, target + ".gone"));

    // The step after the download ends the checker.
    update.RunStep(0);
    // Read without waiting for a notice, because the last step sends none: the count stays at 2.
    EXPECT_EQ(update.CurrentStep(), 3u);
    EXPECT_EQ(update.HostContext(), 0u);
    EXPECT_EQ(update.NoteCount(), 2u);
}

// Goes through lists that must not lead to an offer. Those without a valid signature or a complete
// reply are deleted, while signed lists that offer nothing newer, or name no Setup, stay on disk.
// None of them may store a time, or the next start would skip its check.
TEST_F(QVUpdateTest, RefusedOrOlderListsOfferNothingAndKeepNoPause)
{
    const std::string newer = ListText("v1.42.0", qvTestDigestOf(installer));
    std::string otherPem, otherSig;
    ASSERT_TRUE(qvSignMakeKey(otherPem));
    ASSERT_TRUE(qvSignData(otherPem, newer.data(), newer.size(), otherSig));
    std::string tampered = newer;
    // Both versions have seven characters, so the list keeps its length and only the signature no
    // longer fits.
    tampered.replace(tampered.find("v1.42.0"), 7, "v1.43.0");
    const std::string sigPath = std::string(kListPath) + ".sig";
    // Announces ten bytes more than are sent, so the connection ends before the body is complete.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(newer.size() + 10) + "\r\n\r\n";
    struct Case {
        const char* name;
        std::string list; // reply for the list
        std::string sig;  // reply for the signature, "" = none (404)
        bool listSigned;  // the list file stays after the check
    } cases[] = {
        {"tampered list", QVTestHttpServer::Ok(tampered), QVTestHttpServer::Ok(Sign(newer)), false},
        {"unsigned list", QVTestHttpServer::Ok(newer), "", false},
        {"other key", QVTestHttpServer::Ok(newer), QVTestHttpServer::Ok(otherSig), false},
        {"status 500",
         "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(newer.size()) + "\r\n\r\n" +
             newer,
         QVTestHttpServer::Ok(Sign(newer)), false},
        {"status 404 with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot",
         QVTestHttpServer::Ok(Sign("not")), false},
        {"truncated body", head + newer, QVTestHttpServer::Ok(Sign(newer)), false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + newer,
         QVTestHttpServer::Ok(Sign(newer)), false},
        {"same version", QVTestHttpServer::Ok(ListText("v1.41.1", "x")),
         QVTestHttpServer::Ok(Sign(ListText("v1.41.1", "x"))), true},
        {"older by number", QVTestHttpServer::Ok(ListText("v1.5.0", "x")),
         QVTestHttpServer::Ok(Sign(ListText("v1.5.0", "x"))), true},
        {"no Setup", QVTestHttpServer::Ok("(Ver){v1.42.0}"),
         QVTestHttpServer::Ok(Sign("(Ver){v1.42.0}")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set(kListPath, c.list);
        // Removing the path also clears a signature left by the case before, so the server answers
        // 404.
        if (c.sig.empty())
            server.Remove(sigPath);
        else
            server.Set(sigPath, c.sig);
        QVTestUpdate update;
        Configure(update);
        Note note = Check(update);
        EXPECT_EQ(note.step, 1u);
        EXPECT_EQ(note.flag, 1u);
        EXPECT_EQ(note.text1, "");
        // No pause: the next start checks again.
        EXPECT_EQ(TimeLast(), "");
        EXPECT_EQ(Exists(updateDir + "/linux.txt"), c.listSigned);
        // Clean ends the worker first, so the count below cannot still change.
        update.Clean();
        EXPECT_EQ(update.NoteCount(), 1u);
    }
}

// The same list arrives in four forms of reply: header names in other cases, blanks or a tab
// around the length, no length at all, and bytes beyond the length. Each must give exactly the
// signed bytes.
TEST_F(QVUpdateTest, ReplyFormsThatCarryTheWholeList)
{
    const std::string list = ListText("v1.42.0", qvTestDigestOf(installer));
    const std::string size = std::to_string(list.size());
    const std::string replies[] = {
        "HTTP/1.1 200 OK\r\ncontent-length: " + size + "\r\n\r\n" + list,
        "HTTP/1.0 200 OK\r\nCONTENT-LENGTH:\t" + size + " \r\nServer: t\r\n\r\n" + list,
        // No length: the body ends with the server's close.
        "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + list,
        // Bytes past the length are not part of the list.
        "HTTP/1.1 200 OK\r\nContent-Length: " + size + "\r\n\r\n" + list + "trailing",
    };
    // Signs the list alone, so the check would fail if the trailing bytes of the last reply were
    // kept.
    server.Set(std::string(kListPath) + ".sig", QVTestHttpServer::Ok(Sign(list)));
    // Each round ends in an offer, which stores the time. The log is removed at the start of a
    // round, or the pause would stop the next check.
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply.substr(0, 60));
        ::remove((updateDir + "/log.txt").c_str());
        server.Set(kListPath, reply);
        QVTestUpdate update;
        Configure(update);
        Note note = Check(update);
        EXPECT_EQ(note.flag, 0u);
        EXPECT_EQ(note.text1, "v1.42.0");
        EXPECT_EQ(ReadFile(updateDir + "/linux.txt"), list);
    }
}

TEST_F(QVUpdateTest, OneDayPauseAfterAnOffer)
{
    PublishNewer();
    // One second less than a day and exactly a day: the pause holds at 86399 and is over at 86400.
    for (uint32_t age : {86399u, 86400u}) {
        SCOPED_TRACE(age);
        server.ClearRequests();
        CQVSetting log;
        ASSERT_EQ(log.Load((updateDir + "/log.txt").c_str()), 1);
        // Stores an offer made age seconds before the fixed time, for example 1700000000 - 86399 =
        // 1699913601.
        ASSERT_EQ(log.Set("TimeLast", std::to_string(kNow - age).c_str()), 1);
        ASSERT_EQ(log.Save(), 1);
        QVTestUpdate update;
        Configure(update);
        Note note = Check(update);
        EXPECT_EQ(note.step, 1u);
        if (age < CQVUpdate::kPauseSeconds) {
            EXPECT_EQ(note.flag, 1u);
            // The pause is decided before any connection is made, and the notice is the same as
            // for nothing found.
            EXPECT_TRUE(server.Requests().empty());
        } else {
            EXPECT_EQ(note.flag, 0u);
            EXPECT_EQ(server.Count(kListPath), 1);
            // The new offer starts a new day from the current time.
            EXPECT_EQ(TimeLast(), std::to_string(kNow));
        }
    }
}

// The lists are signed and newer, so step 1 offers each of them, even one with a bad digest or
// Setup. The refusal has to come from step 2, with neither an installer nor a .part file left.
TEST_F(QVUpdateTest, InstallerRefusals)
{
    const std::string good = qvTestDigestOf(installer);
    // Announces 3001 bytes and sends 3000. The digest given is that of the bytes sent, so the
    // missing byte itself has to be noticed.
    const std::string truncated =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(installer.size() + 1) + "\r\n\r\n" +
        installer;
    struct Case {
        const char* name;
        std::string list;
        std::string reply;
    } cases[] = {
        {"wrong digest", ListText("v1.42.0", qvTestDigestOf("other")),
         QVTestHttpServer::Ok(installer)},
        {"empty digest", ListText("v1.42.0", ""), QVTestHttpServer::Ok(installer)},
        {"no digest", "(Ver){v1.42.0}(Setup){" + server.Location(kSetupPath) + "}",
         QVTestHttpServer::Ok(installer)},
        {"malformed digest", ListText("v1.42.0", good.substr(0, 40)),
         QVTestHttpServer::Ok(installer)},
        {"status 404", ListText("v1.42.0", good), "HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n"},
        {"truncated", ListText("v1.42.0", good), truncated},
        {"chunked", ListText("v1.42.0", good),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + installer},
        {"Setup without slash", "(Ver){v1.42.0}(Setup){127.0.0.1}(Digest){" + good + "}",
         QVTestHttpServer::Ok(installer)},
        {"Setup naming the parent folder",
         "(Ver){v1.42.0}(Setup){" + server.Location("dl/..") + "}(Digest){" + good + "}",
         QVTestHttpServer::Ok(installer)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::remove((updateDir + "/log.txt").c_str());
        // Replaces only the list and its signature; the installer's reply is set separately on the
        // next line.
        Publish(c.list);
        server.Set(kSetupPath, c.reply);
        QVTestUpdate update;
        Configure(update);
        ASSERT_EQ(Check(update).flag, 0u);
        update.RunStep(0);
        Note note = update.WaitNote(2);
        EXPECT_EQ(note.step, 2u);
        EXPECT_EQ(note.flag, 1u);
        EXPECT_EQ(note.text1, "");
        EXPECT_FALSE(Exists(target));
        EXPECT_FALSE(Exists(target + ".part"));
    }
    EXPECT_TRUE(Exists(downloads)); // the parent-folder name touched nothing
}

// The bound comes from the list's Size and the setting UPDATE.MaxSize, and the smaller one holds:
// with a setting of 2000, a Size of 60000000 changes nothing. The bound itself is still allowed,
// as the case with the exact 3000 bytes shows.
TEST_F(QVUpdateTest, InstallerDownloadStopsAtItsSizeBound)
{
    // The stand-in server's most filler after a head; a download that
    // stops at its bound leaves most of it unsent.
    constexpr uint64_t kCap = 64ull << 20;
    // Gives no length, so the bound can only be noticed by counting the bytes as they arrive.
    const std::string noLength = "HTTP/1.1 200 OK\r\n\r\n";
    // 10 * 2^30 bytes, which is refused from the header alone.
    const std::string tenGiB = "HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n";
    const std::string exact = std::to_string(installer.size());
    struct Case {
        const char* name;
        const char* maxSize; // the settings file's UPDATE.MaxSize (nullptr: none)
        std::string size;    // the list's Size ("": none)
        std::string head;    // before the endless filler ("": the installer itself)
    } cases[] = {
        {"past the list's Size", nullptr, "2000", noLength},
        {"past the setting's", "2000", "", noLength},
        {"a larger Size does not raise the setting's", "2000", "60000000", noLength},
        {"a length above the bound, refused before its body", "2000", "", tenGiB},
        {"the list's exact Size", nullptr, exact, ""},
    };
    char settingPath[4096];
    ASSERT_EQ(qvDefSettingPath(settingPath, sizeof(settingPath)), 1);
    // Each round removes the settings file first, so the limit of one case does not reach the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::remove((updateDir + "/log.txt").c_str());
        ::remove(settingPath);
        // Must be saved before the checker is started below, which reads the limit from this file.
        if (c.maxSize) {
            CQVSetting settings;
            ASSERT_EQ(settings.Load(settingPath), 1);
            ASSERT_EQ(settings.Set("UPDATE.MaxSize", c.maxSize), 1);
            ASSERT_EQ(settings.Save(), 1);
        }
        std::string list = ListText("v1.42.0", qvTestDigestOf(installer));
        if (!c.size.empty())
            list += "(Size){" + c.size + "}";
        Publish(list, &installer);
        // The server's count runs on over the cases, so only the difference belongs to this one.
        const uint64_t sentBefore = server.StreamSent();
        // Replaces the installer that Publish has just set. It sends blocks of 65536 bytes without
        // a pause, up to kCap.
        if (!c.head.empty())
            server.SetStream(kSetupPath, c.head, 65536, 0, kCap);
        QVTestUpdate update;
        Configure(update);
        ASSERT_EQ(Check(update).flag, 0u);
        update.RunStep(0);
        Note note = update.WaitNote(2);
        EXPECT_EQ(note.step, 2u);
        EXPECT_FALSE(Exists(target + ".part"));
        if (c.head.empty()) {
            EXPECT_EQ(note.flag, 0u);
            EXPECT_EQ(ReadFile(target), installer);
            ::remove(target.c_str());
            continue;
        }
        // Filler may still sit in the buffers of the connection, so the amount sent is only
        // compared with half of kCap, 32 MiB.
        EXPECT_EQ(note.flag, 1u);
        EXPECT_FALSE(Exists(target));
        // Whatever loopback buffers took, far from all of it.
        EXPECT_LT(server.StreamSent() - sentBefore, kCap / 2);
    }
    ::remove(settingPath);
}

// The sender needs 3000 * 20 ms = 60 s, longer than WaitNote waits. A checker that reads on to the
// end therefore fails with a time-out, and only giving up early brings flag 1.
TEST_F(QVUpdateTest, ATricklingDownloadIsGivenUp)
{
    PublishNewer();
    // One byte every 20 ms, for a minute at most.
    server.SetStream(kSetupPath, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 1, 20, 3000);
    QVTestUpdate update;
    Configure(update);
    // The check runs on the real clock; the fast clock is turned on after it, so it affects the
    // download alone.
    ASSERT_EQ(Check(update).flag, 0u);
    // Each reading of the checker's clock is ten seconds on: a few bytes
    // make three readings, a whole window far below the floor.
    update.tickStepMs = 10000;
    update.RunStep(0);
    Note note = update.WaitNote(2);
    EXPECT_EQ(note.step, 2u);
    EXPECT_EQ(note.flag, 1u);
    EXPECT_LT(server.StreamSent(), 3000u);
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(target + ".part"));
}

// An installer already in the download folder saves the transfer only when it is large enough and
// matches the digest: 2 MiB does, 500000 bytes is fetched again although it matches.
TEST_F(QVUpdateTest, ExistingInstallerIsReusedOnlyWhenLargeAndMatching)
{
    struct Case {
        const char* name;
        size_t size;
        bool matching;
        int downloads;
    } cases[] = {
        {"2 MiB matching", 2u << 20, true, 0},
        {"500 KB matching", 500000, true, 1},
        {"2 MiB not matching", 2u << 20, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::remove((updateDir + "/log.txt").c_str());
        server.ClearRequests();
        // Has to be set before PublishNewer, which serves this content and puts its digest in the
        // list.
        installer = Installer(c.size);
        PublishNewer();
        // Dropping the first of size + 1 bytes keeps the length but shifts the pattern: the file
        // starts with 7 instead of 0. Only the digest can tell it from the real one.
        WriteFile(target, c.matching ? installer : Installer(c.size + 1).substr(1));
        QVTestUpdate update;
        Configure(update);
        ASSERT_EQ(Check(update).flag, 0u);
        update.RunStep(0);
        Note note = update.WaitNote(2);
        EXPECT_EQ(note.flag, 0u);
        EXPECT_EQ(note.text1, target);
        EXPECT_EQ(server.Count(kSetupPath), c.downloads);
        // Compared inside EXPECT_TRUE, so a failure does not print megabytes of data.
        EXPECT_TRUE(ReadFile(target) == installer);
        ::remove(target.c_str());
    }
}

// A location that fails is passed over for the next one. Only when all of them have failed does
// the checker send its notice, one for the whole round.
TEST_F(QVUpdateTest, LocationsAreTriedInOrderUntilOneGivesASignedList)
{
    PublishNewer();
    // A port that nobody listens on.
    const QVTestRefusedPort closed;
    // A port of 0 would mean that none could be set aside for the refused connection.
    ASSERT_NE(closed.Port(), 0);
    const std::string refused = "127.0.0.1:" + std::to_string(closed.Port()) + "/" + kListPath;

    {
        QVTestUpdate update;
        // Three ways to fail: a refused connection, a 404 reply and a text without a path.
        Configure(update, {refused, server.Location("missing/linux.txt"), "no-slash-host"});
        Note note = Check(update);
        EXPECT_EQ(note.step, 1u);
        EXPECT_EQ(note.flag, 1u);
        EXPECT_EQ(server.Count("missing/linux.txt"), 1);
    }
    QVTestUpdate update;
    // The refused port comes first, so the offer shows that the checker went on to the second
    // location.
    Configure(update, {refused, server.Location(kListPath)});
    Note note = Check(update);
    EXPECT_EQ(note.flag, 0u);
    EXPECT_EQ(note.text1, "v1.42.0");
}

TEST_F(QVUpdateTest, SettingsFileGivesLocationAndKey)
{
    PublishNewer();
    char path[4096];
    ASSERT_EQ(qvDefSettingPath(path, sizeof(path)), 1);
    CQVSetting settings;
    ASSERT_EQ(settings.Load(path), 1);
    ASSERT_EQ(settings.Set("UPDATE.Location", server.Location(kListPath).c_str()), 1);
    ASSERT_EQ(settings.Set("UPDATE.PubKey", s_pub.c_str()), 1);
    ASSERT_EQ(settings.Save(), 1);

    // Configure is not called here, so the location and the key can only come from the settings
    // file saved above.
    QVTestUpdate update;
    update.SetCheckDelay(0);
    Note note = Check(update);
    EXPECT_EQ(note.flag, 0u);
    EXPECT_EQ(note.text1, "v1.42.0");
    ::remove(path);
}

// Stops the checker while its worker waits for more data. Clean has to end that wait, remove the
// partial file and keep the download's notice from being sent.
TEST_F(QVUpdateTest, CleanDuringTheDownloadReturnsWithinARound)
{
    PublishNewer();
    // The installer's head and a few bytes, then nothing more.
    server.Set(kSetupPath, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes", true);
    QVTestUpdate update;
    Configure(update);
    ASSERT_EQ(Check(update).flag, 0u);
    update.RunStep(0);
    // Waits until the server has sent its bytes and holds the connection open, so Clean meets a
    // running transfer and not one about to start.
    ASSERT_TRUE(server.WaitStalled(kUpdateWaitMs));
    // The steady clock is not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    update.Clean();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // One 500 ms round plus generous slack, far below the 6.5 s give-up.
    EXPECT_LT(spent.count(), 3000);
    EXPECT_EQ(update.NoteCount(), 1u); // no notice after Clean
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(target + ".part"));
}

TEST_F(QVUpdateTest, CleanDuringTheCheckSendsNoNotice)
{
    // Announces 500 bytes, sends the six of the opening field and then keeps the connection open.
    server.Set(kListPath, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n(Ver){", true);
    QVTestUpdate update;
    Configure(update);
    ASSERT_EQ(update.Initialize(0), 1);
    update.RunStep(0);
    ASSERT_TRUE(server.WaitStalled(kUpdateWaitMs));
    update.Clean();
    EXPECT_EQ(update.NoteCount(), 0u);
    // The partial list was never verified, so it must not stay behind under its final name.
    EXPECT_FALSE(Exists(updateDir + "/linux.txt"));
}

// Steps can also be asked for by number, which lets a download be tried without a check and the
// checker be ended early. The same object can then be initialized again.
TEST_F(QVUpdateTest, StepsWithoutAnOfferAndRestart)
{
    QVTestUpdate update;
    Configure(update);
    ASSERT_EQ(update.Initialize(1), 1);
    // The second call is refused and leaves the running checker as it is.
    EXPECT_EQ(update.Initialize(1), 0); // already running
    // A download without a found version has no Setup: refused.
    update.RunStep(2);
    Note note = update.WaitNote(1);
    EXPECT_EQ(note.step, 2u);
    EXPECT_EQ(note.flag, 1u);
    // Step 3 ends the checker like Clean does and clears the host context.
    update.RunStep(3);
    EXPECT_EQ(update.HostContext(), 0u);

    // Initialize again after Clean: a new thread, step count from 0.
    PublishNewer();
    EXPECT_EQ(update.Initialize(2), 1);
    update.RunStep(0);
    // The notices of the first run are still in the list, so the first notice after the restart is
    // number 2.
    note = update.WaitNote(2);
    EXPECT_EQ(note.step, 1u);
    EXPECT_EQ(note.flag, 0u);
    EXPECT_EQ(update.CurrentStep(), 1u);
}

} // namespace
