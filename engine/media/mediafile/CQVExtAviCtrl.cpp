// The media-file module's control codes (QVExtAviCtl.h): recording start and
// stop, the recorded path, pause and seek, snapshots through the video
// playback instance, the file's information and the picture hold. Each runs
// under the lock of the set its atom is found in.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CQVExtAvi.h"
#include "QVExtMedia.h"
#include "QVExtVideoCtl.h"
#include "qvDebug.h"

// OnCtrl finds the atom in one of two sets and passes the request to a helper, which relies on
// that set's lock staying held until it returns. Starting or stopping a recording and asking for a
// snapshot yield a status, where 0 means success. Pause and seek only mark the atom's state, and
// the timed steps act on the marks later. A stop keeps the recorded path and id, so they can still
// be collected afterwards.
int CQVExtAvi::RecordCtrl(Set& set, Atom* a, const QVAviPath& req)
{
    char path[256];
    std::memcpy(path, req.path, sizeof(path));
    // The forced terminator cuts a path that fills the array to 255 characters. An empty path is
    // the request to stop.
    path[255] = 0;
    if (path[0]) {
        if (a->opt.direct & kRecord)
            return 6;
        a->opt.direct |= kRecord;
        a->opt.record = req.mask;
        // Both kinds share one delay value: mask 3 sets it for audio and video, and a kind whose
        // bit is clear keeps its earlier delay.
        if (req.mask & 1)
            a->opt.aDelay = req.delay;
        if (req.mask & 2)
            a->opt.vDelay = req.delay;
        std::snprintf(a->path, sizeof(a->path), "%s", path);
        a->recordId = req.value;
        const uint32_t now = Now();
        const bool file = FileOpen(a);
        const bool audio = file && AudioOpen(a, now);
        // Video is tried even when audio failed, so the failure path below has to drop both sides.
        const bool video = file && VideoOpen(a, now);
        if (file && audio && video) {
            if (a->kinds & 1)
                a->opt.aFlag |= 1;
            if (a->kinds & 2)
                a->opt.vFlag |= 1;
            a->served = 1;
            return 0;
        }
        DropSide(set, a, 1);
        DropSide(set, a, 2);
        a->file.Clean(0);
        a->opt.direct &= ~kRecord;
        return 7;
    }
    qvDebugOut("CQVExtAvi::AviFileClose, Path=%s", a->path);
    // This must come before the sides are dropped and kRecord is cleared: it does nothing without
    // that bit, and it writes out the frames still queued in both sides.
    RecordFinish(set, a);
    DropSide(set, a, 1);
    DropSide(set, a, 2);
    a->opt.direct &= ~kRecord;
    // If the atom is also reading or playing, it stays served and keeps its service flags, so
    // ServeSet goes on stepping it.
    if (!a->opt.direct) {
        if (a->kinds & 1)
            a->opt.aFlag &= ~1u;
        if (a->kinds & 2)
            a->opt.vFlag &= ~1u;
        a->served = 0;
    }
    Post(a, 0, QV_EXT_EV_Status1, 0);
    return 0;
}

// With req this asks for a snapshot; without it, it collects a result into out, which must then be
// valid.
int CQVExtAvi::SnapCtrl(Atom* a, const QVAviPath* req, QVAviPath* out, uint32_t* status)
{
    if (!(a->kinds & 2) || !a->videoPlay || !(a->opt.direct & (kPlay | kReadPlay)) || !m_video) {
        *status = 6;
        return 0;
    }
    QVExtFileCtl rec = {};
    if (req) {
        rec.kind = QV_VIDEO_SNAP_DRAWN;
        rec.value = req->value;
        std::memcpy(rec.path, req->path, sizeof(req->path) - 1);
        // The preset 14 is what the caller sees if the call fails without storing a result of its
        // own.
        uint32_t result = 14, outSize = 4;
        if (!m_video->OnCtrl(a->videoPlay, QV_VIDEO_CTL_SNAPSHOT, &rec, sizeof(rec), &result,
                             &outSize)) {
            *status = result;
            return 0;
        }
        Post(a, 0, QV_EXT_EV_Status2, 0);
        *status = 0;
        return 1;
    }
    uint32_t outSize = sizeof(rec);
    if (!m_video->OnCtrl(a->videoPlay, QV_VIDEO_CTL_SNAPSHOT_GET, nullptr, 0, &rec, &outSize)) {
        *status = 1;
        return 0;
    }
    std::memset(out, 0, sizeof(*out));
    out->value = rec.value;
    std::memcpy(out->path, rec.path, sizeof(out->path) - 1);
    *status = 0;
    return 1;
}

int CQVExtAvi::InfoCtrl(const Atom* a, void* in, uint32_t inSize)
{
    // The answer overwrites the request buffer, so the size must match exactly.
    if (!in || inSize != sizeof(QVAviInfo))
        return 0;
    QVAviInfo info = {};
    info.media = a->kinds;
    // Audio totals are held in samples but reported in whole frames: 22050 samples give 50 frames
    // of 441, or 21 of 1024.
    const uint32_t unit = a->opt.aCode == CQVMediaFile::kAac ? 1024 : 441;
    if (a->audio.open && a->audio.total >= unit) {
        info.audioTotal = a->audio.total / unit;
        info.audioCode = a->opt.aCode;
        info.audioMode = a->opt.aMode;
        info.audioChannels = 1;
    }
    if (a->video.open && a->video.total) {
        info.videoTotal = a->video.total;
        info.videoCode = a->opt.vCode;
        info.videoMode = a->opt.vMode;
        info.videoRate = a->opt.vRate;
        info.videoRotate = a->opt.vImgRotate;
    }
    std::memcpy(in, &info, sizeof(info));
    return 1;
}

// Taking the path empties it, so a second call still succeeds but returns an empty path with the
// same id.
int CQVExtAvi::PathTake(Atom* a, void* out, const uint32_t* outSize)
{
    if (!out || !outSize || *outSize != sizeof(QVAviPath))
        return 0;
    auto* o = static_cast<QVAviPath*>(out);
    std::memset(o, 0, sizeof(*o));
    o->value = a->recordId;
    const size_t n = std::min(std::strlen(a->path), sizeof(o->path) - 1);
    std::memcpy(o->path, a->path, n);
    a->path[0] = 0;
    return 1;
}

int CQVExtAvi::PlayCtrl(Atom* a, uint32_t code, const void* in, uint32_t inSize)
{
    if (code == QV_AVI_CTL_PAUSE) {
        if (!in || inSize != 4)
            return 0;
        uint32_t v;
        std::memcpy(&v, in, 4);
        // While paused, the read steps still advance their position without reading, so resuming
        // does not cause a burst of catch-up reads.
        a->state = v ? (a->state | kPaused) : (a->state & ~kPaused);
        return 1;
    }
    if (!in || inSize != 8)
        return 0;
    double f;
    std::memcpy(&f, in, 8);
    // NaN fails the comparison with itself and becomes 0; -0.2 also gives 0 and 1.7 gives 1. Seek
    // multiplies the total by this, so 0.5 of 200 video frames targets frame 100.
    a->seek = f < 0 || f != f ? 0 : f > 1 ? 1 : f;
    a->state |= kSeekPending;
    return 1;
}

int CQVExtAvi::OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
                      uint32_t* outSize)
{
    Atom* a = static_cast<Atom*>(instance);
    if (!a)
        return 0;
    Set* set = nullptr;
    for (Set* s : {&m_handOff, &m_owner}) {
        s->lock.Lock();
        // The break leaves this set locked, so the cases below must leave the switch with break,
        // not return, to reach the unlock.
        if (InSet(*s, a)) {
            set = s;
            break;
        }
        s->lock.Unlock();
    }
    if (!set)
        return 0;
    int r = 0;
    uint32_t status = 0;
    bool report = false;
    switch (code) {
    case QV_AVI_CTL_INFO:
        r = InfoCtrl(a, in, inSize);
        break;
    case QV_AVI_CTL_RECORD:
        if (!in || inSize != sizeof(QVAviPath))
            break;
        status = RecordCtrl(*set, a, *static_cast<QVAviPath*>(in));
        report = true;
        break;
    case QV_AVI_CTL_RECORDED:
        r = PathTake(a, out, outSize);
        break;
    case QV_AVI_CTL_PAUSE:
    case QV_AVI_CTL_SEEK:
        r = PlayCtrl(a, code, in, inSize);
        break;
    case QV_AVI_CTL_SNAPSHOT:
        if (!in || inSize != sizeof(QVAviPath))
            break;
        SnapCtrl(a, static_cast<QVAviPath*>(in), nullptr, &status);
        report = true;
        break;
    case QV_AVI_CTL_PICTURE_HOLD:
        if (!out || !outSize || *outSize != 4)
            break;
        {
            // The hold the pictures get now (the lead's, before the first).
            const uint32_t hold = a->hold >= 0 ? uint32_t(a->hold) : PlayHold(a);
            std::memcpy(out, &hold, 4);
        }
        r = 1;
        break;
    case QV_AVI_CTL_WRITTEN:
        if (!out || !outSize || *outSize != sizeof(QVAviWritten))
            break;
        // Finishing first lets the counts include frames that were still queued. Silence and held
        // frames added as filling are not counted.
        RecordFinish(*set, a);
        std::memcpy(out, &a->audio.written, 4);
        std::memcpy(static_cast<uint8_t*>(out) + 4, &a->video.written, 4);
        r = 1;
        break;
    case QV_AVI_CTL_SNAPSHOT_GET:
        if (!out || !outSize || *outSize != sizeof(QVAviPath))
            break;
        {
            QVAviPath res;
            // res is filled only on success, so out stays untouched otherwise.
            if (SnapCtrl(a, nullptr, &res, &status))
                std::memcpy(out, &res, sizeof(res));
            r = status == 0;
        }
        break;
    default:
        break;
    }
    set->lock.Unlock();
    // A request rejected for its size never sets report, so it returns 0 and writes no status.
    if (report) {
        if (out && outSize && *outSize == 4)
            std::memcpy(out, &status, 4);
        r = status == 0;
    }
    return r;
}
