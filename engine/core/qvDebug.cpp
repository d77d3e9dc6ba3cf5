#include "qvDebug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qvLogText.h"
#include "qvOsDebug.h"
#include "qvOsTime.h"
#include "qvUtil.h"

namespace {
std::atomic<int> g_debugOn{1};
constexpr int kLineSize = 1024;
} // namespace

void qvDebugSet(int on)
{
    g_debugOn.store(on ? 1 : 0);
}

void qvDebugOut(const char* format, ...)
{
    if (!g_debugOn.load() || format == nullptr)
        return;
    // The seconds and the milliseconds come from one reading of the clock:
    // the tick counter's milliseconds beside the wall clock's seconds ran
    // in another phase, so lines went backwards by up to a second.
    QVOsLocalTime now;
    char line[kLineSize];
    if (!qvOsLocalTimeNow(now) || !qvOsTimeText(now, line, sizeof(line)) ||
        strlen(line) != QV_TIME_TEXT_LEN)
        return;
    const int stamp = int(QV_TIME_TEXT_LEN);
    int head = stamp +
        snprintf(line + stamp, sizeof(line) - size_t(stamp),
                 ".%03u: ", unsigned(now.uMillisecond % 1000u));
    va_list args;
    va_start(args, format);
    int body = vsnprintf(line + head, size_t(kLineSize - head), format, args);
    va_end(args);
    // Room is needed for "\r\n" and the NUL after the text.
    if (body <= 0 || head + body + 3 > kLineSize)
        return;
    // One line whatever the texts from outside hold: control characters
    // are escaped (cut to the line's room).
    char escaped[kLineSize];
    body = int(qvLogEscape(line + head, size_t(body), escaped, size_t(kLineSize - head - 2)));
    memcpy(line + head, escaped, size_t(body));
    line[head + body] = '\r';
    line[head + body + 1] = '\n';
    line[head + body + 2] = '\0';
    qvOsDebugWrite(line);
}
