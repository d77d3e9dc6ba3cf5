// Record files of file-mode tables: the checks against the URL cache, the
// serving side's start of a transfer with its refusals, the pieces of a
// transfer's status and peer path; and two tables in the table world, each
// with its own real URL cache, pairing their internal File objects through
// messages 8 and 9 and moving a real file (the File class's part played by
// the test: events of the internal objects and the copy of the file).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "CQVCache.h"
#include "CQVClassFile.h"
#include "QVTableWorld.h"
#include "QVTestFiles.h"
#include "qvDebug.h"
#include "qvUtil.h"

namespace {

class TableFileServeTest : public ::testing::Test {
protected:
    QVTableWorld world;
    QVTableNode& me = world.Add("me");
    uint32_t priv = 0;
    std::string root;

    void SetUp() override
    {
        qvDebugSet(0);
        root = qvTestTempDir("qvtabfile");
        ASSERT_FALSE(root.empty());
        const std::string dir = root + "/cache";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(qvCacheInit(), 1);
        ASSERT_EQ(qvCacheSetDir("pics", dir.c_str(), 1), 1);
        Cache("http://h/a.txt", "file body");
        Cache("http://h/b.txt", "second");
        Cache("http://h/c.txt", "third");
        priv = me.AddTable(QV_TABLEO_FILE);
        ASSERT_EQ(me.Request(priv, QV_TREQ_OPEN, "(MaxRec){0}(FldSize){8}(Param){(Cache){pics}}"),
                  0);
        for (const char* url : {"http://h/a.txt", "http://h/b.txt", "http://h/c.txt"})
            ASSERT_EQ(me.Request(priv, QV_TREQ_ADD, std::string("(ValList){(0){") + url + "}}"), 0);
        me.SetNear({"bob", "carol", "dave"}, priv);
    }
    void TearDown() override
    {
        qvCacheClean();
        qvDebugSet(1);
        EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
    void Cache(const std::string& url, const std::string& body)
    {
        const std::string source = root + "/src";
        std::ofstream(source) << body;
        char local[256] = "";
        ASSERT_EQ(qvCacheAdd("pics", url.c_str(), source.c_str(), nullptr, local, nullptr), 1);
    }
    // As if the internal File object with that peer were paired.
    void Pair(const std::string& peer)
    {
        auto* p = const_cast<QVTablePeer*>(me.table.PeerOf(priv, me.Peer(peer)));
        ASSERT_NE(p, nullptr);
        p->fileObjName.Assign("_QVTABFILE_1234");
    }
    int Start(const std::string& peer, uint32_t recId, const char* url, CQVStrBuf* path)
    {
        return me.table.FileGetStart(priv, recId, url, me.Peer(peer), path);
    }
    bool Logged(const std::string& line)
    {
        for (auto& ev : me.Events(QV_EVENT_DEBUG))
            if (ev.text.find(line) != std::string::npos)
                return true;
        return false;
    }
    QVTableRecord* Rec(uint32_t id)
    {
        return const_cast<QVTableRecord*>(me.table.RecordOf(priv, id));
    }
};

TEST_F(TableFileServeTest, RefusalsInOrderAndAcceptance)
{
    CQVStrBuf path;
    // No peer record, no shared object, no record, a URL that is not the record's.
    EXPECT_EQ(Start("eve", 1, "http://h/a.txt", &path), QV_ERR_BUSY);
    EXPECT_TRUE(Logged("FileGetStart, peer not exist."));
    EXPECT_EQ(Start("bob", 1, "http://h/a.txt", &path), QV_ERR_OBJECT);
    EXPECT_TRUE(Logged("FileGetStart, File obj null."));
    Pair("bob");
    Pair("carol");
    Pair("dave");
    EXPECT_EQ(Start("bob", 9, "http://h/a.txt", &path), QV_ERR_NORECORD);
    EXPECT_TRUE(Logged("FileGetStart, record no find."));
    EXPECT_EQ(Start("bob", 1, "http://h/b.txt", &path), QV_ERR_NORECORD);
    EXPECT_TRUE(Logged("FileGetStart, Bad URL."));
    // A record whose file is not here, and one whose digest was taken away
    // (a record with just a URL must never be served).
    Rec(2)->fields[5].Assign("0");
    EXPECT_EQ(Start("bob", 2, "http://h/b.txt", &path), QV_ERR_STATE);
    EXPECT_TRUE(Logged("FileGetStart, Status not ready."));
    CQVStrBuf digest(Rec(3)->fields[4]);
    Rec(3)->fields[4].Assign("");
    EXPECT_EQ(Start("bob", 3, "http://h/c.txt", &path), QV_ERR_NOFILE);
    EXPECT_TRUE(Logged("FileGetStart, file check failed."));
    Rec(3)->fields[4] = digest;

    // Accepted: the cached path, an upload to bob, the load grows.
    ASSERT_EQ(Start("bob", 1, "http://h/a.txt", &path), QV_OK);
    EXPECT_NE(std::string(path.Str()).find(root + "/cache/"), std::string::npos);
    EXPECT_TRUE(Logged("FileGetStart, Accept."));
    const QVTablePeer* bob = me.table.PeerOf(priv, me.Peer("bob"));
    EXPECT_TRUE(bob->state & QV_TPEER_UPLOAD);
    EXPECT_EQ(bob->fileRecId, 1u);
    EXPECT_EQ(bob->timer & 0x01u, 0x01u);
    EXPECT_EQ(me.E(priv)->load, 1u);
    // A second upload to the same peer is refused; another peer is served.
    EXPECT_EQ(Start("bob", 3, "http://h/c.txt", &path), QV_ERR_BUSY);
    EXPECT_EQ(Start("carol", 3, "http://h/c.txt", &path), QV_OK);
    EXPECT_EQ(me.E(priv)->load, 2u);
    // The third concurrent fetch: overload.
    EXPECT_EQ(Start("dave", 3, "http://h/c.txt", &path), QV_ERR_REFUSED);
    EXPECT_TRUE(Logged("FileGetStart, overload."));
}

TEST_F(TableFileServeTest, CheckNeedsSizeAndDigestOfTheCachedFile)
{
    const QVTableRecord* r = Rec(1);
    ASSERT_NE(r, nullptr);
    const char* size = r->fields[2].Str();
    const char* digest = r->fields[4].Str();
    auto* e = const_cast<CQVClassTable::Entry*>(me.E(priv));
    EXPECT_EQ(me.table.FileCheck(e, "http://h/a.txt", digest, size), 1);
    EXPECT_EQ(me.table.FileCheck(e, "http://h/a.txt", "", size), 0);
    EXPECT_EQ(me.table.FileCheck(e, "http://h/a.txt", digest, ""), 0);
    EXPECT_EQ(me.table.FileCheck(e, "http://h/a.txt", digest, "10"), 0);
    EXPECT_EQ(me.table.FileCheck(e, "http://h/a.txt", "bm90IGEgZGlnZXN0", size), 0);
    EXPECT_EQ(me.table.FileCheck(e, "http://h/b.txt", digest, size), 0);
    EXPECT_EQ(me.table.FileCheck(e, "http://h/none.txt", digest, size), 0);
}

TEST(TableFilePieces, StatusPeerPathAndUrlNames)
{
    struct {
        uint32_t status, req, cur, want;
    } statuses[] = {{3, 0, 0, 4}, {3, 10, 9, 4}, {3, 10, 10, 3}, {1, 0, 0, 1},
                    {2, 5, 5, 2}, {4, 5, 5, 2},  {0, 0, 0, 2}};
    for (auto& s : statuses)
        EXPECT_EQ(CQVClassTable::FileStatusOf(s.status, s.req, s.cur), s.want) << s.status;

    uint32_t id = 0;
    const char* url = nullptr;
    ASSERT_EQ(CQVClassTable::FilePeerPathSplit("12:http://h/a:b", &id, &url), 1);
    EXPECT_EQ(id, 12u);
    EXPECT_STREQ(url, "http://h/a:b");
    for (const char* bad : {"no colon", ":http://h/a", "x1:http://h/a", "99999999999:u"})
        EXPECT_EQ(CQVClassTable::FilePeerPathSplit(bad, &id, &url), 0) << bad;

    for (const char* ok : {"http://h/a.txt", "x\\y.png", "name"})
        EXPECT_EQ(CQVClassTable::FileUrlSafe(ok), 1) << ok;
    for (const char* bad :
         {"", "http://h/", "http://h/..", "http://h/.", "a\\..", "http://h/index.dat"})
        EXPECT_EQ(CQVClassTable::FileUrlSafe(bad), 0) << bad;
}

// ---- two tables in the world ----

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string Between(const std::string& text, const std::string& open, char close = '}')
{
    const size_t at = text.find(open);
    if (at == std::string::npos)
        return "";
    const size_t from = at + open.size();
    return text.substr(from, text.find(close, from) - from);
}

template <uint32_t TextMode>
class TableFileWorldBase : public ::testing::Test {
protected:
    QVTableWorld world{TextMode};
    QVTableNode& alice = world.Add("alice");
    QVTableNode& bob = world.Add("bob");
    std::string root;
    const std::string url = "http://h/pics/a.txt";
    const std::string body = "the body of a.txt, fetched byte for byte";

    void SetUp() override
    {
        qvDebugSet(0);
        root = qvTestTempDir("qvtabworld");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(qvCacheInit(), 1);
        for (const char* who : {"alice", "bob"}) {
            const std::string dir = root + "/" + who;
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(qvCacheSetDir(who, dir.c_str(), 1), 1);
        }
        std::ofstream(root + "/src") << body;
        char local[256] = "";
        ASSERT_EQ(
            qvCacheAdd("alice", url.c_str(), (root + "/src").c_str(), nullptr, local, nullptr), 1);
        for (QVTableNode* n : {&alice, &bob}) {
            n->AddTable(QV_TABLEO_FILE);
            ASSERT_EQ(n->Request(0, QV_TREQ_OPEN,
                                 "(MaxRec){0}(FldSize){7}(Param){(Cache){" + n->name + "}}"),
                      0);
        }
        alice.SetNear({"bob"});
        bob.SetNear({"alice"});
        world.Pump();
    }
    void TearDown() override
    {
        qvCacheClean();
        qvDebugSet(1);
        EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
    const QVTablePeer* PeerRec(QVTableNode& n, const std::string& other)
    {
        return n.table.PeerOf(0, n.Peer(other));
    }
    bool Logged(QVTableNode& n, const std::string& line)
    {
        for (auto& ev : n.Events(QV_EVENT_DEBUG))
            if (ev.text.find(line) != std::string::npos)
                return true;
        return false;
    }
    // alice adds the record; bob pulls it, pairs with alice and, once the
    // pair is synced, asks his object for the file. The name of the pair.
    std::string PairAndGet()
    {
        EXPECT_EQ(alice.Request(0, QV_TREQ_ADD, "(ValList){(0){" + url + "}(6){note}}"), 0);
        world.Pump();
        const QVTableRecord* r = bob.table.RecordOf(0, 1);
        EXPECT_NE(r, nullptr);
        if (!r)
            return "";
        EXPECT_STREQ(r->fields[5].Str(), "0");
        const std::string name = PeerRec(bob, "alice")->fileObjName.Str();
        EXPECT_TRUE(CQVClassTableFile::NameValid(name.c_str())) << name;
        EXPECT_EQ(PeerRec(alice, "bob")->fileObjName.Str(), name);
        const uint32_t a = alice.FileObj(name), b = bob.FileObj(name);
        EXPECT_NE(a, 0u);
        EXPECT_NE(b, 0u);
        if (!a || !b)
            return "";
        // Internal objects with their own proc, tied to the other peer.
        EXPECT_EQ(alice.Find(a)->assoc, alice.Peer("bob"));
        EXPECT_EQ(bob.Find(b)->assoc, bob.Peer("alice"));
        EXPECT_EQ(bob.Find(b)->flag, 0x10008u);
        EXPECT_TRUE(bob.requests.empty()) << "no get before the pair is synced";
        EXPECT_EQ(alice.FileEvent(a, 0, "(Action){1}"), 0);
        EXPECT_EQ(bob.FileEvent(b, 0, "(Action){1}"), 0);
        world.Pump();
        return name;
    }
};

using TableFileWorldTest = TableFileWorldBase<1>;
using TableFileWorldBinTest = TableFileWorldBase<0>;

TEST_F(TableFileWorldTest, PairFetchAndCleanUp)
{
    const std::string name = PairAndGet();
    ASSERT_FALSE(name.empty());
    // Messages 8 (header alone) and 9 (header and the packed name).
    bool request = false, reply = false;
    for (const QVTableMsg& m : world.sent) {
        if (m.method == QV_TMSG_FILEREQUEST && m.from == "bob") {
            EXPECT_EQ(m.data.size(), 28u);
            request = true;
        }
        if (m.method == QV_TMSG_FILEREPLY && m.from == "alice") {
            std::vector<uint8_t> want(m.data.begin(), m.data.begin() + 28);
            qvTablePutText(want, name);
            EXPECT_EQ(m.data, want);
            reply = true;
        }
    }
    EXPECT_TRUE(request && reply);

    // bob's get: the cache's reserved path, the record ID as handle.
    const uint32_t a = alice.FileObj(name), b = bob.FileObj(name);
    ASSERT_EQ(bob.requests.size(), 1u);
    const QVTableNode::Call get = bob.requests[0];
    EXPECT_EQ(get.object, b);
    EXPECT_EQ(get.method, QV_FREQ_GET);
    EXPECT_EQ(get.handle, 1u);
    const std::string target = Between(get.text, "(Path){");
    EXPECT_EQ(target.rfind(root + "/bob/", 0), 0u) << get.text;
    EXPECT_EQ(get.text,
              "(Path){" + target + "}(PeerPath){1:" + url + "}(Offset){0}(Size){0}(TimerVal){0}");
    EXPECT_TRUE(PeerRec(bob, "alice")->state & QV_TPEER_DOWNLOAD);

    // alice's object is asked for the file: answered with her cached path.
    EXPECT_EQ(alice.FileEvent(a, QV_FEV_GET, "(PeerPath){1:" + url + "}(Offset){0}(Size){0}", 77),
              -1);
    ASSERT_EQ(alice.answers.size(), 1u);
    EXPECT_EQ(alice.answers[0].error, 0);
    EXPECT_EQ(alice.answers[0].handle, 77u);
    const std::string source = Between(alice.answers[0].text, "(Path){");
    EXPECT_EQ(alice.answers[0].text, "(Path){" + source + "}(TimerVal){0}");
    EXPECT_EQ(Slurp(source), body);
    EXPECT_EQ(alice.E()->load, 1u);
    EXPECT_TRUE(PeerRec(alice, "bob")->state & QV_TPEER_UPLOAD);

    // The transfer: accepted, started on both sides, the bytes, the end.
    auto status = [&](uint32_t st, size_t req, size_t cur, const std::string& path) {
        return "(Path){" + path + "}(PeerPath){1:" + url + "}(Speed){0}(Status){" +
            std::to_string(st) + "}(Request){0}(Side){0}(Offset){0}(ReqSize){" +
            std::to_string(req) + "}(CurSize){" + std::to_string(cur) + "}";
    };
    EXPECT_EQ(bob.table.FileService()->OnReply(b, 0, nullptr, 0, 1), 0);
    EXPECT_EQ(alice.FileEvent(a, QV_FEV_STATUS, status(1, body.size(), 0, source)), 0);
    EXPECT_EQ(bob.FileEvent(b, QV_FEV_STATUS, status(1, body.size(), 0, target)), 0);
    EXPECT_STREQ(bob.table.RecordOf(0, 1)->fields[5].Str(), "1");
    EXPECT_EQ(PeerRec(bob, "alice")->timer & 0x01u, 0u) << "the start time-out stops";
    std::ofstream(target, std::ios::binary | std::ios::trunc) << Slurp(source);
    EXPECT_EQ(alice.FileEvent(a, QV_FEV_STATUS, status(3, body.size(), body.size(), source)), 0);
    EXPECT_EQ(alice.E()->load, 0u);
    const size_t sentBefore = bob.sent.size();
    EXPECT_EQ(bob.FileEvent(b, QV_FEV_STATUS, status(3, body.size(), body.size(), target)), 0);

    const QVTableRecord* r = bob.table.RecordOf(0, 1);
    EXPECT_STREQ(r->fields[5].Str(), "3");
    EXPECT_EQ(r->fields[1].Str(), target);
    EXPECT_EQ(bob.E()->fileRecDone, 1u);
    EXPECT_EQ(Slurp(target), body);
    uint8_t sha[32];
    char digest[64];
    ASSERT_EQ(qvSHA256(body.data(), static_cast<uint32_t>(body.size()), sha, sizeof(sha)), 1);
    ASSERT_EQ(qvBase64Encode32(sha, digest, sizeof(digest)), 1);
    EXPECT_STREQ(r->fields[4].Str(), digest);
    bob.RunDisp();
    bool report = false;
    for (size_t i = sentBefore; i < bob.sent.size(); i++)
        report = report ||
            (bob.sent[i].method == QV_TMSG_REPORT && qvTableGet32(bob.sent[i].data, 12) == 1);
    EXPECT_TRUE(report) << "a Report with FileRecDone 1";
    bool event = false;
    for (auto& ev : bob.Events(QV_TEV_RECORD))
        event = event || ev.text.find("(5){3}") != std::string::npos;
    EXPECT_TRUE(event);

    // Both have every file: each deletes its object of the pair.
    world.Pump();
    world.Second();
    EXPECT_TRUE(Logged(alice, "HelperFileClean. Delete file."));
    EXPECT_EQ(alice.FileObj(name), 0u);
    EXPECT_EQ(bob.FileObj(name), 0u);
    EXPECT_TRUE(PeerRec(bob, "alice")->fileObjName.Empty());
}

// A status 3 short of its size counts as failed (4): the record goes back
// to "0" and the peer is no source until its counters grow; a peer path
// without ':' is refused with 2.
TEST_F(TableFileWorldTest, ShortTransferFailsAndBadPeerPath)
{
    const std::string name = PairAndGet();
    ASSERT_FALSE(name.empty());
    const uint32_t b = bob.FileObj(name);
    const std::string target = Between(bob.requests.at(0).text, "(Path){");
    auto status = [&](const std::string& peerPath, uint32_t st, uint32_t req, uint32_t cur) {
        return "(Path){" + target + "}(PeerPath){" + peerPath + "}(Speed){0}(Status){" +
            std::to_string(st) + "}(Request){0}(Side){0}(Offset){0}(ReqSize){" +
            std::to_string(req) + "}(CurSize){" + std::to_string(cur) + "}";
    };
    EXPECT_EQ(bob.FileEvent(b, QV_FEV_STATUS, status("1" + url, 1, 0, 0)), QV_ERR_PARAM);
    EXPECT_EQ(bob.FileEvent(b, QV_FEV_STATUS, status("2:" + url, 1, 0, 0)), QV_ERR_PARAM);
    EXPECT_EQ(bob.FileEvent(b, QV_FEV_STATUS, "(PeerPath){1:x}(Status){1}"), QV_ERR_SYSTEM);
    EXPECT_EQ(bob.FileEvent(b, QV_FEV_STATUS, status("1:" + url, 1, 0, 0)), 0);
    EXPECT_STREQ(bob.table.RecordOf(0, 1)->fields[5].Str(), "1");
    EXPECT_EQ(bob.FileEvent(b, QV_FEV_STATUS, status("1:" + url, 3, 0, 0)), 0);
    EXPECT_STREQ(bob.table.RecordOf(0, 1)->fields[5].Str(), "0");
    EXPECT_EQ(bob.E()->fileRecDone, 0u);
    const QVTablePeer* p = PeerRec(bob, "alice");
    EXPECT_EQ(p->state & (QV_TPEER_DOWNLOAD | QV_TPEER_NOSOURCE), QV_TPEER_NOSOURCE);
    EXPECT_TRUE(Logged(bob, "PeerCtlFileRelease, uPrivID=0, uTimeout=0"));
    // The object is idle again: a late status changes nothing.
    EXPECT_EQ(bob.FileEvent(b, QV_FEV_STATUS, status("1:" + url, 1, 0, 0)), 0);
    EXPECT_STREQ(bob.table.RecordOf(0, 1)->fields[5].Str(), "0");
}

// No status 1 within five seconds of the start: the transfer is released
// with uTimeout=1, the running get cancelled, the peer marked no source.
TEST_F(TableFileWorldTest, StartTimeOutReleasesTheTransfer)
{
    const std::string name = PairAndGet();
    ASSERT_FALSE(name.empty());
    const uint32_t b = bob.FileObj(name);
    ASSERT_EQ(bob.requests.size(), 1u);
    for (int i = 0; i < 4; i++)
        world.Second();
    EXPECT_TRUE(PeerRec(bob, "alice")->state & QV_TPEER_DOWNLOAD);
    EXPECT_FALSE(Logged(bob, "PeerCtlFileRelease"));
    world.Second();
    EXPECT_TRUE(Logged(bob, "PeerCtlFileRelease, uPrivID=0, uTimeout=1"));
    ASSERT_GE(bob.requests.size(), 2u);
    EXPECT_EQ(bob.requests[1].object, b);
    EXPECT_EQ(bob.requests[1].method, QV_FREQ_CANCEL);
    // Nobody else can serve: alice is asked again at the next tick, her
    // Report (load 0) makes her a source again and the fetch starts anew.
    world.Second();
    EXPECT_EQ(bob.requests.back().method, QV_FREQ_GET);
}

// alice's refusals reach her object's peer as answers: a record she does
// not have, a name from a peer that is not an internal object's.
TEST_F(TableFileWorldTest, RefusalsAnsweredAndForeignNamesRefused)
{
    const std::string name = PairAndGet();
    ASSERT_FALSE(name.empty());
    const uint32_t a = alice.FileObj(name);
    EXPECT_EQ(alice.FileEvent(a, QV_FEV_GET, "(PeerPath){9:" + url + "}(Offset){0}(Size){0}", 5),
              -1);
    EXPECT_EQ(alice.FileEvent(a, QV_FEV_GET, "(PeerPath){nocolon}(Offset){0}(Size){0}", 6), -1);
    ASSERT_EQ(alice.answers.size(), 2u);
    EXPECT_EQ(alice.answers[0].error, QV_ERR_NORECORD);
    EXPECT_EQ(alice.answers[0].handle, 5u);
    EXPECT_EQ(alice.answers[1].error, QV_ERR_PARAM);
    EXPECT_EQ(alice.E()->load, 0u);

    for (const char* bad : {"T", "_QVTABFILE_", "_QVTABFILE_12x", "_QVTABFILE_123456789", "../x"})
        EXPECT_EQ(CQVClassTableFile::NameValid(bad), 0) << bad;
    // A FileReply naming the page's own object "T" is dropped.
    auto* p = const_cast<QVTablePeer*>(PeerRec(bob, "alice"));
    p->fileObjName.Free();
    std::vector<uint8_t> msg = qvTableHeader(0, 1, 1);
    qvTablePutText(msg, "T");
    bob.Inject("alice", QV_TMSG_FILEREPLY, msg);
    bob.RunDisp();
    EXPECT_TRUE(p->fileObjName.Empty());
    EXPECT_FALSE(Logged(bob, "ObjName=T"));
}

// Both nodes asked at once and each made an object: both keep the smaller
// name. A pair whose sync is lost is dissolved, so the next fetch pairs
// anew.
TEST_F(TableFileWorldTest, CrossedRepliesKeepTheSmallerNameAndLostSyncDissolves)
{
    const std::string name = PairAndGet();
    ASSERT_FALSE(name.empty());
    const QVTablePeer* p = PeerRec(bob, "alice");
    auto reply = [&](const std::string& n) {
        std::vector<uint8_t> msg = qvTableHeader(0, 1, 1);
        qvTablePutText(msg, n);
        bob.Inject("alice", QV_TMSG_FILEREPLY, msg);
        bob.RunDisp();
    };
    reply("_QVTABFILE_FFFFFFFF"); // greater: bob keeps his
    EXPECT_EQ(p->fileObjName.Str(), name);
    EXPECT_EQ(bob.FileObj("_QVTABFILE_FFFFFFFF"), 0u);
    reply("_QVTABFILE_0"); // smaller than any made name: bob takes it
    EXPECT_STREQ(p->fileObjName.Str(), "_QVTABFILE_0");
    const uint32_t b = bob.FileObj("_QVTABFILE_0");
    ASSERT_NE(b, 0u);
    world.Second();
    EXPECT_EQ(bob.FileObj(name), 0u) << "the old object is deleted";

    EXPECT_EQ(bob.FileEvent(b, 0, "(Action){1}"), 0);
    EXPECT_EQ(bob.FileEvent(b, 0, "(Action){0}"), 0);
    EXPECT_TRUE(p->fileObjName.Empty());
    EXPECT_EQ(p->state & QV_TPEER_DOWNLOAD, 0u);
    world.Second();
    EXPECT_EQ(bob.FileObj("_QVTABFILE_0"), 0u);
}

// Structure mode: the get is the 524-byte request, a structure event 33 is
// answered with the 260-byte answer, a 540-byte status is read.
TEST_F(TableFileWorldBinTest, StructureFormsOfRequestAnswerAndStatus)
{
    const std::string name = PairAndGet();
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(bob.requests.size(), 1u);
    const std::vector<uint8_t>& req = bob.requests[0].data;
    ASSERT_EQ(req.size(), sizeof(QVFileReqPutGet));
    QVFileReqPutGet get;
    memcpy(&get, req.data(), sizeof(get));
    EXPECT_EQ(std::string(get.path).rfind(root + "/bob/", 0), 0u);
    EXPECT_EQ(std::string(get.peerPath), "1:" + url);
    EXPECT_EQ(get.timerVal | get.offset | get.size, 0u);

    const uint32_t a = alice.FileObj(name), b = bob.FileObj(name);
    QVFileEvAsk ask{};
    snprintf(ask.peerPath, sizeof(ask.peerPath), "1:%s", url.c_str());
    IQVNodeProc* aliceProc = alice.Find(a)->proc;
    EXPECT_EQ(aliceProc->OnExtRequest(a, QV_FEV_GET, &ask, sizeof(ask), 9, alice.Peer("bob")), -1);
    ASSERT_EQ(alice.answers.size(), 1u);
    ASSERT_EQ(alice.answers[0].data.size(), sizeof(QVFileAnswer));
    QVFileAnswer answer;
    memcpy(&answer, alice.answers[0].data.data(), sizeof(answer));
    EXPECT_EQ(Slurp(answer.path), body);
    EXPECT_EQ(answer.timerVal, 0u);
    EXPECT_EQ(aliceProc->OnExtRequest(a, QV_FEV_GET, &ask, sizeof(ask), 11, 0), -1);
    EXPECT_EQ(alice.answers.back().error, QV_ERR_REFUSED) << "the object serves already";

    std::ofstream(get.path, std::ios::binary | std::ios::trunc) << body;
    QVFileEvStatus st{};
    memcpy(st.path, get.path, sizeof(st.path));
    memcpy(st.peerPath, get.peerPath, sizeof(st.peerPath));
    st.status = 3;
    st.reqSize = st.curSize = static_cast<uint32_t>(body.size());
    IQVNodeProc* bobProc = bob.Find(b)->proc;
    EXPECT_EQ(bobProc->OnExtRequest(b, QV_FEV_STATUS, &st, sizeof(st) - 4, 0, 0), QV_ERR_SYSTEM);
    EXPECT_EQ(bobProc->OnExtRequest(b, QV_FEV_STATUS, &st, sizeof(st), 0, 0), 0);
    EXPECT_STREQ(bob.table.RecordOf(0, 1)->fields[5].Str(), "3");
    EXPECT_STREQ(bob.table.RecordOf(0, 1)->fields[1].Str(), get.path);
}

} // namespace
