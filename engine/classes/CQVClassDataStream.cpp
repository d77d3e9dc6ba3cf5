// The Data class's stream mode: four channels (method 1, priority =
// channel) to one stream peer, written and read by an in-process caller
// through QVDataBufWrite, QVDataBufRead and QVDataBufRemain.
#include <cstring>

#include "CQVClassData.h"
#include "qvDebug.h"

namespace {

// Peer-level results of the node's services.
constexpr int kBadObject = -3;

// A failed stream write's socket result as a request result.
int WriteResult(int send)
{
    switch (send) {
    case 0:
        return QV_ERR_QUEUE; // send queue full
    case -1:
        return QV_ERR_SYSTEM;
    case -2:
        return QV_ERR_REFUSED;
    case -3:
    case -4:
        return QV_ERR_PARAM;
    case -5:
        return QV_ERR_STATE;
    default:
        return QV_ERR_REFUSED;
    }
}

int ReadResult(int recv)
{
    switch (recv) {
    case -6:
        return QV_ERR_QUEUE; // buffer too small; the message stays waiting
    case -5:
        return QV_ERR_STATE;
    case -3:
    case -2:
        return QV_ERR_REFUSED;
    case -1:
        return QV_ERR_SYSTEM;
    default:
        return QV_ERR_NODATA; // 0 nothing waiting, -4
    }
}

} // namespace

// The peer of the stream: the associated peer object, or the first other
// member of the associated group.
int CQVClassData::HelperGetBufIOPeer(Entry* e)
{
    if (e->streamPeer)
        return QV_OK;
    uint32_t assoc = 0, assocClass = 0;
    if (!m_proc->ObjGetInfo(e->object, nullptr, &assoc, nullptr, nullptr) || !assoc ||
        !m_proc->ObjGetInfo(assoc, &assocClass, nullptr, nullptr, nullptr))
        return QV_ERR_SYSTEM;
    uint32_t peer = 0;
    if (assocClass == QV_CLASS_Peer) {
        peer = assoc;
    } else if (assocClass == QV_CLASS_Group) {
        uint32_t members[16];
        uint32_t count = 16;
        if (!m_proc->GroupMemberList(assoc, members, &count))
            return QV_ERR_STATE;
        const uint32_t self = m_proc->GetSelfPeer();
        for (uint32_t i = 0; i < count && !peer; i++)
            if (members[i] != self)
                peer = members[i];
        if (!peer)
            return QV_ERR_STATE;
    } else {
        return QV_ERR_SYSTEM;
    }
    BufIOPeerSet(e, peer);
    qvDebugOut("CQVClassData::HelperGetBufIOPeer, uPeer=%u", peer);
    return QV_OK;
}

// The channels are bound to their peer: a new peer drops them, and the next
// write rebuilds them.
int CQVClassData::BufIOPeerSet(Entry* e, uint32_t peer)
{
    if (peer == e->streamPeer)
        return 0;
    e->streamPeer = peer;
    DropChannels(e);
    return 1;
}

int CQVClassData::ReqBufWrite(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    if (qvReqCheckFixed(data, size, sizeof(QVDataBufWrite)) != QV_OK)
        return QV_ERR_PARAM;
    // In-process callers hand their own record and read the out fields.
    QVDataBufWrite* w = static_cast<QVDataBufWrite*>(const_cast<void*>(data));
    const void* bytes = reinterpret_cast<const void*>(static_cast<uintptr_t>(w->data));
    if (w->channel >= kChannels || (!bytes && w->size))
        return QV_ERR_PARAM;
    uint32_t& mcast = e->channel[w->channel];
    if (!mcast) {
        if (int r = HelperGetBufIOPeer(e); r != QV_OK)
            return r;
        mcast =
            m_proc->MCastAlloc(e->object, 1, w->channel, &e->streamPeer, 1, 0, 0xFFFFFFFFu, handle);
        if (!mcast)
            return QV_ERR_SYSTEM;
    }
    const int failed = m_proc->MCastSend(mcast, 0, bytes, w->size, e->streamPeer, 0);
    uint32_t peer = e->streamPeer;
    uint32_t count = 1;
    QVMCastResult res{};
    const bool known =
        failed >= 0 && m_proc->MCastResults(mcast, &peer, &res, &count, 0) && count == 1;
    if (failed == 0 && known && static_cast<int32_t>(res.sendResult) >= 1) {
        w->count = res.queueCount;
        return QV_OK;
    }
    w->size = 0;
    w->count = 0;
    return known ? WriteResult(static_cast<int32_t>(res.sendResult)) : QV_ERR_REFUSED;
}

int CQVClassData::ReqBufRead(Entry* e, const void* data, uint32_t size)
{
    if (qvReqCheckFixed(data, size, sizeof(QVDataBufRead)) != QV_OK) {
        qvDebugOut("CQVClassData::ReqBufRead, Bad buffer info");
        return QV_ERR_PARAM;
    }
    QVDataBufRead* rd = static_cast<QVDataBufRead*>(const_cast<void*>(data));
    void* buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(rd->buffer));
    uint32_t prio = 4, objectId = e->object, method = 1, count = 0;
    int r = e->streamPeer ? m_proc->PeerReceive(e->streamPeer, &prio, &objectId, &method, nullptr,
                                                nullptr, &count, buffer, rd->size, 0)
                          : kBadObject;
    if (r > 0) {
        rd->size = static_cast<uint32_t>(r);
        rd->prio = prio;
        rd->count = count;
        return QV_OK;
    }
    qvDebugOut("CQVClassData::ReqBufRead, iRecv=%d, stBufIO.uPeer=%u", r, e->streamPeer);
    rd->size = 0;
    rd->count = 0;
    return ReadResult(r);
}

int CQVClassData::ReqBufRemain(Entry* e, const void* data, uint32_t size)
{
    if (qvReqCheckFixed(data, size, sizeof(QVDataBufRemain)) != QV_OK) {
        qvDebugOut("CQVClassData::ReqBufRemain, Bad buffer remain");
        return QV_ERR_PARAM;
    }
    QVDataBufRemain* rm = static_cast<QVDataBufRemain*>(const_cast<void*>(data));
    int r;
    if (rm->mode) {
        r = m_proc->PeerSendQueueFree(e->streamPeer, rm->prio);
    } else {
        uint32_t prio = rm->prio;
        r = m_proc->PeerRecvCheck(e->streamPeer, &prio);
        if (r >= 0 && rm->prio >= kChannels)
            rm->prio = prio;
    }
    if (r >= 0) {
        rm->result = static_cast<uint32_t>(r);
        return QV_OK;
    }
    if (r == -5 || r == -3)
        return QV_ERR_STATE;
    return r == -4 ? QV_ERR_PARAM : QV_ERR_SYSTEM;
}

// Stream data stays in the socket layer's queue for ReqBufRead; the host
// hears that it waits.
int CQVClassData::RecvBufIO(Entry* e, uint32_t prio, uint32_t method, uint32_t peer)
{
    if (method != 1)
        return 0;
    if (BufIOPeerSet(e, peer))
        qvDebugOut("CQVClassData::RecvBufIO, Peer Object change. uNewPeer=%u", peer);
    PostStreamEvent(e, QV_DEV_WAITING, prio, peer);
    return 1;
}

void CQVClassData::PostStreamEvent(Entry* e, uint32_t code, uint32_t value, uint32_t peer)
{
    const uint32_t record[2] = {0, value};
    m_proc->ObjExtRequest(e->object, code, record, sizeof(record), 0, peer, m_textMode);
}
