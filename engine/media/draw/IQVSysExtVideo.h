// The window drawer of the video module: paints I420 pictures into a host
// window, either on the window's own thread when it is painted or on a draw
// thread of its own per window (CQVSysExtVideo.h).
#pragma once
#include <cstdint>

#include "IQVSys.h"

// The drawer's own window message: "draw the current picture now".
constexpr uint32_t QV_SYSEXT_VIDEO_MSG_DRAW = 4224;
// Window messages the drawer answers besides its own.
constexpr uint32_t QV_SYSEXT_WM_PAINT = 15;
constexpr uint32_t QV_SYSEXT_WM_UPDATEUISTATE = 0x128;
// Kind word of Draw: bits 0 to 15 the kind (3: a picture), bits 16 to 23
// the codec (0: decoded I420; 1 to 4 a coded frame), bits 24 to 31 the
// key-frame flag.
constexpr uint32_t QV_SYSEXT_VIDEO_KIND_PICTURE = 3;

// A picture to draw: an I420 frame of size bytes in a block of capacity.
struct QVSysExtPicture {
    uint8_t* data;
    uint32_t capacity;
    uint32_t size;
};

// The drawer's user: asked to produce and draw the picture of a draw id.
class IQVSysExtVideoProc {
public:
    virtual void OnDraw(uintptr_t drawId) = 0;

protected:
    ~IQVSysExtVideoProc() = default;
};

// One window's draw context (opaque).
struct QVSysExtDrawCtx;

class IQVSysExtVideo {
public:
    // A context for a native window (null when the window does not exist).
    // A non-zero thread value starts a draw thread, which passes the value
    // as the window argument of the window procedure's OnMessage.
    virtual QVSysExtDrawCtx* Open(uintptr_t drawId, uintptr_t nativeWnd, uintptr_t threadValue) = 0;
    virtual void Close(QVSysExtDrawCtx* ctx) = 0;
    // Draws a kind-3 I420 picture of width x height into the client area;
    // fit 0 fills (crops), 1 fits (black bars), others stretch. x and y are
    // not used.
    virtual void Draw(QVSysExtDrawCtx* ctx, const QVSysExtPicture* picture, uint32_t kind,
                      int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t fit) = 0;
    // Asks for a redraw (message 4224 to the draw thread or the window). 1
    // when asked.
    virtual int Refresh(QVSysExtDrawCtx* ctx) = 0;
    // Blackens the window (at once with a draw thread, else through a paint).
    virtual void Clear(QVSysExtDrawCtx* ctx) = 0;
    // A window message of the drawn window; 1 when handled.
    virtual int WndProc(QVSysExtDrawCtx* ctx, uintptr_t nativeWnd, QVSysWndMsg* msg) = 0;
    virtual void SetProc(IQVSysExtVideoProc* proc) = 0;
    virtual ~IQVSysExtVideo() = default;
};
