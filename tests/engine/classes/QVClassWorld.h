// What the class test worlds share (QVGroupWorld.h, QVTableWorld.h): a
// node's own object table on a class-proc stand-in (handles are 1-based
// positions, a peer object made on first mention), the message the class
// reads while the world hands it one, and the world that carries the
// messages between its nodes by name and runs their deferred work until
// all is quiet. Msg holds from, to, method and data (and secondId where
// the class reads one); each world names the object field itself.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IQVNodeProc.h"
#include "QVClassProcStub.h"
#include "QVObjUnit.h"

template <class Msg>
class QVWorldNode : public QVClassProcStub {
public:
    struct Obj {
        std::string name;
        uint32_t cls = 0;
        uint32_t assoc = 0;
        uint32_t priv = 0;
        QVObjUnit* unit = nullptr;   // attached objects' node unit
        uint32_t flag = 0;           // ObjAdd's flag
        IQVNodeProc* proc = nullptr; // internal objects' own proc
    };

    explicit QVWorldNode(std::string n) : name(std::move(n))
    {
        selfPeer = AddObj(name, QV_CLASS_Peer, 0);
    }

    uint32_t AddObj(const std::string& n, uint32_t cls, uint32_t assoc)
    {
        Obj o;
        o.name = n;
        o.cls = cls;
        o.assoc = assoc;
        objs.push_back(o);
        return static_cast<uint32_t>(objs.size());
    }
    Obj* Find(uint32_t h) { return h && h <= objs.size() ? &objs[h - 1] : nullptr; }
    uint32_t Handle(const std::string& n)
    {
        for (size_t i = 0; i < objs.size(); i++)
            if (objs[i].name == n)
                return static_cast<uint32_t>(i + 1);
        return 0;
    }
    // A peer object (made when missing).
    uint32_t Peer(const std::string& n)
    {
        uint32_t h = Handle(n);
        return h ? h : AddObj(n, QV_CLASS_Peer, 0);
    }

    // ---- IQVClassProc: what both worlds answer alike ----
    uint32_t GetSelfPeer() override { return selfPeer; }
    int PeerReceive(uint32_t, uint32_t*, uint32_t*, uint32_t* method, uint32_t* secondId, uint32_t*,
                    uint32_t*, void* buffer, uint32_t size, uint32_t) override
    {
        if (!m_in || m_in->data.size() > size)
            return -6;
        *method = m_in->method;
        if constexpr (requires(const Msg& m) { m.secondId; })
            *secondId = m_in->secondId;
        if (!m_in->data.empty())
            memcpy(buffer, m_in->data.data(), m_in->data.size());
        return static_cast<int>(m_in->data.size());
    }
    int ObjDisp(uint32_t object, uint32_t flags) override
    {
        disp[object] |= flags;
        return 1;
    }
    uint32_t ObjGetHandle(const char* n) override { return n && *n ? Handle(n) : 0; }
    int ObjGetName(uint32_t object, char* buffer, uint32_t size) override
    {
        Obj* o = Find(object);
        if (!o || o->name.size() >= size)
            return 0;
        memcpy(buffer, o->name.c_str(), o->name.size() + 1);
        return 1;
    }

    std::string name;
    std::deque<Obj> objs;
    uint32_t selfPeer = 0;
    int sendResult = 0; // MCastSend's answer: 0 sent, -1 nothing, > 0 failed
    std::map<uint32_t, uint32_t> disp;

protected:
    // Has cls (of class id clsId) read msg on its object named object, from
    // the peer msg.from; a message for an object it does not hold is lost.
    template <class Class>
    void ReceiveOn(Class& cls, uint32_t clsId, const std::string& object, const Msg& msg)
    {
        Obj* o = Find(Handle(object));
        if (!o || o->cls != clsId)
            return;
        ReadAs(cls, o->priv, msg);
    }
    // Has cls read msg on its entry priv.
    template <class Class>
    void ReadAs(Class& cls, uint32_t priv, const Msg& msg)
    {
        m_in = &msg;
        cls.OnReceive(priv, 0, msg.method, 0, 0, Peer(msg.from));
        m_in = nullptr;
    }
    // What MCastAlloc was asked for, for MCastSend.
    struct {
        uint32_t owner, method;
    } m_mcast{};

private:
    const Msg* m_in = nullptr;
};

// The world: World is the derived world (the nodes get a pointer to it),
// TNode its node type, constructed from (World*, name, textMode).
template <class World, class TNode, class Msg>
class QVClassWorld {
public:
    QVClassWorld(uint32_t textMode, int pumpRounds) : m_text(textMode), m_rounds(pumpRounds) { }

    TNode& Add(const std::string& name)
    {
        nodes.push_back(std::make_unique<TNode>(static_cast<World*>(this), name, m_text));
        return *nodes.back();
    }
    TNode* Node(const std::string& name)
    {
        for (auto& n : nodes)
            if (n->name == name)
                return n.get();
        return nullptr;
    }
    // Carries the queued messages and runs deferred work until all is quiet
    // (bounded).
    void Pump()
    {
        for (int round = 0; round < m_rounds; round++) {
            bool any = false;
            for (auto& n : nodes)
                any = n->RunDisp() || any;
            if (!queue.empty()) {
                Msg msg = queue.front();
                queue.pop_front();
                if (TNode* to = Node(msg.to))
                    to->Receive(msg);
                any = true;
            }
            if (!any)
                return;
        }
        ADD_FAILURE() << "the world did not settle";
    }

    std::vector<std::unique_ptr<TNode>> nodes;
    std::deque<Msg> queue;
    std::vector<Msg> sent; // every message sent, in order

private:
    uint32_t m_text;
    int m_rounds;
};
