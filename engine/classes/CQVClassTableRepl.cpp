// The Table class's replication between the nearest members of the
// associated group. Every message starts with the sender's 28-byte counter
// header (load, RecIDTop, RecIDDone, FileRecDone, MdfIDTop, MdfIDDone,
// FileMdfDone; big-endian):
//   0 Query, 1 Report: the header alone;
//   2 RecRequest, 4 MdfRequest, 6 ChkRequest: u32 Start, u32 Count;
//   3 RecData, 5 MdfData: u32 Count, Count items of {u32 RecID,
//     u32 FieldMask, u32 ModCount, ModCount x {u32 MdfID, u32 Mask},
//     length-prefixed texts of the fields in FieldMask};
//   7 ChkReply: u32 Count, Count x {u32 RecID, 32-byte digest}.
// A node pulls: one record or modification request per table at a time,
// aimed at the peer that has most of what it lacks, at most 64 items.
// Received data is applied from any near peer (the writer rule binds local
// requests only). What a table holds is bounded by MaxRec and the record
// array; a peer that answers a pull with nothing is left alone until its
// counters grow, and a pull that stays unanswered is given up after 30 s.
#include <cstdio>
#include <cstring>
#include <new>

#include "CQVClassTable.h"
#include "IQVClassProc.h"
#include "qvUtil.h"

namespace {

using Entry = CQVClassTable::Entry;

constexpr uint32_t kMcastSeconds = 8;
// One digest item is a 4-byte record ID and a 32-byte digest. SendChkReply steps by this size when
// it writes and ChkReplyCheck when it reads, so the two must change together.
constexpr uint32_t kChkItem = 36;

// High byte first whatever the host's byte order: 0x01020304 is stored as 01 02 03 04. The target
// may be unaligned, which item offsets behind packed texts often are.
void Put32(uint8_t* out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint32_t Get32(const uint8_t* in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
        (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

uint32_t Min3(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t m = a < b ? a : b;
    return m < c ? m : c;
}

// The accepted size of each message code.
bool SizeFits(uint32_t code, uint32_t size)
{
    // Requests must match their size exactly. The data and digest replies need at least header and
    // count, 32 bytes, and DataApply and ChkReplyCheck rely on that: they read the count unchecked
    // and compute size - off unsigned, which would wrap on a shorter message.
    const uint32_t h = CQVClassTable::kHeader;
    switch (code) {
    case QV_TMSG_QUERY:
    case QV_TMSG_REPORT:
    case QV_TMSG_FILEREQUEST:
        return size == h;
    case QV_TMSG_RECREQUEST:
    case QV_TMSG_MDFREQUEST:
    case QV_TMSG_CHKREQUEST:
        return size == h + 8;
    case QV_TMSG_RECDATA:
    case QV_TMSG_MDFDATA:
    case QV_TMSG_CHKREPLY:
        return size >= h + 4;
    default:
        return size > h;
    }
}

// One bit per field, so 6 fields give 0x3F. The case of 32 and more is separate because shifting a
// 32-bit value by 32 is undefined.
uint32_t FieldMaskOf(uint32_t fldSize)
{
    return fldSize >= 32 ? 0xFFFFFFFFu : ((1u << fldSize) - 1);
}

} // namespace

// ---- peers ----

QVTablePeer* CQVClassTable::PeerFind(Entry* e, uint32_t peer)
{
    for (uint32_t i = 0; i < e->peerCount; i++)
        if (e->peers[i]->peer == peer)
            return e->peers[i];
    return nullptr;
}

// Keeps the peer list in ascending load (a peer goes after those of equal
// load).
void CQVClassTable::PeerPlace(Entry* e, QVTablePeer* p)
{
    // Takes p out of its slot and inserts it again by its present load, so the caller sets p->load
    // first. With A1 B3 C3 D5 and A raised to 3, the gap closes to B C D, the scan passes both
    // threes, and the result is B C A D. A peer that is not in the list changes nothing.
    uint32_t at = 0;
    while (at < e->peerCount && e->peers[at] != p)
        at++;
    if (at == e->peerCount)
        return;
    for (uint32_t i = at; i + 1 < e->peerCount; i++)
        e->peers[i] = e->peers[i + 1];
    uint32_t to = 0;
    while (to < e->peerCount - 1 && e->peers[to]->load <= p->load)
        to++;
    for (uint32_t i = e->peerCount - 1; i > to; i--)
        e->peers[i] = e->peers[i - 1];
    e->peers[to] = p;
}

void CQVClassTable::PeerDelete(Entry* e, uint32_t slot)
{
    if (slot >= e->peerCount)
        return;
    // The file side is told while the peer object still exists; after the delete its pointer would
    // dangle.
    FilePeerGone(e, e->peers[slot]);
    delete e->peers[slot];
    for (uint32_t i = slot; i + 1 < e->peerCount; i++)
        e->peers[i] = e->peers[i + 1];
    e->peers[--e->peerCount] = nullptr;
}

// The replication peers follow the group's near members.
void CQVClassTable::PeersRefresh(Entry* e)
{
    uint32_t near[kNearPeers] = {};
    uint32_t count = kNearPeers;
    // Without a group, or when the node gives no list, the count becomes 0 and the loop below
    // removes each peer the table had.
    if (!e->group || !m_proc->GroupNearPeers(e->group, near, &count))
        count = 0;
    if (count > kNearPeers)
        count = kNearPeers;
    auto isNear = [&](uint32_t peer) {
        for (uint32_t i = 0; i < count; i++)
            if (near[i] == peer)
                return true;
        return false;
    };
    // Runs from the end because PeerDelete closes the gap by moving later entries down. Going
    // backwards, the entries that move have already been checked.
    for (uint32_t i = e->peerCount; i > 0; i--)
        if (!isNear(e->peers[i - 1]->peer))
            PeerDelete(e, i - 1);
    for (uint32_t i = 0; i < count; i++) {
        // Skips empty slots, this node itself, peers already in the list (they keep their counters
        // and state) and whatever exceeds kPeerMax.
        if (!near[i] || near[i] == m_uSelfPeer || PeerFind(e, near[i]) || e->peerCount >= kPeerMax)
            continue;
        auto* p = new (std::nothrow) QVTablePeer;
        if (!p)
            return;
        p->peer = near[i];
        // The peer is appended before PeerPlace runs, since PeerPlace only moves entries it finds
        // in the list.
        e->peers[e->peerCount++] = p;
        PeerPlace(e, p);
        // The first query brings back a report with the peer's counters, without which the peer
        // cannot be chosen for a pull. If sending fails, the retry bit leaves the query to
        // RetryPeer.
        if (e->state == 1 && !SendSimple(e, p, QV_TMSG_QUERY))
            p->retry |= 1u << QV_TMSG_QUERY;
    }
}

// ---- senders ----

uint32_t CQVClassTable::HeaderPut(Entry* e, uint8_t* out)
{
    // The order is the wire format: HeaderApply reads the same seven values at offsets 0, 4, 8 and
    // so on up to 24.
    const uint32_t values[7] = {e->load,     e->recIdTop,  e->recIdDone,  e->fileRecDone,
                                e->mdfIdTop, e->mdfIdDone, e->fileMdfDone};
    for (uint32_t i = 0; i < 7; i++)
        Put32(out + 4 * i, values[i]);
    return kHeader;
}

// One message to one peer on the table object. 1 when handed to the node
// (or nothing was to be sent), 0 when it must be sent again.
int CQVClassTable::SendMsg(Entry* e, QVTablePeer* p, uint32_t code, const void* data, uint32_t size)
{
    const int r = SendOnePeer(e->object, code, 0, p->peer, 0, data, size, kMcastSeconds, 0);
    return r == 0 || r == -1 ? 1 : 0;
}

int CQVClassTable::SendSimple(Entry* e, QVTablePeer* p, uint32_t code)
{
    uint8_t msg[kHeader];
    HeaderPut(e, msg);
    return SendMsg(e, p, code, msg, sizeof(msg));
}

int CQVClassTable::SendRange(Entry* e, QVTablePeer* p, uint32_t code, uint32_t start,
                             uint32_t count)
{
    uint8_t msg[kHeader + 8];
    HeaderPut(e, msg);
    Put32(msg + kHeader, start);
    Put32(msg + kHeader + 4, count);
    return SendMsg(e, p, code, msg, sizeof(msg));
}

// One data item; the bytes written, 0 when it does not fit `room`.
uint32_t CQVClassTable::ItemPut(Entry* e, QVTableRecord* r, uint32_t mask, const QVTableMdf* mdfs,
                                uint32_t mdfCount, uint8_t* out, uint32_t room)
{
    // Computed in 64 bits so that a large modification count cannot wrap and slip past the room
    // check. Two modifications take 12 + 16 = 28 bytes before the texts.
    const uint64_t fixed = 12 + 8ull * mdfCount;
    if (fixed > room)
        return 0;
    Put32(out, r->recId);
    // The mask goes out as given, but texts follow only for fields that are also in replMask and
    // below fldSize. DataApply filters the same way with its own table's values, so both ends need
    // the same field setup to stay in step within the message.
    Put32(out + 4, mask);
    Put32(out + 8, mdfCount);
    for (uint32_t i = 0; i < mdfCount; i++) {
        Put32(out + 12 + 8 * i, mdfs[i].id);
        Put32(out + 16 + 8 * i, mdfs[i].mask);
    }
    uint32_t used = static_cast<uint32_t>(fixed);
    const uint32_t fields = mask & e->replMask & FieldMaskOf(e->fldSize);
    for (uint32_t f = 0; f < e->fldSize; f++) {
        if (!((fields >> f) & 1))
            continue;
        const uint32_t k = qvStrPack(out + used, room - used, r->fields[f].Str());
        // A text that does not fit drops the whole item. What was written so far does no harm,
        // because the callers advance their offset only by a non-zero result.
        if (!k)
            return 0;
        used += k;
    }
    return used;
}

// Builds the reply in the shared buffer m_pBuf, leaving 4 bytes behind the header for the count,
// which is known only at the end. An empty reply is still sent: it ends the requester's open
// request and makes it turn to another peer.
int CQVClassTable::SendRecData(Entry* e, QVTablePeer* p)
{
    uint8_t* out = m_pBuf;
    uint32_t used = HeaderPut(e, out) + 4;
    uint32_t n = 0;
    const uint32_t want = p->recReqCount < kMaxItems ? p->recReqCount : kMaxItems;
    // The test of id ends the loop when the ID wraps to 0, and a requested start of 0 yields no
    // items.
    for (uint32_t id = p->recReqStart; n < want && id; id++) {
        QVTableRecord* r = RecById(e, id);
        // The reply is an unbroken run from the start ID. If 10 to 14 are asked for and 12 is
        // missing, only 10 and 11 go out.
        if (!r)
            break;
        uint32_t k = ItemPut(e, r, e->replMask, r->mdfs, r->mdfCount, out + used, kMsgMax - used);
        // A record whose modification list alone passes the limit goes
        // without it; the modifications then come one by one.
        if (!k && n == 0)
            k = ItemPut(e, r, e->replMask, nullptr, 0, out + used, kMsgMax - used);
        if (!k)
            break;
        used += k;
        n++;
    }
    Put32(out + kHeader, n);
    return SendMsg(e, p, QV_TMSG_RECDATA, out, used);
}

// Like SendRecData, but by modification ID, which mdfIndex maps to the record. Each item carries
// one modification and the texts of the fields in its mask. Those texts are the record's current
// values, not the ones it had when the modification was made.
int CQVClassTable::SendMdfData(Entry* e, QVTablePeer* p)
{
    uint8_t* out = m_pBuf;
    uint32_t used = HeaderPut(e, out) + 4;
    uint32_t n = 0;
    const uint32_t want = p->mdfReqCount < kMaxItems ? p->mdfReqCount : kMaxItems;
    for (uint32_t id = p->mdfReqStart; n < want && id; id++) {
        auto it = e->mdfIndex.find(id);
        if (it == e->mdfIndex.end())
            break;
        QVTableRecord* r = it->second;
        // Stops at a modification of a record beyond the gapless range this table has announced in
        // recIdDone.
        if (r->recId > e->recIdDone)
            break;
        const QVTableMdf* mdf = nullptr;
        for (uint32_t i = 0; i < r->mdfCount && !mdf; i++)
            if (r->mdfs[i].id == id)
                mdf = &r->mdfs[i];
        if (!mdf)
            break;
        const uint32_t k = ItemPut(e, r, mdf->mask, mdf, 1, out + used, kMsgMax - used);
        if (!k)
            break;
        used += k;
        n++;
    }
    Put32(out + kHeader, n);
    return SendMsg(e, p, QV_TMSG_MDFDATA, out, used);
}

// The digests of the records from ID Start on, in array order; the range
// is bounded by the array and the message.
int CQVClassTable::SendChkReply(Entry* e, QVTablePeer* p)
{
    uint8_t* out = m_pBuf;
    uint32_t used = HeaderPut(e, out) + 4;
    const uint32_t start = p->chkReqStart ? p->chkReqStart : 1;
    uint32_t pos = 0;
    // This skip depends on the record array being in ascending ID order.
    while (pos < e->recCount && e->recs[pos]->recId < start)
        pos++;
    uint32_t n = 0;
    // The requested count limits the records sent, not the ID range. With start 5, count 3 and
    // records 5, 7 and 9, all three are sent; the asker's ChkReplyCheck then ignores 9, because
    // its range ends before 8.
    for (; pos < e->recCount && n < p->chkReqCount && used + kChkItem <= kMsgMax; pos++) {
        const uint8_t* digest = RecDigest(e, e->recs[pos]);
        if (!digest)
            break;
        Put32(out + used, e->recs[pos]->recId);
        memcpy(out + used + 4, digest, 32);
        used += kChkItem;
        n++;
    }
    Put32(out + kHeader, n);
    return SendMsg(e, p, QV_TMSG_CHKREPLY, out, used);
}

// Sends (or sends again) one message of the peer's; 1 when done.
int CQVClassTable::SendCode(Entry* e, QVTablePeer* p, uint32_t code)
{
    // Used for first sends and for retries alike. A code whose state flag is no longer set returns
    // 1, so that RetryPeer drops an outdated message instead of repeating it. The flags for
    // serving are cleared only after a successful send; otherwise the stored range stays and the
    // reply is built afresh next time.
    int ok = 1;
    switch (code) {
    case QV_TMSG_QUERY:
    case QV_TMSG_REPORT:
        return SendSimple(e, p, code);
    case QV_TMSG_RECREQUEST:
        return (p->state & QV_TPEER_ASKREC) ? SendRange(e, p, code, p->recAskStart, p->recAskCount)
                                            : 1;
    case QV_TMSG_MDFREQUEST:
        return (p->state & QV_TPEER_ASKMDF) ? SendRange(e, p, code, p->mdfAskStart, p->mdfAskCount)
                                            : 1;
    case QV_TMSG_CHKREQUEST:
        return SendRange(e, p, code, p->chkAskStart, p->chkAskCount);
    case QV_TMSG_RECDATA:
        if (!(p->state & QV_TPEER_SERVEREC))
            return 1;
        ok = SendRecData(e, p);
        if (ok) {
            p->state &= ~QV_TPEER_SERVEREC;
            // Each data reply raises the load that goes out in the header. Other nodes then place
            // this one further back in their peer lists, which spreads the pulls. For file tables
            // the load is not touched here.
            if (!(e->options & QV_TABLEO_FILE))
                e->load++;
        }
        return ok;
    case QV_TMSG_MDFDATA:
        if (!(p->state & QV_TPEER_SERVEMDF))
            return 1;
        ok = SendMdfData(e, p);
        if (ok) {
            p->state &= ~QV_TPEER_SERVEMDF;
            if (!(e->options & QV_TABLEO_FILE))
                e->load++;
        }
        return ok;
    case QV_TMSG_CHKREPLY:
        if (!(p->state & QV_TPEER_SERVECHK))
            return 1;
        ok = SendChkReply(e, p);
        if (ok)
            p->state &= ~QV_TPEER_SERVECHK;
        return ok;
    case QV_TMSG_FILEREQUEST:
        // The request is repeated only while a download is wanted and no file object name is known
        // for this peer.
        return (p->state & QV_TPEER_DOWNLOAD) && p->fileObjName.Empty() ? SendSimple(e, p, code)
                                                                        : 1;
    case QV_TMSG_FILEREPLY:
        return p->fileObjName.Empty() ? 1 : SendFileReply(e, p);
    default:
        return 1;
    }
}

// Goes through the codes in ascending order; a bit stays set until SendCode reports its message as
// done.
void CQVClassTable::RetryPeer(Entry* e, QVTablePeer* p)
{
    for (uint32_t code = 0; code < QV_TMSG_COUNT; code++)
        if ((p->retry & (1u << code)) && SendCode(e, p, code))
            p->retry &= ~(1u << code);
}

void CQVClassTable::QueryAll(Entry* e)
{
    for (uint32_t i = 0; i < e->peerCount; i++)
        if (!SendSimple(e, e->peers[i], QV_TMSG_QUERY))
            e->peers[i]->retry |= 1u << QV_TMSG_QUERY;
}

void CQVClassTable::ReportAll(Entry* e)
{
    for (uint32_t i = 0; i < e->peerCount; i++)
        if (!SendSimple(e, e->peers[i], QV_TMSG_REPORT))
            e->peers[i]->retry |= 1u << QV_TMSG_REPORT;
}

// ---- receiving ----

void CQVClassTable::Receive(Entry* e, uint32_t code, const uint8_t* data, uint32_t size,
                            uint32_t sender)
{
    // Both checks come before any byte is read or any counter changed.
    if (!SizeFits(code, size) || e->state != 1)
        return;
    QVTablePeer* p = PeerFind(e, sender);
    if (!p) {
        // A sender outside the peer list has no effect on the table. Only its queries and reports
        // are logged; its other messages are dropped silently.
        if (code == QV_TMSG_QUERY || code == QV_TMSG_REPORT) {
            char name[128] = "";
            m_proc->ObjGetName(sender, name, sizeof(name));
            DebugLine(e, "CQVClassTable::%s invalid peer. uPrivID=%u, uPeer=%u, szPeer=%s",
                      code == QV_TMSG_QUERY ? "RecvQuery" : "RecvReport", IndexOf(e), sender, name);
        }
        return;
    }
    // The header must be applied before the body: it may raise recIdTop and mdfIdTop, and
    // ItemApply refuses IDs above them. A new record would otherwise be rejected by the very
    // message that announces it.
    const int news = HeaderApply(e, p, data);
    const bool data35 = code == QV_TMSG_RECDATA || code == QV_TMSG_MDFDATA;
    // Data messages are left out here and handled after DataApply, so that the report is requested
    // once, with the done counters already advanced.
    if (news && code != QV_TMSG_QUERY && code != QV_TMSG_MDFREQUEST && !data35)
        m_proc->ObjDisp(e->object, QV_TDISP_REPORTALL);
    const uint32_t a = size >= kHeader + 8 ? Get32(data + kHeader) : 0;
    const uint32_t b = size >= kHeader + 8 ? Get32(data + kHeader + 4) : 0;
    switch (code) {
    case QV_TMSG_RECREQUEST:
        p->recReqStart = a;
        p->recReqCount = b;
        p->state |= QV_TPEER_SERVEREC;
        break;
    case QV_TMSG_MDFREQUEST:
        p->mdfReqStart = a;
        p->mdfReqCount = b;
        p->state |= QV_TPEER_SERVEMDF;
        break;
    case QV_TMSG_RECDATA:
    case QV_TMSG_MDFDATA: {
        const bool rec = code == QV_TMSG_RECDATA;
        const uint32_t before = rec ? e->recIdDone : e->mdfIdDone;
        // The ask count changes its meaning here: until now it was the number of items requested,
        // from here on the number that took effect. ServePeer reads it to decide between asking
        // this peer again and marking it exhausted.
        const uint32_t applied = DataApply(e, code, data, size);
        (rec ? p->recAskCount : p->mdfAskCount) = applied;
        if (news || (rec ? e->recIdDone : e->mdfIdDone) != before)
            m_proc->ObjDisp(e->object, QV_TDISP_REPORTALL);
        break;
    }
    case QV_TMSG_CHKREQUEST:
        // Only the table's writer may ask for digests.
        if (!e->writer || sender != e->writer)
            return;
        DebugLine(e, "CQVClassTable::RecvChkRequest uPrivID=%u, uPeer=%u", IndexOf(e), sender);
        p->chkReqStart = a;
        p->chkReqCount = b;
        p->state |= QV_TPEER_SERVECHK;
        break;
    case QV_TMSG_CHKREPLY:
        DebugLine(e, "CQVClassTable::RecvChkReply uPrivID=%u, uPeer=%u", IndexOf(e), sender);
        ChkReplyCheck(e, p, data, size);
        break;
    case QV_TMSG_FILEREQUEST:
        if (!(e->options & QV_TABLEO_FILE))
            return;
        break;
    case QV_TMSG_FILEREPLY:
        if (!(e->options & QV_TABLEO_FILE) || !FileReplyTake(p, data, size))
            return;
        break;
    default:
        break;
    }
    // Only notes the work; Serve does the sending. Several messages of one code that arrive before
    // Serve runs share one bit, and for requests the last range received is the one served. The
    // early returns above skip this, so refused messages get no answer.
    p->disp |= 1u << code;
    m_proc->ObjDisp(e->object, QV_TDISP_SERVE);
}

// The sender's counters; 1 when they raised this table's top IDs (news).
int CQVClassTable::HeaderApply(Entry* e, QVTablePeer* p, const uint8_t* data)
{
    const uint32_t load = Get32(data), recTop = Get32(data + 4), recDone = Get32(data + 8);
    const uint32_t fileRec = Get32(data + 12), mdfTop = Get32(data + 16);
    const uint32_t mdfDone = Get32(data + 20), fileMdf = Get32(data + 24);
    // The peer's done counters only rise here; a lower value, such as from a late message, is
    // ignored. A rise means the peer may now have something to give, so an earlier exhausted or
    // no-source mark is lifted.
    if (recDone > p->recIdDone) {
        p->recIdDone = recDone;
        p->state &= ~QV_TPEER_EXHAUSTED;
    }
    if (mdfDone > p->mdfIdDone) {
        p->mdfIdDone = mdfDone;
        p->state &= ~QV_TPEER_EXHAUSTED;
    }
    if (fileRec > p->fileRecDone) {
        p->fileRecDone = fileRec;
        p->state &= ~QV_TPEER_NOSOURCE;
    }
    if (fileMdf > p->fileMdfDone) {
        p->fileMdfDone = fileMdf;
        p->state &= ~QV_TPEER_NOSOURCE;
    }
    int news = 0;
    if (recTop > e->recIdTop) {
        e->recIdTop = recTop;
        news = 1;
    }
    if (mdfTop > e->mdfIdTop) {
        e->mdfIdTop = mdfTop;
        news = 1;
    }
    // Must stay ahead of the assignment below, because it compares the new load with the old one.
    // A file peer whose load fell, or is 0, becomes a possible source again.
    if ((e->options & QV_TABLEO_FILE) && (load == 0 || load < p->load))
        p->state &= ~QV_TPEER_NOSOURCE;
    if (p->load != load) {
        p->load = load;
        PeerPlace(e, p);
    }
    return news;
}

// Applies the items of a RecData or MdfData (at most 64) up to the first
// malformed one; the number of items that took effect.
uint32_t CQVClassTable::DataApply(Entry* e, uint32_t code, const uint8_t* data, uint32_t size)
{
    uint32_t count = Get32(data + kHeader);
    if (count > kMaxItems)
        count = kMaxItems;
    uint32_t off = kHeader + 4;
    uint32_t applied = 0;
    const uint32_t fields = e->replMask & FieldMaskOf(e->fldSize);
    for (uint32_t i = 0; i < count; i++) {
        // Unsigned, but it cannot wrap: SizeFits guarantees the first 32 bytes, and later steps
        // move off only past bytes known to be there.
        if (size - off < 12)
            break;
        const uint32_t recId = Get32(data + off);
        const uint32_t mask = Get32(data + off + 4);
        const uint32_t modCount = Get32(data + off + 8);
        // Dividing the rest avoids the overflow that 8 * modCount could cause. With 30 bytes left
        // at most (30 - 12) / 8 = 2 modifications are accepted. A modification item without any
        // modification is malformed.
        if (modCount > (size - off - 12) / 8 || (code == QV_TMSG_MDFDATA && modCount == 0))
            break;
        const uint8_t* mods = data + off + 12;
        off += 12 + 8 * modCount;
        // A null entry means the item does not carry the field, which differs from an empty text.
        const char* texts[kFieldMax] = {};
        bool bad = false;
        for (uint32_t f = 0; f < e->fldSize && !bad; f++) {
            if (!((mask & fields) >> f & 1))
                continue;
            uint32_t used = 0, len = 0;
            texts[f] = qvStrUnpack(data + off, size - off, &used, &len);
            if (!texts[f])
                bad = true;
            else
                off += used;
        }
        // Without this text's length the start of the next item is unknown, so the rest is given
        // up; items applied before it stay applied.
        if (bad)
            break;
        applied += ItemApply(e, code, recId, mask, mods, modCount, texts);
    }
    FileDoneAdvance(e);
    return applied;
}

// One item: its modifications on the local record, then the record itself.
// 1 when it took effect.
int CQVClassTable::ItemApply(Entry* e, uint32_t code, uint32_t recId, uint32_t mask,
                             const uint8_t* mods, uint32_t modCount, const char* const* texts)
{
    // The modifications can be recorded only on a record that is already here, which is why
    // records are pulled before modifications. Each new one goes into the record's list first,
    // then mdfIdDone is advanced over what has become gapless.
    QVTableRecord* r = RecById(e, recId);
    int any = 0;
    if (r) {
        for (uint32_t i = 0; i < modCount; i++) {
            const uint32_t id = Get32(mods + 8 * i);
            const uint32_t mmask = Get32(mods + 8 * i + 4);
            // Passes over ID 0, IDs above the known top, duplicates already in the index and
            // modifications that could not be stored. Applying the same item twice is therefore
            // harmless.
            if (!id || id > e->mdfIdTop || e->mdfIndex.count(id) || !MdfHold(e, r, id, mmask))
                continue;
            any = 1;
            // A modification with mask 0 stands for a deletion; the flag test keeps a deleted
            // record from being deleted and reported again.
            if (mmask == 0 && !(r->flags & QV_TRECF_DELETED)) {
                RecDelete(e, r);
                EventQueue(e, r, 0);
            }
        }
        MdfIdDoneAdvance(e);
    }
    if (!recId || recId > e->recIdTop)
        return any;
    const uint32_t fields = mask & e->replMask & FieldMaskOf(e->fldSize);
    if (!r) {
        // Only a whole record is taken in: a modification item carries just
        // the fields it changed.
        if (code != QV_TMSG_RECDATA || !fields)
            return any;
        // Until RecInsert succeeds the record belongs to this function, so each failing exit from
        // here on frees it.
        QVTableRecord* nr = RecNew(e);
        if (!nr)
            return any;
        for (uint32_t f = 0; f < e->fldSize; f++)
            if (texts[f] && !nr->fields[f].Assign(texts[f]) && texts[f][0]) {
                RecFree(nr);
                return any;
            }
        // A received file record's file is not here yet: status "0".
        if ((e->options & QV_TABLEO_FILE) && !nr->fields[5].Assign("0")) {
            RecFree(nr);
            return any;
        }
        nr->recId = recId;
        if (!RecInsert(e, nr)) {
            RecFree(nr);
            return any;
        }
        // The event names the fields received. For a file table bit 5 (0x20) is added, because
        // field 5 was set above whether or not the sender carried it, along with the bits
        // FileCheckRecord returns.
        uint32_t bits = fields;
        if (e->options & QV_TABLEO_FILE)
            bits |= 0x20 | FileCheckRecord(e, nr);
        EventQueue(e, nr, bits);
        return 1;
    }
    // Nothing is changed on a deleted record, yet the item counts as applied. Counting it as 0
    // could make a valid reply look empty and mark the peer exhausted.
    if (r->flags & QV_TRECF_DELETED)
        return 1;
    // An item that names no replicated field deletes a live record.
    if (!fields) {
        RecDelete(e, r);
        EventQueue(e, r, 0);
        return 1;
    }
    uint32_t changed = 0;
    for (uint32_t f = 0; f < e->fldSize; f++)
        if (texts[f] && !r->fields[f].Equal(texts[f])) {
            RecSetField(e, r, f, texts[f]);
            changed |= 1u << f;
        }
    // New size, time or digest: is the cached file still the record's?
    if (changed & 0x1C)
        changed |= FileCheckRecord(e, r);
    if (changed)
        EventQueue(e, r, changed);
    return 1;
}

// Compares the listed digests of the range last asked of the peer with the
// local records; the local digests are never replaced by a peer's.
void CQVClassTable::ChkReplyCheck(Entry* e, QVTablePeer* p, const uint8_t* data, uint32_t size)
{
    const uint32_t count = Get32(data + kHeader);
    // Summed in 64 bits, since start plus count may pass the 32-bit limit.
    const uint64_t end = static_cast<uint64_t>(p->chkAskStart) + p->chkAskCount;
    // The count is only the peer's claim; the test of the remaining size is what bounds the
    // reading.
    for (uint32_t i = 0, off = kHeader + 4; i < count && size - off >= kChkItem;
         i++, off += kChkItem) {
        const uint32_t recId = Get32(data + off);
        if (recId < p->chkAskStart || recId >= end)
            continue;
        QVTableRecord* r = RecById(e, recId);
        const uint8_t* digest = r ? RecDigest(e, r) : nullptr;
        if (digest && memcmp(digest, data + off + 4, 32) != 0) {
            DebugLine(e, "CQVClassTable::RecDigestCheck mismatch. uPrivID=%u, uRecID=%u",
                      IndexOf(e), recId);
            return;
        }
    }
}

// ---- serving ----

void CQVClassTable::Serve(Entry* e)
{
    // The peers are copied first because PeerPlace reorders e->peers during the second loop;
    // walking the live list could skip one peer and serve another twice.
    QVTablePeer* list[kPeerMax];
    uint32_t n = 0;
    for (uint32_t i = 0; i < e->peerCount; i++)
        if (e->peers[i]->disp)
            list[n++] = e->peers[i];
    for (uint32_t i = 0; i < n; i++) {
        PeerPlace(e, list[i]);
        ServePeer(e, list[i]);
    }
}

void CQVClassTable::ServePeer(Entry* e, QVTablePeer* p)
{
    // The bits are taken and cleared before the work, so a bit set while serving is kept for the
    // next Serve.
    const uint32_t bits = p->disp;
    p->disp = 0;
    auto has = [&](uint32_t code) { return (bits & (1u << code)) != 0; };
    auto send = [&](uint32_t code) {
        if (!SendCode(e, p, code))
            p->retry |= 1u << code;
    };
    if (has(QV_TMSG_QUERY)) {
        // The report goes out first; then the counters that came with the query may show something
        // to pull.
        send(QV_TMSG_REPORT);
        RecRequestDispatch(e, nullptr);
    }
    if (has(QV_TMSG_REPORT))
        RecRequestDispatch(e, nullptr);
    if (has(QV_TMSG_RECREQUEST))
        send(QV_TMSG_RECDATA);
    if (has(QV_TMSG_MDFREQUEST))
        send(QV_TMSG_MDFDATA);
    if (has(QV_TMSG_RECDATA)) {
        // Cleared before the dispatch, which would otherwise see its own finished request as still
        // open and return. If items took effect, the same peer is preferred for the next range; if
        // none did while records are still lacking, it is passed over until HeaderApply sees its
        // counters grow.
        p->state &= ~QV_TPEER_ASKREC;
        if (p->recAskCount) {
            RecRequestDispatch(e, p);
        } else {
            if (e->recIdDone < e->recIdTop)
                p->state |= QV_TPEER_EXHAUSTED;
            RecRequestDispatch(e, nullptr);
        }
    }
    if (has(QV_TMSG_MDFDATA)) {
        p->state &= ~QV_TPEER_ASKMDF;
        if (p->mdfAskCount) {
            MdfRequestDispatch(e, p);
        } else {
            if (e->mdfIdDone < e->mdfIdTop)
                p->state |= QV_TPEER_EXHAUSTED;
            MdfRequestDispatch(e, nullptr);
        }
    }
    if (has(QV_TMSG_CHKREQUEST)) {
        send(QV_TMSG_CHKREPLY);
        DebugLine(e, "CQVClassTable::PeerCtlDispChkRequest uPrivID=%u, uPeer=%u", IndexOf(e),
                  p->peer);
    }
    if (has(QV_TMSG_CHKREPLY))
        DebugLine(e, "CQVClassTable::PeerCtlDispChkReply uPrivID=%u, uPeer=%u", IndexOf(e),
                  p->peer);
    if (has(QV_TMSG_FILEREQUEST))
        ServeFileRequest(e, p);
    if (has(QV_TMSG_FILEREPLY))
        ServeFileReply(e, p);
}

// ---- pulling ----

void CQVClassTable::RecRequestDispatch(Entry* e, QVTablePeer* preferred)
{
    // Fixes the order of pulling: records first, modifications once no record is lacking, and
    // files after those.
    if (e->recIdDone >= e->recIdTop) {
        MdfRequestDispatch(e, nullptr);
        return;
    }
    for (uint32_t i = 0; i < e->peerCount; i++)
        if (e->peers[i]->state & (QV_TPEER_ASKREC | QV_TPEER_ASKMDF))
            return; // one request at a time per table
    const uint32_t skip = QV_TPEER_EXHAUSTED | QV_TPEER_ASKREC | QV_TPEER_ASKMDF;
    QVTablePeer* p = nullptr;
    if (preferred && !(preferred->state & skip) && preferred->recIdDone > e->recIdDone) {
        p = preferred;
    } else {
        // Picks the peer with the greatest lead. The strict comparison leaves a tie with the
        // earlier entry, the one with less load: with recIdDone 100 and peers at 120, 150 and 150,
        // the first 150 wins.
        uint32_t best = 0;
        for (uint32_t i = 0; i < e->peerCount; i++) {
            QVTablePeer* q = e->peers[i];
            if (!(q->state & skip) && q->recIdDone > e->recIdDone &&
                q->recIdDone - e->recIdDone > best) {
                best = q->recIdDone - e->recIdDone;
                p = q;
            }
        }
    }
    if (!p)
        return;
    // Measures the hole behind recIdDone, so that records already held are not fetched again. With
    // recIdDone 10, recIdTop 20 and record 14 present, the gap is 3; a peer whose recIdDone is 12
    // reduces the count to 2, and the request is for 11 and 12.
    uint32_t gap = 0;
    while (gap < kMaxItems && e->recIdDone + gap < e->recIdTop &&
           RecFind(e, e->recIdDone + gap + 1) == kNoPos)
        gap++;
    const uint32_t count = Min3(gap, p->recIdDone - e->recIdDone, kMaxItems);
    if (!count)
        return;
    // The state and range must be set before SendCode, which sends nothing without the ASKREC flag
    // and takes the range from these fields. A failed send keeps the flag, so the table starts no
    // second request while the retry is pending.
    p->state |= QV_TPEER_ASKREC;
    p->recAskStart = e->recIdDone + 1;
    p->recAskCount = count;
    p->askTime = m_uNow;
    if (!SendCode(e, p, QV_TMSG_RECREQUEST))
        p->retry |= 1u << QV_TMSG_RECREQUEST;
}

// The counterpart of RecRequestDispatch for modification IDs. It shares the rule of one open
// request, so a running record request blocks it too, and the exhausted mark, so a peer that gave
// no records is not asked for modifications either.
void CQVClassTable::MdfRequestDispatch(Entry* e, QVTablePeer* preferred)
{
    if (e->mdfIdDone >= e->mdfIdTop) {
        FileFetch(e); // nothing left to pull: the files of the records
        return;
    }
    for (uint32_t i = 0; i < e->peerCount; i++)
        if (e->peers[i]->state & (QV_TPEER_ASKREC | QV_TPEER_ASKMDF))
            return;
    const uint32_t skip = QV_TPEER_EXHAUSTED | QV_TPEER_ASKREC | QV_TPEER_ASKMDF;
    QVTablePeer* p = nullptr;
    if (preferred && !(preferred->state & skip) && preferred->mdfIdDone > e->mdfIdDone) {
        p = preferred;
    } else {
        uint32_t best = 0;
        for (uint32_t i = 0; i < e->peerCount; i++) {
            QVTablePeer* q = e->peers[i];
            if (!(q->state & skip) && q->mdfIdDone > e->mdfIdDone &&
                q->mdfIdDone - e->mdfIdDone > best) {
                best = q->mdfIdDone - e->mdfIdDone;
                p = q;
            }
        }
    }
    if (!p)
        return;
    // Counts the missing IDs up to the first one in mdfIndex: with mdfIdDone 5 and modification 8
    // already held, only 6 and 7 are requested.
    uint32_t gap = 0;
    while (gap < kMaxItems && e->mdfIdDone + gap < e->mdfIdTop &&
           !e->mdfIndex.count(e->mdfIdDone + gap + 1))
        gap++;
    const uint32_t count = Min3(gap, p->mdfIdDone - e->mdfIdDone, kMaxItems);
    if (!count)
        return;
    p->state |= QV_TPEER_ASKMDF;
    p->mdfAskStart = e->mdfIdDone + 1;
    p->mdfAskCount = count;
    p->askTime = m_uNow;
    if (!SendCode(e, p, QV_TMSG_MDFREQUEST))
        p->retry |= 1u << QV_TMSG_MDFREQUEST;
}
