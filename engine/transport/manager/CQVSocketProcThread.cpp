/*
 * Runs a poll loop on one thread, fed by a loopback datagram socket for messages, an eventfd for
 * wake-ups and a list of driver sockets. A round copies the list into a poll set and waits until
 * the current second ends at the latest. It then runs the per-second work if due, reads at most
 * one message and serves the ready sockets. Other threads post messages or change the list under
 * two separate locks, and a generation counter tells the loop whether the copy it polled is still
 * current. The message socket must be open before the loop starts.
 */
#include "CQVSocketProcThread.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvOsSocket.h"
#include "qvOsTime.h"

namespace {

constexpr uint32_t kSecondMs = 1000;

// Maps poll's answer for one entry to the SelectProc events (bit 0
// readable, bit 1 writable). An error or hang-up counts as ready in the
// directions the entry waits for, so the driver finds the error itself.
uint32_t ReadyEvents(short revents, uint32_t wanted)
{
    uint32_t ready = 0;
    // poll reports these two without being asked, so PollEvents does not request them. An entry
    // waiting only to write that gets POLLERR alone yields QV_SELECT_WRITE and no read bit.
    const bool fault = (revents & (POLLERR | POLLHUP)) != 0;
    if ((wanted & QV_SELECT_READ) && ((revents & POLLIN) || fault))
        ready |= QV_SELECT_READ;
    if ((wanted & QV_SELECT_WRITE) && ((revents & POLLOUT) || fault))
        ready |= QV_SELECT_WRITE;
    return ready;
}

short PollEvents(uint32_t uEvents)
{
    short events = 0;
    if (uEvents & QV_SELECT_READ)
        events |= POLLIN;
    if (uEvents & QV_SELECT_WRITE)
        events |= POLLOUT;
    return events;
}

} // namespace

CQVSocketProcThread::~CQVSocketProcThread()
{
    // The loop ends first: it polls the message socket, and the quit message travels through it.
    StopLoop();
    CloseMsgSocket();
}

void CQVSocketProcThread::SetDrivers(IQVSocketDriv* const drivers[QV_DRIV_COUNT])
{
    // The loop reads this table without a lock, so it must not change while the thread runs.
    for (uint32_t i = 0; i < QV_DRIV_COUNT; ++i)
        m_pDrivers[i] = drivers != nullptr ? drivers[i] : nullptr;
}

// ---- Message socket ----

int CQVSocketProcThread::OpenMsgSocket(uint32_t serverMode)
{
    CloseMsgSocket();
    const int sock = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    if (sock < 0) {
        qvLog(0, "SocketProc::HelperInitMsgSocket, Open msg socket failed, errno=%d", errno);
        return 0;
    }
    const char* fail = nullptr;
    // Port 0 lets bind pick a port; qvOsSocketLocal then overwrites addr with the real one, which
    // PostMsg needs as its destination.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    const int buffer = kServerMsgBuffer;
    if (!qvOsSocketSetNonBlocking(sock, true))
        fail = "SocketProc::HelperInitMsgSocket, ioctlsocket msg socket failed, errno=%d";
    else if (serverMode && !qvOsSocketSetInt(sock, SOL_SOCKET, SO_SNDBUF, buffer))
        fail = "SocketProc::HelperInitMsgSocket, set send buffer size failed, errno=%d";
    else if (serverMode && !qvOsSocketSetInt(sock, SOL_SOCKET, SO_RCVBUF, buffer))
        fail = "SocketProc::HelperInitMsgSocket, set recv buffer size failed, errno=%d";
    else if (!qvOsSocketBind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)))
        fail = "SocketProc::HelperInitMsgSocket, Bind msg socket failed, errno=%d";
    else if (!qvOsSocketLocal(sock, reinterpret_cast<sockaddr*>(&addr), &len) ||
             addr.sin_family != AF_INET)
        fail = "SocketProc::HelperInitMsgSocket, Get msg socket address failed, errno=%d";
    if (fail != nullptr) {
        // Logged before the close, which could change errno.
        qvLog(0, fail, errno);
        qvOsSocketClose(sock);
        return 0;
    }
    // Registrations made while the thread waits take effect at once when
    // it is woken; without the wake they wait for the next round.
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Not fatal: with a negative m_hWake, Wake does nothing and a new registration waits about a
    // second at most, the longest poll timeout.
    if (wake < 0)
        qvLog(1, "SocketProc::HelperInitMsgSocket, Create wake event failed, errno=%d", errno);
    {
        // Socket and address are published together, so PostMsg cannot pair a new socket with an
        // old address.
        CQVAutoLock guard(m_msgLock);
        m_msgAddr = addr;
        m_hWake = wake;
        m_hMsgSocket.store(sock);
    }
    qvLog(3, "SocketProc::HelperInitMsgSocket, hSocketMsg=%u", static_cast<unsigned>(sock));
    return 1;
}

void CQVSocketProcThread::CloseMsgSocket()
{
    int sock = -1;
    int wake = -1;
    {
        // PostMsg and Wake use the descriptors with this lock held, so once they are taken out
        // here neither can still be using them when they are closed below.
        CQVAutoLock guard(m_msgLock);
        sock = m_hMsgSocket.exchange(-1);
        wake = m_hWake;
        m_hWake = -1;
        m_msgAddr = sockaddr_in{};
    }
    if (sock >= 0)
        qvOsSocketClose(sock);
    if (wake >= 0)
        close(wake);
}

sockaddr_in CQVSocketProcThread::MsgAddr() const
{
    CQVAutoLock guard(m_msgLock);
    return m_msgAddr;
}

int CQVSocketProcThread::PostMsg(uint32_t target, uint32_t uMsg, uint32_t p1, uint32_t p2)
{
    const QVSockLoopMsg msg{target, uMsg, p1, p2};
    // The lock keeps the socket from being closed (and its number reused)
    // between reading it and sending.
    CQVAutoLock guard(m_msgLock);
    const int sock = m_hMsgSocket.load();
    if (sock < 0)
        return 0;
    // The socket sends to itself, so the datagram arrives with the source address that MessageStep
    // insists on. The socket is non-blocking: a send that cannot proceed fails at once instead of
    // waiting with the lock held.
    const ssize_t n =
        qvOsSocketSendTo(sock, &msg, sizeof(msg), 0, reinterpret_cast<const sockaddr*>(&m_msgAddr),
                         sizeof(m_msgAddr));
    if (n != static_cast<ssize_t>(sizeof(msg))) {
        qvLog(3, "CQVSocketProc: Send msg, Err=%u, Socket=%u", static_cast<unsigned>(errno),
              static_cast<unsigned>(sock));
        return 0;
    }
    return 1;
}

int CQVSocketProcThread::SendQuit()
{
    // The tries follow each other without a pause. If all fail, the loop still ends on the cleared
    // m_running when its wait runs out.
    for (uint32_t i = 0; i < kQuitTries; ++i) {
        if (PostMsg(QV_LOOP_TARGET_MANAGER, QV_LOOP_MSG_QUIT, 0, 0))
            return 1;
    }
    return 0;
}

void CQVSocketProcThread::Wake()
{
    CQVAutoLock guard(m_msgLock);
    if (m_hWake < 0)
        return;
    const uint64_t one = 1;
    // A full counter already wakes the thread; nothing else can fail here.
    ssize_t n = write(m_hWake, &one, sizeof(one));
    (void)n;
}

// ---- Select list ----

int CQVSocketProcThread::SelectSet(uint32_t target, int socket, uint32_t events, uint32_t param)
{
    if (socket < 0)
        return 0;
    {
        CQVAutoLock guard(m_selLock);
        auto it = m_sel.begin();
        // The socket alone is the key. If target 1 registers socket 20 and target 2 then does the
        // same, one entry remains and it belongs to target 2.
        while (it != m_sel.end() && it->socket != socket)
            ++it;
        if (events == 0) {
            // Nothing changed, so the generation stays and the thread is not woken.
            if (it == m_sel.end())
                return 1;
            m_sel.erase(it);
        } else if (it != m_sel.end()) {
            *it = QVSockSelEntry{target, socket, events, param};
        } else {
            try {
                m_sel.push_back(QVSockSelEntry{target, socket, events, param});
            } catch (const std::bad_alloc&) {
                qvLog(0, "SocketProc::OnSelectSet, Out of memory, uCount=%u",
                      static_cast<unsigned>(m_sel.size()));
                return 0;
            }
        }
        // Changed under the same lock as the list, so a generation equal to the polled one proves
        // that the list is the same.
        ++m_selGen;
    }
    // The select thread rebuilds its poll set before it waits again, so it needs no wake for its
    // own changes.
    if (!IsCurrentThread())
        Wake();
    return 1;
}

void CQVSocketProcThread::SelectRemoveAll()
{
    // Does not wake the thread: a wait in progress keeps its old set, and StillRegistered then
    // refuses those entries.
    CQVAutoLock guard(m_selLock);
    m_sel.clear();
    ++m_selGen;
}

uint32_t CQVSocketProcThread::SelectCount()
{
    CQVAutoLock guard(m_selLock);
    return static_cast<uint32_t>(m_sel.size());
}

bool CQVSocketProcThread::StillRegistered(int socket, uint32_t target, uint32_t gen)
{
    CQVAutoLock guard(m_selLock);
    // Quick path for the usual round without changes. Otherwise the list is searched, and only the
    // target is compared: an entry whose events or param changed still counts as registered.
    if (gen == m_selGen)
        return true;
    for (const QVSockSelEntry& e : m_sel) {
        if (e.socket == socket)
            return e.target == target;
    }
    return false;
}

void CQVSocketProcThread::DropClosed(int socket)
{
    // poll reports a descriptor that is no longer open at once on every
    // round: left in the list it would keep the thread spinning.
    qvLog(0, "SocketProc::ThreadProc, Registered socket is not open, removed. Socket=%d", socket);
    // Searched afresh, since the lock was free after StillRegistered looked and the entry may be
    // gone by now.
    CQVAutoLock guard(m_selLock);
    for (auto it = m_sel.begin(); it != m_sel.end(); ++it) {
        if (it->socket == socket) {
            m_sel.erase(it);
            ++m_selGen;
            return;
        }
    }
}

IQVSocketDriv* CQVSocketProcThread::DriverOf(uint32_t target) const
{
    const int driver = qvAddrTypeDriver(target);
    return driver < 0 ? nullptr : m_pDrivers[driver];
}

// ---- Thread ----

int CQVSocketProcThread::StartLoop()
{
    if (IsRunning() || m_hMsgSocket.load() < 0)
        return 0;
    m_seconds.store(0);
    // Set before the thread starts: ThreadProc tests it first and would leave at once if it were
    // still false.
    m_running.store(true);
    if (!Start(0, 0)) {
        m_running.store(false);
        return 0;
    }
    return 1;
}

void CQVSocketProcThread::StopLoop()
{
    // Cleared before the quit message goes out, so the loop ends even if that message is lost.
    m_running.store(false);
    if (!IsRunning() || !Terminate(0, kStopWaitMs))
        return;
    // The quit message may arrive after the loop already left on the
    // cleared flag; left queued it would end the next run at once.
    const int sock = m_hMsgSocket.load();
    uint8_t buf[kMsgReadSize];
    // Reads until the empty queue gives an error; MSG_DONTWAIT keeps the last call from blocking.
    // A datagram of length 0 does not end the drain.
    while (sock >= 0 && qvOsSocketRecv(sock, buf, sizeof(buf), MSG_DONTWAIT) >= 0) { }
}

void CQVSocketProcThread::WakeForStop()
{
    SendQuit();
}

void CQVSocketProcThread::Proc()
{
    ThreadProc();
}

void CQVSocketProcThread::BuildPollSet(std::vector<pollfd>& fds, std::vector<Slot>& slots,
                                       uint32_t& gen)
{
    fds.clear();
    slots.clear();
    int wake = -1;
    {
        CQVAutoLock guard(m_msgLock);
        wake = m_hWake;
    }
    // The positions are fixed: ThreadProc reads index 0 as the message socket and 1 as the wake
    // event. Each descriptor gets a slot at the same index, so the wake entry is added even when
    // it is -1.
    fds.push_back(pollfd{m_hMsgSocket.load(), POLLIN, 0});
    slots.push_back(Slot{QV_LOOP_TARGET_MANAGER, 0, 0});
    fds.push_back(pollfd{wake, POLLIN, 0}); // a negative descriptor is skipped by poll
    slots.push_back(Slot{QV_LOOP_TARGET_MANAGER, 0, 0});
    // The generation and the entries are read under one hold of the lock, so gen describes exactly
    // this copy.
    CQVAutoLock guard(m_selLock);
    gen = m_selGen;
    for (const QVSockSelEntry& e : m_sel) {
        fds.push_back(pollfd{e.socket, PollEvents(e.events), 0});
        slots.push_back(Slot{e.target, e.param, e.events});
    }
}

void CQVSocketProcThread::ThreadProc()
{
    if (m_pLoop != nullptr)
        m_pLoop->ThreadHook(1);
    uint32_t secondStart = qvOsTickMs();
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    uint32_t gen = 0;
    while (m_running.load()) {
        BuildPollSet(fds, slots, gen);
        const uint32_t elapsed = qvOsTickMs() - secondStart;
        // With 300 ms gone the wait is 700 ms; with 1200 ms gone it is 0, which only checks the
        // sockets. The unsigned difference stays right when the tick counter wraps: from
        // 0xFFFFFF00 to 0x100 is 512 ms.
        const int timeout = elapsed >= kSecondMs ? 0 : static_cast<int>(kSecondMs - elapsed);
        const int ready = qvOsPoll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            qvLog(0, "SocketProc::ThreadProc, select failed, errno=%d", errno);
            // Keeps a lasting failure from becoming a busy loop. secondStart is left alone, so
            // overdue timer work runs after the next wait that succeeds.
            qvOsSleepMs(kFailSleepMs);
            continue;
        }
        if (!m_running.load())
            break;
        const uint32_t now = qvOsTickMs();
        // The elapsed time is tested as well because busy sockets can end each wait early, and the
        // timers would then never run.
        if (ready == 0 || now - secondStart >= kSecondMs) {
            if (!SecondStep(now))
                break;
            // Restarted from the present, not advanced by 1000: a round that comes after 2500 ms
            // runs the second's work once, and the missed ones are not made up.
            secondStart = qvOsTickMs();
            if (ready == 0)
                continue;
        }
        if (fds[1].revents != 0)
            DrainWake(fds[1].fd);
        if (fds[0].revents != 0 && !MessageStep())
            break;
        // Timers and messages handled above may have changed the list since the poll, which is why
        // gen goes along.
        SelectStep(fds, slots, gen, now);
    }
    if (m_pLoop != nullptr)
        m_pLoop->ThreadHook(0);
}

bool CQVSocketProcThread::SecondStep(uint32_t now)
{
    for (IQVSocketDriv* driv : m_pDrivers) {
        if (driv != nullptr)
            driv->TimerProc(now);
    }
    m_seconds.fetch_add(1);
    // A stop may have come while the drivers' timers ran; the manager's work is then skipped.
    if (!m_running.load())
        return false;
    if (m_pLoop != nullptr)
        m_pLoop->SecondProc(now);
    return true;
}

void CQVSocketProcThread::DrainWake(int wake)
{
    uint64_t count = 0;
    // One read resets the counter to 0, however many Wake calls added to it. Left unread, it would
    // end each later wait at once.
    ssize_t n = read(wake, &count, sizeof(count));
    (void)n; // nothing to do on failure: the counter is only a wake-up
}

bool CQVSocketProcThread::MessageStep()
{
    if (!m_running.load())
        return false;
    uint8_t buf[kMsgReadSize];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    // One message a round: those still queued make the next poll return at once, and the sockets
    // get their turn in between.
    const ssize_t n = qvOsSocketRecvFrom(m_hMsgSocket.load(), buf, sizeof(buf), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            qvLog(0, "SocketProc::MessageProc, Receive msg failed, errno=%d", errno);
        return true;
    }
    const sockaddr_in own = MsgAddr();
    if (fromLen < sizeof(from) || from.sin_family != AF_INET ||
        from.sin_addr.s_addr != own.sin_addr.s_addr || from.sin_port != own.sin_port) {
        qvDebugOut("SocketProc::MessageProc, Message from a foreign address ignored, Port=%u",
                   static_cast<unsigned>(ntohs(from.sin_port)));
        return true;
    }
    // The buffer is larger than a message so that an overlong datagram shows: one of 20 bytes
    // gives n = 20 and is dropped, where a 16-byte buffer would have cut it to a valid size.
    if (n != static_cast<ssize_t>(sizeof(QVSockLoopMsg))) {
        qvLog(1, "SocketProc::MessageProc, Message of a wrong size ignored, uSize=%u",
              static_cast<unsigned>(n));
        return true;
    }
    QVSockLoopMsg msg;
    memcpy(&msg, buf, sizeof(msg));
    // The quit number counts only for a target that is no driver's; sent to a driver, it goes to
    // MsgProc like any other.
    if (qvAddrTypeDriver(msg.target) < 0 && msg.msg == QV_LOOP_MSG_QUIT)
        return false;
    Dispatch(msg.target, msg.msg, msg.p1, msg.p2);
    return m_running.load();
}

void CQVSocketProcThread::Dispatch(uint32_t target, uint32_t msg, uint32_t p1, uint32_t p2)
{
    if (qvAddrTypeDriver(target) >= 0) {
        // A message for a driver number without a driver is dropped without a log line.
        if (IQVSocketDriv* driv = DriverOf(target))
            driv->MsgProc(msg, p1, p2);
        return;
    }
    if (m_pLoop == nullptr || !m_pLoop->MessageProc(msg, p1, p2))
        qvLog(1, "SocketProc::MessageProc, Unknown msg ignored, uTarget=%u, uMsg=%u, p1=%u, p2=%u",
              target, msg, p1, p2);
}

void CQVSocketProcThread::SelectStep(const std::vector<pollfd>& fds, const std::vector<Slot>& slots,
                                     uint32_t gen, uint32_t now)
{
    for (size_t i = kFixedSlots; i < fds.size(); ++i) {
        const pollfd& p = fds[i];
        if (p.revents == 0)
            continue;
        if (p.revents & POLLNVAL) {
            if (StillRegistered(p.fd, slots[i].target, gen))
                DropClosed(p.fd);
            continue;
        }
        const uint32_t ready = ReadyEvents(p.revents, slots[i].events);
        // Checked right before the call, because a SelectProc earlier in this pass may have
        // removed this socket.
        if (ready == 0 || !StillRegistered(p.fd, slots[i].target, gen))
            continue;
        if (IQVSocketDriv* driv = DriverOf(slots[i].target)) {
            // Opened and closed around each driver call, so datagrams held during one call are
            // handed on before the next driver runs.
            if (m_pLoop != nullptr)
                m_pLoop->ReadBatch(1);
            driv->SelectProc(p.fd, ready, slots[i].param, now);
            if (m_pLoop != nullptr)
                m_pLoop->ReadBatch(0);
        }
    }
}
