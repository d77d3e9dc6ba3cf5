#include "qvOML.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace {

uint32_t End(const std::string& text, uint32_t start = 0)
{
    return qvOMLElementEnd(text.data(), uint32_t(text.size()), start);
}

int Find(const std::string& text, const char* path)
{
    return qvOMLFindPath(text.data(), uint32_t(text.size()), path);
}

std::string Encoded(const std::string& text)
{
    CQVStrBuf buf(text.c_str());
    EXPECT_EQ(qvOMLEncode(buf), 1);
    return buf.Str();
}

std::string Decoded(const std::string& text)
{
    CQVStrBuf buf(text.c_str());
    EXPECT_EQ(qvOMLDecode(buf), 1);
    return buf.Str();
}

} // namespace

// One or more cases per row of the scanner's table, named by the structural
// character c, the previous one p and the depth D.
TEST(qvOMLElementEnd, FollowsTheTableRowByRow)
{
    const struct {
        const char* row;
        const char* text;
        uint32_t start;
        uint32_t end;
    } cases[] = {
        // The documented examples.
        {"example", "(A){1}", 0, 6},
        {"example", "(A)(B){1}", 0, 3},
        {"example", "(A){(B){1}(C){2}}", 0, 17},
        {"example", "(A){", 0, 0},
        // c = (
        {"( after (", "((", 0, 0},
        {"( after (", "(A(B)", 0, 0},
        {"( after [", "(A)[x(", 0, 0},
        {"( after ) D=0", "(A)(B)", 0, 3},
        {"( after ] D=0", "(A)[c](B)", 0, 6},
        {"( after ) D>0", "(A){(B)(C)}", 0, 11},
        {"( after ] D>0", "(A){(B)[x](C)}", 0, 14},
        {"( after } D>0", "(A){(B){1}(C)}", 0, 14},
        {"( first", "(A)", 0, 3},
        {"( after { grows D", "(A){(B)}", 0, 8},
        // c = )
        {") after (", "()", 0, 2},
        {") after )", "(A))", 0, 0},
        {") after ]", "(A)[x])", 0, 0},
        {") after {", "(A){)", 0, 0},
        {") first", ")", 0, 0},
        // c = [
        {"[ after [", "(A)[[", 0, 0},
        {"[ after ] D=0", "(A)[x][y]", 0, 6},
        {"[ after ] D>0", "(A){[x][y]}", 0, 11},
        {"[ after } D>0", "(A){(B){1}[y]}", 0, 14},
        {"[ first", "[x]", 0, 3},
        {"[ after (", "([x]", 0, 4},
        {"[ after )", "(A)[x]", 0, 6},
        {"[ after { grows D", "(A){[x]}", 0, 8},
        // c = ]
        {"] after [", "[]", 0, 2},
        {"] after )", "(A)]", 0, 0},
        {"] first", "]", 0, 0},
        // c = {
        {"{ after } D>0", "(A){(B){1}{2}}", 0, 14},
        {"{ after { grows D", "(A){{x}}", 0, 8},
        {"{ first", "{x}", 0, 3},
        {"{ after (", "({x})", 0, 4},
        {"{ after )", "(A){1}", 0, 6},
        {"{ after ]", "(A)[c]{1}", 0, 9},
        // c = }
        {"} first", "}", 0, 0},
        {"} after (", "(}", 0, 0},
        {"} after [", "(A)[}", 0, 0},
        {"} after { D=0", "(A){}", 0, 5},
        {"} after { D>0", "(A){(B){1}}", 0, 11},
        {"} after ) D=0", "(A)}", 0, 3},
        {"} after ] D=0", "(A)[x]}", 0, 6},
        {"} after ) D=1", "(A){(B)}", 0, 8},
        {"} after ] D=1", "(A){[x]}", 0, 8},
        {"} after } D=1", "(A){(B){1}}", 0, 11},
        // D shrinks on } after ) as well as after }.
        {"} after ) D=2", "(A){(B){(C)}}", 0, 13},
        {"} after } D=2", "(A){(B){(C){1}}}", 0, 16},
        {"} after ] D=2", "(A){(B){[x]}}", 0, 13},
        // No further structural character.
        {"end after )", "(A)xyz", 0, 3},
        {"end after ]", "(A)[c] ", 0, 6},
        {"end after (", "(A", 0, 0},
        {"end after [", "(A)[c", 0, 0},
        {"end after {", "(A){1", 0, 0},
        {"end after } D=1", "(A){(B){1}", 0, 0},
        {"no structure", "plain", 0, 0},
        {"empty", "", 0, 0},
        // Start inside the text: the scan begins at the next structural byte.
        {"start", "(A){1}xx(B){2}", 6, 14},
        {"start", "(A)(B){1}", 3, 9},
        {"start past end", "(A)", 3, 0},
        {"start beyond", "(A)", 99, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(End(c.text, c.start), c.end) << c.row << ": " << c.text << " from " << c.start;
}

TEST(qvOMLElementEnd, DeepNestingNeedsNoStack)
{
    // 200000 levels of (x){ ... } around (y){1}.
    std::string text;
    const int levels = 200000;
    for (int i = 0; i < levels; ++i)
        text += "(x){";
    text += "(y){1}";
    for (int i = 0; i < levels; ++i)
        text += "}";
    EXPECT_EQ(End(text), text.size());
    std::string truncated = text.substr(0, text.size() - 1);
    EXPECT_EQ(End(truncated), 0u);
    // The innermost element is found by its path.
    std::string path;
    for (int i = 0; i < 1000; ++i)
        path += "x.";
    std::string shallow;
    for (int i = 0; i < 1000; ++i)
        shallow += "(x){";
    shallow += "(y){1}";
    for (int i = 0; i < 1000; ++i)
        shallow += "}";
    EXPECT_EQ(Find(shallow, (path + "y").c_str()), int(4 * 1000));
}

TEST(qvOMLEscapes, EncodeEveryStructuralCharacter)
{
    EXPECT_EQ(Encoded("a&(b)[c]{d}"), "a&G&Ab&B&Cc&D&Ed&F");
    EXPECT_EQ(Encoded("plain"), "plain");
    EXPECT_EQ(Encoded(""), "");
    // Inserted codes are not scanned again: & becomes &G only once.
    EXPECT_EQ(Encoded("&&"), "&G&G");
}

TEST(qvOMLEscapes, DecodeIsLeftToRightAndStopsAtAnUnknownCode)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&G&A&B&C&D&E&F", "&()[]{}"},
        {"&GA", "&A"}, // continues after the produced &
        {"&G&A", "&("},
        {"&X&A", "&X&A"},          // unknown code first: the whole text stays
        {"a&Ab&Xc&A", "a(b&Xc&A"}, // the rest after the unknown code stays
        {"&g&A", "&g&A"},          // code letters are upper-case
        {"&&A", "&&A"},
        {"abc&", "abc&"}, // truncated code
        {"&", "&"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Decoded(c.in), c.out) << c.in;
}

TEST(qvOMLEscapes, EncodeThenDecodeGivesAnyTextBack)
{
    std::mt19937 random(12345);
    const char structural[] = "&()[]{}GABCDEF";
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 64, ' ');
        for (char& c : text) {
            // Favour the escape alphabet so that codes and near-codes occur often.
            c = random() % 2 ? structural[random() % 14] : char(1 + random() % 255);
        }
        CQVStrBuf buf(text.c_str());
        ASSERT_EQ(qvOMLEncode(buf), 1);
        for (uint32_t i = 0; i < buf.Length(); ++i) {
            char b = buf.GetAt(i);
            ASSERT_EQ(std::string("()[]{}").find(b), std::string::npos) << "structural byte left";
        }
        ASSERT_EQ(qvOMLDecode(buf), 1);
        ASSERT_EQ(std::string(buf.Str()), text);
    }
}

TEST(qvOMLCompose, WritesAllThreeBracketsUnescaped)
{
    CQVStrBuf out;
    ASSERT_EQ(qvOMLCompose("A", "", "1", out), 1);
    EXPECT_STREQ(out.Str(), "(A)[]{1}");
    ASSERT_EQ(qvOMLCompose("&A", nullptr, "(B){2}", out), 1);
    EXPECT_STREQ(out.Str(), "(&A)[]{(B){2}}");
}

TEST(qvOMLGetPart, FindsRawPartsAndRefusesThoseInsideTheContent)
{
    const struct {
        const char* element;
        char open, close;
        const char* part;
    } cases[] = {
        {"(A)[x]{1}", '(', ')', "A"},
        {"(A)[x]{1}", '[', ']', "x"},
        {"(A)[x]{1}", '{', '}', "1"},
        {"(A&B)[c&G]{&E}", '(', ')', "A&B"}, // raw, still escaped
        {"(A&B)[c&G]{&E}", '{', '}', "&E"},
        {"(A){(B){1}}", '{', '}', ""},    // content holding elements
        {"(A){(B)[y]{1}}", '[', ']', ""}, // the only [ lies inside the content
        {"(A){1}", '[', ']', ""},
        {"xx(B){2}", '(', ')', "B"},
        {"(A", '(', ')', ""},
        {"()", '(', ')', ""},
    };
    for (const auto& c : cases) {
        CQVStrBuf out("stale");
        ASSERT_EQ(qvOMLGetPart(c.element, uint32_t(std::strlen(c.element)), c.open, c.close, out),
                  1);
        EXPECT_STREQ(out.Str(), c.part) << c.element << " " << c.open;
    }
}

TEST(qvOMLFirstChild, OnlyForContentHoldingElements)
{
    const struct {
        const char* text;
        uint32_t position;
        uint32_t child;
    } cases[] = {
        {"(A){(B){1}}", 0, 4}, {"(A){ (B){1}}", 0, 5},     // first structural byte after {
        {"(A)[c]{(B)}", 0, 7}, {"(A){1}", 0, 0},           // plain content
        {"(A){}", 0, 0},                                   // empty content
        {"(A)", 0, 0},                                     // no content
        {"(A){", 0, 0},                                    // malformed
        {"(A)(B){(C)}", 0, 0},                             // B's content is not A's
        {"(A)(B){(C)}", 3, 7}, {"(Z){1}x(A){(B)}", 6, 11}, // from the scan position before A
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvOMLFirstChild(c.text, uint32_t(std::strlen(c.text)), c.position), c.child)
            << c.text << " at " << c.position;
}

TEST(qvOMLFindPath, NamesSegmentsSeparatorsAndEmptySegments)
{
    const std::string opt = "(Option){(Type){1}(Local){(Wnd){(Handle){7}}}}(Idle){1}";
    const int type = int(opt.find("(Type)"));
    const int local = int(opt.find("(Local)"));
    const int wnd = int(opt.find("(Wnd)"));
    const int handle = int(opt.find("(Handle)"));
    const int idle = int(opt.find("(Idle)"));
    const struct {
        const std::string text;
        const char* path;
        int position;
    } cases[] = {
        {opt, "", 0},
        {opt, "Option", 0},
        {opt, "Idle", idle},
        {opt, "Option.Type", type},
        {opt, "Option.Local", local},
        {opt, "Option.Local.Wnd.Handle", handle},
        {opt, "Option.", type}, // ends with the separator: first child
        {opt, "Option.Local.", wnd},
        {opt, ".Type", type}, // empty segment: the first top-level element
        {opt, ".Local.Wnd", wnd},
        {opt, ".", type},
        {opt, "..", -1}, // Type has no children
        {opt, "Option.Missing", -1},
        {opt, "Missing", -1},
        {opt, "option", -1}, // case-sensitive
        {opt, "Idle.x", -1}, // plain content has no children
        {opt, "Idle.", -1},
        {opt, "Type", -1}, // only the top level is searched
        {"", "", 0},
        {"", "A", -1},
        {"(A){", "A", -1},
        // A leading line feed picks the separator.
        {"(x){(a.b){1}}", "\n/x/a.b", 4},
        {"(x){(a.b){1}}", "x.a.b", -1},
        {"(x){(a.b){1}}", "\n/x/", 4},
        {"(x){(a.b){1}}", "\n/", 0},
        {"(\n){1}", "\n", 0}, // a lone line feed is a name
        // Names are decoded, segments are not.
        {"(a&Bb){1}", "a)b", 0},
        {"(a&Bb){1}", "a&Bb", -1},
        {"(a&Xb&A){1}", "a&Xb&A", 0}, // decoding stopped at &X
        // Bytes before an element's ( belong to it.
        {"(A){1}xx(B){2}", "B", 6},
        // Elements without a name are never matched but are skipped.
        {"[c]{1}(A){2}", "A", 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Find(c.text, c.path), c.position) << c.text << " / " << c.path;
    EXPECT_EQ(qvOMLFindPath(nullptr, 0, ""), -1);
    EXPECT_EQ(qvOMLFindPath("", 0, nullptr), -1);
}

TEST(qvOMLFindPath, PathLengthLimitsTheSegments)
{
    const char* text = "(A){(B){1}}";
    EXPECT_EQ(qvOMLFindPathN(text, 11, "A.Bxyz", 3), 4);
    EXPECT_EQ(qvOMLFindPathN(text, 11, "A.Bxyz", 1), 0);
    EXPECT_EQ(qvOMLFindPathN(text, 11, "A.Bxyz", 0), 0);
}

namespace {

// The path finder written plainly: every element on the way is scanned to
// its end before it is matched or entered. The finder under test enters
// matched elements without scanning them again; both must answer the same
// for any text.
bool RefNameMatches(const char* text, uint32_t start, uint32_t end, const std::string& segment)
{
    uint32_t open = qvOMLNextStructural(text, end, start);
    if (open >= end || text[open] != '(')
        return false;
    uint32_t close = qvOMLNextStructural(text, end, open + 1);
    if (close >= end || text[close] != ')')
        return false;
    return Decoded(std::string(text + open + 1, close - open - 1)) == segment;
}

int RefFind(const std::string& s, const std::string& path)
{
    const char* text = s.data();
    const uint32_t length = uint32_t(s.size());
    char separator = '.';
    size_t at = 0;
    if (path.size() >= 2 && path[0] == '\n') {
        separator = path[1];
        at = 2;
    }
    uint32_t current = 0;
    for (;;) {
        size_t cut = path.find(separator, at);
        const bool last = cut == std::string::npos;
        const std::string segment = path.substr(at, last ? std::string::npos : cut - at);
        if (segment.empty()) {
            if (last)
                return int(current);
        } else {
            for (;;) {
                uint32_t end = qvOMLElementEnd(text, length, current);
                if (end == 0)
                    return -1;
                if (RefNameMatches(text, current, end, segment))
                    break;
                current = end;
            }
        }
        if (last)
            return int(current);
        uint32_t child = qvOMLFirstChild(text, length, current);
        if (child == 0)
            return -1;
        current = child;
        at = cut + 1;
    }
}

// A random element tree of names a and b, with classes, plain contents and
// bytes between elements now and then.
std::string RandomTree(std::mt19937& rng, int depth)
{
    std::string text;
    const int count = int(rng() % 3) + (depth == 0 ? 1 : 0);
    for (int i = 0; i < count; ++i) {
        if (rng() % 6 == 0)
            text += "x";
        text += rng() % 2 ? "(a)" : (rng() % 4 ? "(b)" : "(&Aa)");
        if (rng() % 4 == 0)
            text += "[c]";
        const int kind = int(rng() % 4);
        if (kind == 1)
            text += "{v}";
        else if (kind >= 2 && depth < 5)
            text += "{" + RandomTree(rng, depth + 1) + "}";
    }
    return text;
}

} // namespace

TEST(qvOMLFindPath, AnswersAsThePlainFinderOnAnyText)
{
    std::mt19937 rng(75);
    const char structural[] = "()[]{}a&x.";
    const char* segments[] = {"a", "b", "", "(a", "c"};
    for (int n = 0; n < 200000; ++n) {
        std::string text = RandomTree(rng, 0);
        // Most texts get a fault or two: a byte changed, removed or added.
        for (int faults = int(rng() % 3); faults > 0 && !text.empty(); --faults) {
            const size_t at = rng() % text.size();
            const char c = structural[rng() % (sizeof(structural) - 1)];
            switch (rng() % 3) {
            case 0:
                text[at] = c;
                break;
            case 1:
                text.erase(at, 1);
                break;
            default:
                text.insert(at, 1, c);
            }
        }
        std::string path;
        for (int k = int(rng() % 4); k >= 0; --k)
            path += std::string(segments[rng() % 5]) + (k ? "." : "");
        if (rng() % 8 == 0)
            path += ".";
        if (rng() % 8 == 0) { // the same path with its own separator
            std::replace(path.begin(), path.end(), '.', '/');
            path = "\n/" + path;
        }
        ASSERT_EQ(Find(text, path.c_str()), RefFind(text, path)) << text << " / " << path;
    }
}

// A path through nested elements scans the text once: each level more costs
// the same number of bytes.
TEST(qvOMLFindPath, DeepPathsCostTheirLength)
{
    auto scanned = [](size_t depth) {
        std::string text, path;
        for (size_t i = 0; i < depth; ++i) {
            text += "(a){";
            path += "a.";
        }
        text += "(z){v}" + std::string(depth, '}');
        path += "z";
        const uint64_t before = qvOMLScanCount();
        EXPECT_EQ(Find(text, path.c_str()), int(4 * depth));
        return qvOMLScanCount() - before;
    };
    const uint64_t s1 = scanned(1000), s2 = scanned(2000), s4 = scanned(4000);
    ASSERT_EQ(s4 - s2, 2 * (s2 - s1));
    EXPECT_LT(scanned(200000), 8 * 1000006u); // 1 MB of text
}
