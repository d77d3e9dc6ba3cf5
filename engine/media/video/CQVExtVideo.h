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
// 24 (CQVExtVideo.cpp) take the 272- and 32-byte requests at their sizes;
// code 4's answer carries the finished recording's result (7: it wrote no
// frame) in its third word. Code 25 (in: u32 codec) answers 1 when this
// engine can code and decode the codec (H.264 and HEVC need FFmpeg).
//
// Threads: a tick thread (timer ticks into event 1), a capture thread that
// opens, closes and codes cameras, an output thread that decodes and
// previews. Locks, in order: the module lock (instance list and tables),
// then an instance's, a mode buffer's or a coded stream's own lock (a mode
// buffer's before a stream's). Cameras are opened and closed only on the
// capture thread and never under the module lock, because a closing device
// waits for its frame callback, which takes that lock. Decoding and coding
// run outside the module lock. Events are posted under it.
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVExtVideoCodeH264.h"
#include "CQVExtVideoCodeH265.h"
#include "CQVExtVideoCodeJPEG.h"
#include "CQVExtVideoCodeVPX.h"
#include "CQVSysExtVideo.h"
#include "CQVSysExtVideoDevice.h"
#include "CQVThread.h"
#include "IQVExt.h"
#include "IQVSys.h"
#include "qvOsLock.h"
#include "qvTimer.h"

class CQVExtVideo;

// A growing byte block: capacities go up in 1024-byte steps.
struct QVVideoBuf {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t size = 0;
};
bool qvVideoBufGrow(QVVideoBuf& buf, uint32_t need);
void qvVideoBufFree(QVVideoBuf& buf);

// One coded frame: a cache node of a coded stream or a pending received
// frame.
struct QVVideoNode {
    QVVideoNode* prev = nullptr;
    QVVideoNode* next = nullptr;
    uint32_t seq = 0;
    uint32_t key = 0;
    uint32_t rotation = 0; // quarter turns
    uint32_t stamp = 0;
    QVVideoBuf bytes;
};

// Nodes oldest first.
struct QVVideoNodeList {
    QVVideoNode* head = nullptr;
    QVVideoNode* tail = nullptr;
    uint32_t count = 0;
    void PushBack(QVVideoNode* n);
    void Remove(QVVideoNode* n);
    QVVideoNode* PopFront();
    void FreeAll();
};

// A camera entry; its id is (index << 16) | cookie.
struct QVVideoCamera {
    uint16_t state = 0; // 0 free, 1 in use, 2 released (close pending)
    uint16_t cookie = 1;
    uint32_t device = 0;
    uint32_t reopen = 0;
    uint32_t reopenAtOpen = 0;
    uint32_t enabled = 1;
    uint32_t number = 0;
    uint32_t mode = 32;
    uint32_t rate = 40;
    uint32_t format = 0;
    uint32_t rotation = 0; // degrees
    uint32_t cvtMode = 255;
    uint32_t cvtWidth = 0;
    uint32_t cvtHeight = 0;
    uint32_t openNumber = 0;
    uint32_t modeTry = 32;
    uint32_t numberInUse = 0xFFFF;
    uint32_t devRotation = 0; // degrees reported by the device
    uint32_t mirror = 0;
    uint32_t imgRotateReq = 0; // quarter turns
    uint32_t imgRotate = 0;    // quarter turns in effect
    uint32_t modeState[32] = {};
    uint32_t modeBuf[32] = {};
    QVVideoBuf rotBuf;
};

struct QVVideoOptMem {
    uint32_t time = 0;
    int32_t number = -1;
    int32_t values[7] = {-1, -1, -1, -1, -1, -1, -1}; // rate, rotation, format,
                                                      // conversion mode, width,
                                                      // height, image rotation
};

struct QVVideoModeBuf {
    uint16_t used = 0;
    uint16_t cookie = 1;
    uint32_t camera = 0;
    uint32_t mode = 0;
    uint32_t flags = 0; // 1 preview pending, 2 coding pending
    uint32_t stamp = 0;
    QVVideoBuf picture;
    uint32_t stream[5] = {};
    CQVLock lock;
};

struct QVVideoStream {
    uint16_t used = 0;
    uint16_t cookie = 1;
    uint32_t camera = 0;
    uint32_t modeBuf = 0;
    uint32_t mode = 0;
    uint32_t codec = 0;
    uint32_t seq = 0;
    uint32_t forward = 0;
    void* encoder = nullptr;
    QVVideoBuf frame;
    QVVideoNodeList cache;
    uint64_t encodes = 0;
    CQVLock lock;
};

struct QVVideoInstance {
    QVVideoInstance* prev = nullptr;
    QVVideoInstance* next = nullptr;
    IQVExtProc* sink = nullptr;
    uint32_t hExt = 0;
    uint32_t direct = 0, flag = 0, mode = 32, rate = 0, code = 5;
    uint32_t imgRotate = 0, outRotate = 0, outMirror = 0;
    uint32_t cameraNo = 0xFFFF;
    uint32_t id = 0, camera = 0, lastEvent = 0;
    CQVLock lock;
    // Output side.
    QVVideoBuf work1, work2, latest, drawn;
    QVVideoNodeList pending, spare;
    uint32_t nodes = 0, nodeLimit = 16, lastSeq = 0, dispRotate = 0, newFrame = 0;
    std::atomic<uint32_t> drawPending{0}; // counted down by draws outside the module lock
    // Window.
    uint32_t posX = 0, posY = 0, sizeX = 0, sizeY = 0, wnd = 0;
    // Snapshot and recording.
    uint32_t snapParam = 0;
    char snapPath[256] = {};
    uint32_t recHandle = 0;
    void* recInstance = nullptr;
    uint32_t recParam = 0;
    char recPath[256] = {};
    // The last recording's result (7 when it wrote no frame), kept with its
    // value and path for control code 4.
    uint32_t recResult = 0;
    uint32_t force = 0, timer = 0, tickPeriod = 0, drawMode = 0, ownThread = 0;
    void* drawCtx = nullptr;
    void* decoder = nullptr;
    bool bound = false;
};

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

class CQVExtVideo final : public IQVExt {
public:
    static constexpr uint32_t kCameras = 32;
    static constexpr uint32_t kModeBufs = 128;
    static constexpr uint32_t kStreams = 256;
    static constexpr uint32_t kModes = 32;
    static constexpr uint32_t kDefaultCamera = 0xFFFF;
    // Thread messages.
    static constexpr uint32_t kMsgCode = 1024;
    static constexpr uint32_t kMsgDecode = 1025;
    static constexpr uint32_t kMsgCamInit = 1026;
    static constexpr uint32_t kMsgCamOpen = 1027;
    static constexpr uint32_t kMsgCamClose = 1028;
    static constexpr uint32_t kMsgPreview = 1029;
    static constexpr uint32_t kMsgTick = 1030;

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
    // camera's mode states and open mode.
    void SetCodec(uint32_t codec, IQVExtVideoCode* code);
    int InstanceInfo(void* instance, QVVideoInstanceInfo* info);
    int CameraModes(uint32_t cameraNo, uint32_t states[32], uint32_t* mode, uint32_t* device);
    uint64_t StreamEncodes(uint32_t streamId);

    // Thread bodies' entries.
    void OnThreadMessage(CQVExtVideoThread::Kind kind, uint32_t code, uintptr_t v1, uintptr_t v2,
                         uintptr_t v3);
    void OnCaptureEnd();
    bool Running() const { return m_running.load(); }

    // Callback objects.
    class VideoIn : public IQVSysVideoIn {
    public:
        explicit VideoIn(CQVExtVideo* m) : m_module(m) { }
        void OnOpen(uint32_t, uintptr_t) override { }
        void OnClose(uint32_t, uintptr_t) override { }
        void OnCapture(uint32_t device, const uint8_t* frame, uint32_t bytes, uint32_t format,
                       uint32_t flag, uintptr_t param) override;

    private:
        CQVExtVideo* m_module;
    };
    class Timer : public IQVTimerProc {
    public:
        explicit Timer(CQVExtVideo* m) : m_module(m) { }
        void OnTimer(uint32_t handle, uintptr_t param) override;

    private:
        CQVExtVideo* m_module;
    };
    class WndProc : public IQVSysWndProc {
    public:
        explicit WndProc(CQVExtVideo* m) : m_module(m) { }
        void OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t hookParam) override;

    private:
        CQVExtVideo* m_module;
    };
    class WndProcDevice : public IQVSysWndProc {
    public:
        explicit WndProcDevice(CQVExtVideo* m) : m_module(m) { }
        void OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t hookParam) override;

    private:
        CQVExtVideo* m_module;
    };
    class DrawProc : public IQVSysExtVideoProc {
    public:
        explicit DrawProc(CQVExtVideo* m) : m_module(m) { }
        void OnDraw(uintptr_t drawId) override;

    private:
        CQVExtVideo* m_module;
    };

private:
    ~CQVExtVideo() override;

    // Module (CQVExtVideo.cpp).
    QVVideoInstance* FindInstance(uint32_t id) QV_REQUIRES(m_lock);
    bool IsInstance(QVVideoInstance* inst) QV_REQUIRES(m_lock);
    void PostEvent(QVVideoInstance* inst, uint32_t type, uint32_t param);
    int ParseOptions(const char* option, QVVideoInstance* inst);
    void TimerStart(QVVideoInstance* inst);
    void CloseLocked(QVVideoInstance* inst) QV_REQUIRES(m_lock);
    int Snapshot(QVVideoInstance* inst, const uint8_t* in, uint32_t* status) QV_REQUIRES(m_lock);
    int Record(QVVideoInstance* inst, const uint8_t* in, uint32_t* status) QV_REQUIRES(m_lock);
    int CodeUsable(uint32_t code);
    void RecordStop(QVVideoInstance* inst);
    int CtrlCamera(QVVideoInstance* inst, uint32_t code, const uint8_t* in, uint32_t inSize,
                   void* out, uint32_t* outSize) QV_REQUIRES(m_lock);
    int CtrlSnapRec(QVVideoInstance* inst, uint32_t code, const uint8_t* in, uint32_t inSize,
                    void* out, uint32_t* outSize) QV_REQUIRES(m_lock);
    int CtrlDefaultDevice(const uint8_t* in, uint32_t inSize) QV_REQUIRES(m_lock);
    int CtrlSettings(uint32_t code, const uint8_t* in, uint32_t inSize) QV_REQUIRES(m_lock);
    int CtrlCameraEnable(const uint8_t* in, uint32_t inSize) QV_REQUIRES(m_lock);
    int CtrlMisc(QVVideoInstance* inst, uint32_t code, const uint8_t* in, uint32_t inSize,
                 void* out, uint32_t* outSize) QV_REQUIRES(m_lock);
    void CodingValues(uint32_t mode, uint32_t codec, uint32_t values[4]) QV_REQUIRES(m_lock);

    // Capture and coding (CQVExtVideoIn.cpp).
    QVVideoCamera* CameraOf(uint32_t id, uint32_t* index = nullptr) QV_REQUIRES(m_lock);
    QVVideoModeBuf* ModeBufOf(uint32_t id) QV_REQUIRES(m_lock);
    QVVideoStream* StreamOf(uint32_t id) QV_REQUIRES(m_lock);
    QVVideoCamera* CameraByNumber(uint32_t number);
    uint32_t CameraFindOrCreate(uint32_t number) QV_REQUIRES(m_lock);
    void CamerasFreeReleased() QV_REQUIRES(m_lock);
    void CameraFree(uint32_t index) QV_REQUIRES(m_lock);
    int CameraSetup(uint32_t camera, uint32_t mode, uint32_t codec) QV_REQUIRES(m_lock);
    void CameraRelease(uint32_t camera, uint32_t mode, uint32_t codec) QV_REQUIRES(m_lock);
    bool CaptureUses(uint32_t camera, int32_t mode, int32_t codec) QV_REQUIRES(m_lock);
    uint32_t StreamCreate(QVVideoModeBuf* mb, uint32_t mbId, uint32_t codec) QV_REQUIRES(m_lock);
    int EncoderOpen(QVVideoCamera* cam, uint32_t mode, uint32_t codec, void** ctx)
        QV_REQUIRES(m_lock);
    // Takes the stream's mode buffer's lock only when the buffer still
    // exists, which the lock analysis cannot follow.
    void StreamFree(uint32_t id) QV_NO_THREAD_SAFETY_ANALYSIS;
    void ModeBufFree(uint32_t id) QV_REQUIRES(m_lock);
    void KeyRequest(QVVideoStream* s) QV_REQUIRES(m_lock);
    int CameraReopen(QVVideoCamera* cam, uint32_t id) QV_REQUIRES(m_lock);
    int CameraOptChanged(uint32_t number, const int32_t values[7]) QV_REQUIRES(m_lock);
    void OptMemStore(uint32_t number, const int32_t values[7]) QV_REQUIRES(m_lock);
    QVVideoOptMem* OptMemFind(uint32_t number);
    void CameraInit(uint32_t camera, uint32_t mode);
    uint32_t CameraOpenTarget(const QVVideoCamera* cam, uint32_t mode, uint32_t tryFlag);
    // Lets the module lock go while the old device closes and takes it again.
    QVVideoCamera* CameraOpenCloseOld(uint32_t camera, QVVideoCamera* cam, uint32_t mode,
                                      uint32_t tryFlag) QV_REQUIRES(m_lock);
    void CameraOpened(uint32_t camera, QVVideoCamera* cam, uint32_t target, uint32_t dev,
                      const uint32_t params[10]) QV_REQUIRES(m_lock);
    bool CameraOpenFailed(uint32_t camera, QVVideoCamera* cam, uint32_t target);
    void CameraOpen(uint32_t camera, uint32_t mode, uint32_t tryFlag);
    void CameraClose(uint32_t camera, uint32_t device);
    void OnRawPicture(uint32_t camera, const uint8_t* data, uint32_t size);
    void OnCodedFrame(uint32_t camera, const uint8_t* data, uint32_t size, uint32_t codec,
                      uint32_t key);
    void CodeCamera(uint32_t camera);
    bool CachePush(QVVideoStream* s, uint32_t key, uint32_t rotationDeg, uint32_t stamp);
    int CacheRead(QVVideoStream* s, uint32_t seq, QVExtVideoFrame* f);
    void DataEvents(uint32_t camera, uint32_t mode, uint32_t codec, uint32_t seq)
        QV_REQUIRES(m_lock);
    void HandOff(uint32_t camera, uint32_t mode, uint32_t codec, const QVExtVideoFrame& f)
        QV_REQUIRES(m_lock);
    int ForwardSwitch(uint32_t camera, uint32_t mode, uint32_t codec, uint32_t value)
        QV_REQUIRES(m_lock);
    uint32_t StreamIdOf(const QVVideoInstance* inst) QV_REQUIRES(m_lock);

    // Receiving and display (CQVExtVideoOut.cpp).
    int OutBind(QVVideoInstance* inst);
    void OutClean(QVVideoInstance* inst);
    int FramePut(QVVideoInstance* inst, const QVExtVideoFrame* f, uint32_t seq);
    // A frame on its way through Decode: what was taken from the instance
    // under the module lock, worked on outside it, then given back.
    struct DecodeJob {
        QVVideoNode* node = nullptr;
        void* ctx = nullptr;
        QVVideoBuf w1, w2;
        uint32_t seq = 0, disp = 0, drawMode = 0, code = 0, mode = 0;
        uint32_t imgRotate = 0, mirror = 0, posX = 0, posY = 0, fit = 0;
    };
    bool DecodeTake(uint32_t id, DecodeJob& j) QV_REQUIRES(m_lock);
    bool DecodeRun(DecodeJob& j);
    void DecodeDrop(DecodeJob& j);
    void DecodeGiveBack(QVVideoInstance* inst, DecodeJob& j, bool ok) QV_REQUIRES(m_lock);
    void Decode(uint32_t id);
    void Preview(uint32_t camera);
    void DrawRequest(QVVideoInstance* inst);
    void TakeNewPicture(QVVideoInstance* inst);
    void Draw(QVVideoInstance* inst);
    void OnWindowMessage(uintptr_t nativeWnd, uintptr_t key, QVSysWndMsg* msg);
    void OnDeviceMessage(uint32_t id, uint32_t message);

    IQVSys* m_sys = nullptr;
    IQVExtProc* m_sink = nullptr;
    IQVExt* m_avi = nullptr;
    bool m_initialized = false;
    bool m_codecLoaded = false;
    std::atomic<bool> m_running{false};

    CQVSysExtVideo m_drawer;
    VideoIn m_videoIn{this};
    Timer m_timer{this};
    WndProc m_wndProc{this};
    WndProcDevice m_wndProcDevice{this};
    DrawProc m_drawProc{this};
    CQVExtVideoThread m_tick{this, CQVExtVideoThread::Tick};
    CQVExtVideoThread m_in{this, CQVExtVideoThread::In};
    CQVExtVideoThread m_out{this, CQVExtVideoThread::Out};

    CQVExtVideoCodeJPEG m_jpeg;
    CQVExtVideoCodeVPX m_vpx;
    CQVExtVideoCodeH264 m_h264;
    CQVExtVideoCodeH265 m_h265;
    IQVExtVideoCode* m_codec[5] = {};
    static constexpr uint32_t kKeySpan[5] = {0, 1, 8, 8, 8};
    static constexpr uint32_t kCacheLen[5] = {0, 2, 13, 13, 13};
    uint32_t m_codecOption = 0;

    CQVLock m_lock;
    QVVideoInstance* m_head QV_GUARDED_BY(m_lock) = nullptr;
    QVVideoInstance* m_tail QV_GUARDED_BY(m_lock) = nullptr;
    QVVideoCamera m_cameras[kCameras] QV_GUARDED_BY(m_lock);
    QVVideoModeBuf m_modeBufs[kModeBufs] QV_GUARDED_BY(m_lock);
    QVVideoStream m_streams[kStreams] QV_GUARDED_BY(m_lock);
    QVVideoOptMem m_optMem[kCameras] QV_GUARDED_BY(m_lock);
    uint32_t m_defaults[4] QV_GUARDED_BY(m_lock) = {512, 0, 3000, 0};
    uint32_t m_coding[kModes][5][4] QV_GUARDED_BY(m_lock) = {};
    uint32_t m_extCamera = 0, m_devDraw = 0, m_devDrawCoded = 0;
    std::atomic<uint32_t> m_fit{0}; // read by draws outside the module lock
};
