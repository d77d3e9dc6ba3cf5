// A fuzz target's own temporary path: "<TMPDIR>/<stem>_<pid>", so targets
// running side by side (or a target's parallel jobs) never share a file.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string qvFuzzTempPath(const char* stem)
{
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "_" + std::to_string(getpid());
}
