#include "qvMediaBackends.h"

#include <atomic>

namespace {

std::atomic<bool> g_chosen{false};
std::atomic<IQVAudioBackend*> g_audio{nullptr};
std::atomic<IQVCameraBackend*> g_camera{nullptr};

} // namespace

void qvMediaSetBackends(IQVAudioBackend* audio, IQVCameraBackend* camera)
{
    g_audio.store(audio);
    g_camera.store(camera);
    g_chosen.store(true);
}

void qvMediaUseDefaultBackends()
{
    g_chosen.store(false);
}

IQVAudioBackend* qvMediaAudioBackend()
{
    return g_chosen.load() ? g_audio.load() : nullptr;
}

IQVCameraBackend* qvMediaCameraBackend()
{
    return g_chosen.load() ? g_camera.load() : nullptr;
}
