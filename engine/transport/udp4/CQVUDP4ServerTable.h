// The server side of the UDP over IPv4 driver: one client address entry per
// public IP with its subnet entries (the NAT verdict kept for a local
// subnet) and port entries (the local address a public port reported), the
// helper slots of each client chosen over the configured helpers
// (CQVUDP4CfgHelpers), the external proxy table (CQVUDP4ExtPxyTable) and the
// server's own helper sockets (CQVUDP4OwnHelpers); loop requests and
// replies (within each address's reply budget, CQVUDP4ReplyBudget), proxy
// relays between clients, age probes (queued in CQVUDP4AgeQueue), the
// full-cone test and the per-second loop-request limit.
//
// Owns: the client entries (in creation order, with an index by IP and the
// expiry cursor), the external proxy table, the configured helpers, the own
// helper sockets, the age probe queue, the reply budgets, the loop-request
// limit and count.
// The forward-node pool stays the driver's: it is told through the
// environment when a client or a client's port goes.
//
// Threads and lock: the select thread (the datagrams, the second's work),
// the manager's thread (Init, Clean, OpenHelpers, CloseHelpers, SetCfg,
// SetLimit) and the socket layer's threads (LocalAddr), always under the
// driver's main lock, which guards the object; the environment is called
// under it too.
#pragma once
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "CQVUDP4AgeQueue.h"
#include "CQVUDP4CfgHelpers.h"
#include "CQVUDP4ExtPxyTable.h"
#include "CQVUDP4OwnHelpers.h"
#include "CQVUDP4ReplyBudget.h"
#include "qvSockUDP4Msg.h"
#include "qvSockUDP4Nat.h"

// The driver, as the server tables use it (main lock held).
class IQVUDP4ServerEnv {
public:
    virtual ~IQVUDP4ServerEnv() = default;
    // The seconds tick and the select thread's last millisecond value.
    virtual uint32_t ServerSeconds() = 0;
    virtual uint32_t ServerMillis() = 0;
    // Sends a datagram on the main socket.
    virtual int ServerSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) = 0;
    // The driver's test for a public IPv4 address (network order).
    virtual bool ServerIsPublic(uint32_t ipNet) = 0;
    // A socket bound to *port or one of the tries ports after it (the
    // served bind IP): the descriptor, or -1.
    virtual int ServerOpen(uint32_t tries, uint32_t* port) = 0;
    // The client entry of ip is deleted; its port uPort entry is deleted.
    virtual void ServerClientGone(uint32_t ip) = 0;
    virtual void ServerPortGone(uint32_t ip, uint16_t port) = 0;
};

class CQVUDP4ServerTable {
public:
    static constexpr uint32_t kHelperSockets = CQVUDP4OwnHelpers::kCount;
    static constexpr uint32_t kCfgHelpers = CQVUDP4CfgHelpers::kCount;

    explicit CQVUDP4ServerTable(IQVUDP4ServerEnv* env);
    CQVUDP4ServerTable(const CQVUDP4ServerTable&) = delete;
    CQVUDP4ServerTable& operator=(const CQVUDP4ServerTable&) = delete;

    // Empty tables, an external proxy table sized for sockets sockets, no
    // configured helpers, no limit. 1.
    int Init(uint32_t sockets);
    void Clean();

    // ---- Own helper sockets ----
    // Opens them from mainPort + 1000 on for the bind IP, buffers of
    // bufSize bytes. 1, or 0 with every socket closed.
    int OpenHelpers(uint32_t mainPort, uint32_t bindIp, uint32_t bufSize);
    void CloseHelpers() { m_own.Close(); }
    int HelperFd(uint32_t i) const { return m_own.Fd(i); }
    bool IsHelperFd(int fd) const { return m_own.Has(fd); }
    uint16_t HelperPort(uint32_t i) const { return m_own.Port(i); }

    // ---- Settings ----
    // The configured helpers, applied on the next second.
    void SetCfg(const QVNetAddr4* list, uint32_t count) { m_cfg.Set(list, count); }
    // Loop requests answered per second (0 no limit).
    void SetLimit(uint32_t count) { m_uLoopLimit = count; }

    // ---- Once a second ----
    // Drops stale client entries (a bounded number per second).
    void Expiry();
    // Applies the configured helpers, restarts the loop-request count and
    // answers the age probes that are due.
    void Second();

    // ---- Datagrams ----
    // A loop request; answered within src's reply budget (CQVUDP4ReplyBudget).
    void LoopRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    // A loop reply with the tables of dst's IP (its helpers and verdict), to
    // a datagram of `received` bytes from dst; within dst's reply budget.
    void ReplyLoop(const QVNetAddr4& dst, uint8_t flags, uint32_t received);
    // Proxy requests and replies (0x81, 0x82) relayed to a client.
    void ProxyUp(uint8_t* p, uint32_t len, const QVNetAddr4& src, uint8_t kind);
    // An age probe: echoed and queued for its answer.
    void AgeRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    // The connection manager took a transport packet from src.
    void Refresh(const QVNetAddr4& src);
    // Drops the client port entry of an address.
    void DeletePort(uint32_t ip, uint16_t port);

    // ---- Queries ----
    // a is a port of a client.
    bool IsClient(const QVNetAddr4& a);
    // The local address the loop requests of a public address reported.
    bool LocalAddr(const QVNetAddr4& pub, QVNetAddr4* local);
    // A forward-node report of src's port: false when src is no client port.
    bool FwdReport(const QVNetAddr4& src, bool capable);
    // The forward-capable port of a client IP seen within fresh seconds,
    // want first; 0 when none. Reads the port list without expiring it.
    uint16_t FwdCapablePort(uint32_t ip, uint16_t want, uint32_t fresh);

    // ---- Inspection ----
    uint32_t ClientCount() const { return static_cast<uint32_t>(m_clts.size()); }
    uint32_t PortCount(uint32_t ip);
    uint32_t ExtPxyCount() const { return m_pxy.Count(); }
    uint32_t AgeQueued() const { return m_age.Queued(); }
    uint32_t LoopRequests(uint32_t ip);

private:
    enum : uint8_t {
        kSlotNone = 0,
        kSlotExtPxy = 1,
        kSlotCfg = 2,
        kSlotOwn = 3,
    };
    struct CltSlot {
        uint8_t type;
        uint32_t index;
    };
    struct CltSubnet {
        uint32_t subnet; // local IP & 255.255.255.0, network order
        QVUDP4Nat nat;
        uint32_t lastSeen, lastReport, fcTests;
    };
    struct CltPort {
        uint16_t port;
        uint32_t lastSeen;
        uint32_t fwdCapable;
        QVNetAddr4 local;
    };
    struct Clt {
        uint32_t ip;
        uint32_t loops; // loop requests answered
        uint32_t lastSeen;
        uint16_t mainPort;
        CltSlot slot[QV_UDP4_HELPERS];
        std::vector<CltSubnet> subnets;
        std::vector<CltPort> ports;
    };
    using CltIter = std::list<Clt>::iterator;

    void SendLoopReply(const QVNetAddr4& dst, Clt* clt, CltSubnet* subnet, uint8_t flags);
    // The entry of the request's source: made, refreshed, or emptied when
    // stale; its helpers chosen again when needed. Null when none could be
    // made (a reply without tables went).
    Clt* LoopClient(const QVUDP4Loop& req, const QVNetAddr4& src);
    // The subnet entry of the request, with the verdict it reports.
    CltSubnet* LoopSubnet(Clt* clt, const QVUDP4Loop& req, const QVNetAddr4& src);
    Clt* CltFind(uint32_t ip);
    Clt* CltIPAdd(uint32_t ip);
    void CltIPDelete(CltIter it);
    void CltIPSelectExtPxy(Clt* clt);
    void CltSlotsRelease(Clt* clt);
    bool CltHelperAddr(const CltSlot& s, QVNetAddr4* addr) const;
    CltSubnet* CltNatFind(Clt* clt, uint32_t localIp);
    CltSubnet* CltNatAdd(Clt* clt, uint32_t localIp, const QVUDP4Nat& nat);
    CltPort* CltPortFind(Clt* clt, uint16_t port);
    CltPort* CltPortAdd(Clt* clt, uint16_t uPort, const QVNetAddr4& local);
    void CltPortDelete(Clt* clt, uint16_t uPort);
    // A deleted external proxy entry was client ip's helper slot slot.
    void ExtPxyUserGone(uint32_t ip, uint32_t slot);
    uint32_t SendExtFullConeForward(const Clt& c, const QVNetAddr4& src);

    IQVUDP4ServerEnv* m_pEnv;
    std::list<Clt> m_clts; // creation order
    std::unordered_map<uint32_t, CltIter> m_cltIndex;
    CltIter m_cltCursor; // expiry cursor, m_clts.end() for none
    CQVUDP4ExtPxyTable m_pxy;
    CQVUDP4CfgHelpers m_cfg;
    CQVUDP4OwnHelpers m_own;
    CQVUDP4AgeQueue m_age;
    CQVUDP4ReplyBudget m_budget;
    uint32_t m_uLoopLimit = 0;
    uint32_t m_uLoopCount = 0;
};
