// The Peer class's peer table: entries, their lists and the address hash.
#include "CQVPeerTable.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

// Steps back from a link embedded in an entry to the entry itself. The offset must belong to the
// very list the link came from; a null link stays null.
QVPeerEntry* FromLink(QVListLink* link, size_t offset)
{
    return link ? reinterpret_cast<QVPeerEntry*>(reinterpret_cast<char*>(link) - offset) : nullptr;
}

// Empty means that both the address bytes and the port are zero; a zero address with port 5 still
// counts as an address.
bool AddrEmpty(const QVNetAddr* addr)
{
    static const QVNetAddr zero{};
    return memcmp(addr->ip, zero.ip, sizeof(zero.ip)) == 0 && addr->port == 0;
}

} // namespace

int CQVPeerTable::Init(uint32_t count)
{
    Clean();
    m_pEntries = count ? new (std::nothrow) QVPeerEntry[count] : nullptr;
    m_pHash = count ? new (std::nothrow) CQVList[count] : nullptr;
    // A count of 0 ends here too, and Clean frees the one array that may have been allocated.
    if (!m_pEntries || !m_pHash) {
        Clean();
        return 0;
    }
    m_uCount = count;
    for (uint32_t i = 0; i < count; i++)
        qvListAppend(&m_free, &m_pEntries[i].linkTable);
    return 1;
}

void CQVPeerTable::Clean()
{
    delete[] m_pEntries;
    m_pEntries = nullptr;
    delete[] m_pHash;
    m_pHash = nullptr;
    m_uCount = 0;
    // The links lived inside the deleted entries, so the list heads are reset without walking
    // them.
    m_free = m_used = m_created = m_pending = CQVList{};
}

QVPeerEntry* CQVPeerTable::Take()
{
    QVListLink* link = qvListPopFront(&m_free);
    if (!link)
        return nullptr;
    qvListAppend(&m_used, link);
    return FromTable(link);
}

// Moves only the table link. The fields and the hash, created and pending links stay as they are.
void CQVPeerTable::Release(QVPeerEntry* e)
{
    if (e->linkTable.list)
        qvListRemove(e->linkTable.list, &e->linkTable);
    qvListAppend(&m_free, &e->linkTable);
}

QVPeerEntry* CQVPeerTable::FromTable(QVListLink* link)
{
    return FromLink(link, offsetof(QVPeerEntry, linkTable));
}

QVPeerEntry* CQVPeerTable::FromCreated(QVListLink* link)
{
    return FromLink(link, offsetof(QVPeerEntry, linkCreated));
}

QVPeerEntry* CQVPeerTable::FromPending(QVListLink* link)
{
    return FromLink(link, offsetof(QVPeerEntry, linkPending));
}

QVPeerEntry* CQVPeerTable::FromHash(QVListLink* link)
{
    return FromLink(link, offsetof(QVPeerEntry, linkHash));
}

// Port plus the four address words, modulo the table size: port 5000 and words 1, 0, 0, 0 with 64
// entries give 5001 % 64 = bucket 9.
uint32_t CQVPeerTable::HashOf(const QVNetAddr* addr) const
{
    uint32_t sum = addr->port;
    for (int i = 0; i < 4; i++) {
        uint32_t word;
        memcpy(&word, addr->ip + 4 * i, 4);
        sum += word;
    }
    return m_uCount ? sum % m_uCount : 0;
}

void CQVPeerTable::HashAdd(QVPeerEntry* e)
{
    // An entry already hashed keeps its bucket, so it must be removed and added again when its
    // address changes, or ByAddr searches the wrong bucket.
    if (AddrEmpty(&e->addr) || e->linkHash.list)
        return;
    qvListAppend(&m_pHash[HashOf(&e->addr)], &e->linkHash);
}

void CQVPeerTable::HashRemove(QVPeerEntry* e)
{
    // The link names its own list, so removal works even after the address has changed.
    if (e->linkHash.list)
        qvListRemove(e->linkHash.list, &e->linkHash);
}

uint32_t CQVPeerTable::ByAddr(const QVNetAddr* addr) const
{
    if (!addr || AddrEmpty(addr) || !m_pHash)
        return QV_PEER_NONE;
    for (QVListLink* l = m_pHash[HashOf(addr)].head; l; l = l->next) {
        QVPeerEntry* e = FromHash(l);
        // Different addresses can share a bucket, so the full address decides.
        if (qvAddrEqual(&e->addr, addr))
            return IndexOf(e);
    }
    return QV_PEER_NONE;
}

void CQVPeerTable::SetStatus(QVPeerEntry* e, uint32_t status)
{
    e->status = status;
    if (status == QV_PEER_CREATED)
        qvListAppend(&m_created, &e->linkCreated);
    else if (e->linkCreated.list)
        qvListRemove(&m_created, &e->linkCreated);
}

void CQVPeerTable::PendingSet(QVPeerEntry* e, uint16_t bits)
{
    e->pending |= bits;
    if (e->pending)
        qvListAppend(&m_pending, &e->linkPending);
}

void CQVPeerTable::PendingClear(QVPeerEntry* e, uint16_t bits)
{
    e->pending &= static_cast<uint16_t>(~bits);
    // The entry stays listed until its last bit goes: clearing 0x10 from 0x30 leaves 0x20 pending.
    if (!e->pending && e->linkPending.list)
        qvListRemove(&m_pending, &e->linkPending);
}

QVPeerEntry* CQVPeerTable::BySock(uint32_t sock) const
{
    // Entries without a socket hold this value, so it must not match one.
    if (sock == QV_PEER_NONE)
        return nullptr;
    for (QVListLink* l = m_used.head; l; l = l->next) {
        QVPeerEntry* e = FromTable(l);
        if (e->sock == sock && e->status != QV_PEER_FREE)
            return e;
    }
    return nullptr;
}

// Unlike BySock, this also finds a used entry whose status is already QV_PEER_FREE.
QVPeerEntry* CQVPeerTable::HolderOf(uint32_t sock) const
{
    for (QVListLink* l = m_used.head; l; l = l->next)
        if (FromTable(l)->sock == sock)
            return FromTable(l);
    return nullptr;
}

int CQVPeerTable::View(uint32_t entry, QVPeerEntryView* view) const
{
    const QVPeerEntry* e = At(entry);
    if (!e || e->status == QV_PEER_FREE || !view)
        return 0;
    view->status = e->status;
    view->object = e->object;
    view->sock = e->sock;
    view->flags = e->flags;
    view->sendMask = e->sendMask;
    view->recvMask = e->recvMask;
    view->timeOffset = e->timeOffset;
    view->addr = e->addr;
    return 1;
}

void CQVPeerTable::ForceStatus(uint32_t entry, uint32_t status)
{
    QVPeerEntry* e = At(entry);
    // Can neither free an entry nor revive a free one; SetStatus keeps the created list in step.
    if (e && e->status != QV_PEER_FREE && status != QV_PEER_FREE && status <= QV_PEER_SYNCED)
        SetStatus(e, status);
}

uint32_t CQVPeerTable::StatusOf(uint32_t entry) const
{
    const QVPeerEntry* e = At(entry);
    return e ? e->status : QV_PEER_FREE;
}

void CQVPeerTable::SetSessionValues(uint32_t entry, uint32_t local, uint32_t remote)
{
    if (QVPeerEntry* e = At(entry); e && e->status != QV_PEER_FREE) {
        e->sessLocal = local;
        // SyncSessionCheck compares the next message's session with this value; for a server entry
        // a difference ends the login.
        e->sessRemote = remote;
    }
}

void CQVPeerTable::ForceFlags(uint32_t entry, uint32_t flags)
{
    if (QVPeerEntry* e = At(entry); e && e->status != QV_PEER_FREE)
        e->flags = flags;
}
