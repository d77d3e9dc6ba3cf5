/*
 * Runs the parts of a relay tunnel that do not depend on how many connections it has, reaching
 * those through In and Out. OpenBase starts the connections, the tunnel's connect steps lead to
 * Establish, and only then do Send, TimerProc and GetAddrRelay write frames. Received frames pass
 * from m_in through ReceiveFrames to TakeFrame, which handles notices and hands datagrams and
 * addresses to the driver. m_uState ties this together: it holds how far the tunnel has come and
 * which addresses were asked for.
 */
#include "CQVSockTunnelBase.h"

#include <cstring>
#include <new>

#include "CQVLog.h"

int CQVSockTunnelBase::OpenBase(const QVNetAddr* relay, uint32_t bufferKiB)
{
    if (relay == nullptr)
        return 0;
    // Allocated once and kept when a later step fails; ReleaseBase frees it.
    if (m_pPayload == nullptr)
        m_pPayload = new (std::nothrow) uint8_t[QV_RELAY_PAYLOAD_MAX];
    if (m_pPayload == nullptr || !m_in.Alloc())
        return 0;
    const int r = qvSockProxyGet(m_texts.name, &m_proxy, &m_uProxyWaits);
    // No connection exists and kOpen is not set yet, so Open has to be called again; m_uProxyWaits
    // keeps its value between the calls.
    if (r == QV_PROXY_WAIT)
        return QV_TUNNEL_OPEN_WAIT;
    if (r != QV_PROXY_READY || !OpenConns(relay, m_proxy.use ? &m_proxy.addr : nullptr, bufferKiB))
        return 0;
    m_relay = *relay;
    // An assignment, so established and ask bits of an earlier use are dropped.
    m_uState = kOpen;
    m_uLastNotice = 0;
    return 1;
}

void CQVSockTunnelBase::CloseBase()
{
    // m_uPushWanted is not reset here, so a push setting outlasts closing and reopening.
    m_uState = 0;
    qvSockProxyClear(&m_proxy);
    memset(&m_relay, 0, sizeof(m_relay));
    memset(m_addrTunnel, 0, sizeof(m_addrTunnel));
    m_in.Reset();
}

void CQVSockTunnelBase::ReleaseBase()
{
    m_in.Release();
    delete[] m_pPayload;
    m_pPayload = nullptr;
}

int CQVSockTunnelBase::NotifyPushSet(uint32_t flag)
{
    m_uPushWanted = flag;
    return 1;
}

bool CQVSockTunnelBase::Establish()
{
    m_uState |= kEstablished;
    // Requests made before this point exist only as bits. A refused frame does not fail the
    // tunnel, as a later GetAddrRelay asks again.
    if ((m_uState & kAsk0) &&
        Out().WriteFrame(QV_RELAY_FRAME_ASK4, 0, nullptr, nullptr, 0) == CQVSockOutQueue::kError)
        return false;
    if ((m_uState & kAsk1) &&
        Out().WriteFrame(QV_RELAY_FRAME_ASK6, 0, nullptr, nullptr, 0) == CQVSockOutQueue::kError)
        return false;
    return true;
}

// ---- Data ----

int CQVSockTunnelBase::Send(QVDrivBuf* buf, const QVNetAddr* dst)
{
    if (!(m_uState & kOpen))
        return 0;
    if (!(m_uState & kEstablished)) {
        // The datagram is not kept; the call only moves the connecting along.
        ConnectStep();
        return 0;
    }
    return Out().WriteData(buf, dst);
}

bool CQVSockTunnelBase::SendPush(uint8_t flag)
{
    return Out().WriteFrame(QV_RELAY_FRAME_PUSH, flag, nullptr, nullptr, 0) !=
        CQVSockOutQueue::kError;
}

uint32_t CQVSockTunnelBase::TakeFrame(const QVRelayHead& head, const uint8_t* payload,
                                      QVDrivBuf* buf, QVNetAddr* addr)
{
    if (head.type != QV_RELAY_FRAME_NOTICE)
        return qvTunnelTakeData(head, payload, m_pPayload, m_addrTunnel, buf, addr);
    qvLog(3, "%s", m_texts.notice);
    if (m_uPushWanted) {
        // 0 stands for no notice yet, so a notice that comes before the first timer call is stored
        // as 1.
        m_uLastNotice = m_uLastTimer != 0 ? m_uLastTimer : 1;
        return QV_TUNNEL_PUSH;
    }
    return SendPush(0) ? QV_TUNNEL_NOTHING : QV_TUNNEL_FAIL;
}

uint32_t CQVSockTunnelBase::WithMore(uint32_t result) const
{
    const uint32_t more = m_in.MoreState();
    // Replaces even a good result, because the stream behind that frame cannot be read any
    // further.
    if (more == QV_TUNNEL_FAIL)
        return QV_TUNNEL_FAIL;
    return result | (more & QV_TUNNEL_MORE);
}

uint32_t CQVSockTunnelBase::ReceiveFrames(QVDrivBuf* buf, QVNetAddr* addr)
{
    QVRelayHead head{};
    const uint8_t* payload = nullptr;
    int why = 0;
    CQVSockTunnelConn& in = In();
    const uint32_t r = m_in.Next(in.Socket(), in.IsConnected(), &head, &payload, &why);
    if (r == QV_TUNNEL_FAIL) {
        const uint32_t idle = CQVSockFrameIn::kSize - m_in.Unread();
        if (why == 0)
            qvLog(1, m_texts.reset, idle);
        else if (why > 0)
            qvLog(1, m_texts.failed, why, idle);
        else
            qvLog(1, "%s", m_texts.tooLong);
        return QV_TUNNEL_FAIL;
    }
    if (r != CQVSockFrameIn::kFrame)
        return QV_TUNNEL_NOTHING;
    // The payload still lies in m_in's buffer; for a data frame TakeFrame copies it to m_pPayload,
    // where it lasts until the next data frame.
    const uint32_t result = TakeFrame(head, payload, buf, addr);
    return result == QV_TUNNEL_FAIL ? QV_TUNNEL_FAIL : WithMore(result);
}

// ---- Addresses and the timer ----

int CQVSockTunnelBase::GetAddrRelay(uint32_t kind, QVNetAddr* addr)
{
    if (!In().IsOpen() || kind > 1 || addr == nullptr)
        return 0;
    m_uState |= kind == 0 ? kAsk0 : kAsk1;
    if (qvAddrType(&m_addrTunnel[kind]) != QV_ADDR_NONE) {
        *addr = m_addrTunnel[kind];
        return 1;
    }
    // Each call without a known address sends another request. The answer arrives through
    // ReceiveFrames, and a later call returns it.
    if (m_uState & kEstablished)
        Out().WriteFrame(kind == 0 ? QV_RELAY_FRAME_ASK4 : QV_RELAY_FRAME_ASK6, 0, nullptr, nullptr,
                         0);
    return 0;
}

void CQVSockTunnelBase::TimerProc(uint32_t seconds)
{
    m_uLastTimer = seconds;
    if (!(m_uState & kOpen))
        return;
    if (!(m_uState & kEstablished)) {
        ConnectStep();
        return;
    }
    // With a period of 60 and a notice at 100, pushes start at 160 and repeat on each timer call
    // until a new notice comes. The unsigned difference stays right when seconds wraps.
    if (m_uPushWanted && (m_uLastNotice == 0 || seconds - m_uLastNotice >= m_uPushSeconds))
        SendPush(1);
}
