// Record files of file-mode tables: checks of records against the URL cache
// and the serving side of a transfer (its start and its status). The names
// and URLs checked here come from peers, so a file is served only when the
// record fully describes the cached file and its local name stays inside
// the cache.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    const char* name = url;
    for (const char* c = url; *c; c++)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
        strcmp(name, "index.dat") != 0;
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
    char local[256] = "";
    char time[64] = "";
    uint64_t fileSize = 0;
    uint8_t sha[32];
    if (!qvCacheGetInfo(e->cache.Str(), url, local, &fileSize, time, sha))
        return 0;
    if (!SizeTextIs(size, fileSize))
        return 0;
    uint8_t given[32];
    uint32_t n = sizeof(given);
    return qvBase64Decode32(digest, given, &n) && n == 32 && memcmp(given, sha, 32) == 0;
}

int CQVClassTable::FileInfo(Entry* e, const char* url, CQVStrBuf* path, CQVStrBuf* size,
                            CQVStrBuf* time, CQVStrBuf* digest)
{
    char local[256] = "";
    char timeText[64] = "";
    uint64_t fileSize = 0;
    uint8_t sha[32];
    if (!url || !qvCacheGetInfo(e->cache.Str(), url, local, &fileSize, timeText, sha))
        return 0;
    char sizeText[24];
    snprintf(sizeText, sizeof(sizeText), "%llu", static_cast<unsigned long long>(fileSize));
    char digestText[64];
    if (!qvBase64Encode32(sha, digestText, sizeof(digestText)))
        return 0;
    return path->Assign(local) && size->Assign(sizeText) && time->Assign(timeText) &&
        digest->Assign(digestText);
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
    if (p->state & QV_TPEER_UPLOAD)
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
    m_pProc->ObjDisp(e->object, QV_TDISP_REPORTALL);
    DebugLine(e, "CQVClassTable::FileGetStart, Accept. uPrivID=%u, lpszURL=%s", privIndex, u);
    return QV_OK;
}
