/*
 * Implements a growable, zero-terminated byte string held as a block, a length and a capacity; an
 * empty string may have no block at all. Assign and Append get their space from Reserve, while
 * Insert and Replace open a gap with Splice. Lengths stay below 0xFFFFFFFF so that the terminator
 * still fits a 32-bit capacity. When memory runs out, Assign has already dropped the old text,
 * whereas Append, Insert and Replace leave it as it was.
 */
#include "CQVStrBuf.h"

#include <cstring>
#include <utility>

#include "qvAlloc.h"

namespace {

const char* OrEmpty(const char* text)
{
    return text ? text : "";
}

// Capacity for `bytes` bytes: rounded up to a multiple of 32; 0 when it does
// not fit 32 bits.
uint32_t RoundCapacity(uint64_t bytes)
{
    // 1 gives 32 and 33 gives 64. Above 0xFFFFFFE0 the next multiple is 0x100000000, which no
    // longer fits and gives 0.
    uint64_t rounded = (bytes + 31) / 32 * 32;
    return rounded > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(rounded);
}

// True when `range` lies inside [position, position + length) of the text,
// i.e. its end does not pass the text's end.
bool RangeInside(uint32_t position, uint32_t length, uint32_t textLength)
{
    // Subtracts instead of adding because the sum could wrap: position 5 with length 0xFFFFFFFF
    // would add up to 4 and seem to fit a text of 10.
    return position <= textLength && length <= textLength - position;
}

} // namespace

CQVStrBuf::CQVStrBuf(const CQVStrBuf& other)
{
    // A constructor has no result, so a failed copy shows only as an empty string. Callers that
    // care compare the length, as CQVSetting::Set does.
    AssignBuf(other);
}

CQVStrBuf::CQVStrBuf(CQVStrBuf&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_length(std::exchange(other.m_length, 0)),
      m_capacity(std::exchange(other.m_capacity, 0))
{
}

CQVStrBuf::CQVStrBuf(const char* text, uint32_t maximum)
{
    Assign(text, maximum);
}

CQVStrBuf::~CQVStrBuf()
{
    Free();
}

CQVStrBuf& CQVStrBuf::operator=(const CQVStrBuf& other)
{
    if (this != &other)
        AssignBuf(other);
    return *this;
}

CQVStrBuf& CQVStrBuf::operator=(CQVStrBuf&& other) noexcept
{
    // Without this test a self-move would free the very block it is about to take.
    if (this != &other) {
        Free();
        m_data = std::exchange(other.m_data, nullptr);
        m_length = std::exchange(other.m_length, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

CQVStrBuf& CQVStrBuf::operator=(const char* text)
{
    Assign(text);
    return *this;
}

void CQVStrBuf::Free()
{
    qvFree(m_data);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

// `length` excludes the terminator. The block never shrinks, and with `keep` 0 the old text is
// dropped only if a new block is needed. On failure the old block stays in place.
int CQVStrBuf::Reserve(uint32_t length, int keep)
{
    uint64_t needed = uint64_t(length) + 1;
    if (m_capacity >= needed)
        return 1;
    uint32_t capacity = RoundCapacity(needed);
    if (capacity == 0)
        return 0;
    char* block = static_cast<char*>(qvAlloc(capacity));
    if (!block)
        return 0;
    if (keep && m_data) {
        std::memcpy(block, m_data, m_length + 1);
    } else {
        block[0] = 0;
        m_length = 0;
    }
    qvFree(m_data);
    m_data = block;
    m_capacity = capacity;
    return 1;
}

int CQVStrBuf::Assign(const char* text, uint32_t maximum)
{
    text = OrEmpty(text);
    // Reads at most `maximum` bytes, so the text needs no terminator within that range.
    size_t length = strnlen(text, maximum);
    if (length >= 0xFFFFFFFFu) {
        Free();
        return 0;
    }
    // The old block goes first; a text that points into it is copied out
    // before the block is released.
    char* old = m_data;
    bool aliases = old && text >= old && text < old + m_capacity;
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    if (!aliases)
        qvFree(old);
    int result = 1;
    // An empty text allocates nothing and leaves the string without a block.
    if (length > 0) {
        result = Reserve(static_cast<uint32_t>(length), 0);
        if (result) {
            std::memcpy(m_data, text, length);
            m_data[length] = 0;
            m_length = static_cast<uint32_t>(length);
        }
    }
    if (aliases)
        qvFree(old);
    return result;
}

int CQVStrBuf::AssignBuf(const CQVStrBuf& other)
{
    return Assign(other.Str(), other.Length());
}

int CQVStrBuf::Append(const char* text, uint32_t maximum)
{
    text = OrEmpty(text);
    size_t add = strnlen(text, maximum);
    if (add == 0)
        return 1;
    // Added in 64 bits, since two 32-bit lengths could wrap and pass the limit.
    uint64_t total = uint64_t(m_length) + add;
    if (total >= 0xFFFFFFFFull)
        return 0;
    // Reserve may move the block; keep a text that lies inside it reachable.
    bool aliases = m_data && text >= m_data && text < m_data + m_capacity;
    size_t offset = aliases ? size_t(text - m_data) : 0;
    if (!Reserve(static_cast<uint32_t>(total), 1))
        return 0;
    if (aliases)
        text = m_data + offset;
    std::memmove(m_data + m_length, text, add);
    m_length = static_cast<uint32_t>(total);
    // The copy has overwritten the old terminator, so a new one is set. `add` was measured
    // beforehand, so appending "ab" to itself gives "abab".
    m_data[m_length] = 0;
    return 1;
}

int CQVStrBuf::AppendBuf(const CQVStrBuf& other)
{
    return Append(other.Str(), other.Length());
}

int CQVStrBuf::AppendChar(char character)
{
    // A zero character makes this an empty text, so nothing is appended and the result is 1.
    char text[2] = {character, 0};
    return Append(text);
}

bool CQVStrBuf::Equal(const char* text) const
{
    return std::strcmp(Str(), OrEmpty(text)) == 0;
}

int CQVStrBuf::CompareAt(uint32_t position, uint32_t count, const char* text) const
{
    text = OrEmpty(text);
    if (position < m_length)
        return std::strncmp(m_data + position, text, count);
    // At the very end nothing is left to compare, so only an empty text matches. Beyond the end
    // the answer is -1 even for an empty text.
    if (position == m_length)
        return text[0] == 0 ? 0 : -1;
    return -1;
}

int CQVStrBuf::Find(const char* text, uint32_t start) const
{
    text = OrEmpty(text);
    if (start < m_length) {
        const char* found = std::strstr(m_data + start, text);
        // The index counts from the start of the string, not from `start`: looking for "b" from 2
        // in "abcb" gives 3.
        return found ? static_cast<int>(found - m_data) : -1;
    }
    if (start == m_length && text[0] == 0)
        return static_cast<int>(m_length);
    return -1;
}

int CQVStrBuf::FindOneOf(const char* set, uint32_t start) const
{
    if (!set || set[0] == 0)
        return -1;
    for (uint32_t i = start; i < m_length; ++i) {
        // strchr also finds the terminator of `set`, so a zero byte inside the text would match
        // without the first test.
        if (m_data[i] != 0 && std::strchr(set, m_data[i]))
            return static_cast<int>(i);
    }
    return -1;
}

int CQVStrBuf::ReverseFindOneOf(const char* set, uint32_t start) const
{
    if (!set || set[0] == 0 || m_length == 0)
        return -1;
    uint32_t i = start >= m_length ? m_length - 1 : start;
    for (;; --i) {
        if (m_data[i] != 0 && std::strchr(set, m_data[i]))
            return static_cast<int>(i);
        // Tested before the decrement: `i` is unsigned and would wrap from 0 to a huge index.
        if (i == 0)
            return -1;
    }
}

// Replaces `length` bytes at `position` with a gap of `insert` bytes that the caller must fill.
// The range must already lie inside the text. For "abcdef" with position 2, length 3 and insert 1,
// the tail "f" and its terminator move from 5 to 3 and the length becomes 4. A null result means
// nothing changed.
char* CQVStrBuf::Splice(uint32_t position, uint32_t length, uint32_t insert)
{
    uint64_t total = uint64_t(m_length) - length + insert;
    if (total >= 0xFFFFFFFFull)
        return nullptr;
    uint32_t tail = m_length - position - length;
    if (m_data && total + 1 <= m_capacity) {
        std::memmove(m_data + position + insert, m_data + position + length, tail + 1);
    } else {
        uint32_t capacity = RoundCapacity(total + 1);
        char* block = capacity ? static_cast<char*>(qvAlloc(capacity)) : nullptr;
        if (!block)
            return nullptr;
        if (m_data) {
            std::memcpy(block, m_data, position);
            std::memcpy(block + position + insert, m_data + position + length, tail + 1);
        } else {
            // Without a block the length is 0, so there is no head or tail to copy and only the
            // terminator is set.
            block[insert] = 0;
        }
        qvFree(m_data);
        m_data = block;
        m_capacity = capacity;
    }
    m_length = static_cast<uint32_t>(total);
    return m_data + position;
}

int CQVStrBuf::Insert(uint32_t position, uint32_t length, uint32_t count, char character)
{
    // A range that passes the end is ignored and still returns 1, so the result reports only a
    // failure to get space.
    if (!RangeInside(position, length, m_length))
        return 1;
    if (length == 0 && count == 0)
        return 1;
    char* hole = Splice(position, length, count);
    if (!hole)
        return 0;
    // Insert(1, 2, 3, 'x') on "abcd" replaces "bc" and gives "axxxd".
    std::memset(hole, character, count);
    return 1;
}

int CQVStrBuf::Replace(uint32_t position, uint32_t length, const char* text)
{
    if (!RangeInside(position, length, m_length))
        return 1;
    text = OrEmpty(text);
    // A text that lies inside this buffer is copied first, since the splice
    // moves bytes under it.
    CQVStrBuf copy;
    if (m_data && text >= m_data && text < m_data + m_capacity) {
        if (!copy.Assign(text))
            return 0;
        text = copy.Str();
    }
    size_t insert = std::strlen(text);
    if (insert >= 0xFFFFFFFFu)
        return 0;
    // Nothing to remove or add; returning here spares a string without a block an allocation.
    if (length == 0 && insert == 0)
        return 1;
    char* hole = Splice(position, length, static_cast<uint32_t>(insert));
    if (!hole)
        return 0;
    std::memcpy(hole, text, insert);
    return 1;
}

int CQVStrBuf::Mid(uint32_t position, uint32_t maximum, CQVStrBuf& result) const
{
    if (position >= m_length) {
        result.Free();
        return 1;
    }
    // `result` may be this same string, because Assign copes with a text that lies in its own
    // block.
    return result.Assign(m_data + position, maximum);
}

CQVStrBuf CQVStrBuf::Mid(uint32_t position, uint32_t maximum) const
{
    CQVStrBuf result;
    // The status is dropped here, so a failed allocation looks like an empty part.
    Mid(position, maximum, result);
    return result;
}

int CQVStrBuf::SetLength(uint32_t length)
{
    if (!m_data)
        return length == 0 ? 1 : 0;
    // Does not grow the block: the caller reserves first and writes the bytes itself. When the
    // length goes up, whatever stands in the block becomes part of the text.
    if (uint64_t(length) + 1 > m_capacity)
        return 0;
    m_data[length] = 0;
    m_length = length;
    return 1;
}

namespace {

CQVStrBuf Concat(const char* left, uint32_t leftLength, const char* right, uint32_t rightLength)
{
    CQVStrBuf result;
    uint64_t total = uint64_t(leftLength) + rightLength;
    if (total == 0 || total >= 0xFFFFFFFFull)
        return result;
    // Reserves the full total once, so the two appends below find their space and cannot leave
    // only the left half. Failure gives an empty string.
    if (!result.Reserve(static_cast<uint32_t>(total), 0))
        return result;
    result.Append(left, leftLength);
    result.Append(right, rightLength);
    return result;
}

} // namespace

CQVStrBuf operator+(const CQVStrBuf& left, const CQVStrBuf& right)
{
    return Concat(left.Str(), left.Length(), right.Str(), right.Length());
}

CQVStrBuf operator+(const CQVStrBuf& left, const char* right)
{
    right = right ? right : "";
    return Concat(left.Str(), left.Length(), right, static_cast<uint32_t>(std::strlen(right)));
}

CQVStrBuf operator+(const char* left, const CQVStrBuf& right)
{
    left = left ? left : "";
    return Concat(left, static_cast<uint32_t>(std::strlen(left)), right.Str(), right.Length());
}
