// CQVSocket: the new-socket table (peers that are not yet taken by Add).
#include "CQVSocket.h"

#include <cstddef>
#include <cstring>

#include "CQVLog.h"
#include "CQVSockNotes.h"
#include "qvDebug.h"
#include "qvHashInt.h"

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
        NewEntry* e = reinterpret_cast<NewEntry*>(reinterpret_cast<uint8_t*>(l) -
                                                  offsetof(NewEntry, hashLink));
        if (qvAddrEqual(&e->addr, pAddr))
            return e;
    }
    return nullptr;
}

CQVSocket::NewEntry* CQVSocket::NewById(uint32_t uNewID)
{
    return m_news.Find(uNewID);
}

// An entry for the address is updated; else the free entry with the lowest
// index is taken (its cookie renewed) and hashed. The result is the entry's
// new-socket id, 0 when the table is full.
uint32_t CQVSocket::NewAlloc(const QVNetAddr* pAddr, const QVInitPacket* pInit, uint32_t uLan)
{
    NewEntry* e = NewFind(pAddr);
    uint32_t id = m_news.HandleOf(e);
    if (e == nullptr) {
        id = m_news.Alloc(&e);
        if (id == 0) {
            QV_SOCK_LOG(&m_notes, 3, "Socket::NewAlloc: Not idle new unit.");
            return 0;
        }
        e->addr = *pAddr;
        qvHashIntAdd(&m_newHash, &e->hashLink, AddrHash(pAddr));
    }
    e->hasName = pInit != nullptr;
    if (pInit != nullptr) {
        memcpy(e->name, pInit->name, kNameMax);
        e->peerCookie = pInit->sndCookie;
        e->peerCaps = pInit->caps;
    } else {
        e->peerCookie = 0;
    }
    e->lan = uLan;
    m_uPending.fetch_or(QV_SOCKPEND_NEWSOCK);
    Wake();
    QV_SOCK_NOTE(&m_notes, "NewAlloc: uNewID=%u", id);
    return id;
}

// Unhashed and released: the pool clears the entry and renews its cookie.
void CQVSocket::NewFree(uint32_t uNewID)
{
    NewEntry* e = NewById(uNewID);
    if (e == nullptr)
        return;
    qvHashUnlink(&m_newHash, &e->hashLink, AddrHash(&e->addr));
    m_news.Release(uNewID);
}
