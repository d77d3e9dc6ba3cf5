// The forward-node service of the UDP over IPv4 driver: the node role of a
// client (CQVUDP4FwdNode), the server's pool (CQVUDP4FwdPool, only with bit
// 3 of the flag word) and each hole's forward-node slots (CQVUDP4FwdPeer),
// with the handlers of the kinds 0xA0 to 0xA7 and route 8 of Send.
//
// Sender checks: the server's reply (0xA1), confirm (0xA4) and a notify
// (0xA2) are taken only from the server's address; the server passes a
// notify on only from the peer it names and only to one of its clients.
//
// Owns: the three parts, a client's two forward buffers (the 0xA6 being
// built and a forwarded packet decrypted) and whether a loop reply came
// since Init. It reads and changes the forward-node block of the holes of
// the hole table, and asks the server tables about clients and ports,
// through their public interfaces.
//
// Threads and lock: the select thread (the handlers, the per-second work)
// and the socket layer's send path (Send, Traffic); always under the
// driver's main lock, which guards the object. The environment is called
// under it too. The buffer PeerData answers is the select thread's own: the
// driver delivers it after the lock is released.
#pragma once
#include <cstdint>

#include "CQVUDP4FwdNode.h"
#include "CQVUDP4FwdPeer.h"
#include "CQVUDP4FwdPool.h"
#include "CQVUDP4HoleTable.h"
#include "CQVUDP4ServerTable.h"
#include "qvSockUDP4Fwd.h"

struct QVDrivBuf;

// The driver, as the service uses it (main lock held); the forward-node
// logic's part is IQVUDP4FwdEnv.
class IQVUDP4FwdServiceEnv : public IQVUDP4FwdEnv {
public:
    // Sends from the main socket: bytes sent, 0 or -1.
    virtual int FwdSendNow(const uint8_t* p, uint32_t len, const QVNetAddr4& to) = 0;
    // The driver runs in server mode; the server offers forward nodes (bit
    // 3 of the flag word); forward nodes are used (setting).
    virtual bool FwdIsServer() = 0;
    virtual bool FwdServiceOn() = 0;
    virtual bool FwdUse() = 0;
};

class CQVUDP4FwdService {
public:
    using Hole = QVUDP4Hole;
    static constexpr uint32_t kBufSize = 2048;

    CQVUDP4FwdService(IQVUDP4FwdServiceEnv* env, CQVUDP4HoleTable* tab, CQVUDP4ServerTable* server);
    ~CQVUDP4FwdService();
    CQVUDP4FwdService(const CQVUDP4FwdService&) = delete;
    CQVUDP4FwdService& operator=(const CQVUDP4FwdService&) = delete;

    // Clears the parts; a client allocates its buffers. 1, or 0 when an
    // allocation failed.
    int Init();
    void Clean();

    // ---- Datagrams (read into m) ----
    // Server: 0xA0 (request), 0xA3 (report), 0xA2 (notify to pass on).
    void OnServerMsg(uint8_t* p, const QVUDP4Fwd& m, const QVNetAddr4& src);
    // Client: every kind but 0xA6. 1 when a peer's active slot is new (the
    // socket layer is told of the peer).
    int OnClientMsg(uint8_t* p, uint32_t len, const QVUDP4Fwd& m, const QVNetAddr4& src,
                    bool fromServer);
    // Client: 0xA6. The decrypted packet (*len bytes, from *from) for the
    // socket layer, or null.
    uint8_t* PeerData(uint8_t* p, uint32_t uLen, const QVNetAddr4& src, uint32_t* len,
                      QVNetAddr4* from);

    // ---- Holes and routes ----
    // A slot (requested or passive); a slot dropped (QV_UDP4_FWD_SLOTS: the
    // whole block).
    uint32_t HoleAdd(Hole* hole, uint32_t index, uint32_t request);
    void HoleDelete(Hole* hole, uint32_t index);
    // The hole has an active forward node (route 8).
    bool HoleActive(Hole* hole);
    // Sends a transport packet to dst through its hole's forward node.
    int Send(const QVNetAddr4& dst, QVDrivBuf* buf);

    // ---- Node role and pool ----
    // Own traffic of the node role.
    void Traffic(int sent);
    // The role is offered after the first loop reply (or any reply that
    // brought the public address) and after an acknowledged NAT report.
    void NodeOffer(bool now);
    // Client, once a second: the holes' slots and the node role.
    void ClientStep();
    // Server: the pool's once-a-second expiry; a client IP gone; its port.
    void PoolExpiry(uint32_t now) { m_pool.Expiry(now); }
    void PoolRemove(uint32_t ip) { m_pool.Remove(ip); }
    uint16_t PoolPort(uint32_t ip) const { return m_pool.Port(ip); }

    // ---- Inspection ----
    uint32_t NodeStatus() const { return m_node.Status(); }
    QVNetAddr4 NodeSide(int i) const { return m_node.Side(i != 0 ? 1 : 0); }
    uint32_t NodeForwarded(int i) const { return m_node.Forwarded(i != 0 ? 1 : 0); }
    uint32_t PoolStatus(uint32_t ip) const { return m_pool.StatusOf(ip); }

    static QVUDP4FwdHoleRef Ref(Hole& hole) { return {&hole.fwd, hole.main, hole.relay}; }

private:
    void ActRequest(uint8_t* p, const QVUDP4Fwd& m, const QVNetAddr4& src);
    void ActReport(const QVUDP4Fwd& m, const QVNetAddr4& src);
    void ActNotifyRelay(const uint8_t* p, const QVUDP4Fwd& m, const QVNetAddr4& src);
    // The forward-capable port of a client IP (server), 0 when none.
    uint16_t CapablePort(uint32_t ip);

    IQVUDP4FwdServiceEnv* m_pEnv;
    CQVUDP4HoleTable* m_pTab;
    CQVUDP4ServerTable* m_pServer;
    CQVUDP4FwdNode m_node;
    CQVUDP4FwdPeer m_peer;
    CQVUDP4FwdPool m_pool;
    uint8_t* m_pSend = nullptr; // client: 0xA6 being built
    uint8_t* m_pRecv = nullptr; // client: a forwarded packet decrypted (select thread)
    uint32_t m_bReplied = 0;    // client: a loop reply came since Init
};
