// The login service of a server node and what the Peer class offers it.
//
// A node in server mode answers object sync like any peer but ignores the
// messages meant for a login server (keep-alive 0, login 3, logout 5,
// status request 7, agent login 14 and logout 16, address report 26,
// server-directed result 28). A login server program attaches an
// IQVLoginService to the node's Peer class (CQVClassPeer::SetLoginService);
// from then on the Peer class hands it those messages, tells it when a
// peer's socket drops, its peer object goes offline or its entry is freed,
// runs its one-second timer, and passes it the program's own calls (the
// admin commands) made through IQVNode::ObjectRequest on the self peer
// object with method QV_PREQ_LOGINCALL. Without a service nothing of this
// happens: a plain server node keeps ignoring those messages.
//
// The service acts on peers through IQVLoginHost, which the Peer class
// implements. Entries are the Peer class's entry indexes; each call checks
// the entry is in use.
//
// Threads and locks: every call in both directions runs with the node lock
// held: messages, timer and offline notices on the node's dispatch thread,
// socket drops on the socket layer's dispatch thread (inside the node's
// socket event), OnEntryFree wherever an entry is freed, OnCall on the
// thread that called ObjectRequest. The service must not block and must not
// call IQVNode (it would take the node lock again from inside it; the lock
// is re-entrant, but the calls would run class callbacks re-entrantly).
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "QVSock.h"

// Request method on the self peer object at a server node: a call into the
// attached login service (data: QVLoginCall, size: its size).
constexpr uint32_t QV_PREQ_LOGINCALL = 0x4C53; // "LS"

// One call into the service: the command line in, the answer out.
struct QVLoginCall {
    uint32_t magic; // QVLoginCall::kMagic
    const char* line;
    char* answer;                                  // NUL-terminated answer text
    uint32_t answerSize;                           // bytes of answer
    static constexpr uint32_t kMagic = 0x4C4F4731; // "LOG1"
};

class IQVLoginHost {
public:
    // Node seconds of the Peer class's last timer pass.
    virtual uint32_t LoginNow() = 0;
    // The peer object's name (NUL-terminated) into buffer; 1 or 0.
    virtual int LoginPeerName(uint32_t entry, char* buffer, uint32_t size) = 0;
    // The address the server sees for the peer; 1 or 0 (no address).
    virtual int LoginPeerAddr(uint32_t entry, QVNetAddr* addr) = 0;
    // The peer's private address as the UDP over IPv4 server side learnt
    // it from the client's own reports; 1 or 0 (none known).
    virtual int LoginPeerPrivate(uint32_t entry, QVNetAddr* addr) = 0;
    // 1 when the entry is in use and its object is still `object`.
    virtual int LoginPeerValid(uint32_t entry, uint32_t object) = 0;
    // The entry's peer object handle (0 for an entry not in use).
    virtual uint32_t LoginPeerObject(uint32_t entry) = 0;
    // 1 when text is the link digest the peer made of secret (the digest
    // form of a password, bound to this link's two session values).
    virtual int LoginDigestCheck(uint32_t entry, const void* secret, uint32_t size,
                                 const char* text) = 0;
    // Sends one Peer class message to the peer (priority 0, through a
    // multicast of the self peer object). secondId: 0 raw, 1 the payload is
    // a u32 error code. 1 sent, 0 not.
    virtual int LoginSend(uint32_t entry, uint32_t method, uint32_t secondId, const void* data,
                          uint32_t size, uint32_t param) = 0;
    // Renames the peer object to the user's name and authorises the entry
    // (status 2). 1 done; 0 the name is held by another object or the entry
    // is not in use.
    virtual int LoginAuthorise(uint32_t entry, const char* user) = 0;
    // Reports the peer object to its peer (object sync); 1 sent or queued.
    virtual int LoginReport(uint32_t entry) = 0;
    // Takes the authorisation back: the peer object is reported gone, takes
    // its address name again and the entry goes to status 1.
    virtual void LoginRevoke(uint32_t entry) = 0;
    // Deletes the peer object with its socket.
    virtual void LoginDrop(uint32_t entry) = 0;

protected:
    ~IQVLoginHost() = default;
};

class IQVLoginService {
public:
    // The host the service acts through; null when it is detached.
    virtual void OnAttach(IQVLoginHost* host) = 0;
    // Every message the Peer class reads from a peer at a server node,
    // before its own routing. 1: the service took it (the Peer class does
    // nothing more); 0: route it as usual. Any message refreshes the
    // sender's session.
    virtual int OnMessage(uint32_t entry, const QVSockMsg& msg) = 0;
    // The peer's socket dropped, or its peer object went offline (lost its
    // sync or its name): its session ends.
    virtual void OnPeerGone(uint32_t entry) = 0;
    // The entry is being freed (its peer object deleted).
    virtual void OnEntryFree(uint32_t entry) = 0;
    // Once a second with the node seconds.
    virtual void OnTimer(uint32_t now) = 0;
    // A call of the program (QV_PREQ_LOGINCALL); the request's result.
    virtual int OnCall(QVLoginCall* call) = 0;

protected:
    ~IQVLoginService() = default;
};
