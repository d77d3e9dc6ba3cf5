#include "CQVATXLoop.h"

#include <new>

#include "qvOsGui.h"

namespace {

// The loop object of the calling thread; a plain pointer (no destructor),
// so the module stays unloadable by the container's thread.
thread_local CQVATXLoop* t_loop = nullptr;

} // namespace

CQVATXLoop* CQVATXLoop::Join()
{
    if (!t_loop) {
        if (qvOsMsgPortGet())
            return nullptr; // the program's own loop serves this thread
        auto* loop = new (std::nothrow) CQVATXLoop;
        if (!loop)
            return nullptr;
        if (!loop->m_queue.Open()) {
            delete loop;
            return nullptr;
        }
        qvOsMsgPortSet(loop);
        t_loop = loop;
    }
    ++t_loop->m_uses;
    return t_loop;
}

void CQVATXLoop::Leave()
{
    if (--m_uses != 0)
        return;
    if (t_loop == this) {
        qvOsMsgPortSet(nullptr);
        t_loop = nullptr;
    }
    m_queue.Close();
    delete this;
}

bool CQVATXLoop::WakeForWindows()
{
    return m_queue.Post(QV_OS_MSG_WINDOW, 0, 0);
}

void CQVATXLoop::OnReady(int)
{
    QVOsHostMsg msg;
    while (m_queue.Get(msg)) { }
    qvOsWindowPump();
}
