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

// The 8192-port window must fit below 65536 as a whole. Local port 50000 starts at 50002; for
// 60000, 60002 + 8192 passes 65535, so the start becomes 60000 - 8190 = 51810.
uint32_t CQVSocketUDP4SprayTable::FirstPort(uint32_t localPort)
{
    return localPort + 2 + kPortWindow > kLastPort ? localPort - (kPortWindow - 2) : localPort + 2;
}

// Starts from an empty table and stops at the first failed open, so a result below count tells
// Open how far it got. The sockets opened until then stay in m_entries, and the caller has to
// close them.
uint32_t CQVSocketUDP4SprayTable::OpenRange(IQVSprayOps* ops, uint32_t count, uint32_t firstPort)
{
    m_entries.clear();
    m_entries.reserve(count);
    uint32_t port = firstPort;
    uint16_t cookie = 0;
    while (m_entries.size() < count) {
        uint32_t bound = port;
        const int fd = ops->SprayOpen(&bound);
        if (fd < 0)
            break;
        cookie = qvRand16(cookie);
        m_entries.push_back(Entry{cookie, 0, bound, fd});
        // SprayOpen may have skipped busy ports, so the next try follows the port really bound,
        // which keeps the ports rising with the index.
        port = bound + 1;
    }
    return static_cast<uint32_t>(m_entries.size());
}

// A socket leaves the select loop before it is closed, since the system may hand the same fd
// number to the next socket opened.
void CQVSocketUDP4SprayTable::CloseEntries(IQVSprayOps* ops)
{
    for (Entry& e : m_entries) {
        if (e.fd >= 0) {
            if (e.users != 0)
                ops->SpraySelect(e.fd, 0);
            ops->SprayClose(e.fd);
        }
    }
    m_entries.clear();
}

int CQVSocketUDP4SprayTable::Open(IQVSprayOps* ops, uint32_t period, uint32_t mult,
                                  uint32_t localPort)
{
    if (m_bActive)
        return 1;
    const uint32_t count = qvUDP4SprayCount(period, QV_SPRAY_EXTRA_BASE);
    if (count > QV_SPRAY_MAX_SOCKETS)
        return 0;
    const uint32_t first = FirstPort(localPort);
    const uint32_t opened = OpenRange(ops, count, first);
    if (opened >= count) {
        m_uBudget = qvUDP4SprayBudget(period, mult, QV_SPRAY_EXTRA_BASE);
        m_bActive = true;
        return 1;
    }
    // The fallback starts over from the same first port instead of trimming the partial table. If
    // 288 were wanted and the fallback is 160, a first pass of 200 leads to a second of 160, while
    // one of exactly 160 gives up.
    CloseEntries(ops);
    const uint32_t fallback = qvUDP4SprayCount(period, QV_SPRAY_FALLBACK_BASE);
    if (opened <= fallback)
        return 0;
    if (OpenRange(ops, fallback, first) < fallback) {
        CloseEntries(ops);
        return 0;
    }
    m_uBudget = qvUDP4SprayBudget(period, mult, QV_SPRAY_FALLBACK_BASE);
    m_bActive = true;
    return 1;
}

// Entries stay at their indices and only closed ones get a socket, so references to open entries
// remain valid. A failed open ends the pass with the table still active and the remaining entries
// closed.
void CQVSocketUDP4SprayTable::Reopen(IQVSprayOps* ops, uint32_t localPort)
{
    if (!m_bActive)
        return;
    uint32_t highest = 0;
    bool anyOpen = false;
    for (const Entry& e : m_entries) {
        if (e.fd >= 0) {
            anyOpen = true;
            highest = std::max(highest, e.port);
        }
    }
    uint32_t port = anyOpen ? highest + 1 : localPort + 2;
    // Past the top the search steps back by one window: 65536 becomes 57344.
    if (port > kLastPort)
        port -= kPortWindow;
    for (Entry& e : m_entries) {
        if (e.fd >= 0)
            continue;
        uint32_t bound = port;
        const int fd = ops->SprayOpen(&bound);
        if (fd < 0)
            return; // the next request tries again
        e.fd = fd;
        e.port = bound;
        e.users = 0;
        e.cookie = qvRand16(e.cookie);
        port = bound + 1 > kLastPort ? bound + 1 - kPortWindow : bound + 1;
    }
}

void CQVSocketUDP4SprayTable::Compact(IQVSprayOps* ops, std::vector<int>* moved)
{
    // With user counts 0, 2, 0, 1 the result is -1, 0, -1, 1. The table keeps its size, so Reopen
    // can later fill the two closed places at the end.
    moved->assign(m_entries.size(), -1);
    size_t kept = 0;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        if (e.users != 0 && e.fd >= 0) {
            (*moved)[i] = static_cast<int>(kept);
            // kept never exceeds i, so the copy overwrites no entry still to be visited. The
            // cookie moves along, so a holder only has to replace the index half of its reference.
            m_entries[kept++] = e;
            continue;
        }
        if (e.fd >= 0)
            ops->SprayClose(e.fd);
    }
    // The freed places keep no socket; a new cookie voids any stale
    // reference to them.
    for (size_t i = kept; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        // The fd is dropped without closing: it was either closed above or now belongs to the
        // entry's copy nearer the front.
        e.fd = -1;
        e.users = 0;
        e.port = 0;
        e.cookie = qvRand16(e.cookie);
    }
}

void CQVSocketUDP4SprayTable::CloseAll(IQVSprayOps* ops, std::vector<uint32_t>* used)
{
    // References are collected first because RefOf answers 0 once the entries are gone.
    if (used != nullptr) {
        for (uint32_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].users != 0 && m_entries[i].fd >= 0)
                used->push_back(RefOf(i));
        }
    }
    CloseEntries(ops);
    m_uBudget = 0;
    m_bActive = false;
}

uint32_t CQVSocketUDP4SprayTable::RefOf(uint32_t i) const
{
    if (i >= m_entries.size() || m_entries[i].fd < 0)
        return 0;
    // Index 3 with cookie 0x1234 gives 0x31234. As cookies are not zero, even entry 0 has a
    // nonzero reference, which leaves 0 free to mean none.
    return i << 16 | m_entries[i].cookie;
}

bool CQVSocketUDP4SprayTable::RefValid(uint32_t ref) const
{
    const uint32_t i = ref >> 16;
    return ref != 0 && i < m_entries.size() && m_entries[i].fd >= 0 &&
        m_entries[i].cookie == (ref & 0xFFFF);
}

int CQVSocketUDP4SprayTable::Fd(uint32_t ref) const
{
    return RefValid(ref) ? m_entries[ref >> 16].fd : -1;
}

int CQVSocketUDP4SprayTable::IndexOfFd(int fd) const
{
    // Closed entries hold -1, so a negative fd would otherwise match one of them.
    if (fd < 0)
        return -1;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].fd == fd)
            return static_cast<int>(i);
    }
    return -1;
}

uint32_t CQVSocketUDP4SprayTable::Take(IQVSprayOps* ops, uint32_t i)
{
    if (i >= m_entries.size() || m_entries[i].fd < 0)
        return 0;
    Entry& e = m_entries[i];
    if (e.users == 0)
        ops->SpraySelect(e.fd, 1);
    // The cap keeps the 16-bit count from wrapping to 0, which would read as unused and let
    // Compact close the socket.
    if (e.users < 0xFFFF)
        ++e.users;
    return RefOf(i);
}

void CQVSocketUDP4SprayTable::Release(IQVSprayOps* ops, uint32_t ref)
{
    // A stale reference is ignored, so it cannot lower the count of the socket that replaced its
    // own.
    if (!RefValid(ref))
        return;
    Entry& e = m_entries[ref >> 16];
    if (e.users == 0)
        return;
    if (--e.users == 0)
        ops->SpraySelect(e.fd, 0);
}

void CQVSocketUDP4SprayTable::Poll(const std::function<void(uint32_t, int)>& fnRead) const
{
    std::vector<pollfd> fds;
    // Closed entries are left out of fds, so index maps each poll position back to its table
    // entry.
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
