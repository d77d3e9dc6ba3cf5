// A world of Share classes for tests: each node holds a real CQVClassShare
// on a class-proc stand-in with a small object table (its own peer, one
// peer object per other node, a group and the Share objects), and the world
// carries the Share messages between nodes, hands back delivery reports
// like the node's multicasts, runs deferred work and extension events, and
// ticks the class timers by hand. Extension 4 goes to a real CQVExtHttp
// when the node has one; extension 255 is an event-only handle (the digest
// thread's). Everything except the digest thread and the HTTP worker runs
// on the test's thread.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CQVClassShare.h"
#include "CQVSandbox.h"
#include "IQVExt.h"
#include "IQVExtProc.h"
#include "QVClassProcStub.h"
#include "qvFile.h"
#include "qvUtil.h"

struct QVShareEvent {
    uint32_t object, method;
    std::string text;
    std::vector<uint8_t> data;
};

class QVShareWorld;

class QVShareNode : public QVClassProcStub, public IQVExtProc {
public:
    struct Obj {
        std::string name;
        uint32_t cls = 0;
        uint32_t priv = 0;
    };
    struct MCast {
        uint32_t owner = 0, method = 0;
        std::map<uint32_t, QVMCastResult> results; // by peer
    };
    struct Inst {
        uint32_t ext = 0, priv = 0;
        void* instance = nullptr;
    };

    QVShareNode(QVShareWorld* world, std::string name, uint32_t textMode)
        : m_world(world), name(std::move(name)), m_textMode(textMode)
    {
        self = AddObj(this->name, QV_CLASS_Peer);
        group = AddObj("grp", QV_CLASS_Group);
        NewClass();
    }
    ~QVShareNode() override
    {
        if (share)
            share->Release();
    }
    // A fresh class object, as after an engine restart (the old one is
    // released first, without any close).
    void NewClass()
    {
        if (share)
            share->Release();
        share = new CQVClassShare();
        mcasts.clear();
        EXPECT_EQ(share->OnInitialize(nullptr, this, 8, m_textMode), 1);
        for (auto& [handle, o] : objs) {
            if (o.cls == QV_CLASS_Share) {
                EXPECT_EQ(share->OnAdd(handle, group, m_flags[handle], &o.priv), 1);
            }
        }
    }
    uint32_t AddObj(const std::string& n, uint32_t cls)
    {
        uint32_t h = (++m_next << 16) | 1;
        objs[h] = Obj{n, cls, 0};
        return h;
    }
    // A Share object with the OnAdd flag word.
    uint32_t AddShare(const std::string& n, uint32_t flag)
    {
        uint32_t h = AddObj(n, QV_CLASS_Share);
        EXPECT_EQ(share->OnAdd(h, group, flag, &objs[h].priv), 1);
        m_flags[h] = flag;
        return h;
    }
    uint32_t Priv(uint32_t object) { return objs[object].priv; }
    uint32_t PeerOf(const std::string& n)
    {
        for (auto& [h, o] : objs)
            if (o.cls == QV_CLASS_Peer && o.name == n)
                return h;
        return 0;
    }
    int Request(uint32_t object, uint32_t method, const std::string& text)
    {
        return share->OnRequest(Priv(object), method, text.c_str(), 0, 1);
    }
    std::vector<QVShareEvent> EventsOf(uint32_t method)
    {
        std::vector<QVShareEvent> out;
        for (const QVShareEvent& ev : events)
            if (ev.method == method)
                out.push_back(ev);
        return out;
    }

    // ---- IQVClassProc: what the Share class uses beyond the stub ----
    uint32_t GetSelfPeer() override { return self; }
    int PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* objectId, uint32_t* method,
                    uint32_t* secondId, uint32_t* param, uint32_t* queueCount, void* buffer,
                    uint32_t bufferSize, uint32_t) override
    {
        if (!m_current || m_current->peer != peer || !buffer)
            return 0;
        if (m_current->data.size() > bufferSize)
            return -6;
        memcpy(buffer, m_current->data.data(), m_current->data.size());
        *prio = m_current->method == 1 ? 3 : 0;
        *objectId = m_current->object;
        *method = m_current->method;
        *secondId = 0;
        *param = 0;
        if (queueCount)
            *queueCount = 0;
        return static_cast<int>(m_current->data.size());
    }
    int GroupMemberList(uint32_t, uint32_t* list, uint32_t* count) override
    {
        return GroupNearPeers(0, list, count);
    }
    int GroupNearPeers(uint32_t, uint32_t* list, uint32_t* count) override
    {
        uint32_t n = 0;
        for (auto& [h, o] : objs)
            if (o.cls == QV_CLASS_Peer && h != self && n < *count)
                list[n++] = h;
        *count = n;
        return 1;
    }
    int GroupIsMember(uint32_t, uint32_t, uint32_t) override { return 1; }
    int ObjDisp(uint32_t object, uint32_t flags) override
    {
        if (!objs.count(object))
            return 0;
        m_disp[object] |= flags;
        return 1;
    }
    int ObjSync(uint32_t, uint32_t, uint32_t) override { return 0; }
    int ObjNotify(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t ObjGetHandle(const char* n) override
    {
        for (auto& [h, o] : objs)
            if (o.name == n)
                return h;
        return 0;
    }
    int ObjGetName(uint32_t object, char* buffer, uint32_t size) override
    {
        auto it = objs.find(object);
        if (it == objs.end() || it->second.name.size() >= size)
            return 0;
        memcpy(buffer, it->second.name.c_str(), it->second.name.size() + 1);
        return 1;
    }
    int ObjGetInfo(uint32_t object, uint32_t* cls, uint32_t* assoc, uint32_t* priv,
                   uint32_t* first) override
    {
        auto it = objs.find(object);
        if (it == objs.end())
            return 0;
        if (cls)
            *cls = it->second.cls;
        if (assoc)
            *assoc = group;
        if (priv)
            *priv = it->second.priv;
        if (first)
            *first = 0;
        return 1;
    }
    int ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t,
                      uint32_t, uint32_t textFlag) override
    {
        QVShareEvent ev{object, method, {}, {}};
        if (textFlag)
            ev.text = static_cast<const char*>(data);
        else
            ev.data.assign(static_cast<const uint8_t*>(data),
                           static_cast<const uint8_t*>(data) + size);
        events.push_back(std::move(ev));
        return 1;
    }
    uint32_t MCastAlloc(uint32_t owner, uint32_t method, uint32_t, const uint32_t*, uint32_t,
                        uint32_t, uint32_t, uint32_t) override
    {
        if (mcastLimit && mcasts.size() >= mcastLimit)
            return 0;
        uint32_t h = (++m_next << 16) | 2;
        mcasts[h] = MCast{owner, method, {}};
        return h;
    }
    void MCastFree(uint32_t mcast) override { mcasts.erase(mcast); }
    int MCastSend(uint32_t mcast, uint32_t, const void* data, uint32_t size, uint32_t peer,
                  uint32_t) override;
    int MCastResults(uint32_t mcast, uint32_t* peers, QVMCastResult* results, uint32_t* count,
                     uint32_t) override
    {
        auto it = mcasts.find(mcast);
        if (it == mcasts.end() || !peers || !results || !count)
            return 0;
        for (uint32_t i = 0; i < *count; ++i)
            results[i] = it->second.results[peers[i]];
        return 1;
    }
    int MCastInfo(uint32_t mcast, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv, uint32_t*,
                  uint32_t*) override
    {
        auto it = mcasts.find(mcast);
        if (it == mcasts.end())
            return 0;
        if (owner)
            *owner = it->second.owner;
        if (method)
            *method = it->second.method;
        if (ownerPriv)
            *ownerPriv = Priv(it->second.owner);
        return 1;
    }
    uint32_t ExtOpen(uint32_t ext, const char* n, const char* option, uint32_t param, uint32_t priv,
                     uint32_t) override
    {
        uint32_t h = (++m_next << 16) | 3;
        Inst inst{ext, priv, nullptr};
        if (ext == QV_EXT_Http) {
            if (!http || !http->OnOpen(&inst.instance, n, option, param, h, this))
                return 0;
        } else if (ext < 16) {
            return 0;
        }
        std::lock_guard<std::mutex> lock(m_extMutex);
        insts[h] = inst;
        return h;
    }
    void ExtClose(uint32_t handle, uint32_t flag) override
    {
        Inst inst;
        {
            std::lock_guard<std::mutex> lock(m_extMutex);
            auto it = insts.find(handle);
            if (it == insts.end())
                return;
            inst = it->second;
            insts.erase(it);
        }
        if (inst.instance && http)
            http->OnClose(inst.instance, flag);
    }
    int ExtWrite(uint32_t handle, uint32_t flag, void* data, uint32_t* size,
                 uint32_t offset) override
    {
        void* instance = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_extMutex);
            auto it = insts.find(handle);
            if (it == insts.end() || !it->second.instance || !http)
                return 0;
            instance = it->second.instance;
        }
        return http->OnWrite(instance, flag, data, size, offset);
    }
    int ExtPostEvent(uint32_t handle, uint32_t sub, uint32_t type, uint32_t param) override
    {
        return OnExtEvent(handle, sub, type, param);
    }
    // IQVExtProc: any thread.
    int OnExtEvent(uint32_t handle, uint32_t sub, uint32_t type, uint32_t param) override
    {
        std::lock_guard<std::mutex> lock(m_extMutex);
        m_extEvents.push_back({handle, sub, type, param});
        return 1;
    }

    // One round of local work: extension events, then deferred work. true
    // when anything ran.
    bool Serve()
    {
        bool any = false;
        std::deque<QVExtEvent> events;
        {
            std::lock_guard<std::mutex> lock(m_extMutex);
            events.swap(m_extEvents);
        }
        for (const QVExtEvent& ev : events) {
            uint32_t priv = 0;
            {
                std::lock_guard<std::mutex> lock(m_extMutex);
                auto it = insts.find(ev.hExt);
                if (it == insts.end())
                    continue;
                priv = it->second.priv;
            }
            share->OnExtend(ev.hExt, ev.sub, ev.type, ev.param, priv);
            any = true;
        }
        std::map<uint32_t, uint32_t> disp;
        disp.swap(m_disp);
        for (auto& [object, flags] : disp) {
            if (!objs.count(object))
                continue;
            uint32_t left = share->OnDisp(objs[object].priv, flags);
            if (left)
                m_disp[object] |= left;
            any = true;
        }
        return any;
    }
    bool ExtPending()
    {
        std::lock_guard<std::mutex> lock(m_extMutex);
        return !m_extEvents.empty();
    }

    struct Msg {
        std::string from;
        uint32_t peer = 0; // the sender's peer object at the receiver
        uint32_t object = 0;
        uint32_t method = 0;
        std::vector<uint8_t> data;
        // For the sender's delivery reports.
        uint32_t mcast = 0;
        uint32_t destPeer = 0;
    };
    Msg* m_current = nullptr;

    QVShareWorld* m_world;
    std::string name;
    uint32_t m_textMode;
    CQVClassShare* share = nullptr;
    IQVExt* http = nullptr;
    uint32_t self = 0;
    uint32_t group = 0;
    size_t mcastLimit = 0;
    std::map<uint32_t, Obj> objs;
    std::map<uint32_t, uint32_t> m_flags;
    std::map<uint32_t, MCast> mcasts;
    std::map<uint32_t, Inst> insts;
    std::vector<QVShareEvent> events;
    struct SentMsg {
        std::string to;
        std::string object;
        uint32_t method;
        std::vector<uint8_t> data;
    };
    std::vector<SentMsg> sent;
    // Bytes of data messages this node sent, by destination node.
    std::map<std::string, uint64_t> dataSentTo;

private:
    uint32_t m_next = 0;
    std::map<uint32_t, uint32_t> m_disp;
    std::mutex m_extMutex;
    std::deque<QVExtEvent> m_extEvents;
};

class QVShareWorld {
public:
    QVShareNode* Add(const std::string& name, uint32_t textMode = 1)
    {
        auto node = std::make_unique<QVShareNode>(this, name, textMode);
        QVShareNode* raw = node.get();
        for (auto& other : m_nodes) {
            other->AddObj(name, QV_CLASS_Peer);
            raw->AddObj(other->name, QV_CLASS_Peer);
        }
        m_nodes.push_back(std::move(node));
        return raw;
    }
    QVShareNode* Node(const std::string& name)
    {
        for (auto& n : m_nodes)
            if (n->name == name)
                return n.get();
        return nullptr;
    }
    // Messages in flight and their delivery reports still due.
    struct Report {
        std::string sender;
        uint32_t mcast, peer, bytes;
    };

    void Send(QVShareNode* from, QVShareNode::Msg msg, const std::string& to)
    {
        if (m_blocked.count(to) || m_blocked.count(from->name))
            return; // lost on the way
        msg.from = from->name;
        m_inflight.push_back({to, std::move(msg)});
    }
    void Block(const std::string& name, bool on)
    {
        if (on)
            m_blocked.insert(name);
        else
            m_blocked.erase(name);
    }
    // Delivers messages and reports and runs local work until the world
    // is quiet or `rounds` steps ran. The number of steps.
    int Pump(int rounds = 100000)
    {
        int step = 0;
        for (; step < rounds; ++step) {
            bool any = false;
            for (auto& n : m_nodes)
                any = n->Serve() || any;
            // A delivery report reaches the sender before any later
            // message, as the transport's acknowledgement would.
            if (!m_reports.empty() && !holdReports) {
                Report r = m_reports.front();
                m_reports.pop_front();
                DeliverReport(r);
                any = true;
            } else if (!m_inflight.empty()) {
                auto [to, msg] = std::move(m_inflight.front());
                m_inflight.pop_front();
                Deliver(to, msg);
                any = true;
            }
            if (!any)
                break;
        }
        return step;
    }
    // One class-timer second on every node.
    void Tick()
    {
        ++m_now;
        for (auto& n : m_nodes)
            n->share->OnTimer(m_now);
    }
    uint32_t Now() const { return m_now; }
    // A message as the named object of `from` would send it (a peer that
    // runs no Share object of that name, driven by the test).
    void Inject(const std::string& from, const std::string& to, const std::string& object,
                uint32_t method, const std::vector<uint8_t>& data)
    {
        QVShareNode* sender = Node(from);
        QVShareNode::Msg msg;
        msg.object = sender->ObjGetHandle(object.c_str());
        if (!msg.object)
            msg.object = sender->AddObj(object, QV_CLASS_Data);
        msg.method = method;
        msg.data = data;
        Send(sender, std::move(msg), to);
    }
    // Delivery reports wait while set (uploads stay in flight).
    bool holdReports = false;

private:
    void Deliver(const std::string& to, QVShareNode::Msg& msg)
    {
        QVShareNode* dest = Node(to);
        QVShareNode* sender = Node(msg.from);
        if (!dest || !sender)
            return;
        msg.peer = dest->PeerOf(msg.from);
        std::string objName = sender->objs[msg.object].name;
        uint32_t object = dest->ObjGetHandle(objName.c_str());
        if (object && dest->objs[object].cls == QV_CLASS_Share) {
            msg.object = object;
            dest->m_current = &msg;
            int taken = dest->share->OnReceive(dest->Priv(object), msg.method == 1 ? 3 : 0,
                                               msg.method, 0, 0, msg.peer);
            dest->m_current = nullptr;
            // As the transport: a refused message is dropped from the head of
            // its queue, which after a pull is the next one of that sender.
            if (!taken)
                DropNext(to, msg);
        }
        m_reports.push_back(
            {msg.from, msg.mcast, msg.destPeer, static_cast<uint32_t>(msg.data.size())});
    }
    void DropNext(const std::string& to, const QVShareNode::Msg& msg)
    {
        for (auto it = m_inflight.begin(); it != m_inflight.end(); ++it) {
            if (it->first == to && it->second.from == msg.from && it->second.method == msg.method) {
                m_inflight.erase(it);
                return;
            }
        }
    }
    void DeliverReport(const Report& r)
    {
        QVShareNode* sender = Node(r.sender);
        auto it = sender ? sender->mcasts.find(r.mcast) : decltype(sender->mcasts.end()){};
        if (!sender || it == sender->mcasts.end())
            return;
        QVMCastResult& res = it->second.results[r.peer];
        res.deliveredBytes += r.bytes;
        QVMCastResult copy = res;
        uint32_t priv = sender->Priv(it->second.owner);
        // As the node: the report that names the peer takes no answer (a
        // class that is done with the multicast frees it itself); then,
        // every destination having reported on the last send, the report
        // without a peer, whose non-zero answer frees the multicast.
        sender->share->OnMCast(priv, 0, &copy, r.mcast, r.peer);
        it = sender->mcasts.find(r.mcast);
        if (it == sender->mcasts.end())
            return;
        copy = it->second.results[r.peer];
        if (sender->share->OnMCast(priv, 0, &copy, r.mcast, 0))
            sender->mcasts.erase(r.mcast);
    }

    std::vector<std::unique_ptr<QVShareNode>> m_nodes;
    std::deque<std::pair<std::string, QVShareNode::Msg>> m_inflight;
    std::deque<Report> m_reports;
    std::set<std::string> m_blocked;
    uint32_t m_now = 0;
};

inline int QVShareNode::MCastSend(uint32_t mcast, uint32_t, const void* data, uint32_t size,
                                  uint32_t peer, uint32_t)
{
    auto it = mcasts.find(mcast);
    if (it == mcasts.end() || !peer || !objs.count(peer) || objs[peer].cls != QV_CLASS_Peer)
        return -1;
    QVShareNode::Msg msg;
    msg.object = it->second.owner;
    msg.method = it->second.method;
    msg.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    msg.mcast = mcast;
    msg.destPeer = peer;
    it->second.results[peer].sentTotal += size;
    if (msg.method == 1)
        dataSentTo[objs[peer].name] += size;
    sent.push_back({objs[peer].name, objs[msg.object].name, msg.method, msg.data});
    m_world->Send(this, std::move(msg), objs[peer].name);
    return 0;
}

// Share tests' folders under the sandbox root, removed after each test.
class QVShareFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char root[1024];
        ASSERT_EQ(qvSandboxGetRoot(root, sizeof(root)), 1);
        m_root = root;
    }
    void TearDown() override
    {
        for (const std::string& dir : m_dirs)
            std::filesystem::remove_all(dir);
    }
    // A folder of the test under the sandbox root, emptied at its first use
    // in each test: files left by an earlier run would turn a downloader
    // into a seed.
    std::string Dir(const std::string& name)
    {
        std::string dir = m_root + "/" + name;
        if (m_dirs.insert(dir).second)
            std::filesystem::remove_all(dir);
        qvDirCreate(dir.c_str());
        return dir;
    }

    std::string m_root;
    std::set<std::string> m_dirs;
};

// The block size the Share tests open with, and their test data.
constexpr uint32_t kShareTestBlock = 65536;

inline std::string QVShareRandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

// The text form of a file's SHA-256 digest, as an open names it.
inline std::string QVShareHashText(const std::string& data)
{
    uint8_t digest[32];
    qvSHA256(data.data(), static_cast<uint32_t>(data.size()), digest, 32);
    char text[64];
    qvBase64Encode32(digest, text, sizeof(text));
    return text;
}
