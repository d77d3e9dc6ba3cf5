// The HTTP proxy of the relay tunnels: its setting, read from the network
// information (settings file, else the environment's http_proxy), and its
// host resolved without blocking.
//
// A proxy host name goes through the asynchronous lookup cache with no
// wait, so the select thread never stalls on a name lookup: while the
// lookup runs the caller is told to ask again later (the tunnels try again
// at the driver's next step, a second later). A name that still has no
// address after kProxyWaitLimit asks is given up and the tunnel connects
// directly, as it does for a host that does not resolve.
//
// The password is kept only in the record and never reaches a log or debug
// line: the lines show "***" in its place.
//
// Threads: any thread; the record belongs to the caller.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"

constexpr uint32_t QV_PROXY_HOST_SIZE = 128;
constexpr uint32_t QV_PROXY_USER_SIZE = 64;
constexpr uint32_t QV_PROXY_PASS_SIZE = 64;

struct QVSockProxyInfo {
    uint32_t use;                  // 1: connect through the proxy
    QVNetAddr addr;                // the proxy's address when use is 1
    char user[QV_PROXY_USER_SIZE]; // empty: send no credentials
    char pass[QV_PROXY_PASS_SIZE];
};

// Results of qvSockProxyGet.
enum : int {
    QV_PROXY_FAILED = -1, // the setting could not be read
    QV_PROXY_WAIT = 0,    // the proxy's name is still being looked up
    QV_PROXY_READY = 1,   // *pInfo holds the proxy, or use 0 for a direct connection
};

// Asks this many times (one a second) before a proxy name without an
// address is given up.
constexpr uint32_t kProxyWaitLimit = 3;

// Reads the proxy setting and resolves its host without waiting. who
// names the caller in the debug lines ("CQVSocketTunnelTCP"). *waits
// counts the caller's consecutive QV_PROXY_WAIT answers; it is reset on
// every other answer. The password in *info is wiped on failure.
int qvSockProxyGet(const char* who, QVSockProxyInfo* info, uint32_t* waits);

// Wipes the credentials and forgets the proxy.
void qvSockProxyClear(QVSockProxyInfo* info);
