// A small world of Table classes for tests: each node holds a real
// CQVClassTable on a class-proc stand-in with its own object table; the
// group's near members are lists of names the test sets, and the world
// carries the table messages between the nodes by name. Events, replies
// and deferred work are recorded; deferred work runs when the world pumps.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CQVClassTable.h"
#include "QVClassWorld.h"

// Runs real CQVClassTable instances inside a simulated network, one per node, with the node acting
// as the table's class proc. Calls from a test go into the table, and the table's callbacks land
// in the node's overrides, which log them or, for multicast sends, queue a message in the world.
// Delivery turns the table name in a message back into a local object, because handles differ from
// node to node. The free functions at the end build and read big-endian message bytes for injected
// or captured traffic.
struct QVTableMsg {
    std::string from, to, table;
    uint32_t method = 0;
    std::vector<uint8_t> data;
};

struct QVTableOut {
    uint32_t object, code, handle; // event method or reply error
    std::string text;              // text form
    std::vector<uint8_t> data;     // structure form
};

class QVTableWorld;

class QVTableNode : public QVWorldNode<QVTableMsg> {
public:
    // A request to an internal object (ObjRequest) or an answer to one of
    // its events (ObjExtReply).
    struct Call {
        uint32_t object, method;
        int32_t error;
        uint32_t handle;
        // MakeCall fills at most one of text and data; both stay empty when the call carried a
        // null pointer.
        std::string text;
        std::vector<uint8_t> data;
    };

    QVTableNode(QVTableWorld* world, std::string name, uint32_t textMode)
        : QVWorldNode(std::move(name)), m_world(world)
    {
        group = AddObj("G", QV_CLASS_Group, 0);
        EXPECT_EQ(table.OnInitialize(nullptr, this, 8, textMode), 1);
    }
    // OnClean runs in the destructor body, while the logs declared after the table still exist.
    // Left to member destruction, those vectors would be gone before the table, and a callback
    // made during cleanup would write into dead storage.
    ~QVTableNode() override { table.OnClean(); }

    // Adds the table object "T" (private index out) without opening it.
    uint32_t AddTable(uint32_t options = 0, const std::string& n = "T")
    {
        uint32_t h = AddObj(n, QV_CLASS_Table, group);
        uint32_t priv = 0;
        EXPECT_EQ(table.OnAdd(h, group, options, &priv), 1);
        // Handles are one-based indexes into objs. The private index has to be stored here because
        // RunDisp and ObjGetInfo read it from the object.
        objs[h - 1].priv = priv;
        return priv;
    }
    // The index comes back even when the open request fails, since EXPECT_EQ records the failure
    // without stopping the test.
    uint32_t Open(const std::string& text = "(MaxRec){1000}(FldSize){4}", uint32_t options = 0)
    {
        uint32_t priv = AddTable(options);
        EXPECT_EQ(Request(priv, QV_TREQ_OPEN, text), 0);
        return priv;
    }
    int Request(uint32_t priv, uint32_t method, const std::string& text, uint32_t handle = 7)
    {
        // Size 0 marks the payload as NUL-terminated text; RequestBin passes a real byte count
        // instead.
        return table.OnRequest(priv, method, text.c_str(), 0, handle);
    }
    int RequestBin(uint32_t priv, uint32_t method, const std::vector<uint8_t>& bytes)
    {
        return table.OnRequest(priv, method, bytes.data(), static_cast<uint32_t>(bytes.size()), 7);
    }
    const CQVClassTable::Entry* E(uint32_t priv = 0) { return table.EntryAt(priv); }
    // Sets the group's near members and tells the table (a sync change).
    void SetNear(const std::vector<std::string>& names, uint32_t priv = 0)
    {
        // The list must be in place before OnNotify, because the table reads it back through
        // GroupNearPeers. Only the first name is passed as the notifying peer, or 0 when the list
        // is empty.
        near = names;
        for (const std::string& n : names)
            Peer(n);
        table.OnNotify(priv, QV_NOTIFY_SYNC, names.empty() ? 0 : Peer(names[0]), 1);
    }
    void SetWriter(const std::string& n, uint32_t priv = 0)
    {
        table.OnNotify(priv, QV_NOTIFY_PEER, n.empty() ? 0 : Peer(n), 0);
    }
    std::vector<QVTableOut> Events(uint32_t method)
    {
        std::vector<QVTableOut> out;
        for (auto& ev : events)
            if (ev.code == method)
                out.push_back(ev);
        return out;
    }
    // Runs the deferred work of this node's tables (bounded).
    bool RunDisp()
    {
        bool any = false;
        for (int i = 0; i < 100 && !disp.empty(); i++) {
            // The pending map is taken out first, so work the table defers during OnDisp goes into
            // an empty map and runs in the next round instead of changing the map being iterated.
            auto work = std::move(disp);
            disp.clear();
            for (auto& [object, flags] : work) {
                // Work for an object that was deleted or is not a table is dropped along with its
                // flags.
                Obj* o = Find(object);
                if (!o || o->cls != QV_CLASS_Table)
                    continue;
                // Flags that OnDisp returns are unfinished work. They are merged with newly
                // deferred flags, and the 100-round limit keeps a table that never finishes from
                // hanging the test.
                uint32_t left = table.OnDisp(o->priv, flags);
                if (left)
                    disp[object] |= left;
                any = true;
            }
        }
        return any;
    }
    // A message as if it came from peer `from` on table "T".
    void Inject(const std::string& from, uint32_t method, const std::vector<uint8_t>& data,
                uint32_t priv = 0)
    {
        // Goes straight to the table at priv without passing through the world's queue, so neither
        // sent log shows it.
        ReadAs(table, priv, QVTableMsg{from, name, "T", method, data});
    }
    void Receive(const QVTableMsg& msg) { ReceiveOn(table, QV_CLASS_Table, msg.table, msg); }

    // ---- IQVClassProc: what differs from the stub ----
    int GroupNearPeers(uint32_t g, uint32_t* list, uint32_t* count) override
    {
        if (g != group || !list || !count)
            return 0;
        // count holds the capacity on entry and the number written on return. With three near
        // names and a capacity of 2, two handles are written and count stays 2; the third name is
        // dropped silently.
        uint32_t n = 0;
        for (const std::string& p : near)
            if (n < *count)
                list[n++] = Peer(p);
        *count = n;
        return 1;
    }
    uint32_t ObjAdd(const char* n, uint32_t cls, uint32_t assoc, uint32_t flag,
                    IQVNodeProc* proc) override
    {
        if (!n || !*n)
            return 0;
        // Adding an existing name again returns the same handle and leaves its flag and proc as
        // they were; a different class gives 0.
        if (uint32_t h = Handle(n))
            return objs[h - 1].cls == cls ? h : 0;
        uint32_t h = AddObj(n, cls, assoc);
        objs[h - 1].flag = flag;
        objs[h - 1].proc = proc;
        return h;
    }
    void ObjDelete(uint32_t object) override
    {
        if (Obj* o = Find(object)) {
            deleted.push_back(o->name);
            // The slot stays in objs so that the handles of later objects keep their meaning.
            // Class 0xFFFF marks it deleted, which makes ObjGetInfo fail and RunDisp skip it.
            o->name.clear();
            o->cls = 0xFFFF;
            o->proc = nullptr;
        }
    }
    int ObjSync(uint32_t, uint32_t, uint32_t) override { return 1; }
    int ObjNotify(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
    int ObjGetInfo(uint32_t object, uint32_t* cls, uint32_t* assoc, uint32_t* priv,
                   uint32_t* mcast) override
    {
        Obj* o = Find(object);
        if (!o || o->cls == 0xFFFF)
            return 0;
        if (cls)
            *cls = o->cls;
        if (assoc)
            *assoc = o->assoc;
        if (priv)
            *priv = o->priv;
        if (mcast)
            *mcast = 0;
        return 1;
    }
    int ObjRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                   uint32_t handle) override
    {
        requests.push_back(MakeCall(object, method, 0, handle, data, size));
        return requestResult;
    }
    int ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                      uint32_t handle, uint32_t, uint32_t textFlag) override
    {
        events.push_back(Out(object, method, handle, data, size, textFlag));
        return 1;
    }
    int ObjReply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t param,
                 uint32_t textFlag) override
    {
        // The signed error is stored in the unsigned code field, so -1 is logged as 0xFFFFFFFF,
        // and param goes into the handle field.
        replies.push_back(Out(object, static_cast<uint32_t>(error), param, data, size, textFlag));
        return 1;
    }
    int ObjExtReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                    uint32_t handle) override
    {
        answers.push_back(MakeCall(object, 0, error, handle, data, size));
        return 0;
    }
    uint32_t MCastAlloc(uint32_t owner, uint32_t method, uint32_t, const uint32_t*, uint32_t count,
                        uint32_t, uint32_t, uint32_t) override
    {
        if (count != 1)
            return 0;
        // One slot serves all sends: each allocation replaces the last and the returned handle is
        // a constant. MCastSend ignores that handle and uses this owner and method, so it must
        // follow its own allocation.
        m_mcast = {owner, method};
        return 0x10001;
    }
    int MCastSend(uint32_t, uint32_t, const void* data, uint32_t size, uint32_t peer,
                  uint32_t) override;

    static Call MakeCall(uint32_t object, uint32_t method, int32_t error, uint32_t handle,
                         const void* data, uint32_t size)
    {
        Call c{object, method, error, handle, {}, {}};
        // Size 0 with a non-null pointer means NUL-terminated text; any other size means raw
        // bytes.
        if (data && !size)
            c.text = static_cast<const char*>(data);
        else if (data)
            c.data.assign(static_cast<const uint8_t*>(data),
                          static_cast<const uint8_t*>(data) + size);
        return c;
    }
    // The internal File object of this node named n, or 0.
    uint32_t FileObj(const std::string& n)
    {
        uint32_t h = Handle(n);
        return h && objs[h - 1].cls == QV_CLASS_File ? h : 0;
    }
    // An event of an internal object, as the File class would post it.
    int FileEvent(uint32_t object, uint32_t method, const std::string& text, uint32_t handle = 0)
    {
        Obj* o = Find(object);
        // An object has a proc only if ObjAdd was given one, and ObjDelete clears it, so an event
        // for a deleted file yields -100.
        if (!o || !o->proc)
            return -100;
        return o->proc->OnExtRequest(object, method, text.c_str(), 0, handle, o->assoc);
    }

    static QVTableOut Out(uint32_t object, uint32_t code, uint32_t handle, const void* data,
                          uint32_t size, uint32_t textFlag)
    {
        QVTableOut out{object, code, handle, {}, {}};
        if (textFlag)
            out.text = static_cast<const char*>(data);
        else
            out.data.assign(static_cast<const uint8_t*>(data),
                            static_cast<const uint8_t*>(data) + size);
        return out;
    }

    QVTableWorld* m_world;
    CQVClassTable table;
    uint32_t group = 0;
    std::vector<std::string> near;
    std::vector<QVTableOut> events, replies;
    std::vector<QVTableMsg> sent;
    std::vector<Call> requests, answers; // to internal objects
    std::vector<std::string> deleted;    // names of deleted objects
    int requestResult = -1;              // ObjRequest's answer
};

class QVTableWorld : public QVClassWorld<QVTableWorld, QVTableNode, QVTableMsg> {
public:
    explicit QVTableWorld(uint32_t textMode = 1) : QVClassWorld(textMode, 20000) { }

    // One class-timer second on every node, then pumps.
    void Second()
    {
        // The clock moves first, so the first call passes 1. All timers run before the pump, so no
        // node sees another's messages from this second until every timer has fired.
        now++;
        for (auto& n : nodes)
            n->table.OnTimer(now);
        Pump();
    }

    uint32_t now = 0;
};

// Defined here because it needs the complete QVTableWorld.
inline int QVTableNode::MCastSend(uint32_t, uint32_t, const void* data, uint32_t size,
                                  uint32_t peer, uint32_t)
{
    Obj* to = Find(peer);
    Obj* owner = Find(m_mcast.owner);
    if (!to || !owner)
        return -1;
    QVTableMsg msg{name, to->name, owner->name, m_mcast.method, {}};
    msg.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // With a nonzero sendResult the message is neither logged nor queued, and the table just gets
    // that result.
    if (sendResult == 0) {
        sent.push_back(msg);
        m_world->sent.push_back(msg);
        m_world->queue.push_back(msg);
    }
    return sendResult;
}

// ---- message building ----

inline void qvTablePut32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline uint32_t qvTableGet32(const std::vector<uint8_t>& in, size_t at)
{
    // Reads four bytes from at without a range check. The casts keep the shifts unsigned.
    return (uint32_t(in[at]) << 24) | (uint32_t(in[at + 1]) << 16) | (uint32_t(in[at + 2]) << 8) |
        in[at + 3];
}

// The 28-byte counter header.
inline std::vector<uint8_t> qvTableHeader(uint32_t load, uint32_t recTop, uint32_t recDone,
                                          uint32_t mdfTop = 0, uint32_t mdfDone = 0)
{
    std::vector<uint8_t> out;
    // Seven words make 28 bytes. The fourth and seventh are always zero, which puts mdfTop at
    // offset 16 and mdfDone at 20.
    for (uint32_t v : {load, recTop, recDone, 0u, mdfTop, mdfDone, 0u})
        qvTablePut32(out, v);
    return out;
}

inline void qvTablePutText(std::vector<uint8_t>& out, const std::string& text)
{
    // The length counts the terminating NUL but not the padding: "abcd" stores 5, then five bytes
    // and three zeros, 12 bytes in all. Padding follows the total size of out, so out should start
    // at a multiple of 4.
    qvTablePut32(out, static_cast<uint32_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    while (out.size() % 4)
        out.push_back(0);
}
