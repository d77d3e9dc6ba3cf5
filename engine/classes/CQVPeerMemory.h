// The Peer class's server-directed UDP requests: message 27 from the
// server queues a request in the client (CQVPeerMemoryClt, which the part
// owns), the one-second poll while logged in sends and reads the
// datagrams, and each result goes back to the server as message 28.
//
// Message 27 is taken only from the server entry at a client. Its target
// must not be this host or its link (loopback, link-local, unspecified
// addresses) unless the node option allows it: the server must not reach
// services that listen only locally through the client.
//
// Threads and locks: the part has no lock of its own; every call comes
// from the class's threads with the node lock held (CQVClassPeer.h). The
// client takes its own lock after the node lock.
#pragma once
#include <cstdint>

#include "CQVPeerEntry.h"
#include "CQVPeerMemoryClt.h"
#include "QVSock.h"

// The class as the part sees it, on the class's threads under the node
// lock.
class IQVPeerMemoryEnv {
public:
    // The entry at an index (null when there is none) and the server
    // entry's index (QV_PEER_NONE when there is none).
    virtual QVPeerEntry* EntryOf(uint32_t entry) = 0;
    virtual uint32_t ServerEntry() const = 0;
    virtual bool IsServerEntry(const QVPeerEntry* e) const = 0;
    // A single-peer message through a multicast of `owner`: 0 when it
    // went out.
    virtual int SendViaMCast(uint32_t owner, uint32_t peerObject, uint32_t method, uint32_t prio,
                             uint32_t secondId, const void* data, uint32_t size,
                             uint32_t param) = 0;
    // The node's seconds, a server node, the node's option bits and the
    // message buffer (QV_PEER_MSGBUF bytes, null before the start).
    virtual uint32_t Now() const = 0;
    virtual uint32_t AtServer() const = 0;
    virtual uint32_t Option() const = 0;
    virtual uint8_t* MsgBuf() = 0;

protected:
    ~IQVPeerMemoryEnv() = default;
};

class CQVPeerMemory {
public:
    explicit CQVPeerMemory(IQVPeerMemoryEnv* env) : m_env(env) { }
    CQVPeerMemory(const CQVPeerMemory&) = delete;
    CQVPeerMemory& operator=(const CQVPeerMemory&) = delete;

    // The client's buffers (1, or 0 when memory runs out) and their end.
    int Init() { return m_client.Init(); }
    void Clean() { m_client.Clean(); }
    // The tenant of the user logged in.
    void SetTenant(const char* user) { m_client.SetTenant(user); }
    // Message 27 from entry e.
    void OnRequest(QVPeerEntry* e, const QVSockMsg& msg);
    // The one-second poll while logged in: a ready result goes out.
    void Poll();
    // The client (tests).
    const CQVPeerMemoryClt& Client() const { return m_client; }

private:
    bool TargetAllowed(const QVNetAddr& target) const;
    // Message 28 to the server; data may lie in the message buffer after
    // the header's place.
    void ResultSend(uint32_t id, uint32_t value, uint32_t status, uint32_t code,
                    const uint8_t* data, uint32_t size);

    IQVPeerMemoryEnv* m_env;
    CQVPeerMemoryClt m_client; // client only
};
