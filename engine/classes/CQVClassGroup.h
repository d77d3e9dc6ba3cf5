// The Group class (class 1, "QV_CLASS_Group"): one object per group of
// peers. Each group object is tied to one owner peer, which keeps the
// reference member list; other nodes join the owner with reference requests
// and learn the list from its replies and updates. The class keeps each
// group's members ordered by address, offers the node a near window of
// members around the local peer, carries a master peer (told to every
// attached object as notice 3) and keeps the group's attached objects
// synced to every member, retrying failed sends through pending bits once a
// second. The class object is a member of the node, which reaches it
// through IQVNodeGroupClass; Release does nothing.
//
// Groups are open: any peer whose group object syncs with the owner can
// join; the owner does not ask the host.
//
// Files:
//   CQVClassGroup.cpp      entries, members, near window, node operations,
//                          IQVClass callbacks
//   CQVClassGroupMsg.cpp   messages 0 to 3 and the propagation of updates
//   CQVClassGroupWork.cpp  requests 2, 32, 34, events 33 and 34, object
//                          sync, pending work and the report throttle
//
// Threads and locks: every operation runs on the node's dispatch thread (or
// a host thread inside an IQVNode object call) with the node lock held. The
// class has no lock and no thread; its message buffer, action array, parser
// and work string are shared by all operations and never re-entered.
#pragma once
#include <cstdint>

#include "CQVClassBase.h"
#include "CQVClassText.h"
#include "CQVList.h"
#include "CQVStrHash.h"
#include "IQVNodePeer.h"
#include "QVNetAddr.h"

// Option bits of a group object (the flag given at add).
inline constexpr uint32_t QV_GROUPO_REPORT = 0x01;     // post the member list event 33
inline constexpr uint32_t QV_GROUPO_MASTER = 0x02;     // accept a master (request 34, message 3)
inline constexpr uint32_t QV_GROUPO_OWNER = 0x04;      // this node is the owner
inline constexpr uint32_t QV_GROUPO_NEAR = 0x08;       // near mode
inline constexpr uint32_t QV_GROUPO_OPEN = 0x10;       // open modification
inline constexpr uint32_t QV_GROUPO_HASH = 0x20;       // name hash of the members
inline constexpr uint32_t QV_GROUPO_OFFLINE = 0x40;    // a member going offline is removed
inline constexpr uint32_t QV_GROUPO_RESTRICTED = 0x80; // only 0x200 members listed and announced

// Member value bits that steer propagation (kept locally, not on the wire).
inline constexpr uint32_t QV_GROUPV_FULLVIEW = 0x100;
inline constexpr uint32_t QV_GROUPV_VISIBLE = 0x200;
inline constexpr uint32_t QV_GROUPV_SILENT = 0x400;
inline constexpr uint32_t QV_GROUPV_HIDDEN = 0x800;

// Member origin bits.
inline constexpr uint32_t QV_GROUPORIG_JOIN = 0x01;  // joined by a reference request here
inline constexpr uint32_t QV_GROUPORIG_WIRE = 0x02;  // learned from a reply or an update
inline constexpr uint32_t QV_GROUPORIG_LOCAL = 0x04; // added by request 32

// Pending bits: 0x01/0x02 on the entry only, the rest on members and, as
// their union, on the entry.
inline constexpr uint32_t QV_GROUPP_JOIN = 0x01;
inline constexpr uint32_t QV_GROUPP_LEAVE = 0x02;
inline constexpr uint32_t QV_GROUPP_UPDADD = 0x04;
inline constexpr uint32_t QV_GROUPP_UPDREMOVE = 0x08;
inline constexpr uint32_t QV_GROUPP_SYNCADD = 0x10;
inline constexpr uint32_t QV_GROUPP_SYNCREMOVE = 0x20;
inline constexpr uint32_t QV_GROUPP_MASTER = 0x40;
inline constexpr uint32_t QV_GROUPP_REPLY = 0x80;
inline constexpr uint32_t QV_GROUPP_MEMBERS = 0xFC;

// Group messages (the method of the message on the group object).
inline constexpr uint32_t QV_GMSG_REFREQUEST = 0;
inline constexpr uint32_t QV_GMSG_REFREPLY = 1;
inline constexpr uint32_t QV_GMSG_UPDATE = 2;
inline constexpr uint32_t QV_GMSG_MASTER = 3;

// Requests and events of group objects.
inline constexpr uint32_t QV_GREQ_PARAM = 2;
inline constexpr uint32_t QV_GREQ_MODIFY = 32;
inline constexpr uint32_t QV_GREQ_MASTER = 34;
inline constexpr uint32_t QV_GEV_DEBUG = 31;
inline constexpr uint32_t QV_GEV_MEMBERS = 33;
inline constexpr uint32_t QV_GEV_MASTER = 34;

class CQVClassGroup final : public CQVClassBase<IQVNodeGroupClass> {
public:
    static constexpr uint32_t kNameSize = 128;     // names, NUL included
    static constexpr uint32_t kMaxMembers = 256;   // others than the local peer
    static constexpr uint32_t kMsgBufSize = 32768; // starting message buffer
    static constexpr uint32_t kWindowDefault = 6;
    static constexpr uint32_t kWindowMax = 32;
    static constexpr uint32_t kMasterHandle = 0x220000; // event 34
    static constexpr uint32_t kMasterText = 128;        // event 34's text, NUL included
    static constexpr uint32_t kDebugText = 8192;        // event 31's text, NUL included
    // Seconds the owner waits for the host's answer to a master message.
    static constexpr uint32_t kMasterAskSeconds = 60;

    // A list of (handle, bits) slots with counts of each of its two bits:
    // the update list (0x04/0x08) and the sync list (0x10/0x20).
    struct SlotList {
        struct Slot {
            uint32_t handle; // 0 = empty
            uint32_t bits;
        };
        Slot* slots = nullptr;
        uint16_t cap = 0;
        uint16_t used = 0;
        uint16_t countA = 0; // slots with the first bit
        uint16_t countB = 0; // slots with the second bit
    };

    struct Member {
        QVListLink link;        // the group's member list, in address order
        QVListLink linkHash;    // name hash bucket (option 0x20)
        QVListLink linkPending; // the group's pending-member list
        char name[kNameSize] = {};
        uint32_t peer = 0;
        uint32_t value = 0;
        QVNetAddr addr{};
        uint32_t origin = 0;
        uint32_t pending = 0;
        uint32_t lastReport = 0;
        SlotList updates; // peers owed to this member: 0x04 add, 0x08 remove
        SlotList syncs;   // objects owed: 0x10 sync, 0x20 unsync
    };

    struct Entry {
        QVListLink link;        // free or used list
        QVListLink linkPending; // the class's pending list
        CQVList objects;        // attached object units (QVObjUnit::linkAssoc)
        uint32_t state = 0;     // 0x01 in use, 0x02 a master is set
        uint32_t pending = 0;
        uint32_t object = 0;
        uint32_t owner = 0;
        uint32_t options = 0;
        uint32_t master = 0;
        char masterName[kNameSize] = {};
        uint32_t count = 0; // members other than the local peer
        uint32_t window = kWindowDefault;
        CQVList members;
        CQVStrHash hash;
        CQVList pendingMembers;
        Member* self = nullptr;
        // A master message at the owner waits for the host's answer to its
        // event 34 before it takes effect.
        uint32_t masterAsk = 0; // the event's handle, 0 = none waiting
        uint32_t masterAskSender = 0;
        uint32_t masterAskTime = 0;
        char masterAskName[kNameSize] = {};
    };

    // One member change handed from a request or message to the sync,
    // event and notice steps.
    struct Action {
        uint32_t peer;
        uint32_t value;
        uint32_t report; // 1: listed in event 33
        char name[kNameSize];
    };

    CQVClassGroup() = default;
    ~CQVClassGroup() override;
    CQVClassGroup(const CQVClassGroup&) = delete;
    CQVClassGroup& operator=(const CQVClassGroup&) = delete;

    // ---- IQVClass ----
    void Release() override { }
    // IQVClass.
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_WORK;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_Group"; }

    // ---- IQVNodeGroupClass ----
    void SetNodeServices(IQVClassProc* proc, IQVNodeDirect* direct) override;
    int ObjectAdd(uint32_t index, QVObjUnit* unit) override;
    int ObjectDelete(uint32_t index, QVObjUnit* unit) override;
    int SetOwnerPeer(uint32_t index, uint32_t peer) override;
    int PeerUpdate(uint32_t peer, uint32_t online, uint32_t gone) override;
    int PeerObjectsNotify(uint32_t peer, uint32_t flag) override;
    uint32_t GetMaster(uint32_t index) override;
    int GetMembers(uint32_t index, uint32_t* list, uint32_t* count) override;
    int GetMembersNear(uint32_t index, uint32_t* list, uint32_t* count) override;
    int MemberCheck(uint32_t index, uint32_t peer, uint32_t window) override;

    // ---- inspection (tests) ----
    const Entry* EntryAt(uint32_t index) const
    {
        return index < m_uCount ? &m_pEntries[index] : nullptr;
    }
    // The member of that name, or null.
    const Member* MemberOf(uint32_t index, const char* name);
    uint32_t BufferSize() const { return m_uBufSize; }

    // The window actually used for a window value (even, 6 to 32).
    static uint32_t WindowOf(uint32_t value);
    // Fills w slots around `centre` (slot w/2-1 the nearest predecessor,
    // slot w/2 the nearest successor), skipping members with a bit of mask.
    static void HelperNearList(const Entry* e, const Member* centre, uint32_t w, uint32_t mask,
                               const Member** slots);
    // 1 when `target` (or, without it, the member with handle `peer`) lies
    // in the window of w around `centre`; the centre itself never does.
    static int HelperIsNear(const Entry* e, const Member* centre, const Member* target,
                            uint32_t peer, uint32_t w, uint32_t mask);

private:
    // ---- entries and members (CQVClassGroup.cpp) ----
    Entry* EntryOf(uint32_t index);
    Entry* UsedEntry(uint32_t index);
    uint32_t IndexOf(const Entry* e) const { return static_cast<uint32_t>(e - m_pEntries); }
    static Member* FromLink(QVListLink* link);
    static Member* FromHash(QVListLink* link);
    static Member* FromPending(QVListLink* link);
    void EntryEmpty(Entry* e);
    Member* FindByName(Entry* e, const char* name);
    Member* FindByPeer(Entry* e, uint32_t peer);
    Member* SelfMember(Entry* e);
    Member* MemberAdd(Entry* e, const char* name, uint32_t peer, uint32_t value, uint32_t origin);
    void MemberInsert(Entry* e, Member* m);
    void MemberSort(Entry* e, Member* m);
    void MemberDelete(Entry* e, Member* m);
    int MemberReportCheck(Member* m);
    uint32_t PeerAdd(const char* name);
    // Peer handle of the name: an existing object, else a new peer object.
    uint32_t PeerOf(const char* name, int create);
    int ObjName(uint32_t object, char* buffer);

    // ---- slot lists ----
    static int SlotMark(SlotList* list, uint32_t handle, uint32_t bit, uint32_t bitA);
    static void SlotUnmark(SlotList* list, uint32_t slot, uint32_t bit, uint32_t bitA);
    static void SlotStrike(SlotList* list, uint32_t handle, uint32_t bitA, uint32_t bitB);
    static void SlotFree(SlotList* list);

    // ---- pending work and sync (CQVClassGroupWork.cpp) ----
    void PendingSet(Entry* e, Member* m, uint32_t bits);
    void PendingClear(Entry* e, Member* m);
    void PendingRecompute(Entry* e);
    void PendingProcess(Entry* e);
    void PendingMember(Entry* e, Member* m);
    void MarkUpdate(Entry* e, Member* to, uint32_t about, uint32_t action);
    void MarkSync(Entry* e, uint32_t peer, uint32_t object, uint32_t add);
    void SyncOneObject(Entry* e, uint32_t object, const Action* actions, uint32_t n, uint32_t add,
                       uint32_t strict);
    void SyncAllObjects(Entry* e, const Action* actions, uint32_t n, uint32_t add, uint32_t strict);
    void SyncPeer(Entry* e, uint32_t peer, uint32_t add, uint32_t strict);
    int ActionsReserve(uint32_t n);
    void PostMembers(Entry* e, uint32_t action, uint32_t sender, uint32_t n);
    void PostMaster(Entry* e, const char* name, uint32_t sender, uint32_t handle);
    void PostDebug(Entry* e, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void MasterSyncCheck(Entry* e, uint32_t peer, uint32_t synced);
    void MasterSet(Entry* e, const char* name);
    void MasterAskExpire(Entry* e);
    int ReqParam(Entry* e, const void* data, uint32_t size);
    int ReqModify(Entry* e, const void* data, uint32_t size);
    int ReqModifyText(const char* text, uint32_t* size);
    int ReqMaster(Entry* e, const void* data, uint32_t size);

    // ---- messages (CQVClassGroupMsg.cpp) ----
    int SendTo(Entry* e, uint32_t peer, uint32_t method, const void* data, uint32_t size);
    int SendRefRequest(Entry* e, uint32_t action);
    int SendRefReply(Entry* e, Member* to);
    int SendUpdate(Entry* e, Member* to, Member* about, uint32_t action);
    int SendUpdateSimple(Entry* e, Member* to, Member* about, uint32_t action);
    void UpdateSendAbout(Entry* e, Member* x, uint32_t action);
    void UpdateSendTo(Entry* e, Member* m, uint32_t action);
    void UpdateOne(Entry* e, Member* to, Member* about, uint32_t action);
    int SendMasterTo(Entry* e, Member* m);
    void SendMaster(Entry* e, uint32_t except);
    int CanUpdate(const Entry* e) const;
    void RecvRefRequest(Entry* e, const uint8_t* data, uint32_t size, uint32_t sender);
    void RecvRefReply(Entry* e, uint32_t secondId, const uint8_t* data, uint32_t size,
                      uint32_t sender);
    void RecvRefUpdate(Entry* e, const uint8_t* data, uint32_t size, uint32_t sender);
    void RecvMaster(Entry* e, const uint8_t* data, uint32_t size, uint32_t sender);
    void MasterTake(Entry* e, const char* name, uint32_t sender);

    IQVNodeDirect* m_pDirect = nullptr;
    uint32_t m_uSelfPeer = 0;
    Entry* m_pEntries = nullptr;
    uint32_t m_uCount = 0;
    CQVList m_free;
    CQVList m_used;
    CQVList m_pending;
    uint32_t m_uNow = 0;
    uint8_t* m_pBuf = nullptr;
    uint32_t m_uBufSize = 0;
    Action* m_pActions = nullptr;
    uint32_t m_uActionCap = 0;
    CQVReqText m_req; // the request reader
    uint32_t m_uMasterAskSeq = 0;
};
