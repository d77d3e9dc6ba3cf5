/*
 * Simulates a desktop of windows, pointer, keyboard and screen in memory. Injected input is
 * logged, resolved to a target window and queued under m_lock, and a write to the eventfd makes
 * the descriptor readable. ProcessEvents then takes the whole queue and hands it to the sink with
 * the lock released. The window table and the stacking list hold the same ids; hit testing, mouse
 * capture and focus all work from them. Helpers ending in Locked expect the caller to hold m_lock,
 * while the press record has a lock of its own.
 */
#include "CQVGuiHeadless.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "CQVGuiCore.h"
#include "qvOsRandom.h"

namespace {

constexpr uint32_t kVkShift = 0x10;
constexpr uint32_t kVkControl = 0x11;
constexpr uint32_t kVkEscape = 0x1B;

// Ids are never reused in a process, even when the layer starts again. The
// first one lies at a random step of 512 above 0x400001, so that two copies
// of the layer in one process (a program and a component library it loads,
// each with its own headless desktop) do not hand out the same ids: a
// window of one can be the foreign parent of a window of the other.
QVOsWnd FirstId()
{
    // A random value of 3 gives 0x400001 + 0x600 = 0x400601. Create advances by 2, so 256 windows
    // fit before one copy reaches the next possible start.
    return 0x00400001 + (QVOsWnd(qvOsRandomRange(0, 0xFFFF)) << 9);
}
// Shared by all instances in the process, each with its own m_lock, hence atomic.
std::atomic<QVOsWnd> g_nextId{FirstId()};

} // namespace

CQVGuiHeadless::CQVGuiHeadless()
{
    // Non-blocking, so the read in ProcessEvents returns at once when nothing was signalled.
    m_eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_screen.assign(size_t(m_screenWidth) * m_screenHeight, 0);
    // Idle time counts from construction until the first input is injected.
    m_lastInputMs = int64_t(qvGuiNowMs());
}

CQVGuiHeadless::~CQVGuiHeadless()
{
    if (m_eventFd >= 0)
        close(m_eventFd);
}

void CQVGuiHeadless::ProcessEvents(IQVGuiSink& sink)
{
    std::deque<Event> events;
    {
        // The counter is cleared and the queue taken under the lock that QueueLocked holds. An
        // event is therefore either in this batch or signals the descriptor again; clearing it
        // after an unlocked swap could lose the wake for an event queued in between.
        CQVMutexGuard guard(m_lock);
        uint64_t value;
        (void)!read(m_eventFd, &value, sizeof value);
        events.swap(m_events);
    }
    // The sink runs without m_lock, so it can call back into this backend. Events queued meanwhile
    // wait for the next call.
    for (const Event& e : events)
        sink.OnInput(e.wnd, e.message, e.wParam, e.lParam);
}

QVOsWnd CQVGuiHeadless::Create(const QVOsWndCreate& c)
{
    CQVMutexGuard guard(m_lock);
    const QVOsWnd id = g_nextId.fetch_add(2);
    Window w;
    w.parent = c.parent;
    w.x = c.x;
    w.y = c.y;
    w.width = c.width;
    w.height = c.height;
    w.visible = (c.style & QV_WS_VISIBLE) != 0;
    m_windows[id] = w;
    m_stack.push_back(id);
    // Only a visible window without a parent takes the focus on creation; a child or a hidden
    // window leaves it where it was.
    if (w.visible && !c.parent)
        m_focus = id;
    return id;
}

void CQVGuiHeadless::Destroy(QVOsWnd wnd)
{
    // m_capture may go on naming the destroyed window: MouseTargetLocked looks it up in the table
    // and falls back to the window under the pointer.
    CQVMutexGuard guard(m_lock);
    m_windows.erase(wnd);
    std::erase(m_stack, wnd);
    if (m_focus == wnd)
        m_focus = 0;
}

void CQVGuiHeadless::Move(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height)
{
    CQVMutexGuard guard(m_lock);
    auto it = m_windows.find(wnd);
    if (it == m_windows.end())
        return;
    // The position is relative to the parent, as OriginLocked adds up the chain. No event is
    // queued for the sink.
    it->second.x = x;
    it->second.y = y;
    it->second.width = width;
    it->second.height = height;
}

void CQVGuiHeadless::Show(QVOsWnd wnd, bool show)
{
    CQVMutexGuard guard(m_lock);
    auto it = m_windows.find(wnd);
    if (it == m_windows.end())
        return;
    it->second.visible = show;
    // Erasing before pushing keeps each id in the stack once. Hiding leaves the window's place in
    // the stack alone.
    if (show) {
        std::erase(m_stack, wnd);
        m_stack.push_back(wnd);
    }
}

void CQVGuiHeadless::Focus(QVOsWnd wnd)
{
    CQVMutexGuard guard(m_lock);
    if (m_windows.count(wnd))
        m_focus = wnd;
}

void CQVGuiHeadless::SetState(QVOsWnd wnd, QVOsWndState state)
{
    CQVMutexGuard guard(m_lock);
    auto it = m_windows.find(wnd);
    if (it == m_windows.end())
        return;
    // Only flags and stacking change here; position, size and focus stay. Minimize keeps the
    // maximized flag, so StateFlags can report both until Restore clears them.
    Window& w = it->second;
    switch (state) {
    case QVOsWndState::Show:
        w.visible = true;
        std::erase(m_stack, wnd);
        m_stack.push_back(wnd);
        break;
    case QVOsWndState::Hide:
        w.visible = false;
        break;
    case QVOsWndState::Maximize:
        w.visible = true;
        w.maximized = true;
        w.minimized = false;
        break;
    case QVOsWndState::Minimize:
        w.minimized = true;
        break;
    case QVOsWndState::Restore:
        w.visible = true;
        w.maximized = false;
        w.minimized = false;
        break;
    case QVOsWndState::Flash:
        w.flashed = true;
        break;
    }
}

uint32_t CQVGuiHeadless::StateFlags(QVOsWnd wnd)
{
    CQVMutexGuard guard(m_lock);
    auto it = m_windows.find(wnd);
    if (it == m_windows.end())
        return 0;
    const Window& w = it->second;
    return (w.visible ? QV_STATE_VISIBLE : 0) | (w.maximized ? QV_STATE_MAXIMIZED : 0) |
        (w.minimized ? QV_STATE_MINIMIZED : 0) | (w.flashed ? QV_STATE_FLASHED : 0);
}

QVOsWnd CQVGuiHeadless::Parent(QVOsWnd wnd)
{
    CQVMutexGuard guard(m_lock);
    auto it = m_windows.find(wnd);
    return it == m_windows.end() ? 0 : it->second.parent;
}

QVOsWnd CQVGuiHeadless::Foreground()
{
    // Foreground and keyboard focus are one field, so this can be a child window if Focus was
    // called on one.
    CQVMutexGuard guard(m_lock);
    return m_focus;
}

// Adds up positions along the parent chain: a child at (10, 20) in a top-level window at (100, 50)
// gives (110, 70). Returns false and leaves the outputs alone when the chain reaches an id that is
// not in the table, such as a foreign parent.
bool CQVGuiHeadless::OriginLocked(QVOsWnd wnd, int32_t* x, int32_t* y)
{
    int32_t ox = 0, oy = 0;
    // Bounded by the number of windows, so a cycle cannot hang.
    for (size_t depth = 0; wnd && depth <= m_windows.size(); ++depth) {
        auto it = m_windows.find(wnd);
        if (it == m_windows.end())
            return false;
        ox += it->second.x;
        oy += it->second.y;
        wnd = it->second.parent;
    }
    *x = ox;
    *y = oy;
    return true;
}

bool CQVGuiHeadless::ScreenOrigin(QVOsWnd wnd, int32_t* x, int32_t* y)
{
    CQVMutexGuard guard(m_lock);
    return OriginLocked(wnd, x, y);
}

bool CQVGuiHeadless::AllocSurface(int32_t width, int32_t height, QVGuiSurface* surface)
{
    // With both sides at the limit the size is 32768 * 32768 * 4 = 2^32 bytes, which needs the
    // 64-bit size_t product below.
    if (width <= 0 || height <= 0 || width > 32768 || height > 32768)
        return false;
    const size_t bytes = size_t(width) * size_t(height) * 4;
    auto* pixels = static_cast<uint8_t*>(calloc(bytes, 1));
    if (!pixels)
        return false;
    *surface = QVGuiSurface{pixels, width, height, uint32_t(width) * 4, nullptr};
    return true;
}

void CQVGuiHeadless::FreeSurface(QVGuiSurface* surface)
{
    free(surface->pixels);
    *surface = QVGuiSurface{};
}

bool CQVGuiHeadless::ScreenSize(uint32_t* width, uint32_t* height)
{
    CQVMutexGuard guard(m_lock);
    *width = m_screenWidth;
    *height = m_screenHeight;
    return true;
}

bool CQVGuiHeadless::WorkArea(QVOsRect* rect)
{
    CQVMutexGuard guard(m_lock);
    *rect = QVOsRect{0, 0, int32_t(m_screenWidth), int32_t(m_screenHeight)};
    return true;
}

bool CQVGuiHeadless::Capture(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* bgrx,
                             uint32_t stride)
{
    CQVMutexGuard guard(m_lock);
    // A rectangle partly off the screen is refused, not clipped. The sums are 64-bit so that a
    // huge width cannot wrap past the test; on a 1024 wide screen x = 1000 with width 100 gives
    // 1100 and fails.
    if (x < 0 || y < 0 || int64_t(x) + width > m_screenWidth ||
        int64_t(y) + height > m_screenHeight)
        return false;
    // The stride is in bytes and belongs to the caller's buffer; the framebuffer's own rows are
    // packed, m_screenWidth pixels each.
    for (uint32_t row = 0; row < height; ++row)
        memcpy(bgrx + size_t(row) * stride, &m_screen[size_t(y + row) * m_screenWidth + size_t(x)],
               size_t(width) * 4);
    return true;
}

bool CQVGuiHeadless::SetScreen(uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0 || width > 16384 || height > 16384)
        return false;
    CQVMutexGuard guard(m_lock);
    // Size and pixels change under one lock because Capture and PaintScreen index m_screen by
    // m_screenWidth. The old picture is dropped, not scaled.
    m_screenWidth = width;
    m_screenHeight = height;
    m_screen.assign(size_t(width) * height, 0);
    return true;
}

bool CQVGuiHeadless::PaintScreen(const QVOsRect& rect, uint32_t rgb)
{
    CQVMutexGuard guard(m_lock);
    // Clips to the screen, with right and bottom exclusive: left -10 and right 50 paint columns 0
    // to 49. A rectangle wholly outside paints nothing and still succeeds.
    const int32_t left = std::max(rect.left, 0), top = std::max(rect.top, 0);
    const int32_t right = std::min(rect.right, int32_t(m_screenWidth));
    const int32_t bottom = std::min(rect.bottom, int32_t(m_screenHeight));
    for (int32_t y = top; y < bottom; ++y)
        for (int32_t x = left; x < right; ++x)
            m_screen[size_t(y) * m_screenWidth + size_t(x)] = rgb & 0xFFFFFF;
    return true;
}

std::vector<std::string> CQVGuiHeadless::InputLog()
{
    CQVMutexGuard guard(m_lock);
    return m_log;
}

void CQVGuiHeadless::Log(std::string line)
{
    // Every injected input passes here: it is the user's last input.
    m_lastInputMs = int64_t(qvGuiNowMs());
    m_log.push_back(std::move(line));
}

bool CQVGuiHeadless::IdleMs(uint32_t* ms)
{
    CQVMutexGuard guard(m_lock);
    // Signed arithmetic, because SetInputAge can put the last input before the clock's zero: at
    // clock 2000 an age of 5000 stores -3000, and 2000 - (-3000) gives 5000 back.
    const int64_t age = int64_t(qvGuiNowMs()) - m_lastInputMs;
    *ms = uint32_t(std::clamp<int64_t>(age, 0, UINT32_MAX));
    return true;
}

void CQVGuiHeadless::SetInputAge(uint32_t ms)
{
    CQVMutexGuard guard(m_lock);
    m_lastInputMs = int64_t(qvGuiNowMs()) - int64_t(ms);
}

// The deepest visible window under a screen point, top of the stack first.
QVOsWnd CQVGuiHeadless::WindowAtLocked(int32_t x, int32_t y, int32_t* cx, int32_t* cy)
{
    // Depth outranks stacking: a child (depth 2) wins over a top-level window (depth 1) at the
    // same point. Between equal depths the first one met, the higher in the stack, stays. When
    // nothing is hit the result is 0 and cx and cy are not written.
    QVOsWnd best = 0;
    size_t bestDepth = 0;
    for (auto it = m_stack.rbegin(); it != m_stack.rend(); ++it) {
        const Window& w = m_windows[*it];
        int32_t ox = 0, oy = 0;
        // A window whose parent chain leaves the table has no known screen origin and cannot be
        // hit.
        if (!w.visible || !OriginLocked(*it, &ox, &oy))
            continue;
        // Right and bottom edges are exclusive: a window at x 100 with width 50 takes 100 to 149.
        if (x < ox || y < oy || x >= ox + w.width || y >= oy + w.height)
            continue;
        // Counts the window and its ancestors, so a top-level window has depth 1. The bound ends
        // the walk if parents form a cycle.
        size_t depth = 1;
        for (QVOsWnd p = w.parent; p && depth <= m_windows.size(); ++depth)
            p = m_windows.count(p) ? m_windows[p].parent : 0;
        if (best && depth <= bestDepth)
            continue;
        best = *it;
        bestDepth = depth;
        *cx = x - ox;
        *cy = y - oy;
    }
    return best;
}

uintptr_t CQVGuiHeadless::FlagsLocked() const
{
    // Bits 0 to 2 are buttons 1 to 3, with button 2 the middle one; bits 8 and 9 are Shift and
    // Control, kept by InputKey in the same word.
    uintptr_t flags = 0;
    if (m_buttons & 1)
        flags |= QV_MK_LBUTTON;
    if (m_buttons & 2)
        flags |= QV_MK_MBUTTON;
    if (m_buttons & 4)
        flags |= QV_MK_RBUTTON;
    if (m_buttons & (1u << 8))
        flags |= QV_MK_SHIFT;
    if (m_buttons & (1u << 9))
        flags |= QV_MK_CONTROL;
    return flags;
}

void CQVGuiHeadless::QueueLocked(const Event& e)
{
    // Called under the lock ProcessEvents drains with. Several writes add up in the counter and
    // one read clears them, so a batch may need only one wake. The write result can be ignored: a
    // counter too full to add to is already readable.
    m_events.push_back(e);
    uint64_t one = 1;
    (void)!write(m_eventFd, &one, sizeof one);
}

bool CQVGuiHeadless::InputMove(int32_t x, int32_t y)
{
    CQVMutexGuard guard(m_lock);
    // The log and the message use the clamped position: x = 5000 on a 1024 wide screen becomes
    // 1023.
    m_pointerX = std::clamp(x, 0, int32_t(m_screenWidth) - 1);
    m_pointerY = std::clamp(y, 0, int32_t(m_screenHeight) - 1);
    Log("move " + std::to_string(m_pointerX) + " " + std::to_string(m_pointerY));
    int32_t cx = 0, cy = 0;
    if (QVOsWnd w = MouseTargetLocked(&cx, &cy))
        QueueLocked(Event{w, QV_WM_MOUSEMOVE, FlagsLocked(), qvOsGuiMakeLParam(cx, cy)});
    return true;
}

bool CQVGuiHeadless::InputButton(uint32_t button, bool down)
{
    CQVMutexGuard guard(m_lock);
    Log("button " + std::to_string(button) + (down ? " down" : " up"));
    int32_t cx = 0, cy = 0;
    const QVOsWnd w = MouseTargetLocked(&cx, &cy);
    // Wheel buttons change neither m_buttons nor the press record, and their release is only
    // logged.
    if (button >= 4) {
        // The wheel: one notch per press, screen coordinates as on X.
        if (down && w) {
            // The delta goes through 16 bits before the shift, so its sign cannot spill into
            // higher bits: -120 becomes 0xFF88 and lands as 0xFF880000 above the flags.
            const int32_t delta = button == 4 ? 120 : -120;
            QueueLocked(Event{w, QV_WM_MOUSEWHEEL,
                              FlagsLocked() | (uintptr_t(uint16_t(int16_t(delta))) << 16),
                              qvOsGuiMakeLParam(m_pointerX, m_pointerY)});
        }
        return true;
    }
    const uint32_t bit = 1u << (button - 1);
    // Updated before the message is built, so a button down message carries its own flag and the
    // matching up message does not.
    m_buttons = down ? (m_buttons | bit) : (m_buttons & ~bit);
    static constexpr uint32_t kDown[] = {QV_WM_LBUTTONDOWN, QV_WM_MBUTTONDOWN, QV_WM_RBUTTONDOWN};
    static constexpr uint32_t kUp[] = {QV_WM_LBUTTONUP, QV_WM_MBUTTONUP, QV_WM_RBUTTONUP};
    if (w)
        QueueLocked(Event{w, down ? kDown[button - 1] : kUp[button - 1], FlagsLocked(),
                          qvOsGuiMakeLParam(cx, cy)});
    if (w && down)
        m_presses.Note(TopLocked(w), qvGuiNowMs());
    return true;
}

bool CQVGuiHeadless::InputKey(uint32_t virtualKey, bool down)
{
    CQVMutexGuard guard(m_lock);
    Log("key " + std::to_string(virtualKey) + (down ? " down" : " up"));
    // Tracked even without a focus window, because later mouse messages take their Shift and
    // Control flags from here.
    if (virtualKey == kVkShift || virtualKey == kVkControl) {
        const uint32_t bit = virtualKey == kVkShift ? (1u << 8) : (1u << 9);
        m_buttons = down ? (m_buttons | bit) : (m_buttons & ~bit);
    }
    // The conditional has unsigned type, so with a 64-bit intptr_t a key up carries positive
    // 0xC0000001, without sign extension.
    if (m_focus)
        QueueLocked(Event{m_focus, down ? QV_WM_KEYDOWN : QV_WM_KEYUP, virtualKey,
                          intptr_t(down ? 1 : 0xC0000001u)});
    if (m_focus && down && virtualKey != kVkEscape)
        m_presses.Note(TopLocked(m_focus), qvGuiNowMs());
    return true;
}

// Climbs until a window has no parent or an id is not in the table, and returns that last id. A
// foreign parent is thus returned itself, and an unknown window comes back unchanged.
QVOsWnd CQVGuiHeadless::TopLocked(QVOsWnd wnd)
{
    for (size_t depth = 0; depth <= m_windows.size(); ++depth) {
        const auto it = m_windows.find(wnd);
        if (it == m_windows.end() || !it->second.parent)
            break;
        wnd = it->second.parent;
    }
    return wnd;
}

bool CQVGuiHeadless::LastPress(QVOsWnd topLevel, QVOsPress* press)
{
    return m_presses.Last(topLevel, qvGuiNowMs(), press);
}

void CQVGuiHeadless::PlacePress(QVOsWnd wnd, uint32_t ageMs)
{
    QVOsWnd top = 0;
    {
        // The table lookup needs m_lock; the press record locks for itself and is used after
        // m_lock is released.
        CQVMutexGuard guard(m_lock);
        top = TopLocked(wnd);
    }
    m_presses.Note(top, qvGuiNowMs(), ageMs);
}

QVOsWnd CQVGuiHeadless::MouseTargetLocked(int32_t* cx, int32_t* cy)
{
    int32_t ox = 0, oy = 0;
    // A captured pointer may lie outside the window: with its origin at (100, 100) and the pointer
    // at (90, 120) the client position is (-10, 20).
    if (m_capture && m_windows.count(m_capture) && OriginLocked(m_capture, &ox, &oy)) {
        *cx = m_pointerX - ox;
        *cy = m_pointerY - oy;
        return m_capture;
    }
    return WindowAtLocked(m_pointerX, m_pointerY, cx, cy);
}

bool CQVGuiHeadless::GrabPointer(QVOsWnd wnd)
{
    CQVMutexGuard guard(m_lock);
    // An unknown window is refused and the present capture stays; a known one replaces it without
    // an ungrab.
    if (!m_windows.count(wnd))
        return false;
    m_capture = wnd;
    return true;
}

void CQVGuiHeadless::UngrabPointer()
{
    CQVMutexGuard guard(m_lock);
    m_capture = 0;
}

bool CQVGuiHeadless::PointerPos(int32_t* x, int32_t* y)
{
    CQVMutexGuard guard(m_lock);
    *x = m_pointerX;
    *y = m_pointerY;
    return true;
}

QVOsWnd CQVGuiHeadless::WindowAt(int32_t x, int32_t y)
{
    CQVMutexGuard guard(m_lock);
    int32_t cx = 0, cy = 0;
    return WindowAtLocked(x, y, &cx, &cy);
}

uintptr_t CQVGuiHeadless::NextCursor()
{
    CQVMutexGuard guard(m_lock);
    // Counts up from 1, so the initial 0 is not handed out as a cursor. No image is kept for the
    // id.
    return ++m_lastCursor;
}
