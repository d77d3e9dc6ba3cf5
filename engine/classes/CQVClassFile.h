// The File class (class 5, "QV_CLASS_File"): one object moves one file, or
// one range of a file, between the local peer and the peer the object is
// associated with. The requester asks the other peer to take a file (put,
// request 32) or to give one (get, request 33); the responder's host is
// asked with event 32 or 33 whether it accepts and where the file lies;
// then the sending side reads the file through an extension instance (the
// file extension, number 0) and streams it in pieces of at most 16,384
// bytes at priority 3, and the receiving side writes it. The sessions that
// send to one peer share that peer's free priority-3 send slots through a
// pacing record and take turns as acknowledgements free room. Both hosts
// get status events (34) with progress and speed.
//
// Every path a page or a peer names goes through the sandbox check before
// a file is touched: the Path of a request and the Path of the host's
// answer to event 32 or 33. The peer's PeerPath is only shown to the host.
// The file is then only reached through its folder opened below the
// sandbox's held root, the last component never followed: the size checks
// here (RegularSize) and the file extension's reads and writes (which
// refuse a file with another name, a hard link, for writing).
// Offsets and sizes are 32-bit on the wire: files of 4 GiB or more are
// refused with 2.
//
// Files:
//   CQVClassFile.cpp      entries, IQVClass callbacks, requests 2/32-35,
//                         events, notifications, session reset
//   CQVClassFileMsg.cpp   peer messages 1 to 4 and 6, the responder's
//                         host answer, control multicasts
//   CQVClassFileFlow.cpp  start, load, send, pacing, turn-taking,
//                         acknowledgements, receive and save, stop rules,
//                         speed, keep-alive and the class timer
//
// Threads and locks: the node calls OnInitialize, OnClean and Release on
// the host's thread without the node lock; every other operation runs with
// the node lock held, on the dispatch thread or (OnAdd, OnDelete, OnRequest,
// OnExtReply) on the thread that made the object call. The class has no
// lock and no thread of its own; its control buffer, parser and text
// builder are shared by all operations and never re-entered.
#pragma once
#include <cstdint>

#include "CQVClassBase.h"
#include "CQVClassText.h"
#include "CQVList.h"
#include "CQVUnitPool.h"
#include "IQVClass.h"

class IQVClassProc;

// Requests and events of file objects.
inline constexpr uint32_t QV_FREQ_PARAM = 2;
inline constexpr uint32_t QV_FREQ_PUT = 32;
inline constexpr uint32_t QV_FREQ_GET = 33;
inline constexpr uint32_t QV_FREQ_STATUS = 34;
inline constexpr uint32_t QV_FREQ_CANCEL = 35;
inline constexpr uint32_t QV_FEV_DEBUG = 31;
inline constexpr uint32_t QV_FEV_PUT = 32;
inline constexpr uint32_t QV_FEV_GET = 33;
inline constexpr uint32_t QV_FEV_STATUS = 34;
inline constexpr uint32_t QV_FEV_CANCEL = 35;

// Peer messages (the method of the message on the file object).
inline constexpr uint32_t QV_FMSG_DATA = 0;
inline constexpr uint32_t QV_FMSG_STARTREQUEST = 1;
inline constexpr uint32_t QV_FMSG_STARTREPLY = 2;
inline constexpr uint32_t QV_FMSG_CANCEL = 3;
inline constexpr uint32_t QV_FMSG_STOP = 4;
inline constexpr uint32_t QV_FMSG_KEEPALIVE = 6;

// Object flag bits (the flag given at add).
inline constexpr uint32_t QV_FILEF_STREAM = 0x01;   // extension type 6 instead of the file
inline constexpr uint32_t QV_FILEF_ENDSTOP = 0x02;  // a Stop/Cancel below ReqSize ends there
inline constexpr uint32_t QV_FILEF_SYNCSTOP = 0x04; // stop when the peer's sync goes off
inline constexpr uint32_t QV_FILEF_TRUNCATE = 0x08; // the receiving file is opened with Mode 3

// Session states.
inline constexpr uint32_t QV_FILE_UNUSED = 0;
inline constexpr uint32_t QV_FILE_REQUESTING = 1;
inline constexpr uint32_t QV_FILE_TRANSFER = 2;
inline constexpr uint32_t QV_FILE_IDLE = 3;

// Status mask bits.
inline constexpr uint32_t QV_FILES_NOSTOP = 0x01;  // no Stop message needs to be sent
inline constexpr uint32_t QV_FILES_READEND = 0x02; // reading ended
inline constexpr uint32_t QV_FILES_SAVEEND = 0x04; // writing ended
inline constexpr uint32_t QV_FILES_ABORT = 0x08;   // aborted
inline constexpr uint32_t QV_FILES_PACED = 0x10;   // counted on the peer's pacing record

// Pending bits (work list).
inline constexpr uint32_t QV_FILEP_SEND = 0x01;
inline constexpr uint32_t QV_FILEP_REPLY = 0x02;

// Request flags: the low 4 bits are the request kind.
inline constexpr uint32_t QV_FILER_PUT = 0x01;
inline constexpr uint32_t QV_FILER_SENDS = 0x10; // the local side sends the data

// OnDisp flags.
inline constexpr uint32_t QV_FDISP_START = 0x01;
inline constexpr uint32_t QV_FDISP_STOP = 0x02;
inline constexpr uint32_t QV_FDISP_LOAD = 0x04;
inline constexpr uint32_t QV_FDISP_SAVE = 0x08;
inline constexpr uint32_t QV_FDISP_STATUS = 0x10;
// The timer's status report: dropped once the session has stopped, so a
// report queued before the stop never follows its final status.
inline constexpr uint32_t QV_FDISP_TICK = 0x40;

// Own notification types.
inline constexpr uint32_t QV_FNOTE_REPLY = 256;
inline constexpr uint32_t QV_FNOTE_ASK = 257;
inline constexpr uint32_t QV_FNOTE_CANCEL = 258;
inline constexpr uint32_t QV_FNOTE_PACE = 259;

// Binary request and event structures (host byte order).
struct QVFileReqParam {
    uint32_t item;
    char value[256];
};
static_assert(sizeof(QVFileReqParam) == 260);
struct QVFileReqPutGet {
    char path[256];
    char peerPath[256];
    uint32_t timerVal;
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(QVFileReqPutGet) == 524);
struct QVFileAnswer {
    char path[256];
    uint32_t timerVal;
};
static_assert(sizeof(QVFileAnswer) == 260);
struct QVFileEvAsk {
    char peerPath[256];
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(QVFileEvAsk) == 264);
struct QVFileEvStatus {
    char path[256];
    char peerPath[256];
    uint32_t speed, status, request, side, offset, reqSize, curSize;
};
static_assert(sizeof(QVFileEvStatus) == 540);

class CQVClassFile final : public CQVClassBase<> {
public:
    static constexpr uint32_t kNameSize = 128;
    static constexpr uint32_t kPathSize = 256;
    static constexpr uint32_t kCtrlBufSize = 2048;
    static constexpr uint32_t kBufDefault = 64 * 1024;
    static constexpr uint32_t kPiece = 16384;
    static constexpr uint32_t kSaveRoom = 2048;
    static constexpr uint32_t kDataPrio = 3;
    static constexpr uint32_t kSendFlagStream = 2;
    static constexpr uint32_t kCtrlTimeout = 5;
    static constexpr uint32_t kWaitSeconds = 86400;
    static constexpr uint32_t kAskSeconds = 60; // responder: the host's answer
    static constexpr uint32_t kKeepAliveTicks = 5;
    static constexpr uint32_t kSpeedSamples = 5;
    static constexpr uint32_t kPaceBuckets = 32;
    static constexpr uint32_t kStartRequestHead = 44;
    static constexpr uint32_t kNoTimeout = 0xFFFFFFFF;

    struct Entry {
        QVListLink linkWork; // work list
        uint32_t index = 0;
        uint32_t object = 0;
        uint32_t flag = 0;
        uint32_t state = QV_FILE_UNUSED;
        uint32_t staMask = 0;
        uint32_t pending = 0;
        uint32_t session = 0;
        uint32_t waiter = 0;
        uint32_t peer = 0;
        char peerName[kNameSize] = {};
        char path[kPathSize] = {};
        char peerPath[kPathSize] = {};
        uint32_t reqFlags = 0;
        uint32_t offset = 0;
        uint32_t reqSize = 0;
        uint32_t timerVal = 0;
        bool responder = false; // the session came from a peer's StartRequest
        uint32_t askTime = 0;   // class seconds when the host was asked (responder)
        uint32_t replyMCast = 0;
        // Data flow.
        uint32_t mcast = 0; // data multicast (sending side)
        uint32_t ext = 0;
        uint32_t extType = 0;
        char option[32] = {};
        uint8_t* buf = nullptr;
        uint32_t bufSize = 0;
        uint32_t dataEnd = 0, dataPos = 0;
        uint32_t procSize = 0, ackSize = 0, stopSize = 0;
        uint32_t sinceSample = 0;
        uint32_t speed[kSpeedSamples] = {};
        uint32_t speedSum = 0, speedCount = 0, speedNext = 0;
        uint32_t statusTicks = 0, idleTicks = 0;
    };

    // Pacing record: the sessions sending to one peer and their share of
    // its free priority-3 send slots.
    struct PaceRec {
        QVListLink link;     // the class's record list
        QVListLink linkHash; // bucket by peer handle
        uint32_t peer = 0;
        uint32_t sessions = 0;
        uint32_t share = 0;
    };

    CQVClassFile() = default;
    ~CQVClassFile() override;
    CQVClassFile(const CQVClassFile&) = delete;
    CQVClassFile& operator=(const CQVClassFile&) = delete;

    // IQVClass.
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_WORK;
    void OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                  uint32_t privIndex) override;
    void OnTimer(uint32_t seconds) override;
    const char* GetName() override { return "QV_CLASS_File"; }

    // Views for tests (dispatch thread or a stopped node).
    const Entry* EntryAt(uint32_t index) { return m_entries.AtIndex(index); }
    uint32_t BufferSize() const { return m_uBufSize; }
    const PaceRec* PaceOf(uint32_t peer) const;

private:
    // CQVClassFile.cpp
    Entry* UsedEntry(uint32_t index);
    Entry* EntryFromWork(QVListLink* link);
    int ReqParam(Entry* e, const void* data, uint32_t size);
    int ReqPutAndGet(Entry* e, uint32_t method, const void* data, uint32_t size, uint32_t handle);
    int ReqPutGetRead(const void* data, uint32_t size, QVFileReqPutGet* out);
    int ReqCancel(Entry* e);
    void HelperReset(Entry* e);
    // The size of the regular file at a page path, looked at through its
    // folder opened below the sandbox's root, the last component not
    // followed: -1 when there is none there (missing, a link, a folder).
    static int64_t RegularSize(const char* path);
    void BuildOption(Entry* e);
    void PostDebug(Entry* e, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void PostAsk(Entry* e);
    void PostStatus(Entry* e);
    void PostStatusRec(Entry* e, const QVFileEvStatus& rec);
    void StatusRec(const Entry* e, QVFileEvStatus* rec);
    void NotifySync(Entry* e, uint32_t peer, uint32_t on);
    void ReplyLater(Entry* e, int32_t error);
    void WorkJoin(Entry* e);
    void WorkLeave(Entry* e);

    // CQVClassFileMsg.cpp
    uint32_t CtrlAlloc(Entry* e, uint32_t method, uint32_t peer, uint32_t param);
    int CtrlSend(Entry* e, uint32_t method, uint32_t subCode, uint32_t peer, uint32_t param,
                 const void* body, uint32_t size);
    int SendU32(uint32_t mcast, uint32_t subCode, uint32_t value);
    int HelperSendStartRequest(Entry* e);
    int HelperSendStartReply(Entry* e, uint32_t mcast, uint32_t subCode, uint32_t value);
    void RecvStartRequest(Entry* e, const uint8_t* body, uint32_t size, uint32_t param,
                          uint32_t peer);
    void RecvStartReply(Entry* e, uint32_t subCode, const uint8_t* body, uint32_t size,
                        uint32_t param, uint32_t peer);
    void RecvKeepAlive(Entry* e, uint32_t param, uint32_t peer);
    void RecvCancelStop(Entry* e, uint32_t method, const uint8_t* body, uint32_t size,
                        uint32_t param, uint32_t peer);
    int HelperAccept(Entry* e, int32_t error, const void* data, uint32_t size, uint32_t mcast);
    int AnswerRead(const void* data, uint32_t size, QVFileAnswer* out);
    int32_t CheckSendFile(Entry* e);
    void Refuse(Entry* e, uint32_t mcast, uint32_t error);
    void AskTimeout(Entry* e);
    void FreeReplyMCasts(Entry* e);
    bool FromSessionPeer(const Entry* e, uint32_t peer);

    // CQVClassFileFlow.cpp
    uint32_t DispStart(Entry* e);
    uint32_t DispLoad(Entry* e);
    uint32_t DispSave(Entry* e);
    uint32_t DispStop(Entry* e);
    void HelperStop(Entry* e);
    int SendFromBuffer(Entry* e);
    int SendRound(Entry* e);
    void Acknowledge(Entry* e, const QVMCastResult* result);
    int RecvData(Entry* e, uint32_t prio, uint32_t param, uint32_t peer);
    uint32_t RecvToBuffer(Entry* e, uint32_t prio);
    uint32_t EndSize(const Entry* e) const;
    void BufferFree(Entry* e);
    void TimerWork();
    void TimerSession(Entry* e);
    PaceRec* PaceFind(uint32_t peer);
    PaceRec* PaceGet(uint32_t peer);
    void PaceCount(Entry* e);
    void PaceUncount(Entry* e);
    void PaceShare(PaceRec* rec);
    void PaceDrop(PaceRec* rec);

    // Entries by private index; a freed entry is handed out again last.
    CQVUnitPool<Entry> m_entries;
    Entry** m_ppRound = nullptr; // SendRound's order, one slot per entry
    uint32_t m_uMax = 0;
    CQVList m_work;
    CQVList m_pace;
    CQVList m_paceHash[kPaceBuckets];
    uint8_t* m_pCtrl = nullptr;
    CQVReqText m_req;
    CQVEventText m_text;
    uint32_t m_uBufSize = kBufDefault;
    Entry* m_pCursor = nullptr; // round-robin cursor of SendRound
    uint32_t m_uNow = 0;        // class timer seconds
};
