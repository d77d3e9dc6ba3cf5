// The Table class as the class factory makes it, on a node: requests and
// replies through the node to the host; and file-mode tables over a real
// URL cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "CQVCache.h"
#include "QVPeerFixture.h"
#include "QVTableWorld.h"
#include "QVTestFiles.h"
#include "qvClassNew.h"
#include "qvDebug.h"
#include "qvUtil.h"

namespace {

// Checks a table in two settings. The first test attaches a factory-made table to a node built
// from fake parts and sees it only through the host's recorded replies and events. The second
// works in a test world whose fixture fills a cache in a temporary folder and opens a file-mode
// table on it. In both, a request returns its code at once, while replies and events wait for a
// dispatch, so the tests dispatch before they read them.
TEST(TableNode, FactoryTableAnswersThroughTheNode)
{
    QVCallLog calls;
    QVFakeSocketLayer socket{&calls};
    QVFakePeerClass peer{&calls};
    QVFakeGroupClass group{&calls};
    QVFakeCollect collect;
    QVPeerHost host;
    IQVClass* table = qvClassNew(QV_CLASS_Table);
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->GetName(), "QV_CLASS_Table");
    QVNodeParts parts;
    parts.socket = &socket;
    parts.peer = &peer;
    parts.group = &group;
    parts.collect = &collect;
    parts.manualDispatch = true;
    CQVNode* node = qvNodeCreateWith(parts);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->ClassAttach(table, QV_CLASS_Table, 4), 1);
    QVNodeOption option;
    snprintf(option.selfName, sizeof(option.selfName), "%s", "me");
    ASSERT_EQ(node->Initialize(nullptr, &host, &option), 1);
    const uint32_t g = node->ObjectAdd("G", QV_CLASS_Group, 0, 0);
    const uint32_t t = node->ObjectAdd("T", QV_CLASS_Table, g, 0);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(node->ObjectRequest(t, QV_TREQ_OPEN, "(MaxRec){10}(FldSize){2}", 0, 1), 0);
    EXPECT_EQ(node->ObjectRequest(t, QV_TREQ_ADD, "(ValList){(0){hello}}", 0, 2), 0);
    // A return of -1 means that the answer comes later as a reply under handle 3, whereas the open
    // and the add finish at once with 0.
    EXPECT_EQ(
        node->ObjectRequest(t, QV_TREQ_QUERY, "(RecID){0}(RecSize){1}(FldIDList){(0){}}", 0, 3),
        -1);
    // Several rounds give the reply and the event time to reach the host, and the counts of one
    // below show that further rounds repeat neither.
    for (int i = 0; i < 5; i++)
        node->DispatchPending();
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(host.replies[0].object, t);
    EXPECT_EQ(host.replies[0].handle, 3u);
    EXPECT_EQ(host.replies[0].text,
              "(TopID){1}(RecSize){1}(RecList){(RecID){1}(ValSize){1}(ValList){(0){hello}}}");
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].code, QV_TEV_RECORD);
    EXPECT_EQ(host.events[0].text,
              "(RecID){1}(TopID){1}(NextID){0}(Action){1}(ValSize){1}(ValList){(0){hello}}");
    // The table is still attached to the node, so the node goes first.
    node->Release();
    table->Release();
}

class TableFileTest : public ::testing::Test {
protected:
    // Must stand before me, because members are initialised in declaration order and me is bound
    // to a node that world.Add returns.
    QVTableWorld world;
    QVTableNode& me = world.Add("me");
    uint32_t priv = 0;
    std::string root, source;

    void SetUp() override
    {
        qvDebugSet(0);
        root = qvTestTempDir("qvtable");
        ASSERT_FALSE(root.empty());
        const std::string dir = root + "/cache";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(qvCacheInit(), 1);
        ASSERT_EQ(qvCacheSetDir("pics", dir.c_str(), 1), 1);
        source = root + "/a.txt";
        std::ofstream(source) << "file body";
        char local[256] = "";
        int exists = 0;
        // The file must be in the cache before a record can name its URL; an add for an uncached
        // URL ends in QV_ERR_NOFILE.
        ASSERT_EQ(qvCacheAdd("pics", "http://h/a.txt", source.c_str(), nullptr, local, &exists), 1);
        priv = me.AddTable(QV_TABLEO_FILE);
        // Eight fields leave two, 6 and 7, for the script, after the six that describe the file.
        ASSERT_EQ(me.Request(priv, QV_TREQ_OPEN, "(MaxRec){0}(FldSize){8}(Param){(Cache){pics}}"),
                  0);
    }
    void TearDown() override
    {
        qvCacheClean();
        qvDebugSet(1);
        EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
};

TEST_F(TableFileTest, RecordsDescribeCachedFiles)
{
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, "(ValList){(6){no url}}"), QV_ERR_PARAM);
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, "(ValList){(0){http://h/none.txt}}"), QV_ERR_NOFILE);
    // Field 1 is given on purpose: the stored record must hold the cache's path instead of "mine".
    ASSERT_EQ(me.Request(priv, QV_TREQ_ADD, "(ValList){(0){http://h/a.txt}(6){note}(1){mine}}"), 0);
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, "(ValList){(0){http://h/a.txt}}"), QV_ERR_EXISTS);
    // This pointer is read again after the modification, so the test relies on the record staying
    // in place.
    const QVTableRecord* r = me.table.RecordOf(priv, 1);
    ASSERT_NE(r, nullptr);
    uint8_t sha[32];
    ASSERT_EQ(qvSHA256("file body", 9, sha, sizeof(sha)), 1);
    char digest[64];
    ASSERT_EQ(qvBase64Encode32(sha, digest, sizeof(digest)), 1);
    EXPECT_STREQ(r->fields[0].Str(), "http://h/a.txt");
    EXPECT_NE(std::string(r->fields[1].Str()).find(root + "/cache/"), std::string::npos)
        << "the cache's path, not the script's";
    EXPECT_STREQ(r->fields[2].Str(), "9");
    EXPECT_EQ(r->fields[3].Length(), 19u);
    EXPECT_STREQ(r->fields[4].Str(), digest);
    EXPECT_STREQ(r->fields[5].Str(), "3");
    EXPECT_STREQ(r->fields[6].Str(), "note");
    EXPECT_EQ(me.E(priv)->fileRecDone, 1u);
    me.RunDisp();
    auto ev = me.Events(QV_TEV_RECORD);
    ASSERT_EQ(ev.size(), 1u);
    // Seven values are fields 0 to 6; field 7 is still empty and is left out.
    EXPECT_NE(ev[0].text.find("(ValSize){7}"), std::string::npos) << ev[0].text;

    // Modify: the URL must stay; the script's fields change; the local
    // path and status never travel in a modification.
    EXPECT_EQ(me.Request(priv, QV_TREQ_MODIFY, "(RecID){1}(ValList){(0){http://h/b.txt}}"),
              QV_ERR_BUSY);
    // The new body is nine bytes long like the old one, so the size stays 9 and it is the digest
    // that shows the change. The temporary stream closes at the end of the statement, before the
    // cache reads the file.
    std::ofstream(source) << "new body!";
    char local[256] = "";
    ASSERT_EQ(qvCacheAdd("pics", "http://h/a.txt", source.c_str(), nullptr, local, nullptr), 1);
    ASSERT_EQ(
        me.Request(priv, QV_TREQ_MODIFY, "(RecID){1}(ValList){(0){http://h/a.txt}(7){more}(5){0}}"),
        0);
    ASSERT_EQ(r->mdfCount, 1u);
    // 0x22 is bits 1 and 5, the local path and the status.
    EXPECT_EQ(r->mdfs[0].mask & 0x22u, 0u);
    EXPECT_TRUE(r->mdfs[0].mask & (1u << 7));
    EXPECT_TRUE(r->mdfs[0].mask & (1u << 4)) << "the new digest";
    EXPECT_STREQ(r->fields[5].Str(), "3") << "status is not the script's";
    EXPECT_EQ(me.E(priv)->fileMdfDone, 1u);
}

} // namespace
