// The server's own helper sockets: ten sockets bound to the served address
// at the main port + 1000 and every fifth port after (or the next free
// ones), which answer the clients' external loop requests like any helper.
// A client gets them, round-robin, in the helper slots that configured
// helpers and external proxies leave free.
//
// Owns: the sockets (descriptor, IP and port each) and the rotation of the
// choice.
//
// Threads and lock: the manager's thread (Open, Close) and the select
// thread (the rest), under the driver's main lock, which guards the object.
#pragma once
#include <cstdint>
#include <functional>

#include "qvSockUDP4Msg.h"

class CQVUDP4OwnHelpers {
public:
    static constexpr uint32_t kCount = 10;

    // A socket bound to *port or one of the tries ports after it: the
    // descriptor (the port bound in *port), or -1.
    using OpenFn = std::function<int(uint32_t tries, uint32_t* port)>;

    CQVUDP4OwnHelpers();
    ~CQVUDP4OwnHelpers() { Close(); }
    CQVUDP4OwnHelpers(const CQVUDP4OwnHelpers&) = delete;
    CQVUDP4OwnHelpers& operator=(const CQVUDP4OwnHelpers&) = delete;

    // Opens the sockets from mainPort + 1000 on, for the bind IP bindIp,
    // with buffers of bufSize bytes. 1, or 0 with every socket closed.
    int Open(const OpenFn& fnOpen, uint32_t mainPort, uint32_t bindIp, uint32_t bufSize);
    void Close();
    // Socket i's descriptor, -1 when closed.
    int Fd(uint32_t i) const { return i < kCount ? m_own[i].fd : -1; }
    // fd is one of the open sockets.
    bool Has(int fd) const;
    // Socket i's port, 0 when closed.
    uint16_t Port(uint32_t i) const;
    // The address of socket i; false when it is closed or has no IP.
    bool Addr(uint32_t i, QVNetAddr4* addr) const;
    // Fills slots first up to (not including) end with the sockets that
    // have an address, round-robin: index[s] is the socket of slot s. The
    // slot after the last one filled.
    uint32_t Choose(uint32_t first, uint32_t end, uint32_t* index);

private:
    struct Entry {
        int fd;
        uint32_t ip;
        uint16_t port;
    };
    Entry m_own[kCount];
    uint32_t m_uRotate = 0;
};
