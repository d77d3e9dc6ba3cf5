/*
 * Draws decoded I420 pictures into a native window and routes redraw requests, either through the
 * window's messages or through a draw thread per context. Refresh and paint messages only ask for
 * a redraw; WndProc answers a draw message by calling the registered proc's OnDraw, while Draw
 * does the conversion and the blit. Open makes a context and Close ends its use. A context with a
 * thread is parked on a closed list until Reap can join the thread and free both.
 */
#include "CQVSysExtVideo.h"

#include <cstdlib>
#include <libyuv.h>
#include <new>

#include "CQVThread.h"
#include "qvDebug.h"
#include "qvImg.h"
#include "qvSys.h"
#include "qvUtil.h"

namespace {

// How many draws fill the window black after a change of picture size or fit.
constexpr uint32_t kClearDraws = 2;

class CQVSysExtVideoThread : public CQVThread {
public:
    explicit CQVSysExtVideoThread(QVSysExtDrawCtx* ctx) : m_ctx(ctx) { }

protected:
    void Proc() override;

private:
    QVSysExtDrawCtx* m_ctx;
};

} // namespace

// The destructor deletes the thread object too, so a thread that was started must be joined first,
// as Reap does.
struct QVSysExtDrawCtx {
    uintptr_t drawId = 0;
    uintptr_t wnd = 0;
    uintptr_t threadValue = 0;
    IQVSysWndProc* wndProc = nullptr;
    CQVSysExtVideoThread* thread = nullptr;
    std::atomic<bool> closing{false};
    std::atomic<bool> ended{false}; // the draw thread is past its last use of the context
    CQVMutex drawLock;
    // The picture as BGRX (width x height x 4 bytes).
    uint8_t* picture QV_GUARDED_BY(drawLock) = nullptr;
    size_t capacity QV_GUARDED_BY(drawLock) = 0;
    uint32_t lastFit QV_GUARDED_BY(drawLock) = 0;
    uint32_t clearCount QV_GUARDED_BY(drawLock) = 0;
    uint32_t lastWidth QV_GUARDED_BY(drawLock) = 0;
    uint32_t lastHeight QV_GUARDED_BY(drawLock) = 0;

    ~QVSysExtDrawCtx()
    {
        free(picture);
        delete thread;
    }
};

namespace {

void CQVSysExtVideoThread::Proc()
{
    uint32_t code = 0;
    // closing is tested between messages, so draws still queued when Close sets it are dropped.
    while (!m_ctx->closing.load() && GetMessage(&code, nullptr, nullptr, nullptr)) {
        if (code != QV_SYSEXT_VIDEO_MSG_DRAW || !m_ctx->wndProc)
            continue;
        QVSysWndMsg msg{QV_SYSEXT_VIDEO_MSG_DRAW, 0, 0, 0};
        m_ctx->wndProc->OnMessage(uint32_t(m_ctx->threadValue), 0, &msg, 0);
    }
    // The drawer joins this thread and frees the context (and this object
    // in it). A thread left detached could still be on its way out when
    // the process ends, while the leak check stops every thread.
    m_ctx->ended.store(true);
}

void FillBlack(uintptr_t wnd)
{
    QVOsRect client{};
    if (!qvOsGuiClientRect(wnd, &client))
        return;
    if (QVOsDC* dc = qvOsGuiGetDC(wnd)) {
        qvOsGuiFill(dc, client, 0);
        qvOsGuiReleaseDC(dc);
    }
}

} // namespace

QVOsRect qvSysExtVideoTarget(uint32_t cw, uint32_t ch, uint32_t width, uint32_t height,
                             uint32_t fit)
{
    const QVOsRect whole{0, 0, int32_t(cw), int32_t(ch)};
    if (cw == 0 || ch == 0 || width == 0 || height == 0)
        return QVOsRect{0, 0, 0, 0};
    if (fit > 1)
        return whole;
    // Ratios are compared in whole eighths, so nearly equal shapes stretch to the whole client
    // instead of leaving thin bars: 1366x768 and 1280x720 both give 14.
    const uint32_t a = cw * 8 / ch;
    const uint32_t b = width * 8 / height;
    if (a == b)
        return whole;
    // Fill with a wider client, or fit with a narrower one: full width.
    const bool fullWidth = (fit == 0) == (a > b);
    // For a 1920x1080 client and a 640x480 picture, a is 14 and b is 10. Fit 0 takes the full
    // width: th is 1440 and top is -180, so the picture is cropped above and below. Fit 1 takes
    // the full height: tw is 1440 and left is 240, which leaves bars at the sides.
    if (fullWidth) {
        const auto th = int32_t(float(cw) / float(width) * float(height));
        const int32_t top = (int32_t(ch) - th) / 2;
        return QVOsRect{0, top, int32_t(cw), top + th};
    }
    const auto tw = int32_t(float(ch) / float(height) * float(width));
    const int32_t left = (int32_t(cw) - tw) / 2;
    return QVOsRect{left, 0, left + tw, int32_t(ch)};
}

QVSysExtDrawCtx* CQVSysExtVideo::Open(uintptr_t drawId, uintptr_t nativeWnd, uintptr_t threadValue)
{
    if (!qvOsGuiIsWindow(nativeWnd))
        return nullptr;
    auto* ctx = new (std::nothrow) QVSysExtDrawCtx;
    if (!ctx)
        return nullptr;
    ctx->drawId = drawId;
    ctx->wnd = nativeWnd;
    ctx->threadValue = threadValue;
    // Without a window procedure the context still opens, but its draw thread then discards every
    // draw message.
    if (IQVSys* sys = qvSysGet()) {
        const uint32_t hWnd = sys->WndFindByNative(nativeWnd);
        if (hWnd)
            sys->WndGetProc(hWnd, &ctx->wndProc, nullptr);
    }
    if (threadValue != 0) {
        ctx->thread = new (std::nothrow) CQVSysExtVideoThread(ctx);
        if (!ctx->thread || !ctx->thread->Start(0, 0)) {
            delete ctx;
            return nullptr;
        }
    }
    return ctx;
}

void CQVSysExtVideo::Close(QVSysExtDrawCtx* ctx)
{
    if (!ctx)
        return;
    if (!ctx->thread) {
        delete ctx;
        return;
    }
    // Retried until the queue takes the end code, because Reap later waits for this thread to
    // finish. The caller must not use ctx after Close, which may already have freed it.
    while (!ctx->thread->PostMessage(CQVThread::kEndCode, 0, 0, 0))
        qvSleep(10);
    // The draw thread may be in a draw that waits for the caller's lock:
    // it is joined once it has ended, here at a later Close or at
    // JoinClosed.
    ctx->closing.store(true);
    {
        CQVMutexGuard guard(m_closedLock);
        m_closed.push_back(ctx);
    }
    Reap(false);
}

void CQVSysExtVideo::JoinClosed()
{
    Reap(true);
}

// Moves contexts off the closed list under the lock, but joins and frees them outside it, so a
// slow join does not block another Close. With wait set it also takes threads still drawing, so
// the caller must not hold a lock that such a draw needs.
void CQVSysExtVideo::Reap(bool wait)
{
    std::vector<QVSysExtDrawCtx*> done;
    {
        CQVMutexGuard guard(m_closedLock);
        // Compacts in place: contexts that stay slide forward over those taken, and the tail is
        // erased.
        auto keep = m_closed.begin();
        for (QVSysExtDrawCtx* ctx : m_closed) {
            if (wait || ctx->ended.load())
                done.push_back(ctx);
            else
                *keep++ = ctx;
        }
        m_closed.erase(keep, m_closed.end());
    }
    for (QVSysExtDrawCtx* ctx : done) {
        ctx->thread->Wait(); // ended or ending: a join of a thread past its draws
        delete ctx;
    }
}

void CQVSysExtVideo::Draw(QVSysExtDrawCtx* ctx, const QVSysExtPicture* picture, uint32_t kind,
                          int32_t, int32_t, uint32_t width, uint32_t height, uint32_t fit)
{
    // Only decoded pictures (kind 3, codec 0) are drawn.
    if (!ctx || !picture || !picture->data || (kind & 0xFFFF) != QV_SYSEXT_VIDEO_KIND_PICTURE ||
        ((kind >> 16) & 0xFF) != 0 || !qvOsGuiIsWindow(ctx->wnd))
        return;
    QVOsRect client{};
    if (!qvOsGuiClientRect(ctx->wnd, &client) || client.right <= 0 || client.bottom <= 0)
        return;
    // A picture its block cannot hold is refused, never read past its end.
    const uint32_t frameBytes = qvImgSizeI420(width, height);
    // The side limit keeps the BGRX size at 1 GiB or less and the strides within int.
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || frameBytes == 0 ||
        picture->size < frameBytes || picture->capacity < picture->size) {
        qvDebugOut("CQVSysExtVideo::Draw: bad picture %ux%u, size=%u", width, height,
                   picture->size);
        return;
    }
    CQVMutexGuard guard(ctx->drawLock);
    const size_t bytes = size_t(width) * height * 4;
    if (ctx->capacity < bytes) {
        // The buffer only grows. If realloc fails, the old block and its capacity remain valid for
        // the next draw.
        void* grown = realloc(ctx->picture, bytes);
        if (!grown)
            return;
        ctx->picture = static_cast<uint8_t*>(grown);
        ctx->capacity = bytes;
    }
    // Chroma sizes round up: a 5x3 picture has 15 luma bytes and two planes of 3x2, 27 bytes in
    // all.
    const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    const uint8_t* y = picture->data;
    const uint8_t* u = y + size_t(width) * height;
    const uint8_t* v = u + size_t(cw) * ch;
    // libyuv's ARGB lies in memory as B, G, R, A, which is the byte order the BGRX blit takes.
    if (libyuv::I420ToARGB(y, int(width), u, int(cw), v, int(cw), ctx->picture, int(width) * 4,
                           int(width), int(height)) != 0)
        return;
    // A new size or fit can move the target, and what the old picture left outside it would stay
    // visible without the black fill.
    if (width != ctx->lastWidth || height != ctx->lastHeight || fit != ctx->lastFit)
        ctx->clearCount = kClearDraws;
    ctx->lastWidth = width;
    ctx->lastHeight = height;
    ctx->lastFit = fit;
    QVOsDC* dc = qvOsGuiGetDC(ctx->wnd);
    // Returning here leaves clearCount as it is, so the fills still owed happen on later draws.
    if (!dc)
        return;
    if (ctx->clearCount > 0) {
        qvOsGuiFill(dc, client, 0);
        --ctx->clearCount;
    }
    const QVOsRect target =
        qvSysExtVideoTarget(uint32_t(client.right), uint32_t(client.bottom), width, height, fit);
    qvOsGuiDrawBGRX(dc, target, ctx->picture, width, height, width * 4);
    qvOsGuiReleaseDC(dc);
}

int CQVSysExtVideo::Refresh(QVSysExtDrawCtx* ctx)
{
    if (!ctx || !qvOsGuiIsWindow(ctx->wnd))
        return 0;
    // A return of 1 means the request was queued, not that anything has been drawn.
    if (ctx->thread)
        return ctx->thread->PostMessage(QV_SYSEXT_VIDEO_MSG_DRAW, 0, 0, 0) ? 1 : 0;
    return qvOsGuiPost(ctx->wnd, QV_SYSEXT_VIDEO_MSG_DRAW, 0, 0);
}

void CQVSysExtVideo::Clear(QVSysExtDrawCtx* ctx)
{
    if (!ctx || !qvOsGuiIsWindow(ctx->wnd))
        return;
    // With a draw thread the window is blacked at once on the calling thread; otherwise a repaint
    // is requested.
    if (ctx->thread) {
        FillBlack(ctx->wnd);
        return;
    }
    qvOsGuiInvalidate(ctx->wnd, nullptr);
    qvOsGuiPost(ctx->wnd, QV_WM_PAINT, 0, 0);
}

int CQVSysExtVideo::WndProc(QVSysExtDrawCtx* ctx, uintptr_t, QVSysWndMsg* msg)
{
    if (!ctx || !msg)
        return 0;
    // Loaded once, so the null test and the call use the same pointer even if m_proc changes
    // meanwhile.
    IQVSysExtVideoProc* proc = m_proc.load();
    switch (msg->message) {
    case QV_SYSEXT_WM_PAINT:
    case QV_SYSEXT_WM_UPDATEUISTATE:
        if (ctx->thread) {
            // Paints collapse: one redraw waits at most.
            if (ctx->thread->QueuedCount() == 0)
                ctx->thread->PostMessage(QV_SYSEXT_VIDEO_MSG_DRAW, 0, 0, 0);
        } else if (proc) {
            proc->OnDraw(ctx->drawId);
        }
        return 1;
    case QV_SYSEXT_VIDEO_MSG_DRAW:
        if (proc)
            proc->OnDraw(ctx->drawId);
        return 1;
    default:
        return 0;
    }
}

uint32_t CQVSysExtVideo::DrawQueueCount(QVSysExtDrawCtx* ctx)
{
    return ctx && ctx->thread ? ctx->thread->QueuedCount() : 0;
}

// Takes drawLock, so it waits for a draw in progress.
uint32_t CQVSysExtVideo::ClearCount(QVSysExtDrawCtx* ctx)
{
    if (!ctx)
        return 0;
    CQVMutexGuard guard(ctx->drawLock);
    return ctx->clearCount;
}
