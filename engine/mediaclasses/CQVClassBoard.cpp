// The Board class: entries, the IQVClass callbacks, host requests, stroke
// and settings messages, and the replies of save, load and clear.
#include "CQVClassBoard.h"

#include <cstdio>
#include <cstring>

#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvMediaClassUtil.h"

using qvmc::ReadBE;
using qvmc::WriteBE;

// Relies on OnClean being repeatable: it nulls both buffer pointers after freeing them, so a
// destructor that runs after an explicit OnClean finds nothing left to free.
CQVClassBoard::~CQVClassBoard()
{
    OnClean();
}

// Maps a pool index to a live entry. An index the pool does not know and an entry still in kUnused
// both give nullptr, so the callbacks need just one null test.
CQVClassBoard::Entry* CQVClassBoard::EntryOf(uint32_t index)
{
    Entry* e = m_entries.AtIndex(index);
    return e && e->state != kUnused ? e : nullptr;
}

// ---- life cycle ----

int CQVClassBoard::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                                uint32_t textMode)
{
    return InitEntries(sys, proc, maxObjects, textMode, m_entries, [this] {
        // The one message buffer and the one point array serve all entries. Their contents hold
        // only within a single callback, so nothing may keep a pointer into them.
        m_buf = static_cast<uint8_t*>(qvAlloc(kBufSize));
        m_points = static_cast<QVBoardXY*>(qvAlloc(kMaxPoints * sizeof(QVBoardXY)));
        return m_buf && m_points;
    });
}

void CQVClassBoard::OnClean()
{
    // Each instance is closed before the pool is cleaned, because the ext handles live in the
    // entries and would be lost with them.
    m_entries.ForEach([this](uint32_t, Entry& e) { Close(&e); });
    m_entries.Clean();
    qvFree(m_buf);
    m_buf = nullptr;
    qvFree(m_points);
    m_points = nullptr;
}

int CQVClassBoard::OnAdd(uint32_t object, uint32_t, uint32_t flag, uint32_t* privIndex)
{
    // No m_buf means OnInitialize has not succeeded or OnClean has already run, so no object is
    // accepted.
    if (!privIndex || !m_buf)
        return 0;
    m_self = m_proc->GetSelfPeer();
    Entry* e = TakeEntry(m_entries, object, privIndex);
    if (!e)
        return 0;
    // Until this is set EntryOf treats the entry as unused. kAdded means known to the class but
    // with no board open.
    e->state = kAdded;
    e->flag = flag;
    return 1;
}

void CQVClassBoard::OnDelete(uint32_t privIndex)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    // The board goes before the index is released, since Close needs the entry's ext handle.
    Close(e);
    m_entries.ReleaseIndex(privIndex);
}

// Closes the board instance; a pending request gets no reply.
void CQVClassBoard::Close(Entry* e)
{
    // Nothing is open in kAdded, so a repeated close does no harm. The early return also keeps a
    // master that OnNotify stored before the board was opened.
    if (e->state == kAdded)
        return;
    if (e->ext)
        m_proc->ExtClose(e->ext, 0);
    e->ext = 0;
    e->pending = 0;
    e->master = 0;
    e->state = kAdded;
}

// Peer 0 marks the final report of a multicast, and the 1 lets it be freed. Reports about single
// peers return 0 and keep it alive.
int CQVClassBoard::OnMCast(uint32_t, uint32_t, const QVMCastResult*, uint32_t, uint32_t peer)
{
    return peer == 0 ? 1 : 0;
}

int CQVClassBoard::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t, uint32_t, uint32_t flag,
                             uint32_t peer)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return 0;
    // 0xFFFF asks for a message of any method; PeerReceive then puts the real method, object and
    // length in place of these starting values.
    uint32_t object = e->object, method = 0xFFFF, secondId = 0, param = 0;
    const int len = m_proc->PeerReceive(peer, &prio, &object, &method, &secondId, &param, nullptr,
                                        m_buf, kBufSize, flag);
    if (len <= 0)
        return 0;
    // Both handlers read the message from m_buf, so nothing may refill that buffer before they
    // run. The result is 1 even when a handler drops the message, because it has been received by
    // then.
    if (method == QV_BMSG_STROKE)
        RecvStroke(e, static_cast<uint32_t>(len), peer);
    else if (method == QV_BMSG_SETTINGS)
        RecvSettings(e, static_cast<uint32_t>(len), peer);
    return 1;
}

void CQVClassBoard::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    Entry* e = EntryOf(privIndex);
    if (!e)
        return;
    if (type == QV_NOTIFY_PEER) {
        // A param of 0 leaves the object without a master, and FromMaster then accepts every peer.
        e->master = param;
    } else if (type == QV_NOTIFY_SYNC && flag && param && e->master && e->master == m_self) {
        // A peer that joins the object learns the master's pen at once.
        SendSettings(e, param);
    }
}

void CQVClassBoard::OnExtend(uint32_t instHandle, uint32_t, uint32_t type, uint32_t param,
                             uint32_t privIndex)
{
    Entry* e = EntryOf(privIndex);
    // The handle must match as well as the state: events are queued, so one from an instance
    // closed earlier can arrive after a new one has been opened on the same entry.
    if (!e || e->state != kOpen || !e->ext || instHandle != e->ext)
        return;
    switch (type) {
    case QV_BOARD_EVT_PIECE:
        if (param == 0)
            SendPiece(e);
        break;
    case QV_BOARD_EVT_LOAD:
    case QV_BOARD_EVT_SAVE:
    case QV_BOARD_EVT_CLEAR:
        BoardDone(e, type, param);
        break;
    default:
        break;
    }
}

// ---- requests ----

int CQVClassBoard::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                             uint32_t handle)
{
    Entry* e = EntryOf(privIndex);
    // The handlers below use e without a null test, so this check has to stay ahead of the switch.
    if (const int error = RequestError(privIndex, e))
        return error;
    switch (method) {
    case QV_BREQ_OPEN:
        return ReqOpen(e, data, size);
    case QV_BREQ_CLOSE:
        Close(e);
        return QV_OK;
    case QV_BREQ_SHAPE:
        return ReqShape(e, data, size);
    case QV_BREQ_CURSOR:
        return ReqCursor(e, data, size);
    case QV_BREQ_SAVE:
    case QV_BREQ_LOAD:
        return ReqFile(e, method, data, size, handle);
    case QV_BREQ_CTRL:
        return ReqCtrl(e, data, size, handle);
    default:
        return QV_ERR_METHOD;
    }
}

int CQVClassBoard::ReqOpen(Entry* e, const void* data, uint32_t size)
{
    if (e->state != kAdded)
        return QV_OK; // already open: the first window stays
    QVBoardReqOpen rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    // For a text request the record is filled field by field from m_req; a binary one has been
    // copied into rec by Open already.
    if (isText && !m_req.GetUInt("Wnd", &rec.wnd))
        return QV_ERR_PARAM;
    if (!rec.wnd)
        return QV_ERR_PARAM;
    char option[64];
    // The longest handle, 4294967295, makes a string of 37 characters, well inside the 64 bytes.
    snprintf(option, sizeof(option), "(Option){(Wnd){(Handle){%u}}}", rec.wnd);
    // The instance is opened with the entry's pool index, the form in which EntryOf looks it up
    // when OnExtend brings an event.
    const uint32_t index = qvHandleIndex(m_entries.HandleOf(e));
    e->ext = m_proc->ExtOpen(kExtBoard, "", option, 0, index, QV_CLASS_Board);
    if (!e->ext)
        return QV_ERR_SYSTEM;
    // Set only once ExtOpen has given a handle, so a failed open leaves the entry in kAdded and
    // the page may try again.
    e->state = kOpen;
    return QV_OK;
}

int CQVClassBoard::ReqShape(Entry* e, const void* data, uint32_t size)
{
    QVBoardReqShape rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    // All four fields are required in a text request; a missing one fails before the entry's
    // settings are touched.
    if (isText &&
        (!m_req.GetUInt("Shape", &rec.shape) || !m_req.GetUInt("Color", &rec.color) ||
         !m_req.GetUInt("Width", &rec.width) || !m_req.GetUInt("Type", &rec.type)))
        return QV_ERR_PARAM;
    if (e->state != kOpen)
        return QV_ERR_STATE;
    if (e->master && e->master != m_self)
        return QV_OK; // only the master sets the tool: nothing changes
    // The settings are kept in the entry, not just sent, because OnNotify passes them on later to
    // a peer that joins.
    e->shape = rec.shape;
    e->color = rec.color;
    e->width = rec.width;
    e->type = rec.type;
    if (SendSettings(e, 0) != QV_OK)
        return QV_ERR_SYSTEM;
    qvDebugOut("CQVClassBoard::ReqShape 1");
    // The first field, 1, selects the local pen. RecvSettings passes 0 there, so a peer's tool
    // never replaces the one the local user draws with.
    QVBoardPenCtl pen{1, rec.shape, rec.color, rec.width, rec.type};
    return m_proc->ExtCtrl(e->ext, QV_BOARD_CTL_PEN, &pen, sizeof(pen), nullptr, nullptr)
        ? QV_OK
        : QV_ERR_SYSTEM;
}

// A page's path: not empty, at most 255 bytes (the text's "Path", or the
// binary field, which must end inside it), inside the sandbox since the
// board reads or writes that file.
int CQVClassBoard::ReadPath(bool isText, char* path)
{
    if (!qvmc::ReadText(m_req, isText, "Path", path, 256))
        return QV_ERR_PARAM;
    return path[0] && qvSandboxPathCheck(path) ? QV_OK : QV_ERR_PARAM;
}

int CQVClassBoard::ReqCursor(Entry* e, const void* data, uint32_t size)
{
    QVBoardReqCursor rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (isText && !m_req.GetUInt("Shape", &rec.shape))
        return QV_ERR_PARAM;
    // The parameters are checked before the state, so a bad path gives QV_ERR_PARAM even when no
    // board is open.
    if ((r = ReadPath(isText, rec.path)) != QV_OK)
        return r;
    if (e->state != kOpen)
        return QV_ERR_STATE;
    return m_proc->ExtCtrl(e->ext, QV_BOARD_CTL_CURSOR, &rec, sizeof(rec), nullptr, nullptr)
        ? QV_OK
        : QV_ERR_SYSTEM;
}

int CQVClassBoard::ReqFile(Entry* e, uint32_t method, const void* data, uint32_t size,
                           uint32_t handle)
{
    QVBoardReqPath rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if ((r = ReadPath(isText, rec.path)) != QV_OK)
        return r;
    if (e->state != kOpen)
        return QV_ERR_STATE;
    // An entry has room for one pending handle, shared by save, load and clear. A second request
    // is refused, as it would overwrite the handle the first reply needs.
    if (e->pending)
        return QV_ERR_REFUSED;
    const uint32_t code = method == QV_BREQ_SAVE ? QV_BOARD_CTL_SAVE : QV_BOARD_CTL_LOAD;
    if (!m_proc->ExtCtrl(e->ext, code, rec.path, sizeof(rec.path), nullptr, nullptr))
        return QV_ERR_SYSTEM;
    // Stored after the board has taken the command. This is early enough, since its completion
    // comes as a queued event and not from inside ExtCtrl.
    e->pending = handle;
    return QV_ERR_LATER;
}

int CQVClassBoard::ReqCtrl(Entry* e, const void* data, uint32_t size, uint32_t handle)
{
    QVBoardReqCtrl rec{};
    bool isText = false;
    int r = m_req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (isText && (!m_req.GetUInt("Ctrl", &rec.ctrl) || !m_req.GetUInt("Param", &rec.param)))
        return QV_ERR_PARAM;
    if (e->state != kOpen)
        return QV_ERR_STATE;
    if (e->pending)
        return QV_ERR_REFUSED;
    // Whatever Ctrl holds, the request becomes a clear command; both values travel along in the
    // record.
    if (!m_proc->ExtCtrl(e->ext, QV_BOARD_CTL_CLEAR, &rec, sizeof(rec), nullptr, nullptr))
        return QV_ERR_SYSTEM;
    e->pending = handle;
    return QV_ERR_LATER;
}

// The board finished a load (128), save (129) or clear (130): the pending
// request's reply, with the path read back for a load or save.
void CQVClassBoard::BoardDone(Entry* e, uint32_t type, uint32_t param)
{
    // Close zeroes pending, so a completion without a waiting request ends here.
    if (!e->pending)
        return;
    const uint32_t handle = e->pending;
    // Cleared before any reply goes out, so each request is answered once and the entry can take
    // the next one on every path below.
    e->pending = 0;
    // A clear has no path to return, so success and failure both end here. With param 0 a clear
    // replies QV_ERR_SYSTEM, while a load or save replies QV_ERR_NOFILE.
    if (type == QV_BOARD_EVT_CLEAR || !param) {
        const int32_t error =
            type == QV_BOARD_EVT_CLEAR ? (param ? QV_OK : QV_ERR_SYSTEM) : QV_ERR_NOFILE;
        m_proc->ObjReply(e->object, error, nullptr, 0, handle, m_textMode);
        return;
    }
    char path[256] = {};
    uint32_t outSize = sizeof(path);
    // The board must fill the whole 256-byte field and terminate it, since the text reply reads it
    // as a string and the binary reply sends all of it.
    if (!m_proc->ExtCtrl(e->ext, QV_BOARD_CTL_PATH, nullptr, 0, path, &outSize) ||
        outSize != sizeof(path) || !qvmc::Terminated(path, sizeof(path))) {
        m_proc->ObjReply(e->object, QV_ERR_SYSTEM, nullptr, 0, handle, m_textMode);
        return;
    }
    if (m_textMode) {
        CQVEventText t;
        t.Add("Path", path);
        m_proc->ObjReply(e->object, QV_OK, t.Str(), 0, handle, 1);
        return;
    }
    m_proc->ObjReply(e->object, QV_OK, path, sizeof(path), handle, 0);
}

// ---- strokes and settings ----

uint32_t CQVClassBoard::PackStroke(const QVBoardPiece& piece, uint8_t* out)
{
    // Colour takes bytes 0 to 3 in big-endian order, and the next four fields keep only their low
    // byte. The caller must ensure count fits the buffer.
    WriteBE(out, piece.colour);
    out[4] = uint8_t(piece.shape);
    out[5] = uint8_t(piece.width);
    out[6] = uint8_t(piece.type);
    out[7] = uint8_t(piece.last);
    WriteBE(out + 8, piece.count);
    uint8_t* p = out + kStrokeHead;
    for (uint32_t i = 0; i < piece.count; i++, p += 4) {
        // Each coordinate travels as 16 bits, high byte first: the point (300, 5) becomes 01 2C 00
        // 05. Two points make a message of 12 + 8 = 20 bytes.
        const auto x = uint16_t(piece.points[i].x), y = uint16_t(piece.points[i].y);
        p[0] = uint8_t(x >> 8);
        p[1] = uint8_t(x);
        p[2] = uint8_t(y >> 8);
        p[3] = uint8_t(y);
    }
    return kStrokeHead + 4 * piece.count;
}

bool CQVClassBoard::UnpackStroke(const uint8_t* msg, uint32_t len, QVBoardPiece* piece)
{
    // The count sits in bytes 8 to 11, so the full head must be present before it is read.
    if (len < kStrokeHead)
        return false;
    const uint32_t n = ReadBE(msg + 8);
    // Checked before the arithmetic: a count near 2^30 would wrap 12 + 4n.
    if (n > kMaxPoints || len != kStrokeHead + 4 * n)
        return false;
    // The piece is written only after the length has been accepted. Its points must already refer
    // to an array with room for kMaxPoints.
    piece->colour = ReadBE(msg);
    piece->shape = msg[4];
    piece->width = msg[5];
    piece->type = msg[6];
    piece->last = msg[7];
    piece->count = n;
    const uint8_t* p = msg + kStrokeHead;
    for (uint32_t i = 0; i < n; i++, p += 4) {
        piece->points[i].x = int32_t((uint32_t(p[0]) << 8) | p[1]);
        piece->points[i].y = int32_t((uint32_t(p[2]) << 8) | p[3]);
    }
    return true;
}

// A local piece waits in the board: one stroke message on its own
// multicast, freed by OnMCast after its final report.
void CQVClassBoard::SendPiece(Entry* e)
{
    QVBoardPiece piece{};
    // On input count is the capacity of m_points; ExtRead replaces it with the number of points in
    // the piece.
    piece.count = kMaxPoints;
    piece.points = m_points;
    uint32_t size = sizeof(piece);
    const int r = m_proc->ExtRead(e->ext, 0, &piece, &size, 0);
    // The count is checked again before packing: at the limit of 256 points the message takes 12 +
    // 1024 = 1036 of the buffer's 4096 bytes.
    if (r == 0 || r == 1 || piece.count > kMaxPoints)
        return;
    const uint32_t len = PackStroke(piece, m_buf);
    const uint32_t mcast =
        m_proc->MCastAlloc(e->object, QV_BMSG_STROKE, 0, nullptr, 0, 0, kTimeout, 0);
    if (!mcast)
        return; // the piece stays on the local board only
    // A multicast that could not be sent is freed here instead of being left to OnMCast.
    if (m_proc->MCastSend(mcast, 0, m_buf, len, 0, 0) != 0)
        m_proc->MCastFree(mcast);
}

// The pen settings to one peer, or to all the object's peers (peer 0).
int CQVClassBoard::SendSettings(Entry* e, uint32_t peer)
{
    uint8_t msg[kSettingsLen];
    // Colour 0x00FF8000 with shape 2, width 3 and type 1 is sent as 00 FF 80 00 02 03 01 00.
    // RecvSettings reads the same offsets, so the two must change together.
    WriteBE(msg, e->color);
    msg[4] = uint8_t(e->shape);
    msg[5] = uint8_t(e->width);
    msg[6] = uint8_t(e->type);
    msg[7] = 0;
    if (peer) {
        const int r =
            SendOnePeer(e->object, QV_BMSG_SETTINGS, 0, peer, 0, msg, sizeof(msg), kTimeout, 0);
        return r == kNoMCast ? QV_ERR_SYSTEM : QV_OK;
    }
    uint32_t assoc = 0;
    // Having no peers counts as success, so ReqShape still goes on to set the local pen.
    if (!m_proc->ObjGetInfo(e->object, nullptr, &assoc, nullptr, nullptr) || !assoc)
        return QV_OK; // no peers to tell
    const uint32_t mcast =
        m_proc->MCastAlloc(e->object, QV_BMSG_SETTINGS, 0, nullptr, 0, 0, kTimeout, 0);
    if (!mcast)
        return QV_ERR_SYSTEM;
    if (m_proc->MCastSend(mcast, 0, msg, sizeof(msg), 0, 0) != 0)
        m_proc->MCastFree(mcast);
    return QV_OK;
}

void CQVClassBoard::RecvStroke(Entry* e, uint32_t len, uint32_t peer)
{
    // With a master set, strokes from other peers are dropped without an answer.
    if (e->state != kOpen || !e->ext || !FromMaster(e, peer))
        return;
    QVBoardPiece piece{};
    piece.points = m_points;
    if (!UnpackStroke(m_buf, len, &piece))
        return; // wrong length, or more points than a shape holds
    uint32_t size = sizeof(piece);
    m_proc->ExtWrite(e->ext, 0, &piece, &size, 0);
}

void CQVClassBoard::RecvSettings(Entry* e, uint32_t len, uint32_t peer)
{
    if (e->state != kOpen || !e->ext || !FromMaster(e, peer) || len != kSettingsLen)
        return;
    // The byte order follows SendSettings, not the field order of QVBoardPenCtl: the shape is at
    // 4, and the colour fills the first four bytes.
    QVBoardPenCtl pen{0, m_buf[4], ReadBE(m_buf), m_buf[5], m_buf[6]};
    m_proc->ExtCtrl(e->ext, QV_BOARD_CTL_PEN, &pen, sizeof(pen), nullptr, nullptr);
}
