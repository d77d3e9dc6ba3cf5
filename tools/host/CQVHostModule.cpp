#include "CQVHostModule.h"

#include <cerrno>
#include <poll.h>

#include "qvOsTime.h"

CQVHostModule::~CQVHostModule()
{
    Close();
}

int CQVHostModule::Open()
{
    return m_queue.Open() ? 1 : 0;
}

void CQVHostModule::Close()
{
    // The engine stops first, so nothing posts into a closed queue.
    Clean();
    m_queue.Close();
}

int CQVHostModule::Post(uint32_t unit, uint32_t)
{
    return m_queue.Post(QV_OS_HOST_MSG_EVENT, unit, 0) ? 1 : 0;
}

int CQVHostModule::EventReply(const char* object, int32_t error, const char* data,
                              const char* param)
{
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
    case QV_OS_HOST_MSG_UPDATE:
        if (callbacks.onUpdate)
            callbacks.onUpdate(msg.wParam, msg.lParam);
        break;
    default:
        break; // no window of this host takes mouse messages
    }
}

int CQVHostModule::Pump(int timeoutMs)
{
    const int fd = m_queue.Fd();
    if (fd < 0)
        return -1;
    pollfd p = {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    int served = 0;
    QVOsHostMsg msg;
    while (m_queue.Get(msg)) {
        Dispatch(msg);
        served++;
    }
    return served;
}

bool CQVHostModule::PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs)
{
    const uint32_t start = qvOsTickMs();
    for (;;) {
        if (done())
            return true;
        const uint32_t spent = qvOsTickMs() - start;
        if (spent >= timeoutMs)
            return done();
        const uint32_t left = timeoutMs - spent;
        if (Pump(static_cast<int>(left < 50 ? left : 50)) < 0)
            return done();
    }
}
