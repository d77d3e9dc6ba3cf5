/*
 * Keeps a shared drawing in a memory image and shows it on a host window. AddShape, SetPen,
 * SaveImage and their like store their input in QVBoardState and post a message, and the work is
 * done when WndProc gets it. Mouse strokes are drawn and queued in outgoing for GetShape; a peer's
 * pieces wait in incoming until OnDrawIncoming draws them. Open comes first and Close last, and
 * until OnCreate has made the image WndProc ignores other messages. No lock is taken here, so the
 * caller must serialise calls on one state.
 */
#include "CQVSysExtBoard.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "CQVImagePng.h"
#include "CQVSandbox.h"
#include "qvOsGui.h"

namespace {

struct BoardPen {
    uint32_t shape, colour, width, type;
};

// A pen's drawing objects: on this canvas one pen serves the window and the
// memory image alike, and shapes are always hollow.
struct BoardObjects {
    // Until Build has run, PenOf answers with colour 0 and width 1.
    bool built = false;
    QVOsPen pen{0, 1};
};

// The points belong to the vector; head.points stays null, so a queued piece does not refer to the
// caller's array.
struct Piece {
    QVBoardShape head{};
    std::vector<QVBoardPoint> points;
};
using PieceList = std::deque<std::unique_ptr<Piece>>;

constexpr uint32_t kPiecePoints = 16; // a freehand piece while drawing
// With the joining point of the piece before, a piece fills at most 128 points in OnDrawIncoming;
// points beyond 127 are not drawn.
constexpr uint32_t kRemoteFreeMax = 127;

// Point (0, 0) stands for no point in the markers and in the continuation.
bool IsZero(QVBoardPoint p)
{
    return p.x == 0 && p.y == 0;
}
bool Same(QVBoardPoint a, QVBoardPoint b)
{
    return a.x == b.x && a.y == b.y;
}

// COLORREF 0x00BBGGRR to the canvas's 0x00RRGGBB.
uint32_t Rgb(uint32_t colour)
{
    // 0x00112233 becomes 0x00332211; the green byte stays in place.
    return (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF);
}

} // namespace

// local and remote hold the pen values, and localObj and remoteObj the drawing pens built from
// them. SetPen changes the values at once, but the objects follow when the posted pen message
// runs.
struct QVBoardState {
    uintptr_t owner = 0;
    QVOsWnd wnd = 0;
    BoardPen local{}, remote{};
    // The path for a cursor, save or load. The request stores it and the posted message reads it
    // when it runs; OnCursor then clears it, while OnSave and OnLoad leave it for GetText.
    std::string text;
    PieceList freeList, outgoing, incoming;
    QVBoardPoint points[256]{};
    uint32_t count = 0;
    BoardObjects localObj, remoteObj;
    QVOsDC* image = nullptr;
    QVOsCursor* cursors[QV_BOARD_SHAPES]{};
    std::string cursorPaths[QV_BOARD_SHAPES];
    bool captured = false;
    QVOsCursor* saved = nullptr; // the cursor to restore
    QVBoardPoint last{};         // of the stroke in progress
    QVBoardPoint remoteMarker{}, localMarker{};
    QVBoardPoint continuation{}; // of the remote freehand stroke
    QVBoardPoint upPoint{}, downPoint{};
    bool down = false;
};

namespace {

// A piece from the free list that holds count points, else a new one.
std::unique_ptr<Piece> TakeFree(QVBoardState* s, uint32_t count)
{
    // First fit by capacity: a recycled piece still holds its old points, and the caller's assign
    // replaces them without a new allocation, as the room suffices.
    for (auto it = s->freeList.begin(); it != s->freeList.end(); ++it) {
        if ((*it)->points.capacity() >= count) {
            std::unique_ptr<Piece> p = std::move(*it);
            s->freeList.erase(it);
            return p;
        }
    }
    return std::unique_ptr<Piece>(new (std::nothrow) Piece);
}

void Recycle(QVBoardState* s, std::unique_ptr<Piece> p)
{
    try {
        // When the list cannot grow, p still owns the piece and frees it on return.
        s->freeList.push_back(std::move(p));
    } catch (const std::bad_alloc&) {
    }
}

QVOsPen PenOf(const BoardObjects& o)
{
    return o.built ? o.pen : QVOsPen{0, 1};
}

void Build(BoardObjects& o, const BoardPen& pen)
{
    // A peer's width beyond SetPen's limit draws at the limit.
    o.pen = QVOsPen{Rgb(pen.colour), std::min(pen.width, 255u)};
    o.built = true;
}

// One shape of the board between two points (or a freehand polyline).
void DrawShape(QVOsDC* dc, uint32_t shape, const QVBoardPoint* pts, uint32_t count,
               const QVOsPen& pen, uint32_t mix)
{
    if (!dc || count == 0)
        return;
    // Board points are handed on as QVOsPoint through a cast, without copying, so the two must
    // have the same size.
    static_assert(sizeof(QVBoardPoint) == sizeof(QVOsPoint));
    const auto* p = reinterpret_cast<const QVOsPoint*>(pts);
    switch (shape) {
    case QV_BOARD_SHAPE_FREE:
    case QV_BOARD_SHAPE_LINE:
        qvOsGuiPolyline(dc, p, count, pen, mix);
        break;
    case QV_BOARD_SHAPE_RECT:
        // The two points are opposite corners, passed in the order they came, so right may be less
        // than left.
        if (count == 2)
            qvOsGuiRectangle(dc, QVOsRect{p[0].x, p[0].y, p[1].x, p[1].y}, pen, mix);
        break;
    case QV_BOARD_SHAPE_ELLIPSE:
        if (count == 2)
            qvOsGuiEllipse(dc, QVOsRect{p[0].x, p[0].y, p[1].x, p[1].y}, pen, mix);
        break;
    default:
        break;
    }
}

// The pointer marker: a closed arrow outline, mixed with not-XOR on the
// window only (drawing it again erases it).
void DrawMarker(QVOsDC* dc, QVBoardPoint at, const QVOsPen& pen)
{
    // A peer's point far outside any window is not drawn (nor summed).
    constexpr int32_t kFar = 1 << 20;
    if (at.x <= -kFar || at.x >= kFar || at.y <= -kFar || at.y >= kFar)
        return;
    const QVOsPoint pts[] = {{at.x, at.y}, {at.x + 10, at.y + 10}, {at.x, at.y + 14}, {at.x, at.y}};
    qvOsGuiPolyline(dc, pts, 4, pen, QV_MIX_NOTXOR);
}

// The mouse over the board: takes the capture, shows the local shape's
// cursor while the pointer is over the window, and off it restores the
// cursor kept and lets the capture go unless a button is down.
void TrackPointer(QVBoardState* s, QVBoardPoint pt)
{
    // With the capture the window keeps getting moves after the pointer has left it, which is how
    // the leaving is noticed below.
    if (!s->captured)
        s->captured = qvOsGuiSetCapture(s->wnd) == 1;
    int32_t sx = pt.x, sy = pt.y;
    const bool over =
        qvOsGuiClientToScreen(s->wnd, &sx, &sy) && qvOsGuiWindowFromPoint(sx, sy) == s->wnd;
    if (over) {
        QVOsCursor* c = s->cursors[std::min(s->local.shape, QV_BOARD_SHAPES - 1)];
        if (c && qvOsGuiGetCursor(s->wnd) != c) {
            QVOsCursor* old = qvOsGuiSetCursor(s->wnd, c);
            // Only a cursor that is not one of the board's own is kept to
            // restore (the board may replace its own).
            if (std::find(std::begin(s->cursors), std::end(s->cursors), old) ==
                std::end(s->cursors))
                s->saved = old;
        }
    } else {
        qvOsGuiSetCursor(s->wnd, s->saved);
        // During a drag the capture stays, so the stroke goes on outside the window and its
        // release still arrives.
        if (!s->down && s->captured) {
            s->captured = false;
            qvOsGuiReleaseCapture();
        }
    }
}

QVBoardPoint PointOf(intptr_t lParam)
{
    return QVBoardPoint{qvOsGuiLowWord(lParam), qvOsGuiHighWord(lParam)};
}

// The memory image's size: the client area widened to the screen's size.
bool ImageSize(QVOsWnd wnd, uint32_t* width, uint32_t* height)
{
    // A client area of 800 x 600 on a 1920 x 1080 screen gives 1920 x 1080. Negative sides are
    // raised to 0 before the cast, which would turn them into huge numbers.
    QVOsRect client{};
    uint32_t sw = 0, sh = 0;
    if (!qvOsGuiClientRect(wnd, &client) || !qvOsGuiScreenSize(&sw, &sh))
        return false;
    *width = std::max(uint32_t(std::max(client.right, 0)), sw);
    *height = std::max(uint32_t(std::max(client.bottom, 0)), sh);
    return *width > 0 && *height > 0;
}

// A path of the page: stored, then opened only when the sandbox allows it,
// through its folder as opened there (CQVSandboxFile).
bool PathAllowed(const std::string& path)
{
    return !path.empty() && qvSandboxPathCheck(path.c_str()) == 1;
}

// A copy of a 256-byte path field, when it ends within the field.
bool PathField(const char* path, std::string* out)
{
    if (!path)
        return false;
    // strnlen stops at 256, and that result means the field has no terminator.
    const size_t len = strnlen(path, 256);
    if (len == 256)
        return false;
    try {
        out->assign(path, len);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A PNG's bottom-up pixels as bottom-up 24-bit rows padded to 4 bytes: an
// image of 8 bits or less through its palette, 32 bits without the fourth
// byte.
bool To24(const CQVImagePng& png, const QVBitmapInfoHeader& h, const uint8_t* src,
          std::vector<uint8_t>* out, uint32_t* stride)
{
    const QVPngImage& img = png.Image();
    const uint32_t w = uint32_t(h.width), rows = uint32_t(h.height), bits = h.bitCount;
    const uint64_t srcStride = qvBmpRowBytes(w, bits);
    *stride = uint32_t(qvBmpRowBytes(w, 24));
    // The rows must fit in the size the header gives, which is how much OnLoad allocated;
    // otherwise the loop would read past src.
    if (uint64_t(srcStride) * rows > h.sizeImage)
        return false;
    try {
        out->assign(size_t(*stride) * rows, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* in = src + y * srcStride;
        uint8_t* o = out->data() + size_t(y) * *stride;
        for (uint32_t x = 0; x < w; ++x, o += 3) {
            if (bits == 24 || bits == 32) {
                const uint8_t* p = in + size_t(x) * (bits / 8);
                o[0] = p[0];
                o[1] = p[1];
                o[2] = p[2];
                continue;
            }
            uint32_t index = 0;
            // Palette indexes are packed from the high bits down: at 4 bits a byte 0xA3 holds 10
            // and then 3, and at 1 bit the leftmost pixel is bit 7.
            if (bits == 8)
                index = in[x];
            else if (bits == 4)
                index = (in[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
            else if (bits == 1)
                index = (in[x / 8] >> (7 - x % 8)) & 1;
            else
                return false;
            if (!img.palette || index >= img.paletteEntries)
                continue; // black
            // The palette is in R, G, B order and the rows in B, G, R, hence the reversal. An
            // index beyond the palette leaves the zeros written by assign.
            const uint8_t* rgb = img.palette + size_t(index) * 3;
            o[0] = rgb[2];
            o[1] = rgb[1];
            o[2] = rgb[0];
        }
    }
    return true;
}

} // namespace

QVBoardState* CQVSysExtBoard::Open(uintptr_t owner, uintptr_t nativeWnd)
{
    if (!qvOsGuiIsWindow(nativeWnd))
        return nullptr;
    std::unique_ptr<QVBoardState> s(new (std::nothrow) QVBoardState);
    if (!s)
        return nullptr;
    // Slot 0 has no cursor and stays null, so the loop starts at 1.
    static constexpr uint32_t kShapes[QV_BOARD_SHAPES] = {
        0, QV_CURSOR_ARROW, QV_CURSOR_CROSS, QV_CURSOR_CROSS, QV_CURSOR_CROSS, QV_CURSOR_ARROW};
    for (uint32_t i = 1; i < QV_BOARD_SHAPES; ++i) {
        s->cursors[i] = qvOsGuiLoadCursor(kShapes[i]);
        if (!s->cursors[i]) {
            // Deleting the state does not destroy the cursors, so the ones loaded so far are
            // destroyed here.
            for (QVOsCursor* c : s->cursors)
                qvOsGuiDestroyCursor(c);
            return nullptr;
        }
    }
    s->owner = owner;
    s->wnd = nativeWnd;
    // The image is made by OnCreate when this message arrives. The state belongs to the caller,
    // who must pass it to Close.
    qvOsGuiPost(nativeWnd, QV_BOARD_MSG_CREATE, 0, 0);
    return s.release();
}

void CQVSysExtBoard::Close(QVBoardState* s)
{
    if (!s)
        return;
    if (s->image)
        qvOsGuiReleaseDC(s->image);
    // Released only while this board's window still holds it, so another window's capture is left
    // alone.
    if (s->captured && qvOsGuiGetCapture() == s->wnd)
        qvOsGuiReleaseCapture();
    for (QVOsCursor* c : s->cursors)
        qvOsGuiDestroyCursor(c);
    if (qvOsGuiIsWindow(s->wnd))
        qvOsGuiInvalidate(s->wnd, nullptr);
    delete s;
}

int CQVSysExtBoard::AddShape(QVBoardState* s, const QVBoardShape* shape)
{
    if (!s || !shape || shape->count > QV_BOARD_MAX_POINTS || (shape->count && !shape->points))
        return 0;
    std::unique_ptr<Piece> p = TakeFree(s, shape->count);
    if (!p)
        return 0;
    try {
        // The points are copied, and the head's pointer to the caller's array is then cut. A
        // failed allocation destroys the piece with p and queues nothing.
        p->points.assign(shape->points, shape->points + shape->count);
        p->head = *shape;
        p->head.points = nullptr;
        s->incoming.push_back(std::move(p));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // One message is posted per piece, but OnDrawIncoming empties the whole queue, so a later
    // message may find nothing to do.
    qvOsGuiPost(s->wnd, QV_BOARD_MSG_DRAW, 0, 0);
    return 3;
}

int CQVSysExtBoard::GetShape(QVBoardState* s, QVBoardShape* shape)
{
    if (!s || !shape)
        return 0;
    if (s->outgoing.empty())
        return 1;
    Piece& p = *s->outgoing.front();
    const uint32_t count = uint32_t(p.points.size());
    // A null array asks for the count without taking the piece, so the host can size its array and
    // call again.
    if (!shape->points) {
        shape->count = count;
        return 3;
    }
    std::unique_ptr<Piece> taken = std::move(s->outgoing.front());
    s->outgoing.pop_front();
    if (shape->count < count) {
        Recycle(s, std::move(taken));
        return 0;
    }
    const QVBoardShape& h = taken->head;
    shape->shape = h.shape;
    shape->colour = h.colour;
    shape->width = h.width;
    shape->type = h.type;
    shape->last = h.last;
    shape->count = count;
    if (count)
        memcpy(shape->points, taken->points.data(), count * sizeof(QVBoardPoint));
    Recycle(s, std::move(taken));
    return 3;
}

int CQVSysExtBoard::SetPen(QVBoardState* s, const QVBoardPen* pen)
{
    if (!s || !pen)
        return 0;
    BoardPen& cur = pen->which ? s->local : s->remote;
    BoardPen next = cur;
    // An out-of-range field keeps its current value, so a width of 0 leaves the width alone. The
    // type is taken as given.
    if (pen->shape < QV_BOARD_SHAPES)
        next.shape = pen->shape;
    if (pen->colour < 0x1000000)
        next.colour = pen->colour;
    if (pen->width >= 1 && pen->width <= 255)
        next.width = pen->width;
    next.type = pen->type;
    // A change of shape alone posts nothing, because the built pen has no shape in it.
    const bool changed =
        next.width != cur.width || next.colour != cur.colour || next.type != cur.type;
    cur = next;
    if (changed)
        qvOsGuiPost(s->wnd, QV_BOARD_MSG_PEN, pen->which, 0);
    return 1;
}

int CQVSysExtBoard::SetCursorMode(QVBoardState* s, const QVBoardCursorMode* mode)
{
    if (!s || !mode || !PathField(mode->path, &s->text))
        return 0;
    return qvOsGuiPost(s->wnd, QV_BOARD_MSG_CURSOR, mode->slot, 0);
}

int CQVSysExtBoard::SaveImage(QVBoardState* s, const char* path)
{
    // Here the path is checked for its length alone; OnSave asks the sandbox when the message
    // runs. The return value tells whether the message was posted, and the outcome comes as an
    // event.
    if (!s || !PathField(path, &s->text))
        return 0;
    return qvOsGuiPost(s->wnd, QV_BOARD_MSG_SAVE, 0, 0);
}

int CQVSysExtBoard::LoadImage(QVBoardState* s, const char* path)
{
    if (!s || !PathField(path, &s->text))
        return 0;
    return qvOsGuiPost(s->wnd, QV_BOARD_MSG_LOAD, 0, 0);
}

int CQVSysExtBoard::GetText(QVBoardState* s, char* out)
{
    // 255 characters and the terminator fill the caller's 256 bytes.
    if (!s || !out || s->text.size() > 255)
        return 0;
    memcpy(out, s->text.c_str(), s->text.size() + 1);
    return 1;
}

int CQVSysExtBoard::Clear(QVBoardState* s, const QVBoardClear* clear)
{
    if (!s || !clear)
        return 0;
    return qvOsGuiPost(s->wnd, QV_BOARD_MSG_CLEAR, clear->flag, intptr_t(clear->value));
}

void CQVSysExtBoard::Raise(QVBoardState* s, uint32_t type, uint32_t param)
{
    if (m_proc)
        m_proc->OnEvent(s->owner, type, param);
}

void CQVSysExtBoard::AddLocal(QVBoardState* s, const QVBoardPoint* points, uint32_t count,
                              uint32_t last)
{
    std::unique_ptr<Piece> p = TakeFree(s, count);
    if (!p)
        return;
    try {
        // A count of 0 makes an empty piece; for the pointer shape, OnDrawIncoming on the
        // receiving side takes it as a marker to remove.
        p->points.assign(points, points + count);
        p->head = QVBoardShape{s->local.shape, s->local.colour, s->local.width, s->local.type,
                               last,           count,           nullptr};
        s->outgoing.push_back(std::move(p));
    } catch (const std::bad_alloc&) {
        return;
    }
    // Raised after the piece is queued, so that a read made in answer finds it. A piece lost for
    // lack of memory raises nothing.
    Raise(s, QV_BOARD_EV_SHAPE, 0);
}

void CQVSysExtBoard::WndProc(QVBoardState* s, uintptr_t nativeWnd, const QVSysWndMsg* msg)
{
    if (!s || !msg)
        return;
    (void)nativeWnd; // the state knows its window
    // Handled before the image check below, because this message is what creates the image.
    if (msg->message == QV_BOARD_MSG_CREATE) {
        OnCreate(s);
        return;
    }
    if (!s->image)
        return;
    switch (msg->message) {
    case QV_WM_PAINT:
        OnPaint(s);
        break;
    case QV_BOARD_MSG_DRAW:
        OnDrawIncoming(s);
        break;
    case QV_BOARD_MSG_PEN:
        OnPen(s, uint32_t(msg->wParam));
        break;
    case QV_BOARD_MSG_CURSOR:
        OnCursor(s, uint32_t(msg->wParam));
        break;
    case QV_BOARD_MSG_SAVE:
        OnSave(s);
        break;
    case QV_BOARD_MSG_LOAD:
        OnLoad(s);
        break;
    case QV_BOARD_MSG_CLEAR:
        OnClear(s, uint32_t(msg->wParam));
        break;
    case QV_WM_LBUTTONDOWN:
    case QV_WM_MOUSEMOVE:
    case QV_WM_LBUTTONUP: {
        // The mouse belongs to another window that holds the capture.
        const QVOsWnd holder = qvOsGuiGetCapture();
        if (holder && holder != s->wnd)
            break;
        const QVBoardPoint pt = PointOf(msg->lParam);
        if (msg->message == QV_WM_LBUTTONDOWN) {
            // A press draws nothing; it records where the stroke starts, as the first freehand
            // point and as the fixed corner of a band.
            s->points[0] = pt;
            s->count = 1;
            s->downPoint = s->last = pt;
            s->down = true;
        } else if (msg->message == QV_WM_MOUSEMOVE) {
            OnMouseMove(s, pt);
        } else {
            OnButtonUp(s, pt);
        }
        break;
    }
    default:
        break;
    }
}

void CQVSysExtBoard::OnCreate(QVBoardState* s)
{
    uint32_t w = 0, h = 0;
    // A second create message must not replace the image, or the drawing would be lost.
    if (s->image || !ImageSize(s->wnd, &w, &h))
        return;
    s->image = qvOsGuiCreateMemDC(w, h);
    if (s->image)
        qvOsGuiFill(s->image, QVOsRect{0, 0, int32_t(w), int32_t(h)}, 0xFFFFFF);
}

void CQVSysExtBoard::OnPaint(QVBoardState* s)
{
    uint32_t sw = 0, sh = 0;
    qvOsGuiScreenSize(&sw, &sh);
    if (QVOsDC* dc = qvOsGuiGetDC(s->wnd)) {
        qvOsGuiBlit(dc, 0, 0, s->image, QVOsRect{0, 0, int32_t(sw), int32_t(sh)});
        qvOsGuiReleaseDC(dc);
    }
    // The copy has covered the markers.
    if (s->local.shape == QV_BOARD_SHAPE_POINTER)
        s->localMarker = QVBoardPoint{};
    // A marker still on record would be drawn again to erase it, and with not-XOR that would bring
    // it up instead.
    if (s->remote.shape == QV_BOARD_SHAPE_POINTER)
        s->remoteMarker = QVBoardPoint{};
}

void CQVSysExtBoard::OnPen(QVBoardState* s, uint32_t which)
{
    if (!which) {
        Build(s->remoteObj, s->remote);
        return;
    }
    Build(s->localObj, s->local);
    // The kept cursor is put back, and TrackPointer sets the one for the current shape on a later
    // move. Zeroing count drops the collected points of a stroke in progress.
    qvOsGuiSetCursor(s->wnd, s->saved);
    s->count = 0;
    s->last = QVBoardPoint{};
    s->localMarker = QVBoardPoint{};
}

void CQVSysExtBoard::OnCursor(QVBoardState* s, uint32_t slot)
{
    if (slot >= QV_BOARD_SHAPES)
        return;
    // Read from the file as opened in its folder inside the sandbox.
    QVOsCursor* c = nullptr;
    if (PathAllowed(s->text))
        qvSandboxReadByPath(s->text.c_str(), [&](const char* opened) {
            return (c = qvOsGuiLoadCursorFile(opened)) != nullptr;
        });
    if (c) {
        QVOsCursor* old = s->cursors[slot];
        // Asked before the old cursor is destroyed, as the window may be showing it; the new one
        // then takes its place. saved must not keep the old handle either.
        const bool shown = old && qvOsGuiGetCursor(s->wnd) == old;
        if (s->saved == old)
            s->saved = nullptr;
        s->cursors[slot] = c;
        s->cursorPaths[slot] = s->text;
        qvOsGuiDestroyCursor(old);
        if (shown)
            qvOsGuiSetCursor(s->wnd, c);
    }
    s->text.clear();
}

void CQVSysExtBoard::OnSave(QVBoardState* s)
{
    QVOsRect client{};
    uint32_t iw = 0, ih = 0;
    int ok = 0;
    if (PathAllowed(s->text) && qvOsGuiClientRect(s->wnd, &client) &&
        qvOsGuiDCSize(s->image, &iw, &ih)) {
        // The saved area is the client area cut to the image, so the part of the image beyond the
        // window is left out.
        const uint32_t w = std::min(uint32_t(std::max(client.right, 0)), iw);
        const uint32_t h = std::min(uint32_t(std::max(client.bottom, 0)), ih);
        const uint32_t stride = uint32_t(qvBmpRowBytes(w, 24));
        std::vector<uint32_t> bgrx;
        std::vector<uint8_t> rows;
        bool memory = true;
        try {
            bgrx.resize(size_t(w) * h);
            rows.resize(size_t(stride) * h);
        } catch (const std::bad_alloc&) {
            memory = false;
        }
        if (memory && w > 0 && h > 0 && qvOsGuiReadDC(s->image, 0, 0, w, h, bgrx.data())) {
            // Bottom-up B, G, R rows, the display's 24 bits a pixel.
            for (uint32_t y = 0; y < h; ++y) {
                // Rows are turned over: for h = 3, output row 0 comes from image row 2.
                const uint32_t* in = &bgrx[size_t(h - 1 - y) * w];
                uint8_t* o = &rows[size_t(y) * stride];
                for (uint32_t x = 0; x < w; ++x, o += 3) {
                    o[0] = uint8_t(in[x]);
                    o[1] = uint8_t(in[x] >> 8);
                    o[2] = uint8_t(in[x] >> 16);
                }
            }
            QVBitmapInfoHeader head{};
            head.size = sizeof head;
            head.width = int32_t(w);
            head.height = int32_t(h);
            head.planes = 1;
            head.bitCount = 24;
            head.compression = QV_BI_RGB;
            head.sizeImage = stride * h;
            // Written anew in the file's folder as opened and checked, never
            // through a link swapped in or another name of the old file.
            CQVImagePng png;
            CQVSandboxFile file;
            ok = png.SetBits(&head, rows.data()) && file.Open(s->text.c_str()) &&
                    file.WriteByPath(0666, [&](const char* path) { return png.Save(path) != 0; })
                ? 1
                : 0;
        }
    }
    Raise(s, QV_BOARD_EV_SAVE, uint32_t(ok));
}

void CQVSysExtBoard::OnLoad(QVBoardState* s)
{
    int ok = 0;
    CQVImagePng png;
    QVBitmapInfoHeader head{};
    const bool loaded = PathAllowed(s->text) &&
        qvSandboxReadByPath(s->text.c_str(),
                            [&](const char* opened) { return png.Load(opened) != 0; });
    // GetBits is called twice: with null it fills the header, which gives the buffer size, and
    // then it fills the pixels.
    if (loaded && png.GetBits(&head, nullptr) && head.width > 0 && head.height > 0) {
        std::vector<uint8_t> pixels, rgb;
        uint32_t stride = 0;
        try {
            pixels.resize(head.sizeImage);
        } catch (const std::bad_alloc&) {
            pixels.clear();
        }
        if (pixels.size() == head.sizeImage && png.GetBits(&head, pixels.data()) &&
            To24(png, head, pixels.data(), &rgb, &stride)) {
            const QVOsRect target{0, 0, head.width, head.height};
            // The picture goes into the memory image at its own size from the top left; the
            // repaint asked for below brings it to the window.
            ok = qvOsGuiDrawRGB24(s->image, target, rgb.data(), uint32_t(head.width),
                                  uint32_t(head.height), stride, 1);
        }
    }
    if (ok)
        qvOsGuiInvalidate(s->wnd, nullptr);
    Raise(s, QV_BOARD_EV_LOAD, uint32_t(ok));
}

void CQVSysExtBoard::OnClear(QVBoardState* s, uint32_t flag)
{
    // A nonzero flag clears nothing and reports 0.
    if (flag) {
        Raise(s, QV_BOARD_EV_CLEAR, 0);
        return;
    }
    uint32_t w = 0, h = 0;
    qvOsGuiDCSize(s->image, &w, &h);
    qvOsGuiFill(s->image, QVOsRect{0, 0, int32_t(w), int32_t(h)}, 0xFFFFFF);
    qvOsGuiInvalidate(s->wnd, nullptr);
    Raise(s, QV_BOARD_EV_CLEAR, 1);
}

void CQVSysExtBoard::OnDrawIncoming(QVBoardState* s)
{
    QVOsDC* dc = qvOsGuiGetDC(s->wnd);
    while (!s->incoming.empty()) {
        std::unique_ptr<Piece> p = std::move(s->incoming.front());
        s->incoming.pop_front();
        const QVBoardShape& h = p->head;
        if (h.width != s->remote.width || h.colour != s->remote.colour ||
            h.type != s->remote.type) {
            // The marker has to be erased with the pen that drew it, before Build replaces that
            // pen; not-XOR undoes a drawing when the same one is repeated.
            if (s->remote.shape == QV_BOARD_SHAPE_POINTER && !IsZero(s->remoteMarker)) {
                DrawMarker(dc, s->remoteMarker, PenOf(s->remoteObj));
                s->remoteMarker = QVBoardPoint{};
            }
            Build(s->remoteObj, BoardPen{h.shape, h.colour, h.width, h.type});
            s->continuation = QVBoardPoint{};
        }
        s->remote = BoardPen{h.shape, h.colour, h.width, h.type};
        const QVOsPen pen = PenOf(s->remoteObj);
        const uint32_t count = uint32_t(p->points.size());
        switch (h.shape) {
        case QV_BOARD_SHAPE_FREE: {
            if (count == 0)
                break;
            QVBoardPoint line[kRemoteFreeMax + 1];
            uint32_t n = 0;
            // The last point of the piece before is put in front so that the stroke has no gap:
            // after a 16-point piece, the next 16 points make 17 points and 16 segments.
            if (!IsZero(s->continuation))
                line[n++] = s->continuation;
            for (uint32_t i = 0; i < count && i < kRemoteFreeMax; ++i)
                line[n++] = p->points[i];
            if (n > 1) {
                DrawShape(s->image, QV_BOARD_SHAPE_FREE, line, n, pen, QV_MIX_COPY);
                DrawShape(dc, QV_BOARD_SHAPE_FREE, line, n, pen, QV_MIX_COPY);
            }
            // A single first point draws nothing but is kept here, and the next piece starts from
            // it. A last of 1 ends the stroke.
            s->continuation = h.last == 1 ? QVBoardPoint{} : line[n - 1];
            break;
        }
        case QV_BOARD_SHAPE_LINE:
        case QV_BOARD_SHAPE_RECT:
        case QV_BOARD_SHAPE_ELLIPSE:
            if (count == 2) {
                DrawShape(s->image, h.shape, p->points.data(), 2, pen, QV_MIX_COPY);
                DrawShape(dc, h.shape, p->points.data(), 2, pen, QV_MIX_COPY);
            }
            break;
        case QV_BOARD_SHAPE_POINTER:
            // Markers go to the window alone, so the image stays free of them. A piece without
            // points takes the marker away.
            if (!IsZero(s->remoteMarker))
                DrawMarker(dc, s->remoteMarker, pen);
            s->remoteMarker = QVBoardPoint{};
            if (count == 1) {
                DrawMarker(dc, p->points[0], pen);
                s->remoteMarker = p->points[0];
            }
            break;
        default:
            break;
        }
        Recycle(s, std::move(p));
    }
    qvOsGuiReleaseDC(dc);
}

void CQVSysExtBoard::OnMouseMove(QVBoardState* s, QVBoardPoint pt)
{
    QVOsDC* dc = qvOsGuiGetDC(s->wnd);
    if (!dc) {
        s->captured = false;
        qvOsGuiReleaseCapture();
        return;
    }
    // Must run before the switch: the pointer case reads captured, which this call clears when the
    // pointer has left the window.
    TrackPointer(s, pt);
    const QVOsPen pen = PenOf(s->localObj);
    switch (s->local.shape) {
    case QV_BOARD_SHAPE_FREE:
        if (s->down) {
            const QVBoardPoint seg[2] = {s->last, pt};
            DrawShape(dc, QV_BOARD_SHAPE_FREE, seg, 2, pen, QV_MIX_COPY);
            DrawShape(s->image, QV_BOARD_SHAPE_FREE, seg, 2, pen, QV_MIX_COPY);
            s->points[s->count++] = pt;
            // After 16 points the piece is sent with last 0 and a new one begins, so a long stroke
            // reaches the peer while it is drawn and the points array does not fill up.
            if (s->count >= kPiecePoints) {
                AddLocal(s, s->points, kPiecePoints, 0);
                s->count = 0;
            }
            s->last = pt;
        }
        break;
    case QV_BOARD_SHAPE_LINE:
    case QV_BOARD_SHAPE_RECT:
    case QV_BOARD_SHAPE_ELLIPSE:
        if (s->down) {
            // Nothing was drawn while the band had no length.
            if (!Same(s->last, s->downPoint)) {
                const QVBoardPoint old[2] = {s->downPoint, s->last};
                // Drawing the same band again with not-XOR restores what was under it. The band
                // stays off the image until the button is released.
                DrawShape(dc, s->local.shape, old, 2, pen, QV_MIX_NOTXOR);
            }
            if (!Same(pt, s->downPoint)) {
                const QVBoardPoint band[2] = {s->downPoint, pt};
                DrawShape(dc, s->local.shape, band, 2, pen, QV_MIX_NOTXOR);
            }
            s->last = pt;
        }
        break;
    case QV_BOARD_SHAPE_POINTER:
        if (!IsZero(s->localMarker))
            DrawMarker(dc, s->localMarker, pen);
        if (s->captured) {
            DrawMarker(dc, pt, pen);
            s->localMarker = pt;
            AddLocal(s, &pt, 1, 1);
        } else {
            s->localMarker = QVBoardPoint{};
            // An empty piece tells the peer that the pointer has left.
            AddLocal(s, nullptr, 0, 1);
        }
        break;
    default:
        break;
    }
    qvOsGuiReleaseDC(dc);
}

void CQVSysExtBoard::OnButtonUp(QVBoardState* s, QVBoardPoint pt)
{
    // Kept before down is cleared, since it decides below whether a stroke ends.
    const bool stroke = s->down;
    s->upPoint = pt;
    s->down = false;
    if (s->captured) {
        s->captured = false;
        qvOsGuiReleaseCapture();
    }
    // A release without a press on the board ends no stroke.
    if (stroke && s->local.shape >= QV_BOARD_SHAPE_FREE &&
        s->local.shape <= QV_BOARD_SHAPE_ELLIPSE) {
        QVOsDC* dc = qvOsGuiGetDC(s->wnd);
        const QVOsPen pen = PenOf(s->localObj);
        if (s->local.shape == QV_BOARD_SHAPE_FREE) {
            const QVBoardPoint seg[2] = {s->last, pt};
            DrawShape(dc, QV_BOARD_SHAPE_FREE, seg, 2, pen, QV_MIX_COPY);
            DrawShape(s->image, QV_BOARD_SHAPE_FREE, seg, 2, pen, QV_MIX_COPY);
            s->points[s->count++] = pt;
            // Sends the points gathered since the last full piece, between 1 and 16 of them,
            // marked as the stroke's end.
            AddLocal(s, s->points, s->count, 1);
        } else {
            if (!Same(s->last, s->downPoint)) {
                const QVBoardPoint old[2] = {s->downPoint, s->last};
                DrawShape(dc, s->local.shape, old, 2, pen, QV_MIX_NOTXOR);
            }
            // The band is replaced by the final shape, now drawn to window and image in copy mode;
            // the peer gets its two points.
            const QVBoardPoint ends[2] = {s->downPoint, pt};
            DrawShape(dc, s->local.shape, ends, 2, pen, QV_MIX_COPY);
            DrawShape(s->image, s->local.shape, ends, 2, pen, QV_MIX_COPY);
            AddLocal(s, ends, 2, 1);
        }
        qvOsGuiReleaseDC(dc);
    }
    s->count = 0;
    s->last = QVBoardPoint{};
}

int CQVSysExtBoard::ReadImage(QVBoardState* s, int32_t x, int32_t y, uint32_t width,
                              uint32_t height, uint32_t* out)
{
    if (!s || !s->image || !qvOsGuiReadDC(s->image, x, y, width, height, out))
        return 0;
    // The fourth byte is cleared, leaving 0x00RRGGBB. The caller's array must have room for width
    // x height words.
    for (size_t i = 0; i < size_t(width) * height; ++i)
        out[i] &= 0xFFFFFF;
    return 1;
}

uintptr_t CQVSysExtBoard::Cursor(QVBoardState* s, uint32_t slot)
{
    return s && slot < QV_BOARD_SHAPES ? uintptr_t(s->cursors[slot]) : 0;
}

QVBoardPoint CQVSysExtBoard::LocalMarker(QVBoardState* s)
{
    return s ? s->localMarker : QVBoardPoint{};
}

QVBoardPoint CQVSysExtBoard::RemoteMarker(QVBoardState* s)
{
    return s ? s->remoteMarker : QVBoardPoint{};
}
