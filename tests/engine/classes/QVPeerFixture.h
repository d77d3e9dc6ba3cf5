// A node with the real Peer class on a fake socket layer, served by hand on
// a manually driven clock: the Group class is the node tests' stand-in, a
// recording class sits at the Data index, and a recording host side takes
// the events and replies.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CQVClassPeer.h"
#include "CQVNode.h"
#include "IQVNodeProc.h"
#include "IQVSocketLANPriv.h"
#include "QVFakePeerClass.h"
#include "QVFakeSocketLayer.h"
#include "QVRecordingClass.h"

// The host side: records events and replies; answers events with `answer`.
class QVPeerHost final : public IQVNodeProc {
public:
    struct Item {
        uint32_t object;
        uint32_t code; // event method, or reply error
        std::string text;
        uint32_t size;
        uint32_t handle; // event handle, or reply param
        uint32_t peer;
    };
    int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                uint32_t param) override
    {
        replies.push_back({object, static_cast<uint32_t>(error), Text(data, size), size, param, 0});
        return 0;
    }
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t peer) override
    {
        events.push_back({object, method, Text(data, size), size, handle, peer});
        return answer;
    }
    static std::string Text(const void* data, uint32_t size)
    {
        if (!data)
            return "";
        return size ? std::string(static_cast<const char*>(data), size)
                    : std::string(static_cast<const char*>(data));
    }
    int answer = -1;
    std::vector<Item> events, replies;
};

// A LAN driver stand-in: a scan table and the names that answer at once.
class QVFakeLan final : public IQVSocketLANPriv {
public:
    int Enable(uint32_t flag, uint32_t family, const char* name, const char* label) override
    {
        enabled = flag;
        this->family = family;
        this->name = name ? name : "";
        this->label = label ? label : "";
        return enableResult;
    }
    int ReEnable() override { return 1; }
    int IsAddrLan(const QVNetAddr*) override { return 0; }
    int ScanStart(uint32_t ageLimit) override
    {
        scans++;
        lastAge = ageLimit;
        return scanResult;
    }
    uint32_t ScanGet(QVLanScanItem* out, uint32_t count) override
    {
        if (!out)
            return static_cast<uint32_t>(items.size());
        uint32_t n = 0;
        for (; n < count && n < items.size(); n++)
            out[n] = items[n];
        return n;
    }
    int ScanHasResult(const char* peer) override
    {
        for (const QVLanScanItem& i : items)
            if (strcmp(i.name, peer) == 0)
                return 1;
        return 0;
    }
    void AddPeer(const char* peerName, const QVNetAddr& addr)
    {
        QVLanScanItem item{};
        item.addr = addr;
        snprintf(item.name, sizeof(item.name), "%s", peerName);
        items.push_back(item);
    }
    std::vector<QVLanScanItem> items;
    uint32_t enabled = 0, family = 9, scans = 0, lastAge = 0;
    std::string name, label;
    int enableResult = 1, scanResult = 1;
};

inline QVNetAddr qvTestAddr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    QVNetAddr addr{};
    addr.ip[12] = a;
    addr.ip[13] = b;
    addr.ip[14] = c;
    addr.ip[15] = d;
    addr.port = port;
    return addr;
}

class QVPeerTest : public ::testing::Test {
protected:
    QVCallLog calls;
    QVFakeSocketLayer socket{&calls};
    CQVClassPeer peer;
    QVFakeGroupClass group{&calls};
    QVFakeCollect collect;
    QVRecordingClass data{"QV_CLASS_Data", "Data", &calls};
    // Attached at the Data index instead of the recording class when set.
    IQVClass* dataClass = nullptr;
    QVPeerHost host;
    QVFakeLan lan;
    CQVNode* node = nullptr;
    QVNodeOption option;
    std::function<void()> beforeInit;

    void TearDown() override
    {
        if (node)
            node->Release();
        node = nullptr;
    }

    // Makes and initialises the node; server: a server node.
    void Start(bool server = false, uint32_t maxPeer = 16)
    {
        snprintf(option.selfName, sizeof(option.selfName), "%s", "me");
        option.type = server ? 1 : 0;
        option.maxPeer = maxPeer;
        QVNodeParts parts;
        parts.socket = &socket;
        parts.peer = &peer;
        parts.group = &group;
        parts.collect = &collect;
        parts.manualDispatch = true;
        node = qvNodeCreateWith(parts);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->ClassAttach(dataClass ? dataClass : &data, QV_CLASS_Data, 16), 1);
        if (beforeInit)
            beforeInit(); // further classes and extension modules
        ASSERT_EQ(node->Initialize(nullptr, &host, &option), 1);
        socket.lanPriv = static_cast<IQVSocketLANPriv*>(&lan);
        Serve();
    }

    // A fresh node over the same class and fakes (for tables of cases).
    void Restart(bool server = false, uint32_t maxPeer = 16)
    {
        TearDown();
        socket.socks.clear();
        socket.newIds.clear();
        socket.deleted.clear();
        socket.moves.clear();
        socket.dropHandles.clear();
        host.events.clear();
        host.replies.clear();
        Start(server, maxPeer);
    }

    IQVClassProc* proc() { return node->ClassProc(); }
    void Serve() { node->DispatchPending(); }
    // Whole seconds of the node clock, each served.
    void Seconds(uint32_t n)
    {
        // One 100 ms pass per ten ticks, each served (the node's work bits
        // do not count passes).
        for (uint32_t i = 0; i < n * 10; i++) {
            socket.Tick(10);
            Serve();
        }
    }

    // 100 ms passes until the class's own clock (its OnTimer seconds)
    // reaches `now`.
    void UntilNow(uint32_t now)
    {
        for (int i = 0; i < 10000 && peer.Now() < now; i++) {
            socket.Tick(10);
            Serve();
        }
        ASSERT_EQ(peer.Now(), now);
    }

    // Adds a peer object; its entry index out.
    uint32_t AddPeer(const char* name, uint32_t flag = 0, uint32_t* entry = nullptr)
    {
        uint32_t h = node->ObjectAdd(name, QV_CLASS_Peer, 0, flag);
        uint32_t priv = 0xFFFFFFFF;
        if (h)
            node->ObjectGetPrivate(h, &priv);
        if (entry)
            *entry = priv;
        Serve();
        return h;
    }
    uint32_t EntryOf(uint32_t object)
    {
        uint32_t priv = 0xFFFFFFFF;
        node->ObjectGetPrivate(object, &priv);
        return priv;
    }
    std::string NameOf(uint32_t object)
    {
        char name[128] = {};
        if (!proc()->ObjGetName(object, name, sizeof(name)))
            return "";
        return name;
    }
    // An incoming socket from addr announcing name; the new-socket index.
    uint32_t Incoming(const QVNetAddr& addr, const char* name, uint32_t lanFlag = 0)
    {
        uint32_t id = socket.NewId(addr, name, lanFlag);
        EXPECT_EQ(socket.Event(QV_SOCKEV_NEW, 0, 0, 0, 0, id), 1);
        int sock = socket.SockAt(addr);
        EXPECT_GE(sock, 0);
        return sock >= 0 ? socket.socks[sock].cmnParam >> 16 : 0xFFFF;
    }
    // The connect event of a socket by its current owner value.
    int Connect(const QVNetAddr& addr)
    {
        int sock = socket.SockAt(addr);
        if (sock < 0)
            return -1;
        int r = socket.Event(QV_SOCKEV_CONNECT, 0, 0, 0, 0, socket.socks[sock].cmnParam);
        Serve();
        return r;
    }
    // Delivers a message of the Peer class (object id 0) from an entry.
    int Deliver(uint32_t entry, uint32_t method, const void* bytes, uint32_t size,
                uint32_t param = 0, uint32_t prio = 0)
    {
        const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
        if (!e || e->sock == CQVClassPeer::kNone)
            return -1;
        socket.Inject(e->sock, method, bytes, size, 0, prio, param);
        int r = socket.Event(QV_SOCKEV_RECEIVED, prio, method, 0, param, entry << 16);
        Serve();
        return r;
    }
};
