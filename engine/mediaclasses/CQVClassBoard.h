// The Board class (class 8, "QV_CLASS_Board"): a whiteboard shared by the
// peers of an object. Each object opens one instance of the whiteboard
// module (extension 3) in a page window; every piece the local user draws
// goes to the object's peers as a stroke message, and their strokes are
// drawn here with the remote pen. The page sets the tool and pen (which
// also tells the peers the pen to draw with), loads cursors, saves, loads
// and clears the board; save, load and clear are answered later, when the
// board reports. When the group names a master peer, only the master's
// strokes and pen settings count and only the master may change its tool.
//
// Files: CQVClassBoard.cpp (entries, the IQVClass callbacks, requests,
// strokes and settings).
//
// Threads and locks: every operation runs under the node lock: OnRequest
// on the thread that made the object call, the rest on the node's dispatch
// thread; OnInitialize and OnClean while the node is stopped. The class has
// no lock and no thread of its own; the board reaches it only as queued
// extension events (OnExtend).
#pragma once
#include <cstddef>
#include <cstdint>

#include "CQVClassBase.h"
#include "CQVClassText.h"
#include "CQVUnitPool.h"
#include "IQVClass.h"
#include "IQVClassProc.h"
#include "QVExtBoardCtl.h"

// Host requests and peer messages of Board objects.
enum : uint32_t {
    QV_BREQ_OPEN = 32,
    QV_BREQ_CLOSE = 33,
    QV_BREQ_SHAPE = 34,
    QV_BREQ_CURSOR = 35,
    QV_BREQ_SAVE = 36,
    QV_BREQ_LOAD = 37,
    QV_BREQ_CTRL = 38,

    QV_BMSG_STROKE = 0,
    QV_BMSG_SETTINGS = 1,
};

// The whiteboard module's records and events, as its instances take them
// (the class reaches the module only through IQVClassProc's Ext calls);
// its control codes are QV_BOARD_CTL_* of QVExtBoardCtl.h.
enum : uint32_t {
    QV_BOARD_EVT_PIECE = 2,   // a local piece can be read (param 0)
    QV_BOARD_EVT_LOAD = 128,  // param 1 success, 0 failure
    QV_BOARD_EVT_SAVE = 129,  // as 128
    QV_BOARD_EVT_CLEAR = 130, // as 128
};
struct QVBoardXY {
    int32_t x, y;
};
// A piece: what the instance's OnRead gives and OnWrite draws.
struct QVBoardPiece {
    uint32_t shape, colour, width, type;
    uint32_t last;     // 1 on the last piece of a stroke
    uint32_t count;    // points; on a read the array's capacity
    QVBoardXY* points; // client coordinates of the window
};
static_assert(offsetof(QVBoardPiece, points) == 24, "six words, then the pointer");
struct QVBoardPenCtl {
    uint32_t which; // 1 the local pen, 0 the remote pen
    uint32_t shape, colour, width, type;
};
static_assert(sizeof(QVBoardPenCtl) == 20, "pen control");

// Binary forms of the requests (paths NUL-terminated inside their field).
struct QVBoardReqOpen {
    uint32_t wnd;
};
static_assert(sizeof(QVBoardReqOpen) == 4, "ReqOpen record");
struct QVBoardReqShape {
    uint32_t shape, color, width, type;
};
static_assert(sizeof(QVBoardReqShape) == 16, "ReqShape record");
struct QVBoardReqCursor {
    uint32_t shape;
    char path[256];
};
static_assert(sizeof(QVBoardReqCursor) == 260, "cursor record");
struct QVBoardReqPath {
    char path[256];
};
static_assert(sizeof(QVBoardReqPath) == 256, "save and load record, and their reply");
struct QVBoardReqCtrl {
    uint32_t ctrl, param;
};
static_assert(sizeof(QVBoardReqCtrl) == 8, "ReqCtrl record");

class CQVClassBoard final : public CQVClassBase<> {
public:
    static constexpr uint32_t kBufSize = 4096;
    // Points a stroke may carry: what the shape record holds, though the
    // buffer would admit (4096 - 12) / 4.
    static constexpr uint32_t kMaxPoints = 256;
    static constexpr uint32_t kStrokeHead = 12;
    static constexpr uint32_t kSettingsLen = 8;
    static constexpr uint32_t kTimeout = 15; // seconds, each multicast
    static constexpr uint32_t kExtBoard = 3; // the whiteboard module

    // States.
    enum : uint32_t {
        kUnused = 0,
        kOpen = 1,
        kAdded = 2,
    };

    struct Entry {
        uint32_t state = kUnused;
        uint32_t object = 0;
        uint32_t flag = 0;
        uint32_t master = 0; // the group's master peer, 0 when none
        uint32_t ext = 0;    // the board instance
        uint32_t shape = 0, color = 0, width = 0, type = 0;
        uint32_t pending = 0; // the save, load or clear request awaiting its reply
    };

    CQVClassBoard() = default;
    ~CQVClassBoard() override;
    CQVClassBoard(const CQVClassBoard&) = delete;
    CQVClassBoard& operator=(const CQVClassBoard&) = delete;

    // ---- IQVClass ----
    QV_DECL_IQVCLASS_ENTRY;
    QV_DECL_IQVCLASS_PEERS;
    void OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag) override;
    void OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                  uint32_t privIndex) override;
    const char* GetName() override { return "QV_CLASS_Board"; }

    // ---- inspection (tests) ----
    const Entry* EntryAt(uint32_t index) { return m_entries.AtIndex(index); }

    // The stroke message of a piece into out (at least 12 + 4 * count
    // bytes); its length. The decoding: false when the length is not
    // exactly 12 + 4n or n is over kMaxPoints.
    static uint32_t PackStroke(const QVBoardPiece& piece, uint8_t* out);
    static bool UnpackStroke(const uint8_t* msg, uint32_t len, QVBoardPiece* piece);

private:
    Entry* EntryOf(uint32_t index);
    bool FromMaster(const Entry* e, uint32_t peer) const { return !e->master || e->master == peer; }
    void Close(Entry* e);

    // ---- requests ----
    int ReqOpen(Entry* e, const void* data, uint32_t size);
    int ReqShape(Entry* e, const void* data, uint32_t size);
    int ReqCursor(Entry* e, const void* data, uint32_t size);
    int ReqFile(Entry* e, uint32_t method, const void* data, uint32_t size, uint32_t handle);
    int ReqCtrl(Entry* e, const void* data, uint32_t size, uint32_t handle);
    int ReadPath(bool isText, char* path);

    // ---- strokes, settings and replies ----
    void SendPiece(Entry* e);
    int SendSettings(Entry* e, uint32_t peer);
    void RecvStroke(Entry* e, uint32_t len, uint32_t peer);
    void RecvSettings(Entry* e, uint32_t len, uint32_t peer);
    void BoardDone(Entry* e, uint32_t type, uint32_t param);

    CQVUnitPool<Entry> m_entries;
    uint32_t m_self = 0; // the own peer, refreshed at every OnAdd
    uint8_t* m_buf = nullptr;
    QVBoardXY* m_points = nullptr; // kMaxPoints
    CQVReqText m_req;
};
