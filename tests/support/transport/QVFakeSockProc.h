// A connection manager stand-in for socket driver tests, run by hand on the
// test's thread: it records what the drivers report (addresses, data,
// reports), keeps their select registrations and loopback messages, and
// hands them to the drivers only when the test calls Pump. The drivers'
// TimerProc is called by the test too, so their clock is driven by hand.
//
// Threads: every operation on the test's thread, except the IQVSocketProc
// calls, which a driver may make from any thread (guarded by m_mutex; no
// driver is called with it held).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "IQVSocketDriv.h"
#include "IQVSocketProc.h"
#include "qvOsLock.h"

class QVFakeSockProc final : public IQVSocketProc {
public:
    struct Event {
        std::string what; // "addr", "drop", "data", "report", "post6"
        uint32_t type = 0;
        QVNetAddr addr{};
        std::vector<uint8_t> bytes;
        uint32_t value = 0; // report code; msg of a target-6 post
    };
    struct Relay {
        uint32_t type;
        QVNetAddr addr;
    };

    // The driver that gets SelectProc and MsgProc for a target (0..5, 16).
    void SetDriver(uint32_t uTarget, IQVSocketDriv* pDriver);
    // The relay list OnGetRelay searches.
    void AddRelay(uint32_t uType, const QVNetAddr& addr);
    void ClearRelays();
    // OnPostMsg answers 0 while set.
    void SetPostFails(bool b)
    {
        CQVMutexGuard g(m_mutex);
        m_bPostFails = b;
    }

    // Delivers the queued loopback messages (also those posted meanwhile),
    // then waits up to iWaitMs for the registered sockets and calls the
    // ready ones' SelectProc once. Answers the number of calls made.
    int Pump(int iWaitMs = 0);
    // Pumps until cond holds or iMaxMs passed. The result of cond.
    bool PumpUntil(const std::function<bool()>& cond, int iMaxMs = 5000);

    std::vector<Event> Events();
    size_t Count(const std::string& what);
    void ClearEvents();
    // Registered events of a socket (0: not registered).
    uint32_t SelectEvents(int hSocket);
    size_t SelectCount();

    // ---- IQVSocketProc ----
    void OnAddrUpdate(uint32_t uAddrType, const QVNetAddr* pAddr) override;
    int OnSelectSet(uint32_t uTarget, int hSocket, uint32_t uEvents, uint32_t uParam) override;
    int OnData(uint32_t uAddrType, const QVNetAddr* pSrc, QVDrivBuf* pBuf,
               uint32_t uInterval) override;
    uint32_t OnGetRelay(uint32_t uFamily, uint32_t uStart, uint32_t uRelayType,
                        QVNetAddr* pAddr) override;
    int OnPostMsg(uint32_t uTarget, uint32_t uMsg, uint32_t uP1, uint32_t uP2) override;
    void OnConnect(uint32_t, const QVNetAddr*, uint32_t) override { }
    void OnReport(uint32_t uAddrType, uint32_t uReport) override;

private:
    struct Sel {
        uint32_t target;
        uint32_t events;
        uint32_t param;
    };
    void Add(Event&& e);

    CQVMutex m_mutex;
    std::map<uint32_t, IQVSocketDriv*> m_drivers QV_GUARDED_BY(m_mutex);
    std::vector<Relay> m_relays QV_GUARDED_BY(m_mutex);
    std::deque<QVSockLoopMsg> m_msgs QV_GUARDED_BY(m_mutex);
    std::map<int, Sel> m_sel QV_GUARDED_BY(m_mutex);
    std::vector<Event> m_events QV_GUARDED_BY(m_mutex);
    bool m_bPostFails QV_GUARDED_BY(m_mutex) = false;
};
