// A peer's forward-node slots (up to 3 per hole, QVUDP4HoleFwd). A slot is
// requested from the server (0xA0, answered by 0xA1 with the node), the
// other peer is told the node and the slot's key through the server (0xA2),
// and each side sends actives (0xA5) to the node, which passes them on; a
// slot whose active came back through the node is active and carries data
// (0xA6, the packet RC4-encrypted with the slot's key). Actives also carry
// each side's counts, so a slot that loses too much is replaced (below 0.3
// of its datagrams arriving) or joined by a further slot (below 0.8).
//
// Keys and cookies come from the system's cryptographic generator.
//
// Threads: the select thread (handlers, Step) and the socket layer's send
// path (Choose), under the driver's main lock.
#pragma once
#include <cstdint>

#include "qvSockUDP4Fwd.h"

class CQVUDP4FwdPeer {
public:
    static constexpr uint32_t kBlockIdle = 29;   // seconds without forward activity
    static constexpr uint32_t kSlotWait = 10;    // requested, replied, passive
    static constexpr uint32_t kFailedHold = 121; // a failed slot stays this long
    static constexpr uint32_t kActiveDrop = 16;  // an active slot silent this long
    static constexpr uint32_t kActiveKeep = 8;   // keep-alive after this
    static constexpr uint32_t kRateMinSent = 30; // delivery rate judged from here
    static constexpr double kRateDrop = 0.3;
    static constexpr double kRateAdd = 0.8;

    explicit CQVUDP4FwdPeer(IQVUDP4FwdEnv* env) : m_pEnv(env) { }

    // HoleFwdAdd: a slot at index (a new one when index is at or beyond
    // the slot count), requested from the server or passive. Its index, or
    // QV_UDP4_FWD_NONE.
    uint32_t Add(const QVUDP4FwdHoleRef& h, uint32_t index, int request);
    // HoleFwdDelete: one slot, or the whole block for an index of 3 or more.
    void Delete(const QVUDP4FwdHoleRef& h, uint32_t index);
    void SendRequest(const QVUDP4FwdHoleRef& h, uint32_t index);
    void SendActive(const QVUDP4FwdHoleRef& h, uint32_t index, uint8_t flags);
    void SendNotify(const QVUDP4FwdHoleRef& h, uint32_t index);
    // HoleFwdStatNode: judges the slot by the count the other peer received.
    void StatNode(const QVUDP4FwdHoleRef& h, uint32_t index, uint32_t received);
    // FwdNodeSendFree: tells the other peer, through the node, to drop it.
    void SendFree(const QVNetAddr4& peer, const QVNetAddr4& node);

    // True when a slot of the block is active.
    static bool HasActive(const QVUDP4HoleFwd& f);
    // The route's slot: the next active one from the round-robin position;
    // the others met on the way are driven (at most once a second each).
    // Copies the node and key and counts one datagram sent. False: none.
    bool Choose(const QVUDP4FwdHoleRef& h, QVNetAddr4* node, uint8_t key[QV_UDP4_FWD_KEY]);

    // Handlers (source checks against the server are the caller's).
    void OnReply(const QVUDP4Fwd& msg);
    void OnReject(const QVUDP4Fwd& msg, const QVNetAddr4& src);
    void OnNotify(const QVUDP4Fwd& msg);
    // The peer branch of 0xA5. 1 when the path through the node is new
    // (the caller then reports it to the connection manager).
    int OnActive(const QVUDP4Fwd& msg, const QVNetAddr4& src);
    // The peer branch of 0xA6: decrypts the payload into out (cap bytes).
    // The packet's length, 0 when it is not taken. *pFrom: its sender.
    uint32_t OnData(const uint8_t* p, uint32_t len, const QVNetAddr4& src, uint8_t* out,
                    uint32_t cap, QVNetAddr4* pFrom);
    // Once a second for each hole with a block.
    void Step(const QVUDP4FwdHoleRef& h);

private:
    // The slot whose node is a, or QV_UDP4_FWD_NONE.
    static uint32_t SlotOf(const QVUDP4HoleFwd& f, const QVNetAddr4& a);
    void NewCookie(QVUDP4FwdSlot& s);
    void Drive(const QVUDP4FwdHoleRef& h, uint32_t index);

    IQVUDP4FwdEnv* m_pEnv;
};
