// UTF-8 <-> UTF-16 codec. Texts are UTF-8 inside the engine; UTF-16 (always
// char16_t, never wchar_t) appears only at the boundaries that need it.
//
// Both directions are strict: a malformed sequence, an overlong form, a code
// point above U+10FFFF, a surrogate encoded in UTF-8 or a lone surrogate in
// UTF-16 makes the call answer false with `out` cleared. Code points above
// U+FFFF travel as surrogate pairs. The length is in code units and may
// include NULs, which are converted like any other character.
// Pure functions: safe on any thread.
#pragma once
#include <cstddef>
#include <string>

bool qvOsUtf8ToUtf16(const char* text, size_t length, std::u16string& out);
bool qvOsUtf16ToUtf8(const char16_t* text, size_t length, std::string& out);
