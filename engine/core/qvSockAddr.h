// Conversions between QVNetAddr (16 IP bytes, an IPv4 address in its
// mapped form, port in host order) and the kernel's socket addresses.
// Pure functions: any thread.
#pragma once
#include <sys/socket.h>

#include "QVNetAddr.h"

// Fills *pOut for a socket of the given family (AF_INET takes the last four
// IP bytes, AF_INET6 all sixteen) and returns its length.
socklen_t qvSockAddrOf(const QVNetAddr& addr, int iFamily, sockaddr_storage* pOut);

// The same for the family the address's kind stands for (IPv4 or IPv6).
socklen_t qvSockAddrOf(const QVNetAddr& addr, sockaddr_storage* pOut);

// The address of an AF_INET or AF_INET6 socket address (port taken, extra
// 0); false, with *pOut zeroed, for any other family.
bool qvSockAddrRead(const sockaddr_storage& sa, QVNetAddr* pOut);
