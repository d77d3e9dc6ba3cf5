// A small world of Group classes for tests: each node holds a real
// CQVClassGroup on a class-proc stand-in with its own object table (names,
// peer addresses chosen by the test, attached objects as node units), and
// the world carries the group messages between the nodes by name. What a
// node asks of the node services (syncs, notices, events, deferred work)
// is recorded for the test to read; deferred work runs when the world
// pumps. Without a node of that name a message is only recorded.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CQVClassGroup.h"
#include "QVClassWorld.h"

struct QVGroupMsg {
    std::string from, to, group;
    uint32_t method = 0;
    uint32_t secondId = 0;
    std::vector<uint8_t> data;
};

struct QVGroupEvent {
    uint32_t object, method, handle, peer;
    std::string text;          // text form
    std::vector<uint8_t> data; // structure form
    uint32_t size = 0;         // the size handed with the event
};

class QVGroupWorld;

// One node: object table, the Group class and the services it calls.
class QVGroupNode : public QVWorldNode<QVGroupMsg>, public IQVNodeDirect {
public:
    QVGroupNode(QVGroupWorld* world, std::string name, uint32_t textMode)
        : QVWorldNode(std::move(name)), m_world(world)
    {
        group.SetNodeServices(this, this);
        EXPECT_EQ(group.OnInitialize(nullptr, this, 32, textMode), 1);
    }
    ~QVGroupNode() override { group.OnClean(); }

    // Opens a group object; its private index out.
    uint32_t OpenGroup(const std::string& n, const std::string& owner, uint32_t options)
    {
        uint32_t assoc = owner.empty() ? 0 : Peer(owner);
        uint32_t h = AddObj(n, QV_CLASS_Group, assoc);
        uint32_t priv = 0;
        EXPECT_EQ(group.OnAdd(h, assoc, options, &priv), 1);
        objs[h - 1].priv = priv;
        return priv;
    }
    uint32_t GroupHandle(uint32_t priv) { return group.EntryAt(priv)->object; }
    // Attaches an object to a group (as the node does for an object whose
    // associated object is the group).
    uint32_t Attach(const std::string& n, uint32_t priv)
    {
        uint32_t h = AddObj(n, QV_CLASS_Data, GroupHandle(priv));
        units.push_back(std::make_unique<QVObjUnit>());
        objs[h - 1].unit = units.back().get();
        EXPECT_EQ(group.ObjectAdd(priv, objs[h - 1].unit), 1);
        return h;
    }
    // Requests with an OML text.
    int Request(uint32_t priv, uint32_t method, const std::string& text)
    {
        return group.OnRequest(priv, method, text.c_str(), 0, 0);
    }
    // Member names of a group in list order.
    std::vector<std::string> Members(uint32_t priv)
    {
        std::vector<std::string> out;
        const CQVClassGroup::Entry* e = group.EntryAt(priv);
        for (QVListLink* l = e->members.head; l; l = l->next)
            out.push_back(reinterpret_cast<CQVClassGroup::Member*>(l)->name);
        return out;
    }
    std::vector<std::string> Near(uint32_t priv, uint32_t n)
    {
        std::vector<uint32_t> list(n + 1, 0);
        uint32_t count = n;
        std::vector<std::string> out;
        if (!group.GetMembersNear(priv, list.data(), &count))
            return out;
        for (uint32_t i = 0; i < count; i++)
            out.push_back(Find(list[i])->name);
        return out;
    }
    std::vector<QVGroupEvent> Events(uint32_t method)
    {
        std::vector<QVGroupEvent> out;
        for (auto& ev : events)
            if (ev.method == method)
                out.push_back(ev);
        return out;
    }

    // ---- IQVClassProc: what differs from the stub ----
    uint32_t GetPeerMax() override { return peerMax; }
    int GetPeerAddr(uint32_t object, QVNetAddr* addr) override;
    uint32_t ObjAdd(const char* n, uint32_t cls, uint32_t assoc, uint32_t flag,
                    IQVNodeProc*) override
    {
        if (!objAddWorks || Handle(n))
            return 0;
        peerAdds += flag == 0x10000 ? 1 : 0;
        return AddObj(n, cls, assoc);
    }
    int ObjSync(uint32_t object, uint32_t peer, uint32_t action) override
    {
        syncs.push_back({object, peer, action, 0});
        return syncWorks;
    }
    int ObjNotify(uint32_t object, uint32_t type, uint32_t param, uint32_t flag) override
    {
        notifies.push_back({object, type, param, flag});
        return 1;
    }
    int ObjGetInfo(uint32_t object, uint32_t* cls, uint32_t*, uint32_t*, uint32_t*) override
    {
        Obj* o = Find(object);
        if (o && cls)
            *cls = o->cls;
        return o ? 1 : 0;
    }
    int ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                      uint32_t handle, uint32_t peer, uint32_t textFlag) override
    {
        QVGroupEvent ev{object, method, handle, peer, {}, {}, size};
        if (textFlag)
            ev.text = static_cast<const char*>(data);
        else
            ev.data.assign(static_cast<const uint8_t*>(data),
                           static_cast<const uint8_t*>(data) + size);
        events.push_back(ev);
        return hostTakes;
    }
    uint32_t MCastAlloc(uint32_t owner, uint32_t method, uint32_t, const uint32_t* peers,
                        uint32_t count, uint32_t, uint32_t, uint32_t) override
    {
        if (!mcastWorks || count != 1)
            return 0;
        m_mcast = {owner, method};
        (void)peers;
        return 0x10001;
    }
    int MCastSend(uint32_t, uint32_t secondId, const void* data, uint32_t size, uint32_t peer,
                  uint32_t) override;

    // ---- IQVNodeDirect ----
    uint32_t ObjectHandleByUnit(const QVObjUnit* unit) override
    {
        for (size_t i = 0; i < objs.size(); i++)
            if (objs[i].unit == unit)
                return static_cast<uint32_t>(i + 1);
        return 0;
    }
    int ObjectUnitValid(const QVObjUnit*) override { return 1; }
    int ObjectDetachByUnit(QVObjUnit*) override { return 1; }
    int ObjectNotifyByUnit(QVObjUnit* unit, uint32_t param) override
    {
        notices.push_back({ObjectHandleByUnit(unit), param});
        return 1;
    }
    int ObjectSetName(uint32_t, const char*) override { return 0; }
    int ObjectSyncSet(uint32_t object, uint32_t value, uint32_t peer) override
    {
        syncSets.push_back({object, value, peer, 0});
        return 1;
    }
    int PeerCleanID(uint32_t, uint32_t) override { return 0; }
    void PeerClassCall(uint32_t, uint32_t, uint32_t) override { }
    int GroupPeerRefresh(uint32_t) override { return 0; }
    int GroupPeerUpdate(uint32_t, uint32_t) override { return 0; }
    int GroupPeerObjects(uint32_t, uint32_t) override { return 0; }

    // Delivers one message to this node's group of that name.
    void Receive(const QVGroupMsg& msg) { ReceiveOn(group, QV_CLASS_Group, msg.group, msg); }
    // Runs the deferred work asked for since the last round, once.
    bool RunDisp()
    {
        auto work = std::move(disp);
        disp.clear();
        bool any = false;
        for (auto& [object, flags] : work) {
            Obj* o = Find(object);
            if (o && o->cls == QV_CLASS_Group)
                group.OnDisp(o->priv, flags);
            any = true;
        }
        return any;
    }

    QVGroupWorld* m_world;
    CQVClassGroup group;
    std::vector<std::unique_ptr<QVObjUnit>> units;
    uint32_t peerMax = 256;
    int syncWorks = 1;
    int mcastWorks = 1;
    int hostTakes = 1;
    int objAddWorks = 1;
    uint32_t peerAdds = 0;
    struct Call {
        uint32_t a, b, c, d;
    };
    std::vector<Call> syncs, notifies, syncSets;
    struct Notice {
        uint32_t object, param;
    };
    std::vector<Notice> notices;
    std::vector<QVGroupEvent> events;
};

class QVGroupWorld : public QVClassWorld<QVGroupWorld, QVGroupNode, QVGroupMsg> {
public:
    explicit QVGroupWorld(uint32_t textMode = 1) : QVClassWorld(textMode, 10000) { }

    // Sets a peer's address: IPv4 a.b.c.d and port.
    void SetAddr(const std::string& name, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
    {
        QVNetAddr addr{};
        addr.ip[12] = a;
        addr.ip[13] = b;
        addr.ip[14] = c;
        addr.ip[15] = d;
        addr.port = port;
        addrs[name] = addr;
    }

    std::map<std::string, QVNetAddr> addrs;
};

inline int QVGroupNode::GetPeerAddr(uint32_t object, QVNetAddr* addr)
{
    Obj* o = Find(object);
    if (!o || !m_world->addrs.count(o->name))
        return 0;
    *addr = m_world->addrs[o->name];
    return 1;
}

inline int QVGroupNode::MCastSend(uint32_t, uint32_t secondId, const void* data, uint32_t size,
                                  uint32_t peer, uint32_t)
{
    Obj* to = Find(peer);
    Obj* owner = Find(m_mcast.owner);
    if (!to || !owner)
        return -1;
    QVGroupMsg msg;
    msg.from = name;
    msg.to = to->name;
    msg.group = owner->name;
    msg.method = m_mcast.method;
    msg.secondId = secondId;
    msg.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    m_world->sent.push_back(msg);
    if (sendResult == 0)
        m_world->queue.push_back(msg);
    return sendResult;
}
