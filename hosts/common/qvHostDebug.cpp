/*
 * Installs a sink that passes each debug line to the log, and first to standard error while the
 * echo is on. The echo gets the line unchanged; the log gets it without stamp and line end.
 */
#include "qvHostDebug.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "CQVLog.h"
#include "qvOsDebug.h"

namespace {

std::atomic<bool> g_echo{false};

// The stamp qvDebugOut puts before the text.
constexpr char kStamp[] = "dddd-dd-dd,dd:dd:dd.ddd: ";
constexpr size_t kStampLength = sizeof kStamp - 1;

bool HasStamp(const char* line, size_t length)
{
    if (length < kStampLength)
        return false;
    for (size_t i = 0; i < kStampLength; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        // A 'd' in the pattern stands for any digit; every other character must match itself.
        if (kStamp[i] == 'd' ? !digit : line[i] != kStamp[i])
            return false;
    }
    return true;
}

void ToLog(const char* line)
{
    if (g_echo.load())
        std::fputs(line, stderr);
    int length = 0;
    const char* text = qvHostDebugText(line, &length);
    // The precision is needed because text points into the original line, whose line end still
    // follows. Lines left empty are not logged.
    if (length > 0)
        qvLog(3, "%.*s", length, text);
}

} // namespace

void qvHostDebugToLog()
{
    g_echo.store(false);
    qvOsDebugSetSink(ToLog);
}

void qvHostDebugEcho(bool on)
{
    g_echo.store(on);
}

const char* qvHostDebugText(const char* line, int* length)
{
    size_t n = line ? std::strlen(line) : 0;
    if (HasStamp(line, n)) {
        line += kStampLength;
        n -= kStampLength;
    }
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        --n;
    *length = int(n);
    return line ? line : "";
}
