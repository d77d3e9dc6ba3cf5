/*
 * Escapes control bytes for log output, either into a fixed buffer that may cut the text or into a
 * string that grows to hold all of it.
 */
#include "qvLogText.h"

#include <cstring>

namespace {

bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

} // namespace

size_t qvLogEscape(const char* text, size_t len, char* out, size_t outSize)
{
    static const char kHex[] = "0123456789ABCDEF";
    if (!out || outSize == 0)
        return 0;
    size_t at = 0;
    for (size_t i = 0; text && i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t need = IsControl(c) ? 4 : 1;
        // Using >= reserves the NUL's byte: an escape at the start needs outSize 5. Stopping here,
        // not skipping, keeps the output an unbroken front part of the text.
        if (at + need >= outSize)
            break;
        if (need == 1) {
            out[at++] = static_cast<char>(c);
            continue;
        }
        out[at++] = '\\';
        out[at++] = 'x';
        out[at++] = kHex[c >> 4];
        out[at++] = kHex[c & 0x0F];
    }
    out[at] = 0;
    return at;
}

// Goes by the string's length, so a NUL inside the text is escaped too and does not end it.
std::string qvLogSafe(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!IsControl(c)) {
            out += ch;
            continue;
        }
        char escaped[8];
        qvLogEscape(&ch, 1, escaped, sizeof(escaped));
        out += escaped;
    }
    return out;
}

std::string qvLogSafe(const char* text)
{
    return text ? qvLogSafe(std::string(text)) : std::string();
}
