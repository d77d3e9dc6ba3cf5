// The Share class's files: the data file "<path>.qvshs" created at full
// size, the block-state file "<path>.qvshi", the seed's own file, finish
// (rename into place) and rework, and the HTTP source fed from them. Every
// file is reached through the entry's folder and the descriptors it holds
// (CQVClassShare.h), never by path.
//
// Block-state file, all integers little-endian: name[128] (NUL-terminated),
// digest[32], u32 file size, u32 block count, then one byte per block (3
// present, 0 otherwise). It is read back as outside input: every length is
// checked before use.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "CQVClassShare.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvDebug.h"
#include "qvOsFile.h"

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

// Reads up to len bytes at offset: the bytes read (fewer only at the end of
// the file), or -1.
int64_t ReadUpTo(int fd, void* buf, uint32_t len, uint64_t offset)
{
    uint8_t* bytes = static_cast<uint8_t*>(buf);
    uint32_t done = 0;
    while (done < len) {
        const ssize_t n = pread(fd, bytes + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

bool WriteAll(int fd, const void* data, uint32_t len, uint64_t offset)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < len) {
        const ssize_t n = pwrite(fd, bytes + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<uint32_t>(n);
    }
    return true;
}

bool SizeOf(int fd, uint64_t* size)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// An entry (not a folder) of that name in the folder; links are not followed.
bool Present(const CQVOsFolder& folder, const std::string& name)
{
    QVOsFileInfo info{};
    return folder.Info(name.c_str(), info) && !info.bFolder;
}

uint32_t BlocksOf(uint32_t fileSize, uint32_t blockSize)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(fileSize) + blockSize - 1) / blockSize);
}

} // namespace

CQVClassShare::Files::~Files()
{
    qvOsFdClose(data);
    qvOsFdClose(state);
}

// Classifies the path by the files present and sets the entry up. A result
// code of the open request.
int CQVClassShare::OpenFiles(Entry* e, const OpenReq& req)
{
    e->files.reset(new (std::nothrow) Files);
    if (!e->files || !e->files->target.Open(e->path.c_str()))
        return QV_ERR_SYSTEM;
    const CQVOsFolder& folder = e->files->target.Folder();
    const std::string dataName = DataName(e), stateName = StateName(e);
    bool data = Present(folder, dataName);
    bool state = Present(folder, stateName);
    if (data && state)
        return LoadStates(e) ? QV_OK : QV_ERR_SYSTEM;
    // One file without the other is left over from an earlier run: drop
    // it, then the path decides between a seed and a new download.
    if (data)
        folder.DeleteFile(dataName.c_str());
    if (data || state)
        folder.DeleteFile(stateName.c_str());
    if (Present(folder, e->files->target.Name()))
        return LoadSeed(e) ? QV_OK : QV_ERR_SYSTEM;
    // A download needs a size and the digest its check compares with
    // (without one every completion would be reworked for ever).
    if (req.fileSize == 0 || !req.hasDigest)
        return QV_ERR_PARAM;
    return CreateDownload(e, req.fileSize, req.digest) ? QV_OK : QV_ERR_SYSTEM;
}

int CQVClassShare::CreateDownload(Entry* e, uint32_t fileSize, const uint8_t digest[32])
{
    const CQVOsFolder& folder = e->files->target.Folder();
    const std::string dataName = DataName(e), stateName = StateName(e);
    Files& files = *e->files;
    const uint8_t zero = 0;
    files.data = folder.OpenUpdate(dataName.c_str());
    if (files.data < 0 || !WriteAll(files.data, &zero, 1, uint64_t{fileSize} - 1)) {
        qvDebugOut("CQVClassShare::FileInfoInit: write file failed, Path=%s", e->path.c_str());
        return 0;
    }
    e->fileSize = fileSize;
    e->blockCount = BlocksOf(fileSize, e->blockSize);
    e->hasStates = true;
    e->states.assign(e->blockCount, kBlockNone);
    e->sources.assign(e->blockCount, 0);
    memcpy(e->digest, digest, 32);
    files.state = folder.OpenUpdate(stateName.c_str());
    if (files.state < 0 || !SaveStates(e)) {
        folder.DeleteFile(dataName.c_str());
        folder.DeleteFile(stateName.c_str());
        return 0;
    }
    return 1;
}

int CQVClassShare::LoadSeed(Entry* e)
{
    Files& files = *e->files;
    files.data = files.target.OpenRead();
    uint64_t size = 0;
    // Sizes travel as 32 bits; an empty file has nothing to share.
    if (!SizeOf(files.data, &size) || size == 0 || size > 0xFFFFFFFFull) {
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
    Files& files = *e->files;
    const CQVOsFolder& folder = files.target.Folder();
    files.state = folder.OpenUpdate(StateName(e).c_str());
    uint8_t head[kStateHeader];
    const int64_t got = files.state < 0 ? -1 : ReadUpTo(files.state, head, sizeof(head), 0);
    if (got < 0) {
        qvDebugOut("CQVClassShare::FileInfoLoad: Read file failed, Path=%s", e->path.c_str());
        return 0;
    }
    if (got != sizeof(head)) {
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
    files.data = folder.OpenUpdate(DataName(e).c_str());
    uint64_t dataSize = 0;
    if (!SizeOf(files.data, &dataSize) || dataSize < fileSize)
        return 0;
    std::vector<uint8_t> states(count);
    if (ReadUpTo(files.state, states.data(), count, kStateHeader) != count)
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
    if (!e->files || !WriteAll(e->files->state, out.data(), static_cast<uint32_t>(out.size()), 0)) {
        qvDebugOut("CQVClassShare::FileInfoSave: write file failed, Path=%s", e->path.c_str());
        return 0;
    }
    return 1;
}

int CQVClassShare::DataRead(Entry* e, void* buf, uint32_t length, uint64_t offset)
{
    return e->files && ReadUpTo(e->files->data, buf, length, offset) == length ? 1 : 0;
}

int CQVClassShare::DataWrite(Entry* e, const void* data, uint32_t length, uint64_t offset)
{
    return e->files && WriteAll(e->files->data, data, length, offset) ? 1 : 0;
}

int CQVClassShare::QueueDigest(Entry* e, uint32_t type)
{
    return e->files ? m_hash.Queue(e->object, type, e->files->data) : 0;
}

void CQVClassShare::CloseEntry(Entry* e)
{
    // An open that failed half-way left files open on an idle entry.
    e->files.reset();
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
    if (!e->hasStates || !e->files)
        return;
    // Renamed in the entry's own folder, never over another file; the held
    // data file is the file itself from now on.
    Files& files = *e->files;
    const CQVOsFolder& folder = files.target.Folder();
    if (!folder.MoveFile(DataName(e).c_str(), folder, files.target.Name())) {
        qvLog(0, "qvShare: Finish, rename failed: file=%s", e->path.c_str());
        return;
    }
    folder.DeleteFile(StateName(e).c_str());
    qvOsFdClose(files.state);
    files.state = -1;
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
    const int64_t got = e->files
        ? ReadUpTo(e->files->data, m_work.data(), std::min(length, kWorkSize), offset)
        : -1;
    return got > 0 ? static_cast<uint32_t>(got) : 0;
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
