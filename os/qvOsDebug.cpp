#include "qvOsDebug.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_sinkLock;
QVOsDebugSink g_sink;
} // namespace

void qvOsDebugWrite(const char* line)
{
    std::lock_guard<std::mutex> guard(g_sinkLock);
    if (g_sink) {
        g_sink(line);
        return;
    }
    fputs(line, stderr);
}

QVOsDebugSink qvOsDebugSetSink(QVOsDebugSink sink)
{
    std::lock_guard<std::mutex> guard(g_sinkLock);
    QVOsDebugSink old = std::move(g_sink);
    g_sink = std::move(sink);
    return old;
}
