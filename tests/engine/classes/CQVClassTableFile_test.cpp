// Record files of file-mode tables: the checks against the URL cache, the
// serving side's start of a transfer with its refusals, and the pieces of
// a transfer's status and peer path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "CQVCache.h"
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

} // namespace
