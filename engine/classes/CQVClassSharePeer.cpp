// The Share class's swarm exchange: peer records with their block maps, the
// command message (0) and the data message (1), block choice, the limits of
// 8 downloads and 8 uploads per entry, the stall rule, one chunk in flight
// per peer and entry, turn passing between entries that upload to the same
// peer, and the periodic report.
//
// Command message (priority 0, big-endian): u16 command, u16 the sender's
// upload count, u32 block index (0xFFFFFFFF none), u32 block count, u32
// block size, then count / 8 + 1 bitmap bytes (bit i mod 8 of byte i / 8 is
// block i, least significant first). Data message (priority 3, big-endian):
// u32 cookie, u32 block index, u32 offset in the block, then the chunk.
// Both are parsed here against the receiving entry's own sizes: a command of
// another length or block count is ignored, bitmap bits at or above the
// block count are ignored, and a chunk that would run past its block is
// dropped.
#include <algorithm>
#include <cstring>
#include <new>

#include "CQVClassShare.h"
#include "IQVClassProc.h"
#include "qvDebug.h"

namespace {

// Moves file blocks between an entry and its peers. Incoming commands and chunks are checked
// against the sender's record and mostly leave work bits there; SetWork asks for a dispatch, and
// WorkPass runs the bits in a fixed order. A download goes from ChooseBlock through RequestBlock
// and RecvData to Save, an upload from StartServing through Load and SendChunk to DeliveryReport.
// Sends that fail leave timed bits, which TimedPass tries again. Block states, shared buffers and
// the list of uploading entries must change together with the record that refers to them.
void PutBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t GetBe16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t GetBe32(const uint8_t* p)
{
    // The top byte is widened first, since as a plain int a value of 128 or more shifted by 24
    // would reach the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

} // namespace

// ---- helpers ----

uint32_t CQVClassShare::BlockLength(const Entry* e, uint32_t index) const
{
    // Only the last block may be shorter. With a file of 2500 bytes and blocks of 1024 there are 3
    // blocks: 0 and 1 give 1024, block 2 gives 2500 - 2048 = 452. The index must be below the
    // block count, or the subtraction wraps.
    if (index + 1 < e->blockCount)
        return e->blockSize;
    return e->fileSize - index * e->blockSize;
}

bool CQVClassShare::HasBlock(const Entry* e, uint32_t index) const
{
    // An entry without states is a seed or a finished download, so it has every block in range.
    // The range test comes first and lets callers pass an index straight from a message, kNone
    // included.
    return index < e->blockCount && (!e->hasStates || e->states[index] == kBlockPresent);
}

uint32_t CQVClassShare::CountFlag(const Entry* e, uint32_t flag) const
{
    uint32_t n = 0;
    for (const PeerRec* rec : e->peers)
        n += (rec->flags & flag) ? 1 : 0;
    return n;
}

uint32_t CQVClassShare::NextCookie()
{
    // Zero is skipped when the counter wraps, because RequestBlock uses 0 in recvCookie to say
    // that no chunk has arrived yet.
    if (++m_cookie == 0)
        m_cookie = 1;
    return m_cookie;
}

CQVClassShare::BlockBuf* CQVClassShare::GetBuffer(Entry* e, uint32_t index)
{
    auto it = e->buffers.find(index);
    if (it != e->buffers.end()) {
        // Buffers are keyed by block index, so several peers that are sent the same block share
        // one copy. Each holder counts as one reference and must give it back through
        // ReleaseBuffer.
        ++it->second->refs;
        return it->second;
    }
    BlockBuf* buf = new (std::nothrow) BlockBuf;
    if (!buf)
        return nullptr;
    // resize can throw even though the buffer itself was allocated without exceptions; callers see
    // both failures as a null pointer.
    try {
        buf->data.resize(BlockLength(e, index));
    } catch (const std::bad_alloc&) {
        delete buf;
        return nullptr;
    }
    buf->refs = 1;
    buf->index = index;
    e->buffers[index] = buf;
    return buf;
}

void CQVClassShare::ReleaseBuffer(Entry* e, BlockBuf*& buf)
{
    // The caller's pointer is taken by reference and cleared, so releasing twice does no harm. The
    // last release also removes the map entry, or GetBuffer would hand out a deleted buffer.
    if (!buf)
        return;
    if (--buf->refs == 0) {
        e->buffers.erase(buf->index);
        delete buf;
    }
    buf = nullptr;
}

CQVClassShare::PeerRec* CQVClassShare::FindPeer(Entry* e, uint32_t peer)
{
    for (PeerRec* rec : e->peers)
        if (rec->peer == peer)
            return rec;
    return nullptr;
}

// ---- records ----

CQVClassShare::PeerRec* CQVClassShare::AddPeer(Entry* e, uint32_t peer)
{
    // One record per peer, and none for the own peer.
    if (!peer || peer == m_proc->GetSelfPeer())
        return nullptr;
    // A known peer gets its existing record back, with its transfers and map untouched.
    if (PeerRec* rec = FindPeer(e, peer))
        return rec;
    PeerRec* rec = new (std::nothrow) PeerRec;
    if (!rec)
        return nullptr;
    qvDebugOut("CQVClassShare: PeerCtlAdd, uPeer=%u", peer);
    rec->peer = peer;
    // The map stays empty until the peer's first command brings its bitmap, so no block is
    // requested from it before that.
    rec->map.assign(e->blockCount, 0);
    rec->cookie = NextCookie();
    e->peers.push_back(rec);
    // The query makes the peer answer with a report, and that report carries its bitmap. If it
    // cannot be sent now, the timed pass repeats it.
    if (!SendCommand(e, kCmdQuery, kNone, peer))
        SetTimed(rec, kTimedQuery);
    return rec;
}

void CQVClassShare::DeletePeer(Entry* e, PeerRec* rec)
{
    qvDebugOut("CQVClassShare: PeerCtlDelete, uPeer=%u", rec->peer);
    // A block still on request from this peer goes back to needed so that another peer can be
    // asked. The size test covers entries whose states were already cleared.
    if (rec->requested != kNone && rec->requested < e->states.size() &&
        e->states[rec->requested] == kBlockRequested)
        e->states[rec->requested] = kBlockNeeded;
    ReleaseBuffer(e, rec->downBuf);
    ReleaseBuffer(e, rec->upBuf);
    if (rec->mcast)
        m_proc->MCastFree(rec->mcast);
    rec->mcast = 0;
    // This changes the entry's peer list, so a loop that may end up here has to walk a copy of it.
    e->peers.erase(std::find(e->peers.begin(), e->peers.end(), rec));
    if (rec->flags & kUploading) {
        rec->flags &= ~kUploading;
        // The record has left the list and lost its flag, so the count covers the other peers
        // only. The entry leaves the turn list when none of them is uploading.
        if (CountFlag(e, kUploading) == 0)
            m_uploadEntries.erase(
                std::remove(m_uploadEntries.begin(), m_uploadEntries.end(), e->index),
                m_uploadEntries.end());
    }
    delete rec;
}

bool CQVClassShare::IsNear(Entry* e, uint32_t peer)
{
    uint32_t list[kMaxTransfers];
    uint32_t count = kMaxTransfers;
    // When the list cannot be had the peer counts as not near, which lets StaleCheck delete its
    // record.
    if (!m_proc->GroupNearPeers(e->group, list, &count))
        return false;
    return std::find(list, list + std::min(count, kMaxTransfers), peer) !=
        list + std::min(count, kMaxTransfers);
}

void CQVClassShare::ChoosePeers(Entry* e)
{
    qvDebugOut("CQVClassShare: HelperScanPeer begin");
    uint32_t near[kMaxTransfers];
    uint32_t count = kMaxTransfers;
    // A failed query counts as an empty list: idle peers among the records checked below are then
    // deleted, and those with a transfer are marked stale.
    if (!m_proc->GroupNearPeers(e->group, near, &count))
        count = 0;
    count = std::min(count, kMaxTransfers);
    // A copy, because DeletePeer changes the list during the loop. At most the first 16 records
    // are checked in one call.
    std::vector<PeerRec*> first(e->peers.begin(),
                                e->peers.begin() + std::min<size_t>(16, e->peers.size()));
    for (PeerRec* rec : first) {
        qvDebugOut("CQVClassShare: CurrPeer=%u", rec->peer);
        // A near peer loses its stale mark. One that is no longer near is deleted if idle, but
        // during a transfer it is only marked, and StaleCheck decides once the transfer has ended.
        if (std::find(near, near + count, rec->peer) != near + count)
            rec->flags &= ~kStale;
        else if (rec->flags & (kUploading | kDownloading))
            rec->flags |= kStale;
        else
            DeletePeer(e, rec);
    }
    for (uint32_t i = 0; i < count; ++i) {
        qvDebugOut("CQVClassShare: NearPeer=%u", near[i]);
        if (!FindPeer(e, near[i]))
            AddPeer(e, near[i]);
    }
    // A deleted peer may have been the last one to show a block, so the needed marks are worked
    // out anew.
    RecomputeAvailability(e);
}

void CQVClassShare::AddAllMembers(Entry* e)
{
    std::vector<uint32_t> list(1024);
    // Goes in as the room in the list and comes back as the number of members; the loop is bound
    // by both. AddPeer passes over this node itself and peers already known.
    uint32_t count = static_cast<uint32_t>(list.size());
    if (!m_proc->GroupMemberList(e->group, list.data(), &count))
        return;
    for (uint32_t i = 0; i < count && i < list.size(); ++i)
        AddPeer(e, list[i]);
}

void CQVClassShare::RecomputeAvailability(Entry* e)
{
    if (!e->hasStates)
        return;
    // Only none and needed are worked out from the maps. Requested and present blocks keep their
    // state, since a transfer or the file on disk stands behind them.
    for (uint32_t i = 0; i < e->blockCount; ++i) {
        if (e->states[i] != kBlockNone && e->states[i] != kBlockNeeded)
            continue;
        bool shown = false;
        for (PeerRec* rec : e->peers)
            shown = shown || (i < rec->map.size() && rec->map[i] == kBlockPresent);
        e->states[i] = shown ? kBlockNeeded : kBlockNone;
    }
}

// ---- commands ----

bool CQVClassShare::SendCommand(Entry* e, uint16_t cmd, uint32_t block, uint32_t peer)
{
    // Nothing is sent while the entry is not running, yet the result is true, so callers do not
    // set up a retry.
    if (e->state != kRunning)
        return true;
    qvDebugOut("qvShare: HelperSendCmd, Cmd=%d, BlockInd=%d, uPeer=%u", cmd,
               static_cast<int>(block), peer);
    // The bitmap takes count / 8 + 1 bytes. For 20 blocks that is 3 bytes and a message of 19; for
    // 16 blocks it is also 3, the last one staying zero. RecvCommand demands exactly this length.
    std::vector<uint8_t> msg(kCmdHeader + e->blockCount / 8 + 1, 0);
    PutBe16(msg.data(), cmd);
    PutBe16(msg.data() + 2, static_cast<uint16_t>(CountFlag(e, kUploading)));
    PutBe32(msg.data() + 4, block);
    PutBe32(msg.data() + 8, e->blockCount);
    PutBe32(msg.data() + 12, e->blockSize);
    for (uint32_t i = 0; i < e->blockCount; ++i)
        if (HasBlock(e, i))
            msg[kCmdHeader + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    uint32_t mcast = m_proc->MCastAlloc(e->object, kMsgCommand, 0, nullptr, 0, 0, 10, 0);
    if (!mcast)
        return false;
    // The message has a multicast of its own. On success it must not be freed here; on failure it
    // has to be, as no result will come to do it.
    int r = m_proc->MCastSend(mcast, 0, msg.data(), static_cast<uint32_t>(msg.size()), peer, 0);
    if (r == 0)
        return true; // freed at its last result (OnMCast)
    m_proc->MCastFree(mcast);
    // A result of -1 counts as done and is not tried again. Other failures return false, and the
    // caller decides whether to set a timed retry.
    return r == -1;
}

void CQVClassShare::QueryAll(Entry* e)
{
    qvDebugOut("qvShare: HelperQuery Begin");
    for (PeerRec* rec : e->peers)
        if (!SendCommand(e, kCmdQuery, kNone, rec->peer))
            SetTimed(rec, kTimedQuery);
}

void CQVClassShare::ReportAll(Entry* e)
{
    qvDebugOut("qvShare: HelperReport Begin");
    for (PeerRec* rec : e->peers)
        if (!SendCommand(e, kCmdReport, kNone, rec->peer))
            SetTimed(rec, kTimedReport);
}

void CQVClassShare::RecvCommand(Entry* e, const uint8_t* data, uint32_t size, uint32_t peer)
{
    // The length is tested before any field is read, so the header and bitmap reads below stay
    // inside the message. Its smallest valid value is 17, the header and one bitmap byte.
    if (e->state != kRunning || size != 17 + e->blockCount / 8 ||
        GetBe32(data + 8) != e->blockCount)
        return;
    PeerRec* rec = FindPeer(e, peer);
    if (!rec) {
        qvDebugOut("qvShare: RecvCmd, Search peer control fail, uPeer=%u", peer);
        return;
    }
    uint16_t cmd = GetBe16(data);
    uint16_t upCount = GetBe16(data + 2);
    uint32_t block = GetBe32(data + 4);
    qvDebugOut("qvShare: RecvCmd, uPrivID=%u, CMD=%u, MsgBufInd=%d, BufInd=%d, uPeer=%u", e->index,
               cmd, static_cast<int>(block), static_cast<int>(rec->served), peer);
    switch (cmd) {
    case kCmdRequest:
        // A peer is served one block at a time. A new request is refused with kNone when the
        // upload limit is reached or the block is not here. Serving starts only if the accepting
        // reply could be sent, since the peer would not expect the data otherwise.
        if (rec->served == kNone) {
            if (CountFlag(e, kUploading) >= kMaxTransfers || !HasBlock(e, block))
                SendCommand(e, kCmdReply, kNone, peer);
            else if (SendCommand(e, kCmdReply, block, peer))
                StartServing(e, rec, block);
        } else if (rec->served != block) {
            // A request for a different block ends the current upload and is itself refused, so
            // the peer has to ask again.
            CancelUpload(e, rec);
            SendCommand(e, kCmdReply, kNone, peer);
        } else if (SendCommand(e, kCmdReply, block, peer)) {
            // The same block again: start it over.
            StartServing(e, rec, block);
        }
        break;
    case kCmdReply:
        // Only the block this record is waiting for counts as accepted. The kNone of a refusal,
        // another index or a reply with no request open all lead to Refused.
        SetWork(e, rec,
                rec->requested != kNone && block == rec->requested ? kWorkAccepted : kWorkRefused);
        break;
    case kCmdCancel:
        SetWork(e, rec, kWorkCancel);
        break;
    case kCmdQuery:
        SetWork(e, rec, kWorkQuery);
        break;
    case kCmdReport:
        SetWork(e, rec, kWorkReport);
        break;
    default:
        break;
    }
    // A peer marked busy is used again when it reports no uploads or fewer than last time. With 5
    // stored, a report of 4 clears the mark and 6 leaves it. The comparison has to come before the
    // new count is stored.
    if (upCount == 0 || upCount < rec->upCount)
        rec->flags &= ~kBusy;
    rec->upCount = upCount;
    rec->peerBlockSize = GetBe32(data + 12);
    if (e->hasStates) {
        // The map is replaced as a whole, so blocks the peer no longer has, for example after a
        // rework on its side, disappear from it. An entry without states requests nothing and
        // keeps no map.
        rec->map.assign(e->blockCount, 0);
        for (uint32_t i = 0; i < e->blockCount; ++i)
            if (data[kCmdHeader + i / 8] & (1u << (i % 8)))
                rec->map[i] = kBlockPresent;
        SetWork(e, rec, kWorkUpdate);
    }
}

void CQVClassShare::StartServing(Entry* e, PeerRec* rec, uint32_t block)
{
    rec->served = block;
    // The new cookie tells the receiver to drop what it has of the block and start again at offset
    // 0. WorkPass runs the load bit before the send bit, so the buffer is filled by the time the
    // first chunk is cut.
    rec->cookie = NextCookie();
    rec->sendPos = 0;
    UploadJoin(e, rec);
    SetWork(e, rec, kWorkLoad | kWorkSend);
}

// ---- data ----

int CQVClassShare::RecvData(Entry* e, const uint8_t* data, uint32_t size, uint32_t peer)
{
    PeerRec* rec = FindPeer(e, peer);
    if (!rec) {
        qvDebugOut("qvShare: RecvData, Search peer control fail, uPeer=%u", peer);
        return 0;
    }
    // Must come before the header reads and the subtraction, which would wrap for a shorter
    // message.
    if (size < kDataHeader)
        return 0;
    uint32_t cookie = GetBe32(data);
    uint32_t index = GetBe32(data + 4);
    uint32_t offset = GetBe32(data + 8);
    uint32_t chunk = size - kDataHeader;
    // Data is taken only for the block requested from this very peer. Late chunks of a dropped or
    // cancelled download end here.
    if (!(rec->flags & kDownloading) || rec->requested != index || !rec->downBuf)
        return 0;
    // Another cookie means the sender began the block anew, so the bytes collected so far are
    // given up. This also happens on the first chunk, as recvCookie is 0 after a request.
    if (cookie != rec->recvCookie) {
        rec->recvCookie = cookie;
        rec->recvPos = 0;
        rec->downBuf->length = 0;
    }
    uint32_t length = BlockLength(e, index);
    // Chunks must follow each other without a gap. A repeated or skipped one is dropped, and the
    // stall rule ends the download if nothing fitting comes.
    if (offset != rec->recvPos)
        return 0;
    // The block is already complete and only waits for its save, so nothing is copied and the save
    // is asked for once more.
    if (rec->recvPos == length) {
        rec->lastActive = m_now;
        SetWork(e, rec, kWorkSave);
        return 1;
    }
    // recvPos never exceeds length, so the subtraction cannot wrap, whereas adding the chunk size
    // to the position could.
    if (chunk > length - rec->recvPos)
        return 0; // would run past the block
    memcpy(rec->downBuf->data.data() + rec->recvPos, data + kDataHeader, chunk);
    rec->recvPos += chunk;
    rec->downBuf->length = rec->recvPos;
    rec->recvTotal += chunk;
    rec->lastActive = m_now;
    if (rec->recvPos == length)
        SetWork(e, rec, kWorkSave);
    return 1;
}

// ---- block choice and requests ----

uint32_t CQVClassShare::ChooseBlock(Entry* e, PeerRec* rec)
{
    // Block indices only mean the same bytes on both sides when the block sizes are equal. A peer
    // whose first command has not arrived yet has no matching size on record.
    if (rec->peerBlockSize != e->blockSize || !e->hasStates)
        return kNone;
    auto peerHas = [&](uint32_t i) { return i < rec->map.size() && rec->map[i] == kBlockPresent; };
    // With bit 0 of the flag clear, the lowest needed block that the peer has is taken, which
    // fills the file from the front.
    if (!(e->flag & 1)) {
        for (uint32_t i = 0; i < e->blockCount; ++i)
            if (e->states[i] == kBlockNeeded && peerHas(i))
                return i;
        return kNone;
    }
    uint32_t bestStart = 0;
    uint32_t bestLength = 0;
    // Finds the longest run of needed blocks; of equally long runs the first wins. If 2 to 3 and 6
    // to 9 are needed, the run starts at 6 with length 4.
    for (uint32_t i = 0; i < e->blockCount;) {
        if (e->states[i] != kBlockNeeded) {
            ++i;
            continue;
        }
        uint32_t start = i;
        while (i < e->blockCount && e->states[i] == kBlockNeeded)
            ++i;
        if (i - start > bestLength) {
            bestStart = start;
            bestLength = i - start;
        }
    }
    // The search starts in the middle of that run and goes to its end: in the example 6 + 4 / 2 =
    // 8, then 9.
    for (uint32_t i = bestStart + bestLength / 2; i < bestStart + bestLength; ++i)
        if (peerHas(i))
            return i;
    return kNone;
}

bool CQVClassShare::RequestBlock(Entry* e, PeerRec* rec, uint32_t block)
{
    qvDebugOut("qvShare: PeerCtlRequest Begin, Recv.uBlockInd=%u", block);
    // One open request per peer. The block comes from ChooseBlock, which gives kNone for an entry
    // without states, so the states array is filled when it is indexed below.
    if (rec->requested != kNone || block >= e->blockCount)
        return false;
    rec->downBuf = GetBuffer(e, block);
    if (!rec->downBuf)
        return false;
    // The record and the block state change only after the command was accepted. On failure the
    // buffer is all there is to undo, and the block stays needed.
    if (!SendCommand(e, kCmdRequest, block, rec->peer)) {
        ReleaseBuffer(e, rec->downBuf);
        return false;
    }
    rec->downBuf->length = 0;
    rec->requested = block;
    rec->recvPos = 0;
    rec->recvCookie = 0;
    rec->flags |= kDownloading;
    rec->lastActive = m_now;
    // Puts the download under the stall rule, which also covers a peer that never replies at all.
    SetTimed(rec, kTimedStall);
    e->states[block] = kBlockRequested;
    return true;
}

void CQVClassShare::AskForBlocks(Entry* e)
{
    if (!e->hasStates)
        return;
    qvDebugOut("qvShare: HelperRequest Begin");
    std::vector<PeerRec*> peers = e->peers;
    for (PeerRec* rec : peers) {
        // Counted anew on each round, as RequestBlock adds a download. It also marks its block
        // requested, so the next peer is given a different one.
        if (CountFlag(e, kDownloading) >= kMaxTransfers)
            break;
        if ((rec->flags & (kBusy | kDownloading)))
            continue;
        uint32_t block = ChooseBlock(e, rec);
        if (block != kNone)
            RequestBlock(e, rec, block);
    }
}

// ---- the work pass ----

void CQVClassShare::SetWork(Entry* e, PeerRec* rec, uint32_t bits)
{
    // Bits add up until the next pass, so the same work asked for several times before then runs
    // once.
    rec->work |= bits;
    m_proc->ObjDisp(e->object, kDispWork);
}

bool CQVClassShare::WorkPass(Entry* e)
{
    // The order matters: a finished block is saved before anything else, and a load comes before
    // the send that needs its buffer. The stale check is last, after the steps that can end a
    // transfer.
    static constexpr uint32_t kOrder[] = {kWorkSave,     kWorkLoad,    kWorkSend,  kWorkUpdate,
                                          kWorkAccepted, kWorkRefused, kWorkQuery, kWorkReport,
                                          kWorkCancel,   kWorkStale};
    // A copy, since Update reorders the list and StaleCheck deletes from it. A record is looked up
    // in the live list before each step and its pointer is not followed when it is gone.
    std::vector<PeerRec*> snapshot = e->peers;
    for (PeerRec* rec : snapshot) {
        for (uint32_t bit : kOrder) {
            if (std::find(e->peers.begin(), e->peers.end(), rec) == e->peers.end())
                break; // deleted by an earlier step
            if (!(rec->work & bit))
                continue;
            // Cleared before the step runs, so that a step may set the same bit again. A step that
            // returns false gets its bit back.
            rec->work &= ~bit;
            if (!RunWork(e, rec, bit) &&
                std::find(e->peers.begin(), e->peers.end(), rec) != e->peers.end())
                rec->work |= bit;
        }
        if (e->state != kRunning)
            break;
    }
    // True tells the caller that work remains, either put back or set on a record the loop had
    // already passed.
    for (PeerRec* rec : e->peers)
        if (rec->work)
            return true;
    return false;
}

bool CQVClassShare::RunWork(Entry* e, PeerRec* rec, uint32_t bit)
{
    switch (bit) {
    case kWorkSave:
        Save(e, rec);
        return true;
    case kWorkLoad:
        return Load(e, rec);
    case kWorkSend:
        // The result is not needed here: a failed send has set kTimedResend, and the timed pass
        // repeats it.
        SendChunk(e, rec);
        return true;
    case kWorkUpdate:
        Update(e, rec);
        return true;
    case kWorkAccepted:
        qvDebugOut("qvShare: PeerCtlAccept Begin");
        // An accepted request restarts the stall clock, which gives the peer the full time to send
        // its first chunk.
        rec->lastActive = m_now;
        return true;
    case kWorkRefused:
        Refused(e, rec);
        return true;
    case kWorkQuery:
        qvDebugOut("qvShare: PeerCtlQuery Begin");
        if (!SendCommand(e, kCmdReport, kNone, rec->peer))
            SetTimed(rec, kTimedReport);
        return true;
    case kWorkReport:
        qvDebugOut("qvShare: PeerCtlReport Begin");
        // Nothing is left to do, because RecvCommand has already taken over the bitmap and set
        // kWorkUpdate for it.
        return true;
    case kWorkCancel:
        qvDebugOut("qvShare: PeerCtlCancel Begin");
        CancelUpload(e, rec);
        return true;
    case kWorkStale:
        return StaleCheck(e, rec);
    default:
        return true;
    }
}

void CQVClassShare::Save(Entry* e, PeerRec* rec)
{
    qvDebugOut("qvShare: PeerCtlSave Begin, uPrivID=%u, uPeer=%u", e->index, rec->peer);
    uint32_t block = rec->requested;
    if (block == kNone || !rec->downBuf || !e->hasStates)
        return;
    uint32_t length = BlockLength(e, block);
    if (rec->recvPos < length) {
        qvDebugOut(
            "qvShare: PeerCtlSave: Receive size error. uPrivID=%u, uRecvPos=%u, uBlockSize=%u",
            e->index, rec->recvPos, length);
        return;
    }
    // The data goes to disk before the state file is written, so that a block whose write failed
    // is not recorded there as present.
    bool written = DataWrite(e, rec->downBuf->data.data(), length,
                             static_cast<uint64_t>(block) * e->blockSize) != 0;
    // Set before SaveStates because that writes the states as they stand. If either write fails,
    // the block goes back to needed and is fetched again.
    e->states[block] = kBlockPresent;
    if (written && SaveStates(e)) {
        // Remembered so that Rework can mark the peers that supplied blocks if the whole file
        // fails its digest.
        e->sources[block] = rec->peer;
        HttpBlockArrived(e, block);
    } else {
        e->states[block] = kBlockNeeded;
    }
    bool complete = std::all_of(e->states.begin(), e->states.end(),
                                [](uint8_t s) { return s == kBlockPresent; });
    // The last block starts the digest check of the whole file. If the job cannot be queued the
    // entry is closed, since nothing else would finish it.
    if (complete && !QueueDigest(e, CQVClassShareHash::kJobCheck))
        m_proc->ObjDisp(e->object, kDispClose);
    ReleaseBuffer(e, rec->downBuf);
    rec->flags &= ~kDownloading;
    rec->requested = kNone;
    rec->recvPos = 0;
    rec->timed &= ~kTimedStall;
    if (rec->flags & kStale)
        SetWork(e, rec, kWorkStale);
    // Tells the peers about the new block, so they can request it from here while the rest is
    // still being fetched.
    ReportAll(e);
    if (!complete)
        AskForBlocks(e);
    PostStatus(e);
}

void CQVClassShare::Update(Entry* e, PeerRec* rec)
{
    qvDebugOut("qvShare: PeerCtlUpdate Begin");
    if (!e->hasStates)
        return;
    // Keep the list in ascending order of reported upload count.
    e->peers.erase(std::find(e->peers.begin(), e->peers.end(), rec));
    // The record goes in front of the first one with an equal or higher count. With 1, 3, 3, 5 in
    // the list, a peer reporting 3 lands at position 1. AskForBlocks walks the list in this order
    // and so asks less loaded peers first.
    auto at = std::find_if(e->peers.begin(), e->peers.end(),
                           [&](const PeerRec* other) { return other->upCount >= rec->upCount; });
    e->peers.insert(at, rec);
    bool wanted = false;
    for (uint32_t i = 0; i < e->blockCount && i < rec->map.size(); ++i) {
        if (rec->map[i] != kBlockPresent)
            continue;
        // A block that no peer had shown becomes needed with the first peer that has it. Requested
        // and present blocks are left alone.
        if (e->states[i] == kBlockNone)
            e->states[i] = kBlockNeeded;
        wanted = wanted || e->states[i] == kBlockNeeded;
    }
    if (wanted && CountFlag(e, kDownloading) < kMaxTransfers &&
        !(rec->flags & (kBusy | kDownloading))) {
        uint32_t block = ChooseBlock(e, rec);
        if (block != kNone)
            RequestBlock(e, rec, block);
    }
    PostStatus(e);
}

void CQVClassShare::Refused(Entry* e, PeerRec* rec)
{
    qvDebugOut("qvShare: PeerCtlReject Begin");
    // The busy mark keeps the AskForBlocks below from asking the same peer again at once; the
    // block can go to another peer instead.
    DropDownload(e, rec, true);
    if (rec->flags & kStale)
        SetWork(e, rec, kWorkStale);
    AskForBlocks(e);
}

void CQVClassShare::DropDownload(Entry* e, PeerRec* rec, bool busy)
{
    // Only a block still marked requested is given back, so one that has changed state since is
    // not overwritten.
    if (rec->requested != kNone && rec->requested < e->states.size() &&
        e->states[rec->requested] == kBlockRequested)
        e->states[rec->requested] = kBlockNeeded;
    ReleaseBuffer(e, rec->downBuf);
    rec->requested = kNone;
    rec->recvPos = 0;
    rec->lastActive = m_now;
    rec->timed &= ~kTimedStall;
    rec->flags &= ~kDownloading;
    if (busy)
        rec->flags |= kBusy;
}

bool CQVClassShare::StaleCheck(Entry* e, PeerRec* rec)
{
    // False keeps the stale bit set, so the check runs again in a later pass, when the transfer
    // may be over.
    if (rec->flags & (kUploading | kDownloading))
        return false;
    if (IsNear(e, rec->peer)) {
        rec->flags &= ~kStale;
        return true;
    }
    // Deleting the record takes its map away, so blocks that only this peer had must fall back
    // from needed to none.
    DeletePeer(e, rec);
    RecomputeAvailability(e);
    return true;
}

// ---- uploads ----

bool CQVClassShare::Load(Entry* e, PeerRec* rec)
{
    qvDebugOut("qvShare: PeerCtlLoad Begin, uPrivID=%u, uPeer=%u", e->index, rec->peer);
    // No block is being served any more, so the send bit must go too, or the same pass would go on
    // to SendChunk.
    if (rec->served == kNone) {
        rec->work &= ~kWorkSend;
        return true;
    }
    // Buffer and multicast are still there from an earlier start of the upload. A new cookie and
    // position 0 are enough to send the block over again.
    if (rec->upBuf && rec->upBuf->length > 0 && rec->mcast) {
        rec->cookie = NextCookie();
        rec->sendPos = 0;
        rec->work |= kWorkSend;
        return true;
    }
    if (!rec->upBuf)
        rec->upBuf = GetBuffer(e, rec->served);
    uint32_t length = BlockLength(e, rec->served);
    bool ok = rec->upBuf != nullptr;
    if (ok && rec->upBuf->length != length) {
        // A shared buffer that already holds the block is not read again.
        ok = DataRead(e, rec->upBuf->data.data(), length,
                      static_cast<uint64_t>(rec->served) * e->blockSize) != 0;
        // A length of 0 marks the contents as not valid, so another peer sharing the buffer reads
        // the file again instead of sending a failed read.
        rec->upBuf->length = ok ? length : 0;
    }
    if (ok && !rec->mcast) {
        uint32_t peer = rec->peer;
        rec->mcast = m_proc->MCastAlloc(e->object, kMsgData, 3, &peer, 1, 0, 0xFFFFFFFFu, 0);
        // DeliveryReport compares against this count, and a new multicast starts counting from
        // zero.
        rec->delivered = 0;
        ok = rec->mcast != 0;
    }
    if (!ok) {
        qvDebugOut("qvShare: PeerCtlLoad End");
        ReleaseBuffer(e, rec->upBuf);
        rec->work &= ~kWorkSend;
        return true;
    }
    rec->cookie = NextCookie();
    rec->sendPos = 0;
    rec->work |= kWorkSend;
    return true;
}

bool CQVClassShare::SendChunk(Entry* e, PeerRec* rec)
{
    // Nothing to send counts as success, so a resend bit that outlived its upload is simply
    // dropped.
    if (!rec->upBuf || !rec->mcast || rec->sendPos >= rec->upBuf->length)
        return true;
    uint32_t limit = (e->flag & 2) ? 4096 : 65536;
    // The limit includes the 12 header bytes. A block of 100000 bytes goes out as chunks of 65524
    // and 34476; with bit 1 of the flag set, a chunk holds at most 4084.
    uint32_t chunk = std::min(rec->upBuf->length - rec->sendPos, limit - kDataHeader);
    std::vector<uint8_t> msg(kDataHeader + chunk);
    PutBe32(msg.data(), rec->cookie);
    PutBe32(msg.data() + 4, rec->served);
    PutBe32(msg.data() + 8, rec->sendPos);
    memcpy(msg.data() + kDataHeader, rec->upBuf->data.data() + rec->sendPos, chunk);
    if (m_proc->MCastSend(rec->mcast, 0, msg.data(), static_cast<uint32_t>(msg.size()), rec->peer,
                          0) == 0) {
        // The position moves only when the node took the message, so a resend repeats the same
        // offset, as the receiver's order check requires. The next chunk waits for DeliveryReport.
        rec->sendPos += chunk;
        rec->timed &= ~kTimedResend;
        return true;
    }
    qvDebugOut("CQVClassShare: PeerCtlSend, Resend! uPrivID=%u, Peer=%u", e->index, rec->peer);
    SetTimed(rec, kTimedResend);
    return false;
}

void CQVClassShare::DeliveryReport(Entry* e, PeerRec* rec, uint32_t delivered)
{
    // The reported figure is a running total for the multicast, so only its growth is added: 100
    // followed by 250 adds 150.
    if (delivered > rec->delivered)
        rec->sentTotal += delivered - rec->delivered;
    rec->delivered = delivered;
    uint32_t peer = rec->peer;
    QVMCastResult result{};
    uint32_t count = 1;
    m_proc->MCastResults(rec->mcast, &peer, &result, &count, 0);
    // The block is unfinished while bytes are undelivered or chunks remain. The turn then goes to
    // another entry sending to this peer, and this one goes on only if there is none.
    if (result.deliveredBytes < result.sentTotal || !rec->upBuf ||
        rec->sendPos < rec->upBuf->length) {
        if (!PassTurn(e, rec))
            SetWork(e, rec, kWorkSend);
        return;
    }
    // Passed on before UploadLeave, while this entry may still hold the place in the list from
    // which the search starts.
    PassTurn(e, rec);
    qvDebugOut("CQVClassShare: PeerCtlSetAck, Block finish. uPrivID=%u, uPeer=%u, Block=%u",
               e->index, rec->peer, rec->served);
    // The node takes no answer from a report that names the peer, so the
    // finished block's data multicast is freed here; left to the node it
    // would stay allocated for good, and after some hundred blocks the
    // node's multicast table would be full and no command could go out.
    m_proc->MCastFree(rec->mcast);
    rec->mcast = 0;
    ReleaseBuffer(e, rec->upBuf);
    rec->served = kNone;
    rec->cookie = NextCookie();
    rec->sendPos = 0;
    UploadLeave(e, rec);
    rec->timed &= ~kTimedResend;
    if (rec->flags & kStale)
        SetWork(e, rec, kWorkStale);
}

void CQVClassShare::CancelUpload(Entry* e, PeerRec* rec)
{
    UploadLeave(e, rec);
    // Without this a load or send bit already set would run for the cancelled upload in the next
    // pass.
    rec->work &= ~(kWorkLoad | kWorkSend);
    rec->timed &= ~kTimedResend;
    if (rec->mcast)
        m_proc->MCastFree(rec->mcast);
    rec->mcast = 0;
    ReleaseBuffer(e, rec->upBuf);
    rec->served = kNone;
    // Chunks sent under the old cookie can no longer be taken for part of a later upload.
    rec->cookie = NextCookie();
    rec->sendPos = 0;
    if (rec->flags & kStale)
        SetWork(e, rec, kWorkStale);
}

void CQVClassShare::UploadJoin(Entry* e, PeerRec* rec)
{
    qvDebugOut("CQVClassShare: PeerCtlSendAdd begin, uPrivID=%u, uPeer=%u", e->index, rec->peer);
    rec->flags |= kUploading;
    // The entry is listed once, however many peers it uploads to.
    if (std::find(m_uploadEntries.begin(), m_uploadEntries.end(), e->index) ==
        m_uploadEntries.end()) {
        qvDebugOut("CQVClassShare: PeerCtlSendAdd add to main list");
        m_uploadEntries.push_back(e->index);
    }
}

void CQVClassShare::UploadLeave(Entry* e, PeerRec* rec)
{
    if (!(rec->flags & kUploading))
        return;
    qvDebugOut("CQVClassShare: PeerCtlSendDelete begin, uPrivID=%u, uPeer=%u", e->index, rec->peer);
    rec->flags &= ~kUploading;
    // The entry keeps its place as long as another of its peers is still uploading.
    if (CountFlag(e, kUploading) == 0) {
        qvDebugOut("CQVClassShare: PeerCtlSendDelete delete from main list");
        m_uploadEntries.erase(std::remove(m_uploadEntries.begin(), m_uploadEntries.end(), e->index),
                              m_uploadEntries.end());
    }
}

// Hands the turn to the next entry (after this one, wrapping round) that
// uploads to the same peer: several Share objects sending to one peer
// take turns chunk by chunk. false when no other entry takes it.
bool CQVClassShare::PassTurn(Entry* e, PeerRec* rec)
{
    auto self = std::find(m_uploadEntries.begin(), m_uploadEntries.end(), e->index);
    size_t n = m_uploadEntries.size();
    size_t start =
        self == m_uploadEntries.end() ? 0 : static_cast<size_t>(self - m_uploadEntries.begin());
    // With entries 4, 7, 9 listed and 7 calling, start is 1 and the steps visit 9, 4 and then 7
    // itself, which is skipped. An empty list runs no step, so the remainder by n is never taken
    // with zero.
    for (size_t step = 1; step < n + 1; ++step) {
        uint32_t index = m_uploadEntries[(start + step) % n];
        if (index == e->index)
            continue;
        Entry* other = UsedEntry(index);
        PeerRec* mate = other ? FindPeer(other, rec->peer) : nullptr;
        // The other entry must be uploading to this same peer; merely knowing the peer is not
        // enough.
        if (mate && (mate->flags & kUploading)) {
            SetWork(other, mate, kWorkSend);
            return true;
        }
    }
    qvDebugOut("CQVClassShare: PeerCtlSendNext, uPrivID=%u, 2", e->index);
    return false;
}

// ---- the timed pass ----

void CQVClassShare::TimedPass(Entry* e)
{
    static constexpr uint32_t kOrder[] = {kTimedStall, kTimedResend, kTimedReport, kTimedQuery};
    std::vector<PeerRec*> snapshot = e->peers;
    for (PeerRec* rec : snapshot) {
        for (uint32_t bit : kOrder) {
            if (std::find(e->peers.begin(), e->peers.end(), rec) == e->peers.end())
                break;
            // A bit stays set until its step returns true, so a failed send is tried again on the
            // next timed pass.
            if ((rec->timed & bit) && RunTimed(e, rec, bit))
                rec->timed &= ~bit;
        }
    }
}

bool CQVClassShare::RunTimed(Entry* e, PeerRec* rec, uint32_t bit)
{
    switch (bit) {
    case kTimedStall:
        if (!(rec->flags & kDownloading))
            return true;
        // The download is given up only when more than kStallSeconds have passed since the last
        // activity; exactly that many still counts as alive.
        if (m_now - rec->lastActive <= kStallSeconds)
            return false;
        // If the cancel cannot be sent, the download stays as it is and the whole step is repeated
        // later.
        if (!SendCommand(e, kCmdCancel, rec->requested, rec->peer))
            return false;
        // The busy mark also matters for the caller, which clears the stall bit after this returns
        // true: AskForBlocks passes over this record, so no new request of its own can lose that
        // bit.
        DropDownload(e, rec, true);
        AskForBlocks(e);
        return true;
    case kTimedResend:
        return SendChunk(e, rec);
    case kTimedReport:
        return SendCommand(e, kCmdReport, kNone, rec->peer);
    case kTimedQuery:
        return SendCommand(e, kCmdQuery, kNone, rec->peer);
    default:
        return true;
    }
}
