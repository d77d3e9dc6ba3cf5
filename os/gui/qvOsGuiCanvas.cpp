// The canvas on a window's backing surface, the screen capture into the
// bottom-up BGR24 layout, and input injection.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <libyuv.h>
#include <memory>
#include <new>
#include <vector>

#include "CQVGuiCore.h"
#include "CQVGuiHeadless.h"
#include "qvOsGui.h"
#include "qvOsGuiDC.h"
#include "qvOsGuiDesktop.h"

namespace {

// libyuv takes int sizes; pictures beyond this are refused.
constexpr uint32_t kMaxSide = 1u << 15;

// Edges are half-open, so a rectangle with right equal to left holds no pixel. Inverted rectangles
// count as empty too, which the callers of Clip rely on.
bool Empty(const QVOsRect& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

QVOsRect Clip(const QVOsRect& r, const QVGuiSurface& s)
{
    return QVOsRect{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, s.width),
                    std::min(r.bottom, s.height)};
}

// Grows the context's one changed rectangle to the bounding box of itself and r, so 10..20 and
// then 50..60 gives 10..60 and the untouched gap is put on the screen as well.
void AddDirty(QVOsDC* dc, const QVOsRect& r)
{
    if (Empty(r))
        return;
    // An empty box is replaced, not merged: min against a (0, 0, 0, 0) box would drag the changed
    // area to the top left corner.
    if (Empty(dc->dirty)) {
        dc->dirty = r;
        return;
    }
    dc->dirty = QVOsRect{std::min(dc->dirty.left, r.left), std::min(dc->dirty.top, r.top),
                         std::max(dc->dirty.right, r.right), std::max(dc->dirty.bottom, r.bottom)};
}

// Scales a BGRX picture into target (which may reach outside the surface)
// and writes only the part inside it.
bool StretchInto(QVOsDC* dc, const QVOsRect& target, const uint8_t* src, uint32_t width,
                 uint32_t height, uint32_t stride) QV_REQUIRES(dc->wnd->surfaceLock)
{
    QVGuiSurface& s = dc->wnd->surface;
    const QVOsRect clip = Clip(target, s);
    // Nothing visible to draw counts as success, and the changed rectangle stays as it was.
    if (!s.pixels || Empty(clip))
        return true;
    const int32_t tw = target.right - target.left;
    const int32_t th = target.bottom - target.top;
    // The target's origin may lie outside the surface: libyuv only writes
    // the clip rectangle, so the origin is formed as an address value.
    const intptr_t origin =
        intptr_t(s.pixels) + intptr_t(target.top) * intptr_t(s.stride) + intptr_t(target.left) * 4;
    // The clip rectangle is given relative to the target, not to the surface. With target.left =
    // -10 the origin lies 40 bytes before the row and the clip starts at 10, so the first pixel
    // written is column 0 of the surface.
    const int r = libyuv::ARGBScaleClip(
        src, int(stride), int(width), int(height), reinterpret_cast<uint8_t*>(origin),
        int(s.stride), tw, th, clip.left - target.left, clip.top - target.top,
        clip.right - clip.left, clip.bottom - clip.top, libyuv::kFilterBilinear);
    if (r != 0)
        return false;
    // Marked after the scaling succeeded, and with the clipped part, so the rectangle put on the
    // screen stays within the surface.
    AddDirty(dc, clip);
    return true;
}

// Callers test this before they compute width * 4 or width * 3, which cannot wrap once width is at
// most 32768. The target's extents are taken in 64 bits because right - left of two arbitrary
// int32_t values can overflow; after this test StretchInto can subtract them in 32 bits.
bool PictureOk(const QVOsRect& target, uint32_t width, uint32_t height)
{
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && !Empty(target) &&
        int64_t(target.right) - target.left <= int64_t(kMaxSide) &&
        int64_t(target.bottom) - target.top <= int64_t(kMaxSide);
}

// A picture's converted pixels: the calling thread's scratch buffer, kept
// with its thread record of the running layer (reused call after call, and
// no thread_local with a destructor, which would keep a library that carries
// the layer loaded); a buffer for this call alone without a layer.
class Scratch {
public:
    explicit Scratch(size_t bytes)
    {
        CQVGuiCore* core = qvGuiCore();
        // When a layer runs but gives no buffer, Data() is null and no private buffer is tried, so
        // every user has to test Data() before converting.
        m_data = core ? core->Scratch(bytes) : nullptr;
        if (!core) {
            m_own.reset(new (std::nothrow) uint8_t[bytes]);
            m_data = m_own.get();
        }
    }
    uint8_t* Data() const { return m_data; }

private:
    // Set when no layer runs; otherwise it stays null and m_data is borrowed from the layer, so
    // the destructor frees nothing of the layer's.
    std::unique_ptr<uint8_t[]> m_own;
    uint8_t* m_data = nullptr;
};

} // namespace

// The context shares ownership of the window's record, so the record and its surfaceLock outlive a
// window destroyed while the context is still out. Null comes back without a layer, for an unknown
// window and when memory runs out. Pair it with qvOsGuiReleaseDC, which also does the putting on
// the screen.
QVOsDC* qvOsGuiGetDC(QVOsWnd wnd)
{
    CQVGuiCore* core = qvGuiCore();
    std::shared_ptr<QVGuiWnd> w = core ? core->Find(wnd) : nullptr;
    if (!w)
        return nullptr;
    QVOsDC* dc = new (std::nothrow) QVOsDC;
    if (dc)
        dc->wnd = std::move(w);
    return dc;
}

void qvOsGuiReleaseDC(QVOsDC* dc)
{
    if (!dc)
        return;
    // A memory image owns its pixels through the context, so they are freed here and nothing goes
    // to the screen. The inner block ends the guard before the delete, because deleting the
    // context can free the record that holds the mutex.
    if (dc->memory) {
        {
            CQVMutexGuard guard(dc->wnd->surfaceLock);
            delete[] dc->wnd->surface.pixels;
        }
        delete dc;
        return;
    }
    CQVGuiCore* core = qvGuiCore();
    // A context that changed nothing is just freed: no put and no QV_WM_SURFACE. The same happens
    // when the layer has stopped in the meantime.
    if (core && !Empty(dc->dirty)) {
        {
            // The lock keeps the surface in place while the backend reads it. The changed
            // rectangle is clipped again because the window may have shrunk since the drawing: a
            // change reaching to 800 in a window now 600 wide is put up to 600.
            CQVMutexGuard guard(dc->wnd->surfaceLock);
            if (dc->wnd->surface.pixels && !dc->wnd->destroyed.load())
                core->Backend().Put(dc->wnd->id, dc->wnd->surface,
                                    Clip(dc->dirty, dc->wnd->surface));
        }
        // Posted after the put and outside surfaceLock, so the message is queued once the changed
        // pixels are already in the surface.
        if (dc->wnd->style & QV_WS_NOTIFYPUT)
            core->Post(dc->wnd->id, QV_WM_SURFACE, 0, 0);
    }
    delete dc;
}

int qvOsGuiFill(QVOsDC* dc, const QVOsRect& rect, uint32_t rgb)
{
    if (!dc)
        return 0;
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    QVGuiSurface& s = dc->wnd->surface;
    const QVOsRect r = Clip(rect, s);
    // A rectangle wholly outside the client area, or a window without pixels, answers 1: there was
    // nothing to fill.
    if (!s.pixels || Empty(r))
        return 1;
    // The mask clears the top byte, so 0x00RRGGBB lands in memory as B, G, R and a zero in the
    // unused byte.
    libyuv::ARGBRect(s.pixels, int(s.stride), r.left, r.top, r.right - r.left, r.bottom - r.top,
                     rgb & 0xFFFFFF);
    AddDirty(dc, r);
    return 1;
}

int qvOsGuiDrawBGRX(QVOsDC* dc, const QVOsRect& target, const uint8_t* src, uint32_t width,
                    uint32_t height, uint32_t stride)
{
    if (!dc || !src || !PictureOk(target, width, height) || stride < width * 4)
        return 0;
    // The caller's picture is already BGRX, so it is scaled straight from src without a scratch
    // copy, and src must stay valid until the call returns.
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    return StretchInto(dc, target, src, width, height, stride) ? 1 : 0;
}

int qvOsGuiDrawRGB24(QVOsDC* dc, const QVOsRect& target, const uint8_t* src, uint32_t width,
                     uint32_t height, uint32_t stride, int bottomUp)
{
    if (!dc || !src || !PictureOk(target, width, height) || stride < width * 3)
        return 0;
    // The product is formed in size_t: the largest picture, 32768 x 32768, needs exactly 2^32
    // bytes, one more than 32 bits can hold.
    const Scratch scratch(size_t(width) * height * 4);
    uint8_t* bgrx = scratch.Data();
    if (!bgrx)
        return 0;
    // A negative height reads the rows from the last to the first.
    const int h = bottomUp ? -int(height) : int(height);
    if (libyuv::RGB24ToARGB(src, int(stride), bgrx, int(width) * 4, int(width), h) != 0)
        return 0;
    // The colour conversion ran on the scratch buffer before this lock, so other users of the
    // surface wait for the scaling alone. The converted rows are packed, hence the stride of width
    // * 4.
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    return StretchInto(dc, target, bgrx, width, height, width * 4) ? 1 : 0;
}

int qvOsGuiDrawI420(QVOsDC* dc, const QVOsRect& target, const uint8_t* src, uint32_t size,
                    uint32_t width, uint32_t height)
{
    if (!dc || !src || !PictureOk(target, width, height))
        return 0;
    // Chroma sides round up, so odd sizes keep their last column and row: 5 x 3 gives cw = 3 and
    // ch = 2, and need is 15 + 2 * 6 = 27 bytes.
    const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    const uint64_t need = uint64_t(width) * height + 2ull * cw * ch;
    if (size < need)
        return 0;
    const Scratch scratch(size_t(width) * height * 4);
    uint8_t* bgrx = scratch.Data();
    if (!bgrx)
        return 0;
    // The three planes follow each other without padding, with the strides width, cw and cw. For 5
    // x 3, U starts at byte 15 and V at byte 21.
    const uint8_t* y = src;
    const uint8_t* u = y + size_t(width) * height;
    const uint8_t* v = u + size_t(cw) * ch;
    if (libyuv::I420ToARGB(y, int(width), u, int(cw), v, int(cw), bgrx, int(width) * 4, int(width),
                           int(height)) != 0)
        return 0;
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    return StretchInto(dc, target, bgrx, width, height, width * 4) ? 1 : 0;
}

int qvOsGuiReadSurface(QVOsWnd wnd, int32_t x, int32_t y, uint32_t width, uint32_t height,
                       uint32_t* out)
{
    CQVGuiCore* core = qvGuiCore();
    std::shared_ptr<QVGuiWnd> w = core ? core->Find(wnd) : nullptr;
    if (!w || !out)
        return 0;
    return qvGuiReadRect(*w, x, y, width, height, out);
}

int qvGuiReadRect(QVGuiWnd& wnd, int32_t x, int32_t y, uint32_t width, uint32_t height,
                  uint32_t* out)
{
    CQVMutexGuard guard(wnd.surfaceLock);
    // This copies the description of the surface, not its pixels, so the guard has to stay held
    // through the row copies below.
    const QVGuiSurface s = wnd.surface;
    // A rectangle partly outside is refused, not clipped: x = 90 with width 20 on a surface 100
    // wide answers 0 and leaves out untouched. The sums are 64-bit so that a huge width cannot
    // wrap past the test.
    if (!s.pixels || x < 0 || y < 0 || int64_t(x) + width > s.width ||
        int64_t(y) + height > s.height)
        return 0;
    for (uint32_t row = 0; row < height; ++row)
        memcpy(out + size_t(row) * width, s.pixels + size_t(y + row) * s.stride + size_t(x) * 4,
               size_t(width) * 4);
    return 1;
}

// ---- Screen --------------------------------------------------------------------

int qvOsGuiScreenSize(uint32_t* width, uint32_t* height)
{
    CQVGuiCore* core = qvGuiCore();
    return core && width && height && core->Backend().ScreenSize(width, height) ? 1 : 0;
}

int qvOsGuiWorkArea(QVOsRect* rect)
{
    CQVGuiCore* core = qvGuiCore();
    return core && rect && core->Backend().WorkArea(rect) ? 1 : 0;
}

uint32_t qvOsGuiBGR24Bytes(uint32_t width, uint32_t height)
{
    // Rows round up to a multiple of 4: width 5 gives 15 bytes, padded to 16, so two rows take 32.
    // A product above UINT32_MAX is answered as 0, which qvOsGuiCaptureScreen takes as a refusal.
    const uint64_t bytes = ((uint64_t(width) * 3 + 3) & ~uint64_t(3)) * height;
    return bytes > UINT32_MAX ? 0 : uint32_t(bytes);
}

int qvOsGuiCaptureScreen(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* out,
                         uint32_t size)
{
    CQVGuiCore* core = qvGuiCore();
    uint32_t sw = 0, sh = 0;
    if (!core || !out || width == 0 || height == 0 || !core->Backend().ScreenSize(&sw, &sh))
        return 0;
    // Checked before any buffer is sized, so the sizes below are bounded by the screen.
    if (x < 0 || y < 0 || int64_t(x) + width > sw || int64_t(y) + height > sh)
        return 0;
    const uint32_t need = qvOsGuiBGR24Bytes(width, height);
    if (need == 0 || size < need)
        return 0;
    const Scratch scratch(size_t(width) * height * 4);
    uint8_t* bgrx = scratch.Data();
    if (!bgrx || !core->Backend().Capture(x, y, width, height, bgrx, width * 4))
        return 0;
    // need is the padded row size times height, so the division is exact, and height was refused
    // above when 0.
    const uint32_t rowBytes = need / height;
    // The last screen row becomes the first row of the bottom-up picture.
    if (libyuv::ARGBToRGB24(bgrx, int(width) * 4, out, int(rowBytes), int(width), -int(height)) !=
        0)
        return 0;
    return 1;
}

void qvOsGuiCaptureRelease()
{
    if (CQVGuiCore* core = qvGuiCore())
        core->Backend().ReleaseCapture();
}

int qvOsGuiInputMove(int32_t x, int32_t y)
{
    CQVGuiCore* core = qvGuiCore();
    return core && core->Backend().InputMove(x, y) ? 1 : 0;
}

int qvOsGuiInputButton(uint32_t button, int down)
{
    CQVGuiCore* core = qvGuiCore();
    // The range is tested here, before the backend is asked, and any nonzero down counts as a
    // press.
    return core && button >= 1 && button <= 5 && core->Backend().InputButton(button, down != 0) ? 1
                                                                                                : 0;
}

int qvOsGuiInputKey(uint32_t virtualKey, int down)
{
    CQVGuiCore* core = qvGuiCore();
    return core && virtualKey > 0 && virtualKey < 256 &&
            core->Backend().InputKey(virtualKey, down != 0)
        ? 1
        : 0;
}

int qvOsGuiIdleTime(uint32_t* ms)
{
    CQVGuiCore* core = qvGuiCore();
    return core && ms && core->Backend().IdleMs(ms) ? 1 : 0;
}

int qvOsGuiLastPress(QVOsWnd wnd, QVOsPress* press)
{
    CQVGuiCore* core = qvGuiCore();
    if (!core || !wnd || !press)
        return 0;
    // Up to the window whose parent is the desktop (bounded: a loop of
    // parents is no tree).
    QVOsWnd top = wnd;
    // Climbs from wnd until a window has no parent: for a child 30 in 20 in 10, the press is
    // looked up for 10. If 64 steps find no end, the window reached by then is used.
    for (int depth = 0; depth < 64; ++depth) {
        const QVOsWnd parent = core->Backend().Parent(top);
        if (!parent)
            break;
        top = parent;
    }
    return core->Backend().LastPress(top, press) ? 1 : 0;
}

uint64_t qvOsGuiPressSerial()
{
    CQVGuiCore* core = qvGuiCore();
    return core ? core->Backend().PressSerial() : 0;
}

// ---- Headless extras ---------------------------------------------------------

namespace {

CQVGuiHeadless* Headless()
{
    CQVGuiCore* core = qvGuiCore();
    // The downcast below is valid because of this test of the kind. Under another backend, or with
    // no layer, the null makes the headless calls answer 0 or an empty log.
    if (!core || core->Backend().Kind() != QVOsGuiBackend::Headless)
        return nullptr;
    return static_cast<CQVGuiHeadless*>(&core->Backend());
}

} // namespace

int qvOsGuiHeadlessSetScreen(uint32_t width, uint32_t height)
{
    CQVGuiHeadless* h = Headless();
    return h && h->SetScreen(width, height) ? 1 : 0;
}

int qvOsGuiHeadlessPaintScreen(const QVOsRect& rect, uint32_t rgb)
{
    CQVGuiHeadless* h = Headless();
    return h && h->PaintScreen(rect, rgb) ? 1 : 0;
}

std::vector<std::string> qvOsGuiHeadlessInputLog()
{
    CQVGuiHeadless* h = Headless();
    return h ? h->InputLog() : std::vector<std::string>{};
}

int qvOsGuiHeadlessPress(QVOsWnd wnd, uint32_t ageMs)
{
    CQVGuiHeadless* h = Headless();
    if (!h || !wnd)
        return 0;
    h->PlacePress(wnd, ageMs);
    return 1;
}

int qvOsGuiHeadlessSetInputAge(uint32_t ms)
{
    CQVGuiHeadless* h = Headless();
    if (!h)
        return 0;
    h->SetInputAge(ms);
    return 1;
}

// ---- Text --------------------------------------------------------------------

namespace {

// FreeType with DejaVu Sans, then WenQuanYi Micro Hei for what DejaVu has
// not (Chinese); loaded once, used under one lock (FreeType faces are not
// thread-safe).
struct QVGuiFonts {
    CQVMutex lock;
    FT_Library library = nullptr;                   // set by the constructor
    // The order is the order of preference in GlyphOf, and the first face also sets the baseline.
    // A font file that does not load is left out, so the list may hold one face or none.
    std::vector<FT_Face> faces QV_GUARDED_BY(lock); // filled by the constructor
    QVGuiFonts()
    {
        if (FT_Init_FreeType(&library) != 0) {
            library = nullptr;
            return;
        }
        for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                 "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"}) {
            FT_Face face = nullptr;
            if (FT_New_Face(library, path, 0, &face) == 0)
                faces.push_back(face);
        }
    }
    ~QVGuiFonts()
    {
        // Faces go before the library: FT_Done_FreeType releases the faces it still has, and a
        // later FT_Done_Face would touch freed memory.
        for (FT_Face face : faces)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }
};

QVGuiFonts& Fonts()
{
    // Built on the first text drawn, so a process that draws no text opens no font file. The
    // language makes this first construction safe against concurrent callers.
    static QVGuiFonts fonts;
    return fonts;
}

// The next code point of a UTF-8 text (a bad byte reads as U+FFFD).
uint32_t NextCodePoint(const char*& p)
{
    const auto* s = reinterpret_cast<const uint8_t*>(p);
    uint32_t cp = s[0];
    int more = 0;
    if (cp >= 0xF0 && cp < 0xF8) {
        cp &= 0x07;
        more = 3;
    } else if (cp >= 0xE0) {
        cp &= 0x0F;
        more = 2;
    } else if (cp >= 0xC0) {
        cp &= 0x1F;
        more = 1;
    } else if (cp >= 0x80) {
        ++p;
        return 0xFFFD;
    }
    ++p;
    for (int i = 0; i < more; ++i, ++p) {
        // p stays on the byte that broke the sequence, which is then read as the start of the next
        // character. A text cut off in mid-sequence therefore stops at its zero instead of running
        // past it.
        if ((uint8_t(*p) & 0xC0) != 0x80)
            return 0xFFFD;
        cp = cp << 6 | (uint8_t(*p) & 0x3F);
    }
    return cp;
}

struct Glyph {
    FT_Face face;
    FT_UInt index;
};

Glyph GlyphOf(QVGuiFonts& fonts, uint32_t cp) QV_REQUIRES(fonts.lock)
{
    for (FT_Face face : fonts.faces)
        if (FT_UInt index = FT_Get_Char_Index(face, cp))
            return Glyph{face, index};
    return Glyph{nullptr, 0};
}

// Blends a rendered glyph's coverage at pen position (x, baseline) into
// the surface, clipped to clip.
void BlendGlyph(QVGuiSurface& s, const FT_Bitmap& bm, int32_t left, int32_t top, uint32_t rgb,
                const QVOsRect& clip)
{
    for (uint32_t row = 0; row < bm.rows; ++row) {
        const int32_t y = top + int32_t(row);
        if (y < clip.top || y >= clip.bottom)
            continue;
        for (uint32_t col = 0; col < bm.width; ++col) {
            const int32_t x = left + int32_t(col);
            // Coverage from 0 (untouched) to 255 (full text colour); rows in the bitmap are pitch
            // bytes apart, which may differ from its width.
            const uint32_t a = bm.buffer[size_t(row) * size_t(bm.pitch) + col];
            if (x < clip.left || x >= clip.right || a == 0)
                continue;
            uint8_t* px = s.pixels + size_t(y) * s.stride + size_t(x) * 4;
            // Channel 0 is blue, the low byte of rgb and the first byte of the pixel. The fourth
            // byte is left alone.
            for (int c = 0; c < 3; ++c) {
                const uint32_t fg = (rgb >> (8 * c)) & 0xFF;
                // Adding 127 rounds to the nearest value: colour 200 at coverage 128 over 100
                // gives (25600 + 12700 + 127) / 255 = 150.
                px[c] = uint8_t((fg * a + px[c] * (255 - a) + 127) / 255);
            }
        }
    }
}

} // namespace

int qvOsGuiDrawText(QVOsDC* dc, const QVOsRect& rect, const char* utf8, uint32_t rgb,
                    uint32_t pixelHeight, uint32_t align)
{
    if (!dc || !utf8 || pixelHeight == 0 || pixelHeight > 512)
        return 0;
    QVGuiFonts& fonts = Fonts();
    // Held to the end, because loading a glyph overwrites the face's single glyph slot.
    // surfaceLock is taken inside it, so code that needs both must keep this order or risk a
    // deadlock.
    CQVMutexGuard fontGuard(fonts.lock);
    if (fonts.faces.empty())
        return 0;
    // The faces are shared by all callers, so the size an earlier call left behind has to be
    // replaced each time. A width of 0 means the same as the height.
    for (FT_Face face : fonts.faces)
        FT_Set_Pixel_Sizes(face, 0, pixelHeight);
    // First the line's width, for the centring.
    int64_t width = 0;
    for (const char* p = utf8; *p;) {
        const Glyph g = GlyphOf(fonts, NextCodePoint(p));
        if (g.face && FT_Load_Glyph(g.face, g.index, FT_LOAD_DEFAULT) == 0)
            width += g.face->glyph->advance.x >> 6;
    }
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    QVGuiSurface& s = dc->wnd->surface;
    const QVOsRect clip = Clip(rect, s);
    if (!s.pixels || Empty(clip))
        return 1;
    const FT_Face first = fonts.faces.front();
    const int32_t ascent = int32_t(first->size->metrics.ascender >> 6);
    // FreeType gives the descender as a negative number below the baseline; negated, it is a
    // height that can be added to the ascent.
    const int32_t descent = int32_t(-first->size->metrics.descender >> 6);
    int32_t penX = align == QV_TEXT_LEFT
        ? rect.left
        : rect.left + int32_t((int64_t(rect.right - rect.left) - width) / 2);
    // Centres ascent plus descent, not the inked shapes, so texts of different letters line up.
    // With top 0, bottom 40, ascent 15 and descent 4 the baseline is 10 + 15 = 25.
    const int32_t baseline = rect.top + (rect.bottom - rect.top - ascent - descent) / 2 + ascent;
    for (const char* p = utf8; *p;) {
        const Glyph g = GlyphOf(fonts, NextCodePoint(p));
        if (!g.face || FT_Load_Glyph(g.face, g.index, FT_LOAD_RENDER) != 0)
            continue; // a glyph no font has draws nothing
        const FT_GlyphSlot slot = g.face->glyph;
        // BlendGlyph reads one coverage byte a pixel, so a bitmap in another format is not drawn,
        // though the pen still moves past it. bitmap_top counts upward from the baseline, hence
        // the subtraction.
        if (slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY)
            BlendGlyph(s, slot->bitmap, penX + slot->bitmap_left, baseline - slot->bitmap_top, rgb,
                       clip);
        penX += int32_t(slot->advance.x >> 6);
    }
    // Marks the whole clipped rectangle, not the bounds of the glyphs.
    AddDirty(dc, clip);
    return 1;
}
