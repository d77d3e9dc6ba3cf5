// The Peer class's early message backlogs (client nodes only). The receive
// backlog keeps small messages from peers that the login server has not
// confirmed yet and offers them again once the peer is authorised; the
// send backlog keeps reliable priority-0 messages for a peer object whose
// object id on the peer is still unknown and sends them when the peer
// reports it. Records own a copy of their bytes, allocated with the record.
//
// Owns: the two record lists, their counts and their limits (request 2's
// items 5 and 6). It knows a peer only by what the Peer class hands it
// with each call: its entry index, its socket (kNoSock: none) and the
// node's seconds; it reaches the socket layer given by SetSocketLayer.
//
// Threads and locks: a part of the Peer class, called only by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call, or
// the socket layer's dispatch thread inside the node's SocketEvent) with
// the node lock held. No lock of its own; it calls the socket layer under
// the node lock (order node, socket).
#pragma once
#include <cstdint>
#include <functional>

#include "CQVList.h"
#include "IQVNodeSocket.h"
#include "QVSock.h"

class CQVPeerBacklog {
public:
    static constexpr uint32_t kNoSock = 0xFFFF;
    static constexpr uint32_t kAll = 0xFFFFFFFF; // Drop: every entry's records
    static constexpr uint32_t kDefaultMax = 32;

    CQVPeerBacklog() = default;
    ~CQVPeerBacklog() { Drop(kAll); }
    CQVPeerBacklog(const CQVPeerBacklog&) = delete;
    CQVPeerBacklog& operator=(const CQVPeerBacklog&) = delete;

    void SetSocketLayer(IQVSocketLayer* socket) { m_pSocket = socket; }
    // Told of every kept send whose record goes without it being sent (the
    // list full, its life over, its entry dropped, or no socket or object
    // id to send it to): the entry and the message's handle. The sender was
    // told the message went, so its owner must hear that it did not.
    using DropReport = std::function<void(uint32_t entry, uint32_t handle)>;
    void SetDropReport(DropReport report) { m_dropReport = std::move(report); }

    // Reads the message waiting on `sock` into buf (bufSize bytes, the
    // Peer class's message buffer) and keeps a copy of it for `entry`; a
    // message too long or without memory is lost (logged).
    void RecvPush(uint32_t entry, uint32_t sock, uint32_t now, uint8_t* buf, uint32_t bufSize,
                  uint32_t prio, uint32_t method, uint32_t object, uint32_t unreliable);
    // Posts the receive event of the entry's first kept message; records
    // older than their life go first.
    void RecvEvent(uint32_t entry, uint32_t sock, uint32_t now);
    // Whether messages of the entry are kept; records older than their
    // life go first.
    bool RecvHas(uint32_t entry, uint32_t now);
    // The entry's first kept message of that reliability into msg: its
    // size, or -5 when there is none (a record that does not fit is lost).
    int RecvPop(uint32_t entry, uint32_t sock, uint32_t now, QVSockMsg* msg, uint32_t unreliable);
    // Keeps a message of local object `key` until the peer reports the
    // object id: what Send answers for it.
    int SendPush(uint32_t entry, uint32_t now, QVSockMsg* msg, uint32_t flags, uint32_t unreliable,
                 uint32_t key);
    // Sends the entry's messages of local object `key` to object id `dest`
    // on the peer, with their own handles (nothing sent, and the drop
    // reported, while dest is 0 or there is no socket).
    void SendPop(uint32_t entry, uint32_t sock, uint32_t now, uint32_t key, uint32_t dest);
    // Frees the entry's records (kAll: every record, unreported: the class
    // is cleaning up).
    void Drop(uint32_t entry);

    // Limits, 0 taken as the default; counts.
    void SetRecvMax(uint32_t max) { m_uRecvMax = max ? max : kDefaultMax; }
    void SetSendMax(uint32_t max) { m_uSendMax = max ? max : kDefaultMax; }
    uint32_t RecvMax() const { return m_uRecvMax; }
    uint32_t SendMax() const { return m_uSendMax; }
    uint32_t RecvCount() const { return m_uRecvCount; }
    uint32_t SendCount() const { return m_uSendCount; }

private:
    struct SendRec;
    // Frees a send record; one not sent is reported.
    void SendFree(SendRec* rec, bool sent);

    IQVSocketLayer* m_pSocket = nullptr;
    DropReport m_dropReport;
    CQVList m_recv;
    uint32_t m_uRecvCount = 0;
    uint32_t m_uRecvMax = kDefaultMax;
    CQVList m_send;
    uint32_t m_uSendCount = 0;
    uint32_t m_uSendMax = kDefaultMax;
};
