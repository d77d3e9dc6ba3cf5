/*
 * Keeps one map entry per node IP and mirrors its state in two IP lists, free and busy. Reports
 * bring nodes in, Choose moves one from free to busy for a pair, a report of status 3 confirms it,
 * and Expiry gives back what stayed unconfirmed. An entry's link is its place in the list its
 * status names, so status changes must go through Move, or list and map disagree.
 */
#include "CQVUDP4FwdPool.h"

#include "qvOsRandom.h"

void CQVUDP4FwdPool::Clear()
{
    m_entries.clear();
    m_free.clear();
    m_busy.clear();
}

CQVUDP4FwdPool::Entry& CQVUDP4FwdPool::Get(uint32_t ip)
{
    auto [it, bNew] = m_entries.try_emplace(ip);
    if (bNew) {
        it->second = Entry{};
        // A fresh cookie, so no request made for an earlier entry matches.
        it->second.cookie = qvOsRandom32();
    }
    return it->second;
}

// A status equal to the current one returns early, so a free node that reports free again keeps
// its place in the queue. link is valid only while the status is kFree or kBusy.
void CQVUDP4FwdPool::Move(uint32_t ip, Entry& e, uint32_t status)
{
    if (e.status == status)
        return;
    if (e.status == kFree)
        m_free.erase(e.link);
    else if (e.status == kBusy)
        m_busy.erase(e.link);
    e.status = status;
    if (status == kFree)
        e.link = m_free.insert(m_free.end(), ip);
    else if (status == kBusy)
        e.link = m_busy.insert(m_busy.end(), ip);
}

void CQVUDP4FwdPool::Remove(uint32_t ip)
{
    auto it = m_entries.find(ip);
    if (it == m_entries.end())
        return;
    // Unlinks the IP from its list while the entry still holds the iterator; erasing first would
    // leave a listed IP without an entry.
    Move(ip, it->second, kNone);
    m_entries.erase(it);
}

uint16_t CQVUDP4FwdPool::Port(uint32_t ip) const
{
    auto it = m_entries.find(ip);
    return it != m_entries.end() ? static_cast<uint16_t>(it->second.port) : 0;
}

void CQVUDP4FwdPool::Assign(Entry& e, const QVNetAddr4& req, const QVNetAddr4& dst, uint32_t cookie,
                            uint32_t now)
{
    e.cookie = cookie;
    e.req = req;
    e.dst = dst;
    e.confirmed = 0;
    e.tick = now;
}

QVNetAddr4 CQVUDP4FwdPool::Choose(const QVNetAddr4& req, const QVNetAddr4& dst, uint32_t cookie,
                                  const QVNetAddr4& node, uint32_t now)
{
    // A repeated request: the same pair with the same cookie.
    for (auto it = m_busy.begin(); it != m_busy.end(); ++it) {
        const uint32_t ip = *it;
        Entry& e = m_entries[ip];
        if (e.cookie != cookie || !qvAddr4Equal(e.req, req) || !qvAddr4Equal(e.dst, dst))
            continue;
        const uint16_t port = m_fnPort(ip);
        if (port != 0) {
            e.port = port;
            // A requester that names this node and port keeps the assignment as it is. Otherwise
            // the confirmation is cleared and the 14 seconds start again.
            if (node.ip != ip || node.port != port)
                Assign(e, req, dst, cookie, now);
            return QVNetAddr4{ip, port, 0};
        }
        // The node can no longer forward. Move erases the list element under the iterator, so the
        // loop must end here.
        Move(ip, e, kFree);
        break;
    }
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        const uint32_t ip = *it;
        if (ip == req.ip || ip == dst.ip)
            continue;
        const uint16_t port = m_fnPort(ip);
        if (port == 0)
            continue;
        Entry& e = m_entries[ip];
        Move(ip, e, kBusy);
        e.port = port;
        Assign(e, req, dst, cookie, now);
        return QVNetAddr4{ip, port, 0};
    }
    return QVNetAddr4{};
}

void CQVUDP4FwdPool::Report(uint32_t ip, uint16_t port, uint32_t status, uint32_t now,
                            QVNetAddr4* side0, QVNetAddr4* side1)
{
    *side0 = QVNetAddr4{};
    *side1 = QVNetAddr4{};
    if (status == 0 || status == 2) {
        Remove(ip);
        return;
    }
    Entry& e = Get(ip);
    e.port = port;
    if (status == 1) {
        Move(ip, e, kFree);
        return;
    }
    if (e.status != kBusy) {
        Move(ip, e, kBusy);
        e.tick = now;
    }
    e.confirmed = 1;
    *side0 = e.req;
    *side1 = e.dst;
}

void CQVUDP4FwdPool::Expiry(uint32_t now)
{
    for (auto it = m_busy.begin(); it != m_busy.end();) {
        const uint32_t ip = *it++;
        Entry& e = m_entries[ip];
        // With tick 100 the entry survives second 114 and is freed at 115.
        if (!e.confirmed && now - e.tick > kUnconfirmed)
            Move(ip, e, kFree);
    }
}

uint32_t CQVUDP4FwdPool::StatusOf(uint32_t ip) const
{
    auto it = m_entries.find(ip);
    return it != m_entries.end() ? it->second.status : kNone;
}

uint32_t CQVUDP4FwdPool::Confirmed(uint32_t ip) const
{
    auto it = m_entries.find(ip);
    return it != m_entries.end() ? it->second.confirmed : 0;
}
