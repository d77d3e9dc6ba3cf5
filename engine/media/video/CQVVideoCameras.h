// The video module's camera table: up to 32 cameras shared by the
// instances that use them, each with its device, the size mode it opened
// in, the state of every mode it tried, its settings, and one mode buffer
// per size mode in use; and the memory of camera settings by camera number,
// which a camera made later for that number starts from. A camera's id is
// (index << 16) | cookie; the cookie changes when the entry is freed.
//
// Owns: the entries and the settings memory; a camera's mode buffers are
// slots of CQVVideoStreams, which the calls that free them are given.
//
// Threads and locks: no lock of its own; the module holds this part as
// guarded by the module lock. Devices are opened and closed by the capture
// part, never here.
#pragma once
#include <cstdint>

#include "CQVVideoStreams.h"
#include "IQVSys.h"
#include "QVVideoBuf.h"

struct QVVideoCameraEntry {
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

// Remembered settings of a camera number; -1 where none was given.
struct QVVideoOptMem {
    uint32_t time = 0;
    int32_t number = -1;
    int32_t values[7] = {-1, -1, -1, -1, -1, -1, -1}; // rate, rotation, format,
                                                      // conversion mode, width,
                                                      // height, image rotation
};

class CQVVideoCameras {
public:
    static constexpr uint32_t kCameras = 32;
    static constexpr uint32_t kModes = 32;
    static constexpr uint32_t kDefaultCamera = 0xFFFF;

    CQVVideoCameras() = default;
    CQVVideoCameras(const CQVVideoCameras&) = delete;
    CQVVideoCameras& operator=(const CQVVideoCameras&) = delete;

    // The entry of an id (and its index), null when stale.
    QVVideoCameraEntry* Of(uint32_t id, uint32_t* index = nullptr);
    // The entry in use for a camera number (or whose device has it open).
    QVVideoCameraEntry* ByNumber(uint32_t number);
    uint32_t IdOf(const QVVideoCameraEntry* cam) const;
    QVVideoCameraEntry& At(uint32_t index) { return m_cameras[index]; }

    // The id of the camera for a number, made (from the settings memory)
    // when there is none; 0 when the table is full.
    uint32_t FindOrCreate(uint32_t number, CQVVideoStreams& streams, IQVSys* sys);
    // Frees an entry with its mode buffers.
    void Free(uint32_t index, CQVVideoStreams& streams, IQVSys* sys);
    // Frees released cameras whose device is closed (not the default one).
    void FreeReleased(CQVVideoStreams& streams, IQVSys* sys);
    // Frees a camera's mode buffer of a mode.
    void ModeBufDrop(QVVideoCameraEntry* cam, uint32_t mode, CQVVideoStreams& streams, IQVSys* sys);

    // Remembers settings for a camera number (values below 0 leave one).
    void OptMemStore(uint32_t number, const int32_t values[7]);
    // Applies settings to a camera (values below 0 leave one); true when
    // the device must open again for them.
    bool Apply(QVVideoCameraEntry* cam, uint32_t number, const int32_t values[7]);

private:
    QVVideoOptMem* OptMemFind(uint32_t number);

    QVVideoCameraEntry m_cameras[kCameras];
    QVVideoOptMem m_optMem[kCameras];
};
