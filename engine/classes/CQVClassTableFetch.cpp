// Record files of file-mode tables, the table's side: checks of records
// against the URL cache, the done counters, the fetch scheduling, pairing
// of the internal File objects through messages 8 and 9, the serving side's
// start of a transfer, transfer status, the start time-out and clean-up.
// The names and URLs checked here come from peers, so a file is served only
// when the record fully describes the cached file and its local name stays
// inside the cache.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "CQVCache.h"
#include "CQVClassTable.h"
#include "IQVClassProc.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kPathMax = 255; // peer paths and URLs of a transfer

// A decimal size text exactly as the table writes it ("%llu").
bool SizeTextIs(const char* text, uint64_t size)
{
    char want[24];
    snprintf(want, sizeof(want), "%llu", static_cast<unsigned long long>(size));
    return strcmp(text, want) == 0;
}

} // namespace

int CQVClassTable::FileUrlSafe(const char* url)
{
    if (!url || !*url || strlen(url) > kPathMax)
        return 0;
    // The cache's local name: after the last '/' or '\\', else after the
    // first ':', else the whole URL.
    const char* name = nullptr;
    for (const char* c = url; *c; c++)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    if (!name) {
        const char* colon = strchr(url, ':');
        name = colon ? colon + 1 : url;
    }
    return *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
        strcasecmp(name, "index.dat") != 0;
}

int CQVClassTable::FilePeerPathSplit(const char* peerPath, uint32_t* recId, const char** url)
{
    if (!peerPath)
        return 0;
    const char* colon = strchr(peerPath, ':');
    if (!colon || colon == peerPath || colon - peerPath > 10)
        return 0;
    uint64_t id = 0;
    for (const char* c = peerPath; c < colon; c++) {
        if (*c < '0' || *c > '9')
            return 0;
        id = id * 10 + static_cast<uint32_t>(*c - '0');
    }
    if (id > 0xFFFFFFFFu)
        return 0;
    *recId = static_cast<uint32_t>(id);
    *url = colon + 1;
    return 1;
}

uint32_t CQVClassTable::FileStatusOf(uint32_t status, uint32_t reqSize, uint32_t curSize)
{
    if (status == 3)
        return reqSize == 0 || reqSize != curSize ? 4 : 3;
    return status == 1 ? 1 : 2;
}

int CQVClassTable::FileCheck(Entry* e, const char* url, const char* digest, const char* size)
{
    // An empty size or digest would let any peer fetch whatever the cache
    // holds for a URL, so both are required.
    if (!url || !*url || !digest || !*digest || !size || !*size)
        return 0;
    CacheFile file;
    if (!CacheLookup(e, url, &file) || !SizeTextIs(size, file.size))
        return 0;
    uint8_t given[32];
    uint32_t n = sizeof(given);
    return qvBase64Decode32(digest, given, &n) && n == 32 && memcmp(given, file.sha, 32) == 0;
}

int CQVClassTable::FileInfo(Entry* e, const char* url, CQVStrBuf* path, CQVStrBuf* size,
                            CQVStrBuf* time, CQVStrBuf* digest)
{
    CacheFile file;
    if (!CacheLookup(e, url, &file))
        return 0;
    return path->Assign(file.local) && size->Assign(file.sizeText) && time->Assign(file.time) &&
        digest->Assign(file.digest);
}

int CQVClassTable::FileGetStart(uint32_t privIndex, uint32_t recId, const char* url, uint32_t peer,
                                CQVStrBuf* path)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return QV_ERR_STATE;
    const char* u = url ? url : "";
    DebugLine(e, "CQVClassTable::FileGetStart, uPrivID=%u, lpszURL=%s, uPeer=%u", privIndex, u,
              peer);
    if (e->state != 1 || !(e->options & QV_TABLEO_FILE))
        return QV_ERR_STATE;
    QVTablePeer* p = PeerFind(e, peer);
    if (!p) {
        DebugLine(e,
                  "CQVClassTable::FileGetStart, peer not exist. uPrivID=%u, lpszURL=%s, uPeer=%u",
                  privIndex, u, peer);
        return QV_ERR_BUSY;
    }
    // One transfer per peer: an upload to it, or a download from it that
    // still waits for its get, holds the peer's transfer fields.
    if (p->state & (QV_TPEER_UPLOAD | QV_TPEER_DOWNLOAD))
        return QV_ERR_BUSY;
    if (e->load > 1) {
        DebugLine(e, "CQVClassTable::FileGetStart, overload. uPrivID=%u, lpszURL=%s, uPeer=%u",
                  privIndex, u, peer);
        return QV_ERR_REFUSED;
    }
    QVTableRecord* r = RecById(e, recId);
    if (!r || (r->flags & QV_TRECF_DELETED)) {
        DebugLine(e,
                  "CQVClassTable::FileGetStart, record no find. uPrivID=%u, lpszURL=%s, uPeer=%u",
                  privIndex, u, peer);
        return QV_ERR_NORECORD;
    }
    if (!r->fields[0].Equal(u) || !*u) {
        DebugLine(e, "CQVClassTable::FileGetStart, Bad URL. uPrivID=%u, lpszURL=%s, uPeer=%u",
                  privIndex, u, peer);
        return QV_ERR_NORECORD;
    }
    if (!r->fields[5].Equal("3")) {
        DebugLine(e,
                  "CQVClassTable::FileGetStart, Status not ready. uPrivID=%u, lpszURL=%s, "
                  "uPeer=%u",
                  privIndex, u, peer);
        return QV_ERR_STATE;
    }
    CQVStrBuf size, time, digest;
    if (!FileCheck(e, u, r->fields[4].Str(), r->fields[2].Str()) ||
        !FileInfo(e, u, path, &size, &time, &digest)) {
        DebugLine(e,
                  "CQVClassTable::FileGetStart, file check failed. uPrivID=%u, lpszURL=%s, "
                  "uPeer=%u",
                  privIndex, u, peer);
        return QV_ERR_NOFILE;
    }
    if (!p->fileObjName.Length()) {
        DebugLine(e, "CQVClassTable::FileGetStart, File obj null. uPrivID=%u, lpszURL=%s, uPeer=%u",
                  privIndex, u, peer);
        return QV_ERR_OBJECT;
    }
    p->state |= QV_TPEER_UPLOAD;
    p->fileRecId = recId;
    p->fileTimeout = 0;
    p->timer |= 0x01;
    e->load++;
    m_proc->ObjDisp(e->object, QV_TDISP_REPORTALL);
    DebugLine(e, "CQVClassTable::FileGetStart, Accept. uPrivID=%u, lpszURL=%s", privIndex, u);
    return QV_OK;
}

// ---- records and counters ----

int CQVClassTable::FileDownloading(Entry* e, uint32_t recId)
{
    for (uint32_t i = 0; i < e->peerCount; i++)
        if ((e->peers[i]->state & QV_TPEER_DOWNLOAD) && e->peers[i]->fileRecId == recId)
            return 1;
    return 0;
}

// A received record whose size, time or digest came: status "3" with the
// cached path when the cache holds that very file, else "0". The event
// bits of what changed.
uint32_t CQVClassTable::FileCheckRecord(Entry* e, QVTableRecord* r)
{
    if (!(e->options & QV_TABLEO_FILE) || r->fields[0].Empty() || FileDownloading(e, r->recId))
        return 0;
    const char* status = "0";
    CQVStrBuf path, size, time, digest;
    if (FileCheck(e, r->fields[0].Str(), r->fields[4].Str(), r->fields[2].Str()))
        status = "3";
    uint32_t bits = 0;
    if (!r->fields[5].Equal(status)) {
        RecSetField(e, r, 5, status);
        bits |= 0x20;
    }
    if (status[0] == '3' && FileInfo(e, r->fields[0].Str(), &path, &size, &time, &digest) &&
        !r->fields[1].Equal(path.Str())) {
        RecSetField(e, r, 1, path.Str());
        bits |= 0x02;
    }
    return bits;
}

// A record whose file is here counts as done; so does a deleted one, whose
// file is neither fetched nor served.
int CQVClassTable::FileReady(Entry* e, QVTableRecord* r)
{
    if (!r)
        return 0;
    if ((r->flags & QV_TRECF_DELETED) || r->fields[5].Equal("3"))
        return 1;
    // A failed record ("2") waits for new details from its peers.
    if (!r->fields[5].Equal("0") || FileDownloading(e, r->recId) || r->fields[0].Empty())
        return 0;
    const uint32_t bits = FileCheckRecord(e, r);
    if (bits)
        EventQueue(e, r, bits);
    return r->fields[5].Equal("3");
}

// FileRecDone and FileMdfDone over the records whose files are here; every
// peer hears of a move (Report), so that it knows what this node serves.
void CQVClassTable::FileDoneAdvance(Entry* e)
{
    if (!(e->options & QV_TABLEO_FILE))
        return;
    const uint32_t rec = e->fileRecDone, mdf = e->fileMdfDone;
    while (e->fileRecDone < e->recIdTop && FileReady(e, RecById(e, e->fileRecDone + 1)))
        e->fileRecDone++;
    while (e->fileMdfDone < e->mdfIdTop) {
        auto it = e->mdfIndex.find(e->fileMdfDone + 1);
        if (it == e->mdfIndex.end() || !FileReady(e, it->second))
            break;
        e->fileMdfDone++;
    }
    if (e->fileRecDone != rec || e->fileMdfDone != mdf)
        m_proc->ObjDisp(e->object, QV_TDISP_REPORTALL);
}

// ---- fetching ----

// The first peer in load order that is free and has the file of that
// record (rec) or modification ID.
QVTablePeer* CQVClassTable::FileSource(Entry* e, uint32_t id, bool rec)
{
    const uint32_t busy = QV_TPEER_NOSOURCE | QV_TPEER_UPLOAD | QV_TPEER_DOWNLOAD;
    for (uint32_t i = 0; i < e->peerCount; i++) {
        QVTablePeer* p = e->peers[i];
        if (!(p->state & busy) && (rec ? p->fileRecDone : p->fileMdfDone) >= id)
            return p;
    }
    return nullptr;
}

void CQVClassTable::FileNoSource(Entry* e, const char* helper)
{
    DebugLine(e, "CQVClassTable::%s, uPrivID=%u, not source", helper, IndexOf(e));
    if (!e->peerCount)
        return;
    for (uint32_t i = 0; i < e->peerCount; i++)
        if (!(e->peers[i]->state & QV_TPEER_NOSOURCE))
            return;
    // Nobody can serve now: ask everyone for news at the next tick.
    for (uint32_t i = 0; i < e->peerCount; i++)
        e->peers[i]->timer |= 0x02;
}

// A download of record recId (for modification mdfId, or 0) from peer p.
void CQVClassTable::FileStart(Entry* e, QVTablePeer* p, uint32_t recId, uint32_t mdfId)
{
    p->state |= QV_TPEER_DOWNLOAD;
    p->fileRecId = recId;
    p->fileMdfId = mdfId;
    p->fileTimeout = 0;
    p->timer |= 0x01;
    p->fileWait = 1;
    if (p->fileObjName.Empty()) {
        if (!SendSimple(e, p, QV_TMSG_FILEREQUEST))
            p->retry |= 1u << QV_TMSG_FILEREQUEST;
        return;
    }
    if (!m_file.FileObjSynced(e->object, p->peer)) {
        DebugLine(e, "CQVClassTable::HelperFileRecRequest, Not sync. uPrivID=%u, uRecID=%u",
                  IndexOf(e), recId);
        return;
    }
    FileGetNow(e, p, "HelperFileRecRequest");
}

// The get of a pending download through the synced object; a failure
// releases the transfer. A URL that cannot have a place in this node's
// cache marks its record failed ("2") instead: no peer can help there.
int CQVClassTable::FileGetNow(Entry* e, QVTablePeer* p, const char* helper)
{
    p->fileWait = 0;
    QVTableRecord* r = RecById(e, p->fileRecId);
    const int r1 = r
        ? m_file.FileGet(e->object, p->peer, p->fileRecId, r->fields[0].Str(), e->cache.Str())
        : 0;
    if (r1 > 0)
        return 1;
    DebugLine(e, "CQVClassTable::%s, Get failed. uPrivID=%u, uRecID=%u, pszURL=%s", helper,
              IndexOf(e), p->fileRecId, r ? r->fields[0].Str() : "");
    FileRelease(e, p, 0);
    if (r1 < 0) {
        p->state &= ~QV_TPEER_NOSOURCE;
        RecSetField(e, r, 5, "2");
        EventQueue(e, r, 0x20);
    }
    return 0;
}

void CQVClassTable::FileFetchRecs(Entry* e)
{
    uint32_t start = e->fileRecDone;
    for (uint32_t i = 0; i < e->peerCount; i++)
        if ((e->peers[i]->state & QV_TPEER_DOWNLOAD) && e->peers[i]->fileRecId > start)
            start = e->peers[i]->fileRecId;
    for (uint32_t id = start + 1; id && id <= e->recIdTop; id++) {
        QVTableRecord* r = RecById(e, id);
        if (!r) {
            DebugLine(e, "CQVClassTable::HelperFileRecRequest, uPrivID=%u, Record no find",
                      IndexOf(e));
            return;
        }
        if ((r->flags & QV_TRECF_DELETED) || FileDownloading(e, id))
            continue;
        if (!r->fields[5].Equal("0")) {
            DebugLine(e, "CQVClassTable::HelperFileRecRequest, uPrivID=%u, Status=%s, URL=%s",
                      IndexOf(e), r->fields[5].Str(), r->fields[0].Str());
            continue;
        }
        QVTablePeer* p = FileSource(e, id, true);
        if (!p) {
            FileNoSource(e, "HelperFileRecRequest");
            return;
        }
        FileStart(e, p, id, 0);
        return;
    }
}

void CQVClassTable::FileFetchMdfs(Entry* e)
{
    uint32_t start = e->fileMdfDone;
    for (uint32_t i = 0; i < e->peerCount; i++)
        if ((e->peers[i]->state & QV_TPEER_DOWNLOAD) && e->peers[i]->fileMdfId > start)
            start = e->peers[i]->fileMdfId;
    for (uint32_t id = start + 1; id && id <= e->mdfIdTop; id++) {
        auto it = e->mdfIndex.find(id);
        if (it == e->mdfIndex.end()) {
            DebugLine(e, "CQVClassTable::HelperFileMdfRequest, uPrivID=%u, Record no find",
                      IndexOf(e));
            return;
        }
        QVTableRecord* r = it->second;
        if ((r->flags & QV_TRECF_DELETED) || FileDownloading(e, r->recId))
            continue;
        if (!r->fields[5].Equal("0")) {
            DebugLine(e, "CQVClassTable::HelperFileMdfRequest, uPrivID=%u, Status is not 0",
                      IndexOf(e));
            continue;
        }
        QVTablePeer* p = FileSource(e, id, false);
        if (!p) {
            FileNoSource(e, "HelperFileMdfRequest");
            return;
        }
        FileStart(e, p, r->recId, id);
        return;
    }
}

// Peers that have every file no longer need the internal object.
void CQVClassTable::FileClean(Entry* e)
{
    bool logged = false;
    for (uint32_t i = 0; i < e->peerCount; i++) {
        QVTablePeer* p = e->peers[i];
        if (p->fileObjName.Empty() || (p->state & (QV_TPEER_UPLOAD | QV_TPEER_DOWNLOAD)) ||
            p->fileRecDone < e->recIdTop || p->fileMdfDone < e->mdfIdTop)
            continue;
        if (!logged)
            DebugLine(e, "CQVClassTable::HelperFileClean uPrivID=%u, uRecIDTop=%u, uMdfIDTop=%u",
                      IndexOf(e), e->recIdTop, e->mdfIdTop);
        logged = true;
        DebugLine(e, "CQVClassTable::HelperFileClean. Delete file. uPrivID=%u, uPeer=%u",
                  IndexOf(e), p->peer);
        m_file.FileObjDelete(e->object, p->peer);
        p->fileObjName.Free();
        p->fileRecId = p->fileMdfId = p->fileTimeout = p->fileWait = 0;
    }
}

// The fetch work (OnDisp 0x80, and when nothing is left to pull): gets
// that waited for their object's sync, then at most one new download.
void CQVClassTable::FileFetch(Entry* e)
{
    if (!(e->options & QV_TABLEO_FILE) || e->state != 1)
        return;
    for (uint32_t i = 0; i < e->peerCount; i++) {
        QVTablePeer* p = e->peers[i];
        if ((p->state & QV_TPEER_DOWNLOAD) && p->fileWait &&
            m_file.FileObjSynced(e->object, p->peer) && FileGetNow(e, p, "FileSync"))
            DebugLine(e,
                      "CQVClassTable::FileSync, Get success. uPrivID=%u, uPeer=%u, uAction=%u, "
                      "uRecInd=%u",
                      IndexOf(e), p->peer, 1u, p->fileRecId);
    }
    FileDoneAdvance(e);
    if (e->fileRecDone < e->recIdTop)
        FileFetchRecs(e);
    else if (e->fileMdfDone < e->mdfIdTop)
        FileFetchMdfs(e);
    else
        FileClean(e);
}

// Ends a transfer with peer p that did not complete: the peer is no
// source until its counters grow, and a record left "being fetched" is
// fetched again.
void CQVClassTable::FileRelease(Entry* e, QVTablePeer* p, uint32_t timeout)
{
    DebugLine(e, "CQVClassTable::PeerCtlFileRelease, uPrivID=%u, uTimeout=%u", IndexOf(e), timeout);
    if (timeout)
        m_file.FileObjCancel(e->object, p->peer);
    if (p->state & QV_TPEER_DOWNLOAD) {
        QVTableRecord* r = RecById(e, p->fileRecId);
        if (r && (r->fields[5].Equal("1") || r->fields[5].Equal("2"))) {
            RecSetField(e, r, 5, "0");
            EventQueue(e, r, 0x20);
        }
    }
    // An upload that never ran gives its place back.
    if ((p->state & QV_TPEER_UPLOAD) && e->load) {
        e->load--;
        m_proc->ObjDisp(e->object, QV_TDISP_REPORTALL);
    }
    p->timer &= ~0x01u;
    p->fileRecId = p->fileMdfId = p->fileTimeout = p->fileWait = 0;
    p->state &= ~(QV_TPEER_UPLOAD | QV_TPEER_DOWNLOAD);
    p->state |= QV_TPEER_NOSOURCE;
    m_proc->ObjDisp(e->object, QV_TDISP_FILES | QV_TDISP_EVENTS);
}

// The start time-out, counted each second: no status 1 within five.
void CQVClassTable::FileTimer(Entry* e, QVTablePeer* p)
{
    if ((p->timer & 0x01) && ++p->fileTimeout > 4)
        FileRelease(e, p, 1);
}

// A peer record goes: its object with it, and what ran with it.
void CQVClassTable::FilePeerGone(Entry* e, QVTablePeer* p)
{
    if (!(e->options & QV_TABLEO_FILE))
        return;
    if (e->state == 1 && (p->state & (QV_TPEER_UPLOAD | QV_TPEER_DOWNLOAD)))
        FileRelease(e, p, 0);
    m_file.FileObjDelete(e->object, p->peer);
}

// ---- pairing (messages 8 and 9) ----

int CQVClassTable::SendFileReply(Entry* e, QVTablePeer* p)
{
    uint8_t* out = m_pBuf;
    const uint32_t used = HeaderPut(e, out);
    const uint32_t k = qvStrPack(out + used, kMsgMax - used, p->fileObjName.Str());
    return k ? SendMsg(e, p, QV_TMSG_FILEREPLY, out, used + k) : 1;
}

// The name in a FileReply; 0 when it is no internal object's name.
int CQVClassTable::FileReplyTake(QVTablePeer* p, const uint8_t* data, uint32_t size)
{
    uint32_t used = 0, len = 0;
    const char* name = qvStrUnpack(data + kHeader, size - kHeader, &used, &len);
    if (!name || !CQVClassTableFile::NameValid(name))
        return 0;
    return p->fileNameIn.Assign(name);
}

// A peer asks for an object to fetch files through: this node makes one
// (or has one) and names it.
void CQVClassTable::ServeFileRequest(Entry* e, QVTablePeer* p)
{
    DebugLine(e, "CQVClassTable::PeerCtlDispFileRequest uPrivID=%u, uPeer=%u", IndexOf(e), p->peer);
    if (p->fileObjName.Empty()) {
        const char* name = m_file.FileObjAdd(e->object, p->peer, nullptr);
        if (!name || !p->fileObjName.Assign(name))
            return;
    }
    if (!SendFileReply(e, p))
        p->retry |= 1u << QV_TMSG_FILEREPLY;
}

// The serving peer named its object: this node makes its own of that name.
// When both asked at once each made one; both keep the smaller name.
void CQVClassTable::ServeFileReply(Entry* e, QVTablePeer* p)
{
    CQVStrBuf name(p->fileNameIn);
    p->fileNameIn.Free();
    DebugLine(e, "CQVClassTable::PeerCtlDispFileReply uPrivID=%u, uPeer=%u, ObjName=%s", IndexOf(e),
              p->peer, name.Str());
    if (!p->fileObjName.Empty() && !p->fileObjName.Equal(name.Str())) {
        if (strcmp(name.Str(), p->fileObjName.Str()) > 0)
            return;
        m_file.FileObjDelete(e->object, p->peer);
        p->fileObjName.Free();
    }
    if (p->fileObjName.Empty()) {
        const char* made =
            name.Empty() ? nullptr : m_file.FileObjAdd(e->object, p->peer, name.Str());
        if (!made || !p->fileObjName.Assign(made)) {
            if (p->state & QV_TPEER_DOWNLOAD)
                FileRelease(e, p, 0);
            return;
        }
    }
    if ((p->state & QV_TPEER_DOWNLOAD) && p->fileWait)
        m_proc->ObjDisp(e->object, QV_TDISP_FILES);
}

// ---- events of the internal objects (CQVClassTableFile) ----

void CQVClassTable::FileDebug(uint32_t privIndex, const char* text)
{
    if (Entry* e = EntryOf(privIndex))
        DebugLine(e, "%s", text);
}

void CQVClassTable::FileSync(uint32_t privIndex, uint32_t peer, uint32_t action)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    DebugLine(e, "CQVClassTable::FileSync, uPrivID=%u, uPeer=%u, uAction=%u", privIndex, peer,
              action);
    QVTablePeer* p = e->state == 1 ? PeerFind(e, peer) : nullptr;
    if (!p)
        return;
    if (!action) {
        if (p->state & (QV_TPEER_UPLOAD | QV_TPEER_DOWNLOAD))
            FileRelease(e, p, 0);
        // The pair is broken: the next fetch pairs anew instead of waiting
        // for a sync that may never come.
        m_file.FileObjDelete(e->object, p->peer);
        p->fileObjName.Free();
        return;
    }
    if ((p->state & QV_TPEER_DOWNLOAD) && p->fileWait) {
        DebugLine(e, "CQVClassTable::FileSync, uPrivID=%u, uPeer=%u, uAction=%u, uRecInd=%u",
                  privIndex, peer, action, p->fileRecId);
        m_proc->ObjDisp(e->object, QV_TDISP_FILES);
    }
}

void CQVClassTable::FileStatus(uint32_t privIndex, const char* url, uint32_t status, uint32_t peer)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    DebugLine(e, "CQVClassTable::FileStatus, uPrivID=%u, lpszURL=%s, uStatus=%u, uPeer=%u",
              privIndex, url ? url : "", status, peer);
    if (e->state != 1)
        return;
    QVTablePeer* p = PeerFind(e, peer);
    if (!p) {
        m_proc->ObjDisp(e->object, QV_TDISP_FILES);
        return;
    }
    if (p->state & QV_TPEER_UPLOAD) {
        if (status == 1) {
            p->timer &= ~0x01u;
            p->fileTimeout = 0;
        } else if (status == 3 || status == 4) {
            if (e->load)
                e->load--;
            p->state &= ~QV_TPEER_UPLOAD;
            p->timer &= ~0x01u;
            p->fileRecId = p->fileMdfId = p->fileTimeout = 0;
            m_proc->ObjDisp(e->object, QV_TDISP_FILES | QV_TDISP_REPORTALL);
        }
        return;
    }
    if (!(p->state & QV_TPEER_DOWNLOAD))
        return;
    QVTableRecord* r = RecById(e, p->fileRecId);
    if (!r || !url || !r->fields[0].Equal(url)) {
        FileRelease(e, p, 0);
        return;
    }
    char text[16];
    snprintf(text, sizeof(text), "%u", status == 4 ? 0 : status);
    RecSetField(e, r, 5, text);
    EventQueue(e, r, 0x20);
    if (status == 1) {
        p->timer &= ~0x01u;
        p->fileTimeout = 0;
    } else if (status == 4) {
        FileRelease(e, p, 0);
    } else if (status == 3) {
        p->state &= ~QV_TPEER_DOWNLOAD;
        p->timer &= ~0x01u;
        p->fileRecId = p->fileMdfId = p->fileTimeout = p->fileWait = 0;
        FileLocalRefresh(e, r, p);
        FileDoneAdvance(e);
        m_proc->ObjDisp(e->object, QV_TDISP_FILES);
    }
}

// A fetched file must be the record's: then the record shows its path.
// A file that is not is fetched again, from another peer first.
void CQVClassTable::FileLocalRefresh(Entry* e, QVTableRecord* r, QVTablePeer* p)
{
    CQVStrBuf path, size, time, digest;
    if (FileCheck(e, r->fields[0].Str(), r->fields[4].Str(), r->fields[2].Str()) &&
        FileInfo(e, r->fields[0].Str(), &path, &size, &time, &digest)) {
        if (!r->fields[1].Equal(path.Str())) {
            RecSetField(e, r, 1, path.Str());
            EventQueue(e, r, 0x02);
        }
        return;
    }
    RecSetField(e, r, 5, "0");
    EventQueue(e, r, 0x20);
    p->state |= QV_TPEER_NOSOURCE;
    DebugLine(e, "CQVClassTable::FileStatus, reset to not sync, uPrivID=%u, lpszURL=%s", IndexOf(e),
              r->fields[0].Str());
}

int CQVClassTable::FileReply(uint32_t privIndex, const char* url, uint32_t peer, int32_t error)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return 0;
    DebugLine(e, "CQVClassTable::FileReply, uPrivID=%u, lpszURL=%s, uPeer=%u, uErrCode=%u",
              privIndex, url ? url : "", peer, static_cast<uint32_t>(error));
    if (e->state != 1)
        return 0;
    QVTablePeer* p = PeerFind(e, peer);
    if (!p) {
        m_proc->ObjDisp(e->object, QV_TDISP_FILES);
        return 0;
    }
    if (!(p->state & QV_TPEER_DOWNLOAD))
        return 0;
    QVTableRecord* r = RecById(e, p->fileRecId);
    if (error == 0 && r && url && r->fields[0].Equal(url))
        return 1;
    FileRelease(e, p, 0);
    return 0;
}
