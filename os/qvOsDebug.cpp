#include "qvOsDebug.h"

#include <cstdio>

#include "qvOsLock.h"

namespace {
CQVMutex g_sinkLock;
QVOsDebugSink g_sink QV_GUARDED_BY(g_sinkLock);
} // namespace

void qvOsDebugWrite(const char* line)
{
    CQVMutexGuard guard(g_sinkLock);
    if (g_sink) {
        g_sink(line);
        return;
    }
    fputs(line, stderr);
}

QVOsDebugSink qvOsDebugSetSink(QVOsDebugSink sink)
{
    CQVMutexGuard guard(g_sinkLock);
    QVOsDebugSink old = std::move(g_sink);
    g_sink = std::move(sink);
    return old;
}
