// The Peer class's last stop for requests, messages and waiter kinds that
// no other part claimed: request 2 (parameters), the peer requests and
// messages (the part CQVPeerReq) and their waiters are handed on from
// here; what is still left answers 4 (unrecognised method) or is read and
// dropped.
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvDebug.h"

int CQVClassPeer::ReqLater(PeerEntry* e, uint32_t method, const void* data, uint32_t size,
                           uint32_t handle)
{
    if (int result = 0; m_peerReq.ReqPeer(e, method, data, size, handle, &result))
        return result;
    if (method != QV_PREQ_PARAM)
        return QV_ERR_METHOD;
    // Request 2: an item and its value text.
    uint32_t item = 0;
    char value[CQVPeerForms::kValueSize] = {};
    if (int r = m_forms.Param(data, size, &item, value); r != QV_OK)
        return r;
    return ParamSet(e, item, value);
}

void CQVClassPeer::RecvLater(PeerEntry* e, const QVSockMsg& msg, uint32_t unreliable)
{
    (void)unreliable;
    if (m_peerReq.RecvPeer(e, msg))
        return;
    qvDebugOut("CQVClassPeer::RecvLater, uPrivID=%u, uMethod=%u, uSize=%u", IndexOf(e),
               static_cast<uint32_t>(msg.method), msg.size);
}

void CQVClassPeer::WaiterLater(PeerEntry* e, uint32_t kind, uint32_t value)
{
    if (m_peerReq.WaiterPeer(e, kind, value))
        return;
    qvDebugOut("CQVClassPeer::WaiterLater, uPrivID=%u, uKind=%u, uValue=%u", IndexOf(e), kind,
               value);
}

int CQVClassPeer::SocketAddrChange()
{
    if (m_uPrivSvr == kNone)
        return 0;
    return m_proc->ObjNotify(m_table.At(m_uPrivSvr)->object, QV_PNOTE_ADDRCHANGE, 0, 0);
}

int CQVClassPeer::SocketNotifyPush()
{
    qvDebugOut("CQVClassPeer:SocketNotifyPush, uPrivID=%u", m_uPrivSvr);
    if (m_login.LoggedIn())
        m_login.SendKeepAlive();
    return 1;
}
