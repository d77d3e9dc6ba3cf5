// Pointer capture, the pointer's position, the window under a point, and
// cursors: the font cursors and Windows cursor files, which the layer reads
// itself (qvGuiIconFile.h) and hands to the backend as premultiplied ARGB.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "CQVGuiCore.h"
#include "qvGuiIconFile.h"
#include "qvOsGui.h"

// Keeps the pointer capture and each window's cursor in two records under one lock, and passes the
// visible work to the backend of the core. A cursor starts in one of the two load functions, is
// put on windows by qvOsGuiSetCursor and ends in qvOsGuiDestroyCursor, which first takes it off
// the windows recorded as showing it. The window map holds plain pointers and owns none of them,
// so a cursor must be ended through that function. Backend calls are made outside the lock.
struct QVOsCursor {
    uintptr_t backendId = 0;
    uint32_t shape = 0; // QV_CURSOR_*, 0 for an image
    uint32_t width = 0, height = 0;
    int32_t hotX = 0, hotY = 0;
};

namespace {

CQVMutex g_lock;
QVOsWnd g_capture QV_GUARDED_BY(g_lock) = 0;
std::map<QVOsWnd, QVOsCursor*> g_cursorsOn QV_GUARDED_BY(g_lock); // what each window shows

// Cursor files beyond this size are refused before they are read.
constexpr uint32_t kMaxCursorFile = 1 << 20;

} // namespace

int qvOsGuiSetCapture(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    // The grab comes before the record, so a refused grab leaves the earlier capture as it was.
    if (!core || !core->Find(wnd) || !core->Backend().GrabPointer(wnd))
        return 0;
    CQVMutexGuard guard(g_lock);
    g_capture = wnd;
    return 1;
}

void qvOsGuiReleaseCapture()
{
    CQVGuiCore* core = qvGuiCore();
    {
        CQVMutexGuard guard(g_lock);
        // Testing and clearing under one lock lets just one of two concurrent callers go on to the
        // ungrab; with no capture recorded the backend is not called.
        if (!g_capture)
            return;
        g_capture = 0;
    }
    if (core)
        core->Backend().UngrabPointer();
}

int qvOsGuiGrabKeyboard(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    return core && core->Find(wnd) && core->Backend().GrabKeyboard(wnd) ? 1 : 0;
}

void qvOsGuiUngrabKeyboard()
{
    if (CQVGuiCore* core = qvGuiCore())
        core->Backend().UngrabKeyboard();
}

QVOsWnd qvOsGuiGetCapture()
{
    CQVGuiCore* core = qvGuiCore();
    CQVMutexGuard guard(g_lock);
    // A window that went away holds nothing.
    if (g_capture && (!core || !core->Find(g_capture)))
        g_capture = 0;
    return g_capture;
}

int qvOsGuiCursorPos(int32_t* x, int32_t* y)
{
    CQVGuiCore* core = qvGuiCore();
    return core && x && y && core->Backend().PointerPos(x, y) ? 1 : 0;
}

QVOsWnd qvOsGuiWindowFromPoint(int32_t x, int32_t y)
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Backend().WindowAt(x, y) : 0;
}

int qvOsGuiClientToScreen(QVOsWnd wnd, int32_t* x, int32_t* y)
{
    CQVGuiCore* core = qvGuiCore();
    int32_t ox = 0, oy = 0;
    // The position is fetched into locals first, so on failure the caller's point stays unchanged.
    // Point (5, 7) in a window at (100, 50) becomes (105, 57).
    if (!core || !x || !y || !core->Position(wnd, &ox, &oy))
        return 0;
    *x += ox;
    *y += oy;
    return 1;
}

QVOsCursor* qvOsGuiLoadCursor(uint32_t shape)
{
    CQVGuiCore* core = qvGuiCore();
    if (!core || (shape != QV_CURSOR_ARROW && shape != QV_CURSOR_CROSS))
        return nullptr;
    QVOsCursor* c = new (std::nothrow) QVOsCursor;
    if (!c)
        return nullptr;
    c->shape = shape;
    c->backendId = core->Backend().CursorFont(shape);
    // An id of 0 is the backend's refusal, so no cursor object exists without a backend cursor
    // behind it.
    if (!c->backendId) {
        delete c;
        return nullptr;
    }
    return c;
}

QVOsCursor* qvOsGuiLoadCursorFile(const char* path)
{
    CQVGuiCore* core = qvGuiCore();
    std::vector<uint8_t> file;
    QVGuiIconFileImage image;
    if (!core || !path || !qvGuiReadSmallFile(path, kMaxCursorFile, &file) ||
        !qvGuiParseIconFile(file, QV_ICONFILE_CURSOR, &image))
        return nullptr;
    // The backend takes premultiplied alpha.
    for (uint32_t& p : image.argb) {
        // Each channel is scaled by alpha and rounded down: 0x80FF4000 has a = 128, so r = 255 *
        // 128 / 255 = 128, g = 64 * 128 / 255 = 32 and b = 0, giving 0x80802000.
        const uint32_t a = p >> 24;
        const uint32_t r = ((p >> 16) & 0xFF) * a / 255, g = ((p >> 8) & 0xFF) * a / 255,
                       b = (p & 0xFF) * a / 255;
        p = a << 24 | r << 16 | g << 8 | b;
    }
    QVOsCursor* c = new (std::nothrow) QVOsCursor;
    if (!c)
        return nullptr;
    c->width = image.width;
    c->height = image.height;
    c->hotX = image.hotX;
    c->hotY = image.hotY;
    c->backendId = core->Backend().CursorImage(image.argb.data(), image.width, image.height,
                                               image.hotX, image.hotY);
    if (!c->backendId) {
        delete c;
        return nullptr;
    }
    return c;
}

void qvOsGuiDestroyCursor(QVOsCursor* cursor)
{
    if (!cursor)
        return;
    CQVGuiCore* core = qvGuiCore();
    if (!core) {
        // No layer (it ended, maybe with the process): nothing of it is
        // touched, the windows went with it.
        delete cursor;
        return;
    }
    // Windows are gathered under the lock and reset after it is released; one cursor may be on
    // several windows, so the whole map is walked.
    std::vector<QVOsWnd> showing;
    {
        CQVMutexGuard guard(g_lock);
        for (auto it = g_cursorsOn.begin(); it != g_cursorsOn.end();) {
            if (it->second == cursor) {
                showing.push_back(it->first);
                it = g_cursorsOn.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Windows go back to cursor 0 before the backend cursor is freed, so none is left defined with
    // a freed id.
    for (QVOsWnd wnd : showing)
        if (core->Find(wnd))
            core->Backend().DefineCursor(wnd, 0);
    core->Backend().CursorFree(cursor->backendId);
    delete cursor;
}

QVOsCursor* qvOsGuiSetCursor(QVOsWnd wnd, QVOsCursor* cursor)
{
    CQVGuiCore* core = qvGuiCore();
    if (!core || !core->Find(wnd))
        return nullptr;
    QVOsCursor* old = nullptr;
    {
        CQVMutexGuard guard(g_lock);
        auto it = g_cursorsOn.find(wnd);
        if (it != g_cursorsOn.end())
            old = it->second;
        // A null cursor removes the entry instead of storing null, so a found entry means a cursor
        // was set. The old cursor is handed back, not freed.
        if (cursor)
            g_cursorsOn[wnd] = cursor;
        else if (it != g_cursorsOn.end())
            g_cursorsOn.erase(it);
    }
    core->Backend().DefineCursor(wnd, cursor ? cursor->backendId : 0);
    return old;
}

QVOsCursor* qvOsGuiGetCursor(QVOsWnd wnd)
{
    // A window that went keeps no cursor (its handle may come back).
    CQVGuiCore* core = qvGuiCore();
    const bool live = core && core->Find(wnd);
    CQVMutexGuard guard(g_lock);
    auto it = g_cursorsOn.find(wnd);
    if (it == g_cursorsOn.end())
        return nullptr;
    if (!live) {
        g_cursorsOn.erase(it);
        return nullptr;
    }
    return it->second;
}

void qvGuiCursorsForget()
{
    CQVMutexGuard guard(g_lock);
    // Drops the pointers only; the cursor objects still have to be destroyed by whoever holds
    // them.
    g_cursorsOn.clear();
    g_capture = 0;
}

int qvOsGuiCursorInfo(const QVOsCursor* cursor, uint32_t* shape, uint32_t* width, uint32_t* height,
                      int32_t* hotX, int32_t* hotY)
{
    if (!cursor)
        return 0;
    // Each output may be null. A font cursor reports size and hot spot 0, one from a file reports
    // shape 0.
    if (shape)
        *shape = cursor->shape;
    if (width)
        *width = cursor->width;
    if (height)
        *height = cursor->height;
    if (hotX)
        *hotX = cursor->hotX;
    if (hotY)
        *hotY = cursor->hotY;
    return 1;
}
