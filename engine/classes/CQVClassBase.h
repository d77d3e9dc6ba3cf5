// The skeleton every object class is written on. `CQVClassCommon` keeps
// what each class takes at OnInitialize (the node's class services, the
// system, the maximum objects and the text mode) and the helpers every
// class needs: the message-length rule of a request's payload and a send
// of one message to one peer. `CQVClassBase<I>` puts it under the class's
// interface (IQVClass, or the node's IQVNodePeerClass/IQVNodeGroupClass)
// and gives the hooks most classes leave trivial their default, so a class
// declares only the callbacks it really implements.
//
// Threads: as IQVClass. The state is set at OnInitialize (host's thread,
// node stopped) and read under the node lock afterwards; nothing here
// locks.
#pragma once
#include <cstdint>

#include "CQVUnitPool.h"
#include "IQVClass.h"

class IQVClassProc;
class IQVSys;

class CQVClassCommon {
public:
    // SendOnePeer's answer when no multicast could be had for the send.
    static constexpr int kNoMCast = -0x7FFF;

    // The length a request's payload goes out with: `size` bytes, or with
    // size 0 the text with its terminator. 1 with *len set when it is at
    // most `limit` bytes (a text is looked at no further than that), 0 when
    // it is longer or data is null.
    static int MsgLen(const void* data, uint32_t size, uint32_t limit, uint32_t* len);

    // SendOnePeer (below) through `proc`, for a part of a class that sends
    // on its behalf.
    static int SendOnePeer(IQVClassProc* proc, uint32_t owner, uint32_t method, uint32_t prio,
                           uint32_t peer, uint32_t secondId, const void* data, uint32_t size,
                           uint32_t timeoutSeconds, uint32_t param);

    // OnAdd's first step on an index-addressed entry table: a free entry
    // for `object` (its `object` field set), its index in *privIndex; null
    // when privIndex is null or the table is full.
    template <class T>
    static T* TakeEntry(CQVUnitPool<T>& entries, uint32_t object, uint32_t* privIndex)
    {
        T* e = nullptr;
        const int index = privIndex ? entries.AllocIndex(&e) : -1;
        if (index < 0)
            return nullptr;
        e->object = object;
        *privIndex = static_cast<uint32_t>(index);
        return e;
    }

protected:
    CQVClassCommon() = default;
    ~CQVClassCommon() = default;

    // OnRequest's first step: the answer to a request on privIndex whose
    // entry was looked up as `entry`: QV_ERR_PARAM past the maximum
    // objects, QV_ERR_OBJECT with no entry in use there, else 0.
    int RequestError(uint32_t privIndex, const void* entry) const
    {
        if (privIndex >= m_maxObjects)
            return QV_ERR_PARAM;
        return entry ? 0 : QV_ERR_OBJECT;
    }

    // Keeps what OnInitialize was given.
    void KeepServices(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects, uint32_t textMode)
    {
        m_sys = sys;
        m_proc = proc;
        m_maxObjects = maxObjects;
        m_textMode = textMode;
    }

    // A request that will open capture devices (`kinds`, a sum of
    // QV_SYS_DEVICE_*; 0 for none), within it or later on the node's
    // thread, asks the system object first: false when it refuses, and the
    // request then answers QV_ERR_BUSY with nothing started. The system
    // object decides (a page's engine by its host's permission, asking the
    // user once); a class only says which devices a request needs.
    bool DevicesAllowed(uint32_t kinds) const;

    // Sends one message to one peer on a multicast made for this send and
    // freed after it (owner: the object it goes out on; the method, the
    // priority, the second id and the multicast's time-out and parameter as
    // MCastAlloc/MCastSend take them). The send's result (0 queued), or
    // kNoMCast when no multicast was free.
    int SendOnePeer(uint32_t owner, uint32_t method, uint32_t prio, uint32_t peer,
                    uint32_t secondId, const void* data, uint32_t size, uint32_t timeoutSeconds,
                    uint32_t param);

    IQVSys* m_sys = nullptr;
    IQVClassProc* m_proc = nullptr;
    uint32_t m_maxObjects = 0;
    uint32_t m_textMode = 1; // 1: requests of size 0 and events are OML texts
};

template <class I = IQVClass>
class CQVClassBase : public I, protected CQVClassCommon {
public:
    // Frees what the class holds and the class itself; the node's own
    // members (Peer, Group) override it with nothing.
    void Release() override
    {
        this->OnClean();
        delete this;
    }
    // The hooks a class without host requests, multicasts, peer messages,
    // deferred work, notices, extension instances or a timer leaves as they
    // are: nothing happens, a multicast is freed.
    int OnExtReply(uint32_t, int32_t, const void*, uint32_t, uint32_t) override { return 0; }
    int OnMCast(uint32_t, uint32_t, const QVMCastResult*, uint32_t, uint32_t) override { return 1; }
    int OnReceive(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t OnDisp(uint32_t, uint32_t) override { return 0; }
    void OnNotify(uint32_t, uint32_t, uint32_t, uint32_t) override { }
    void OnExtend(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { }
    void OnTimer(uint32_t) override { }

protected:
    CQVClassBase() = default;
    ~CQVClassBase() override = default;

    // OnInitialize's common steps for a class with an index-addressed entry
    // table that hands out the first freed entry first: cleans what an
    // earlier run left, needs the services and at least one object, keeps
    // them (text mode as 0 or 1), has `buffers` take the class's own buffers
    // (false when one could not be had) and sets the table up. 1 when all
    // is had, else 0 with everything freed again.
    template <class T, class Buffers>
    int InitEntries(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects, uint32_t textMode,
                    CQVUnitPool<T>& entries, Buffers buffers)
    {
        this->OnClean();
        if (!proc || maxObjects == 0)
            return 0;
        KeepServices(sys, proc, maxObjects, textMode ? 1 : 0);
        QVUnitPoolOptions options;
        options.reuse = QVUnitReuse::FirstFreed;
        if (!buffers() || !entries.Init(maxObjects, options)) {
            this->OnClean();
            return 0;
        }
        return 1;
    }
};
