// A socket layer stand-in for node tests: records what the node asks of it,
// drives the node's 10 ms clock by hand and injects socket events.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "IQVNodePeer.h"
#include "IQVNodeSocket.h"
#include "QVRecordingClass.h"

class QVFakeSocketLayer : public IQVSocketLayer {
public:
    explicit QVFakeSocketLayer(QVCallLog* log = nullptr) : m_log(log) { }

    void SetNode(IQVSocketNode* node) override { m_node = node; }
    void SetConfig(const QVSockConfig* config) override { this->config = *config; }
    int SetMDU(uint32_t mdu) override;
    int Initialize(IQVSys* sys) override;
    void Clean() override;
    int SetRelayList(const QVRelayItem* list, uint32_t count, uint32_t fromServer) override;
    int SetLocalAddr(const QVNetAddr* addr) override;
    int GetSelfAddr(QVNetAddr* addr, uint32_t kind) override;
    void* GetDrivPriv(uint32_t driver) override;
    int SendQueueFree(uint32_t sock, uint32_t prio) override;
    int RecvCheck(uint32_t sock, uint32_t* prio) override;
    int SendQueueSize(uint32_t sock, uint32_t prio, uint32_t* freeBytes,
                      uint32_t* queuedBytes) override;
    int RecvQueueSize(uint32_t sock, uint32_t prio, uint32_t* freeBytes,
                      uint32_t* queuedBytes) override;
    int SendDropHandle(uint32_t sock, uint32_t prio, uint32_t msgHandle) override;

    // What the Peer class asks of its socket layer, over an in-memory table
    // of sockets (index = position in `socks`).
    int Add(QVNetAddr* addr, uint32_t newId, uint32_t cmnParam, uint32_t flag) override;
    int Delete(uint32_t sock) override;
    int InitRestart(uint32_t sock) override;
    // Records the socket; moveResult answers (0: the link cannot follow).
    int SockMoveTo(uint32_t sock, const QVNetAddr*) override
    {
        movedSocks.push_back(sock);
        return moveResult;
    }
    // Records the socket (its held messages are offered again).
    int RecvReoffer(uint32_t sock) override
    {
        reoffers.push_back(sock);
        return 0;
    }
    int SetCmnParam(uint32_t sock, uint32_t value) override;
    int GetSockFlag(uint32_t sock, uint32_t* flag) override;
    int GetPeerSockName(uint32_t sock, char* buffer, uint32_t size) override;
    int SetPeerAddr(uint32_t sock, const QVNetAddr* addr) override;
    int GetPeerAddrInfo(uint32_t sock, uint32_t* kind, QVNetAddr* main, QVNetAddr* addr1,
                        QVNetAddr* addr2, QVNetAddr* second, QVNetAddr* addr3) override;
    int RecvEventPost(uint32_t sock, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                      uint32_t v6) override;
    int Send(uint32_t sock, QVSockMsg* msg, uint32_t flags) override;
    int SendUnrel(uint32_t sock, QVSockMsg* msg, uint32_t flags) override;
    int Receive(uint32_t sock, QVSockMsg* msg) override;
    int ReceiveUnrel(uint32_t sock, QVSockMsg* msg) override;
    int SendDropObject(uint32_t sock, uint32_t prio, uint32_t object) override;
    int SendUpdatePending(uint32_t sock, QVSockMsg* msg, uint32_t flags, uint32_t first,
                          uint32_t end) override;
    int SendMove(uint32_t src, uint32_t dst) override;
    // The handles of the messages sent on the socket and not settled there.
    uint32_t SendHandles(uint32_t sock, uint32_t* handles, uint32_t max) override;
    int SetSockName(const char* name) override;
    int SetMainAddr(const QVNetAddr* addr, uint32_t kind) override;
    int SetRequestLimit(uint32_t limit) override;
    int SetPeerMDU(uint32_t sock, uint32_t mdu) override;
    int SetPeerSockSel(uint32_t sock, uint32_t sel) override;
    int SetWndMin(uint32_t value) override;
    int SetRecvEnable(uint32_t enable) override;

    // One message as sent or waiting to be received.
    struct Msg {
        uint32_t handle = 0, object = 0, method = 0, secondId = 0, prio = 0, param = 0;
        uint32_t flags = 0, unreliable = 0;
        std::vector<uint8_t> data;
    };
    struct Sock {
        bool used = false;
        QVNetAddr addr{};
        uint32_t cmnParam = 0xFFFFFFFF;
        uint32_t flag = 0; // bit 0: over the LAN
        std::string name;  // announced in the handshake
        bool hasName = false;
        QVNetAddr peerAddr{}; // SetPeerAddr
        std::deque<Msg> recv;
        std::vector<Msg> sent;
        uint32_t restarts = 0;
    };
    // A new-socket id the socket layer would report for an address.
    uint32_t NewId(const QVNetAddr& addr, const char* name = nullptr, uint32_t flag = 0);
    // Queues a message for the peer class to receive on a socket.
    void Inject(uint32_t sock, uint32_t method, const void* data, uint32_t size,
                uint32_t object = 0, uint32_t prio = 0, uint32_t param = 0, uint32_t secondId = 0);
    // Messages sent on a socket with this method.
    std::vector<Msg> SentOf(uint32_t sock, uint32_t method) const;
    // The socket at an address, or -1.
    int SockAt(const QVNetAddr& addr) const;

    std::vector<Sock> socks;
    std::map<uint32_t, Sock> newIds; // id -> address, name and flag to take
    uint32_t nextNewId = 0x10001;
    int addFailures = 0;    // the next n Add calls fail
    int sendResult = -1;    // < 0: answer the message size
    int queueFree = -1;     // >= 0: SendQueueFree's answer for every socket
    bool sentWaits = false; // SendUpdatePending: sent messages still wait in the queue
    std::string sockName;
    int sockNameResult = 1;
    // SetPeerAddr's answer for a used socket (the real layer answers 0 for an
    // unchanged address once the socket's handshake has started).
    int peerAddrResult = 1;
    std::vector<uint32_t> deleted;
    // (socket, handle): the messages of that handle no longer wait there.
    std::set<std::pair<uint32_t, uint32_t>> settled;
    std::vector<uint32_t> reoffers;
    std::vector<uint32_t> movedSocks;
    int moveResult = 0;
    std::vector<std::pair<uint32_t, uint32_t>> moves;
    std::vector<std::pair<uint32_t, uint32_t>> dropHandles; // sock, handle
    QVNetAddr mainAddr{};
    int mainAddrResult = 1;
    void* lanPriv = nullptr;
    // Per-socket answers of Send that win over sendResult (e.g. 0, queue full).
    std::map<uint32_t, int> sockSendResult;
    // Backlog events posted (socket, priority, method, object, param,
    // unreliable); postResult < 0 refuses them.
    struct Post {
        uint32_t sock, prio, method, object, param, unreliable;
    };
    std::vector<Post> posts;
    int postResult = 0;
    std::vector<std::pair<uint32_t, uint32_t>> dropObjects; // sock, object
    // Request 2's transport settings as the fake last took them.
    uint32_t peerMdu = 0, peerSockSel = 9, wndMin = 0, recvEnable = 9, requestLimit = 0;

    // Drives `count` 10 ms ticks into the node (time advancing 10 ms each).
    void Tick(uint32_t count);
    // Injects one socket event; the node's answer.
    int Event(uint32_t kind, uint32_t prio, uint32_t method, uint32_t object, uint32_t param,
              uint32_t caller, uint32_t flag = 0, uint32_t sock = 0);
    IQVSocketNode* node() const { return m_node; }

    int initResult = 1;
    int initCount = 0;
    int cleanCount = 0;
    uint32_t mdu = 0;
    int mduCalls = 0;
    QVSockConfig config{};
    QVNetAddr localAddr{};
    int localAddrCalls = 0;
    QVNetAddr selfAddr{};
    int selfAddrResult = 0;
    uint32_t relayCount = 0;
    uint32_t relayFromServer = 0xFFFFFFFF;
    uint32_t timeMs = 1000;
    void* drivPriv = nullptr;

private:
    QVCallLog* m_log;
    IQVSocketNode* m_node = nullptr;
};

// NAT data-collect client stand-in.
class QVFakeCollect : public IQVNodeCollect {
public:
    int Initialize(IQVSys*) override;
    void Clean() override;
    void OnSecond(uint32_t seconds) override;

    int initResult = 1;
    std::atomic<bool> initialized{false};
    std::atomic<int> cleanCount{0};
    std::atomic<uint32_t> secondCalls{0};
    std::atomic<uint32_t> lastSecond{0};
};
