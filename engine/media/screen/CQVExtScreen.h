// The screen extension module (extension number 7): both ends of a screen
// sharing session.
//
// Sharing side: one capture instance ("Option.Direct" 0) runs the capture
// thread (CQVExtScreenCap). Every 500 ms it photographs the whole screen
// (the X root window, or the headless framebuffer that tests paint),
// compares it with the previous photograph in blocks of 16 x 16 pixels and
// packs the changed blocks into zlib-compressed, numbered images (event
// 128 with the number to every capture instance). The owner reads images
// by number (OnRead, offset = number) and sends them to the viewer. The
// thread also replays the viewer's mouse and key records (control codes 1
// and 3) through the window layer's input injection.
//
// Viewing side: a viewer instance (Direct 1) takes images (OnWrite), checks
// and inflates them and hands their blocks to its viewer window
// (CQVExtScreenWnd), which queues the local user's input records in the
// instance (events 129 and 130; control codes 0 and 2 fetch them).
//
// Options (decimal, absent = 0): "Option.Direct" 0 capture, 1 viewer, any
// other value refuses the open; "Option.Mode" (capture) 0 colour blocks (3
// bytes a pixel, B, G, R), other values grey blocks (1 byte a pixel, 0 to
// 31); "Option.Wnd.Handle" (viewer) a window of the system object's window
// table to draw into, 0 for a top-level window of the viewer's own.
//
// Control codes (OnCtrl):
//   0 / 2  the oldest queued mouse / key record into out (8 bytes): 1, or 0
//          when none is queued;
//   1 / 3  in: a mouse / key record: replayed by the capture thread while it
//          runs; 1;
//   6      viewer, in: u32 then a NUL-terminated UTF-8 text: the window's
//          notice box; 1 (a capture instance does nothing);
//   7      zeroes the previous frame, so the next pass sends every block
//          that is not all zero; 1;
//   8 / 9  capture: Ctrl+Alt+Del (logged, never injected) / follow the input
//          desktop (nothing to do on X); 1, 0 for a viewer;
//   10     viewer, in: u32: control switch of the window; 11 / 12: events
//          133 / 134; 1, 0 for a capture instance; other codes 0.
//
// Limits against a peer's data: an image written to a viewer is refused
// whole (result 0, nothing drawn) unless its width and height are 1 to
// kMaxSide, its bytes per pixel 1 or 3, its uncompressed length at most
// kStageBytes and really produced by inflation, and every block record lies
// inside the inflated bytes with a record length of at least 12 + its data
// length, a data length of width x height x bytes per pixel, a width and
// height of 1 to 16 and x + width, y + height inside the frame. A viewer
// keeps at most kMaxInputs input records (the oldest is dropped).
//
// Threads and locks: the interface operations run on the callers' threads;
// the capture thread runs captures, packing and input replay. m_lock (the
// module lock) guards the instance list and the input queues; m_frameLock
// guards the geometry, the previous frame, the image queue and the staging
// buffers. OnRead takes m_lock then m_frameLock, the only nested order.
// Events are raised from inside m_frameLock (the node's sink only queues).
// A viewer window is closed outside m_lock, since a window closing on
// another thread may still raise events.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "IQVExt.h"
#include "QVExtScreenCtl.h"
#include "qvOsLock.h"

class IQVSys;
class IQVExtProc;
class IQVOsTicker;
class CQVExtScreenCap;
class CQVExtScreenWnd;

class CQVExtScreen final : public IQVExt {
public:
    static constexpr uint32_t kStageBytes = 32768; // block records of one image
    static constexpr uint32_t kMaxImages = 8192;   // queued images
    static constexpr uint32_t kSpareImages = 1024; // recycled image records
    static constexpr uint32_t kMaxInputs = 4096;   // queued input records of a viewer
    static constexpr uint32_t kMaxSide = 8192;     // frame width and height from a peer

    CQVExtScreen();
    CQVExtScreen(const CQVExtScreen&) = delete;
    CQVExtScreen& operator=(const CQVExtScreen&) = delete;

    // IQVExt.
    QV_DECL_IQVEXT_MODULE;
    QV_DECL_IQVEXT_INSTANCE;

    // Queues an input record in a viewer instance (type 129: value1 = y <<
    // 16 | x, value2 = button << 16 | action, value3 = modifiers; type 130:
    // the virtual key, action << 16 | repeat, the extended flag) and raises
    // an event of the type with param 0 (every type). Any thread.
    void FramePost(void* instance, uint32_t type, uint32_t value1, uint32_t value2,
                   uint32_t value3);

    // One capture pass as the capture thread runs it on each timer tick
    // (capture thread only, or a test while no capture thread runs).
    void CaptureScreen(uint32_t mode);
    // The block step over one captured frame (rows bottom first, stride
    // bytes apart): compares, packs and queues images.
    void FrameStep(const uint8_t* frame, uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                   uint32_t stride);
    // Replays one record (capture thread): the pointer in pixels of the
    // current screen, clamped to it; the buttons; the wheel (button 4 only).
    void InputMouse(uint32_t value1, uint32_t value2, uint32_t value3);
    void InputKey(uint32_t virtualKey, uint32_t value2, uint32_t extended);
    void SendCtrlAltDel();
    void DesktopFollow();

    // Test seams: the ticker the next capture thread runs on (null: a real
    // 500 ms ticker; the caller keeps it alive while a capture instance is
    // open), completed capture passes, the newest image number, and the
    // viewer window of a viewer instance.
    void SetTicker(IQVOsTicker* ticker);
    uint64_t CapturePasses() const { return m_passes.load(); }
    uint32_t LastImageNumber();
    static CQVExtScreenWnd* ViewerWindow(void* instance);
    IQVSys* Sys() const { return m_sys; }

private:
    struct Image {
        uint32_t number = 0;
        uint32_t endOfFrame = 0;
        uint32_t rawLength = 0;
        std::vector<uint8_t> data; // compressed bytes
    };
    struct Input {
        uint32_t type; // 129 mouse, 130 key
        uint8_t bytes[8];
    };
    struct Instance;

    ~CQVExtScreen() override;
    void RaiseEvent(uint32_t hExt, uint32_t type, uint32_t param);
    void ResetFrame() QV_REQUIRES(m_frameLock);
    int TakeInput(Instance* inst, uint32_t type, void* out, uint32_t* outSize);
    int PostToThread(uint32_t code, uintptr_t v1, uintptr_t v2, uintptr_t v3);
    // Block step helpers (frame lock held).
    void PackStage() QV_REQUIRES(m_frameLock);
    void QueueImage(uint32_t rawLength, uint32_t packedLength) QV_REQUIRES(m_frameLock);
    // Viewer side: checks and inflates one image; 1 when it may be drawn.
    int UnpackImage(Instance* inst, const uint8_t* data, uint32_t size) QV_REQUIRES(m_lock);

    IQVSys* m_sys = nullptr;
    IQVExtProc* m_sink = nullptr;
    bool m_initialized = false;

    CQVLock m_lock;
    std::vector<Instance*> m_instances QV_GUARDED_BY(m_lock);
    std::unique_ptr<CQVExtScreenCap> m_cap;
    IQVOsTicker* m_ticker = nullptr;

    CQVLock m_frameLock;
    uint32_t m_width QV_GUARDED_BY(m_frameLock) = 0;
    uint32_t m_height QV_GUARDED_BY(m_frameLock) = 0;
    uint32_t m_bytesPerPixel QV_GUARDED_BY(m_frameLock) = 0;
    uint32_t m_blockRows QV_GUARDED_BY(m_frameLock) = 0;
    uint32_t m_blockCols QV_GUARDED_BY(m_frameLock) = 0;
    std::vector<uint8_t> m_prevFrame QV_GUARDED_BY(m_frameLock);
    std::deque<std::unique_ptr<Image>> m_images QV_GUARDED_BY(m_frameLock);
    std::vector<std::unique_ptr<Image>> m_spareImages QV_GUARDED_BY(m_frameLock);
    uint32_t m_imageCounter QV_GUARDED_BY(m_frameLock) = 0;
    uint32_t m_stageFill QV_GUARDED_BY(m_frameLock) = 0;
    std::vector<uint8_t> m_stage QV_GUARDED_BY(m_frameLock); // kStageBytes
    std::vector<uint8_t> m_pack QV_GUARDED_BY(m_frameLock);  // compressBound(kStageBytes)
    std::vector<uint8_t> m_inflate QV_GUARDED_BY(m_lock);    // viewer side, kStageBytes
    std::atomic<uint64_t> m_passes{0};
    std::atomic<uint32_t> m_captureHandle{0}; // hExt of the capture instance
};
