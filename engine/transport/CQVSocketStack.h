// The product's socket layer: CQVSocket over the real connection manager
// (CQVSocketProc) and the socket drivers built so far (UDP over IPv6; the
// UDP over IPv4, TCP and LAN drivers join their slots as they land).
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
#include "CQVSocketProc.h"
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
    void SetNode(IQVSocketNode* pNode);

private:
    CQVSocketUDP6 m_udp6;
    IQVSocketDriv* m_drivers[QV_DRIV_COUNT];
    CQVSocketProc m_proc;
    CQVSocket m_socket;
};
