// The video module's capture part: sets cameras up for the instances that
// use them (a mode buffer per size mode, a coded stream per codec), opens
// and closes camera devices on the capture thread (trying modes from the
// one asked downwards until one opens), takes the devices' pictures and
// coded frames, scales every picture into each mode buffer, codes each
// buffer once per codec in use, keeps the coded frames in the streams'
// caches, tells sending instances of new frames (event 2) and hands frames
// to recordings.
//
// Owns: no table; it works on the module's cameras and streams
// (CQVVideoState) and reaches the system object, the codecs, the threads
// and the events through IQVVideoEnv. It is the device's frame callback.
//
// Threads and locks: Init, Open, Close, End and Code run on the capture
// thread, the frame callbacks on the device's thread; these take the
// module lock themselves and let it go around device opens and closes and
// around coding. The rest runs with the module lock held (QV_REQUIRES).
#pragma once
#include <cstdint>

#include "CQVVideoState.h"
#include "IQVSys.h"

class CQVVideoCapture final : public IQVSysVideoIn {
public:
    CQVVideoCapture(IQVVideoEnv& env, CQVVideoState& state) : m_env(env), m_state(state) { }
    CQVVideoCapture(const CQVVideoCapture&) = delete;
    CQVVideoCapture& operator=(const CQVVideoCapture&) = delete;

    // ---- Under the module lock ----
    // A mode buffer for (camera, mode) and a coded stream for the codec
    // (codec 1-4; others none); an existing stream is asked for a key
    // frame. 1 or 0.
    int Setup(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t codec)
        QV_REQUIRES(st.lock);
    // Frees what no instance uses any more after one let go of (camera,
    // mode, codec); a camera nobody uses is closed and released.
    void Release(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t codec)
        QV_REQUIRES(st.lock);
    // A key frame from the stream's encoder and the camera's device.
    void KeyRequest(CQVVideoState& st, QVVideoStream* s) QV_REQUIRES(st.lock);
    // Switches the hand-off of (camera, mode, codec)'s frames to
    // recordings on or off; 0 when there is no such stream.
    int ForwardSwitch(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t codec,
                      uint32_t value) QV_REQUIRES(st.lock);
    // Asks the capture thread to open a camera in use again (its settings
    // changed). 0 when the message could not be posted.
    int Reopen(CQVVideoState& st, QVVideoCameraEntry* cam) QV_REQUIRES(st.lock);
    // New settings for a camera number (remembered; applied to its camera,
    // which opens again when they need it).
    int OptionsChanged(CQVVideoState& st, uint32_t number, const int32_t values[7])
        QV_REQUIRES(st.lock);

    // ---- Capture thread (take the module lock themselves) ----
    void Init(CQVVideoState& st, uint32_t camera, uint32_t mode);
    void Open(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t tryFlag);
    void Close(CQVVideoState& st, uint32_t camera, uint32_t device);
    // The thread's end: closes every open device.
    void End(CQVVideoState& st);
    void Code(CQVVideoState& st, uint32_t camera);

    // IQVSysVideoIn (the device's thread).
    void OnOpen(uint32_t, uintptr_t) override { }
    void OnClose(uint32_t, uintptr_t) override { }
    void OnCapture(uint32_t device, const uint8_t* frame, uint32_t bytes, uint32_t format,
                   uint32_t flag, uintptr_t param) override;

private:
    int EncoderOpen(CQVVideoState& st, QVVideoCameraEntry* cam, uint32_t mode, uint32_t codec,
                    void** ctx) QV_REQUIRES(st.lock);
    uint32_t OpenTarget(CQVVideoState& st, const QVVideoCameraEntry* cam, uint32_t mode,
                        uint32_t tryFlag) QV_REQUIRES(st.lock);
    // Lets the module lock go while the old device closes and takes it again.
    QVVideoCameraEntry* OpenCloseOld(CQVVideoState& st, uint32_t camera, QVVideoCameraEntry* cam,
                                     uint32_t mode, uint32_t tryFlag) QV_REQUIRES(st.lock);
    void Opened(CQVVideoState& st, uint32_t camera, QVVideoCameraEntry* cam, uint32_t target,
                uint32_t dev, const uint32_t params[10]) QV_REQUIRES(st.lock);
    bool OpenFailed(CQVVideoState& st, uint32_t camera, QVVideoCameraEntry* cam, uint32_t target)
        QV_REQUIRES(st.lock);
    void OnRawPicture(CQVVideoState& st, uint32_t camera, const uint8_t* data, uint32_t size);
    void OnCodedFrame(CQVVideoState& st, uint32_t camera, const uint8_t* data, uint32_t size,
                      uint32_t codec, uint32_t key);
    // Event 2 to the sending instances of (camera, mode, codec).
    void DataEvents(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t codec, uint32_t seq)
        QV_REQUIRES(st.lock);
    // A coded frame to the recordings of (camera, mode, codec).
    void HandOff(CQVVideoState& st, uint32_t camera, uint32_t mode, uint32_t codec,
                 const QVExtVideoFrame& f) QV_REQUIRES(st.lock);

    IQVVideoEnv& m_env;
    CQVVideoState& m_state; // for the frame callbacks
};
