// Small text helpers the login server's files, admin commands and command
// line share. Threads: plain functions without state; any thread.
#pragma once
#include <cstdint>
#include <string>

// Reads a decimal number of at most ten digits and no other characters that
// is not above max; false (out unchanged) otherwise.
bool qvLoginParseUInt(const std::string& text, uint32_t max, uint32_t* out);
