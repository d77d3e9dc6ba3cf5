// The window drawer (IQVSysExtVideo.h) over the window layer (os/gui): the
// I420 picture is converted to BGRX with libyuv and scaled bilinearly into
// the target rectangle on the window's backing surface, whose changed
// rectangle then goes to the screen.
//
// Target rectangle, clear count and black fills: see qvSysExtVideoTarget
// and Draw. Threads: Open, Close, Refresh, Clear and WndProc from any
// thread; Draw on the draw thread when the context has one, else on the
// window's thread (a context's draws are serialised by its own lock). A
// context with a draw thread is freed after Close once its thread has
// ended and been joined: at a later Close, at JoinClosed or at the
// drawer's end, so that no draw thread outlives its drawer.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "IQVSysExtVideo.h"
#include "qvOsGui.h"
#include "qvOsLock.h"

// The target rectangle of a width x height picture in a client area of cw
// x ch for a fit mode (sizes in single precision, truncated; centred with
// the offset truncated toward zero). Empty for a zero size.
QVOsRect qvSysExtVideoTarget(uint32_t cw, uint32_t ch, uint32_t width, uint32_t height,
                             uint32_t fit);

class CQVSysExtVideo : public IQVSysExtVideo {
public:
    CQVSysExtVideo() = default;
    ~CQVSysExtVideo() override { JoinClosed(); }

    QVSysExtDrawCtx* Open(uintptr_t drawId, uintptr_t nativeWnd, uintptr_t threadValue) override;
    void Close(QVSysExtDrawCtx* ctx) override;
    void Draw(QVSysExtDrawCtx* ctx, const QVSysExtPicture* picture, uint32_t kind, int32_t x,
              int32_t y, uint32_t width, uint32_t height, uint32_t fit) override;
    int Refresh(QVSysExtDrawCtx* ctx) override;
    void Clear(QVSysExtDrawCtx* ctx) override;
    int WndProc(QVSysExtDrawCtx* ctx, uintptr_t nativeWnd, QVSysWndMsg* msg) override;
    void SetProc(IQVSysExtVideoProc* proc) override { m_proc.store(proc); }
    // Waits for the draw threads of every closed context and frees them.
    // Not under a lock a draw takes (a closing thread may be finishing a
    // draw that waits for it).
    void JoinClosed();

    // Messages waiting in a context's draw thread (0 without one).
    static uint32_t DrawQueueCount(QVSysExtDrawCtx* ctx);
    // The clear count a context holds now.
    static uint32_t ClearCount(QVSysExtDrawCtx* ctx);

private:
    // Frees the closed contexts whose threads have ended (all of them when
    // wait is set).
    void Reap(bool wait);

    std::atomic<IQVSysExtVideoProc*> m_proc{nullptr};
    CQVMutex m_closedLock;
    std::vector<QVSysExtDrawCtx*> m_closed QV_GUARDED_BY(m_closedLock); // closed, not joined yet
};
