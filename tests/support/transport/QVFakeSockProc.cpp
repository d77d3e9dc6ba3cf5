/*
 * Plays the select thread for socket drivers, driven by hand. Drivers queue messages with
 * OnPostMsg and register sockets with OnSelectSet; Pump hands both back through MsgProc and
 * SelectProc on the caller's thread. What drivers report becomes events that a test reads with
 * Events or Count. One mutex guards all of this, and Pump releases it before each driver call,
 * because a handler may post, register or report from inside it.
 */
#include "QVFakeSockProc.h"

#include <chrono>
#include <poll.h>

#include "qvOsLock.h"
#include "qvOsSocket.h"

// The number must be the target the driver uses in its posts and socket registrations, or Pump
// cannot find it. A null driver makes the target count as unknown. The driver must outlive any
// Pump that may call it.
void QVFakeSockProc::SetDriver(uint32_t uTarget, IQVSocketDriv* pDriver)
{
    CQVMutexGuard g(m_mutex);
    m_drivers[uTarget] = pDriver;
}

void QVFakeSockProc::AddRelay(uint32_t uType, const QVNetAddr& addr)
{
    CQVMutexGuard g(m_mutex);
    m_relays.push_back(Relay{uType, addr});
}

void QVFakeSockProc::ClearRelays()
{
    CQVMutexGuard g(m_mutex);
    m_relays.clear();
}

void QVFakeSockProc::Add(Event&& e)
{
    CQVMutexGuard g(m_mutex);
    m_events.push_back(std::move(e));
}

std::vector<QVFakeSockProc::Event> QVFakeSockProc::Events()
{
    CQVMutexGuard g(m_mutex);
    return m_events;
}

size_t QVFakeSockProc::Count(const std::string& what)
{
    CQVMutexGuard g(m_mutex);
    size_t n = 0;
    for (const Event& e : m_events)
        n += e.what == what ? 1 : 0;
    return n;
}

void QVFakeSockProc::ClearEvents()
{
    CQVMutexGuard g(m_mutex);
    m_events.clear();
}

uint32_t QVFakeSockProc::SelectEvents(int hSocket)
{
    CQVMutexGuard g(m_mutex);
    auto it = m_sel.find(hSocket);
    return it == m_sel.end() ? 0 : it->second.events;
}

size_t QVFakeSockProc::SelectCount()
{
    CQVMutexGuard g(m_mutex);
    return m_sel.size();
}

// Returns the messages taken plus the SelectProc calls made: two messages and one ready socket
// give 3. iWaitMs applies only to the poll, so without registered sockets it returns without
// waiting.
int QVFakeSockProc::Pump(int iWaitMs)
{
    int iCalls = 0;
    // Messages first, as the select thread reads its message socket first;
    // bounded, since a handler may post again.
    for (int i = 0; i < 10000; ++i) {
        QVSockLoopMsg m;
        IQVSocketDriv* pDriver = nullptr;
        {
            CQVMutexGuard g(m_mutex);
            if (m_msgs.empty())
                break;
            m = m_msgs.front();
            m_msgs.pop_front();
            auto it = m_drivers.find(m.target);
            pDriver = it == m_drivers.end() ? nullptr : it->second;
            // A message for a target without a driver is kept as an event for the test to check.
            // p1 goes into the port field, cut to 16 bits, and p2 is not recorded.
            if (pDriver == nullptr) {
                Event e;
                e.what = "post6";
                e.type = m.target;
                e.value = m.msg;
                e.addr.port = static_cast<uint16_t>(m.p1);
                m_events.push_back(e);
            }
        }
        if (pDriver != nullptr)
            pDriver->MsgProc(m.msg, m.p1, m.p2);
        ++iCalls;
    }
    // Copies of the registrations, with the same index in both lists, let the poll and the
    // handlers run unlocked while m_sel changes.
    std::vector<pollfd> fds;
    std::vector<Sel> sels;
    {
        CQVMutexGuard g(m_mutex);
        for (const auto& it : m_sel) {
            short ev = 0;
            if (it.second.events & QV_SELECT_READ)
                ev |= POLLIN;
            if (it.second.events & QV_SELECT_WRITE)
                ev |= POLLOUT;
            fds.push_back(pollfd{it.first, ev, 0});
            sels.push_back(it.second);
        }
    }
    if (fds.empty())
        return iCalls;
    if (qvOsPoll(fds.data(), fds.size(), iWaitMs) <= 0)
        return iCalls;
    for (size_t i = 0; i < fds.size(); ++i) {
        const short re = fds[i].revents;
        if (re == 0)
            continue;
        // As the select thread: a fault counts as ready for what is wanted.
        const bool bFault = (re & (POLLERR | POLLHUP)) != 0;
        uint32_t uEvents = 0;
        if ((sels[i].events & QV_SELECT_READ) && ((re & POLLIN) || bFault))
            uEvents |= QV_SELECT_READ;
        if ((sels[i].events & QV_SELECT_WRITE) && ((re & POLLOUT) || bFault))
            uEvents |= QV_SELECT_WRITE;
        IQVSocketDriv* pDriver = nullptr;
        {
            CQVMutexGuard g(m_mutex);
            auto it = m_sel.find(fds[i].fd);
            // A handler called earlier in this round may have removed this socket or given it to
            // another target; the result of the poll is then stale and is skipped.
            if (it == m_sel.end() || it->second.target != sels[i].target)
                continue;
            auto d = m_drivers.find(sels[i].target);
            pDriver = d == m_drivers.end() ? nullptr : d->second;
        }
        if (pDriver != nullptr && uEvents != 0) {
            pDriver->SelectProc(fds[i].fd, uEvents, sels[i].param, 0);
            ++iCalls;
        }
    }
    return iCalls;
}

bool QVFakeSockProc::PumpUntil(const std::function<bool()>& cond, int iMaxMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMaxMs);
    // The condition is tested before the time, so one that already holds succeeds even with iMaxMs
    // 0. The deadline is only looked at between rounds, so the last Pump may run past it.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Pump(10);
    }
    return true;
}

// ---- IQVSocketProc ----

void QVFakeSockProc::OnAddrUpdate(uint32_t uAddrType, const QVNetAddr* pAddr)
{
    Event e;
    e.what = pAddr != nullptr ? "addr" : "drop";
    e.type = uAddrType;
    if (pAddr != nullptr)
        e.addr = *pAddr;
    Add(std::move(e));
}

int QVFakeSockProc::OnSelectSet(uint32_t uTarget, int hSocket, uint32_t uEvents, uint32_t uParam)
{
    if (hSocket < 0)
        return 0;
    CQVMutexGuard g(m_mutex);
    // No wanted events means removal; otherwise a new registration replaces the socket's earlier
    // one whole.
    if (uEvents == 0)
        m_sel.erase(hSocket);
    else
        m_sel[hSocket] = Sel{uTarget, uEvents, uParam};
    return 1;
}

int QVFakeSockProc::OnData(uint32_t uAddrType, const QVNetAddr* pSrc, QVDrivBuf* pBuf, uint32_t)
{
    Event e;
    e.what = "data";
    e.type = uAddrType;
    e.addr = *pSrc;
    // The bytes are copied, so the event does not depend on the driver's buffer after the call.
    e.bytes.assign(qvDrivBufBytes(pBuf), qvDrivBufBytes(pBuf) + pBuf->length);
    Add(std::move(e));
    return 0;
}

uint32_t QVFakeSockProc::OnGetRelay(uint32_t uFamily, uint32_t uStart, uint32_t uRelayType,
                                    QVNetAddr* pAddr)
{
    CQVMutexGuard g(m_mutex);
    for (uint32_t i = uStart; i < m_relays.size(); ++i) {
        const Relay& r = m_relays[i];
        if (r.type == uRelayType && static_cast<uint32_t>(qvAddrType(&r.addr)) == uFamily) {
            *pAddr = r.addr;
            // The result is the index to continue from, and 0 ends the search. With relays of
            // types 1, 2, 1 in one family, asking for type 1 from 0 returns 1, from 1 returns 3,
            // and from 3 returns 0 with pAddr untouched.
            return i + 1;
        }
    }
    return 0;
}

int QVFakeSockProc::OnPostMsg(uint32_t uTarget, uint32_t uMsg, uint32_t uP1, uint32_t uP2)
{
    CQVMutexGuard g(m_mutex);
    // Lets a test see how a driver copes with a refused post.
    if (m_bPostFails)
        return 0;
    // A message posted from MsgProc is still handled by the running Pump; one posted from
    // SelectProc waits for the next.
    m_msgs.push_back(QVSockLoopMsg{uTarget, uMsg, uP1, uP2});
    return 1;
}

void QVFakeSockProc::OnReport(uint32_t uAddrType, uint32_t uReport)
{
    Event e;
    e.what = "report";
    e.type = uAddrType;
    e.value = uReport;
    Add(std::move(e));
}
