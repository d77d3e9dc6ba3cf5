// CQVSockLink: the 50 ms round: window-update repeats, resend timers and the
// common-try limit.
#include "CQVSockLink.h"

#include <algorithm>

#include "qvDebug.h"

namespace {

constexpr uint16_t kUpdateRepeat = 5; // rounds between repeated window updates

} // namespace

// ---- the 50 ms round ----

bool CQVSockLink::TimerRound()
{
    for (uint32_t p = 0; p < kPrios; ++p)
        if (m_usUnrelActive[p] > 0)
            --m_usUnrelActive[p];
    if (m_usState == 1)
        return HasTimers();
    bool counted = false;
    for (uint32_t p = 0; p < kPrios; ++p) {
        if (m_uTimer[p] == 0)
            continue;
        SendState& s = m_send[p];
        RecvState& r = m_recv[p];
        if (m_uTimer[p] & QV_SOCKTIMER_WNDUPDATE) {
            if (++r.updateCnt % kUpdateRepeat == 0) {
                qvDebugOut("CQVSocket::DispTimer: Delay ack timeout, Sock=%u, uPrio=%u, uAck=%u, "
                           "uBlockAck=%u, "
                           "uStamp=%u",
                           m_uSock, p, r.readable, r.base + r.readable, Tick());
                SendAck(p, false, 0, 0);
            }
            // Not counted towards the common-try limit: the repeats go on
            // until the peer's next Data packet, and a peer with nothing
            // more to send sends none, so they would fail an idle, healthy
            // link. A dead path shows on the side that has data to send.
        }
        if (m_uTimer[p] & QV_SOCKTIMER_LOSS) {
            counted = true;
            ++s.lossTimerCnt;
            if (s.lossTimerCnt % std::max<uint16_t>(s.resendInterval, 1) == 0) {
                const bool unsent = s.acked == s.top;
                if (SendBlock(p, s.acked, 0) > 0) {
                    // A probe of a closed window may carry a block not sent
                    // before: it is in flight now, so that the ack of a
                    // window that opened meanwhile is in range.
                    if (unsent)
                        s.top = static_cast<uint16_t>(s.acked + 1);
                    qvDebugOut("CQVSocket::DispTimer: Send loss timeout, Sock=%u, uPrio=%u, "
                               "BlockNo=%u, BlockAck=%u, "
                               "uStamp=%u",
                               m_uSock, p, s.head + s.acked, s.acked, Tick());
                } else
                    qvDebugOut("DispTimer: Send loss timeout, Not data, Sock=%u, BlockAck=%u",
                               m_uSock, s.acked);
            }
        } else if (m_uTimer[p] & QV_SOCKTIMER_DATA) {
            counted = true;
            ++s.dataTimerCnt;
            if (s.dataTimerCnt % std::max<uint16_t>(s.resendInterval, 1) == 0) {
                DropProbe(s);
                if (s.top > 0 && SendBlock(p, s.top - 1u, 3) > 0)
                    qvDebugOut("CQVSocket::DispTimer: Send data timeout, Sock=%u, uPrio=%u, "
                               "BlockNo=%u, BlockAck=%u, "
                               "uStamp=%u",
                               m_uSock, p, s.head + s.top - 1, s.acked, Tick());
                else
                    qvDebugOut("CQVSocket::DispTimer: Send data timeout, not data, Sock=%u, Top=%u",
                               m_uSock, s.top);
            }
        }
    }
    if (counted) {
        ++m_usCommonTry;
        if (m_usCommonTry % 10 == 0)
            m_pEnv->out->LinkStall(this, 0);
        if (m_usCommonTry > m_pEnv->tryLimit) {
            for (uint32_t p = 0; p < kPrios; ++p) {
                m_uTimer[p] = 0;
                m_send[p].dataTimerCnt = m_send[p].lossTimerCnt = 0;
                m_recv[p].updateCnt = 0;
            }
            m_usCommonTry = 0;
            RaiseWork(QV_SOCKWORK_TRYTIMEOUT, kPrios);
            m_pEnv->out->LinkPathFailed(this);
            qvDebugOut("CQVSocket::DispTimer: Common try timeout, Sock=%u", m_uSock);
        }
    }
    return HasTimers();
}
