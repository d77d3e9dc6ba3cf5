#include "qvSockProxy.h"

#include <cstring>

#include "IQVSysNet.h"
#include "qvDebug.h"
#include "qvResolve.h"

void qvSockProxyClear(QVSockProxyInfo* pInfo)
{
    if (pInfo == nullptr)
        return;
    // volatile: the wipe of the password must not be left out by the compiler.
    volatile char* p = pInfo->pass;
    for (uint32_t i = 0; i < sizeof(pInfo->pass); ++i)
        p[i] = 0;
    memset(pInfo->user, 0, sizeof(pInfo->user));
    memset(&pInfo->addr, 0, sizeof(pInfo->addr));
    pInfo->use = 0;
}

int qvSockProxyGet(const char* pWho, QVSockProxyInfo* pInfo, uint32_t* pWaits)
{
    qvSockProxyClear(pInfo);
    char szHost[QV_PROXY_HOST_SIZE] = "";
    IQVSysNet* pNet = qvSysNetGet();
    if (pNet == nullptr ||
        !pNet->ProxyGet(0, szHost, sizeof(szHost), pInfo->user, sizeof(pInfo->user), pInfo->pass,
                        sizeof(pInfo->pass))) {
        qvDebugOut("%s::GetProxyInfo failed", pWho);
        qvSockProxyClear(pInfo);
        *pWaits = 0;
        return QV_PROXY_FAILED;
    }
    if (szHost[0] == 0) {
        qvSockProxyClear(pInfo);
        *pWaits = 0;
        return QV_PROXY_READY;
    }
    QVNetAddr addr{};
    if (qvDomainToAddr(szHost, QV_DNS_BOTH, &addr, nullptr, 0, 0) &&
        qvAddrType(&addr) != QV_ADDR_NONE) {
        pInfo->addr = addr;
        pInfo->use = 1;
    } else if (++*pWaits <= kProxyWaitLimit) {
        qvDebugOut("%s::GetProxyInfo, waiting for the proxy's address, szProxy=%s", pWho, szHost);
        qvSockProxyClear(pInfo);
        return QV_PROXY_WAIT;
    }
    *pWaits = 0;
    if (!pInfo->use) {
        // Without an address the tunnel goes directly, as for a direct setting.
        qvSockProxyClear(pInfo);
    }
    qvDebugOut("%s::GetProxyInfo, szProxy=%s, szUser=%s, szPass=%s", pWho, szHost, pInfo->user,
               pInfo->pass[0] != 0 ? "***" : "");
    return QV_PROXY_READY;
}
