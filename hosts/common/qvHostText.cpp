/*
 * Turns a browser's text, either UTF-16 units or UTF-8 that may hold surrogates encoded one by
 * one, into UTF-8. Both functions join a high and a low surrogate into one character and put
 * U+FFFD for one that stands alone.
 */
#include "qvHostText.h"

#include <cstdint>

#include "qvOsUtf.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHigh(char32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool IsLow(char32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// A surrogate encoded alone at bytes[pos] (ED A0..BF 80..BF): its unit, or
// 0 when none starts there.
char32_t EncodedSurrogate(const unsigned char* bytes, size_t length, size_t pos)
{
    if (length - pos < 3 || bytes[pos] != 0xED || bytes[pos + 1] < 0xA0 || bytes[pos + 1] > 0xBF ||
        (bytes[pos + 2] & 0xC0) != 0x80)
        return 0;
    // ED A0 BD gives D83D and ED B8 80 gives DE00, which Pair joins to 1F600.
    return 0xD000 | (char32_t(bytes[pos + 1] & 0x3F) << 6) | (bytes[pos + 2] & 0x3F);
}

char32_t Pair(char32_t high, char32_t low)
{
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

} // namespace

std::string qvHostTextFromUnits(const char16_t* units, size_t length)
{
    std::string out;
    if (!units)
        return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const char32_t u = units[i];
        if (IsHigh(u) && i + 1 < length && IsLow(units[i + 1]))
            qvOsUtf8Append(Pair(u, units[++i]), out);
        else
            qvOsUtf8Append(IsHigh(u) || IsLow(u) ? kReplacement : u, out);
    }
    return out;
}

std::string qvHostTextFromBrowser(const char* text, size_t length)
{
    std::string out;
    if (!text)
        return out;
    out.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t pos = 0;
    while (pos < length) {
        const char32_t unit = EncodedSurrogate(bytes, length, pos);
        if (!unit) {
            qvOsUtf8Append(qvOsUtf8NextLenient(text, length, &pos), out);
            continue;
        }
        pos += 3;
        const char32_t low = IsHigh(unit) ? EncodedSurrogate(bytes, length, pos) : 0;
        // low is 0 when no surrogate follows, which fails this test. After a lone high one only
        // its own three bytes are consumed, and whatever follows is decoded afresh.
        if (IsLow(low)) {
            qvOsUtf8Append(Pair(unit, low), out);
            pos += 3;
        } else {
            qvOsUtf8Append(kReplacement, out);
        }
    }
    return out;
}
