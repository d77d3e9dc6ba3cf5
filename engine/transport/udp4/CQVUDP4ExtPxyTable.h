// The server's table of external proxies: clients whose verdict is public
// or full cone, which the server hands to other clients as helpers. An
// entry is added or refreshed by such a client's loop request and refresh,
// and dropped with its client (or the client's port); when the table is
// full, the least recently refreshed entry makes room.
//
// Owns: a fixed number of entries (Init) linked in three lists (free; used,
// least recently refreshed first; used, sorted by IP), an index by address,
// each entry's failure count and its users (client IP, helper slot) and the
// rotation of the helper choice.
//
// Threads and lock: the select thread, under the driver's main lock, which
// guards the object. The users of a deleted entry are told through the
// function given to the constructor, under the same lock.
#pragma once
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qvSockUDP4Msg.h"

class CQVUDP4ExtPxyTable {
public:
    // A client's helper slot pointed at a deleted entry.
    using UserGoneFn = std::function<void(uint32_t ip, uint32_t slot)>;
    explicit CQVUDP4ExtPxyTable(UserGoneFn fnGone) : m_fnGone(std::move(fnGone)) { }

    // count free entries, no used one.
    void Init(uint32_t count);
    // No entries at all.
    void Clear();
    // The entry of an address, -1 when none.
    int Find(const QVNetAddr4& a) const;
    // A new entry (the oldest is dropped when none is free): its index, or
    // -1 when the table has no entries.
    int Add(const QVNetAddr4& a, uint32_t now);
    // The entry's proxy was heard from: it becomes the most recent one.
    void Update(int i, uint32_t now);
    void Delete(int i);
    // Deletes every entry of a client IP.
    void DeleteIp(uint32_t ip);
    // A client reported that entry i did not answer.
    void Fail(int i) { ++m_pxy[i].failures; }
    // Entries used, and in all (used or free).
    uint32_t Count() const { return m_uCount; }
    uint32_t Size() const { return static_cast<uint32_t>(m_pxy.size()); }
    // The address of used entry i; false when i is not one.
    bool Addr(uint32_t i, QVNetAddr4* addr) const;
    // Client ip's slot slot no longer uses entry i.
    void UserDrop(uint32_t i, uint32_t ip, uint32_t slot);
    // Fills client ip's slots first up to (not including) end with
    // entries spread over the IP-sorted list with a stride, so that clients
    // get different ones; each becomes a user of its entry. index[s] is the
    // entry of slot s. The slot after the last one filled.
    uint32_t Choose(uint32_t ip, uint32_t first, uint32_t end, uint32_t* index);
    // The stride of the walk for n used entries.
    static uint32_t Stride(uint32_t n) { return n / 4 + n / 16 > 0 ? n / 4 + n / 16 : 1; }

private:
    struct Entry {
        QVNetAddr4 addr;
        uint32_t tick, failures, used;
        int32_t usedPrev, usedNext, sortPrev, sortNext, freeNext;
        std::vector<std::pair<uint32_t, uint32_t>> users; // (client IP, slot)
    };

    // The used list, oldest refresh first: entry i taken out, and put at
    // its end.
    void UsedUnlink(int32_t i);
    void UsedAppend(int32_t i);

    UserGoneFn m_fnGone;
    std::vector<Entry> m_pxy;
    std::unordered_map<uint64_t, uint32_t> m_index;
    int32_t m_iFree = -1, m_iUsedHead = -1, m_iUsedTail = -1, m_iSortHead = -1;
    uint32_t m_uCount = 0;
    uint32_t m_uRotate = 0;
};
