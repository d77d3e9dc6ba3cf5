// The checks of a window owned by an engine worker thread, shared by the
// headless test and the test under a private Xvfb: the window's messages
// run on the worker, a click arrives at client coordinates, a posted and a
// sent message from another thread keep their order, and three
// invalidations give one WM_PAINT.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CQVThread.h"
#include "QVGuiRecorder.h"
#include "QVTestWait.h"

// Message the recorder's window turns into three invalidations on its own
// thread.
constexpr uint32_t kTripleInvalidate = QV_WM_USER + 8;

inline intptr_t qvTestTripleProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message == kTripleInvalidate) {
        const QVOsRect parts[3] = {{0, 0, 5, 5}, {10, 10, 20, 20}, {30, 0, 40, 8}};
        for (const QVOsRect& r : parts)
            qvOsGuiInvalidate(wnd, &r);
    }
    return QVGuiRecorder::Proc(wnd, message, wParam, lParam);
}

class QVGuiWorker : public CQVThread {
public:
    QVGuiRecorder rec;
    std::atomic<QVOsWnd> wnd{0};
    std::atomic<bool> made{false};
    int32_t x = 40, y = 30, width = 200, height = 120;

protected:
    void Proc() override
    {
        QVOsWndCreate c;
        c.style = QV_WS_VISIBLE;
        c.x = x;
        c.y = y;
        c.width = width;
        c.height = height;
        c.title = "worker";
        c.proc = qvTestTripleProc;
        c.userData = reinterpret_cast<uintptr_t>(&rec);
        wnd.store(qvOsGuiCreate(c));
        made.store(true);
        while (GetMessage(nullptr, nullptr, nullptr, nullptr)) { }
        if (qvOsGuiIsWindow(wnd.load()))
            qvOsGuiDestroy(wnd.load());
    }
};

// Runs the checks; closeWindow(wnd) closes the window as the backend's
// window manager would.
template <class Close>
void qvTestGuiWorkerChecks(Close closeWindow)
{
    QVGuiWorker worker;
    ASSERT_EQ(worker.Start(0, 0), 1);
    ASSERT_TRUE(qvTestWaitUntil([&] { return worker.made.load(); }, 10000));
    const QVOsWnd wnd = worker.wnd.load();
    ASSERT_NE(wnd, 0u);
    EXPECT_EQ(qvOsGuiOwner(wnd), worker.ThreadId());

    // WM_SIZE and WM_PAINT, both on the worker.
    ASSERT_TRUE(qvTestWaitUntil(
        [&] { return worker.rec.Count(QV_WM_SIZE) > 0 && worker.rec.Count(QV_WM_PAINT) > 0; },
        10000));
    QVGuiRecord size{}, paint{};
    ASSERT_TRUE(worker.rec.Find(QV_WM_SIZE, &size));
    ASSERT_TRUE(worker.rec.Find(QV_WM_PAINT, &paint));
    EXPECT_EQ(size.threadId, worker.ThreadId());
    EXPECT_EQ(paint.threadId, worker.ThreadId());
    EXPECT_EQ(size.lParam, qvOsGuiMakeLParam(worker.width, worker.height));

    // A click at client (10, 20).
    QVOsRect place{};
    ASSERT_EQ(qvOsGuiWindowRect(wnd, &place), 1);
    ASSERT_EQ(qvOsGuiInputMove(place.left + 10, place.top + 20), 1);
    ASSERT_EQ(qvOsGuiInputButton(1, 1), 1);
    ASSERT_EQ(qvOsGuiInputButton(1, 0), 1);
    ASSERT_TRUE(qvTestWaitUntil([&] { return worker.rec.Count(QV_WM_LBUTTONUP) > 0; }, 10000));
    QVGuiRecord down{};
    ASSERT_TRUE(worker.rec.Find(QV_WM_LBUTTONDOWN, &down));
    EXPECT_EQ(down.threadId, worker.ThreadId());
    EXPECT_EQ(qvOsGuiLowWord(down.lParam), 10);
    EXPECT_EQ(qvOsGuiHighWord(down.lParam), 20);
    EXPECT_EQ(down.wParam & QV_MK_LBUTTON, QV_MK_LBUTTON);

    // A posted message, then a sent one, from this thread: in that order,
    // on the worker, and the sent one answered.
    worker.rec.Clear();
    ASSERT_EQ(qvOsGuiPost(wnd, QV_WM_USER + 1, 5, 6), 1);
    EXPECT_EQ(qvOsGuiSend(wnd, QV_WM_USER + 7, 21, 0), 42);
    std::vector<QVGuiRecord> order;
    for (const QVGuiRecord& r : worker.rec.Records())
        if (r.message == QV_WM_USER + 1 || r.message == QV_WM_USER + 7)
            order.push_back(r);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].message, QV_WM_USER + 1);
    EXPECT_EQ(order[1].message, QV_WM_USER + 7);
    EXPECT_EQ(order[1].threadId, worker.ThreadId());

    // Three invalidations on the owner before it pumps: one WM_PAINT.
    worker.rec.Clear();
    EXPECT_EQ(qvOsGuiSend(wnd, kTripleInvalidate, 0, 0), 0);
    // A message posted after the paint falls due runs after it (paint
    // messages come when the queue is empty): its arrival ends the wait.
    ASSERT_TRUE(qvTestWaitUntil([&] { return worker.rec.Count(QV_WM_PAINT) > 0; }, 10000));
    ASSERT_EQ(qvOsGuiPost(wnd, QV_WM_USER + 2, 0, 0), 1);
    ASSERT_TRUE(qvTestWaitUntil([&] { return worker.rec.Count(QV_WM_USER + 2) > 0; }, 10000));
    EXPECT_EQ(worker.rec.Count(QV_WM_PAINT), 1u);

    // Closing: WM_CLOSE on the worker, whose default handling destroys the
    // window (WM_DESTROY on the worker too).
    closeWindow(wnd);
    ASSERT_TRUE(qvTestWaitUntil([&] { return !qvOsGuiIsWindow(wnd); }, 10000));
    QVGuiRecord close{}, destroy{};
    ASSERT_TRUE(worker.rec.Find(QV_WM_CLOSE, &close));
    EXPECT_EQ(close.threadId, worker.ThreadId());
    ASSERT_TRUE(worker.rec.Find(QV_WM_DESTROY, &destroy));
    EXPECT_EQ(destroy.threadId, worker.ThreadId());
    worker.Terminate(0);
}
