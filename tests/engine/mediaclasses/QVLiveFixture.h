// One node holding a real CQVClassLive on the class worlds' stand-in
// (QVClassWorld.h): the group "room" with the peers the test names as its
// members and near peers, the node's option word, and records of what the
// class does through the node (command and frame sends with their second
// ids, freed multicasts, events, replies, notifications, clock syncs, object
// flags). The test hands it peer messages as hand-built bytes and runs the
// deferred work (OnDisp) by hand; the node's seconds are the test's.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CQVClassLive.h"
#include "QVClassWorld.h"

struct QVLiveMsg {
    std::string from, to;
    uint32_t method = 0;
    uint32_t secondId = 0;
    std::vector<uint8_t> data;
};

class QVLiveNode : public QVWorldNode<QVLiveMsg> {
public:
    struct Sent {
        uint32_t mcast, owner, method, prio, peer, secondId, timeout;
        std::vector<uint8_t> data;
    };
    struct Event {
        uint32_t object, code;
        std::string text;           // a text event or reply
        std::vector<uint8_t> bytes; // a binary one
        uint32_t handle = 0;
        int32_t error = 0;
    };
    struct Notify {
        uint32_t object, type, param, flag;
    };

    explicit QVLiveNode(uint32_t textMode = 1) : QVWorldNode<QVLiveMsg>("me")
    {
        room = AddObj("room", QV_CLASS_Group, 0);
        live = new CQVClassLive;
        EXPECT_EQ(live->OnInitialize(nullptr, this, 8, textMode), 1);
    }
    ~QVLiveNode() override { live->Release(); }

    // A Live object "show" in the room; its private index.
    uint32_t AddLive(uint32_t flag = 0, const std::string& n = "show")
    {
        const uint32_t h = AddObj(n, QV_CLASS_Live, room);
        uint32_t priv = 0;
        EXPECT_EQ(live->OnAdd(h, room, flag, &priv), 1);
        objs[h - 1].priv = priv;
        objs[h - 1].flag = flag;
        return priv;
    }
    uint32_t ObjectOf(uint32_t priv) { return live->EntryAt(priv)->object; }
    CQVClassLive::Entry& E(uint32_t priv) { return *live->EntryAt(priv); }

    int Req(uint32_t priv, uint32_t method, const char* text, uint32_t handle = 1)
    {
        return live->OnRequest(priv, method, text, 0, handle);
    }
    template <class R>
    int ReqBin(uint32_t priv, uint32_t method, const R& rec, uint32_t size = sizeof(R))
    {
        return live->OnRequest(priv, method, &rec, size, 1);
    }
    // A member peer of the room (and a near peer when near).
    uint32_t Member(const std::string& n, bool near = true)
    {
        const uint32_t h = Peer(n);
        members.insert(h);
        if (near)
            nearPeers.push_back(h);
        return h;
    }
    // Hands a message from the peer to the object.
    void Recv(uint32_t priv, const std::string& from, uint32_t method, uint32_t secondId,
              const std::vector<uint8_t>& data)
    {
        QVLiveMsg msg{from, "me", method, secondId, data};
        m_waiting = method;
        ReadAs(*live, priv, msg);
    }
    // Runs the deferred work until none is left.
    bool RunDisp()
    {
        bool any = false;
        for (int round = 0; round < 8 && !disp.empty(); round++) {
            auto pending = disp;
            disp.clear();
            for (auto& [object, flags] : pending)
                if (Obj* o = Find(object))
                    live->OnDisp(o->priv, flags);
            any = true;
        }
        return any;
    }

    // ---- IQVClassProc ----
    // As the node: a method other than 0xFFFF (any) reads only that method.
    int PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* object, uint32_t* method,
                    uint32_t* secondId, uint32_t* param, uint32_t* queue, void* buffer,
                    uint32_t size, uint32_t flags) override
    {
        if (method && *method != 0xFFFF && *method != m_waiting)
            return 0;
        return QVWorldNode<QVLiveMsg>::PeerReceive(peer, prio, object, method, secondId, param,
                                                   queue, buffer, size, flags);
    }
    int ObjSync(uint32_t, uint32_t, uint32_t) override { return 1; }
    int ObjGetInfo(uint32_t object, uint32_t* cls, uint32_t* assoc, uint32_t* priv,
                   uint32_t* firstMCast) override
    {
        Obj* o = Find(object);
        if (!o)
            return 0;
        *cls = o->cls;
        *assoc = o->assoc;
        *priv = o->priv;
        *firstMCast = 0;
        return 1;
    }
    uint32_t GetOption() override { return option; }
    uint32_t GetPeerValue(uint32_t, uint32_t v) override { return v + clockOffset; }
    void PeerSyncTime(uint32_t peer) override { syncs.push_back(peer); }
    int PeerSendDrop(uint32_t peer, uint32_t prio, uint32_t) override
    {
        drops.push_back(peer << 8 | prio);
        return 0;
    }
    int GroupIsMember(uint32_t, uint32_t peer, uint32_t) override { return members.count(peer); }
    int GroupNearPeers(uint32_t, uint32_t* list, uint32_t* count) override
    {
        uint32_t n = 0;
        for (uint32_t p : nearPeers)
            if (n < *count)
                list[n++] = p;
        *count = n;
        return 1;
    }
    int ObjSetFlag(uint32_t object, uint32_t which, uint32_t value) override
    {
        flags[object][which] = value;
        return 1;
    }
    int ObjGetFlag(uint32_t object, uint32_t which, uint32_t* value) override
    {
        *value = flags[object][which];
        return 1;
    }
    int ObjNotify(uint32_t object, uint32_t type, uint32_t param, uint32_t flag) override
    {
        notifies.push_back({object, type, param, flag});
        return 1;
    }
    int ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                      uint32_t handle, uint32_t, uint32_t textFlag) override
    {
        events.push_back(Pack(object, method, data, size, textFlag, handle, 0));
        return 1;
    }
    int ObjReply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t param,
                 uint32_t textFlag) override
    {
        replies.push_back(Pack(object, 0, data, size, textFlag, param, error));
        return 1;
    }
    uint32_t MCastAlloc(uint32_t owner, uint32_t method, uint32_t prio, const uint32_t* peers,
                        uint32_t peerCount, uint32_t, uint32_t timeout, uint32_t) override
    {
        if (noMCast)
            return 0;
        const uint32_t m = ++lastMCast;
        mcasts[m] = {m, owner, method, prio, peerCount == 1 ? peers[0] : 0, 0, timeout, {}};
        return m;
    }
    int MCastSend(uint32_t mcast, uint32_t secondId, const void* data, uint32_t size, uint32_t peer,
                  uint32_t) override
    {
        if (sendResult)
            return sendResult;
        Sent s = mcasts[mcast];
        s.peer = peer;
        s.secondId = secondId;
        s.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        sent.push_back(s);
        return 0;
    }
    void MCastFree(uint32_t mcast) override { freed.push_back(mcast); }

    CQVClassLive* live = nullptr;
    uint32_t room = 0;
    uint32_t option = 0;
    uint32_t clockOffset = 0;
    bool noMCast = false;
    std::set<uint32_t> members;
    std::vector<uint32_t> nearPeers;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> flags;
    std::map<uint32_t, Sent> mcasts;
    uint32_t lastMCast = 100;
    std::vector<Sent> sent;
    std::vector<uint32_t> freed, syncs, drops;
    std::vector<Event> events, replies;
    std::vector<Notify> notifies;

private:
    uint32_t m_waiting = 0; // the method of the message being handed over
    static Event Pack(uint32_t object, uint32_t code, const void* data, uint32_t size,
                      uint32_t textFlag, uint32_t handle, int32_t error)
    {
        Event ev{object, code, {}, {}, handle, error};
        if (textFlag)
            ev.text = data ? static_cast<const char*>(data) : "";
        else if (data)
            ev.bytes.assign(static_cast<const uint8_t*>(data),
                            static_cast<const uint8_t*>(data) + size);
        return ev;
    }
};

// A command message: the 24-byte header and its payload, big-endian.
inline std::vector<uint8_t> QVLiveCmd(uint32_t cmd, uint32_t loadFree, uint32_t cookie,
                                      const std::vector<uint8_t>& partState, uint32_t partMask,
                                      const std::vector<uint8_t>& payload = {})
{
    std::vector<uint8_t> m(24);
    m[0] = uint8_t(cmd >> 8);
    m[1] = uint8_t(cmd);
    m[2] = uint8_t(loadFree >> 8);
    m[3] = uint8_t(loadFree);
    for (int i = 0; i < 4; i++) {
        m[4 + i] = uint8_t(cookie >> (24 - 8 * i));
        m[16 + i] = uint8_t(partMask >> (24 - 8 * i));
        m[20 + i] = uint8_t(payload.size() >> (24 - 8 * i));
    }
    for (size_t i = 0; i < 8 && i < partState.size(); i++)
        m[8 + i] = partState[i];
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// A frame message: the 16-byte header, the info bytes and the data.
inline std::vector<uint8_t> QVLiveFrame(uint32_t frmNo, uint32_t stamp, uint32_t cookie,
                                        uint32_t dataSize)
{
    std::vector<uint8_t> m(16 + 8 + dataSize, 0x5A);
    const uint32_t words[4] = {frmNo, stamp, cookie, 8 + dataSize};
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 4; i++)
            m[4 * w + i] = uint8_t(words[w] >> (24 - 8 * i));
    return m;
}
