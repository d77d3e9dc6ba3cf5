// Conversions between the browser's script values (NPVariant) and the
// engine's UTF-8 texts and numbers.
// Threads: the browser's plug-in thread (they call the browser's memory
// entries).
#pragma once
#include <cstdint>

#include "qvNpapi.h"

// A script value as a 32-bit integer: Int32 as it is; Double truncated
// toward zero (kept inside the 32-bit range; NaN gives the default); a
// String with characters read as a decimal integer from at most its first
// 31 bytes (leading blanks and a sign allowed, reading stops at the first
// other character, no digits give 0, kept inside the range); anything else,
// and a String without characters, gives the default.
int32_t qvNppVariantToInt(const NPVariant* variant, int32_t def);

// Makes the variant a String holding a copy of the text in the browser's
// memory (NPN_MemAlloc; the browser frees it; the length excludes the
// terminator), as valid UTF-8: each byte that does not begin a valid
// character becomes U+FFFD. When the memory cannot be had the variant is a
// String with no characters and length 0.
void qvNppVariantSetString(NPVariant* variant, const char* text);
void qvNppVariantSetInt(NPVariant* variant, int32_t value);
void qvNppVariantSetVoid(NPVariant* variant);

// Holds one NUL-terminated UTF-8 copy of a String argument.
class CQVNppString {
public:
    CQVNppString() = default;
    virtual ~CQVNppString();
    CQVNppString(const CQVNppString&) = delete;
    CQVNppString& operator=(const CQVNppString&) = delete;

    // Copies a String whose characters are not null (replacing an earlier
    // copy), made valid UTF-8 as qvNppVariantSetString makes it: 1. Any other value, or no memory:
    // 0 (an earlier copy stays).
    int Set(const NPVariant& variant);
    // The copy, "" before a successful Set.
    const char* Str() const { return m_text ? m_text : ""; }

private:
    char* m_text = nullptr;
};
