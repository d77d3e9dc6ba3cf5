/*
 * Carries messages from the posting thread to the browser's, either by a window post or through
 * m_pending and a browser thread call. Post appends and Take removes from the front, which keeps
 * the order; a taken node moves to m_free for a later Post to reuse. Once Forget has run, Post
 * answers 0.
 */
#include "CQVNppDelivery.h"

#include <new>

#include "qvNppBrowser.h"
#include "qvNppLive.h"

namespace {

// A node of the lists: its link, then the message.
struct Node {
    // Must stay the first member: the lists hand back QVListLink pointers that are cast to Node.
    QVListLink link;
    QVNppMessage msg;
};

} // namespace

int CQVNppDelivery::Post(uint32_t message, uint32_t wParam, uint32_t lParam)
{
    CQVAutoLock guard(m_lock);
    if (!m_npp)
        return 0;
    if (WindowModeLocked())
        return qvOsGuiPost(m_wnd, message, wParam, lParam);
    auto* node = reinterpret_cast<Node*>(qvListPopFront(&m_free));
    if (!node)
        node = new (std::nothrow) Node{};
    if (!node)
        return 0;
    node->msg = QVNppMessage{message, wParam, lParam};
    qvListAppend(&m_pending, &node->link);
    // Under the lock: NPP_Destroy cannot end the instance meanwhile.
    qvNpnAsyncCall(m_npp, qvNppAsyncCall, reinterpret_cast<void*>(uintptr_t(m_serial)));
    return 1;
}

bool CQVNppDelivery::Take(QVNppMessage* out)
{
    CQVAutoLock guard(m_lock);
    QVListLink* link = qvListPopFront(&m_pending);
    // Clear may have dropped messages whose thread calls are still due; such a call finds nothing
    // here and OnMsg returns.
    if (!link)
        return false;
    *out = reinterpret_cast<Node*>(link)->msg;
    qvListAppend(&m_free, link);
    return true;
}

void CQVNppDelivery::Clear()
{
    CQVAutoLock guard(m_lock);
    for (CQVList* list : {&m_free, &m_pending})
        while (QVListLink* link = qvListPopFront(list))
            delete reinterpret_cast<Node*>(link);
}

void CQVNppDelivery::SetWindow(QVOsWnd wnd, bool windowed)
{
    CQVAutoLock guard(m_lock);
    m_wnd = wnd;
    m_windowed = windowed;
}

void CQVNppDelivery::SetPumpMessage(uint32_t flag)
{
    CQVAutoLock guard(m_lock);
    m_pumpMessage = flag;
}

uint32_t CQVNppDelivery::PumpMessage()
{
    CQVAutoLock guard(m_lock);
    return m_pumpMessage;
}

bool CQVNppDelivery::WindowModeLocked() const
{
    // The caller holds m_lock. If one of the three fails, such as a windowed browser with no
    // window yet, Post uses the queue.
    return m_windowed && m_wnd && !m_pumpMessage;
}

NPP CQVNppDelivery::Instance()
{
    CQVAutoLock guard(m_lock);
    return m_npp;
}

void CQVNppDelivery::Forget()
{
    CQVAutoLock guard(m_lock);
    m_npp = nullptr;
}
