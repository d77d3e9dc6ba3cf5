// Starting other programs: always with an argument vector (posix_spawn, no
// shell), so no text of the caller is ever read by a shell. Programs are
// named by a full path, or found on PATH by qvOsFindProgram.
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
