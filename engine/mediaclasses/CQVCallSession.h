// The call session of the Audio and Video classes: what a two-way media
// session with remote peers keeps and does the same way in both classes.
// An object (QVCallObj) holds one record per remote peer (QVCallPeer), each
// with its own module instance; the part keeps the records' lists (the
// object's records, those with pending work, those with sends to retry),
// the class's list of objects with retries, the record backlog of
// recordings that wait for a peer's instance, and the class's seconds. It
// runs the steps both handshakes share (asking a peer under a waiter, the
// callee's event, the page's answer on the reply multicast, the caller's
// answer, the close message), recording (ReqRecord, the backlog, the end
// of a recording) and closing an object.
//
// Owns: the class retry list, the record backlog and the seconds of the
// last OnTimer. The records and objects themselves are the class's (its
// Peer and Entry derive from QVCallPeer and QVCallObj); the part links and
// unlinks them, and hands a record back to the class to be freed. It
// reaches the class only through IQVCallSessionEnv (what differs between
// audio and video: freeing a record, retried sends, the reply message, the
// local-recording instance, the ReqRecord answer); the node it is given
// once.
//
// Threads and locks: a part of its class, called only by it, so under the
// node lock on the thread of the object call or the node's dispatch
// thread (OnInitialize and OnClean while the node is stopped). No lock and
// no thread of its own.
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "CQVRecBacklog.h"

class IQVClassProc;

// One remote peer of a call object (the class's record derives from it).
struct QVCallPeer {
    QVListLink link;        // the object's record list
    QVListLink linkPending; // pending work
    QVListLink linkRetry;   // sends to retry
    uint32_t pending = 0;   // pending work bits (kPendOpen, and the class's)
    uint32_t retry = 0;     // the class's retry bits
    uint32_t peer = 0;      // the peer object (0 for the video preview)
    uint32_t ext = 0;       // the record's module instance
    uint32_t syncTime = 0;  // seconds of the last clock resynchronisation
    char name[128] = {};    // the peer's name
};

// One call object (the class's entry derives from it).
struct QVCallObj {
    // States (the classes take them with `using enum QVCallObj::State`).
    enum State : uint32_t {
        kUnused = 0,  // a free entry
        kOpening = 1, // a handshake runs
        kOpen = 2,    // frames flow
        kIdle = 3,    // the object exists, no session
    };
    QVListLink linkRetry; // the class's list of objects with retries
    uint32_t state = kUnused;
    uint32_t object = 0;
    uint32_t flag = 0; // the object flags
    uint32_t code = 0, mode = 0;
    uint32_t delay = 0;    // play-out delay (ms)
    uint32_t localExt = 0; // the instance that records the own peer
    // A peer's close was taken and the object closes at the next deferred
    // work: a repeated close message raises no second event.
    uint32_t closing = 0;
    CQVList peers, pending, retry; // QVCallPeer by link, linkPending, linkRetry
};

// What the call session needs of its class.
class IQVCallSessionEnv {
public:
    virtual ~IQVCallSessionEnv() = default;
    // A record leaves its object: the part has taken it off its lists and
    // closed its instance; the class drops what it keeps for the record
    // (queued frames, queued sends) and frees it.
    virtual void RecordFree(QVCallObj* o, QVCallPeer* p) = 0;
    // Once a second for a record with retry bits: sends again what they
    // mark and clears the bits of what went out.
    virtual void RecordRetry(QVCallObj* o, QVCallPeer* p) = 0;
    // The reply on a reply multicast (mcast) to `peer`: 0 accepted, else
    // the refusal code. The send's result (0 sent).
    virtual int ReplySend(QVCallObj* o, uint32_t mcast, uint32_t peer, uint32_t code) = 0;
    // The object is about to ask its page whether to take a peer's call:
    // the class keeps what the request carried.
    virtual void CallAsked(QVCallObj*) { }
    // The page's answer on the reply multicast of `method`: QV_OK, or the
    // error (QV_ERR_METHOD for a method the class does not answer).
    virtual int PageAnswer(QVCallObj* o, uint32_t method, int32_t error, const void* data,
                           uint32_t size, uint32_t mcast) = 0;
    // Opens the instance that records the own peer; 0 when it did not open.
    virtual uint32_t LocalRecorderOpen(QVCallObj* o) = 0;
    // Answers a ReqRecord with the peer's name and the file.
    virtual void RecordReply(QVCallObj* o, uint32_t error, const char* peer, const char* path,
                             uint32_t handle) = 0;
    // The class's debug lines: pending work `mask` marked on a record whose
    // bits were `old`; a recording put into the backlog; one from the
    // backlog started with the module's answer `code`.
    virtual void PendingMarked(const QVCallPeer&, uint32_t /*old*/, uint32_t /*mask*/) { }
    virtual void RecordQueued(const QVRecWait&) { }
    virtual void RecordStarted(const QVRecWait&, uint32_t /*code*/) { }
};

class CQVCallSession {
public:
    static constexpr uint32_t kWaiterSeconds = 86400; // a handshake waits a day
    static constexpr uint32_t kCtlTimeout = 5;        // handshake multicasts (s)
    static constexpr uint32_t kResyncSeconds = 30;    // clock resynchronisation per peer
    static constexpr uint32_t kPendOpen = 1;          // pending work: open the instance

    // recordStart and recordEnd: the module's control codes that start or
    // stop a recording and read a finished one (QV_AUDIO_CTL_RECORD and
    // _RECORDED, QV_VIDEO_CTL_RECORD and _RECORDED; both take QVExtFileCtl).
    CQVCallSession(IQVCallSessionEnv* env, uint32_t recordStart, uint32_t recordEnd)
        : m_env(env), m_ctlRecordStart(recordStart), m_ctlRecordEnd(recordEnd)
    {
    }
    CQVCallSession(const CQVCallSession&) = delete;
    CQVCallSession& operator=(const CQVCallSession&) = delete;

    // The node and the text mode, given at OnInitialize.
    void SetServices(IQVClassProc* proc, uint32_t textMode);
    // OnClean: the backlog freed, no object left to retry.
    void Clean();

    // ---- the class's seconds ----
    uint32_t Now() const { return m_now; }
    // OnTimer: the seconds kept, the marked sends of every object retried.
    void Timer(uint32_t seconds);

    // ---- records ----
    static QVCallPeer* FromLink(QVListLink* l);
    static QVCallPeer* First(const QVCallObj* o) { return FromLink(o->peers.head); }
    static QVCallPeer* ByHandle(const QVCallObj* o, uint32_t peer);
    static QVCallPeer* ByName(const QVCallObj* o, const char* name);
    static QVCallPeer* ByExt(const QVCallObj* o, uint32_t ext);
    // A new record goes at the end of the object's list.
    static void Append(QVCallObj* o, QVCallPeer* p);
    // Takes the record off every list, closes its instance and hands it to
    // the class to be freed.
    void Delete(QVCallObj* o, QVCallPeer* p);
    void DeleteAll(QVCallObj* o);
    // Marks pending work on the record; a new bit asks for OnDisp flag 4.
    void Pend(QVCallObj* o, QVCallPeer* p, uint32_t mask);
    // The first record with pending work, taken off that list with its
    // bits cleared into *mask; null when none is left.
    static QVCallPeer* NextPending(QVCallObj* o, uint32_t* mask);
    // Marks a send to retry once a second.
    void RetryMark(QVCallObj* o, QVCallPeer* p, uint32_t mask);

    // ---- the object ----
    // The object's remote peer: its group object when that is a peer, else
    // the first member of its group; 0 when there is none.
    uint32_t RemotePeer(const QVCallObj* o);
    // The reply multicast of `method` the object still holds, or 0.
    uint32_t ReplyMCast(const QVCallObj* o, uint32_t method);
    // Ends a session: every record, the reply multicasts of the two
    // methods, the waiting recordings (answered 6), the local-recording
    // instance and the retries go; the object is idle.
    void Close(QVCallObj* o, uint32_t replyMethod, uint32_t otherReplyMethod);

    // ---- handshakes ----
    // Sends the record's peer the 4-byte handshake message `method` under
    // a waiter (first value `kind`) that answers the page's request
    // `handle`; a failure takes the record away. The waiter, or 0 with
    // *error set (1 no waiter, 14 the send failed).
    uint32_t Ask(QVCallObj* o, QVCallPeer* p, uint32_t peer, uint32_t method, uint32_t kind,
                 uint32_t handle, const uint8_t* payload, int* error);
    // A peer asks to open (message 1 with the waiter `param`): an idle
    // object opens and asks its page (event `event` with the reply
    // multicast of `replyMethod`); else the call is refused, 13 while the
    // node refuses every call (option bit 0x80), 15 while not idle.
    void RecvAsk(QVCallObj* o, uint32_t replyMethod, uint32_t event, uint32_t param, uint32_t peer);
    // The page's answer on a reply multicast (OnExtReply after the entry):
    // the class's PageAnswer; a failed answer frees the multicast while the
    // object still holds it.
    int Answer(QVCallObj* o, int32_t error, const void* data, uint32_t size, uint32_t mcast);
    // The page refused: the record goes, the refusal is sent on the reply
    // multicast, which is freed. The send's result.
    int Refuse(QVCallObj* o, QVCallPeer* p, uint32_t mcast, uint32_t peer, uint32_t error);
    // The page took the call: the accepted reply goes out, the multicast is
    // freed and the record's instance opens. 0 sent, else the send's
    // result (the multicast kept for a retry).
    int Accept(QVCallObj* o, QVCallPeer* p, uint32_t mcast);
    // The caller hears the answer (message 2 of `len` bytes at msg, the
    // waiter `param`): p the sender's record (null: none). The page's open
    // request is answered; true when the call was accepted (the record is
    // marked to open and DispOpen asked). A message of the wrong length is
    // ignored.
    bool RecvAnswer(QVCallObj* o, QVCallPeer* p, uint32_t secondId, uint32_t param, uint32_t len,
                    const uint8_t* msg);
    // The peer closed: the object closes at its next deferred work and the
    // page hears event `event`, once.
    void RecvClose(QVCallObj* o, uint32_t event, uint32_t peer);

    // ---- recording ----
    // ReqRecord after its record was read and its path judged (states 1
    // and 2): the own peer's local instance, a peer's instance, or the
    // backlog until that instance opens; an empty path stops. The answer.
    int Record(QVCallObj* o, const char* peer, const char* path, uint32_t hasOther,
               uint32_t handle);
    // Whether Record of `peer` and `path` opens the own peer's
    // local-recording instance (a start of the own peer without one).
    bool OpensLocalRecorder(const QVCallObj* o, const char* peer, const char* path);
    // The record's instance opened: a recording waiting for it starts.
    void RecordWaiting(QVCallObj* o, QVCallPeer* p);
    // The module finished the recording of instance `ext`: its request is
    // answered with the peer's name and the file.
    void RecordEnd(QVCallObj* o, uint32_t ext);
    uint32_t BacklogCount() const { return m_backlog.Count(); }

private:
    // `peer` names this engine's own peer.
    bool IsSelf(const char* peer);
    static QVCallObj* FromRetry(QVListLink* l);
    static QVCallPeer* FromPending(QVListLink* l);
    static QVCallPeer* FromRetryPeer(QVListLink* l);
    // Starts (or, with an empty path, stops) a recording on instance ext:
    // the control's answer, with the module's code in *code.
    int RecordStart(QVCallObj* o, uint32_t ext, uint32_t handle, uint32_t hasOther,
                    const char* path, uint32_t* code);
    int RecordPeer(QVCallObj* o, const char* peer, const char* path, uint32_t hasOther,
                   uint32_t handle, uint32_t* ext);
    void BacklogClose(QVCallObj* o);
    void FreeReplyMCasts(const QVCallObj* o, uint32_t method, uint32_t otherMethod);
    void RetryDone(QVCallObj* o);

    IQVCallSessionEnv* m_env;
    const uint32_t m_ctlRecordStart;
    const uint32_t m_ctlRecordEnd;
    IQVClassProc* m_proc = nullptr;
    uint32_t m_textMode = 1;
    uint32_t m_now = 0; // seconds, the last OnTimer
    CQVList m_retry;    // QVCallObj with sends to retry
    CQVRecBacklog m_backlog;
};
