// The spray socket table: opening with its fallback, reopening, compacting,
// closing, references and polling.
#include "CQVSocketUDP4SprayTable.h"

#include <poll.h>

#include <algorithm>

#include "qvHandle.h"
#include "qvSockUDP4Spray.h"

namespace {

constexpr uint32_t kLastPort = 65535;
// Spray ports stay inside the 8192 ports above the local one, or below it
// when the local port is near the top.
constexpr uint32_t kPortWindow = 8192;

} // namespace

uint32_t CQVSocketUDP4SprayTable::FirstPort(uint32_t uLocalPort)
{
    return uLocalPort + 2 + kPortWindow > kLastPort ? uLocalPort - (kPortWindow - 2)
                                                    : uLocalPort + 2;
}

uint32_t CQVSocketUDP4SprayTable::OpenRange(IQVSprayOps* pOps, uint32_t uCount, uint32_t uFirstPort)
{
    m_entries.clear();
    m_entries.reserve(uCount);
    uint32_t uPort = uFirstPort;
    uint16_t uCookie = 0;
    while (m_entries.size() < uCount) {
        uint32_t uBound = uPort;
        const int fd = pOps->SprayOpen(&uBound);
        if (fd < 0)
            break;
        uCookie = qvRand16(uCookie);
        m_entries.push_back(Entry{uCookie, 0, uBound, fd});
        uPort = uBound + 1;
    }
    return static_cast<uint32_t>(m_entries.size());
}

void CQVSocketUDP4SprayTable::CloseEntries(IQVSprayOps* pOps)
{
    for (Entry& e : m_entries) {
        if (e.fd >= 0) {
            if (e.users != 0)
                pOps->SpraySelect(e.fd, 0);
            pOps->SprayClose(e.fd);
        }
    }
    m_entries.clear();
}

int CQVSocketUDP4SprayTable::Open(IQVSprayOps* pOps, uint32_t uPeriod, uint32_t uMult,
                                  uint32_t uLocalPort)
{
    if (m_bActive)
        return 1;
    const uint32_t uCount = qvUDP4SprayCount(uPeriod, QV_SPRAY_EXTRA_BASE);
    if (uCount > QV_SPRAY_MAX_SOCKETS)
        return 0;
    const uint32_t uFirst = FirstPort(uLocalPort);
    const uint32_t uOpened = OpenRange(pOps, uCount, uFirst);
    if (uOpened >= uCount) {
        m_uBudget = qvUDP4SprayBudget(uPeriod, uMult, QV_SPRAY_EXTRA_BASE);
        m_bActive = true;
        return 1;
    }
    CloseEntries(pOps);
    const uint32_t uFallback = qvUDP4SprayCount(uPeriod, QV_SPRAY_FALLBACK_BASE);
    if (uOpened <= uFallback)
        return 0;
    if (OpenRange(pOps, uFallback, uFirst) < uFallback) {
        CloseEntries(pOps);
        return 0;
    }
    m_uBudget = qvUDP4SprayBudget(uPeriod, uMult, QV_SPRAY_FALLBACK_BASE);
    m_bActive = true;
    return 1;
}

void CQVSocketUDP4SprayTable::Reopen(IQVSprayOps* pOps, uint32_t uLocalPort)
{
    if (!m_bActive)
        return;
    uint32_t uHighest = 0;
    bool bAnyOpen = false;
    for (const Entry& e : m_entries) {
        if (e.fd >= 0) {
            bAnyOpen = true;
            uHighest = std::max(uHighest, e.port);
        }
    }
    uint32_t uPort = bAnyOpen ? uHighest + 1 : uLocalPort + 2;
    if (uPort > kLastPort)
        uPort -= kPortWindow;
    for (Entry& e : m_entries) {
        if (e.fd >= 0)
            continue;
        uint32_t uBound = uPort;
        const int fd = pOps->SprayOpen(&uBound);
        if (fd < 0)
            return; // the next request tries again
        e.fd = fd;
        e.port = uBound;
        e.users = 0;
        e.cookie = qvRand16(e.cookie);
        uPort = uBound + 1 > kLastPort ? uBound + 1 - kPortWindow : uBound + 1;
    }
}

void CQVSocketUDP4SprayTable::Compact(IQVSprayOps* pOps, std::vector<int>* pMoved)
{
    pMoved->assign(m_entries.size(), -1);
    size_t uKept = 0;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        if (e.users != 0 && e.fd >= 0) {
            (*pMoved)[i] = static_cast<int>(uKept);
            m_entries[uKept++] = e;
            continue;
        }
        if (e.fd >= 0)
            pOps->SprayClose(e.fd);
    }
    // The freed places keep no socket; a new cookie voids any stale
    // reference to them.
    for (size_t i = uKept; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        e.fd = -1;
        e.users = 0;
        e.port = 0;
        e.cookie = qvRand16(e.cookie);
    }
}

void CQVSocketUDP4SprayTable::CloseAll(IQVSprayOps* pOps, std::vector<uint32_t>* pUsed)
{
    if (pUsed != nullptr) {
        for (uint32_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].users != 0 && m_entries[i].fd >= 0)
                pUsed->push_back(RefOf(i));
        }
    }
    CloseEntries(pOps);
    m_uBudget = 0;
    m_bActive = false;
}

uint32_t CQVSocketUDP4SprayTable::RefOf(uint32_t i) const
{
    if (i >= m_entries.size() || m_entries[i].fd < 0)
        return 0;
    return i << 16 | m_entries[i].cookie;
}

bool CQVSocketUDP4SprayTable::RefValid(uint32_t uRef) const
{
    const uint32_t i = uRef >> 16;
    return uRef != 0 && i < m_entries.size() && m_entries[i].fd >= 0 &&
        m_entries[i].cookie == (uRef & 0xFFFF);
}

int CQVSocketUDP4SprayTable::Fd(uint32_t uRef) const
{
    return RefValid(uRef) ? m_entries[uRef >> 16].fd : -1;
}

int CQVSocketUDP4SprayTable::IndexOfFd(int fd) const
{
    if (fd < 0)
        return -1;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].fd == fd)
            return static_cast<int>(i);
    }
    return -1;
}

uint32_t CQVSocketUDP4SprayTable::Take(IQVSprayOps* pOps, uint32_t i)
{
    if (i >= m_entries.size() || m_entries[i].fd < 0)
        return 0;
    Entry& e = m_entries[i];
    if (e.users == 0)
        pOps->SpraySelect(e.fd, 1);
    if (e.users < 0xFFFF)
        ++e.users;
    return RefOf(i);
}

void CQVSocketUDP4SprayTable::Release(IQVSprayOps* pOps, uint32_t uRef)
{
    if (!RefValid(uRef))
        return;
    Entry& e = m_entries[uRef >> 16];
    if (e.users == 0)
        return;
    if (--e.users == 0)
        pOps->SpraySelect(e.fd, 0);
}

void CQVSocketUDP4SprayTable::Poll(const std::function<void(uint32_t, int)>& fnRead) const
{
    std::vector<pollfd> fds;
    std::vector<uint32_t> index;
    fds.reserve(m_entries.size());
    index.reserve(m_entries.size());
    for (uint32_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].fd >= 0) {
            fds.push_back(pollfd{m_entries[i].fd, POLLIN, 0});
            index.push_back(i);
        }
    }
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0)
        return;
    for (size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents & POLLIN)
            fnRead(index[k], fds[k].fd);
    }
}
