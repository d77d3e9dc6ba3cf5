// The server's pool of forward nodes: one entry per client public IP, free
// (announced and idle) or busy (assigned to a pair of peers). A request
// (0xA0) takes the first free node that is neither peer's IP, or keeps the
// node already assigned to the same pair and cookie; the node's report of
// status 3 confirms it; an assignment that stays unconfirmed for more than
// 14 seconds is freed again.
//
// Whether a client can forward, and at which port, is the server's client
// table's to say (a port entry marked forward-capable): the pool asks
// through the function given to the constructor.
//
// Threads: the select thread, under the driver's main lock.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

#include "qvSockUDP4Msg.h"

class CQVUDP4FwdPool {
public:
    enum : uint32_t {
        kNone = 0,
        kFree = 1,
        kBusy = 2,
    };
    static constexpr uint32_t kUnconfirmed = 14; // seconds

    // Answers the forward-capable port of the client of an IP, 0 when none.
    using PortFn = std::function<uint16_t(uint32_t ip)>;
    explicit CQVUDP4FwdPool(PortFn fnPort) : m_fnPort(std::move(fnPort)) { }

    void Clear();
    // The client of an IP is gone (its entry, or its node's port entry).
    void Remove(uint32_t ip);
    // The node's port of an IP (0 when it has no entry).
    uint16_t Port(uint32_t ip) const;
    // Chooses a node for requester R and destination D. The node's address,
    // or 0 when none qualifies.
    QVNetAddr4 Choose(const QVNetAddr4& req, const QVNetAddr4& dst, uint32_t cookie,
                      const QVNetAddr4& node, uint32_t now);
    // A node's report of status 0 to 3 from (ip, port). The pair of a busy
    // entry (then confirmed) goes to *side0 and *side1, else zeros.
    void Report(uint32_t ip, uint16_t port, uint32_t status, uint32_t now, QVNetAddr4* side0,
                QVNetAddr4* side1);
    // Once a second: unconfirmed busy entries older than 14 s become free.
    void Expiry(uint32_t now);

    // ---- Inspection ----
    uint32_t StatusOf(uint32_t ip) const;
    uint32_t Confirmed(uint32_t ip) const;
    uint32_t FreeCount() const { return static_cast<uint32_t>(m_free.size()); }
    uint32_t BusyCount() const { return static_cast<uint32_t>(m_busy.size()); }

private:
    struct Entry {
        uint32_t status;
        uint32_t confirmed;
        uint32_t port;
        uint32_t cookie;
        uint32_t tick;
        QVNetAddr4 req, dst;
        std::list<uint32_t>::iterator link;
    };
    Entry& Get(uint32_t ip);
    void Move(uint32_t ip, Entry& e, uint32_t status);
    void Assign(Entry& e, const QVNetAddr4& req, const QVNetAddr4& dst, uint32_t cookie,
                uint32_t now);

    PortFn m_fnPort;
    std::unordered_map<uint32_t, Entry> m_entries;
    std::list<uint32_t> m_free; // IPs, oldest first
    std::list<uint32_t> m_busy;
};
