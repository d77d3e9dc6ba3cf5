// The server's external proxy table (see CQVUDP4ExtPxyTable.h).
#include "CQVUDP4ExtPxyTable.h"

#include <algorithm>
#include <arpa/inet.h>

#include "CQVLog.h"
#include "qvDebug.h"

namespace {

// Fail counts up and Update zeroes, so the 15th failure since the last refresh takes an entry out
// of Choose until its proxy is heard from again.
constexpr uint32_t kPxyFailMax = 14; // external proxies with more are passed over

} // namespace

void CQVUDP4ExtPxyTable::Init(uint32_t count)
{
    m_pxy.assign(count, Entry{});
    m_index.clear();
    m_iFree = -1;
    // From the top down, so that the free list hands out index 0 first.
    for (int32_t i = static_cast<int32_t>(count) - 1; i >= 0; --i) {
        m_pxy[i].freeNext = m_iFree;
        m_iFree = i;
    }
    m_iUsedHead = m_iUsedTail = m_iSortHead = -1;
    m_uCount = 0;
    m_uRotate = 0;
}

void CQVUDP4ExtPxyTable::Clear()
{
    m_pxy.clear();
    m_index.clear();
    m_iFree = m_iUsedHead = m_iUsedTail = m_iSortHead = -1;
    m_uCount = 0;
}

int CQVUDP4ExtPxyTable::Find(const QVNetAddr4& a) const
{
    auto it = m_index.find(qvAddr4Key(a));
    return it != m_index.end() ? static_cast<int>(it->second) : -1;
}

// The address must not be in the table yet: Add does not look for it, and a second entry would
// take over its key in m_index.
int CQVUDP4ExtPxyTable::Add(const QVNetAddr4& a, uint32_t now)
{
    if (m_pxy.empty())
        return -1;
    // No free entry in a table that has entries means that all are used, so Delete finds one at
    // the head and puts it on the free list.
    if (m_iFree < 0)
        Delete(m_iUsedHead); // the least recently refreshed
    const int32_t i = m_iFree;
    if (i < 0)
        return -1;
    Entry& e = m_pxy[i];
    m_iFree = e.freeNext;
    e.addr = a;
    e.addr.extra = 0;
    e.tick = now;
    e.failures = 0;
    e.used = 1;
    e.users.clear();
    // Sorted by IP (host order), before the first entry with a higher or
    // equal IP.
    const uint32_t key = ntohl(a.ip);
    int32_t prev = -1;
    int32_t at = m_iSortHead;
    // Compared in host order: in network order a little-endian host would weigh the last octet
    // most and scatter neighbouring addresses over the list that Choose strides through.
    while (at >= 0 && ntohl(m_pxy[at].addr.ip) < key) {
        prev = at;
        at = m_pxy[at].sortNext;
    }
    e.sortPrev = prev;
    e.sortNext = at;
    if (prev >= 0)
        m_pxy[prev].sortNext = i;
    else
        m_iSortHead = i;
    if (at >= 0)
        m_pxy[at].sortPrev = i;
    UsedAppend(i);
    m_index[qvAddr4Key(e.addr)] = static_cast<uint32_t>(i);
    ++m_uCount;
    qvDebugOut("SocketUDP4::ExtPxyAdd, Addr=%u.%u.%u.%u:%u, Count=%u", QV_ADDR4_ARGS(e.addr),
               m_uCount);
    qvLog(3, "SocketUDP4::ExtPxyAdd, Addr=%u.%u.%u.%u:%u, Count=%u", QV_ADDR4_ARGS(e.addr),
          m_uCount);
    return i;
}

// i must be a used entry; nothing checks it here, and relinking a free one would put it on the
// used list.
void CQVUDP4ExtPxyTable::Update(int i, uint32_t now)
{
    Entry& e = m_pxy[i];
    qvDebugOut("SocketUDP4::ExtPxyUpdate, Addr=%u.%u.%u.%u:%u", QV_ADDR4_ARGS(e.addr));
    e.tick = now;
    e.failures = 0;
    if (m_iUsedTail == i)
        return;
    UsedUnlink(i);
    UsedAppend(i);
}

void CQVUDP4ExtPxyTable::UsedUnlink(int32_t i)
{
    const Entry& e = m_pxy[i];
    if (e.usedPrev >= 0)
        m_pxy[e.usedPrev].usedNext = e.usedNext;
    else
        m_iUsedHead = e.usedNext;
    if (e.usedNext >= 0)
        m_pxy[e.usedNext].usedPrev = e.usedPrev;
    else
        m_iUsedTail = e.usedPrev;
}

void CQVUDP4ExtPxyTable::UsedAppend(int32_t i)
{
    Entry& e = m_pxy[i];
    e.usedPrev = m_iUsedTail;
    e.usedNext = -1;
    if (m_iUsedTail >= 0)
        m_pxy[m_iUsedTail].usedNext = i;
    else
        m_iUsedHead = i;
    m_iUsedTail = i;
}

void CQVUDP4ExtPxyTable::Delete(int i)
{
    if (i < 0 || static_cast<size_t>(i) >= m_pxy.size() || !m_pxy[i].used)
        return;
    Entry& e = m_pxy[i];
    --m_uCount;
    qvDebugOut("SocketUDP4::ExtPxyDelete, Addr=%u.%u.%u.%u:%u, Count=%u", QV_ADDR4_ARGS(e.addr),
               m_uCount);
    qvLog(3, "SocketUDP4::ExtPxyDelete, Addr=%u.%u.%u.%u:%u, Count=%u", QV_ADDR4_ARGS(e.addr),
          m_uCount);
    // m_fnGone must not change this entry's users, for instance through UserDrop, since the loop
    // is walking them.
    for (const auto& [uIp, uSlot] : e.users)
        m_fnGone(uIp, uSlot);
    e.users.clear();
    // Before the address is zeroed below, as the key is computed from it.
    m_index.erase(qvAddr4Key(e.addr));
    if (e.sortPrev >= 0)
        m_pxy[e.sortPrev].sortNext = e.sortNext;
    else
        m_iSortHead = e.sortNext;
    if (e.sortNext >= 0)
        m_pxy[e.sortNext].sortPrev = e.sortPrev;
    UsedUnlink(i);
    e.addr = QVNetAddr4{};
    e.used = 0;
    e.freeNext = m_iFree;
    m_iFree = i;
}

void CQVUDP4ExtPxyTable::DeleteIp(uint32_t ip)
{
    for (int32_t i = m_iUsedHead; i >= 0;) {
        const int32_t next = m_pxy[i].usedNext;
        if (m_pxy[i].addr.ip == ip)
            Delete(i);
        i = next;
    }
}

bool CQVUDP4ExtPxyTable::Addr(uint32_t i, QVNetAddr4* addr) const
{
    if (i >= m_pxy.size() || !m_pxy[i].used)
        return false;
    *addr = m_pxy[i].addr;
    return true;
}

// Removes every equal pair, since Choose appends without looking for one already there.
void CQVUDP4ExtPxyTable::UserDrop(uint32_t i, uint32_t ip, uint32_t slot)
{
    if (i >= m_pxy.size())
        return;
    auto& users = m_pxy[i].users;
    users.erase(std::remove(users.begin(), users.end(), std::make_pair(ip, slot)), users.end());
}

uint32_t CQVUDP4ExtPxyTable::Choose(uint32_t ip, uint32_t first, uint32_t end, uint32_t* index)
{
    uint32_t filled = first;
    if (filled >= end || m_uCount == 0)
        return filled;
    std::vector<int32_t> sorted;
    for (int32_t i = m_iSortHead; i >= 0; i = m_pxy[i].sortNext)
        sorted.push_back(i);
    const uint32_t n = static_cast<uint32_t>(sorted.size());
    const uint32_t stride = Stride(n);
    // The start moves by one a call, from 0 to stride. With 32 entries the stride is 8 + 2 = 10:
    // from a start of 0, slots 0 to 2 get positions 0, 10 and 20, and on the next call 1, 11 and
    // 21.
    if (m_uRotate > stride)
        m_uRotate = 0;
    uint32_t pos = m_uRotate++ + filled * stride;
    // At most n tries, so slots can stay unfilled when entries are passed over; pos may run past
    // the end and wraps by n.
    for (uint32_t t = 0; t < n && filled < end; ++t) {
        const int32_t i = sorted[pos % n];
        Entry& e = m_pxy[i];
        const bool taken =
            std::find(index + first, index + filled, static_cast<uint32_t>(i)) != index + filled;
        // A client is not given a proxy on its own IP; taken covers only the slots filled in this
        // call.
        if (e.failures > kPxyFailMax || e.addr.ip == ip || taken) {
            ++pos; // the next entry takes its place
            continue;
        }
        e.users.emplace_back(ip, filled);
        index[filled++] = static_cast<uint32_t>(i);
        pos += stride;
    }
    return filled;
}
