// Folders and files for tests. Every test runs with its own TMPDIR
// (tests/isolate.sh), so folders made here vanish with the test even when
// it fails half-way.
#pragma once
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Makes a new folder "<TMPDIR>/<prefix>XXXXXX" (mode 0700); "" when it
// cannot.
inline std::string qvTestTempDir(const char* prefix)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// A whole file's bytes, "" when it cannot be read.
inline std::string qvTestReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text of every "*.log" file in dir, run together.
inline std::string qvTestReadLogs(const std::string& dir)
{
    std::string all;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return all;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            std::ifstream in(dir + "/" + name, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
    }
    closedir(d);
    return all;
}

// The output (standard output and error) of a command run by the shell,
// its exit status in *status (-1 when it could not be started).
inline std::string qvTestShell(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}
