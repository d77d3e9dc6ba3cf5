/*
 * Keeps a copy of an option text and looks its values up on demand. Parse must come first; every
 * lookup then goes through Content, which asks the parser for the element at a path, and the
 * numeric ones pass the result to ReadNumber, with ReadInt clamping it further.
 */
#include "CQVExtOption.h"

#include <cstring>
#include <limits>

#include "IQVOMLParser.h"
#include "IQVString.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

CQVExtOption::~CQVExtOption()
{
    if (m_parser)
        m_parser->Delete();
    if (m_text)
        m_text->Delete();
}

int CQVExtOption::Parse(const char* option)
{
    // One Parse per object: a second call is refused, also after a failed first one.
    if (m_text || m_parser)
        return 0;
    m_text = qvStringNew(option ? option : "");
    m_parser = qvOMLNew();
    return m_text && m_parser ? 1 : 0;
}

const char* CQVExtOption::Content(const char* path)
{
    if (!m_text || !m_parser || !path)
        return nullptr;
    return m_parser->GetContent(m_text, path);
}

bool CQVExtOption::Has(const char* path)
{
    return Content(path) != nullptr;
}

int32_t CQVExtOption::Int(const char* path, int32_t def)
{
    const char* content = Content(path);
    return content ? ReadInt(content) : def;
}

int64_t CQVExtOption::Number(const char* path, int64_t def)
{
    const char* content = Content(path);
    return content ? ReadNumber(content) : def;
}

int CQVExtOption::Text(const char* path, char* out, uint32_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    const char* content = Content(path);
    if (!content)
        return 0;
    size_t length = strlen(content);
    // The ending zero needs a byte too: size 4 takes "abc" but not "abcd".
    if (length >= size)
        return 0;
    memcpy(out, content, length + 1);
    return 1;
}

int64_t CQVExtOption::ReadNumber(const char* text)
{
    if (!text)
        return 0;
    while (IsBlank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    // Accumulate as a negative value, whose range is the larger one.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool overflow = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        int digit = *text - '0';
        // Tests before multiplying, as signed overflow is undefined. At value -922337203685477580
        // the digit 8 passes and gives exactly kMin, while 9 makes the limit -922337203685477579
        // and sets overflow.
        if (value < (kMin + digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (overflow)
        return negative ? kMin : std::numeric_limits<int64_t>::max();
    // kMin has no positive counterpart, so an unsigned 9223372036854775808 is cut to the maximum
    // here.
    if (!negative)
        return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
    return value;
}

int32_t CQVExtOption::ReadInt(const char* text)
{
    int64_t value = ReadNumber(text);
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}
