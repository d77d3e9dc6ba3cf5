// The Peer class's pending name resolutions: a host name that did not
// resolve within the first wait becomes a record that the one-second timer
// polls without waiting, until both its address and its proxy resolved or
// its countdown runs out. Records are keyed by action, peer object and the
// two texts; adding one that exists only restarts its countdown.
//
// Owns: the record list and the records. A finished record goes to the
// sink given to Poll (IQVPeerResolveSink: the Peer class's status part,
// CQVPeerStatus), which applies it to the peer; the part knows nothing
// else of the Peer class.
//
// Threads and locks: a part of the Peer class's status part, called only
// by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call)
// with the node lock held. No lock of its own; a poll does not wait for a
// name (the system's lookup runs on its own thread).
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "QVNetAddr.h"

constexpr uint32_t QV_PEER_RESOLVE_TEXT = 128;

// One pending name resolution.
struct QVPeerResolveRec {
    QVListLink link;
    uint32_t countdown; // seconds; 0x7FFFFFFF for the server's address
    uint32_t action;    // CQVPeerResolve::kAddr, kStatusReply or kAddrReport
    uint32_t object;    // the peer object (the server's for kAddrReport)
    uint32_t value;     // Type of a status reply
    char addrText[QV_PEER_RESOLVE_TEXT];
    char proxyText[QV_PEER_RESOLVE_TEXT];
    QVNetAddr addr;  // zero until resolved
    QVNetAddr proxy; // zero until resolved
    uint8_t addrDone;
    uint8_t proxyDone;
};

class IQVPeerResolveSink {
public:
    virtual ~IQVPeerResolveSink() = default;
    // A record resolved or ran out (addrDone and proxyDone tell which); it
    // may add or delete records meanwhile.
    virtual void ResolveDone(const QVPeerResolveRec& rec) = 0;
};

class CQVPeerResolve {
public:
    // Actions of a record.
    enum : uint32_t {
        kAddr = 0,        // the address of request 37
        kStatusReply = 1, // an address in a status reply
        kAddrReport = 2,  // the server's resolve request (message 25)
    };

    CQVPeerResolve() = default;
    ~CQVPeerResolve() { FreeAll(); }
    CQVPeerResolve(const CQVPeerResolve&) = delete;
    CQVPeerResolve& operator=(const CQVPeerResolve&) = delete;

    // 1, or 0 when memory runs out.
    int Add(uint32_t action, uint32_t object, const char* addrText, const char* proxyText,
            uint32_t value, uint32_t countdown);
    void Delete(uint32_t action, uint32_t object, const char* addrText, const char* proxyText);
    void FreeAll();
    // One timer pass: polls every record once, counts down, and hands the
    // finished ones to the sink, in list order, freeing each after.
    void Poll(IQVPeerResolveSink* sink);

private:
    QVPeerResolveRec* Find(uint32_t action, uint32_t object, const char* addrText,
                           const char* proxyText);

    CQVList m_list; // QVPeerResolveRec
};
