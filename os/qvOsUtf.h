// UTF-8 <-> UTF-16 codec. Texts are UTF-8 inside the engine; UTF-16 (always
// char16_t, never wchar_t) appears only at the boundaries that need it.
//
// Both directions are strict: a malformed sequence, an overlong form, a code
// point above U+10FFFF, a surrogate encoded in UTF-8 or a lone surrogate in
// UTF-16 makes the call answer false with `out` cleared. Code points above
// U+FFFF travel as surrogate pairs. The length is in code units and may
// include NULs, which are converted like any other character.
//
// The lenient forms serve texts that must arrive whatever they hold (a
// page's or a peer's text on its way to a browser): every byte that does
// not begin a valid character becomes U+FFFD, one per byte, so what comes
// out is always valid UTF-8.
// Pure functions: safe on any thread.
#pragma once
#include <cstddef>
#include <string>

bool qvOsUtf8ToUtf16(const char* text, size_t length, std::u16string& out);
bool qvOsUtf16ToUtf8(const char16_t* text, size_t length, std::string& out);

// The character at text[*pos], *pos advanced past it; U+FFFD for a byte
// that does not begin a valid character (it takes that byte alone).
char32_t qvOsUtf8NextLenient(const char* text, size_t length, size_t* pos);
// Appends one character (at most U+10FFFF, not a surrogate) as UTF-8.
void qvOsUtf8Append(char32_t c, std::string& out);
// The text as valid UTF-8: valid characters as they are, U+FFFD for every
// other byte. A null text is empty.
std::string qvOsUtf8Lenient(const char* text, size_t length);
