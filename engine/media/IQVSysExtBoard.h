// The whiteboard of a window (CQVSysExtBoard.h): its records, its private
// window messages, its event sink and its operations.
#pragma once
#include <cstddef>
#include <cstdint>

#include "IQVSys.h"

// Private window messages the board posts to its window and serves there.
enum : uint32_t {
    QV_BOARD_MSG_CREATE = 4288, // make the memory image
    QV_BOARD_MSG_DRAW = 4289,   // draw the incoming pieces
    QV_BOARD_MSG_PEN = 4290,    // wParam: which pen's drawing objects to rebuild
    QV_BOARD_MSG_CURSOR = 4291, // wParam: cursor slot to load from the text
    QV_BOARD_MSG_SAVE = 4292,   // save as PNG to the text path
    QV_BOARD_MSG_LOAD = 4293,   // draw the PNG file of the text path
    QV_BOARD_MSG_CLEAR = 4294,  // wParam: flag (0 clears), lParam: value
};

// Events to the sink: (owner, type, param).
enum : uint32_t {
    QV_BOARD_EV_SHAPE = 2,   // a local piece waits in the outgoing list (0)
    QV_BOARD_EV_LOAD = 128,  // a PNG file was drawn (1) or not (0)
    QV_BOARD_EV_SAVE = 129,  // the board was saved (1) or not (0)
    QV_BOARD_EV_CLEAR = 130, // the board was cleared (1) or not (0)
};

// Shapes: 0 none, 1 freehand, 2 line, 3 rectangle, 4 ellipse, 5 pointer.
enum : uint32_t {
    QV_BOARD_SHAPE_NONE = 0,
    QV_BOARD_SHAPE_FREE = 1,
    QV_BOARD_SHAPE_LINE = 2,
    QV_BOARD_SHAPE_RECT = 3,
    QV_BOARD_SHAPE_ELLIPSE = 4,
    QV_BOARD_SHAPE_POINTER = 5,
    QV_BOARD_SHAPES = 6,
};

// Points a piece from a peer may carry (a board sends at most 16).
constexpr uint32_t QV_BOARD_MAX_POINTS = 1024;

struct QVBoardPoint {
    int32_t x;
    int32_t y;
};

// One shape piece: the data of AddShape and GetShape (and of the board
// module's OnWrite and OnRead, whose size must be sizeof(QVBoardShape)).
struct QVBoardShape {
    uint32_t shape;
    uint32_t colour; // COLORREF 0x00BBGGRR
    uint32_t width;
    uint32_t type;
    uint32_t last;        // 1 on the last piece of a stroke
    uint32_t count;       // points; for GetShape the array's capacity on entry
    QVBoardPoint* points; // client coordinates of the window
};
static_assert(offsetof(QVBoardShape, points) == 24, "six words, then the pointer");

// A pen: the data of SetPen.
struct QVBoardPen {
    uint32_t which; // non-zero the local pen, 0 the remote pen
    uint32_t shape;
    uint32_t colour;
    uint32_t width;
    uint32_t type;
};
static_assert(sizeof(QVBoardPen) == 20);

// SetCursorMode's data: a cursor slot (a shape number) and a file path.
struct QVBoardCursorMode {
    uint32_t slot;
    char path[256];
};
static_assert(sizeof(QVBoardCursorMode) == 260);

// Clear's data.
struct QVBoardClear {
    uint32_t flag;
    uint32_t value;
};
static_assert(sizeof(QVBoardClear) == 8);

class IQVSysExtBoardProc {
public:
    virtual void OnEvent(uintptr_t owner, uint32_t type, uint32_t param) = 0;

protected:
    ~IQVSysExtBoardProc() = default;
};

// One window's board state (opaque).
struct QVBoardState;

class IQVSysExtBoard {
public:
    virtual QVBoardState* Open(uintptr_t owner, uintptr_t nativeWnd) = 0;
    virtual void Close(QVBoardState* state) = 0;
    virtual int AddShape(QVBoardState* state, const QVBoardShape* shape) = 0;
    virtual int GetShape(QVBoardState* state, QVBoardShape* shape) = 0;
    virtual int SetPen(QVBoardState* state, const QVBoardPen* pen) = 0;
    virtual int SetCursorMode(QVBoardState* state, const QVBoardCursorMode* mode) = 0;
    virtual int SaveImage(QVBoardState* state, const char* path) = 0;
    virtual int LoadImage(QVBoardState* state, const char* path) = 0;
    virtual int GetText(QVBoardState* state, char* out) = 0;
    virtual int Clear(QVBoardState* state, const QVBoardClear* clear) = 0;
    virtual void WndProc(QVBoardState* state, uintptr_t nativeWnd, const QVSysWndMsg* msg) = 0;
    virtual void SetProc(IQVSysExtBoardProc* proc) = 0;
    virtual ~IQVSysExtBoard() = default;
};
