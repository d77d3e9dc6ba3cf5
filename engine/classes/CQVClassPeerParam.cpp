// The Peer class's parameters: request 2's items that belong to one peer
// (its socket, call time-out, flags, backlog limits); the class-wide items
// and the login server's parameter push (message 20) are CQVPeerParam's.
#include <cstring>

#include "CQVClassPeer.h"
#include "IQVClassProc.h"
#include "qvUtil.h"

namespace {

// The flags request 2 may add to a peer: digest passwords, restricted
// masks, peer-information event. Never the server flag, which would let
// the peer pass as the login server.
constexpr uint32_t kParamFlags = QV_PEERF_DIGEST | QV_PEERF_RESTRICTED | QV_PEERF_INFO;

} // namespace

int CQVClassPeer::ParamSet(PeerEntry* e, uint32_t item, const char* value)
{
    if (!value || strlen(value) > CQVPeerParam::kValueMax)
        return QV_ERR_PARAM;
    if (item == 1)
        return m_sockets.ParamLan(value);
    if (CQVPeerParam::IsClassItem(item))
        return m_param.Set(item, value);
    uint32_t v = 0;
    if (item > 17 || !qvTextToU32(value, &v))
        return QV_ERR_PARAM;
    switch (item) {
    case 0:
        if (e->sock == kNone)
            return QV_ERR_STATE;
        return m_pSocket->SetPeerMDU(e->sock, v) ? QV_OK : QV_ERR_PARAM;
    case 3:
        // Seconds in 16 bits; a larger value is the longest one.
        e->callTimeout = static_cast<uint16_t>(v < 3 ? 3 : v > 0xFFFF ? 0xFFFF : v);
        return QV_OK;
    case 4:
        if (v > 2)
            return QV_ERR_PARAM;
        if (e->sock == kNone)
            return QV_ERR_STATE;
        return m_pSocket->SetPeerSockSel(e->sock, v) ? QV_OK : QV_ERR_STATE;
    case 5:
        m_backlog.SetRecvMax(v);
        return QV_OK;
    case 6:
        m_backlog.SetSendMax(v);
        return QV_OK;
    case 16:
        if (v & ~kParamFlags)
            return QV_ERR_PARAM;
        e->flags |= v;
        m_proc->ObjSetFlag(e->object, 0, e->flags);
        return QV_OK;
    default:
        return QV_ERR_PARAM;
    }
}

void CQVClassPeer::ParamPush(PeerEntry* e, const QVSockMsg& msg)
{
    m_param.Push(IndexOf(e), msg);
}
