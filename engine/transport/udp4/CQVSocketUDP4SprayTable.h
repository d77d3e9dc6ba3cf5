// The spray socket table of a client behind a symmetric NAT with a port
// pattern: up to 384 extra UDP sockets, each on the next local port, from
// which external connect requests go out so that the NAT hands out its next
// public ports in turn.
//
// A hole refers to an entry as index << 16 | cookie. The cookie (1..32767)
// is drawn anew whenever the entry's socket is replaced or closed, so a
// reference to a replaced socket is void. An entry with users (holes routed
// through it) is registered with the select loop; every open entry, in use
// or not, is also read by Poll.
//
// The table does not know holes: Compact answers how the indices moved and
// CloseAll answers the entries that had users, so the driver can change or
// clear the holes' references.
//
// Sockets are opened, closed and registered through IQVSprayOps, which the
// driver implements with its own socket helpers (tests with plain sockets).
//
// Threads and locks: the driver's main lock is held for every call. Open,
// Reopen, Compact, CloseAll and Poll run on the select thread (Open also on
// the thread that finds the port pattern, still under the main lock); Fd is
// also called from the socket layer's send path.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

class IQVSprayOps {
public:
    // Opens one socket bound at *port or the next free port above it (a
    // bounded number of tries); *port becomes the bound port. fd or -1.
    virtual int SprayOpen(uint32_t* port) = 0;
    virtual void SprayClose(int fd) = 0;
    // Adds (1) or removes (0) a socket in the select loop.
    virtual void SpraySelect(int fd, uint32_t add) = 0;

protected:
    ~IQVSprayOps() = default;
};

class CQVSocketUDP4SprayTable {
public:
    struct Entry {
        uint16_t cookie;
        uint16_t users;
        uint32_t port;
        int fd; // -1 when closed
    };

    CQVSocketUDP4SprayTable() = default;
    CQVSocketUDP4SprayTable(const CQVSocketUDP4SprayTable&) = delete;
    CQVSocketUDP4SprayTable& operator=(const CQVSocketUDP4SprayTable&) = delete;

    // Opens the table for period p and multiplier m from local port
    // localPort: max(p, 32) + 256 sockets with budget 256 / p / m, or, when
    // that many cannot be opened but more than max(p, 32) + 128 could, that
    // many with budget 128 / p / m. 1 when the table is active. Does nothing
    // (answers whether active) when the table is already active.
    int Open(IQVSprayOps* ops, uint32_t period, uint32_t mult, uint32_t localPort);
    // Reopens every closed entry from the highest bound port + 1 (or the
    // local port + 2 when none is open).
    void Reopen(IQVSprayOps* ops, uint32_t localPort);
    // Moves the entries with users to the front in order and closes the
    // others. moved[old index] is the new index of a kept entry, or -1.
    void Compact(IQVSprayOps* ops, std::vector<int>* moved);
    // Closes every socket (those with users leave the select loop first);
    // the table becomes inactive and empty. The references that had users
    // are appended to used (may be null).
    void CloseAll(IQVSprayOps* ops, std::vector<uint32_t>* used);

    // The reference of entry i (0 when i is out of range or closed).
    uint32_t RefOf(uint32_t i) const;
    // Whether a reference still names its entry's socket.
    bool RefValid(uint32_t ref) const;
    // The socket of a valid reference, else -1.
    int Fd(uint32_t ref) const;
    // The entry whose socket is fd, else -1.
    int IndexOfFd(int fd) const;
    // One more user of entry i (the first registers its socket). The
    // entry's reference, 0 when closed.
    uint32_t Take(IQVSprayOps* ops, uint32_t i);
    // One user less for a valid reference (the last unregisters the socket).
    void Release(IQVSprayOps* ops, uint32_t ref);

    // Every open socket that has a datagram waiting, checked without
    // waiting: fnRead(index, fd) for each.
    void Poll(const std::function<void(uint32_t, int)>& fnRead) const;

    bool Active() const { return m_bActive; }
    uint32_t Count() const { return static_cast<uint32_t>(m_entries.size()); }
    uint32_t Budget() const { return m_uBudget; }
    const Entry& At(uint32_t i) const { return m_entries[i]; }

private:
    uint32_t OpenRange(IQVSprayOps* ops, uint32_t count, uint32_t firstPort);
    void CloseEntries(IQVSprayOps* ops);
    static uint32_t FirstPort(uint32_t localPort);

    std::vector<Entry> m_entries;
    uint32_t m_uBudget = 0;
    bool m_bActive = false;
};
