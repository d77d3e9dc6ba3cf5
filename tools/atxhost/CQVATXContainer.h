// The control container's thread loop and page window. The loop serves,
// on the thread that opened it, the window layer's messages of this
// program's windows (the page window: the container is the thread's message
// port, qvOsMsgPort.h) and every descriptor a control asked it to watch
// (IQVHostLoop: a control module with its own window layer gives the
// descriptor that its layer wakes; when the control is linked into this
// program it shares the port instead and asks nothing).
//
// The page window: a top-level window of this program's window layer, as a
// browser page gives its controls, painted with a background before its
// first paint is handed on.
//
// Threads: Open, Close, Serve, RunUntil, Watch and Unwatch on the
// container's thread; WakeForWindows (the layer's wake-up) on any thread.
// Ownership: the program holds it; it is not reference counted (AddRef and
// Release only answer).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qvComOle.h"
#include "qvOsGui.h"
#include "qvOsHostQueue.h"
#include "qvOsMsgPort.h"

class CQVATXContainer final : public IQVHostLoop, private IQVOsMsgPort {
public:
    CQVATXContainer() = default;
    ~CQVATXContainer();
    CQVATXContainer(const CQVATXContainer&) = delete;
    CQVATXContainer& operator=(const CQVATXContainer&) = delete;

    // Opens the queue and becomes the thread's message port. False when the
    // system refuses the queue.
    bool Open();
    // Closes the page window, ends the port and the queue.
    void Close();

    // Opens the page window (width x height) and serves the loop until it
    // was first painted. 0 when it could not.
    QVOsWnd OpenPage(int32_t width, int32_t height);
    QVOsWnd Page() const { return m_page; }

    // Serves one round: waits up to timeoutMs for the queue or a watched
    // descriptor and serves what is ready.
    void Serve(int timeoutMs);
    // Serves until ready() or ms passed; ready()'s last answer.
    bool RunUntil(const std::function<bool()>& ready, uint32_t ms);

    // IQVHostLoop.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT Watch(int fd, IQVHostLoopSink* sink) override;
    HRESULT Unwatch(int fd, IQVHostLoopSink* sink) override;
    size_t Watched() const { return m_watch.size(); }

private:
    bool WakeForWindows() override;
    static intptr_t PageProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

    CQVOsHostQueue m_queue;
    bool m_port = false;
    QVOsWnd m_page = 0;
    bool m_painted = false;
    std::vector<std::pair<int, IQVHostLoopSink*>> m_watch;
};
