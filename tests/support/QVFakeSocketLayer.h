// A socket layer stand-in for node tests: records what the node asks of it,
// drives the node's 10 ms clock by hand and injects socket events.
#pragma once
#include <atomic>
#include <cstdint>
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
