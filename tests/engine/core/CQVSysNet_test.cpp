// Network information: cards from a replaced card source (never the
// machine's own), the proxy with a replaced system source and from the
// environment and the settings file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CQVLog.h"
#include "CQVSetting.h"
#include "CQVSysNet.h"
#include "qvAlloc.h"
#include "qvOsDebug.h"

namespace {

QVNetCard Card(const char* name, const char* ipv4, uint8_t macLast)
{
    QVNetCard card{};
    strcpy(card.name, name);
    if (ipv4) {
        card.hasIPv4 = true;
        inet_pton(AF_INET, ipv4, card.ipv4);
    }
    if (macLast) {
        uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0xab, macLast};
        memcpy(card.mac, mac, 6);
    }
    return card;
}

// lo (no hardware address), eth0 twice, wlan0 without an IPv4 address.
int FourCards(std::vector<QVNetCard>& cards)
{
    cards.push_back(Card("lo", "127.0.0.1", 0));
    cards.push_back(Card("eth0", "10.0.0.5", 0x01));
    cards.push_back(Card("eth0", "10.0.0.6", 0x02));
    cards.push_back(Card("wlan0", nullptr, 0xcd));
    return 1;
}

int NoCards(std::vector<QVNetCard>&)
{
    return 0;
}

std::string Ipv4Of(const QVNetAddr& a)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a.ip + 12, text, sizeof text);
    return text;
}

class SysNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        net.SetCardSource(FourCards);
        debugSinkPrev = qvOsDebugSetSink([this](const char* line) { debug += line; });
    }
    void TearDown() override { qvOsDebugSetSink(debugSinkPrev); }

    CQVSysNet net;
    std::string debug;
    QVOsDebugSink debugSinkPrev;
};

TEST_F(SysNetTest, CardAddressByName)
{
    struct Case {
        const char* name;
        uint32_t kind;
        int ok;
        const char* ip;
    } cases[] = {
        {"eth0", 0, 1, "10.0.0.5"},                          // the first card of that name
        {"lo", 0, 1, "127.0.0.1"},  {"eth0", 1, 0, nullptr}, // IPv4 only
        {"wlan0", 0, 0, nullptr},                            // no IPv4 address: nothing to give
        {"eth", 0, 0, nullptr},                              // exact names
        {"", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        QVNetAddr addr{};
        addr.port = 9;
        EXPECT_EQ(net.NetCardGetAddr(c.name, &addr, c.kind), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(Ipv4Of(addr), c.ip);
            EXPECT_EQ(qvAddrType(&addr), QV_ADDR_IPV4);
            EXPECT_EQ(addr.port, 0);
        }
    }
    QVNetAddr addr;
    EXPECT_EQ(net.NetCardGetAddr(nullptr, &addr, 0), 0);
}

TEST_F(SysNetTest, PreferredCard)
{
    QVNetAddr addr;
    EXPECT_EQ(net.DefNetCardGetAddr(&addr, 0), 0);
    EXPECT_EQ(net.DefNetCardSet(nullptr), 0);
    EXPECT_EQ(net.DefNetCardSet("eth0"), 1);
    ASSERT_EQ(net.DefNetCardGetAddr(&addr, 0), 1);
    EXPECT_EQ(Ipv4Of(addr), "10.0.0.5");
    EXPECT_EQ(net.DefNetCardGetAddr(&addr, 1), 0);
    EXPECT_EQ(net.DefNetCardSet(""), 1);
    EXPECT_EQ(net.DefNetCardGetAddr(&addr, 0), 0);
}

TEST_F(SysNetTest, MacListLeavesOutZeroAddressesAndKeepsTheCount)
{
    char macs[8][QV_SYSNET_MAC_SIZE];
    ASSERT_EQ(net.GetMacList(macs, 8), 3u);
    EXPECT_STREQ(macs[0], "02005E10AB01");
    EXPECT_STREQ(macs[1], "02005E10AB02");
    EXPECT_STREQ(macs[2], "02005E10ABCD");
    EXPECT_EQ(net.GetMacList(macs, 2), 2u);
    EXPECT_EQ(net.GetMacList(macs, 0), 0u);
    EXPECT_EQ(net.GetMacList(nullptr, 4), 0u);
}

TEST_F(SysNetTest, CardNamesListedOnce)
{
    char names[8][QV_SYSNET_CARD_SIZE];
    ASSERT_EQ(net.ListNetCardInfo(names, 8), 3u);
    EXPECT_STREQ(names[0], "lo");
    EXPECT_STREQ(names[1], "eth0");
    EXPECT_STREQ(names[2], "wlan0");
    EXPECT_NE(debug.find("CQVSysNet::ListNetCardInfo, szItf=wlan0"), std::string::npos);
    EXPECT_EQ(net.ListNetCardInfo(names, 2), 2u);
    EXPECT_STREQ(names[1], "eth0");
}

TEST_F(SysNetTest, UnreadableCardListFailsAndIsLogged)
{
    std::string folder = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/sysnetlog";
    mkdir(folder.c_str(), 0700);
    ASSERT_EQ(qvLogOpen(0xF, folder.c_str(), "sysnet", 0, 0), 1);
    net.SetCardSource(NoCards);
    QVNetAddr addr;
    char names[2][QV_SYSNET_CARD_SIZE];
    char macs[2][QV_SYSNET_MAC_SIZE];
    EXPECT_EQ(net.NetCardGetAddr("eth0", &addr, 0), 0);
    EXPECT_EQ(net.ListNetCardInfo(names, 2), 0u);
    EXPECT_EQ(net.GetMacList(macs, 2), 0u);
    CQVLog::Instance().Close();
    std::string text;
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(folder + "/" + e->d_name);
        std::stringstream all;
        all << in.rdbuf();
        text += all.str();
    }
    closedir(dir);
    size_t count = 0;
    for (size_t at = text.find("SysNet: iphelper read adapinfo failed."); at != std::string::npos;
         at = text.find("SysNet: iphelper read adapinfo failed.", at + 1))
        ++count;
    EXPECT_EQ(count, 3u);
}

// ---- Proxy ----

int DirectProxy(CQVStrBuf& proxy)
{
    proxy.Free();
    return 1;
}

int SomeProxy(CQVStrBuf& proxy)
{
    proxy = "sysproxy.test:3128";
    return 1;
}

int UnreadableProxy(CQVStrBuf&)
{
    return 0;
}

struct ProxyBuffers {
    char host[128];
    char user[64];
    char pass[64];
    ProxyBuffers()
    {
        strcpy(host, "h-before");
        strcpy(user, "u-before");
        strcpy(pass, "p-before");
    }
};

TEST_F(SysNetTest, ProxyGetCases)
{
    std::string host200(200, 'h');
    std::string user64(64, 'u');
    struct Case {
        const char* what;
        uint32_t enable;
        const char* host;
        const char* user;
        const char* pass;
        QVSysProxySource system;
        int ok;
        const char* wantHost;
        const char* wantUser;
        const char* wantPass;
    } cases[] = {
        {"off", 0, "p.test:1", "u", "p", SomeProxy, 1, "", "", ""},
        {"stored", 1, "p.test:1", "u", "pw", SomeProxy, 1, "p.test:1", "u", "pw"},
        {"host too long", 1, host200.c_str(), "u", "pw", SomeProxy, 0, "h-before", "u-before",
         "p-before"},
        {"user too long", 1, "p.test:1", user64.c_str(), "pw", SomeProxy, 0, "h-before", "u-before",
         "p-before"},
        {"system direct", 1, "", "u", "pw", DirectProxy, 1, "", "u-before", "p-before"},
        {"system proxy", 1, "", "u", "pw", SomeProxy, 1, "sysproxy.test:3128", "", ""},
        {"system unreadable", 1, "", "u", "pw", UnreadableProxy, 0, "h-before", "u-before",
         "p-before"},
    };
    for (const Case& c : cases) {
        net.SetProxySource(c.system);
        EXPECT_EQ(net.ProxySet(0, c.enable, c.host, c.user, c.pass), 1);
        ProxyBuffers b;
        EXPECT_EQ(
            net.ProxyGet(0, b.host, sizeof b.host, b.user, sizeof b.user, b.pass, sizeof b.pass),
            c.ok)
            << c.what;
        EXPECT_STREQ(b.host, c.wantHost) << c.what;
        EXPECT_STREQ(b.user, c.wantUser) << c.what;
        EXPECT_STREQ(b.pass, c.wantPass) << c.what;
    }
    ProxyBuffers b;
    EXPECT_EQ(net.ProxyGet(0, nullptr, 128, b.user, 64, b.pass, 64), 0);
    EXPECT_EQ(net.ProxyGet(0, b.host, 128, b.user, 64, nullptr, 64), 0);
    // A system proxy text is cut to the host buffer.
    net.SetProxySource(SomeProxy);
    net.ProxySet(0, 1, "", "", "");
    char small[9];
    EXPECT_EQ(net.ProxyGet(0, small, sizeof small, b.user, 64, b.pass, 64), 1);
    EXPECT_STREQ(small, "sysproxy");
    // The password never reaches the debug output.
    EXPECT_EQ(debug.find("pw"), std::string::npos);
}

TEST_F(SysNetTest, ProxySetWithoutMemoryLeavesTheProxyOff)
{
    net.SetProxySource(SomeProxy);
    ASSERT_EQ(net.ProxySet(0, 1, "old.test:1", "u", "old"), 1);
    // The host fits, the user does not: no half setting remains.
    qvAllocFailAfter(1);
    int result = net.ProxySet(0, 1, "p.test:1", "user", "pw");
    qvAllocFailAfter(-1);
    EXPECT_EQ(result, 0);
    ProxyBuffers b;
    EXPECT_EQ(net.ProxyGet(0, b.host, sizeof b.host, b.user, sizeof b.user, b.pass, sizeof b.pass),
              1);
    EXPECT_STREQ(b.host, "");
    EXPECT_STREQ(b.user, "");
    EXPECT_STREQ(b.pass, "");
}

TEST(SysNetProxy, EnvironmentGivesHostAndPort)
{
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    struct Case {
        const char* name;
        const char* value;
        const char* want;
    } cases[] = {
        {nullptr, nullptr, ""}, // nothing set: direct
        {"http_proxy", "http://proxy.test:3128/", "proxy.test:3128"},
        {"http_proxy", "http://user:secret@proxy.test:3128", "proxy.test:3128"},
        {"http_proxy", "proxy.test:8080", "proxy.test:8080"},
        {"HTTP_PROXY", "http://upper.test:1/", "upper.test:1"},
        {"all_proxy", "socks5://all.test:1080", "all.test:1080"},
    };
    for (const Case& c : cases) {
        for (const char* n : names)
            unsetenv(n);
        if (c.name)
            setenv(c.name, c.value, 1);
        CQVStrBuf proxy("stale");
        EXPECT_EQ(CQVSysNet::EnvironmentProxy(proxy), 1);
        EXPECT_STREQ(proxy.Str(), c.want) << (c.value ? c.value : "unset");
    }
    setenv("all_proxy", "http://all.test:1", 1);
    setenv("http_proxy", "http://first.test:2", 1);
    CQVStrBuf proxy;
    CQVSysNet::EnvironmentProxy(proxy);
    EXPECT_STREQ(proxy.Str(), "first.test:2");
    for (const char* n : names)
        unsetenv(n);
}

TEST(SysNetProxy, SettingsFileSetsTheProxy)
{
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/proxy.cfg";
    {
        CQVSetting setting;
        ASSERT_EQ(setting.Load(path.c_str()), 1);
        ASSERT_EQ(setting.Set("PROXY.Host", "cfg.test:8080"), 1);
        ASSERT_EQ(setting.Set("PROXY.User", "alice"), 1);
        ASSERT_EQ(setting.Set("PROXY.Pass", "pa55"), 1);
        ASSERT_EQ(setting.Save(), 1);
    }
    CQVSysNet net;
    ASSERT_EQ(net.LoadProxySetting(path.c_str()), 1);
    ProxyBuffers b;
    ASSERT_EQ(net.ProxyGet(0, b.host, sizeof b.host, b.user, sizeof b.user, b.pass, sizeof b.pass),
              1);
    EXPECT_STREQ(b.host, "cfg.test:8080");
    EXPECT_STREQ(b.user, "alice");
    EXPECT_STREQ(b.pass, "pa55");

    // No host: the proxy is off.
    {
        CQVSetting setting;
        ASSERT_EQ(setting.Load(path.c_str()), 1);
        ASSERT_EQ(setting.Set("PROXY.Host", ""), 1);
        ASSERT_EQ(setting.Save(), 1);
    }
    ASSERT_EQ(net.LoadProxySetting(path.c_str()), 1);
    ASSERT_EQ(net.ProxyGet(0, b.host, sizeof b.host, b.user, sizeof b.user, b.pass, sizeof b.pass),
              1);
    EXPECT_STREQ(b.host, "");
    EXPECT_STREQ(b.pass, "");
}

TEST(SysNetSystem, InterfaceListReads)
{
    // The machine's own cards are not asserted on; only that the list reads
    // and that a loopback card, when present, looks like one.
    std::vector<QVNetCard> cards;
    ASSERT_EQ(CQVSysNet::SystemCards(cards), 1);
    for (const QVNetCard& card : cards) {
        if (strcmp(card.name, "lo") == 0 && card.hasIPv4) {
            EXPECT_EQ(card.ipv4[0], 127);
            for (uint8_t b : card.mac)
                EXPECT_EQ(b, 0);
        }
    }
    EXPECT_EQ(qvSysNetGet(), static_cast<IQVSysNet*>(&CQVSysNet::Instance()));
}

} // namespace
