/*
 * Starts the services in a fixed order (system object, cache, timer); a failed later step undoes
 * the earlier ones in reverse, and the stop runs in that reverse order too.
 */
#include "qvSys.h"

#include <atomic>

#include "CQVCache.h"
#include "CQVLog.h"
#include "qvDebug.h"
#include "qvTimer.h"

namespace {

std::atomic<IQVSys*> g_sys{nullptr};

// Every start-up failure goes to the debug output and to the log.
void reportFailure(const char* text)
{
    qvDebugOut("%s", text);
    qvLog(0, "%s", text);
}

} // namespace

IQVSys* qvSysGet()
{
    return g_sys.load();
}

void qvSysPublish(IQVSys* sys)
{
    g_sys.store(sys);
}

void qvSysWithdraw(IQVSys* sys)
{
    // If another object has been published since, the exchange fails and that one stays.
    IQVSys* expected = sys;
    g_sys.compare_exchange_strong(expected, nullptr);
}

int qvSysInit()
{
    IQVSys* sys = qvSysGet();
    if (!sys) {
        reportFailure("qvSysInit: Not define CQVSysBase object.");
        return 0;
    }
    if (!sys->Initialize()) {
        reportFailure("qvSysInit: CQVSysBase::Initialize() failed.");
        return 0;
    }
    if (!qvCacheInit()) {
        reportFailure("qvSysInit: qvCacheInit() failed.");
        sys->Clean();
        return 0;
    }
    // 0 is raised to the timer service's minimum table size.
    if (!qvTimerInit(0)) {
        reportFailure("qvSysInit: qvTimerInit() failed.");
        qvCacheClean();
        sys->Clean();
        return 0;
    }
    return 1;
}

void qvSysClean()
{
    IQVSys* sys = qvSysGet();
    if (!sys)
        return;
    // Waits for the timer thread to end first, so no callback runs while the cache goes down.
    qvTimerClean();
    qvCacheClean();
    sys->Clean();
}
