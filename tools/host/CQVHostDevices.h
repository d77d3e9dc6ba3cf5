// The devices of a qvhost run: the product's (ALSA, V4L2), none, or the
// virtual ones with their material, chosen by command-line options before
// the system object starts (qvMediaSetBackends).
//
//   --audio alsa|virtual|none     --camera v4l2|virtual|none
//   --mic-wav FILE     the microphone's near end: a WAV file (16-bit PCM,
//                      first channel, any rate), looped
//   --mic-tone HZ[:AMPLITUDE]     ... or a tone (amplitude 8000 by default)
//   --speaker-wav FILE the speakers' samples written to a WAV file keyed to
//                      the room's clock: sample i plays at the room's frame
//                      i, silence where nothing played (the microphone's
//                      WAV sample i mod its length is heard at frame i too)
//   --echo-delay MS, --echo-gain G    the room's echo path (120 ms, 0)
//   --camera-pattern bars|still, --camera-period MS (33)
// Any of the material options makes that device kind virtual.
//
// Threads: the host's main thread; the speaker file is written from the
// room's streams under the room's lock.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CQVAudioRoom.h"
#include "CQVCameraPattern.h"

class CQVHostDevices {
public:
    CQVHostDevices() = default;
    ~CQVHostDevices();
    CQVHostDevices(const CQVHostDevices&) = delete;
    CQVHostDevices& operator=(const CQVHostDevices&) = delete;

    // Takes the option at argv[*i] (and its value, moving *i on): 1 when it
    // was one of the device options, 0 when it is not, -1 when its value is
    // missing or wrong.
    int Parse(int argc, char** argv, int* i);
    // Makes the chosen devices and hands them to the media library. "" or
    // the reason it failed.
    std::string Apply();
    // Finishes the speaker file's header (also done by the destructor).
    void Finish();

    CQVAudioRoom* Room() { return m_room.get(); }
    CQVCameraPattern* Camera() { return m_camera.get(); }
    // The wall clock (microseconds since the epoch) when the virtual room's
    // frame 0 was; 0 without a room. Two hosts' files compare through it.
    int64_t RoomStartUs() const { return m_roomStartUs; }
    // The wall clock (microseconds since the epoch) of a room's frame 0, by
    // the room's own clock (its frame now and the wall clock read together).
    static int64_t RoomFrameZeroUs(CQVAudioRoom& room);

    // A WAV file's first channel at 11025 Hz (nearest sample for other
    // rates). False with *error for anything but 16-bit PCM.
    static bool LoadWav(const std::string& path, std::vector<int16_t>* out, std::string* error);

private:
    void WriteSpeaker(int64_t at, const int16_t* s, uint32_t n);

    std::string m_audio = "alsa";
    std::string m_cameraKind = "v4l2";
    std::string m_micWav;
    uint32_t m_toneHz = 0;
    uint32_t m_toneAmplitude = 8000;
    std::string m_speakerWav;
    uint32_t m_echoDelay = 120;
    float m_echoGain = 0.0f;
    bool m_moving = true;
    uint32_t m_period = 33;

    std::unique_ptr<CQVAudioRoom> m_room;
    std::unique_ptr<CQVCameraPattern> m_camera;
    FILE* m_speaker = nullptr;
    uint64_t m_speakerSamples = 0;
    int64_t m_roomStartUs = 0;
};
