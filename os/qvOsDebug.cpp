#include "qvOsDebug.h"

#include <cstdio>

#include "qvOsLock.h"

namespace {

CQVMutex g_sinkLock;
// Made at compile time: a component may install its sink from a load-time
// constructor that runs before this file's dynamic initialisation, which
// must not wipe it. A pointer never freed: a thread still running while
// the process ends may write a line after the static destructors ran.
constinit QVOsDebugSink* g_sink QV_GUARDED_BY(g_sinkLock) = nullptr;

} // namespace

void qvOsDebugWrite(const char* line)
{
    CQVMutexGuard guard(g_sinkLock);
    if (g_sink && *g_sink) {
        (*g_sink)(line);
        return;
    }
    fputs(line, stderr);
}

QVOsDebugSink qvOsDebugSetSink(QVOsDebugSink sink)
{
    CQVMutexGuard guard(g_sinkLock);
    QVOsDebugSink old = g_sink ? std::move(*g_sink) : QVOsDebugSink();
    if (g_sink)
        *g_sink = std::move(sink);
    else
        g_sink = new QVOsDebugSink(std::move(sink));
    return old;
}
