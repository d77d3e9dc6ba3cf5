// The Peer class's agents at a client node: a logged-in client logs
// further users into the server through its own connection (request 43,
// messages 14 and 15; request 44, message 16). Each such user is an agent
// peer object (flag 0x10000000) named after the user. Peers that reach a
// user through another peer (flag 0x20000000) send that user's messages to
// the other peer (request 45, message 18, event 45).
//
// Message 18 carries the name of the peer it concerns and the data. A
// message naming a peer that this node reaches through an agent is taken
// only from that agent, so no other peer can speak for that user.
//
// Owns: the buffer event 45 is built in (grown in 1024-byte steps) and the
// agent messages' formats. It reaches the Peer class only through
// IQVPeerAgentEnv: a peer object's entry, the server entry, sends,
// objects, replies, events and waiters; the class reads the requests.
//
// Threads and locks: a part of the Peer class, called only by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call, or
// the socket layer's dispatch thread inside the node's SocketEvent) with
// the node lock held. No lock of its own.
#pragma once
#include <cstdint>

#include "CQVClassText.h"

// What the agents see of a peer object's entry.
struct QVPeerAgentPeer {
    uint32_t flags;       // the entry's flags (QV_PEERF_*)
    uint32_t agentObject; // the peer it is reached through
    uint32_t status;      // QV_PEER_*
};

// What the agents need of the Peer class.
class IQVPeerAgentEnv {
public:
    virtual ~IQVPeerAgentEnv() = default;
    // The entry of peer object `object`; 1, or 0 when it has none.
    virtual int AgentPeer(uint32_t object, QVPeerAgentPeer* out) = 0;
    // An agent's login was confirmed: its entry becomes synced and active.
    virtual void AgentConfirmed(uint32_t object) = 0;
    // A sign of life of the peer of object.
    virtual void AgentTouch(uint32_t object) = 0;
    // The server entry's object (0 while there is none or it is free).
    virtual uint32_t AgentSvrObject() = 0;
    // Pass as it travels to the server: itself or its digest. 1 or 0.
    virtual int AgentPassText(const char* pass, char* out, uint32_t size) = 0;
    // A message to peer object `object` through a multicast it owns: 0
    // when it went out.
    virtual int AgentSendTo(uint32_t object, uint32_t method, const void* data, uint32_t size,
                            uint32_t param) = 0;
    // Message 18 to `object`: the send's result (0 when it went out, or
    // kAgentNoMCast when no multicast was free).
    virtual int AgentSendMessage(uint32_t object, const void* data, uint32_t size) = 0;
    // The class's message buffer (kAgentMsgBufSize bytes) to build in.
    virtual uint8_t* AgentMsgBuf() = 0;
    // The object's sync with `peer` is reported when it is not synced yet.
    virtual void AgentSyncReport(uint32_t object, uint32_t peer) = 0;
    // The object's name ("" when it has none); buffer of 128 bytes.
    virtual const char* AgentName(uint32_t object, char* buffer) = 0;
    // The node's objects: the handle of a name, a new agent peer object
    // named after a user, deleting one, resetting its sync (1 or 0).
    virtual uint32_t AgentHandle(const char* name) = 0;
    virtual uint32_t AgentAdd(const char* user) = 0;
    virtual void AgentDelete(uint32_t object) = 0;
    virtual int AgentSyncReset(uint32_t object) = 0;
    // The login time-out (seconds) and the class's text mode.
    virtual uint32_t AgentLoginTimeout() = 0;
    virtual uint32_t AgentTextMode() = 0;
    // The node's waiters, replies and events.
    virtual uint32_t AgentWaiterAlloc(uint32_t object, uint32_t seconds, uint32_t kind,
                                      uint32_t handle) = 0;
    virtual uint32_t AgentWaiterTake(uint32_t waiter, uint32_t* kind, uint32_t* handle) = 0;
    virtual void AgentReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                            uint32_t handle, uint32_t text) = 0;
    virtual void AgentEvent(uint32_t object, uint32_t event, const void* data, uint32_t size,
                            uint32_t sender, uint32_t text) = 0;
};

class CQVPeerAgent {
public:
    static constexpr int kAgentNoMCast = -0x7FFF; // no multicast was free
    static constexpr uint32_t kAgentMsgBufSize = 32768;

    explicit CQVPeerAgent(IQVPeerAgentEnv* env) : m_env(env) { }
    ~CQVPeerAgent() { Free(); }
    CQVPeerAgent(const CQVPeerAgent&) = delete;
    CQVPeerAgent& operator=(const CQVPeerAgent&) = delete;

    // Request 43 on the server object once the class read it: the
    // request's error, or QV_ERR_LATER while the server answers.
    int Login(const char* user, const char* pass, const char* param, uint32_t handle);
    // Message 15 from peer object `from` (the reply answers its script);
    // `waiter` is the message's param.
    void RecvLoginReply(uint32_t from, uint32_t secondId, uint32_t waiter, const void* data,
                        uint32_t size);
    // Waiter kind 8 on agent object `object`: the server did not answer.
    void LoginExpired(uint32_t object, uint32_t handle);
    // Request 44 on the server object `svrObject` once the class read it.
    int Logout(uint32_t svrObject, const char* user);
    // Request 45 on peer object `object` once the class read it.
    int Message(uint32_t object, const QVPeerAgentPeer& from, const char* peerName,
                const char* text);
    // Message 18 from peer object `object`.
    void RecvMessage(uint32_t object, const void* data, uint32_t size);
    // The event buffer is freed (the class is cleaned).
    void Free();

    uint32_t EventCapacity() const { return m_uAgentCap; }

private:
    // The event buffer holds need bytes (grown in 1024-byte steps); 1 or 0.
    int BufferFit(uint32_t need);

    IQVPeerAgentEnv* m_env;
    uint8_t* m_pAgentBuf = nullptr;
    uint32_t m_uAgentCap = 0;
    CQVEventText m_event;
};
