/*
 * Allocates and measures length-prefixed UTF-16 texts and converts them to and from UTF-8. The
 * allocating functions end in SysAllocStringLen, which alone lays out the block; lengths are read
 * back from the prefix rather than by searching for a NUL. The lenient conversions replace what
 * they cannot represent, while the strict one reports failure.
 */
#include "qvComBstr.h"

#include <cstdlib>
#include <cstring>

#include "qvOsUtf.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// The byte length travels in 32 bits, the NUL unit after the text too.
constexpr uint32_t kMaxUnits = (UINT32_MAX - sizeof(uint32_t) - sizeof(OLECHAR)) / 2;

// The block starts with the byte length, four bytes before the pointer callers hold; that start is
// also what free needs.
uint32_t* Header(BSTR text)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

void PutUtf16(char32_t c, std::u16string& out)
{
    if (c < 0x10000) {
        out += char16_t(c);
        return;
    }
    // U+1F600 leaves 0xF600 here: the upper bits 0x3D give 0xD83D, the lower ten 0x200 give
    // 0xDE00.
    c -= 0x10000;
    out += char16_t(0xD800 | (c >> 10));
    out += char16_t(0xDC00 | (c & 0x3FF));
}

} // namespace

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length)
{
    if (length > kMaxUnits)
        return nullptr;
    const size_t bytes = size_t(length) * sizeof(OLECHAR);
    auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    const uint32_t byteLength = uint32_t(bytes);
    std::memcpy(block, &byteLength, sizeof byteLength);
    auto* units = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
    if (text)
        std::memcpy(units, text, bytes);
    else
        std::memset(units, 0, bytes);
    units[length] = 0;
    return units;
}

BSTR SysAllocString(const OLECHAR* text)
{
    if (!text)
        return nullptr;
    size_t length = 0;
    // A text that is too long stops the count at kMaxUnits + 1, which SysAllocStringLen then
    // refuses.
    while (text[length] && length <= kMaxUnits)
        ++length;
    return SysAllocStringLen(text, uint32_t(length));
}

void SysFreeString(BSTR text)
{
    if (text)
        std::free(Header(text));
}

uint32_t SysStringByteLen(BSTR text)
{
    if (!text)
        return 0;
    uint32_t bytes;
    std::memcpy(&bytes, Header(text), sizeof bytes);
    return bytes;
}

uint32_t SysStringLen(BSTR text)
{
    return SysStringByteLen(text) / sizeof(OLECHAR);
}

std::string qvUtf16ToUtf8Lenient(const OLECHAR* text, size_t length)
{
    std::string out;
    if (!text)
        return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const char16_t u = text[i];
        // The next unit is looked at only when it lies inside the length, so a high surrogate at
        // the very end counts as lone.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            qvOsUtf8Append(0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00), out);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            qvOsUtf8Append(kReplacement, out);
        } else {
            qvOsUtf8Append(u, out);
        }
    }
    return out;
}

std::u16string qvUtf8ToUtf16Lenient(const char* text, size_t length)
{
    std::u16string out;
    if (!text)
        return out;
    out.reserve(length);
    size_t pos = 0;
    while (pos < length)
        PutUtf16(qvOsUtf8NextLenient(text, length, &pos), out);
    return out;
}

BSTR qvBstrFromUtf8(const char* text, size_t length)
{
    // A null text discards the given length as well, and the result is an allocated empty BSTR
    // rather than null.
    const std::u16string units = qvUtf8ToUtf16Lenient(text ? text : "", text ? length : 0);
    if (units.size() > kMaxUnits)
        return nullptr;
    return SysAllocStringLen(units.data(), uint32_t(units.size()));
}

BSTR qvBstrFromUtf8(const char* text)
{
    return qvBstrFromUtf8(text, text ? std::strlen(text) : 0);
}

std::string qvBstrToUtf8(BSTR text)
{
    return qvUtf16ToUtf8Lenient(text, SysStringLen(text));
}

bool qvBstrToUtf8Strict(BSTR text, std::string& out)
{
    out.clear();
    // A null BSTR has length 0, so the substitute literal only keeps a null pointer out of the
    // converter.
    return qvOsUtf16ToUtf8(text ? text : u"", SysStringLen(text), out);
}
