// The audio, video and media-file modules as the engine module makes them,
// in real time, for the tests that play and record files through all
// three: a system object whose native side has a virtual room and, when
// given, a camera; the media-file module plays through the audio and video
// modules (or stand-ins given for them) and, unless stand-ins play, they
// record through it. The timer service runs while the modules do.
#pragma once
#include <cstdint>

#include "CQVAudioRoom.h"
#include "CQVCameraPattern.h"
#include "CQVExtAudio.h"
#include "CQVExtAvi.h"
#include "CQVExtVideo.h"
#include "CQVSysCommon.h"
#include "IQVCameraBackend.h"
#include "IQVExtProc.h"
#include "QVTestWait.h"
#include "qvTimer.h"

class QVAviModules {
public:
    class Sys : public CQVSysCommon {
    public:
        CQVSysCommonNative& Native() { return m_native; }
    };

    QVAviModules() = default;
    QVAviModules(const QVAviModules&) = delete;
    QVAviModules& operator=(const QVAviModules&) = delete;
    ~QVAviModules() { Stop(); }

    // Starts the timer service, the system object on the room and camera
    // (camera may be null) and the three modules, whose events go to
    // events; playAudio and playVideo stand in for the audio and video
    // modules as the media-file module's links. false when a step fails.
    bool Start(CQVAudioRoom* room, IQVCameraBackend* camera, IQVExtProc* events,
               IQVExt* playAudio = nullptr, IQVExt* playVideo = nullptr)
    {
        if (qvTimerInit(128) != 1)
            return false;
        m_timer = true;
        if (sys.Initialize() != 1)
            return false;
        m_sys = true;
        sys.Native().SetBackends(room, camera);
        audio = new CQVExtAudio();
        video = new CQVExtVideo();
        avi = new CQVExtAvi();
        if (audio->OnInitialize(&sys, events, 32767) != 1 ||
            video->OnInitialize(&sys, events, 1) != 1)
            return false;
        avi->Link(playAudio ? playAudio : audio, QV_EXT_Audio);
        avi->Link(playVideo ? playVideo : video, QV_EXT_Video);
        if (avi->OnInitialize(&sys, events, 32767) != 1)
            return false;
        if (!playAudio && !playVideo) {
            audio->Link(avi, QV_EXT_Avi);
            video->Link(avi, QV_EXT_Avi);
        }
        return true;
    }

    // Waits (up to ms) until the default camera has a device and both the
    // camera and the room have delivered frames.
    bool AwaitDevices(CQVCameraPattern& camera, CQVAudioRoom& room, uint32_t ms = 5000)
    {
        uint32_t states[32], mode = 32, device = 0;
        return qvTestWaitUntil(
            [&] {
                video->CameraModes(0xFFFF, states, &mode, &device);
                return device != 0 && camera.Count().frames > 0 && room.Count().framesCaptured > 0;
            },
            ms, 5);
    }

    // Releases the modules (instances closed first), then cleans the system
    // object and the timer service.
    void Stop()
    {
        Release(avi);
        Release(video);
        Release(audio);
        if (m_sys)
            sys.Clean();
        if (m_timer)
            qvTimerClean();
        m_sys = m_timer = false;
    }

    Sys sys;
    CQVExtAudio* audio = nullptr;
    CQVExtVideo* video = nullptr;
    CQVExtAvi* avi = nullptr;

private:
    template <typename Module>
    static void Release(Module*& module)
    {
        if (module)
            module->Release();
        module = nullptr;
    }

    bool m_sys = false;
    bool m_timer = false;
};
