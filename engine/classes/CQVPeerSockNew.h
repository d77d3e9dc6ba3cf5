// The Peer class's new-socket table: incoming sockets the socket layer
// handed over that are not yet bound to a peer object. A slot's index is
// the socket's owner value (index << 16 | 0xFFFF) while it waits here; the
// Peer class's socket part (CQVPeerSocket) decides what a socket becomes
// and drops one after 9 s.
//
// Owns: the slots, their free list (a freed slot goes out next) and their
// used list (oldest first). It deletes sockets only at Clean; otherwise the
// socket part adds and deletes the sockets themselves.
//
// Threads and locks: a part of the Peer class's socket part, called only by
// it, so on
// the node's dispatch thread or the socket layer's dispatch thread inside
// the node's SocketEvent, with the node lock held. No lock of its own.
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "IQVNodeSocket.h"
#include "QVNetAddr.h"

// One incoming socket not yet bound to a peer object.
struct QVPeerSockNew {
    QVListLink link;
    uint32_t sock = 0xFFFF; // none
    uint32_t taken = 0;     // node seconds
    QVNetAddr addr{};
};

class CQVPeerSockNewTable {
public:
    static constexpr uint32_t kNone = 0xFFFF;

    CQVPeerSockNewTable() = default;
    ~CQVPeerSockNewTable() { Clean(nullptr); }
    CQVPeerSockNewTable(const CQVPeerSockNewTable&) = delete;
    CQVPeerSockNewTable& operator=(const CQVPeerSockNewTable&) = delete;

    // `count` free slots; 1, or 0 when memory runs out.
    int Init(uint32_t count);
    // Deletes the sockets still in the slots (when socket is given) and
    // frees the table.
    void Clean(IQVSocketLayer* socket);

    uint32_t Count() const { return m_uCount; }
    uint32_t UsedCount() const { return qvListCount(&m_used); }
    // The slot at index, or null out of range.
    QVPeerSockNew* At(uint32_t index) { return index < m_uCount ? &m_pSlots[index] : nullptr; }
    const QVPeerSockNew* At(uint32_t index) const
    {
        return index < m_uCount ? &m_pSlots[index] : nullptr;
    }
    uint32_t IndexOf(const QVPeerSockNew* sn) const { return static_cast<uint32_t>(sn - m_pSlots); }
    bool IsUsed(const QVPeerSockNew* sn) const { return sn->link.list == &m_used; }
    // The used slots, oldest first: the first (null when none) and the one
    // after sn (take it before freeing sn).
    QVPeerSockNew* FirstUsed() { return SlotOf(m_used.head); }
    static QVPeerSockNew* NextOf(QVPeerSockNew* sn) { return SlotOf(sn->link.next); }
    // The used slot holding the address, or kNone.
    uint32_t ByAddr(const QVNetAddr* addr) const;

    // Takes the next free slot off the free list (null when none); it is
    // in no list until Use or Untake.
    QVPeerSockNew* Take();
    void Untake(QVPeerSockNew* sn);
    void Use(QVPeerSockNew* sn);
    // Empties the slot (no socket, no address) and makes it the next free.
    void Free(QVPeerSockNew* sn);

private:
    static QVPeerSockNew* SlotOf(QVListLink* link)
    {
        return reinterpret_cast<QVPeerSockNew*>(link);
    }

    QVPeerSockNew* m_pSlots = nullptr;
    uint32_t m_uCount = 0;
    CQVList m_free;
    CQVList m_used;
};
