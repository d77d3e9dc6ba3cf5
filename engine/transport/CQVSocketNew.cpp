// CQVSocket: the new-socket table (peers that are not yet taken by Add).
#include "CQVSocket.h"

#include <cstddef>
#include <cstring>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvHashInt.h"

// Adds the port and the four 32-bit words of the address, wrapping on overflow. Different
// addresses can share a sum, which is why NewFind still compares the full address.
uint32_t CQVSocket::AddrHash(const QVNetAddr* pAddr)
{
    uint32_t sum = pAddr->port;
    for (int i = 0; i < 4; ++i) {
        uint32_t w;
        memcpy(&w, pAddr->ip + 4 * i, 4);
        sum += w;
    }
    return sum;
}

CQVSocket::NewEntry* CQVSocket::NewFind(const QVNetAddr* pAddr)
{
    CQVList* bucket = qvHashIntBucket(&m_newHash, AddrHash(pAddr));
    for (QVListLink* l = bucket != nullptr ? bucket->head : nullptr; l != nullptr; l = l->next) {
        // The list links are embedded in the entries, so stepping back by the offset of hashLink
        // gives the entry itself.
        NewEntry* e = reinterpret_cast<NewEntry*>(reinterpret_cast<uint8_t*>(l) -
                                                  offsetof(NewEntry, hashLink));
        if (qvAddrEqual(&e->addr, pAddr))
            return e;
    }
    return nullptr;
}

CQVSocket::NewEntry* CQVSocket::NewById(uint32_t uNewID)
{
    // An id holds the slot index in its upper 16 bits and the slot's cookie in the lower 16:
    // 0x00031A2B is slot 3 with cookie 0x1A2B. The cookie test rejects an old id once its slot has
    // a new cookie.
    const uint32_t i = uNewID >> 16;
    if (m_news == nullptr || i >= m_uNewCount)
        return nullptr;
    NewEntry& e = m_news[i];
    return e.used && e.cookie == (uNewID & 0xFFFF) ? &e : nullptr;
}

uint32_t CQVSocket::NewAlloc(const QVNetAddr* pAddr, const char* pName, uint32_t uPeerCookie,
                             uint32_t uLan)
{
    // A peer already in the table keeps its slot, cookie and notified flag, so it gets the same id
    // again while its name, peer cookie and lan value are refreshed.
    NewEntry* e = NewFind(pAddr);
    if (e == nullptr) {
        for (uint32_t i = 0; i < m_uNewCount && e == nullptr; ++i)
            if (!m_news[i].used)
                e = &m_news[i];
        if (e == nullptr) {
            qvLog(3, "Socket::NewAlloc: Not idle new unit.");
            return 0;
        }
        e->cookie = Random16(e->cookie);
        e->notified = false;
        e->addr = *pAddr;
        e->used = true;
        qvHashIntAdd(&m_newHash, &e->hashLink, AddrHash(pAddr));
    }
    e->hasName = pName != nullptr;
    // Copies kNameMax bytes whatever the name's length, so pName must point to at least that many
    // readable bytes.
    if (pName != nullptr)
        memcpy(e->name, pName, kNameMax);
    e->peerCookie = uPeerCookie;
    e->lan = uLan;
    const uint32_t id = static_cast<uint32_t>(e - m_news) << 16 | e->cookie;
    m_uPending.fetch_or(QV_SOCKPEND_NEWSOCK);
    Wake();
    qvDebugOut("NewAlloc: uNewID=%u", id);
    return id;
}

void CQVSocket::NewFree(NewEntry& e)
{
    // Unlinking needs the entry's address and link, so it must come before the reset. The new
    // cookie is likewise drawn from the old one first and put back afterwards.
    qvHashUnlink(&m_newHash, &e.hashLink, AddrHash(&e.addr));
    const uint16_t cookie = Random16(e.cookie);
    e = NewEntry{};
    e.cookie = cookie;
}
