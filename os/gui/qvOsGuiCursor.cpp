// Pointer capture, the pointer's position, the window under a point, and
// cursors: the font cursors and Windows cursor files, which the layer reads
// itself (.cur: a directory of images, each a 40-byte bitmap header, the
// colour rows bottom-up and a 1-bit AND mask) and hands to the backend as
// premultiplied ARGB.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "CQVGuiCore.h"
#include "qvOsGui.h"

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
constexpr long kMaxCursorFile = 1 << 20;
constexpr uint32_t kMaxCursorSide = 256;

uint32_t Le16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t Le32(const uint8_t* p)
{
    return Le16(p) | Le16(p + 2) << 16;
}

bool ReadFile(const char* path, std::vector<uint8_t>* data)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    bool ok = false;
    if (fseek(f, 0, SEEK_END) == 0) {
        const long size = ftell(f);
        if (size > 0 && size <= kMaxCursorFile && fseek(f, 0, SEEK_SET) == 0) {
            try {
                data->resize(size_t(size));
                ok = fread(data->data(), 1, data->size(), f) == data->size();
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
    }
    fclose(f);
    return ok;
}

// The first image of a cursor file as premultiplied ARGB, rows top first.
// false for anything that is not a cursor of 24 or 32 bits a pixel.
bool qvGuiParseCursorFile(const std::vector<uint8_t>& file, std::vector<uint32_t>* argb,
                          uint32_t* width, uint32_t* height, int32_t* hotX, int32_t* hotY)
{
    const size_t size = file.size();
    const uint8_t* d = file.data();
    if (size < 6 + 16 || Le16(d) != 0 || Le16(d + 2) != 2 || Le16(d + 4) == 0)
        return false;
    const uint8_t* entry = d + 6;
    const uint32_t hx = Le16(entry + 4), hy = Le16(entry + 6);
    const uint32_t bytes = Le32(entry + 8), offset = Le32(entry + 12);
    if (offset > size || bytes > size - offset || bytes < 40)
        return false;
    const uint8_t* bmp = d + offset;
    const uint32_t headerSize = Le32(bmp);
    const int32_t w = int32_t(Le32(bmp + 4)), h2 = int32_t(Le32(bmp + 8));
    const uint32_t bits = Le16(bmp + 14), compression = Le32(bmp + 16);
    if (headerSize < 40 || headerSize > bytes || w <= 0 || h2 <= 0 || (h2 & 1) ||
        uint32_t(w) > kMaxCursorSide || uint32_t(h2 / 2) > kMaxCursorSide ||
        (bits != 24 && bits != 32) || compression != 0)
        return false;
    const uint32_t h = uint32_t(h2 / 2);
    const uint64_t colourStride = (uint64_t(w) * bits + 31) / 32 * 4;
    const uint64_t maskStride = (uint64_t(w) + 31) / 32 * 4;
    const uint64_t need = headerSize + colourStride * h + maskStride * h;
    if (need > bytes)
        return false;
    const uint8_t* colour = bmp + headerSize;
    const uint8_t* mask = colour + colourStride * h;
    bool anyAlpha = false;
    if (bits == 32)
        for (uint32_t y = 0; y < h && !anyAlpha; ++y)
            for (int32_t x = 0; x < w && !anyAlpha; ++x)
                anyAlpha = colour[y * colourStride + x * 4 + 3] != 0;
    try {
        argb->assign(size_t(w) * h, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t y = 0; y < h; ++y) {
        // Row y of the picture is row h - 1 - y of the file.
        const uint8_t* c = colour + (h - 1 - y) * colourStride;
        const uint8_t* m = mask + (h - 1 - y) * maskStride;
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = c + size_t(x) * (bits / 8);
            uint32_t a = 0;
            if (anyAlpha)
                a = p[3];
            else
                a = (m[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
            const uint32_t r = p[2] * a / 255, g = p[1] * a / 255, b = p[0] * a / 255;
            (*argb)[size_t(y) * w + x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
    *width = uint32_t(w);
    *height = h;
    *hotX = int32_t(std::min(hx, uint32_t(w) - 1));
    *hotY = int32_t(std::min(hy, h - 1));
    return true;
}

} // namespace

int qvOsGuiSetCapture(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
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
    std::vector<uint32_t> argb;
    uint32_t w = 0, h = 0;
    int32_t hx = 0, hy = 0;
    if (!core || !path || !ReadFile(path, &file) ||
        !qvGuiParseCursorFile(file, &argb, &w, &h, &hx, &hy))
        return nullptr;
    QVOsCursor* c = new (std::nothrow) QVOsCursor;
    if (!c)
        return nullptr;
    c->width = w;
    c->height = h;
    c->hotX = hx;
    c->hotY = hy;
    c->backendId = core->Backend().CursorImage(argb.data(), w, h, hx, hy);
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
    if (core) {
        for (QVOsWnd wnd : showing)
            if (core->Find(wnd))
                core->Backend().DefineCursor(wnd, 0);
        core->Backend().CursorFree(cursor->backendId);
    }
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
    CQVMutexGuard guard(g_lock);
    auto it = g_cursorsOn.find(wnd);
    return it == g_cursorsOn.end() ? nullptr : it->second;
}

int qvOsGuiCursorInfo(const QVOsCursor* cursor, uint32_t* shape, uint32_t* width, uint32_t* height,
                      int32_t* hotX, int32_t* hotY)
{
    if (!cursor)
        return 0;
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
