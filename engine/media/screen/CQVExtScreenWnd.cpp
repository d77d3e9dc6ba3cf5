#include "CQVExtScreenWnd.h"

#include <algorithm>
#include <new>

#include "CQVExtScreen.h"
#include "qvDebug.h"
#include "qvOsTime.h"

namespace {

constexpr uint32_t kNoticeWidth = 320;
constexpr uint32_t kNoticeHeight = 80;
constexpr uint32_t kNoticeFill = 0xFF7F00;  // RGB 255, 127, 0
constexpr uint32_t kNoticeFrame = 0x007FFF; // RGB 0, 127, 255
constexpr uint32_t kNoticeTextPx = 16;      // the default GUI font's height
constexpr int32_t kLine = 16;
constexpr uint32_t kVkShift = 0x10, kVkF10 = 0x79,
                   kVkApps = 0x5D; // the menu's keys               // one scroll line in pixels

uint32_t LowWord(uintptr_t v)
{
    return uint32_t(v & 0xFFFF);
}
uint32_t HighWord(uintptr_t v)
{
    return uint32_t((v >> 16) & 0xFFFF);
}

} // namespace

CQVExtScreenWnd::CQVExtScreenWnd(CQVExtScreen* module, void* instance)
    : m_module(module), m_instance(instance)
{
}

CQVExtScreenWnd::~CQVExtScreenWnd()
{
    if (m_native || m_hostWnd)
        Close();
}

int CQVExtScreenWnd::Initialize(uint32_t hostWnd, const char* title)
{
    m_imageKnown = false;
    m_detached.store(false);
    if (hostWnd != 0) {
        IQVSys* sys = m_module->Sys();
        uintptr_t native = 0;
        if (sys) {
            sys->WndSetProc(hostWnd, this, 0);
            if (sys->WndGetNative(hostWnd, &native) && native) {
                m_native = native;
                m_nativeAtomic.store(native);
                qvDebugOut("CQVExtScreenWnd::Initialize: hWnd=0x%x", unsigned(native));
            }
        }
        m_hostWnd = hostWnd;
        return 1;
    }
    QVOsRect area{};
    if (!qvOsGuiWorkArea(&area))
        return 0;
    QVOsWndCreate create;
    create.style = QV_WS_VISIBLE;
    create.width = area.right - area.left;
    create.height = area.bottom - area.top;
    create.title = title ? title : "";
    create.proc = &CQVExtScreenWnd::OwnProc;
    create.userData = reinterpret_cast<uintptr_t>(this);
    m_own = true;
    const QVOsWnd wnd = qvOsGuiCreate(create);
    if (!wnd) {
        m_own = false;
        return 0;
    }
    m_native = wnd;
    m_nativeAtomic.store(wnd);
    qvOsGuiFocus(wnd);
    return 1;
}

void CQVExtScreenWnd::Close()
{
    m_imageKnown = false;
    if (m_hostWnd != 0) {
        if (m_native) {
            QVOsMsg msg{};
            while (qvOsGuiPeek(&msg, m_native, 1)) { }
            m_closeDone.store(false);
            qvOsGuiPost(m_native, QV_SCREEN_WM_CLOSEDOWN, 0, 0);
            if (qvOsGuiPeek(&msg, m_native, 0) && msg.message == QV_SCREEN_WM_CLOSEDOWN) {
                // This thread owns the window: close down here.
                qvOsGuiPeek(&msg, m_native, 1);
                CloseDown();
            } else {
                for (uint32_t i = 0; i < kCloseWaits && !m_closeDone.load(); ++i) {
                    qvOsSleepMs(kCloseWaitMs);
                    if (!m_closeDone.load())
                        qvOsGuiPost(m_native, QV_SCREEN_WM_CLOSEDOWN, 0, 0);
                }
            }
        }
        // No message is handled from here on; wait for one in progress.
        m_detached.store(true);
        if (IQVSys* sys = m_module->Sys())
            sys->WndSetProc(m_hostWnd, nullptr, 0);
        for (uint32_t i = 0; i < kCloseWaits * kCloseWaitMs && m_busy.load() != 0; ++i)
            qvOsSleepMs(1);
        m_nativeAtomic.store(0);
        m_native = 0;
        m_hostWnd = 0;
    } else if (m_native) {
        if (m_popup && qvOsGuiIsWindow(m_popup))
            qvOsGuiDestroy(m_popup);
        m_popup = 0;
        const QVOsWnd wnd = m_native;
        m_nativeAtomic.store(0);
        qvOsGuiDestroy(wnd); // WM_DESTROY deletes the memory image
        m_native = 0;
        DeleteImage();
    }
    CQVAutoLock guard(m_lock);
    m_pending.clear();
    m_free.clear();
    m_control = 0;
}

void CQVExtScreenWnd::PostSize(uint32_t width, uint32_t height)
{
    if (const QVOsWnd wnd = m_nativeAtomic.load())
        qvOsGuiPost(wnd, QV_SCREEN_WM_SIZE, 0, intptr_t(height << 16 | width));
}

int CQVExtScreenWnd::QueueBlock(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                uint32_t bytesPerPixel, uint32_t endOfFrame, const uint8_t* data,
                                uint32_t length)
{
    if (!m_nativeAtomic.load())
        return 0;
    CQVAutoLock guard(m_lock);
    std::unique_ptr<Block> block;
    if (!m_free.empty()) {
        block = std::move(m_free.back());
        m_free.pop_back();
    } else {
        block.reset(new (std::nothrow) Block);
        if (!block)
            return 0;
    }
    try {
        block->data.reserve((length + 1023) & ~1023u);
        block->data.assign(data, data + length);
        *block = Block{x, y, width, height, bytesPerPixel, endOfFrame, std::move(block->data)};
        m_pending.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

void CQVExtScreenWnd::PostDraw()
{
    if (const QVOsWnd wnd = m_nativeAtomic.load())
        qvOsGuiPost(wnd, QV_SCREEN_WM_DRAW, 0, 0);
}

void CQVExtScreenWnd::SetNotice(const char* text)
{
    {
        CQVAutoLock guard(m_lock);
        m_notice = text ? text : "";
    }
    if (const QVOsWnd wnd = m_nativeAtomic.load())
        qvOsGuiPost(wnd, QV_SCREEN_WM_NOTICE, 0, 0);
}

std::string CQVExtScreenWnd::NoticeText()
{
    CQVAutoLock guard(m_lock);
    return m_notice;
}

int CQVExtScreenWnd::Control(uint32_t code, uint32_t value)
{
    switch (code) {
    case QV_SCREEN_CTL_SWITCH:
        m_control = value;
        return 1;
    case QV_SCREEN_CTL_MENU_CAD:
        m_module->FramePost(m_instance, QV_SCREEN_EV_CtrlAltDel, 0, 0, 0);
        return 1;
    case QV_SCREEN_CTL_MENU_DESKTOP:
        m_module->FramePost(m_instance, QV_SCREEN_EV_Desktop, 0, 0, 0);
        return 1;
    default:
        return 0;
    }
}

void CQVExtScreenWnd::OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t)
{
    // Counted, so that Close can wait out a message the host's thread is
    // still handling when the hook is unbound (the table calls hooks
    // outside its lock).
    m_busy.fetch_add(1);
    if (!m_detached.load() && hWnd == m_hostWnd && nativeWnd != 0 && msg) {
        auto* m = static_cast<QVSysWndMsg*>(msg);
        intptr_t result = 0;
        if (HandleMessage(m->message, m->wParam, m->lParam, &result))
            m->result = result;
    }
    m_busy.fetch_sub(1);
}

intptr_t CQVExtScreenWnd::OwnProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto* self = reinterpret_cast<CQVExtScreenWnd*>(qvOsGuiUserData(wnd));
    intptr_t result = 0;
    if (self && self->m_native == wnd && self->HandleMessage(message, wParam, lParam, &result))
        return result;
    return qvOsGuiDefProc(wnd, message, wParam, lParam);
}

int CQVExtScreenWnd::HandleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam,
                                   intptr_t* result)
{
    *result = 0;
    switch (message) {
    case QV_WM_DESTROY:
        DeleteImage();
        return 1;
    case QV_WM_SIZE:
        Fit(LowWord(uintptr_t(lParam)), HighWord(uintptr_t(lParam)));
        return 1;
    case QV_WM_PAINT:
        Paint();
        return 1;
    case QV_WM_CLOSE:
        // The owner decides; the window stays until its instance closes.
        m_module->FramePost(m_instance, QV_SCREEN_EV_Close, 0, 0, 0);
        return 1;
    case QV_WM_KEYDOWN:
    case QV_WM_KEYUP:
        if (!MenuKey(message, uint32_t(wParam)))
            KeyReport(message, wParam, lParam);
        return 1;
    case QV_SCREEN_WM_SYSCOMMAND:
        if (!m_own || wParam < QV_SCREEN_MENU_Control || wParam > QV_SCREEN_MENU_Desktop)
            return 0;
        SysCommand(uint32_t(wParam));
        return 1;
    case QV_SCREEN_WM_HSCROLL:
    case QV_SCREEN_WM_VSCROLL: {
        const bool vertical = message == QV_SCREEN_WM_VSCROLL;
        Scroll(vertical ? &m_vScroll : &m_hScroll, LowWord(wParam), HighWord(wParam), vertical);
        return 1;
    }
    case QV_WM_MOUSEMOVE:
    case QV_WM_LBUTTONDOWN:
    case QV_WM_LBUTTONUP:
    case QV_WM_RBUTTONDOWN:
    case QV_WM_RBUTTONUP:
    case QV_WM_MBUTTONDOWN:
    case QV_WM_MBUTTONUP:
    case QV_WM_MOUSEWHEEL:
        MouseReport(message, wParam, lParam);
        return 1;
    case QV_SCREEN_WM_SIZE:
        NewSize(LowWord(uintptr_t(lParam)), HighWord(uintptr_t(lParam)));
        return 1;
    case QV_SCREEN_WM_DRAW:
        DrawPending();
        return 1;
    case QV_SCREEN_WM_NOTICE:
        ShowNotice();
        return 1;
    case QV_SCREEN_WM_CLOSEDOWN:
        CloseDown();
        return 1;
    default:
        return 0;
    }
}

void CQVExtScreenWnd::NewSize(uint32_t width, uint32_t height)
{
    if (width == m_imageWidth && height == m_imageHeight && !m_image.empty())
        return;
    m_imageKnown = true;
    m_imageWidth = width;
    m_imageHeight = height;
    DeleteImage();
    CreateImage();
    QVOsRect client{};
    if (m_native && qvOsGuiClientRect(m_native, &client))
        Fit(uint32_t(client.right), uint32_t(client.bottom));
}

void CQVExtScreenWnd::CreateImage()
{
    qvDebugOut("CQVExtScreenWnd::CreateGdiObj, 0");
    if (m_own)
        m_menuAdded = true;
    try {
        m_image.assign(size_t(m_imageWidth) * m_imageHeight, 0); // black
    } catch (const std::bad_alloc&) {
        m_image = {}; // no memory image: blocks are skipped
        return;
    }
    ++m_imageGeneration;
}

void CQVExtScreenWnd::DeleteImage()
{
    if (m_image.empty())
        return;
    qvDebugOut("CQVExtScreenWnd::DeleteGdiObj, 0");
    m_image = {};
}

void CQVExtScreenWnd::Fit(uint32_t cw, uint32_t ch)
{
    if (m_own && m_native) {
        QVOsRect rect{};
        QVOsRect area{};
        if (qvOsGuiWindowRect(m_native, &rect) && qvOsGuiWorkArea(&area)) {
            int32_t ww = rect.right - rect.left, wh = rect.bottom - rect.top;
            const int32_t fw = ww - int32_t(cw), fh = wh - int32_t(ch);
            bool changed = false;
            if (m_imageWidth && cw > m_imageWidth) {
                cw = m_imageWidth;
                ww = int32_t(m_imageWidth) + fw;
                changed = true;
            }
            if (m_imageHeight && ch > m_imageHeight) {
                ch = m_imageHeight;
                wh = int32_t(m_imageHeight) + fh;
                changed = true;
            }
            const int32_t aw = area.right - area.left, ah = area.bottom - area.top;
            changed = changed || ww > aw || wh > ah;
            const int32_t nh = std::min(wh, ah);
            if (changed)
                qvOsGuiMove(m_native, area.left, area.top, ww, nh);
        }
    }
    m_vScroll.max = int32_t(m_imageHeight) - 1;
    m_vScroll.page = ch;
    m_hScroll.max = int32_t(m_imageWidth) - 1;
    m_hScroll.page = cw;
    for (QVScreenScroll* bar : {&m_hScroll, &m_vScroll})
        bar->pos = std::clamp(bar->pos, 0, std::max(0, bar->max - int32_t(bar->page) + 1));
    ShowBars();
    if (m_native)
        qvOsGuiInvalidate(m_native, nullptr);
}

void CQVExtScreenWnd::ShowBars()
{
    if (!m_native)
        return;
    qvOsGuiSetScroll(m_native, QV_SB_HORZ, m_hScroll.max, m_hScroll.page, m_hScroll.pos);
    qvOsGuiSetScroll(m_native, QV_SB_VERT, m_vScroll.max, m_vScroll.page, m_vScroll.pos);
}

void CQVExtScreenWnd::Paint()
{
    if (!m_native)
        return;
    QVOsRect dirty{};
    qvOsGuiTakeInvalid(m_native, &dirty);
    QVOsRect client{};
    if (!qvOsGuiClientRect(m_native, &client))
        return;
    QVOsDC* dc = qvOsGuiGetDC(m_native);
    if (!dc)
        return;
    qvOsGuiFill(dc, client, 0);
    if (!m_image.empty() && m_hScroll.pos < int32_t(m_imageWidth) &&
        m_vScroll.pos < int32_t(m_imageHeight)) {
        const uint32_t x0 = uint32_t(m_hScroll.pos), y0 = uint32_t(m_vScroll.pos);
        const uint32_t w = std::min(uint32_t(client.right), m_imageWidth - x0);
        const uint32_t h = std::min(uint32_t(client.bottom), m_imageHeight - y0);
        if (w > 0 && h > 0) {
            const QVOsRect target{0, 0, int32_t(w), int32_t(h)};
            const auto* src =
                reinterpret_cast<const uint8_t*>(m_image.data() + size_t(y0) * m_imageWidth + x0);
            qvOsGuiDrawBGRX(dc, target, src, w, h, m_imageWidth * 4);
        }
    }
    qvOsGuiReleaseDC(dc);
}

void CQVExtScreenWnd::Scroll(QVScreenScroll* bar, uint32_t request, uint32_t track, bool vertical)
{
    int32_t pos = bar->pos;
    switch (request) {
    case QV_SB_LINEUP:
        pos -= kLine;
        break;
    case QV_SB_LINEDOWN:
        pos += kLine;
        break;
    case QV_SB_PAGEUP:
        pos -= int32_t(bar->page);
        break;
    case QV_SB_PAGEDOWN:
        pos += int32_t(bar->page);
        break;
    case QV_SB_THUMBTRACK:
        pos = int32_t(track);
        break;
    case QV_SB_TOP:
        if (vertical)
            pos = 0;
        break;
    case QV_SB_BOTTOM:
        if (vertical)
            pos = bar->max;
        break;
    default:
        break;
    }
    const int32_t old = bar->pos;
    bar->pos = std::clamp(pos, 0, std::max(0, bar->max - int32_t(bar->page) + 1));
    if (bar->pos != old && m_native) {
        ShowBars();
        qvOsGuiInvalidate(m_native, nullptr);
    }
}

void CQVExtScreenWnd::DrawPending()
{
    std::vector<std::unique_ptr<Block>> taken;
    {
        CQVAutoLock guard(m_lock);
        taken.swap(m_pending);
    }
    uint32_t lastEnd = 0;
    for (const auto& block : taken) {
        if (!m_image.empty())
            DrawBlock(*block);
        lastEnd = block->endOfFrame;
    }
    {
        CQVAutoLock guard(m_lock);
        for (auto& block : taken)
            if (m_free.size() < 1024)
                m_free.push_back(std::move(block));
    }
    // Only complete frames are shown.
    if (!taken.empty() && lastEnd && m_native)
        qvOsGuiInvalidate(m_native, nullptr);
}

void CQVExtScreenWnd::DrawBlock(const Block& b)
{
    // The module checked every block against the image header; a block of
    // an earlier size that no longer fits is skipped.
    if (b.x + b.width > m_imageWidth || b.y + b.height > m_imageHeight ||
        b.data.size() < size_t(b.width) * b.height * b.bytesPerPixel)
        return;
    const uint8_t* in = b.data.data();
    // The first data row is the block's bottom row.
    for (uint32_t r = 0; r < b.height; ++r) {
        uint32_t* out = m_image.data() + size_t(b.y + b.height - 1 - r) * m_imageWidth + b.x;
        for (uint32_t c = 0; c < b.width; ++c) {
            if (b.bytesPerPixel == 1) {
                const uint32_t v = std::min(255u, uint32_t(*in++) * 88 / 10); // x 8 x 1.1
                out[c] = v | v << 8 | v << 16;
            } else {
                out[c] = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16;
                in += 3;
            }
        }
    }
}

void CQVExtScreenWnd::MouseReport(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (!m_control)
        return;
    const uint32_t x = LowWord(uintptr_t(lParam)) + uint32_t(m_hScroll.pos);
    const uint32_t y = HighWord(uintptr_t(lParam)) + uint32_t(m_vScroll.pos);
    uint32_t action = 0, button = 0;
    switch (message) {
    case QV_WM_MOUSEMOVE:
        action = 3;
        button = (wParam & QV_MK_LBUTTON) ? 1
            : (wParam & QV_MK_MBUTTON)    ? 2
            : (wParam & QV_MK_RBUTTON)    ? 3
                                          : 0;
        break;
    case QV_WM_LBUTTONDOWN:
    case QV_WM_LBUTTONUP:
        action = message == QV_WM_LBUTTONDOWN ? 1 : 2;
        button = 1;
        break;
    case QV_WM_RBUTTONDOWN:
    case QV_WM_RBUTTONUP:
        action = message == QV_WM_RBUTTONDOWN ? 1 : 2;
        button = 3;
        break;
    case QV_WM_MBUTTONDOWN:
    case QV_WM_MBUTTONUP:
        action = message == QV_WM_MBUTTONDOWN ? 1 : 2;
        button = 2;
        break;
    case QV_WM_MOUSEWHEEL: {
        const int32_t delta = int16_t(HighWord(wParam));
        action = delta == 120 ? 4 : delta == -120 ? 5 : 0;
        button = 4;
        break;
    }
    default:
        return;
    }
    const uint32_t modifiers =
        ((wParam & QV_MK_CONTROL) ? 1u : 0u) | ((wParam & QV_MK_SHIFT) ? 2u : 0u);
    if (m_imageKnown)
        m_module->FramePost(m_instance, QV_SCREEN_EV_Mouse, (y & 0xFFFF) << 16 | (x & 0xFFFF),
                            button << 16 | action, modifiers);
}

void CQVExtScreenWnd::KeyReport(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (!m_control || !m_imageKnown)
        return;
    const uint32_t action = message == QV_WM_KEYDOWN ? 1 : 2;
    m_module->FramePost(m_instance, QV_SCREEN_EV_Key, uint32_t(wParam),
                        action << 16 | LowWord(uintptr_t(lParam)),
                        uint32_t(uintptr_t(lParam) >> 24) & 1);
}

bool CQVExtScreenWnd::MenuKey(uint32_t message, uint32_t virtualKey)
{
    const bool down = message == QV_WM_KEYDOWN;
    if (virtualKey == kVkShift)
        m_shift = down;
    if (!m_own || !(virtualKey == kVkApps || (virtualKey == kVkF10 && m_shift)))
        return false;
    if (down)
        OpenMenu();
    return true; // the menu's keys are the window's own, never reported
}

void CQVExtScreenWnd::OpenMenu()
{
    QVOsRect rect{};
    if (!m_native || !qvOsGuiWindowRect(m_native, &rect))
        return;
    if (m_popup && qvOsGuiIsWindow(m_popup))
        qvOsGuiDestroy(m_popup);
    const QVOsMenuItem items[] = {
        {QV_SCREEN_MENU_Control, "使能控制模式", m_menuChecked ? QV_MENU_CHECKED : 0u},
        {QV_SCREEN_MENU_CtrlAltDel, "发送Ctrl+Alt+Del", 0},
        {QV_SCREEN_MENU_Desktop, "搜索活动桌面", 0},
        {0, "", QV_MENU_SEPARATOR},
    };
    m_popup = qvOsGuiMenuPopup(m_native, rect.left, rect.top, items, 4, QV_SCREEN_WM_SYSCOMMAND);
}

void CQVExtScreenWnd::SysCommand(uint32_t item)
{
    switch (item) {
    case QV_SCREEN_MENU_Control:
        m_menuChecked = !m_menuChecked;
        m_control = m_menuChecked ? 1 : 0;
        break;
    case QV_SCREEN_MENU_CtrlAltDel:
        m_module->FramePost(m_instance, QV_SCREEN_EV_CtrlAltDel, 0, 0, 0);
        break;
    case QV_SCREEN_MENU_Desktop:
        m_module->FramePost(m_instance, QV_SCREEN_EV_Desktop, 0, 0, 0);
        break;
    default:
        break;
    }
}

void CQVExtScreenWnd::ShowNotice()
{
    QVOsRect client{};
    if (!m_native || !qvOsGuiClientRect(m_native, &client))
        return;
    const int32_t left = (client.right - int32_t(kNoticeWidth)) / 2;
    const int32_t top = (client.bottom - int32_t(kNoticeHeight)) / 2;
    const int32_t right = left + int32_t(kNoticeWidth), bottom = top + int32_t(kNoticeHeight);
    QVOsDC* dc = qvOsGuiGetDC(m_native);
    if (!dc)
        return;
    qvOsGuiFill(dc, QVOsRect{left, top, right, bottom}, kNoticeFrame);
    qvOsGuiFill(dc, QVOsRect{left + 2, top + 2, right - 2, bottom - 2}, kNoticeFill);
    qvOsGuiDrawText(dc, QVOsRect{left, top, right, bottom}, NoticeText().c_str(), kNoticeFrame,
                    kNoticeTextPx);
    qvOsGuiReleaseDC(dc);
}

void CQVExtScreenWnd::CloseDown()
{
    m_hScroll = QVScreenScroll{};
    m_vScroll = QVScreenScroll{};
    m_vScroll.max = m_hScroll.max = 0;
    ShowBars();
    DeleteImage();
    m_closeDone.store(true);
}
