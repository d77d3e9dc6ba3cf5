// The whiteboard module's vocabulary (extension 3, engine/media/board):
// what the Board class passes through ExtRead, ExtWrite and ExtCtrl, and
// the events it gets back. A piece read or written is a QVBoardShape (the
// size argument must be sizeof(QVBoardShape)).
#pragma once
#include <cstddef>
#include <cstdint>

// Control codes (OnCtrl / ExtCtrl). Codes 1, 2, 3 and 5 answer whether the
// board's window took the request; its event follows.
enum : uint32_t {
    QV_BOARD_CTL_PEN = 0,    // in QVBoardPen: the local or the remote pen
    QV_BOARD_CTL_CURSOR = 1, // in QVBoardCursorMode: a shape's cursor from a file
    QV_BOARD_CTL_SAVE = 2,   // in path[256]: the board as a PNG file (event 129)
    QV_BOARD_CTL_LOAD = 3,   // in path[256]: a PNG file drawn at (0, 0) (event 128)
    QV_BOARD_CTL_PATH = 4,   // out path[256]: the last save, load or cursor path
    QV_BOARD_CTL_CLEAR = 5,  // in QVBoardClear: clears when flag is 0 (event 130)
};

// Events (sub 0; param 1 success, 0 failure, except for the piece).
enum : uint32_t {
    QV_BOARD_EV_SHAPE = 2,   // a local piece can be read (0)
    QV_BOARD_EV_LOAD = 128,  // a PNG file was drawn
    QV_BOARD_EV_SAVE = 129,  // the board was saved
    QV_BOARD_EV_CLEAR = 130, // the board was cleared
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

// One piece of a shape: what OnRead gives (the oldest local piece) and
// OnWrite draws (a peer's, with the remote pen).
struct QVBoardShape {
    uint32_t shape;
    uint32_t colour; // COLORREF 0x00BBGGRR
    uint32_t width;
    uint32_t type;
    uint32_t last;        // 1 on the last piece of a stroke
    uint32_t count;       // points; on a read the array's capacity on entry
    QVBoardPoint* points; // client coordinates of the window
};
static_assert(offsetof(QVBoardShape, points) == 24, "six words, then the pointer");

// QV_BOARD_CTL_PEN.
struct QVBoardPen {
    uint32_t which; // non-zero the local pen, 0 the remote pen
    uint32_t shape;
    uint32_t colour;
    uint32_t width;
    uint32_t type;
};
static_assert(sizeof(QVBoardPen) == 20, "five words");

// QV_BOARD_CTL_CURSOR: a cursor slot (a shape number) and a file path.
struct QVBoardCursorMode {
    uint32_t slot;
    char path[256];
};
static_assert(sizeof(QVBoardCursorMode) == 260, "a word and the path");

// QV_BOARD_CTL_CLEAR.
struct QVBoardClear {
    uint32_t flag; // 0 clears
    uint32_t value;
};
static_assert(sizeof(QVBoardClear) == 8, "two words");
