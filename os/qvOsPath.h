// Path helpers beyond plain file access: the canonical form of a path, for
// the checks that keep page-given paths inside the sandbox, and a private
// per-user temporary folder. Any thread.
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

// A private folder of the user under the temporary folder ($TMPDIR, else
// /tmp), named "<name>-<uid>": made with mode 0700 when missing, and refused
// unless it is a real folder owned by the user.
bool qvOsUserTempFolder(const char* name, std::string& out);
