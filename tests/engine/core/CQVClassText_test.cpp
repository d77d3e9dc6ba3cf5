// Request reading and event text building of the object classes.
#include <gtest/gtest.h>

#include <string>

#include "CQVClassText.h"
#include "IQVClass.h"
#include "IQVOMLParser.h"
#include "IQVString.h"
#include "qvOML.h"

namespace {

TEST(CQVReqText, ReadsKeysAndNumbers)
{
    CQVReqText req;
    // An "&" followed by a letter stands for a reserved character: "&A" is "(", so "a&Ab" reads as
    // "a(b". The value of Big is 2^32, one more than a uint32_t can hold.
    ASSERT_EQ(req.Set("(Addr){1.2.3.4:80}(Expire){30}(Neg){-5}(Big){4294967296}(Name){a&Ab}"), 1);
    EXPECT_STREQ(req.Get("Addr"), "1.2.3.4:80");
    EXPECT_STREQ(req.Get("Name"), "a(b") << "contents are decoded";
    EXPECT_EQ(req.Get("Missing"), nullptr);
    uint32_t u = 0;
    EXPECT_EQ(req.GetUInt("Expire", &u), 1);
    EXPECT_EQ(u, 30u);
    EXPECT_EQ(req.GetUInt("Neg", &u), 0);
    EXPECT_EQ(req.GetUInt("Big", &u), 0);
    EXPECT_EQ(req.GetUInt("Addr", &u), 0);
    int32_t i = 0;
    EXPECT_EQ(req.GetInt("Neg", &i), 1);
    EXPECT_EQ(i, -5);
    // A null text is accepted and replaces the earlier one, so its keys are gone.
    ASSERT_EQ(req.Set(nullptr), 1);
    EXPECT_EQ(req.Get("Addr"), nullptr);
}

// Children in order, again, backwards, skipped or of another list, and after
// a new text: each is the one the parser's GetEle gives at that position.
TEST(CQVReqText, ChildrenInAnyOrderAreTheParsersElements)
{
    // A has a stray "x" between two children, E is empty, and M is left unclosed, with a bracketed
    // part and a lone "(" at the end. Broken text must give the same children as the parser does.
    const char* text = "(A){(a){1}x(b){2}(c){3}}(B){(d){4}}(E){}(M){(m){1}(m)[k]{(n){}}(";
    IQVOMLParser* parser = qvOMLNew();
    ASSERT_NE(parser, nullptr);
    IQVString* whole = qvStringNew(text);
    CQVReqText req;
    ASSERT_EQ(req.Set(text), 1);
    // The steps go forward, past the end, to the same child twice, back, and over to other lists
    // and back again. "X." does not exist, and the empty list name means the top level.
    const struct {
        const char* list;
        uint32_t i;
    } steps[] = {{"A.", 0}, {"A.", 1}, {"A.", 2}, {"A.", 3}, {"A.", 1}, {"A.", 1}, {"A.", 0},
                 {"A.", 2}, {"B.", 0}, {"A.", 2}, {"B.", 1}, {"E.", 0}, {"X.", 0}, {"", 2},
                 {"", 0},   {"", 3},   {"M.", 0}, {"M.", 1}, {"M.", 2}, {"M.", 1}, {"A.", 3}};
    for (const auto& step : steps) {
        // GetEle returns null when there is no such element; otherwise the string must be released
        // with Delete, as done below.
        IQVString* expected = parser->GetEle(whole, step.list, 1, step.i);
        EXPECT_EQ(req.ChildAt(step.list, step.i), expected ? 1 : 0) << step.list << step.i;
        if (expected) {
            EXPECT_STREQ(req.ChildName(), parser->GetName(expected, "")) << step.list << step.i;
            expected->Delete();
        }
    }
    EXPECT_EQ(req.ChildCount("A.", 100), 3u);
    EXPECT_EQ(req.ChildCount("A.", 1), 2u); // stops once past the most
    EXPECT_EQ(req.ChildCount("X.", 100), 0u);
    // Stands on the second child before the text changes. A position kept from the old text would
    // give wrong results in the checks that follow.
    ASSERT_EQ(req.ChildAt("A.", 1), 1);
    ASSERT_EQ(req.Set("(A){(z){9}}"), 1);
    ASSERT_EQ(req.ChildAt("A.", 0), 1);
    EXPECT_STREQ(req.ChildName(), "z");
    EXPECT_EQ(req.ChildAt("A.", 1), 0);
    whole->Delete();
    parser->Delete();
}

// A list read child by child is scanned once: each child more costs the same
// number of bytes.
TEST(CQVReqText, ListsCostTheirLength)
{
    auto scanned = [](uint32_t n) {
        std::string text = "(Action){1}(PeerList){";
        for (uint32_t i = 0; i < n; ++i)
            text += "(peer){1}";
        text += "}";
        CQVReqText req;
        EXPECT_EQ(req.Set(text.c_str()), 1);
        // Taken after Set, so only counting and walking the children is measured.
        const uint64_t before = qvOMLScanCount();
        EXPECT_EQ(req.ChildCount("PeerList.", 0xFFFFFFFF), n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(req.ChildAt("PeerList.", i), 1);
        return qvOMLScanCount() - before;
    };
    const uint64_t s1 = scanned(1000), s2 = scanned(2000), s4 = scanned(4000);
    // Differences cancel any fixed cost. With linear cost, 2000 more children cost twice as much
    // as 1000 more; with quadratic cost the ratio would be 12 to 3.
    EXPECT_EQ(s4 - s2, 2 * (s2 - s1));
}

// A value cannot add elements of its own.
TEST(CQVEventText, EscapesValues)
{
    CQVEventText ev;
    ASSERT_EQ(ev.Add("Name", "x}(Admin){1"), 1);
    ASSERT_EQ(ev.AddUInt("Error", 13), 1);
    ASSERT_EQ(ev.AddInt("Delta", -2), 1);
    // The braces and parentheses inside the value become &F, &A, &B and &E, so a reader sees one
    // Name element and no Admin. Reading the text back restores the value.
    EXPECT_STREQ(ev.Str(), "(Name){x&F&AAdmin&B&E1}(Error){13}(Delta){-2}");
    CQVReqText back;
    ASSERT_EQ(back.Set(ev.Str()), 1);
    EXPECT_STREQ(back.Get("Name"), "x}(Admin){1");
    EXPECT_EQ(back.Get("Admin"), nullptr);
}

TEST(ClassRequest, FixedFormAndTextConventions)
{
    // A fixed-form request passes only with a non-null pointer and exactly the expected size; one
    // byte too many is refused just like too few.
    struct Case {
        const void* data;
        uint32_t size, expected;
        int result;
    } cases[] = {{"12345678", 8, 8, QV_OK},
                 {"1234", 4, 8, QV_ERR_PARAM},
                 {nullptr, 8, 8, QV_ERR_PARAM},
                 {"123456789", 9, 8, QV_ERR_PARAM}};
    for (const Case& c : cases)
        EXPECT_EQ(qvReqCheckFixed(c.data, c.size, c.expected), c.result);
    // A size of 0 marks the data as text. The same characters with their real length, 6, do not
    // count as text.
    EXPECT_TRUE(qvReqIsText("(A){1}", 0));
    EXPECT_FALSE(qvReqIsText("(A){1}", 6));
    EXPECT_EQ(qvReqOutSize(1, 24), 0u);
    EXPECT_EQ(qvReqOutSize(0, 24), 24u);
}

} // namespace
