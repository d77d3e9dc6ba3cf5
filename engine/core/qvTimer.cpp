#include "qvTimer.h"

#include <algorithm>
#include <chrono>

#include "CQVLog.h"

CQVTimerImp::~CQVTimerImp()
{
    Clean();
}

CQVTimerImp& CQVTimerImp::Instance()
{
    static CQVTimerImp service;
    return service;
}

int CQVTimerImp::Init(uint32_t count, IQVOsTicker* ticker)
{
    // The service owner starts and stops it from one thread, so the running
    // flag cannot change under us here.
    if (m_running.load())
        return 1;
    count = std::max(count, kMinUnits);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_units.Init(count, {.renewAtRelease = true, .reuse = QVUnitReuse::LowestIndex}))
            return 0;
        m_scanning = false;
        m_firing = 0;
    }
    m_event.Reset();
    m_running.store(true);
    m_ticker = ticker ? ticker : &m_realTicker;
    if (!Start(1, 0)) {
        m_running.store(false);
        FreeTable();
        return 0;
    }
    if (!m_ticker->Start(kTickMs, [this] { m_event.Set(); })) {
        qvLog(0, "Timer::Init: Start ticker failed.");
        m_running.store(false);
        m_event.Set();
        Wait();
        FreeTable();
        return 0;
    }
    return 1;
}

void CQVTimerImp::FreeTable()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_units.Clean();
}

uint32_t CQVTimerImp::Add(uint32_t periodMs, IQVTimerProc* proc, uintptr_t param)
{
    if (!proc)
        return 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    Unit* u = nullptr;
    uint32_t handle = m_units.Alloc(&u);
    if (!handle) {
        qvLog(0, "Timer::Add: There is no idle timer unit.");
        return 0;
    }
    *u = Unit{proc, param, periodMs, 0, 0};
    return handle;
}

void CQVTimerImp::Delete(uint32_t handle)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    Unit* u = m_units.Find(handle);
    if (!u || !u->proc)
        return;
    // A unit deleted during a scan stays taken until the scan passes it,
    // so the unit is not handed out again within this scan.
    if (m_scanning)
        *u = Unit{};
    else
        m_units.Release(handle);
    // The callback may run right now on the timer thread: wait for it to
    // return, so that the caller may free what the callback uses. On the
    // timer thread itself the callback in progress is the caller.
    if (IsCurrentThread())
        return;
    m_fired.wait(guard, [&] { return m_firing != handle; });
}

void CQVTimerImp::Proc()
{
    for (;;) {
        m_event.Wait(QV_OS_INFINITE);
        if (!m_running.load())
            break;
        Scan();
    }
}

void CQVTimerImp::Scan()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    m_scanning = true;
    for (uint32_t i = 0; i < m_units.Count(); ++i) {
        Unit* u = m_units.AtIndex(i);
        if (!u)
            continue;
        if (!u->proc) {
            m_units.ReleaseIndex(i); // deleted during a scan, passed now
            continue;
        }
        u->elapsed += kTickMs;
        uint32_t difference = u->elapsed - u->last;
        if (u->elapsed < u->last)
            --difference;
        if (difference < u->period)
            continue;
        u->last = u->elapsed;
        IQVTimerProc* proc = u->proc;
        uintptr_t param = u->param;
        uint32_t handle = m_units.HandleAt(i);
        m_firing = handle;
        guard.unlock();
        proc->OnTimer(handle, param);
        guard.lock();
        m_firing = 0;
        m_fired.notify_all();
    }
    m_scanning = false;
    ++m_scans;
    m_scanned.notify_all();
}

void CQVTimerImp::Clean()
{
    if (IsCurrentThread()) {
        qvLog(0, "Timer::Clean: Called on the timer thread, ignored.");
        return;
    }
    if (m_running.load()) {
        m_running.store(false);
        m_ticker->Stop();
        m_event.Set();
        Wait();
        m_ticker = nullptr;
    }
    FreeTable();
}

uint64_t CQVTimerImp::ScanCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_scans;
}

bool CQVTimerImp::WaitScans(uint64_t scans, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_scanned.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_scans >= scans; });
}

int qvTimerInit(uint32_t count)
{
    return CQVTimerImp::Instance().Init(count, nullptr);
}

int qvTimerInitTicker(uint32_t count, IQVOsTicker* ticker)
{
    return CQVTimerImp::Instance().Init(count, ticker);
}

uint32_t qvTimerAdd(uint32_t periodMs, IQVTimerProc* proc, uintptr_t param)
{
    return CQVTimerImp::Instance().Add(periodMs, proc, param);
}

void qvTimerDelete(uint32_t handle)
{
    CQVTimerImp::Instance().Delete(handle);
}

void qvTimerClean()
{
    CQVTimerImp::Instance().Clean();
}

uint64_t qvTimerScanCount()
{
    return CQVTimerImp::Instance().ScanCount();
}

bool qvTimerWaitScans(uint64_t scans, uint32_t timeoutMs)
{
    return CQVTimerImp::Instance().WaitScans(scans, timeoutMs);
}
