#include "CQVUDP4FwdPool.h"

#include "qvOsRandom.h"

void CQVUDP4FwdPool::Clear()
{
    m_entries.clear();
    m_free.clear();
    m_busy.clear();
}

CQVUDP4FwdPool::Entry& CQVUDP4FwdPool::Get(uint32_t uIp)
{
    auto [it, bNew] = m_entries.try_emplace(uIp);
    if (bNew) {
        it->second = Entry{};
        // A fresh cookie, so no request made for an earlier entry matches.
        it->second.cookie = qvOsRandom32();
    }
    return it->second;
}

void CQVUDP4FwdPool::Move(uint32_t uIp, Entry& e, uint32_t uStatus)
{
    if (e.status == uStatus)
        return;
    if (e.status == kFree)
        m_free.erase(e.link);
    else if (e.status == kBusy)
        m_busy.erase(e.link);
    e.status = uStatus;
    if (uStatus == kFree)
        e.link = m_free.insert(m_free.end(), uIp);
    else if (uStatus == kBusy)
        e.link = m_busy.insert(m_busy.end(), uIp);
}

void CQVUDP4FwdPool::Remove(uint32_t uIp)
{
    auto it = m_entries.find(uIp);
    if (it == m_entries.end())
        return;
    Move(uIp, it->second, kNone);
    m_entries.erase(it);
}

uint16_t CQVUDP4FwdPool::Port(uint32_t uIp) const
{
    auto it = m_entries.find(uIp);
    return it != m_entries.end() ? static_cast<uint16_t>(it->second.port) : 0;
}

void CQVUDP4FwdPool::Assign(Entry& e, const QVNetAddr4& req, const QVNetAddr4& dst,
                            uint32_t uCookie, uint32_t uNow)
{
    e.cookie = uCookie;
    e.req = req;
    e.dst = dst;
    e.confirmed = 0;
    e.tick = uNow;
}

QVNetAddr4 CQVUDP4FwdPool::Choose(const QVNetAddr4& req, const QVNetAddr4& dst, uint32_t uCookie,
                                  const QVNetAddr4& node, uint32_t uNow)
{
    // A repeated request: the same pair with the same cookie.
    for (auto it = m_busy.begin(); it != m_busy.end(); ++it) {
        const uint32_t uIp = *it;
        Entry& e = m_entries[uIp];
        if (e.cookie != uCookie || !qvAddr4Equal(e.req, req) || !qvAddr4Equal(e.dst, dst))
            continue;
        const uint16_t uPort = m_fnPort(uIp);
        if (uPort != 0) {
            e.port = uPort;
            if (node.ip != uIp || node.port != uPort)
                Assign(e, req, dst, uCookie, uNow);
            return QVNetAddr4{uIp, uPort, 0};
        }
        Move(uIp, e, kFree);
        break;
    }
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        const uint32_t uIp = *it;
        if (uIp == req.ip || uIp == dst.ip)
            continue;
        const uint16_t uPort = m_fnPort(uIp);
        if (uPort == 0)
            continue;
        Entry& e = m_entries[uIp];
        Move(uIp, e, kBusy);
        e.port = uPort;
        Assign(e, req, dst, uCookie, uNow);
        return QVNetAddr4{uIp, uPort, 0};
    }
    return QVNetAddr4{};
}

void CQVUDP4FwdPool::Report(uint32_t uIp, uint16_t uPort, uint32_t uStatus, uint32_t uNow,
                            QVNetAddr4* pSide0, QVNetAddr4* pSide1)
{
    *pSide0 = QVNetAddr4{};
    *pSide1 = QVNetAddr4{};
    if (uStatus == 0 || uStatus == 2) {
        Remove(uIp);
        return;
    }
    Entry& e = Get(uIp);
    e.port = uPort;
    if (uStatus == 1) {
        Move(uIp, e, kFree);
        return;
    }
    if (e.status != kBusy) {
        Move(uIp, e, kBusy);
        e.tick = uNow;
    }
    e.confirmed = 1;
    *pSide0 = e.req;
    *pSide1 = e.dst;
}

void CQVUDP4FwdPool::Expiry(uint32_t uNow)
{
    for (auto it = m_busy.begin(); it != m_busy.end();) {
        const uint32_t uIp = *it++;
        Entry& e = m_entries[uIp];
        if (!e.confirmed && uNow - e.tick > kUnconfirmed)
            Move(uIp, e, kFree);
    }
}

uint32_t CQVUDP4FwdPool::StatusOf(uint32_t uIp) const
{
    auto it = m_entries.find(uIp);
    return it != m_entries.end() ? it->second.status : kNone;
}

uint32_t CQVUDP4FwdPool::Confirmed(uint32_t uIp) const
{
    auto it = m_entries.find(uIp);
    return it != m_entries.end() ? it->second.confirmed : 0;
}
