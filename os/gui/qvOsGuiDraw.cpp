// Pens and shapes on the canvas, and memory images. A shape is first marked
// in a coverage mask over its bounding box (clipped to the surface), then
// every marked pixel is mixed once: so overlapping segments and joints of
// one shape never mix a pixel twice, and the not-XOR mix drawn twice gives
// the pixels back.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "qvOsGui.h"
#include "qvOsGuiDC.h"

namespace {

constexpr uint32_t kMaxSide = 1u << 15;
// Coordinates beyond this are refused, so that sums of coordinates and
// widths stay far inside 32 bits and a segment's walk stays short.
constexpr int32_t kMaxCoord = 1 << 16;

bool CoordOk(int32_t v)
{
    return v > -kMaxCoord && v < kMaxCoord;
}

// The coverage of one shape over the rectangle `area` (surface coordinates).
class Mask {
public:
    bool Begin(const QVOsRect& area)
    {
        m_area = area;
        m_w = area.right - area.left;
        m_h = area.bottom - area.top;
        if (m_w <= 0 || m_h <= 0)
            return false;
        try {
            m_bits.assign(size_t(m_w) * m_h, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // Marks x0..x1 (inclusive) of row y.
    void Span(int32_t y, int32_t x0, int32_t x1)
    {
        if (y < m_area.top || y >= m_area.bottom)
            return;
        x0 = std::max(x0, m_area.left);
        x1 = std::min(x1, m_area.right - 1);
        if (x0 > x1)
            return;
        memset(&m_bits[size_t(y - m_area.top) * m_w + (x0 - m_area.left)], 1, size_t(x1 - x0 + 1));
    }
    void Box(int32_t x0, int32_t y0, int32_t x1, int32_t y1) // inclusive corners
    {
        if (x1 < m_area.left || x0 >= m_area.right)
            return;
        x0 = std::max(x0, m_area.left);
        x1 = std::min(x1, m_area.right - 1);
        const int32_t top = std::max(y0, m_area.top), bottom = std::min(y1, m_area.bottom - 1);
        if (x0 == x1) {
            // One column (a wide band's step): a tight walk down the mask.
            uint8_t* bit = m_bits.data() + (x0 - m_area.left);
            for (int32_t y = top; y <= bottom; ++y)
                bit[size_t(y - m_area.top) * m_w] = 1;
            return;
        }
        for (int32_t y = top; y <= bottom; ++y)
            Span(y, x0, x1);
    }
    // A round pen tip of width w centred on (x, y).
    void Dot(int32_t x, int32_t y, int32_t w)
    {
        if (w <= 1) {
            Span(y, x, x);
            return;
        }
        // Cells (i, j) of the w x w square whose centre offsets
        // dx = 2i + 1 - w and dy = 2j + 1 - w (in half pixels) lie within
        // the circle of diameter w: |dx| <= m with m = floor(sqrt(w² - dy²)).
        const int64_t r2 = int64_t(w) * w;
        for (int32_t j = 0; j < w; ++j) {
            const int64_t dy = 2 * j + 1 - w;
            const int64_t rest = r2 - dy * dy;
            int64_t m = int64_t(std::sqrt(double(rest)));
            while (m * m > rest)
                --m;
            while ((m + 1) * (m + 1) <= rest)
                ++m;
            // 2i + 1 - w in [-m, m]
            const int64_t first = (w - 1 - m + 1) / 2, last = (w - 1 + m) / 2;
            if (first <= last)
                Span(y + j - w / 2, x + int32_t(first) - w / 2, x + int32_t(last) - w / 2);
        }
    }
    // Mixes the pen colour into every marked pixel of the surface.
    void Apply(QVGuiSurface& s, uint32_t rgb, uint32_t mix, QVOsRect* touched) const
    {
        QVOsRect t{m_area.right, m_area.bottom, m_area.left, m_area.top};
        for (int32_t row = 0; row < m_h; ++row) {
            const uint8_t* bits = &m_bits[size_t(row) * m_w];
            const int32_t y = m_area.top + row;
            uint32_t* px = reinterpret_cast<uint32_t*>(s.pixels + size_t(y) * s.stride);
            for (int32_t col = 0; col < m_w; ++col) {
                if (!bits[col])
                    continue;
                const int32_t x = m_area.left + col;
                px[x] = mix == QV_MIX_NOTXOR ? (~(rgb ^ px[x])) & 0xFFFFFF : rgb;
                t.left = std::min(t.left, x);
                t.right = std::max(t.right, x + 1);
                t.top = std::min(t.top, y);
                t.bottom = std::max(t.bottom, y + 1);
            }
        }
        *touched = t;
    }

private:
    QVOsRect m_area{};
    int32_t m_w = 0, m_h = 0;
    std::vector<uint8_t> m_bits;
};

// The mask's area: the shape's box widened by the pen, inside the surface.
// A mask lives for one shape (no thread_local with a destructor: a library
// that carries the layer must stay unloadable by the threads that drew).
bool BeginMask(Mask& mask, const QVGuiSurface& s, int32_t left, int32_t top, int32_t right,
               int32_t bottom, int32_t w)
{
    const int32_t pad = w / 2 + 1;
    const QVOsRect area{std::max(left - pad, 0), std::max(top - pad, 0),
                        std::min(right + pad + 1, s.width), std::min(bottom + pad + 1, s.height)};
    return mask.Begin(area);
}

// One segment: a width-1 line leaves out its end point; a wider one is a
// band of width w across its main direction with round ends.
void MarkSegment(Mask& m, QVOsPoint a, QVOsPoint b, int32_t w)
{
    const int32_t dx = std::abs(b.x - a.x), dy = std::abs(b.y - a.y);
    const int32_t sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
    int32_t err = dx - dy;
    int32_t x = a.x, y = a.y;
    const bool xMajor = dx >= dy;
    for (;;) {
        const bool end = x == b.x && y == b.y;
        if (end && w <= 1)
            break;
        if (w <= 1)
            m.Span(y, x, x);
        else if (xMajor)
            m.Box(x, y - w / 2, x, y - w / 2 + w - 1);
        else
            m.Span(y, x - w / 2, x - w / 2 + w - 1);
        if (end)
            break;
        const int32_t e2 = 2 * err;
        if (e2 > -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 < dx) {
            err += dx;
            y += sy;
        }
    }
    if (w > 1) {
        m.Dot(a.x, a.y, w);
        m.Dot(b.x, b.y, w);
    }
}

QVOsRect Normal(const QVOsRect& r)
{
    return QVOsRect{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
                    std::max(r.top, r.bottom)};
}

bool RectOk(const QVOsRect& r)
{
    return CoordOk(r.left) && CoordOk(r.top) && CoordOk(r.right) && CoordOk(r.bottom);
}

int32_t Width(const QVOsPen& pen)
{
    return int32_t(std::clamp<uint32_t>(pen.width, 1, 1024));
}

void AddDirty(QVOsDC* dc, const QVOsRect& r)
{
    if (r.right <= r.left || r.bottom <= r.top)
        return;
    QVOsRect& d = dc->dirty;
    if (d.right <= d.left || d.bottom <= d.top) {
        d = r;
        return;
    }
    d = QVOsRect{std::min(d.left, r.left), std::min(d.top, r.top), std::max(d.right, r.right),
                 std::max(d.bottom, r.bottom)};
}

void Finish(const Mask& mask, QVOsDC* dc, const QVOsPen& pen, uint32_t mix)
    QV_REQUIRES(dc->wnd->surfaceLock)
{
    QVOsRect touched{};
    mask.Apply(dc->wnd->surface, pen.rgb & 0xFFFFFF, mix, &touched);
    AddDirty(dc, touched);
}

} // namespace

int qvOsGuiPolyline(QVOsDC* dc, const QVOsPoint* points, uint32_t count, const QVOsPen& pen,
                    uint32_t mix)
{
    if (!dc || !points || count == 0 || count > 65536 || mix > QV_MIX_NOTXOR)
        return 0;
    int32_t l = points[0].x, t = points[0].y, r = l, b = t;
    for (uint32_t i = 0; i < count; ++i) {
        if (!CoordOk(points[i].x) || !CoordOk(points[i].y))
            return 0;
        l = std::min(l, points[i].x);
        r = std::max(r, points[i].x);
        t = std::min(t, points[i].y);
        b = std::max(b, points[i].y);
    }
    if (count < 2)
        return 1;
    const int32_t w = Width(pen);
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    QVGuiSurface& s = dc->wnd->surface;
    Mask mask;
    if (!s.pixels || !BeginMask(mask, s, l, t, r, b, w))
        return 1;
    for (uint32_t i = 1; i < count; ++i)
        MarkSegment(mask, points[i - 1], points[i], w);
    Finish(mask, dc, pen, mix);
    return 1;
}

int qvOsGuiRectangle(QVOsDC* dc, const QVOsRect& rect, const QVOsPen& pen, uint32_t mix)
{
    if (!dc || !RectOk(rect) || mix > QV_MIX_NOTXOR)
        return 0;
    const QVOsRect n = Normal(rect);
    if (n.right - n.left < 1 || n.bottom - n.top < 1)
        return 1;
    const int32_t w = Width(pen);
    // The outline's outer edge; the pen is centred on the rectangle's edge.
    const int32_t ol = n.left - w / 2, ot = n.top - w / 2;
    const int32_t orr = n.right - 1 - w / 2 + w - 1, ob = n.bottom - 1 - w / 2 + w - 1;
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    QVGuiSurface& s = dc->wnd->surface;
    Mask mask;
    if (!s.pixels || !BeginMask(mask, s, ol, ot, orr, ob, 0))
        return 1;
    for (int32_t y = std::max(ot, 0); y <= ob && y < s.height; ++y) {
        if (y < ot + w || y > ob - w) {
            mask.Span(y, ol, orr);
        } else {
            mask.Span(y, ol, std::min(ol + w - 1, orr));
            mask.Span(y, std::max(orr - w + 1, ol), orr);
        }
    }
    Finish(mask, dc, pen, mix);
    return 1;
}

int qvOsGuiEllipse(QVOsDC* dc, const QVOsRect& rect, const QVOsPen& pen, uint32_t mix)
{
    if (!dc || !RectOk(rect) || mix > QV_MIX_NOTXOR)
        return 0;
    const QVOsRect n = Normal(rect);
    if (n.right - n.left < 1 || n.bottom - n.top < 1)
        return 1;
    const int32_t w = Width(pen);
    // Centre and radii of the outline through the pixel centres of the
    // bounding box's edge pixels; the ring runs half the pen to each side.
    const double cx = (n.left + n.right - 1) / 2.0, cy = (n.top + n.bottom - 1) / 2.0;
    const double rx = (n.right - n.left - 1) / 2.0, ry = (n.bottom - n.top - 1) / 2.0;
    const double half = w / 2.0;
    const double ox = rx + half, oy = ry + half;
    const double ix = rx - half, iy = ry - half;
    const int32_t top = int32_t(std::floor(cy - oy)), bottom = int32_t(std::ceil(cy + oy));
    const int32_t left = int32_t(std::floor(cx - ox)), right = int32_t(std::ceil(cx + ox));
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    QVGuiSurface& s = dc->wnd->surface;
    Mask mask;
    if (!s.pixels || !BeginMask(mask, s, left, top, right, bottom, 0))
        return 1;
    const int32_t y0 = std::max(top, int32_t(0)), y1 = std::min(bottom, s.height - 1);
    for (int32_t y = y0; y <= y1; ++y) {
        const double dy = y - cy;
        const double qo = 1.0 - (dy * dy) / (oy * oy);
        if (qo < 0)
            continue;
        const double xo = ox * std::sqrt(qo);
        // Pixels whose centre lies inside the outer ellipse...
        const int32_t a0 = int32_t(std::ceil(cx - xo)), a1 = int32_t(std::floor(cx + xo));
        const double qi = (ix > 0 && iy > 0) ? 1.0 - (dy * dy) / (iy * iy) : -1.0;
        if (qi <= 0) {
            mask.Span(y, a0, a1);
            continue;
        }
        // ...and not strictly inside the inner one.
        const double xi = ix * std::sqrt(qi);
        const int32_t b0 = int32_t(std::floor(cx - xi)) + 1, b1 = int32_t(std::ceil(cx + xi)) - 1;
        mask.Span(y, a0, std::min(a1, b0 - 1));
        mask.Span(y, std::max(a0, b1 + 1), a1);
    }
    Finish(mask, dc, pen, mix);
    return 1;
}

QVOsDC* qvOsGuiCreateMemDC(uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return nullptr;
    std::unique_ptr<QVOsDC> dc(new (std::nothrow) QVOsDC);
    if (!dc)
        return nullptr;
    try {
        dc->wnd = std::make_shared<QVGuiWnd>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const size_t bytes = size_t(width) * height * 4;
    uint8_t* pixels = new (std::nothrow) uint8_t[bytes];
    if (!pixels)
        return nullptr;
    memset(pixels, 0, bytes);
    dc->memory = true;
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    dc->wnd->surface = QVGuiSurface{pixels, int32_t(width), int32_t(height), width * 4, nullptr};
    return dc.release();
}

int qvOsGuiDCSize(QVOsDC* dc, uint32_t* width, uint32_t* height)
{
    if (!dc || !width || !height)
        return 0;
    CQVMutexGuard guard(dc->wnd->surfaceLock);
    *width = uint32_t(std::max(dc->wnd->surface.width, 0));
    *height = uint32_t(std::max(dc->wnd->surface.height, 0));
    return 1;
}

int qvOsGuiReadDC(QVOsDC* dc, int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t* out)
{
    if (!dc || !out)
        return 0;
    return qvGuiReadRect(*dc->wnd, x, y, width, height, out);
}

int qvOsGuiBlit(QVOsDC* dst, int32_t x, int32_t y, QVOsDC* src, const QVOsRect& srcRect)
{
    if (!dst || !src || !RectOk(srcRect) || !CoordOk(x) || !CoordOk(y))
        return 0;
    uint32_t dw = 0, dh = 0;
    if (!qvOsGuiDCSize(dst, &dw, &dh))
        return 0;
    // Source pixel (sx, sy) lands on (sx + ox, sy + oy); copy the part of the
    // rectangle that lies inside both images.
    const int32_t ox = x - srcRect.left, oy = y - srcRect.top;
    int32_t sl = std::max({srcRect.left, 0, -ox}), st = std::max({srcRect.top, 0, -oy});
    int32_t sr = std::min(srcRect.right, int32_t(dw) - ox);
    int32_t sb = std::min(srcRect.bottom, int32_t(dh) - oy);
    std::vector<uint32_t> rows;
    {
        CQVMutexGuard guard(src->wnd->surfaceLock);
        const QVGuiSurface s = src->wnd->surface;
        sr = std::min(sr, s.width);
        sb = std::min(sb, s.height);
        if (!s.pixels || sr <= sl || sb <= st)
            return 1;
        try {
            rows.resize(size_t(sr - sl) * size_t(sb - st));
        } catch (const std::bad_alloc&) {
            return 0;
        }
        for (int32_t row = st; row < sb; ++row)
            memcpy(&rows[size_t(row - st) * size_t(sr - sl)],
                   s.pixels + size_t(row) * s.stride + size_t(sl) * 4, size_t(sr - sl) * 4);
    }
    // Copied outside the source's lock, so two images never lock together.
    CQVMutexGuard guard(dst->wnd->surfaceLock);
    QVGuiSurface& d = dst->wnd->surface;
    const int32_t tx = sl + ox, ty = st + oy;
    const int32_t w = std::min(sr - sl, d.width - tx), h = std::min(sb - st, d.height - ty);
    if (!d.pixels || w <= 0 || h <= 0)
        return 1;
    for (int32_t row = 0; row < h; ++row)
        memcpy(d.pixels + size_t(ty + row) * d.stride + size_t(tx) * 4,
               &rows[size_t(row) * size_t(sr - sl)], size_t(w) * 4);
    AddDirty(dst, QVOsRect{tx, ty, tx + w, ty + h});
    return 1;
}
