// The select thread of the connection manager: all network input of the
// transport is read here.
//
// It waits (poll) on the loopback message socket and on every socket the
// drivers registered (OnSelectSet), calls the ready drivers' SelectProc,
// runs the drivers' TimerProc and the manager's per-second work about once
// a second, and handles loopback messages: 16-byte datagrams that any
// thread sends to the message socket's own address on 127.0.0.1 to hand
// work to this thread without locks.
//
// It reaches the drivers only through IQVSocketDriv and the manager only
// through IQVSocketProcLoop, so it runs over fake drivers in tests.
//
// Select list: no fixed limit; a registration fails only when memory runs
// out (logged). poll has no descriptor-number limit either.
//
// Life: OpenMsgSocket (before the drivers are enabled: they post and
// register at Enable) -> StartLoop -> ... -> StopLoop -> CloseMsgSocket.
// SetDrivers and SetLoop come before StartLoop.
//
// Threads and locks:
// - PostMsg, SelectSet, SelectRemoveAll, SelectCount: any thread; the
//   select list has its own leaf lock (m_selLock), taken alone and never
//   held while calling a driver or the manager, so drivers may call these
//   under their own lock.
// - OpenMsgSocket, CloseMsgSocket, StartLoop, StopLoop: the manager's
//   thread, never the select thread.
// - Driver SelectProc, MsgProc, TimerProc and the IQVSocketProcLoop calls
//   run on the select thread, one at a time, without any lock of this
//   object.
#pragma once
#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <vector>

#include "CQVThread.h"
#include "IQVSocketDriv.h"
#include "qvOsLock.h"
#include "qvSockDriv.h"

// The manager's side of the select thread.
class IQVSocketProcLoop {
public:
    // A loopback message for the manager (any target but 0..5 and 16),
    // other than the quit message. 1 handled; 0 not a message the manager
    // knows (the thread logs it and goes on).
    virtual int MessageProc(uint32_t msg, uint32_t p1, uint32_t p2) = 0;
    // The manager's once-a-second work, right after the drivers' TimerProc
    // (seconds counter, relay resolution, connect timers, UDP probes, the
    // per-second request count).
    virtual void SecondProc(uint32_t tick) = 0;
    // The node's thread hook: 1 when the select thread starts, 0 when it
    // ends.
    virtual void ThreadHook(uint32_t started) = 0;
    // 1 right before a driver's SelectProc, 0 right after it: datagrams the
    // driver hands over in between may be held and handed on together at 0.
    virtual void ReadBatch(uint32_t open) { (void)open; }

protected:
    ~IQVSocketProcLoop() = default;
};

class CQVSocketProcThread final : public CQVThread {
public:
    // The buffers of the message socket in server mode.
    static constexpr int kServerMsgBuffer = 0x200000;
    // A datagram read from the message socket is at most this long.
    static constexpr uint32_t kMsgReadSize = 256;
    // Stop sends the quit message up to this many times.
    static constexpr uint32_t kQuitTries = 8;
    // After a failed wait the loop sleeps this long before trying again.
    static constexpr uint32_t kFailSleepMs = 200;
    // How long StopLoop waits for the thread.
    static constexpr uint32_t kStopWaitMs = 30000;

    CQVSocketProcThread() = default;
    // Stops the loop and closes the message socket.
    ~CQVSocketProcThread() override;

    // The drivers by driver number (QV_DRIV_*); null entries are skipped.
    void SetDrivers(IQVSocketDriv* const drivers[QV_DRIV_COUNT]);
    void SetLoop(IQVSocketProcLoop* loop) { m_pLoop = loop; }

    // Opens the message socket: IPv4 UDP on 127.0.0.1, a port of the
    // system's choice, non-blocking; in server mode 2 MiB send and receive
    // buffers. Its own address is read back: messages go there, and a
    // datagram from any other source is ignored. 1, or 0 (logged, closed).
    int OpenMsgSocket(uint32_t serverMode);
    void CloseMsgSocket();
    // The message socket's own address (port 0 while closed).
    sockaddr_in MsgAddr() const;

    // Starts the select thread. 1 or 0.
    int StartLoop();
    // Ends the loop: clears running, sends the quit message {6, 0xFFFF, 0,
    // 0} (up to 8 tries until one send succeeds) and waits for the thread.
    // Messages still queued then are dropped, so a later StartLoop begins
    // with an empty message socket.
    void StopLoop();
    bool IsLoopRunning() const { return m_running.load(); }

    // Sends a loopback message. 1 sent; 0 no message socket or the send
    // failed (a message posted before StartLoop is read once it runs).
    int PostMsg(uint32_t target, uint32_t uMsg, uint32_t p1, uint32_t p2);

    // Adds a socket, changes its entry, or removes it (events 0; a socket
    // without an entry is then left alone). 1 done, 0 not taken (invalid
    // socket or out of memory, logged).
    int SelectSet(uint32_t target, int socket, uint32_t events, uint32_t param);
    void SelectRemoveAll();
    uint32_t SelectCount();

    // Seconds the loop has counted (driver timer rounds) since StartLoop.
    uint32_t Seconds() const { return m_seconds.load(); }

protected:
    void Proc() override;
    void WakeForStop() override;

private:
    // One poll slot: the select entry it came from.
    struct Slot {
        uint32_t target;
        uint32_t param;
        uint32_t events;
    };
    // Poll slots before the entries: the message socket and the wake event.
    static constexpr size_t kFixedSlots = 2;

    void ThreadProc();
    // Builds the poll set: the message socket, the wake event, then every
    // entry; gen gets the list's generation.
    void BuildPollSet(std::vector<pollfd>& fds, std::vector<Slot>& slots, uint32_t& gen);
    // The drivers' TimerProc and the manager's second. False when the loop
    // must end.
    bool SecondStep(uint32_t now);
    // Reads one message. False when the loop must end.
    bool MessageStep();
    void Dispatch(uint32_t target, uint32_t msg, uint32_t p1, uint32_t p2);
    void SelectStep(const std::vector<pollfd>& fds, const std::vector<Slot>& slots, uint32_t gen,
                    uint32_t now);
    // The entry of socket still names target (it may have gone while the
    // thread waited).
    bool StillRegistered(int socket, uint32_t target, uint32_t gen);
    void DropClosed(int socket);
    IQVSocketDriv* DriverOf(uint32_t target) const;
    int SendQuit();
    // Wakes the waiting thread (a registration changed).
    void Wake();
    void DrainWake(int wake);

    IQVSocketDriv* m_pDrivers[QV_DRIV_COUNT] = {};
    IQVSocketProcLoop* m_pLoop = nullptr;

    // m_msgLock (a leaf) guards the message socket's address and the wake
    // event, and keeps both open while a message is sent.
    mutable CQVLock m_msgLock;
    std::atomic<int> m_hMsgSocket{-1};
    sockaddr_in m_msgAddr QV_GUARDED_BY(m_msgLock){};
    int m_hWake QV_GUARDED_BY(m_msgLock) = -1;
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_seconds{0};

    CQVLock m_selLock; // guards m_sel and m_selGen
    std::vector<QVSockSelEntry> m_sel QV_GUARDED_BY(m_selLock);
    uint32_t m_selGen QV_GUARDED_BY(m_selLock) = 0; // bumped by every change of m_sel
};
