// Interface of an object class: one class module implements every object of
// one kind (peer, group, data channel, file transfer, share, table, media
// sessions). The node owns the object table and calls the class for
// everything that happens to one of its objects; the class answers through
// IQVClassProc.
//
// Private index: at OnInitialize the class allocates a fixed array of
// entries (as many as the maximum objects the node gives); OnAdd takes a
// free entry, keeps the node's object handle in it and answers the entry's
// index; the node passes that index in every later call for the object;
// OnDelete frees the entry. A class whose entries are all in use refuses
// OnAdd.
//
// Calling context: OnInitialize, OnClean and Release run on the host's
// thread without the node lock. OnAdd, OnDelete, OnNotify types 0 and 1,
// OnRequest and OnExtReply run on whichever thread made the object call (the
// host's thread through IQVNode, the dispatch thread through IQVClassProc),
// always under the node lock. Every other operation runs on the node's
// dispatch thread under the node lock. Callbacks never overlap and never
// block; long work goes to the class's own threads, extension instances or
// the class timer.
#pragma once
#include <cstdint>

#include "IQVBase.h"

class IQVSys;
class IQVClassProc;

// Class indices. 0 and 1 are always the node's own Peer and Group classes.
enum : uint32_t {
    QV_CLASS_Peer = 0,
    QV_CLASS_Group = 1,
    QV_CLASS_2 = 2,
    QV_CLASS_3 = 3,
    QV_CLASS_Data = 4,
    QV_CLASS_File = 5,
    QV_CLASS_Audio = 6,
    QV_CLASS_Video = 7,
    QV_CLASS_Board = 8,
    QV_CLASS_Share = 9,
    QV_CLASS_Table = 10,
    QV_CLASS_Live = 11,
    QV_CLASS_Scene = 12,
    QV_CLASS_Screen = 13,
    QV_CLASS_E = 14,
    QV_CLASS_F = 15,
    QV_CLASS_COUNT = 16,
    QV_CLASS_NONE = 0xFFFF,
};

// The class name of each index, as GetName answers it.
inline constexpr const char* kQVClassNames[QV_CLASS_COUNT] = {
    "QV_CLASS_Peer",  "QV_CLASS_Group",  "QV_CLASS_2",     "QV_CLASS_3",
    "QV_CLASS_Data",  "QV_CLASS_File",   "QV_CLASS_Audio", "QV_CLASS_Video",
    "QV_CLASS_Board", "QV_CLASS_Share",  "QV_CLASS_Table", "QV_CLASS_Live",
    "QV_CLASS_Scene", "QV_CLASS_Screen", "QV_CLASS_E",     "QV_CLASS_F",
};

// Common results of object requests (OnRequest and the node's request
// operations). Classes add their own where stated.
enum : int {
    QV_OK = 0,
    QV_ERR_LATER = -1,    // the answer comes later through ObjReply
    QV_ERR_SYSTEM = 1,    // out of memory, no free unit, node not running
    QV_ERR_PARAM = 2,     // missing key, wrong structure size, bad index
    QV_ERR_METHOD = 4,    // unrecognised method
    QV_ERR_OBJECT = 5,    // bad object or object not in use
    QV_ERR_STATE = 6,     // wrong state for this request
    QV_ERR_NOFILE = 7,    // the local file is missing or empty (File)
    QV_ERR_TIMEOUT = 12,  // time-out of a request to the host
    QV_ERR_BUSY = 13,     // busy or not permitted
    QV_ERR_REFUSED = 14,  // refused (held back, or no free unit)
    QV_ERR_SEND = 15,     // send failure
    QV_ERR_EXISTS = 17,   // the item already exists (Table)
    QV_ERR_NORECORD = 18, // no such record (Table)
    QV_ERR_QUEUE = 19,    // send queue full or buffer too small (Data)
    QV_ERR_CHECK = 21,    // check false (Peer)
    QV_ERR_NODATA = 24,   // nothing to read (Data)
    QV_ERR_TRYLATER = 25, // the server is busy: ask again later (Peer: login, agent login)
};

// Method and event codes shared by every class.
enum : uint32_t {
    QV_METHOD_PARAM = 2,  // request: set parameters of an object
    QV_EVENT_DEBUG = 31,  // event: a debug text line
    QV_METHOD_CLASS = 32, // first code of a class's own methods and events
};

// Node notification types (OnNotify); classes may queue their own types.
enum : uint32_t {
    QV_NOTIFY_ADDED = 0,
    QV_NOTIFY_DELETING = 1,
    QV_NOTIFY_SYNC = 2,   // param = peer handle, flag 1 set / 0 cleared
    QV_NOTIFY_PEER = 3,   // from the Peer and Group services
    QV_NOTIFY_WAITER = 4, // param and flag = the waiter's two values
    // A message sent on one of the object's multicasts was dropped before
    // it was delivered (its peer's socket went with it queued, or the send
    // backlog let it go): param = the multicast, flag = the peer object.
    QV_NOTIFY_DROPPED = 5,
};

// One destination's entry of a multicast's results table.
struct QVMCastResult {
    uint32_t sendResult;     // last send's result; 1 or more is success
    uint32_t queueCount;     // queue count reported by that send
    uint32_t sentTotal;      // total of successful send results
    uint32_t deliveredBytes; // total of bytes the transport reported delivered
};
static_assert(sizeof(QVMCastResult) == 16, "a results entry is four 32-bit values");

class IQVClass : public IQVBase {
public:
    // 0: Release (IQVBase).
    // 1: 1 ready, 0 failed (the node's Initialize then fails). textMode 1:
    // requests with size 0 are OML texts and events go out as OML texts.
    virtual int OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                             uint32_t textMode) = 0;
    // 2: frees everything the class holds; a second call finds nothing.
    virtual void OnClean() = 0;
    // 3: 1 accepted with *privIndex written, 0 refused.
    virtual int OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex) = 0;
    // 4: the entry becomes free (called after OnNotify type 1).
    virtual void OnDelete(uint32_t privIndex) = 0;
    // 5: a request on an object; a request result code, -1 promises ObjReply.
    virtual int OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                          uint32_t handle) = 0;
    // 6: the host's answer to an ObjExtRequest, or error 12 at its time-out.
    virtual int OnExtReply(uint32_t privIndex, int32_t error, const void* data, uint32_t size,
                           uint32_t handle) = 0;
    // 7: multicast progress (type 0), time-out (1), undelivered message (2);
    // non-zero asks the node to free the multicast.
    virtual int OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult* result,
                        uint32_t mcast, uint32_t peer) = 0;
    // 8: a message for the object waits at the transport; flag 1 unreliable,
    // plus 1 << 16 for a message handed back from the Peer backlog.
    virtual int OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param,
                          uint32_t flag, uint32_t peer) = 0;
    // 9: deferred work asked for with ObjDisp; answers the flags still pending.
    virtual uint32_t OnDisp(uint32_t privIndex, uint32_t flags) = 0;
    // 10: a notification (QV_NOTIFY_* or the class's own types).
    virtual void OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag) = 0;
    // 11: an event of an extension instance the object opened.
    virtual void OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                          uint32_t privIndex) = 0;
    // 12: the class timer set with SetTimer.
    virtual void OnTimer(uint32_t seconds) = 0;
    // 13: the constant class name.
    virtual const char* GetName() = 0;
    // 14: reserved.
    virtual int Reserved14() { return 0; }
    // 15
    virtual ~IQVClass() = default;
};

// ---- Request conventions ----
// A request's data with size 0 is a NUL-terminated OML text (read with the
// OML parser); a non-zero size carries a fixed binary structure, accepted
// only when the size equals that structure's size exactly.

// True when the request carries an OML text.
inline bool qvReqIsText(const void* data, uint32_t size)
{
    return size == 0 && data != nullptr;
}

// QV_OK when a binary request holds exactly `expected` bytes, else
// QV_ERR_PARAM (also for a missing buffer).
inline int qvReqCheckFixed(const void* data, uint32_t size, uint32_t expected)
{
    return data != nullptr && size == expected ? QV_OK : QV_ERR_PARAM;
}

// The size a class hands on with ObjExtRequest/ObjReply: 0 for text mode
// (the data is then a NUL-terminated text), else the structure's size.
inline uint32_t qvReqOutSize(uint32_t textMode, uint32_t structSize)
{
    return textMode ? 0 : structSize;
}

// The declarations of the five hooks every object class writes itself
// (OnInitialize, OnClean, OnAdd, OnDelete, OnRequest), kept here once beside
// the interface they must match; a class declares the other hooks it needs
// after it.
#define QV_DECL_IQVCLASS_ENTRY                                                                     \
    int OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects, uint32_t textMode)      \
        override;                                                                                  \
    void OnClean() override;                                                                       \
    int OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex) override;       \
    void OnDelete(uint32_t privIndex) override;                                                    \
    int OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,            \
                  uint32_t handle) override

// The declarations of the hooks of a class that sends to peers and reads
// their messages (OnMCast, OnReceive).
#define QV_DECL_IQVCLASS_PEERS                                                                     \
    int OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult* result, uint32_t mcast,    \
                uint32_t peer) override;                                                           \
    int OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param,              \
                  uint32_t flag, uint32_t peer) override

// The declarations of the hooks of a class that asks its host, sends to
// peers and defers work (OnExtReply, OnMCast, OnReceive, OnDisp, OnNotify).
#define QV_DECL_IQVCLASS_WORK                                                                      \
    int OnExtReply(uint32_t privIndex, int32_t error, const void* data, uint32_t size,             \
                   uint32_t handle) override;                                                      \
    QV_DECL_IQVCLASS_PEERS;                                                                        \
    uint32_t OnDisp(uint32_t privIndex, uint32_t flags) override;                                  \
    void OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag) override
