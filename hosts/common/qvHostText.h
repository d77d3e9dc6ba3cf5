// The page's texts as the engine takes them, the same in both hosts.
//
// A page's text is UTF-16. The control receives its units (a BSTR); the
// plug-in receives the browser's UTF-8 of them, in which a lone surrogate
// is encoded on its own as three bytes (ED A0..BF 80..BF), as UTF-8 never
// encodes one. Both come out as valid UTF-8 alike: a surrogate pair (also
// one a browser encoded as two such halves) is its one character, and each
// unit that is no character (a lone surrogate) is one U+FFFD. A byte that
// begins no character (malformed UTF-8, which no UTF-16 text gives) is one
// U+FFFD too.
//
// Threads: pure functions, safe on any thread.
#pragma once
#include <cstddef>
#include <string>

std::string qvHostTextFromUnits(const char16_t* units, size_t length);
std::string qvHostTextFromBrowser(const char* bytes, size_t length);
