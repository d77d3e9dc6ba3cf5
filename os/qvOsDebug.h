// Debug output sink. Lines go to stderr unless a sink is installed (tests
// install one to capture what the engine writes).
#pragma once
#include <functional>

using QVOsDebugSink = std::function<void(const char* line)>;

// Writes one finished line (it carries its own line end). Thread-safe.
void qvOsDebugWrite(const char* line);

// Installs a sink for every later line; an empty function restores stderr.
// Returns the sink that was installed before.
QVOsDebugSink qvOsDebugSetSink(QVOsDebugSink sink);
