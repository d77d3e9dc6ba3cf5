// The Share class's files: the data file "<path>.qvshs" created at full
// size, the block-state file "<path>.qvshi", the seed's own file, finish
// (rename into place) and rework, and the HTTP source fed from them.
//
// Block-state file, all integers little-endian: name[128] (NUL-terminated),
// digest[32], u32 file size, u32 block count, then one byte per block (3
// present, 0 otherwise). It is read back as outside input: every length is
// checked before use.
#include <algorithm>
#include <cstring>

#include "CQVClassShare.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvDebug.h"
#include "qvFile.h"

namespace {

void PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool FileExists(const std::string& path, uint64_t* size = nullptr)
{
    uint64_t s = 0;
    if (!qvFileInfo(path.c_str(), &s, nullptr, 0))
        return false;
    if (size)
        *size = s;
    return true;
}

uint32_t BlocksOf(uint32_t fileSize, uint32_t blockSize)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(fileSize) + blockSize - 1) / blockSize);
}

} // namespace

// Classifies the path by the files present and sets the entry up. A result
// code of the open request.
int CQVClassShare::OpenFiles(Entry* e, const OpenReq& req)
{
    bool data = FileExists(DataPath(e));
    bool state = FileExists(StatePath(e));
    if (data && state)
        return LoadStates(e) ? QV_OK : QV_ERR_SYSTEM;
    // One file without the other is left over from an earlier run: drop
    // it, then the path decides between a seed and a new download.
    if (data)
        qvFileDelete(DataPath(e).c_str());
    if (data || state)
        qvFileDelete(StatePath(e).c_str());
    if (FileExists(e->path))
        return LoadSeed(e) ? QV_OK : QV_ERR_SYSTEM;
    // A download needs a size and the digest its check compares with
    // (without one every completion would be reworked for ever).
    if (req.fileSize == 0 || !req.hasDigest)
        return QV_ERR_PARAM;
    return CreateDownload(e, req.fileSize, req.digest) ? QV_OK : QV_ERR_SYSTEM;
}

int CQVClassShare::CreateDownload(Entry* e, uint32_t fileSize, const uint8_t digest[32])
{
    uint8_t zero = 0;
    uint32_t len = 1;
    if (!qvFileWrite(DataPath(e).c_str(), &zero, &len, static_cast<int64_t>(fileSize) - 1) ||
        len != 1) {
        qvDebugOut("CQVClassShare::FileInfoInit: write file failed, Path=%s", e->path.c_str());
        return 0;
    }
    e->fileSize = fileSize;
    e->blockCount = BlocksOf(fileSize, e->blockSize);
    e->hasStates = true;
    e->states.assign(e->blockCount, kBlockNone);
    e->sources.assign(e->blockCount, 0);
    memcpy(e->digest, digest, 32);
    if (!SaveStates(e)) {
        qvFileDelete(DataPath(e).c_str());
        qvFileDelete(StatePath(e).c_str());
        return 0;
    }
    return 1;
}

int CQVClassShare::LoadSeed(Entry* e)
{
    uint64_t size = 0;
    // Sizes travel as 32 bits; an empty file has nothing to share.
    if (!FileExists(e->path, &size) || size == 0 || size > 0xFFFFFFFFull) {
        qvDebugOut("CQVClassShare::FileInfoSeed: Get file info failed, Path=%s", e->path.c_str());
        return 0;
    }
    e->fileSize = static_cast<uint32_t>(size);
    e->blockCount = BlocksOf(e->fileSize, e->blockSize);
    e->hasStates = false;
    e->states.clear();
    e->sources.clear();
    return 1;
}

int CQVClassShare::LoadStates(Entry* e)
{
    const std::string path = StatePath(e);
    uint8_t head[kStateHeader];
    uint32_t len = sizeof(head);
    if (!qvFileRead(path.c_str(), head, &len, 0)) {
        qvDebugOut("CQVClassShare::FileInfoLoad: Read file failed, Path=%s", e->path.c_str());
        return 0;
    }
    if (len != sizeof(head)) {
        qvDebugOut("CQVClassShare::FileInfoLoad: Read file size error, Path=%s", e->path.c_str());
        return 0;
    }
    std::string name(reinterpret_cast<const char*>(head),
                     strnlen(reinterpret_cast<const char*>(head), 127));
    if (name != e->name)
        return 0;
    uint32_t fileSize = GetLe32(head + 160);
    uint32_t count = GetLe32(head + 164);
    if (fileSize == 0 || count != BlocksOf(fileSize, e->blockSize)) {
        qvDebugOut("CQVClassShare::FileInfoLoad: Block number not match, Path=%s", e->path.c_str());
        return 0;
    }
    // The data file must hold the whole file, or present blocks would be
    // served short.
    uint64_t dataSize = 0;
    if (!FileExists(DataPath(e), &dataSize) || dataSize < fileSize)
        return 0;
    std::vector<uint8_t> states(count);
    len = count;
    if (!qvFileRead(path.c_str(), states.data(), &len, kStateHeader) || len != count)
        return 0;
    for (uint8_t& s : states)
        s = s == kBlockPresent ? kBlockPresent : kBlockNone;
    memcpy(e->digest, head + 128, 32);
    e->fileSize = fileSize;
    e->blockCount = count;
    e->hasStates = true;
    e->states = std::move(states);
    e->sources.assign(count, 0);
    return 1;
}

int CQVClassShare::SaveStates(Entry* e)
{
    if (!e->hasStates)
        return 1;
    std::vector<uint8_t> out(size_t{kStateHeader} + e->blockCount, 0);
    memcpy(out.data(), e->name.data(), std::min<size_t>(e->name.size(), kNameField - 1));
    memcpy(out.data() + 128, e->digest, 32);
    PutLe32(out.data() + 160, e->fileSize);
    PutLe32(out.data() + 164, e->blockCount);
    for (uint32_t i = 0; i < e->blockCount; ++i)
        out[kStateHeader + i] = e->states[i] == kBlockPresent ? kBlockPresent : 0;
    uint32_t len = static_cast<uint32_t>(out.size());
    if (!qvFileWrite(StatePath(e).c_str(), out.data(), &len, 0)) {
        qvDebugOut("CQVClassShare::FileInfoSave: write file failed, Path=%s", e->path.c_str());
        return 0;
    }
    return len == out.size() ? 1 : 0;
}

void CQVClassShare::CloseEntry(Entry* e)
{
    if (e->state == kIdle || e->state == kFree)
        return;
    if (e->http)
        m_proc->ExtClose(e->http, 0);
    e->http = 0;
    e->httpPos = 0;
    e->httpGiven = 0;
    e->httpWaiting = false;
    while (!e->peers.empty())
        DeletePeer(e, e->peers.back());
    for (auto& [index, buf] : e->buffers)
        delete buf;
    e->buffers.clear();
    e->hasStates = false;
    e->states.clear();
    e->sources.clear();
    e->path.clear();
    e->name.clear();
    e->fileSize = e->blockCount = 0;
    e->state = kIdle;
}

void CQVClassShare::Finish(Entry* e)
{
    if (!e->hasStates)
        return;
    if (!qvFileMove(DataPath(e).c_str(), e->path.c_str())) {
        qvLog(0, "qvShare: Finish, rename failed: file=%s", e->path.c_str());
        return;
    }
    qvFileDelete(StatePath(e).c_str());
    e->hasStates = false;
    e->states.clear();
    e->sources.clear();
    PostStatus(e);
}

void CQVClassShare::Rework(Entry* e)
{
    if (!e->hasStates)
        return;
    // A peer that supplied a block of the failed file may have lied: skip
    // it for requests until it reports fewer uploads.
    for (uint32_t source : e->sources)
        if (PeerRec* rec = source ? FindPeer(e, source) : nullptr)
            rec->flags |= kBusy;
    std::fill(e->states.begin(), e->states.end(), kBlockNone);
    std::fill(e->sources.begin(), e->sources.end(), 0);
    SaveStates(e);
    for (PeerRec* rec : e->peers)
        if (rec->flags & kUploading)
            CancelUpload(e, rec);
    ReportAll(e);
    for (PeerRec* rec : e->peers)
        for (uint32_t i = 0; i < e->blockCount && i < rec->map.size(); ++i)
            if (rec->map[i] == kBlockPresent && e->states[i] == kBlockNone)
                e->states[i] = kBlockNeeded;
    AskForBlocks(e);
    PostStatus(e);
}

void CQVClassShare::OnHashEvent(uint32_t type, uint32_t object)
{
    uint32_t length = 0;
    uint8_t digest[32];
    bool have = m_hash.Take(object, &length, digest) != 0;
    Entry* e = EntryOfObject(object);
    if (!e)
        return;
    if (type == CQVClassShareHash::kJobSeed) {
        if (e->state != kSeedWait)
            return;
        if (have && length == e->fileSize) {
            memcpy(e->digest, digest, 32);
            e->state = kRunning;
            m_proc->ObjDisp(e->object, kDispStart);
        } else {
            m_proc->ObjDisp(e->object, kDispClose);
        }
        return;
    }
    if (type != CQVClassShareHash::kJobCheck || e->state != kRunning)
        return;
    if (!have) {
        m_proc->ObjDisp(e->object, kDispClose);
    } else if (length == e->fileSize && memcmp(digest, e->digest, 32) == 0) {
        m_proc->ObjDisp(e->object, kDispFinish);
    } else {
        m_proc->ObjDisp(e->object, kDispRework);
        qvDebugOut("CQVClassShare::OnExtend, Verify failed, rework: uPrivID=%u", e->index);
        qvLog(1, "qvShare: Verify failed, rework: file=%s", e->path.c_str());
    }
}

// Reads up to length bytes at offset from the data file (while blocks are
// missing) or the file itself into the work buffer. The bytes read.
uint32_t CQVClassShare::ReadFileAt(Entry* e, uint32_t offset, uint32_t length)
{
    std::string path = e->hasStates ? DataPath(e) : e->path;
    uint32_t len = std::min(length, kWorkSize);
    if (!qvFileRead(path.c_str(), m_work.data(), &len, offset))
        return 0;
    return len;
}

// The HTTP side needs the bytes from offset on: hand it what is present
// without a gap, at most one work buffer.
void CQVClassShare::HttpFeed(Entry* e, uint32_t offset)
{
    if (!e->http || offset >= e->fileSize)
        return;
    uint64_t end = e->fileSize;
    if (e->hasStates) {
        uint32_t block = offset / e->blockSize;
        if (block >= e->blockCount || e->states[block] != kBlockPresent) {
            e->httpPos = offset;
            e->httpWaiting = true;
            return;
        }
        uint32_t last = block;
        while (last + 1 < e->blockCount && e->states[last + 1] == kBlockPresent)
            ++last;
        end = std::min<uint64_t>(static_cast<uint64_t>(last + 1) * e->blockSize, e->fileSize);
    }
    qvDebugOut("CQVClassShare::OnExtend, Write data: uPrivID=%u", e->index);
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(end - offset, kWorkSize));
    uint32_t got = ReadFileAt(e, offset, want);
    if (got == 0) {
        qvLog(0, "qvShare: Write file to HTTP extend failed, file=%s", e->path.c_str());
        e->httpPos = offset;
        e->httpWaiting = true;
        return;
    }
    uint32_t size = got;
    e->httpWaiting = false;
    if (m_proc->ExtWrite(e->http, 0, m_work.data(), &size, offset) == 3) {
        e->httpGiven = offset + size;
        e->httpPos = e->httpGiven;
    } else {
        e->httpPos = offset;
    }
}

// A block was saved: when the HTTP side waits inside it, feed it now.
void CQVClassShare::HttpBlockArrived(Entry* e, uint32_t block)
{
    if (!e->http || !e->httpWaiting)
        return;
    uint64_t first = static_cast<uint64_t>(block) * e->blockSize;
    if (e->httpPos >= first && e->httpPos < first + BlockLength(e, block)) {
        qvDebugOut("CQVClassShare::PeerCtlSave, Write data: uPrivID=%u, block=%u", e->index, block);
        HttpFeed(e, e->httpPos);
    }
}
