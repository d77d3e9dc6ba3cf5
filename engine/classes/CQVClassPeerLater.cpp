// The features of the Peer class that are built later, each reached from
// one place: the login to the server, agents and server-directed requests.
// Until they are built, their requests answer 4 (unrecognised method) and
// their messages are read and dropped. The peer requests and messages
// (CQVClassPeerCall.cpp, CQVClassPeerReq.cpp) and the parameters
// (CQVClassPeerParam.cpp) are reached from here.
#include <cstring>

#include "CQVClassPeer.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvDebug.h"

namespace {

// Fixed form of request 2.
struct QVPeerParamReq {
    uint32_t item;
    char value[256];
};
static_assert(sizeof(QVPeerParamReq) == 260, "parameter request: item and 256-byte value");

} // namespace

int CQVClassPeer::ReqLater(PeerEntry* e, uint32_t method, const void* data, uint32_t size,
                           uint32_t handle)
{
    if (int result = 0; ReqPeer(e, method, data, size, handle, &result))
        return result;
    if (method != QV_PREQ_PARAM)
        return QV_ERR_METHOD;
    // Request 2: an item and its value text.
    uint32_t item = 0;
    char value[256] = {};
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        // Value is a decimal text, or an OML text of its own (item 1). It
        // is read last: each read ends the text the one before returned.
        if (!m_req.GetUInt("Item", &item))
            return QV_ERR_PARAM;
        const char* v = m_req.Get("Value");
        if (v && !*v)
            v = m_req.GetRaw("Value");
        if (!v || strlen(v) > 255)
            return QV_ERR_PARAM;
        memcpy(value, v, strlen(v) + 1);
    } else {
        QVPeerParamReq req;
        if (qvReqCheckFixed(data, size, sizeof(req)) != QV_OK)
            return QV_ERR_PARAM;
        memcpy(&req, data, sizeof(req));
        if (!memchr(req.value, 0, sizeof(req.value)))
            return QV_ERR_PARAM;
        item = req.item;
        memcpy(value, req.value, sizeof(value));
    }
    return ParamSet(e, item, value);
}

void CQVClassPeer::RecvLater(PeerEntry* e, const QVSockMsg& msg, uint32_t unreliable)
{
    (void)unreliable;
    if (RecvPeer(e, msg))
        return;
    qvDebugOut("CQVClassPeer::RecvLater, uPrivID=%u, uMethod=%u, uSize=%u", IndexOf(e),
               static_cast<uint32_t>(msg.method), msg.size);
}

void CQVClassPeer::WaiterLater(PeerEntry* e, uint32_t kind, uint32_t value)
{
    if (WaiterPeer(e, kind, value))
        return;
    qvDebugOut("CQVClassPeer::WaiterLater, uPrivID=%u, uKind=%u, uValue=%u", IndexOf(e), kind,
               value);
}

void CQVClassPeer::SelfNoticeLater(PeerEntry* e, uint32_t type, uint32_t param, uint32_t flag)
{
    (void)param, (void)flag;
    qvDebugOut("CQVClassPeer::SelfNoticeLater, uPrivID=%u, uType=%u", IndexOf(e), type);
}

void CQVClassPeer::DispLogin(PeerEntry* e)
{
    (void)e;
}

void CQVClassPeer::DispLoginDone(PeerEntry* e)
{
    (void)e;
}

void CQVClassPeer::HelperLoginClear()
{
    m_uLoggedIn = 0;
    m_uLoginState = 0;
    m_uActiveAge = 0;
}

void CQVClassPeer::SendKeepAlive()
{
}

void CQVClassPeer::MemoryPoll()
{
}

int CQVClassPeer::SocketAddrChange()
{
    if (m_uPrivSvr == kNone)
        return 0;
    return m_pProc->ObjNotify(m_pEntries[m_uPrivSvr].object, QV_PNOTE_ADDRCHANGE, 0, 0);
}

int CQVClassPeer::SocketNotifyPush()
{
    if (m_uLoggedIn)
        SendKeepAlive();
    return 1;
}
