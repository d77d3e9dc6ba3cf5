// The whiteboard extension module (extension number 3). Each instance binds
// one board (CQVSysExtBoard, shared by all instances) to a host window of
// the page: "Option.Wnd.Handle" names the window in the system object's
// window table; the module hooks that window's messages and hands them to
// the board, and turns the board's events into instance events.
//
// Instance operations:
//   OnWrite  a QVBoardShape (size sizeof(QVBoardShape), else 0): a piece
//            from a peer, drawn with the remote pen → 3 (0 refused).
//   OnRead   a QVBoardShape: the oldest local piece → 3 (or only its count
//            with a null point array), 1 none waits, 0 the array was too
//            small (the piece is dropped).
//   OnCtrl   0 QVBoardPen (20 bytes): SetPen → 1;
//            1 {slot, path[256]} (260): the shape's cursor from a file;
//            2 path[256] (256): save as PNG (event 129 follows);
//            3 path[256] (256): draw a PNG file (event 128 follows);
//            4 out 256 bytes (*outSize 256): the last save, load or cursor
//              path → 1, 0 when too long;
//            5 {flag, value} (8): clear when flag is 0 (event 130 follows).
//            Codes 1, 2, 3 and 5 answer whether the message was posted;
//            any other code or size answers 0.
// Events (sub 0): 2 a local piece can be read, 128 load, 129 save, 130
// clear (param 1 success, 0 failure).
//
// Threads: the board's operations and the window's messages run under the
// module lock, so the board's piece lists never see two threads at once.
// Window messages arrive on the host window's thread through the system
// object's WndDispatch; events are raised inside the lock (the sink only
// queues).
#pragma once
#include <cstdint>
#include <vector>

#include "CQVSysExtBoard.h"
#include "IQVExt.h"
#include "qvOsLock.h"

class CQVExtBoard;

// The window hook: hands the window's messages to its instance's board.
class CQVSysExtBoardWndProc final : public IQVSysWndProc {
public:
    explicit CQVSysExtBoardWndProc(CQVExtBoard& owner) : m_owner(owner) { }
    void OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t hookParam) override;

private:
    CQVExtBoard& m_owner;
};

// The board's event sink: raises the instance's events.
class CQVSysExtBoardProc final : public IQVSysExtBoardProc {
public:
    explicit CQVSysExtBoardProc(CQVExtBoard& owner) : m_owner(owner) { }
    void OnEvent(uintptr_t owner, uint32_t type, uint32_t param) override;

private:
    CQVExtBoard& m_owner;
};

class CQVExtBoard final : public IQVExt {
public:
    CQVExtBoard();
    CQVExtBoard(const CQVExtBoard&) = delete;
    CQVExtBoard& operator=(const CQVExtBoard&) = delete;

    void Release() override;
    void Link(IQVExt*, uint32_t) override { }
    int OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t param) override;
    void OnClean() override { }
    QV_DECL_IQVEXT_INSTANCE;

    // Tests: the board state of an instance.
    static QVBoardState* StateOf(void* instance);

private:
    friend class CQVSysExtBoardWndProc;
    friend class CQVSysExtBoardProc;
    struct Instance {
        uint32_t hExt;
        uint32_t hWnd;
        QVBoardState* state;
    };

    ~CQVExtBoard() override;
    bool Known(const Instance* inst) const QV_REQUIRES(m_lock);
    template <class Op>
    int WithShape(void* instance, const void* data, const uint32_t* size, Op op);
    void OnWindowMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg);
    void OnBoardEvent(uintptr_t owner, uint32_t type, uint32_t param);

    IQVSys* m_sys = nullptr;
    IQVExtProc* m_sink = nullptr;
    CQVSysExtBoardWndProc m_wndProc;
    CQVSysExtBoard m_board;
    CQVSysExtBoardProc m_boardProc;
    std::vector<Instance*> m_instances QV_GUARDED_BY(m_lock);
    CQVLock m_lock;
};
