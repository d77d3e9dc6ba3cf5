// The whiteboard of a window (CQVSysExtBoard.h): its private window
// messages, its event sink and its operations. Its records and events are
// the board module's (QVExtBoardCtl.h): the sink's events (owner, type,
// param) are the instance events QV_BOARD_EV_*.
#pragma once
#include <cstddef>
#include <cstdint>

#include "IQVSys.h"
#include "QVExtBoardCtl.h"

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
