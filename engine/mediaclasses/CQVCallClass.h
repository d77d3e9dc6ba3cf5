// The skeleton the Audio and Video classes stand on: the object-class base
// with an entry table of the class's objects (Obj, a QVCallObj) and the call
// session part (CQVCallSession) that keeps their records (Peer, a
// QVCallPeer); the typed lookups of entries and records, reading a peer
// message, ReqRecord (its record RecordReq: Peer, Path and the other
// medium's flag) and its answer, the clean-up of every object and the
// inspection the tests read. The class implements the rest of the
// session's IQVCallSessionEnv and the IQVClass hooks.
//
// Threads and locks: as the class (every call under the node lock); no
// lock and no thread of its own.
#pragma once
#include <cstdint>

#include "CQVCallSession.h"
#include "CQVClassBase.h"
#include "CQVClassText.h"
#include "CQVUnitPool.h"
#include "qvHandle.h"
#include "qvMediaClassUtil.h"

template <class Obj, class Peer, class RecordReq>
class CQVCallClass : public CQVClassBase<>, protected IQVCallSessionEnv {
public:
    using Entry = Obj;

    // ---- inspection (tests) ----
    const Obj* EntryAt(uint32_t index) { return m_entries.AtIndex(index); }
    const Peer* PeerAt(uint32_t index, const char* name)
    {
        Obj* e = EntryOf(index);
        return e ? PeerByName(e, name) : nullptr;
    }
    uint32_t PeerCount(uint32_t index)
    {
        Obj* e = EntryOf(index);
        return e ? qvListCount(&e->peers) : 0;
    }
    // Frames waiting in the play-out queue of a record.
    uint32_t QueueCount(uint32_t index, const char* name)
    {
        const Peer* p = PeerAt(index, name);
        return p ? qvListCount(&p->queue) : 0;
    }
    uint32_t BacklogCount() const { return m_call.BacklogCount(); }

protected:
    // The module's control codes that start a recording and read a
    // finished one.
    CQVCallClass(uint32_t ctlRecordStart, uint32_t ctlRecordEnd)
        : m_call(this, ctlRecordStart, ctlRecordEnd)
    {
    }
    ~CQVCallClass() override = default;

    // The object in use at a private index, or null.
    Obj* EntryOf(uint32_t index)
    {
        Obj* e = m_entries.AtIndex(index);
        return e && e->state != QVCallObj::kUnused ? e : nullptr;
    }
    uint32_t IndexOf(const Obj* e) const { return qvHandleIndex(m_entries.HandleOf(e)); }
    static Obj* E(QVCallObj* o) { return static_cast<Obj*>(o); }
    static Peer* P(QVCallPeer* p) { return static_cast<Peer*>(p); }
    static Peer* FromLink(QVListLink* l) { return P(CQVCallSession::FromLink(l)); }
    static Peer* PeerByHandle(Obj* e, uint32_t peer)
    {
        return P(CQVCallSession::ByHandle(e, peer));
    }
    static Peer* PeerByName(Obj* e, const char* name) { return P(CQVCallSession::ByName(e, name)); }
    static Peer* PeerByExt(Obj* e, uint32_t ext) { return P(CQVCallSession::ByExt(e, ext)); }
    static Peer* FirstPeer(Obj* e) { return P(CQVCallSession::First(e)); }
    void PeerCtlDelete(Obj* e, Peer* p) { m_call.Delete(e, p); }
    // Pending work on a record, done at OnDisp flag 4.
    void PeerCtlDispAdd(Obj* e, Peer* p, uint32_t mask) { m_call.Pend(e, p, mask); }

    // OnReceive's first step: the object's message from `peer` read into
    // buf (`size` bytes). Its length (<= 0: none; -6: it did not fit and is
    // lost), with its method, second id and parameter in *msg.
    struct Msg {
        uint32_t method = 0xFFFF, secondId = 0, param = 0;
    };
    int ReadMessage(Obj* e, uint32_t prio, uint32_t flag, uint32_t peer, uint8_t* buf,
                    uint32_t size, Msg* msg)
    {
        uint32_t object = e->object;
        return m_proc->PeerReceive(peer, &prio, &object, &msg->method, &msg->secondId, &msg->param,
                                   nullptr, buf, size, flag);
    }

    // ReqRecord (states 1 and 2): Peer, Path and the other medium's flag
    // (`flagKey` in a text, `flag` in the record) read, the path judged,
    // then the call session records. A recording of the own peer opens its
    // own capture device (`ownDevices`, QV_SYS_DEVICE_*), asked for first.
    // The answer.
    int ReqRecordOf(Obj* e, const void* data, uint32_t size, uint32_t handle, const char* flagKey,
                    uint32_t RecordReq::*flag, uint32_t ownDevices)
    {
        if (e->state != QVCallObj::kOpening && e->state != QVCallObj::kOpen)
            return QV_ERR_STATE;
        RecordReq rec{};
        const int r = qvmc::ReadPeerPathReq(m_req, data, size, &rec, flagKey, flag);
        if (r != QV_OK)
            return r;
        if (!qvmc::RecordPathOk(rec.path))
            return QV_ERR_PARAM;
        if (m_call.OpensLocalRecorder(e, rec.peer, rec.path) && !DevicesAllowed(ownDevices))
            return QV_ERR_BUSY;
        return m_call.Record(e, rec.peer, rec.path, rec.*flag, handle);
    }
    // Answers a ReqRecord: an event text, or the binary record with the
    // peer's name and the file.
    void RecordReply(QVCallObj* o, uint32_t error, const char* peer, const char* path,
                     uint32_t handle) override
    {
        qvmc::RecordReply<RecordReq>(m_proc, m_textMode, o->object, error, peer, path, handle);
    }

    // Every object's session closed (`close`: the class's DispClose) and
    // its records freed, then the table and the part cleaned (OnClean).
    template <class Close>
    void CleanEntries(Close close)
    {
        m_entries.ForEach([&](uint32_t, Obj& e) {
            close(&e);
            m_call.DeleteAll(&e);
        });
        m_entries.Clean();
        m_call.Clean();
    }
    // OnDelete after the class's own steps: the object's records that a
    // sync added while it was idle go too, then the entry.
    void DeleteEntry(Obj* e, uint32_t privIndex)
    {
        m_call.DeleteAll(e);
        m_entries.ReleaseIndex(privIndex);
    }

    CQVUnitPool<Obj> m_entries;
    // Records, handshakes, retries, recordings and the seconds.
    CQVCallSession m_call;
    CQVReqText m_req;   // the request reader
    CQVReqText m_inner; // OML inside a ReqSetParam Value
};
