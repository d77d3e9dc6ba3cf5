// Keeps a fuzz target that writes, moves or deletes files (with names that
// come from the fuzzed input) from touching anything outside its own
// folders: the process moves into a mount namespace of its own in which
// every mount is read-only, except the test root that tests/isolate.sh made
// for it (QV_TEST_ROOT: its home, sandbox, caches and temporary files) and
// the folder it runs in (corpus and findings). A fault in a path check then
// shows as a failed write instead of a damaged machine.
//
// Needs root (CAP_SYS_ADMIN); without it the target stops at once with a
// clear line, so it never runs unconfined.
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvfuzzjail {

// A mount point of /proc/self/mountinfo with its octal escapes undone.
inline std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

[[noreturn]] inline void Fail(const char* what)
{
    fprintf(stderr, "fuzz jail: %s (%s); a target that writes files runs only as root\n", what,
            strerror(errno));
    _exit(1);
}

} // namespace qvfuzzjail

inline void qvFuzzJail()
{
    using namespace qvfuzzjail;
    const char* root = getenv("QV_TEST_ROOT");
    char cwd[PATH_MAX];
    if (root == nullptr || *root == '\0' || getcwd(cwd, sizeof(cwd)) == nullptr) {
        errno = EINVAL;
        Fail("no QV_TEST_ROOT (run it through tests/isolate.sh) or no working folder");
    }
    if (unshare(CLONE_NEWNS) != 0)
        Fail("cannot make a mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Fail("cannot make the mounts private");
    std::vector<std::string> points;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, base, point;
        if (fields >> id >> parent >> dev >> base >> point)
            points.push_back(Unescape(point));
    }
    if (points.empty())
        Fail("no mounts listed");
    for (const std::string& p : points)
        mount(nullptr, p.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
    // A bind mount takes the read-only flag of the mount it comes from, so
    // each is made writable again on its own.
    for (const char* dir : {root, static_cast<const char*>(cwd)})
        if (mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0)
            Fail("cannot keep the target's own folders writable");
    // The root file system must be read-only now.
    const std::string probe = std::string("/.qvfuzz_probe_") + std::to_string(getpid());
    FILE* f = fopen(probe.c_str(), "w");
    if (f != nullptr) {
        fclose(f);
        unlink(probe.c_str());
        errno = EPERM;
        Fail("the root file system stayed writable");
    }
}
