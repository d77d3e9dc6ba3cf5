// Texts that come from outside (user names, object names, request targets,
// anything a peer, a client or a page sent) are written to logs only through
// these helpers: every control character (bytes 0x00 to 0x1F and 0x7F)
// becomes the four characters "\xNN" (two upper-case hex digits). A sent
// carriage return or line feed then cannot start a forged log line, and an
// escape sequence cannot steer the terminal that shows the log. Other bytes,
// UTF-8 included, stay as they are, so applying a helper twice changes
// nothing more. The log itself (qvLog) and the debug output (qvDebugOut)
// pass every line through qvLogEscape; programs with their own log lines
// wrap each outside text in qvLogSafe.
//
// Threads: plain functions without state; any thread.
#pragma once
#include <cstddef>
#include <string>

// Copies len bytes of text into out (outSize bytes with the NUL) with the
// control characters escaped. A text that does not fit is cut before the
// escape or byte that would overflow. The length written (without the NUL);
// 0 when outSize is 0.
size_t qvLogEscape(const char* text, size_t len, char* out, size_t outSize);

// The escaped copy of a text (a null text gives "").
std::string qvLogSafe(const char* text);
std::string qvLogSafe(const std::string& text);
