// Peer and Group class stand-ins for node tests. Each records its calls in
// the shared call log (tags "Peer" and "Group"), keeps the objects attached
// to each entry on a list through the unit's linkAssoc, and exposes the
// entry fields the node reads (status, masks, socket) for tests to set.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CQVList.h"
#include "IQVNodePeer.h"
#include "IQVNodeSocket.h"
#include "QVRecordingClass.h"

// An entry number here is the private index rec gave to the peer object. The state is public so
// that a test can set entries and answers before the node calls, and read what was stored
// afterwards. The services are borrowed pointers that must outlive their use.
class QVFakePeerClass : public QVRecordedClass<IQVNodePeerClass> {
public:
    explicit QVFakePeerClass(QVCallLog* log);

    // IQVClass: recorded by rec ("Peer."); these four also keep the entries.
    int OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                     uint32_t textMode) override;
    void OnClean() override;
    int OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex) override;
    void OnDelete(uint32_t privIndex) override;

    // IQVNodePeerClass.
    void SetNodeServices(IQVSocketLayer* socket, IQVClassProc* proc,
                         IQVNodeDirect* direct) override;
    // A null name is stored as an empty string.
    void SetSelfName(const char* name) override { selfName = name ? name : ""; }
    int SetServer(const char* name, const QVNetAddr* addr) override;
    // The parameter hides the member, hence this->.
    void SetOption(uint32_t option) override { this->option = option; }
    void SetAtServer(uint32_t flag) override { atServer = flag; }
    int SetHostParam(const char* text) override;
    int GetSvrName(char* buffer, uint32_t size) override;
    // This is the capacity given at initialization, not the number of entries in use, so a caller
    // must still ask GetEntry about each one.
    uint32_t EntryCount() override { return rec.maxObjects(); }
    int GetEntry(uint32_t entry, QVPeerEntryView* view) override;
    // Stays 0 until the test sets selfPeer.
    uint32_t GetSelfPeer() override { return selfPeer; }
    int Send(uint32_t entry, QVSockMsg* msg, uint32_t flags, uint32_t unreliable,
             uint32_t sender) override;
    int Receive(uint32_t entry, QVSockMsg* msg, uint32_t unreliable, uint32_t fromBacklog) override;
    int BacklogCheck(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                     uint32_t unreliable) override;
    int SendError(uint32_t entry, uint32_t prio, uint32_t method, uint32_t object,
                  uint32_t param) override;
    int ObjectAdd(uint32_t entry, QVObjUnit* unit) override;
    int ObjectDelete(uint32_t entry, QVObjUnit* unit) override;
    uint32_t ObjectNext(uint32_t entry, uint32_t cursor) override;
    int SendSyncReport(uint32_t object, uint32_t peer, uint32_t action) override;
    int PeerDispatch(uint32_t entry) override;
    void PeerNotify(uint32_t entry, uint32_t object, uint32_t flag) override;
    int DigestMake(uint32_t entry, const void* data, uint32_t size, uint8_t digest[32],
                   uint32_t direction) override;
    void SyncTimeRequest(uint32_t entry) override;
    int SocketNew(uint32_t id) override;
    int SocketConnect(uint32_t caller) override;
    int SocketDrop(uint32_t caller) override;
    int SocketAddrChange() override;
    int SocketNotifyPush() override;
    int SocketNat64Detected() override;
    int SocketWaitStatus(uint32_t caller) override;

    // Handles of the objects attached to an entry, in list order.
    std::vector<uint32_t> Attached(uint32_t entry);

    // What the node can read about one peer, plus its attached objects. OnInitialize, OnAdd and
    // OnDelete all put an entry back to these defaults.
    struct Entry {
        uint32_t status = 1;
        uint32_t sock = 0;
        // Both masks start with every bit set; a test clears bits to restrict the entry.
        uint32_t sendMask = 0xFFFFFFFF;
        uint32_t recvMask = 0xFFFFFFFF;
        uint32_t timeOffset = 0;
        // Makes GetEntry fail while rec still holds the object, so a test can present a peer that
        // is on its way out.
        bool deleted = false;
        // Holds links that live inside the units and owns none of them, so a unit must be taken
        // off before it is destroyed.
        CQVList objects;
    };
    // Indexed by private index. OnInitialize refills it and OnClean empties it, so don't keep a
    // reference to an entry across those calls.
    std::vector<Entry> entries;
    QVCallLog* log;
    // Null until SetNodeServices. Attaching, detaching and listing objects use it without a check.
    IQVNodeDirect* direct = nullptr;
    IQVClassProc* proc = nullptr;
    IQVSocketLayer* socket = nullptr;
    std::string selfName, serverName, hostParam;
    QVNetAddr serverAddr{};
    // Counts refused calls as well.
    int setServerCalls = 0;
    uint32_t option = 0, atServer = 0, selfPeer = 0;
    // Set to 0 to make ObjectAdd refuse, for instance to test how the node undoes a failed attach.
    int attachResult = 1;
    int syncReportResult = 1;
    int backlogResult = 0;
    int sendResult = -1; // < 0: answer the message size
    // Holds only the latest message, as each Send overwrites it; the log has one line for every
    // send.
    QVSockMsg lastSend{};
    uint32_t lastSendFlags = 0;
};

// Keeps two separate tables for each group: the objects attached by the node and the member peers
// set by the test. Unlike the Peer class it does not override OnClean, so both tables last until
// the next OnInitialize.
class QVFakeGroupClass : public QVRecordedClass<IQVNodeGroupClass> {
public:
    explicit QVFakeGroupClass(QVCallLog* log);

    // IQVClass: recorded by rec ("Group."); these two also keep the lists.
    int OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                     uint32_t textMode) override;
    void OnDelete(uint32_t privIndex) override;

    void SetNodeServices(IQVClassProc* proc, IQVNodeDirect* direct) override;
    int ObjectAdd(uint32_t index, QVObjUnit* unit) override;
    int ObjectDelete(uint32_t index, QVObjUnit* unit) override;
    int SetOwnerPeer(uint32_t index, uint32_t peer) override;
    int PeerUpdate(uint32_t peer, uint32_t online, uint32_t gone) override;
    int PeerObjectsNotify(uint32_t value, uint32_t value2) override;
    uint32_t GetMaster(uint32_t index) override;
    int GetMembers(uint32_t index, uint32_t* list, uint32_t* count) override;
    int GetMembersNear(uint32_t index, uint32_t* list, uint32_t* count) override;
    int MemberCheck(uint32_t index, uint32_t peer, uint32_t window) override;

    // Handles in the order of attachment; empty for an index out of range. The call leaves no log
    // entry.
    std::vector<uint32_t> Attached(uint32_t index);

    QVCallLog* log;
    IQVNodeDirect* direct = nullptr;
    IQVClassProc* proc = nullptr;
    // Indexed by private index. The links belong to the units, as in the Peer class.
    std::vector<CQVList> lists;
    // Filled by the test. Attaching an object to a group doesn't make it a member.
    std::vector<std::vector<uint32_t>> members;
    // Set to 0 to make ObjectAdd refuse.
    int attachResult = 1;
};
