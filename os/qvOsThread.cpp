/*
 * Runs a body on a pthread and passes messages through a growing ring buffer. Start hands the new
 * thread a reference to a shared State; Entry waits there until the owner's members are written,
 * runs the body, then marks it finished for Join. Because both sides hold the State, either may go
 * first. The queue keeps its messages in m_count slots from m_head on, wrapping at the ring's
 * size, and changes them under its mutex.
 */
#include "qvOsThread.h"

#include "qvOsDebug.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr size_t kKeptQueueCapacity = 64;

size_t roundStack(size_t stackSize)
{
    // The division rounds up to whole pages: with 4096-byte pages, 100000 becomes 25 * 4096 =
    // 102400.
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t size = std::max(stackSize, size_t(PTHREAD_STACK_MIN));
    return (size + page - 1) / page * page;
}

// Lowers or raises the calling thread's nice value by the hint; failures
// (raising needs a privilege) leave the thread at its inherited value.
void applyPriority(int priority)
{
    if (priority == 0)
        return;
    pid_t tid = gettid();
    // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure apart.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, id_t(tid));
    if (nice == -1 && errno != 0)
        return;
    // Each priority step is worth five nice levels, and lower nice runs sooner: from nice 0,
    // priority 2 asks for -10 and -2 for 10.
    int wanted = std::clamp(nice - priority * 5, -20, 19);
    setpriority(PRIO_PROCESS, id_t(tid), wanted);
}

} // namespace

uint32_t qvOsThreadId()
{
    return uint32_t(gettid());
}

void qvOsThreadSetName(const char* name)
{
    // The array starts zeroed and at most 15 bytes are copied, so the name stays terminated; a
    // null name gives an empty one.
    char cut[16] = {};
    if (name != nullptr)
        strncpy(cut, name, sizeof(cut) - 1);
    pthread_setname_np(pthread_self(), cut);
}

// Shared between the owner and the thread, so that a detached thread can
// still finish safely after its CQVOsThread is gone.
struct CQVOsThread::State {
    std::function<void()> body;
    int priority = 0;
    CQVMutex mutex;
    std::condition_variable ended;
    bool finished QV_GUARDED_BY(mutex) = false;
    // Set by Start once it has written the owner's members: a body that
    // deletes its own owner must not run before then.
    std::condition_variable released;
    bool owned QV_GUARDED_BY(mutex) = false;
};

void* CQVOsThread::Entry(void* arg)
{
    // The heap-allocated shared_ptr carries the reference through the void* argument. It belongs
    // to this thread now, and the local copy keeps the State alive even if the body deletes the
    // CQVOsThread.
    auto* held = static_cast<std::shared_ptr<CQVOsThread::State>*>(arg);
    std::shared_ptr<CQVOsThread::State> state = std::move(*held);
    delete held;
    {
        CQVMutexGuard guard(state->mutex);
        guard.Wait(state->released, [&]() QV_REQUIRES(state->mutex) { return state->owned; });
    }
    applyPriority(state->priority);
    state->body();
    // This comes before finished is set, so once Join answers true after a run, the captured
    // objects have been released.
    state->body = nullptr; // release what the body captured on this thread
    {
        CQVMutexGuard guard(state->mutex);
        state->finished = true;
    }
    state->ended.notify_all();
    return nullptr;
}

CQVOsThread::~CQVOsThread()
{
    if (m_attached)
        Detach("destroyed while running");
}

bool CQVOsThread::Start(std::function<void()> body, size_t stackSize, int priority, int* error)
{
    // EBUSY is the answer when a thread is still attached; otherwise the steps below overwrite it.
    int err = EBUSY;
    if (!m_attached) {
        auto state = std::make_shared<State>();
        state->body = std::move(body);
        state->priority = priority;
        pthread_attr_t attr;
        err = pthread_attr_init(&attr);
        if (err == 0) {
            if (stackSize != 0)
                err = pthread_attr_setstacksize(&attr, roundStack(stackSize));
            if (err == 0) {
                auto* handoff = new (std::nothrow) std::shared_ptr<State>(state);
                if (!handoff) {
                    err = ENOMEM;
                } else {
                    err = pthread_create(&m_thread, &attr, Entry, handoff);
                    // No thread was created, so Entry will not free the handoff and it must be
                    // freed here.
                    if (err != 0)
                        delete handoff;
                }
            }
            pthread_attr_destroy(&attr);
        }
        if (err == 0) {
            m_state = state;
            m_attached = true;
            if (error)
                *error = 0;
            // From here on the body may run and even delete this object:
            // only the local reference to the state is touched.
            {
                CQVMutexGuard guard(state->mutex);
                state->owned = true;
            }
            state->released.notify_one();
            return true;
        }
    }
    if (error)
        *error = err;
    return false;
}

bool CQVOsThread::Join(uint32_t timeoutMs)
{
    if (!m_attached)
        return true;
    // An unlimited wait skips the condition variable and relies on pthread_join alone.
    if (timeoutMs != QV_OS_INFINITE) {
        CQVMutexGuard guard(m_state->mutex);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        auto finished = [this]() QV_REQUIRES(m_state->mutex) { return m_state->finished; };
        if (!guard.WaitUntil(m_state->ended, deadline, finished)) {
            // Detach drops m_state, possibly the last reference to the mutex, so the guard must
            // let go of it first.
            guard.Unlock();
            Detach("join timed out");
            return false;
        }
    }
    // After a timed wait the body has already returned, so this waits only for the thread's last
    // few steps.
    pthread_join(m_thread, nullptr);
    m_attached = false;
    m_state.reset();
    return true;
}

bool CQVOsThread::IsFinished() const
{
    // After Join or Detach there is no state left, so the answer is false even if the body did
    // return.
    if (!m_state)
        return false;
    CQVMutexGuard guard(m_state->mutex);
    return m_state->finished;
}

void CQVOsThread::Detach(const char* why)
{
    char line[128];
    snprintf(line, sizeof line, "CQVOsThread: %s, thread detached\n", why);
    qvOsDebugWrite(line);
    pthread_detach(m_thread);
    m_attached = false;
    m_state.reset();
}

bool CQVOsMsgQueue::Grow()
{
    size_t capacity = m_ring.empty() ? kKeptQueueCapacity : m_ring.size() * 2;
    try {
        std::vector<QVOsThreadMsg> bigger(capacity);
        // Messages are copied oldest first to index 0 on, because their wrapped positions would be
        // wrong under the new size. With 64 full slots and head 60, slots 60..63 go to 0..3 and
        // 0..59 to 4..63.
        for (size_t i = 0; i < m_count; ++i)
            bigger[i] = m_ring[(m_head + i) % m_ring.size()];
        m_ring.swap(bigger);
    } catch (const std::bad_alloc&) {
        // The swap comes after the allocation and copy, so on failure the old ring and its
        // messages are untouched.
        return false;
    }
    m_head = 0;
    return true;
}

bool CQVOsMsgQueue::Post(const QVOsThreadMsg& msg)
{
    {
        CQVMutexGuard guard(m_mutex);
        // An empty ring counts as full (0 == 0), so the first Post allocates and the modulo below
        // never divides by zero.
        if (m_count == m_ring.size() && !Grow())
            return false;
        m_ring[(m_head + m_count) % m_ring.size()] = msg;
        ++m_count;
    }
    // Notifying after the mutex is released spares the woken consumer from blocking on it at once.
    m_posted.notify_one();
    return true;
}

bool CQVOsMsgQueue::WaitForMessage(CQVMutexGuard& guard, uint32_t timeoutMs)
{
    // The count is tested under the caller's guard, which is held again on return, so the caller
    // can read the ring directly.
    auto ready = [this]() QV_REQUIRES(m_mutex) { return m_count > 0; };
    if (timeoutMs == QV_OS_INFINITE) {
        guard.Wait(m_posted, ready);
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return guard.WaitUntil(m_posted, deadline, ready);
}

bool CQVOsMsgQueue::Get(QVOsThreadMsg& msg, uint32_t timeoutMs)
{
    CQVMutexGuard guard(m_mutex);
    if (!WaitForMessage(guard, timeoutMs))
        return false;
    msg = m_ring[m_head];
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
    // Shrinking waits for an empty ring, so no message has to be moved. If the small ring cannot
    // be allocated, the big one simply stays in use.
    if (m_count == 0 && m_ring.size() > kKeptQueueCapacity) {
        // A burst is over: give its storage back.
        std::vector<QVOsThreadMsg> kept;
        try {
            kept.resize(kKeptQueueCapacity);
            m_ring.swap(kept);
        } catch (const std::bad_alloc&) {
        }
        m_head = 0;
    }
    return true;
}

bool CQVOsMsgQueue::Peek(QVOsThreadMsg& msg, uint32_t timeoutMs)
{
    CQVMutexGuard guard(m_mutex);
    if (!WaitForMessage(guard, timeoutMs))
        return false;
    // Head and count stay put, so the single consumer's next Get takes this same message unless
    // Clear comes between.
    msg = m_ring[m_head];
    return true;
}

size_t CQVOsMsgQueue::Count() const
{
    CQVMutexGuard guard(m_mutex);
    return m_count;
}

void CQVOsMsgQueue::Clear()
{
    CQVMutexGuard guard(m_mutex);
    // Swapping with a temporary frees the memory, which vector::clear would keep; the next Post
    // allocates again through Grow.
    std::vector<QVOsThreadMsg>().swap(m_ring);
    m_head = 0;
    m_count = 0;
}
