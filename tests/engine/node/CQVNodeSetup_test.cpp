// The node's set-up and clean-up: option rules, module attachment,
// Initialize failing at each step, Clean and its log lines, and the address
// and configuration operations.
#include <arpa/inet.h>

#include <cstring>

#include "QVFakeExt.h"
#include "QVNodeFixture.h"
#include "qvAlloc.h"
#include "qvResolve.h"

namespace {

class NodeSetup : public QVNodeTest { };

// An object count outside 1..65534 keeps the default; a request time-out
// of 1..60 s becomes 60 s and 0 means none.
TEST_F(NodeSetup, OptionRulesAtInitialize)
{
    const struct Case {
        uint32_t QVNodeOption::*option;
        uint32_t given;
        uint32_t (CQVNode::*read)() const;
        uint32_t expected;
    } cases[] = {
        {&QVNodeOption::maxObject, 0, &CQVNode::ObjectCapacity, 512},
        {&QVNodeOption::maxObject, 70000, &CQVNode::ObjectCapacity, 512},
        {&QVNodeOption::maxObject, 65535, &CQVNode::ObjectCapacity, 512},
        {&QVNodeOption::maxObject, 1000, &CQVNode::ObjectCapacity, 1000},
        {&QVNodeOption::maxObject, 1, &CQVNode::ObjectCapacity, 1},
        {&QVNodeOption::maxObject, 65534, &CQVNode::ObjectCapacity, 65534},
        {&QVNodeOption::extReqTimeout, 0, &CQVNode::RequestTimeout, 0},
        {&QVNodeOption::extReqTimeout, 1, &CQVNode::RequestTimeout, 60},
        {&QVNodeOption::extReqTimeout, 30, &CQVNode::RequestTimeout, 60},
        {&QVNodeOption::extReqTimeout, 60, &CQVNode::RequestTimeout, 60},
        {&QVNodeOption::extReqTimeout, 61, &CQVNode::RequestTimeout, 61},
        {&QVNodeOption::extReqTimeout, 90, &CQVNode::RequestTimeout, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.read == &CQVNode::ObjectCapacity ? "maxObject " : "extReqTimeout ")
                     << c.given);
        option = QVNodeOption{};
        option.*c.option = c.given;
        Start();
        EXPECT_EQ((node->*c.read)(), c.expected);
        node->Release();
        node = nullptr;
    }
}

TEST_F(NodeSetup, SocketConfigurationFollowsTheOptions)
{
    option.maxPeer = 300;
    option.type = 1;
    option.sktBufSize[0] = 0; // keeps 64
    option.sktBufSize[1] = 100;
    option.sktBufSize[2] = 65534; // the receive size would pass 16 bits
    option.sktBufSize[3] = 128;
    option.tryTime[0] = 7;
    option.tryTime[5] = 100000;
    option.option = 0x10;
    option.connectDelay = 3;
    strcpy(option.selfName, "me");
    Start();
    const QVSockConfig& c = socket.config;
    EXPECT_EQ(c.sockets, 300);
    EXPECT_EQ(c.serverMode, 1);
    EXPECT_EQ(c.sendSlots[0], 64);
    EXPECT_EQ(c.recvSlots[0], 80);
    EXPECT_EQ(c.sendSlots[1], 100);
    EXPECT_EQ(c.recvSlots[1], 125);
    EXPECT_EQ(c.sendSlots[2], 65534);
    EXPECT_EQ(c.recvSlots[2], 65535);
    EXPECT_EQ(c.recvSlots[3], 160);
    EXPECT_EQ(c.wndMin[0], 0);
    EXPECT_EQ(c.tryTime[0], 7);
    EXPECT_EQ(c.tryTime[5], 0xFFFF);
    EXPECT_EQ(c.option, 0x10u);
    EXPECT_EQ(c.connectDelay, 3u);
    EXPECT_EQ(peer.selfName, "me");
    EXPECT_EQ(peer.atServer, 1u);
    EXPECT_EQ(peer.option, 0x10u);
    EXPECT_EQ(peer.EntryCount(), 300u);
}

TEST_F(NodeSetup, AttachRules)
{
    Make();
    QVRecordingClass other{"X", "X", &calls};
    EXPECT_EQ(node->ClassAttach(nullptr, 4, 1), 0);
    EXPECT_EQ(node->ClassAttach(&data, 16, 1), 0);
    EXPECT_EQ(node->ClassAttach(&data, 4, 0), 0);
    EXPECT_EQ(node->ClassAttach(&data, 4, 65535), 0);
    EXPECT_EQ(node->ClassAttach(&data, 4, 65534), 1);
    EXPECT_EQ(node->ClassAttach(&other, 4, 1), 0) << "occupied";
    QVFakeExt e1{"E1", &calls}, e5{"E5", &calls};
    EXPECT_EQ(node->ExtAttach(&e1, 16, 1), 0);
    EXPECT_EQ(node->ExtAttach(&e1, 1, 0), 0);
    EXPECT_EQ(node->ExtAttach(&e1, 1, 32767), 1);
    EXPECT_EQ(node->ExtAttach(&e5, 1, 1), 0);
    EXPECT_EQ(node->ExtLink(1, 5), 0) << "5 not attached";
    EXPECT_EQ(node->ExtAttach(&e5, 5, 1), 1);
    EXPECT_EQ(node->ExtLink(5, 1), 1);
    EXPECT_EQ(e5.linked, &e1);
    EXPECT_EQ(calls.Count("E5.Link(1)"), 1u);
}

TEST_F(NodeSetup, InitializeRunsModulesInOrderAndStartsTheThread)
{
    Make(false);
    QVFakeExt ext{"Ext", &calls};
    ASSERT_EQ(node->ExtAttach(&ext, 2, 9), 1);
    ASSERT_EQ(node->ClassAttach(&data, QV_CLASS_Data, 5), 1);
    option.paramMode = 0;
    option.maxGroup = 7;
    ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
    EXPECT_TRUE(Logged(1, "Node: Initialize: success"));
    EXPECT_TRUE(node->IsRunning());
    EXPECT_TRUE(node->HasDispatchThread());
    EXPECT_TRUE(collect.initialized);
    std::vector<std::string> expected{"Socket.Initialize()", "Ext.OnInitialize(9)",
                                      "Peer.OnInitialize(256,0)", "Group.OnInitialize(7,0)",
                                      "Data.OnInitialize(5,0)"};
    EXPECT_EQ(calls.Lines(), expected);
    EXPECT_EQ(node->Initialize(nullptr, nullptr, &option), 0) << "already running";
    EXPECT_TRUE(node->IsRunning());
    EXPECT_EQ(node->ClassProc()->GetClassByName("QV_CLASS_Group"), 1u);
    EXPECT_EQ(node->ClassProc()->GetClassByName("QV_CLASS_Data"), 4u);
    EXPECT_EQ(node->ClassProc()->GetClassByName("QV_CLASS_File"), 0xFFFFu);
    node->Release(); // before the module it cleans goes away
    node = nullptr;
    EXPECT_EQ(calls.Count("Ext.OnClean()"), 1u);
}

// Each failing step logs its text and leaves no thread, no table and no
// running module behind.
TEST_F(NodeSetup, InitializeFailingAtEachStepLeavesNothingRunning)
{
    enum Fault {
        Collect,
        PeerSlot,
        GroupSlot,
        Ext,
        ClassAt4,
        ExtList,
        ObjectList,
        ObjectHash,
        MCastList,
        WaiterList,
        HandleTimeout,
        Cache
    };
    struct Case {
        Fault fault;
        const char* text;
    } cases[] = {
        {Collect, "Node: Initialize: Init data collect client failed!"},
        {PeerSlot, "Node: Initialize: Attach QV_CLASS_Peer failed!"},
        {GroupSlot, "Node: Initialize: Attach QV_CLASS_Group failed!"},
        {Ext, "Node: Initialize: Initialize extend module failed! uInd=3"},
        {ClassAt4, "Node: Initialize: Initialize class module failed! uInd=4"},
        {ExtList, "Node: Initialize: Alloc ext instance list failed!"},
        {ObjectList, "Node: Initialize: Alloc object list failed!"},
        {ObjectHash, "Node: Initialize: Alloc object hash table failed!"},
        {MCastList, "Node: Initialize: Alloc mcast list failed!"},
        {WaiterList, "Node: Initialize: Alloc waiter list failed!"},
        {HandleTimeout, "Node: Initialize: Alloc handle timeout failed!"},
        {Cache, "Node: Initialize: init group cache failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QVCallLog local;
        QVFakeSocketLayer sock{&local};
        QVFakePeerClass p{&local};
        QVFakeGroupClass g{&local};
        QVFakeCollect col;
        QVRecordingClass d{"QV_CLASS_Data", "Data", &local};
        QVRecordingClass blocker{"B", "B", &local};
        QVFakeExt ext{"Ext", &local};
        QVNodeParts parts;
        parts.socket = &sock;
        parts.peer = &p;
        parts.group = &g;
        parts.collect = &col;
        CQVNode* n = qvNodeCreateWith(parts);
        ASSERT_NE(n, nullptr);
        n->ClassAttach(&d, QV_CLASS_Data, 4);
        n->ExtAttach(&ext, 3, 1);
        col.initResult = c.fault != Collect;
        if (c.fault == PeerSlot)
            n->ClassAttach(&blocker, QV_CLASS_Peer, 1);
        if (c.fault == GroupSlot)
            n->ClassAttach(&blocker, QV_CLASS_Group, 1);
        ext.initResult = c.fault != Ext;
        d.initResult = c.fault != ClassAt4;
        if (c.fault >= ExtList)
            qvAllocFailAfter(c.fault - ExtList);
        int r = n->Initialize(nullptr, nullptr, &option);
        qvAllocFailAfter(-1);
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(Logged(0, c.text));
        EXPECT_FALSE(n->IsRunning());
        EXPECT_FALSE(n->HasDispatchThread());
        EXPECT_FALSE(n->HasTables());
        EXPECT_FALSE(col.initialized);
        // Whatever was initialised was cleaned again.
        EXPECT_EQ(local.Count("Peer.OnInitialize"), local.Count("Peer.OnClean"));
        EXPECT_EQ(local.Count("Ext.OnInitialize") - (c.fault == Ext), local.Count("Ext.OnClean"));
        EXPECT_EQ(local.Count("Data.OnInitialize") - (c.fault == ClassAt4),
                  local.Count("Data.OnClean"));
        n->Release();
        ClearLogs();
    }
}

// A failing socket layer undoes itself; the node is left for its owner to
// release, which cleans the rest.
TEST_F(NodeSetup, SocketFailureIsCleanedByRelease)
{
    Make(false);
    socket.initResult = 0;
    EXPECT_EQ(node->Initialize(nullptr, nullptr, &option), 0);
    EXPECT_TRUE(Logged(0, "Node: Initialize: Initialize socket failed!"));
    EXPECT_FALSE(node->HasDispatchThread());
    EXPECT_FALSE(node->HasTables());
    EXPECT_TRUE(collect.initialized);
    node->Release();
    node = nullptr;
    EXPECT_FALSE(collect.initialized);
}

TEST_F(NodeSetup, CleanLogsItsTwelveStepsAndRepeatsHarmlessly)
{
    Start(false);
    uint32_t d = node->ObjectAdd("D", QV_CLASS_Data, 0, 0);
    data.proc()->ObjNotify(d, 5, 0, 0);
    ClearLogs();
    node->Clean();
    auto lines = LogsFrom("Node: clean");
    std::vector<std::pair<uint32_t, std::string>> expected{
        {1, "Node: clean, begin"},
        {3, "Node: clean, Disp thread stop"},
        {3, "Node: clean, Socket clean"},
        {3, "Node: clean, All class clean"},
        {3, "Node: clean, All extend clean"},
        {3, "Node: clean, All extend list clean"},
        {3, "Node: clean, Free handle result"},
        {3, "Node: clean, Free Notify"},
        {3, "Node: clean, Free Handle"},
        {3, "Node: clean, Free waiter"},
        {3, "Node: clean, Free mcastlist"},
        {1, "Node: clean, finish"}};
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(node->IsRunning());
    EXPECT_FALSE(node->HasDispatchThread());
    EXPECT_FALSE(node->HasTables());
    EXPECT_EQ(data.cleanCount(), 1);
    EXPECT_EQ(node->Seconds(), 0u);
    node->Clean();
    EXPECT_EQ(data.cleanCount(), 1) << "a class is cleaned once";
    EXPECT_EQ(socket.cleanCount, 2);
    // The classes stay attached, so a second Initialize stops at their slots.
    EXPECT_EQ(node->Initialize(nullptr, nullptr, &option), 0);
    EXPECT_TRUE(Logged(0, "Node: Initialize: Attach QV_CLASS_Peer failed!"));
}

// ---- addresses and configuration ----

int LoopCard(const char* card, QVNetAddr* addr)
{
    if (strcmp(card, "lo") != 0)
        return 0;
    *addr = QVNetAddr{};
    inet_pton(AF_INET, "127.0.0.1", addr->ip + 12);
    return 1;
}

int FakeDomain(const char* text, QVNetAddr* addr, int* isDomain)
{
    if (strcmp(text, "server.test:4000") == 0) {
        *addr = QVNetAddr{};
        inet_pton(AF_INET, "10.0.0.9", addr->ip + 12);
        addr->port = 4000;
        *isDomain = 1;
        return 1;
    }
    return qvDomainToAddr(text, 2, addr, isDomain, 0, 1);
}

std::string Ip4(const QVNetAddr& a)
{
    char text[32];
    inet_ntop(AF_INET, a.ip + 12, text, sizeof(text));
    return text;
}

TEST_F(NodeSetup, SetAddrForms)
{
    struct Case {
        const char* text;
        int result;
        const char* ip;
        uint16_t port, extra;
        const char* serverName;
    } cases[] = {
        {"netif#lo:8000", 1, "127.0.0.1", 8000, 0, ""},
        {"natmode#1.2.3.4:5000", 1, "1.2.3.4", 5000, 1, "1.2.3.4:5000"},
        {"1.2.3.4:80", 1, "1.2.3.4", 80, 0, ""},
        {"server.test:4000", 1, "10.0.0.9", 4000, 1, "server.test:4000"},
        {"[::1]:9", 1, nullptr, 9, 0, ""},
        {"0.0.0.0:5000", 0, nullptr, 0, 0, nullptr},
        {"netif#eth9:8000", 0, nullptr, 0, 0, nullptr},
        {"netif#lo", 0, nullptr, 0, 0, nullptr},
        {"netif#lo:port", 0, nullptr, 0, 0, nullptr},
        {"netif#lo:70000", 0, nullptr, 0, 0, nullptr},
        {"other.test:80", 0, nullptr, 0, 0, nullptr},
        {"", 0, nullptr, 0, 0, nullptr},
    };
    QVNodeResolver resolver;
    resolver.cardAddr = LoopCard;
    resolver.domainToAddr = FakeDomain;
    Make(true, resolver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        socket.localAddrCalls = 0;
        EXPECT_EQ(node->SetAddr(c.text), c.result);
        EXPECT_EQ(socket.localAddrCalls, c.result);
        if (!c.result)
            continue;
        if (c.ip) {
            EXPECT_EQ(Ip4(socket.localAddr), c.ip);
        }
        EXPECT_EQ(socket.localAddr.port, c.port);
        EXPECT_EQ(socket.localAddr.extra, c.extra);
        EXPECT_EQ(peer.serverName, c.serverName);
    }
    EXPECT_EQ(node->SetAddr(nullptr), 0);
    EXPECT_EQ(node->SetAddr(std::string(128, '1').c_str()), 0);
    EXPECT_TRUE(Logged(0, "qvNode: SetAddr failed, addrress is not a domain and the ip is zero!"));
    EXPECT_TRUE(Logged(0, "Node: SetAddr, Get ip from net card failed, NetIf=eth9"));
    EXPECT_TRUE(Logged(1,
                       "Node: SetAddr, Get ip from net card success, NetIf=lo, "
                       "Addr=0:0:0:7f000001:8000:0"));
    EXPECT_TRUE(Logged(1, "Node: SetAddr, NAT mode, Addr=1.2.3.4:5000"));
}

// Without a test resolver the node uses the machine's: the loopback card
// has 127.0.0.1 on Linux.
TEST_F(NodeSetup, DefaultResolutionUsesTheMachinesCards)
{
    Make();
    EXPECT_EQ(node->SetAddr("netif#lo:8000"), 1);
    EXPECT_EQ(Ip4(socket.localAddr), "127.0.0.1");
    EXPECT_EQ(socket.localAddr.port, 8000);
    EXPECT_EQ(socket.localAddr.extra, 0);
    EXPECT_EQ(node->SetAddr("netif#qv-no-such-card:8000"), 0);
    EXPECT_EQ(node->SetAddr("0:0:0:7f000001:9000:0"), 1) << "raw form";
    EXPECT_EQ(socket.localAddr.port, 9000);
}

TEST_F(NodeSetup, AddrCheckPrefersTheServerName)
{
    Make();
    char buffer[64];
    EXPECT_EQ(node->AddrCheck(buffer, sizeof(buffer), 0), 0) << "no name, no own address";
    socket.selfAddrResult = 1;
    inet_pton(AF_INET, "192.168.1.2", socket.selfAddr.ip + 12);
    socket.selfAddr.port = 7;
    EXPECT_EQ(node->AddrCheck(buffer, sizeof(buffer), 0), 1);
    EXPECT_STREQ(buffer, "0:0:0:c0a80102:7:0");
    EXPECT_EQ(node->AddrCheck(buffer, 5, 0), 0) << "the raw text does not fit";
    peer.serverName = "login.test";
    EXPECT_EQ(node->AddrCheck(buffer, sizeof(buffer), 0), 1);
    EXPECT_STREQ(buffer, "login.test");
}

TEST_F(NodeSetup, SmallConfigurationOperations)
{
    Make();
    EXPECT_EQ(node->SetOption(0, "1200"), 1);
    EXPECT_EQ(socket.mdu, 1200u);
    EXPECT_EQ(node->SetOption(0, "2000"), 0);
    EXPECT_EQ(node->SetOption(0, ""), 0);
    EXPECT_EQ(node->SetOption(1, "100"), 0);
    EXPECT_EQ(socket.mduCalls, 2);
    EXPECT_EQ(node->SetCert("cert-text"), 1);
    EXPECT_EQ(peer.hostParam, "cert-text");
    QVRelayItem relays[2] = {};
    EXPECT_EQ(node->SetRelayList(relays, 2), 1);
    EXPECT_EQ(socket.relayCount, 2u);
    EXPECT_EQ(socket.relayFromServer, 0u);
    int marker = 0;
    socket.drivPriv = &marker;
    EXPECT_EQ(node->GetDrivPriv(0), &marker);
    EXPECT_EQ(node->GetDrivPriv(1), nullptr);
    EXPECT_EQ(node->Reserved7(1, 2, 3), 0);
}

} // namespace
