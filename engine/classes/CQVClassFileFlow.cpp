// The File class's data flow: start, load (read and send), save (receive
// and write), the stop rules and the finish of a session; pieces of at
// most 16,384 bytes at priority 3 on the session's data multicast; the
// pacing records that divide a peer's free priority-3 send slots between
// the sessions sending to it; turn-taking in SendRound; acknowledgements
// from the multicast results; speed samples, status ticks and keep-alives
// on the class timer.
#include <cstddef>
#include <cstring>
#include <new>

#include "CQVClassFile.h"
#include "CQVLog.h"
#include "IQVClassProc.h"
#include "qvAlloc.h"
#include "qvDebug.h"

namespace {

using Entry = CQVClassFile::Entry;
using PaceRec = CQVClassFile::PaceRec;

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

bool Sends(const Entry* e)
{
    return (e->reqFlags & QV_FILER_SENDS) != 0;
}

// A PaceRec sits on two lists at once, so a bucket's link points into the middle of the record.
// Subtracting the offset of linkHash gives the record; this works only for links taken from
// m_paceHash, not for those of m_pace.
PaceRec* RecFromHash(QVListLink* l)
{
    return l ? reinterpret_cast<PaceRec*>(reinterpret_cast<char*>(l) - offsetof(PaceRec, linkHash))
             : nullptr;
}

} // namespace

// ---- OnDisp ----

uint32_t CQVClassFile::OnDisp(uint32_t privIndex, uint32_t flags)
{
    // Each bit is checked against the state as it is now, since a bit may have been queued before
    // the session started, ended or was reset. START runs first because it moves the session to
    // TRANSFER, which the LOAD and SAVE tests below require.
    Entry* e = UsedEntry(privIndex);
    if (!e)
        return 0;
    uint32_t again = 0;
    if (flags & QV_FDISP_START)
        again |= DispStart(e);
    if ((flags & QV_FDISP_LOAD) && e->state == QV_FILE_TRANSFER && Sends(e))
        again |= DispLoad(e);
    if ((flags & QV_FDISP_SAVE) && e->state == QV_FILE_TRANSFER && !Sends(e))
        again |= DispSave(e);
    if ((flags & QV_FDISP_STATUS) ||
        ((flags & QV_FDISP_TICK) && e->state != QV_FILE_IDLE && e->state != QV_FILE_UNUSED))
        PostStatus(e);
    // A stop asked for by the caller or by one of the steps above is carried out in this same
    // call. DispStop may decide that the session is not ready to end and hand back LOAD or SAVE,
    // which then goes to the caller in place of the STOP bit.
    if ((flags | again) & QV_FDISP_STOP) {
        again &= ~QV_FDISP_STOP;
        again |= DispStop(e);
    }
    return again;
}

// Gathers what the session needs: the data multicast (sending side only), the extension instance
// and the buffer. What the entry already holds is kept, and the first failure skips the steps
// after it. It works only from REQUESTING, so a second START has no effect.
uint32_t CQVClassFile::DispStart(Entry* e)
{
    if (e->state != QV_FILE_REQUESTING)
        return 0;
    const bool sends = Sends(e);
    bool failed = false;
    if (sends && !e->mcast) {
        e->mcast = m_proc->MCastAlloc(e->object, QV_FMSG_DATA, kDataPrio, &e->peer, 1, 0,
                                      kNoTimeout, e->session);
        if (!e->mcast) {
            qvDebugOut("CQVClassFile::DispStart, MCastAlloc failed, uPrivID=%u, Path=%s", e->index,
                       e->path);
            qvLog(0, "ClassFile:DispStart, MCastAlloc failed, uPrivID=%u, Path=%s", e->index,
                  e->path);
            failed = true;
        }
    }
    if (!failed && !e->ext) {
        e->ext = m_proc->ExtOpen(e->extType, e->path, e->option, 0, e->index, QV_CLASS_File);
        if (!e->ext) {
            qvDebugOut("CQVClassFile::DispStart, ExtOpen failed, uPrivID=%u, Path=%s", e->index,
                       e->path);
            qvLog(0, "ClassFile:DispStart, ExtOpen failed, uPrivID=%u, Path=%s", e->index, e->path);
            failed = true;
        }
    }
    if (!failed && !e->buf) {
        e->buf = static_cast<uint8_t*>(qvAlloc(m_uBufSize));
        if (!e->buf) {
            qvDebugOut("CQVClassFile::DispStart, Alloc buffer failed, uPrivID=%u, Path=%s",
                       e->index, e->path);
            qvLog(0, "ClassFile:DispStart, Alloc buffer failed, uPrivID=%u, Path=%s", e->index,
                  e->path);
            failed = true;
        } else {
            e->bufSize = m_uBufSize;
            e->dataEnd = e->dataPos = 0;
        }
    }
    if (!failed) {
        // The receiver begins with its whole range as the stop size. If NOSTOP is already set, the
        // stopSize found in the entry is left as it is.
        if (!sends && !(e->staMask & QV_FILES_NOSTOP))
            e->stopSize = e->reqSize;
        PostStatus(e);
        // An empty range is treated as a failure, but only after the first status has been posted,
        // so the host sees a start status before the final one.
        if (e->reqSize == 0) {
            qvDebugOut("CQVClassFile::DispStart, Request size is zero, uPrivID=%u, Path=%s",
                       e->index, e->path);
            qvLog(0, "ClassFile:DispStart, Request size is zero, uPrivID=%u, Path=%s", e->index,
                  e->path);
            failed = true;
        }
    }
    // The state moves on even after a failure. The ABORT bit then makes DispStop go straight to
    // HelperStop, which releases whatever was opened before the failing step.
    e->state = QV_FILE_TRANSFER;
    if (failed) {
        e->staMask |= QV_FILES_ABORT;
        return QV_FDISP_STOP;
    }
    e->idleTicks = 0;
    // The receiver begins with SAVE although its buffer is empty: DispSave ends by pulling a
    // waiting message, which picks up data that came in while RecvData was still pending it.
    return sends ? QV_FDISP_LOAD : QV_FDISP_SAVE;
}

// ---- sending side ----

uint32_t CQVClassFile::DispLoad(Entry* e)
{
    uint32_t result = 0;
    // The buffer is rewound only once all of it has gone out. Until then new data is appended at
    // dataEnd, and the bytes from dataPos to dataEnd must stay where they are.
    if (e->dataPos >= e->dataEnd)
        e->dataPos = e->dataEnd = 0;
    if (!(e->staMask & QV_FILES_READEND)) {
        uint32_t room = e->bufSize - e->dataEnd;
        if (e->extType == 0) {
            // A file read is bounded by the buffer and by what is left of the range. With reqSize
            // 100000 and a buffer of 65536, the first read asks for 65536 bytes; once these have
            // been sent, the next asks for 34464. Other extension types are bounded by the buffer
            // only.
            room = Min(room, e->reqSize - e->procSize);
            if (e->procSize >= e->reqSize) {
                e->staMask |= QV_FILES_READEND;
                room = 0;
                // Stop once the buffer has gone out (the stop rules wait
                // for what is sent but not yet acknowledged).
                if (e->dataPos >= e->dataEnd)
                    result = QV_FDISP_STOP;
            }
        }
        if (room) {
            uint32_t got = room;
            const int r =
                m_proc->ExtRead(e->ext, 0, e->buf + e->dataEnd, &got, e->offset + e->procSize);
            // Result 3 is data with more to come, 2 is the last data. procSize counts bytes read,
            // not bytes sent, and so also gives the next read position. Results other than 3, 2
            // and 0 change nothing here; OnExtend asks for LOAD again with event type 2.
            if (r == 3 || r == 2) {
                got = Min(got, room);
                e->dataEnd += got;
                e->procSize += got;
                if (r == 2)
                    e->staMask |= QV_FILES_READEND;
            } else if (r == 0) {
                // For a file, result 0 is a failure and aborts the session. For other extension
                // types it only ends the reading, and the normal stop rules apply.
                e->staMask |= QV_FILES_READEND;
                result = QV_FDISP_STOP;
                if (e->extType == 0) {
                    qvDebugOut("CQVClassFile::DispLoad, ExtRead failed, uPrivID=%u, Path=%s",
                               e->index, e->path);
                    qvLog(0, "ClassFile:DispLoad, ExtRead failed, uPrivID=%u, Path=%s", e->index,
                          e->path);
                    e->staMask |= QV_FILES_ABORT;
                }
            }
        }
    }
    if (e->dataPos < e->dataEnd) {
        // The session must be counted before it sends, because SendFromBuffer takes its limit from
        // the pacing record and has a limit of 0 without one.
        PaceCount(e);
        const int r = SendFromBuffer(e);
        if (r == 1 || r == 3) {
            e->pending |= QV_FILEP_SEND;
            WorkJoin(e);
        } else {
            // Only the bit is cleared; the entry may stay on the work list. SendRound skips an
            // entry without the bit, and TimerWork takes it off the list.
            e->pending &= ~QV_FILEP_SEND;
        }
    } else if (e->staMask & QV_FILES_READEND) {
        result |= QV_FDISP_STOP;
    }
    return result;
}

// 0 sent, 1 busy (try again later), 2 aborted, 3 nothing left to send.
int CQVClassFile::SendFromBuffer(Entry* e)
{
    // An empty buffer asks for a LOAD, which refills it or, when reading has ended, leads to the
    // stop rules. This is how the acknowledgements keep the reading going.
    if (e->dataPos >= e->dataEnd) {
        m_proc->ObjDisp(e->object, QV_FDISP_LOAD);
        return 3;
    }
    uint32_t peer = e->peer, count = 1;
    QVMCastResult before{};
    m_proc->MCastResults(e->mcast, &peer, &before, &count, 0);
    const PaceRec* rec = PaceFind(e->peer);
    uint32_t limit = 0;
    // A share counts 1024 bytes per slot: 3 slots allow 3072 bytes, while 20 would allow 20480 and
    // are cut to one piece of 16384. With a share of 0, a session may still send 1024 bytes if
    // nothing of it is unacknowledged; otherwise no acknowledgement would come to start its next
    // send.
    if (rec)
        limit =
            rec->share ? rec->share * 1024 : (before.sentTotal == before.deliveredBytes ? 1024 : 0);
    const uint32_t amount = Min(Min(e->dataEnd - e->dataPos, limit), kPiece);
    const int r = amount
        ? m_proc->MCastSend(e->mcast, 0, e->buf + e->dataPos, amount, e->peer, kSendFlagStream)
        : -1;
    // A zero amount takes the same path as a refused send. While the object is synced with the
    // peer this only means busy; without sync the data can no longer get there, so the session is
    // aborted.
    if (r != 0) {
        uint32_t synced = 0;
        if (m_proc->ObjIsSynced(e->object, e->peer, &synced) == 1 && synced)
            return 1;
        e->staMask |= QV_FILES_ABORT;
        m_proc->ObjDisp(e->object, QV_FDISP_STOP);
        return 2;
    }
    QVMCastResult after{};
    count = 1;
    m_proc->MCastResults(e->mcast, &peer, &after, &count, 0);
    // The buffer advances by what the multicast's own sent count grew, not by the amount asked
    // for, so bytes that were not taken stay in the buffer for the next send.
    const uint32_t grew = Min(after.sentTotal - before.sentTotal, e->dataEnd - e->dataPos);
    e->dataPos += grew;
    // A session with nothing buffered gives up its share to the others while it reads; DispLoad
    // counts it again before the next send. This may delete the pacing record, so rec must not be
    // used after it.
    if (e->dataPos >= e->dataEnd)
        PaceUncount(e);
    return 0;
}

// The sessions waiting to send to the same peer take turns: once around
// the work list, from the round cursor (or the session after the calling
// one), then the calling session itself. 1 when the last send of the round
// went out.
int CQVClassFile::SendRound(Entry* e)
{
    QVListLink* first = nullptr;
    // With A, B and C on the list, A calling and no cursor, the order is B, C, A. With the cursor
    // on C it is C, then B, and A still comes last. A cursor that has left the work list is
    // ignored.
    if (m_pCursor && m_pCursor != e && m_pCursor->linkWork.list)
        first = &m_pCursor->linkWork;
    else if (e->linkWork.list)
        first = e->linkWork.next;
    if (!first)
        first = m_work.head;
    // The order is fixed before anyone sends: sends change the work list.
    uint32_t n = 0;
    for (QVListLink* l = first; l && n < m_uMax; l = l->next)
        m_ppRound[n++] = EntryFromWork(l);
    for (QVListLink* l = m_work.head; l && l != first && n < m_uMax; l = l->next)
        m_ppRound[n++] = EntryFromWork(l);
    int last = -1;
    for (uint32_t i = 0; i < n; i++) {
        Entry* x = m_ppRound[i];
        // Checked again right before each turn, because an earlier send in this round may have
        // changed an entry or the list after the order was fixed.
        if (x == e || x->peer != e->peer || x->state != QV_FILE_TRANSFER || !Sends(x) ||
            !(x->pending & QV_FILEP_SEND) || !x->linkWork.list)
            continue;
        last = SendFromBuffer(x);
        // The peer has no room left, so the round ends here. The caller queues up without having
        // sent, and the cursor makes the next round begin with the session that was turned away.
        if (last == 1) {
            e->pending |= QV_FILEP_SEND;
            WorkJoin(e);
            m_pCursor = x;
            return 0;
        }
        // After a send or an abort the session gives up its place in the list. After 3 it keeps
        // the place, since the LOAD just asked for will bring new data.
        if (last == 0 || last == 2) {
            x->pending &= ~QV_FILEP_SEND;
            if (!x->pending)
                WorkLeave(x);
        }
    }
    if (e->state != QV_FILE_TRANSFER || !Sends(e))
        return last == 0 ? 1 : 0;
    const int r = SendFromBuffer(e);
    // If the caller cannot send, the cursor stays on it, so that a round started by another
    // session begins with it. A round in which it gets its send out clears the cursor.
    if (r == 1 || r == 3) {
        e->pending |= QV_FILEP_SEND;
        WorkJoin(e);
        m_pCursor = e;
    } else {
        m_pCursor = nullptr;
        if (r == 0) {
            e->pending &= ~QV_FILEP_SEND;
            if (!e->pending)
                WorkLeave(e);
        }
    }
    return r == 0 ? 1 : 0;
}

int CQVClassFile::OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult* result,
                          uint32_t mcast, uint32_t peer)
{
    Entry* e = UsedEntry(privIndex);
    if (!e || !mcast)
        return 0;
    // The return value differs by owner: 1 is given for the last call of a control multicast,
    // while the data multicast gets 0 throughout, because HelperStop frees it.
    if (mcast != e->mcast) {
        // Control multicasts end with their final call.
        return (type == 0 && peer == 0) || type == 1 || type == 2 ? 1 : 0;
    }
    if (type == 0 && peer && result && peer == e->peer && e->state == QV_FILE_TRANSFER && Sends(e))
        Acknowledge(e, result);
    if (type == 2 && e->state == QV_FILE_TRANSFER && Sends(e)) {
        // Data the socket layer could not tell was received (its link
        // restarted) is lost: the stream cannot go on past the gap, so the
        // session fails as on a failed send, and the page resumes it from
        // what arrived.
        qvDebugOut("CQVClassFile::OnMCast, data lost, uPrivID=%u, Path=%s, uAckSize=%u", e->index,
                   e->path, e->ackSize);
        e->staMask |= QV_FILES_ABORT;
        m_proc->ObjDisp(e->object, QV_FDISP_STOP);
    }
    return 0;
}

void CQVClassFile::Acknowledge(Entry* e, const QVMCastResult* result)
{
    // deliveredBytes is a running total, so only its growth goes into the speed sample: 16384
    // followed by 40000 adds 23616. On the sending side, speed therefore measures acknowledged
    // bytes, not sent ones.
    if (result->deliveredBytes > e->ackSize)
        e->sinceSample += result->deliveredBytes - e->ackSize;
    e->ackSize = result->deliveredBytes;
    // An acknowledgement frees send slots, so the share is worked out anew before anyone sends on
    // it.
    if (PaceRec* rec = PaceFind(e->peer))
        PaceShare(rec);
    // While there is more to read, the freed room goes round all sessions of this peer. Once
    // reading has ended, a session with bytes still unsent or unacknowledged sends only for
    // itself. When all it read is acknowledged, it asks to stop and passes the room on to the
    // others.
    if (!(e->staMask & QV_FILES_READEND)) {
        if (e->ackSize >= e->reqSize)
            m_proc->ObjDisp(e->object, QV_FDISP_STOP);
        if (SendRound(e) == 1)
            m_proc->ObjNotify(e->object, QV_FNOTE_PACE, e->peer, 0);
    } else if (e->ackSize < e->procSize) {
        const int r = SendFromBuffer(e);
        if (r == 1 || r == 3) {
            e->pending |= QV_FILEP_SEND;
            WorkJoin(e);
        }
    } else {
        m_proc->ObjDisp(e->object, QV_FDISP_STOP);
        SendRound(e);
    }
    if (e->extType == 6)
        m_proc->ExtCtrl(e->ext, 0, nullptr, 0, nullptr, nullptr);
}

// ---- receiving side ----

int CQVClassFile::RecvData(Entry* e, uint32_t prio, uint32_t param, uint32_t peer)
{
    // The session number keeps late pieces of an earlier session on the same object out of the
    // present file.
    if (param != e->session || (e->peer && peer != e->peer)) {
        qvDebugOut("CQVClassFile::RecvData, session not match. uPrivID=%u, Path=%s, "
                   "uSession=%u, uSession1=%u",
                   e->index, e->path, e->session, param);
        return 0;
    }
    if (e->state != QV_FILE_TRANSFER || Sends(e)) {
        // Data can arrive before this side has started and has a buffer. It is left unread with
        // result 1, and DispSave pulls it after the start.
        if (e->state == QV_FILE_REQUESTING && !Sends(e)) {
            qvDebugOut("CQVClassFile::RecvData, Pend data, uPrivID=%u, Path=%s", e->index, e->path);
            return 1;
        }
        qvDebugOut("CQVClassFile::RecvData, Discard invalid data. uPrivID=%u, Path=%s, "
                   "Status=%u",
                   e->index, e->path, e->state);
        return 0;
    }
    if (RecvToBuffer(e, prio) & QV_FDISP_SAVE)
        m_proc->ObjDisp(e->object, QV_FDISP_SAVE);
    e->idleTicks = 0;
    return 1;
}

// Bytes the receiving side writes before it may end: the stop size once a
// Stop or Cancel cut it, else ReqSize.
uint32_t CQVClassFile::EndSize(const Entry* e) const
{
    // A stopSize of 0 counts as no cut. With reqSize 100000, a stopSize of 60000 gives 60000, and
    // a stopSize of 0 gives 100000.
    return e->stopSize && e->stopSize < e->reqSize ? e->stopSize : e->reqSize;
}

// Pulls one data message into the buffer. QV_FDISP_SAVE when the buffer
// should be written.
uint32_t CQVClassFile::RecvToBuffer(Entry* e, uint32_t prio)
{
    if (!e->buf)
        return 0;
    const uint32_t room = e->bufSize - e->dataEnd;
    // A nearly full buffer is written before the next message is pulled. With 65536 bytes this
    // happens once dataEnd is above 63488.
    if (room < kSaveRoom)
        return QV_FDISP_SAVE;
    uint32_t object = e->object, method = QV_FMSG_DATA, secondId = 0, param = 0, count = 0;
    const int r = m_proc->PeerReceive(e->peer, &prio, &object, &method, &secondId, &param, &count,
                                      e->buf + e->dataEnd, room, 0);
    if (r == -6) {
        // The waiting piece is larger than the room: write the buffer first.
        // A piece that cannot fit even an empty buffer ends the session.
        if (e->dataEnd == e->dataPos && e->dataPos == 0) {
            e->staMask |= QV_FILES_ABORT;
            m_proc->ObjDisp(e->object, QV_FDISP_STOP);
            return 0;
        }
        return QV_FDISP_SAVE;
    }
    // Bytes of another session are not counted in: dataEnd stays put, and the next message
    // overwrites them.
    if (r > 0 && param == e->session) {
        e->dataEnd += static_cast<uint32_t>(r);
        e->sinceSample += static_cast<uint32_t>(r);
    }
    // Other extension types get each message at once. A file is written in larger blocks, when
    // room runs short or the end is reached.
    if (e->extType != 0 || e->bufSize - e->dataEnd < kSaveRoom)
        return QV_FDISP_SAVE;
    // Written plus buffered bytes are compared with the end, in 64 bits so that the sum cannot
    // wrap. With an end of 20000, 16384 buffered bytes wait for more; 3616 further bytes trigger
    // the write.
    const uint64_t held = static_cast<uint64_t>(e->procSize) + (e->dataEnd - e->dataPos);
    return held < EndSize(e) ? 0 : QV_FDISP_SAVE;
}

uint32_t CQVClassFile::DispSave(Entry* e)
{
    if (e->staMask & QV_FILES_SAVEEND)
        return 0;
    const uint32_t end = EndSize(e);
    bool complete = true;
    if (e->dataPos >= e->dataEnd) {
        if (e->procSize >= end) {
            e->staMask |= QV_FILES_SAVEEND;
            qvDebugOut("CQVClassFile::DispSave, Save disable, uPrivID=%u, Path=%s, uProcSize=%u",
                       e->index, e->path, e->procSize);
            return QV_FDISP_STOP;
        }
    } else {
        // Never more than the session's end: bytes past a stop are dropped.
        uint32_t size = Min(e->dataEnd - e->dataPos, end - e->procSize);
        const int r =
            m_proc->ExtWrite(e->ext, 0, e->buf + e->dataPos, &size, e->offset + e->procSize);
        // After a failed write the buffered bytes are dropped and both end bits are set, so
        // DispStop finishes at once instead of asking for another SAVE.
        if (r == 0) {
            e->staMask |= QV_FILES_SAVEEND;
            e->dataEnd = e->dataPos = 0;
            e->stopSize = 0;
            if (e->extType == 0) {
                qvDebugOut("CQVClassFile::DispSave, ExtWrite failed, uPrivID=%u, Path=%s", e->index,
                           e->path);
                qvLog(0, "ClassFile:DispSave, ExtWrite failed, uPrivID=%u, Path=%s", e->index,
                      e->path);
            }
            e->staMask |= QV_FILES_ABORT;
            return QV_FDISP_STOP;
        }
        if (r == 3) {
            // An extension may write less than it was offered; size then holds what it took, and
            // the rest stays in the buffer at dataPos.
            e->dataPos += size;
            e->procSize += size;
            if (e->dataPos >= e->dataEnd || e->procSize >= end)
                e->dataPos = e->dataEnd = 0;
            else if (e->dataPos > e->bufSize - kPiece) {
                memmove(e->buf, e->buf + e->dataPos, e->dataEnd - e->dataPos);
                e->dataEnd -= e->dataPos;
                e->dataPos = 0;
            }
            if (e->procSize >= end) {
                e->staMask |= QV_FILES_SAVEEND;
                return QV_FDISP_STOP;
            }
        } else {
            // dataPos and procSize stay unchanged, so the SAVE that follows the extension's event
            // offers the same bytes again. Asking for SAVE now would only repeat the write before
            // the extension is ready.
            complete = false; // the extension reports with event type 1
        }
    }
    // Each pass takes in one more waiting message, and the returned SAVE keeps the passes going.
    // They end when what is held is still short of the end and the buffer has room; RecvData
    // starts them again.
    const uint32_t want = RecvToBuffer(e, kDataPrio);
    return (want & QV_FDISP_SAVE) && complete ? QV_FDISP_SAVE : 0;
}

// ---- stop rules and finish ----

uint32_t CQVClassFile::DispStop(Entry* e)
{
    // A STOP may be queued more than once. This test lets HelperStop run only once per session, so
    // there is one final status.
    if (e->state == QV_FILE_IDLE || e->state == QV_FILE_UNUSED)
        return 0;
    if (e->state == QV_FILE_REQUESTING || (e->staMask & (QV_FILES_SAVEEND | QV_FILES_ABORT))) {
        qvDebugOut("CQVClassFile::DispStop, Abort, uPrivID=%u, Path=%s, uStaMask=%u, "
                   "uProcSize=%u, uReqSize=%u, uStopSize=%u, uAckSize=%u",
                   e->index, e->path, e->staMask, e->procSize, e->reqSize, e->stopSize, e->ackSize);
        HelperStop(e);
        return 0;
    }
    if (Sends(e)) {
        const uint32_t unsent = e->dataEnd - e->dataPos;
        // procSize counts bytes read, so the buffered rest is taken off. With 65536 read and
        // dataPos at 16384, 49152 are unsent and 16384 sent; these are compared with ackSize.
        const uint32_t sent = e->procSize - unsent;
        if (e->flag & QV_FILEF_ENDSTOP) {
            if (unsent) {
                qvDebugOut("CQVClassFile::DispStop, uPrivID=%u, Path=%s, file buffer send data "
                           "size=%u",
                           e->index, e->path, unsent);
                return QV_FDISP_LOAD;
            }
            if (sent > e->ackSize) {
                qvDebugOut("CQVClassFile::DispStop, uPrivID=%u, Path=%s, socket buffer data "
                           "size=%u",
                           e->index, e->path, sent - e->ackSize);
                return 0;
            }
        } else if (!(e->staMask & QV_FILES_NOSTOP)) {
            // A normal end sends what the buffer still holds and waits for
            // its acknowledgement.
            if (unsent)
                return QV_FDISP_LOAD;
            if (e->ackSize < sent)
                return 0;
        } else if (sent >= e->reqSize && e->ackSize < sent) {
            return 0; // a Stop or Cancel: only a complete send waits
        }
        qvDebugOut("CQVClassFile::DispStop, send side, uPrivID=%u, Path=%s, uUnAck=%u, "
                   "uAckSize=%u",
                   e->index, e->path, sent > e->ackSize ? sent - e->ackSize : 0, e->ackSize);
        HelperStop(e);
        return 0;
    }
    // A STOP does not end a receiver that has written less than its end size; it goes on saving. A
    // cut lowers that end through stopSize.
    if (e->procSize < EndSize(e)) {
        qvDebugOut("CQVClassFile::DispStop, Save, uPrivID=%u, Path=%s, uProcSize=%u, "
                   "uStopSize=%u",
                   e->index, e->path, e->procSize, e->stopSize);
        return QV_FDISP_SAVE;
    }
    if ((e->flag & QV_FILEF_ENDSTOP) && e->dataEnd > e->dataPos && e->procSize < EndSize(e)) {
        qvDebugOut("CQVClassFile::DispStop, uPrivID=%u, Path=%s, file buffer recv data size=%u",
                   e->index, e->path, e->dataEnd - e->dataPos);
        return QV_FDISP_SAVE;
    }
    qvDebugOut("CQVClassFile::DispStop, recv side, uPrivID=%u, Path=%s, uProcSize=%u, "
               "uStopSize=%u",
               e->index, e->path, e->procSize, e->stopSize);
    HelperStop(e);
    return 0;
}

// Ends the session and returns the entry to IDLE. The order matters: the peer, session number and
// sizes are needed for the Stop message and the final status, so they are used before the reset
// clears the entry.
void CQVClassFile::HelperStop(Entry* e)
{
    const bool sends = Sends(e);
    // Set before anything is released, so that a timer report or a STOP still queued finds the
    // session over and does nothing.
    e->state = QV_FILE_IDLE;
    PaceUncount(e);
    qvDebugOut("CQVClassFile::HelperStop: uPrivID=%u, Path=%s, uReqSize=%u, uStopSize=%u,"
               "uProcSize=%u, uDataSize=%u, uDataPos=%u",
               e->index, e->path, e->reqSize, e->stopSize, e->procSize, e->dataEnd, e->dataPos);
    if (!(e->staMask & QV_FILES_NOSTOP) && (e->peer || e->responder)) {
        uint8_t body[4];
        // Each side reports what it knows to have arrived: the sender its acknowledged bytes, the
        // receiver its written ones. The value goes out high byte first: 40000 becomes 00 00 9C
        // 40.
        const uint32_t value = sends ? e->ackSize : e->procSize;
        body[0] = static_cast<uint8_t>(value >> 24);
        body[1] = static_cast<uint8_t>(value >> 16);
        body[2] = static_cast<uint8_t>(value >> 8);
        body[3] = static_cast<uint8_t>(value);
        if (!CtrlSend(e, QV_FMSG_STOP, 0, e->peer, e->session, body, sizeof(body)))
            qvDebugOut("CQVClassFile: HelperSendStop, MCastSend failed, uPrivID=%u, Path=%s",
                       e->index, e->path);
    }
    e->pending = 0;
    WorkLeave(e);
    if (e->ext)
        m_proc->ExtClose(e->ext, 0);
    // With ext at 0, OnExtend no longer matches late events of the closed instance.
    e->ext = 0;
    // A request still waiting for its StartReply is answered: refused.
    ReplyLater(e, QV_ERR_REFUSED);
    if (e->mcast) {
        // The pieces queued at the peer are named by the multicast's handle, so they are dropped
        // before the handle is freed.
        if (e->peer)
            m_proc->PeerSendDrop(e->peer, kDataPrio, e->mcast);
        m_proc->MCastFree(e->mcast);
    }
    e->mcast = 0;
    FreeReplyMCasts(e);
    // The final status is copied here, before the reset and the zeroing below, and is posted last,
    // when the session's resources have been released.
    QVFileEvStatus rec;
    StatusRec(e, &rec);
    HelperReset(e);
    e->ackSize = e->stopSize = e->procSize = 0;
    e->sinceSample = 0;
    memset(e->speed, 0, sizeof(e->speed));
    e->speedSum = e->speedCount = e->speedNext = 0;
    e->statusTicks = e->idleTicks = 0;
    BufferFree(e);
    PostStatusRec(e, rec);
}

void CQVClassFile::BufferFree(Entry* e)
{
    qvFree(e->buf);
    e->buf = nullptr;
    e->bufSize = 0;
    e->dataEnd = e->dataPos = 0;
}

void CQVClassFile::OnExtend(uint32_t instHandle, uint32_t, uint32_t type, uint32_t,
                            uint32_t privIndex)
{
    Entry* e = UsedEntry(privIndex);
    // The handle check drops events of an instance that the entry no longer uses. The work is
    // queued through ObjDisp, not done here, so it passes the state checks of OnDisp.
    if (!e || e->ext != instHandle)
        return;
    if (type == 1)
        m_proc->ObjDisp(e->object, QV_FDISP_SAVE);
    else if (type == 2)
        m_proc->ObjDisp(e->object, QV_FDISP_LOAD);
}

// ---- pacing ----

const CQVClassFile::PaceRec* CQVClassFile::PaceOf(uint32_t peer) const
{
    // Peers whose handles differ by a multiple of 32 share a bucket, such as 6 and 70, so the
    // handle itself must be compared too.
    for (QVListLink* l = m_paceHash[peer % kPaceBuckets].head; l; l = l->next)
        if (RecFromHash(l)->peer == peer)
            return RecFromHash(l);
    return nullptr;
}

PaceRec* CQVClassFile::PaceFind(uint32_t peer)
{
    return const_cast<PaceRec*>(PaceOf(peer));
}

PaceRec* CQVClassFile::PaceGet(uint32_t peer)
{
    if (PaceRec* rec = PaceFind(peer))
        return rec;
    PaceRec* rec = new (std::nothrow) PaceRec;
    // Nothing has been linked yet, so a failed allocation leaves both lists as they were.
    // PaceCount then leaves PACED clear, and a later DispLoad tries again.
    if (!rec)
        return nullptr;
    rec->peer = peer;
    qvListAppend(&m_pace, &rec->link);
    qvListAppend(&m_paceHash[peer % kPaceBuckets], &rec->linkHash);
    return rec;
}

void CQVClassFile::PaceShare(PaceRec* rec)
{
    const int free = m_proc->PeerSendQueueFree(rec->peer, kDataPrio);
    // With 40 free slots and 3 sessions, each gets 13, which lets SendFromBuffer send 13312 bytes.
    // With 2 free slots the division gives 0, and only a session with nothing unacknowledged may
    // send. A negative count is treated as no room.
    rec->share = free > 0 && rec->sessions ? static_cast<uint32_t>(free) / rec->sessions : 0;
}

void CQVClassFile::PaceCount(Entry* e)
{
    // PACED makes the count exact: however many loads a session runs, it is counted once and
    // uncounted once.
    if (e->staMask & QV_FILES_PACED)
        return;
    PaceRec* rec = PaceGet(e->peer);
    if (!rec)
        return;
    rec->sessions++;
    e->staMask |= QV_FILES_PACED;
    PaceShare(rec);
}

void CQVClassFile::PaceUncount(Entry* e)
{
    if (!(e->staMask & QV_FILES_PACED))
        return;
    e->staMask &= ~QV_FILES_PACED;
    PaceRec* rec = PaceFind(e->peer);
    if (!rec)
        return;
    if (rec->sessions)
        rec->sessions--;
    // A record lives only while sessions are counted on it. When others remain, their share grows
    // at once instead of at the next acknowledgement.
    if (rec->sessions == 0)
        PaceDrop(rec);
    else
        PaceShare(rec);
}

void CQVClassFile::PaceDrop(PaceRec* rec)
{
    // The record must leave both lists before it is deleted, or one of them would keep a link into
    // freed memory.
    qvListRemove(&m_pace, &rec->link);
    qvListRemove(&m_paceHash[rec->peer % kPaceBuckets], &rec->linkHash);
    delete rec;
}

// ---- class timer ----

void CQVClassFile::OnTimer(uint32_t seconds)
{
    // The clock is set first because the ask timeout below is measured against it.
    m_uNow = seconds;
    TimerWork();
    m_entries.ForEach([this](uint32_t, Entry& e) {
        if (e.state == QV_FILE_TRANSFER) {
            // Only a responder whose host has not answered times out. A pending bit means that the
            // answer is there and just the StartReply is still to be sent. A host asked at second
            // 100 runs out of time at the first tick at 160 or later.
            TimerSession(&e);
        } else if (e.state == QV_FILE_REQUESTING && e.responder && !(e.pending) &&
                   m_uNow - e.askTime >= kAskSeconds) {
            AskTimeout(&e);
        }
    });
}

void CQVClassFile::TimerWork()
{
    QVListLink* l = m_work.head;
    while (l) {
        Entry* e = EntryFromWork(l);
        // The next link is taken now, since the entry may leave the list further down.
        l = l->next;
        if (e->state == QV_FILE_TRANSFER && (e->pending & QV_FILEP_SEND)) {
            // This retry gets a waiting session going again when no acknowledgement arrives to
            // start a round.
            if (SendFromBuffer(e) == 0)
                e->pending &= ~QV_FILEP_SEND;
        } else if (e->state == QV_FILE_REQUESTING && (e->pending & QV_FILEP_REPLY)) {
            uint32_t owner = 0;
            // The multicast kept from an earlier attempt may be gone, or its handle may now belong
            // to another object. It is reused only if it still exists and this object owns it.
            if (!e->replyMCast ||
                !m_proc->MCastInfo(e->replyMCast, &owner, nullptr, nullptr, nullptr, nullptr) ||
                owner != e->object)
                e->replyMCast = CtrlAlloc(e, QV_FMSG_STARTREPLY, e->peer, e->session);
            // The transfer starts only after the reply has gone out. Until then REPLY stays set,
            // and the next tick tries again.
            if (e->replyMCast && HelperSendStartReply(e, e->replyMCast, 0, e->reqSize)) {
                e->pending &= ~QV_FILEP_REPLY;
                m_proc->ObjDisp(e->object, QV_FDISP_START);
            }
        } else {
            // The bits no longer fit the state, so the entry is taken off the list.
            e->pending = 0;
        }
        if (!e->pending)
            WorkLeave(e);
    }
}

void CQVClassFile::TimerSession(Entry* e)
{
    // A timerVal of 0 turns off both the speed samples and the regular status reports.
    if (e->timerVal) {
        // speed is a ring of the last five samples and speedSum their running total. Once the ring
        // is full, speedNext points at the oldest sample, which is subtracted before it is
        // overwritten.
        const uint32_t slot = e->speedNext;
        if (e->speedCount == kSpeedSamples)
            e->speedSum -= e->speed[slot];
        else
            e->speedCount++;
        e->speed[slot] = e->sinceSample;
        e->speedSum += e->sinceSample;
        e->speedNext = (slot + 1) % kSpeedSamples;
        e->sinceSample = 0;
        // With timerVal 3, reports are asked for at ticks 3, 6, 9 and so on.
        if (++e->statusTicks % e->timerVal == 0)
            m_proc->ObjDisp(e->object, QV_FDISP_TICK);
    }
    // Only the receiver sends keep-alives, and only after 5 ticks without data, as RecvData sets
    // idleTicks back to 0.
    if (!Sends(e) && ++e->idleTicks >= kKeepAliveTicks) {
        static const uint8_t zeros[16] = {};
        CtrlSend(e, QV_FMSG_KEEPALIVE, 0, e->peer, e->session, zeros, sizeof(zeros));
        e->idleTicks = 0;
    }
}
