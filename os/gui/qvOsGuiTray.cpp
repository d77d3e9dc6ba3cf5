// System-tray icons: each a window of the layer that draws its picture,
// reports button presses and releases to its owner and shows its tip in a
// popup while the pointer rests on it. X11 docks the window into the
// desktop's tray; headless it sits in a virtual tray in the top right
// corner of the screen.
//
// Threads: the calls and the icon's window run on the owner's thread; the
// table and each icon's picture and tip are kept under one lock, so tests
// may read an icon's state from any thread.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "CQVGuiCore.h"
#include "qvGuiImage.h"
#include "qvOsGuiDesktop.h"

namespace {

constexpr uintptr_t kHoverTimer = 1;
constexpr uint32_t kHoverMs = 200;
constexpr uint32_t kTipPx = 13;
constexpr int32_t kTipHeight = 20;
constexpr int32_t kTipPad = 6;
constexpr uint32_t kTipBack = 0xFFFFE1, kTipInk = 0x000000, kTipBorder = 0x767676;

struct TrayIcon {
    QVOsWnd owner = 0;
    uint32_t id = 0;
    uint32_t message = 0;
    QVOsWnd wnd = 0;
    QVOsWnd tipWnd = 0;
    QVOsImage image;
    std::string tip;
    uint32_t imageChanges = 0;
};

using Key = std::pair<QVOsWnd, uint32_t>;

std::mutex g_lock;
std::map<Key, std::unique_ptr<TrayIcon>> g_icons; // under g_lock, with the icons' fields

TrayIcon* Find(QVOsWnd owner, uint32_t id)
{
    auto it = g_icons.find(Key{owner, id});
    return it == g_icons.end() ? nullptr : it->second.get();
}

TrayIcon* IconOf(QVOsWnd wnd)
{
    return reinterpret_cast<TrayIcon*>(qvOsGuiUserData(wnd));
}

void PaintIcon(QVOsWnd wnd, TrayIcon* icon)
{
    qvOsGuiTakeInvalid(wnd, nullptr);
    QVOsImage image;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        image = icon->image;
    }
    QVOsRect client{};
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    if (dc && qvOsGuiClientRect(wnd, &client)) {
        qvOsGuiFill(dc, client, QV_TRAY_BACK);
        // Square and centred, whatever size the tray gives.
        const int32_t side = std::min(client.right, client.bottom);
        const int32_t left = (client.right - side) / 2, top = (client.bottom - side) / 2;
        qvGuiDrawImage(dc, QVOsRect{left, top, left + side, top + side}, image, QV_TRAY_BACK);
    }
    qvOsGuiReleaseDC(dc);
}

// ---- The tip's popup ----------------------------------------------------------------

// A rough width for the tip: the layer draws with one font size, in which
// Latin letters take about half the width of Chinese characters.
int32_t TipWidth(const std::string& tip)
{
    int32_t width = 2 * kTipPad;
    for (unsigned char c : tip) {
        if (c < 0x80)
            width += 7;
        else if (c >= 0xC0)
            width += 14; // a character's first byte
    }
    return std::min(width, 600);
}

intptr_t TipProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    TrayIcon* icon = reinterpret_cast<TrayIcon*>(qvOsGuiUserData(wnd));
    if (message != QV_WM_PAINT || !icon)
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    qvOsGuiTakeInvalid(wnd, nullptr);
    std::string tip;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        tip = icon->tip;
    }
    QVOsRect client{};
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    if (dc && qvOsGuiClientRect(wnd, &client)) {
        qvOsGuiFill(dc, client, kTipBorder);
        qvOsGuiFill(dc, QVOsRect{1, 1, client.right - 1, client.bottom - 1}, kTipBack);
        qvOsGuiDrawText(dc, QVOsRect{kTipPad, 0, client.right - kTipPad, client.bottom},
                        tip.c_str(), kTipInk, kTipPx, QV_TEXT_LEFT);
    }
    qvOsGuiReleaseDC(dc);
    return 0;
}

void HideTip(TrayIcon* icon)
{
    QVOsWnd tipWnd = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        std::swap(tipWnd, icon->tipWnd);
    }
    if (tipWnd) {
        qvOsGuiKillTimer(icon->wnd, kHoverTimer);
        qvOsGuiDestroy(tipWnd);
    }
}

// Below the icon, or above it when the icon sits at the bottom of the
// screen; inside the screen either way.
void ShowTip(TrayIcon* icon)
{
    std::string tip;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (icon->tipWnd || icon->tip.empty())
            return;
        tip = icon->tip;
    }
    QVOsRect at{};
    uint32_t screenWidth = 0, screenHeight = 0;
    if (!qvOsGuiWindowRect(icon->wnd, &at) || !qvOsGuiScreenSize(&screenWidth, &screenHeight))
        return;
    QVOsWndCreate c;
    c.style = QV_WS_POPUP | QV_WS_TOPMOST | QV_WS_VISIBLE;
    c.width = TipWidth(tip);
    c.height = kTipHeight;
    c.x = std::max(0, std::min(at.left, int32_t(screenWidth) - c.width));
    c.y = at.bottom + kTipHeight <= int32_t(screenHeight) ? at.bottom : at.top - kTipHeight;
    c.title = tip.c_str();
    c.proc = &TipProc;
    c.userData = reinterpret_cast<uintptr_t>(icon);
    const QVOsWnd tipWnd = qvOsGuiCreate(c);
    if (!tipWnd)
        return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        icon->tipWnd = tipWnd;
    }
    qvOsGuiSetTimer(icon->wnd, kHoverTimer, kHoverMs);
}

// The pointer left the icon: the tip goes.
void CheckHover(TrayIcon* icon)
{
    QVOsRect at{};
    int32_t x = 0, y = 0;
    if (!qvOsGuiWindowRect(icon->wnd, &at) || !qvOsGuiCursorPos(&x, &y) || x < at.left ||
        x >= at.right || y < at.top || y >= at.bottom)
        HideTip(icon);
}

bool IsButton(uint32_t message)
{
    return message == QV_WM_LBUTTONDOWN || message == QV_WM_LBUTTONUP ||
        message == QV_WM_RBUTTONDOWN || message == QV_WM_RBUTTONUP ||
        message == QV_WM_MBUTTONDOWN || message == QV_WM_MBUTTONUP;
}

intptr_t IconProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    TrayIcon* icon = IconOf(wnd);
    if (!icon)
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    if (IsButton(message)) {
        HideTip(icon);
        qvOsGuiPost(icon->owner, icon->message, icon->id, intptr_t(message));
        return 0;
    }
    switch (message) {
    case QV_WM_PAINT:
        PaintIcon(wnd, icon);
        return 0;
    case QV_WM_MOUSEMOVE:
        ShowTip(icon);
        return 0;
    case QV_WM_TIMER:
        if (wParam == kHoverTimer)
            CheckHover(icon);
        return 0;
    case QV_WM_CLOSE:
        return 0; // only its owner removes the icon
    case QV_WM_DESTROY: {
        // Destroyed with the layer rather than by its owner: forgotten.
        HideTip(icon);
        std::lock_guard<std::mutex> guard(g_lock);
        g_icons.erase(Key{icon->owner, icon->id});
        return 0;
    }
    default:
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    }
}

// Headless: the first free place from the right along the top of the
// screen. Called with g_lock held.
int32_t HeadlessSlotX()
{
    uint32_t screenWidth = 0, screenHeight = 0;
    qvOsGuiScreenSize(&screenWidth, &screenHeight);
    for (int32_t slot = 0;; ++slot) {
        const int32_t x = int32_t(screenWidth) - (slot + 1) * int32_t(QV_TRAY_SIDE);
        bool taken = false;
        for (const auto& [key, icon] : g_icons) {
            QVOsRect r{};
            taken = taken || (icon->wnd && qvOsGuiWindowRect(icon->wnd, &r) && r.left == x);
        }
        if (!taken || x <= 0)
            return std::max(x, 0);
    }
}

bool Dock(TrayIcon* icon)
{
    CQVGuiCore* core = qvGuiCore();
    if (!core)
        return false;
    if (core->Backend().Kind() == QVOsGuiBackend::X11)
        return core->Backend().TrayDock(icon->wnd);
    int32_t x = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        x = HeadlessSlotX();
    }
    return qvOsGuiMove(icon->wnd, x, 0, int32_t(QV_TRAY_SIDE), int32_t(QV_TRAY_SIDE)) &&
        qvOsGuiShow(icon->wnd, 1);
}

} // namespace

int qvOsGuiTrayAdd(QVOsWnd owner, uint32_t id, uint32_t message, const QVOsImage* image,
                   const char* tip)
{
    CQVGuiCore* core = qvGuiCore();
    if (!core || !image || !qvOsGuiIsWindow(owner))
        return 0;
    auto icon = std::unique_ptr<TrayIcon>(new (std::nothrow) TrayIcon);
    if (!icon)
        return 0;
    icon->owner = owner;
    icon->id = id;
    icon->message = message;
    try {
        icon->image = *image;
        icon->tip = tip ? tip : "";
    } catch (const std::bad_alloc&) {
        return 0;
    }
    TrayIcon* raw = icon.get();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // An icon whose window went with the layer (or its display) is
        // forgotten.
        TrayIcon* old = Find(owner, id);
        if (old && qvOsGuiIsWindow(old->wnd))
            return 0;
        g_icons.erase(Key{owner, id});
    }
    QVOsWndCreate c;
    c.width = int32_t(QV_TRAY_SIDE);
    c.height = int32_t(QV_TRAY_SIDE);
    c.title = raw->tip.c_str();
    c.proc = &IconProc;
    c.userData = reinterpret_cast<uintptr_t>(raw);
    const QVOsWnd wnd = qvOsGuiCreate(c);
    if (!wnd)
        return 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        raw->wnd = wnd;
        g_icons[Key{owner, id}] = std::move(icon);
    }
    core->Backend().SetTitle(wnd, raw->tip.c_str());
    if (!Dock(raw)) {
        qvOsGuiTrayDelete(owner, id);
        return 0;
    }
    return 1;
}

int qvOsGuiTraySetImage(QVOsWnd owner, uint32_t id, const QVOsImage* image)
{
    if (!image)
        return 0;
    QVOsWnd wnd = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        TrayIcon* icon = Find(owner, id);
        if (!icon)
            return 0;
        try {
            icon->image = *image;
        } catch (const std::bad_alloc&) {
            return 0;
        }
        ++icon->imageChanges;
        wnd = icon->wnd;
    }
    qvOsGuiInvalidate(wnd, nullptr);
    return 1;
}

int qvOsGuiTraySetTip(QVOsWnd owner, uint32_t id, const char* tip)
{
    QVOsWnd wnd = 0, tipWnd = 0;
    const std::string text = tip ? tip : "";
    {
        std::lock_guard<std::mutex> guard(g_lock);
        TrayIcon* icon = Find(owner, id);
        if (!icon)
            return 0;
        try {
            icon->tip = text;
        } catch (const std::bad_alloc&) {
            return 0;
        }
        wnd = icon->wnd;
        tipWnd = icon->tipWnd;
    }
    if (CQVGuiCore* core = qvGuiCore())
        core->Backend().SetTitle(wnd, text.c_str());
    if (tipWnd)
        qvOsGuiInvalidate(tipWnd, nullptr);
    return 1;
}

int qvOsGuiTrayDelete(QVOsWnd owner, uint32_t id)
{
    TrayIcon* icon = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        icon = Find(owner, id);
    }
    if (!icon)
        return 0;
    HideTip(icon);
    qvOsGuiSetUserData(icon->wnd, 0);
    qvOsGuiDestroy(icon->wnd);
    std::lock_guard<std::mutex> guard(g_lock);
    g_icons.erase(Key{owner, id});
    return 1;
}

int qvOsGuiTrayState(QVOsWnd owner, uint32_t id, QVOsTrayState* state)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const TrayIcon* icon = Find(owner, id);
    if (!icon || !state)
        return 0;
    state->wnd = icon->wnd;
    state->tipWnd = icon->tipWnd;
    state->tip = icon->tip;
    state->imageWidth = icon->image.width;
    state->imageHeight = icon->image.height;
    state->imageChanges = icon->imageChanges;
    return 1;
}
