#include "qvOsDebug.h"

#include <cstdio>
#include <new>

#include "qvOsLock.h"

namespace {

CQVMutex g_sinkLock;
// The sink lives in static storage that is never destroyed: a thread still
// running while the process ends may write a line after the static
// destructors ran, and must find a valid (then empty) sink. Made at compile
// time: a component may install its sink from a load-time constructor that
// runs before this file's dynamic initialisation, which must not wipe it.
alignas(QVOsDebugSink) constinit unsigned char g_sinkStorage[sizeof(QVOsDebugSink)] = {};
constinit QVOsDebugSink* g_sink QV_GUARDED_BY(g_sinkLock) = nullptr;

// At exit (or when a component that holds this copy is unloaded) the
// callable is let go under the lock, so what it captured is freed and no
// later line calls into code that may be gone; the holder itself stays.
struct SinkRelease {
    ~SinkRelease()
    {
        CQVMutexGuard guard(g_sinkLock);
        if (g_sink)
            *g_sink = nullptr;
    }
};
SinkRelease g_sinkRelease;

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
    if (!g_sink)
        g_sink = new (g_sinkStorage) QVOsDebugSink();
    QVOsDebugSink old = std::move(*g_sink);
    *g_sink = std::move(sink);
    return old;
}
