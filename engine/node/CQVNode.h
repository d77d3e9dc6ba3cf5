// The node: the object table, the class and extension module tables, the
// dispatch thread with its clock, and the node's set-up and clean-up.
//
// Ownership: the node owns its tables, its dispatch thread and its two
// procs (CQVNodeClassProc, CQVNodeExtProc). It borrows the parts given in
// QVNodeParts (socket layer, Peer and Group classes, data-collect client)
// and the class and extension modules attached to it; their owners keep
// them alive until the node is released. Given no socket layer, the node
// makes the product's own (CQVSocketStack: CQVSocket over the connection
// manager and its drivers), owns it and deletes it after its Clean.
//
// Threads and locks:
// - The host's thread calls IQVNode. Initialize and Clean run without the
//   node lock; the object operations take it.
// - The dispatch thread (DispProc) serves the pending-work word: most work
//   under the node lock, host hand-off, extension-event moves and the
//   once-a-second data-collect work outside it. Class callbacks run on it
//   with the node lock held and must not block.
// - The socket layer calls OnTick on its timer thread (atomics only),
//   SocketEvent on its dispatch thread (takes the node lock) and ThreadHook.
// - Lock order: node lock, then socket lock, then the extension-event or
//   handle-unit lock. The node never calls the host with its lock held.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "CQVList.h"
#include "CQVNodeClassProc.h"
#include "CQVStrHash.h"
#include "CQVUnitPool.h"
#include "IQVClass.h"
#include "IQVExt.h"
#include "IQVNode.h"
#include "IQVNodeSocket.h"
#include "QVNodeParts.h"
#include "QVNodeUnits.h"
#include "QVObjUnit.h"
#include "qvOsEvent.h"
#include "qvOsLock.h"
#include "qvOsThread.h"
#include "qvOsWorkWord.h"

// Pending-work bits of the node.
enum : uint32_t {
    QV_NODE_WORK_DISP = 0x01,       // objects wait on the deferred-dispatch list
    QV_NODE_WORK_TICK100 = 0x02,    // a 100 ms tick passed
    QV_NODE_WORK_ANSWERS = 0x04,    // immediate host answers for classes
    QV_NODE_WORK_HANDLES = 0x08,    // request or reply units for the host
    QV_NODE_WORK_NOTIFY = 0x10,     // notifications queued
    QV_NODE_WORK_EXTPOST = 0x20,    // producers posted extension events
    QV_NODE_WORK_EXTDELIVER = 0x40, // moved extension events to deliver
    QV_NODE_WORK_SECOND = 0x80,     // a second passed
};

class CQVSocketStack;

class CQVNode final : public IQVNode, public IQVSocketNode {
public:
    explicit CQVNode(const QVNodeParts& parts);
    ~CQVNode() override;
    CQVNode(const CQVNode&) = delete;
    CQVNode& operator=(const CQVNode&) = delete;

    // ---- IQVNode ----
    void* GetDrivPriv(uint32_t driver) override;
    int ExtAttach(IQVExt* module, uint32_t index, uint32_t param) override;
    int ExtLink(uint32_t index, uint32_t other) override;
    int ClassAttach(IQVClass* cls, uint32_t index, uint32_t maxObjects) override;
    int SetRelayList(const QVRelayItem* list, uint32_t count) override;
    int SetCert(const char* text) override;
    int SetOption(uint32_t option, const char* text) override;
    int Reserved7(uintptr_t, uintptr_t, uintptr_t) override { return 0; }
    // Initialize and Clean touch the tables with no other thread running (see
    // set-up and clean-up below): not followed by the analysis.
    int Initialize(IQVSys* sys, IQVNodeProc* proc,
                   const QVNodeOption* option) QV_NO_THREAD_SAFETY_ANALYSIS override;
    void Clean() QV_NO_THREAD_SAFETY_ANALYSIS override;
    int SetAddr(const char* text) override;
    int AddrCheck(char* buffer, uint32_t size, uint32_t kind) override;
    uint32_t ObjectAdd(const char* name, uint32_t classIndex, uint32_t assoc,
                       uint32_t flag) override;
    int ObjectDelete(uint32_t object) override;
    uint32_t ObjectEnum(uint32_t after, uint32_t classIndex) override;
    uint32_t ObjectGetHandle(const char* name) override;
    int ObjectGetName(uint32_t object, char* buffer, uint32_t size) override;
    int ObjectGetClass(uint32_t object, uint32_t* classIndex) override;
    int ObjectGetPrivate(uint32_t object, uint32_t* privIndex) override;
    int ObjectSetGroup(uint32_t object, uint32_t assoc) override;
    int ObjectGetGroup(uint32_t object, uint32_t* assoc) override;
    int ObjectSync(uint32_t object, uint32_t peer, uint32_t action) override;
    int ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                      uint32_t handle) override;
    int ObjectExtReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                       uint32_t handle) override;
    void Release() override;

    // ---- IQVSocketNode ----
    void ThreadHook(uint32_t start) override;
    void OnTick(uint32_t timeMs) override;
    int SocketEvent(uint32_t kind, uint32_t prio, uint32_t method, uint32_t object, uint32_t param,
                    uint32_t caller, uint32_t flag, uint32_t sock) override;

    // ---- views for tests and diagnostics ----
    bool IsRunning() const { return m_running.load(); }
    bool HasDispatchThread() const { return m_thread.IsAttached(); }
    // Table sizes are fixed from Initialize to Clean: read without the lock.
    bool HasTables() const QV_NO_THREAD_SAFETY_ANALYSIS
    {
        return m_objects.Count() != 0 || m_cacheHash.buckets != nullptr;
    }
    uint32_t ObjectCapacity() const QV_NO_THREAD_SAFETY_ANALYSIS { return m_objects.Count(); }
    uint32_t NotifySpareCount() const;
    uint32_t GroupCacheCount() const;
    uint32_t SyncMode(uint32_t object);
    const QVNodeOption& Option() const { return m_option; }
    uint32_t RequestTimeout() const { return m_option.extReqTimeout; }
    uint32_t Seconds() const { return m_seconds.load(); }
    IQVClassProc* ClassProc() { return &m_classProc; }
    IQVNodeDirect* Direct() { return &m_classProc; }
    // Passes of the 100 ms work served so far.
    uint32_t TickPasses() const { return m_tickPasses.load(); }
    // The socket layer the node made for itself, null when one was given.
    CQVSocketStack* OwnSocket() { return m_ownSocket.get(); }
    IQVSocketLayer* SocketLayer() { return m_socket; }
    IQVNodePeerClass* PeerClass() { return m_peer; }
    // Handle units for the host: made so far, queued now, bytes of their
    // buffers; request time-outs pending and the time-out hash's size.
    uint32_t HandleUnitsMade();
    uint32_t HandleUnitsQueued();
    uint32_t HandleBufferBytes();
    uint32_t ReqTimeoutsPending();
    uint32_t ReqTimeoutBuckets() const { return m_timeoutBuckets; }
    // Extension instance units; spare extension events kept for reuse.
    uint32_t ExtInstCapacity() const QV_NO_THREAD_SAFETY_ANALYSIS { return m_insts.Count(); }
    uint32_t ExtSpareCount();
    // A multicast's destination capacity (0 for a bad handle).
    uint32_t MCastDestCapacity(uint32_t mcast);
    // Manual dispatch (QVNodeParts::manualDispatch): serves every pending
    // bit on the calling thread until none is left; the number of passes.
    uint32_t DispatchPending();

private:
    friend class CQVNodeClassProc;

    struct ClassEntry {
        IQVClass* cls = nullptr;
        uint16_t maxObjects = 0;
        uint16_t inited = 0;
        QVListLink timerLink;
        uint32_t period = 0; // in 100 ms ticks; 0 = no timer
        uint32_t counter = 0;
    };
    struct ExtEntry {
        IQVExt* ext = nullptr;
        uint16_t param = 0;
        uint16_t inited = 0;
    };
    struct NotifyUnit {
        QVListLink link;
        uint32_t object, type, param, flag;
    };
    struct CacheEntry {
        QVListLink link;
        QVListLink hashLink;
        char* name;
        uint32_t object;
    };

    // ---- set-up and clean-up (CQVNode.cpp) ----
    // Set-up and clean-up fill and empty the guarded tables while no other
    // thread uses them (before the dispatch thread starts, after it and the
    // socket layer stopped), without the node lock: not followed by the
    // analysis (QV_NO_THREAD_SAFETY_ANALYSIS on them).
    void CopyOption(const QVNodeOption& in);
    void BuildSockConfig(QVSockConfig* config) const;
    int InitFail(const char* text, uint32_t index, bool clean);
    int AllocTables() QV_NO_THREAD_SAFETY_ANALYSIS;
    void FreeObjectTable() QV_NO_THREAD_SAFETY_ANALYSIS;
    void FreeNotifyUnits() QV_NO_THREAD_SAFETY_ANALYSIS;
    void DispProc();
    void ServeOnce();

    // ---- object table (CQVNodeTable.cpp), node lock held ----
    QVObjUnit* Unit(uint32_t handle) QV_REQUIRES(m_lock);
    uint32_t HandleOf(const QVObjUnit* unit) const QV_REQUIRES(m_lock);
    const char* NameOf(const QVObjUnit* unit) QV_REQUIRES(m_lock);
    bool UnitInTable(const QVObjUnit* unit) const QV_REQUIRES(m_lock);
    QVObjUnit* FindName(const char* name) QV_REQUIRES(m_lock);
    // Copies the object's name and its NUL into the buffer: 1, or 0 when it
    // does not fit (size must exceed the name's length).
    int CopyName(const QVObjUnit* unit, char* buffer, uint32_t size) QV_REQUIRES(m_lock);
    template <class F>
    int WithObject(uint32_t object, F f);
    IQVClass* ClassOf(const QVObjUnit* unit) const QV_REQUIRES(m_lock);
    bool IsPeerObject(const QVObjUnit* unit) const QV_REQUIRES(m_lock);
    bool IsLivePeer(const QVObjUnit* unit) const QV_REQUIRES(m_lock);
    uint32_t PeerTableSize() const QV_REQUIRES(m_lock);
    uint32_t AddObject(const char* name, uint32_t classIndex, uint32_t assoc, uint32_t flag,
                       IQVNodeProc* override) QV_REQUIRES(m_lock);
    void DeleteObject(QVObjUnit* unit) QV_REQUIRES(m_lock);
    void ReleaseUnit(QVObjUnit* unit) QV_REQUIRES(m_lock);
    int LinkAssoc(QVObjUnit* unit, uint32_t assoc) QV_REQUIRES(m_lock);
    void UnlinkAssoc(QVObjUnit* unit) QV_REQUIRES(m_lock);
    int SetGroup(QVObjUnit* unit, uint32_t assoc) QV_REQUIRES(m_lock);
    int Sync(QVObjUnit* unit, uint32_t peer, uint32_t action) QV_REQUIRES(m_lock);
    void FreeObjectMCasts(QVObjUnit* unit) QV_REQUIRES(m_lock);
    // Sync lists.
    int SyncCreate(QVObjUnit* unit, uint32_t classIndex, uint32_t flag) QV_REQUIRES(m_lock);
    void SyncFree(QVObjUnit* unit) QV_REQUIRES(m_lock);
    int SyncSet(QVObjUnit* unit, uint32_t peer, uint32_t value) QV_REQUIRES(m_lock);
    uint32_t SyncGet(const QVObjUnit* unit, uint32_t peer) QV_REQUIRES(m_lock);
    void SyncReset(QVObjUnit* unit) QV_REQUIRES(m_lock);
    int SyncToArray(QVObjUnit* unit) QV_REQUIRES(m_lock);
    int SyncSetAndNotify(QVObjUnit* unit, uint32_t value, uint32_t peer) QV_REQUIRES(m_lock);
    // Group cache.
    void GroupCacheAdd(uint32_t object, const char* peerName) QV_REQUIRES(m_lock);
    void GroupCacheDrop(uint32_t object) QV_REQUIRES(m_lock);
    void GroupCacheReuse(QVObjUnit* peerUnit) QV_REQUIRES(m_lock);
    void GroupCacheClear() QV_REQUIRES(m_lock);

    // ---- dispatch (CQVNodeDispatch.cpp) ----
    void Signal(uint32_t bits);
    int ObjDisp(QVObjUnit* unit, uint32_t flags) QV_REQUIRES(m_lock);
    int ObjNotify(uint32_t object, uint32_t type, uint32_t param, uint32_t flag)
        QV_REQUIRES(m_lock);
    int DispatchPass() QV_REQUIRES(m_lock);
    void DispNotify() QV_REQUIRES(m_lock);
    void ClassTimers() QV_REQUIRES(m_lock);
    int SetTimer(uint32_t classIndex, uint32_t seconds) QV_REQUIRES(m_lock);
    int SockReceive(uint32_t prio, uint32_t method, uint32_t object, uint32_t param, uint32_t flag,
                    uint32_t caller, uint32_t redelivery) QV_REQUIRES(m_lock);
    int SockReport(uint32_t code, uint32_t caller) QV_REQUIRES(m_lock);
    int SockDelivered(uint32_t sub, uint32_t bytes, uint32_t msgHandle, uint32_t caller)
        QV_REQUIRES(m_lock);
    int SockDropped(uint32_t msgHandle) QV_REQUIRES(m_lock);
    void MCastDropped(uint32_t mcast, uint32_t peer) QV_REQUIRES(m_lock);

    // ---- multicasts and waiters (CQVNodeMCast.cpp), node lock held ----
    using MCastUnit = QVNodeMCastUnit;
    using WaiterUnit = QVNodeWaiterUnit;
    int AllocMCastTables() QV_NO_THREAD_SAFETY_ANALYSIS;
    void FreeMCastTable() QV_NO_THREAD_SAFETY_ANALYSIS;
    void FreeWaiterTable() QV_NO_THREAD_SAFETY_ANALYSIS;
    MCastUnit* MCast(uint32_t handle) QV_REQUIRES(m_lock);
    uint32_t MCastHandleOf(const MCastUnit* m) const QV_REQUIRES(m_lock);
    uint32_t FirstMCast(const QVObjUnit* unit) const QV_REQUIRES(m_lock);
    int BuildDests(MCastUnit* m, uint32_t owner, const uint32_t* peers, uint32_t count,
                   uint32_t* kind) QV_REQUIRES(m_lock);
    int SizeResults(MCastUnit* m) QV_REQUIRES(m_lock);
    void ReleaseMCast(MCastUnit* m) QV_REQUIRES(m_lock);
    IQVClass* OwnerClass(MCastUnit* m, QVObjUnit** owner) QV_REQUIRES(m_lock);
    void FreeIfAnswered(int answer, uint32_t mcast) QV_REQUIRES(m_lock);
    int32_t DestIndex(const MCastUnit* m, uint32_t peer) const QV_REQUIRES(m_lock);
    uint32_t MCastAlloc(uint32_t owner, uint32_t method, uint32_t prio, const uint32_t* peers,
                        uint32_t peerCount, uint32_t kind, uint32_t timeoutSeconds, uint32_t param)
        QV_REQUIRES(m_lock);
    void MCastFree(uint32_t mcast) QV_REQUIRES(m_lock);
    int MCastSend(uint32_t mcast, uint32_t secondId, const void* data, uint32_t size, uint32_t peer,
                  uint32_t flags) QV_REQUIRES(m_lock);
    int MCastRebuild(uint32_t mcast, const uint32_t* peers, uint32_t peerCount, uint32_t mustBeZero)
        QV_REQUIRES(m_lock);
    void MCastReset(uint32_t mcast, uint32_t flag) QV_REQUIRES(m_lock);
    uint32_t MCastNext(uint32_t mcast, uint32_t backwards) QV_REQUIRES(m_lock);
    int MCastPeers(uint32_t mcast, uint32_t* list, uint32_t* count) QV_REQUIRES(m_lock);
    int MCastResults(uint32_t mcast, uint32_t* peers, QVMCastResult* results, uint32_t* count,
                     uint32_t mode) QV_REQUIRES(m_lock);
    int MCastInfo(uint32_t mcast, uint32_t* owner, uint32_t* method, uint32_t* ownerPriv,
                  uint32_t* prio, uint32_t* param) QV_REQUIRES(m_lock);
    void MCastTimeouts() QV_REQUIRES(m_lock);
    uint32_t WaiterAlloc(uint32_t object, uint32_t timeoutSeconds, uint32_t value1, uint32_t value2)
        QV_REQUIRES(m_lock);
    uint32_t WaiterTake(uint32_t waiter, uint32_t* value1, uint32_t* value2) QV_REQUIRES(m_lock);
    void WaiterTimeouts() QV_REQUIRES(m_lock);

    // ---- extension instances and events (CQVNodeExt.cpp) ----
    using ExtInst = QVNodeExtInst;
    int AllocExtTable() QV_NO_THREAD_SAFETY_ANALYSIS;
    void FreeExtTables() QV_NO_THREAD_SAFETY_ANALYSIS;
    ExtInst* Inst(uint32_t handle) QV_REQUIRES(m_lock);
    IQVExt* ModuleOf(const ExtInst* inst) const QV_REQUIRES(m_lock);
    uint32_t ExtOpen(uint32_t extIndex, const char* name, const char* option, uint32_t param,
                     uint32_t ownerPriv, uint32_t ownerClass) QV_REQUIRES(m_lock);
    void ExtClose(uint32_t inst, uint32_t flag) QV_REQUIRES(m_lock);
    int ExtWrite(uint32_t inst, uint32_t flag, void* data, uint32_t* size, uint32_t offset)
        QV_REQUIRES(m_lock);
    int ExtRead(uint32_t inst, uint32_t flag, void* data, uint32_t* size, uint32_t offset)
        QV_REQUIRES(m_lock);
    int ExtCtrl(uint32_t inst, uint32_t code, void* in, uint32_t inSize, void* out,
                uint32_t* outSize) QV_REQUIRES(m_lock);
    int ExtPostEvent(uint32_t inst, uint32_t sub, uint32_t type, uint32_t param);
    void ExtMoveEvents() QV_EXCLUDES(m_lock);    // bit 0x20, outside the node lock
    void ExtDeliverEvents() QV_REQUIRES(m_lock); // bit 0x40, node lock held

    // ---- requests and replies to the host (CQVNodeHost.cpp) ----
    struct HandleUnit;
    struct HostAnswer;
    struct ReqTimeout;
    int AllocHostTables() QV_NO_THREAD_SAFETY_ANALYSIS;
    void FreeHostAnswers();
    void FreeReqTimeouts();
    void FreeHandleUnits();
    // Class side, node lock held.
    int ExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                   uint32_t handle, uint32_t peer, uint32_t textFlag) QV_REQUIRES(m_lock);
    int Reply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t param,
              uint32_t textFlag) QV_REQUIRES(m_lock);
    int ExtReply(uint32_t object, int32_t error, const void* data, uint32_t size, uint32_t handle)
        QV_REQUIRES(m_lock);
    HandleUnit* TakeHandleUnit(const void* data, uint32_t size, uint32_t textFlag);
    void QueueHandleUnit(HandleUnit* unit);
    void FreeHandleUnit(HandleUnit* unit);
    int QueueAnswer(uint32_t object, uint32_t handle, int32_t error) QV_REQUIRES(m_lock);
    void AddReqTimeout(uint32_t object, uint32_t handle) QV_REQUIRES(m_lock);
    void RemoveReqTimeout(uint32_t object, uint32_t handle) QV_REQUIRES(m_lock);
    // Dispatch thread.
    void DispHandle() QV_EXCLUDES(m_lock);     // bit 0x08, outside the node lock
    void DispAnswers() QV_REQUIRES(m_lock);    // bit 0x04, node lock held
    void ReqTimeoutScan() QV_REQUIRES(m_lock); // once a second at the 0x02 step, node lock held

    // ---- parts and procs ----
    QVNodeParts m_parts;
    std::unique_ptr<CQVSocketStack> m_ownSocket; // when no socket layer was given
    IQVSocketLayer* m_socket;
    IQVNodePeerClass* m_peer;
    IQVNodeGroupClass* m_group;
    IQVNodeCollect* m_collect;
    CQVNodeClassProc m_classProc;
    CQVNodeExtProc m_extProc;

    // ---- state ----
    IQVSys* m_sys = nullptr;
    IQVNodeProc* m_proc = nullptr;
    QVNodeOption m_option;
    bool m_natMode = false;
    std::atomic<bool> m_running{false};
    CQVLock m_lock;       // the node lock
    CQVLock m_handleLock; // handle units (requests and replies to the host)
    CQVLock m_extLock;    // posted extension events
    CQVEvent m_event;     // auto-reset dispatch event
    QVWorkWord m_work{0};
    CQVOsThread m_thread;

    // Clock: the tick counter and tick time change on the socket timer
    // thread and are read on the dispatch thread.
    std::atomic<uint32_t> m_tick{0};
    std::atomic<uint32_t> m_tickTime{0};
    uint32_t m_tenth = 0;
    std::atomic<uint32_t> m_seconds{0};
    uint32_t m_lastScanSecond = 0;
    std::atomic<uint32_t> m_tickPasses{0};
    bool m_manual = false;

    ClassEntry m_classes[QV_CLASS_COUNT];
    ExtEntry m_exts[16];
    CQVList m_timerList QV_GUARDED_BY(m_lock);

    // The object table (MaxObject units, named): a freed unit waits at the
    // end of the free list and its handle is refused at once.
    CQVUnitPool<QVObjUnit> m_objects QV_GUARDED_BY(m_lock);
    CQVList m_dispList QV_GUARDED_BY(m_lock);

    CQVList m_notifyQueue QV_GUARDED_BY(m_lock);
    CQVList m_notifySpare QV_GUARDED_BY(m_lock);
    uint32_t m_notifyCount QV_GUARDED_BY(m_lock) = 0;
    uint32_t m_notifyLimit = 0;
    uint32_t m_notifyWarn = 0;
    uint32_t m_handleLimit = 0;

    // Handle units for the host (m_handleLock): free list (freed units at
    // its head), queue (oldest first), units made (at most m_handleLimit)
    // and units queued. Immediate answers and request time-outs: node lock.
    CQVList m_handleFree QV_GUARDED_BY(m_handleLock);
    CQVList m_handleQueue QV_GUARDED_BY(m_handleLock);
    uint32_t m_handleMade QV_GUARDED_BY(m_handleLock) = 0;
    uint32_t m_handleQueued QV_GUARDED_BY(m_handleLock) = 0;
    CQVList m_answerQueue QV_GUARDED_BY(m_lock);
    CQVList m_answerFree QV_GUARDED_BY(m_lock);
    CQVList m_timeoutPending QV_GUARDED_BY(m_lock);
    CQVList m_timeoutFree QV_GUARDED_BY(m_lock);
    CQVList* m_timeoutHash QV_PT_GUARDED_BY(m_lock) = nullptr;
    uint32_t m_timeoutBuckets = 0;

    CQVList m_cacheList QV_GUARDED_BY(m_lock);
    CQVStrHash m_cacheHash QV_GUARDED_BY(m_lock);

    // Multicasts and waiters (MaxMCast units each), under the node lock.
    CQVUnitPool<MCastUnit> m_mcasts QV_GUARDED_BY(m_lock);
    CQVList m_mcastTimeouts QV_GUARDED_BY(m_lock);
    CQVUnitPool<WaiterUnit> m_waiters QV_GUARDED_BY(m_lock);

    // Extension instances (node lock) and events: the producers' spare and
    // posted lists under m_extLock; delivery and returned lists on the
    // dispatch thread only.
    CQVUnitPool<ExtInst> m_insts QV_GUARDED_BY(m_lock);
    CQVList m_extSpare QV_GUARDED_BY(m_extLock);
    CQVList m_extPosted QV_GUARDED_BY(m_extLock);
    CQVList m_extDelivery;
    CQVList m_extReturned;
};

// A node with the given parts (borrowed), or null when memory is short or a
// part is missing. Without a socket layer in parts the node makes and owns
// the product's own.
CQVNode* qvNodeCreateWith(const QVNodeParts& parts);

// Calls the process's thread hooks (four slots, empty: nobody registers one)
// in slot order until one answers non-zero; answers that value or 0.
int qvThreadHookCall(IQVSys* context, uint32_t stop, uint32_t value);
