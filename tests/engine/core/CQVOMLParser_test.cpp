/*
 * Exercises the OML parser and the scanning functions beneath it on texts of the form
 * (name)[class]{content}, where a path leads to an element by its names. Tables of text, arguments
 * and expected text cover reading, taking, inserting, changing and deleting; a second group
 * refuses memory and checks the debug line and the untouched text; a last group builds random
 * texts, first well formed and then damaged. The fixture is shared by nearly all of it: strings go
 * in through Text, returned ones come out through Take, and captured debug lines tell an exception
 * from an ordinary failure.
 */
#include "CQVOMLParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CQVString.h"
#include "qvAlloc.h"
#include "qvOML.h"
#include "qvOsDebug.h"

namespace {

// Lets a null pointer be compared as text and stand in the tables, so that "no such element" stays
// distinct from an element whose part is empty.
constexpr const char* kNull = "<null>";

// A parser per test, strings made by the test freed at its end, debug lines
// captured and the allocation seam switched off again.
class OMLParser : public ::testing::Test {
protected:
    // The sink is set before the parser is made, so a line written during its creation is captured
    // too.
    void SetUp() override
    {
        qvOsDebugSetSink([this](const char* line) { lines.emplace_back(line); });
        parser = qvOMLNew();
        ASSERT_NE(parser, nullptr);
    }
    void TearDown() override
    {
        // Comes first so that neither the clean-up below nor the next test runs with allocations
        // refused.
        qvAllocFailAfter(-1);
        for (IQVString* s : owned)
            s->Delete();
        // Null when creation failed in SetUp: GoogleTest runs TearDown even after a fatal failure
        // there.
        if (parser)
            parser->Delete();
        // The sink holds a pointer to this fixture; left in place, the next debug line would be
        // added to a destroyed object.
        qvOsDebugSetSink(nullptr);
    }
    // The fixture keeps ownership, so a test must not call Delete on the result. Call it before
    // refusing allocations, since making the string needs memory itself.
    IQVString* Text(const std::string& text)
    {
        IQVString* s = qvStringNew(text.c_str());
        EXPECT_NE(s, nullptr);
        owned.push_back(s);
        return s;
    }
    // The text of a returned string, which is freed; kNull for null.
    static std::string Take(IQVString* s)
    {
        if (!s)
            return kNull;
        // Copied before Delete, because the pointer from Str belongs to the string being freed.
        std::string text = s->Str();
        s->Delete();
        return text;
    }
    // For the pointers that GetName, GetClass and GetContent return; unlike Take it frees nothing,
    // as those results stay with the parser.
    static std::string Show(const char* s) { return s ? s : kNull; }
    // True when exactly one debug line was written and it carries `text`.
    bool OnlyLine(const std::string& text) const
    {
        // Compares the tail only, since something else stands before the message. For a message of
        // 30 characters and a line of 50, the comparison starts at 50 - 30 - 2 = 18. The length
        // test has to come first: on a shorter line the unsigned subtraction would wrap around.
        return lines.size() == 1 && lines[0].size() > text.size() + 2 &&
            lines[0].compare(lines[0].size() - text.size() - 2, std::string::npos, text + "\r\n") ==
            0;
    }

    IQVOMLParser* parser = nullptr;
    // Freed in TearDown. A test that frees them earlier has to empty the list as well, or they are
    // deleted twice.
    std::vector<IQVString*> owned;
    std::vector<std::string> lines;
};

} // namespace

TEST_F(OMLParser, ReadsDecodedNameClassAndContent)
{
    IQVString* nested = Text("(A){(B){1}}");
    EXPECT_EQ(Show(parser->GetContent(nested, "A")), ""); // content holds elements
    EXPECT_EQ(Show(parser->GetContent(nested, "A.B")), "1");
    EXPECT_EQ(Show(parser->GetContent(nested, "C")), kNull);

    IQVString* escaped = Text("(a&Ab)[c&Dd]{x&Fy&Gz}");
    // Path names are compared with decoded names: a(b finds the element written as a&Ab.
    const char* name = parser->GetName(escaped, "a(b");
    const char* cls = parser->GetClass(escaped, "a(b");
    const char* content = parser->GetContent(escaped, "a(b");
    // Each result belongs to its own operation and survives the others.
    EXPECT_EQ(Show(name), "a(b");
    EXPECT_EQ(Show(cls), "c]d");
    EXPECT_EQ(Show(content), "x}y&z");

    // The empty path picks the first element, here one without a name. A missing part reads as "",
    // while null is kept for the case that there is no element to read.
    IQVString* bare = Text("[c]{1}");
    EXPECT_EQ(Show(parser->GetName(bare, "")), "");
    EXPECT_EQ(Show(parser->GetClass(Text("(A){1}"), "A")), "");
    EXPECT_EQ(Show(parser->GetName(Text("(A){"), "")), kNull); // malformed
    EXPECT_EQ(Show(parser->GetName(Text(""), "")), kNull);
    EXPECT_TRUE(lines.empty());
}

TEST_F(OMLParser, SetOperationsRebuildTheElementWithAllBrackets)
{
    enum Op {
        kName,
        kClass,
        kContent
    };
    // On result 0 the expected text equals the input, so each failing row also shows that nothing
    // was touched. In the row that renames to b( only the new value is encoded; were the other
    // parts encoded again, c&A would turn into c&GA.
    const struct {
        Op op;
        const char* text;
        const char* path;
        const char* value;
        int result;
        const char* after;
    } cases[] = {
        {kClass, "(A){(B){1}}", "A", "x", 1, "(A)[x]{}"}, // children are dropped
        {kName, "(A){(B){1}}", "A", "Z", 1, "(Z)[]{}"},
        {kContent, "(A){(B){1}}", "A", "v", 1, "(A)[]{v}"},
        {kContent, "(A){1}", "A", "2", 1, "(A)[]{2}"},
        {kContent, "(A){1}", "A", "{x}", 1, "(A)[]{&Ex&F}"},
        {kName, "(A)[c&A]{x&Gy}", "A", "b(", 1, "(b&A)[c&A]{x&Gy}"}, // other parts stay raw
        {kName, "(A){(B){1}}", "A.B", "C", 1, "(A){(C)[]{1}}"},
        {kClass, "(A){1}(B)", "B", "k", 1, "(A){1}(B)[k]{}"},
        {kContent, "(A)(B){1}", "A", "x", 1, "(A)[]{x}(B){1}"},
        // Bytes between the previous element and the ( stay in place.
        {kContent, "(A){1}\n(B){2}", "B", "3", 1, "(A){1}\n(B)[]{3}"},
        // So do the bytes after an element without content, which the scan
        // counts to it.
        {kName, "(A)\r\n(B){2}", "A", "Z", 1, "(Z)[]{}\r\n(B){2}"},
        {kClass, "(P){(A)[c] }", "P.A", "k", 1, "(P){(A)[k]{} }"},
        {kName, "(A){1}", "Z", "x", 0, "(A){1}"}, // not found
        {kName, "(A){", "", "x", 0, "(A){"},      // malformed
        {kClass, "", "", "x", 0, ""},
    };
    // The three setters share one signature, so a single loop picks the method by op and checks
    // both its answer and the text it edited in place.
    for (const auto& c : cases) {
        IQVString* text = Text(c.text);
        int result = c.op == kName ? parser->SetName(text, c.path, c.value)
            : c.op == kClass       ? parser->SetClass(text, c.path, c.value)
                                   : parser->SetConntent(text, c.path, c.value);
        EXPECT_EQ(result, c.result) << c.text << " / " << c.path;
        EXPECT_STREQ(text->Str(), c.after) << c.text << " / " << c.path;
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(OMLParser, NewEleEscapesItsParts)
{
    // The brackets ( ) [ ] { } become &A to &F in that order and & itself becomes &G, so {x}&
    // turns into &Ex&F&G. An empty part keeps its brackets, whereas a null part makes the whole
    // call fail.
    EXPECT_EQ(Take(parser->NewEle("a(", "[c]", "{x}&")), "(a&A)[&Cc&D]{&Ex&F&G}");
    EXPECT_EQ(Take(parser->NewEle("", "", "")), "()[]{}");
    EXPECT_EQ(Take(parser->NewEle(nullptr, "", "")), kNull);
}

// GetEle takes consecutive elements from a path on, and DeleteEle removes
// exactly what GetEle takes: one table for both.
TEST_F(OMLParser, GetEleTakesAndDeleteEleRemovesConsecutiveElements)
{
    // Both texts also serve as expected values: in the left column they mean that the deletion
    // changed nothing.
    const char* three = "(A){1}(B){2}(C){3}";
    const char* children = "(P){(a){1}(b){2}}";
    const struct {
        const char* text;
        const char* path;
        // The path fixes the starting element, position skips siblings from there, and count
        // limits how many are taken. With A, 5, 1 the scan skips A and takes B and C, as running
        // out early is no failure; with A, 1, 3 nothing is left to take and the answer is null.
        uint32_t count, position;
        const char* taken; // by GetEle
        const char* left;  // by DeleteEle
    } cases[] = {
        // Bytes before ( belong to the element after them.
        {"(A){1}xx(B){2}", "B", 1, 0, "xx(B){2}", "(A){1}"},
        {"(A){1}xx(B){2}(C){3}", "B", 1, 0, "xx(B){2}", "(A){1}(C){3}"},
        {"(A){1}xx(B){2}", "A", 2, 0, "(A){1}xx(B){2}", ""},
        {three, "A", 5, 1, "(B){2}(C){3}", "(A){1}"},
        {three, "A", 2, 1, "(B){2}(C){3}", "(A){1}"},
        {three, "A", 1, 2, "(C){3}", "(A){1}(B){2}"},
        {three, "A", QV_ALL, 0, three, ""},
        // Nothing taken, nothing removed.
        {three, "A", 1, 3, kNull, three}, // the list ends first
        {three, "B", 0, 0, kNull, three}, // count 0
        {three, "A", 0, 0, kNull, three},
        {three, "X", 1, 0, kNull, three},
        {children, "P.a", 1, 2, kNull, children},
        {"", "", 1, 0, kNull, ""},
        // Children of an element.
        {children, "P.", 10, 0, "(a){1}(b){2}", "(P){}"},
        {children, "P.", 5, 0, "(a){1}(b){2}", "(P){}"},
        {children, "P.", 1, 0, "(a){1}", "(P){(b){2}}"},
        {children, "P.b", 1, 0, "(b){2}", "(P){(a){1}}"},
        {children, "P.a", 1, 1, "(b){2}", "(P){(a){1}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.path + " " + std::to_string(c.count) + " " +
                     std::to_string(c.position));
        EXPECT_EQ(Take(parser->GetEle(Text(c.text), c.path, c.count, c.position)), c.taken);
        // A second string from the same source, so that the deletion is judged independently of
        // the call to GetEle. The remaining text is the evidence checked for it.
        IQVString* text = Text(c.text);
        parser->DeleteEle(text, c.path, c.count, c.position);
        EXPECT_STREQ(text->Str(), c.left);
    }
}

TEST_F(OMLParser, InsertEleAtPositionOrAsFirstChild)
{
    const char* list = "(X){(a){1}(b){2}}";
    const struct {
        const char* text;
        // A path that ends in a separator means the children of the element before it. One that
        // starts with a line feed names its own separator in the next character, so "\n/x/" leads
        // to the same place as "x.".
        const char* path;
        // Counted from the element the path finds: for X.a and 1 the scan starts at a, skips it
        // and inserts before b. An empty path on an empty text is an empty list and accepts an
        // element, while "." on it fails because there is no parent.
        uint32_t position;
        // Given as plain text and encoded on insertion, as the row with (, [ and { shows. The last
        // row passes a null name, which has to be refused before the parent is rebuilt.
        const char *name, *cls, *content;
        int result;
        const char* after;
    } cases[] = {
        // The parent of plain or empty content is rebuilt around the new child.
        {"(A){1}", "A.", 0, "B", "", "2", 1, "(A)[]{(B)[]{2}}"},
        {"(A)[k]{old}", "A.", 0, "B", "", "2", 1, "(A)[k]{(B)[]{2}}"},
        {"(A)", "A.", 0, "B", "", "2", 1, "(A)[]{(B)[]{2}}"},
        {"(A){(B){1}}", "A.B.", 0, "C", "", "2", 1, "(A){(B)[]{(C)[]{2}}}"},
        {"(Z){1}\n(A){1}", "A.", 0, "B", "", "2", 1, "(Z){1}\n(A)[]{(B)[]{2}}"},
        {"(A)\n(Z){1}", "A.", 0, "B", "", "2", 1, "(A)[]{(B)[]{2}}\n(Z){1}"},
        {"(x){1}", "\n/x/", 0, "a.b", "", "v", 1, "(x)[]{(a.b)[]{v}}"},
        // An existing list: skip `position` elements, a large one appends.
        {"", "", 0, "N", "", "", 1, "(N)[]{}"},
        {list, "X.", 1024, "c", "", "3", 1, "(X){(a){1}(b){2}(c)[]{3}}"},
        {list, "X.", 0, "c", "", "3", 1, "(X){(c)[]{3}(a){1}(b){2}}"},
        {list, "X.a", 1, "c", "", "3", 1, "(X){(a){1}(c)[]{3}(b){2}}"},
        {"(A){1}", "", 1024, "B", "", "2", 1, "(A){1}(B)[]{2}"},
        {"(A){1}", "A.", 0, "(", "[", "{", 1, "(A)[]{(&A)[&C]{&E}}"},
        // Nothing inserted.
        {"(A){1}", "Y", 0, "B", "", "2", 0, "(A){1}"},
        {"(A){1}", "Y.", 0, "B", "", "2", 0, "(A){1}"},
        {"(A){1}", "A.B", 0, "B", "", "2", 0, "(A){1}"},
        {"(A){", "A.", 0, "B", "", "2", 0, "(A){"},
        {"", ".", 0, "B", "", "2", 0, ""},
        {"(A){1}", "A.", 0, nullptr, "", "2", 0, "(A){1}"},
    };
    for (const auto& c : cases) {
        IQVString* text = Text(c.text);
        EXPECT_EQ(parser->InsertEle(text, c.path, c.position, c.name, c.cls, c.content), c.result)
            << c.text << " / " << c.path;
        EXPECT_STREQ(text->Str(), c.after) << c.text << " / " << c.path;
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(OMLParser, EncodeAndDecodeTheWholeText)
{
    IQVString* text = Text("(a)&");
    EXPECT_EQ(parser->Encode(text), 1);
    EXPECT_STREQ(text->Str(), "&Aa&B&G");
    EXPECT_EQ(parser->Decode(text), 1);
    EXPECT_STREQ(text->Str(), "(a)&");
    // Decoding runs once from left to right: &G gives &, and the A after it is not read together
    // with that new & as another escape. At the unknown &X it stops and keeps the rest as written,
    // including the final &A, yet still answers 1.
    IQVString* stops = Text("&GA&X&A");
    EXPECT_EQ(parser->Decode(stops), 1);
    EXPECT_STREQ(stops->Str(), "&A&X&A");
}

TEST_F(OMLParser, NullArgumentsGiveTheFailureValue)
{
    // One string goes through all the refused edits, so the single comparison at the end shows
    // that none of them changed it.
    IQVString* text = Text("(A){1}");
    EXPECT_EQ(parser->Encode(nullptr), 0);
    EXPECT_EQ(parser->Decode(nullptr), 0);
    EXPECT_EQ(parser->SetName(nullptr, "A", "x"), 0);
    EXPECT_EQ(parser->SetName(text, nullptr, "x"), 0);
    EXPECT_EQ(parser->SetClass(text, "A", nullptr), 0);
    EXPECT_EQ(parser->SetConntent(text, "A", nullptr), 0);
    EXPECT_EQ(parser->NewEle("a", nullptr, "c"), nullptr);
    EXPECT_EQ(parser->NewEle("a", "b", nullptr), nullptr);
    EXPECT_EQ(parser->GetEle(nullptr, "A", 1, 0), nullptr);
    EXPECT_EQ(parser->GetEle(text, nullptr, 1, 0), nullptr);
    EXPECT_EQ(parser->InsertEle(nullptr, "", 0, "a", "b", "c"), 0);
    EXPECT_EQ(parser->InsertEle(text, nullptr, 0, "a", "b", "c"), 0);
    EXPECT_EQ(parser->InsertEle(text, "", 0, "a", nullptr, "c"), 0);
    EXPECT_EQ(parser->InsertEle(text, "", 0, "a", "b", nullptr), 0);
    parser->DeleteEle(nullptr, "A", 1, 0);
    parser->DeleteEle(text, nullptr, 1, 0);
    EXPECT_EQ(parser->GetName(nullptr, "A"), nullptr);
    EXPECT_EQ(parser->GetClass(text, nullptr), nullptr);
    EXPECT_EQ(parser->GetContent(nullptr, nullptr), nullptr);
    EXPECT_STREQ(text->Str(), "(A){1}");
}

// Every allocation inside an operation is made to fail in turn: each failure
// gives the failure value with the operation's debug line and leaves the
// text as it was, until enough allocations succeed for the operation to
// work.
TEST_F(OMLParser, AllocationFailureWritesTheExceptionLine)
{
    // The target A stands between two other elements, so an edit that damaged the text before or
    // after it would show. It also has a class, which must survive the edits that do not concern
    // it.
    const std::string source = "(Z){0}(A)[k]{1}(B){2}";
    struct Op {
        const char* line; // null: the operation has no line of its own
        // Null for operations that leave the text alone; the source is then expected after success
        // too.
        const char* changed;
        // Runs the operation; true when it succeeded.
        std::function<bool(IQVOMLParser*, IQVString*)> run;
    };
    // InsertEle appears twice because it has two ways to work: placing an element among siblings,
    // and rebuilding a parent that held plain content around its first child.
    const Op ops[] = {
        {"CQVOMLParser::GetEle exception", nullptr,
         [](IQVOMLParser* p, IQVString* t) {
             return Take(p->GetEle(t, "A", 1, 0)) == "(A)[k]{1}";
         }},
        {"CQVOMLParser::NewEle exception", nullptr,
         [](IQVOMLParser* p, IQVString*) { return Take(p->NewEle("n(", "c", "v")) != kNull; }},
        {"CQVOMLParser::InsertEle exception", "(Z){0}(A)[k]{1}(N)[]{&E}(B){2}",
         [](IQVOMLParser* p, IQVString* t) { return p->InsertEle(t, "A", 1, "N", "", "{") == 1; }},
        {"CQVOMLParser::InsertEle exception", "(Z){0}(A)[k]{(N)[]{v}}(B){2}",
         [](IQVOMLParser* p, IQVString* t) { return p->InsertEle(t, "A.", 0, "N", "", "v") == 1; }},
        {"CQVOMLParser::SetName exception", "(Z){0}(n&A)[k]{1}(B){2}",
         [](IQVOMLParser* p, IQVString* t) { return p->SetName(t, "A", "n(") == 1; }},
        {"CQVOMLParser::SetClass exception", "(Z){0}(A)[x]{1}(B){2}",
         [](IQVOMLParser* p, IQVString* t) { return p->SetClass(t, "A", "x") == 1; }},
        {nullptr, "(Z){0}(A)[k]{x}(B){2}",
         [](IQVOMLParser* p, IQVString* t) { return p->SetConntent(t, "A", "x") == 1; }},
        {"CQVOMLParser::GetName exception", nullptr,
         [](IQVOMLParser* p, IQVString* t) { return Show(p->GetName(t, "A")) == "A"; }},
        {"CQVOMLParser::GetClass exception", nullptr,
         [](IQVOMLParser* p, IQVString* t) { return Show(p->GetClass(t, "A")) == "k"; }},
        {"CQVOMLParser::GetContent exception", nullptr,
         [](IQVOMLParser* p, IQVString* t) { return Show(p->GetContent(t, "A")) == "1"; }},
        {nullptr, "&AZ&B&E0&F&AA&B&Ck&D&E1&F&AB&B&E2&F",
         [](IQVOMLParser* p, IQVString* t) { return p->Encode(t) == 1; }},
    };
    for (const Op& op : ops) {
        std::string expected = op.changed ? op.changed : source;
        int failures = 0;
        // Grants one more allocation on each pass, so the failure moves step by step through the
        // operation until a pass succeeds.
        for (int n = 0; n < 64; ++n) {
            // Made anew for each pass and before allocations are refused, so a failure can come
            // only from the operation under test.
            IQVString* text = Text(source);
            // OnlyLine demands exactly one line, so those from the previous pass have to go first.
            lines.clear();
            qvAllocFailAfter(n);
            bool ok = op.run(parser, text);
            // Switched back at once, because the checks below and the next call to Text need a
            // working allocator.
            qvAllocFailAfter(-1);
            if (ok) {
                EXPECT_TRUE(lines.empty()) << op.line;
                EXPECT_EQ(text->Str(), expected) << op.line;
                break;
            }
            ++failures;
            EXPECT_STREQ(text->Str(), source.c_str()) << op.line << " after " << n;
            if (op.line)
                EXPECT_TRUE(OnlyLine(op.line)) << op.line << " after " << n;
            else
                EXPECT_TRUE(lines.empty()) << n;
        }
        // Proves that the operation really met a refused allocation; otherwise the row would pass
        // without testing any failure.
        EXPECT_GT(failures, 0) << (op.line ? op.line : expected.c_str());
    }
}

namespace {

// A text whose Replace always runs out of memory.
class RefusingText final : public IQVString {
public:
    explicit RefusingText(const char* text) { m_text.Set(text); }
    char GetAt(uint32_t p) const override { return m_text.GetAt(p); }
    const char* Str() const override { return m_text.Str(); }
    uint32_t Length() const override { return m_text.Length(); }
    int Set(const char* t) override { return m_text.Set(t); }
    int SetN(const char* t, uint32_t m) override { return m_text.SetN(t, m); }
    int Append(const char* t) override { return m_text.Append(t); }
    // Answers failure and leaves m_text alone, which is what lets the test expect the original
    // text afterwards.
    int Replace(uint32_t, uint32_t, const char*) override { return 0; }
    int FindChar(char c, uint32_t s) const override { return m_text.FindChar(c, s); }
    int Find(const char* t, uint32_t s) const override { return m_text.Find(t, s); }
    int FindOneOfChar(char c, uint32_t s) const override { return m_text.FindOneOfChar(c, s); }
    int FindOneOf(const char* t, uint32_t s) const override { return m_text.FindOneOf(t, s); }
    int ReverseFindOneOfChar(char c, uint32_t s) const override
    {
        return m_text.ReverseFindOneOfChar(c, s);
    }
    int ReverseFindOneOf(const char* t, uint32_t s) const override
    {
        return m_text.ReverseFindOneOf(t, s);
    }
    IQVString* Mid(uint32_t p, uint32_t m) const override { return m_text.Mid(p, m); }
    int Compare(uint32_t p, uint32_t c, const char* t) const override
    {
        return m_text.Compare(p, c, t);
    }
    // Does nothing because the object lives on the test's stack and is not to be freed through the
    // interface.
    void Delete() override { }

private:
    CQVString m_text;
};

} // namespace

// Deleting needs no memory from the engine's own strings, so the line is
// shown with a text object whose change fails.
TEST_F(OMLParser, DeleteEleReportsAFailedChange)
{
    RefusingText text("(A){1}(B){2}");
    parser->DeleteEle(&text, "B", 1, 0);
    EXPECT_STREQ(text.Str(), "(A){1}(B){2}");
    EXPECT_TRUE(OnlyLine("CQVOMLParser::DeleteEle exception"));
    lines.clear();
    // Inserting into an existing list also changes the text through Replace, so it fails at the
    // same point, with 0 and its own line.
    EXPECT_EQ(parser->InsertEle(&text, "", 0, "N", "", ""), 0);
    EXPECT_TRUE(OnlyLine("CQVOMLParser::InsertEle exception"));
}

TEST(qvOMLNew, AnswersNullWhenMemoryRunsOut)
{
    qvAllocFailAfter(0);
    IQVOMLParser* parser = qvOMLNew();
    // This test has no fixture whose TearDown would do it, so the refusal is lifted here, ahead of
    // the check.
    qvAllocFailAfter(-1);
    EXPECT_EQ(parser, nullptr);
}

namespace {

// Builds random well-formed OML and remembers, for every element, its path
// (line-feed form with '/' as separator, since names may hold '.'), its name
// and where the scan and the path finder must place it.
class OMLGenerator {
public:
    struct Element {
        std::string path;
        // The decoded name, as GetName must return it; the text holds it in escaped form.
        std::string name;
        uint32_t begin; // scan position: end of the previous sibling
        uint32_t found; // where the path finder answers
        // Offset just past the element, so end - found is the length GetEle must take.
        uint32_t end;
    };

    explicit OMLGenerator(std::mt19937& random) : m_random(random) { }

    // Appends to the vector without clearing it, so pass an empty one: offsets left from an
    // earlier text would not fit the new one.
    std::string Make(std::vector<Element>& elements)
    {
        m_text.clear();
        m_elements = &elements;
        List("\n/", 3, true);
        return m_text;
    }

private:
    static std::string Escaped(const std::string& text)
    {
        CQVStrBuf buf(text.c_str());
        qvOMLEncode(buf);
        return buf.Str();
    }
    // Zero to four of the 12 characters, brackets and & among them so that escaping matters. The
    // slash must stay out of the alphabet, since the generated paths use it as their separator.
    std::string Word()
    {
        static const char alphabet[] = "ab.&(){}[] x";
        std::string word;
        for (uint32_t n = m_random() % 5; n > 0; --n)
            word += alphabet[m_random() % 12];
        return word;
    }
    // Where the bytes between elements go: after an element that ends with
    // its '}' they belong to the next one; an element without content ends
    // only at the next bracket, so they belong to it, and inside a container
    // so do the bytes before the container's '}'.
    void List(const std::string& parent, int depth, bool topLevel)
    {
        // One to four elements at the top, so the text is never empty; zero to three inside a
        // container, which may thus have no children.
        uint32_t count = m_random() % 4 + (topLevel ? 1 : 0);
        std::vector<size_t> slots;
        std::vector<uint32_t> brackets;
        std::vector<bool> bare;
        for (uint32_t i = 0; i < count; ++i) {
            Element e;
            e.begin = uint32_t(m_text.size());
            Junk();
            // The first child is found at its first bracket, every other element
            // at the scan position.
            e.found = i == 0 && !topLevel ? uint32_t(m_text.size()) : e.begin;
            brackets.push_back(uint32_t(m_text.size()));
            // The index keeps sibling names apart and non-empty whatever Word adds, so each path
            // leads to just one element.
            e.name = "n" + std::to_string(i) + Word();
            e.path = parent + (parent == "\n/" ? "" : "/") + e.name;
            m_text += "(" + Escaped(e.name) + ")";
            if (m_random() % 2)
                m_text += "[" + Escaped(Word()) + "]";
            // An index rather than a reference, because the nested List call appends to the same
            // vector and may move its contents. It is also how the end is filled in later, as e
            // itself was copied.
            size_t slot = m_elements->size();
            m_elements->push_back(e);
            slots.push_back(slot);
            // 0 writes no content, 1 plain text, 2 a container. At depth 0 the container is ruled
            // out, which ends the recursion.
            uint32_t kind = depth > 0 ? m_random() % 3 : m_random() % 2;
            bare.push_back(kind == 0);
            if (kind == 1)
                m_text += "{" + Escaped(Word()) + "}";
            if (kind == 2) {
                m_text += "{";
                List(e.path, depth - 1, false);
                m_text += "}";
            }
            (*m_elements)[slot].end = uint32_t(m_text.size());
        }
        // Left out at the top level: bytes after a closing brace there would belong to no element,
        // and the list taken whole would no longer be the text.
        if (!topLevel)
            Junk();
        // A second pass, since the end of an element without content depends on where its next
        // sibling's bracket landed. In "(n0) (n1){x}" the first pass gives n0 the end 4 and n1 the
        // begin 4; here all three offsets, n1's found included, become 5.
        for (size_t i = 0; i < slots.size(); ++i) {
            if (!bare[i])
                continue;
            Element& e = (*m_elements)[slots[i]];
            if (i + 1 < slots.size()) {
                e.end = brackets[i + 1];
                (*m_elements)[slots[i + 1]].begin = brackets[i + 1];
                (*m_elements)[slots[i + 1]].found = brackets[i + 1];
            } else if (!topLevel) {
                // Last child without content: it reaches to the container's closing brace, which
                // the caller has not yet written, so the current size is that position.
                e.end = uint32_t(m_text.size());
            }
        }
    }
    void Junk()
    {
        // Added about one time in three, and only white space: a bracket here would start an
        // element that is not recorded.
        if (m_random() % 3 == 0)
            m_text += m_random() % 2 ? "\r\n" : " ";
    }

    // A reference to the test's own generator, so texts and the choices the test makes draw from
    // one seeded sequence.
    std::mt19937& m_random;
    std::string m_text;
    std::vector<Element>* m_elements = nullptr;
};

} // namespace

// The scanner and the path finder agree with the generator on every element
// of random well-formed texts.
TEST_F(OMLParser, RandomWellFormedTextsAreScannedAsBuilt)
{
    // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
    std::mt19937 random(2024);
    OMLGenerator generator(random);
    for (int round = 0; round < 300; ++round) {
        std::vector<OMLGenerator::Element> elements;
        std::string text = generator.Make(elements);
        IQVString* string = Text(text);
        for (const auto& e : elements) {
            SCOPED_TRACE(text + " path " + e.path);
            // Scans from begin but reads from found; the two differ for a first child after white
            // space. In "(n0){ (n0){x}}" the child has begin 5, found 6 and end 13, so GetEle
            // answers it without the blank.
            ASSERT_EQ(qvOMLElementEnd(text.data(), uint32_t(text.size()), e.begin), e.end);
            ASSERT_EQ(qvOMLFindPath(text.data(), uint32_t(text.size()), e.path.c_str()),
                      int(e.found));
            ASSERT_EQ(Show(parser->GetName(string, e.path.c_str())), e.name);
            ASSERT_EQ(Take(parser->GetEle(string, e.path.c_str(), 1, 0)),
                      text.substr(e.found, e.end - e.found));
        }
        // The top-level list taken whole is the text.
        ASSERT_EQ(Take(parser->GetEle(string, "", QV_ALL, 0)), text);
    }
}

// Random and mutated texts with random paths through every operation: no
// crash or out-of-bounds read (the sanitizers watch), results stay inside
// the text, failed edits change nothing.
TEST_F(OMLParser, RandomAndMutatedTextsAreHandledSafely)
{
    std::mt19937 random(77);
    OMLGenerator generator(random);
    const char noise[] = "()[]{}&GAB.x\n/";
    for (int round = 0; round < 400; ++round) {
        std::vector<OMLGenerator::Element> elements;
        std::string text = generator.Make(elements);
        // Up to five changes; the loop also ends once the text is empty, because the remainder by
        // its size would then divide by zero.
        for (int cut = random() % 6; cut > 0 && !text.empty(); --cut) {
            size_t at = random() % text.size();
            switch (random() % 4) {
            case 0:
                text[at] = noise[random() % 14];
                break;
            case 1:
                text.erase(at, random() % 8);
                break;
            case 2:
                // The inserted piece is a copy taken from the text itself, so whole brackets and
                // escapes turn up in places where they do not belong.
                text.insert(at, text.substr(random() % text.size(), random() % 12));
                break;
            default:
                text.resize(at);
                break;
            }
        }
        // Edge forms first: empty, separators alone, a line feed with no separator or no name
        // after it. The generated paths added next describe the text before it was damaged, so
        // some still lead somewhere and others do not.
        std::vector<std::string> paths = {"", ".", "..", "\n", "\n/", "\n//", "&", "x.", "n0."};
        for (const auto& e : elements)
            paths.push_back(e.path);
        for (int k = 0; k < 3; ++k) {
            std::string p(random() % 6, ' ');
            for (char& c : p)
                c = noise[random() % 14];
            paths.push_back(p);
        }
        const uint32_t length = uint32_t(text.size());
        // Includes start == length, the position just past the text, where a careless scan would
        // read too far.
        for (uint32_t start = 0; start <= length; start += 1 + random() % 4) {
            uint32_t end = qvOMLElementEnd(text.data(), length, start);
            // 0 means no element here. Any other answer must lie beyond start, or a loop stepping
            // from element to element would not move on.
            ASSERT_TRUE(end == 0 || (end > start && end <= length)) << text << " " << start;
            uint32_t child = qvOMLFirstChild(text.data(), length, start);
            ASSERT_TRUE(child == 0 || (child > start && child < length));
        }
        CQVStrBuf whole(text.c_str());
        ASSERT_EQ(qvOMLDecode(whole), 1);
        // Each decoded escape turns two bytes into one, so the result cannot be longer than the
        // input.
        ASSERT_LE(whole.Length(), length);
        for (const std::string& path : paths) {
            SCOPED_TRACE(text + " path " + path);
            const char* p = path.c_str();
            int found = qvOMLFindPath(text.data(), length, p);
            // -1 stands for not found; the length itself is accepted as a position.
            ASSERT_TRUE(found >= -1 && found <= int(length));
            parser->GetName(Text(text), p);
            parser->GetClass(Text(text), p);
            parser->GetContent(Text(text), p);
            std::string got = Take(parser->GetEle(Text(text), p, 1 + random() % 3, random() % 3));
            // Whatever is taken must be one unbroken piece of the text, not something assembled.
            ASSERT_TRUE(got == kNull || text.find(got) != std::string::npos);
            IQVString* edited = Text(text);
            parser->DeleteEle(edited, p, 1 + random() % 3, random() % 3);
            ASSERT_LE(edited->Length(), length);
            using Edit = std::function<int(IQVString*)>;
            // The values mostly contain brackets, so these edits go through escaping too.
            const Edit edits[] = {
                [&](IQVString* t) { return parser->SetName(t, p, "n("); },
                [&](IQVString* t) { return parser->SetClass(t, p, "c"); },
                [&](IQVString* t) { return parser->SetConntent(t, p, "}"); },
                [&](IQVString* t) { return parser->InsertEle(t, p, random() % 3, "a", "b", "{"); },
            };
            for (const Edit& edit : edits) {
                IQVString* t = Text(text);
                // Only refused edits have a predictable text here; what a successful one should
                // give on a damaged text is left open.
                if (!edit(t)) {
                    ASSERT_EQ(t->Str(), text);
                }
            }
        }
        // Keep the owned list short between rounds.
        for (IQVString* s : owned)
            s->Delete();
        owned.clear();
    }
    // A malformed text or a missing path is an ordinary failure; the exception lines are for
    // operations that run out of memory.
    EXPECT_TRUE(lines.empty());
}
