#include "qvComBstr.h"

#include <cstdlib>
#include <cstring>

#include "qvOsUtf.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// The byte length travels in 32 bits, the NUL unit after the text too.
constexpr uint32_t kMaxUnits = (UINT32_MAX - sizeof(uint32_t) - sizeof(OLECHAR)) / 2;

uint32_t* Header(BSTR text)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

void PutUtf8(char32_t c, std::string& out)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

void PutUtf16(char32_t c, std::u16string& out)
{
    if (c < 0x10000) {
        out += char16_t(c);
        return;
    }
    c -= 0x10000;
    out += char16_t(0xD800 | (c >> 10));
    out += char16_t(0xDC00 | (c & 0x3FF));
}

// One UTF-8 character at text[*pos] (advanced past it); U+FFFD for a
// malformed, overlong or surrogate sequence, which takes one byte.
char32_t NextUtf8(const unsigned char* text, size_t length, size_t* pos)
{
    const unsigned char lead = text[*pos];
    size_t more = 0;
    char32_t c = 0, min = 0;
    if (lead < 0x80) {
        ++*pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        more = 1, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3, c = lead & 0x07, min = 0x10000;
    } else {
        ++*pos;
        return kReplacement;
    }
    if (length - *pos <= more) {
        ++*pos;
        return kReplacement;
    }
    for (size_t i = 1; i <= more; ++i) {
        const unsigned char b = text[*pos + i];
        if ((b & 0xC0) != 0x80) {
            ++*pos;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++*pos;
        return kReplacement;
    }
    *pos += more + 1;
    return c;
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
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            PutUtf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00), out);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            PutUtf8(kReplacement, out);
        } else {
            PutUtf8(u, out);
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
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t pos = 0;
    while (pos < length)
        PutUtf16(NextUtf8(bytes, length, &pos), out);
    return out;
}

BSTR qvBstrFromUtf8(const char* text, size_t length)
{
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
    return qvOsUtf16ToUtf8(text ? text : u"", SysStringLen(text), out);
}
