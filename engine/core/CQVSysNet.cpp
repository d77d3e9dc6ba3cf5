#include "CQVSysNet.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "CQVSetting.h"
#include "qvDebug.h"

namespace {

// Copies text into a buffer of size bytes, cut to fit.
void CopyCut(char* out, uint32_t size, const char* text)
{
    if (size == 0)
        return;
    size_t len = strlen(text);
    if (len >= size)
        len = size - 1;
    memcpy(out, text, len);
    out[len] = 0;
}

QVNetCard* CardNamed(std::vector<QVNetCard>& cards, const char* name)
{
    for (QVNetCard& card : cards)
        if (strcmp(card.name, name) == 0)
            return &card;
    return nullptr;
}

bool AllZero(const uint8_t* bytes, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (bytes[i])
            return false;
    return true;
}

// "http://user:pass@host:3128/" -> "host:3128". 0 when memory runs out.
int ProxyHostPart(const char* value, CQVStrBuf& out)
{
    const char* start = value;
    if (const char* scheme = strstr(start, "://"))
        start = scheme + 3;
    size_t len = strcspn(start, "/");
    // Credentials never become part of the host (the host is logged).
    for (size_t i = len; i > 0; --i) {
        if (start[i - 1] == '@') {
            start += i;
            len -= i;
            break;
        }
    }
    return out.Assign(start, uint32_t(len));
}

} // namespace

IQVSysNet* qvSysNetGet()
{
    return &CQVSysNet::Instance();
}

CQVSysNet& CQVSysNet::Instance()
{
    CQVLog::Instance(); // made first, so it outlives this object
    static CQVSysNet net;
    return net;
}

// ---- Sources ----

int CQVSysNet::SystemCards(std::vector<QVNetCard>& cards)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name)
            continue;
        QVNetCard* card = CardNamed(cards, ifa->ifa_name);
        if (!card) {
            cards.push_back(QVNetCard{});
            card = &cards.back();
            CopyCut(card->name, sizeof card->name, ifa->ifa_name);
        }
        if (!ifa->ifa_addr)
            continue;
        if (ifa->ifa_addr->sa_family == AF_INET && !card->hasIPv4) {
            memcpy(card->ipv4, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
            card->hasIPv4 = true;
        } else if (ifa->ifa_addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            size_t len = ll->sll_halen < sizeof card->mac ? ll->sll_halen : sizeof card->mac;
            memcpy(card->mac, ll->sll_addr, len);
        }
    }
    freeifaddrs(list);
    return 1;
}

int CQVSysNet::EnvironmentProxy(CQVStrBuf& proxy)
{
    proxy.Free();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = getenv(name);
        if (value && *value) {
            return ProxyHostPart(value, proxy);
        }
    }
    return 1; // unset: direct
}

void CQVSysNet::SetCardSource(QVNetCardSource source)
{
    CQVAutoLock guard(m_lock);
    m_cardSource = source;
}

void CQVSysNet::SetProxySource(QVSysProxySource source)
{
    CQVAutoLock guard(m_lock);
    m_proxySource = source;
}

bool CQVSysNet::GetAdaptInfo(std::vector<QVNetCard>& cards)
{
    QVNetCardSource source;
    {
        CQVAutoLock guard(m_lock);
        source = m_cardSource ? m_cardSource : SystemCards;
    }
    cards.clear();
    try {
        if (source(cards))
            return true;
    } catch (const std::bad_alloc&) {
        qvLog(0, "SysNet: iphelper alloc memory adapinfo failed.");
        return false;
    }
    qvLog(0, "SysNet: iphelper read adapinfo failed.");
    return false;
}

// ---- Cards ----

int CQVSysNet::NetCardGetAddr(const char* name, QVNetAddr* addr, uint32_t kind)
{
    if (kind != QV_ADDR_IPV4 || !name || !addr)
        return 0;
    std::vector<QVNetCard> cards;
    if (!GetAdaptInfo(cards))
        return 0;
    QVNetCard* card = CardNamed(cards, name);
    // A card without an IPv4 address has no address to give.
    if (!card || !card->hasIPv4)
        return 0;
    *addr = QVNetAddr{};
    memcpy(addr->ip + 12, card->ipv4, 4);
    return 1;
}

int CQVSysNet::DefNetCardSet(const char* name)
{
    if (!name)
        return 0;
    CQVAutoLock guard(m_lock);
    return m_defCard.Assign(name, QV_SYSNET_CARD_SIZE - 1) ? 1 : 0;
}

int CQVSysNet::DefNetCardGetAddr(QVNetAddr* addr, uint32_t kind)
{
    char name[QV_SYSNET_CARD_SIZE];
    {
        CQVAutoLock guard(m_lock);
        CopyCut(name, sizeof name, m_defCard.Str());
    }
    if (!name[0])
        return 0;
    return NetCardGetAddr(name, addr, kind);
}

// Offers each card to put(card, n) until `count` entries are written; put
// writes entry n or passes the card over (false). The number written; 0
// for a null list, a count of 0 or an unreadable card list.
template <class F>
uint32_t CQVSysNet::FillFromCards(const void* list, uint32_t count, F put)
{
    std::vector<QVNetCard> cards;
    if (!list || count == 0 || !GetAdaptInfo(cards))
        return 0;
    uint32_t written = 0;
    for (const QVNetCard& card : cards) {
        if (written == count)
            break;
        if (put(card, written))
            ++written;
    }
    return written;
}

uint32_t CQVSysNet::GetMacList(char (*list)[QV_SYSNET_MAC_SIZE], uint32_t count)
{
    return FillFromCards(list, count, [&](const QVNetCard& card, uint32_t n) {
        if (AllZero(card.mac, sizeof card.mac))
            return false;
        const uint8_t* m = card.mac;
        snprintf(list[n], QV_SYSNET_MAC_SIZE, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3],
                 m[4], m[5]);
        return true;
    });
}

uint32_t CQVSysNet::ListNetCardInfo(char (*list)[QV_SYSNET_CARD_SIZE], uint32_t count)
{
    return FillFromCards(list, count, [&](const QVNetCard& card, uint32_t n) {
        char name[QV_SYSNET_CARD_SIZE];
        CopyCut(name, sizeof name, card.name);
        for (uint32_t i = 0; i < n; ++i)
            if (strcmp(list[i], name) == 0)
                return false; // one entry per name
        memcpy(list[n], name, sizeof name);
        qvDebugOut("CQVSysNet::ListNetCardInfo, szItf=%s", name);
        return true;
    });
}

// ---- Proxy ----

int CQVSysNet::ProxySet(uint32_t, uint32_t enable, const char* host, const char* user,
                        const char* password)
{
    CQVAutoLock guard(m_lock);
    if (!m_proxyHost.Assign(host) || !m_proxyUser.Assign(user) || !m_proxyPass.Assign(password)) {
        // Never half a setting (a host without its password): off and empty.
        m_proxyEnable = 0;
        m_proxyHost.Free();
        m_proxyUser.Free();
        m_proxyPass.Free();
        return 0;
    }
    m_proxyEnable = enable;
    return 1;
}

int CQVSysNet::ProxyGet(uint32_t, char* host, uint32_t hostSize, char* user, uint32_t userSize,
                        char* password, uint32_t passwordSize)
{
    if (!host || !user || !password || hostSize == 0 || userSize == 0 || passwordSize == 0)
        return 0;
    QVSysProxySource source;
    {
        CQVAutoLock guard(m_lock);
        if (!m_proxyEnable) {
            host[0] = user[0] = password[0] = 0;
            return 1;
        }
        if (!m_proxyHost.Empty()) {
            if (m_proxyHost.Length() >= hostSize || m_proxyUser.Length() >= userSize ||
                m_proxyPass.Length() >= passwordSize)
                return 0;
            memcpy(host, m_proxyHost.Str(), m_proxyHost.Length() + 1);
            memcpy(user, m_proxyUser.Str(), m_proxyUser.Length() + 1);
            memcpy(password, m_proxyPass.Str(), m_proxyPass.Length() + 1);
            return 1;
        }
        source = m_proxySource ? m_proxySource : EnvironmentProxy;
    }
    CQVStrBuf system;
    if (!source(system))
        return 0;
    if (system.Empty()) {
        host[0] = 0; // direct; user and password stay as they are
        return 1;
    }
    CopyCut(host, hostSize, system.Str());
    user[0] = password[0] = 0;
    return 1;
}

int CQVSysNet::LoadProxySetting(const char* path)
{
    char defPath[1024];
    if (!path) {
        if (!qvDefSettingPath(defPath, sizeof defPath))
            return 0;
        path = defPath;
    }
    CQVSetting setting;
    if (!setting.Load(path))
        return 0;
    // Each Get's text lasts only until the next Get: copy it out first.
    CQVStrBuf host, user, password;
    if (!host.Assign(setting.Get("PROXY.Host")) || !user.Assign(setting.Get("PROXY.User")) ||
        !password.Assign(setting.Get("PROXY.Pass")))
        return 0;
    return ProxySet(0, host.Empty() ? 0 : 1, host.Str(), user.Str(), password.Str());
}
