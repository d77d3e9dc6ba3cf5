// The video module's display part: binds receiving and preview instances to
// their windows (drawn by the module's drawer, or by the external drawing
// device, which may decode coded frames itself), queues the frames written
// to a receiving instance, decodes them in sequence, turns and mirrors the
// pictures and draws the newest one; a preview instance shows its camera's
// mode buffer.
//
// Owns: the drawer (CQVSysExtVideo) with its windows' draw threads, the
// window procedures and the draw fit mode. An instance's decoder, frames
// and buffers are the instance's (CQVVideoInstances).
//
// Threads and locks: Bind, Clean and FramePut run with the module lock
// held (from the module's open, close and write). Decode and Preview run on
// the output thread and take the module lock themselves; a frame is decoded
// outside it with the instance's decoder and buffers lent out meanwhile.
// The window procedures run on the window's thread (or its own draw
// thread): they take the module lock, then the instance's lock, and draw
// holding only the instance's lock.
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVSysExtVideo.h"
#include "CQVSysExtVideoDevice.h"
#include "CQVVideoState.h"
#include "IQVSys.h"

class CQVVideoDisplay {
public:
    CQVVideoDisplay(IQVVideoEnv& env, CQVVideoState& state) : m_env(env), m_state(state) { }
    CQVVideoDisplay(const CQVVideoDisplay&) = delete;
    CQVVideoDisplay& operator=(const CQVVideoDisplay&) = delete;

    // The drawer calls back for draws (at the module's start).
    void Start() { m_drawer.SetProc(&m_drawProc); }
    // Waits for the draw threads of closed windows (their draws call in).
    void JoinClosed() { m_drawer.JoinClosed(); }
    // Control code 15.
    void SetFit(uint32_t fit) { m_fit.store(fit); }

    // Binds an instance to its window or drawing device. 1 or 0 (cleaned).
    int Bind(QVVideoInstance* inst);
    // Lets the window go and frees the instance's pictures and frames.
    void Clean(QVVideoInstance* inst);
    // A frame written to an instance: queued for decoding when it draws,
    // and handed to its recording. 1 when it was queued (or not needed).
    int FramePut(QVVideoInstance* inst, const QVExtVideoFrame* f, uint32_t seq);
    // Output thread: the instance's next frame, and a camera's previews.
    void Decode(CQVVideoState& st, uint32_t id);
    void Preview(CQVVideoState& st, uint32_t camera);

private:
    // A frame on its way through Decode: what was taken from the instance
    // under the module lock, worked on outside it, then given back.
    struct DecodeJob {
        QVVideoNode* node = nullptr;
        void* ctx = nullptr;
        QVVideoBuf w1, w2;
        uint32_t seq = 0, disp = 0, drawMode = 0, code = 0, mode = 0;
        uint32_t imgRotate = 0, mirror = 0, posX = 0, posY = 0, fit = 0;
    };
    bool DecodeTake(CQVVideoState& st, uint32_t id, DecodeJob& j) QV_REQUIRES(st.lock);
    bool DecodeRun(DecodeJob& j);
    void DecodeDrop(DecodeJob& j);
    // Under the module lock.
    void DecodeGiveBack(QVVideoInstance* inst, DecodeJob& j, bool ok);
    void DrawRequest(QVVideoInstance* inst);
    void TakeNewPicture(QVVideoInstance* inst);
    void Draw(QVVideoInstance* inst) QV_REQUIRES(inst->lock);
    void OnWindowMessage(CQVVideoState& st, uintptr_t nativeWnd, uintptr_t key, QVSysWndMsg* msg);
    void OnDeviceMessage(CQVVideoState& st, uint32_t id, uint32_t message);

    // A window procedure: of a window the drawer draws into, or (device) of
    // a draw info of the external drawing device.
    class WndProc : public IQVSysWndProc {
    public:
        WndProc(CQVVideoDisplay* d, bool device) : m_display(d), m_device(device) { }
        void OnMessage(uint32_t hWnd, uintptr_t nativeWnd, void* msg, uintptr_t hookParam) override;

    private:
        CQVVideoDisplay* m_display;
        bool m_device;
    };
    class DrawProc : public IQVSysExtVideoProc {
    public:
        explicit DrawProc(CQVVideoDisplay* d) : m_display(d) { }
        // Called by the drawer inside the window procedure, which holds the
        // instance's lock; the analysis cannot follow that.
        void OnDraw(uintptr_t drawId) override QV_NO_THREAD_SAFETY_ANALYSIS;

    private:
        CQVVideoDisplay* m_display;
    };

    IQVVideoEnv& m_env;
    CQVVideoState& m_state; // for the window procedures
    CQVSysExtVideo m_drawer;
    WndProc m_wndProc{this, false};
    WndProc m_wndProcDevice{this, true};
    DrawProc m_drawProc{this};
    std::atomic<uint32_t> m_fit{0}; // read by draws outside the module lock
};
