/*
 * Reads bounded decimal text; with at most ten digits the 64-bit sum cannot overflow before it is
 * compared with max.
 */
#include "qvLoginText.h"

bool qvLoginParseUInt(const std::string& text, uint32_t max, uint32_t* out)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}
