// The record-file service: internal File objects of file-mode tables and
// their events. A peer's get (event 33) is checked by the table
// (FileGetStart) and answered at once with the cached file's path or the
// refusal, so that the refusal reaches the fetching node without waiting;
// transfer status (event 34) and the get's reply go to the table. Names
// that come from peers are taken only in the form "_QVTABFILE_%X" and never
// for an object that exists already, so a peer cannot make the service
// drive an object of the page.
#include "CQVClassTableFile.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CQVCache.h"
#include "CQVClassFile.h"
#include "CQVClassTable.h"
#include "IQVClassProc.h"
#include "IQVOMLParser.h"
#include "IQVString.h"
#include "qvHandle.h"
#include "qvOML.h"

namespace {

constexpr char kPrefix[] = "_QVTABFILE_";
constexpr uint32_t kPrefixLen = sizeof(kPrefix) - 1;

QVTableFileObj* ObjFromLink(QVListLink* link)
{
    return link ? reinterpret_cast<QVTableFileObj*>(reinterpret_cast<char*>(link) -
                                                    offsetof(QVTableFileObj, link))
                : nullptr;
}

// A NUL-terminated text inside a fixed field, or null.
const char* FieldText(const char* field, uint32_t size)
{
    return memchr(field, 0, size) ? field : nullptr;
}

uint32_t U32At(const uint8_t* in)
{
    uint32_t v;
    memcpy(&v, in, 4);
    return v;
}

} // namespace

CQVClassTableFile::~CQVClassTableFile()
{
    Clean(0);
}

int CQVClassTableFile::Initialize(IQVClassProc* proc, CQVClassTable* table, uint32_t textMode)
{
    Clean(0);
    m_pProc = proc;
    m_pTable = table;
    m_uTextMode = textMode;
    m_pParser = qvOMLNew();
    m_pWork = qvStringNew("");
    if (!m_pParser || !m_pWork) {
        Clean(0);
        return 0;
    }
    m_uCounter = qvRand32() & 0xFFFF;
    return 1;
}

void CQVClassTableFile::Clean(int deleteObjects)
{
    while (QVListLink* l = qvListPopFront(&m_used)) {
        QVTableFileObj* o = ObjFromLink(l);
        const uint32_t object = o->object;
        // Off the list first: the object's last events find nothing.
        delete o;
        if (deleteObjects && object && m_pProc)
            m_pProc->ObjDelete(object);
    }
    while (QVListLink* l = qvListPopFront(&m_free))
        delete ObjFromLink(l);
    if (m_pWork)
        m_pWork->Delete();
    m_pWork = nullptr;
    if (m_pParser)
        m_pParser->Delete();
    m_pParser = nullptr;
}

// ---- records ----

QVTableFileObj* CQVClassTableFile::Find(uint32_t table, uint32_t peer)
{
    for (QVListLink* l = m_used.head; l; l = l->next) {
        QVTableFileObj* o = ObjFromLink(l);
        if (o->table && o->table == table && o->peer == peer)
            return o;
    }
    return nullptr;
}

QVTableFileObj* CQVClassTableFile::FindObject(uint32_t object)
{
    for (QVListLink* l = m_used.head; l; l = l->next) {
        QVTableFileObj* o = ObjFromLink(l);
        if (o->object == object)
            return o;
    }
    // An event that comes while ObjAdd is still running (the peer's object
    // was there first) belongs to the object being added.
    if (m_pAdding && !m_pAdding->object) {
        char name[64] = "";
        if (m_pProc->ObjGetName(object, name, sizeof(name)) && m_pAdding->name.Equal(name)) {
            m_pAdding->object = object;
            return m_pAdding;
        }
    }
    return nullptr;
}

const QVTableFileObj* CQVClassTableFile::ObjOf(uint32_t table, uint32_t peer)
{
    return Find(table, peer);
}

QVTableFileObj* CQVClassTableFile::Take()
{
    if (QVListLink* l = qvListPopFront(&m_free))
        return ObjFromLink(l);
    return new (std::nothrow) QVTableFileObj;
}

void CQVClassTableFile::Free(QVTableFileObj* o)
{
    o->id = o->flags = o->object = o->table = o->peer = o->recId = 0;
    o->name.Free();
    o->url.Free();
    qvListAppend(&m_free, &o->link);
}

uint32_t CQVClassTableFile::NewId()
{
    uint32_t id = 0;
    while (!id) {
        id = qvRand16(static_cast<uint16_t>(m_uCounter)) | ((m_uCounter & 0xFFFF) << 16);
        m_uCounter++;
    }
    return id;
}

int CQVClassTableFile::NameValid(const char* name)
{
    if (!name || strncmp(name, kPrefix, kPrefixLen) != 0)
        return 0;
    const char* hex = name + kPrefixLen;
    const size_t n = strlen(hex);
    if (n == 0 || n > 8)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!((hex[i] >= '0' && hex[i] <= '9') || (hex[i] >= 'A' && hex[i] <= 'F')))
            return 0;
    return 1;
}

int CQVClassTableFile::TableIndex(QVTableFileObj* o, uint32_t* privIndex)
{
    uint32_t cls = 0xFFFF;
    return o->table && m_pProc->ObjGetInfo(o->table, &cls, nullptr, privIndex, nullptr) &&
        cls == QV_CLASS_Table;
}

// ---- objects ----

const char* CQVClassTableFile::FileObjAdd(uint32_t table, uint32_t peer, const char* name)
{
    if (!Ready())
        return nullptr;
    if (QVTableFileObj* o = Find(table, peer))
        return o->name.Str();
    if (name && !NameValid(name))
        return nullptr;
    QVTableFileObj* o = Take();
    if (!o)
        return nullptr;
    o->id = NewId();
    char made[32];
    if (!name) {
        for (int i = 0; i < 8; i++) {
            snprintf(made, sizeof(made), "%s%X", kPrefix, o->id);
            if (!m_pProc->ObjGetHandle(made))
                break;
            o->id = NewId();
        }
        name = made;
    }
    // Never an object that exists already (the page's, or another pair's).
    if (m_pProc->ObjGetHandle(name) || !o->name.Assign(name)) {
        Free(o);
        return nullptr;
    }
    o->table = table;
    o->peer = peer;
    m_pAdding = o;
    const uint32_t object = m_pProc->ObjAdd(name, QV_CLASS_File, peer, kObjFlag, this);
    m_pAdding = nullptr;
    if (!object) {
        Free(o);
        return nullptr;
    }
    o->object = object;
    o->flags |= QV_TFOBJ_EXISTS;
    qvListAppend(&m_used, &o->link);
    return o->name.Str();
}

void CQVClassTableFile::FileObjDelete(uint32_t table, uint32_t peer)
{
    QVTableFileObj* o = Find(table, peer);
    if (!o)
        return;
    // Detached now, deleted at Reap: this may run inside a callback of the
    // node's sync or of the object itself.
    o->table = o->peer = o->recId = 0;
    o->flags &= ~QV_TFOBJ_SYNCED;
    o->url.Free();
}

void CQVClassTableFile::Reap()
{
    QVListLink* l = m_used.head;
    while (l) {
        QVTableFileObj* o = ObjFromLink(l);
        l = l->next;
        if (o->table)
            continue;
        qvListRemove(&m_used, &o->link);
        const uint32_t object = o->object;
        Free(o);
        if (object)
            m_pProc->ObjDelete(object);
    }
}

int CQVClassTableFile::FileObjSynced(uint32_t table, uint32_t peer)
{
    QVTableFileObj* o = Find(table, peer);
    return o && (o->flags & QV_TFOBJ_SYNCED);
}

int CQVClassTableFile::FileGet(uint32_t table, uint32_t peer, uint32_t recId, const char* url,
                               const char* cache)
{
    QVTableFileObj* o = Find(table, peer);
    if (!o || !(o->flags & QV_TFOBJ_SYNCED) || o->recId || !recId)
        return 0;
    if (!url || !CQVClassTable::FileUrlSafe(url))
        return -1;
    char peerPath[kPathMax + 2];
    const int n = snprintf(peerPath, sizeof(peerPath), "%u:%s", recId, url);
    if (n < 0 || static_cast<uint32_t>(n) > kPathMax)
        return -1;
    // The URL's place in the cache, reserved without a file yet.
    char local[256] = "";
    if (!qvCacheAdd(cache, url, nullptr, nullptr, local, nullptr) || !local[0])
        return -1;
    if (!o->url.Assign(url))
        return 0;
    o->recId = recId;
    int r;
    if (m_uTextMode) {
        CQVStrBuf path(local), peerText(peerPath);
        CQVStrBuf text;
        if (!qvOMLEncode(path) || !qvOMLEncode(peerText) || !text.Append("(Path){") ||
            !text.AppendBuf(path) || !text.Append("}(PeerPath){") || !text.AppendBuf(peerText) ||
            !text.Append("}(Offset){0}(Size){0}(TimerVal){0}")) {
            o->recId = 0;
            return 0;
        }
        r = m_pProc->ObjRequest(o->object, QV_FREQ_GET, text.Str(), 0, recId);
    } else {
        QVFileReqPutGet req{};
        memcpy(req.path, local, strlen(local) + 1);
        memcpy(req.peerPath, peerPath, strlen(peerPath) + 1);
        r = m_pProc->ObjRequest(o->object, QV_FREQ_GET, &req, sizeof(req), recId);
    }
    if (r == 0 || r == QV_ERR_LATER)
        return 1;
    o->recId = 0;
    o->url.Free();
    return 0;
}

void CQVClassTableFile::FileObjCancel(uint32_t table, uint32_t peer)
{
    QVTableFileObj* o = Find(table, peer);
    if (!o || !o->recId)
        return;
    o->recId = 0;
    o->url.Free();
    m_pProc->ObjRequest(o->object, QV_FREQ_CANCEL, nullptr, 0, 0);
}

// ---- events of the internal objects ----

const char* CQVClassTableFile::TextGet(const char* key)
{
    return m_pParser->GetContent(m_pWork, key);
}

int CQVClassTableFile::OnExtRequest(uint32_t object, uint32_t method, const void* data,
                                    uint32_t size, uint32_t handle, uint32_t)
{
    if (!Ready())
        return QV_ERR_NOFILE;
    QVTableFileObj* o = FindObject(object);
    uint32_t priv = 0;
    if (!o || !TableIndex(o, &priv))
        return QV_ERR_NOFILE;
    switch (method) {
    case 0:
        return OnSync(o, priv, data, size);
    case QV_EVENT_DEBUG:
        if (data && !size)
            m_pTable->FileDebug(priv, static_cast<const char*>(data));
        return 0;
    case QV_FEV_GET:
        return OnFileRequest(o, priv, data, size, handle);
    case QV_FEV_STATUS:
        return OnFileStatus(o, priv, data, size);
    default:
        return QV_ERR_BUSY;
    }
}

// Event 0: the object's sync with its peer; only a change counts.
int CQVClassTableFile::OnSync(QVTableFileObj* o, uint32_t priv, const void* data, uint32_t size)
{
    uint32_t action = 0;
    if (!data)
        return QV_ERR_PARAM;
    if (size) {
        if (size < 4)
            return QV_ERR_PARAM;
        action = U32At(static_cast<const uint8_t*>(data));
    } else {
        const char* text =
            m_pWork->Set(static_cast<const char*>(data)) ? TextGet("Action") : nullptr;
        if (!text)
            return QV_ERR_PARAM;
        action = static_cast<uint32_t>(strtoul(text, nullptr, 10));
    }
    const bool synced = (o->flags & QV_TFOBJ_SYNCED) != 0;
    if ((action != 0) == synced)
        return 0;
    if (action)
        o->flags |= QV_TFOBJ_SYNCED;
    else
        o->flags &= ~QV_TFOBJ_SYNCED;
    m_pTable->FileSync(priv, o->peer, action);
    return 0;
}

// Event 33: the peer wants a record's file. Answered here with the cached
// path or with the refusal, and -1 returned: a refusal returned as the
// event's result would not reach the peer (the File class gives up its
// reply when the event counts as not queued); answered here it goes out
// at once.
int CQVClassTableFile::OnFileRequest(QVTableFileObj* o, uint32_t priv, const void* data,
                                     uint32_t size, uint32_t handle)
{
    CQVStrBuf url, path;
    uint32_t recId = 0;
    int r = FileRequestCheck(o, data, size, &recId, &url);
    if (r == QV_OK)
        r = m_pTable->FileGetStart(priv, recId, url.Str(), o->peer, &path);
    if (r != QV_OK) {
        m_pProc->ObjExtReply(o->object, r, nullptr, 0, handle);
        return QV_ERR_LATER;
    }
    // Serving from now on: the answer may already bring the final status.
    o->recId = recId;
    o->url = url;
    if (Answer(o, handle, path.Str()) != QV_OK && o->recId == recId) {
        o->recId = 0;
        o->url.Free();
        m_pTable->FileStatus(priv, url.Str(), 4, o->peer);
    }
    return QV_ERR_LATER;
}

// The peer path "recId:URL" of a get; 14 while the object serves, or
// another object of the table serves that record.
int CQVClassTableFile::FileRequestCheck(QVTableFileObj* o, const void* data, uint32_t size,
                                        uint32_t* recId, CQVStrBuf* url)
{
    if (o->recId)
        return QV_ERR_REFUSED;
    const char* peerPath = nullptr;
    if (!data)
        return QV_ERR_PARAM;
    if (size) {
        if (size != sizeof(QVFileEvAsk))
            return QV_ERR_PARAM;
        peerPath = FieldText(static_cast<const QVFileEvAsk*>(data)->peerPath, kPathMax + 1);
    } else if (m_pWork->Set(static_cast<const char*>(data))) {
        peerPath = TextGet("PeerPath");
    }
    if (!peerPath || strlen(peerPath) > kPathMax)
        return QV_ERR_PARAM;
    const char* rest = nullptr;
    if (!CQVClassTable::FilePeerPathSplit(peerPath, recId, &rest))
        return QV_ERR_PARAM;
    for (QVListLink* l = m_used.head; l; l = l->next) {
        const QVTableFileObj* other = ObjFromLink(l);
        if (other->table == o->table && other->recId == *recId && other->url.Equal(rest))
            return QV_ERR_REFUSED;
    }
    return url->Assign(rest) ? QV_OK : QV_ERR_SYSTEM;
}

int CQVClassTableFile::Answer(QVTableFileObj* o, uint32_t handle, const char* path)
{
    if (!m_uTextMode) {
        QVFileAnswer answer{};
        if (strlen(path) >= sizeof(answer.path))
            return QV_ERR_PARAM;
        memcpy(answer.path, path, strlen(path) + 1);
        return m_pProc->ObjExtReply(o->object, 0, &answer, sizeof(answer), handle);
    }
    CQVStrBuf escaped(path);
    CQVStrBuf text;
    if (!qvOMLEncode(escaped) || !text.Append("(Path){") || !text.AppendBuf(escaped) ||
        !text.Append("}(TimerVal){0}"))
        return QV_ERR_SYSTEM;
    return m_pProc->ObjExtReply(o->object, 0, text.Str(), 0, handle);
}

// Event 34: a transfer's status, counted by the table.
int CQVClassTableFile::OnFileStatus(QVTableFileObj* o, uint32_t priv, const void* data,
                                    uint32_t size)
{
    if (!data)
        return QV_ERR_SYSTEM;
    const char* peerPath = nullptr;
    uint32_t status = 0, reqSize = 0, curSize = 0;
    if (size) {
        if (size != sizeof(QVFileEvStatus))
            return QV_ERR_SYSTEM;
        const auto* in = static_cast<const QVFileEvStatus*>(data);
        peerPath = FieldText(in->peerPath, sizeof(in->peerPath));
        status = in->status;
        reqSize = in->reqSize;
        curSize = in->curSize;
        if (!peerPath)
            return QV_ERR_SYSTEM;
    } else {
        if (!m_pWork->Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* keys[3] = {"CurSize", "ReqSize", "Status"};
        uint32_t* values[3] = {&curSize, &reqSize, &status};
        for (uint32_t i = 0; i < 3; i++) {
            const char* v = TextGet(keys[i]);
            if (!v)
                return QV_ERR_SYSTEM;
            *values[i] = static_cast<uint32_t>(strtoul(v, nullptr, 10));
        }
        peerPath = TextGet("PeerPath"); // last: valid until the next read
        if (!peerPath)
            return QV_ERR_SYSTEM;
    }
    uint32_t recId = 0;
    const char* url = nullptr;
    if (!CQVClassTable::FilePeerPathSplit(peerPath, &recId, &url))
        return QV_ERR_PARAM;
    if (!o->recId)
        return 0;
    if (recId != o->recId)
        return QV_ERR_PARAM;
    const uint32_t st = CQVClassTable::FileStatusOf(status, reqSize, curSize);
    CQVStrBuf urlCopy(o->url);
    if (st == 3 || st == 4) {
        o->recId = 0;
        o->url.Free();
    }
    m_pTable->FileStatus(priv, urlCopy.Str(), st, o->peer);
    return 0;
}

// The reply of a get request (its handle is the record ID).
int CQVClassTableFile::OnReply(uint32_t object, int32_t error, const void*, uint32_t,
                               uint32_t param)
{
    if (!Ready())
        return 0;
    QVTableFileObj* o = FindObject(object);
    uint32_t priv = 0;
    if (!o || !o->recId || o->recId != param || !TableIndex(o, &priv))
        return 0;
    CQVStrBuf urlCopy(o->url);
    if (!m_pTable->FileReply(priv, urlCopy.Str(), o->peer, error)) {
        o->recId = 0;
        o->url.Free();
    }
    return 0;
}
