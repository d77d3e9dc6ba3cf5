// Small helpers the media classes share, so that each class reads its
// messages, request records and recording requests the same way: the
// big-endian words of the messages, the text fields of binary request
// records, file endings of the paths a page names, the list links back to
// their records, and the reading and answer of a ReqRecord (a peer's name,
// a path and one flag, in text or binary form).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "CQVClassText.h"
#include "CQVList.h"
#include "CQVSandbox.h"
#include "IQVClass.h"
#include "IQVClassProc.h"

// The ReqSetParam record of the media classes (request 2): an item and its
// value, NUL-terminated inside its width.
struct QVMediaSetParam {
    uint32_t item;
    char value[256];
};
static_assert(sizeof(QVMediaSetParam) == 260, "ReqSetParam record");

namespace qvmc {

inline uint32_t ReadBE(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void WriteBE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Whether a queued frame stamped `stamp` (converted to this tick clock) is
// `delay` old at `now`, across the tick's wrap. A stamp ahead of the clock
// by less than the delay waits the delay from its stamp: the sender's clock
// offset, estimated from a round trip, can put a stamp in the future (a late
// answer makes it long by half its lateness), and as an unsigned age such a
// frame would be written at once, with no delay at all. A stamp further
// ahead is no clock error but a bad stamp, and does not hold the queue.
inline bool FrameDue(uint32_t now, uint32_t stamp, uint32_t delay)
{
    const int64_t age = static_cast<int32_t>(now - stamp);
    return age >= int64_t(delay) || age <= -int64_t(delay);
}

// A text field of a binary record must end inside its width.
inline bool Terminated(const char* field, size_t width)
{
    return memchr(field, 0, width) != nullptr;
}

// Copies a request text of at most size - 1 bytes; false when longer.
inline bool CopyText(char* out, size_t size, const char* text)
{
    const size_t n = strlen(text);
    if (n >= size)
        return false;
    memcpy(out, text, n + 1);
    return true;
}

// The path ends in `tail`, in any case.
inline bool EndsWith(const char* s, const char* tail)
{
    const size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcasecmp(s + n - m, tail) == 0;
}

// A movie file a recording may write: ".avi", ".mp4" or ".mov" (any case).
inline bool MovieFile(const char* path)
{
    return EndsWith(path, ".avi") || EndsWith(path, ".mp4") || EndsWith(path, ".mov");
}

// A picture a snapshot may write: ".jpg" or ".jpeg" (any case).
inline bool PictureFile(const char* path)
{
    return EndsWith(path, ".jpg") || EndsWith(path, ".jpeg");
}

// A recording path: empty (stop), or a movie file inside the sandbox,
// since the page chose it.
inline bool RecordPathOk(const char* path)
{
    return !path[0] || (MovieFile(path) && qvSandboxPathCheck(path));
}

// The record a list link sits in, at `offset` (offsetof the link); null
// for a null link.
template <class T>
T* Outer(QVListLink* l, size_t offset)
{
    return l ? reinterpret_cast<T*>(reinterpret_cast<char*>(l) - offset) : nullptr;
}

// A text field of an opened request: the text's `key` (at most width - 1
// characters), or the binary record's field, which must end inside it.
inline bool ReadText(CQVReqText& req, bool isText, const char* key, char* field, size_t width)
{
    if (!isText)
        return Terminated(field, width);
    const char* text = req.Get(key);
    return text && CopyText(field, width, text);
}

// Opens a request record that names a peer (field peer[]) and reads the
// name: QV_OK with *isText set, or the error to answer.
template <class Rec>
int OpenPeerReq(CQVReqText& req, const void* data, uint32_t size, Rec* rec, bool* isText)
{
    const int r = req.Open(data, size, rec, sizeof(*rec), isText);
    if (r != QV_OK)
        return r;
    return ReadText(req, *isText, "Peer", rec->peer, sizeof(rec->peer)) ? QV_OK : QV_ERR_PARAM;
}

// Reads a request of a peer's name and a path into `rec` (fields peer[]
// and path[], and the flag at `flag` when flagKey is given): the text's
// "Peer", "Path" and optional `flagKey`, or the binary record, whose texts
// must end inside their fields. QV_OK or the error to answer; the path
// itself is the class's to judge.
template <class Rec>
int ReadPeerPathReq(CQVReqText& req, const void* data, uint32_t size, Rec* rec,
                    const char* flagKey = nullptr, uint32_t Rec::*flag = nullptr)
{
    bool isText = false;
    const int r = OpenPeerReq(req, data, size, rec, &isText);
    if (r != QV_OK)
        return r;
    if (!ReadText(req, isText, "Path", rec->path, sizeof(rec->path)))
        return QV_ERR_PARAM;
    if (isText && flagKey && req.Get(flagKey) && !req.GetUInt(flagKey, &(rec->*flag)))
        return QV_ERR_PARAM;
    return QV_OK;
}

// ReqSetParam as the Audio and Video classes read it: the item, and its
// Value as text and as written (an OML value's elements stand in it
// unescaped; in a binary record both are the value field).
struct SetParamIn {
    uint32_t item = 0;
    char value[256] = {};
    char raw[256] = {};
};
inline int ReadSetParam(CQVReqText& req, const void* data, uint32_t size, SetParamIn* in)
{
    QVMediaSetParam rec{};
    bool isText = false;
    const int r = req.Open(data, size, &rec, sizeof(rec), &isText);
    if (r != QV_OK)
        return r;
    if (!isText) {
        if (!Terminated(rec.value, sizeof(rec.value)))
            return QV_ERR_PARAM;
        in->item = rec.item;
        memcpy(in->value, rec.value, sizeof(in->value));
        memcpy(in->raw, rec.value, sizeof(in->raw));
        return QV_OK;
    }
    // A text from the reader lasts until its next call: copy it first.
    const char* v = req.Get("Value");
    if (!v || !CopyText(in->value, sizeof(in->value), v))
        return QV_ERR_PARAM;
    const char* w = req.GetRaw("Value");
    if (!w || !CopyText(in->raw, sizeof(in->raw), w) || !req.GetUInt("Item", &in->item))
        return QV_ERR_PARAM;
    return QV_OK;
}

// Answers the page's request a waiter holds (value2: the request's
// handle), when the waiter is still there (not expired or taken).
inline void WaiterReply(IQVClassProc* proc, uint32_t waiter, uint32_t object, int32_t result,
                        uint32_t textMode)
{
    uint32_t v1 = 0, handle = 0;
    if (proc->WaiterTake(waiter, &v1, &handle))
        proc->ObjReply(object, result, nullptr, 0, handle, textMode);
}

// Answers a ReqRecord with the peer's name and the file: an event text in
// text mode, else the binary record `Rec` (peer[] and path[], the rest 0).
template <class Rec>
void RecordReply(IQVClassProc* proc, uint32_t textMode, uint32_t object, uint32_t error,
                 const char* peer, const char* path, uint32_t handle)
{
    if (textMode) {
        CQVEventText t;
        t.Add("Peer", peer);
        t.Add("Path", path);
        proc->ObjReply(object, static_cast<int32_t>(error), t.Str(), 0, handle, 1);
        return;
    }
    Rec out{};
    snprintf(out.peer, sizeof(out.peer), "%s", peer);
    snprintf(out.path, sizeof(out.path), "%s", path);
    proc->ObjReply(object, static_cast<int32_t>(error), &out, sizeof(out), handle, 0);
}

} // namespace qvmc
