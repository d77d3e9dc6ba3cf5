// Time sources of the engine: the wrapping millisecond tick, local
// (wall-clock) time for log and file texts, and sleeping.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A time-out that never ends.
constexpr uint32_t QV_OS_INFINITE = 0xFFFFFFFFu;

// Milliseconds of the monotonic clock as a wrapping 32-bit count: compare
// two ticks only through their difference (uint32_t)(later - earlier).
uint32_t qvOsTickMs();

// Broken-down local time (the system's time zone, TZ honoured).
struct QVOsLocalTime {
    uint32_t uYear;        // e.g. 2026
    uint32_t uMonth;       // 1..12
    uint32_t uDay;         // 1..31
    uint32_t uHour;        // 0..23
    uint32_t uMinute;      // 0..59
    uint32_t uSecond;      // 0..60 (leap second)
    uint32_t uMillisecond; // 0..999
    uint32_t uWeekDay;     // 0 Sunday .. 6 Saturday
};

// The local time now, with milliseconds. False only when the system cannot
// convert the clock (then out is zeroed).
bool qvOsLocalTimeNow(QVOsLocalTime& out);
// The local time of a moment in seconds since 1970 (file times), with
// milliseconds 0. False when the moment cannot be converted.
bool qvOsLocalTimeOf(int64_t seconds, QVOsLocalTime& out);
// Seconds since 1970 of the wall clock.
int64_t qvOsTimeSeconds();

// The engine's time text "%04u-%02u-%02u,%02u:%02u:%02u" (19 characters).
// The buffer form answers false, with an empty text when size > 0, when the
// text and its terminator do not fit.
bool qvOsTimeText(const QVOsLocalTime& time, char* buffer, size_t size);
std::string qvOsTimeText(const QVOsLocalTime& time);

// Sleeps at least ms milliseconds on the monotonic clock (signals do not
// cut it short).
void qvOsSleepMs(uint32_t ms);
