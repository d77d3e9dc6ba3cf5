/*
 * Runs a poll loop over the window layer's queue and the descriptors that controls register, and
 * owns one page window that is painted through the same loop. Open comes first, since Serve polls
 * the queue's descriptor. OpenPage waits in RunUntil, which calls Serve in rounds; the window pump
 * there leads to PageProc, whose paint branch sets the flag that ends the wait.
 */
#include "CQVATXContainer.h"

#include <cerrno>
#include <poll.h>

#include "QVHostLines.h"

namespace {

constexpr uint32_t kBackground = 0x202830;
constexpr uint32_t kFirstPaintMs = 5000;

} // namespace

CQVATXContainer::~CQVATXContainer()
{
    Close();
}

bool CQVATXContainer::Open()
{
    if (!m_queue.Open())
        return false;
    // The port is taken only when none is set, and m_port remembers that, so Close never clears a
    // port that somebody else installed.
    if (!qvOsMsgPortGet()) {
        qvOsMsgPortSet(this);
        m_port = true;
    }
    return true;
}

void CQVATXContainer::Close()
{
    if (m_page) {
        // With the user data cleared first, a message that arrives during the destroy finds no
        // container in PageProc and gets the default handling.
        qvOsGuiSetUserData(m_page, 0);
        qvOsGuiDestroy(m_page);
        m_page = 0;
    }
    if (m_port) {
        qvOsMsgPortSet(nullptr);
        m_port = false;
    }
    m_queue.Close();
}

bool CQVATXContainer::WakeForWindows()
{
    // The message carries no data; its arrival makes the queue's descriptor ready and so ends the
    // poll in Serve.
    return m_queue.Post(QV_OS_MSG_WINDOW, 0, 0);
}

intptr_t CQVATXContainer::PageProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto* self = reinterpret_cast<CQVATXContainer*>(qvOsGuiUserData(wnd));
    if (self && message == QV_WM_PAINT) {
        QVOsRect client{};
        QVOsDC* dc = qvOsGuiGetDC(wnd);
        if (dc && qvOsGuiClientRect(wnd, &client) && qvOsGuiFill(dc, client, kBackground))
            self->m_painted = true;
        qvOsGuiReleaseDC(dc);
        QVOsRect region{};
        qvOsGuiTakeInvalid(wnd, &region);
        return 0;
    }
    // A page closes when the container says so, not on WM_CLOSE.
    if (message == QV_WM_CLOSE)
        return 0;
    return qvOsGuiDefProc(wnd, message, wParam, lParam);
}

QVOsWnd CQVATXContainer::OpenPage(int32_t width, int32_t height)
{
    QVOsWndCreate c;
    c.style = QV_WS_VISIBLE;
    c.width = width;
    c.height = height;
    c.title = "qvatxhost";
    c.proc = &CQVATXContainer::PageProc;
    c.userData = reinterpret_cast<uintptr_t>(this);
    m_page = qvOsGuiCreate(c);
    if (!m_page)
        return 0;
    if (!RunUntil([&] { return m_painted; }, kFirstPaintMs)) {
        qvOsGuiDestroy(m_page);
        m_page = 0;
    }
    return m_page;
}

HRESULT CQVATXContainer::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IQVHostLoop)
        return E_NOINTERFACE;
    *object = static_cast<IQVHostLoop*>(this);
    return S_OK;
}

HRESULT CQVATXContainer::Watch(int fd, IQVHostLoopSink* sink)
{
    if (fd < 0 || !sink)
        return E_INVALIDARG;
    // Pairs are not checked for duplicates, and Unwatch removes one match per call, so a pair
    // watched twice needs two Unwatch calls.
    m_watch.emplace_back(fd, sink);
    return S_OK;
}

HRESULT CQVATXContainer::Unwatch(int fd, IQVHostLoopSink* sink)
{
    for (auto it = m_watch.begin(); it != m_watch.end(); ++it)
        if (it->first == fd && it->second == sink) {
            m_watch.erase(it);
            return S_OK;
        }
    return E_INVALIDARG;
}

void CQVATXContainer::Serve(int timeoutMs)
{
    std::vector<pollfd> fds;
    // Slot 0 is the queue; the entries of m_watch follow from slot 1.
    fds.push_back(pollfd{m_queue.Fd(), POLLIN, 0});
    for (const auto& w : m_watch)
        fds.push_back(pollfd{w.first, POLLIN, 0});
    int ready;
    do {
        ready = poll(fds.data(), fds.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return;
    if (fds[0].revents) {
        QVOsHostMsg msg;
        while (m_queue.Get(msg)) { }
        qvOsWindowPump();
    }
    // A sink may unwatch (a control that goes) while the others are served.
    const std::vector<std::pair<int, IQVHostLoopSink*>> watched = m_watch;
    for (size_t i = 0; i < watched.size(); ++i) {
        // Any event counts, so an error or hang-up, which poll reports unasked, also reaches
        // OnReady.
        if (!fds[i + 1].revents)
            continue;
        bool still = false;
        // If the first sink's OnReady unwatches the second, that pair is still in the copy but no
        // longer in m_watch, so a sink that may be gone is not called.
        for (const auto& w : m_watch)
            still = still || w == watched[i];
        if (still)
            watched[i].second->OnReady(watched[i].first);
    }
}

bool CQVATXContainer::RunUntil(const std::function<bool()>& ready, uint32_t ms)
{
    return qvHostServeUntil(ready, ms, [this](int timeoutMs) {
        Serve(timeoutMs);
        return true;
    });
}
