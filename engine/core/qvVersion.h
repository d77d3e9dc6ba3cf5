// The engine's own version and the platform's name, as the engine reports
// them ("(Version){v%u.%u.%u}(OS){%s}") and as the update checker compares a
// published version with its own.
#pragma once
#include <cstdint>

constexpr uint32_t QV_VERSION[3] = {1, 41, 1};
constexpr const char* QV_OS_NAME = "Linux";
