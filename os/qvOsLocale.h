// The system's language as the hosts' texts choose it: 2052 (Chinese,
// simplified) when LANG begins with "zh_CN", else 1033 (English). Any
// thread.
#pragma once
#include <cstdint>

constexpr uint32_t QV_OS_LANG_ENGLISH = 1033;
constexpr uint32_t QV_OS_LANG_CHINESE = 2052;

uint32_t qvOsSystemLangId();
