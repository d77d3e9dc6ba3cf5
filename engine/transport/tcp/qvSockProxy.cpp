/*
 * Reads the setting afresh on each call into the caller's record, then turns the host name into an
 * address, so nothing is kept here between calls. The record leaves either with an address and use
 * 1 or emptied by qvSockProxyClear, whichever answer is given. The caller has to start *waits at
 * zero and pass the same counter again after QV_PROXY_WAIT.
 */
#include "qvSockProxy.h"

#include <cstring>

#include "IQVSysNet.h"
#include "qvDebug.h"
#include "qvResolve.h"

void qvSockProxyClear(QVSockProxyInfo* info)
{
    if (info == nullptr)
        return;
    // volatile: the wipe of the password must not be left out by the compiler.
    volatile char* p = info->pass;
    for (uint32_t i = 0; i < sizeof(info->pass); ++i)
        p[i] = 0;
    memset(info->user, 0, sizeof(info->user));
    memset(&info->addr, 0, sizeof(info->addr));
    info->use = 0;
}

int qvSockProxyGet(const char* who, QVSockProxyInfo* info, uint32_t* waits)
{
    qvSockProxyClear(info);
    char host[QV_PROXY_HOST_SIZE] = "";
    IQVSysNet* net = qvSysNetGet();
    if (net == nullptr ||
        !net->ProxyGet(0, host, sizeof(host), info->user, sizeof(info->user), info->pass,
                       sizeof(info->pass))) {
        qvDebugOut("%s::GetProxyInfo failed", who);
        qvSockProxyClear(info);
        *waits = 0;
        return QV_PROXY_FAILED;
    }
    if (host[0] == 0) {
        qvSockProxyClear(info);
        *waits = 0;
        return QV_PROXY_READY;
    }
    QVNetAddr addr{};
    // A lookup with no address yet counts one wait: with the limit of 3, calls one to three answer
    // QV_PROXY_WAIT, and the fourth falls through and answers ready with use 0.
    if (qvDomainToAddr(host, QV_DNS_BOTH, &addr, nullptr, 0, 0) &&
        qvAddrType(&addr) != QV_ADDR_NONE) {
        info->addr = addr;
        info->use = 1;
    } else if (++*waits <= kProxyWaitLimit) {
        qvDebugOut("%s::GetProxyInfo, waiting for the proxy's address, szProxy=%s", who, host);
        qvSockProxyClear(info);
        return QV_PROXY_WAIT;
    }
    *waits = 0;
    if (!info->use) {
        // Without an address the tunnel goes directly, as for a direct setting.
        qvSockProxyClear(info);
    }
    qvDebugOut("%s::GetProxyInfo, szProxy=%s, szUser=%s, szPass=%s", who, host, info->user,
               info->pass[0] != 0 ? "***" : "");
    return QV_PROXY_READY;
}
