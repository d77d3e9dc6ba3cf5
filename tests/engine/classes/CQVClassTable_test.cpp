// The Table class on one node: opening, the record requests in text and
// structure forms, conditions, the writer rule, events 39 and query
// answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QVTableWorld.h"

namespace {

// Sends requests to one table and checks the return code, the stored records and what reaches the
// script. The fixture opens a table in a small world, and its helpers build requests, add numbered
// records and run queries; the last group does the same with byte structures of fixed layout.
// Changes take effect within the request, while events and query answers wait for RunDisp, so
// changes made before it can share an event. Records and modifications are numbered by separate
// counters, which the tests read to see whether a refused request left a trace.
std::string Add(const std::vector<std::pair<uint32_t, std::string>>& values)
{
    std::string text = "(ValList){";
    for (auto& [id, v] : values)
        text += "(" + std::to_string(id) + "){" + v + "}";
    return text + "}";
}

// Appends the four bytes in the machine's own order; the answers are read back the same way with
// memcpy.
void PutTableU32(std::vector<uint8_t>& out, uint32_t v)
{
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
}

// A value takes a fixed 512 bytes, filled up with zeros. Callers must keep v shorter than that, so
// that at least one zero is left to end it.
void PutValue(std::vector<uint8_t>& out, const std::string& v)
{
    std::vector<uint8_t> field(512, 0);
    memcpy(field.data(), v.data(), v.size());
    out.insert(out.end(), field.begin(), field.end());
}

class TableTest : public ::testing::Test {
protected:
    // Must be declared before me, which refers to a node that this world creates while the members
    // are initialised.
    QVTableWorld world;
    QVTableNode& me = world.Add("me");
    uint32_t priv = 0;

    void Open(const std::string& text = "(MaxRec){1000}(FldSize){4}") { priv = me.Open(text); }
    // On a fresh table record i gets the text "r" plus i in field 0, which later tests use to find
    // it. A failed assertion here leaves this helper, not the test that called it.
    void AddRecords(uint32_t n)
    {
        for (uint32_t i = 1; i <= n; i++)
            ASSERT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, "r" + std::to_string(i)}})), 0);
    }
    // Clearing the replies first makes the count of one below belong to this query. The -1 says
    // that the answer is delivered by the dispatch, not by the request.
    std::string Query(const std::string& text)
    {
        me.replies.clear();
        EXPECT_EQ(me.Request(priv, QV_TREQ_QUERY, text), -1);
        me.RunDisp();
        EXPECT_EQ(me.replies.size(), 1u);
        return me.replies.empty() ? "" : me.replies.back().text;
    }
};

TEST(TableCond, OperatorTable)
{
    // The record's text is the left side: 1 holds when it sorts after the value, 2 when before,
    // and 4 and 5 accept equal texts too. 6, 7 and 8 look for the value at the start, at the end
    // and anywhere in the text. An unknown operator such as 9 matches nothing, even with equal
    // texts.
    struct Case {
        uint32_t op;
        const char* text;
        const char* value;
        bool match;
    } cases[] = {
        {0, "abc", "abc", true},
        {0, "abc", "ab", false},
        {1, "ab", "a", true},
        {1, "a", "a", false},
        {1, "b", "ab", true},
        {2, "a", "ab", true},
        {2, "ab", "ab", false},
        {3, "x", "x", false},
        {3, "", "", false},
        {4, "a", "a", true},
        {4, "a", "b", false},
        {5, "a", "a", true},
        {5, "b", "a", false},
        {6, "hello", "he", true},
        {6, "he", "hello", false},
        {7, "hello", "llo", true},
        {7, "lo", "llo", false},
        {7, "hello", "hel", false},
        {8, "hello", "ell", true},
        {8, "hello", "", true},
        {8, "he", "hel", false},
        // Bytes compare as unsigned characters.
        {1, "\xC3\xA9", "z", true},
        {9, "a", "a", false},
    };
    // Lengths are passed beside the pointers. In the row with \xC3 the first byte is 195 and sorts
    // after 'z', 122; as a signed char it would be -61 and sort before it.
    for (const Case& c : cases)
        EXPECT_EQ(CQVClassTable::CondMatch(c.op, c.text, strlen(c.text), c.value, strlen(c.value)),
                  c.match)
            << c.op << " '" << c.text << "' '" << c.value << "'";
}

TEST_F(TableTest, OpenRules)
{
    uint32_t t = me.AddTable();
    EXPECT_EQ(me.Request(t, QV_TREQ_ADD, Add({{0, "x"}})), QV_ERR_STATE) << "not open yet";
    // Fields are bits of a 32-bit mask, so 33 fields are too many.
    EXPECT_EQ(me.Request(t, QV_TREQ_OPEN, "(MaxRec){10}(FldSize){33}"), QV_ERR_PARAM);
    EXPECT_EQ(me.Request(t, QV_TREQ_OPEN, "(MaxRec){65535}(FldSize){3}"), QV_ERR_PARAM);
    EXPECT_EQ(me.Request(t, QV_TREQ_OPEN, "(MaxRec){0}(FldSize){3}"), QV_ERR_PARAM);
    EXPECT_EQ(me.Request(t, QV_TREQ_OPEN, "(FldSize){3}"), QV_ERR_PARAM);
    // One byte less than the 264 of the open structure.
    EXPECT_EQ(me.RequestBin(t, QV_TREQ_OPEN, std::vector<uint8_t>(263, 0)), QV_ERR_PARAM);
    EXPECT_EQ(me.table.OnRequest(t, QV_TREQ_OPEN, nullptr, 0, 0), QV_ERR_PARAM);
    EXPECT_EQ(me.Request(t, 40, "x"), QV_ERR_METHOD);
    // The refused opens above left the table unopened, so this one still succeeds, and after it a
    // second open is a state error.
    EXPECT_EQ(me.Request(t, QV_TREQ_OPEN, "(MaxRec){10}(FldSize){3}"), 0);
    EXPECT_EQ(me.Request(t, QV_TREQ_OPEN, "(MaxRec){10}(FldSize){3}"), QV_ERR_STATE);
    EXPECT_EQ(me.table.OnRequest(5, QV_TREQ_OPEN, "x", 0, 0), QV_ERR_OBJECT) << "free entry";
    // Entry 5 is within the range but unused and gives an object error; 99 is refused as a
    // parameter.
    EXPECT_EQ(me.table.OnRequest(99, QV_TREQ_OPEN, "x", 0, 0), QV_ERR_PARAM);

    // File mode: a cache name is needed, and FldSize grows to 6.
    uint32_t f = me.AddTable(QV_TABLEO_FILE, "F");
    EXPECT_EQ(me.Request(f, QV_TREQ_OPEN, "(MaxRec){10}(FldSize){3}"), QV_ERR_PARAM);
    EXPECT_EQ(me.Request(f, QV_TREQ_OPEN, "(MaxRec){10}(FldSize){3}(Param){(Cache){pics}}"), 0);
    EXPECT_EQ(me.E(f)->fldSize, 6u);
    EXPECT_EQ(me.E(f)->keyField, 0u);
    // The mask has each bit set except 1 and 5 (0xFF - 0x22 = 0xDD), so those two fields of a file
    // record are not replicated.
    EXPECT_EQ(me.E(f)->replMask, 0xFFFFFFDDu);
    EXPECT_STREQ(me.E(f)->cache.Str(), "pics");
}

TEST_F(TableTest, AddEventsAndQueryAnswers)
{
    Open();
    ASSERT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, "a&Ab&B"}, {2, "z"}})), 0);
    ASSERT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{1, "second"}})), 0);
    // Both records are stored before the dispatch, so the event for record 1 already names 2 as
    // the top and as the next record. Record 2 has no successor, hence its NextID of 0.
    me.RunDisp();
    auto ev = me.Events(QV_TEV_RECORD);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].text,
              "(RecID){1}(TopID){2}(NextID){2}(Action){1}(ValSize){2}(ValList){"
              "(0){a&Ab&B}(2){z}}");
    EXPECT_EQ(ev[1].text,
              "(RecID){2}(TopID){2}(NextID){0}(Action){1}(ValSize){1}(ValList){(1){second}}");
    EXPECT_EQ(me.E()->recIdTop, 2u);
    EXPECT_EQ(me.E()->recIdDone, 2u);

    // RecID 0, RecSize 2, no condition, empty field list: two records, no fields.
    EXPECT_EQ(Query("(RecID){0}(RecSize){2}(FldIDList){}"),
              "(TopID){2}(RecSize){2}(RecList){(RecID){1}(ValSize){0}(ValList){}"
              "(RecID){2}(ValSize){0}(ValList){}}");
    EXPECT_EQ(me.replies.back().handle, 7u);
    // RecSize in the request is a limit and in the answer the number found, here 1 of 5. Field 3
    // was asked for, so it is listed and counted although it is empty.
    EXPECT_EQ(Query("(RecID){2}(RecSize){5}(FldIDList){(1){}(3){}}"),
              "(TopID){2}(RecSize){1}(RecList){(RecID){2}(ValSize){2}(ValList){(1){second}(3){}}}");
    // A start past the last record is no error; the answer is just empty.
    EXPECT_EQ(Query("(RecID){9}(RecSize){1}"), "(TopID){2}(RecSize){0}(RecList){}");
    EXPECT_EQ(Query("(RecID){0}(RecSize){9}(Cond){(FieldID){0}(Operator){6}(Value){a}}"
                    "(FldIDList){(0){}}"),
              "(TopID){2}(RecSize){1}(RecList){(RecID){1}(ValSize){1}(ValList){(0){a&Ab&B}}}");
    // A query for no records is refused, unlike a delete with RecSize 0, which succeeds and does
    // nothing.
    EXPECT_EQ(me.Request(priv, QV_TREQ_QUERY, "(RecID){0}(RecSize){0}"), QV_ERR_PARAM);
    // A condition on a field the table does not have is refused.
    EXPECT_EQ(me.Request(priv, QV_TREQ_QUERY,
                         "(RecID){0}(RecSize){1}(Cond){(FieldID){4}(Operator){0}(Value){a}}"),
              QV_ERR_PARAM);
}

TEST_F(TableTest, DeleteRunsFromTheStartRecord)
{
    Open();
    AddRecords(10);
    me.RunDisp();
    me.events.clear();
    ASSERT_EQ(me.Request(priv, QV_TREQ_DELETE, "(RecID){7}(RecSize){3}"), 0);
    me.RunDisp();
    auto ev = me.Events(QV_TEV_RECORD);
    ASSERT_EQ(ev.size(), 3u);
    // Deleted records can still be looked up: they keep their place and carry a flag and one
    // modification each.
    for (uint32_t i = 0; i < 3; i++) {
        const QVTableRecord* r = me.table.RecordOf(priv, 7 + i);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->flags & QV_TRECF_DELETED);
        ASSERT_EQ(r->mdfCount, 1u);
        // Mask 0 marks a deletion, and the three deletions take modification numbers 1 to 3 in
        // record order.
        EXPECT_EQ(r->mdfs[0].mask, 0u);
        EXPECT_EQ(r->mdfs[0].id, i + 1);
        // The next record not deleted is 10 for each of them.
        EXPECT_EQ(ev[i].text,
                  "(RecID){" + std::to_string(7 + i) +
                      "}(TopID){10}(NextID){10}(Action){0}(ValSize){0}(ValList){}");
    }
    EXPECT_FALSE(me.table.RecordOf(priv, 6)->flags & QV_TRECF_DELETED);
    EXPECT_FALSE(me.table.RecordOf(priv, 10)->flags & QV_TRECF_DELETED);
    EXPECT_EQ(me.E()->mdfIdTop, 3u);
    EXPECT_EQ(me.E()->mdfIdDone, 3u);
    // The ten records less the three deleted.
    EXPECT_EQ(me.E()->live, 7u);
    // Unknown record, and RecSize 0: nothing happens.
    EXPECT_EQ(me.Request(priv, QV_TREQ_DELETE, "(RecID){42}(RecSize){3}"), 0);
    EXPECT_EQ(me.Request(priv, QV_TREQ_DELETE, "(RecID){1}(RecSize){0}"), 0);
    EXPECT_EQ(me.E()->mdfIdTop, 3u);
    // With a condition: each next match from the start.
    ASSERT_EQ(me.Request(priv, QV_TREQ_DELETE,
                         "(RecID){0}(RecSize){5}(Cond){(FieldID){0}(Operator){8}(Value){1}}"),
              0);
    // Operator 8 looks for "1" anywhere in field 0, which fits r1 and r10. Fewer matches than the
    // RecSize of 5 is no error.
    EXPECT_TRUE(me.table.RecordOf(priv, 1)->flags & QV_TRECF_DELETED);
    EXPECT_TRUE(me.table.RecordOf(priv, 10)->flags & QV_TRECF_DELETED);
    EXPECT_FALSE(me.table.RecordOf(priv, 2)->flags & QV_TRECF_DELETED);
}

TEST_F(TableTest, ModifyCases)
{
    Open();
    AddRecords(3);
    // The table has three records, so number 5 is missing; a condition that fits nothing gives the
    // same error.
    EXPECT_EQ(me.Request(priv, QV_TREQ_MODIFY, "(RecID){5}" + Add({{1, "x"}})), QV_ERR_NORECORD);
    EXPECT_EQ(
        me.Request(priv, QV_TREQ_MODIFY,
                   "(RecID){0}(Cond){(FieldID){0}(Operator){0}(Value){nope}}" + Add({{1, "x"}})),
        QV_ERR_NORECORD);
    EXPECT_EQ(me.Request(priv, QV_TREQ_MODIFY, "(RecID){0}" + Add({{7, "x"}})), QV_ERR_PARAM)
        << "field 7 of a 4-field table";
    me.RunDisp();
    me.events.clear();
    // RecID 0 without a condition picks the first record. Its field 0 already holds "r1", so just
    // field 1 counts as changed and the mask is 1 << 1 = 0x02.
    ASSERT_EQ(me.Request(priv, QV_TREQ_MODIFY, "(RecID){0}" + Add({{1, "x"}, {0, "r1"}})), 0);
    EXPECT_STREQ(me.table.RecordOf(priv, 1)->fields[1].Str(), "x");
    EXPECT_EQ(me.E()->mdfIdTop, 1u);
    EXPECT_EQ(me.table.RecordOf(priv, 1)->mdfs[0].mask, 0x02u) << "only the changed field";
    me.RunDisp();
    auto ev = me.Events(QV_TEV_RECORD);
    ASSERT_EQ(ev.size(), 1u);
    // The event carries the changed field, not the whole record.
    EXPECT_EQ(ev[0].text,
              "(RecID){1}(TopID){3}(NextID){2}(Action){1}(ValSize){1}(ValList){(1){x}}");
    // Nothing changed: no modification (a mask of 0 would mean a deletion).
    ASSERT_EQ(me.Request(priv, QV_TREQ_MODIFY, "(RecID){1}" + Add({{1, "x"}})), 0);
    EXPECT_EQ(me.E()->mdfIdTop, 1u);
    // A deleted record is not modified.
    ASSERT_EQ(me.Request(priv, QV_TREQ_DELETE, "(RecID){2}(RecSize){1}"), 0);
    EXPECT_EQ(me.Request(priv, QV_TREQ_MODIFY, "(RecID){2}" + Add({{1, "y"}})), QV_ERR_NORECORD);
}

TEST_F(TableTest, KeyFieldFollowsChanges)
{
    Open();
    AddRecords(3);
    // Makes field 0 the key. Field 4 is refused because four fields are numbered 0 to 3, and a
    // request without SortMode is refused too.
    ASSERT_EQ(me.Request(priv, QV_TREQ_SORT, "(SortMode){0}(FieldID){0}"), 0);
    EXPECT_EQ(me.Request(priv, QV_TREQ_SORT, "(SortMode){0}(FieldID){4}"), QV_ERR_PARAM);
    EXPECT_EQ(me.Request(priv, QV_TREQ_SORT, "(FieldID){1}"), QV_ERR_PARAM);
    // Changes the key text of a stored record. The lookup by key must follow: the queries below
    // find it under "moved" and no longer under "r2".
    ASSERT_EQ(me.Request(priv, QV_TREQ_MODIFY, "(RecID){2}" + Add({{0, "moved"}})), 0);
    const std::string cond = "(Cond){(FieldID){0}(Operator){0}(Value){";
    EXPECT_EQ(Query("(RecID){0}(RecSize){5}" + cond + "moved}}(FldIDList){(0){}}"),
              "(TopID){3}(RecSize){1}(RecList){(RecID){2}(ValSize){1}(ValList){(0){moved}}}");
    EXPECT_EQ(Query("(RecID){0}(RecSize){5}" + cond + "r2}}"), "(TopID){3}(RecSize){0}(RecList){}");
    // A modify found by the key takes the first match.
    ASSERT_EQ(me.Request(priv, QV_TREQ_MODIFY, "(RecID){0}" + cond + "r3}}" + Add({{1, "k"}})), 0);
    EXPECT_STREQ(me.table.RecordOf(priv, 3)->fields[1].Str(), "k");
}

TEST_F(TableTest, WriterRule)
{
    Open();
    AddRecords(2);
    me.SetWriter("alice");
    // While another member is the writer, changes made here are refused before a number is used
    // up, as the two counters below show.
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, "x"}})), QV_ERR_BUSY);
    EXPECT_EQ(me.Request(priv, QV_TREQ_DELETE, "(RecID){1}(RecSize){1}"), QV_ERR_BUSY);
    EXPECT_EQ(me.Request(priv, QV_TREQ_MODIFY, "(RecID){1}" + Add({{1, "x"}})), QV_ERR_BUSY);
    EXPECT_EQ(me.E()->recIdTop, 2u);
    EXPECT_EQ(me.E()->mdfIdTop, 0u);
    EXPECT_EQ(Query("(RecID){0}(RecSize){1}"),
              "(TopID){2}(RecSize){1}(RecList){(RecID){1}(ValSize){0}(ValList){}}")
        << "queries stay open";
    me.SetWriter("me");
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, "x"}})), 0);
    me.SetWriter("");
    EXPECT_EQ(me.Request(priv, QV_TREQ_DELETE, "(RecID){1}(RecSize){1}"), 0);
}

TEST_F(TableTest, ValueListsAreCheckedBeforeAnythingIsStored)
{
    Open("(MaxRec){2}(FldSize){2}");
    // Field 0 comes twice, which is refused rather than letting the later value win.
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, "a"}, {1, "b"}, {0, "c"}})), QV_ERR_PARAM);
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{2, "a"}})), QV_ERR_PARAM);
    // 40 lies beyond the 32 bits of a field mask, not just beyond this table's two fields.
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{40, "a"}})), QV_ERR_PARAM);
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, "(ValList){}"), QV_ERR_PARAM);
    // None of the refused adds took a record number.
    EXPECT_EQ(me.E()->recIdTop, 0u);
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, std::string(20000, 'x')}})), QV_ERR_PARAM)
        << "a record must fit one message";
    // MaxRec bounds the records a table holds.
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, "a"}})), 0);
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, "b"}})), 0);
    // The limit counts records that are not deleted: the third add fails at two, and after the
    // delete brings the count to one it fits.
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, "c"}})), QV_ERR_SYSTEM);
    EXPECT_EQ(me.Request(priv, QV_TREQ_DELETE, "(RecID){1}(RecSize){1}"), 0);
    EXPECT_EQ(me.Request(priv, QV_TREQ_ADD, Add({{0, "c"}})), 0) << "a deleted record makes room";
}

TEST_F(TableTest, ControlRequest)
{
    Open();
    EXPECT_EQ(me.Request(priv, QV_TREQ_CONTROL, "(Action){2}"), QV_ERR_PARAM);
    me.disp.clear();
    EXPECT_EQ(me.Request(priv, QV_TREQ_CONTROL, "(Action){0}"), 0);
    // Action 0 stores nothing; it leaves a pull waiting for the dispatch.
    EXPECT_EQ(me.disp[me.E()->object], QV_TDISP_PULL);
    // Records 1 to 5 exist somewhere; this node gives up on them.
    me.SetNear({"p"});
    // The peer's header names 5 as the highest record, which raises the top here although no
    // record has arrived.
    me.Inject("p", QV_TMSG_REPORT, qvTableHeader(0, 5, 0));
    EXPECT_EQ(me.E()->recIdTop, 5u);
    // Action 1 counts the records up to Param as done without having them. 100 is cut to the top,
    // so Done ends at 5 and does not pass it.
    EXPECT_EQ(me.Request(priv, QV_TREQ_CONTROL, "(Action){1}(Param){2}"), 0);
    EXPECT_EQ(me.E()->recIdDone, 2u);
    EXPECT_EQ(me.Request(priv, QV_TREQ_CONTROL, "(Action){1}(Param){100}"), 0);
    EXPECT_EQ(me.E()->recIdDone, 5u);
}

// Structure forms are taken only at their exact sizes.
TEST(TableBinary, SizesAndForms)
{
    QVTableWorld world(0);
    QVTableNode& me = world.Add("me");
    uint32_t priv = me.AddTable();
    std::vector<uint8_t> open;
    // MaxRec and FldSize come first; the zeros that fill the structure up to 264 bytes leave its
    // last 256 bytes empty.
    PutTableU32(open, 100);
    PutTableU32(open, 3);
    open.resize(264, 0);
    ASSERT_EQ(me.RequestBin(priv, QV_TREQ_OPEN, open), 0);

    // Builds a count followed by n values of 516 bytes, a field number and 512 bytes of text. The
    // extra bytes at the end spoil the exact size: two values are 4 + 2 * 516 = 1036 bytes, and
    // 1037 is refused.
    auto add = [](uint32_t n, int extra) {
        std::vector<uint8_t> out;
        PutTableU32(out, n);
        for (uint32_t i = 0; i < n; i++) {
            PutTableU32(out, i);
            PutValue(out, "v" + std::to_string(i));
        }
        out.resize(out.size() + extra, 0);
        return out;
    };
    EXPECT_EQ(me.RequestBin(priv, QV_TREQ_ADD, add(2, 1)), QV_ERR_PARAM);
    EXPECT_EQ(me.RequestBin(priv, QV_TREQ_ADD, add(4, 0)), QV_ERR_PARAM) << "more than FldSize";
    EXPECT_EQ(me.RequestBin(priv, QV_TREQ_ADD, add(0, 0)), QV_ERR_PARAM);
    std::vector<uint8_t> noNul = add(1, 0);
    // Offset 8 skips the count and the field number. The whole text is filled, so no zero ends it
    // and the add is refused.
    memset(noNul.data() + 8, 'x', 512);
    EXPECT_EQ(me.RequestBin(priv, QV_TREQ_ADD, noNul), QV_ERR_PARAM);
    ASSERT_EQ(me.RequestBin(priv, QV_TREQ_ADD, add(2, 0)), 0);
    ASSERT_EQ(me.RequestBin(priv, QV_TREQ_ADD, add(3, 0)), 0);

    // A condition takes 520 bytes: operator, field, then the text.
    auto cond = [](std::vector<uint8_t>& out, uint32_t op, uint32_t field, const std::string& v) {
        PutTableU32(out, op);
        PutTableU32(out, field);
        PutValue(out, v);
    };
    std::vector<uint8_t> del;
    PutTableU32(del, 1);
    PutTableU32(del, 0);
    // 0xFFFFFFFF for operator and field stands for no condition; the query below uses it the same
    // way and gets both records. With RecID and RecSize the size is 8 + 520 = 528.
    cond(del, 0xFFFFFFFF, 0xFFFFFFFF, "");
    EXPECT_EQ(del.size(), 528u);
    del.push_back(0);
    EXPECT_EQ(me.RequestBin(priv, QV_TREQ_DELETE, del), QV_ERR_PARAM);

    std::vector<uint8_t> mod;
    PutTableU32(mod, 0);
    PutTableU32(mod, 1);
    // Both records hold "v0" in field 0; the modify takes the first, record 1.
    cond(mod, 0, 0, "v0");
    PutTableU32(mod, 2);
    PutValue(mod, "changed");
    EXPECT_EQ(mod.size(), 528u + 516u);
    std::vector<uint8_t> modLong = mod;
    modLong.push_back(0);
    EXPECT_EQ(me.RequestBin(priv, QV_TREQ_MODIFY, modLong), QV_ERR_PARAM);
    ASSERT_EQ(me.RequestBin(priv, QV_TREQ_MODIFY, mod), 0);
    EXPECT_STREQ(me.table.RecordOf(priv, 1)->fields[2].Str(), "changed");

    std::vector<uint8_t> query;
    PutTableU32(query, 0);
    PutTableU32(query, 5);
    cond(query, 0xFFFFFFFF, 0xFFFFFFFF, "");
    // The number of fields wanted, then their numbers: one field, number 2.
    PutTableU32(query, 1);
    PutTableU32(query, 2);
    EXPECT_EQ(query.size(), 532u + 4u);
    std::vector<uint8_t> queryShort(query.begin(), query.end() - 1);
    EXPECT_EQ(me.RequestBin(priv, QV_TREQ_QUERY, queryShort), QV_ERR_PARAM);
    ASSERT_EQ(me.RequestBin(priv, QV_TREQ_QUERY, query), -1);
    me.RunDisp();
    ASSERT_EQ(me.replies.size(), 1u);
    const std::vector<uint8_t>& a = me.replies[0].data;
    // 8 bytes of head, then for each of the two records 8 bytes and one value of 516, 1056 in all.
    ASSERT_EQ(a.size(), 8u + 2 * (8u + 516u));
    uint32_t head[4];
    memcpy(head, a.data(), 8);
    EXPECT_EQ(head[0], 2u); // TopID
    EXPECT_EQ(head[1], 2u); // RecSize
    // Reads RecID, ValSize and the first FieldID in one go, so the text of that field starts at 8
    // + 12 = 20.
    memcpy(head, a.data() + 8, 12);
    EXPECT_EQ(head[0], 1u); // RecID
    EXPECT_EQ(head[1], 1u); // ValSize
    EXPECT_EQ(head[2], 2u); // FieldID
    EXPECT_STREQ(reinterpret_cast<const char*>(a.data() + 20), "changed");

    // Event 39 in structure form: 20 + 516 per field; record 1's add and
    // modify make one event with fields 0 to 2.
    auto ev = me.Events(QV_TEV_RECORD);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].data.size(), 20u + 516u * 3);
    EXPECT_EQ(ev[1].data.size(), 20u + 516u * 3);
}

TEST_F(TableTest, QueryFromAStrangerGivesOnlyTheDebugLine)
{
    Open();
    // The sender was not made a near peer. Its header claims nine records, which must not raise
    // the top here.
    me.Inject("stranger", QV_TMSG_QUERY, qvTableHeader(0, 9, 9));
    me.RunDisp();
    auto dbg = me.Events(QV_EVENT_DEBUG);
    ASSERT_EQ(dbg.size(), 1u);
    EXPECT_EQ(dbg[0].text,
              "CQVClassTable::RecvQuery invalid peer. uPrivID=0, uPeer=" +
                  std::to_string(me.Handle("stranger")) + ", szPeer=stranger");
    EXPECT_TRUE(me.sent.empty());
    EXPECT_EQ(me.E()->recIdTop, 0u) << "nothing of the header is taken";
}

} // namespace
