// Table replication: the pull choice and its arithmetic, applying received
// data, exhausted peers, retries, the check exchange and several nodes
// converging, late joiners included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVTableWorld.h"

namespace {

// Drives replication from both ends. Most tests use one node: they build messages by hand from a
// counter header and a body, inject them as a peer's, run the dispatch and then look at the
// recorded sends, the peer's state and the entry's counters. In those counters Top is the highest
// number heard of and Done is how far the node has got, and the gap between them is what it pulls.
// The last test connects real nodes and pumps their messages until they agree. A node is opened
// and given its near peers before messages reach it.
std::string Add(uint32_t field, const std::string& v)
{
    return "(ValList){(" + std::to_string(field) + "){" + v + "}}";
}

// RecID 0 starts at the first record and 100 is more than the tests using it store, so equal
// answers from two nodes mean equal texts in these four fields.
const std::string kAll = "(RecID){0}(RecSize){100}(FldIDList){(0){}(1){}(2){}(3){}}";

// Old replies are dropped first, so the last one after the dispatch belongs to this query.
std::string Query(QVTableNode& n, const std::string& text = kAll)
{
    n.replies.clear();
    EXPECT_EQ(n.Request(0, QV_TREQ_QUERY, text), -1);
    n.RunDisp();
    return n.replies.empty() ? "" : n.replies.back().text;
}

// One data item with four texts.
void PutItem(std::vector<uint8_t>& out, uint32_t recId, uint32_t mask,
             const std::vector<std::pair<uint32_t, uint32_t>>& mods,
             const std::vector<std::string>& texts)
{
    // The order is record number, field mask, modification count, a number and mask for each
    // modification, then the texts. The texts have no count of their own, so the caller must match
    // them to the mask: four for 0xFFFFFFFF, one for 0x01, none for 0.
    qvTablePut32(out, recId);
    qvTablePut32(out, mask);
    qvTablePut32(out, static_cast<uint32_t>(mods.size()));
    for (auto& [id, m] : mods) {
        qvTablePut32(out, id);
        qvTablePut32(out, m);
    }
    for (const std::string& t : texts)
        qvTablePutText(out, t);
}

std::vector<QVTableMsg> SentOf(QVTableNode& n, uint32_t method)
{
    std::vector<QVTableMsg> out;
    for (auto& m : n.sent)
        if (m.method == method)
            out.push_back(m);
    return out;
}

// Two empty counters pass as well, so the convergence test also checks the tops themselves.
void ExpectConverged(QVTableNode& n)
{
    const CQVClassTable::Entry* e = n.E();
    EXPECT_EQ(e->recIdDone, e->recIdTop) << n.name;
    EXPECT_EQ(e->mdfIdDone, e->mdfIdTop) << n.name;
}

TEST(TableRepl, PullAimsAtThePeerWithMostAndCountsTheGap)
{
    QVTableWorld world;
    QVTableNode& me = world.Add("me");
    me.Open();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(me.Request(0, QV_TREQ_ADD, Add(0, "x")), 0);
    me.SetNear({"a", "b"});
    me.RunDisp();
    // Drops what the new peers caused to be sent, so that the requests counted below come from the
    // two reports.
    me.sent.clear();
    me.Inject("a", QV_TMSG_REPORT, qvTableHeader(0, 10, 10));
    me.Inject("b", QV_TMSG_REPORT, qvTableHeader(0, 25, 25));
    me.RunDisp();
    auto asks = SentOf(me, QV_TMSG_RECREQUEST);
    ASSERT_EQ(asks.size(), 1u) << "one request at a time";
    EXPECT_EQ(asks[0].to, "b");
    // 28 bytes of header, then the first record wanted and the number of records, four bytes each.
    ASSERT_EQ(asks[0].data.size(), 36u);
    // Records 1 to 5 are here, so the pull starts at 5 + 1 = 6 and asks for 25 - 5 = 20.
    EXPECT_EQ(qvTableGet32(asks[0].data, 28), 6u);
    EXPECT_EQ(qvTableGet32(asks[0].data, 32), 20u);
    // The counter header of what this node sends.
    EXPECT_EQ(qvTableGet32(asks[0].data, 4), 25u);
    EXPECT_EQ(qvTableGet32(asks[0].data, 8), 5u);
    // Further reports do not start a second request while one is out.
    me.Inject("a", QV_TMSG_REPORT, qvTableHeader(0, 30, 30));
    me.RunDisp();
    EXPECT_EQ(SentOf(me, QV_TMSG_RECREQUEST).size(), 1u);
}

TEST(TableRepl, DataAppliesAtMost64ItemsAfterTheHeader)
{
    QVTableWorld world;
    QVTableNode& me = world.Add("me");
    me.Open();
    me.SetNear({"p"});
    std::vector<uint8_t> msg = qvTableHeader(0, 100, 100);
    // The message announces 100 items and carries them, yet 64 are applied; Done stays at 64 while
    // Top is 100, so the rest still counts as a gap.
    qvTablePut32(msg, 100);
    for (uint32_t id = 1; id <= 100; id++)
        PutItem(msg, id, 0xFFFFFFFF, {}, {"r" + std::to_string(id), "", "", ""});
    me.Inject("p", QV_TMSG_RECDATA, msg);
    EXPECT_EQ(me.E()->recIdTop, 100u) << "the header raised the top";
    EXPECT_EQ(me.E()->recCount, 64u);
    EXPECT_EQ(me.E()->recIdDone, 64u);
    EXPECT_STREQ(me.table.RecordOf(0, 64)->fields[0].Str(), "r64");
    EXPECT_EQ(me.table.RecordOf(0, 65), nullptr);
    // Items past the top are ignored; a malformed item ends the message.
    std::vector<uint8_t> bad = qvTableHeader(0, 100, 100);
    qvTablePut32(bad, 3);
    PutItem(bad, 65, 0xFFFFFFFF, {}, {"ok", "", "", ""});
    qvTablePut32(bad, 66); // claims more modifications than the message holds
    qvTablePut32(bad, 0xFFFFFFFF);
    // At eight bytes each, 0x10000000 modifications would need 2 GiB. The item is refused and
    // reading stops, so item 67 is lost although it is well formed.
    qvTablePut32(bad, 0x10000000);
    PutItem(bad, 67, 0xFFFFFFFF, {}, {"lost", "", "", ""});
    me.Inject("p", QV_TMSG_RECDATA, bad);
    // What came before the bad item is kept; the message is not undone as a whole.
    EXPECT_NE(me.table.RecordOf(0, 65), nullptr);
    EXPECT_EQ(me.E()->recCount, 65u);
    me.RunDisp();
    EXPECT_EQ(me.Events(QV_TEV_RECORD).size(), 65u);
}

TEST(TableRepl, DeletedRecordTravelsWithItsTexts)
{
    QVTableWorld world;
    QVTableNode& me = world.Add("me");
    me.Open();
    me.SetNear({"p"});
    std::vector<uint8_t> rec = qvTableHeader(0, 1, 1, 1, 1);
    qvTablePut32(rec, 1);
    // A modification with mask 0 is a deletion. Here it merely comes along with the record and is
    // not applied.
    PutItem(rec, 1, 0xFFFFFFFF, {{1, 0}}, {"gone", "a", "b", "c"});
    me.Inject("p", QV_TMSG_RECDATA, rec);
    const QVTableRecord* r = me.table.RecordOf(0, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->flags & QV_TRECF_DELETED) << "modifications of a missing record wait";
    EXPECT_EQ(me.E()->mdfIdDone, 0u);
    std::vector<uint8_t> mdf = qvTableHeader(0, 1, 1, 1, 1);
    qvTablePut32(mdf, 1);
    // The same deletion as a modification item: the record is known by now, the field mask is 0
    // and no texts follow.
    PutItem(mdf, 1, 0, {{1, 0}}, {});
    me.Inject("p", QV_TMSG_MDFDATA, mdf);
    EXPECT_TRUE(r->flags & QV_TRECF_DELETED);
    EXPECT_STREQ(r->fields[0].Str(), "gone");
    ExpectConverged(me);
    me.RunDisp();
    auto ev = me.Events(QV_TEV_RECORD);
    // The arrival and the deletion both happened before this dispatch, so they merge into one
    // event that shows the final state, Action 0 without values.
    ASSERT_EQ(ev.size(), 1u) << "one event per record between posts";
    EXPECT_EQ(ev[0].text, "(RecID){1}(TopID){1}(NextID){0}(Action){0}(ValSize){0}(ValList){}");
    // A modification item never creates a record of its own.
    std::vector<uint8_t> partial = qvTableHeader(0, 2, 2, 2, 2);
    qvTablePut32(partial, 1);
    PutItem(partial, 2, 0x01, {{2, 0x01}}, {"only field 0"});
    me.Inject("p", QV_TMSG_MDFDATA, partial);
    EXPECT_EQ(me.table.RecordOf(0, 2), nullptr);
}

TEST(TableRepl, AnEmptyAnswerLeavesThePeerAloneUntilItGrows)
{
    QVTableWorld world;
    QVTableNode& me = world.Add("me");
    me.Open();
    me.SetNear({"p"});
    me.Inject("p", QV_TMSG_REPORT, qvTableHeader(0, 5, 5));
    me.RunDisp();
    ASSERT_EQ(SentOf(me, QV_TMSG_RECREQUEST).size(), 1u);
    std::vector<uint8_t> empty = qvTableHeader(0, 5, 5);
    // A count of 0 says that the peer has nothing to give, although its header still claims five
    // records.
    qvTablePut32(empty, 0);
    me.Inject("p", QV_TMSG_RECDATA, empty);
    me.RunDisp();
    EXPECT_TRUE(me.table.PeerOf(0, me.Handle("p"))->state & QV_TPEER_EXHAUSTED);
    // The same top of 5 brings nothing new, so the peer stays exhausted; the top of 6 below makes
    // it worth asking again.
    me.Inject("p", QV_TMSG_REPORT, qvTableHeader(0, 5, 5));
    me.RunDisp();
    EXPECT_EQ(SentOf(me, QV_TMSG_RECREQUEST).size(), 1u);
    me.Inject("p", QV_TMSG_REPORT, qvTableHeader(0, 6, 6));
    me.RunDisp();
    EXPECT_EQ(SentOf(me, QV_TMSG_RECREQUEST).size(), 2u);
}

TEST(TableRepl, FailedSendsAndUnansweredPullsAreRetried)
{
    QVTableWorld world;
    QVTableNode& me = world.Add("me");
    me.Open();
    me.SetNear({"p"});
    me.RunDisp();
    // While this result is set, sends fail, and the report that could not go out is kept as a bit
    // in the peer's retry mask, one bit for each message method.
    me.sendResult = 15;
    ASSERT_EQ(me.Request(0, QV_TREQ_ADD, Add(0, "x")), 0);
    me.RunDisp();
    EXPECT_TRUE(me.table.PeerOf(0, me.Handle("p"))->retry & (1u << QV_TMSG_REPORT));
    me.sendResult = 0;
    me.sent.clear();
    world.Second();
    EXPECT_EQ(SentOf(me, QV_TMSG_REPORT).size(), 1u);
    EXPECT_EQ(me.table.PeerOf(0, me.Handle("p"))->retry, 0u);

    // A pull that nobody answers is given up after 30 seconds and asked again.
    me.Inject("p", QV_TMSG_REPORT, qvTableHeader(0, 9, 9));
    me.RunDisp();
    ASSERT_EQ(SentOf(me, QV_TMSG_RECREQUEST).size(), 1u);
    for (int i = 0; i < 30; i++)
        world.Second();
    EXPECT_EQ(SentOf(me, QV_TMSG_RECREQUEST).size(), 1u);
    // The pull is still waiting after 30 seconds and is repeated on the 31st.
    world.Second();
    EXPECT_EQ(SentOf(me, QV_TMSG_RECREQUEST).size(), 2u);
}

TEST(TableRepl, CheckRequestsOnlyFromTheWriter)
{
    QVTableWorld world;
    QVTableNode& me = world.Add("me");
    me.Open();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(me.Request(0, QV_TREQ_ADD, Add(0, "r" + std::to_string(i))), 0);
    me.SetNear({"p"});
    me.RunDisp();
    std::vector<uint8_t> ask = qvTableHeader(0, 3, 3);
    qvTablePut32(ask, 0);
    // Asks for far more records than the three stored, to show that the count is cut.
    qvTablePut32(ask, 1000);
    me.Inject("p", QV_TMSG_CHKREQUEST, ask);
    me.RunDisp();
    EXPECT_TRUE(SentOf(me, QV_TMSG_CHKREPLY).empty());
    me.SetWriter("p");
    me.Inject("p", QV_TMSG_CHKREQUEST, ask);
    me.RunDisp();
    auto replies = SentOf(me, QV_TMSG_CHKREPLY);
    ASSERT_EQ(replies.size(), 1u);
    // Start 0 counts as 1; the count stops at the last record.
    ASSERT_EQ(replies[0].data.size(), 32u + 3 * 36u);
    EXPECT_EQ(qvTableGet32(replies[0].data, 28), 3u);
    EXPECT_EQ(qvTableGet32(replies[0].data, 32), 1u);
    auto dbg = me.Events(QV_EVENT_DEBUG);
    ASSERT_FALSE(dbg.empty());
    EXPECT_EQ(dbg[0].text,
              "CQVClassTable::RecvChkRequest uPrivID=0, uPeer=" + std::to_string(me.Handle("p")));
}

// Three nodes with alice as writer; a fourth joins late.
TEST(TableRepl, NodesConvergeUnderTheWriter)
{
    QVTableWorld world;
    std::vector<std::string> names = {"alice", "bob", "carol"};
    for (const std::string& n : names)
        world.Add(n).Open();
    for (const std::string& n : names) {
        std::vector<std::string> others;
        for (const std::string& o : names)
            if (o != n)
                others.push_back(o);
        world.Node(n)->SetNear(others);
        world.Node(n)->SetWriter("alice");
    }
    world.Pump();
    QVTableNode& alice = *world.Node("alice");
    QVTableNode& bob = *world.Node("bob");
    QVTableNode& carol = *world.Node("carol");
    ASSERT_EQ(alice.Request(0, QV_TREQ_ADD, Add(0, "one")), 0);
    ASSERT_EQ(alice.Request(0, QV_TREQ_ADD, "(ValList){(0){two}(3){2nd}}"), 0);
    ASSERT_EQ(alice.Request(0, QV_TREQ_ADD, Add(0, "three")), 0);
    // The records must arrive before the changes are made, so that these travel as modifications
    // to nodes that already hold the records.
    world.Pump();
    ASSERT_EQ(alice.Request(0, QV_TREQ_MODIFY, "(RecID){2}" + Add(1, "changed")), 0);
    ASSERT_EQ(alice.Request(0, QV_TREQ_DELETE, "(RecID){3}(RecSize){1}"), 0);
    world.Pump();
    EXPECT_EQ(bob.Request(0, QV_TREQ_ADD, Add(0, "mine")), QV_ERR_BUSY);
    const std::string want = Query(alice);
    EXPECT_NE(want.find("(1){changed}"), std::string::npos) << want;
    for (QVTableNode* n : {&bob, &carol}) {
        ExpectConverged(*n);
        EXPECT_EQ(n->E()->recIdTop, 3u);
        EXPECT_EQ(n->E()->mdfIdTop, 2u);
        EXPECT_EQ(Query(*n), want) << n->name;
        // A deleted record stays stored with its flag; that the number is used and gone must be
        // known on each node.
        EXPECT_TRUE(n->table.RecordOf(0, 3)->flags & QV_TRECF_DELETED);
        // Events pile up over both pumps, so it is enough that one of them shows the change to
        // record 2.
        bool sawChange = false;
        for (auto& ev : n->Events(QV_TEV_RECORD))
            sawChange = sawChange ||
                (ev.text.find("(RecID){2}") == 0 &&
                 ev.text.find("(1){changed}") != std::string::npos);
        EXPECT_TRUE(sawChange) << n->name;
    }

    // dave joins late.
    QVTableNode& dave = world.Add("dave");
    dave.Open();
    dave.SetWriter("alice");
    dave.SetNear(names);
    // Near peers are set on both sides, so the three older nodes get new lists that include dave.
    for (const std::string& n : names) {
        std::vector<std::string> others = {"dave"};
        for (const std::string& o : names)
            if (o != n)
                others.push_back(o);
        world.Node(n)->SetNear(others);
    }
    world.Pump();
    ExpectConverged(dave);
    EXPECT_EQ(dave.E()->recIdTop, 3u);
    EXPECT_EQ(dave.E()->mdfIdTop, 2u);
    EXPECT_EQ(Query(dave), want);
    EXPECT_TRUE(dave.table.RecordOf(0, 3)->flags & QV_TRECF_DELETED);
}

} // namespace
