#include "CQVSockTunnelBase.h"

#include <cstring>
#include <new>

#include "CQVLog.h"

int CQVSockTunnelBase::OpenBase(const QVNetAddr* pRelay, uint32_t uBufferKiB)
{
    if (pRelay == nullptr)
        return 0;
    if (m_pPayload == nullptr)
        m_pPayload = new (std::nothrow) uint8_t[QV_RELAY_PAYLOAD_MAX];
    if (m_pPayload == nullptr || !m_in.Alloc())
        return 0;
    const int r = qvSockProxyGet(m_texts.name, &m_proxy, &m_uProxyWaits);
    if (r == QV_PROXY_WAIT)
        return QV_TUNNEL_OPEN_WAIT;
    if (r != QV_PROXY_READY ||
        !OpenConns(pRelay, m_proxy.use ? &m_proxy.addr : nullptr, uBufferKiB))
        return 0;
    m_relay = *pRelay;
    m_uState = kOpen;
    m_uLastNotice = 0;
    return 1;
}

void CQVSockTunnelBase::CloseBase()
{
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

int CQVSockTunnelBase::NotifyPushSet(uint32_t uFlag)
{
    m_uPushWanted = uFlag;
    return 1;
}

bool CQVSockTunnelBase::Establish()
{
    m_uState |= kEstablished;
    if ((m_uState & kAsk0) &&
        Out().WriteFrame(QV_RELAY_FRAME_ASK4, 0, nullptr, nullptr, 0) == CQVSockOutQueue::kError)
        return false;
    if ((m_uState & kAsk1) &&
        Out().WriteFrame(QV_RELAY_FRAME_ASK6, 0, nullptr, nullptr, 0) == CQVSockOutQueue::kError)
        return false;
    return true;
}

// ---- Data ----

int CQVSockTunnelBase::Send(QVDrivBuf* pBuf, const QVNetAddr* pDst)
{
    if (!(m_uState & kOpen))
        return 0;
    if (!(m_uState & kEstablished)) {
        ConnectStep();
        return 0;
    }
    return Out().WriteData(pBuf, pDst);
}

bool CQVSockTunnelBase::SendPush(uint8_t uFlag)
{
    return Out().WriteFrame(QV_RELAY_FRAME_PUSH, uFlag, nullptr, nullptr, 0) !=
        CQVSockOutQueue::kError;
}

uint32_t CQVSockTunnelBase::TakeFrame(const QVRelayHead& head, const uint8_t* pPayload,
                                      QVDrivBuf* pBuf, QVNetAddr* pAddr)
{
    if (head.type != QV_RELAY_FRAME_NOTICE)
        return qvTunnelTakeData(head, pPayload, m_pPayload, m_addrTunnel, pBuf, pAddr);
    qvLog(3, "%s", m_texts.notice);
    if (m_uPushWanted) {
        m_uLastNotice = m_uLastTimer != 0 ? m_uLastTimer : 1;
        return QV_TUNNEL_PUSH;
    }
    return SendPush(0) ? QV_TUNNEL_NOTHING : QV_TUNNEL_FAIL;
}

uint32_t CQVSockTunnelBase::WithMore(uint32_t uResult) const
{
    const uint32_t uMore = m_in.MoreState();
    if (uMore == QV_TUNNEL_FAIL)
        return QV_TUNNEL_FAIL;
    return uResult | (uMore & QV_TUNNEL_MORE);
}

uint32_t CQVSockTunnelBase::ReceiveFrames(QVDrivBuf* pBuf, QVNetAddr* pAddr)
{
    QVRelayHead head{};
    const uint8_t* pPayload = nullptr;
    int iWhy = 0;
    CQVSockTunnelConn& in = In();
    const uint32_t r = m_in.Next(in.Socket(), in.IsConnected(), &head, &pPayload, &iWhy);
    if (r == QV_TUNNEL_FAIL) {
        const uint32_t uIdle = CQVSockFrameIn::kSize - m_in.Unread();
        if (iWhy == 0)
            qvLog(1, m_texts.reset, uIdle);
        else if (iWhy > 0)
            qvLog(1, m_texts.failed, iWhy, uIdle);
        else
            qvLog(1, "%s", m_texts.tooLong);
        return QV_TUNNEL_FAIL;
    }
    if (r != CQVSockFrameIn::kFrame)
        return QV_TUNNEL_NOTHING;
    const uint32_t uResult = TakeFrame(head, pPayload, pBuf, pAddr);
    return uResult == QV_TUNNEL_FAIL ? QV_TUNNEL_FAIL : WithMore(uResult);
}

// ---- Addresses and the timer ----

int CQVSockTunnelBase::GetAddrRelay(uint32_t uKind, QVNetAddr* pAddr)
{
    if (!In().IsOpen() || uKind > 1 || pAddr == nullptr)
        return 0;
    m_uState |= uKind == 0 ? kAsk0 : kAsk1;
    if (qvAddrType(&m_addrTunnel[uKind]) != QV_ADDR_NONE) {
        *pAddr = m_addrTunnel[uKind];
        return 1;
    }
    if (m_uState & kEstablished)
        Out().WriteFrame(uKind == 0 ? QV_RELAY_FRAME_ASK4 : QV_RELAY_FRAME_ASK6, 0, nullptr,
                         nullptr, 0);
    return 0;
}

void CQVSockTunnelBase::TimerProc(uint32_t uSeconds)
{
    m_uLastTimer = uSeconds;
    if (!(m_uState & kOpen))
        return;
    if (!(m_uState & kEstablished)) {
        ConnectStep();
        return;
    }
    if (m_uPushWanted && (m_uLastNotice == 0 || uSeconds - m_uLastNotice >= m_uPushSeconds))
        SendPush(1);
}
