// The process's window layer: backend choice and the window and message
// calls of qvOsGui.h over the core.
#include "qvOsGui.h"

#include <memory>

#include "CQVGuiCore.h"
#include "CQVGuiHeadless.h"
#include "CQVGuiX11.h"
#include "qvOsDebug.h"
#include "qvOsMsgPort.h"

namespace {

std::atomic<CQVGuiCore*> g_current{nullptr};

// The core. At the process's end it goes with the other static objects;
// the pointer every call reads is cleared first, so a call that comes later
// (a static destructor that runs after this one) finds no layer instead of
// a freed one.
struct CoreHolder {
    std::unique_ptr<CQVGuiCore> core;
    ~CoreHolder() { g_current.store(nullptr); }
};

CQVMutex g_initLock;
CoreHolder g_core QV_GUARDED_BY(g_initLock);

// The threads' loops reach the layer through these hooks, installed once
// for the process: a thread that ends while the layer stops touches only
// its own queue.
class CQVGuiHooks final : public IQVOsWindowHooks {
public:
    void Pump() override
    {
        if (CQVGuiCore* core = g_current.load())
            core->PumpCurrent();
    }
    void ThreadEnds() override { CQVGuiCore::EndCurrentThread(); }
};

CQVGuiHooks g_hooks;

} // namespace

CQVGuiCore* qvGuiCore()
{
    return g_current.load();
}

bool qvOsGuiInit(QVOsGuiBackend backend)
{
    CQVMutexGuard guard(g_initLock);
    if (g_core.core)
        return backend == QVOsGuiBackend::Auto || g_core.core->Backend().Kind() == backend;
    std::unique_ptr<IQVGuiBackend> chosen;
    if (backend != QVOsGuiBackend::Headless) {
        chosen = qvGuiX11Open();
        if (!chosen && backend == QVOsGuiBackend::X11) {
            qvGuiDebug("Gui::Init: no X display");
            return false;
        }
    }
    if (!chosen)
        chosen = std::make_unique<CQVGuiHeadless>();
    auto core = std::make_unique<CQVGuiCore>(std::move(chosen));
    if (!core->Start())
        return false;
    g_core.core = std::move(core);
    g_current.store(g_core.core.get());
    qvOsWindowHooksSet(&g_hooks);
    return true;
}

void qvOsGuiShutdown()
{
    CQVMutexGuard guard(g_initLock);
    g_current.store(nullptr);
    g_core.core.reset();
    qvGuiCursorsForget();
}

QVOsGuiBackend qvOsGuiCurrent()
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Backend().Kind() : QVOsGuiBackend::Auto;
}

const char* qvOsGuiBackendName()
{
    switch (qvOsGuiCurrent()) {
    case QVOsGuiBackend::X11:
        return "x11";
    case QVOsGuiBackend::Headless:
        return "headless";
    default:
        return "none";
    }
}

QVOsWnd qvOsGuiCreate(const QVOsWndCreate& create)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Create(create) : 0;
}

int qvOsGuiDestroy(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Destroy(wnd) : 0;
}

int qvOsGuiIsWindow(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    return core && core->Find(wnd) ? 1 : 0;
}

int qvOsGuiClientRect(QVOsWnd wnd, QVOsRect* rect)
{
    CQVGuiCore* core = qvGuiCore();
    int32_t width = 0, height = 0;
    if (!core || !rect || !core->ClientSize(wnd, &width, &height))
        return 0;
    *rect = QVOsRect{0, 0, width, height};
    return 1;
}

int qvOsGuiWindowRect(QVOsWnd wnd, QVOsRect* rect)
{
    CQVGuiCore* core = qvGuiCore();
    int32_t x = 0, y = 0, width = 0, height = 0;
    if (!core || !rect || !core->ClientSize(wnd, &width, &height) || !core->Position(wnd, &x, &y))
        return 0;
    *rect = QVOsRect{x, y, x + width, y + height};
    return 1;
}

int qvOsGuiMove(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Move(wnd, x, y, width, height) : 0;
}

int qvOsGuiShow(QVOsWnd wnd, int show)
{
    CQVGuiCore* core = qvGuiCore();
    if (!core || !core->Find(wnd))
        return 0;
    core->Backend().Show(wnd, show != 0);
    return 1;
}

int qvOsGuiFocus(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    if (!core || !core->Find(wnd))
        return 0;
    core->Backend().Focus(wnd);
    return 1;
}

QVOsWnd qvOsGuiParentOf(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    return core && wnd ? core->Backend().Parent(wnd) : 0;
}

QVOsWnd qvOsGuiForeground()
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Backend().Foreground() : 0;
}

int qvOsGuiSetState(QVOsWnd wnd, QVOsWndState state)
{
    CQVGuiCore* core = qvGuiCore();
    if (!core || !wnd)
        return 0;
    core->Backend().SetState(wnd, state);
    return 1;
}

uint32_t qvOsGuiStateFlags(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    return core && wnd ? core->Backend().StateFlags(wnd) : 0;
}

int qvOsGuiSetUserData(QVOsWnd wnd, uintptr_t value)
{
    CQVGuiCore* core = qvGuiCore();
    std::shared_ptr<QVGuiWnd> w = core ? core->Find(wnd) : nullptr;
    if (!w)
        return 0;
    w->userData.store(value);
    return 1;
}

uintptr_t qvOsGuiUserData(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    std::shared_ptr<QVGuiWnd> w = core ? core->Find(wnd) : nullptr;
    return w ? w->userData.load() : 0;
}

QVOsWndProc qvOsGuiSetProc(QVOsWnd wnd, QVOsWndProc proc)
{
    CQVGuiCore* core = qvGuiCore();
    std::shared_ptr<QVGuiWnd> w = core ? core->Find(wnd) : nullptr;
    if (!w)
        return nullptr;
    QVOsWndProc previous = w->proc.exchange(proc);
    // The default procedure stands for "none set", so a chain always ends.
    return previous ? previous : qvOsGuiDefProc;
}

intptr_t qvOsGuiCallProc(QVOsWndProc proc, QVOsWnd wnd, uint32_t message, uintptr_t wParam,
                         intptr_t lParam)
{
    return proc ? proc(wnd, message, wParam, lParam) : qvOsGuiDefProc(wnd, message, wParam, lParam);
}

intptr_t qvOsGuiDefProc(QVOsWnd wnd, uint32_t message, uintptr_t, intptr_t)
{
    if (message == QV_WM_CLOSE)
        qvOsGuiDestroy(wnd);
    return 0;
}

uint32_t qvOsGuiOwner(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    std::shared_ptr<QVGuiWnd> w = core ? core->Find(wnd) : nullptr;
    return w ? w->owner->threadId : 0;
}

int qvOsGuiPost(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Post(wnd, message, wParam, lParam) : 0;
}

intptr_t qvOsGuiSend(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Send(wnd, message, wParam, lParam) : 0;
}

int qvOsGuiPeek(QVOsMsg* msg, QVOsWnd wnd, int remove)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Peek(msg, wnd, remove != 0) : 0;
}

intptr_t qvOsGuiDispatch(const QVOsMsg& msg)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Dispatch(msg) : 0;
}

int qvOsGuiPump()
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->PumpCurrent() : 0;
}

int qvOsGuiWait(uint32_t timeoutMs)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Wait(timeoutMs) : 0;
}

int qvOsGuiWaitFor(QVOsWnd wnd, uint32_t timeoutMs)
{
    CQVGuiCore* core = qvGuiCore();
    return core && wnd ? core->Wait(timeoutMs, wnd) : 0;
}

int qvOsGuiInvalidate(QVOsWnd wnd, const QVOsRect* rect)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Invalidate(wnd, rect) : 0;
}

int qvOsGuiTakeInvalid(QVOsWnd wnd, QVOsRect* rect)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->TakeInvalid(wnd, rect) : 0;
}

int qvOsGuiSetTimer(QVOsWnd wnd, uintptr_t id, uint32_t periodMs)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->SetTimer(wnd, id, periodMs) : 0;
}

int qvOsGuiKillTimer(QVOsWnd wnd, uintptr_t id)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->KillTimer(wnd, id) : 0;
}
