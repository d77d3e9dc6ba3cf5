// The File class: entries, the IQVClass callbacks, the host's requests
// (2 parameters, 32 put, 33 get, 34 status, 35 cancel), the events to the
// host, the class's own notifications and the session reset.
#include "CQVClassFile.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CQVLog.h"
#include "CQVSandbox.h"
#include "IQVClassProc.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvOsRandom.h"
#include "qvUtil.h"

namespace {

using Entry = CQVClassFile::Entry;

// Draws until the value is not 0, so 0 never serves as a session number.
uint32_t NewSession()
{
    uint32_t v = 0;
    while (v == 0)
        v = qvOsRandom32();
    return v;
}

// Copies a text field that must end within its fixed width. 1, or 0 when
// no NUL lies inside it or it does not fit the target.
int FieldCopy(char* out, uint32_t outSize, const char* field, uint32_t width)
{
    // The search stops at the field's width, so a field without a terminator is refused without
    // reading past its end.
    const void* nul = memchr(field, 0, width);
    if (!nul)
        return 0;
    const size_t len = static_cast<const char*>(nul) - field;
    // The terminator needs a place too: a text of outSize - 1 characters still fits, one of
    // outSize does not.
    if (len >= outSize)
        return 0;
    memcpy(out, field, len + 1);
    return 1;
}

// A null text fails just like one that is too long, and nothing is cut. An empty text passes, so a
// caller that needs content has to test for it.
int TextCopy(char* out, uint32_t outSize, const char* text)
{
    if (!text)
        return 0;
    const size_t len = strlen(text);
    if (len >= outSize)
        return 0;
    memcpy(out, text, len + 1);
    return 1;
}

} // namespace

CQVClassFile::~CQVClassFile()
{
    OnClean();
}

// Callbacks resolve their index here. A slot in state QV_FILE_UNUSED counts as no entry, which is
// why OnAdd has to leave that state before the object can be used.
Entry* CQVClassFile::UsedEntry(uint32_t index)
{
    Entry* e = m_entries.AtIndex(index);
    return e && e->state != QV_FILE_UNUSED ? e : nullptr;
}

// The work list links through a member of the entry, so the entry is found by stepping back by
// that member's offset. A null link gives null, so the end of the list can be passed in directly.
Entry* CQVClassFile::EntryFromWork(QVListLink* link)
{
    return link
        ? reinterpret_cast<Entry*>(reinterpret_cast<char*>(link) - offsetof(Entry, linkWork))
        : nullptr;
}

// ---- IQVClass: set-up ----

int CQVClassFile::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                               uint32_t textMode)
{
    // Runs before KeepServices, so whatever an earlier set-up left is closed through the services
    // it was opened with.
    OnClean();
    if (!proc || maxObjects == 0)
        return 0;
    KeepServices(sys, proc, maxObjects, textMode);
    m_uBufSize = kBufDefault;
    m_pCtrl = static_cast<uint8_t*>(qvAlloc(kCtrlBufSize));
    QVUnitPoolOptions options;
    options.reuse = QVUnitReuse::FirstFreed;
    const int pool = m_entries.Init(maxObjects, options);
    m_ppRound = new (std::nothrow) Entry*[maxObjects];
    // The timer is tested last, so it is asked for only once all the memory is there. OnClean
    // copes with a partly built state, so each failure takes the same way out.
    if (!m_pCtrl || !pool || !m_ppRound || !m_proc->SetTimer(QV_CLASS_File, 1)) {
        OnClean();
        return 0;
    }
    // Set last: while it is 0, OnRequest refuses every index.
    m_uMax = maxObjects;
    return 1;
}

// May run more than once and on an object never initialised: pointers are nulled after they are
// freed, and m_proc is tested because the destructor comes here as well. What the entries own is
// released first, while the pool still holds them.
void CQVClassFile::OnClean()
{
    m_entries.ForEach([this](uint32_t, Entry& e) {
        if (e.ext && m_proc)
            m_proc->ExtClose(e.ext, 0);
        e.ext = 0;
        BufferFree(&e);
    });
    while (QVListLink* l = qvListPopFront(&m_pace))
        delete reinterpret_cast<PaceRec*>(reinterpret_cast<char*>(l) - offsetof(PaceRec, link));
    // The buckets are only reset, not walked, because the pace records were deleted just above.
    for (CQVList& bucket : m_paceHash)
        bucket = CQVList{};
    m_entries.Clean();
    delete[] m_ppRound;
    m_ppRound = nullptr;
    m_uMax = 0;
    // The work list's links lie inside the entries, so after the pool is cleaned the list may only
    // be reset.
    m_work = CQVList{};
    m_pCursor = nullptr;
    qvFree(m_pCtrl);
    m_pCtrl = nullptr;
}

// ---- IQVClass: objects ----

int CQVClassFile::OnAdd(uint32_t object, uint32_t, uint32_t flag, uint32_t* privIndex)
{
    Entry* e = TakeEntry(m_entries, object, privIndex);
    if (!e)
        return 0;
    e->index = *privIndex;
    e->flag = flag;
    // From here on UsedEntry finds the entry.
    e->state = QV_FILE_IDLE;
    e->session = NewSession();
    // Type 0 is the one for which ReqPutAndGet checks file sizes and fills in a missing peer path.
    // It is fixed for the object's life here, and HelperReset leaves it alone.
    e->extType = (flag & QV_FILEF_STREAM) ? 6 : 0;
    return 1;
}

void CQVClassFile::OnDelete(uint32_t privIndex)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return;
    // A running session is stopped first, while its buffers and its ext handle are still there.
    if (e->state != QV_FILE_IDLE)
        HelperStop(e);
    WorkLeave(e);
    if (e->ext)
        m_proc->ExtClose(e->ext, 0);
    BufferFree(e);
    if (m_pCursor == e)
        m_pCursor = nullptr;
    // Released last, since every step above still reads the entry.
    m_entries.ReleaseIndex(privIndex);
}

// ---- requests ----

int CQVClassFile::OnRequest(uint32_t privIndex, uint32_t method, const void* data, uint32_t size,
                            uint32_t handle)
{
    // An index out of range is a parameter error, while a valid index without a live entry is
    // reported as a missing object.
    if (privIndex >= m_uMax)
        return QV_ERR_PARAM;
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return QV_ERR_OBJECT;
    switch (method) {
    case QV_FREQ_PARAM:
        return ReqParam(e, data, size);
    case QV_FREQ_PUT:
    case QV_FREQ_GET:
        return ReqPutAndGet(e, method, data, size, handle);
    case QV_FREQ_STATUS:
        // Only asks for a dispatch, so the OK says that the request was taken and carries no
        // status.
        m_proc->ObjDisp(e->object, QV_FDISP_STATUS);
        return QV_OK;
    case QV_FREQ_CANCEL:
        return ReqCancel(e);
    default:
        return QV_ERR_METHOD;
    }
}

// Item 0: the transfer buffer of sessions started afterwards, in KB (at
// least 64).
int CQVClassFile::ReqParam(Entry*, const void* data, uint32_t size)
{
    uint32_t item = 0;
    char value[kPathSize];
    if (qvReqIsText(data, size)) {
        if (!m_req.Set(static_cast<const char*>(data)))
            return QV_ERR_SYSTEM;
        const char* itemText = m_req.Get("Item");
        if (!itemText || !itemText[0] || !m_req.GetUInt("Item", &item))
            return QV_ERR_PARAM;
        if (!TextCopy(value, sizeof(value), m_req.Get("Value")))
            return QV_ERR_PARAM;
    } else {
        if (qvReqCheckFixed(data, size, sizeof(QVFileReqParam)) != QV_OK)
            return QV_ERR_PARAM;
        const auto* req = static_cast<const QVFileReqParam*>(data);
        item = req->item;
        if (!FieldCopy(value, sizeof(value), req->value, sizeof(req->value)))
            return QV_ERR_PARAM;
    }
    if (item != 0)
        return QV_ERR_PARAM;
    char* end = nullptr;
    const unsigned long kb = strtoul(value, &end, 10);
    // Refuses a text without digits, one with anything after the number, and a value whose byte
    // count would not fit 32 bits. The largest value accepted is 4194303, which gives 4294966272
    // bytes.
    if (end == value || *end || kb > 0xFFFFFFFFul / 1024)
        return QV_ERR_PARAM;
    const uint32_t bytes = static_cast<uint32_t>(kb) * 1024;
    // Smaller values are raised, not refused: "0" is accepted and gives kBufDefault.
    m_uBufSize = bytes < kBufDefault ? kBufDefault : bytes;
    return QV_OK;
}

// Reads request 32/33 in either form into a structure. A request result.
int CQVClassFile::ReqPutGetRead(const void* data, uint32_t size, QVFileReqPutGet* out)
{
    *out = QVFileReqPutGet{};
    if (!qvReqIsText(data, size)) {
        if (qvReqCheckFixed(data, size, sizeof(QVFileReqPutGet)) != QV_OK)
            return QV_ERR_PARAM;
        const auto* req = static_cast<const QVFileReqPutGet*>(data);
        if (!FieldCopy(out->path, sizeof(out->path), req->path, sizeof(req->path)) ||
            !FieldCopy(out->peerPath, sizeof(out->peerPath), req->peerPath, sizeof(req->peerPath)))
            return QV_ERR_PARAM;
        out->timerVal = req->timerVal;
        out->offset = req->offset;
        out->size = req->size;
        return QV_OK;
    }
    if (!m_req.Set(static_cast<const char*>(data)))
        return QV_ERR_SYSTEM;
    // An empty PeerPath passes here; ReqPutAndGet derives one from the local path where the type
    // allows it.
    if (!TextCopy(out->path, sizeof(out->path), m_req.Get("Path")) ||
        !TextCopy(out->peerPath, sizeof(out->peerPath), m_req.Get("PeerPath")) ||
        !m_req.GetUInt("TimerVal", &out->timerVal) || !m_req.GetUInt("Offset", &out->offset) ||
        !m_req.GetUInt("Size", &out->size))
        return QV_ERR_PARAM;
    return QV_OK;
}

// Starts a session as the requesting side: checks the request, fills the entry, takes a waiter and
// sends the start request. Success is QV_ERR_LATER, not QV_OK; the final result reaches the host
// through ReplyLater or through the waiter's time-out in OnNotify. Any other result is final, and
// the entry is then idle again or was never touched.
int CQVClassFile::ReqPutAndGet(Entry* e, uint32_t method, const void* data, uint32_t size,
                               uint32_t handle)
{
    // Size 0 announces the text form; otherwise the size must be exactly that of the record.
    if (!data || (size != 0 && size != sizeof(QVFileReqPutGet)))
        return QV_ERR_PARAM;
    if (e->state != QV_FILE_IDLE)
        return QV_ERR_STATE;
    QVFileReqPutGet req;
    int r = ReqPutGetRead(data, size, &req);
    if (r != QV_OK)
        return r;
    if (!req.path[0])
        return QV_ERR_PARAM;
    // Tested before RegularSize opens the path.
    if (!qvSandboxPathCheck(req.path))
        return QV_ERR_BUSY;
    const bool put = method == QV_FREQ_PUT;
    uint32_t reqSize = req.size;
    if (e->extType == 0) {
        if (put) {
            const int64_t size = RegularSize(req.path);
            // RegularSize gives -1 for a path that cannot be opened or is no regular file, and 0
            // for an empty file, so an empty file cannot be put either.
            if (size <= 0)
                return QV_ERR_NOFILE;
            const uint64_t fileSize = static_cast<uint64_t>(size);
            // Offsets and sizes are 32-bit throughout the session, and an offset at or past the
            // end would leave nothing to send.
            if (fileSize > 0xFFFFFFFFull || req.offset >= fileSize)
                return QV_ERR_PARAM;
            const uint64_t rest = fileSize - req.offset;
            // Size 0 means up to the end, and a larger size is cut to what is left. With a file of
            // 1000 bytes and offset 200 the rest is 800: requests for 0 or 900 become 800, and 300
            // stays 300.
            if (reqSize == 0 || reqSize > rest)
                reqSize = static_cast<uint32_t>(rest);
        } else if (static_cast<uint64_t>(req.offset) + reqSize > 0xFFFFFFFFull) {
            // For a get the file lies with the peer, so only the end of the range can be checked.
            // The sum is made in 64 bits, as in 32 bits offset 0xFFFFFFFF with size 1 would wrap
            // to 0 and pass.
            return QV_ERR_PARAM;
        }
        if (!req.peerPath[0]) {
            char name[kPathSize], ext[kPathSize];
            qvSplitPath(req.path, nullptr, 0, nullptr, 0, name, sizeof(name), ext, sizeof(ext));
            // A name that does not fit the peer's path field is refused,
            // not cut to another name.
            const int n = snprintf(req.peerPath, sizeof(req.peerPath), "%s%s", name, ext);
            // snprintf returns the length it needed, so a result equal to the field size already
            // means a cut name.
            if (n < 0 || static_cast<size_t>(n) >= sizeof(req.peerPath))
                return QV_ERR_PARAM;
        }
    }
    e->timerVal = req.timerVal;
    e->offset = req.offset;
    e->reqSize = reqSize;
    // A put makes the requester the sending side; a get leaves both bits clear, and later code
    // takes the direction from QV_FILER_SENDS.
    e->reqFlags = put ? (QV_FILER_PUT | QV_FILER_SENDS) : 0;
    e->responder = false;
    memcpy(e->path, req.path, sizeof(e->path));
    memcpy(e->peerPath, req.peerPath, sizeof(e->peerPath));
    e->state = QV_FILE_REQUESTING;
    // Needs reqFlags set, as the mode depends on the direction.
    BuildOption(e);
    e->waiter = m_proc->WaiterAlloc(e->object, kWaitSeconds, 0, handle);
    if (!e->waiter) {
        HelperReset(e);
        return QV_ERR_SYSTEM;
    }
    e->staMask = 0;
    e->session = NewSession();
    r = HelperSendStartRequest(e);
    if (r != QV_OK) {
        // The waiter must be taken back before the reset, which merely zeroes the field. The error
        // goes back directly, so no later answer may follow for this handle.
        m_proc->WaiterTake(e->waiter, nullptr, nullptr);
        e->waiter = 0;
        HelperReset(e);
        return r;
    }
    char name[kNameSize] = {};
    m_proc->ObjGetName(e->object, name, sizeof(name));
    qvDebugOut("CQVClassFile::ReqPutAndGet, uPrivID=%u, szName=%s, szPath=%s", e->index, name,
               e->path);
    return QV_ERR_LATER;
}

// Tells the peer with a Cancel message, marks how this side is to end, and leaves the actual stop
// to the dispatch asked for at the end. A sender with QV_FILEF_ENDSTOP sends no Cancel.
int CQVClassFile::ReqCancel(Entry* e)
{
    if (e->state == QV_FILE_IDLE)
        return QV_OK;
    const bool sends = e->reqFlags & QV_FILER_SENDS;
    const bool endStop = e->flag & QV_FILEF_ENDSTOP;
    // The progress told to the peer: bytes acknowledged on the sending side, bytes processed on
    // the receiving side.
    const uint32_t value = sends ? e->ackSize : e->procSize;
    if (!(sends && endStop)) {
        const uint32_t peer = e->peer;
        // Only a session still requesting may have no peer handle yet; its Cancel is then
        // allocated with peer 0.
        if (!peer && e->state != QV_FILE_REQUESTING)
            return QV_ERR_SYSTEM;
        const uint32_t mcast = CtrlAlloc(e, QV_FMSG_CANCEL, peer, e->session);
        if (!mcast)
            return QV_ERR_SYSTEM;
        // No mark has been set yet, so after a failure the session goes on unchanged and the host
        // can cancel again.
        if (SendU32(mcast, 0, value) != 1) {
            m_proc->MCastFree(mcast);
            qvDebugOut("CQVClassFile::ReqCancel, MCastSend failed, uPrivID=%u, Path=%s, "
                       "uStopSize=%u",
                       e->index, e->path, e->stopSize);
            qvLog(1,
                  "CQVClassFile::ReqCancel, MCastSend failed, uPrivID=%u, Path=%s, "
                  "uStopSize=%u",
                  e->index, e->path, e->stopSize);
            return QV_ERR_REFUSED;
        }
        e->staMask |= QV_FILES_NOSTOP;
    }
    if (sends) {
        if (e->extType == 0)
            e->staMask |= QV_FILES_READEND;
    } else if (!endStop) {
        e->staMask |= QV_FILES_ABORT;
        e->stopSize = 0;
    } else {
        // Ends at what has arrived: the bytes held are written, then the
        // session finishes (the sender stops on the Cancel).
        const uint32_t held = e->procSize + (e->dataEnd - e->dataPos);
        // A stopSize of 0 counts as not set, and a set one is only ever lowered. With procSize
        // 1000, dataPos 200 and dataEnd 700, held is 1500: a stopSize of 0 or 5000 becomes 1500,
        // and 1200 stays.
        if (e->stopSize == 0 || held < e->stopSize)
            e->stopSize = held;
    }
    qvDebugOut("CQVClassFile::ReqCancel, uPrivID=%u, Path=%s, uStopSize=%u", e->index, e->path,
               e->stopSize);
    m_proc->ObjDisp(e->object, QV_FDISP_STOP);
    return QV_OK;
}

// ---- session values ----

int64_t CQVClassFile::RegularSize(const char* path)
{
    CQVSandboxFile file;
    QVOsFileInfo info{};
    bool regular = false;
    if (!file.Open(path) || !file.Folder().Info(file.Name(), info, &regular) || !regular)
        return -1;
    return static_cast<int64_t>(info.uSize);
}

// Clears fields only and frees nothing: the waiter and the reply multicast must have been given
// back or handed on before, or their handles are lost. The flag, extType and index belong to the
// object and survive.
void CQVClassFile::HelperReset(Entry* e)
{
    e->state = QV_FILE_IDLE;
    e->path[0] = 0;
    e->peerPath[0] = 0;
    e->option[0] = 0;
    e->timerVal = 0;
    e->offset = 0;
    e->reqSize = 0;
    e->reqFlags = 0;
    e->staMask = 0;
    // A fresh number, so the idle entry no longer carries that of the ended session.
    e->session = NewSession();
    e->waiter = 0;
    e->responder = false;
    e->askTime = 0;
    e->replyMCast = 0;
    e->peer = 0;
    e->peerName[0] = 0;
}

void CQVClassFile::BuildOption(Entry* e)
{
    // For type 0 the mode is 1 to send, 2 to receive and 3 to receive with QV_FILEF_TRUNCATE; for
    // other types it is 0 to send and 1 to receive. A truncating get thus yields
    // "(Option){(Mode){3}}".
    const bool sends = e->reqFlags & QV_FILER_SENDS;
    uint32_t mode;
    if (e->extType == 0)
        mode = sends ? 1 : ((e->flag & QV_FILEF_TRUNCATE) ? 3 : 2);
    else
        mode = sends ? 0 : 1;
    snprintf(e->option, sizeof(e->option), "(Option){(Mode){%u}}", mode);
}

// ---- events ----

void CQVClassFile::PostDebug(Entry* e, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the full length even when it had to cut, so a line over 1020 characters is
    // dropped whole, as is one that failed to format.
    if (n < 0 || n > 1020)
        return;
    m_proc->ObjExtRequest(e->object, QV_FEV_DEBUG, line, 0, 0, 0, 1);
}

// Puts a peer's start request to the host. The multicast for the reply is allocated first and
// travels with the event, so the host's answer has something to go out on; without one no event is
// posted.
void CQVClassFile::PostAsk(Entry* e)
{
    const uint32_t event = (e->reqFlags & 0x0F) == QV_FILER_PUT ? QV_FEV_PUT : QV_FEV_GET;
    // Request kinds above 1 in the low four bits raise no event.
    if ((e->reqFlags & 0x0F) > 1)
        return;
    const uint32_t mcast = CtrlAlloc(e, QV_FMSG_STARTREPLY, e->peer, e->session);
    if (!mcast)
        return;
    // Kept before the event: an object with its own IQVNodeProc may answer
    // inside the call, and that answer owns the multicast from then on.
    e->replyMCast = mcast;
    int queued;
    if (m_textMode) {
        m_text.Clear();
        m_text.Add("PeerPath", e->peerPath);
        m_text.AddUInt("Offset", e->offset);
        m_text.AddUInt("Size", e->reqSize);
        queued = m_proc->ObjExtRequest(e->object, event, m_text.Str(), 0, mcast, e->peer, 1);
    } else {
        QVFileEvAsk ev{};
        memcpy(ev.peerPath, e->peerPath, sizeof(ev.peerPath));
        ev.offset = e->offset;
        ev.size = e->reqSize;
        queued = m_proc->ObjExtRequest(e->object, event, &ev, sizeof(ev), mcast, e->peer, 0);
    }
    // If the event was not queued nobody will answer, so the multicast is freed here. The second
    // test covers an answer given inside the call: the multicast is then no longer this method's
    // to free.
    if (queued != 1 && e->replyMCast == mcast) {
        m_proc->MCastFree(mcast);
        e->replyMCast = 0;
    }
}

void CQVClassFile::StatusRec(const Entry* e, QVFileEvStatus* rec)
{
    *rec = QVFileEvStatus{};
    // Copies the full width of the record's fields, so the entry's path arrays must never be
    // narrower than these.
    memcpy(rec->path, e->path, sizeof(rec->path));
    memcpy(rec->peerPath, e->peerPath, sizeof(rec->peerPath));
    // The mean of the samples taken: a sum of 900 over 3 samples gives 300. Without samples it is
    // 0, which also avoids the division by zero.
    rec->speed = e->speedCount ? e->speedSum / e->speedCount : 0;
    rec->status = e->state;
    rec->request = (e->reqFlags & 0x0F) == QV_FILER_PUT ? 1 : 0;
    const bool sends = e->reqFlags & QV_FILER_SENDS;
    rec->side = sends ? 1 : 0;
    rec->offset = e->offset;
    rec->reqSize = e->reqSize;
    // On the sending side bytes sent but not yet acknowledged are not counted.
    rec->curSize = sends ? e->ackSize : e->procSize;
}

void CQVClassFile::PostStatusRec(Entry* e, const QVFileEvStatus& rec)
{
    if (!m_textMode) {
        m_proc->ObjExtRequest(e->object, QV_FEV_STATUS, &rec, sizeof(rec), 0, e->peer, 0);
        return;
    }
    m_text.Clear();
    m_text.Add("Path", rec.path);
    m_text.Add("PeerPath", rec.peerPath);
    m_text.AddUInt("Speed", rec.speed);
    m_text.AddUInt("Status", rec.status);
    m_text.AddUInt("Request", rec.request);
    m_text.AddUInt("Side", rec.side);
    m_text.AddUInt("Offset", rec.offset);
    m_text.AddUInt("ReqSize", rec.reqSize);
    m_text.AddUInt("CurSize", rec.curSize);
    if (m_text.Length())
        m_proc->ObjExtRequest(e->object, QV_FEV_STATUS, m_text.Str(), 0, 0, e->peer, 1);
}

void CQVClassFile::PostStatus(Entry* e)
{
    QVFileEvStatus rec;
    StatusRec(e, &rec);
    PostStatusRec(e, rec);
}

// ---- notifications ----

void CQVClassFile::ReplyLater(Entry* e, int32_t error)
{
    // Without a waiter no host request is open on this entry, so calling again after the answer
    // does nothing.
    if (!e->waiter)
        return;
    uint32_t handle = 0;
    m_proc->WaiterTake(e->waiter, nullptr, &handle);
    e->waiter = 0;
    // The answer goes through the object's own notification: the QV_FNOTE_REPLY case of OnNotify
    // passes it to ObjReply. The error travels as unsigned and is cast back there, so negative
    // codes survive.
    m_proc->ObjNotify(e->object, QV_FNOTE_REPLY, static_cast<uint32_t>(error), handle);
}

void CQVClassFile::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return;
    switch (type) {
    case QV_NOTIFY_SYNC:
        NotifySync(e, param, flag);
        break;
    case QV_NOTIFY_WAITER:
        // A time-out matters only while this side still waits for the answer to its own request;
        // one that comes after the session moved on must not reset it.
        if (param != 0 || e->state != QV_FILE_REQUESTING || e->responder)
            break;
        e->waiter = 0;
        // Reset before the reply, so the entry is already idle when the host hears of the time-out
        // and may start anew.
        HelperReset(e);
        m_proc->ObjReply(e->object, QV_ERR_TIMEOUT, nullptr, 0, flag, 0);
        break;
    case QV_FNOTE_REPLY:
        m_proc->ObjReply(e->object, static_cast<int32_t>(param), nullptr, 0, flag, 0);
        break;
    case QV_FNOTE_ASK:
        // The session may have ended between the notification and its arrival, so the state is
        // checked again.
        if (e->state == QV_FILE_REQUESTING && e->responder)
            PostAsk(e);
        break;
    case QV_FNOTE_CANCEL:
        m_proc->ObjExtRequest(e->object, QV_FEV_CANCEL, m_textMode ? "" : nullptr, 0, 0, param,
                              m_textMode ? 1 : 0);
        break;
    case QV_FNOTE_PACE: {
        PaceRec* rec = PaceFind(param);
        if (!rec)
            break;
        // The share is worked out anew before each round, as it decides whether this round may
        // send at all.
        PaceShare(rec);
        // Each successful round notifies the object again instead of looping here, so other work
        // can run between rounds. The chain ends when the share is 0, the transfer is over or
        // SendRound returns anything but 1.
        if (rec->share && e->state == QV_FILE_TRANSFER && SendRound(e) == 1)
            m_proc->ObjNotify(e->object, QV_FNOTE_PACE, param, 0);
        break;
    }
    default:
        break;
    }
}

// The sync of an object with a peer changed. Only the session's peer (by
// name) counts: back on, a new handle replaces the old one and the flow
// resumes; off, with flag bit 2, the session stops unless the peer itself
// is still synced.
void CQVClassFile::NotifySync(Entry* e, uint32_t peer, uint32_t on)
{
    if (e->state != QV_FILE_TRANSFER || !e->peerName[0])
        return;
    char name[kNameSize] = {};
    if (!m_proc->ObjGetName(peer, name, sizeof(name)) || strcmp(name, e->peerName) != 0)
        return;
    const bool sends = e->reqFlags & QV_FILER_SENDS;
    if (on) {
        if (peer != e->peer) {
            // Must come before the peer is replaced, so that it still sees the old handle.
            PaceUncount(e);
            e->peer = peer;
            // The session's multicast is kept and pointed at the new handle as its only
            // destination.
            if (e->mcast)
                m_proc->MCastRebuild(e->mcast, &peer, 1, 0);
        }
        m_proc->ObjDisp(e->object, sends ? QV_FDISP_LOAD : QV_FDISP_SAVE);
        return;
    }
    if (!(e->flag & QV_FILEF_SYNCSTOP) || m_proc->GetPeerStatus(peer) == 3)
        return;
    e->staMask |= QV_FILES_NOSTOP;
    if (!(e->flag & QV_FILEF_ENDSTOP)) {
        e->staMask |= QV_FILES_ABORT;
        e->stopSize = 0;
    } else if (!sends) {
        const uint32_t held = e->procSize + (e->dataEnd - e->dataPos);
        if (held < e->stopSize)
            e->stopSize = held;
    } else {
        // A sender that may end early just stops reading the file.
        e->staMask |= QV_FILES_READEND;
    }
    m_proc->ObjDisp(e->object, QV_FDISP_STOP);
}

// ---- work list ----

void CQVClassFile::WorkJoin(Entry* e)
{
    // A link that already names a list is not appended again, so callers may join an entry
    // repeatedly; a second append would break the chain.
    if (!e->linkWork.list)
        qvListAppend(&m_work, &e->linkWork);
}

void CQVClassFile::WorkLeave(Entry* e)
{
    // The cursor must not stay on an entry that is leaving the list.
    if (m_pCursor == e)
        m_pCursor = nullptr;
    qvListRemove(&m_work, &e->linkWork);
}
