// The Table class: entries, the IQVClass callbacks, the record store (record
// array sorted by record ID, modification index, key hash), conditions, the
// record events 39 and the query answers.
#include "CQVClassTable.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "IQVClassProc.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvOML.h"
#include "qvUtil.h"

namespace {

// Growth steps of the record array and of a record's modification list, counted in elements, and
// the bucket count KeyRebuild gives the key hash.
constexpr uint32_t kRecStep = 64;
constexpr uint32_t kMdfStep = 8;
constexpr uint32_t kHashBuckets = 256;
constexpr uint32_t kClassIndex = QV_CLASS_Table;

template <typename T>
T* Outer(QVListLink* link, size_t offset)
{
    // Steps back from a link embedded in a structure to the structure itself. Null stays null, so
    // the result of a list pop can be passed in directly.
    return link ? reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offset) : nullptr;
}

using Entry = CQVClassTable::Entry;

QVTableRecord* RecFromHash(QVListLink* link)
{
    return Outer<QVTableRecord>(link, offsetof(QVTableRecord, linkHash));
}

QVTableRecord* RecFromEvent(QVListLink* link)
{
    return Outer<QVTableRecord>(link, offsetof(QVTableRecord, linkEvent));
}

QVTableQueryItem* ItemFromLink(QVListLink* link)
{
    return Outer<QVTableQueryItem>(link, offsetof(QVTableQueryItem, link));
}

uint32_t FieldMaskOf(uint32_t fldSize)
{
    // A shift by 32 is undefined for a 32-bit value, so full width is handled apart. Three fields
    // give (1 << 3) - 1 = 7, bits 0 to 2.
    return fldSize >= 32 ? 0xFFFFFFFFu : ((1u << fldSize) - 1);
}

// Byte comparison as unsigned characters.
int Compare(const char* a, uint32_t aLen, const char* b, uint32_t bLen)
{
    // The common length decides first; when those bytes are equal the shorter text sorts lower, so
    // "ab" comes before "abc". With a common length of 0 memcmp is skipped and the lengths alone
    // decide.
    const uint32_t n = aLen < bLen ? aLen : bLen;
    const int r = n ? memcmp(a, b, n) : 0;
    if (r)
        return r;
    return aLen < bLen ? -1 : (aLen > bLen ? 1 : 0);
}

// "(%u){escaped text}" appended to out.
int AppendField(CQVStrBuf& out, uint32_t field, const CQVStrBuf& text)
{
    char head[24];
    snprintf(head, sizeof(head), "(%u){", field);
    // The encoder works in place, so it gets a copy and the record's own text stays unescaped.
    CQVStrBuf escaped(text);
    return qvOMLEncode(escaped) && out.Append(head) && out.AppendBuf(escaped) &&
        out.AppendChar('}');
}

// One {u32 FieldID, char Value[512]} of the structure forms, the text cut
// at 511 bytes.
void PutValue(uint8_t* out, uint32_t field, const CQVStrBuf& text)
{
    memcpy(out, &field, 4);
    // The whole value is zeroed first: the buffer is reused between messages, and this both ends
    // the text with a zero byte and keeps older contents out of the unused tail.
    memset(out + 4, 0, CQVClassTable::kValSize);
    uint32_t n = text.Length();
    if (n > CQVClassTable::kValSize - 1)
        n = CQVClassTable::kValSize - 1;
    if (n)
        memcpy(out + 4, text.Str(), n);
}

} // namespace

CQVClassTable::~CQVClassTable()
{
    OnClean();
}

// ---- IQVClass ----

int CQVClassTable::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                                uint32_t textMode)
{
    // Initializing a second time first drops whatever the earlier run still holds.
    OnClean();
    KeepServices(sys, proc, maxObjects, textMode);
    m_pBuf = static_cast<uint8_t*>(qvAlloc(kBufSize));
    QVUnitPoolOptions options;
    options.reuse = QVUnitReuse::FirstFreed;
    if (!m_req.Set("") || !m_pBuf || !m_entries.Init(maxObjects, options)) {
        OnClean();
        return 0;
    }
    if (m_proc)
        m_proc->SetTimer(kClassIndex, 1);
    return 1;
}

// Also runs from the destructor and after a failed OnInitialize, so it has to cope with a
// half-built or already cleaned object. Entries are emptied before the free items are released,
// because EntryEmpty moves each waiting query item onto m_freeItems.
void CQVClassTable::OnClean()
{
    // The node drops the internal objects itself.
    m_file.Clean(0);
    m_entries.ForEach([this](uint32_t, Entry& e) { EntryEmpty(&e); });
    m_entries.Clean();
    while (QVListLink* l = qvListPopFront(&m_freeItems))
        qvFree(ItemFromLink(l));
    m_uFileTables = 0;
    qvFree(m_pBuf);
    m_pBuf = nullptr;
}

// Entry states: 0 is a free slot, 2 is added but not open, 1 is open. A new entry starts at 2, and
// OnRequest then accepts nothing but QV_TREQ_OPEN for it.
int CQVClassTable::OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex)
{
    Entry* e = nullptr;
    const int index = m_entries.AllocIndex(&e);
    if (index < 0)
        return 0;
    if (flag & QV_TABLEO_FILE) {
        // m_file is shared by the file tables and started by the first of them; m_uFileTables
        // counts its users so that OnDelete knows when the last one leaves.
        if (!m_uFileTables && !m_file.Initialize(m_proc, this, m_textMode)) {
            // The slot was already taken, so it goes back; otherwise each failed start would use
            // up one index.
            m_entries.GiveBack(m_entries.HandleAt(static_cast<uint32_t>(index)));
            return 0;
        }
        m_uFileTables++;
    }
    if (m_proc)
        m_uSelfPeer = m_proc->GetSelfPeer();
    e->state = 2;
    e->object = object;
    e->group = assoc;
    e->options = flag;
    if (privIndex)
        *privIndex = static_cast<uint32_t>(index);
    return 1;
}

void CQVClassTable::OnDelete(uint32_t privIndex)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    // Read before EntryEmpty, which sets the options to 0.
    const bool file = (e->options & QV_TABLEO_FILE) != 0;
    EntryEmpty(e);
    m_entries.ReleaseIndex(privIndex);
    // The count drops once per file table, and m_file is cleaned when it reaches 0.
    if (file && m_uFileTables && --m_uFileTables == 0)
        m_file.Clean(1);
}

int CQVClassTable::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                             uint32_t handle)
{
    // The checks run from general to specific, and the error tells which one failed: an index out
    // of range, a slot without an object, an unknown method, missing data, and last a table that
    // is not open.
    if (privIndex >= m_entries.Count())
        return QV_ERR_PARAM;
    Entry* e = EntryOf(privIndex);
    if (!e)
        return QV_ERR_OBJECT;
    if (method < QV_TREQ_OPEN || method > QV_TREQ_QUERY)
        return QV_ERR_METHOD;
    if (!data)
        return QV_ERR_PARAM;
    if (method != QV_TREQ_OPEN && e->state != 1)
        return QV_ERR_STATE;
    switch (method) {
    case QV_TREQ_OPEN:
        return ReqOpen(e, data, size);
    case QV_TREQ_CONTROL:
        return ReqControl(e, data, size);
    case QV_TREQ_SORT:
        return ReqSort(e, data, size);
    case QV_TREQ_ADD:
        return ReqAdd(e, data, size);
    case QV_TREQ_DELETE:
        return ReqDelete(e, data, size);
    case QV_TREQ_MODIFY:
        return ReqModify(e, data, size);
    default:
        return ReqQuery(e, data, size, handle);
    }
}

int CQVClassTable::OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult*, uint32_t,
                           uint32_t peer)
{
    // Without a peer the answer is 1 and nothing is retried. With one, a result of type 0 retries
    // what is pending for that peer, provided the table is open and knows it.
    if (!peer)
        return 1;
    if (type != 0)
        return 0;
    Entry* e = EntryOf(privIndex);
    QVTablePeer* p = e && e->state == 1 ? PeerFind(e, peer) : nullptr;
    if (p)
        RetryPeer(e, p);
    return 0;
}

int CQVClassTable::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param,
                             uint32_t flag, uint32_t peer)
{
    Entry* e = EntryOf(privIndex);
    if (!e || !m_pBuf)
        return 0;
    uint32_t object = e->object, secondId = 0, queueCount = 0;
    // PeerReceive gets the addresses of method, object and param and may replace them, so the
    // method is tested after the call. Its result is the byte count handed on to Receive.
    int r = m_proc->PeerReceive(peer, &prio, &object, &method, &secondId, &param, &queueCount,
                                m_pBuf, kBufSize, flag);
    if (r < 0)
        return 0;
    if (method < QV_TMSG_COUNT)
        Receive(e, method, m_pBuf, static_cast<uint32_t>(r), peer);
    return 1;
}

// Runs the work that was put off through ObjDisp, one flag bit per kind. The peer list is
// refreshed first so that the later steps see the current peers. The return value holds the bits
// that still have work.
uint32_t CQVClassTable::OnDisp(uint32_t privIndex, uint32_t flags)
{
    Entry* e = EntryOf(privIndex);
    if (!e || e->state != 1)
        return 0;
    uint32_t left = 0;
    if (flags & QV_TDISP_PEERS)
        PeersRefresh(e);
    if (flags & QV_TDISP_SERVE)
        Serve(e);
    // One call answers one query and keeps the bit while others wait, so three waiting queries
    // take three dispatches.
    if ((flags & QV_TDISP_QUERY) && QueryAnswer(e))
        left |= QV_TDISP_QUERY;
    // The record is off the list before EventPost clears its queued flag, so it can be queued
    // again from then on; this loop would also pick up such an addition.
    if (flags & QV_TDISP_EVENTS)
        while (QVListLink* l = qvListPopFront(&e->events))
            EventPost(e, RecFromEvent(l));
    if (flags & QV_TDISP_REPORTALL)
        ReportAll(e);
    if (flags & QV_TDISP_QUERYALL)
        QueryAll(e);
    if (flags & QV_TDISP_PULL)
        RecRequestDispatch(e, nullptr);
    if (flags & QV_TDISP_FILES)
        FileFetch(e);
    return left;
}

void CQVClassTable::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    // The writer is stored in any state but 0, so a notice that arrives before the table is opened
    // is not lost.
    if (type == QV_NOTIFY_PEER) {
        e->writer = param;
        return;
    }
    if (type != QV_NOTIFY_SYNC || e->state != 1)
        return;
    // Looked up before the refresh: the second query is meant for a peer that was known already
    // and is still the same object afterwards, not for one the refresh has just added.
    QVTablePeer* known = PeerFind(e, param);
    PeersRefresh(e);
    // A peer whose table object just synced is asked again at the next tick:
    // its object may not have been there when it was first asked.
    if (known && flag && PeerFind(e, param) == known)
        known->timer |= 0x02;
}

// Drives everything that depends on time: it keeps the current second in m_uNow, reaps files while
// a file table exists, and for each open table retries peers, sends postponed queries and ends
// pulls that got no answer.
void CQVClassTable::OnTimer(uint32_t seconds)
{
    m_uNow = seconds;
    if (m_uFileTables)
        m_file.Reap();
    m_entries.ForEach([this, seconds](uint32_t, Entry& entry) {
        Entry* e = &entry;
        if (e->state != 1)
            return;
        for (uint32_t i = 0; i < e->peerCount; i++) {
            QVTablePeer* p = e->peers[i];
            if (p->retry)
                RetryPeer(e, p);
            FileTimer(e, p);
            if (p->timer & 0x02) {
                // Cleared before sending, so one notice leads to one query.
                p->timer &= ~0x02u;
                SendSimple(e, p, QV_TMSG_QUERY);
            }
            // A pull that is never answered (the peer dropped it, say
            // because its table was not open) must not stop pulling for good.
            if ((p->state & (QV_TPEER_ASKREC | QV_TPEER_ASKMDF)) &&
                seconds - p->askTime > kAskTimeout) {
                // With the ask bits cleared the peer counts as idle again. The dispatch requested
                // next carries QV_TDISP_PULL, for which OnDisp calls RecRequestDispatch.
                p->state &= ~(QV_TPEER_ASKREC | QV_TPEER_ASKMDF);
                m_proc->ObjDisp(e->object, QV_TDISP_PULL);
            }
        }
    });
}

const QVTableRecord* CQVClassTable::RecordOf(uint32_t index, uint32_t recId)
{
    // The record still belongs to the table; the pointer ends with the record, at the latest when
    // the entry is emptied.
    Entry* e = EntryOf(index);
    return e ? RecById(e, recId) : nullptr;
}

const QVTablePeer* CQVClassTable::PeerOf(uint32_t index, uint32_t peer)
{
    Entry* e = EntryOf(index);
    return e ? PeerFind(e, peer) : nullptr;
}

// ---- entries ----

Entry* CQVClassTable::EntryOf(uint32_t index)
{
    // A slot whose state is 0 counts as absent, even if the pool returns memory for it.
    Entry* e = m_entries.AtIndex(index);
    return e && e->state ? e : nullptr;
}

// Frees all that the entry holds and puts its fields back to their starting values. The state ends
// at 0, which makes EntryOf treat the slot as absent. The slot itself stays with the pool until
// the caller releases it.
void CQVClassTable::EntryEmpty(Entry* e)
{
    if (e->state)
        e->state = 2; // no longer open: nothing is sent or started while it empties
    // Peers go from the last to the first, so the index passed is the current end of the array.
    while (e->peerCount)
        PeerDelete(e, e->peerCount - 1);
    QueryDrop(e);
    // The list is reset without unlinking its members, since the links lie inside the records
    // freed next.
    e->events = CQVList{};
    for (uint32_t i = 0; i < e->recCount; i++)
        RecFree(e->recs[i]);
    qvFree(e->recs);
    e->recs = nullptr;
    e->recCap = e->recCount = e->live = 0;
    qvHashClean(&e->hash);
    e->mdfIndex.clear();
    e->cache.Free();
    e->state = e->object = e->group = e->options = e->writer = e->load = 0;
    e->maxRec = e->fldSize = 0;
    e->replMask = 0xFFFFFFFF;
    // No field has this number, so the fldSize tests in KeyAdd and KeyRemove read it as "no key".
    e->keyField = 0xFFFFFFFF;
    e->recIdTop = e->recIdDone = e->fileRecDone = 0;
    e->mdfIdTop = e->mdfIdDone = e->fileMdfDone = 0;
}

// ---- records ----

QVTableRecord* CQVClassTable::RecNew(Entry* e)
{
    auto* r = static_cast<QVTableRecord*>(qvAlloc(sizeof(QVTableRecord)));
    if (!r)
        return nullptr;
    // Plain memory is zeroed, while the texts come from new[] because they need their
    // constructors. RecFree has to mirror this: delete[] for the fields, qvFree for the rest. A
    // table without fields still gets one text.
    memset(static_cast<void*>(r), 0, sizeof(*r));
    r->fields = new (std::nothrow) CQVStrBuf[e->fldSize ? e->fldSize : 1];
    if (!r->fields) {
        qvFree(r);
        return nullptr;
    }
    return r;
}

void CQVClassTable::RecFree(QVTableRecord* r)
{
    if (!r)
        return;
    delete[] r->fields;
    qvFree(r->mdfs);
    qvFree(r);
}

// Binary search, which relies on recs being sorted by rising recId. With IDs 2, 5, 9 a search for
// 6 tries position 1 (5, too low), then position 2 (9, too high), and ends with kNoPos.
uint32_t CQVClassTable::RecFind(Entry* e, uint32_t recId)
{
    uint32_t lo = 0, hi = e->recCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t id = e->recs[mid]->recId;
        if (id == recId)
            return mid;
        if (id < recId)
            lo = mid + 1;
        else
            hi = mid;
    }
    return kNoPos;
}

QVTableRecord* CQVClassTable::RecById(Entry* e, uint32_t recId)
{
    const uint32_t pos = RecFind(e, recId);
    return pos == kNoPos ? nullptr : e->recs[pos];
}

// Room for one more record: MaxRec live records (0 in file mode: no bound
// but the array's), and array positions below 65535.
int CQVClassTable::RecRoom(Entry* e)
{
    // Deleted records keep their array position, so they count against kPosMax but not against
    // maxRec, which is compared with live.
    if (e->recCount >= kPosMax)
        return 0;
    if (e->maxRec && e->live >= e->maxRec)
        return 0;
    if (e->recCount < e->recCap)
        return 1;
    // The old array is released after the new one is filled, so a failed allocation leaves the
    // entry as it was. Capacity goes 0, 64, 128 and so on.
    const uint32_t cap = e->recCap + kRecStep;
    auto* grown = static_cast<QVTableRecord**>(qvAlloc(sizeof(QVTableRecord*) * cap));
    if (!grown)
        return 0;
    if (e->recCount)
        memcpy(grown, e->recs, sizeof(QVTableRecord*) * e->recCount);
    qvFree(e->recs);
    e->recs = grown;
    e->recCap = cap;
    return 1;
}

int CQVClassTable::RecAppend(Entry* e, QVTableRecord* r)
{
    // Room is checked before an ID is taken, so a failed append uses up no ID. On 0 the record is
    // not stored and remains the caller's to free.
    if (e->recIdTop == 0xFFFFFFFF || !RecRoom(e))
        return 0;
    const uint32_t oldTop = e->recIdTop;
    r->recId = ++e->recIdTop;
    // recIdDone is the highest ID up to which no record is missing. It follows the new ID when
    // there was no gap: top 7 and done 7 both become 8, but with done 5 it stays at 5 until record
    // 6 arrives.
    if (e->recIdDone == oldTop)
        e->recIdDone = e->recIdTop;
    r->pos = e->recCount;
    e->recs[e->recCount++] = r;
    e->live++;
    KeyAdd(e, r);
    return 1;
}

// A received record (its ID set) goes before the first record with a
// higher ID.
int CQVClassTable::RecInsert(Entry* e, QVTableRecord* r)
{
    if (!RecRoom(e))
        return 0;
    // Searches from the end and moves the higher records up by one. Putting ID 6 into 2, 5, 9
    // gives position 2, and 9 moves to position 3. An ID that is already present is not detected
    // here.
    uint32_t pos = e->recCount;
    while (pos > 0 && e->recs[pos - 1]->recId > r->recId)
        pos--;
    for (uint32_t i = e->recCount; i > pos; i--) {
        e->recs[i] = e->recs[i - 1];
        // Each moved record gets its new position, because recs[r->pos] == r must hold for stored
        // records: RecSetField and RecMatch depend on it.
        e->recs[i]->pos = i;
    }
    r->pos = pos;
    e->recs[pos] = r;
    e->recCount++;
    if (!(r->flags & QV_TRECF_DELETED))
        e->live++;
    // Deleted records enter the hash too; RecMatch passes over them.
    KeyAdd(e, r);
    RecIdDoneAdvance(e);
    return 1;
}

void CQVClassTable::RecIdDoneAdvance(Entry* e)
{
    // Moves over IDs that have arrived by now. With done 4, top 9 and records 5, 6 and 8 held, it
    // stops at 6 because 7 is missing. It does not go beyond recIdTop, which has to be raised
    // elsewhere.
    while (e->recIdDone < e->recIdTop && RecFind(e, e->recIdDone + 1) != kNoPos)
        e->recIdDone++;
}

void CQVClassTable::MdfIdDoneAdvance(Entry* e)
{
    // The same rule for modification IDs, looked up in mdfIndex because they are spread over the
    // records.
    while (e->mdfIdDone < e->mdfIdTop && e->mdfIndex.count(e->mdfIdDone + 1))
        e->mdfIdDone++;
}

// Appends a modification to the record and indexes it. 1, or 0 when
// memory runs out or the record's list is full.
int CQVClassTable::MdfHold(Entry* e, QVTableRecord* r, uint32_t id, uint32_t mask)
{
    if (r->mdfCount == r->mdfCap) {
        const uint32_t cap = r->mdfCap + kMdfStep;
        // The capacity is kept in 16 bits. In steps of 8 the largest that fits is 65528; the next,
        // 65536, is refused.
        if (cap > 0xFFFF)
            return 0;
        auto* grown = static_cast<QVTableMdf*>(qvAlloc(sizeof(QVTableMdf) * cap));
        if (!grown)
            return 0;
        if (r->mdfCount)
            memcpy(grown, r->mdfs, sizeof(QVTableMdf) * r->mdfCount);
        qvFree(r->mdfs);
        r->mdfs = grown;
        r->mdfCap = static_cast<uint16_t>(cap);
    }
    try {
        // Indexed before it is appended: if the insertion throws, the record's list is unchanged,
        // and once it succeeds the append cannot fail, as the room is already there.
        e->mdfIndex[id] = r;
    } catch (...) {
        return 0;
    }
    r->mdfs[r->mdfCount++] = {id, mask};
    return 1;
}

int CQVClassTable::MdfAdd(Entry* e, QVTableRecord* r, uint32_t mask)
{
    if (e->mdfIdTop == 0xFFFFFFFF || !MdfHold(e, r, e->mdfIdTop + 1, mask))
        return 0;
    // The top is raised after the modification is held, so a failure leaves no gap in the
    // numbering.
    e->mdfIdTop++;
    MdfIdDoneAdvance(e);
    return 1;
}

// Sets a field's text; a record whose key text changes moves to its new
// bucket, so a search on the key keeps finding it.
void CQVClassTable::RecSetField(Entry* e, QVTableRecord* r, uint32_t field, const char* text)
{
    if (field >= e->fldSize)
        return;
    // Only a stored record is in the key hash (a new one enters at append).
    const bool stored = r->pos < e->recCount && e->recs[r->pos] == r;
    const bool key = stored && field == e->keyField;
    // Must come before the assignment, since KeyRemove finds the bucket from the text the field
    // holds at that moment.
    if (key)
        KeyRemove(e, r);
    r->fields[field].Assign(text);
    if (key)
        KeyAdd(e, r);
    // The cached digest no longer matches the texts, so RecDigest has to compute it again.
    r->flags &= ~QV_TRECF_DIGEST;
}

void CQVClassTable::RecDelete(Entry* e, QVTableRecord* r)
{
    // A record is marked, not removed: it keeps its position, ID and texts, so the array stays
    // sorted and recIdDone stays valid. The early return keeps a second delete from lowering live
    // twice.
    if (r->flags & QV_TRECF_DELETED)
        return;
    r->flags |= QV_TRECF_DELETED;
    if (e->live)
        e->live--;
}

void CQVClassTable::KeyAdd(Entry* e, QVTableRecord* r)
{
    // Does nothing without a key field or without buckets, so callers need not test for either.
    if (e->keyField < e->fldSize && e->hash.buckets)
        qvHashAdd(&e->hash, &r->linkHash, r->fields[e->keyField].Str());
}

void CQVClassTable::KeyRemove(Entry* e, QVTableRecord* r)
{
    // A link that is in no list is left alone.
    if (e->keyField < e->fldSize && r->linkHash.list)
        qvHashRemove(&e->hash, &r->linkHash, r->fields[e->keyField].Str());
}

int CQVClassTable::KeyRebuild(Entry* e, uint32_t field)
{
    // The old links are reset before the hash is set up anew; otherwise KeyRemove would take a
    // record for linked by its old list pointer.
    for (uint32_t i = 0; i < e->recCount; i++)
        e->recs[i]->linkHash = QVListLink{};
    e->keyField = field;
    if (!qvHashInit(&e->hash, kHashBuckets))
        return 0;
    for (uint32_t i = 0; i < e->recCount; i++)
        KeyAdd(e, e->recs[i]);
    return 1;
}

// Operators: 0 equal, 1 greater, 2 less, 4 greater or equal, 5 less or equal, 6 begins with, 7
// ends with, 8 contains. The order is that of bytes, not numbers, so "10" is less than "9". An
// empty value matches any text with 6, 7 and 8.
bool CQVClassTable::CondMatch(uint32_t op, const char* text, uint32_t textLen, const char* value,
                              uint32_t valueLen)
{
    switch (op) {
    case 0:
        return Compare(text, textLen, value, valueLen) == 0;
    case 1:
        return Compare(text, textLen, value, valueLen) > 0;
    case 2:
        return Compare(text, textLen, value, valueLen) < 0;
    case 4:
        return Compare(text, textLen, value, valueLen) >= 0;
    case 5:
        return Compare(text, textLen, value, valueLen) <= 0;
    case 6:
        return textLen >= valueLen && memcmp(text, value, valueLen) == 0;
    case 7:
        return textLen >= valueLen && memcmp(text + textLen - valueLen, value, valueLen) == 0;
    case 8:
        if (valueLen > textLen)
            return false;
        // The last start tried is textLen - valueLen. For "ca" in "abcab" i may run from 0 to 3
        // and matches at 2. The length check above keeps the first comparison inside the text.
        for (uint32_t i = 0; i + valueLen <= textLen; i++)
            if (memcmp(text + i, value, valueLen) == 0)
                return true;
        return false;
    default:
        return false; // 3 and unknown operators never match
    }
}

// The first position at or after start whose record matches (deleted
// records never do); kNoPos for none. Equality on the key field looks in
// the key's bucket only.
uint32_t CQVClassTable::RecMatch(Entry* e, uint32_t start, uint32_t op, uint32_t field,
                                 const char* value)
{
    const uint32_t valueLen = static_cast<uint32_t>(strlen(value));
    // The field must be below fldSize, because the record's texts are indexed with it directly.
    if (op == 0 && field == e->keyField && e->hash.buckets) {
        uint32_t best = kNoPos;
        // The bucket is not sorted by position, so all of it is searched for the lowest position
        // from start on. The text is compared again because different keys can share a bucket.
        for (QVListLink* l = qvHashFind(&e->hash, value); l; l = l->next) {
            const QVTableRecord* r = RecFromHash(l);
            if (!(r->flags & QV_TRECF_DELETED) && r->pos >= start && r->pos < best &&
                r->fields[field].Equal(value))
                best = r->pos;
        }
        return best;
    }
    for (uint32_t pos = start; pos < e->recCount; pos++) {
        const QVTableRecord* r = e->recs[pos];
        if (r->flags & QV_TRECF_DELETED)
            continue;
        const CQVStrBuf& text = r->fields[field];
        if (CondMatch(op, text.Str(), text.Length(), value, valueLen))
            return pos;
    }
    return kNoPos;
}

// SHA-256 over the field texts in field order, computed when not valid.
const uint8_t* CQVClassTable::RecDigest(Entry* e, QVTableRecord* r)
{
    // The flag is set after both steps succeed, so a failure returns null and the next call starts
    // afresh.
    if (!(r->flags & QV_TRECF_DIGEST)) {
        CQVStrBuf all;
        for (uint32_t i = 0; i < e->fldSize; i++)
            if (!all.AppendBuf(r->fields[i]))
                return nullptr;
        if (!qvSHA256(all.Str(), all.Length(), r->digest, sizeof(r->digest)))
            return nullptr;
        r->flags |= QV_TRECF_DIGEST;
    }
    return r->digest;
}

// ---- events ----

void CQVClassTable::EventQueue(Entry* e, QVTableRecord* r, uint32_t bits)
{
    // Changes that come before the event is posted are merged: bits 1 and then 4 give one event
    // with bits 5. A record is in the list at most once, and the dispatch is requested when it
    // enters.
    r->eventBits |= bits;
    if (r->flags & QV_TRECF_QUEUED)
        return;
    r->flags |= QV_TRECF_QUEUED;
    qvListAppend(&e->events, &r->linkEvent);
    m_proc->ObjDisp(e->object, QV_TDISP_EVENTS);
}

uint32_t CQVClassTable::NextLiveId(Entry* e, uint32_t pos)
{
    // 0 can stand for "none" because RecAppend gives out IDs from 1 upward.
    for (uint32_t i = pos + 1; i < e->recCount; i++)
        if (!(e->recs[i]->flags & QV_TRECF_DELETED))
            return e->recs[i]->recId;
    return 0;
}

// Event 39 for one record with the fields changed since its last event.
void CQVClassTable::EventPost(Entry* e, QVTableRecord* r)
{
    r->flags &= ~QV_TRECF_QUEUED;
    // A deleted record is reported without fields and with Action 0. Otherwise, changes to fields
    // 0 and 2 give bits 5, n = 2 and Action 1.
    uint32_t bits = (r->flags & QV_TRECF_DELETED) ? 0 : r->eventBits & FieldMaskOf(e->fldSize);
    r->eventBits = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < e->fldSize; i++)
        n += (bits >> i) & 1;
    const uint32_t head[5] = {r->recId, e->recIdTop, NextLiveId(e, r->pos), n ? 1u : 0u, n};
    if (m_textMode) {
        char text[160];
        snprintf(text, sizeof(text),
                 "(RecID){%u}(TopID){%u}(NextID){%u}(Action){%u}(ValSize){%u}(ValList){", head[0],
                 head[1], head[2], head[3], head[4]);
        CQVStrBuf out(text);
        for (uint32_t i = 0; i < e->fldSize; i++)
            if (((bits >> i) & 1) && !AppendField(out, i, r->fields[i]))
                return;
        if (out.AppendChar('}'))
            m_proc->ObjExtRequest(e->object, QV_TEV_RECORD, out.Str(), 0, 0, 0, 1);
        return;
    }
    // m_pBuf is also the buffer OnReceive hands to Receive, so posting while a message is being
    // handled would overwrite it. EventQueue avoids that by leaving the posting to OnDisp.
    memcpy(m_pBuf, head, sizeof(head));
    uint32_t size = sizeof(head);
    for (uint32_t i = 0; i < e->fldSize; i++)
        if ((bits >> i) & 1) {
            PutValue(m_pBuf + size, i, r->fields[i]);
            size += 4 + kValSize;
        }
    m_proc->ObjExtRequest(e->object, QV_TEV_RECORD, m_pBuf, size, 0, 0, 0);
}

// Event 31: one line of at most 1023 bytes; the host gets it without a
// line end.
void CQVClassTable::DebugLine(Entry* e, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0)
        return;
    // The finished line is passed as an argument, so a percent sign in it is not read as a format.
    qvDebugOut("%s", line);
    // vsnprintf returns the length the full text would have had: 2000 for a 2000-byte line of
    // which 1023 bytes are kept. The length is therefore measured again.
    const uint32_t len = static_cast<uint32_t>(strlen(line));
    m_proc->ObjExtRequest(e->object, QV_EVENT_DEBUG, line, m_textMode ? 0 : len, 0, 0,
                          m_textMode ? 1 : 0);
}

// ---- query answers ----

void CQVClassTable::QueryDrop(Entry* e)
{
    // Drops the waiting queries without a reply; their items go to the free list for reuse and are
    // released in OnClean.
    while (QVListLink* l = qvListPopFront(&e->queries))
        qvListPushFront(&m_freeItems, l);
}

void CQVClassTable::QueryEmpty(Entry* e, uint32_t handle)
{
    // The reply for a query that found no record: it still carries the top ID, with a count of 0.
    if (m_textMode) {
        char text[96];
        snprintf(text, sizeof(text), "(TopID){%u}(RecSize){0}(RecList){}", e->recIdTop);
        m_proc->ObjReply(e->object, 0, text, 0, handle, 1);
        return;
    }
    const uint32_t out[2] = {e->recIdTop, 0};
    m_proc->ObjReply(e->object, 0, out, sizeof(out), handle, 0);
}

// Answers the oldest query; 1 while further queries wait.
int CQVClassTable::QueryAnswer(Entry* e)
{
    QVListLink* first = e->queries.head;
    if (!first)
        return 0;
    // Items with the same seq form one query and stand next to each other in the list. They share
    // one reply, sent to the handle of the first.
    const uint32_t seq = ItemFromLink(first)->seq;
    const uint32_t handle = ItemFromLink(first)->handle;
    CQVStrBuf list;
    uint32_t size = 8; // structure form: {TopID, RecSize}
    uint32_t count = 0;
    while (e->queries.head && ItemFromLink(e->queries.head)->seq == seq) {
        QVListLink* l = qvListPopFront(&e->queries);
        QVTableQueryItem* item = ItemFromLink(l);
        // The item can still be read after this: it stays allocated, and nothing in this loop
        // takes items from the free list.
        qvListPushFront(&m_freeItems, l);
        // RecInsert may have moved the record up since the query was made, so the stored position
        // counts only if the ID there is still the same.
        if (item->pos >= e->recCount || e->recs[item->pos]->recId != item->recId)
            continue; // the record moved or went since the query
        QVTableRecord* r = e->recs[item->pos];
        const uint32_t mask = item->mask & FieldMaskOf(e->fldSize);
        uint32_t n = 0;
        for (uint32_t i = 0; i < e->fldSize; i++)
            n += (mask >> i) & 1;
        if (!m_textMode) {
            // With 512-byte values a record of two fields needs 8 + 516 * 2 = 1040 bytes. One that
            // does not fit is skipped, and a smaller one after it may still go in.
            const uint32_t need = 8 + (4 + kValSize) * n;
            if (size + need > kBufSize)
                continue;
            const uint32_t head[2] = {r->recId, n};
            memcpy(m_pBuf + size, head, 8);
            size += 8;
            for (uint32_t i = 0; i < e->fldSize; i++)
                if ((mask >> i) & 1) {
                    PutValue(m_pBuf + size, i, r->fields[i]);
                    size += 4 + kValSize;
                }
            count++;
            continue;
        }
        char head[96];
        snprintf(head, sizeof(head), "(RecID){%u}(ValSize){%u}(ValList){", r->recId, n);
        CQVStrBuf one(head);
        bool ok = true;
        for (uint32_t i = 0; ok && i < e->fldSize; i++)
            if ((mask >> i) & 1)
                ok = AppendField(one, i, r->fields[i]) != 0;
        ok = ok && one.AppendChar('}');
        // A record that no longer fits the answer is left out.
        if (!ok || list.Length() + one.Length() + 96 > kBufSize || !list.AppendBuf(one))
            continue;
        count++;
    }
    // The head is written last in both forms, because the count is known only after the loop. The
    // text form kept 96 bytes spare for it; the structure form left the first 8 bytes of the
    // buffer free.
    if (m_textMode) {
        char head[96];
        snprintf(head, sizeof(head), "(TopID){%u}(RecSize){%u}(RecList){", e->recIdTop, count);
        CQVStrBuf out(head);
        if (out.AppendBuf(list) && out.AppendChar('}'))
            m_proc->ObjReply(e->object, 0, out.Str(), 0, handle, 1);
    } else {
        const uint32_t head[2] = {e->recIdTop, count};
        memcpy(m_pBuf, head, 8);
        m_proc->ObjReply(e->object, 0, m_pBuf, size, handle, 0);
    }
    return e->queries.head != nullptr;
}
