// The node's dispatch thread and clock: the pending-work word, the fixed
// order of service, deferred dispatch, notifications, class timers and the
// delivery of socket events.
#include <new>

#include "CQVNode.h"
#include "qvAlloc.h"
#include "qvHandle.h"
#include "qvNodeLog.h"

namespace {

QVObjUnit* UnitOfDisp(QVListLink* link)
{
    return reinterpret_cast<QVObjUnit*>(reinterpret_cast<char*>(link) -
                                        offsetof(QVObjUnit, linkDisp));
}

// The process's thread hooks: four slots that nothing fills.
struct IQVThreadHook {
    virtual int Call(IQVSys* context, uint32_t stop, uint32_t value) = 0;
};
IQVThreadHook* const g_threadHooks[4] = {};

} // namespace

int qvThreadHookCall(IQVSys* context, uint32_t stop, uint32_t value)
{
    for (IQVThreadHook* hook : g_threadHooks) {
        if (!hook)
            continue;
        if (int r = hook->Call(context, stop, value))
            return r;
    }
    return 0;
}

// Every producer sets its bits first and signals after, so the dispatch
// thread, which takes bits only after a wake-up, never misses work.
void CQVNode::Signal(uint32_t bits)
{
    qvOsWorkSet(m_work, bits);
    m_event.Set();
}

// ---- clock (socket layer's timer thread) ----

void CQVNode::OnTick(uint32_t timeMs)
{
    if (!m_running)
        return;
    uint32_t tick = m_tick.fetch_add(1) + 1;
    m_tickTime = timeMs;
    if (tick % 10 != 0)
        return;
    uint32_t bits = QV_NODE_WORK_TICK100;
    if (++m_tenth > 9) {
        m_tenth = 0;
        m_seconds.fetch_add(1);
        bits |= QV_NODE_WORK_SECOND;
    }
    Signal(bits);
}

void CQVNode::ThreadHook(uint32_t start)
{
    qvThreadHookCall(m_sys, start ? 0 : 1, 1);
}

// ---- the dispatch thread ----

void CQVNode::DispProc()
{
    qvRandSeed(qvOsTickMs());
    qvThreadHookCall(m_sys, 0, 0);
    while (m_running) {
        if (!m_event.Wait(QV_OS_INFINITE)) {
            qvNodeLog(0, "DispProc: m_EventDisp.Wait fail");
            break;
        }
        if (!m_running) {
            qvNodeLog(0, "DispProc: Disable, exist");
            break;
        }
        ServeOnce();
    }
    qvThreadHookCall(m_sys, 1, 0);
}

// One wake-up: every pending bit in the fixed order, most under the node
// lock; the host hand-off, extension-event moves and the second's work
// outside it.
void CQVNode::ServeOnce()
{
    {
        CQVAutoLock guard(m_lock);
        if (qvOsWorkTake(m_work, QV_NODE_WORK_ANSWERS))
            DispAnswers();
        if (qvOsWorkTake(m_work, QV_NODE_WORK_EXTDELIVER))
            ExtDeliverEvents();
        if (qvOsWorkTake(m_work, QV_NODE_WORK_DISP) && DispatchPass())
            qvOsWorkSet(m_work, QV_NODE_WORK_DISP);
        if (qvOsWorkTake(m_work, QV_NODE_WORK_TICK100)) {
            ClassTimers();
            MCastTimeouts();
            WaiterTimeouts();
            uint32_t now = m_seconds;
            if (m_option.extReqTimeout && now != m_lastScanSecond) {
                m_lastScanSecond = now;
                ReqTimeoutScan();
            }
            m_tickPasses++;
        }
        if (qvOsWorkTake(m_work, QV_NODE_WORK_NOTIFY))
            DispNotify();
        if (m_work.load())
            m_event.Set();
    }
    if (qvOsWorkTake(m_work, QV_NODE_WORK_EXTPOST))
        ExtMoveEvents();
    if (qvOsWorkTake(m_work, QV_NODE_WORK_HANDLES))
        DispHandle();
    if (qvOsWorkTake(m_work, QV_NODE_WORK_SECOND) && m_collect)
        m_collect->OnSecond(m_seconds);
}

uint32_t CQVNode::DispatchPending()
{
    uint32_t passes = 0;
    if (!m_manual || !m_running)
        return 0;
    while (m_work.load() && passes < 10000) {
        ServeOnce();
        passes++;
    }
    return passes;
}

// ---- deferred dispatch ----

int CQVNode::ObjDisp(QVObjUnit* unit, uint32_t flags)
{
    unit->pending |= flags;
    qvListAppend(&m_dispList, &unit->linkDisp);
    Signal(QV_NODE_WORK_DISP);
    return 1;
}

// Serves every unit waiting now. A class may ask for more dispatch from
// inside OnDisp; that lands on the list for the next pass.
int CQVNode::DispatchPass()
{
    CQVList work;
    while (QVListLink* link = qvListPopFront(&m_dispList))
        qvListAppend(&work, link);
    CQVList kept;
    while (QVListLink* link = qvListPopFront(&work)) {
        QVObjUnit* unit = UnitOfDisp(link);
        IQVClass* cls = ClassOf(unit);
        uint32_t flags = unit->pending;
        unit->pending = 0;
        if (!cls || !flags)
            continue;
        uint32_t handle = HandleOf(unit);
        uint32_t left = cls->OnDisp(unit->privIndex, flags);
        if (HandleOf(unit) != handle || unit->classIndex >= QV_CLASS_COUNT)
            continue; // deleted inside OnDisp
        unit->pending |= left;
        if (unit->pending && !unit->linkDisp.list)
            qvListAppend(&kept, &unit->linkDisp);
    }
    int any = kept.head != nullptr;
    while (QVListLink* link = qvListPopFront(&kept))
        qvListAppend(&m_dispList, link);
    return any || m_dispList.head != nullptr;
}

// ---- notifications ----

int CQVNode::ObjNotify(uint32_t object, uint32_t type, uint32_t param, uint32_t flag)
{
    if (!Unit(object))
        return 0;
    NotifyUnit* n = reinterpret_cast<NotifyUnit*>(qvListPopFront(&m_notifySpare));
    if (!n) {
        n = static_cast<NotifyUnit*>(qvAlloc(sizeof(NotifyUnit)));
        if (!n) {
            qvNodeLog(0, "Node: Object notify: New notify event failed!");
            return 0;
        }
        new (n) NotifyUnit{};
        m_notifyCount++;
        // Notification units have no upper limit; say so when a flood makes
        // them grow far beyond the spares kept.
        if (m_notifyCount > 4 * m_notifyLimit && m_notifyCount > m_notifyWarn) {
            m_notifyWarn = m_notifyCount * 2;
            qvNodeLog(1, "Node: Object notify: %u notify units in use", m_notifyCount);
        }
    }
    n->object = object;
    n->type = type;
    n->param = param;
    n->flag = flag;
    qvListAppend(&m_notifyQueue, &n->link);
    Signal(QV_NODE_WORK_NOTIFY);
    return 1;
}

void CQVNode::DispNotify()
{
    CQVList batch;
    while (QVListLink* link = qvListPopFront(&m_notifyQueue))
        qvListAppend(&batch, link);
    while (QVListLink* link = qvListPopFront(&batch)) {
        NotifyUnit* n = reinterpret_cast<NotifyUnit*>(link);
        if (QVObjUnit* unit = Unit(n->object)) {
            if (unit->classIndex < QV_CLASS_COUNT) {
                if (IQVClass* cls = ClassOf(unit))
                    cls->OnNotify(unit->privIndex, n->type, n->param, n->flag);
            } else {
                qvNodeLog(3, "CQVNode::DispNotify: uClass=%u, uObject=0x%x, uParam0=0x%x",
                          unit->classIndex, n->object, n->param);
            }
        }
        if (m_notifyCount > m_notifyLimit) {
            qvFree(n);
            m_notifyCount--;
        } else {
            qvListAppend(&m_notifySpare, &n->link);
        }
    }
}

uint32_t CQVNode::NotifySpareCount() const
{
    return qvListCount(&m_notifySpare);
}

void CQVNode::FreeNotifyUnits()
{
    while (QVListLink* link = qvListPopFront(&m_notifyQueue))
        qvFree(link);
    while (QVListLink* link = qvListPopFront(&m_notifySpare))
        qvFree(link);
    m_notifyCount = 0;
    m_notifyWarn = 0;
}

// ---- class timers ----

int CQVNode::SetTimer(uint32_t classIndex, uint32_t seconds)
{
    if (classIndex >= QV_CLASS_COUNT || !m_classes[classIndex].cls)
        return 0;
    ClassEntry& entry = m_classes[classIndex];
    entry.period = seconds * 10;
    // A random start keeps timers of the same period off the same tick.
    entry.counter = qvRandValue() % 10;
    if (seconds)
        qvListAppend(&m_timerList, &entry.timerLink);
    else
        qvListRemove(&m_timerList, &entry.timerLink);
    return 1;
}

void CQVNode::ClassTimers()
{
    for (uint32_t i = 0; i < QV_CLASS_COUNT; i++) {
        ClassEntry& entry = m_classes[i];
        if (entry.timerLink.list != &m_timerList || !entry.period || !entry.cls)
            continue;
        if (++entry.counter >= entry.period) {
            entry.counter = 0;
            entry.cls->OnTimer(m_seconds);
        }
    }
}

// ---- socket events (socket layer's dispatch thread) ----

int CQVNode::SocketEvent(uint32_t kind, uint32_t prio, uint32_t method, uint32_t object,
                         uint32_t param, uint32_t caller, uint32_t flag, uint32_t sock)
{
    if (!m_running)
        return 0;
    CQVAutoLock guard(m_lock);
    switch (kind) {
    case QV_SOCKEV_REPORT:
        return SockReport(param, caller);
    case QV_SOCKEV_NEW:
        return m_peer->SocketNew(caller);
    case QV_SOCKEV_CONNECT:
        return m_peer->SocketConnect(caller);
    case QV_SOCKEV_DELIVERED:
        return SockDelivered(method, object, param, caller);
    case QV_SOCKEV_RECEIVED:
        // Queued while the socket waited unbound; it may have been bound
        // to its peer since (its connect event comes first).
        return SockReceive(prio, method, object, param, flag, m_peer->SocketCaller(caller, sock),
                           0);
    case QV_SOCKEV_DROPPED:
        return SockDropped(param);
    case QV_SOCKEV_BACKLOG:
        return SockReceive(prio, method, object, param, flag, caller, 1);
    default:
        return 0;
    }
}

int CQVNode::SockReport(uint32_t code, uint32_t caller)
{
    switch (code) {
    case 1:
        return m_peer->SocketDrop(caller);
    case 2:
        return m_peer->SocketAddrChange();
    case 6:
        return m_peer->SocketNotifyPush();
    case 7:
        return m_peer->SocketNat64Detected();
    case 8:
        return m_peer->SocketWaitStatus(caller);
    default:
        return 0;
    }
}

// Delivery progress and dropped messages (kinds 3 and 5): CQVNodeMCast.cpp.

int CQVNode::SockReceive(uint32_t prio, uint32_t method, uint32_t object, uint32_t param,
                         uint32_t flag, uint32_t caller, uint32_t redelivery)
{
    if (caller & 0xFFFF) {
        qvNodeDebug("CQVNode::SockReceive, uCookie=%u, uPrio=%u, uMethod=%u, uObject=%u",
                    caller & 0xFFFF, prio, method, object);
        return 0;
    }
    uint32_t entry = caller >> 16;
    QVPeerEntryView view{};
    bool live = m_peer->GetEntry(entry, &view) == 1;
    uint32_t peerObject = live ? view.object : 0;
    // Left queued on the socket until the login in progress is done.
    if (live && !redelivery && m_peer->HoldReceive(entry))
        return 1;
    if (QVObjUnit* unit = Unit(object)) {
        IQVClass* cls = ClassOf(unit);
        if (!cls || !live || !(view.recvMask & (1u << unit->classIndex))) {
            qvNodeDebug("CQVNode::SockReceive, dropped. uEntry=%u, bLive=%d, uClass=%u, uObject=%u",
                        entry, live ? 1 : 0, unit->classIndex, object);
            return 0;
        }
        if (!redelivery &&
            (unit->classIndex == QV_CLASS_Peer || unit->classIndex == QV_CLASS_Group) &&
            m_peer->BacklogCheck(entry, prio, method, object, flag))
            return 1;
        // The other classes read through the Peer class, which refuses a
        // peer the server has not confirmed yet: the message waits on the
        // socket and is offered again once the peer is confirmed (or once
        // the receive backlog has handed back the peer's earlier messages).
        if (!redelivery && !(flag & 0xFFFF) && unit->classIndex != QV_CLASS_Peer &&
            unit->classIndex != QV_CLASS_Group && m_peer->HoldUnconfirmed(entry))
            return 1;
        return cls->OnReceive(unit->privIndex, prio, method, param, flag | (redelivery << 16),
                              peerObject);
    }
    if (object != 0) {
        m_peer->SendError(entry, prio, method, object, param);
        qvNodeDebug("CQVNode::SockReceive, SendError, uPrio=%u, uMethod=%u, uObject=%u, uParam=%u",
                    prio, method, object, param);
        return 0;
    }
    return m_peer->OnReceive(entry, prio, method, param, flag, peerObject);
}
