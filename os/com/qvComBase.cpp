/*
 * Compares GUIDs and converts them to and from their braced hexadecimal text. Parsing checks the
 * outer shape first, collects the five digit groups as 64-bit numbers and splits those into the
 * fields at the end. Formatting goes the other way in one snprintf, and no state is kept between
 * calls.
 */
#include "qvComBase.h"

#include <cstdio>
#include <cstring>

bool operator==(const GUID& a, const GUID& b)
{
    // The fields fill the 16 bytes without padding, so comparing bytes compares nothing but field
    // values.
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[*pos]; false when one is not a digit.
bool ReadHex(const char* text, size_t* pos, int digits, uint64_t* value)
{
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = HexDigit(text[*pos]);
        if (d < 0)
            return false;
        v = (v << 4) | uint64_t(d);
        ++*pos;
    }
    *value = v;
    return true;
}

} // namespace

bool qvGuidParse(const char* text, GUID* out)
{
    // Two braces, 32 digits and four dashes make 38; with the length fixed here, no later index
    // can leave the text.
    if (!text || !out || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}')
        return false;
    // Groups of 8, 4, 4, 4 and 12 digits, a dash after each of the first four.
    static const int kGroups[5] = {8, 4, 4, 4, 12};
    uint64_t v[5] = {};
    size_t pos = 1;
    for (int g = 0; g < 5; ++g) {
        if (!ReadHex(text, &pos, kGroups[g], &v[g]))
            return false;
        if (g < 4 && text[pos++] != '-')
            return false;
    }
    GUID guid;
    guid.Data1 = uint32_t(v[0]);
    guid.Data2 = uint16_t(v[1]);
    guid.Data3 = uint16_t(v[2]);
    guid.Data4[0] = uint8_t(v[3] >> 8);
    guid.Data4[1] = uint8_t(v[3]);
    // Shifts run 40, 32, ... 0, highest byte first: a group of 000000000046 puts 0x46 into
    // Data4[7].
    for (int i = 0; i < 6; ++i)
        guid.Data4[2 + i] = uint8_t(v[4] >> (8 * (5 - i)));
    *out = guid;
    return true;
}

std::string qvGuidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), unsigned(g.Data4[0]),
                  unsigned(g.Data4[1]), unsigned(g.Data4[2]), unsigned(g.Data4[3]),
                  unsigned(g.Data4[4]), unsigned(g.Data4[5]), unsigned(g.Data4[6]),
                  unsigned(g.Data4[7]));
    return text;
}
