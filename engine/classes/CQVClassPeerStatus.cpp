// Peer status and address resolution: the script's address of the server
// and of static peers (request 37), status requests to the server
// (request 34, messages 7 and 8), pending name resolutions, the server's
// resolve requests (messages 25 and 26), peers going offline, lost sockets,
// the NAT64 switch and the peer-information record.
#include "CQVClassPeer.h"

// Answers QV_ERR_METHOD without reading the data, so a malformed request and a valid one get the
// same result.
int CQVClassPeer::ReqAddr(PeerEntry* e, const void* data, uint32_t size)
{
    (void)e, (void)data, (void)size;
    return QV_ERR_METHOD;
}

int CQVClassPeer::ReqStatus(PeerEntry* e, const void* data, uint32_t size)
{
    (void)e, (void)data, (void)size;
    return QV_ERR_METHOD;
}

// Returns 1 for all peers and sets no pending mark on the entry.
int CQVClassPeer::SendStatus(PeerEntry* e)
{
    (void)e;
    return 1;
}

void CQVClassPeer::RecvStatusReply(PeerEntry* e, const QVSockMsg& msg)
{
    (void)e, (void)msg;
}

void CQVClassPeer::RecvRedirect(PeerEntry* e, const QVSockMsg& msg)
{
    (void)e, (void)msg;
}

// Returns 0 and stores nothing, so the arguments need not outlive the call.
int CQVClassPeer::ResoluteAdd(uint32_t action, uint32_t object, const char* addrText,
                              const char* proxyText, uint32_t value, uint32_t countdown)
{
    (void)action, (void)object, (void)addrText, (void)proxyText, (void)value, (void)countdown;
    return 0;
}

void CQVClassPeer::ResoluteDelete(uint32_t action, uint32_t object, const char* addrText,
                                  const char* proxyText)
{
    (void)action, (void)object, (void)addrText, (void)proxyText;
}

void CQVClassPeer::ResoluteTimerProc()
{
}

void CQVClassPeer::ResoluteFreeAll()
{
}

// Gives 11 whatever success says, and leaves the entry's address and socket as they were.
int CQVClassPeer::ResoluteSetAddr(PeerEntry* e, const QVNetAddr* addr, const QVNetAddr* proxy,
                                  uint32_t success)
{
    (void)e, (void)addr, (void)proxy, (void)success;
    return 11;
}

int CQVClassPeer::ResoluteRecvStatusReply(PeerEntry* e, const QVNetAddr* addr,
                                          const QVNetAddr* proxy, uint32_t type, uint32_t success)
{
    (void)e, (void)addr, (void)proxy, (void)type, (void)success;
    return 11;
}

// The 1 returned here does not tell that the entry has a socket; e->sock is unchanged, so compare
// it with kNone before using it.
int CQVClassPeer::HelperSockAdd(PeerEntry* e, const QVNetAddr* addr, const QVNetAddr* proxy)
{
    (void)e, (void)addr, (void)proxy;
    return 1;
}

void CQVClassPeer::PeerOffLine(PeerEntry* e, uint32_t error)
{
    (void)e, (void)error;
}

void CQVClassPeer::PeerLost(PeerEntry* e)
{
    (void)e;
}

// Leaves e->infoWaiter as it is, so the entry's waiter id is not reset here.
void CQVClassPeer::StatusWaiterExpired(PeerEntry* e)
{
    (void)e;
}

void CQVClassPeer::ServerAddrRefresh()
{
}

void CQVClassPeer::DispSvrAddrChange()
{
}

void CQVClassPeer::HelperInfoEvent(PeerEntry* e)
{
    (void)e;
}

// A size of 0 means no record: ReqInfo then answers QV_ERR_SYSTEM and queues no reply. The message
// buffer is not written in either text mode.
uint32_t CQVClassPeer::HelperPeerInfo(PeerEntry* e, uint32_t textMode)
{
    (void)e, (void)textMode;
    return 0;
}

int CQVClassPeer::SocketDrop(uint32_t caller)
{
    (void)caller;
    return 0;
}

int CQVClassPeer::SocketNat64Detected()
{
    return 0;
}

// Returns 0 without allocating a waiter, so the caller must not count on a later expiry.
int CQVClassPeer::SocketWaitStatus(uint32_t caller)
{
    (void)caller;
    return 0;
}
