#include "qvDebug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "qvOsDebug.h"
#include "qvOsTime.h"

namespace {
std::atomic<int> g_debugOn{1};
constexpr int kLineSize = 1024;
}

void qvDebugSet(int on)
{
    g_debugOn.store(on ? 1 : 0);
}

void qvDebugOut(const char* format, ...)
{
    if (!g_debugOn.load() || format == nullptr)
        return;
    char line[kLineSize];
    time_t now = time(nullptr);
    struct tm lt;
    if (localtime_r(&now, &lt) == nullptr)
        return;
    int head = snprintf(line, sizeof(line), "%04u-%02u-%02u,%02u:%02u:%02u.%03u: ",
                        unsigned(lt.tm_year + 1900), unsigned(lt.tm_mon + 1), unsigned(lt.tm_mday),
                        unsigned(lt.tm_hour), unsigned(lt.tm_min), unsigned(lt.tm_sec),
                        unsigned(qvOsTickMs() % 1000u));
    if (head <= 0 || head >= kLineSize)
        return;
    va_list args;
    va_start(args, format);
    int body = vsnprintf(line + head, size_t(kLineSize - head), format, args);
    va_end(args);
    // Room is needed for "\r\n" and the NUL after the text.
    if (body <= 0 || head + body + 3 > kLineSize)
        return;
    line[head + body] = '\r';
    line[head + body + 1] = '\n';
    line[head + body + 2] = '\0';
    qvOsDebugWrite(line);
}
