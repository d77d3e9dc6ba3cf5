// Requests and replies between classes and the host: the node's handle
// units, their hand-off to the host's IQVNodeProc outside the node lock,
// the host's immediate answers, and the request time-outs that turn an
// unanswered request into error 12.
//
// Locks: the handle units are under the handle-unit lock, taken inside the
// node lock by the class side and alone by the hand-off; immediate answers
// and time-out entries are under the node lock. The host is never called
// with either lock held by the hand-off.
#include <cstring>
#include <new>

#include "CQVNode.h"
#include "IQVNodeProc.h"
#include "qvAlloc.h"
#include "qvNodeLog.h"

// One class-to-host call waiting for the dispatch thread. Sizes are 32-bit,
// so data of 64 KiB or more is carried whole.
struct CQVNode::HandleUnit {
    QVListLink link; // free list or queue
    uint32_t kind;   // 0 request, 1 reply
    uint32_t object;
    uint32_t word2; // method (request) or error (reply)
    uint32_t word3; // request handle or reply parameter
    uint32_t peer;  // peer object of a request
    uint32_t capacity;
    uint32_t size; // size handed to the host; 0 for a text
    char* buffer;  // the data with a terminating zero byte
};

struct CQVNode::HostAnswer {
    QVListLink link; // free list or queue
    uint32_t object;
    uint32_t handle;
    int32_t error;
};

struct CQVNode::ReqTimeout {
    QVListLink link;     // pending or free list
    QVListLink hashLink; // bucket
    uint32_t bucket;
    uint32_t object;
    uint32_t handle;
    uint32_t stamp; // node seconds
};

namespace {

enum : uint32_t {
    kKindRequest = 0,
    kKindReply = 1
};

// A unit keeps a buffer of this size for reuse; larger ones go when it is
// freed.
constexpr uint32_t kKeptBuffer = 256;
// Free time-out entries older than this are deleted while none is pending.
constexpr uint32_t kTimeoutSpareSeconds = 300;
constexpr uint32_t kTimeoutBucketsOn = 64;
constexpr uint32_t kTimeoutBucketsOff = 2;

template <class T>
T* RecordOf(QVListLink* link)
{
    return reinterpret_cast<T*>(link);
}

// The node's own peer object may still send these when the units run short
// at a server node: login, status and the server's own requests.
bool PriorityMethod(uint32_t method)
{
    return method == 32 || method == 33 || method == 43 || method == 44;
}

} // namespace

// ---- tables ----

int CQVNode::AllocHostTables()
{
    uint32_t buckets = m_option.extReqTimeout ? kTimeoutBucketsOn : kTimeoutBucketsOff;
    m_timeoutHash = static_cast<CQVList*>(qvAlloc(sizeof(CQVList) * buckets));
    if (!m_timeoutHash)
        return 0;
    for (uint32_t i = 0; i < buckets; i++)
        new (&m_timeoutHash[i]) CQVList{};
    m_timeoutBuckets = buckets;
    m_timeoutPending = CQVList{};
    m_timeoutFree = CQVList{};
    return 1;
}

void CQVNode::FreeHostAnswers()
{
    while (QVListLink* link = qvListPopFront(&m_answerQueue))
        qvFree(link);
    while (QVListLink* link = qvListPopFront(&m_answerFree))
        qvFree(link);
}

void CQVNode::FreeReqTimeouts()
{
    while (QVListLink* link = qvListPopFront(&m_timeoutPending))
        qvFree(link);
    while (QVListLink* link = qvListPopFront(&m_timeoutFree))
        qvFree(link);
    qvFree(m_timeoutHash);
    m_timeoutHash = nullptr;
    m_timeoutBuckets = 0;
}

void CQVNode::FreeHandleUnits()
{
    CQVAutoLock guard(m_handleLock);
    for (CQVList* list : {&m_handleQueue, &m_handleFree}) {
        while (QVListLink* link = qvListPopFront(list)) {
            HandleUnit* unit = RecordOf<HandleUnit>(link);
            qvFree(unit->buffer);
            qvFree(unit);
        }
    }
    m_handleMade = 0;
    m_handleQueued = 0;
}

// ---- handle units ----

// A unit holding a copy of the data (a text when textFlag is set), not yet
// queued; null when none is free or memory is short (then logged by the
// caller or given back here).
CQVNode::HandleUnit* CQVNode::TakeHandleUnit(const void* data, uint32_t size, uint32_t textFlag)
{
    size_t length = 0;
    if (data)
        length = textFlag ? strlen(static_cast<const char*>(data)) : size;
    HandleUnit* unit;
    {
        CQVAutoLock guard(m_handleLock);
        unit = RecordOf<HandleUnit>(qvListPopFront(&m_handleFree));
        if (!unit && m_handleMade < m_handleLimit) {
            unit = static_cast<HandleUnit*>(qvAlloc(sizeof(HandleUnit)));
            if (!unit)
                return nullptr;
            new (unit) HandleUnit{};
            m_handleMade++;
        }
    }
    if (!unit)
        return nullptr;
    // Rounded up to whole 256-byte steps; a 32-bit capacity holds it.
    uint64_t need = (uint64_t(length) + 1 + kKeptBuffer - 1) / kKeptBuffer * kKeptBuffer;
    if (need > 0xFFFFFFFFu) {
        FreeHandleUnit(unit);
        return nullptr;
    }
    if (unit->capacity < need) {
        // The new buffer replaces the smaller one; nothing needs copying.
        qvFree(unit->buffer);
        unit->buffer = static_cast<char*>(qvAlloc(need));
        unit->capacity = unit->buffer ? static_cast<uint32_t>(need) : 0;
        if (!unit->buffer) {
            FreeHandleUnit(unit);
            return nullptr;
        }
    }
    if (length)
        memcpy(unit->buffer, data, length);
    unit->buffer[length] = 0;
    unit->size = textFlag ? 0 : size;
    return unit;
}

void CQVNode::QueueHandleUnit(HandleUnit* unit)
{
    {
        CQVAutoLock guard(m_handleLock);
        qvListAppend(&m_handleQueue, &unit->link);
        m_handleQueued++;
    }
    Signal(QV_NODE_WORK_HANDLES);
}

// Back to the head of the free list; a buffer above the kept size goes.
void CQVNode::FreeHandleUnit(HandleUnit* unit)
{
    if (unit->capacity > kKeptBuffer) {
        qvFree(unit->buffer);
        unit->buffer = nullptr;
        unit->capacity = 0;
    }
    CQVAutoLock guard(m_handleLock);
    qvListPushFront(&m_handleFree, &unit->link);
}

// ---- class side (node lock held) ----

int CQVNode::ExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                        uint32_t handle, uint32_t peer, uint32_t textFlag)
{
    if (!data && size)
        return 0;
    QVObjUnit* unit = Unit(object);
    if (!unit || !m_running)
        return 0;
    if (m_option.type) {
        // A server node keeps the last quarter of its units for its own
        // peer object's login and status traffic.
        uint32_t queued;
        {
            CQVAutoLock guard(m_handleLock);
            queued = m_handleQueued;
        }
        uint32_t left = m_handleLimit > queued ? m_handleLimit - queued : 0;
        if (left * 4 < m_handleLimit &&
            !(object == m_peer->GetSelfPeer() && PriorityMethod(method)))
            return 0;
    }
    uint32_t handedSize = textFlag ? 0 : size;
    if (IQVNodeProc* proc = unit->override) {
        int r = proc->OnExtRequest(object, method, data, handedSize, handle, peer);
        if (r >= 0 && QueueAnswer(object, handle, r))
            Signal(QV_NODE_WORK_ANSWERS);
        return r <= 0 ? 1 : 0;
    }
    HandleUnit* hu = TakeHandleUnit(data, size, textFlag);
    if (!hu) {
        qvNodeLog(0, "Node::ObjExtRequest: No free handle unit!");
        return 0;
    }
    hu->kind = kKindRequest;
    hu->object = object;
    hu->word2 = method;
    hu->word3 = handle;
    hu->peer = peer;
    QueueHandleUnit(hu);
    return 1;
}

int CQVNode::Reply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t param,
                   uint32_t textFlag)
{
    if (!data && size)
        return 0;
    QVObjUnit* unit = Unit(object);
    if (!unit || !m_running)
        return 0;
    if (IQVNodeProc* proc = unit->override)
        return proc->OnReply(object, error, data, textFlag ? 0 : size, param);
    HandleUnit* hu = TakeHandleUnit(data, size, textFlag);
    if (!hu) {
        qvNodeLog(0, "Node: Object reply: No free handle unit!");
        return 0;
    }
    hu->kind = kKindReply;
    hu->object = object;
    hu->word2 = static_cast<uint32_t>(error);
    hu->word3 = param;
    hu->peer = 0;
    QueueHandleUnit(hu);
    return 1;
}

// The host's later answer. Its time-out entry goes first; an answer that
// comes after the time-out still reaches the class.
int CQVNode::ExtReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                      uint32_t handle)
{
    if (m_option.extReqTimeout && handle)
        RemoveReqTimeout(object, handle);
    QVObjUnit* unit = Unit(object);
    IQVClass* cls = unit ? ClassOf(unit) : nullptr;
    if (!cls)
        return QV_ERR_OBJECT;
    return cls->OnExtReply(unit->privIndex, error, data, size, handle);
}

// ---- immediate answers (node lock held) ----

int CQVNode::QueueAnswer(uint32_t object, uint32_t handle, int32_t error)
{
    HostAnswer* answer = RecordOf<HostAnswer>(qvListPopFront(&m_answerFree));
    if (!answer) {
        answer = static_cast<HostAnswer*>(qvAlloc(sizeof(HostAnswer)));
        if (!answer) {
            qvNodeLog(0, "Node::DispHandle, New handle result failed!");
            return 0;
        }
        new (answer) HostAnswer{};
    }
    answer->object = object;
    answer->handle = handle;
    answer->error = error;
    qvListAppend(&m_answerQueue, &answer->link);
    return 1;
}

// Answers queued now, oldest first; answers that a class causes from inside
// OnExtReply wait for the next pass.
void CQVNode::DispAnswers()
{
    CQVList batch;
    while (QVListLink* link = qvListPopFront(&m_answerQueue))
        qvListAppend(&batch, link);
    while (QVListLink* link = qvListPopFront(&batch)) {
        HostAnswer* answer = RecordOf<HostAnswer>(link);
        QVObjUnit* unit = Unit(answer->object);
        if (IQVClass* cls = unit ? ClassOf(unit) : nullptr)
            cls->OnExtReply(unit->privIndex, answer->error, nullptr, 0, answer->handle);
        qvListAppend(&m_answerFree, &answer->link);
    }
}

// ---- request time-outs (node lock held) ----

void CQVNode::AddReqTimeout(uint32_t object, uint32_t handle)
{
    if (!m_timeoutHash)
        return;
    ReqTimeout* entry = RecordOf<ReqTimeout>(qvListPopFront(&m_timeoutFree));
    if (!entry) {
        entry = static_cast<ReqTimeout*>(qvAlloc(sizeof(ReqTimeout)));
        if (!entry)
            return; // this request simply has no time-out
        new (entry) ReqTimeout{};
    }
    entry->bucket = (handle + object) % m_timeoutBuckets;
    entry->object = object;
    entry->handle = handle;
    entry->stamp = m_seconds;
    qvListAppend(&m_timeoutHash[entry->bucket], &entry->hashLink);
    qvListAppend(&m_timeoutPending, &entry->link);
}

void CQVNode::RemoveReqTimeout(uint32_t object, uint32_t handle)
{
    if (!m_timeoutHash)
        return;
    CQVList* bucket = &m_timeoutHash[(handle + object) % m_timeoutBuckets];
    for (QVListLink* l = bucket->head; l; l = l->next) {
        ReqTimeout* entry = reinterpret_cast<ReqTimeout*>(reinterpret_cast<char*>(l) -
                                                          offsetof(ReqTimeout, hashLink));
        if (entry->object != object || entry->handle != handle)
            continue;
        qvListRemove(bucket, &entry->hashLink);
        qvListRemove(&m_timeoutPending, &entry->link);
        entry->stamp = m_seconds;
        qvListPushFront(&m_timeoutFree, &entry->link);
        return;
    }
}

void CQVNode::ReqTimeoutScan()
{
    if (!m_timeoutHash)
        return;
    uint32_t now = m_seconds;
    if (!m_timeoutPending.head) {
        for (QVListLink* l = m_timeoutFree.head; l;) {
            QVListLink* next = l->next;
            if (now - RecordOf<ReqTimeout>(l)->stamp >= kTimeoutSpareSeconds)
                qvFree(qvListRemove(&m_timeoutFree, l));
            l = next;
        }
        return;
    }
    // Expired entries leave the hash before any class is called, so a
    // class answering from inside OnExtReply finds nothing to remove.
    CQVList expired;
    for (QVListLink* l = m_timeoutPending.head; l;) {
        QVListLink* next = l->next;
        ReqTimeout* entry = RecordOf<ReqTimeout>(l);
        if (now - entry->stamp >= m_option.extReqTimeout) {
            qvListRemove(&m_timeoutHash[entry->bucket], &entry->hashLink);
            qvListRemove(&m_timeoutPending, l);
            qvListAppend(&expired, l);
        }
        l = next;
    }
    while (QVListLink* link = qvListPopFront(&expired)) {
        ReqTimeout* entry = RecordOf<ReqTimeout>(link);
        QVObjUnit* unit = Unit(entry->object);
        if (IQVClass* cls = unit ? ClassOf(unit) : nullptr)
            cls->OnExtReply(unit->privIndex, QV_ERR_TIMEOUT, nullptr, 0, entry->handle);
        entry->stamp = m_seconds;
        qvListPushFront(&m_timeoutFree, &entry->link);
    }
}

// ---- hand-off to the host (dispatch thread, no node lock) ----

void CQVNode::DispHandle()
{
    bool answered = false;
    while (m_running) {
        HandleUnit* unit;
        {
            CQVAutoLock guard(m_handleLock);
            unit = RecordOf<HandleUnit>(qvListPopFront(&m_handleQueue));
            if (!unit)
                break;
            m_handleQueued--;
        }
        if (m_proc && unit->kind == kKindReply) {
            m_proc->OnReply(unit->object, static_cast<int32_t>(unit->word2), unit->buffer,
                            unit->size, unit->word3);
        } else if (m_proc) {
            uint32_t handle = unit->word3;
            // The time-out entry exists before the host sees the request:
            // the host may answer from its own thread before the call
            // returns, and that answer must find the entry to remove it.
            bool timed = m_option.extReqTimeout && handle;
            if (timed) {
                CQVAutoLock guard(m_lock);
                AddReqTimeout(unit->object, handle);
            }
            int r = m_proc->OnExtRequest(unit->object, unit->word2, unit->buffer, unit->size,
                                         handle, unit->peer);
            if (r >= 0) {
                if (handle) {
                    CQVAutoLock guard(m_lock);
                    if (timed)
                        RemoveReqTimeout(unit->object, handle);
                    answered |= QueueAnswer(unit->object, handle, r) != 0;
                }
                if (r > 0)
                    qvNodeLog(1, "Node::DispHandle, Call OnExtRequest failed, iErr=%d", r);
            }
        }
        FreeHandleUnit(unit);
    }
    if (answered)
        Signal(QV_NODE_WORK_ANSWERS);
}

// ---- views ----

uint32_t CQVNode::HandleUnitsMade()
{
    CQVAutoLock guard(m_handleLock);
    return m_handleMade;
}

uint32_t CQVNode::HandleUnitsQueued()
{
    CQVAutoLock guard(m_handleLock);
    return m_handleQueued;
}

uint32_t CQVNode::HandleBufferBytes()
{
    CQVAutoLock guard(m_handleLock);
    uint32_t bytes = 0;
    for (CQVList* list : {&m_handleQueue, &m_handleFree})
        for (QVListLink* l = list->head; l; l = l->next)
            bytes += RecordOf<HandleUnit>(l)->capacity;
    return bytes;
}

uint32_t CQVNode::ReqTimeoutsPending()
{
    CQVAutoLock guard(m_lock);
    return qvListCount(&m_timeoutPending);
}
