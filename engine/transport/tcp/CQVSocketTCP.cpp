/*
 * Drives the relay connection as a state machine under m_lock. Enable posts messages, and MsgProc
 * or the timer then walks the relay list through TunnelTrying and OpenTunnel. Select events finish
 * the connect in SelectProc and feed ReceiveLoop. m_uTrying and m_uConnected say which tunnel is
 * current, and m_entry holds each tunnel's state bits. Calls into the manager that take its lock
 * are collected as Call records, or posted as messages, and made once m_lock is released. Each
 * step that gave up the lock checks the state again before it goes on.
 */
#include "CQVSocketTCP.h"

#include <cstring>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvResolve.h"

// m_entry is indexed by relay type and points at the tunnel members of this same object, so the
// entries stay valid for the driver's whole life. A descriptor of -1 marks a free select slot.
CQVSocketTCP::CQVSocketTCP()
{
    m_entry[QV_RELAY_TYPE_TCP] = Entry{&m_tunnelTcp, 0};
    m_entry[QV_RELAY_TYPE_HTTP] = Entry{&m_tunnelHttp, 0};
    m_entry[QV_RELAY_TYPE_WEBSOCK] = Entry{&m_tunnelWebSock, 0};
    for (uint32_t i = 0; i < kMaxSockets; ++i) {
        m_hSel[i] = -1;
        m_uSelEvents[i] = 0;
    }
}

CQVSocketTCP::~CQVSocketTCP()
{
    Clean();
}

int CQVSocketTCP::Initialize(uintptr_t, IQVSocketProc* proc,
                             const uint32_t params[QV_DRIV_PARAM_COUNT])
{
    if (proc == nullptr || params == nullptr)
        return 0;
    // Clean takes m_lock itself, so it has to finish before the guard below is created.
    Clean();
    CQVAutoLock guard(m_lock);
    m_pProc = proc;
    m_uServerMode = params[QV_DRIV_PARAM_SERVER];
    m_uBufferHint = params[QV_DRIV_PARAM_BUFFER];
    m_uSeconds = 0;
    return 1;
}

void CQVSocketTCP::Clean()
{
    CQVAutoLock guard(m_lock);
    // Goes through every type rather than just the current one; TunnelClean takes sockets out of
    // the select set only for the type that m_uSelType names.
    for (uint32_t type = 0; type < QV_RELAY_TYPE_NONE; ++type)
        TunnelClean(type);
    m_tunnelTcp.Release();
    m_tunnelHttp.Release();
    m_uFamily = QV_RELAY_FAMILY_NONE;
    m_uEnabled[0] = m_uEnabled[1] = 0;
    m_uSeconds = 0;
    m_uRelayIndex = 0;
    m_uConnected = m_uTrying = QV_RELAY_TYPE_NONE;
}

uint32_t CQVSocketTCP::IsEnable()
{
    CQVAutoLock guard(m_lock);
    return m_uEnabled[0] || m_uEnabled[1] ? 1 : 0;
}

void CQVSocketTCP::SetBufferHintOverride(int kiB)
{
    CQVAutoLock guard(m_lock);
    m_iHintOverride = kiB;
}

uint32_t CQVSocketTCP::Seconds()
{
    CQVAutoLock guard(m_lock);
    return m_uSeconds;
}

uint32_t CQVSocketTCP::ConnectedType()
{
    CQVAutoLock guard(m_lock);
    return m_uConnected;
}

uint32_t CQVSocketTCP::TryingType()
{
    CQVAutoLock guard(m_lock);
    return m_uTrying;
}

uint32_t CQVSocketTCP::RelayFamily()
{
    CQVAutoLock guard(m_lock);
    return m_uFamily;
}

// The connected type wins over the one being tried. The result is QV_RELAY_TYPE_NONE or above when
// there is neither, so callers must compare it before they index m_entry.
uint32_t CQVSocketTCP::CurrentType() const
{
    return m_uConnected != QV_RELAY_TYPE_NONE ? m_uConnected : m_uTrying;
}

uint32_t CQVSocketTCP::AddrTypeOfKind(uint32_t kind) const
{
    return qvTcpAddrType(m_uFamily, kind);
}

// Makes the call that was decided under the lock. A Call left at kNone, or one without an address
// type, does nothing, so callers can pass it on unconditionally.
void CQVSocketTCP::Run(const Call& call)
{
    if (m_pProc == nullptr || call.addrType == QV_ADDRTYPE_NONE)
        return;
    switch (call.what) {
    case Call::kAddr:
        m_pProc->OnAddrUpdate(call.addrType, &call.addr);
        break;
    case Call::kDrop:
        m_pProc->OnAddrUpdate(call.addrType, nullptr);
        break;
    case Call::kReport:
        m_pProc->OnReport(call.addrType, call.report);
        break;
    case Call::kData: {
        // OnData takes a pointer to a non-const view while call is const, so it gets a local copy
        // of the view; the payload bytes are not copied here.
        QVDrivBuf buf = call.buf;
        m_pProc->OnData(call.addrType, &call.addr, &buf, 0);
        break;
    }
    default:
        break;
    }
}

// ---- Enable ----

int CQVSocketTCP::Enable(uint32_t addrType, uint32_t flag)
{
    qvDebugOut("CQVSocketTCP::Enable, uAddrType=%u, uFlag=%u", addrType, flag);
    uint32_t family = 0;
    uint32_t kind = 0;
    if (!qvTcpAddrTypeSplit(addrType, &family, &kind) || m_pProc == nullptr)
        return 0;
    CQVAutoLock guard(m_lock);
    // One relay connection serves one family at a time.
    if (m_uFamily != QV_RELAY_FAMILY_NONE && m_uFamily != family)
        return 0;
    if (flag) {
        if (m_uEnabled[kind])
            return 1;
        m_uFamily = family;
        // Without the search message nothing was started, so the kind stays off. The family is
        // released only if the other kind does not use it.
        if (!m_pProc->OnPostMsg(addrType, 1, 0, 0)) {
            if (!m_uEnabled[1 - kind]) {
                TunnelClose(0);
                m_uFamily = QV_RELAY_FAMILY_NONE;
            }
            return 0;
        }
        m_uEnabled[kind] = 1;
        // Matters when the relay is already connected for the other kind: MsgProc then fetches
        // this kind's address. When nothing is connected the message has no effect, and
        // TunnelConnect reports the address later.
        m_pProc->OnPostMsg(addrType, 0, 1, addrType);
        return 1;
    }
    if (!m_uEnabled[kind])
        return 1;
    m_uEnabled[kind] = 0;
    m_pProc->OnPostMsg(addrType, 0, 0, addrType);
    if (!m_uEnabled[0] && !m_uEnabled[1]) {
        TunnelClose(0);
        m_uFamily = QV_RELAY_FAMILY_NONE;
    }
    return 1;
}

int CQVSocketTCP::SetOption(uint32_t option, const void* value, uint32_t size)
{
    // Other options and values that are too short are accepted without effect. Of a longer value
    // only the first four bytes are read, by memcpy, so value needs no alignment.
    if (option != 1 || value == nullptr || size < sizeof(uint32_t))
        return 1;
    uint32_t flag = 0;
    memcpy(&flag, value, sizeof(flag));
    CQVAutoLock guard(m_lock);
    for (Entry& e : m_entry)
        e.tunnel->NotifyPushSet(flag);
    return 1;
}

// ---- Tunnel walk ----

void CQVSocketTCP::ReportFailure()
{
    for (uint32_t kind = 0; kind < 2; ++kind) {
        if (!m_uEnabled[kind])
            continue;
        const uint32_t type = AddrTypeOfKind(kind);
        m_pProc->OnPostMsg(type, 2, type, 0);
    }
}

// Closes one tunnel but leaves m_uTrying and m_uRelayIndex alone, so the walk can go on behind the
// relay that was given up. TunnelClose is the variant that also starts the walk over.
void CQVSocketTCP::TunnelClean(uint32_t relayType)
{
    qvDebugOut("CQVSocketTCP::TunnelClean, uRelayType=%u", relayType);
    // TunnelClose passes QV_RELAY_TYPE_NONE when no tunnel is current; that value must not index
    // m_entry.
    if (relayType >= QV_RELAY_TYPE_NONE)
        return;
    // Out of the select set before the sockets close: a reused descriptor
    // must not lose its new registration.
    if (m_uSelType == relayType) {
        for (uint32_t i = 0; i < m_uSelCount; ++i) {
            if (m_pProc != nullptr && m_hSel[i] >= 0)
                m_pProc->OnSelectSet(m_uSelTarget, m_hSel[i], 0, i);
            m_hSel[i] = -1;
            m_uSelEvents[i] = 0;
        }
        m_uSelCount = 0;
        m_uSelType = QV_RELAY_TYPE_NONE;
    }
    m_entry[relayType].tunnel->Close();
    m_entry[relayType].state = 0;
    // The addresses were given by the relay whose connection has just ended, so they are worthless
    // for the next one.
    memset(m_addrKnown, 0, sizeof(m_addrKnown));
    // Tells a TunnelTrying that is waiting in OnGetRelay without the lock that its answer is out
    // of date.
    ++m_uGen;
}

void CQVSocketTCP::TunnelClose(uint32_t error)
{
    qvDebugOut("CQVSocketTCP::TunnelClose, uIsError=%u", error);
    if (error)
        ReportFailure();
    // The type has to be read before both fields are reset, or TunnelClean would not know which
    // tunnel to close.
    const uint32_t type = m_uTrying != QV_RELAY_TYPE_NONE ? m_uTrying : m_uConnected;
    m_uTrying = m_uConnected = QV_RELAY_TYPE_NONE;
    TunnelClean(type);
    m_uRelayIndex = 0;
}

// Walks on from m_uTrying and m_uRelayIndex until a tunnel is opened. Answers 1 when one is
// connected, opening or waiting for its proxy's address, and 0 when the list is used up or no
// family is in use.
int CQVSocketTCP::TunnelTrying()
{
    // Bounded: every round moves to another relay or relay type, or starts
    // over after a change made by another thread meanwhile.
    for (uint32_t round = 0; round < 256; ++round) {
        uint32_t family;
        uint32_t type;
        uint32_t start;
        uint32_t gen;
        {
            CQVAutoLock guard(m_lock);
            if (m_uConnected != QV_RELAY_TYPE_NONE)
                return 1;
            // Only the first round may start a new walk at TCP. In later rounds QV_RELAY_TYPE_NONE
            // means that every type has been tried, and restarting there would keep the loop from
            // ending with 0.
            if (round == 0) {
                qvDebugOut("CQVSocketTCP::TunnelTrying, uRelayTrying=%u", m_uTrying);
                if (m_uTrying == QV_RELAY_TYPE_NONE) {
                    m_uTrying = QV_RELAY_TYPE_TCP;
                    m_uRelayIndex = 0;
                }
            }
            if (m_uTrying >= QV_RELAY_TYPE_NONE || m_uFamily == QV_RELAY_FAMILY_NONE)
                return 0;
            if (m_entry[m_uTrying].state & kStateOpen)
                return 1;
            family = m_uFamily;
            type = m_uTrying;
            start = m_uRelayIndex;
            gen = m_uGen;
        }
        // The relay list belongs to the manager: asked without our lock.
        QVNetAddr relay{};
        const uint32_t next = m_pProc->OnGetRelay(family, start, type, &relay);
        CQVAutoLock guard(m_lock);
        // The lock was free during OnGetRelay, so a close, a connect or a change of family may
        // have happened. The answer counts only if nothing it was based on has changed; otherwise
        // the next round reads the state afresh.
        if (gen != m_uGen || m_uTrying != type || m_uFamily != family ||
            m_uConnected != QV_RELAY_TYPE_NONE || m_uRelayIndex != start)
            continue;
        // next is the index to ask with after this relay, and 0 ends the type. If index 0 yields
        // next 1 and the open fails, the next round asks with 1; if that yields 0, the following
        // type starts at index 0 again.
        m_uRelayIndex = next;
        if (next == 0) {
            // No further relay of this type and family: the next type.
            TunnelClean(type);
            m_uTrying = type + 1;
            continue;
        }
        if (OpenTunnel(type, &relay, start))
            return 1;
    }
    // Running out of rounds is not reported as a failure: m_uTrying and the index are kept, and
    // the next timer call continues from there.
    return 1;
}

bool CQVSocketTCP::OpenTunnel(uint32_t type, const QVNetAddr* relay, uint32_t start)
{
    Entry& e = m_entry[type];
    const uint32_t hint =
        m_iHintOverride >= 0 ? static_cast<uint32_t>(m_iHintOverride) : m_uBufferHint;
    const int r = e.tunnel->Open(relay, hint);
    // kStateOpen stays unset here, which is what makes TimerProc call TunnelTrying again. The
    // index has to go back because TunnelTrying has already moved it past this relay.
    if (r == QV_TUNNEL_OPEN_WAIT) {
        // The proxy's name is being looked up: the same relay next second.
        m_uRelayIndex = start;
        return true;
    }
    int sockets[kMaxSockets];
    // Goes in as the capacity of the array and comes back as the number of sockets in use.
    uint32_t count = kMaxSockets;
    if (r != 1 || !e.tunnel->GetSocket(sockets, &count) || count == 0) {
        // Nothing is registered for select yet, so closing the tunnel is enough.
        e.tunnel->Close();
        return false;
    }
    char szRelay[64];
    qvAddrToText(relay, szRelay, sizeof(szRelay));
    qvLog(2, "SocketTCP::TunnelTrying, uRelayType=%u, Relay=%s", type, szRelay);
    // The registration fields are set before the first OnSelectSet so that TunnelClean can undo a
    // partly finished loop; slots not reached yet still hold -1 and are skipped.
    m_uSelTarget = qvTcpSelectTarget(m_uFamily);
    m_uSelType = type;
    m_uSelCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        m_hSel[i] = sockets[i];
        m_uSelEvents[i] = QV_SELECT_READ | QV_SELECT_WRITE;
        if (!m_pProc->OnSelectSet(m_uSelTarget, sockets[i], m_uSelEvents[i], i)) {
            // A socket nobody watches would never connect.
            TunnelClean(type);
            return false;
        }
    }
    e.state |= kStateOpen;
    m_uTryingSince = m_uSeconds;
    return true;
}

// Makes the tried type the connected one and fills one address call for each enabled kind whose
// address the tunnel already knows. The caller runs the calls after unlocking; an address that is
// still missing is reported when Receive delivers it.
void CQVSocketTCP::TunnelConnect(uint32_t relayType, Call calls[2])
{
    qvDebugOut("CQVSocketTCP::TunnelConnect, uRelayType=%u", relayType);
    if (relayType != m_uTrying)
        return;
    m_uConnected = relayType;
    Entry& e = m_entry[relayType];
    for (uint32_t kind = 0; kind < 2; ++kind) {
        QVNetAddr addr{};
        if (!m_uEnabled[kind] || !e.tunnel->GetAddrRelay(kind, &addr))
            continue;
        e.state |= kind == 0 ? kStateReported0 : kStateReported1;
        m_addrKnown[kind] = addr;
        calls[kind].what = Call::kAddr;
        calls[kind].addrType = AddrTypeOfKind(kind);
        calls[kind].addr = addr;
    }
    m_uTrying = QV_RELAY_TYPE_NONE;
}

void CQVSocketTCP::SyncEvents(uint32_t relayType)
{
    if (relayType != m_uSelType || relayType >= QV_RELAY_TYPE_NONE)
        return;
    IQVSocketTunnel* tunnel = m_entry[relayType].tunnel;
    for (uint32_t i = 0; i < m_uSelCount; ++i) {
        const uint32_t events = tunnel->SocketEvents(i);
        // Zero is skipped because OnSelectSet with no events takes the socket out of the set,
        // which is TunnelClean's job. Unchanged events are skipped to save the call.
        if (events == 0 || events == m_uSelEvents[i])
            continue;
        m_pProc->OnSelectSet(m_uSelTarget, m_hSel[i], events, i);
        m_uSelEvents[i] = events;
    }
}

// ---- Select thread ----

void CQVSocketTCP::MsgProc(uint32_t msg, uint32_t p1, uint32_t p2)
{
    if (m_pProc == nullptr)
        return;
    Call call;
    if (msg == 0) {
        uint32_t family = 0;
        uint32_t kind = 0;
        if (!qvTcpAddrTypeSplit(p2, &family, &kind))
            return;
        {
            CQVAutoLock guard(m_lock);
            if (p1 == 0) {
                // The state is checked now, not as it was when the message was posted: a kind
                // enabled again for the same family in the meantime must not be reported as
                // dropped.
                if (!m_uEnabled[kind] || m_uFamily != family) {
                    call.what = Call::kDrop;
                    call.addrType = p2;
                }
            } else {
                const uint32_t type = CurrentType();
                // Before the connect is complete there is nothing to report; TunnelConnect does it
                // at that point.
                if (type >= QV_RELAY_TYPE_NONE || !(m_entry[type].state & kStateConnected))
                    return;
                QVNetAddr addr{};
                Entry& e = m_entry[type];
                if (e.tunnel->GetAddrRelay(kind, &addr)) {
                    e.state |= kind == 0 ? kStateReported0 : kStateReported1;
                    m_addrKnown[kind] = addr;
                    if (m_uEnabled[kind] && m_uFamily == family) {
                        call.what = Call::kAddr;
                        call.addrType = p2;
                        call.addr = addr;
                    }
                }
                // Without the address the tunnel asked the relay; the answer
                // comes through Receive.
                SyncEvents(type);
            }
        }
        Run(call);
    } else if (msg == 1) {
        if (!TunnelTrying()) {
            CQVAutoLock guard(m_lock);
            ReportFailure();
        }
    } else if (msg == 2) {
        // The message ReportFailure posted; m_lock is not held here, so the manager may be called.
        m_pProc->OnReport(p1, QV_DRIV_REPORT_LOST);
    }
}

void CQVSocketTCP::TimerProc(uint32_t)
{
    if (m_pProc == nullptr)
        return;
    bool bTry = false;
    {
        CQVAutoLock guard(m_lock);
        ++m_uSeconds;
        if (!m_uEnabled[0] && !m_uEnabled[1])
            return;
        if (m_uConnected != QV_RELAY_TYPE_NONE) {
            m_entry[m_uConnected].tunnel->TimerProc(m_uSeconds);
            SyncEvents(m_uConnected);
            return;
        }
        qvDebugOut("CQVSocketTCP::TunnelTimerProc, uRelayTrying=%u", m_uTrying);
        bool expired = false;
        // The limit itself is still allowed: a TCP attempt begun at second 10 has used 5 seconds
        // at 15 and is given up at 16. The unsigned difference also stays right when the counter
        // wraps.
        if (m_uTrying < QV_RELAY_TYPE_NONE && (m_entry[m_uTrying].state & kStateOpen) &&
            m_uSeconds - m_uTryingSince > kTimeout[m_uTrying]) {
            // Given up; the walk goes on with the next relay of the type.
            TunnelClean(m_uTrying);
            expired = true;
        }
        bTry =
            expired || m_uTrying >= QV_RELAY_TYPE_NONE || !(m_entry[m_uTrying].state & kStateOpen);
    }
    // The guard above has ended, because TunnelTrying takes m_lock itself and asks the manager
    // without it.
    if (bTry) {
        const int r = TunnelTrying();
        CQVAutoLock guard(m_lock);
        if (!r) {
            ReportFailure();
            return;
        }
        m_uTryingSince = m_uSeconds;
    }
    // The lock was released in between, so the tried type and its state are read again rather than
    // carried over.
    CQVAutoLock guard(m_lock);
    if (m_uTrying < QV_RELAY_TYPE_NONE && (m_entry[m_uTrying].state & kStateOpen) &&
        !(m_entry[m_uTrying].state & kStateConnected)) {
        m_entry[m_uTrying].tunnel->TimerProc(m_uSeconds);
        SyncEvents(m_uTrying);
    }
}

void CQVSocketTCP::SelectProc(int socket, uint32_t events, uint32_t param, uint32_t)
{
    if (m_pProc == nullptr)
        return;
    Call calls[2];
    bool receive = false;
    {
        CQVAutoLock guard(m_lock);
        const uint32_t type = CurrentType();
        // param is the slot given to OnSelectSet. An event for a slot that has since been emptied
        // or given to another socket is dropped here.
        if (type >= QV_RELAY_TYPE_NONE || param >= m_uSelCount || m_hSel[param] != socket)
            return;
        Entry& e = m_entry[type];
        if (events & QV_SELECT_WRITE) {
            if (!(e.state & kStateConnected)) {
                // The last argument tells the tunnel which event came, 0 for writable and 1 for
                // readable. A negative result is a failed connect, 0 means not finished, and a
                // positive one connected.
                const int r = e.tunnel->Connected(socket, param, 0);
                if (r < 0) {
                    TunnelClose(1);
                    return;
                }
                if (r > 0) {
                    e.state |= kStateConnected;
                    TunnelConnect(type, calls);
                }
            }
            if (e.tunnel->Flush(param) < 0) {
                // Returning here also discards addresses that TunnelConnect has just put into
                // calls; they belong to a connection that no longer exists.
                TunnelClose(1);
                return;
            }
        }
        if (events & QV_SELECT_READ) {
            if (!(e.state & kStateConnected)) {
                const int r = e.tunnel->Connected(socket, param, 1);
                if (r < 0) {
                    TunnelClose(1);
                    return;
                }
                if (r > 0) {
                    e.state |= kStateConnected;
                    TunnelConnect(type, calls);
                }
                qvDebugOut("CQVSocketTCP::SelectProc: Connect in read fdset, uRelayType=%u", type);
            }
            receive = true;
        }
        SyncEvents(type);
    }
    // The addresses go out before any frame is read, so the manager hears of a new tunnel address
    // before the datagrams of this event.
    Run(calls[0]);
    Run(calls[1]);
    if (receive)
        ReceiveLoop(socket, param);
}

// Takes one frame per round under the lock and delivers it without the lock. The tunnel may be
// closed during the delivery, so type, slot and socket are checked again each time. kMaxFrames
// keeps one busy relay from holding the select thread for good.
void CQVSocketTCP::ReceiveLoop(int socket, uint32_t param)
{
    for (uint32_t i = 0; i < kMaxFrames; ++i) {
        Call call;
        uint32_t more = 0;
        {
            CQVAutoLock guard(m_lock);
            const uint32_t type = CurrentType();
            if (type >= QV_RELAY_TYPE_NONE || param >= m_uSelCount || m_hSel[param] != socket)
                return;
            Entry& e = m_entry[type];
            QVDrivBuf buf{};
            QVNetAddr addr{};
            const uint32_t r = e.tunnel->Receive(&buf, &addr, socket, param);
            // The low 16 bits name the result; the flag for another buffered frame is separate and
            // decides whether the loop goes round again.
            more = r & QV_TUNNEL_MORE;
            switch (r & 0xFFFF) {
            case QV_TUNNEL_FAIL:
                TunnelClose(1);
                return;
            case QV_TUNNEL_DATA4:
            case QV_TUNNEL_DATA6:
                call.what = Call::kData;
                call.addrType = AddrTypeOfKind((r & 0xFFFF) == QV_TUNNEL_DATA4 ? 0 : 1);
                call.addr = addr;
                call.buf = buf;
                break;
            case QV_TUNNEL_ADDR4:
            case QV_TUNNEL_ADDR6: {
                const uint32_t kind = (r & 0xFFFF) == QV_TUNNEL_ADDR4 ? 0 : 1;
                // Remembered even for a kind that is not enabled, so that GetPeerInfo can answer
                // with it once the kind is switched on.
                m_addrKnown[kind] = addr;
                if (m_uEnabled[kind]) {
                    e.state |= kind == 0 ? kStateReported0 : kStateReported1;
                    call.what = Call::kAddr;
                    call.addrType = AddrTypeOfKind(kind);
                    call.addr = addr;
                }
                break;
            }
            case QV_TUNNEL_PUSH:
                call.what = Call::kReport;
                // A push notice belongs to no kind, so it is reported once, for the first enabled
                // one. With none enabled, QV_ADDRTYPE_NONE makes Run drop it.
                call.addrType = m_uEnabled[0] ? AddrTypeOfKind(0)
                    : m_uEnabled[1]           ? AddrTypeOfKind(1)
                                              : QV_ADDRTYPE_NONE;
                call.report = QV_DRIV_REPORT_PUSH;
                break;
            default:
                break;
            }
            SyncEvents(type);
        }
        Run(call);
        if (!more)
            return;
    }
}

// ---- Data ----

int CQVSocketTCP::Send(const QVNetAddr* dst, QVDrivBuf* buf, const QVNetAddr*, uint32_t)
{
    if (dst == nullptr || !qvDrivBufValid(buf))
        return -1;
    CQVAutoLock guard(m_lock);
    if (m_uConnected >= QV_RELAY_TYPE_NONE || !(m_entry[m_uConnected].state & kStateConnected))
        return -1;
    const int r = m_entry[m_uConnected].tunnel->Send(buf, dst);
    // A send may leave bytes in the tunnel's queue; the select thread flushes them only if write
    // events are now asked for.
    SyncEvents(m_uConnected);
    return r;
}

int CQVSocketTCP::GetPeerInfo(const QVNetAddr*, uint32_t* through, QVNetAddr* addr1,
                              QVNetAddr* addr2, QVNetAddr* addr3)
{
    CQVAutoLock guard(m_lock);
    if (!m_uEnabled[0] && !m_uEnabled[1])
        return 0;
    const uint32_t type = CurrentType();
    // With both kinds enabled, kind 0 is the one described.
    const uint32_t kind = m_uEnabled[0] ? 0 : 1;
    if (through != nullptr)
        *through = qvTcpThroughCode(type, kind);
    if (addr1 != nullptr) {
        // While a tunnel is still being tried this is normally all zero, since TunnelClean wiped
        // the addresses of the previous relay.
        if (type < QV_RELAY_TYPE_NONE)
            *addr1 = m_addrKnown[kind];
        else
            memset(addr1, 0, sizeof(*addr1));
    }
    for (QVNetAddr* p : {addr2, addr3}) {
        if (p != nullptr) {
            memset(p->ip, 0, sizeof(p->ip));
            p->port = 0;
        }
    }
    return 1;
}
