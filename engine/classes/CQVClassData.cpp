// The Data class: entries, ordinary-mode messages (method 0), the kept copy
// of a partly failed send and its resend, the delivery of messages told
// sent, notices and the class timer.
#include "CQVClassData.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "CQVLog.h"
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
            m_pPeerBuf = static_cast<uint32_t*>(qvAlloc(sizeof(uint32_t) * kFollowPeersMax));
            return m_pRecvBuf != nullptr && m_pPeerBuf != nullptr;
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
    while (QVListLink* l = qvListPopFront(&m_sent))
        qvFree(l);
    qvFree(m_pRecvBuf);
    m_pRecvBuf = nullptr;
    qvFree(m_pPeerBuf);
    m_pPeerBuf = nullptr;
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
    SentDropEntry(privIndex);
    DropChannels(e);
    m_entries.ReleaseIndex(privIndex);
}

// Leaves the resend list and frees the kept message's multicast; the kept
// buffer stays for reuse unless freeBuffer.
void CQVClassData::DropKept(Entry* e, uint32_t freeBuffer)
{
    if (e->linkResend.list)
        qvListRemove(&m_resend, &e->linkResend);
    const uint32_t mcast = e->pendingMCast;
    e->pendingMCast = 0;
    // A followed message keeps its multicast until its peers are done.
    if (Sent* s = mcast ? SentOf(mcast) : nullptr) {
        if (!s->count)
            SentEnd(s);
    } else if (mcast) {
        m_proc->MCastFree(mcast);
    }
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
    if (r == 0) {
        if (!Follow(e, mcast, data, len, false))
            qvLog(1, "CQVClassData::ReqMessage, not followed. uPrivID=%u", IndexOf(e));
        return QV_OK;
    }
    uint32_t err = QV_ERR_REFUSED;
    if ((e->flag & QV_DATAF_KEEP) && !e->pendingMCast) {
        if (Follow(e, mcast, data, len, true) && KeepMessage(e, data, len, mcast))
            return QV_OK;
        // The host hears of the failure here: nothing is followed.
        if (Sent* s = SentOf(mcast)) {
            qvListRemove(&m_sent, &s->link);
            qvFree(s);
        }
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
    const uint32_t mcast = e->pendingMCast;
    Sent* s = SentOf(mcast);
    if (m_proc->MCastResults(mcast, peers, nullptr, &count, 1)) {
        for (uint32_t i = 0; i < count; i++) {
            // The host was told the message went: a peer that does not
            // take it this time never will.
            if (m_proc->MCastSend(mcast, 0, e->kept, e->keptLen, peers[i], 0) != 0)
                PostUndelivered(e, e->kept, e->keptLen, peers[i]);
            else if (s)
                SentAddPeer(s, peers[i]);
        }
    }
    DropKept(e, 0);
}

// ---- delivery of messages told sent ----

int CQVClassData::Follow(Entry* e, uint32_t mcast, const void* data, uint32_t len, bool kept)
{
    uint32_t dests = kFollowPeersMax;
    if (!m_proc->MCastPeers(mcast, m_pPeerBuf, &dests))
        return 0;
    uint32_t taken = 0;
    for (uint32_t i = 0; i < dests; i++) {
        QVMCastResult res{};
        uint32_t one = 1;
        if (m_proc->MCastResults(mcast, &m_pPeerBuf[i], &res, &one, 0) &&
            static_cast<int32_t>(res.sendResult) >= 1)
            m_pPeerBuf[taken++] = m_pPeerBuf[i];
    }
    if (!taken && !kept)
        return 1;
    const uint32_t cap = kept ? dests : taken;
    void* mem = qvAlloc(sizeof(Sent) + sizeof(uint32_t) * cap + len);
    if (!mem)
        return 0;
    Sent* s = new (mem) Sent{};
    s->mcast = mcast;
    s->index = IndexOf(e);
    s->len = len;
    s->cap = cap;
    s->count = taken;
    memcpy(s->Peers(), m_pPeerBuf, sizeof(uint32_t) * taken);
    memcpy(s->Bytes(), data, len);
    qvListAppend(&m_sent, &s->link);
    return 1;
}

CQVClassData::Sent* CQVClassData::SentOf(uint32_t mcast)
{
    for (QVListLink* l = m_sent.head; l; l = l->next) {
        Sent* s = reinterpret_cast<Sent*>(l);
        if (s->mcast == mcast)
            return s;
    }
    return nullptr;
}

void CQVClassData::SentAddPeer(Sent* s, uint32_t peer)
{
    if (s->count < s->cap)
        s->Peers()[s->count++] = peer;
}

int CQVClassData::SentTakePeer(Sent* s, uint32_t peer)
{
    uint32_t* peers = s->Peers();
    for (uint32_t i = 0; i < s->count; i++) {
        if (peers[i] == peer) {
            peers[i] = peers[--s->count];
            return 1;
        }
    }
    return 0;
}

// A record whose message is still kept for its resend stays: the resend
// adds the peers that take it then (DropKept ends it afterwards).
void CQVClassData::SentEnd(Sent* s)
{
    const uint32_t mcast = s->mcast;
    Entry* e = EntryOf(s->index);
    if (e && e->pendingMCast == mcast)
        return;
    qvListRemove(&m_sent, &s->link);
    qvFree(s);
    m_proc->MCastFree(mcast);
}

void CQVClassData::SentDropEntry(uint32_t index)
{
    for (QVListLink* l = m_sent.head; l;) {
        Sent* s = reinterpret_cast<Sent*>(l);
        l = l->next;
        if (s->index != index)
            continue;
        qvListRemove(&m_sent, &s->link);
        m_proc->MCastFree(s->mcast);
        qvFree(s);
    }
}

// Event 33 carries the message as event 32 does at its receiver: the
// bytes, in text mode with a terminating zero added and counted.
void CQVClassData::PostUndelivered(Entry* e, const uint8_t* data, uint32_t len, uint32_t peer)
{
    qvLog(1, "CQVClassData::Undelivered, uPrivID=%u, uPeer=%u, uSize=%u", IndexOf(e), peer, len);
    if (len > kMsgMax)
        return;
    memcpy(m_pRecvBuf, data, len);
    if (m_textMode)
        m_pRecvBuf[len++] = 0;
    m_proc->ObjExtRequest(e->object, QV_DEV_UNDELIVERED, m_pRecvBuf, len, 0, peer, m_textMode);
}

void CQVClassData::OnDropped(Entry* e, uint32_t mcast, uint32_t peer)
{
    Sent* s = SentOf(mcast);
    if (!s || s->index != IndexOf(e) || !SentTakePeer(s, peer))
        return;
    PostUndelivered(e, s->Bytes(), s->len, peer);
    if (!s->count)
        SentEnd(s);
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
        Sent* s = mcast ? SentOf(mcast) : nullptr;
        if (peer) {
            // Delivered there: the last waiting peer ends the record.
            if (s && type == 0 && SentTakePeer(s, peer) && !s->count)
                SentEnd(s);
            return 0;
        }
        // The kept message's multicast must outlive its own end: the resend
        // asks it which destinations failed. A followed one lives until its
        // peers are done, past the node's time-out.
        if (s || (mcast && mcast == e->pendingMCast))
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
    if (e && type == QV_NOTIFY_DROPPED && !(e->flag & QV_DATAF_STREAM)) {
        OnDropped(e, param, flag);
        return;
    }
    if (!e || type != QV_NOTIFY_SYNC || !flag || !(e->flag & QV_DATAF_STREAM))
        return;
    if (BufIOPeerSet(e, param))
        qvDebugOut("CQVClassData::OnNotify, Sync on. peer change. uPeer=%u", param);
}
