/*
 * Keeps one port pointer per thread and one hooks pointer per process.
 */
#include "qvOsMsgPort.h"

#include <atomic>

namespace {

thread_local IQVOsMsgPort* t_port = nullptr;
std::atomic<IQVOsWindowHooks*> g_hooks{nullptr};

} // namespace

void qvOsMsgPortSet(IQVOsMsgPort* port)
{
    // ThreadEnds runs before t_port is cleared, so qvOsMsgPortGet still returns the old port
    // inside it.
    if (!port && t_port) {
        if (IQVOsWindowHooks* hooks = g_hooks.load())
            hooks->ThreadEnds();
    }
    t_port = port;
}

IQVOsMsgPort* qvOsMsgPortGet()
{
    return t_port;
}

void qvOsWindowHooksSet(IQVOsWindowHooks* hooks)
{
    g_hooks.store(hooks);
}

void qvOsWindowPump()
{
    if (IQVOsWindowHooks* hooks = g_hooks.load())
        hooks->Pump();
}
