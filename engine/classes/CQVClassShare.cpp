/*
 * Carries the class operations of a file-sharing object: it keeps a fixed table of entries, reads
 * open and peer requests in a binary or a text form, and posts status events in the form the node
 * uses. A request is checked first; open then works at once, while close, info and status are
 * handed to OnDisp through ObjDisp flags. OnTimer, OnNotify, OnExtend, OnMCast and OnReceive find
 * their entry by private index or handle and pass the work to the file, digest and peer methods.
 * The buffer m_work is shared by received messages and binary events, so its content lasts only
 * until the next use. OnInitialize must succeed before any entry can be added.
 */
#include "CQVClassShare.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "CQVClassText.h"
#include "CQVSandbox.h"
#include "IQVClassProc.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvUtil.h"

namespace {

void PutU32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4); // the event structures are in the machine's order
}

// Text that is too long is cut so that the field still ends in a zero: 200 characters in a
// 128-byte field keep their first 127. The field must be at least 1 byte, since field - 1 would
// wrap at 0.
void PutText(uint8_t* p, const std::string& text, uint32_t field)
{
    memset(p, 0, field);
    memcpy(p, text.data(), std::min<size_t>(text.size(), field - 1));
}

// The text after the last '/' or '\\' of a path.
std::string NameOf(const std::string& path)
{
    // A path that ends in a separator gives an empty name, which ReqOpen refuses; "a/b.bin" gives
    // "b.bin".
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool EndsWithNoCase(const std::string& text, const char* ending)
{
    size_t n = strlen(ending);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, ending) == 0;
}

} // namespace

CQVClassShare::~CQVClassShare()
{
    // OnClean returns at once when the class was never initialized or is already cleaned, so an
    // earlier explicit call does no harm here.
    OnClean();
}

int CQVClassShare::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                                uint32_t textMode)
{
    if (m_initialized || !proc || maxObjects == 0)
        return 0;
    KeepServices(sys, proc, maxObjects, textMode);
    m_hash.Bind(proc);
    m_work.assign(kWorkSize, 0);
    // The table is built in place because an Entry owns its files through a unique_ptr and can't
    // be copied. It keeps this size until OnClean, so Entry pointers stay valid and a private
    // index is simply a position in it.
    m_entries = std::vector<Entry>(maxObjects);
    for (uint32_t i = 0; i < maxObjects; ++i)
        m_entries[i].index = i;
    m_cookie = qvRand32();
    // The timer comes last of the steps that can fail. On failure the table and buffer are emptied
    // and m_initialized stays false, so a later call can start over.
    if (!m_proc->SetTimer(QV_CLASS_Share, 1)) {
        m_entries.clear();
        m_work.clear();
        return 0;
    }
    m_initialized = true;
    return 1;
}

void CQVClassShare::OnClean()
{
    if (!m_initialized)
        return;
    // Entries are closed first, while the table and the digest object they may have jobs in are
    // both still there; only then is the digest thread stopped and the table dropped.
    for (Entry& e : m_entries)
        if (e.state != kFree)
            CloseEntry(&e);
    m_hash.Stop(false);
    m_entries.clear();
    m_work.clear();
    m_work.shrink_to_fit();
    m_uploadEntries.clear();
    m_initialized = false;
}

int CQVClassShare::OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex)
{
    if (!privIndex)
        return 0;
    // The first free slot is taken, so indexes of deleted objects are used again. When every slot
    // is in use the result is 0 and *privIndex is left untouched.
    for (Entry& e : m_entries) {
        if (e.state != kFree)
            continue;
        uint32_t index = e.index;
        // Assigning a fresh Entry wipes whatever the slot's last user left, counters and HTTP
        // fields included. It would also reset the slot's own index to 0, so that is saved before
        // and put back after.
        e = Entry{};
        e.index = index;
        e.state = kIdle;
        e.object = object;
        e.group = assoc;
        e.flag = flag;
        *privIndex = index;
        qvDebugOut("CQVClassShare: OnAdd, uPrivID=%u", index);
        return 1;
    }
    return 0;
}

void CQVClassShare::OnDelete(uint32_t privIndex)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return;
    // The close runs while the entry still carries its object handle and group; the slot is marked
    // free only at the end, which is what lets OnAdd hand it out again.
    CloseEntry(e);
    e->object = e->group = e->flag = 0;
    e->state = kFree;
}

// The common gate for indexes that come from outside: an index past the table and a slot that is
// free both give null, so callers need a single test.
CQVClassShare::Entry* CQVClassShare::UsedEntry(uint32_t privIndex)
{
    return privIndex < m_entries.size() && m_entries[privIndex].state != kFree
        ? &m_entries[privIndex]
        : nullptr;
}

const CQVClassShare::Entry* CQVClassShare::UsedEntry(uint32_t privIndex) const
{
    return privIndex < m_entries.size() && m_entries[privIndex].state != kFree
        ? &m_entries[privIndex]
        : nullptr;
}

// Goes from an object handle to its entry and checks the way back: the entry must name the same
// object. Since slots are reused, the private index alone could lead to an entry that now belongs
// to another object.
CQVClassShare::Entry* CQVClassShare::EntryOfObject(uint32_t object)
{
    uint32_t cls = 0;
    uint32_t priv = 0;
    if (!m_proc->ObjGetInfo(object, &cls, nullptr, &priv, nullptr) || cls != QV_CLASS_Share)
        return nullptr;
    Entry* e = UsedEntry(priv);
    return e && e->object == object ? e : nullptr;
}

int CQVClassShare::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                             uint32_t)
{
    // An index outside the table is a parameter error, while a valid index whose slot is free is
    // an object error; UsedEntry alone could not tell the two apart.
    if (privIndex >= m_entries.size())
        return QV_ERR_PARAM;
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return QV_ERR_OBJECT;
    switch (method) {
    case QV_SHARE_OPEN:
        return ReqOpen(e, data, size);
    case QV_SHARE_CLOSE:
        // Closing an idle entry succeeds without doing anything, so a repeated close is no error.
        // Otherwise the close is only asked for here and is carried out in OnDisp.
        if (e->state != kIdle)
            m_proc->ObjDisp(e->object, kDispClose);
        return QV_OK;
    case QV_SHARE_INFO:
    case QV_SHARE_STATUS:
        // The state is tested here to give the caller an error and again in OnDisp, because the
        // entry can be closed between the request and its dispatch.
        if (e->state != kRunning)
            return QV_ERR_STATE;
        m_proc->ObjDisp(e->object, method == QV_SHARE_INFO ? kDispInfo : kDispStatus);
        return QV_OK;
    case QV_SHARE_PEER:
        return ReqPeerStatus(e, data, size);
    default:
        return QV_ERR_METHOD;
    }
}

// Fills the request from either form. A block of exactly 556 bytes is read as binary: path at 0,
// URL at 256, digest at 512, then file size, block size and period at 544, 548 and 552. Any other
// size must be text.
int CQVClassShare::ReadOpen(const void* data, uint32_t size, OpenReq* req)
{
    if (size == kOpenSize && data) {
        const char* p = static_cast<const char*>(data);
        // Both strings must end inside their own 256 bytes; without this the assignments below
        // would read on into the next field or past the request.
        if (!memchr(p, 0, 256) || !memchr(p + 256, 0, 256))
            return QV_ERR_PARAM;
        req->path = p;
        req->url = p + 256;
        memcpy(req->digest, p + 512, 32);
        // A digest of 32 zero bytes counts as none given, the binary counterpart of an empty
        // "Hash" in the text form.
        req->hasDigest = std::any_of(req->digest, req->digest + 32, [](uint8_t b) { return b; });
        memcpy(&req->fileSize, p + 544, 4);
        memcpy(&req->blockSize, p + 548, 4);
        memcpy(&req->period, p + 552, 4);
        return QV_OK;
    }
    if (!qvReqIsText(data, size))
        return QV_ERR_PARAM;
    CQVReqText text;
    if (!text.Set(static_cast<const char*>(data)))
        return QV_ERR_SYSTEM;
    const char* path = text.Get("Path");
    // The limit of 255 characters matches the binary form, whose 256-byte field also holds the
    // closing zero.
    if (!path || strlen(path) > 255)
        return QV_ERR_PARAM;
    req->path = path;
    const char* url = text.Get("HttpURL");
    if (!url || strlen(url) > 255)
        return QV_ERR_PARAM;
    req->url = url;
    const char* hash = text.Get("Hash");
    // The key itself is required even when there is no digest to give; its value may then be
    // empty, which leaves hasDigest false.
    if (!hash)
        return QV_ERR_PARAM;
    if (hash[0]) {
        uint32_t len = 32;
        if (!qvBase64Decode32(hash, req->digest, &len))
            return QV_ERR_PARAM;
        req->hasDigest = true;
    }
    if (!text.GetUInt("FileSize", &req->fileSize) || !text.GetUInt("BlockSize", &req->blockSize) ||
        !text.GetUInt("TimerVal", &req->period))
        return QV_ERR_PARAM;
    return QV_OK;
}

// Opens an idle entry as a seed or a download. The request is read before the state is tested, so
// a malformed one reports its own error even on an entry already open. From OpenFiles on, every
// failure goes through CloseEntry.
int CQVClassShare::ReqOpen(Entry* e, const void* data, uint32_t size)
{
    OpenReq req;
    int r = ReadOpen(data, size, &req);
    if (r != QV_OK)
        return r;
    if (e->state != kIdle)
        return QV_ERR_STATE;
    // The min covers a path without a dot: npos becomes the path's length and the extension is
    // empty. The two endings are refused because the class uses them for its own files beside the
    // target.
    std::string ext = req.path.substr(std::min(req.path.size(), req.path.find_last_of('.')));
    if (req.path.empty() || EndsWithNoCase(ext, ".qvshs") || EndsWithNoCase(ext, ".qvshi"))
        return QV_ERR_PARAM;
    // The name goes into the block-state file's 128-byte field.
    std::string name = NameOf(req.path);
    if (name.empty() || name.size() >= kNameField)
        return QV_ERR_PARAM;
    if (!qvSandboxPathCheck(req.path.c_str()))
        return QV_ERR_BUSY;
    // Zero picks 1048576 and smaller values are raised to 65536, so 1000 becomes 65536. With a
    // 32-bit file size that means at most 65536 blocks, and a status event with one byte per block
    // then fits in m_work.
    req.blockSize = req.blockSize == 0 ? 1048576 : std::max<uint32_t>(req.blockSize, 65536);
    e->path = req.path;
    e->name = name;
    e->blockSize = req.blockSize;
    r = OpenFiles(e, req);
    if (r != QV_OK) {
        CloseEntry(e);
        return r;
    }
    if (!req.url.empty()) {
        char option[128];
        snprintf(option, sizeof(option), "(Option){(Type){0}(Local){}(CntTpye){}(CntLength){%u}}",
                 e->fileSize);
        // The size in the option is the entry's, taken after OpenFiles, not the request's. The
        // entry's index is passed along so that OnExtend gets it back, and e->http is kept to tell
        // this source's events from those of an earlier one.
        e->http = m_proc->ExtOpen(4, req.url.c_str(), option, 0, e->index, QV_CLASS_Share);
        if (!e->http) {
            CloseEntry(e);
            return QV_ERR_PARAM;
        }
        e->httpPos = e->httpGiven = 0;
        e->httpWaiting = false;
    }
    // The seconds start at 0 with the open: they are the base of the average speeds and of the
    // periodic work in OnTimer.
    e->period = req.period;
    e->seconds = 0;
    if (!e->hasStates) {
        // A seed: running once its digest is known.
        e->state = kSeedWait;
        if (!QueueDigest(e, CQVClassShareHash::kJobSeed)) {
            CloseEntry(e);
            return QV_ERR_SYSTEM;
        }
        return QV_OK;
    }
    e->state = kRunning;
    m_proc->ObjDisp(e->object, kDispStart);
    return QV_OK;
}

// Reads the request as 128 bytes of name and a 4-byte index, 132 in all, or as text where "Peer"
// may be missing but "Index" must be readable even if a name is given. The event is posted at
// once, without passing through OnDisp.
int CQVClassShare::ReqPeerStatus(Entry* e, const void* data, uint32_t size)
{
    std::string peerName;
    uint32_t index = 0;
    if (size == kPeerReqSize && data) {
        const char* p = static_cast<const char*>(data);
        if (!memchr(p, 0, 128))
            return QV_ERR_PARAM;
        peerName = p;
        memcpy(&index, p + 128, 4);
    } else if (qvReqIsText(data, size)) {
        CQVReqText text;
        if (!text.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* peer = text.Get("Peer");
        if (peer) {
            if (strlen(peer) > 127)
                return QV_ERR_PARAM;
            peerName = peer;
        }
        if (!text.GetUInt("Index", &index))
            return QV_ERR_PARAM;
    } else {
        return QV_ERR_PARAM;
    }
    if (e->state != kRunning)
        return QV_ERR_STATE;
    // A named peer is looked up by name; an empty name takes the record at
    // that position of the peer list.
    PeerRec* rec = nullptr;
    if (!peerName.empty()) {
        uint32_t peer = m_proc->ObjGetHandle(peerName.c_str());
        // A name that resolves to a handle is not enough: the peer must also have a record in this
        // entry, or the answer is QV_ERR_NORECORD.
        rec = peer ? FindPeer(e, peer) : nullptr;
    } else if (index < e->peers.size()) {
        rec = e->peers[index];
    }
    if (!rec)
        return QV_ERR_NORECORD;
    PostPeerStatus(e, rec);
    return QV_OK;
}

int CQVClassShare::OnExtReply(uint32_t, int32_t, const void*, uint32_t, uint32_t)
{
    return 0;
}

// Runs the steps asked for in a fixed order, whatever the order they were requested in. Only
// kDispWork can come back in the result, when WorkPass reports that work is left.
uint32_t CQVClassShare::OnDisp(uint32_t privIndex, uint32_t flags)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return 0;
    uint32_t pending = 0;
    if ((flags & kDispStart) && e->state == kRunning)
        Start(e);
    if ((flags & kDispWork) && WorkPass(e))
        pending |= kDispWork;
    // The close comes before status, info, finish and rework, and each of these tests the state
    // for itself, so none of them acts on an entry that is no longer running.
    if (flags & kDispClose)
        CloseEntry(e);
    if ((flags & kDispStatus) && e->state == kRunning)
        PostStatus(e);
    if ((flags & kDispInfo) && e->state == kRunning)
        PostInfo(e);
    if ((flags & kDispFinish) && e->state == kRunning)
        Finish(e);
    if ((flags & kDispRework) && e->state == kRunning)
        Rework(e);
    return pending;
}

void CQVClassShare::Start(Entry* e)
{
    // Bit 4 of the object's flag takes every group member as a peer; without it ChoosePeers
    // selects some. OnNotify follows the same bit. The peers must be in place before QueryAll,
    // which needs someone to ask.
    if (e->flag & 4)
        AddAllMembers(e);
    else
        ChoosePeers(e);
    QueryAll(e);
    PostInfo(e);
    // A download resumed with every block present was stopped before its
    // check ran: check it now, or it would never finish.
    if (e->hasStates && e->blockCount &&
        std::all_of(e->states.begin(), e->states.end(),
                    [](uint8_t s) { return s == kBlockPresent; }) &&
        !QueueDigest(e, CQVClassShareHash::kJobCheck))
        m_proc->ObjDisp(e->object, kDispClose);
}

// A zero flag means the peer in param has gone. Its record is removed in any entry state, and the
// block availability is counted again without it; new peers are taken up only while the entry
// runs.
void CQVClassShare::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    Entry* e = UsedEntry(privIndex);
    if (!e || type != QV_NOTIFY_SYNC)
        return;
    if (!flag) {
        if (PeerRec* rec = FindPeer(e, param)) {
            DeletePeer(e, rec);
            RecomputeAvailability(e);
        }
    }
    if (e->state != kRunning)
        return;
    if (!(e->flag & 4))
        ChoosePeers(e);
    else if (flag && !FindPeer(e, param))
        AddPeer(e, param);
}

void CQVClassShare::OnTimer(uint32_t seconds)
{
    m_now = seconds;
    for (Entry& e : m_entries) {
        if (e.state == kFree)
            continue;
        ++e.seconds;
        if (e.state == kRunning) {
            if (e.seconds % kReportSeconds == 0)
                ReportAll(&e);
            TimedPass(&e);
            // Only downloads post a status by themselves. A period of 0 turns this off and also
            // keeps the modulo from dividing by zero; with 60 the status is asked for at 60, 120
            // and so on.
            if (e.hasStates && e.period && e.seconds % e.period == 0)
                m_proc->ObjDisp(e.object, kDispStatus);
        }
    }
    m_hash.Tick();
}

void CQVClassShare::OnExtend(uint32_t instHandle, uint32_t, uint32_t type, uint32_t param,
                             uint32_t privIndex)
{
    // Types 1 and 3 are taken as HTTP events before the digest handle is looked at, so a digest
    // event with one of these numbers would never reach OnHashEvent.
    if (type == 1 || type == 3) {
        Entry* e = UsedEntry(privIndex);
        if (!e || e->http != instHandle)
            return;
        if (type == 3) {
            // A new request: its body starts at 0.
            e->httpGiven = 0;
            e->httpWaiting = false;
            return;
        }
        // The HTTP side asks for the bytes after all it was given; an event
        // that names an earlier offset is stale (its bytes were handed on
        // since) and would send them twice.
        if (e->state == kRunning && param == e->httpGiven)
            HttpFeed(e, param);
        return;
    }
    if (instHandle != m_hash.EventHandle())
        return;
    if (type == CQVClassShareHash::kEventIdle)
        m_hash.Stop(true);
    else
        OnHashEvent(type, param);
}

int CQVClassShare::OnMCast(uint32_t privIndex, uint32_t, const QVMCastResult* result,
                           uint32_t mcast, uint32_t peer)
{
    uint32_t method = 0;
    if (!m_proc->MCastInfo(mcast, nullptr, &method, nullptr, nullptr, nullptr))
        return 1;
    if (method != kMsgData)
        return peer == 0 ? 1 : 0;
    Entry* e = UsedEntry(privIndex);
    PeerRec* rec = e && peer ? FindPeer(e, peer) : nullptr;
    // The record must still name this very multicast and be uploading. A late report from an
    // earlier upload to the same peer would otherwise move the current one forward.
    if (rec && rec->mcast == mcast && (rec->flags & kUploading) && result)
        DeliveryReport(e, rec, result->deliveredBytes);
    return 0;
}

int CQVClassShare::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param,
                             uint32_t flag, uint32_t peer)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return 0;
    uint32_t object = e->object;
    uint32_t secondId = 0;
    uint32_t queueCount = 0;
    // PeerReceive writes the message's real method and param over the arguments, so the tests
    // below go by what was pulled. The handlers read the message inside m_work, so they must be
    // done with it before anything else fills that buffer.
    int got = m_proc->PeerReceive(peer, &prio, &object, &method, &secondId, &param, &queueCount,
                                  m_work.data(), kWorkSize, flag);
    if (got < 1)
        return 0;
    if (method == kMsgCommand) {
        RecvCommand(e, m_work.data(), static_cast<uint32_t>(got), peer);
        return 1;
    }
    // A message pulled is taken even when its chunk is dropped: a refusal
    // makes the transport drop the message now at the head of the queue,
    // which is the next chunk, and every chunk after it would then miss
    // its position too.
    if (method == kMsgData)
        RecvData(e, m_work.data(), static_cast<uint32_t>(got), peer);
    return 1;
}

// ---- events ----

uint32_t CQVClassShare::CurSize(const Entry* e) const
{
    if (!e->hasStates)
        return e->fileSize;
    uint64_t present = std::count(e->states.begin(), e->states.end(), kBlockPresent);
    // Present blocks count at full size, so the cap is needed for a short last block: 100000 bytes
    // in blocks of 65536 make two blocks, which add up to 131072 and are cut to 100000. The 64-bit
    // product keeps large files from wrapping.
    return static_cast<uint32_t>(std::min<uint64_t>(present * e->blockSize, e->fileSize));
}

// The average since the open, not the current rate. Within the first second the byte count itself
// is returned, which avoids a division by zero.
uint32_t CQVClassShare::Speed(const Entry* e, uint64_t bytes) const
{
    return static_cast<uint32_t>(e->seconds ? bytes / e->seconds : bytes);
}

// Joins neighbours of equal state into one item: the states 3, 3, 0, 1 give
// "(0-1){3}(2){0}(3){1}". An empty list still gives one item, "(0){0}".
std::string CQVClassShare::BlockRuns(const uint8_t* states, uint32_t count)
{
    if (count == 0)
        return "(0){0}";
    std::string out;
    char item[48];
    for (uint32_t first = 0; first < count;) {
        uint32_t last = first;
        while (last + 1 < count && states[last + 1] == states[first])
            ++last;
        if (last == first)
            snprintf(item, sizeof(item), "(%u){%u}", first, states[first]);
        else
            snprintf(item, sizeof(item), "(%u-%u){%u}", first, last, states[first]);
        out += item;
        first = last + 1;
    }
    return out;
}

void CQVClassShare::PostEvent(Entry* e, uint32_t code, const void* data, uint32_t size, bool text)
{
    m_proc->ObjExtRequest(e->object, code, data, size, 0, 0, text ? 1 : 0);
}

void CQVClassShare::PostInfo(Entry* e)
{
    uint32_t isSeed = e->hasStates ? 0 : 1;
    if (m_textMode) {
        char hash[64] = {};
        qvBase64Encode32(e->digest, hash, sizeof(hash));
        CQVEventText text;
        text.Add("Name", e->name.c_str());
        text.Add("Hash", hash);
        text.AddUInt("FileSize", e->fileSize);
        text.AddUInt("CurSize", CurSize(e));
        text.AddUInt("IsSeed", isSeed);
        PostEvent(e, QV_SHARE_INFO, text.Str(), text.Length(), true);
        return;
    }
    // The binary form is a 128-byte name, the 32-byte digest and three 32-bit values, 172 bytes
    // together.
    uint8_t* p = m_work.data();
    PutText(p, e->name, 128);
    memcpy(p + 128, e->digest, 32);
    PutU32(p + 160, e->fileSize);
    PutU32(p + 164, CurSize(e));
    PutU32(p + 168, isSeed);
    PostEvent(e, QV_SHARE_INFO, p, 172, false);
}

void CQVClassShare::PostStatus(Entry* e)
{
    uint64_t received = 0;
    for (PeerRec* rec : e->peers)
        received += rec->recvTotal;
    // An entry without block states holds the whole file, so a list with every block present is
    // made up for it. The vector is declared outside the branch because states points into it
    // until the event is posted.
    std::vector<uint8_t> all;
    const uint8_t* states = e->states.data();
    if (!e->hasStates) {
        all.assign(e->blockCount, kBlockPresent);
        states = all.data();
    }
    if (m_textMode) {
        char hash[64] = {};
        qvBase64Encode32(e->digest, hash, sizeof(hash));
        CQVEventText text;
        text.Add("Path", e->path.c_str());
        text.Add("Hash", hash);
        text.AddUInt("FileSize", e->fileSize);
        text.AddUInt("CurSize", CurSize(e));
        text.AddUInt("Speed", Speed(e, received));
        text.AddUInt("BlockNum", e->blockCount);
        text.AddRaw("BlockSta", BlockRuns(states, e->blockCount).c_str());
        PostEvent(e, QV_SHARE_STATUS, text.Str(), text.Length(), true);
        return;
    }
    uint8_t* p = m_work.data();
    PutText(p, e->path, 256);
    memcpy(p + 256, e->digest, 32);
    PutU32(p + 288, e->fileSize);
    PutU32(p + 292, CurSize(e));
    PutU32(p + 296, Speed(e, received));
    PutU32(p + 300, e->blockCount);
    // One byte per block follows the fixed part of 256 + 32 + 4 * 4 = 304 bytes, so the reader
    // finds the list's length in the block count at 300.
    memcpy(p + 304, states, e->blockCount);
    PostEvent(e, QV_SHARE_STATUS, p, 304 + e->blockCount, false);
}

void CQVClassShare::PostPeerStatus(Entry* e, PeerRec* rec)
{
    char name[128] = {};
    m_proc->ObjGetName(rec->peer, name, sizeof(name));
    std::vector<uint8_t> map(e->blockCount, kBlockPresent);
    if (e->hasStates)
        for (uint32_t i = 0; i < e->blockCount && i < rec->map.size(); ++i)
            map[i] = rec->map[i] == kBlockPresent ? kBlockPresent : 0;
    if (m_textMode) {
        CQVEventText text;
        text.Add("Peer", name);
        text.AddUInt("SendSpeed", Speed(e, rec->sentTotal));
        text.AddUInt("RecvSpeed", Speed(e, rec->recvTotal));
        text.AddUInt("SendBytes", rec->sentTotal);
        text.AddUInt("RecvBytes", rec->recvTotal);
        text.AddUInt("BlockNum", e->blockCount);
        text.AddRaw("BlockSta", BlockRuns(map.data(), e->blockCount).c_str());
        PostEvent(e, QV_SHARE_PEER, text.Str(), text.Length(), true);
        return;
    }
    // The fixed part is the 128-byte name and five 32-bit values, 148 bytes; the block list
    // follows it.
    uint8_t* p = m_work.data();
    PutText(p, name, 128);
    PutU32(p + 128, Speed(e, rec->sentTotal));
    PutU32(p + 132, Speed(e, rec->recvTotal));
    PutU32(p + 136, rec->sentTotal);
    PutU32(p + 140, rec->recvTotal);
    PutU32(p + 144, e->blockCount);
    memcpy(p + 148, map.data(), e->blockCount);
    PostEvent(e, QV_SHARE_PEER, p, 148 + e->blockCount, false);
}

// ---- test views ----

uint32_t CQVClassShare::EntryState(uint32_t privIndex) const
{
    // An index past the table reads as free, the same as an unused slot.
    return privIndex < m_entries.size() ? m_entries[privIndex].state : kFree;
}

std::vector<uint8_t> CQVClassShare::BlockStates(uint32_t privIndex) const
{
    const Entry* e = UsedEntry(privIndex);
    return e && e->hasStates ? e->states : std::vector<uint8_t>();
}

uint32_t CQVClassShare::PeerCount(uint32_t privIndex) const
{
    const Entry* e = UsedEntry(privIndex);
    return e ? static_cast<uint32_t>(e->peers.size()) : 0;
}

uint32_t CQVClassShare::Downloads(uint32_t privIndex) const
{
    const Entry* e = UsedEntry(privIndex);
    return e ? CountFlag(e, kDownloading) : 0;
}

uint32_t CQVClassShare::Uploads(uint32_t privIndex) const
{
    const Entry* e = UsedEntry(privIndex);
    return e ? CountFlag(e, kUploading) : 0;
}

uint32_t CQVClassShare::ReceivedFrom(uint32_t privIndex, uint32_t peer) const
{
    const Entry* e = UsedEntry(privIndex);
    if (!e)
        return 0;
    // Walks the list itself because FindPeer takes a non-const entry.
    for (const PeerRec* rec : e->peers)
        if (rec->peer == peer)
            return rec->recvTotal;
    return 0;
}
