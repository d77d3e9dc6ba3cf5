/*
 * Formats a node line once into a stack buffer, sends it by level to the debug output or the
 * engine log, then hands it to the installed capture.
 */
#include "qvNodeLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "CQVLog.h"
#include "qvDebug.h"

namespace {

std::mutex g_captureLock;
QVNodeLogCapture g_capture;

void Emit(uint32_t level, const char* format, va_list args)
{
    char text[4096];
    int n = vsnprintf(text, sizeof(text), format, args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text))
        return; // a line that does not fit is dropped, as the log does
    if (level == QV_NODE_DEBUG_LEVEL)
        qvDebugOut("%s", text);
    else
        qvLog(level, "%s", text);
    // The capture runs while this mutex is held, so it must not log through these functions or
    // install another capture itself: std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> guard(g_captureLock);
    if (g_capture)
        g_capture(level, text);
}

} // namespace

void qvNodeLog(uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Emit(level, format, args);
    va_end(args);
}

void qvNodeDebug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Emit(QV_NODE_DEBUG_LEVEL, format, args);
    va_end(args);
}

QVNodeLogCapture qvNodeLogSetCapture(QVNodeLogCapture capture)
{
    std::lock_guard<std::mutex> guard(g_captureLock);
    QVNodeLogCapture old = std::move(g_capture);
    g_capture = std::move(capture);
    return old;
}
