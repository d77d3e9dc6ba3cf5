// The hole table of a client of the UDP over IPv4 driver: one hole per peer
// main address, with what hole punching learnt about the peer (its
// verdict, relay, private, seen and hole addresses), the forward-node and
// spray blocks of those parts, and the bookkeeping that decides which
// datagrams a hole trusts: the introduction window, the addresses its own
// requests went to, and the once-a-second marks of the routes.
//
// It also sends and answers the small punching datagrams
// (CQVUDP4HolePunch.cpp): introductions through the server between peers
// behind the same public IP (0x83 to 0x86), the connect request and reply
// that find the private or hairpin path between them (0x89, 0x8A), the
// external hole request and reply (0x95, 0x96) and the external local
// connect request (0x97), and the connect request that checks a reached
// hole's new source.
//
// Owns: the holes (allocated by Alloc, freed by Free, FreeAll, FreeSilent
// and MaintainSymmetric; a hole's spray socket and forward-node block are
// released through the environment first). The routes, when the
// maintenance runs and the introductions through helpers are the
// driver's.
//
// Threads and lock: whatever thread holds the driver's main lock, which
// guards the object (the select thread, the socket layer's sending
// threads, the manager's thread); the environment is called under it too.
#pragma once
#include <cstdint>
#include <unordered_map>

#include "qvSockUDP4Fwd.h"
#include "qvSockUDP4Hole.h"
#include "qvSockUDP4Msg.h"
#include "qvSockUDP4Spray.h"

struct QVUDP4Hole;

// The driver, as the hole table uses it (main lock held).
class IQVUDP4HoleEnv {
public:
    virtual ~IQVUDP4HoleEnv() = default;
    // The seconds tick.
    virtual uint32_t HoleSeconds() = 0;
    // The hole is about to be freed: release its spray socket and its
    // forward-node block.
    virtual void HoleRelease(QVUDP4Hole* hole) = 0;
    // A direct path to the hole's peer opened: drop its forward-node block.
    virtual void HoleFwdDrop(QVUDP4Hole* hole) = 0;
    // Sends a datagram on the main socket (HoleSendTtl: with time to live
    // uTtl, 0 the default). The driver's send result.
    virtual int HoleSend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) = 0;
    virtual int HoleSendTtl(const uint8_t* p, uint32_t len, const QVNetAddr4& to, uint32_t ttl) = 0;
    // This node's public address (ip 0 while unknown) and local address.
    virtual QVNetAddr4 HolePub() = 0;
    virtual QVNetAddr4 HoleLocal() = 0;
    // The driver's test for a public IPv4 address (network order).
    virtual bool HoleIsPublic(uint32_t ipNet) = 0;
};

// An address our connect or hole requests went to (extra: port range).
struct QVUDP4HoleAsked {
    QVNetAddr4 addr;
    uint32_t tick;
};

struct QVUDP4Hole {
    // Flags (filled by hole punching).
    enum : uint32_t {
        kPrivate = 0x01,
        kLocalNat = 0x02,
        kHeader = 0x04,
        kExtDone = 0x08,
        kDirectOnly = 0x10,
        kReached = 0x20,
        kIntro = 0x100, // introTick is valid (never on the wire)
    };
    static constexpr uint32_t kAsked = 8;

    uint32_t flags;
    uint32_t natType, natKeep; // the peer's verdict
    uint32_t lastSend, lastRecv;
    QVNetAddr4 main, relay, priv, seen, hole;
    QVUDP4HoleFwd fwd;     // forward-node slots
    QVUDP4HoleSpray spray; // prediction and spray state
    // ---- hole punching ----
    QVUDP4HolePredict predict;
    uint32_t introTick; // last introduction or connect burst (kIntro)
    uint32_t pxyTick;   // tick + 1 of the last external proxy request of a route
    uint32_t probeTick; // tick + 1 of the last check of a reached hole's new source
    uint32_t burstTick; // tick + 1 of the last connect burst of a route
    QVUDP4HoleAsked asked[kAsked];
    uint32_t askedNext;
};

class CQVUDP4HoleTable {
public:
    using Hole = QVUDP4Hole;
    // A hole silent for longer than this is freed.
    static constexpr uint32_t kSilence = 59;
    // An introduction, or an answer to our own request, counts this long.
    static constexpr uint32_t kIntroWindow = 10;

    explicit CQVUDP4HoleTable(IQVUDP4HoleEnv* env) : m_pEnv(env) { }
    CQVUDP4HoleTable(const CQVUDP4HoleTable&) = delete;
    CQVUDP4HoleTable& operator=(const CQVUDP4HoleTable&) = delete;

    // The holes, in the table's order (a loop may free the hole it is on
    // once it has stepped past it).
    class Iter {
    public:
        explicit Iter(std::unordered_map<uint64_t, Hole>::iterator it) : m_it(it) { }
        Hole& operator*() const { return m_it->second; }
        Iter& operator++()
        {
            ++m_it;
            return *this;
        }
        bool operator!=(const Iter& o) const { return m_it != o.m_it; }

    private:
        std::unordered_map<uint64_t, Hole>::iterator m_it;
    };
    Iter begin() { return Iter(m_holes.begin()); }
    Iter end() { return Iter(m_holes.end()); }

    Hole* Find(const QVNetAddr4& main);
    Hole* FindByHole(const QVNetAddr4& addr);
    // Main address first, then hole address.
    Hole* FindAny(const QVNetAddr4& addr);
    // The hole of main, made (and this node's NAT opened towards the peer
    // with external hole requests) when there is none; null when it cannot
    // be allocated.
    Hole* Alloc(const QVNetAddr4& main);
    void Free(Hole* hole);
    void FreeAll();
    // Frees the holes silent for longer than kSilence at second now.
    void FreeSilent(uint32_t now);
    // The per-second work of a node behind a symmetric NAT: frees the
    // silent holes and refreshes the mapping towards each peer that cannot
    // open it by itself once it may have expired (keep: how long this
    // node's NAT keeps a mapping).
    void MaintainSymmetric(uint32_t keep);

    // An introduction for the hole is in progress (within the last 10 s).
    bool IntroOpen(const Hole& h) const;
    void IntroMark(Hole* hole);
    // Our request went to a (range of ports at an) address.
    void AskedAdd(Hole* hole, const QVNetAddr4& to, uint32_t range);
    // src is an address our requests went to within the last 10 s.
    bool AskedHas(const Hole& h, const QVNetAddr4& src) const;
    // A route may send a connect burst now (once a second per hole): true,
    // and marked.
    bool BurstDue(Hole* hole);

    // ---- Punching datagrams (CQVUDP4HolePunch.cpp) ----
    // A punching datagram of kind p[1] (the introductions 0x85 and 0x86
    // only from the server: the caller checks): handled, answered in place
    // in p when it asks for an answer. true when a connect reply reached
    // its hole: *peer is the peer's main address, to report as connected.
    bool Recv(uint8_t* p, uint32_t len, const QVNetAddr4& src, QVNetAddr4* peer);
    // An introduction through the server (relay) towards the hole's peer.
    void SendProxy(Hole* hole, const QVNetAddr4& relay);
    // Connect requests to the hole's hole and private addresses, and to its
    // main address with toMain.
    void SendCnnt(Hole* hole, bool toMain);
    void SendExtHole(Hole* hole, const QVNetAddr4& to, uint32_t ttl);
    void SendExtLclCnnt(Hole* hole, const QVNetAddr4& local);
    // A datagram of a reached hole came from another source: one request
    // of our own goes there (once a second at most), so that an answer can
    // move the hole.
    void CheckSource(Hole* hole, const QVNetAddr4& src);

private:
    Hole* Add(const QVNetAddr4& main, bool* created);
    // Frees the hole when it has been silent for longer than kSilence at
    // second now: true when it did.
    bool FreeSilent(Hole* hole, uint32_t now);
    // The check of a reached hole's new source may go now (once a second
    // per hole): true, and marked.
    bool SourceCheckDue(Hole* hole);
    void ProxyRequestDown(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void ProxyReplyDown(const uint8_t* p, uint32_t len, const QVNetAddr4& src);
    // Updates a hole from a connect request or reply of the same public IP.
    void CnntUpdate(Hole* hole, const QVNetAddr4& src, const QVNetAddr4& seen);
    void CnntRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    bool CnntReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src, QVNetAddr4* peer);
    void ExtHoleRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void ExtHoleReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src);
    void ExtLclCnntRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src);

    IQVUDP4HoleEnv* m_pEnv;
    std::unordered_map<uint64_t, Hole> m_holes;
};
