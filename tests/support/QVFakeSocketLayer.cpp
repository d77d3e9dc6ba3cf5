#include "QVFakeSocketLayer.h"

#include <string>

int QVFakeSocketLayer::SetMDU(uint32_t value)
{
    mduCalls++;
    if (value < 1 || value > 1280)
        return 0;
    mdu = value;
    return 1;
}

int QVFakeSocketLayer::Initialize(IQVSys*)
{
    initCount++;
    if (m_log)
        m_log->Add("Socket.Initialize()");
    return initResult;
}

void QVFakeSocketLayer::Clean()
{
    cleanCount++;
    if (m_log)
        m_log->Add("Socket.Clean()");
}

int QVFakeSocketLayer::SetRelayList(const QVRelayItem*, uint32_t count, uint32_t fromServer)
{
    relayCount = count;
    relayFromServer = fromServer;
    return 1;
}

int QVFakeSocketLayer::SetLocalAddr(const QVNetAddr* addr)
{
    localAddr = *addr;
    localAddrCalls++;
    return 1;
}

int QVFakeSocketLayer::GetSelfAddr(QVNetAddr* addr, uint32_t)
{
    *addr = selfAddr;
    return selfAddrResult;
}

void* QVFakeSocketLayer::GetDrivPriv(uint32_t driver)
{
    return driver == 0 ? drivPriv : nullptr;
}

int QVFakeSocketLayer::SendQueueFree(uint32_t sock, uint32_t prio)
{
    return static_cast<int>(100 + sock * 10 + prio);
}

int QVFakeSocketLayer::RecvCheck(uint32_t, uint32_t*)
{
    return 0;
}

int QVFakeSocketLayer::SendQueueSize(uint32_t, uint32_t, uint32_t* freeBytes, uint32_t* queued)
{
    if (freeBytes)
        *freeBytes = 0;
    if (queued)
        *queued = 0;
    return 0;
}

int QVFakeSocketLayer::RecvQueueSize(uint32_t, uint32_t, uint32_t* freeBytes, uint32_t* queued)
{
    if (freeBytes)
        *freeBytes = 0;
    if (queued)
        *queued = 0;
    return 0;
}

int QVFakeSocketLayer::SendDropHandle(uint32_t, uint32_t, uint32_t)
{
    return 0;
}

void QVFakeSocketLayer::Tick(uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        timeMs += 10;
        m_node->OnTick(timeMs);
    }
}

int QVFakeSocketLayer::Event(uint32_t kind, uint32_t prio, uint32_t method, uint32_t object,
                             uint32_t param, uint32_t caller, uint32_t flag, uint32_t sock)
{
    return m_node->SocketEvent(kind, prio, method, object, param, caller, flag, sock);
}

int QVFakeCollect::Initialize(IQVSys*)
{
    if (!initResult)
        return 0;
    initialized = true;
    return 1;
}

void QVFakeCollect::Clean()
{
    initialized = false;
    cleanCount++;
}

void QVFakeCollect::OnSecond(uint32_t seconds)
{
    secondCalls++;
    lastSecond = seconds;
}
