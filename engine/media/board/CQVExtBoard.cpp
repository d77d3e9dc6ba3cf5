/*
 * Connects board instances to the host. OnOpen creates an Instance for the window named in the
 * options and gives its pointer both to the board, as owner, and to the window hook, as parameter.
 * Window messages and board events find their instance through that pointer. OnClose, OnRead,
 * OnWrite, OnCtrl and the window messages take m_lock and look the pointer up with Known before
 * they use it.
 */
#include "CQVExtBoard.h"

#include <algorithm>
#include <new>

#include "CQVExtOption.h"
#include "IQVExtProc.h"
#include "qvDebug.h"
#include "qvSys.h"

void CQVSysExtBoardWndProc::OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t)
{
    m_owner.OnWindowMessage(hWnd, nativeWnd, msg);
}

void CQVSysExtBoardProc::OnEvent(uintptr_t owner, uint32_t type, uint32_t param)
{
    m_owner.OnBoardEvent(owner, type, param);
}

CQVExtBoard::CQVExtBoard() : m_sys(qvSysGet()), m_wndProc(*this), m_boardProc(*this)
{
    m_board.SetProc(&m_boardProc);
}

CQVExtBoard::~CQVExtBoard()
{
    CQVAutoLock guard(m_lock);
    // The hook goes first, so that no window message is handed to a state that Close has freed.
    for (Instance* inst : m_instances) {
        if (m_sys)
            m_sys->WndSetProc(inst->hWnd, nullptr, 0);
        m_board.Close(inst->state);
        delete inst;
    }
    m_instances.clear();
}

void CQVExtBoard::Release()
{
    // The object deletes itself, so the caller must not touch it after this.
    OnClean();
    delete this;
}

int CQVExtBoard::OnInitialize(IQVSys*, IQVExtProc* sink, uint32_t)
{
    m_sink = sink;
    return 1;
}

bool CQVExtBoard::Known(const Instance* inst) const
{
    // The pointer is compared with the list and not followed, so a closed instance is refused
    // without reading its memory.
    return inst && std::find(m_instances.begin(), m_instances.end(), inst) != m_instances.end();
}

QVBoardState* CQVExtBoard::StateOf(void* instance)
{
    return instance ? static_cast<Instance*>(instance)->state : nullptr;
}

int CQVExtBoard::OnOpen(void** instance, const char*, const char* option, uint32_t,
                        uint32_t instHandle, IQVExtProc*)
{
    if (!instance)
        return 0;
    *instance = nullptr;
    CQVExtOption opt;
    if (!opt.Parse(option))
        return 0;
    const uint32_t hWnd = uint32_t(opt.Int("Option.Wnd.Handle", 0));
    if (hWnd == 0)
        return 0;
    CQVAutoLock guard(m_lock);
    // When the constructor got no system object, it is asked for again here.
    if (!m_sys)
        m_sys = qvSysGet();
    Instance* inst = new (std::nothrow) Instance{instHandle, hWnd, nullptr};
    if (!inst)
        return 0;
    uintptr_t native = 0;
    if (!m_sys || !m_sys->WndGetNative(hWnd, &native) ||
        !(inst->state = m_board.Open(uintptr_t(inst), native))) {
        delete inst;
        return 0;
    }
    // From here the board state exists, so a failed push_back has to close it before the instance
    // goes.
    try {
        m_instances.push_back(inst);
    } catch (const std::bad_alloc&) {
        m_board.Close(inst->state);
        delete inst;
        return 0;
    }
    // The hook is set last, once the instance is listed, because OnWindowMessage drops messages
    // for an unknown one.
    m_sys->WndSetProc(hWnd, &m_wndProc, uintptr_t(inst));
    *instance = inst;
    return 1;
}

void CQVExtBoard::OnClose(void* instance, uint32_t)
{
    CQVAutoLock guard(m_lock);
    auto* inst = static_cast<Instance*>(instance);
    if (!Known(inst))
        return;
    if (m_sys)
        m_sys->WndSetProc(inst->hWnd, nullptr, 0);
    // Unhook, close, unlist, delete: the state must be closed while the instance that names it
    // still exists.
    m_board.Close(inst->state);
    std::erase(m_instances, inst);
    delete inst;
}

// Runs `op` on an open instance's board state under the lock, once the
// buffer is known to hold exactly one shape; 0 otherwise.
template <class Op>
int CQVExtBoard::WithShape(void* instance, const void* data, const uint32_t* size, Op op)
{
    if (!size || *size != sizeof(QVBoardShape) || !data)
        return 0;
    CQVAutoLock guard(m_lock);
    auto* inst = static_cast<Instance*>(instance);
    if (!Known(inst))
        return 0;
    // The answer of op is passed on, and the lock is held until it returns.
    return op(inst->state);
}

int CQVExtBoard::OnWrite(void* instance, uint32_t, void* data, uint32_t* size, uint32_t)
{
    return WithShape(instance, data, size, [&](QVBoardState* state) {
        return m_board.AddShape(state, static_cast<const QVBoardShape*>(data));
    });
}

int CQVExtBoard::OnRead(void* instance, uint32_t, void* data, uint32_t* size, uint32_t)
{
    return WithShape(instance, data, size, [&](QVBoardState* state) {
        return m_board.GetShape(state, static_cast<QVBoardShape*>(data));
    });
}

int CQVExtBoard::OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
                        uint32_t* outSize)
{
    CQVAutoLock guard(m_lock);
    auto* inst = static_cast<Instance*>(instance);
    if (!Known(inst))
        return 0;
    QVBoardState* s = inst->state;
    switch (code) {
    case QV_BOARD_CTL_PEN:
        if (inSize != sizeof(QVBoardPen) || !in)
            return 0;
        qvDebugOut("CQVExtBoard::OnCtrl 0");
        return m_board.SetPen(s, static_cast<const QVBoardPen*>(in));
    case QV_BOARD_CTL_CURSOR:
        if (inSize != sizeof(QVBoardCursorMode) || !in)
            return 0;
        return m_board.SetCursorMode(s, static_cast<const QVBoardCursorMode*>(in));
    case QV_BOARD_CTL_SAVE:
    case QV_BOARD_CTL_LOAD:
        // The size must be the full field of 256 bytes; the board later checks that the text ends
        // inside it.
        if (inSize != 256 || !in)
            return 0;
        return code == QV_BOARD_CTL_SAVE ? m_board.SaveImage(s, static_cast<const char*>(in))
                                         : m_board.LoadImage(s, static_cast<const char*>(in));
    case QV_BOARD_CTL_PATH:
        if (!out || !outSize || *outSize != 256)
            return 0;
        return m_board.GetText(s, static_cast<char*>(out));
    case QV_BOARD_CTL_CLEAR:
        if (inSize != sizeof(QVBoardClear) || !in)
            return 0;
        return m_board.Clear(s, static_cast<const QVBoardClear*>(in));
    default:
        return 0;
    }
}

void CQVExtBoard::OnWindowMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg)
{
    if (!msg)
        return;
    CQVAutoLock guard(m_lock);
    uintptr_t param = 0;
    if (!m_sys || !m_sys->WndGetProc(hWnd, nullptr, &param))
        return;
    // param is the Instance pointer that OnOpen gave to WndSetProc.
    auto* inst = reinterpret_cast<Instance*>(param);
    if (!Known(inst))
        return;
    m_board.WndProc(inst->state, nativeWnd, static_cast<const QVSysWndMsg*>(msg));
}

void CQVExtBoard::OnBoardEvent(uintptr_t owner, uint32_t type, uint32_t param)
{
    const auto* inst = reinterpret_cast<const Instance*>(owner);
    // The board raises its events from inside WndProc, where OnWindowMessage already holds m_lock,
    // so no lock is taken here.
    if (m_sink && inst)
        m_sink->OnExtEvent(inst->hExt, 0, type, param);
}
