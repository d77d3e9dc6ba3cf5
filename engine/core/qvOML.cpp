#include "qvOML.h"

#include <cstring>
#include <utility>

namespace {

// The character each code letter stands for, or 0 for a letter that is no
// code.
char CodeChar(char letter)
{
    switch (letter) {
    case 'G':
        return '&';
    case 'A':
        return '(';
    case 'B':
        return ')';
    case 'C':
        return '[';
    case 'D':
        return ']';
    case 'E':
        return '{';
    case 'F':
        return '}';
    default:
        return 0;
    }
}

// The code letter of a character that must be escaped, or 0.
char CodeLetter(char character)
{
    switch (character) {
    case '&':
        return 'G';
    case '(':
        return 'A';
    case ')':
        return 'B';
    case '[':
        return 'C';
    case ']':
        return 'D';
    case '{':
        return 'E';
    case '}':
        return 'F';
    default:
        return 0;
    }
}

thread_local uint64_t g_scanned = 0;

// Adds the bytes from `from` to where `at` stands when the scan returns.
struct ScanCount {
    const uint32_t& at;
    uint32_t from;
    ~ScanCount()
    {
        if (at > from)
            g_scanned += at - from;
    }
};

// Positions are reported as int by the path finder, so texts stop there.
constexpr uint32_t kMaxText = 0x7FFFFFF0u;

// Compares the decoded form of raw[0, rawLength) with segment[0,
// segmentLength) without building the decoded text.
bool DecodedEquals(const char* raw, uint32_t rawLength, const char* segment, size_t segmentLength)
{
    size_t s = 0;
    uint32_t r = 0;
    while (r < rawLength) {
        char c = raw[r];
        if (c == '&') {
            char decoded = r + 1 < rawLength ? CodeChar(raw[r + 1]) : 0;
            if (decoded == 0)
                break; // decoding ends here: the rest is literal
            if (s >= segmentLength || segment[s] != decoded)
                return false;
            ++s;
            r += 2;
            continue;
        }
        if (s >= segmentLength || segment[s] != c)
            return false;
        ++s;
        ++r;
    }
    // Literal rest after an unknown code.
    uint32_t rest = rawLength - r;
    if (segmentLength - s != rest)
        return false;
    return rest == 0 || std::memcmp(raw + r, segment + s, rest) == 0;
}

// True when the element in [start, end) has a name equal to the segment.
bool NameMatches(const char* text, uint32_t start, uint32_t end, const char* segment,
                 size_t segmentLength)
{
    uint32_t open = qvOMLNextStructural(text, end, start);
    if (open >= end || text[open] != '(')
        return false;
    uint32_t close = qvOMLNextStructural(text, end, open + 1);
    if (close >= end || text[close] != ')')
        return false;
    return DecodedEquals(text + open + 1, close - open - 1, segment, segmentLength);
}

// qvOMLFirstChild for an element the scanner accepts, found from its head
// alone: the element's '{' is the first one before the head ends (where the
// scanner would end an element without content), and its first child is the
// next structural character when that opens an element.
uint32_t FirstChildInside(const char* text, uint32_t length, uint32_t position)
{
    char p = 0;
    uint32_t i = qvOMLNextStructural(text, length, position);
    for (; i < length; i = qvOMLNextStructural(text, length, i + 1)) {
        char c = text[i];
        if (c == '{')
            break;
        if (c == '}' || (c == '(' && (p == ')' || p == ']')) || (c == '[' && p == ']'))
            return 0;
        p = c;
    }
    if (i >= length)
        return 0;
    uint32_t child = qvOMLNextStructural(text, length, i + 1);
    if (child >= length || (text[child] != '(' && text[child] != '[' && text[child] != '{'))
        return 0;
    return child;
}

} // namespace

uint64_t qvOMLScanCount()
{
    return g_scanned;
}

uint32_t qvOMLNextStructural(const char* text, uint32_t length, uint32_t start)
{
    if (text == nullptr)
        return length;
    uint32_t i = start;
    while (i < length && !qvOMLIsStructural(text[i]))
        ++i;
    if (i > start)
        g_scanned += i - start;
    return i < length ? i : length;
}

int qvOMLEncode(CQVStrBuf& text)
{
    uint32_t length = text.Length();
    const char* in = text.Str();
    uint32_t codes = 0;
    for (uint32_t i = 0; i < length; ++i)
        if (CodeLetter(in[i]))
            ++codes;
    if (codes == 0)
        return 1;
    if (length > kMaxText - codes)
        return 0;
    CQVStrBuf out;
    if (!out.Reserve(length + codes, 0))
        return 0;
    char* o = out.Data();
    uint32_t w = 0;
    for (uint32_t i = 0; i < length; ++i) {
        char letter = CodeLetter(in[i]);
        if (letter) {
            o[w++] = '&';
            o[w++] = letter;
        } else {
            o[w++] = in[i];
        }
    }
    out.SetLength(w);
    text = std::move(out);
    return 1;
}

int qvOMLDecode(CQVStrBuf& text)
{
    char* data = text.Data();
    uint32_t length = text.Length();
    if (data == nullptr)
        return 1;
    uint32_t r = 0;
    uint32_t w = 0;
    while (r < length) {
        char c = data[r];
        if (c == '&') {
            char decoded = r + 1 < length ? CodeChar(data[r + 1]) : 0;
            if (decoded == 0)
                break;
            data[w++] = decoded;
            r += 2;
        } else {
            data[w++] = c;
            ++r;
        }
    }
    // After an unknown code the rest stays as it is.
    if (r < length && w != r)
        std::memmove(data + w, data + r, length - r);
    w += length - r;
    text.SetLength(w);
    return 1;
}

int qvOMLCompose(const char* name, const char* cls, const char* content, CQVStrBuf& result)
{
    result.Free();
    if (name == nullptr)
        name = "";
    if (cls == nullptr)
        cls = "";
    if (content == nullptr)
        content = "";
    size_t total = std::strlen(name) + std::strlen(cls) + std::strlen(content) + 6;
    if (total > kMaxText)
        return 0;
    if (!result.Reserve(uint32_t(total), 0))
        return 0;
    // The block holds everything, so these appends cannot fail.
    result.Append("(");
    result.Append(name);
    result.Append(")[");
    result.Append(cls);
    result.Append("]{");
    result.Append(content);
    result.Append("}");
    return 1;
}

int qvOMLGetPart(const char* element, uint32_t length, char open, char close, CQVStrBuf& result)
{
    result.Free();
    if (element == nullptr)
        return 1;
    uint32_t at = 0;
    for (; at < length; ++at) {
        if (element[at] == open)
            break;
        if (element[at] == '{')
            return 1; // the part would lie inside the content
    }
    if (at >= length)
        return 1;
    uint32_t next = qvOMLNextStructural(element, length, at + 1);
    if (next >= length || element[next] != close)
        return 1;
    if (next == at + 1)
        return 1;
    return result.Assign(element + at + 1, next - at - 1);
}

// Scans the structural characters with the previous one (p) and a depth D
// that grows on ( [ { after { and shrinks on } after ) ] } while above 1.
// Each case below is one row of the scanner's table.
uint32_t qvOMLElementEnd(const char* text, uint32_t length, uint32_t start)
{
    if (text == nullptr || length > kMaxText)
        return 0;
    char p = 0; // no previous structural character yet
    uint32_t depth = 0;
    uint32_t last = 0;
    uint32_t i = start;
    const ScanCount count{i, start};
    for (; i < length; ++i) {
        char c = text[i];
        if (!qvOMLIsStructural(c))
            continue;
        switch (c) {
        case '(':
            if (p == '(' || p == '[')
                return 0;
            if (p == ')' || p == ']' || p == '}') {
                if (depth == 0)
                    return i;
            } else if (p == '{') {
                ++depth;
            }
            break;
        case ')':
            if (p != '(')
                return 0;
            break;
        case '[':
            if (p == '[')
                return 0;
            if (p == ']' || p == '}') {
                if (depth == 0)
                    return i;
            } else if (p == '{') {
                ++depth;
            }
            break;
        case ']':
            if (p != '[')
                return 0;
            break;
        case '{':
            if (p == '}') {
                if (depth == 0)
                    return i;
            } else if (p == '{') {
                ++depth;
            }
            break;
        case '}':
            if (p == 0 || p == '(' || p == '[')
                return 0;
            if (p == '{') {
                if (depth == 0)
                    return i + 1;
            } else { // ) ] }
                if (depth == 0)
                    return i;
                if (depth == 1)
                    return i + 1;
                --depth;
            }
            break;
        }
        p = c;
        last = i;
    }
    if (p == ')' || p == ']')
        return last + 1;
    return 0;
}

uint32_t qvOMLFirstChild(const char* text, uint32_t length, uint32_t position)
{
    uint32_t end = qvOMLElementEnd(text, length, position);
    if (end == 0)
        return 0;
    uint32_t brace = position;
    while (brace < end && text[brace] != '{')
        ++brace;
    if (brace >= end)
        return 0;
    uint32_t child = qvOMLNextStructural(text, end, brace + 1);
    // The element's last byte is its closing '}'.
    if (child >= end - 1)
        return 0;
    return child;
}

int qvOMLFindPath(const char* text, uint32_t length, const char* path)
{
    if (path == nullptr)
        return -1;
    return qvOMLFindPathN(text, length, path, std::strlen(path));
}

int qvOMLFindPathN(const char* text, uint32_t length, const char* path, size_t pathLength)
{
    if (text == nullptr || path == nullptr || length > kMaxText)
        return -1;
    char separator = '.';
    const char* segment = path;
    const char* pathEnd = path + pathLength;
    if (pathLength >= 2 && path[0] == '\n') {
        separator = path[1];
        segment = path + 2;
    }
    // Once the path has entered an element the scanner accepted whole, every
    // element inside it is accepted too (the scanner's rows depend on the
    // depth only at depth 0 and 1, which an element inside never reaches in
    // its parent's scan): a match there is taken without scanning it to its
    // end, so a path through deeply nested elements scans the text once.
    bool inside = false;
    uint32_t current = 0;
    for (;;) {
        const char* segmentEnd =
            static_cast<const char*>(std::memchr(segment, separator, size_t(pathEnd - segment)));
        if (segmentEnd == nullptr)
            segmentEnd = pathEnd;
        bool last = segmentEnd == pathEnd;
        size_t segmentLength = size_t(segmentEnd - segment);
        if (segmentLength == 0) {
            if (last)
                return int(current);
        } else {
            for (;;) {
                if (inside && NameMatches(text, current, length, segment, segmentLength))
                    break;
                uint32_t end = qvOMLElementEnd(text, length, current);
                if (end == 0)
                    return -1;
                if (!inside && NameMatches(text, current, end, segment, segmentLength))
                    break;
                current = end;
            }
        }
        if (last)
            return int(current);
        uint32_t child = inside ? FirstChildInside(text, length, current)
                                : qvOMLFirstChild(text, length, current);
        if (child == 0)
            return -1;
        inside = true;
        current = child;
        segment = segmentEnd + 1;
    }
}
