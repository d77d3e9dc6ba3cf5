#include "qvTimer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "CQVLog.h"
#include "qvAlloc.h"
#include "qvHandle.h"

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
        m_units = static_cast<Unit*>(qvAlloc(sizeof(Unit) * size_t(count)));
        if (!m_units) {
            m_count = 0;
            return 0;
        }
        for (uint32_t i = 0; i < count; ++i)
            m_units[i] = Unit{0, qvRand16(0), nullptr, 0, 0, 0, 0, 0};
        m_count = count;
        m_scanning = false;
        m_firingIndex = kNotFiring;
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
    qvFree(m_units);
    m_units = nullptr;
    m_count = 0;
}

uint32_t CQVTimerImp::Add(uint32_t periodMs, IQVTimerProc* proc, uintptr_t param)
{
    if (!proc)
        return 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    for (uint32_t i = 0; i < m_count; ++i) {
        Unit& u = m_units[i];
        if (u.inUse || u.deferredDelete)
            continue;
        u.cookie = qvRand16(u.cookie);
        u.proc = proc;
        u.param = param;
        u.period = periodMs;
        u.deferredDelete = 0;
        u.elapsed = 0;
        u.last = 0;
        u.inUse = 1;
        return qvHandleMake(i, u.cookie);
    }
    qvLog(0, "Timer::Add: There is no idle timer unit.");
    return 0;
}

void CQVTimerImp::Delete(uint32_t handle)
{
    uint32_t index = qvHandleIndex(handle);
    uint16_t cookie = qvHandleCookie(handle);
    std::unique_lock<std::mutex> guard(m_mutex);
    if (index >= m_count || cookie == 0)
        return;
    Unit& u = m_units[index];
    if (!u.inUse || u.cookie != cookie)
        return;
    u.inUse = 0;
    u.cookie = qvRand16(u.cookie);
    // A unit deleted during a scan keeps its callback until the next scan
    // passes it, so the unit is not handed out again within this scan.
    if (m_scanning)
        u.deferredDelete = 1;
    else
        u.proc = nullptr;
    u.param = 0;
    u.period = 0;
    u.elapsed = 0;
    u.last = 0;
    // The callback may run right now on the timer thread: wait for it to
    // return, so that the caller may free what the callback uses. On the
    // timer thread itself the callback in progress is the caller.
    if (IsCurrentThread())
        return;
    m_fired.wait(guard, [&] { return !(m_firingIndex == index && m_firingCookie == cookie); });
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
    for (uint32_t i = 0; i < m_count; ++i) {
        Unit& u = m_units[i];
        if (!u.inUse) {
            if (u.deferredDelete) {
                u.deferredDelete = 0;
                u.proc = nullptr;
            }
            continue;
        }
        u.elapsed += kTickMs;
        uint32_t difference = u.elapsed - u.last;
        if (u.elapsed < u.last)
            --difference;
        if (difference < u.period)
            continue;
        u.last = u.elapsed;
        IQVTimerProc* proc = u.proc;
        uintptr_t param = u.param;
        uint16_t cookie = u.cookie;
        m_firingIndex = i;
        m_firingCookie = cookie;
        guard.unlock();
        proc->OnTimer(qvHandleMake(i, cookie), param);
        guard.lock();
        m_firingIndex = kNotFiring;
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
