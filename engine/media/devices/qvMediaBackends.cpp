/*
 * Keeps the chosen backend pointers, or serves default ones built on first use.
 */
#include "qvMediaBackends.h"

#include <atomic>

#include "CQVAudioAlsa.h"
#include "CQVCameraV4l2.h"

namespace {

// A flag of its own, since null is itself a valid choice.
std::atomic<bool> g_chosen{false};
std::atomic<IQVAudioBackend*> g_audio{nullptr};
std::atomic<IQVCameraBackend*> g_camera{nullptr};

} // namespace

void qvMediaSetBackends(IQVAudioBackend* audio, IQVCameraBackend* camera)
{
    g_audio.store(audio);
    g_camera.store(camera);
    // Stored last, so that on a first choice a reader who sees the flag also sees both pointers.
    g_chosen.store(true);
}

void qvMediaUseDefaultBackends()
{
    g_chosen.store(false);
}

IQVAudioBackend* qvMediaAudioBackend()
{
    if (g_chosen.load())
        return g_audio.load();
    static CQVAudioAlsa alsa;
    return &alsa;
}

IQVCameraBackend* qvMediaCameraBackend()
{
    if (g_chosen.load())
        return g_camera.load();
    static CQVCameraV4l2 v4l2;
    return &v4l2;
}
