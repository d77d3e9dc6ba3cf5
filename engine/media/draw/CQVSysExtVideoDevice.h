// The external drawing device: one process-wide object (qvSysExtVideoDeviceGet)
// that hands the pictures of a video, or its coded frames, to four
// callbacks, with one draw thread per video (a draw info). The callbacks
// keep their inert defaults in this system (alloc answers 65536, the others
// do nothing); SetCallbacks exists for tests and for a host that wants the
// frames.
//
// Threads: every operation from any thread; the list of draw infos has its
// own lock. A draw info is freed by its draw thread after DrawInfoFree.
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVList.h"
#include "IQVSys.h"
#include "IQVSysExtVideo.h"
#include "qvOsLock.h"

struct QVSysExtVideoCallbacks {
    int32_t (*alloc)(uintptr_t wndValue);
    void (*free)(int32_t drawId);
    void (*draw)(int32_t drawId, const uint8_t* data, uint32_t size, uint32_t format, uint32_t flag,
                 int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t fit,
                 uint32_t extra);
    void (*clean)(int32_t drawId);
};

class CQVSysExtVideoDrawThread;

// One video drawn through the device.
struct QVSysExtDrawInfo {
    QVListLink link;
    uintptr_t videoCookie = 0;
    uintptr_t wndValue = 0;
    IQVSysWndProc* wndProc = nullptr;
    IQVSys* sys = nullptr;
    int32_t drawId = 0;
    uint32_t format = 0;
    uint8_t* rgb = nullptr; // R, G, B pictures
    uint32_t capacity = 0;
    std::atomic<bool> closing{false};
    CQVSysExtVideoDrawThread* thread = nullptr;
};

class CQVSysExtVideoDevice {
public:
    CQVSysExtVideoDevice();
    ~CQVSysExtVideoDevice();
    CQVSysExtVideoDevice(const CQVSysExtVideoDevice&) = delete;
    CQVSysExtVideoDevice& operator=(const CQVSysExtVideoDevice&) = delete;

    // Null callbacks are kept as null (DrawInfoAlloc then refuses).
    void SetCallbacks(const QVSysExtVideoCallbacks& callbacks);
    void ResetCallbacks();

    QVSysExtDrawInfo* DrawInfoAlloc(uintptr_t videoCookie, uintptr_t wndValue,
                                    IQVSysWndProc* wndProc, IQVSys* sys);
    void DrawInfoFree(QVSysExtDrawInfo* info);
    // A decoded I420 picture (codec byte 0) goes out as R, G, B (format 0);
    // a coded frame (codec 1 to 4) as it is, with the codec as format; the
    // flag is 1 for a key frame.
    void Draw(QVSysExtDrawInfo* info, const QVSysExtPicture* frame, uint32_t kind, int32_t x,
              int32_t y, uint32_t width, uint32_t height, uint32_t fit, uint32_t extra);
    void Clean(QVSysExtDrawInfo* info);
    // Posts draw message 0 to the info's thread; 1 when posted.
    int DrawPost(QVSysExtDrawInfo* info);
    // Message codes 0 and 1 call OnDraw(instance).
    static void OnMessage(uintptr_t instance, IQVSysExtVideoProc* proc, uint32_t message);

    // Draw infos alive (tests).
    uint32_t Count();

private:
    friend class CQVSysExtVideoDrawThread;
    void Release(QVSysExtDrawInfo* info);

    CQVLock m_lock;
    CQVList m_list QV_GUARDED_BY(m_lock);
    std::atomic<int32_t (*)(uintptr_t)> m_alloc;
    std::atomic<void (*)(int32_t)> m_free;
    std::atomic<void (*)(int32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
                         uint32_t, uint32_t, uint32_t, uint32_t)>
        m_draw;
    std::atomic<void (*)(int32_t)> m_clean;
};

CQVSysExtVideoDevice* qvSysExtVideoDeviceGet();
