// The routes of a client of the UDP over IPv4 driver and its introductions
// through helpers.
//
// Routes (CQVUDP4HoleRoute.cpp): which address a transport packet to a peer
// goes to, whether with the 0x80 header, ttl 4, through a spray socket or a
// forward node, and the punching each send triggers. A peer behind the same
// public IP is reached at its private address once an introduction through
// the server told each side the other's; a peer behind another public IP at
// the address its datagrams come from once an introduction through a helper
// and the connect datagrams opened both NATs; until then at its main address
// (with ttl 4 while this node's own NAT is being opened).
//
// Introductions through helpers (CQVUDP4HoleIntro.cpp): the external proxy
// request and reply between peers behind different public IPs (0x8F to
// 0x92, the requester's and the destination's side) and the external
// connect request and reply (0x93, 0x94; the local form 0x98 is answered
// the same way). The requester names its peer and its own predicted connect
// addresses; the helper forwards to the peer, which answers with its own;
// both then send connect requests at the addresses the other side's NAT is
// predicted to open.
//
// Owns: nothing of its own. It works on the holes of the hole table it is
// given (CQVUDP4HoleTable) and reaches the driver, the verdict, the spray
// and forward-node blocks only through IQVUDP4RouteEnv.
//
// Threads and lock: the socket layer's sending threads (Route), the select
// thread (the datagrams, NatChanged) and the manager's thread (SendExtPxy of
// TryConnect), always under the driver's main lock; the environment is
// called under it too.
#pragma once
#include <cstdint>

#include "CQVUDP4HoleTable.h"

// The driver, as the routes and introductions use it (main lock held), on
// top of what the hole table uses.
class IQVUDP4RouteEnv : public IQVUDP4HoleEnv {
public:
    // The server's address and this node's verdict.
    virtual QVNetAddr4 HoleMain() = 0;
    virtual QVUDP4Nat HoleNat() = 0;
    // The public address helper i saw; src is a helper.
    virtual QVNetAddr4 HoleHelperSeen(uint32_t i) = 0;
    virtual bool HoleIsHelper(const QVNetAddr4& src) = 0;
    // A peer or helper saw this node at seen (a symmetric NAT's port).
    virtual void HolePortTrack(const QVNetAddr4& seen) = 0;
    // Sends on socket fd (the main socket when fd is it or -1).
    virtual int HoleSendOn(int fd, const uint8_t* p, uint32_t len, const QVNetAddr4& to) = 0;
    // Forward nodes: whether they are used, how long a silent hole waits
    // before asking for one, whether the hole has an active one, and ask
    // the server for one.
    virtual bool HoleFwdUse() = 0;
    virtual uint32_t HoleFwdWait() = 0;
    virtual bool HoleFwdActive(QVUDP4Hole* hole) = 0;
    virtual void HoleFwdAsk(QVUDP4Hole* hole) = 0;
    // Spray punching (see the driver's spray hooks): the hole sprays
    // through a spray socket (its reference); reopen the sockets before a
    // request; fill, answer and step the spray fields of the external proxy
    // messages; a connect request arrived on fd (the socket to answer
    // through); a passive spray ends; src answers one of the pass steps.
    virtual bool HoleSprayRoute(QVUDP4Hole* hole, uint32_t* ref) = 0;
    virtual void HoleSprayReopen() = 0;
    virtual void HoleSprayFill(QVUDP4Hole* hole, QVUDP4ExtPxy* msg) = 0;
    virtual void HoleSprayAnswer(QVUDP4Hole* hole, const QVUDP4ExtPxy& in, QVUDP4ExtPxy* reply) = 0;
    virtual void HoleSprayStep(QVUDP4Hole* hole, const QVUDP4ExtPxy& in,
                               const QVNetAddr4& helper) = 0;
    virtual int HoleSprayCnntRequest(QVUDP4Hole* hole, const QVNetAddr4& src, int fd) = 0;
    virtual void HoleSprayPassiveEnd(QVUDP4Hole* hole) = 0;
    virtual bool HoleSprayAsked(const QVUDP4Hole& hole, const QVNetAddr4& src) const = 0;
};

class CQVUDP4HoleRoute {
public:
    using Hole = QVUDP4Hole;

    CQVUDP4HoleRoute(IQVUDP4RouteEnv* env, CQVUDP4HoleTable* tab) : m_pEnv(env), m_pTab(tab) { }
    CQVUDP4HoleRoute(const CQVUDP4HoleRoute&) = delete;
    CQVUDP4HoleRoute& operator=(const CQVUDP4HoleRoute&) = delete;

    // ---- Routes (CQVUDP4HoleRoute.cpp) ----
    // Route bits: 1 send to *to, 2 with the 0x80 header, 4 with ttl 4,
    // 8 through a forward node; 0 nothing to send. *spray: a spray socket
    // reference to send through (0 none).
    uint32_t Route(const QVNetAddr4& dst, const QVNetAddr4* relay, uint32_t flag, QVNetAddr4* to,
                   uint32_t* spray);
    // After a changed verdict: new external proxy requests for holes that
    // have a relay address but no hole address yet.
    void NatChanged();

    // ---- Introductions through helpers (CQVUDP4HoleIntro.cpp) ----
    // An external proxy request through helper, aimed at count addresses
    // of dst (null: the hole's main address).
    void SendExtPxy(Hole* hole, const QVNetAddr4& helper, const QVNetAddr4* dst, uint32_t count);
    // 0x90: the request reached this node (the destination's side).
    void ExtPxyRequestDown(const uint8_t* p, uint32_t len, const QVNetAddr4& src);
    // 0x92: the reply reached the requester. True when no direct path can
    // open (both NATs symmetric with moving ports): *peer gave up.
    bool ExtPxyReplyDown(const uint8_t* p, uint32_t len, const QVNetAddr4& src, QVNetAddr4* peer);
    // 0x93 arrived on fd: answered in place in p.
    void ExtCnntRequest(uint8_t* p, uint32_t len, const QVNetAddr4& src, int fd);
    // 0x94 or 0x98 arrived on fd: true when it reached its hole (*peer is
    // the peer's main address, to report as connected).
    bool ExtCnntReply(const uint8_t* p, uint32_t len, const QVNetAddr4& src, uint8_t kind, int fd,
                      QVNetAddr4* peer);

private:
    // A first send to dst: a new hole, introduced through the relay when
    // there is one (through the server for a peer behind this node's IP,
    // else through the helper), else direct only. false when the table is
    // full.
    bool HoleStart(const QVNetAddr4& dst, const QVNetAddr4* relay, uint32_t flag, bool sameIp);
    uint32_t RouteSameIp(const QVNetAddr4& dst, const QVNetAddr4* pRelay, uint32_t flag,
                         QVNetAddr4* to);
    uint32_t RouteOtherIp(const QVNetAddr4& dst, const QVNetAddr4* relay, uint32_t flag,
                          QVNetAddr4* to, uint32_t* spray);
    // A hole made without a relay address (direct only) takes the first one
    // it is given; returns true when it did.
    bool TakeRelay(Hole* hole, const QVNetAddr4* relay, uint32_t flag);
    // This node's connect addresses towards the hole's peer.
    uint32_t CnntAddrs(Hole* hole, QVNetAddr4* out, uint32_t max);
    void SendExtCnnt(Hole* hole, const QVNetAddr4* list, uint32_t count);
    void ExtUpdate(Hole* hole, const QVNetAddr4& src, const QVNetAddr4* pCnnt);

    IQVUDP4RouteEnv* m_pEnv;
    CQVUDP4HoleTable* m_pTab;
};
