// CQVSocket: the new-socket table (peers that are not yet taken by Add).
#include "CQVSocket.h"

#include <cstddef>
#include <cstring>

#include "CQVLog.h"
#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvHashInt.h"

uint32_t CQVSocket::AddrHash(const QVNetAddr* addr)
{
    uint32_t sum = addr->port;
    for (int i = 0; i < 4; ++i) {
        uint32_t w;
        memcpy(&w, addr->ip + 4 * i, 4);
        sum += w;
    }
    return sum;
}

CQVSocket::NewEntry* CQVSocket::NewFind(const QVNetAddr* addr)
{
    CQVList* bucket = qvHashIntBucket(&m_newHash, AddrHash(addr));
    for (QVListLink* l = bucket != nullptr ? bucket->head : nullptr; l != nullptr; l = l->next) {
        NewEntry* e = reinterpret_cast<NewEntry*>(reinterpret_cast<uint8_t*>(l) -
                                                  offsetof(NewEntry, hashLink));
        if (qvAddrEqual(&e->addr, addr))
            return e;
    }
    return nullptr;
}

CQVSocket::NewEntry* CQVSocket::NewById(uint32_t newID)
{
    return m_news.Find(newID);
}

// An entry for the address is updated; else the free entry with the lowest
// index is taken (its cookie renewed) and hashed. The result is the entry's
// new-socket id, 0 when the table is full.
uint32_t CQVSocket::NewAlloc(const QVNetAddr* addr, const QVInitPacket* init, uint32_t lan)
{
    NewEntry* e = NewFind(addr);
    uint32_t id = m_news.HandleOf(e);
    if (e == nullptr) {
        id = m_news.Alloc(&e);
        if (id == 0) {
            QV_SOCK_LOG(&m_notes, 3, "Socket::NewAlloc: Not idle new unit.");
            return 0;
        }
        e->addr = *addr;
        qvHashIntAdd(&m_newHash, &e->hashLink, AddrHash(addr));
    }
    e->hasName = init != nullptr;
    if (init != nullptr) {
        memcpy(e->name, init->name, kNameMax);
        e->peerCookie = init->sndCookie;
        e->peerCaps = init->caps;
    } else {
        e->peerCookie = 0;
    }
    e->lan = lan;
    m_uPending.fetch_or(QV_SOCKPEND_NEWSOCK);
    Wake();
    QV_SOCK_NOTE(&m_notes, "NewAlloc: uNewID=%u", id);
    return id;
}

// Unhashed and released: the pool clears the entry and renews its cookie.
void CQVSocket::NewFree(uint32_t newID)
{
    NewEntry* e = NewById(newID);
    if (e == nullptr)
        return;
    qvHashUnlink(&m_newHash, &e->hashLink, AddrHash(&e->addr));
    m_news.Release(newID);
}
