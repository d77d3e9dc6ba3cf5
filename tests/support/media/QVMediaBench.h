// The media class bench: nodes that each hold real media session classes
// (Audio and Live now; Video, Board and Screen as they land) on a class-proc
// stand-in grown from the class worlds (QVClassProcStub.h), joined by an
// in-memory router with a hand-driven clock.
//
// A node has its own object table (its peer, one peer object per other
// node it hears of, groups with their near windows and the class objects
// with their flag words), multicasts with their destinations, parameters
// and delivery reports, dropped send queues, waiters the test expires,
// queued notifications and deferred work, events and replies to the page
// (kept for the test to read), and extension instances: each extension
// number goes to a module the test attaches, a real one on virtual devices
// (QVAudioModuleRig.h) or the recording module below. The router carries
// messages by object name between nodes, with per-link loss and failed-send
// injection; each node's millisecond clock is the bench's plus its own
// skew, and GetPeerValue converts a peer's stamp by the two skews (plus an
// error the test may set), as the Peer class's clock offset does.
//
// Threads: everything runs on the test's thread, except that a real
// module posts its events from its own thread; those are queued under a
// lock and delivered by Pump.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "IQVClass.h"
#include "IQVExt.h"
#include "IQVExtProc.h"
#include "QVClassProcStub.h"
#include "qvOsLock.h"

// What every recording module keeps: its instances (opens with their names
// and option texts, closes) and the controls it was given (code and input
// bytes).
class QVRecordingExtBase : public IQVExt {
public:
    // A closed instance stays in the list with open false, so a test can still read how it was
    // opened. The address of an Inst is the instance pointer handed to the node, which is why
    // insts holds them by unique_ptr: growth of the vector must not move them.
    struct Inst {
        uint32_t handle = 0; // the node's instance handle
        std::string name, option;
        bool open = true;
    };
    // One control call; the handle is 0 when the call came without an instance.
    struct Ctl {
        uint32_t handle, code;
        std::vector<uint8_t> in;
    };

    // Deletes the module, so it may be called just on one made with new. The node does not own
    // attached modules and does not call this on them.
    void Release() override { delete this; }
    void Link(IQVExt*, uint32_t) override { }
    int OnInitialize(IQVSys*, IQVExtProc*, uint32_t) override { return 1; }
    void OnClean() override { }
    int OnOpen(void** instance, const char* name, const char* option, uint32_t, uint32_t handle,
               IQVExtProc*) override
    {
        // An injected failure uses up one count and leaves no trace in insts; the node's ExtOpen
        // then returns 0.
        if (openFail) {
            openFail--;
            return 0;
        }
        insts.push_back(std::make_unique<Inst>());
        insts.back()->handle = handle;
        insts.back()->name = name ? name : "";
        insts.back()->option = option ? option : "";
        *instance = insts.back().get();
        return 1;
    }
    // Marks the instance closed and keeps its record, so OpenCount falls while Find still returns
    // it.
    void OnClose(void* instance, uint32_t) override { static_cast<Inst*>(instance)->open = false; }

    Inst* Find(uint32_t handle)
    {
        for (auto& i : insts)
            if (i->handle == handle)
                return i.get();
        return nullptr;
    }
    std::vector<Ctl> CtlsOf(uint32_t code) const
    {
        std::vector<Ctl> out;
        for (const Ctl& c : ctls)
            if (c.code == code)
                out.push_back(c);
        return out;
    }
    uint32_t OpenCount() const
    {
        uint32_t n = 0;
        for (auto& i : insts)
            n += i->open ? 1 : 0;
        return n;
    }

    std::vector<std::unique_ptr<Inst>> insts;
    std::vector<Ctl> ctls;
    int openFail = 0; // the next opens that fail

protected:
    void RecordCtl(void* instance, uint32_t code, const void* in, uint32_t inSize)
    {
        // The input is copied at the time of the call, so later changes to the caller's buffer do
        // not alter the record.
        Ctl c{instance ? static_cast<Inst*>(instance)->handle : 0, code, {}};
        if (in && inSize)
            c.in.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
        ctls.push_back(std::move(c));
    }
};

// A module that records every call and answers as the test sets it: opens
// (with their option texts), closes, controls (code and input bytes, the
// output filled from a table), writes (audio frames copied) and reads
// (audio frames the test queued per instance).
class QVRecordingExt final : public QVRecordingExtBase {
public:
    // seq is the offset argument of the write call, and handle is the node's handle of the
    // instance that was written to.
    struct Write {
        uint32_t handle, seq;
        QVExtAudioFrame desc; // data pointer not kept
        std::vector<uint8_t> data;
    };

    int OnWrite(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset) override
    {
        // The size argument is that of the frame record, not of the audio; the audio's length is
        // in the record's own size field.
        if (!data || !size || *size != sizeof(QVExtAudioFrame))
            return 0;
        auto* d = static_cast<QVExtAudioFrame*>(data);
        Write w{static_cast<Inst*>(instance)->handle, offset, *d, {}};
        // The caller's buffer may be gone when the test looks, so the pointer is cleared and the
        // bytes are kept in data.
        w.desc.data = nullptr;
        w.data.assign(d->data, d->data + d->size);
        writes.push_back(std::move(w));
        return 3;
    }
    int OnRead(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset) override
    {
        if (!data || !size || *size != sizeof(QVExtAudioFrame))
            return 0;
        // Frames wait per instance handle. An empty queue answers 1, a frame handed over answers
        // 3, and a bad record or too little room answers 0.
        auto& q = frames[static_cast<Inst*>(instance)->handle];
        if (q.empty())
            return 1;
        auto* d = static_cast<QVExtAudioFrame*>(data);
        std::vector<uint8_t> bytes = q.front().second;
        QVExtAudioFrame f = q.front().first;
        q.pop_front();
        if (bytes.size() > d->size)
            return 0;
        memcpy(d->data, bytes.data(), bytes.size());
        // The caller's buffer pointer has to outlive the assignment below, which overwrites the
        // whole record with the queued one, whose data pointer is null.
        uint8_t* buffer = d->data;
        *d = f;
        d->data = buffer;
        d->size = static_cast<uint32_t>(bytes.size());
        // Noted just for reads that gave a frame, so the list matches the frames handed over one
        // to one.
        readSeqs.push_back(offset);
        return 3;
    }
    int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t* outSize) override
    {
        // Recorded before ctlFill overwrites the input, so the log shows what the caller passed
        // in.
        RecordCtl(instance, code, in, inSize);
        // The table entry must have exactly the record's size: 8 bytes set for a 12-byte record
        // are not written, and the call still answers as usual. The output table below follows the
        // same rule.
        auto fill = ctlFill.find(code);
        if (fill != ctlFill.end() && in && fill->second.size() == inSize)
            memcpy(in, fill->second.data(), inSize);
        if (out && outSize) {
            auto it = ctlOut.find(code);
            if (it != ctlOut.end() && it->second.size() == *outSize)
                memcpy(out, it->second.data(), *outSize);
        }
        auto r = ctlResult.find(code);
        return r == ctlResult.end() ? 1 : r->second;
    }

    // Queues a frame the instance gives on its next read.
    void Queue(uint32_t handle, uint8_t flag, uint32_t time, std::vector<uint8_t> bytes)
    {
        // The size field stays 0 here, because OnRead sets it from the number of queued bytes.
        QVExtAudioFrame f{};
        f.flag = flag;
        f.codec = 1;
        f.marker = 1;
        f.time = time;
        frames[handle].push_back({f, std::move(bytes)});
    }

    std::vector<Write> writes;
    std::vector<uint32_t> readSeqs;
    std::map<uint32_t, std::deque<std::pair<QVExtAudioFrame, std::vector<uint8_t>>>> frames;
    std::map<uint32_t, int> ctlResult;               // answer per code (default 1)
    std::map<uint32_t, std::vector<uint8_t>> ctlOut; // output per code
    // Per code, what the module writes into the record it is given (the
    // media-file information fills its input record).
    std::map<uint32_t, std::vector<uint8_t>> ctlFill;
};

// A message between nodes. Sender, receiver and object go by name because each node numbers its
// own objects, so a handle of one node means nothing in another. The exception is mcast, which is
// handed back to the sender. Bit 4 of flags asks for no delivery report.
struct QVBenchMsg {
    std::string from, to, object;
    uint32_t cls = 0, method = 0, secondId = 0, param = 0, prio = 0, flags = 0;
    uint32_t mcast = 0; // the sender's, for the delivery report
    std::vector<uint8_t> data;
};
// An event raised through ObjExtRequest. Text events fill text and binary ones fill data, so the
// other member stays empty.
struct QVBenchEvent {
    uint32_t object, method, handle, peer;
    std::string text;
    std::vector<uint8_t> data;
};
// An answer given through ObjReply; handle is the number the request was made with, by which
// ReplyTo finds it.
struct QVBenchReply {
    uint32_t object;
    int32_t error;
    uint32_t handle;
    std::string text;
    std::vector<uint8_t> data;
};

// Declared ahead because a node asks the bench for the clock, its peers and the sending of
// messages; the node methods that do so are defined below the bench.
class QVMediaBench;

// What the classes of one node see as their surroundings. Their calls change the tables here or
// hand messages to the bench, while notifications, deferred work and extension events wait in
// queues until Serve. A class is therefore not called back for these from inside the call that
// caused them.
class QVMediaNode : public QVClassProcStub, public IQVExtProc {
public:
    // assoc is the handle of the object this one belongs to, a peer or a group when messages are
    // to find their destinations through it. priv is the value the class stores in OnAdd, and it
    // is passed back to the class on later calls.
    struct Obj {
        std::string name;
        uint32_t cls = 0, assoc = 0, priv = 0, flag = 0;
        std::vector<std::string> members; // a group's
        std::vector<std::string> near;    // a group's near window, nearest first
        uint32_t word[2] = {0, 0};        // ObjSetFlag's words
    };
    // listed tells an empty destination list from no list at all: with an empty list a send fails,
    // with none it goes to the peers of the owner's associated object.
    struct MCast {
        uint32_t owner = 0, method = 0, prio = 0, timeout = 0, param = 0;
        std::vector<uint32_t> dests;
        bool listed = false; // made with a destination list
    };
    // An open extension instance. priv and cls say which class gets its events and with what
    // value; instance stays null when an extension number from 16 up has no module attached.
    struct Inst {
        uint32_t ext = 0, priv = 0, cls = 0;
        void* instance = nullptr;
    };

    QVMediaNode(QVMediaBench* bench, std::string n, uint32_t textMode)
        : name(std::move(n)), m_bench(bench), m_textMode(textMode)
    {
        // The node's own peer is the first object made, so its handle is 0x10001 and Peer(name)
        // finds it instead of adding another.
        self = AddObj(name, QV_CLASS_Peer, 0, 0);
    }
    ~QVMediaNode() override
    {
        // The node owns its classes. Objects still in the table get no OnDelete first; a test that
        // wants it calls DeleteObject.
        for (auto& [cls, c] : classes)
            c->Release();
    }

    // ---- set-up ----
    void AddClass(uint32_t cls, IQVClass* c)
    {
        // Entered before OnInitialize, so a class that calls back into the node meanwhile is
        // already known. The sys member has to be set before this call to reach the class.
        classes[cls] = c;
        EXPECT_EQ(c->OnInitialize(sys, this, 16, m_textMode), 1);
    }
    void AttachExt(uint32_t index, IQVExt* module) { modules[index] = module; }
    uint32_t AddObj(const std::string& n, uint32_t cls, uint32_t assoc, uint32_t flag)
    {
        // The counter sits in the upper 16 bits and a tag for the kind in the lower: 1 object, 2
        // multicast, 3 extension instance, 4 waiter. The kinds share the counter, so a multicast
        // made fifth gets 0x50002. After 65535 handles the upper part wraps to 0.
        const uint32_t h = (++m_next << 16) | 1;
        objs[h] = Obj{n, cls, assoc, 0, flag, {}, {}, {0, 0}};
        return h;
    }
    // A class object (OnAdd of its class).
    uint32_t AddObject(const std::string& n, uint32_t cls, uint32_t assoc, uint32_t flag)
    {
        const uint32_t h = AddObj(n, cls, assoc, flag);
        // OnAdd writes straight into the table entry. Entries of a std::map do not move, so the
        // pointer holds even if the class adds further objects meanwhile. A refused OnAdd marks
        // the test failed but leaves the object in the table.
        EXPECT_EQ(classes.at(cls)->OnAdd(h, assoc, flag, &objs[h].priv), 1);
        return h;
    }
    void DeleteObject(uint32_t h)
    {
        auto it = objs.find(h);
        if (it == objs.end())
            return;
        // OnDelete runs while the entry still exists, so the class can look up the object's name
        // and flags during it. The class must have been added, since at() throws for one that was
        // not.
        classes.at(it->second.cls)->OnDelete(it->second.priv);
        objs.erase(it);
    }
    uint32_t Peer(const std::string& n)
    {
        // Finds or creates. The lookup goes by name alone, so a peer must not share its name with
        // another kind of object.
        if (uint32_t h = Handle(n))
            return h;
        return AddObj(n, QV_CLASS_Peer, 0, 0);
    }
    uint32_t Group(const std::string& n, std::vector<std::string> members)
    {
        // Calling this again for the same name keeps the handle and replaces the members. Each
        // member gets a peer object, so it has a handle as soon as it is listed.
        const uint32_t h = Handle(n) ? Handle(n) : AddObj(n, QV_CLASS_Group, 0, 0);
        for (const std::string& m : members)
            Peer(m);
        objs[h].members = std::move(members);
        return h;
    }
    // A group's near window around this node, nearest first (the members
    // when none is set).
    void Near(uint32_t group, std::vector<std::string> near)
    {
        // Peers are made for names not heard of yet. The group itself must exist, otherwise at()
        // throws.
        for (const std::string& m : near)
            Peer(m);
        objs.at(group).near = std::move(near);
    }
    // The object's pending deferred work (ObjDisp flags not yet run).
    std::map<uint32_t, uint32_t>& PendingDisp() { return m_disp; }
    uint32_t Handle(const std::string& n) const
    {
        // Objects are searched in handle order, and 0 means not found. No object has handle 0,
        // because the low tag is set in each.
        for (auto& [h, o] : objs)
            if (o.name == n)
                return h;
        return 0;
    }
    uint32_t Priv(uint32_t h) { return objs.at(h).priv; }
    IQVClass* ClassOf(uint32_t h) { return classes.at(objs.at(h).cls); }

    // ---- the page's side ----
    int Request(uint32_t h, uint32_t method, const std::string& text, uint32_t handle = 1)
    {
        // Text goes in with size 0 and relies on its terminator; RequestBin passes the byte count
        // instead.
        return ClassOf(h)->OnRequest(Priv(h), method, text.c_str(), 0, handle);
    }
    int RequestBin(uint32_t h, uint32_t method, const void* data, uint32_t size,
                   uint32_t handle = 1)
    {
        return ClassOf(h)->OnRequest(Priv(h), method, data, size, handle);
    }
    int ExtReply(uint32_t h, int32_t error, const std::string& text, uint32_t handle)
    {
        return ClassOf(h)->OnExtReply(Priv(h), error, text.c_str(), 0, handle);
    }
    std::vector<QVBenchEvent> EventsOf(uint32_t method) const
    {
        std::vector<QVBenchEvent> out;
        for (const QVBenchEvent& e : events)
            if (e.method == method)
                out.push_back(e);
        return out;
    }
    // Returns the first reply with this handle. Requests default to handle 1, so a test that makes
    // several needs its own numbers to tell the answers apart. The pointer goes stale when a
    // further reply is stored.
    const QVBenchReply* ReplyTo(uint32_t handle) const
    {
        for (const QVBenchReply& r : replies)
            if (r.handle == handle)
                return &r;
        return nullptr;
    }
    // Expires a waiter: the node frees it and notifies its object (type 4).
    void ExpireWaiter(uint32_t waiter)
    {
        auto it = waiters.find(waiter);
        if (it == waiters.end())
            return;
        // The values are copied out before the erase, so the waiter is already gone when its
        // object hears of it. The notification is queued for Serve and refused if the object was
        // deleted.
        auto [object, v1, v2] = it->second;
        waiters.erase(it);
        ObjNotify(object, QV_NOTIFY_WAITER, v1, v2);
    }
    // Posts an event as an instance's module would (any thread).
    void Post(uint32_t inst, uint32_t type, uint32_t param) { OnExtEvent(inst, 0, type, param); }
    // Runs the class timers at the bench's seconds.
    void Timer(uint32_t seconds)
    {
        for (auto& [cls, c] : classes)
            c->OnTimer(seconds);
    }
    uint32_t NowMs() const;

    // ---- IQVClassProc ----
    uint32_t GetTickTime() override { return NowMs(); }
    uint32_t GetOption() override { return option; }
    uint32_t GetSelfPeer() override { return self; }
    uint32_t GetPeerValue(uint32_t peer, uint32_t value) override;
    // The call is just noted; offsets between nodes come from their skews, so there is nothing to
    // measure.
    void PeerSyncTime(uint32_t peer) override { syncs.push_back(peer); }
    int PeerSendQueueSize(uint32_t, uint32_t, uint32_t* freeBytes, uint32_t* queued) override
    {
        if (freeBytes)
            *freeBytes = queueFree;
        if (queued)
            *queued = queueUsed;
        return 0;
    }
    int PeerReceive(uint32_t peer, uint32_t* prio, uint32_t* objectId, uint32_t* method,
                    uint32_t* secondId, uint32_t* param, uint32_t* queueCount, void* buffer,
                    uint32_t size, uint32_t) override
    {
        // There is a message to take just while Receive runs the class's OnReceive, and the peer
        // asked for must be its sender. Outside that call the answer is 0.
        if (!m_in || Peer(m_in->from) != peer)
            return 0;
        if (!buffer || !size)
            return -4;
        // The message stays in place after this refusal, so the class can ask again with a larger
        // buffer within the same OnReceive.
        if (m_in->data.size() > size)
            return -6;
        if (!m_in->data.empty())
            memcpy(buffer, m_in->data.data(), m_in->data.size());
        *prio = m_in->prio;
        *objectId = Handle(m_in->object);
        *method = m_in->method;
        *secondId = m_in->secondId;
        *param = m_in->param;
        if (queueCount)
            *queueCount = 0;
        // A message without data gives 0 too, but with the header fields filled in.
        return static_cast<int>(m_in->data.size());
    }
    int GroupMemberList(uint32_t group, uint32_t* list, uint32_t* count) override
    {
        auto it = objs.find(group);
        if (it == objs.end() || it->second.cls != QV_CLASS_Group)
            return 0;
        // count goes in as the room in list and comes out as the number written. The node leaves
        // itself out: with members A, B and C, node A with room for one gets B and a count of 1.
        uint32_t n = 0;
        for (const std::string& m : it->second.members)
            if (m != name && n < *count)
                list[n++] = Peer(m);
        *count = n;
        return 1;
    }
    int GroupNearPeers(uint32_t group, uint32_t* list, uint32_t* count) override
    {
        std::vector<uint32_t> near;
        if (!NearOf(group, &near) || !count)
            return 0;
        uint32_t n = 0;
        for (uint32_t p : near)
            if (n < *count)
                list[n++] = p;
        *count = n;
        return 1;
    }
    // Within the first `window` peers of the near window.
    int GroupIsMember(uint32_t group, uint32_t peer, uint32_t window) override
    {
        std::vector<uint32_t> near;
        if (!NearOf(group, &near))
            return 0;
        // The node itself is left out before counting. With B, C and D near and a window of 2, C
        // is inside and D is not.
        for (size_t i = 0; i < near.size() && i < window; i++)
            if (near[i] == peer)
                return 1;
        return 0;
    }
    int PeerSendDrop(uint32_t peer, uint32_t prio, uint32_t handle) override
    {
        // Kept for the test to read; messages already in the bench's queue are not taken out.
        sendDrops.push_back({peer, prio, handle});
        return 0;
    }
    int ObjSetFlag(uint32_t object, uint32_t which, uint32_t value) override
    {
        auto it = objs.find(object);
        // An object has two flag words, so which may be 0 or 1.
        if (it == objs.end() || which > 1)
            return 0;
        it->second.word[which] = value;
        return 1;
    }
    int ObjGetFlag(uint32_t object, uint32_t which, uint32_t* value) override
    {
        auto it = objs.find(object);
        if (it == objs.end() || which > 1 || !value)
            return 0;
        *value = it->second.word[which];
        return 1;
    }
    int ObjSync(uint32_t, uint32_t, uint32_t) override { return 0; }
    int ObjDisp(uint32_t object, uint32_t flags) override
    {
        if (!objs.count(object))
            return 0;
        // Flags gather until Serve runs: asking for 1 and then for 2 leads to a single OnDisp with
        // 3.
        m_disp[object] |= flags;
        return 1;
    }
    int ObjNotify(uint32_t object, uint32_t type, uint32_t param, uint32_t flag) override
    {
        if (!objs.count(object))
            return 0;
        // Stored twice on purpose: m_notes is the queue that Serve empties, notes the lasting
        // record for the test.
        m_notes.push_back({object, type, param, flag});
        notes.push_back({object, type, param, flag});
        return 1;
    }
    uint32_t ObjGetHandle(const char* n) override { return n && *n ? Handle(n) : 0; }
    int ObjGetName(uint32_t object, char* buffer, uint32_t size) override
    {
        auto it = objs.find(object);
        // The terminator needs room as well: a name of 4 letters fails with size 4 and fits with
        // 5.
        if (it == objs.end() || !size || it->second.name.size() >= size)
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
            *assoc = it->second.assoc;
        if (priv)
            *priv = it->second.priv;
        // The first multicast of the object, or 0 when it has none; MCastNext continues from it.
        if (first)
            *first = NextMCast(object, 0);
        return 1;
    }
    int ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                      uint32_t handle, uint32_t peer, uint32_t textFlag) override
    {
        // The counter goes down just when a failure was set, so a call refused for a missing
        // object does not take it below 0.
        if (!objs.count(object) || eventFail) {
            eventFail -= eventFail ? 1 : 0;
            return 0;
        }
        QVBenchEvent ev{object, method, handle, peer, {}, {}};
        // Text is read up to its terminator and size is ignored; a null pointer gives an empty
        // string.
        if (textFlag)
            ev.text = data ? static_cast<const char*>(data) : "";
        else if (data)
            ev.data.assign(static_cast<const uint8_t*>(data),
                           static_cast<const uint8_t*>(data) + size);
        events.push_back(std::move(ev));
        return 1;
    }
    int ObjReply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t param,
                 uint32_t textFlag) override
    {
        QVBenchReply r{object, error, param, {}, {}};
        if (textFlag)
            r.text = data ? static_cast<const char*>(data) : "";
        else if (data)
            r.data.assign(static_cast<const uint8_t*>(data),
                          static_cast<const uint8_t*>(data) + size);
        replies.push_back(std::move(r));
        return 1;
    }
    uint32_t MCastAlloc(uint32_t owner, uint32_t method, uint32_t prio, const uint32_t* peers,
                        uint32_t count, uint32_t, uint32_t timeout, uint32_t param) override
    {
        if (mcastFail) {
            mcastFail--;
            return 0;
        }
        // The presence of the list is remembered apart from its length, as MCastSend treats a list
        // with no entries differently from no list.
        MCast m{owner, method, prio, timeout, param, {}, peers != nullptr};
        if (peers)
            m.dests.assign(peers, peers + count);
        const uint32_t h = (++m_next << 16) | 2;
        mcasts[h] = std::move(m);
        return h;
    }
    void MCastFree(uint32_t mcast) override
    {
        // Noted even when the handle is unknown, so a second free of one multicast shows up as a
        // second entry.
        freed.push_back(mcast);
        mcasts.erase(mcast);
    }
    int MCastSend(uint32_t mcast, uint32_t secondId, const void* data, uint32_t size, uint32_t peer,
                  uint32_t flags) override;
    uint32_t MCastNext(uint32_t mcast, uint32_t) override
    {
        // The handle passed in must still exist, as its owner is read from it. A class that frees
        // multicasts while walking them has to fetch the next one before the free.
        auto it = mcasts.find(mcast);
        return it == mcasts.end() ? 0 : NextMCast(it->second.owner, mcast);
    }
    int MCastPeers(uint32_t mcast, uint32_t* list, uint32_t* count) override
    {
        auto it = mcasts.find(mcast);
        if (it == mcasts.end())
            return 0;
        uint32_t n = 0;
        for (uint32_t d : it->second.dests)
            if (n < *count)
                list[n++] = d;
        *count = n;
        return 1;
    }
    int MCastInfo(uint32_t mcast, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv,
                  uint32_t* prio, uint32_t* param) override
    {
        auto it = mcasts.find(mcast);
        if (it == mcasts.end())
            return 0;
        if (owner)
            *owner = it->second.owner;
        if (method)
            *method = it->second.method;
        // The owner may have been deleted before its multicast; its value is then 0.
        if (ownerPriv)
            *ownerPriv = objs.count(it->second.owner) ? objs[it->second.owner].priv : 0;
        if (prio)
            *prio = it->second.prio;
        if (param)
            *param = it->second.param;
        return 1;
    }
    uint32_t WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t v1, uint32_t v2) override
    {
        if (!object || waiterFail) {
            waiterFail -= waiterFail ? 1 : 0;
            return 0;
        }
        // Time alone does not end a waiter here: the test calls ExpireWaiter or the class takes
        // it. The seconds asked for stay in waiterSeconds after the waiter is gone.
        const uint32_t h = (++m_next << 16) | 4;
        waiters[h] = {object, v1, v2};
        waiterSeconds[h] = seconds;
        return h;
    }
    uint32_t WaiterTake(uint32_t waiter, uint32_t* v1, uint32_t* v2) override
    {
        auto it = waiters.find(waiter);
        if (it == waiters.end())
            return 0;
        auto [object, a, b] = it->second;
        // A waiter can be taken once. A second take, or one after it expired, returns 0 and leaves
        // both outputs untouched.
        waiters.erase(it);
        *v1 = a;
        *v2 = b;
        return object;
    }
    uint32_t ExtOpen(uint32_t index, const char* n, const char* option, uint32_t param,
                     uint32_t priv, uint32_t cls) override
    {
        // The module learns the handle before insts holds it. An event it posts that early is not
        // lost, because OnExtEvent merely queues it and Serve looks the handle up later.
        const uint32_t h = (++m_next << 16) | 3;
        Inst inst{index, priv, cls, nullptr};
        auto it = modules.find(index);
        if (it != modules.end()) {
            // Below 16 a number without a module refuses to open. From 16 up it opens without one:
            // writes, reads and controls answer 0, yet events posted for the handle still reach
            // the class.
            if (!it->second->OnOpen(&inst.instance, n, option, param, h, this) || !inst.instance)
                return 0;
        } else if (index < 16) {
            return 0;
        }
        // Locked after OnOpen has returned, so a module that posts an event while opening does not
        // run into a lock this call holds.
        CQVMutexGuard lock(m_extMutex);
        insts[h] = inst;
        return h;
    }
    void ExtClose(uint32_t handle, uint32_t flag) override
    {
        // The entry is taken out under the lock, but OnClose runs without it. A module that waits
        // there for its own thread would hang if that thread were posting an event and the lock
        // were held. Events still queued for the handle are dropped by Serve.
        Inst inst;
        {
            CQVMutexGuard lock(m_extMutex);
            auto it = insts.find(handle);
            if (it == insts.end())
                return;
            inst = it->second;
            insts.erase(it);
        }
        if (inst.instance)
            modules.at(inst.ext)->OnClose(inst.instance, flag);
    }
    int ExtWrite(uint32_t handle, uint32_t flag, void* data, uint32_t* size,
                 uint32_t offset) override
    {
        // Works on a copy of the entry, so the lock is free while the module runs and its thread
        // can post events meanwhile.
        Inst inst;
        if (!InstOf(handle, &inst) || !inst.instance)
            return 0;
        return modules.at(inst.ext)->OnWrite(inst.instance, flag, data, size, offset);
    }
    int ExtRead(uint32_t handle, uint32_t flag, void* data, uint32_t* size,
                uint32_t offset) override
    {
        Inst inst;
        if (!InstOf(handle, &inst) || !inst.instance)
            return 0;
        return modules.at(inst.ext)->OnRead(inst.instance, flag, data, size, offset);
    }
    int ExtCtrl(uint32_t handle, uint32_t code, void* in, uint32_t inSize, void* out,
                uint32_t* outSize) override
    {
        Inst inst;
        if (!InstOf(handle, &inst) || !inst.instance)
            return 0;
        return modules.at(inst.ext)->OnCtrl(inst.instance, code, in, inSize, out, outSize);
    }
    int ExtPostEvent(uint32_t handle, uint32_t sub, uint32_t type, uint32_t param) override
    {
        return OnExtEvent(handle, sub, type, param);
    }
    // IQVExtProc: any thread.
    int OnExtEvent(uint32_t handle, uint32_t sub, uint32_t type, uint32_t param) override
    {
        // Just queues, so a module's thread does not enter class code; the classes run on the
        // thread that calls Serve.
        CQVMutexGuard lock(m_extMutex);
        m_extEvents.push_back({handle, sub, type, param});
        return 1;
    }
    bool InstOf(uint32_t handle, Inst* out)
    {
        CQVMutexGuard lock(m_extMutex);
        auto it = insts.find(handle);
        if (it == insts.end())
            return false;
        *out = it->second;
        return true;
    }

    // ---- the bench's side ----
    // Hands one message to the class of its object (the sender's class).
    void Receive(const QVBenchMsg& msg)
    {
        // The object is looked up by the name the sender used. A message is ignored when this node
        // has no such object, when the object is of another class, or when that class was not
        // added.
        const uint32_t h = Handle(msg.object);
        auto it = objs.find(h);
        if (it == objs.end() || it->second.cls != msg.cls || !classes.count(msg.cls))
            return;
        // Makes the message available to PeerReceive for the length of OnReceive. It is a borrowed
        // pointer, so it is cleared right after the call. A sender heard of for the first time
        // gets its peer object here.
        m_in = &msg;
        classes[msg.cls]->OnReceive(it->second.priv, msg.prio, msg.method, msg.param,
                                    msg.flags & 4 ? 1 : 0, Peer(msg.from));
        m_in = nullptr;
    }
    // The transport's report for a reliable message: the destination's
    // result, then the final one; a non-zero answer frees the multicast.
    void Delivered(uint32_t mcast, const std::string& to)
    {
        auto it = mcasts.find(mcast);
        if (it == mcasts.end() || !objs.count(it->second.owner))
            return;
        const Obj& o = objs[it->second.owner];
        QVMCastResult res{1, 0, 1, 0};
        IQVClass* c = classes.at(o.cls);
        // A non-zero answer to the first report skips the final one. The erase goes by key, so it
        // does nothing if the class has already freed the multicast itself, and this release is
        // not noted in freed.
        if (c->OnMCast(o.priv, 0, &res, mcast, Peer(to)) || c->OnMCast(o.priv, 0, &res, mcast, 0))
            mcasts.erase(mcast);
    }
    // One round of local work: extension events, notifications, deferred
    // work. true when anything ran.
    bool Serve()
    {
        bool any = false;
        std::deque<QVExtEvent> evs;
        {
            // The queue is swapped out, so the lock is not held while classes run and events
            // posted meanwhile wait for the next round.
            CQVMutexGuard lock(m_extMutex);
            evs.swap(m_extEvents);
        }
        for (const QVExtEvent& ev : evs) {
            Inst inst;
            // The instance may have been closed after the event was posted; such an event is
            // dropped and does not count as work.
            if (!InstOf(ev.hExt, &inst) || !classes.count(inst.cls))
                continue;
            classes[inst.cls]->OnExtend(ev.hExt, ev.sub, ev.type, ev.param, inst.priv);
            any = true;
        }
        std::deque<std::array<uint32_t, 4>> notes;
        // Notifications raised inside OnNotify go to the emptied queue and run in the next round,
        // which keeps this loop finite.
        notes.swap(m_notes);
        for (auto& n : notes) {
            // Checked for each entry, because an earlier callback in this round may have deleted
            // the object.
            if (!objs.count(n[0]) || !classes.count(objs[n[0]].cls))
                continue;
            classes.at(objs[n[0]].cls)->OnNotify(objs[n[0]].priv, n[1], n[2], n[3]);
            any = true;
        }
        std::map<uint32_t, uint32_t> disp;
        disp.swap(m_disp);
        for (auto& [object, flags] : disp) {
            if (!objs.count(object))
                continue;
            // OnDisp returns the flags it could not finish, which are merged with new ones for the
            // next round. A class that keeps returning some makes Pump run out of rounds and fail
            // the test.
            const uint32_t left = classes.at(objs[object].cls)->OnDisp(objs[object].priv, flags);
            if (left)
                m_disp[object] |= left;
            any = true;
        }
        return any;
    }
    uint32_t MCastsOf(uint32_t owner, uint32_t method) const
    {
        uint32_t n = 0;
        for (auto& [h, m] : mcasts)
            n += m.owner == owner && m.method == method ? 1 : 0;
        return n;
    }

    std::string name;
    uint32_t self = 0;
    uint32_t option = 0;
    int32_t skewMs = 0;                      // this node's clock against the bench's
    std::map<uint32_t, int32_t> offsetError; // added to GetPeerValue per peer
    // References into this map are held across calls that may add peers, which a std::map allows;
    // a container that moves its entries would break them.
    std::map<uint32_t, Obj> objs;
    std::map<uint32_t, IQVClass*> classes; // owned
    std::map<uint32_t, IQVExt*> modules;   // not owned
    std::map<uint32_t, MCast> mcasts;
    std::map<uint32_t, std::tuple<uint32_t, uint32_t, uint32_t>> waiters;
    std::map<uint32_t, uint32_t> waiterSeconds;
    // ExtOpen, ExtClose and InstOf touch this under m_extMutex; a test reading it directly does
    // not hold the lock.
    std::map<uint32_t, Inst> insts;
    // The system object the classes added from now on are given (none:
    // every device allowed).
    IQVSys* sys = nullptr;
    std::vector<QVBenchEvent> events;
    std::vector<QVBenchReply> replies;
    std::vector<std::array<uint32_t, 4>> notes;     // every ObjNotify
    std::vector<uint32_t> syncs;                    // PeerSyncTime calls
    std::vector<uint32_t> freed;                    // MCastFree calls
    std::vector<std::array<uint32_t, 3>> sendDrops; // PeerSendDrop: peer, priority, handle
    uint32_t queueFree = 1u << 20, queueUsed = 0;   // PeerSendQueueSize's answer
    // Failure injection: the next n calls fail.
    int mcastFail = 0, sendFail = 0, waiterFail = 0, eventFail = 0;

private:
    // Appends to out without clearing it, so callers pass an empty vector. Without a near window
    // the members stand in, in their own order, and the node itself is left out either way.
    bool NearOf(uint32_t group, std::vector<uint32_t>* out)
    {
        auto it = objs.find(group);
        if (it == objs.end() || it->second.cls != QV_CLASS_Group)
            return false;
        const Obj& g = it->second;
        for (const std::string& m : g.near.empty() ? g.members : g.near)
            if (m != name)
                out->push_back(Peer(m));
        return true;
    }
    uint32_t NextMCast(uint32_t owner, uint32_t after) const
    {
        // Takes the first handle above the given one, so 0 starts at the beginning and multicasts
        // come in the order they were made.
        for (auto it = mcasts.upper_bound(after); it != mcasts.end(); ++it)
            if (it->second.owner == owner)
                return it->first;
        return 0;
    }

    QVMediaBench* m_bench;
    uint32_t m_textMode;
    uint32_t m_next = 0;
    const QVBenchMsg* m_in = nullptr;
    CQVMutex m_extMutex;
    std::deque<QVExtEvent> m_extEvents QV_GUARDED_BY(m_extMutex);
    std::deque<std::array<uint32_t, 4>> m_notes;
    std::map<uint32_t, uint32_t> m_disp;
};

// Owns the nodes, the message queue and the clock. A test adds nodes, makes requests on them, then
// calls Pump to let messages and local work settle, or Advance to let time pass as well.
class QVMediaBench {
public:
    explicit QVMediaBench(uint32_t textMode = 1) : m_text(textMode) { }

    QVMediaNode& Add(const std::string& name)
    {
        // Nodes are held by pointer, so the reference returned stays valid when further nodes are
        // added.
        nodes.push_back(std::make_unique<QVMediaNode>(this, name, m_text));
        return *nodes.back();
    }
    QVMediaNode* Node(const std::string& name)
    {
        for (auto& n : nodes)
            if (n->name == name)
                return n.get();
        return nullptr;
    }
    // Carries the queued messages and runs every node's local work until
    // all is quiet (bounded).
    void Pump(int rounds = 2000)
    {
        for (int round = 0; round < rounds; round++) {
            // Serve stands first in the condition below, so a node is served even when an earlier
            // one already had work.
            bool any = false;
            for (auto& n : nodes)
                any = n->Serve() || any;
            // One message a round, after the nodes' local work, so what a message sets off gets a
            // round of Serve before the next one arrives.
            if (!queue.empty()) {
                // Copied out before the pop, because the classes that handle it may send and so
                // change the queue.
                QVBenchMsg msg = queue.front();
                queue.pop_front();
                Deliver(msg);
                any = true;
            }
            if (!any)
                return;
        }
        // Reached when work keeps arising in every round, for example two objects that go on
        // notifying each other.
        ADD_FAILURE() << "the bench did not settle";
    }
    // Advances the clock by ms; every second crossed runs the class timers.
    void Advance(uint32_t ms)
    {
        // Counted from m_elapsed, which does not wrap at 32 bits as nowMs does. With 900 ms
        // elapsed, Advance(1200) reaches 2100 and runs two timer seconds.
        const uint64_t before = m_elapsed / 1000;
        // The clock jumps by the full step before the timers run, so two seconds crossed in one
        // call both see the end time. A test that needs each second's own time advances in steps
        // of at most 1000.
        nowMs += ms;
        m_elapsed += ms;
        for (uint64_t s = before + 1; s <= m_elapsed / 1000; s++) {
            seconds++;
            for (auto& n : nodes)
                n->Timer(seconds);
            // Runs per second crossed. A shorter step that crosses none leaves queued messages
            // where they are until the test calls Pump.
            Pump();
        }
    }
    // Drops the next n messages from one node to another.
    void Drop(const std::string& from, const std::string& to, int n) { m_drop[{from, to}] += n; }

    // Called by a node's MCastSend: queues the message unless the link
    // drops it.
    void Send(QVBenchMsg msg)
    {
        // Holds dropped messages too, so sent is what the nodes tried to send and lost is the part
        // that did not get through.
        sent.push_back(msg);
        int& d = m_drop[{msg.from, msg.to}];
        if (d > 0) {
            // The sender is not told: its MCastSend still returns 0, and a message that wanted a
            // delivery report gets none.
            d--;
            lost.push_back(std::move(msg));
            return;
        }
        queue.push_back(std::move(msg));
    }
    std::vector<QVBenchMsg> SentOf(uint32_t method) const
    {
        std::vector<QVBenchMsg> out;
        for (const QVBenchMsg& m : sent)
            if (m.method == method)
                out.push_back(m);
        return out;
    }

    uint32_t nowMs = 1000; // the bench's millisecond clock (wraps)
    uint32_t seconds = 0;  // the class timers' seconds
    std::vector<std::unique_ptr<QVMediaNode>> nodes;
    std::deque<QVBenchMsg> queue;
    std::vector<QVBenchMsg> sent, lost;

private:
    void Deliver(const QVBenchMsg& msg)
    {
        // A message to a name without a node disappears here, with no report to the sender.
        QVMediaNode* to = Node(msg.to);
        if (!to)
            return;
        to->Receive(msg);
        // The report follows the receipt at once and means that the node was reached; it is made
        // even when Receive ignored the message. Messages with bit 4 set get none.
        if (!(msg.flags & 4))
            if (QVMediaNode* from = Node(msg.from))
                from->Delivered(msg.mcast, msg.to);
    }

    uint32_t m_text;
    uint64_t m_elapsed = 0;
    std::map<std::pair<std::string, std::string>, int> m_drop;
};

inline uint32_t QVMediaNode::NowMs() const
{
    // A negative skew works through unsigned wrap: -5 becomes 0xFFFFFFFB, and adding it takes 5
    // off the clock.
    return m_bench->nowMs + static_cast<uint32_t>(skewMs);
}

inline uint32_t QVMediaNode::GetPeerValue(uint32_t peer, uint32_t value)
{
    auto it = objs.find(peer);
    if (it == objs.end() || it->second.cls != QV_CLASS_Peer)
        return 0;
    // A peer without a node on the bench counts as having no skew.
    int32_t skew = 0;
    if (QVMediaNode* other = m_bench->Node(it->second.name))
        skew = other->skewMs;
    auto err = offsetError.find(peer);
    const int32_t e = err == offsetError.end() ? 0 : err->second;
    // Turns a stamp of the peer's clock into this node's. With a skew of 200 here and 50 there,
    // the peer's 1050 becomes 1200, the same moment on the bench's clock at 1000.
    return value + static_cast<uint32_t>(skewMs - skew + e);
}

inline int QVMediaNode::MCastSend(uint32_t mcast, uint32_t secondId, const void* data,
                                  uint32_t size, uint32_t peer, uint32_t flags)
{
    auto it = mcasts.find(mcast);
    if (it == mcasts.end() || !objs.count(it->second.owner))
        return -1;
    // Answers 1, unlike the -1 for an unknown multicast or no destinations. The refused message
    // does not appear in the bench's sent list.
    if (sendFail) {
        sendFail--;
        return 1;
    }
    const MCast& m = it->second;
    const Obj& owner = objs[m.owner];
    // Destinations are chosen in this order: the single peer of the call, the multicast's own
    // list, then the owner's associated object, which is either a peer or a group whose members
    // other than this node are taken.
    std::vector<uint32_t> dests;
    if (peer) {
        dests.push_back(peer);
    } else if (m.listed) {
        dests = m.dests;
    } else if (objs.count(owner.assoc)) {
        const Obj& a = objs[owner.assoc];
        if (a.cls == QV_CLASS_Peer) {
            dests.push_back(owner.assoc);
        } else {
            // At most 64 group members are reached; GroupMemberList cuts off the rest.
            uint32_t list[64], n = 64;
            if (GroupMemberList(owner.assoc, list, &n))
                dests.assign(list, list + n);
        }
    }
    if (dests.empty())
        return -1;
    for (uint32_t d : dests) {
        QVBenchMsg msg;
        msg.from = name;
        // A handle without an object gives an empty name, and the bench then finds no node to
        // deliver to.
        msg.to = objs.count(d) ? objs[d].name : "";
        msg.object = owner.name;
        msg.cls = owner.cls;
        msg.method = m.method;
        // Just the low 16 bits travel: 0x12345 arrives as 0x2345.
        msg.secondId = secondId & 0xFFFF;
        msg.param = m.param;
        msg.prio = m.prio;
        msg.flags = flags;
        msg.mcast = mcast;
        if (data && size)
            msg.data.assign(static_cast<const uint8_t*>(data),
                            static_cast<const uint8_t*>(data) + size);
        // Send puts the message in a queue and runs no class code, so the multicast and its owner
        // cannot be freed while this loop still refers to them.
        m_bench->Send(std::move(msg));
    }
    return 0;
}
