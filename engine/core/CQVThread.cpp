#include "CQVThread.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <new>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvHandle.h"

namespace {

// Windows-style priorities run from -15 (idle) to 15 (time critical); the
// OS layer takes a hint from -2 to 2.
int priorityHint(int priority)
{
    return std::clamp(priority, -2, 2);
}

} // namespace

CQVThread::~CQVThread()
{
    Clean();
}

int CQVThread::Start(int priority, uint32_t stackSize)
{
    if (stackSize != 0 && stackSize < kMinStack) {
        stackSize = kMinStack;
        qvDebugOut("CQVThread::Start: setstacksize, uStackSize=%u", stackSize);
    }
    m_stopRequested.store(false);
    int err = 0;
    if (!m_thread.Start([this] { ThreadProc(); }, stackSize, priorityHint(priority), &err)) {
        qvLog(0, "CQVThread::Start: Create thread failed, uErr=%u", unsigned(err));
        return 0;
    }
    return 1;
}

void CQVThread::ThreadProc()
{
    uint32_t id = qvOsThreadId();
    m_threadId.store(id);
    qvDebugOut("CQVThread::ThreadProc: Thread id=%u", id);
    qvLog(3, "Thread: ThreadProc: Thread id=%u", id);
    qvRandSeed(uint32_t(time(nullptr)));
    int destroy = 0;
    m_destroyFlag.store(&destroy);
    qvOsMsgPortSet(this);
    Proc();
    // Touches only the thread's own record, never this object.
    qvOsMsgPortSet(nullptr);
    if (destroy != 0) {
        // The body deleted its own object: nothing of it may be touched.
        qvDebugOut("CQVThread::ThreadProc: Destroy flag enable. Thread id=%u", id);
        qvLog(3, "Thread: ThreadProc: Destroy flag enable. Thread id=%u", id);
        return;
    }
    m_destroyFlag.store(nullptr);
}

void CQVThread::EnableDestroy(int value)
{
    int* flag = m_destroyFlag.load();
    if (flag)
        *flag = value;
}

bool CQVThread::IsCurrentThread() const
{
    uint32_t id = m_threadId.load();
    return id != 0 && id == qvOsThreadId();
}

int CQVThread::PostMessage(uint32_t code, uintptr_t value1, uintptr_t value2, uintptr_t value3)
{
    {
        CQVAutoLock guard(m_queueLock);
        MsgUnit* unit = reinterpret_cast<MsgUnit*>(qvListPopFront(&m_spare));
        if (!unit) {
            unit = new (std::nothrow) MsgUnit;
            if (!unit)
                return 0;
            ++m_unitCount;
        }
        unit->code = code;
        unit->value1 = value1;
        unit->value2 = value2;
        unit->value3 = value3;
        qvListAppend(&m_queue, &unit->link);
        ++m_queuedCount;
    }
    // The wake-up goes out after the lock is released. If it cannot be
    // queued the message still waits in the queue for the next wake-up.
    m_systemQueue.Post(QVOsThreadMsg{kWakeCode, 0, 0, 0});
    return 1;
}

bool CQVThread::TakeMessage(MsgUnit& out)
{
    CQVAutoLock guard(m_queueLock);
    MsgUnit* unit = reinterpret_cast<MsgUnit*>(qvListPopFront(&m_queue));
    if (!unit)
        return false;
    out.code = unit->code;
    out.value1 = unit->value1;
    out.value2 = unit->value2;
    out.value3 = unit->value3;
    if (m_unitCount > kSpareUnits) {
        delete unit;
        --m_unitCount;
    } else {
        qvListAppend(&m_spare, &unit->link);
    }
    if (m_queuedCount > 0)
        --m_queuedCount;
    return true;
}

int CQVThread::GetMessage(uint32_t* code, uintptr_t* value1, uintptr_t* value2, uintptr_t* value3)
{
    // System messages already waiting run first, so a busy queue of the
    // thread's own messages cannot hold back its windows' messages (and the
    // wake-ups do not pile up). Only those present now: more may keep
    // coming.
    for (size_t waiting = m_systemQueue.Count(); waiting > 0; --waiting) {
        QVOsThreadMsg sys;
        if (!m_systemQueue.Get(sys, 0))
            break;
        if (sys.uCode == QV_OS_MSG_WINDOW)
            qvOsWindowPump();
        else if (sys.uCode != kWakeCode)
            DispatchSystemMessage(sys);
    }
    MsgUnit msg;
    while (!TakeMessage(msg)) {
        QVOsThreadMsg sys;
        if (!m_systemQueue.Get(sys))
            continue;
        if (sys.uCode == QV_OS_MSG_WINDOW)
            qvOsWindowPump();
        else if (sys.uCode != kWakeCode)
            DispatchSystemMessage(sys);
    }
    if (code)
        *code = msg.code;
    if (value1)
        *value1 = msg.value1;
    if (value2)
        *value2 = msg.value2;
    if (value3)
        *value3 = msg.value3;
    return msg.code < kEndCode ? 1 : 0;
}

bool CQVThread::WakeForWindows()
{
    return m_systemQueue.Post(QVOsThreadMsg{QV_OS_MSG_WINDOW, 0, 0, 0});
}

int CQVThread::PostSystemMessage(const QVOsThreadMsg& msg)
{
    if (msg.uCode == kWakeCode || msg.uCode == QV_OS_MSG_WINDOW)
        return 0;
    return m_systemQueue.Post(msg) ? 1 : 0;
}

void CQVThread::Wait()
{
    if (!m_thread.IsAttached())
        return;
    m_thread.Join(QV_OS_INFINITE);
    Clean();
    m_systemQueue.Clear();
    m_threadId.store(0);
}

int CQVThread::Terminate(uint32_t exitCode, uint32_t timeoutMs)
{
    (void)exitCode; // a cooperative stop has no forced exit code
    if (!m_thread.IsAttached())
        return 1;
    uint32_t id = m_threadId.load();
    m_stopRequested.store(true);
    PostMessage(kEndCode, 0, 0, 0);
    WakeForStop();
    if (!m_thread.Join(timeoutMs)) {
        // Forced termination would leave locks held and memory lost; the
        // thread keeps running on its own and may still read its queue.
        qvLog(0, "CQVThread::Terminate: Thread did not end in time, detached. Thread id=%u", id);
        m_threadId.store(0);
        return 0;
    }
    Clean();
    m_systemQueue.Clear();
    m_threadId.store(0);
    return 1;
}

void CQVThread::FreeList(CQVList& list)
{
    while (QVListLink* link = qvListPopFront(&list))
        delete reinterpret_cast<MsgUnit*>(link);
}

void CQVThread::Clean()
{
    CQVAutoLock guard(m_queueLock);
    FreeList(m_queue);
    FreeList(m_spare);
    m_unitCount = 0;
    m_queuedCount = 0;
}

uint32_t CQVThread::UnitCount()
{
    CQVAutoLock guard(m_queueLock);
    return m_unitCount;
}

uint32_t CQVThread::QueuedCount()
{
    CQVAutoLock guard(m_queueLock);
    return m_queuedCount;
}
