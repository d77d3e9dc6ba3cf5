// The Peer class's new-socket table (CQVPeerSockNew.h).
#include "CQVPeerSockNew.h"

#include <new>

// Slots live in one array and move between a free and a used list through their embedded link, so
// taking or returning one allocates nothing. Init puts every slot on the free list; a slot from
// Take must go on to Use or back through Untake.
int CQVPeerSockNewTable::Init(uint32_t count)
{
    Clean(nullptr);
    m_pSlots = new (std::nothrow) QVPeerSockNew[count];
    if (!m_pSlots)
        return 0;
    m_uCount = count;
    for (uint32_t i = 0; i < m_uCount; i++)
        qvListAppend(&m_free, &m_pSlots[i].link);
    return 1;
}

void CQVPeerSockNewTable::Clean(IQVSocketLayer* socket)
{
    // Without a socket layer, as from Init and the destructor, only the memory goes and no socket
    // is deleted.
    if (m_pSlots && socket) {
        for (uint32_t i = 0; i < m_uCount; i++)
            if (m_pSlots[i].sock != kNone)
                socket->Delete(m_pSlots[i].sock);
    }
    delete[] m_pSlots;
    m_pSlots = nullptr;
    m_uCount = 0;
    m_free = m_used = CQVList{};
}

uint32_t CQVPeerSockNewTable::ByAddr(const QVNetAddr* addr) const
{
    for (QVListLink* l = m_used.head; l; l = l->next) {
        const QVPeerSockNew* sn = SlotOf(l);
        if (qvAddrEqual(&sn->addr, addr))
            return IndexOf(sn);
    }
    return kNone;
}

QVPeerSockNew* CQVPeerSockNewTable::Take()
{
    return SlotOf(qvListPopFront(&m_free));
}

void CQVPeerSockNewTable::Untake(QVPeerSockNew* sn)
{
    qvListPushFront(&m_free, &sn->link);
}

void CQVPeerSockNewTable::Use(QVPeerSockNew* sn)
{
    qvListAppend(&m_used, &sn->link);
}

void CQVPeerSockNewTable::Free(QVPeerSockNew* sn)
{
    sn->sock = kNone;
    sn->addr = QVNetAddr{};
    // A slot fresh from Take is in no list, so there may be nothing to unlink.
    if (sn->link.list)
        qvListRemove(sn->link.list, &sn->link);
    qvListPushFront(&m_free, &sn->link);
}
