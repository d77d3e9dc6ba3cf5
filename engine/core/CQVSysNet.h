// The network information object (IQVSysNet), one per process.
//
// Cards come from getifaddrs: a card is a network interface ("lo", "eth0"),
// its address the interface's first IPv4 address, its hardware address the
// one of its link-layer entry. The list is read anew at every call (callers
// ask at start-up and on address changes only).
//
// The proxy is what the host stores with ProxySet (the settings file's
// PROXY.Host, PROXY.User and PROXY.Pass, see LoadProxySetting); with the
// flag set and no host stored, the system's proxy is the environment's
// http_proxy (then HTTP_PROXY, all_proxy, ALL_PROXY) without its scheme,
// credentials and path; unset means direct.
//
// Threads: any thread. m_lock guards the proxy fields, the preferred card
// name and the two sources; card lists and the system proxy are read
// outside it. The proxy password is never written to the log or the debug
// output.
#pragma once
#include <cstdint>
#include <vector>

#include "CQVStrBuf.h"
#include "IQVSysNet.h"
#include "qvOsLock.h"

// One card as a card source reports it.
struct QVNetCard {
    char name[QV_SYSNET_CARD_SIZE];
    bool hasIPv4;
    uint8_t ipv4[4]; // network order
    uint8_t mac[8];  // hardware address, zero-padded
};

// Test seams. A card source fills the list in the system's order (a name
// may repeat) and answers 1, or 0 when the list cannot be read. A proxy
// source sets the system proxy text ("" for direct) and answers 1, or 0
// when the setting cannot be read.
using QVNetCardSource = int (*)(std::vector<QVNetCard>& cards);
using QVSysProxySource = int (*)(CQVStrBuf& proxy);

class CQVSysNet : public IQVSysNet {
public:
    CQVSysNet() = default;
    ~CQVSysNet() override = default;
    CQVSysNet(const CQVSysNet&) = delete;
    CQVSysNet& operator=(const CQVSysNet&) = delete;

    static CQVSysNet& Instance();

    int ProxyGet(uint32_t reserved, char* host, uint32_t hostSize, char* user, uint32_t userSize,
                 char* password, uint32_t passwordSize) override;
    int ProxySet(uint32_t reserved, uint32_t enable, const char* host, const char* user,
                 const char* password) override;
    int DefNetCardSet(const char* name) override;
    int DefNetCardGetAddr(QVNetAddr* addr, uint32_t kind) override;
    int NetCardGetAddr(const char* name, QVNetAddr* addr, uint32_t kind) override;
    uint32_t GetMacList(char (*list)[QV_SYSNET_MAC_SIZE], uint32_t count) override;
    uint32_t ListNetCardInfo(char (*list)[QV_SYSNET_CARD_SIZE], uint32_t count) override;

    // Sets the proxy from a settings file (null: the user's qvSetting.cfg):
    // PROXY.Host, PROXY.User and PROXY.Pass, enabled when the host is not
    // empty. 1, or 0 when the file cannot be read or memory runs out.
    int LoadProxySetting(const char* path);

    // Replace the card and system proxy sources (null: the system's).
    void SetCardSource(QVNetCardSource source);
    void SetProxySource(QVSysProxySource source);

    // The system's own sources.
    static int SystemCards(std::vector<QVNetCard>& cards);
    static int EnvironmentProxy(CQVStrBuf& proxy);

private:
    // Reads the card list through the current source; logs and answers
    // false on failure.
    bool GetAdaptInfo(std::vector<QVNetCard>& cards);
    template <class F>
    uint32_t FillFromCards(const void* list, uint32_t count, F put);

    CQVLock m_lock;
    uint32_t m_proxyEnable QV_GUARDED_BY(m_lock) = 0;
    CQVStrBuf m_proxyHost QV_GUARDED_BY(m_lock);
    CQVStrBuf m_proxyUser QV_GUARDED_BY(m_lock);
    CQVStrBuf m_proxyPass QV_GUARDED_BY(m_lock);
    CQVStrBuf m_defCard QV_GUARDED_BY(m_lock);
    QVNetCardSource m_cardSource QV_GUARDED_BY(m_lock) = nullptr;
    QVSysProxySource m_proxySource QV_GUARDED_BY(m_lock) = nullptr;
};
