// The video module (extension 2): shares up to 32 cameras among the
// instances that use them, scales every captured picture into one buffer per
// size mode in use, codes each buffer once per codec in use and keeps the
// newest coded frames of every stream for reading by sequence number; on the
// receive side it queues written frames, decodes them in order and draws
// them into host windows, and it shows a local preview of a camera.
//
// Option text "(Option){...}": Direct (1 send, 2 receive and draw, 0x10
// preview, 0x20 record only), Flag (1 tick events, 2 own draw thread, 4 and
// 8 external drawing device, 0x10 decoder option 2), Code (1 JPEG, 2 VP8, 3
// H.264, 4 HEVC, 5 none), Mode (size mode; above 31 becomes 2 for a camera
// or receiver), Rate (frame interval in ms), CameraNo (0xFFFF the default
// camera), ImgRotate and OutRotate (quarter turns), OutMirror (1 left-right,
// 2 upside down) and Wnd.PosX/PosY/SizeX/SizeY/Handle (a window of the
// system object's window table).
//
// Reads and writes carry QVExtVideoFrame records (their size is checked);
// OnRead's offset is a sequence number from an event 2 (0: the newest key
// frame), OnWrite's offset the sender's sequence number. Control codes 1 to
// 24 (Include/QVExtVideoCtl.h) take the 272- and 32-byte requests at their sizes;
// code 4's answer carries the finished recording's result (7: it wrote no
// frame) in its third word. Code 25 (in: u32 codec) answers 1 when this
// engine can code and decode the codec (H.264 and HEVC need FFmpeg).
//
// The module owns its parts (engine/media/video/README.md): coding (codecs
// and coding values), the shared state (instances, cameras, mode buffers
// and streams under the module lock), capture, display and the recorder;
// the parts see the module through IQVVideoEnv.
//
// Threads: a tick thread (timer ticks into event 1), a capture thread that
// opens, closes and codes cameras, an output thread that decodes and
// previews. Locks: see CQVVideoState.h.
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVThread.h"
#include "CQVVideoCapture.h"
#include "CQVVideoCoding.h"
#include "CQVVideoDisplay.h"
#include "CQVVideoRecorder.h"
#include "CQVVideoState.h"
#include "IQVExt.h"
#include "IQVSys.h"
#include "qvOsLock.h"
#include "qvTimer.h"

class CQVExtVideo;

// What a test may read of an instance.
struct QVVideoInstanceInfo {
    uint32_t mode, rate, code, nodeLimit, tickPeriod, camera, lastSeq, dispRotate, nodes, pending;
    uint32_t stream; // the coded stream of (camera, mode, code), or 0
    uint32_t modeBuf;
    int hasDecoder;
    int hasTimer;
};

class CQVExtVideoThread : public CQVThread {
public:
    enum Kind : uint8_t {
        Tick,
        In,
        Out
    };
    CQVExtVideoThread(CQVExtVideo* module, Kind kind) : m_module(module), m_kind(kind) { }
    // Posts the stop message twice and waits for the end.
    void Stop();

protected:
    void Proc() override;

private:
    CQVExtVideo* m_module;
    Kind m_kind;
};

class CQVExtVideo final : public IQVExt, private IQVVideoEnv, private IQVTimerProc {
public:
    CQVExtVideo();
    CQVExtVideo(const CQVExtVideo&) = delete;
    CQVExtVideo& operator=(const CQVExtVideo&) = delete;

    // IQVExt.
    QV_DECL_IQVEXT_MODULE;
    QV_DECL_IQVEXT_INSTANCE;

    // The module linked at that number (only the media-file module is kept).
    IQVExt* Linked(uint32_t number) const { return number == QV_EXT_Avi ? m_avi : nullptr; }
    // The tick period of an instance's timer for its Rate.
    static uint32_t TickPeriod(uint32_t rate);
    // Test seams: a codec object in place of the built-in one of a codec
    // number (before OnInitialize; not owned), the state of an instance, a
    // camera's mode states and open mode, the frames a stream coded.
    void SetCodec(uint32_t codec, IQVExtVideoCode* code);
    int InstanceInfo(void* instance, QVVideoInstanceInfo* info);
    int CameraModes(uint32_t cameraNo, uint32_t states[32], uint32_t* mode, uint32_t* device);
    uint64_t StreamEncodes(uint32_t streamId);

    // The threads' messages (CQVExtVideoThread).
    void OnThreadMessage(CQVExtVideoThread::Kind kind, uint32_t code, uintptr_t v1, uintptr_t v2,
                         uintptr_t v3);
    void OnCaptureEnd() { m_capture.End(m_state); }
    bool Running() const override { return m_running.load(); }

private:
    ~CQVExtVideo() override;

    // IQVVideoEnv.
    IQVSys* Sys() override { return m_sys; }
    CQVVideoCoding& Coding() override { return m_coding; }
    IQVExt* Avi() override { return m_avi; }
    void PostEvent(QVVideoInstance* inst, uint32_t type, uint32_t param) override;
    bool PostCapture(uint32_t code, uintptr_t v1, uintptr_t v2, uintptr_t v3) override;
    bool PostOutput(uint32_t code, uintptr_t v1, uintptr_t v2, uintptr_t v3) override;
    // IQVTimerProc: an instance's tick, to the tick thread.
    void OnTimer(uint32_t handle, uintptr_t param) override;

    // Instances.
    int ParseOptions(const char* option, QVVideoInstance* inst);
    // The parts of an instance that OnOpen sets up: its camera, its
    // decoder; undone by CloseLocked.
    bool OpenCamera(QVVideoInstance* inst, bool rateGiven) QV_REQUIRES(m_state.lock);
    int OpenDecoder(QVVideoInstance* inst);
    void TimerStart(QVVideoInstance* inst);
    void CloseLocked(QVVideoInstance* inst) QV_REQUIRES(m_state.lock);

    // Control codes other than the recorder's.
    int CtrlCamera(uint32_t code, const uint8_t* in, uint32_t inSize) QV_REQUIRES(m_state.lock);
    int CtrlDefaultDevice(const uint8_t* in, uint32_t inSize) QV_REQUIRES(m_state.lock);
    int CtrlSettings(uint32_t code, const uint8_t* in, uint32_t inSize) QV_REQUIRES(m_state.lock);
    int CtrlCameraEnable(const uint8_t* in, uint32_t inSize) QV_REQUIRES(m_state.lock);
    int CtrlMisc(QVVideoInstance* inst, uint32_t code, const uint8_t* in, uint32_t inSize,
                 void* out, uint32_t* outSize) QV_REQUIRES(m_state.lock);

    IQVSys* m_sys = nullptr;
    IQVExtProc* m_sink = nullptr;
    IQVExt* m_avi = nullptr;
    bool m_initialized = false;
    bool m_codecLoaded = false;
    std::atomic<bool> m_running{false};
    CQVExtVideoThread m_tick{this, CQVExtVideoThread::Tick};
    CQVExtVideoThread m_in{this, CQVExtVideoThread::In};
    CQVExtVideoThread m_out{this, CQVExtVideoThread::Out};

    // The parts, in the order they are made (each sees those before it).
    CQVVideoCoding m_coding;
    CQVVideoState m_state{m_coding};
    CQVVideoCapture m_capture{*this, m_state};
    CQVVideoDisplay m_display{*this, m_state};
    CQVVideoRecorder m_recorder{*this, m_capture};
};
