// What the two browser hosts share of the update prompt: the question's
// text in the prompt's buffer, and starting the downloaded installer.
//
// Threads: the host's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class CQVUpdate;

// The prompt's buffer, in UTF-16 units with its terminator.
constexpr uint32_t QV_HOST_PROMPT_UNITS = 256;

// format (UTF-8) with its first "%s" replaced by value, cut to what the
// prompt's buffer holds (qvHostCutToUnits).
std::string qvHostPromptFormat(const std::string& format, const std::string& value,
                               uint32_t units = QV_HOST_PROMPT_UNITS);

// Starts the installer the checker downloaded (path, its notice of step 2)
// after the user's yes: the file is opened once and read once into a sealed
// private copy (CQVUpdate::InstallerOpen); only when those bytes still
// match the list's Digest and size bound (the file waited in the user's
// Downloads folder since) is that same copy started, with an argument
// vector of the path alone (no shell), in a session of its own. Nothing put
// at the path after the check can start. True when it started; a refusal
// or a failure is logged. beforeStart, for tests, runs between the check
// and the start.
bool qvHostRunInstaller(CQVUpdate& checker, const char* path,
                        const std::function<void()>& beforeStart = {});
