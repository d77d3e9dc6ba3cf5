// The class-wide settings of the Peer class and the request-2 items and
// server pushes that set them: the login and status waits, the relogin
// delays, the request limit, and what goes on to the socket layer and its
// UDP4 driver (relay list, UDP4 settings, window minimum, receive enable).
// The items that belong to one peer (0 MDU, 1 LAN, 3 call time-out, 4
// socket choice, 5 and 6 backlog limits, 16 flags) stay with the Peer
// class, which also reads the request.
//
// Owns: the settings below. It reaches the socket layer given by
// SetSocketLayer and nothing of the Peer class.
//
// Threads and locks: a part of the Peer class, called only by it, so on
// the node's dispatch thread (or a host thread inside an IQVNode call)
// with the node lock held. No lock of its own; it calls the socket layer
// under the node lock (order node, socket).
#pragma once
#include <cstdint>

#include "IQVNodeSocket.h"
#include "QVSock.h"

class CQVPeerParam {
public:
    static constexpr uint32_t kValueMax = 255; // characters of an item's value

    void SetSocketLayer(IQVSocketLayer* socket) { m_pSocket = socket; }

    // True for the items Set takes (2, 7 to 15 and 17).
    static bool IsClassItem(uint32_t item);
    // Request 2's class-wide item with its value text (at most kValueMax
    // characters, checked by the caller): QV_OK or the request's error.
    int Set(uint32_t item, const char* value);
    // Message 20 from the login server (client only): item 0 the relay
    // list, 1 to 4 the UDP4 settings. `entry` names the sender in the
    // debug line.
    void Push(uint32_t entry, const QVSockMsg& msg);

    uint32_t LoginTimeout() const { return m_uLoginTimeout; }
    uint32_t StatusWait() const { return m_uStatusWait; }
    uint32_t RequestLimit() const { return m_uRequestLimit; }
    uint32_t ReloginInterval() const { return m_uReloginInterval; }
    uint32_t ReloginMax() const { return m_uReloginMax; }

private:
    int RelayList(const char* text);
    int Relogin(const char* text);
    int Udp4(const char* text, uint32_t type);

    IQVSocketLayer* m_pSocket = nullptr;
    uint32_t m_uLoginTimeout = 15;
    uint32_t m_uReloginInterval = 10;
    uint32_t m_uReloginMax = 300;
    uint32_t m_uRequestLimit = 128;
    uint32_t m_uStatusWait = 5;
};
