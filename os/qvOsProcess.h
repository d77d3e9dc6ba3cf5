// Starting other programs: always with an argument vector (posix_spawn, no
// shell), so no text of the caller is ever read by a shell. Programs are
// named by a full path, found on PATH by qvOsFindProgram, or held by an
// open file descriptor.
// Threads: any thread. The spawned program inherits the environment.
#pragma once
#include <string>
#include <vector>

// The first executable `name` in the folders of PATH (/usr/bin:/bin when
// PATH is not set), "" for none. A name with a '/' is not searched.
std::string qvOsFindProgram(const char* name);

// Runs the program with the arguments and waits for it, reading at most
// 64 KiB of its standard output into `out`. `env` entries ("NAME=value")
// are added to the inherited environment, replacing a variable of the same
// name. Its exit status (0 to 255), or -1 when it could not start or did
// not end normally (a signal).
int qvOsRunForOutput(const std::string& program, const std::vector<std::string>& args,
                     std::string& out, const std::vector<std::string>& env = {});

// Starts the program with the arguments in a session of its own and does
// not wait for it (a thread of this process reaps it when it ends). True
// when it started.
bool qvOsSpawnDetached(const std::string& program, const std::vector<std::string>& args);
// The same for the program held by an open file descriptor (argv[0] is
// name): what starts is the file the descriptor holds, whatever any path
// names by then. The descriptor stays open in the program (a script's
// interpreter reads the script through it). Needs /proc.
bool qvOsSpawnDetachedFd(int fd, const std::string& name, const std::vector<std::string>& args);

// A started program whose standard input is a pipe of the caller's: a
// program fed with lines (a progress window). It runs in the caller's
// session with the caller's standard output and error. One thread uses an
// instance; the destructor closes the input and ends the program (SIGTERM)
// when it still runs, then reaps it.
class CQVOsPipedChild {
public:
    CQVOsPipedChild() = default;
    ~CQVOsPipedChild();
    CQVOsPipedChild(const CQVOsPipedChild&) = delete;
    CQVOsPipedChild& operator=(const CQVOsPipedChild&) = delete;

    // Starts the program (env entries as qvOsRunForOutput takes them).
    // False when it could not start or one already runs.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
    // Writes text to its input: false when it has ended or closed the pipe
    // (the caller ignores SIGPIPE).
    bool Write(const std::string& text);
    void CloseInput();
    // True while it runs (reaps it when it has ended).
    bool Running();
    // Waits for its end: its exit status (0 to 255), or -1 when it did not
    // end normally or never started.
    int Wait();
    // Ends it with SIGTERM and reaps it.
    void Stop();

private:
    int m_pid = -1;
    int m_in = -1;
    int m_status = -1;
};
