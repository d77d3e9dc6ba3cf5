// The Data class: entries, ordinary-mode messages (method 0), the kept copy
// of a partly failed send and its resend, notices and the class timer.
#include "CQVClassData.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "qvAlloc.h"
#include "qvDebug.h"

CQVClassData::~CQVClassData()
{
    OnClean();
}

CQVClassData::Entry* CQVClassData::FromResend(QVListLink* link)
{
    return link
        ? reinterpret_cast<Entry*>(reinterpret_cast<char*>(link) - offsetof(Entry, linkResend))
        : nullptr;
}

CQVClassData::Entry* CQVClassData::EntryOf(uint32_t index)
{
    Entry* e = m_entries.AtIndex(index);
    return e && e->object ? e : nullptr;
}

// ---- life cycle ----

int CQVClassData::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                               uint32_t textMode)
{
    if (!InitEntries(sys, proc, maxObjects, textMode, m_entries, [this] {
            m_pRecvBuf = static_cast<uint8_t*>(qvAlloc(kRecvSize));
            return m_pRecvBuf != nullptr;
        }))
        return 0;
    proc->SetTimer(QV_CLASS_Data, kTimerSeconds);
    return 1;
}

// The node frees every multicast of its own at its clean-up, so only the
// class's memory goes here.
void CQVClassData::OnClean()
{
    m_entries.ForEach([](uint32_t, Entry& e) {
        qvFree(e.kept);
        e.kept = nullptr;
    });
    m_entries.Clean();
    m_resend = CQVList{};
    qvFree(m_pRecvBuf);
    m_pRecvBuf = nullptr;
}

int CQVClassData::OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex)
{
    (void)assoc;
    Entry* e = TakeEntry(m_entries, object, privIndex);
    if (!e)
        return 0;
    e->flag = flag;
    e->pendingMCast = 0;
    e->resendCount = 0;
    e->keptLen = 0;
    e->streamPeer = 0;
    memset(e->channel, 0, sizeof(e->channel));
    // The associated object may already name the stream peer; a failure
    // here is asked again at the first write.
    if (flag & QV_DATAF_STREAM)
        HelperGetBufIOPeer(e);
    return 1;
}

void CQVClassData::OnDelete(uint32_t privIndex)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    DropKept(e, 1);
    DropChannels(e);
    m_entries.ReleaseIndex(privIndex);
}

// Leaves the resend list and frees the kept message's multicast; the kept
// buffer stays for reuse unless freeBuffer.
void CQVClassData::DropKept(Entry* e, uint32_t freeBuffer)
{
    if (e->linkResend.list)
        qvListRemove(&m_resend, &e->linkResend);
    if (e->pendingMCast)
        m_proc->MCastFree(e->pendingMCast);
    e->pendingMCast = 0;
    e->resendCount = 0;
    e->keptLen = 0;
    if (freeBuffer) {
        qvFree(e->kept);
        e->kept = nullptr;
        e->keptCap = 0;
    }
}

void CQVClassData::DropChannels(Entry* e)
{
    for (uint32_t& mcast : e->channel) {
        if (mcast)
            m_proc->MCastFree(mcast);
        mcast = 0;
    }
}

// ---- requests ----

int CQVClassData::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                            uint32_t handle)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return QV_ERR_PARAM;
    switch (method) {
    case QV_DREQ_MESSAGE:
        return ReqMessage(e, data, size, handle);
    case QV_DREQ_BUFWRITE:
        return ReqBufWrite(e, data, size, handle);
    case QV_DREQ_BUFREAD:
        return ReqBufRead(e, data, size);
    case QV_DREQ_BUFREMAIN:
        return ReqBufRemain(e, data, size);
    default:
        return QV_ERR_METHOD;
    }
}

// A message to the object's peers: size 0 is a text sent with its
// terminator and sub-code 2. A message longer than the receiver's buffer
// could never be read and would block everything behind it in the peer's
// priority-0 queue, so it is refused.
int CQVClassData::ReqMessage(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    uint32_t len = 0;
    if (!MsgLen(data, size, kMsgMax, &len))
        return QV_ERR_PARAM;
    const uint32_t subCode = size == 0 ? 2 : 0;
    uint32_t mcast = m_proc->MCastAlloc(e->object, 0, 0, nullptr, 0, 0, 5, handle);
    if (!mcast)
        return QV_ERR_SYSTEM;
    int r = m_proc->MCastSend(mcast, subCode, data, len, 0, 0);
    if (r == 0)
        return QV_OK;
    uint32_t err = QV_ERR_REFUSED;
    if ((e->flag & QV_DATAF_KEEP) && !e->pendingMCast) {
        if (KeepMessage(e, data, len, mcast))
            return QV_OK;
        err = QV_ERR_SYSTEM;
    }
    qvDebugOut("CQVClassData::ReqMessage, uPrivID=%u, uErr=%u", IndexOf(e), err);
    m_proc->MCastFree(mcast);
    return static_cast<int>(err);
}

int CQVClassData::KeepMessage(Entry* e, const void* data, uint32_t len, uint32_t mcast)
{
    if (len > e->keptCap || !e->kept) {
        uint32_t cap = (len + 1023) / 1024 * 1024;
        uint8_t* grown = static_cast<uint8_t*>(qvAlloc(cap ? cap : 1024));
        if (!grown)
            return 0;
        qvFree(e->kept);
        e->kept = grown;
        e->keptCap = cap ? cap : 1024;
    }
    memcpy(e->kept, data, len);
    e->keptLen = len;
    e->pendingMCast = mcast;
    e->resendCount = 0;
    qvListAppend(&m_resend, &e->linkResend);
    return 1;
}

// At the third timer period the kept copy goes to the destinations whose
// send failed, once; then the kept state is cleared.
void CQVClassData::MsgResendCheck(Entry* e)
{
    if (++e->resendCount < kResendPeriods)
        return;
    uint32_t peers[32];
    uint32_t count = 32;
    if (m_proc->MCastResults(e->pendingMCast, peers, nullptr, &count, 1)) {
        for (uint32_t i = 0; i < count; i++)
            m_proc->MCastSend(e->pendingMCast, 0, e->kept, e->keptLen, peers[i], 0);
    }
    DropKept(e, 0);
}

void CQVClassData::OnTimer(uint32_t seconds)
{
    m_uNow = seconds;
    QVListLink* l = m_resend.head;
    while (l) {
        Entry* e = FromResend(l);
        l = l->next;
        MsgResendCheck(e);
    }
}

// ---- received messages ----

int CQVClassData::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param,
                            uint32_t flag, uint32_t peer)
{
    (void)param;
    Entry* e = EntryOf(privIndex);
    if (!e || (flag & 0xFFFF))
        return 0;
    if (e->flag & QV_DATAF_STREAM)
        return RecvBufIO(e, prio, method, peer);
    return RecvMessage(e, prio, flag, peer);
}

int CQVClassData::RecvMessage(Entry* e, uint32_t prio, uint32_t flag, uint32_t peer)
{
    uint32_t objectId = e->object;
    uint32_t method = 0xFFFF;
    uint32_t secondId = 0, param = 0, count = 0;
    int r = m_proc->PeerReceive(peer, &prio, &objectId, &method, &secondId, &param, &count,
                                m_pRecvBuf, kMsgMax, flag & 0xFFFF0000u);
    if (r <= 0)
        return 0;
    if (method != 0)
        return 1;
    uint32_t len = static_cast<uint32_t>(r);
    if (m_textMode) {
        m_pRecvBuf[len] = 0;
        len++;
    }
    m_proc->ObjExtRequest(e->object, QV_DEV_MESSAGE, m_pRecvBuf, len, 0, peer, m_textMode);
    return 1;
}

// ---- multicasts and notices ----

int CQVClassData::OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult* result,
                          uint32_t mcast, uint32_t peer)
{
    (void)type, (void)result;
    Entry* e = EntryOf(privIndex);
    if (!e)
        return peer ? 0 : 1;
    if (!(e->flag & QV_DATAF_STREAM)) {
        // The kept message's multicast must outlive its own end: the resend
        // asks it which destinations failed.
        if (peer || (mcast && mcast == e->pendingMCast))
            return 0;
        return 1;
    }
    if (peer && type == 0 && peer == e->streamPeer) {
        for (uint32_t c = 0; c < kChannels; c++)
            if (e->channel[c] == mcast)
                PostStreamEvent(e, QV_DEV_ACKED, c, peer);
    }
    return 0;
}

void CQVClassData::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    Entry* e = EntryOf(privIndex);
    if (!e || type != QV_NOTIFY_SYNC || !flag || !(e->flag & QV_DATAF_STREAM))
        return;
    if (BufIOPeerSet(e, param))
        qvDebugOut("CQVClassData::OnNotify, Sync on. peer change. uPeer=%u", param);
}
