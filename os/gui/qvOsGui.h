// The window layer (`qv_osgui`): windows and their messages, window timers,
// the canvas on each window's backing surface, the screen's size and
// capture, and input injection, over one of two backends chosen once per
// process: X11 (one connection, one event thread) or headless (memory
// surfaces, a test-painted framebuffer and an input log).
//
// Windows: a native window is a QVOsWnd (an X window id, or an id handed out
// by the headless backend). It belongs to the thread that created it; its
// messages go to that thread's queue and run its window procedure there:
// - a thread with a message port (qvOsMsgPort.h: every engine worker thread,
//   the host's thread) is woken through the port and pumps from its loop;
// - any other thread calls qvOsGuiWait and qvOsGuiPump itself.
// Send from the owner calls the procedure directly; from another thread it
// queues the message behind those already posted and waits for the answer.
// Paint messages are made when the queue is empty: every InvalidateRect
// until then is merged into one WM_PAINT. Timer messages likewise.
//
// Drawing: every window has a BGRX backing surface (4 bytes a pixel, B, G,
// R, unused) of its client size. A device context draws into it and its
// release puts the changed rectangle on the screen.
//
// Threads: every call may come from any thread, except qvOsGuiInit and
// qvOsGuiShutdown (once, from the process's main thread, while no other
// thread uses the layer; an engine thread's loop may end meanwhile). Procedures run without any
// lock of the layer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using QVOsWnd = uintptr_t;

// Message numbers and their parameter packing.
constexpr uint32_t QV_WM_CREATE = 0x0001;
constexpr uint32_t QV_WM_DESTROY = 0x0002;
constexpr uint32_t QV_WM_SIZE = 0x0005; // lParam: width | height << 16
constexpr uint32_t QV_WM_SETFOCUS = 0x0007;
constexpr uint32_t QV_WM_KILLFOCUS = 0x0008;
constexpr uint32_t QV_WM_PAINT = 0x000F;
constexpr uint32_t QV_WM_CLOSE = 0x0010;
constexpr uint32_t QV_WM_KEYDOWN = 0x0100;     // wParam: virtual key
constexpr uint32_t QV_WM_KEYUP = 0x0101;       // lParam: 1 | scan << 16 | extended << 24
                                               // (| 0x40000000 repeat, | 0xC0000000 up)
constexpr uint32_t QV_WM_TIMER = 0x0113;       // wParam: timer id
constexpr uint32_t QV_WM_MOUSEMOVE = 0x0200;   // wParam: MK_* flags
constexpr uint32_t QV_WM_LBUTTONDOWN = 0x0201; // lParam: x | y << 16 (client)
constexpr uint32_t QV_WM_LBUTTONUP = 0x0202;
constexpr uint32_t QV_WM_LBUTTONDBLCLK = 0x0203; // the layer makes none (a host may)
constexpr uint32_t QV_WM_RBUTTONDOWN = 0x0204;
constexpr uint32_t QV_WM_RBUTTONUP = 0x0205;
constexpr uint32_t QV_WM_MBUTTONDOWN = 0x0207;
constexpr uint32_t QV_WM_MBUTTONUP = 0x0208;
constexpr uint32_t QV_WM_MOUSEWHEEL = 0x020A; // wParam: MK_* | delta << 16 (±120)
// Posted to a window made with QV_WS_NOTIFYPUT after a device context
// changed its surface (below QV_WM_USER: hosts hand it to no engine hook).
constexpr uint32_t QV_WM_SURFACE = 0x03F0;
constexpr uint32_t QV_WM_USER = 0x0400;

constexpr uint32_t QV_MK_LBUTTON = 0x0001;
constexpr uint32_t QV_MK_RBUTTON = 0x0002;
constexpr uint32_t QV_MK_SHIFT = 0x0004;
constexpr uint32_t QV_MK_CONTROL = 0x0008;
constexpr uint32_t QV_MK_MBUTTON = 0x0010;

// Packs two signed 16-bit coordinates (or sizes) as lParam does.
constexpr intptr_t qvOsGuiMakeLParam(int32_t low, int32_t high)
{
    return intptr_t(uint32_t(uint16_t(low)) | (uint32_t(uint16_t(high)) << 16));
}
constexpr int32_t qvOsGuiLowWord(intptr_t v)
{
    return int16_t(uint16_t(uintptr_t(v) & 0xFFFF));
}
constexpr int32_t qvOsGuiHighWord(intptr_t v)
{
    return int16_t(uint16_t((uintptr_t(v) >> 16) & 0xFFFF));
}

struct QVOsRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct QVOsMsg {
    QVOsWnd wnd;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// A window procedure. Set through the subclass chain (qvOsGuiSetProc
// returns the previous one, which the new one calls with qvOsGuiCallProc
// for what it does not handle).
using QVOsWndProc = intptr_t (*)(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

enum class QVOsGuiBackend {
    Auto, // X11 when a display opens, else headless
    X11,  // fails when no display opens
    Headless,
};

// Chooses and starts the backend. true when it runs (the choice stays for
// the process; a second call answers whether the running one matches).
bool qvOsGuiInit(QVOsGuiBackend backend);
// Destroys every window, stops the event thread and closes the display.
void qvOsGuiShutdown();
// The running backend (Auto before qvOsGuiInit).
QVOsGuiBackend qvOsGuiCurrent();
const char* qvOsGuiBackendName();

// Window styles.
constexpr uint32_t QV_WS_CHILD = 0x0001;   // inside the parent
constexpr uint32_t QV_WS_POPUP = 0x0002;   // no decoration (override-redirect on X)
constexpr uint32_t QV_WS_TOPMOST = 0x0004; // above the others
constexpr uint32_t QV_WS_VISIBLE = 0x0008; // shown at once
constexpr uint32_t QV_WS_FILL = 0x0010;    // a child that keeps filling its parent
// The window's owner hears of every change of its surface (QV_WM_SURFACE):
// a host that shows the surface itself (a windowless plug-in) repaints.
constexpr uint32_t QV_WS_NOTIFYPUT = 0x0020;

struct QVOsWndCreate {
    QVOsWnd parent = 0; // 0: a top-level window; may be a window of another client
    uint32_t style = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    const char* title = "";
    QVOsWndProc proc = nullptr; // null: the default procedure
    uintptr_t userData = 0;
};

// Creates a window owned by the calling thread. WM_CREATE is sent before
// this returns, then WM_SIZE is posted and the client area invalidated. 0
// when the layer is not started or the backend refuses.
QVOsWnd qvOsGuiCreate(const QVOsWndCreate& create);
// Destroys a window and its children (WM_DESTROY is sent when the caller
// owns the window); messages still queued for it are dropped. 1 or 0.
int qvOsGuiDestroy(QVOsWnd wnd);
int qvOsGuiIsWindow(QVOsWnd wnd);
// Client rectangle (0, 0, width, height) and the window's rectangle in
// screen coordinates. 1, or 0 for an unknown window.
int qvOsGuiClientRect(QVOsWnd wnd, QVOsRect* rect);
int qvOsGuiWindowRect(QVOsWnd wnd, QVOsRect* rect);
// Moves and sizes (position relative to the parent); a new size resizes
// the surface, posts WM_SIZE and invalidates the window.
int qvOsGuiMove(QVOsWnd wnd, int32_t x, int32_t y, int32_t width, int32_t height);
int qvOsGuiShow(QVOsWnd wnd, int show);
int qvOsGuiFocus(QVOsWnd wnd);
int qvOsGuiSetUserData(QVOsWnd wnd, uintptr_t value);
uintptr_t qvOsGuiUserData(QVOsWnd wnd);
// Sets the procedure; answers the previous one (null for an unknown window).
QVOsWndProc qvOsGuiSetProc(QVOsWnd wnd, QVOsWndProc proc);
intptr_t qvOsGuiCallProc(QVOsWndProc proc, QVOsWnd wnd, uint32_t message, uintptr_t wParam,
                         intptr_t lParam);
// WM_CLOSE destroys the window; everything else answers 0.
intptr_t qvOsGuiDefProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
// The thread that owns the window (qvOsThreadId), 0 for none.
uint32_t qvOsGuiOwner(QVOsWnd wnd);

// Top-level windows as a host acts on them (a browser's window, which on
// X11 may belong to another client): the parent of any window (0 for a
// top-level window), the window that has the input focus (0 when unknown),
// and the window system's show and flash actions. Show maps and raises,
// Hide unmaps, Maximize, Minimize and Restore ask the window manager (X11:
// _NET_WM_STATE, iconify), Flash asks for the user's attention
// (_NET_WM_STATE_DEMANDS_ATTENTION). The headless backend records them.
enum class QVOsWndState : uint32_t {
    Show,
    Hide,
    Maximize,
    Minimize,
    Restore,
    Flash,
};
QVOsWnd qvOsGuiParentOf(QVOsWnd wnd);
QVOsWnd qvOsGuiForeground();
int qvOsGuiSetState(QVOsWnd wnd, QVOsWndState state);
// What the headless backend recorded of a window (0 elsewhere): visible,
// maximized, minimized, and whether it was flashed.
constexpr uint32_t QV_STATE_VISIBLE = 0x1;
constexpr uint32_t QV_STATE_MAXIMIZED = 0x2;
constexpr uint32_t QV_STATE_MINIMIZED = 0x4;
constexpr uint32_t QV_STATE_FLASHED = 0x8;
uint32_t qvOsGuiStateFlags(QVOsWnd wnd);

// Messages.
int qvOsGuiPost(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
intptr_t qvOsGuiSend(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
// The oldest message of the calling thread for wnd (0: any of its
// windows), posted or made (paint, timer), removed when remove is set. 1
// when one was found.
int qvOsGuiPeek(QVOsMsg* msg, QVOsWnd wnd, int remove);
// Calls the window's procedure with a message (a paint message also
// validates the window).
intptr_t qvOsGuiDispatch(const QVOsMsg& msg);
// Dispatches every message waiting for the calling thread; the number run.
int qvOsGuiPump();
// Waits up to timeoutMs for a message for the calling thread. 1 when one
// waits.
int qvOsGuiWait(uint32_t timeoutMs);
// Likewise for a message of one window of the calling thread (GetMessage
// with a window filter); messages of its other windows stay queued.
int qvOsGuiWaitFor(QVOsWnd wnd, uint32_t timeoutMs);
// Adds rect (null: the whole client area) to the region to paint.
int qvOsGuiInvalidate(QVOsWnd wnd, const QVOsRect* rect);
// The region to paint, emptied (what a paint handler draws).
int qvOsGuiTakeInvalid(QVOsWnd wnd, QVOsRect* rect);
// Window timers: WM_TIMER with the id every periodMs (at least 10).
int qvOsGuiSetTimer(QVOsWnd wnd, uintptr_t id, uint32_t periodMs);
int qvOsGuiKillTimer(QVOsWnd wnd, uintptr_t id);

// Canvas. A device context is a window's surface plus the rectangle changed
// through it; release puts that rectangle on the screen. Any thread.
struct QVOsDC;
QVOsDC* qvOsGuiGetDC(QVOsWnd wnd);
void qvOsGuiReleaseDC(QVOsDC* dc);
// Fills with one colour (0x00RRGGBB), clipped to the client area.
int qvOsGuiFill(QVOsDC* dc, const QVOsRect& rect, uint32_t rgb);
// Draws a BGRX picture (stride in bytes) into the target rectangle, scaled
// bilinearly when the sizes differ and clipped to the client area.
int qvOsGuiDrawBGRX(QVOsDC* dc, const QVOsRect& target, const uint8_t* src, uint32_t width,
                    uint32_t height, uint32_t stride);
// Likewise for 24-bit pictures (B, G, R), top-down or bottom-up.
int qvOsGuiDrawRGB24(QVOsDC* dc, const QVOsRect& target, const uint8_t* src, uint32_t width,
                     uint32_t height, uint32_t stride, int bottomUp);
// Likewise for I420 (size at least the I420 frame of width x height).
int qvOsGuiDrawI420(QVOsDC* dc, const QVOsRect& target, const uint8_t* src, uint32_t size,
                    uint32_t width, uint32_t height);
// Draws a UTF-8 text on one line in rect, vertically centred and centred
// or left-aligned (clipped to rect and to the client area), in one colour on
// a transparent background: FreeType with DejaVu Sans, then WenQuanYi Micro
// Hei for what it lacks; a character no font has draws nothing. 0 when no
// font loads.
constexpr uint32_t QV_TEXT_CENTER = 0;
constexpr uint32_t QV_TEXT_LEFT = 1;
int qvOsGuiDrawText(QVOsDC* dc, const QVOsRect& rect, const char* utf8, uint32_t rgb,
                    uint32_t pixelHeight, uint32_t align = QV_TEXT_CENTER);
// Copies client pixels (BGRX) out of the surface: what the window shows. 1,
// or 0 when the rectangle is not inside the client area.
int qvOsGuiReadSurface(QVOsWnd wnd, int32_t x, int32_t y, uint32_t width, uint32_t height,
                       uint32_t* out);

// Screen.
int qvOsGuiScreenSize(uint32_t* width, uint32_t* height);
int qvOsGuiWorkArea(QVOsRect* rect);
// Bytes of a bottom-up BGR24 picture with rows padded to 4 bytes.
uint32_t qvOsGuiBGR24Bytes(uint32_t width, uint32_t height);
// Captures a rectangle of the screen as bottom-up BGR24, rows padded to 4
// bytes (size at least qvOsGuiBGR24Bytes). 1, or 0 when the rectangle is
// not inside the screen or the capture fails.
int qvOsGuiCaptureScreen(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* out,
                         uint32_t size);

// Input injection: the pointer in screen pixels, buttons 1 (left), 2
// (middle), 3 (right), 4 and 5 (wheel), keys by virtual-key code.
int qvOsGuiInputMove(int32_t x, int32_t y);
int qvOsGuiInputButton(uint32_t button, int down);
int qvOsGuiInputKey(uint32_t virtualKey, int down);

// Scroll bars: a window's horizontal and vertical bar (range 0 to max, the
// page, the position, clamped to 0 .. max - page + 1), kept by the layer
// and drawn as thin bars over the right and bottom edges of the client
// area after each paint while the range exceeds the page. A press on a bar
// sends WM_HSCROLL / WM_VSCROLL to the window with SB_PAGEUP (2) or
// SB_PAGEDOWN (3) beside the thumb, SB_THUMBTRACK (5, position << 16)
// while the thumb is dragged, SB_ENDSCROLL (8) when it is let go; those
// presses do not reach the window. The first call puts the layer's
// procedure in front of the window's. 1, or 0 for an unknown window.
constexpr uint32_t QV_WM_HSCROLL = 0x0114;
constexpr uint32_t QV_WM_VSCROLL = 0x0115;
constexpr int QV_SB_HORZ = 0;
constexpr int QV_SB_VERT = 1;
int qvOsGuiSetScroll(QVOsWnd wnd, int bar, int32_t max, uint32_t page, int32_t pos);

// Popup menus: a top-most popup at screen (x, y) (moved in so that it
// stays on the screen), owned by the calling thread, listing the items
// (separators as lines, a check mark before checked items, an item's
// picture before its text at the picture's size). Choosing an item
// (click, or the arrows and Return) posts `message` to the owner with the
// item's id as wParam, or with QV_MENU_NOTIFYBYPOS its position in the
// list (separators count), and closes the menu; Escape or losing the focus
// closes it. Items and pictures are copied. The menu's window, or 0 (also
// for no items or more than QV_MENU_MAX).
constexpr uint32_t QV_MENU_CHECKED = 0x1;
constexpr uint32_t QV_MENU_SEPARATOR = 0x2;
constexpr uint32_t QV_MENU_NOTIFYBYPOS = 0x1; // style
constexpr uint32_t QV_MENU_MAX = 256;
struct QVOsImage; // qvOsGuiDesktop.h
struct QVOsMenuItem {
    uint32_t id;
    const char* text;
    uint32_t flags;
    const QVOsImage* image = nullptr;
};
QVOsWnd qvOsGuiMenuPopup(QVOsWnd owner, int32_t x, int32_t y, const QVOsMenuItem* items,
                         uint32_t count, uint32_t message, uint32_t style = 0);

// Headless backend only (0 otherwise): the framebuffer that captures read
// (1024 x 768, black until painted) and the log of injected input, one
// text per event ("move 10 20", "button 1 down", "key 65 up").
int qvOsGuiHeadlessSetScreen(uint32_t width, uint32_t height);
int qvOsGuiHeadlessPaintScreen(const QVOsRect& rect, uint32_t rgb);
std::vector<std::string> qvOsGuiHeadlessInputLog();

// ---- Pens, shapes and memory images -------------------------------------------
// Solid pens of a width, the polyline and the hollow rectangle and ellipse,
// drawn with the copy mix or the not-XOR mix (drawing a shape twice with
// the not-XOR mix restores the pixels: every pixel of one shape is mixed
// once). Exact GDI pixels are not a goal: a line of width 1 leaves out its
// last point, as LineTo does; wider lines have round ends.
struct QVOsPoint {
    int32_t x;
    int32_t y;
};
struct QVOsPen {
    uint32_t rgb;   // 0x00RRGGBB
    uint32_t width; // pixels; 0 draws as 1
};
constexpr uint32_t QV_MIX_COPY = 0;
constexpr uint32_t QV_MIX_NOTXOR = 1; // pixel = ~(pen ^ pixel)

// Segments from each point to the next (count 1 draws nothing). 1, or 0
// for a bad argument: coordinates beyond +-65536 are refused, widths above
// 1024 draw as 1024.
int qvOsGuiPolyline(QVOsDC* dc, const QVOsPoint* points, uint32_t count, const QVOsPen& pen,
                    uint32_t mix);
// The outline of a rectangle (corners in any order, right and bottom
// outside it as in GDI) and of the ellipse inside it, the pen centred on
// the outline.
int qvOsGuiRectangle(QVOsDC* dc, const QVOsRect& rect, const QVOsPen& pen, uint32_t mix);
int qvOsGuiEllipse(QVOsDC* dc, const QVOsRect& rect, const QVOsPen& pen, uint32_t mix);
// A memory image (black) that the canvas calls draw into like a window;
// released with qvOsGuiReleaseDC. null for a size of 0 or above 32768, or
// when memory runs out.
QVOsDC* qvOsGuiCreateMemDC(uint32_t width, uint32_t height);
int qvOsGuiDCSize(QVOsDC* dc, uint32_t* width, uint32_t* height);
// Copies src's rectangle to (x, y) of dst, clipped to both (BitBlt).
int qvOsGuiBlit(QVOsDC* dst, int32_t x, int32_t y, QVOsDC* src, const QVOsRect& srcRect);
// Copies pixels (BGRX) of a rectangle inside the image out. 1 or 0.
int qvOsGuiReadDC(QVOsDC* dc, int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t* out);

// ---- Pointer capture, cursors, the pointer --------------------------------------
// Pointer capture (one window of the process; XGrabPointer on X): mouse
// messages go to that window, at its client coordinates, wherever the
// pointer is. Capture answers 1 when held.
int qvOsGuiSetCapture(QVOsWnd wnd);
void qvOsGuiReleaseCapture();
QVOsWnd qvOsGuiGetCapture();
// Keyboard grab (XGrabKeyboard; the headless backend has none): key
// messages go to the window whatever has the focus. 1 when held.
int qvOsGuiGrabKeyboard(QVOsWnd wnd);
void qvOsGuiUngrabKeyboard();
// The pointer's screen position, the deepest window of the layer's display
// under a screen point (0 for none or the root), a window's client point in
// screen coordinates.
int qvOsGuiCursorPos(int32_t* x, int32_t* y);
QVOsWnd qvOsGuiWindowFromPoint(int32_t x, int32_t y);
int qvOsGuiClientToScreen(QVOsWnd wnd, int32_t* x, int32_t* y);

// Cursors: the font cursors and Windows cursor files (.cur, 24- and 32-bit
// images with their hot spot; the AND mask gives transparency where the
// image has no alpha). A cursor set on a window shows while the pointer is
// over it (X: XDefineCursor); null is the default cursor.
struct QVOsCursor;
constexpr uint32_t QV_CURSOR_ARROW = 1;
constexpr uint32_t QV_CURSOR_CROSS = 2;
QVOsCursor* qvOsGuiLoadCursor(uint32_t shape);
// null when the file does not open or is not such a cursor file.
QVOsCursor* qvOsGuiLoadCursorFile(const char* path);
// Frees a cursor; windows that showed it get the default.
void qvOsGuiDestroyCursor(QVOsCursor* cursor);
// Sets the window's cursor and answers the one it replaces.
QVOsCursor* qvOsGuiSetCursor(QVOsWnd wnd, QVOsCursor* cursor);
QVOsCursor* qvOsGuiGetCursor(QVOsWnd wnd);
// What a cursor is: its shape number (0 for a file), size and hot spot.
int qvOsGuiCursorInfo(const QVOsCursor* cursor, uint32_t* shape, uint32_t* width, uint32_t* height,
                      int32_t* hotX, int32_t* hotY);

// ---- A host drawn by another X client ---------------------------------------------
// A plug-in that its browser draws (windowless) gets the browser's X events
// for its area and a drawable of the browser's own connection to paint into.
// These calls read and write them with Xlib on the browser's connection, on
// the browser's thread, whichever backend the layer runs.
constexpr uint32_t QV_FOREIGN_OTHER = 0;
constexpr uint32_t QV_FOREIGN_EXPOSE = 1; // paint `rect` of `drawable`
constexpr uint32_t QV_FOREIGN_MOUSE = 2;  // a mouse message in the area's coordinates

struct QVOsForeignEvent {
    uint32_t kind = QV_FOREIGN_OTHER;
    void* display = nullptr; // the browser's connection
    uintptr_t drawable = 0;  // expose: where to paint
    QVOsRect rect{0, 0, 0, 0};
    uint32_t message = 0; // mouse: the window message, as the X11 backend makes it
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint32_t timeMs = 0; // mouse: the X server's time of the event
};

// Reads an XEvent the browser handed over. 1 for a GraphicsExpose or a
// mouse event, 0 (kind QV_FOREIGN_OTHER) for anything else.
int qvOsGuiForeignEvent(const void* xevent, QVOsForeignEvent* out);
// Copies the window's surface to (x, y) of a drawable of the browser's
// connection (XPutImage). visual null takes the display's default one. 1,
// or 0 for an unknown window, an empty surface or a visual that is not
// 24-bit true colour with 32-bit pixels.
int qvOsGuiPutToDrawable(QVOsWnd wnd, void* display, uintptr_t drawable, void* visual,
                         uint32_t depth, int32_t x, int32_t y);
