// Spray punching of a client between a symmetric NAT with a port pattern
// (SymmetRute 5) and a cone NAT that filters by port; the rules are in
// qvSockUDP4Spray.h.
//
// Symmetric side: the spray socket table (CQVSocketUDP4SprayTable) is open
// while the verdict is symmetric with pattern 5. Each external proxy request
// to such a peer carries the spray fields (state, period, count, budget);
// the reply's state decides whether this side sprays. A burst sends up to 16
// external connect requests per 100 ms tick, one from each next spray
// socket. A request of the peer that arrives on a spray socket binds the
// hole to that socket: its reply, and from then on the hole's traffic, leave
// through it.
//
// Cone side: the spray answer starts a round with the peer's values; each
// pass step sprays one slot of the period over the whole port space, paced
// so that a round covers it evenly, ascending on even passes and descending
// on odd ones. A connect reply ends the spray.
//
// Owns: the spray socket table and its sockets. It changes the spray block
// (and prediction mark) of the holes of the hole table it is given, through
// the table's public interface, and nothing else of them.
//
// Threads and lock: the select thread (driver message 4, the per-second
// work, the handlers of the external proxy and connect datagrams) and the
// socket layer's send path (Route, Send); always under the driver's main
// lock, which guards the object. The environment is called under it too.
// Reading the spray sockets is the driver's (Ready answers which): their
// datagrams are handled after the lock is released, like the main socket's.
#pragma once
#include <cstdint>
#include <vector>

#include "CQVSocketUDP4SprayTable.h"
#include "CQVUDP4HoleTable.h"
#include "qvSockUDP4Msg.h"
#include "qvSockUDP4Nat.h"
#include "qvSockUDP4Spray.h"

struct QVDrivBuf;

// The driver, as the spray work uses it (main lock held); the socket
// operations of the table are IQVSprayOps'.
class IQVUDP4SprayEnv : public IQVSprayOps {
public:
    // The select thread's last millisecond value.
    virtual uint32_t SprayMillis() = 0;
    virtual QVUDP4Nat SprayNat() = 0;
    virtual QVNetAddr4 SprayPub() = 0;
    virtual QVNetAddr4 SprayLocal() = 0;
    // Sends from the main socket: bytes sent, 0 or -1.
    virtual int SpraySend(const uint8_t* p, uint32_t len, const QVNetAddr4& to) = 0;
    // Starts (flag 1, when none runs) or stops (0) the step timer (driver
    // message 4), which the port-pattern probe shares.
    virtual void SprayTimer(uint32_t flag, uint32_t periodMs) = 0;
    // Stops a running step timer and starts one of the new period.
    virtual void SprayTimerRestart(uint32_t periodMs) = 0;
    // The port-pattern probe runs (it keeps the timer).
    virtual bool SprayProbeRunning() = 0;

protected:
    ~IQVUDP4SprayEnv() = default;
};

class CQVUDP4Spray {
public:
    using Hole = QVUDP4Hole;

    CQVUDP4Spray(IQVUDP4SprayEnv* env, CQVUDP4HoleTable* tab) : m_pEnv(env), m_pTab(tab) { }
    CQVUDP4Spray(const CQVUDP4Spray&) = delete;
    CQVUDP4Spray& operator=(const CQVUDP4Spray&) = delete;

    // ---- The table's life ----
    // Opens the spray sockets when the verdict is symmetric with pattern 5
    // and the table is not open yet.
    void OpenMaybe();
    // Closes them (AddrPub's IP changed, another verdict, disabled) and
    // clears every hole's reference.
    void CloseAll();
    // Before each external proxy request: reopens closed entries.
    void Reopen();
    void Compact();
    // Every active-role hole holds a valid reference: compacts the table.
    void CompactWhenHeld();
    bool Active() const { return m_table.Active(); }
    // Whether fd is one of the spray sockets.
    bool Owns(int fd) const { return m_table.IndexOfFd(fd) >= 0; }
    // The spray sockets with a datagram waiting; false when the table is
    // not active.
    bool Ready(std::vector<int>* fds) const;
    // The table's figures for the inspection seam.
    void View(uint32_t* active, uint32_t* count, uint32_t* budget, uint32_t* used) const;

    // ---- Timer step (driver message 4, after the spray sockets are read) ----
    // Symmetric side: the bursts; stops the timer when none sent.
    void StepSymmetric();
    // Cone side (verdict type): the pass steps; stops the timer when none ran.
    void StepCone(uint32_t type);

    // ---- Hooks of the holes and routes ----
    // Fills the spray fields (and flag 0x02) of an outgoing 0x8F.
    void Fill(Hole* hole, QVUDP4ExtPxy* msg);
    // 0x92 (long form): the spray step. True when a new external proxy
    // request should go out at once (nothing else was done).
    bool OnReply(Hole* hole, const QVUDP4ExtPxy& in);
    // 0x90 (long form): the spray answer, fields of the 0x91 reply.
    void Answer(Hole* hole, const QVUDP4ExtPxy& in, QVUDP4ExtPxy* reply);
    // 0x93 or 0x94 arrived on fd: the socket to answer through.
    int CnntRequest(Hole* hole, int fd);
    // 0x94 arrived: a passive spray ends.
    void PassiveEnd(Hole* hole);
    // A connect reply from src answers one of the hole's pass steps.
    bool Asked(const Hole& hole, const QVNetAddr4& src) const;
    // The hole is freed: release its spray socket.
    void Free(Hole* hole);
    // The hole sprays through a spray socket: true with its reference.
    bool Route(Hole* hole, uint32_t* ref) const;
    // Sends a transport packet with the 0x80 header through a spray socket
    // (index and cookie in ref); -1 when the reference is stale.
    int Send(uint32_t ref, QVDrivBuf* buf, const QVNetAddr4& dst);

private:
    // Whether every active-role hole holds a valid reference (*any: there
    // is one).
    bool AllHeld(bool* any);
    // Symmetric side: the rule on an external proxy reply (1: send a new
    // request at once); one burst of the hole (true when it sent).
    uint32_t ReplyRule(Hole& hole, const QVUDP4ExtPxy& in);
    bool Burst(Hole& hole);
    // Cone side: the spray answer to an external proxy request (offset 116
    // of the reply) and one pass step.
    uint8_t AnswerRound(Hole& hole, const QVUDP4ExtPxy& in);
    bool PassStep(Hole& hole);

    IQVUDP4SprayEnv* m_pEnv;
    CQVUDP4HoleTable* m_pTab;
    CQVSocketUDP4SprayTable m_table;
};
