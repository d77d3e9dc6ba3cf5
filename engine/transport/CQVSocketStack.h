// The product's socket layer: CQVSocket over the real connection manager
// (CQVSocketProc) and its four socket drivers (UDP over IPv4 and IPv6, the
// TCP relay driver, LAN discovery). The UDP over IPv4 driver reads the
// manager's NAT64 prefix.
//
// Ownership and order: the drivers are built first, then the manager that
// borrows them, then the socket layer that holds the manager; they go in
// the reverse order, the socket layer's destructor cleaning (and so
// stopping the manager's select thread) before the manager and the drivers
// are deleted. The node that makes its own socket layer owns one of these.
//
// Threads: construct, SetNode and destroy on the owner's thread; the
// socket layer and the manager document their own threads.
#pragma once
#include "CQVSocket.h"
#include "CQVSocketLAN.h"
#include "CQVSocketProc.h"
#include "CQVSocketTCP.h"
#include "CQVSocketUDP4.h"
#include "CQVSocketUDP6.h"
#include "IQVNodeSocket.h"

class CQVSocketStack {
public:
    CQVSocketStack();
    ~CQVSocketStack();
    CQVSocketStack(const CQVSocketStack&) = delete;
    CQVSocketStack& operator=(const CQVSocketStack&) = delete;

    CQVSocket& Socket() { return m_socket; }
    CQVSocketProc& Manager() { return m_proc; }

    // The node the socket layer reports to; its thread hook also hears the
    // manager's select thread start and end. Before Initialize.
    void SetNode(IQVSocketNode* node);

    CQVSocketUDP4& Udp4() { return m_udp4; }
    CQVSocketTCP& Tcp() { return m_tcp; }
    CQVSocketLAN& Lan() { return m_lan; }

private:
    CQVSocketUDP4 m_udp4;
    CQVSocketUDP6 m_udp6;
    CQVSocketTCP m_tcp;
    CQVSocketLAN m_lan;
    IQVSocketDriv* m_drivers[QV_DRIV_COUNT];
    CQVSocketProc m_proc;
    CQVSocket m_socket;
};
