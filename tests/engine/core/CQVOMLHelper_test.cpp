/*
 * Exercises the OML operations in their text-in, text-out form, where a call takes plain C strings
 * and its answer is the resulting text. Where the parser underneath gives null or 0, the answer
 * here is "" or, for an insertion or deletion that does nothing, the text passed in. The fixture
 * supplies a new helper for each test and discards debug lines; two tests refuse allocations to
 * see that no half-built text comes out.
 */
#include "CQVOMLHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvAlloc.h"
#include "qvOsDebug.h"

namespace {

class OMLHelper : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvOsDebugSetSink([](const char*) {});
    }
    void TearDown() override
    {
        // Needed by the last test, which ends with allocations still refused; without this the
        // tests that follow it would fail for lack of memory.
        qvAllocFailAfter(-1);
        qvOsDebugSetSink(nullptr);
    }
    CQVOMLHelper helper;
};

} // namespace

TEST_F(OMLHelper, EachScriptMethodAnswersItsText)
{
    const std::string opt = "(Option){(Type){1}(Local)[k]{a&Ab}}";
    EXPECT_STREQ(helper.omlEncode("(a)&"), "&Aa&B&G");
    EXPECT_STREQ(helper.omlDecode("&GA&X&A"), "&A&X&A");
    EXPECT_STREQ(helper.omlNewEle("n", "c(", "v"), "(n)[c&A]{v}");
    // Count 2 takes Type and the sibling after it; the answer is raw text, so the escape in a&Ab
    // stays as it is.
    EXPECT_STREQ(helper.omlGetEle(opt.c_str(), "Option.Type", 2, 0), "(Type){1}(Local)[k]{a&Ab}");
    EXPECT_STREQ(helper.omlGetName(opt.c_str(), ".Local"), "Local");
    EXPECT_STREQ(helper.omlGetClass(opt.c_str(), "Option.Local"), "k");
    EXPECT_STREQ(helper.omlGetContent(opt.c_str(), "Option.Local"), "a(b");
    EXPECT_STREQ(helper.omlSetName(opt.c_str(), "Option.Type", "Kind"),
                 "(Option){(Kind)[]{1}(Local)[k]{a&Ab}}");
    EXPECT_STREQ(helper.omlSetClass("(A){1}", "A", "x"), "(A)[x]{1}");
    // The value is plain text, not markup: its braces are encoded, so {2} becomes &E2&F instead of
    // a child element.
    EXPECT_STREQ(helper.omlSetContent("(A){(B){1}}", "A", "{2}"), "(A)[]{&E2&F}");
    EXPECT_STREQ(helper.omlInsertEle("(A){1}", "A.", 0, "B", "", "2"), "(A)[]{(B)[]{2}}");
    EXPECT_STREQ(helper.omlDeleteEle(opt.c_str(), "Option.Type", 1, 0),
                 "(Option){(Local)[k]{a&Ab}}");
    // UTF-8 passes through untouched.
    EXPECT_STREQ(helper.omlGetContent("(Stadt){Zürich}", "Stadt"), "Zürich");
}

TEST_F(OMLHelper, FailuresAnswerEmptyOrTheTextAsItWas)
{
    EXPECT_STREQ(helper.omlGetEle("(A){1}", "A", 0, 0), "");
    EXPECT_STREQ(helper.omlGetEle("(A){1}", "B", 1, 0), "");
    EXPECT_STREQ(helper.omlGetName("(A){1}", "B"), "");
    EXPECT_STREQ(helper.omlGetClass("(A){", "A"), "");
    EXPECT_STREQ(helper.omlGetContent("(A){(B){1}}", "A"), "");
    // The Set calls answer "" for a path that is not found, unlike the insertion and deletion
    // below, so a caller must not store the answer unchecked.
    EXPECT_STREQ(helper.omlSetName("(A){1}", "B", "x"), "");
    EXPECT_STREQ(helper.omlSetClass("(A){", "A", "x"), "");
    EXPECT_STREQ(helper.omlSetContent("(A){1}", "A.B", "x"), "");
    // Nothing inserted or deleted: the text comes back unchanged.
    EXPECT_STREQ(helper.omlInsertEle("(A){1}", "B", 0, "N", "", ""), "(A){1}");
    EXPECT_STREQ(helper.omlDeleteEle("(A){1}", "A", 0, 0), "(A){1}");
    EXPECT_STREQ(helper.omlDeleteEle("(A){1}", "B", 1, 0), "(A){1}");
    // Null arguments never crash: a null text reads as "", a null path fails.
    EXPECT_STREQ(helper.omlEncode(nullptr), "");
    EXPECT_STREQ(helper.omlGetName("(A){1}", nullptr), "");
    EXPECT_STREQ(helper.omlNewEle(nullptr, "", ""), "");
    EXPECT_STREQ(helper.omlInsertEle(nullptr, "", 0, "N", "", ""), "(N)[]{}");
    EXPECT_STREQ(helper.omlInsertEle("(A){1}", "", 0, nullptr, "", ""), "(A){1}");
}

TEST_F(OMLHelper, NoMemoryAnswersEmpty)
{
    // Neither the parser nor the string can be had.
    qvAllocFailAfter(0);
    EXPECT_STREQ(helper.omlEncode("(a)"), "");
    EXPECT_STREQ(helper.omlGetName("(A){1}", "A"), "");
    qvAllocFailAfter(-1);
    // Every later point of failure still answers "" and never a partial
    // text, until enough allocations succeed for the whole text.
    std::vector<std::string> got;
    for (int n = 0; n < 16; ++n) {
        // The argument is the number of allocations still granted before they start to fail: 0
        // refuses the very first, -1 switches the refusal off.
        qvAllocFailAfter(n);
        got.push_back(helper.omlSetContent("(A){1}", "A", "2"));
        qvAllocFailAfter(-1);
    }
    EXPECT_EQ(got.front(), "");
    EXPECT_EQ(got.back(), "(A)[]{2}");
    for (size_t n = 0; n < got.size(); ++n)
        EXPECT_TRUE(got[n].empty() || got[n] == "(A)[]{2}") << n << ": " << got[n];
}

TEST_F(OMLHelper, ReleaseFreesTheParserAndInitMakesItAgain)
{
    EXPECT_EQ(helper.Init(), 1);
    EXPECT_EQ(helper.Init(), 1);
    EXPECT_STREQ(helper.omlGetName("(A){1}", "A"), "A");
    helper.Release();
    EXPECT_STREQ(helper.omlGetName("(A){1}", "A"), "A");
    helper.Release();
    // The Release before this leaves no parser in place, so Init has to allocate one and must
    // report 0.
    qvAllocFailAfter(0);
    EXPECT_EQ(helper.Init(), 0);
}
