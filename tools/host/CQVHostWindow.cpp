/*
 * Runs a page window's life: Open creates the native window and then registers it, and Close
 * undoes both in reverse order. Proc finds the object through the window's user data and passes
 * messages to OnMessage, which paints the background once, dispatches what qvHostForwards admits
 * and then goes on to default processing. qvHostWindowShot works apart from the class and saves a
 * window's surface to a file.
 */
#include "CQVHostWindow.h"

#include <cstdio>
#include <vector>

#include "qvOsHostQueue.h"
#include "qvSys.h"

bool qvHostForwards(uint32_t message)
{
    if (message == QV_WM_PAINT || message == 0x0012)
        return true;
    if (message >= QV_WM_MOUSEMOVE && message <= QV_WM_MOUSEWHEEL)
        return true;
    return message >= QV_WM_USER && message != QV_OS_HOST_MSG_EVENT &&
        message != QV_OS_HOST_MSG_UPDATE;
}

CQVHostWindow::~CQVHostWindow()
{
    Close();
}

int CQVHostWindow::Open(int32_t width, int32_t height, QVOsWnd parent, int32_t x, int32_t y)
{
    IQVSys* sys = qvSysGet();
    if (!sys) {
        m_error = "no system object";
        return 0;
    }
    QVOsWndCreate c;
    c.parent = parent;
    c.style = QV_WS_VISIBLE | (parent ? QV_WS_CHILD : 0);
    c.x = x;
    c.y = y;
    c.width = width;
    c.height = height;
    c.title = "qvhost";
    c.proc = Proc;
    c.userData = reinterpret_cast<uintptr_t>(this);
    // On a fresh object m_wnd stays 0 until this call returns, so messages sent during creation
    // fail the test in Proc and get default processing.
    m_wnd = qvOsGuiCreate(c);
    if (!m_wnd) {
        m_error = "the window layer made no window";
        return 0;
    }
    m_handle = sys->WndAdd(m_wnd, 0);
    if (!m_handle) {
        m_error = "the window table refused the window";
        qvOsGuiDestroy(m_wnd);
        m_wnd = 0;
        return 0;
    }
    return 1;
}

void CQVHostWindow::Close()
{
    // Both members are zeroed as they are released, so a second Close, such as the destructor's,
    // does nothing.
    if (m_handle) {
        if (IQVSys* sys = qvSysGet())
            sys->WndDelete(m_handle);
        m_handle = 0;
    }
    if (m_wnd) {
        // Cut the link first: messages sent while the window is being destroyed then find no
        // object in Proc.
        qvOsGuiSetUserData(m_wnd, 0);
        qvOsGuiDestroy(m_wnd);
        m_wnd = 0;
    }
}

intptr_t CQVHostWindow::Proc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto* self = reinterpret_cast<CQVHostWindow*>(qvOsGuiUserData(wnd));
    if (self && self->m_wnd == wnd)
        return self->OnMessage(message, wParam, lParam);
    return qvOsGuiDefProc(wnd, message, wParam, lParam);
}

intptr_t CQVHostWindow::OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // m_painted is set only when the fill succeeds, so a failed background is tried again at the
    // next paint.
    if (message == QV_WM_PAINT && !m_painted) {
        QVOsRect client{};
        QVOsDC* dc = qvOsGuiGetDC(m_wnd);
        if (dc && qvOsGuiClientRect(m_wnd, &client))
            m_painted = qvOsGuiFill(dc, client, kBackground) == 1;
        qvOsGuiReleaseDC(dc);
    }
    if (message == QV_WM_PAINT) {
        QVOsRect region{};
        qvOsGuiTakeInvalid(m_wnd, &region);
    }
    IQVSys* sys = qvSysGet();
    if (sys && m_handle && qvHostForwards(message)) {
        QVSysWndMsg msg{message, wParam, lParam, 0};
        sys->WndDispatch(m_handle, &msg);
    }
    // The host's own processing: closing the page window is not the
    // engine's to decide, so WM_CLOSE is ignored here.
    if (message == QV_WM_CLOSE)
        return 0;
    return qvOsGuiDefProc(m_wnd, message, wParam, lParam);
}

int qvHostWindowShot(QVOsWnd wnd, const std::string& path)
{
    QVOsRect client{};
    if (!wnd || !qvOsGuiClientRect(wnd, &client) || client.right <= 0 || client.bottom <= 0)
        return 0;
    const uint32_t width = uint32_t(client.right), height = uint32_t(client.bottom);
    std::vector<uint32_t> px(size_t(width) * height);
    if (!qvOsGuiReadSurface(wnd, 0, 0, width, height, px.data()))
        return 0;
    std::vector<uint8_t> rgb(px.size() * 3);
    // Red sits in bits 16 to 23, so 0x202830 becomes the bytes 0x20, 0x28, 0x30; higher bits are
    // dropped.
    for (size_t i = 0; i < px.size(); ++i) {
        rgb[i * 3] = uint8_t(px[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(px[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(px[i]);
    }
    // Written beside the target and renamed, so a reader never sees half a
    // picture.
    const std::string part = path + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (!f)
        return 0;
    const bool ok = std::fprintf(f, "P6\n%u %u\n255\n", width, height) > 0 &&
        std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    // fclose is tested first so that the file is closed even after a failed write, and an error in
    // its final flush counts too.
    if (std::fclose(f) != 0 || !ok || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return 0;
    }
    return 1;
}
