// The whiteboard of a page's window. For each window it keeps a memory
// image of at least the screen's size (white at first), lets the local user
// draw on it with the mouse (shape 1 freehand, 2 line, 3 rectangle and 4
// ellipse with a not-XOR rubber band, 5 a pointer marker; 0 draws nothing),
// cuts what is drawn into shape pieces (freehand in pieces of at most 16
// points, the others one piece each) that its user collects with GetShape,
// and draws the pieces its user hands in with AddShape with a second,
// remote pen (freehand pieces join through a continuation point: the last
// point drawn of the previous piece). It shows a cursor per shape (the
// arrow or the cross, or one read from a cursor file), saves the board as a
// PNG file, draws a PNG file onto it and clears it.
//
// All drawing, cursor and file work runs on the window's thread: the
// operations only store their arguments and post the private messages
// 4288 to 4294 (IQVSysExtBoard.h), which the window's messages bring back
// to WndProc through the user's window hook. Results come back as events
// (2 a local piece, 128 load, 129 save, 130 clear).
//
// Pens: SetPen keeps the old shape for one of 6 or above, the old colour
// for 0x1000000 or above and the old width for 0 or above 255; only a
// change of width, colour or type rebuilds the pen's drawing objects (a new
// shape alone posts nothing). Until a pen's objects are built it draws as
// a fresh device context does: black, one pixel wide. A peer's piece with
// a width above 255 draws 255 wide.
//
// Files: the save, load and cursor paths are page-given, so each must pass
// the sandbox check where it is opened; a refused path fails as a file that
// does not open. A PNG of 8 bits a pixel or less is expanded through its
// palette before it is drawn. AddShape refuses a piece of more than 1024
// points (a board sends at most 16).
//
// Threads: one object serves any number of windows. Its user serialises
// the operations and the window messages under one lock (the board module
// does), since the piece lists are shared between them.
#pragma once
#include <cstdint>

#include "IQVSysExtBoard.h"

class CQVSysExtBoard final : public IQVSysExtBoard {
public:
    CQVSysExtBoard() = default;
    CQVSysExtBoard(const CQVSysExtBoard&) = delete;
    CQVSysExtBoard& operator=(const CQVSysExtBoard&) = delete;

    // null when the window does not exist, a cursor does not load or
    // memory runs out. Posts 4288 (make the memory image).
    QVBoardState* Open(uintptr_t owner, uintptr_t nativeWnd) override;
    void Close(QVBoardState* state) override;
    // 3 after queueing a copy of the piece and posting 4289; 0 for a piece
    // of more than 1024 points or with points missing.
    int AddShape(QVBoardState* state, const QVBoardShape* shape) override;
    // 1 when no piece waits; 3 with the oldest piece (a null point array
    // only reports its count and leaves it first); 0 when the array is too
    // small (the piece is dropped).
    int GetShape(QVBoardState* state, QVBoardShape* shape) override;
    int SetPen(QVBoardState* state, const QVBoardPen* pen) override;
    // The path is NUL-terminated within its 256 bytes (else 0). The result
    // is whether the message was posted.
    int SetCursorMode(QVBoardState* state, const QVBoardCursorMode* mode) override;
    int SaveImage(QVBoardState* state, const char* path) override;
    int LoadImage(QVBoardState* state, const char* path) override;
    // out: 256 bytes. 1 with the text of the last save, load or cursor
    // request; 0 when it is longer than 255 bytes.
    int GetText(QVBoardState* state, char* out) override;
    int Clear(QVBoardState* state, const QVBoardClear* clear) override;
    void WndProc(QVBoardState* state, uintptr_t nativeWnd, const QVSysWndMsg* msg) override;
    void SetProc(IQVSysExtBoardProc* proc) override { m_proc = proc; }

    // Tests: the memory image's pixels (0x00RRGGBB) of a rectangle inside it,
    // the window's cursor slot, and the markers.
    static int ReadImage(QVBoardState* state, int32_t x, int32_t y, uint32_t width, uint32_t height,
                         uint32_t* out);
    static uintptr_t Cursor(QVBoardState* state, uint32_t slot);
    static QVBoardPoint LocalMarker(QVBoardState* state);
    static QVBoardPoint RemoteMarker(QVBoardState* state);

private:
    void Raise(QVBoardState* s, uint32_t type, uint32_t param);
    void AddLocal(QVBoardState* s, const QVBoardPoint* points, uint32_t count, uint32_t last);
    void OnCreate(QVBoardState* s);
    void OnPaint(QVBoardState* s);
    void OnPen(QVBoardState* s, uint32_t which);
    void OnCursor(QVBoardState* s, uint32_t slot);
    void OnSave(QVBoardState* s);
    void OnLoad(QVBoardState* s);
    void OnClear(QVBoardState* s, uint32_t flag);
    void OnDrawIncoming(QVBoardState* s);
    void OnMouseMove(QVBoardState* s, QVBoardPoint pt);
    void OnButtonUp(QVBoardState* s, QVBoardPoint pt);

    IQVSysExtBoardProc* m_proc = nullptr;
};
