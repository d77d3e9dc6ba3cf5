/*
 * Carries engine reports, update notices and window wake-ups from whichever thread raises them to
 * the host's thread through one message queue. The posting methods only queue a message; Pump
 * waits on the queue's descriptor, and Dispatch then runs the engine's handler, the update
 * callback or the window pump. Open has to come before UpdateStart and Pump, which refuse a closed
 * queue. An update notice's text does not fit in a message, so it travels beside it in
 * m_updateText under a lock.
 */
#include "CQVHostModule.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <poll.h>

#include "CQVDevicePermit.h"
#include "CQVHostRawClass.h"
#include "CQVHostUpdate.h"
#include "QVHostLines.h"
#include "qvOsLock.h"
#include "qvOsTime.h"

// Close must run here, while the queue and this class's overrides still exist; in the base
// destructor both would be gone.
CQVHostModule::~CQVHostModule()
{
    Close();
}

int CQVHostModule::Open()
{
    if (!m_queue.Open())
        return 0;
    // The first open host of a thread takes its windows' messages.
    if (!qvOsMsgPortGet())
        qvOsMsgPortSet(this);
    return 1;
}

bool CQVHostModule::WakeForWindows()
{
    return m_queue.Post(QV_OS_MSG_WINDOW, 0, 0);
}

void CQVHostModule::Close()
{
    // The checker and the engine stop first, so nothing posts into a
    // closed queue.
    UpdateStop();
    Clean();
    // Another host may hold the port, so it is cleared only when it is this one's.
    if (qvOsMsgPortGet() == this)
        qvOsMsgPortSet(nullptr);
    m_queue.Close();
}

int CQVHostModule::Post(uint32_t unit, uint32_t)
{
    return m_queue.Post(QV_OS_HOST_MSG_EVENT, unit, 0) ? 1 : 0;
}

int CQVHostModule::EventReply(const char* object, int32_t error, const char* data,
                              const char* param)
{
    // A callback that is not set drops the reply, and the engine still gets 0.
    if (callbacks.onReply)
        callbacks.onReply(object, error, data, param);
    return 0;
}

int CQVHostModule::EventExtRequest(const char* object, uint32_t method, const char* data,
                                   uint32_t handle, const char* peer)
{
    std::optional<int32_t> answer;
    if (callbacks.onExtRequest)
        answer = callbacks.onExtRequest(object, method, data, handle, peer);
    // A page that gives no number answers later (-1).
    return answer ? *answer : -1;
}

void CQVHostModule::Dispatch(const QVOsHostMsg& msg)
{
    switch (msg.uMessage) {
    case QV_OS_HOST_MSG_EVENT:
        OnMessage(static_cast<uint32_t>(msg.wParam));
        break;
    case QV_OS_HOST_MSG_UPDATE: {
        std::string text;
        {
            // The lock covers only the copy. The callback runs without it, so it can call
            // UpdateNext or UpdateStop while the checker's thread posts.
            CQVMutexGuard guard(m_updateLock);
            text = m_updateText;
        }
        if (callbacks.onUpdate)
            callbacks.onUpdate(msg.wParam, msg.lParam, text.c_str());
        break;
    }
    case QV_OS_MSG_WINDOW:
        qvOsWindowPump();
        break;
    default:
        break; // no window of this host takes mouse messages
    }
}

int CQVHostModule::UpdateStart(const std::vector<std::string>& locations, const std::string& key,
                               uint32_t checkDelayMs)
{
    // One checker at a time, and none without an open queue to carry its notices.
    if (m_update || m_queue.Fd() < 0)
        return 0;
    // These pointers borrow from locations, which lives until the call returns.
    std::vector<const char*> texts;
    for (const std::string& location : locations)
        texts.push_back(location.c_str());
    auto update = std::make_unique<CQVHostUpdate>(*this);
    update->SetCheckDelay(checkDelayMs);
    // The checker is configured before it is initialised; if any part fails, the local pointer
    // destroys it and m_update stays empty.
    if (!update->SetLocations(texts.data(), uint32_t(texts.size())) ||
        !update->SetPublicKey(key.c_str()) || !update->Initialize(0))
        return 0;
    update->RunStep(0);
    m_update = std::move(update);
    return 1;
}

int CQVHostModule::UpdateNext()
{
    if (!m_update)
        return 0;
    m_update->RunStep(0);
    return 1;
}

void CQVHostModule::UpdateStop()
{
    if (m_update)
        m_update->Clean();
    m_update.reset();
}

int CQVHostModule::PostUpdate(uint32_t step, uint32_t flag, const char* text)
{
    {
        // The text is stored before the message is posted, so Dispatch cannot see the message
        // ahead of its text.
        CQVMutexGuard guard(m_updateLock);
        m_updateText = text ? text : "";
    }
    return m_queue.Post(QV_OS_HOST_MSG_UPDATE, step, flag) ? 1 : 0;
}

int CQVHostModule::Pump(int timeoutMs)
{
    const int fd = m_queue.Fd();
    if (fd < 0)
        return -1;
    pollfd p = {fd, POLLIN, 0};
    int ready;
    // A signal only interrupts the wait; it starts again with the full timeout.
    do {
        ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    int served = 0;
    QVOsHostMsg msg;
    // Runs until the queue is empty, so messages posted by a callback during this loop are served
    // in the same call. After a timeout it normally finds nothing and the result is 0.
    while (m_queue.Get(msg)) {
        Dispatch(msg);
        served++;
    }
    return served;
}

bool CQVHostModule::PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs)
{
    // Serving 0 messages counts as success; only Pump's -1 is passed on as a failure.
    return qvHostServeUntil(done, timeoutMs, [this](int ms) { return Pump(ms) >= 0; });
}

IQVClass* CQVHostModule::NewClass(uint32_t index)
{
    IQVClass* cls = CQVModule::NewClass(index);
    if (!cls || index != rawClass)
        return cls;
    IQVClass* raw = new (std::nothrow) CQVHostRawClass(cls);
    // The wrapper takes over cls and releases it later; without a wrapper it has to be released
    // here, and the caller gets null.
    if (!raw)
        cls->Release();
    return raw;
}

void CQVHostModule::AskDevices(const char* host)
{
    CQVDevicePermit& table = CQVDevicePermit::Instance();
    // Read once, so the answer printed is the answer given even if another thread changes the
    // switch in between.
    const PermitAnswer answer = permitAnswer.load();
    fprintf(stderr, "qvhost: %s wants to use your %s: %s\n", host,
            qvDeviceKindWords(table.Question(host)).c_str(),
            answer == PermitAnswer::Allow      ? "allow"
                : answer == PermitAnswer::Deny ? "deny"
                                               : "no answer");
    table.Answer(host, answer != PermitAnswer::None, answer == PermitAnswer::Allow, qvOsTickMs());
}
