// The node the class-message targets feed: the real Peer class, the real
// Group class (or the node tests' stand-in), the class under test and its
// extension module on the fake socket layer, served by hand on a manual
// clock (the class tests' fixtures, QVPeerStatic.h). The node is a logged-in
// client "me" with the server "svr" and the synced static peer "bob"; the
// target adds the objects it feeds, synced with bob's objects of the same
// name, and then hands messages over as bob's (or the server's) node sends
// them.
//
// Message chunk: 0 sender and target (sel, see Feed), 1 u16 method,
// 3 priority, 4 u32 param, 8 u16 second id, 10 the message's bytes.
#pragma once
#include <netdb.h>

#include <functional>
#include <vector>

#include "CQVClassGroup.h"
#include "QVFuzzInput.h"
#include "QVPeerStatic.h"
#include "qvDebug.h"
#include "qvResolve.h"

// Small node tables: their set-up would dominate each input.
inline void qvFuzzSmallNode(QVNodeOption* o)
{
    o->maxPeer = 16;
    o->maxGroup = 8;
    o->maxObject = 64;
    o->maxMCast = 64;
    o->maxHandle = 32;
    o->maxNotify = 32;
}

// Host names in fuzzed messages and requests are never looked up: a lookup
// would send queries off the machine and leave the system resolver's
// per-thread state behind in the lookup thread. Every lookup fails as an
// unknown name; literal addresses never reach it.
inline void qvFuzzNoNameLookup()
{
    QVResolveHooks hooks;
    hooks.getAddrInfo = [](const char*, const char*, const addrinfo*, addrinfo** result) {
        *result = nullptr;
        return EAI_NONAME;
    };
    hooks.freeAddrInfo = [](addrinfo*) {};
    qvResolveSetHooks(&hooks);
}

class QVFuzzClassNode : public qvpeer::QVPeerStaticTest {
public:
    using QVPeerClientTest::self;
    using QVPeerClientTest::svr;
    using QVPeerTest::dataClass;
    using QVPeerTest::node;
    using QVPeerTest::Seconds;
    using QVPeerTest::Serve;

    void TestBody() override { }

    // Starts the node with cls attached at index (null: none), the real
    // Group class when realGroup, and ext attached at extIndex (null: none).
    void Begin(IQVClass* cls, uint32_t index, uint32_t maxObjects, bool realGroup,
               IQVExt* ext = nullptr, uint32_t extIndex = 0, uint32_t paramMode = 1)
    {
        qvDebugSet(0);
        qvFuzzNoNameLookup();
        option.paramMode = paramMode;
        snprintf(option.selfName, sizeof(option.selfName), "%s", "me");
        qvFuzzSmallNode(&option);
        QVNodeParts parts;
        parts.socket = &socket;
        parts.peer = &peer;
        parts.group = realGroup ? static_cast<IQVNodeGroupClass*>(&m_group) : &group;
        parts.collect = &collect;
        parts.manualDispatch = true;
        node = qvNodeCreateWith(parts);
        if (node == nullptr)
            return;
        node->ClassAttach(dataClass ? dataClass : &data, QV_CLASS_Data, 16);
        if (cls != nullptr && index != QV_CLASS_Data)
            node->ClassAttach(cls, index, maxObjects);
        if (ext != nullptr)
            node->ExtAttach(ext, extIndex, 1);
        if (node->Initialize(nullptr, &host, &option) != 1) {
            node->Release();
            node = nullptr;
            return;
        }
        socket.lanPriv = static_cast<IQVSocketLANPriv*>(&lan);
        Serve();
        self = AddPeer("me", 0x01);
        svr = AddPeer("svr", 0x02, &svrEntry);
        Request(svr, QV_PREQ_ADDR, "(Addr){203.0.113.10:3478}(Proxy){}");
        qvpeer::Bytes report = qvpeer::SyncReport(kSvrSelf, "svr");
        Deliver(svrEntry, QV_PMSG_SYNCREPORT, report.data(), static_cast<uint32_t>(report.size()));
        peer.SetLoggedIn(1);
        bob = Synced("bob", 10, &bobEntry);
    }
    bool Ready() const { return node != nullptr && bob != 0; }

    // An object of a class associated with assoc, synced with bob's object
    // of the same name (bob's handle remote).
    uint32_t AddObject(const char* name, uint32_t cls, uint32_t assoc, uint32_t remote,
                       uint32_t flag = 0)
    {
        const uint32_t h = node->ObjectAdd(name, cls, assoc, flag);
        Serve();
        if (h != 0)
            SyncObject(bobEntry, name, remote);
        return h;
    }

    // Hands the chunks of in over, one message each. sel (byte 0): bits 0-1
    // 0 bob to the Peer class, 1 bob to the target object objects[bit 2-3],
    // 2 the server to the Peer class, 3 bob to the object handle given in
    // the param field; bit 4 runs a second of the node clock afterwards.
    void Feed(QVFuzzInput& in, const std::vector<uint32_t>& objects, int maxMessages = 48)
    {
        std::vector<uint8_t> chunk;
        for (int n = 0; n < maxMessages && in.Chunk(&chunk); ++n) {
            QVFuzzInput m(chunk.data(), chunk.size());
            const uint8_t sel = m.Byte();
            const uint32_t method = m.U16();
            const uint32_t prio = m.Byte() % 5;
            const uint32_t param = m.U32();
            const uint32_t secondId = m.U16();
            const uint8_t* pBytes = m.Rest();
            const uint32_t size = static_cast<uint32_t>(m.Left());
            uint32_t object = 0, entry = bobEntry;
            switch (sel & 3) {
            case 1:
                object = objects.empty() ? 0 : objects[((sel >> 2) & 3) % objects.size()];
                break;
            case 2:
                entry = svrEntry;
                break;
            case 3:
                object = param;
                break;
            }
            const CQVClassPeer::PeerEntry* e = peer.Entry(entry);
            if (e != nullptr && e->sock != CQVClassPeer::kNone) {
                socket.Inject(e->sock, method, pBytes, size, object, prio, param, secondId);
                socket.Event(QV_SOCKEV_RECEIVED, prio, method, object, param, entry << 16);
                Serve();
            }
            if (sel & 0x10)
                Seconds(1);
        }
        Seconds(2);
    }

    // Ends the node (the fixture's TearDown waits for lookups it started).
    void End() { TearDown(); }

    uint32_t bob = 0, bobEntry = 0;

private:
    CQVClassGroup m_group;
};
