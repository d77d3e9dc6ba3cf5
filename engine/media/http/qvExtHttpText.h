// Texts of the local HTTP server: the content type answered for a resource
// name, and the decoding of a request path. Stateless; any thread.
#pragma once
#include <string>

// The content type for a resource name, by the name's ending from its last
// dot (dot included), compared without regard to case. A name without a
// dot, or with an ending the table does not hold, answers
// "application/octet-stream". The text is static.
const char* qvExtHttpContentType(const char* name);

// Percent-decoding of a request path: "%" followed by two hexadecimal
// digits (either case) becomes that byte; a "%" without two such digits is
// kept as it is, and so are the characters after it. The result may hold
// any byte, a NUL included: callers compare it whole, never as a C string.
std::string qvExtHttpDecode(const std::string& path);
