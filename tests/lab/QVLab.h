// A network lab (tests/lab/qvlab.sh) for one GoogleTest lab test: brought up
// by the constructor with this process as its owner, so that 'qvlab.sh gc'
// (run by every later lab run) removes it should the test be killed, and taken
// down by the destructor. The test then creates its sockets inside lab hosts
// with Socket(): a socket keeps the network namespace it was made in, so one
// process can drive hosts behind different NATs without child processes.
//
// Needs root; a test calls QVLab::Possible() first and skips without it.
// Not thread-safe: create and use a lab from the test's main thread.
// Link with qv_lab (tests/lab/CMakeLists.txt); programs in tools/lab are in
// QVLab::ToolsDir().
#pragma once
#include <string>
#include <vector>

class QVLab {
public:
    // options as for 'qvlab.sh up', e.g. {"--nat1", "symmetric"}.
    explicit QVLab(const std::vector<std::string>& options = {});
    ~QVLab();
    QVLab(const QVLab&) = delete;
    QVLab& operator=(const QVLab&) = delete;

    // True when this machine can run labs; else *why says what is missing.
    static bool Possible(std::string* why);
    static std::string ToolsDir();

    bool IsUp() const { return m_up; }
    const std::string& Name() const { return m_name; }

    // Runs 'qvlab.sh <command> <lab> <args>...' (nat, delay, impair, rate,
    // lifetime, ...) and returns its exit status (-1 when it could not run).
    int Command(const std::string& command, const std::vector<std::string>& args) const;

    // A socket (socket(2) arguments) created in node's network namespace,
    // close-on-exec; -1 on failure. The caller owns and closes it.
    int Socket(const std::string& node, int family, int type, int protocol = 0) const;

    // Moves the calling thread into node's network namespace for good: for a
    // thread made to play that host (every socket it and the threads it
    // starts create lives there). false when it could not.
    bool Enter(const std::string& node) const;

private:
    std::string m_name;
    bool m_up = false;
};
