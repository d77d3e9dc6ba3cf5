// Windows made and destroyed over and over on two threads (an engine
// worker thread and a plain thread) while each posts and sends to the
// other's current window: no message reaches a destroyed window's
// procedure, senders always get an answer, nothing leaks, and the worker's
// GetMessage runs its window's messages even with its own message waiting
// (headless).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CQVThread.h"
#include "QVTestWait.h"
#include "qvOsGui.h"

namespace {

constexpr int kCycles = 500; // per thread
std::atomic<int> g_handled{0};
std::atomic<int> g_late{0};
std::atomic<int> g_own{0};

intptr_t CountingProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message >= QV_WM_USER) {
        if (!qvOsGuiIsWindow(wnd))
            g_late.fetch_add(1);
        if (message == QV_WM_USER + 2)
            g_own.fetch_add(1);
        g_handled.fetch_add(1);
        return 1;
    }
    return qvOsGuiDefProc(wnd, message, wParam, lParam);
}

QVOsWnd MakeWindow()
{
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.width = 16;
    c.height = 16;
    c.proc = CountingProc;
    return qvOsGuiCreate(c);
}

// One cycle: a window, messages to the peer's window, a pump, the end.
void Cycle(std::atomic<QVOsWnd>& mine, std::atomic<QVOsWnd>& peer, int i)
{
    const QVOsWnd wnd = MakeWindow();
    ASSERT_NE(wnd, 0u);
    mine.store(wnd);
    const QVOsWnd other = peer.load();
    qvOsGuiPost(other, QV_WM_USER, uintptr_t(i), 0);
    qvOsGuiInvalidate(other, nullptr);
    if (i % 4 == 0)
        qvOsGuiSend(other, QV_WM_USER + 1, 0, 0);
    qvOsGuiPost(wnd, QV_WM_USER + 2, 0, 0);
    qvOsGuiPump();
    mine.store(0);
    qvOsGuiDestroy(wnd);
}

class CycleWorker : public CQVThread {
public:
    std::atomic<QVOsWnd>* mine = nullptr;
    std::atomic<QVOsWnd>* peer = nullptr;
    std::atomic<bool> done{false};

protected:
    void Proc() override
    {
        for (int i = 0; i < kCycles; ++i) {
            const QVOsWnd wnd = MakeWindow();
            mine->store(wnd);
            const QVOsWnd other = peer->load();
            qvOsGuiPost(other, QV_WM_USER, uintptr_t(i), 0);
            if (i % 4 == 0)
                qvOsGuiSend(other, QV_WM_USER + 1, 0, 0);
            qvOsGuiPost(wnd, QV_WM_USER + 2, 0, 0);
            // The engine's own message comes back through the same loop
            // that runs the window's messages.
            PostMessage(1, 0, 0, 0);
            GetMessage(nullptr, nullptr, nullptr, nullptr);
            mine->store(0);
            qvOsGuiDestroy(wnd);
        }
        done.store(true);
    }
};

TEST(GuiThreads, CreateAndDestroyOnTwoThreadsWithMessagesInFlight)
{
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::Headless));
    std::atomic<QVOsWnd> a{0}, b{0};
    CycleWorker worker;
    worker.mine = &a;
    worker.peer = &b;
    ASSERT_EQ(worker.Start(0, 0), 1);
    std::thread plain([&] {
        for (int i = 0; i < kCycles; ++i)
            Cycle(b, a, i);
    });
    plain.join();
    // The worker may still be cycling on a slow machine: ending it now would
    // cut its cycles short (its end is a bounded join).
    EXPECT_TRUE(qvTestWaitUntil([&] { return worker.done.load(); }, 120000));
    worker.Terminate(0);
    EXPECT_EQ(g_late.load(), 0);
    // Every window saw the message it posted itself before its end: the
    // worker's through GetMessage although its own message was waiting.
    EXPECT_EQ(g_own.load(), 2 * kCycles);
    EXPECT_GE(g_handled.load(), 2 * kCycles);
    qvOsGuiShutdown();
}

} // namespace
