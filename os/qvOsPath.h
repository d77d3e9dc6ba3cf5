// Canonical form of a path, for the checks that keep page-given paths inside
// the sandbox. Pure apart from reading the file system; any thread.
#pragma once
#include <string>

// Makes an absolute path canonical: the longest part of it that exists is
// resolved by the file system (symbolic links followed, "." and ".."
// applied), and the components that do not exist yet are appended as they
// are. Answers false, with `out` cleared, for a relative path, a ".." among
// the components that do not exist, a symbolic link that leads nowhere, or a
// part of the path that cannot be examined (no permission, a file used as a
// folder).
bool qvOsPathCanonical(const char* path, std::string& out);
