// The seam between the socket layer and its connection manager (the
// manager itself is CQVSocketProc; its drivers call it through
// IQVSocketProc, a different interface).
//
// The socket layer (CQVSocket) holds its connection manager through
// IQVSockManager, so that it can run over the real manager with its drivers
// or over a stand-in in tests (two socket layers joined in memory or over a
// UDP pair on loopback). The manager reports to the socket layer through
// IQVSockManagerSink.
//
// A peer record names one remote peer (its address); the socket layer keeps
// one per socket and gives the record the socket id (index << 16 | cookie)
// as its parameter, which comes back with every datagram from that peer.
//
// Threads and locks (order: socket lock, then manager lock, then driver):
// the socket layer calls IQVSockManager with its socket lock held, except
// PeerSendBatch, which it also calls after releasing that lock. The
// manager calls SockEventData and SockEventConnect/Report from its own
// threads without any of its locks held; the socket layer takes its socket
// lock inside.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "QVSock.h"

// One received datagram as SockEventDataBatch hands it on.
struct QVSockDatagram {
    QVNetAddr src;
    const uint8_t* data;
    uint32_t len;
    uint32_t sockId;
    uint32_t lan;
};

// One packet of PeerSendBatch.
struct QVSockTxItem {
    uint32_t peer;
    const uint8_t* data;
    uint32_t len;
};

// How a received datagram stands to urgent ones read after it (the
// manager's sink answers, DatagramOrder): nothing passes it, an urgent one
// may pass it, or it is urgent itself.
enum QVDatagramOrder : int {
    QV_DGRAM_KEEP = 0,
    QV_DGRAM_PASSABLE = 1,
    QV_DGRAM_URGENT = 2,
};

class IQVSockManagerSink {
public:
    // One received datagram. sockId is the parameter of the sender's peer
    // record, or 0 when the address has none; lan is 1 when it came over
    // the LAN driver. The bytes are valid during the call only.
    virtual void SockEventData(const QVNetAddr* src, const uint8_t* data, uint32_t len,
                               uint32_t sockId, uint32_t lan) = 0;
    // Datagrams received together, each as for SockEventData, handled in
    // their order (the select thread hands a driver's batch at once).
    virtual void SockEventDataBatch(const QVSockDatagram* items, uint32_t count)
    {
        for (uint32_t i = 0; items != nullptr && i < count; ++i)
            SockEventData(&items[i].src, items[i].data, items[i].len, items[i].sockId,
                          items[i].lan);
    }
    // How a datagram read stands to urgent ones read after it, so that a
    // driver can hand an urgent one over ahead of a large read. Any thread,
    // no lock; the default keeps every datagram in its place.
    virtual int DatagramOrder(const uint8_t* data, uint32_t len)
    {
        (void)data;
        (void)len;
        return QV_DGRAM_KEEP;
    }
    // A connect notice for a socket (after a connect or main reply).
    virtual void SockEventConnect(uint32_t sockId, uint32_t action) = 0;
    // A report for a socket (0xFFFFFFFF or a stale id: none).
    virtual void SockEventReport(uint32_t sockId, uint32_t code) = 0;

protected:
    ~IQVSockManagerSink() = default;
};

// What the socket layer hands the manager at Initialize.
struct QVSockManagerInit {
    uint16_t tryTime[6]; // connect-try seconds of address types 0..5 (0: default)
    uint32_t serverMode;
    uint32_t sockets;
    uint32_t bufferHint; // queue sizes the socket buffers should hold
    uint32_t option;
    uint32_t connectDelay;
};

// A peer's addresses as its driver and peer record know them (any field may
// be zero).
struct QVPeerAddrInfo {
    uint32_t kind;    // the driver's connection kind, 8: relayed
    QVNetAddr main;   // the record's main address
    QVNetAddr addr1;  // the driver's, else the record's seen address
    QVNetAddr addr2;  // the driver's, else the record's tunnel address
    QVNetAddr second; // the record's second address
    QVNetAddr addr3;  // the driver's, or zero
};

// Driver selection of a peer (PeerSetSockSel).
enum : uint32_t {
    QV_SOCKSEL_ANY = 0,
    QV_SOCKSEL_UDP = 1,
    QV_SOCKSEL_TCP = 2,
};

class IQVSockManager {
public:
    virtual int Initialize(const QVSockManagerInit* init, IQVSockManagerSink* sink) = 0;
    virtual void Clean() = 0;

    // Peer records: 0 is no record.
    virtual uint32_t PeerFind(const QVNetAddr* addr) = 0;
    virtual uint32_t PeerAlloc(const QVNetAddr* addr, uint32_t sockId) = 0;
    virtual uint32_t PeerParam(uint32_t peer) = 0;
    virtual void PeerSetParam(uint32_t peer, uint32_t sockId) = 0;
    virtual void PeerFree(uint32_t peer) = 0;
    // Sends one packet to a peer. 1 sent (or queued), 0 not.
    virtual int PeerSend(uint32_t peer, const uint8_t* data, uint32_t len) = 0;
    // Sends packets in their order, as PeerSend does one by one (the
    // manager may take its lock once and let the drivers send them
    // together after releasing it). The bytes are read during the call
    // only. Called with or without the socket lock; a socket layer's calls
    // never overlap, and come in the order their packets were built.
    virtual void PeerSendBatch(const QVSockTxItem* items, uint32_t count)
    {
        for (uint32_t i = 0; items != nullptr && i < count; ++i)
            PeerSend(items[i].peer, items[i].data, items[i].len);
    }
    // Sends one packet to an address that has no socket (the request-limit
    // answer), through the driver the datagram came by.
    virtual int SendDirect(const QVNetAddr* addr, uint32_t lan, const uint8_t* data,
                           uint32_t len) = 0;
    // Stall check of a peer's path (flag 1: the socket gave up on it).
    virtual void PeerStall(uint32_t peer, uint32_t flag) = 0;
    // The socket reached its common-try limit on the current path.
    virtual void PeerFailed(uint32_t peer) = 0;
    // The peer's address as text, for log lines.
    virtual void PeerAddrText(uint32_t peer, char* buf, uint32_t size) = 0;
    // 0 makes the manager ignore received datagrams until set again.
    virtual void SetRecvEnable(uint32_t enable) = 0;
    // The server's (main) address and its kind flag. 1 when accepted.
    virtual int SetMainAddr(const QVNetAddr* addr, uint32_t kind) = 0;
    // The peer's second address; 1 when a connect step was posted for it.
    virtual int PeerSetAddr(uint32_t peer, const QVNetAddr* addr) = 0;
    // The drivers a peer may use (QV_SOCKSEL_*). 1 or 0.
    virtual int PeerSetSockSel(uint32_t peer, uint32_t sel) = 0;
    // The peer's addresses; 0 when no driver serves the peer.
    virtual int PeerAddrInfo(uint32_t peer, QVPeerAddrInfo* info) = 0;
    // Relay list: fromServer 0 the configured one, 1 the one the server sent.
    virtual int SetRelayList(const QVRelayItem* list, uint32_t count, uint32_t fromServer) = 0;
    // The bind address of the UDP drivers (IPv4, IPv6, or empty for both).
    virtual void SetLocalAddr(const QVNetAddr* addr) = 0;
    // kind 0 the learned public IPv4 address, 1 the UDP6 local address,
    // other the local address of the main connection. 1 or 0.
    virtual int GetSelfAddr(QVNetAddr* addr, uint32_t kind) = 0;
    // A driver's private interface (0 UDP4, 3 LAN), or null.
    virtual void* GetDrivPriv(uint32_t driver) = 0;
    // Server side, while a request limit is set (recounted at InitStart,
    // InitReply and socket release): the per-second allowance of main
    // requests (the limit less the sockets still in their handshake, at
    // least 1) and the limit itself, for the UDP4 driver. limit 0: none.
    virtual void SetRequestAllowance(uint32_t allowance, uint32_t limit) = 0;
    // The peer of a connected link now sends from addr (its public address
    // changed): its record takes addr as its address and looks for a path
    // there. 1 when moved; 0 when it cannot be (addr already names a
    // record, or this manager does not move peers).
    virtual int PeerMove(uint32_t peer, const QVNetAddr* addr)
    {
        (void)peer;
        (void)addr;
        return 0;
    }

protected:
    ~IQVSockManager() = default;
};
