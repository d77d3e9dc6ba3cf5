// Product nodes (qvNodeCreate: own socket layer, real Peer and Group
// classes) in one process on loopback. Each engine binds its own 127.x.y.z
// address (x.y from the process id, so parallel test programs never meet),
// and knows the others as static peers (flag 0x04, request 37). A probe
// class at the Data index runs closures on the node's dispatch thread with
// the node lock held, once a second (its class timer), so the test can read
// class state the way the classes see it.
//
// Threads: the test thread calls the engine's operations; the probe's
// closures and the host callbacks run on the node's threads.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CQVClassGroup.h"
#include "CQVClassPeer.h"
#include "CQVNode.h"
#include "IQVNodeProc.h"
#include "QVRecordingClass.h"
#include "QVTestWait.h"

// The host side of one engine: records every event; answers with `answer`.
class QVLoopHost final : public IQVNodeProc {
public:
    struct Event {
        uint32_t object, method, handle, peer;
        std::string text;
    };
    int OnReply(uint32_t, int32_t, const void*, uint32_t, uint32_t) override { return 0; }
    int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                     uint32_t handle, uint32_t peer) override
    {
        std::string text;
        if (data)
            text = size ? std::string(static_cast<const char*>(data), size)
                        : std::string(static_cast<const char*>(data));
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back({object, method, handle, peer, text});
        return answer;
    }
    std::vector<Event> Events(uint32_t object, uint32_t method)
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Event> out;
        for (const Event& e : m_events)
            if (e.object == object && e.method == method)
                out.push_back(e);
        return out;
    }
    int answer = 0;

private:
    std::mutex m_lock;
    std::vector<Event> m_events;
};

class QVLoopEngine {
public:
    static constexpr uint32_t kProbeClass = QV_CLASS_Data;
    static constexpr uint16_t kPort = 7400;

    QVLoopEngine(std::string selfName, uint32_t number) : name(std::move(selfName))
    {
        const unsigned pid = static_cast<unsigned>(getpid());
        // 127.a.b.n: a and b from the process id, n the engine's number.
        snprintf(m_ip, sizeof(m_ip), "127.%u.%u.%u", (pid >> 8) & 0xFF, pid & 0xFF,
                 number % 250 + 1);
        probe.onTimer = [this](uint32_t) { RunQueued(); };
    }
    ~QVLoopEngine()
    {
        if (node)
            node->Release();
    }
    QVLoopEngine(const QVLoopEngine&) = delete;
    QVLoopEngine& operator=(const QVLoopEngine&) = delete;

    std::string Addr() const { return std::string(m_ip) + ":" + std::to_string(kPort); }

    // Creates and starts the node with its self peer object; type 1 is a
    // server-mode node.
    bool Start(uint32_t maxPeer = 32, uint32_t type = 0)
    {
        node = static_cast<CQVNode*>(qvNodeCreate());
        if (!node || node->ClassAttach(&probe, kProbeClass, 16) != 1 ||
            node->SetAddr(Addr().c_str()) != 1 || (attach && !attach(node)))
            return false;
        QVNodeOption option;
        snprintf(option.selfName, sizeof(option.selfName), "%s", name.c_str());
        option.maxPeer = maxPeer;
        option.maxObject = 128;
        option.type = type;
        // Set before the dispatch thread runs: the probe's timer.
        if (node->ClassProc()->SetTimer(kProbeClass, 1) != 1 ||
            node->Initialize(nullptr, &host, &option) != 1)
            return false;
        self = node->ObjectAdd(name.c_str(), QV_CLASS_Peer, 0, 0x01);
        return self != 0;
    }
    // The login server's peer object (flag 0x02) at a server-mode engine:
    // a client's socket layer runs its drivers once it has one.
    uint32_t AddServer(const QVLoopEngine& server)
    {
        const uint32_t object = node->ObjectAdd(server.name.c_str(), QV_CLASS_Peer, 0, 0x02);
        const std::string req = "(Addr){" + server.Addr() + "}(Proxy){}";
        return object && node->ObjectRequest(object, 37, req.c_str(), 0, 0) == 0 ? object : 0;
    }
    // A static peer object of another engine, addressed with request 37;
    // the request's result out.
    uint32_t AddStatic(const QVLoopEngine& other, int* result = nullptr)
    {
        const uint32_t object = node->ObjectAdd(other.name.c_str(), QV_CLASS_Peer, 0, 0x04);
        const std::string req = "(Addr){" + other.Addr() + "}(Proxy){}";
        const int r = object ? node->ObjectRequest(object, 37, req.c_str(), 0, 0) : -100;
        if (result)
            *result = r;
        return r == 0 ? object : 0;
    }
    uint32_t Handle(const std::string& objectName)
    {
        return node->ObjectGetHandle(objectName.c_str());
    }

    // Runs fn on the dispatch thread under the node lock (at the probe's
    // next second) and waits for it; false when it did not run in time (it
    // then never runs).
    bool Locked(const std::function<void(IQVClassProc*)>& fn, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> g(m_lock);
        const uint64_t id = ++m_lastId;
        m_queue.push_back({id, fn});
        const bool ran = m_done.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                         [&] { return m_doneId >= id; });
        if (ran)
            return true;
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it)
            if (it->id == id) {
                m_queue.erase(it);
                return false;
            }
        // Taken by the dispatch thread just now: it is running.
        m_done.wait(g, [&] { return m_doneId >= id; });
        return true;
    }
    // The status of a peer object's entry (0 when it has none).
    uint32_t PeerStatus(uint32_t object)
    {
        uint32_t status = 0;
        Locked([&](IQVClassProc* proc) { status = proc->GetPeerStatus(object); });
        return status;
    }
    // Names of the peers GroupNearPeers gives for a group object when asked
    // for `ask` (at most 64) peers, nearest first; empty when it gives none.
    std::vector<std::string> NearPeers(uint32_t group, uint32_t ask)
    {
        std::vector<std::string> out;
        Locked([&](IQVClassProc* proc) {
            uint32_t list[64] = {};
            uint32_t n = ask < 64 ? ask : 64;
            if (!proc->GroupNearPeers(group, list, &n))
                return;
            for (uint32_t i = 0; i < n && i < 64; i++) {
                char peerName[128] = {};
                proc->ObjGetName(list[i], peerName, sizeof(peerName));
                out.emplace_back(peerName);
            }
        });
        return out;
    }
    // Names of a group's members as GroupMemberList gives them.
    std::vector<std::string> Members(uint32_t group)
    {
        std::vector<std::string> out;
        Locked([&](IQVClassProc* proc) {
            uint32_t list[300] = {};
            uint32_t n = 300;
            if (!proc->GroupMemberList(group, list, &n))
                return;
            for (uint32_t i = 0; i < n && i < 300; i++) {
                char peerName[128] = {};
                proc->ObjGetName(list[i], peerName, sizeof(peerName));
                out.emplace_back(peerName);
            }
        });
        return out;
    }

    std::string name;
    // Attaches further classes and extensions before the node starts; they
    // must outlive the engine.
    std::function<bool(CQVNode*)> attach;
    QVLoopHost host;
    QVCallLog calls;
    QVRecordingClass probe{"Probe", "p", &calls};
    CQVNode* node = nullptr;
    uint32_t self = 0;

private:
    struct Work {
        uint64_t id;
        std::function<void(IQVClassProc*)> fn;
    };
    void RunQueued()
    {
        std::deque<Work> work;
        {
            std::lock_guard<std::mutex> g(m_lock);
            work.swap(m_queue);
        }
        for (Work& w : work) {
            w.fn(node->ClassProc());
            std::lock_guard<std::mutex> g(m_lock);
            m_doneId = w.id;
            m_done.notify_all();
        }
    }

    char m_ip[32] = {};
    std::mutex m_lock;
    std::condition_variable m_done;
    std::deque<Work> m_queue;
    uint64_t m_lastId = 0, m_doneId = 0;
};

// A server-mode engine "server" and client engines, each a client of the
// server and a static peer of every other client. The clients' numbers give
// their addresses, and so a group's member order.
struct QVLoopMesh {
    QVLoopEngine server{"server", 0};
    std::vector<std::unique_ptr<QVLoopEngine>> nodes;
    std::map<std::string, QVLoopEngine*> byName;

    QVLoopEngine& Add(const std::string& name, uint32_t number)
    {
        nodes.push_back(std::make_unique<QVLoopEngine>(name, number));
        byName[name] = nodes.back().get();
        return *nodes.back();
    }
    bool Start()
    {
        if (!server.Start(64, 1))
            return false;
        for (auto& n : nodes)
            if (!n->Start(64) || !n->AddServer(server))
                return false;
        for (auto& n : nodes)
            for (auto& other : nodes)
                if (n != other && !n->AddStatic(*other))
                    return false;
        return true;
    }
    QVLoopEngine& operator[](const std::string& name) { return *byName[name]; }
};
