// The Peer class's peer table: the entries (CQVPeerEntry.h), the free and
// used lists, the list of created entries (status 1, oldest first), the
// list of entries with pending work and the address hash, and answers
// the lookups over them (by index, address or socket, the node's view of
// an entry). What an entry's fields mean, and what freeing an entry
// undoes, stays with the class (CQVClassPeer.cpp), which takes and
// releases entries here.
//
// Threads and locks: no lock of its own; every call comes from the class's
// threads with the node lock held (CQVClassPeer.h).
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "CQVPeerEntry.h"
#include "IQVNodePeer.h"
#include "QVNetAddr.h"

class CQVPeerTable {
public:
    CQVPeerTable() = default;
    ~CQVPeerTable() { Clean(); }
    CQVPeerTable(const CQVPeerTable&) = delete;
    CQVPeerTable& operator=(const CQVPeerTable&) = delete;

    // Allocates `count` entries, all free. 1, or 0 when count is 0 or
    // memory runs out (nothing kept).
    int Init(uint32_t count);
    // Frees the entries and the hash; the class frees what entries hold
    // first. Empty afterwards.
    void Clean();

    uint32_t Count() const { return m_uCount; }
    bool Ready() const { return m_pEntries != nullptr; }
    // The entry at `index`, or null past the end.
    QVPeerEntry* At(uint32_t index) { return index < m_uCount ? &m_pEntries[index] : nullptr; }
    const QVPeerEntry* At(uint32_t index) const
    {
        return index < m_uCount ? &m_pEntries[index] : nullptr;
    }
    uint32_t IndexOf(const QVPeerEntry* e) const { return static_cast<uint32_t>(e - m_pEntries); }

    // A free entry moved to the used list (its fields as the last free
    // left them), or null when none is free.
    QVPeerEntry* Take();
    bool HasFree() const { return m_free.head != nullptr; }
    // Back to the free list.
    void Release(QVPeerEntry* e);

    // Heads of the used, created and pending lists, and the entry of a
    // link of each.
    QVListLink* UsedHead() const { return m_used.head; }
    QVListLink* CreatedHead() const { return m_created.head; }
    QVListLink* PendingHead() const { return m_pending.head; }
    static QVPeerEntry* FromTable(QVListLink* link);
    static QVPeerEntry* FromCreated(QVListLink* link);
    static QVPeerEntry* FromPending(QVListLink* link);

    // The address hash: an entry with a non-empty address is added once.
    void HashAdd(QVPeerEntry* e);
    void HashRemove(QVPeerEntry* e);
    // Index of the entry holding the address, or QV_PEER_NONE.
    uint32_t ByAddr(const QVNetAddr* addr) const;

    // Status, keeping the created list.
    void SetStatus(QVPeerEntry* e, uint32_t status);
    // Pending bits, keeping the pending list.
    void PendingSet(QVPeerEntry* e, uint16_t bits);
    void PendingClear(QVPeerEntry* e, uint16_t bits);

    // The taken entry holding the socket, or null; the used entry holding
    // it whatever its status, or null.
    QVPeerEntry* BySock(uint32_t sock) const;
    QVPeerEntry* HolderOf(uint32_t sock) const;
    // The node's view of a taken entry: 1, or 0 when it is free.
    int View(uint32_t entry, QVPeerEntryView* view) const;

    // Tests and diagnostics: a taken entry's status (lists kept), its
    // session values and flags.
    void ForceStatus(uint32_t entry, uint32_t status);
    uint32_t StatusOf(uint32_t entry) const;
    void SetSessionValues(uint32_t entry, uint32_t local, uint32_t remote);
    void ForceFlags(uint32_t entry, uint32_t flags);

private:
    uint32_t HashOf(const QVNetAddr* addr) const;
    static QVPeerEntry* FromHash(QVListLink* link);

    QVPeerEntry* m_pEntries = nullptr;
    CQVList* m_pHash = nullptr;
    uint32_t m_uCount = 0;
    CQVList m_free;
    CQVList m_used;
    CQVList m_created; // status 1, oldest first
    CQVList m_pending; // pending != 0
};
