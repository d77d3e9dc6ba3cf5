// The Peer class's peer requests: calls and one-way messages between pages
// (request 35, messages 9 and 10, event 35; request 36, message 11, event
// 36), peer information (38), digests bound to the link's session values
// (39, 40), checks of the peer's state (41), the class masks (48), the
// round-trip probe (50, messages 23 and 24), the clock-offset exchange
// (messages 21 and 22), the unknown-object error (message 12) and the
// parameter push (message 20) handed on to the settings. A call becomes
// event 35 at the callee's self peer object and the host's answer goes
// back as message 10 to the caller's waiter.
//
// Owns: no state between calls besides its own request reader and event
// text. It works on the entry the Peer class hands it with each call and
// reaches the class only through IQVPeerReqEnv (the peer table, digests,
// sends through a multicast, the message buffer, settings); the node and
// the socket layer it is given once.
//
// Threads and locks: a part of the Peer class, called only by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call, or
// the socket layer's dispatch thread inside the node's SocketEvent) with
// the node lock held. No lock of its own; it calls the socket layer with
// the node lock held (order node, socket).
#pragma once
#include <cstdint>

#include "CQVClassText.h"
#include "CQVPeerEntry.h"
#include "QVSock.h"

class IQVClassProc;
class IQVNodeDirect;
class IQVSocketLayer;

// What the peer requests need of the Peer class.
class IQVPeerReqEnv {
public:
    virtual ~IQVPeerReqEnv() = default;
    // The peer table: an entry's index, the peer object's name ("" when it
    // has none; buffer of QV_PEER_NAME).
    virtual uint32_t IndexOf(const QVPeerEntry* e) const = 0;
    virtual const char* ObjName(uint32_t object, char* buffer) = 0;
    // Digests of the link (base64 text; 1 or 0) and their check (1 when
    // text is the digest the peer made of data).
    virtual int DigestText(uint32_t entry, const void* data, uint32_t size, char* text,
                           uint32_t textSize) = 0;
    virtual int DigestCheck(uint32_t entry, const void* data, uint32_t size, const char* text) = 0;
    // The peer-information record into the message buffer; its size.
    virtual uint32_t PeerInfo(QVPeerEntry* e, uint32_t textMode) = 0;
    // The clock offset from a time-sync answer.
    virtual void SyncTimeUpdate(QVPeerEntry* e, uint32_t stamp, uint32_t tick) = 0;
    // Message 20 for the class-wide settings.
    virtual void ParamPush(QVPeerEntry* e, const QVSockMsg& msg) = 0;
    // A single-peer message through a multicast of `owner`: 0 when it
    // went out.
    virtual int SendViaMCast(uint32_t owner, uint32_t peerObject, uint32_t method, uint32_t prio,
                             uint32_t secondId, const void* data, uint32_t size,
                             uint32_t param) = 0;
    // The class's state and settings: the node's seconds, a server node,
    // the self peer's object, the node's option bits, the text mode and
    // the message buffer (QV_PEER_MSGBUF bytes).
    virtual uint32_t Now() const = 0;
    virtual uint32_t AtServer() const = 0;
    virtual uint32_t GetSelfPeer() = 0;
    virtual uint32_t Option() const = 0;
    virtual uint32_t TextMode() const = 0;
    virtual uint8_t* MsgBuf() = 0;
};

class CQVPeerReq {
public:
    explicit CQVPeerReq(IQVPeerReqEnv* env) : m_env(env) { }
    CQVPeerReq(const CQVPeerReq&) = delete;
    CQVPeerReq& operator=(const CQVPeerReq&) = delete;

    // The node and the socket layer, given once before the node starts.
    void SetServices(IQVClassProc* proc, IQVSocketLayer* socket, IQVNodeDirect* direct);

    // Requests 35, 36, 38 to 41, 48 and 50: 1 with *result set when handled.
    int ReqPeer(QVPeerEntry* e, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                int* result);
    // Messages 9 to 12 and 20 to 24: 1 when handled.
    int RecvPeer(QVPeerEntry* e, const QVSockMsg& msg);
    // Waiter kinds 4 (call) and 9 (ping): 1 when handled.
    int WaiterPeer(QVPeerEntry* e, uint32_t kind, uint32_t value);
    // The host's answer to event 35 goes back as message 10 (multicast
    // mcast, freed here).
    int CallReply(uint32_t mcast, int32_t error, const void* data, uint32_t size);
    // Message 21 to the peer unless its clock was synced lately (the
    // class's SyncTimeRequest; e may be null).
    void SyncTimeRequest(QVPeerEntry* e);
    // Message 12 for an unknown object id (the class's SendError; e may be
    // null): 1 sent or queued.
    int SendError(QVPeerEntry* e, uint32_t prio, uint32_t method, uint32_t object, uint32_t param);

private:
    int ReqCall(QVPeerEntry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqMessage(QVPeerEntry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqPing(QVPeerEntry* e, const void* data, uint32_t size, uint32_t handle);
    int ReqInfo(QVPeerEntry* e, uint32_t handle);
    int ReqDigest(QVPeerEntry* e, uint32_t method, const void* data, uint32_t size,
                  uint32_t handle);
    int ReqCheck(QVPeerEntry* e, const void* data, uint32_t size);
    int HelperCheckMask(QVPeerEntry* e, uint32_t value, const char* option);
    int ReqClassCtrl(QVPeerEntry* e, const void* data, uint32_t size);
    void RecvCall(QVPeerEntry* e, const QVSockMsg& msg);
    void RecvCallReply(QVPeerEntry* e, const QVSockMsg& msg);
    void RecvMessage(QVPeerEntry* e, const QVSockMsg& msg);
    void RecvRttRequest(QVPeerEntry* e, const QVSockMsg& msg);
    void RecvRttReply(QVPeerEntry* e, const QVSockMsg& msg);
    void RecvSyncTimeRequest(QVPeerEntry* e, const QVSockMsg& msg);
    void RecvError(QVPeerEntry* e, const QVSockMsg& msg);
    // The message's data as the host gets it: in text mode a text message
    // (or raw bytes) gains a counted terminator in the message buffer.
    uint32_t HostDataSize(const QVSockMsg& msg);

    IQVPeerReqEnv* m_env;
    IQVClassProc* m_proc = nullptr;
    IQVSocketLayer* m_socket = nullptr;
    IQVNodeDirect* m_direct = nullptr;
    CQVReqText m_req;
    CQVEventText m_event;
};
