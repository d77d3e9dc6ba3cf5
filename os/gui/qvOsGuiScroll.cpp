// Scroll bars: the range, page and position of a window's two bars kept by
// the layer, thin bars drawn over the client area's right and bottom edges
// after each paint, and clicks and drags on them turned into WM_HSCROLL and
// WM_VSCROLL sent to the window. The layer puts its own procedure in front
// of the window's (the subclass chain) when a window first sets a bar.
#include <algorithm>
#include <map>

#include "qvOsGui.h"
#include "qvOsLock.h"

namespace {

constexpr int32_t kThick = 8;
constexpr int32_t kMinThumb = 16;
constexpr uint32_t kTrack = 0xD8D8D8, kThumb = 0x808080;
// These go in the low half of wParam; kThumbTrack also carries a position in the half above it.
constexpr uint32_t kPageUp = 2, kPageDown = 3, kThumbTrack = 5, kEndScroll = 8;

// max is the last unit, counted from 0, so the range holds max + 1 units, of which page are in
// view at once.
struct Bar {
    int32_t max = 0;
    uint32_t page = 0;
    int32_t pos = 0;
};

// One window's scroll state, made by its first qvOsGuiSetScroll and erased after its
// QV_WM_DESTROY.
struct Bars {
    Bar bar[2]; // QV_SB_HORZ, QV_SB_VERT
    QVOsWndProc next = nullptr;
    // Also an index into bar while a drag runs; -1 means no drag.
    int drag = -1;        // the bar whose thumb is dragged
    int32_t dragGrab = 0; // where on the thumb it was taken
};

CQVMutex g_lock;
std::map<QVOsWnd, Bars> g_bars QV_GUARDED_BY(g_lock);

// A bar shows only when the range exceeds the page: with max 99, a page of 99 shows it and 100
// hides it. The sum is 64-bit because max + 1 could overflow.
bool Visible(const Bar& b)
{
    return b.page > 0 && int64_t(b.max) + 1 > int64_t(b.page);
}

// The last position that still fills a page: max 99 and page 10 give 90. It is 0 when everything
// fits.
int32_t MaxPos(const Bar& b)
{
    return std::max(0, b.max - int32_t(b.page) + 1);
}

// A bar's track along its length, and its thumb within it.
struct Geometry {
    QVOsRect track;
    int32_t start, length, thumbStart, thumbLength;
};

// Works in client coordinates; drawing, hit testing and dragging all use it, so they agree on
// where the thumb is.
Geometry GeometryOf(const Bars& bars, int which, const QVOsRect& client)
{
    const Bar& b = bars.bar[which];
    // When both bars show, each stops kThick short of the shared corner so that they do not
    // overlap.
    const bool other = Visible(bars.bar[1 - which]);
    Geometry g{};
    if (which == QV_SB_VERT) {
        g.track =
            QVOsRect{client.right - kThick, 0, client.right, client.bottom - (other ? kThick : 0)};
        g.start = g.track.top;
        g.length = g.track.bottom - g.track.top;
    } else {
        g.track =
            QVOsRect{0, client.bottom - kThick, client.right - (other ? kThick : 0), client.bottom};
        g.start = g.track.left;
        g.length = g.track.right - g.track.left;
    }
    const int64_t range = int64_t(b.max) + 1;
    // The thumb's share of the track is the page's share of the range: on a track of 200 with max
    // 99, page 10 gives 20, while page 5 gives 10 and is raised to 16. The inner min keeps the
    // lower bound from passing the upper one on a track shorter than kMinThumb.
    g.thumbLength = int32_t(std::clamp<int64_t>(range > 0 ? g.length * int64_t(b.page) / range : 0,
                                                std::min(kMinThumb, g.length), g.length));
    const int32_t maxPos = MaxPos(b);
    // Position 0 puts the thumb at the track's start and maxPos at its end. With track 200, thumb
    // 20 and position 45 of 90, the offset is 180 * 45 / 90 = 90.
    g.thumbStart =
        g.start + (maxPos > 0 ? int32_t(int64_t(g.length - g.thumbLength) * b.pos / maxPos) : 0);
    return g;
}

bool Inside(const QVOsRect& r, int32_t x, int32_t y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

void DrawBars(QVOsWnd wnd, const Bars& bars)
{
    QVOsRect client{};
    if (!qvOsGuiClientRect(wnd, &client))
        return;
    QVOsDC* dc = nullptr;
    for (int which : {QV_SB_HORZ, QV_SB_VERT}) {
        if (!Visible(bars.bar[which]))
            continue;
        // Fetched at the first visible bar, so a window showing none takes no DC.
        if (!dc && !(dc = qvOsGuiGetDC(wnd)))
            return;
        const Geometry g = GeometryOf(bars, which, client);
        qvOsGuiFill(dc, g.track, kTrack);
        QVOsRect thumb = g.track;
        if (which == QV_SB_VERT) {
            thumb.top = g.thumbStart;
            thumb.bottom = g.thumbStart + g.thumbLength;
        } else {
            thumb.left = g.thumbStart;
            thumb.right = g.thumbStart + g.thumbLength;
        }
        qvOsGuiFill(dc, thumb, kThumb);
    }
    qvOsGuiReleaseDC(dc);
}

// The scroll message for a press at (x, y), or 0 when it is on no bar.
// Starts a drag on a thumb.
uint32_t Press(Bars& bars, const QVOsRect& client, int32_t x, int32_t y, int* which,
               uintptr_t* wParam)
{
    for (int w : {QV_SB_HORZ, QV_SB_VERT}) {
        if (!Visible(bars.bar[w]))
            continue;
        const Geometry g = GeometryOf(bars, w, client);
        if (!Inside(g.track, x, y))
            continue;
        const int32_t along = w == QV_SB_VERT ? y : x;
        *which = w;
        if (along < g.thumbStart) {
            *wParam = kPageUp;
        } else if (along >= g.thumbStart + g.thumbLength) {
            *wParam = kPageDown;
        } else {
            bars.drag = w;
            // Keeps the thumb from jumping to the pointer: a press at 95 on a thumb starting at 90
            // stores 5, which DragPos subtracts again.
            bars.dragGrab = along - g.thumbStart;
            *wParam = kThumbTrack | uintptr_t(uint16_t(bars.bar[w].pos)) << 16;
        }
        return w == QV_SB_VERT ? QV_WM_VSCROLL : QV_WM_HSCROLL;
    }
    return 0;
}

// The position a drag to `along` asks for.
int32_t DragPos(const Bars& bars, const QVOsRect& client, int32_t along)
{
    const Geometry g = GeometryOf(bars, bars.drag, client);
    const int32_t room = g.length - g.thumbLength;
    const int32_t maxPos = MaxPos(bars.bar[bars.drag]);
    // A thumb that fills its track cannot move, and room is the divisor below.
    if (room <= 0)
        return 0;
    // A pointer beyond either end of the track gives the first or last position. With grab 5,
    // start 0, room 180 and maxPos 90, a pointer at 113 gives 108 and so position 54.
    const int64_t at = std::clamp<int64_t>(along - bars.dragGrab - g.start, 0, room);
    return int32_t(at * maxPos / room);
}

// Decides under the lock what a mouse message means, then sends the scroll message or passes the
// original on with the lock released. The window's procedure may call qvOsGuiSetScroll in
// response, which takes the same lock.
intptr_t BarsProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    QVOsWndProc next = nullptr;
    uint32_t send = 0;
    uintptr_t sendParam = 0;
    bool swallow = false;
    {
        CQVMutexGuard guard(g_lock);
        auto it = g_bars.find(wnd);
        if (it == g_bars.end())
            return qvOsGuiDefProc(wnd, message, wParam, lParam);
        Bars& bars = it->second;
        next = bars.next;
        QVOsRect client{};
        const int32_t x = qvOsGuiLowWord(lParam), y = qvOsGuiHighWord(lParam);
        if (message == QV_WM_LBUTTONDOWN && qvOsGuiClientRect(wnd, &client)) {
            int which = 0;
            send = Press(bars, client, x, y, &which, &sendParam);
            swallow = send != 0;
        } else if (bars.drag >= 0 && message == QV_WM_MOUSEMOVE &&
                   qvOsGuiClientRect(wnd, &client)) {
            // The position is only reported, not stored: the thumb moves once the window answers
            // with qvOsGuiSetScroll.
            const int32_t pos = DragPos(bars, client, bars.drag == QV_SB_VERT ? y : x);
            send = bars.drag == QV_SB_VERT ? QV_WM_VSCROLL : QV_WM_HSCROLL;
            sendParam = kThumbTrack | uintptr_t(uint16_t(pos)) << 16;
            swallow = true;
        } else if (bars.drag >= 0 && message == QV_WM_LBUTTONUP) {
            send = bars.drag == QV_SB_VERT ? QV_WM_VSCROLL : QV_WM_HSCROLL;
            sendParam = kEndScroll;
            bars.drag = -1;
            swallow = true;
        }
    }
    if (send)
        qvOsGuiSend(wnd, send, sendParam, 0);
    if (swallow)
        return 0;
    // The window's own procedure goes first, so the bars land on top of what it painted and the
    // entry outlasts its QV_WM_DESTROY handling.
    const intptr_t result = qvOsGuiCallProc(next, wnd, message, wParam, lParam);
    if (message == QV_WM_PAINT) {
        // Drawn from a copy so that the lock is not held meanwhile. The entry is looked up again
        // because the procedure just called may have destroyed the window.
        Bars copy;
        {
            CQVMutexGuard guard(g_lock);
            auto it = g_bars.find(wnd);
            if (it == g_bars.end())
                return result;
            copy = it->second;
        }
        DrawBars(wnd, copy);
    } else if (message == QV_WM_DESTROY) {
        CQVMutexGuard guard(g_lock);
        g_bars.erase(wnd);
    }
    return result;
}

} // namespace

int qvOsGuiSetScroll(QVOsWnd wnd, int which, int32_t max, uint32_t page, int32_t pos)
{
    if ((which != QV_SB_HORZ && which != QV_SB_VERT) || !qvOsGuiIsWindow(wnd))
        return 0;
    bool install = false;
    {
        CQVMutexGuard guard(g_lock);
        // made is true only for the window's first bar, so BarsProc is installed once. Installed
        // twice, it would become its own next and call itself without end.
        auto [it, made] = g_bars.try_emplace(wnd);
        Bar& b = it->second.bar[which];
        b.max = max;
        b.page = page;
        // Needs the new max and page in place, since MaxPos reads both: with max 99 and page 10, a
        // request for 95 is stored as 90.
        b.pos = std::clamp(pos, 0, MaxPos(b));
        install = made;
    }
    if (install) {
        QVOsWndProc previous = qvOsGuiSetProc(wnd, &BarsProc);
        CQVMutexGuard guard(g_lock);
        g_bars[wnd].next = previous;
    }
    qvOsGuiInvalidate(wnd, nullptr);
    return 1;
}
