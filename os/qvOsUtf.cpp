/*
 * Converts UTF-8 and UTF-16 into each other and repairs damaged UTF-8. One decoder judges all
 * UTF-8 input and one encoder writes all UTF-8 output, so the strict and lenient forms agree on
 * what is valid. The strict conversions run as bodies inside a shared frame and stop at the first
 * error; the lenient ones replace a byte and go on.
 */
#include "qvOsUtf.h"

#include <cstdint>
#include <new>

namespace {

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Decodes one UTF-8 character starting at text[i]; advances i. Returns false
// on any malformed, overlong, surrogate or out-of-range sequence.
bool decodeUtf8(const unsigned char* text, size_t length, size_t& i, uint32_t& cp)
{
    // The lead byte is read before any length check, so the caller must ensure i < length.
    unsigned char lead = text[i];
    size_t extra;
    uint32_t minimum;
    if (lead < 0x80) {
        cp = lead;
        i += 1;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        // The minimum is the smallest code point that needs this many bytes; C0 80 decodes to 0,
        // below 0x80, and is refused as overlong.
        minimum = 0x80;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        minimum = 0x800;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        minimum = 0x10000;
        cp = lead & 0x07;
    } else {
        return false;
    }
    // Needs extra bytes after the lead: with length 3, i 1 and a three-byte lead, 2 <= 2 fails.
    // Subtracting avoids the overflow that i + extra could have.
    if (length - i <= extra)
        return false;
    for (size_t k = 1; k <= extra; ++k) {
        unsigned char c = text[i + k];
        if (!isContinuation(c))
            return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    // i moves only on success; the lenient reader relies on this to step over just one bad byte.
    i += extra + 1;
    return true;
}

void appendUtf8(uint32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // For example 0x20AC gives E2 82 AC.
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The frame both conversions share: an empty input converts to an empty
// output, a null text with a length fails, and a conversion that fails on
// the input or on memory leaves the output empty.
template <class Out, class F>
bool convert(const void* text, size_t length, Out& out, F body)
{
    // Cleared before the body reads anything, so text must not point into out.
    out.clear();
    if (length == 0)
        return true;
    if (!text)
        return false;
    try {
        // Enough for UTF-16 output, which never has more units than the UTF-8 has bytes. UTF-8
        // output can take three bytes per unit and then grows.
        out.reserve(length);
        if (body())
            return true;
    } catch (const std::bad_alloc&) {
    }
    out.clear();
    return false;
}

} // namespace

char32_t qvOsUtf8NextLenient(const char* text, size_t length, size_t* pos)
{
    uint32_t cp = 0;
    if (decodeUtf8(reinterpret_cast<const unsigned char*>(text), length, *pos, cp))
        return cp;
    // In E2 82 41 the decoder fails at E2 and again at 82, giving two U+FFFD, and then reads 41 as
    // a plain character.
    ++*pos;
    return 0xFFFD;
}

void qvOsUtf8Append(char32_t c, std::string& out)
{
    appendUtf8(uint32_t(c), out);
}

std::string qvOsUtf8Lenient(const char* text, size_t length)
{
    std::string out;
    if (!text)
        return out;
    out.reserve(length);
    size_t pos = 0;
    while (pos < length)
        appendUtf8(qvOsUtf8NextLenient(text, length, &pos), out);
    return out;
}

bool qvOsUtf8ToUtf16(const char* text, size_t length, std::u16string& out)
{
    return convert(text, length, out, [&] {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
        size_t i = 0;
        while (i < length) {
            uint32_t cp;
            if (!decodeUtf8(bytes, length, i, cp))
                return false;
            if (cp < 0x10000) {
                out += char16_t(cp);
            } else {
                // A pair carries the 20 bits left after the subtraction: 0x1F600 becomes 0xF600,
                // whose upper ten bits give D83D and lower ten DE00.
                cp -= 0x10000;
                out += char16_t(0xD800 | (cp >> 10));
                out += char16_t(0xDC00 | (cp & 0x3FF));
            }
        }
        return true;
    });
}

bool qvOsUtf16ToUtf8(const char16_t* text, size_t length, std::string& out)
{
    return convert(text, length, out, [&] {
        for (size_t i = 0; i < length; ++i) {
            uint32_t unit = text[i];
            // A valid pair consumes its low half below, so a low surrogate met here has no
            // partner.
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // At the end of the text 0 stands for the missing unit and fails the range test.
                uint32_t low = i + 1 < length ? text[i + 1] : 0;
                if (low < 0xDC00 || low > 0xDFFF)
                    return false;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
            appendUtf8(unit, out);
        }
        return true;
    });
}
