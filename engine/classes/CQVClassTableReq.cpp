// The Table class's requests: 32 open, 33 control, 34 key field, 35 add,
// 36 delete, 37 modify and 38 query, each as an OML text (size 0) or as a
// structure recognised by its exact size. Field ids at or above the
// table's FldSize are refused with 2, and so is a list with more values
// than FldSize, before anything is stored.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CQVCache.h"
#include "CQVClassTable.h"
#include "IQVClassProc.h"
#include "qvAlloc.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kOpenSize = 264;   // {u32 MaxRec, u32 FldSize, char Param[256]}
constexpr uint32_t kPairSize = 8;     // {u32, u32} of requests 33 and 34
constexpr uint32_t kValueRec = 516;   // {u32 FieldID, char Value[512]}
constexpr uint32_t kCondSize = 520;   // {u32 Operator, u32 FieldID, char Value[512]}
constexpr uint32_t kDeleteSize = 528; // {u32 RecID, u32 RecSize, condition}
// ReadRange and ReqModify read the condition at offset 8, after two u32 values, so the sizes have
// to stay in step: 8 + 520 = 528.
static_assert(kDeleteSize == 8 + kCondSize);
// 255 characters and their NUL fill the 256-byte Param field, and ReqOpen applies the same limit
// to the text form.
constexpr uint32_t kParamMax = 255;
constexpr uint32_t kFileFields = 6;
// One bit for each of the fields 0 to 5 that CacheFill supplies.
constexpr uint32_t kFileMask = 0x3F;

// memcpy lets the value sit at any offset of the request, aligned or not, and it is taken in the
// host's byte order.
uint32_t U32At(const uint8_t* in)
{
    uint32_t v;
    memcpy(&v, in, 4);
    return v;
}

// Fixed-size text fields are checked with this before they are used as C strings, so that reading
// them stops inside the field.
bool HasNul(const void* field, uint32_t size)
{
    return memchr(field, 0, size) != nullptr;
}

} // namespace

// ---- text forms ----

int CQVClassTable::TextCond(Cond* cond)
{
    uint32_t v = 0;
    // An operator or field id that cannot be read becomes 0xFFFFFFFF instead of an error. The
    // function has no failing path, which is why ReqModify can ignore its result.
    cond->op = m_req.GetUIntOrAll("Cond.Operator", &v) ? v : 0xFFFFFFFF;
    cond->field = m_req.GetUIntOrAll("Cond.FieldID", &v) ? v : 0xFFFFFFFF;
    const char* value = m_req.Get("Cond.Value");
    cond->value[0] = 0;
    if (value && strlen(value) < kValSize)
        memcpy(cond->value, value, strlen(value) + 1);
    return QV_OK;
}

// The children of "ValList": element name the field id, content the text.
int CQVClassTable::TextValues(Entry* e, Values* values)
{
    const uint32_t n = m_req.ChildCount("ValList.", e->fldSize);
    if (n > e->fldSize)
        return QV_ERR_PARAM; // more values than fields: nothing is stored
    for (uint32_t i = 0; i < n; i++) {
        if (!m_req.ChildAt("ValList.", i))
            return QV_ERR_PARAM;
        uint32_t id = 0;
        // The bound on id matters beyond this loop: callers use the stored ids as indexes into a
        // record's fields and as shift counts for the field masks, without testing them again.
        const int ok = CQVReqText::ToUIntOrAll(m_req.ChildName(), &id) && id < e->fldSize;
        const char* text = ok ? m_req.ChildContent() : nullptr;
        // An empty text counts as stored whatever Assign returns, so only a non-empty text that
        // could not be kept ends in QV_ERR_SYSTEM.
        const int stored = text && (values->texts[i].Assign(text) || !text[0]);
        if (!text)
            return QV_ERR_PARAM;
        if (!stored)
            return QV_ERR_SYSTEM;
        values->ids[i] = id;
    }
    values->n = n;
    return QV_OK;
}

// The caller must already have matched the request size against n, because the records are read
// here without a length check. A record that fails ends the whole list.
int CQVClassTable::BinValues(Entry* e, const uint8_t* in, uint32_t n, Values* values)
{
    if (n > e->fldSize)
        return QV_ERR_PARAM;
    for (uint32_t i = 0; i < n; i++) {
        // Records lie back to back: record 2 starts at 516 * 2 = 1032, with its id there and its
        // text at 1036.
        const uint8_t* rec = in + kValueRec * i;
        const uint32_t id = U32At(rec);
        if (id >= e->fldSize || !HasNul(rec + 4, kValSize))
            return QV_ERR_PARAM;
        if (!values->texts[i].Assign(reinterpret_cast<const char*>(rec + 4)) && rec[4])
            return QV_ERR_SYSTEM;
        values->ids[i] = id;
    }
    values->n = n;
    return QV_OK;
}

static void CondFromBin(const uint8_t* in, uint32_t* op, uint32_t* field, char* value)
{
    *op = U32At(in);
    *field = U32At(in + 4);
    // The last byte is forced to NUL, so an unterminated condition value is cut short, whereas
    // BinValues refuses an unterminated field value.
    memcpy(value, in + 8, CQVClassTable::kValSize);
    value[CQVClassTable::kValSize - 1] = 0;
}

// A condition that applies must name a field of the table.
int CQVClassTable::CondCheck(Entry* e, const Cond& cond)
{
    return cond.Applies() && cond.field >= e->fldSize ? QV_ERR_PARAM : QV_OK;
}

// A table whose writer is 0 accepts changes from this node; otherwise only the peer that is the
// writer may add, delete or modify.
int CQVClassTable::NotWriter(const Entry* e) const
{
    return e->writer && e->writer != m_uSelfPeer;
}

// The record's texts with the values applied stay within the limit that
// lets the record travel in one message.
int CQVClassTable::TextFits(Entry* e, const QVTableRecord* r, const Values& values)
{
    // Adds up each field's length plus 8, using the new text where a value replaces the field.
    // Lengths 10, 0 and 5 give 18 + 8 + 13 = 39. When an id occurs twice the later value counts,
    // matching the order in which ReqAdd and ReqModify apply the values.
    uint32_t total = 0;
    for (uint32_t f = 0; f < e->fldSize; f++) {
        uint32_t len = r->fields[f].Length();
        for (uint32_t i = 0; i < values.n; i++)
            if (values.ids[i] == f)
                len = values.texts[i].Length();
        total += len + 8;
        if (total > kTextMax)
            return 0;
    }
    return 1;
}

// ---- file mode ----

// Fields 0 to 5 of a file record from the URL cache; the changed fields are
// added to *changed. 1, or 0 when the cache does not know the URL's file.
bool CQVClassTable::CacheLookup(const Entry* e, const char* url, CacheFile* out)
{
    if (!url || !qvCacheGetInfo(e->cache.Str(), url, out->local, &out->size, out->time, out->sha))
        return false;
    // Record fields are texts, so the size is kept as decimal digits; CacheFill can then compare
    // it with the field like the others.
    snprintf(out->sizeText, sizeof(out->sizeText), "%llu",
             static_cast<unsigned long long>(out->size));
    return qvBase64Encode32(out->sha, out->digest, sizeof(out->digest)) != 0;
}

// The lookup is complete before the first field is written, so a URL the cache cannot resolve
// leaves both the record and *changed as they were.
int CQVClassTable::CacheFill(Entry* e, QVTableRecord* r, const char* url, uint32_t* changed)
{
    CacheFile file;
    if (!CacheLookup(e, url, &file))
        return 0;
    // The position in this array is the field number: URL, local path, size, time, digest and
    // status. ReqOpen's replMask and ModifyFile's test of field 5 depend on this order.
    const char* texts[kFileFields] = {url, file.local, file.sizeText, file.time, file.digest, "3"};
    for (uint32_t f = 0; f < kFileFields; f++)
        if (!r->fields[f].Equal(texts[f])) {
            RecSetField(e, r, f, texts[f]);
            *changed |= 1u << f;
        }
    return 1;
}

// Builds a file record from the URL given as field 0; the caller still owns r and frees it when
// this fails.
int CQVClassTable::AddFile(Entry* e, QVTableRecord* r, const Values& values, uint32_t* bits)
{
    const char* url = nullptr;
    for (uint32_t i = 0; i < values.n; i++)
        if (values.ids[i] == 0)
            url = values.texts[i].Str();
    if (!url || !url[0])
        return QV_ERR_PARAM;
    // Searches from position 0 for a record whose field 0 holds this URL, so that one file is not
    // added twice.
    if (RecMatch(e, 0, 0, 0, url) != kNoPos)
        return QV_ERR_EXISTS;
    uint32_t changed = 0;
    if (!CacheFill(e, r, url, &changed))
        return QV_ERR_NOFILE;
    *bits = kFileMask;
    // Values for fields 1 to 5 are passed over, since the cache has supplied them; only fields
    // from 6 up are taken from the request. With values for fields 0 and 7, *bits ends as 0x3F |
    // 0x80 = 0xBF.
    for (uint32_t i = 0; i < values.n; i++)
        if (values.ids[i] >= kFileFields) {
            if (!r->fields[values.ids[i]].AssignBuf(values.texts[i]) && !values.texts[i].Empty())
                return QV_ERR_SYSTEM;
            *bits |= 1u << values.ids[i];
        }
    return QV_OK;
}

int CQVClassTable::ModifyFile(Entry* e, QVTableRecord* r, const Values& values, uint32_t* changed)
{
    // Only a record whose status is "3", the value CacheFill writes, can be modified.
    if (!r->fields[5].Equal("3"))
        return QV_ERR_STATE;
    for (uint32_t i = 0; i < values.n; i++) {
        if (values.ids[i] != 0)
            continue;
        // A file record keeps its URL. Sending the same URL again refreshes the other cache
        // fields, while a different one is refused.
        if (!r->fields[0].Equal(values.texts[i].Str()))
            return QV_ERR_BUSY;
        // The copy keeps the URL independent of the record's own storage while CacheFill may be
        // rewriting that record's fields.
        CQVStrBuf url(r->fields[0]);
        if (!CacheFill(e, r, url.Str(), changed))
            return QV_ERR_NOFILE;
    }
    // Fields 1 to 5 in the request are ignored here too, and a field whose text is unchanged sets
    // no bit.
    for (uint32_t i = 0; i < values.n; i++)
        if (values.ids[i] >= kFileFields &&
            !r->fields[values.ids[i]].Equal(values.texts[i].Str())) {
            RecSetField(e, r, values.ids[i], values.texts[i].Str());
            *changed |= 1u << values.ids[i];
        }
    return QV_OK;
}

// ---- requests ----

int CQVClassTable::ReqOpen(Entry* e, const void* data, uint32_t size)
{
    // Opening is possible only from state 2. The state becomes 1 at the very end, so a refused
    // open can be tried again.
    if (e->state != 2)
        return QV_ERR_STATE;
    struct {
        uint32_t maxRec;
        uint32_t fldSize;
        char param[256];
    } req = {};
    static_assert(sizeof(req) == kOpenSize);
    CQVStrBuf param;
    CQVStrBuf cache;
    bool text = false;
    const int r = m_req.Open(data, size, &req, sizeof(req), &text);
    if (r != QV_OK)
        return r;
    uint32_t& maxRec = req.maxRec;
    uint32_t& fldSize = req.fldSize;
    if (text) {
        if (!m_req.GetUIntOrAll("MaxRec", &maxRec) || !m_req.GetUIntOrAll("FldSize", &fldSize))
            return QV_ERR_PARAM;
        // "Cache" inside Param's elements, or Param as an escaped text.
        if (const char* direct = m_req.Get("Param.Cache"))
            cache.Assign(direct);
        else if (const char* escaped = m_req.Get("Param"))
            param.Assign(escaped);
    } else {
        if (!HasNul(req.param, sizeof(req.param)))
            return QV_ERR_PARAM;
        param.Assign(req.param);
    }
    // The field masks are built with 1u << id in a 32-bit value, so they depend on kFieldMax being
    // no more than 32.
    if (param.Length() > kParamMax || maxRec >= kPosMax || fldSize > kFieldMax)
        return QV_ERR_PARAM;
    if (e->options & QV_TABLEO_FILE) {
        // Param may itself be an OML text holding Cache. Parsing it replaces what m_req held, so
        // MaxRec and FldSize have to be read before this point.
        if (cache.Empty() && !param.Empty()) {
            if (!m_req.Set(param.Str()))
                return QV_ERR_SYSTEM;
            cache.Assign(m_req.Get("Cache"));
        }
        if (cache.Empty())
            return QV_ERR_PARAM;
        // A file table needs room for the six cache fields: a FldSize of 3 is raised to 6, while 8
        // stays 8. Unlike in a plain table, zero is therefore accepted.
        if (fldSize < kFileFields)
            fldSize = kFileFields;
        e->keyField = 0;
        // 0xDD is 1101 1101 in binary, so bits 1 and 5 are the ones cleared.
        e->replMask = 0xFFFFFFDD; // local path and status stay local
        e->cache = cache;
    } else {
        if (!fldSize || !maxRec)
            return QV_ERR_PARAM;
        e->replMask = 0xFFFFFFFF;
    }
    // The hash is set up before state changes, so a failure here does not leave the table marked
    // as open.
    if (!qvHashInit(&e->hash, 256))
        return QV_ERR_SYSTEM;
    e->maxRec = maxRec;
    e->fldSize = fldSize;
    e->state = 1;
    m_proc->ObjDisp(e->object, QV_TDISP_PEERS | QV_TDISP_QUERYALL);
    return QV_OK;
}

// Reads two numbers from either form. In the binary form Open has already filled pair, so only a
// text request goes on to look up the names. A second value that is not needed may be missing,
// which is why callers preset pair.
int CQVClassTable::ReadPair(const void* data, uint32_t size, const char* first, const char* second,
                            bool secondNeeded, uint32_t pair[2])
{
    bool text = false;
    const int r = m_req.Open(data, size, pair, kPairSize, &text);
    if (r != QV_OK || !text)
        return r;
    if (!m_req.GetUIntOrAll(first, &pair[0]))
        return QV_ERR_PARAM;
    return m_req.GetUIntOrAll(second, &pair[1]) || !secondNeeded ? QV_OK : QV_ERR_PARAM;
}

int CQVClassTable::ReqControl(Entry* e, const void* data, uint32_t size)
{
    uint32_t pair[2] = {0, 0};
    if (const int r = ReadPair(data, size, "Action", "Param", false, pair); r != QV_OK)
        return r;
    const uint32_t action = pair[0], param = pair[1];
    if (action == 0) {
        m_proc->ObjDisp(e->object, QV_TDISP_PULL);
        return QV_OK;
    }
    if (action != 1)
        return QV_ERR_PARAM;
    if (e->recIdDone == e->recIdTop)
        return QV_OK;
    // The node stops waiting for that many missing record IDs.
    const uint32_t gap = e->recIdTop - e->recIdDone;
    // The step is limited to the gap, so recIdDone cannot pass recIdTop. With 10 done and 15 at
    // the top, a Param of 3 gives 13 and a Param of 9 gives 15.
    e->recIdDone += param < gap ? param : gap;
    RecIdDoneAdvance(e);
    m_proc->ObjDisp(e->object, QV_TDISP_REPORTALL);
    return QV_OK;
}

int CQVClassTable::ReqSort(Entry* e, const void* data, uint32_t size)
{
    uint32_t pair[2] = {0, 0};
    if (const int r = ReadPair(data, size, "SortMode", "FieldID", true, pair); r != QV_OK)
        return r;
    const uint32_t field = pair[1];
    if (field >= e->fldSize)
        return QV_ERR_PARAM;
    // Naming the current key field again succeeds without a rebuild.
    if (field != e->keyField && !KeyRebuild(e, field))
        return QV_ERR_SYSTEM;
    return QV_OK;
}

int CQVClassTable::ReqAdd(Entry* e, const void* data, uint32_t size)
{
    if (NotWriter(e))
        return QV_ERR_BUSY;
    Values values;
    int r = QV_OK;
    if (size == 0) {
        r = m_req.Set(static_cast<const char*>(data)) ? QV_OK : QV_ERR_SYSTEM;
        if (r == QV_OK)
            r = TextValues(e, &values);
    } else {
        const uint8_t* in = static_cast<const uint8_t*>(data);
        // A request shorter than 4 bytes gets n = 0 and is refused below without being read.
        const uint32_t n = size >= 4 ? U32At(in) : 0;
        // n is limited before the size is compared, which keeps the multiplication from wrapping.
        // Two values need exactly 4 + 516 * 2 = 1036 bytes.
        if (n == 0 || n > kFieldMax || size != 4 + kValueRec * n)
            return QV_ERR_PARAM;
        r = BinValues(e, in + 4, n, &values);
    }
    if (r != QV_OK)
        return r;
    if (values.n == 0)
        return QV_ERR_PARAM;
    // The record belongs to this function until RecAppend succeeds, so the errors from here on are
    // gathered in r and lead to the single RecFree below.
    QVTableRecord* rec = RecNew(e);
    if (!rec)
        return QV_ERR_SYSTEM;
    uint32_t bits = 0;
    if (e->options & QV_TABLEO_FILE) {
        r = AddFile(e, rec, values, &bits);
    } else {
        r = TextFits(e, rec, values) ? QV_OK : QV_ERR_PARAM;
        // An error stops the loop at once. The half-filled record is not in the table yet, so
        // nothing has to be undone there.
        for (uint32_t i = 0; r == QV_OK && i < values.n; i++) {
            if (!rec->fields[values.ids[i]].AssignBuf(values.texts[i]) && !values.texts[i].Empty())
                r = QV_ERR_SYSTEM;
            bits |= 1u << values.ids[i];
        }
    }
    if (r == QV_OK && !RecAppend(e, rec))
        r = QV_ERR_SYSTEM;
    if (r != QV_OK) {
        RecFree(rec);
        return r;
    }
    FileDoneAdvance(e);
    EventQueue(e, rec, bits);
    m_proc->ObjDisp(e->object, QV_TDISP_REPORTALL);
    return QV_OK;
}

// Delete and query share these first 528 bytes. In the text form m_req stays set afterwards, and
// ReqQuery relies on that to read FldIDList.
int CQVClassTable::ReadRange(const void* data, uint32_t size, uint32_t* recId, uint32_t* recSize,
                             Cond* cond)
{
    if (size == 0) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        if (!m_req.GetUIntOrAll("RecID", recId) || !m_req.GetUIntOrAll("RecSize", recSize))
            return QV_ERR_PARAM;
        return TextCond(cond);
    }
    if (size < kDeleteSize)
        return QV_ERR_PARAM;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    *recId = U32At(in);
    *recSize = U32At(in + 4);
    CondFromBin(in + 8, &cond->op, &cond->field, cond->value);
    return QV_OK;
}

int CQVClassTable::ReqDelete(Entry* e, const void* data, uint32_t size)
{
    uint32_t recId = 0, recSize = 0;
    Cond cond;
    if (size != 0 && size != kDeleteSize)
        return QV_ERR_PARAM;
    if (const int r = ReadRange(data, size, &recId, &recSize, &cond); r != QV_OK)
        return r;
    if (NotWriter(e))
        return QV_ERR_BUSY;
    if (CondCheck(e, cond) != QV_OK)
        return QV_ERR_PARAM;
    if (recSize == 0)
        return QV_OK;
    // RecID 0 means from the first position. An id that is not found is no error, since there is
    // nothing to delete.
    uint32_t pos = recId == 0 ? 0 : RecFind(e, recId);
    if (pos == kNoPos)
        return QV_OK;
    uint32_t deleted = 0;
    int result = QV_OK;
    while (deleted < recSize) {
        // With a condition RecMatch finds the next position from pos on; without one the loop only
        // steps over records already deleted. The search resumes one past the last deletion, so
        // RecSize limits deletions, not positions visited.
        if (cond.Applies())
            pos = RecMatch(e, pos, cond.op, cond.field, cond.value);
        else
            while (pos < e->recCount && (e->recs[pos]->flags & QV_TRECF_DELETED))
                pos++;
        if (pos == kNoPos || pos >= e->recCount)
            break;
        QVTableRecord* rec = e->recs[pos];
        // Mask 0 records a deletion. It is recorded before RecDelete, so if it fails this record
        // stays in place.
        if (!MdfAdd(e, rec, 0)) {
            result = QV_ERR_SYSTEM;
            break;
        }
        RecDelete(e, rec);
        EventQueue(e, rec, 0);
        deleted++;
        pos++;
    }
    // Also reached after a failure part way: the records deleted before it stay deleted and still
    // have to be reported, even though the request returns an error.
    if (deleted) {
        FileDoneAdvance(e);
        m_proc->ObjDisp(e->object, QV_TDISP_REPORTALL);
    }
    return result;
}

int CQVClassTable::ReqModify(Entry* e, const void* data, uint32_t size)
{
    uint32_t recId = 0;
    Cond cond;
    Values values;
    int r = QV_OK;
    if (size == 0) {
        r = m_req.Set(static_cast<const char*>(data)) ? QV_OK : QV_ERR_SYSTEM;
        if (r != QV_OK)
            return r;
        if (!m_req.GetUIntOrAll("RecID", &recId))
            return QV_ERR_PARAM;
        TextCond(&cond);
        if (NotWriter(e))
            return QV_ERR_BUSY;
        r = TextValues(e, &values);
    } else {
        const uint8_t* in = static_cast<const uint8_t*>(data);
        // Here the second u32 is the number of values, where ReqDelete has RecSize. One value
        // needs exactly 528 + 516 = 1044 bytes.
        const uint32_t n = size >= kDeleteSize ? U32At(in + 4) : 0;
        if (n == 0 || n > kFieldMax || size != kDeleteSize + kValueRec * n)
            return QV_ERR_PARAM;
        recId = U32At(in);
        CondFromBin(in + 8, &cond.op, &cond.field, cond.value);
        if (NotWriter(e))
            return QV_ERR_BUSY;
        r = BinValues(e, in + kDeleteSize, n, &values);
    }
    if (r != QV_OK)
        return r;
    if (values.n == 0 || CondCheck(e, cond) != QV_OK)
        return QV_ERR_PARAM;
    // At most one record is modified. With a condition it is the first match at or after the start
    // position; without one it is the record at that position itself.
    uint32_t pos = recId == 0 ? 0 : RecFind(e, recId);
    if (pos != kNoPos && cond.Applies())
        pos = RecMatch(e, pos, cond.op, cond.field, cond.value);
    // The bound also covers an empty table, where RecID 0 gives position 0 and recCount is 0.
    if (pos == kNoPos || pos >= e->recCount || (e->recs[pos]->flags & QV_TRECF_DELETED))
        return QV_ERR_NORECORD;
    QVTableRecord* rec = e->recs[pos];
    // The modification counter and the text limit are tested before any field is written, so these
    // refusals leave the record unchanged.
    if (e->mdfIdTop == 0xFFFFFFFF)
        return QV_ERR_SYSTEM;
    if (!TextFits(e, rec, values))
        return QV_ERR_PARAM;
    uint32_t changed = 0;
    if (e->options & QV_TABLEO_FILE) {
        r = ModifyFile(e, rec, values, &changed);
        if (r != QV_OK)
            return r;
    } else {
        for (uint32_t i = 0; i < values.n; i++)
            if (!rec->fields[values.ids[i]].Equal(values.texts[i].Str())) {
                RecSetField(e, rec, values.ids[i], values.texts[i].Str());
                changed |= 1u << values.ids[i];
            }
    }
    // A modification's mask 0 means a deletion: nothing changed, nothing to
    // record (the local path and status do not travel).
    const uint32_t mask = changed & e->replMask;
    if (mask && !MdfAdd(e, rec, mask))
        return QV_ERR_SYSTEM;
    // changed and mask can differ. If only the local path and status of a file changed, changed is
    // 0x22 and mask is 0: the local event is queued, but no modification is recorded and no report
    // is scheduled.
    if (!changed)
        return QV_OK;
    FileDoneAdvance(e);
    EventQueue(e, rec, changed);
    if (mask)
        m_proc->ObjDisp(e->object, QV_TDISP_REPORTALL);
    return QV_OK;
}

// The records are not returned here. Each hit becomes a queue item carrying the request's handle,
// and an accepted query returns QV_ERR_LATER even when it found nothing, which QueryEmpty answers.
int CQVClassTable::ReqQuery(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    uint32_t recId = 0, recSize = 0, mask = 0;
    Cond cond;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // The field list follows the 528 common bytes: a count at offset 528, then the ids. Three ids
    // need 532 + 4 * 3 = 544 bytes.
    const uint32_t n = size >= kDeleteSize + 4 ? U32At(in + kDeleteSize) : 0;
    if (size != 0 && (n == 0 || n > kFieldMax || size != kDeleteSize + 4 + 4 * n))
        return QV_ERR_PARAM;
    if (const int r = ReadRange(data, size, &recId, &recSize, &cond); r != QV_OK)
        return r;
    if (size == 0) {
        // A text request without FldIDList children leaves mask at 0, whereas the binary form must
        // name at least one field.
        for (uint32_t i = 0; m_req.ChildAt("FldIDList.", i); i++) {
            uint32_t id = 0;
            const int ok =
                i < kFieldMax && CQVReqText::ToUIntOrAll(m_req.ChildName(), &id) && id < kFieldMax;
            if (!ok)
                return QV_ERR_PARAM;
            mask |= 1u << id;
        }
    } else {
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t id = U32At(in + kDeleteSize + 4 + 4 * i);
            if (id >= kFieldMax)
                return QV_ERR_PARAM;
            mask |= 1u << id;
        }
    }
    // Zero records is an error for a query, although ReqDelete accepts it as nothing to do.
    if (recSize == 0 || CondCheck(e, cond) != QV_OK)
        return QV_ERR_PARAM;
    uint32_t pos = recId == 0 ? 0 : RecFind(e, recId);
    if (pos == kNoPos || pos >= e->recCount) {
        QueryEmpty(e, handle);
        return QV_ERR_LATER;
    }
    // The items of one query share this number; 0 is skipped when the counter wraps.
    if (++m_uQuerySeq == 0)
        m_uQuerySeq = 1;
    uint32_t count = 0;
    while (count < recSize) {
        if (cond.Applies())
            pos = RecMatch(e, pos, cond.op, cond.field, cond.value);
        if (pos == kNoPos || pos >= e->recCount)
            break;
        // Used items are taken from the free list before new memory is asked for. The cast turns
        // the link's address into the item's, so link has to stay the first member of
        // QVTableQueryItem.
        QVListLink* l = qvListPopFront(&m_freeItems);
        auto* item = l ? reinterpret_cast<QVTableQueryItem*>(l)
                       : static_cast<QVTableQueryItem*>(qvAlloc(sizeof(QVTableQueryItem)));
        // Running out of memory part way shortens the answer: the items already queued are still
        // delivered, and only a query without any item fails.
        if (!item) {
            if (count == 0)
                return QV_ERR_SYSTEM;
            break;
        }
        *item = QVTableQueryItem{};
        item->seq = m_uQuerySeq;
        item->pos = pos;
        item->mask = mask;
        item->recId = e->recs[pos]->recId;
        item->handle = handle;
        qvListAppend(&e->queries, &item->link);
        count++;
        pos++;
    }
    if (count == 0)
        QueryEmpty(e, handle);
    else
        m_proc->ObjDisp(e->object, QV_TDISP_QUERY);
    return QV_ERR_LATER;
}
