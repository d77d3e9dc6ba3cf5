// The process-wide choice of the audio and camera backends of the native
// device side, made by the host before the system object starts its
// devices. Until a host chooses, the product's backends serve: ALSA and
// V4L2. A null backend leaves that device kind without devices (every open
// answers 0): the servers choose that, and tests that want none.
//
// Threads: set before devices open; reads are atomic.
#pragma once
#include "IQVAudioBackend.h"
#include "IQVCameraBackend.h"

// Chooses both backends (not owned; they must outlive every open device).
void qvMediaSetBackends(IQVAudioBackend* audio, IQVCameraBackend* camera);
// Back to the product's backends.
void qvMediaUseDefaultBackends();
IQVAudioBackend* qvMediaAudioBackend();
IQVCameraBackend* qvMediaCameraBackend();
