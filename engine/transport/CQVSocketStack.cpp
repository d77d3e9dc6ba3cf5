#include "CQVSocketStack.h"

CQVSocketStack::CQVSocketStack()
    : m_drivers{&m_udp4, &m_udp6, &m_tcp, &m_lan}, m_proc(m_drivers), m_socket(&m_proc)
{
    m_udp4.SetNat64(&m_proc.Nat64());
}

CQVSocketStack::~CQVSocketStack()
{
    // Stops the dispatch thread, the timer and the manager's select thread
    // while every part is still there.
    m_socket.Clean();
}

void CQVSocketStack::SetNode(IQVSocketNode* node)
{
    m_socket.SetNode(node);
    m_proc.SetNodeHook(node);
}
