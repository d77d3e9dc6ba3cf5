// BSTR: the component model's text. A BSTR points at UTF-16 units
// (char16_t) that follow a 32-bit byte length and end with a NUL unit the
// length does not count; it may hold NUL units of its own. A null BSTR is
// the empty text. Whoever receives a BSTR frees it with SysFreeString.
//
// The conversions to and from UTF-8 are lenient, as the browser control
// needs them: a surrogate pair becomes one 4-byte character and back, a lone
// surrogate (or a malformed UTF-8 sequence) becomes U+FFFD, so a text from a
// page always reaches the engine as valid UTF-8. The strict form refuses
// instead (the page's host name must convert exactly).
// Threads: pure functions, safe on any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "qvComBase.h"

using BSTR = OLECHAR*;

// Allocation. null when memory runs out (or the length does not fit).
BSTR SysAllocString(const OLECHAR* text);
// `length` units copied from text (null: zeroed units).
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
void SysFreeString(BSTR text);
// Length in units and in bytes (0 for null).
uint32_t SysStringLen(BSTR text);
uint32_t SysStringByteLen(BSTR text);

// A new BSTR holding the UTF-8 text (null text: ""). null when memory runs
// out.
BSTR qvBstrFromUtf8(const char* text);
BSTR qvBstrFromUtf8(const char* text, size_t length);
// The BSTR's units as UTF-8 (lone surrogates as U+FFFD).
std::string qvBstrToUtf8(BSTR text);
// Lenient conversions between buffers, as above.
std::string qvUtf16ToUtf8Lenient(const OLECHAR* text, size_t length);
std::u16string qvUtf8ToUtf16Lenient(const char* text, size_t length);
// False (out cleared) when the BSTR holds a lone surrogate.
bool qvBstrToUtf8Strict(BSTR text, std::string& out);
