/*
 * Keeps windows on behalf of several threads over one backend. Each window belongs to the thread
 * that created it, and posts, sends from other threads and paint regions wait in that thread's
 * record until its loop takes them. PumpCurrent, Peek and Wait draw on TakeNext, which offers
 * queued messages first, then due timers, then paints. A single event thread polls the backend and
 * a wake descriptor and wakes the owners of due timers. m_lock guards the window map, sizes and
 * timers, a record's lock its queue and paint regions, and surfaceLock a window's pixels; none of
 * these three is held while a window procedure runs, so it may call back in.
 */
#include "CQVGuiCore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "qvOsDebug.h"

namespace {

// A pump runs at most this many messages before it lets its loop look at
// other work; it wakes itself again when more wait.
constexpr int kPumpBatch = 256;
// A sender that waits for an answer looks at sends to itself this often.
constexpr auto kSendPoll = std::chrono::milliseconds(10);
// Shorter timer periods are raised to this. Wait also uses it as its longest sleep between two
// looks at the timers.
constexpr uint32_t kMinTimerMs = 10;

// The calling thread's record (see QVGuiThread): a plain pointer, kept valid
// by the table until the thread's loop ends.
thread_local QVGuiThread* t_thread = nullptr;

// Holds the strong reference that keeps t_thread's plain pointer valid. The key is the record's
// own address, so a thread can erase its entry without a search.
struct ThreadTable {
    std::mutex lock;
    std::unordered_map<QVGuiThread*, std::shared_ptr<QVGuiThread>> records;
};

ThreadTable& Threads()
{
    // Built on the first call; the language makes that safe when two threads arrive together.
    static ThreadTable table;
    return table;
}

// The calling thread's record as a strong reference, null when it has none.
std::shared_ptr<QVGuiThread> OwnThread()
{
    return t_thread ? t_thread->shared_from_this() : nullptr;
}

// The smallest rectangle around both. An empty one at the origin would stretch the result:
// {10,10,20,20} with {0,0,0,0} gives {0,0,20,20}. Callers therefore test Empty first where a side
// can be empty.
QVOsRect Union(const QVOsRect& a, const QVOsRect& b)
{
    return QVOsRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                    std::max(a.bottom, b.bottom)};
}

// Right and bottom are exclusive, so equal edges hold no pixel. Edges that clipping has turned
// around count as empty too.
bool Empty(const QVOsRect& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

} // namespace

void qvGuiDebug(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length it wanted, not what fitted. A text of 600 characters leaves 510
    // in the buffer and len becomes 510, so the newline lands at 510 and the terminator at 511,
    // the last byte.
    const size_t len = std::min(size_t(n), sizeof line - 2);
    line[len] = '\n';
    line[len + 1] = '\0';
    qvOsDebugWrite(line);
}

uint64_t qvGuiNowMs()
{
    using namespace std::chrono;
    // The steady clock does not jump when the wall clock is set, so due times stay right. The
    // values are good for comparing with each other, not as a date.
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

CQVGuiCore::CQVGuiCore(std::unique_ptr<IQVGuiBackend> backend) : m_backend(std::move(backend))
{
}

CQVGuiCore::~CQVGuiCore()
{
    // The ids are collected first because Destroy takes m_lock itself and erases from the map.
    // Children are left out here; Destroy reaches them through their parent.
    std::vector<QVOsWnd> top;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& [id, w] : m_windows)
            if (!w->parent || w->foreignParent)
                top.push_back(id);
    }
    for (QVOsWnd id : top)
        Destroy(id);
    // The flag is set before the write, so the loop finds it when poll returns. Without the write
    // the loop could sleep on with no time limit.
    m_stop.store(true);
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        (void)!write(m_wakeFd, &one, sizeof one);
    }
    // The event thread uses both the descriptor and the backend, so it has to be gone before
    // either is released.
    m_eventThread.Join(QV_OS_INFINITE);
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    m_backend.reset();
}

bool CQVGuiCore::Start()
{
    // Made before the thread starts, since the loop polls it from its first round.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        return false;
    return m_eventThread.Start([this] { EventLoop(); }, 0, 0);
}

// ---- Threads and queues ------------------------------------------------------

std::shared_ptr<QVGuiThread> CQVGuiCore::CurrentThread()
{
    // A thread whose loop ended and started again gets a new queue.
    std::shared_ptr<QVGuiThread> t = OwnThread();
    // Records are made on first use, so any thread that creates a window or looks for messages
    // gets one without registering.
    if (!t || t->ended) {
        t = std::make_shared<QVGuiThread>();
        t->threadId = qvOsThreadId();
        ThreadTable& table = Threads();
        std::lock_guard<std::mutex> guard(table.lock);
        table.records[t.get()] = t;
        t_thread = t.get();
    }
    std::lock_guard<std::mutex> guard(t->lock);
    // A loop that set its port after the record was made, or set a new one.
    if (!t->ended)
        t->port = qvOsMsgPortGet();
    return t;
}

void CQVGuiCore::EndCurrentThread()
{
    // This strong reference keeps the record alive through the function, after the table has let
    // go of its own.
    const std::shared_ptr<QVGuiThread> t = OwnThread();
    if (!t)
        return;
    std::deque<QVGuiThread::Entry> dropped;
    {
        std::lock_guard<std::mutex> guard(t->lock);
        t->port = nullptr;
        // Set under the same lock as the queue swap: Enqueue and Invalidate test it under that
        // lock, so nothing can slip into the queue after it was emptied.
        t->ended = true;
        dropped.swap(t->queue);
        t->paint.clear();
    }
    {
        // Windows and timers that still hold the record keep it alive.
        ThreadTable& table = Threads();
        std::lock_guard<std::mutex> guard(table.lock);
        table.records.erase(t.get());
        t_thread = nullptr;
    }
    // Senders still waiting get 0.
    for (auto& e : dropped) {
        // Posted messages have nobody waiting and are simply dropped.
        if (!e.send)
            continue;
        std::lock_guard<std::mutex> guard(e.send->lock);
        e.send->finished = true;
        e.send->done.notify_all();
    }
}

void CQVGuiCore::Wake(QVGuiThread& thread)
{
    // Called with thread.lock held.
    thread.posted.notify_all();
    // Many messages cost one wake: the first sets wakePending and later ones stop here until
    // PumpCurrent clears it. A thread without a port is reached through posted alone, on which
    // Wait sleeps.
    if (thread.wakePending || !thread.port)
        return;
    // If the port answers false the flag stays clear, and the next message tries again.
    thread.wakePending = thread.port->WakeForWindows();
}

// A null send marks a post. On false the message was not queued and nobody will answer send, so
// the caller must not wait on it.
bool CQVGuiCore::Enqueue(QVGuiWnd& w, const QVOsMsg& msg, std::shared_ptr<QVGuiSendWait> send)
{
    QVGuiThread& t = *w.owner;
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.ended)
        return false;
    t.queue.push_back(QVGuiThread::Entry{msg, std::move(send)});
    Wake(t);
    return true;
}

int CQVGuiCore::Post(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    std::shared_ptr<QVGuiWnd> w = Find(wnd);
    if (!w)
        return 0;
    // 1 means queued, not handled; the window may still go before its owner gets to the message.
    return Enqueue(*w, QVOsMsg{wnd, message, wParam, lParam}, nullptr) ? 1 : 0;
}

intptr_t CQVGuiCore::Send(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    std::shared_ptr<QVGuiWnd> w = Find(wnd);
    if (!w)
        return 0;
    const QVOsMsg msg{wnd, message, wParam, lParam};
    // The owner calls the procedure directly. Queued, the message would wait for the very thread
    // that is waiting for it.
    if (w->owner.get() == t_thread)
        return Dispatch(msg);
    auto wait = std::make_shared<QVGuiSendWait>();
    if (!Enqueue(*w, msg, wait))
        return 0;
    // Null when this thread has no record. It then owns no windows, so nobody can be sending to it
    // and there is nothing to answer below.
    std::shared_ptr<QVGuiThread> self = OwnThread();
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(wait->lock);
            // There is no overall time limit: the wait ends when the owner answers, the window is
            // dropped or the owner's loop ends.
            if (wait->done.wait_for(guard, kSendPoll, [&] { return wait->finished; }))
                return wait->result;
        }
        // The owner may be sending to this thread meanwhile: answer it.
        if (!self)
            continue;
        QVOsMsg in;
        std::shared_ptr<QVGuiSendWait> inSend;
        // Takes sends alone and leaves posts, timers and paints in place, so little else runs
        // inside the caller's Send. If A sends to B while B sends to A, each answers the other's
        // entry here and both waits finish.
        while (TakeNext(*self, 0, true, true, &in, &inSend)) {
            const intptr_t r = Dispatch(in);
            std::lock_guard<std::mutex> guard(inSend->lock);
            inSend->result = r;
            inSend->finished = true;
            inSend->done.notify_all();
        }
    }
}

// Finds the next message for t, for one window if filter is set. With remove false nothing is
// changed and send is left alone. With sentOnly the search ends after the queue.
bool CQVGuiCore::TakeNext(QVGuiThread& t, QVOsWnd filter, bool remove, bool sentOnly, QVOsMsg* msg,
                          std::shared_ptr<QVGuiSendWait>* send)
{
    {
        std::lock_guard<std::mutex> guard(t.lock);
        for (auto it = t.queue.begin(); it != t.queue.end(); ++it) {
            if ((filter && it->msg.wnd != filter) || (sentOnly && !it->send))
                continue;
            *msg = it->msg;
            // Whoever receives a send must set its result and finished, or the sender goes on
            // waiting.
            if (remove) {
                *send = std::move(it->send);
                t.queue.erase(it);
            }
            return true;
        }
    }
    if (sentOnly)
        return false;
    if (TakeTimer(t, filter, remove, msg))
        return true;
    // Paints come last, so regions invalidated while messages are being handled gather into one
    // QV_WM_PAINT.
    QVGuiThread::Paint paint{0, {0, 0, 0, 0}};
    {
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = std::find_if(t.paint.begin(), t.paint.end(), [&](const QVGuiThread::Paint& p) {
            return !filter || p.wnd == filter;
        });
        if (it == t.paint.end())
            return false;
        *msg = QVOsMsg{it->wnd, QV_WM_PAINT, 0, 0};
        if (!remove)
            return true;
        paint = *it;
        t.paint.erase(it);
    }
    // The region goes with the message; the handler takes it.
    if (std::shared_ptr<QVGuiWnd> w = Find(paint.wnd)) {
        // The lock was released in between because Find takes m_lock; the two are not nested.
        std::lock_guard<std::mutex> guard(t.lock);
        // The handler may not have taken an earlier region yet, so the new one is added to it:
        // {0,0,10,10} and {20,0,30,10} become {0,0,30,10}.
        w->painted = Empty(w->painted) ? paint.rect : Union(w->painted, paint.rect);
    }
    return true;
}

bool CQVGuiCore::TakeTimer(QVGuiThread& t, QVOsWnd filter, bool remove, QVOsMsg* msg)
{
    const uint64_t now = qvGuiNowMs();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = std::find_if(m_timers.begin(), m_timers.end(), [&](const Timer& timer) {
            // The clock decides, not fired, so an owner that looks early can take a due timer
            // before the event thread has noticed it.
            return timer.owner.get() == &t && timer.dueMs <= now &&
                (!filter || timer.wnd == filter);
        });
        if (it == m_timers.end())
            return false;
        *msg = QVOsMsg{it->wnd, QV_WM_TIMER, it->id, 0};
        if (!remove)
            return true;
        // Counted from now, not from the old due time, so a late owner gets one message instead of
        // a backlog. With a period of 100, a timer due at 1000 and taken at 1250 is next due at
        // 1350.
        it->dueMs = now + it->periodMs;
        it->fired = false;
    }
    // The event thread stopped counting this timer when it fell due; it
    // learns the new due time here, however late the owner's loop ran.
    uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
    return true;
}

int CQVGuiCore::Peek(QVOsMsg* msg, QVOsWnd wnd, bool remove)
{
    if (!msg)
        return 0;
    std::shared_ptr<QVGuiThread> t = CurrentThread();
    std::shared_ptr<QVGuiSendWait> send;
    if (!TakeNext(*t, wnd, remove, false, msg, &send))
        return 0;
    if (send) {
        // A sent message is answered at once; it is never handed out.
        const intptr_t r = Dispatch(*msg);
        std::lock_guard<std::mutex> guard(send->lock);
        send->result = r;
        send->finished = true;
        send->done.notify_all();
        return Peek(msg, wnd, remove);
    }
    return 1;
}

intptr_t CQVGuiCore::Dispatch(const QVOsMsg& msg)
{
    // The strong reference keeps the window's record valid even if its procedure destroys the
    // window. A message whose window has gone gives 0.
    std::shared_ptr<QVGuiWnd> w = Find(msg.wnd);
    if (!w)
        return 0;
    QVOsWndProc proc = w->proc.load();
    return proc ? proc(msg.wnd, msg.message, msg.wParam, msg.lParam)
                : qvOsGuiDefProc(msg.wnd, msg.message, msg.wParam, msg.lParam);
}

int CQVGuiCore::PumpCurrent()
{
    std::shared_ptr<QVGuiThread> t = CurrentThread();
    {
        std::lock_guard<std::mutex> guard(t->lock);
        // Cleared before the first take, so a message that arrives during the pump asks for a new
        // wake. Cleared afterwards, that wake could be lost.
        t->wakePending = false;
    }
    int count = 0;
    QVOsMsg msg;
    std::shared_ptr<QVGuiSendWait> send;
    while (count < kPumpBatch && TakeNext(*t, 0, true, false, &msg, &send)) {
        const intptr_t r = Dispatch(msg);
        if (send) {
            std::lock_guard<std::mutex> guard(send->lock);
            send->result = r;
            send->finished = true;
            send->done.notify_all();
            // TakeNext leaves send untouched for a timer or a paint. Without the reset, the next
            // such message would answer the previous sender a second time.
            send.reset();
        }
        ++count;
    }
    // Exactly 256 messages also ask for a wake when nothing is left; that costs one empty pump.
    if (count == kPumpBatch) {
        std::lock_guard<std::mutex> guard(t->lock);
        Wake(*t);
    }
    return count;
}

int CQVGuiCore::Wait(uint32_t timeoutMs, QVOsWnd filter)
{
    std::shared_ptr<QVGuiThread> t = CurrentThread();
    // The sum is 64 bits wide, so the largest timeout cannot wrap. A timeout of 0 looks once and
    // returns.
    const uint64_t end = qvGuiNowMs() + timeoutMs;
    for (;;) {
        QVOsMsg msg;
        std::shared_ptr<QVGuiSendWait> send;
        if (TakeNext(*t, filter, false, false, &msg, &send))
            return 1;
        const uint64_t now = qvGuiNowMs();
        if (now >= end)
            return 0;
        // Timers fall due without a post: look again at least every 10 ms.
        // Messages of other windows stay queued while waiting for one.
        const uint64_t slice = std::min<uint64_t>(end - now, kMinTimerMs);
        std::unique_lock<std::mutex> guard(t->lock);
        // The lists are tested again under the lock, so a message that came after TakeNext is not
        // slept through. With a filter it sleeps regardless, as messages for other windows would
        // otherwise make the loop spin.
        if (filter || (t->queue.empty() && t->paint.empty()))
            t->posted.wait_for(guard, std::chrono::milliseconds(slice));
    }
}

// ---- Windows -------------------------------------------------------------------

std::shared_ptr<QVGuiWnd> CQVGuiCore::Find(QVOsWnd wnd)
{
    // The caller's reference outlives the map entry, so the window may be destroyed while it is in
    // use; Resize tests destroyed for that reason.
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_windows.find(wnd);
    return it == m_windows.end() ? nullptr : it->second;
}

QVOsWnd CQVGuiCore::Create(const QVOsWndCreate& c)
{
    QVOsWndCreate create = c;
    bool foreign = false;
    if (create.parent) {
        std::shared_ptr<QVGuiWnd> parent = Find(create.parent);
        // A parent that is not in the map is taken as a window from outside, whose size has to
        // come from the backend.
        foreign = !parent;
        if (create.style & QV_WS_FILL) {
            create.x = 0;
            create.y = 0;
            if (parent) {
                ClientSize(create.parent, &create.width, &create.height);
            } else if (!m_backend->ForeignSize(create.parent, &create.width, &create.height)) {
                qvGuiDebug("Gui::Create: parent 0x%lx unknown", (unsigned long)create.parent);
                return 0;
            }
        }
        create.style |= QV_WS_CHILD;
    }
    create.width = std::max(create.width, 0);
    create.height = std::max(create.height, 0);
    auto w = std::make_shared<QVGuiWnd>();
    // Fixes the owner for good: messages, timers and paints of this window go to the creating
    // thread.
    w->owner = CurrentThread();
    w->parent = create.parent;
    w->style = create.style;
    w->foreignParent = foreign;
    w->proc.store(create.proc);
    w->userData.store(create.userData);
    w->x = create.x;
    w->y = create.y;
    w->width = create.width;
    w->height = create.height;
    // A window without area gets no surface; Resize allocates one when it first has a size.
    if ((create.width > 0 && create.height > 0) &&
        !m_backend->AllocSurface(create.width, create.height, &w->surface))
        return 0;
    w->id = m_backend->Create(create);
    if (!w->id) {
        m_backend->FreeSurface(&w->surface);
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Has to come before QV_WM_CREATE, because Dispatch finds the window by its id.
        m_windows[w->id] = w;
    }
    if (foreign && (create.style & QV_WS_FILL))
        m_backend->WatchForeign(create.parent);
    Dispatch(QVOsMsg{w->id, QV_WM_CREATE, 0, 0});
    if (!Find(w->id))
        return 0; // destroyed by its own WM_CREATE
    // The size is queued and the region goes to the paint list, so the loop delivers QV_WM_SIZE
    // before the first paint.
    Post(w->id, QV_WM_SIZE, 0, qvOsGuiMakeLParam(create.width, create.height));
    Invalidate(w->id, nullptr);
    return w->id;
}

void CQVGuiCore::DropWindow(const std::shared_ptr<QVGuiWnd>& w)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Out of the map first, so that later lookups fail and no new messages or timers start
        // from them.
        m_windows.erase(w->id);
        std::erase_if(m_timers, [&](const Timer& t) { return t.wnd == w->id; });
    }
    // Set before surfaceLock is taken below. Resize tests it under that lock, so it cannot
    // allocate a new surface after this one was freed.
    w->destroyed.store(true);
    // Collected here and answered once the record's lock is released.
    std::vector<std::shared_ptr<QVGuiSendWait>> sends;
    {
        std::lock_guard<std::mutex> guard(w->owner->lock);
        std::erase_if(w->owner->paint, [&](const QVGuiThread::Paint& p) { return p.wnd == w->id; });
        std::erase_if(w->owner->queue, [&](QVGuiThread::Entry& e) {
            if (e.msg.wnd != w->id)
                return false;
            if (e.send)
                sends.push_back(std::move(e.send));
            return true;
        });
    }
    // Senders to the window get 0.
    for (auto& send : sends) {
        std::lock_guard<std::mutex> guard(send->lock);
        send->finished = true;
        send->done.notify_all();
    }
    std::lock_guard<std::mutex> guard(w->surfaceLock);
    m_backend->FreeSurface(&w->surface);
    w->surface = QVGuiSurface{};
}

int CQVGuiCore::Destroy(QVOsWnd wnd)
{
    std::shared_ptr<QVGuiWnd> w = Find(wnd);
    if (!w)
        return 0;
    // m_lock is not recursive and Destroy takes it again for each child, hence the list. Children
    // go before their parent, down the whole tree.
    std::vector<QVOsWnd> children;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& [id, c] : m_windows)
            if (c->parent == wnd && !c->foreignParent)
                children.push_back(id);
    }
    for (QVOsWnd child : children)
        Destroy(child);
    // The procedure is called on the owner's thread only; destroyed from another thread, the
    // window goes without QV_WM_DESTROY.
    if (w->owner.get() == t_thread)
        Dispatch(QVOsMsg{wnd, QV_WM_DESTROY, 0, 0});
    DropWindow(w);
    m_backend->Destroy(wnd);
    return 1;
}

void CQVGuiCore::Resize(const std::shared_ptr<QVGuiWnd>& w, int32_t width, int32_t height)
{
    {
        std::lock_guard<std::mutex> guard(w->surfaceLock);
        if (w->destroyed.load())
            return;
        // The old pixels are not carried over, which is why the whole window is invalidated below.
        // If no new surface can be had, the window lives on without one.
        m_backend->FreeSurface(&w->surface);
        w->surface = QVGuiSurface{};
        if (width > 0 && height > 0 && !m_backend->AllocSurface(width, height, &w->surface))
            qvGuiDebug("Gui::Resize: no surface of %dx%d", width, height);
    }
    Post(w->id, QV_WM_SIZE, 0, qvOsGuiMakeLParam(width, height));
    Invalidate(w->id, nullptr);
}

int CQVGuiCore::Move(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height)
{
    std::shared_ptr<QVGuiWnd> w = Find(wnd);
    if (!w)
        return 0;
    width = std::max(width, 0);
    height = std::max(height, 0);
    bool sized;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A pure move keeps its surface and needs no repaint.
        sized = w->width != width || w->height != height;
        w->x = x;
        w->y = y;
        w->width = width;
        w->height = height;
    }
    // The new size is already stored, so when the backend reports it back, OnConfigure finds
    // nothing changed and does not resize a second time.
    m_backend->Move(wnd, x, y, width, height);
    if (sized)
        Resize(w, width, height);
    return 1;
}

int CQVGuiCore::ClientSize(QVOsWnd wnd, int32_t* width, int32_t* height)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_windows.find(wnd);
    if (it == m_windows.end())
        return 0;
    *width = it->second->width;
    *height = it->second->height;
    return 1;
}

int CQVGuiCore::Position(QVOsWnd wnd, int32_t* x, int32_t* y)
{
    if (!Find(wnd))
        return 0;
    // The backend is asked because the stored x and y are just what Create or Move was last given.
    return m_backend->ScreenOrigin(wnd, x, y) ? 1 : 0;
}

int CQVGuiCore::Invalidate(QVOsWnd wnd, const QVOsRect* rect)
{
    std::shared_ptr<QVGuiWnd> w = Find(wnd);
    if (!w)
        return 0;
    int32_t width = 0, height = 0;
    ClientSize(wnd, &width, &height);
    QVOsRect r = rect ? *rect : QVOsRect{0, 0, width, height};
    // Clipped to the window: in one of 100 by 50, {-5,10,200,60} becomes {0,10,100,50}.
    r = QVOsRect{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, width),
                 std::min(r.bottom, height)};
    // Nothing visible to repaint counts as success.
    if (Empty(r))
        return 1;
    QVGuiThread& t = *w->owner;
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.ended)
        return 0;
    // A window has at most one entry. Growing it needs no new wake, since adding the entry already
    // asked for one.
    for (QVGuiThread::Paint& p : t.paint) {
        if (p.wnd == wnd) {
            p.rect = Union(p.rect, r);
            return 1;
        }
    }
    t.paint.push_back(QVGuiThread::Paint{wnd, r});
    Wake(t);
    return 1;
}

int CQVGuiCore::TakeInvalid(QVOsWnd wnd, QVOsRect* rect)
{
    std::shared_ptr<QVGuiWnd> w = Find(wnd);
    if (!w || !rect)
        return 0;
    // The owner's lock guards painted as well as the paint list, so the two are taken as one step.
    std::lock_guard<std::mutex> guard(w->owner->lock);
    *rect = w->painted;
    // A second call without a new paint or invalidation gets an empty rectangle.
    w->painted = QVOsRect{0, 0, 0, 0};
    // A region invalidated since the message also counts as painted now.
    for (auto it = w->owner->paint.begin(); it != w->owner->paint.end(); ++it) {
        if (it->wnd == wnd) {
            *rect = Empty(*rect) ? it->rect : Union(*rect, it->rect);
            w->owner->paint.erase(it);
            break;
        }
    }
    return 1;
}

// ---- Timers ------------------------------------------------------------------

uint8_t* CQVGuiCore::Scratch(size_t bytes)
{
    std::shared_ptr<QVGuiThread> t = CurrentThread();
    try {
        // The buffer grows and does not shrink. A larger request on the same thread may move it,
        // so a pointer from an earlier call must not be used after that.
        if (t->scratch.size() < bytes)
            t->scratch.resize(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The table or the thread's windows keep the record while this thread
    // uses it.
    return t->scratch.data();
}

int CQVGuiCore::SetTimer(QVOsWnd wnd, uintptr_t id, uint32_t periodMs)
{
    std::shared_ptr<QVGuiWnd> w = Find(wnd);
    if (!w)
        return 0;
    periodMs = std::max(periodMs, kMinTimerMs);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Setting a timer again under the same window and id replaces it and starts its period
        // anew.
        std::erase_if(m_timers, [&](const Timer& t) { return t.wnd == wnd && t.id == id; });
        m_timers.push_back(Timer{wnd, id, periodMs, qvGuiNowMs() + periodMs, false, w->owner});
    }
    // The event thread may be asleep until a later timer, or without limit; this makes it work out
    // its wait again.
    uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
    return 1;
}

int CQVGuiCore::KillTimer(QVOsWnd wnd, uintptr_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // No wake is needed: at worst the event thread gets up at the old time and finds nothing due.
    // QV_WM_TIMER is made up when it is taken, so none is left in the queue.
    return std::erase_if(m_timers, [&](const Timer& t) { return t.wnd == wnd && t.id == id; }) ? 1
                                                                                               : 0;
}

// Wakes the owners of timers that fell due; the wait until the next one.
int CQVGuiCore::NextTimerWaitMs()
{
    const uint64_t now = qvGuiNowMs();
    uint64_t next = UINT64_MAX;
    std::vector<std::shared_ptr<QVGuiThread>> due;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (Timer& t : m_timers) {
            // A timer already reported is left out until its owner takes it. Counted, it would
            // make the wait zero and the event thread would spin.
            if (t.fired)
                continue;
            if (t.dueMs <= now) {
                t.fired = true;
                due.push_back(t.owner);
            } else {
                next = std::min(next, t.dueMs);
            }
        }
    }
    // Owners are woken after m_lock is released, since Wake needs each record's lock.
    for (auto& owner : due) {
        std::lock_guard<std::mutex> guard(owner->lock);
        if (!owner->ended)
            Wake(*owner);
    }
    // A timer that fell due waits for its owner, whose take wakes this
    // thread again (TakeTimer).
    if (next == UINT64_MAX)
        return -1;
    // Greater than zero, because timers due by now went the other way above. The -1 for no timer
    // makes poll wait without limit.
    return int(std::min<uint64_t>(next - now, INT_MAX));
}

// ---- Event thread ------------------------------------------------------------

void CQVGuiCore::EventLoop()
{
    while (!m_stop.load()) {
        // A descriptor of -1 is skipped by poll.
        pollfd fds[3] = {{m_wakeFd, POLLIN, 0},
                         {m_backend->EventFd(), POLLIN, 0},
                         {m_backend->WakeFd(), POLLIN, 0}};
        int r = poll(fds, 3, NextTimerWaitMs());
        // An interrupted poll leaves revents at zero, so the round goes on with nothing to read.
        if (r < 0 && errno != EINTR) {
            qvGuiDebug("Gui::EventLoop: poll failed, errno=%d", errno);
            break;
        }
        // Reads the two wake descriptors so that poll does not return for them again at once. The
        // backend's event descriptor, index 1, is left to ProcessEvents.
        for (int i : {0, 2}) {
            if (fds[i].fd >= 0 && (fds[i].revents & POLLIN)) {
                uint64_t value;
                (void)!read(fds[i].fd, &value, sizeof value);
            }
        }
        // Called on every round, also after a mere timeout, so it has to return when no events
        // wait or the timers would stall.
        m_backend->ProcessEvents(*this);
    }
}

void CQVGuiCore::OnExpose(QVOsWnd wnd, const QVOsRect& rect)
{
    std::shared_ptr<QVGuiWnd> w = Find(wnd);
    if (!w)
        return;
    {
        // The surface keeps what was drawn: put it back at once.
        std::lock_guard<std::mutex> guard(w->surfaceLock);
        // There is no surface for a window without area or after a failed allocation; the repaint
        // asked for below still goes ahead.
        if (w->surface.pixels)
            m_backend->Put(wnd, w->surface, rect);
    }
    Invalidate(wnd, &rect);
}

void CQVGuiCore::OnConfigure(QVOsWnd wnd, int32_t width, int32_t height)
{
    std::shared_ptr<QVGuiWnd> w = Find(wnd);
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Reports of a mere move, or of a size Move has already stored, end here.
        if (w->width == width && w->height == height)
            return;
        w->width = width;
        w->height = height;
    }
    Resize(w, width, height);
}

void CQVGuiCore::OnForeignSize(QVOsWnd wnd, int32_t width, int32_t height)
{
    // Collected first because Move takes m_lock.
    std::vector<QVOsWnd> fill;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& [id, c] : m_windows)
            if (c->parent == wnd && c->foreignParent && (c->style & QV_WS_FILL))
                fill.push_back(id);
    }
    for (QVOsWnd id : fill)
        Move(id, 0, 0, width, height);
}

void CQVGuiCore::OnInput(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // Posting leaves the event to the owner's loop, so window code does not run on the thread that
    // reports it.
    Post(wnd, message, wParam, lParam);
}

void CQVGuiCore::OnClose(QVOsWnd wnd)
{
    // This is just a request: the window stays until something calls Destroy.
    Post(wnd, QV_WM_CLOSE, 0, 0);
}
