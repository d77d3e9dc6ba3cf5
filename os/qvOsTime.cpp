/*
 * Reads the system clocks, breaks wall-clock seconds down into local time and formats that as
 * text. Both local-time entry points go through one helper, which zeroes the result and does the
 * zone work under a static mutex. The tick and the sleep use the monotonic clock, so setting the
 * wall clock disturbs neither.
 */
#include "qvOsTime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <time.h>

#include "qvOsLock.h"

namespace {

bool fromTm(const struct tm& tm, uint32_t millisecond, QVOsLocalTime& out)
{
    out.uYear = uint32_t(tm.tm_year + 1900);
    out.uMonth = uint32_t(tm.tm_mon + 1);
    out.uDay = uint32_t(tm.tm_mday);
    out.uHour = uint32_t(tm.tm_hour);
    out.uMinute = uint32_t(tm.tm_min);
    out.uSecond = uint32_t(tm.tm_sec);
    out.uMillisecond = millisecond;
    out.uWeekDay = uint32_t(tm.tm_wday);
    return true;
}

bool localTime(int64_t seconds, uint32_t millisecond, QVOsLocalTime& out)
{
    memset(&out, 0, sizeof out);
    time_t moment = time_t(seconds);
    // Where time_t is narrower than 64 bits, a moment that does not survive the cast fails here.
    if (int64_t(moment) != seconds)
        return false;
    // localtime_r need not look at TZ again; tzset makes a changed zone count.
    // With TZ unset, tzset replaces glibc's zone name on every call under a
    // lock of its own that ThreadSanitizer cannot see; our lock makes the
    // ordering visible.
    static CQVMutex zoneLock;
    struct tm tm;
    {
        CQVMutexGuard guard(zoneLock);
        tzset();
        if (!localtime_r(&moment, &tm))
            return false;
    }
    // uYear is unsigned, so a year before 0 would wrap to a huge number.
    if (tm.tm_year + 1900 < 0)
        return false;
    return fromTm(tm, millisecond, out);
}

} // namespace

uint32_t qvOsTickMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits: after 4294967295 ms, about 49.7 days, the count starts again at 0.
    return uint32_t(ms);
}

bool qvOsLocalTimeNow(QVOsLocalTime& out)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return localTime(int64_t(ts.tv_sec), uint32_t(ts.tv_nsec / 1000000), out);
}

bool qvOsLocalTimeOf(int64_t seconds, QVOsLocalTime& out)
{
    return localTime(seconds, 0, out);
}

int64_t qvOsTimeSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec);
}

bool qvOsTimeText(const QVOsLocalTime& time, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    int length = snprintf(buffer, size, "%04u-%02u-%02u,%02u:%02u:%02u", time.uYear, time.uMonth,
                          time.uDay, time.uHour, time.uMinute, time.uSecond);
    // snprintf answers the length the whole text needs without its terminator: 19 characters in a
    // buffer of 19 were cut, so the text is emptied.
    if (length < 0 || size_t(length) >= size) {
        buffer[0] = 0;
        return false;
    }
    return true;
}

std::string qvOsTimeText(const QVOsLocalTime& time)
{
    char text[64];
    qvOsTimeText(time, text, sizeof text);
    return text;
}

void qvOsSleepMs(uint32_t ms)
{
    struct timespec deadline;
    // The deadline is absolute, so a sleep resumed after a signal does not start its full time
    // again.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second or the sleep call refuses it: 1500 ms from 10 s 700000000
    // ns gives 11 s 1200000000 ns, carried to 12 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) { }
}
