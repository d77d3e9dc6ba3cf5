// The video module's snapshots and recordings (control codes 1-4): a JPEG
// file of the camera's picture or of the picture an instance drew last
// (event 128 when written), and a recording through the media-file module
// of the frames a receiving instance gets or of its camera's coded stream
// (event 129 when it stops; its result kept for code 4).
//
// Owns: no state of its own; an instance's snapshot and recording fields
// are the instance's (CQVVideoInstances). It reaches the camera's stream
// through the capture part and the rest through IQVVideoEnv.
//
// Threads and locks: called by the module's control and close with the
// module lock held; a picture is copied under its mode buffer's or
// instance's lock and coded after that lock is let go.
#pragma once
#include <cstdint>

#include "CQVVideoCapture.h"
#include "CQVVideoState.h"

class CQVVideoRecorder {
public:
    CQVVideoRecorder(IQVVideoEnv& env, CQVVideoCapture& capture)
        : m_env(env), m_capture(capture) { }
    CQVVideoRecorder(const CQVVideoRecorder&) = delete;
    CQVVideoRecorder& operator=(const CQVVideoRecorder&) = delete;

    // Codes 1-4: start a snapshot or a recording (272-byte request, u32
    // result out), or read back the last one's settings (272 bytes out).
    int Ctrl(CQVVideoState& st, QVVideoInstance* inst, uint32_t code, const uint8_t* in,
             uint32_t inSize, void* out, uint32_t* outSize) QV_REQUIRES(st.lock);
    // Ends an instance's recording, if any (event 129).
    void Stop(QVVideoInstance* inst);

private:
    int Snapshot(CQVVideoState& st, QVVideoInstance* inst, const uint8_t* in, uint32_t* status)
        QV_REQUIRES(st.lock);
    int Record(CQVVideoState& st, QVVideoInstance* inst, const uint8_t* in, uint32_t* status)
        QV_REQUIRES(st.lock);

    IQVVideoEnv& m_env;
    CQVVideoCapture& m_capture;
};
