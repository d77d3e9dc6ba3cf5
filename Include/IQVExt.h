// Interface of every extension module (file, audio, video, board, local web
// server, media file, screen). A module lends its resource out as instances,
// opened by name with an OML option text beginning "(Option){".
//
// Ownership: the engine module creates and releases module objects; the
// node only attaches them (ExtAttach), links them (ExtLink), initialises
// them in its Initialize and cleans them in its Clean.
// Threads: OnInitialize, OnClean and Link run on the host's thread; the
// instance operations run on whichever thread the caller is on (the node's
// dispatch thread for class objects). Modules report events from their own
// threads through IQVExtProc.
#pragma once
#include <cstddef>
#include <cstdint>

#include "IQVBase.h"

class IQVSys;
class IQVExtProc;

// Extension module numbers (the factory's argument and the node's attach
// index). No module has number 6.
enum : uint32_t {
    QV_EXT_File = 0,
    QV_EXT_Audio = 1,
    QV_EXT_Video = 2,
    QV_EXT_Board = 3,
    QV_EXT_Http = 4,
    QV_EXT_Avi = 5,
    QV_EXT_Screen = 7,
};

// Media kinds in the sub value of the media-file module's events and in its
// read, write and close flags.
enum : uint32_t {
    QV_EXT_SUB_Audio = 1,
    QV_EXT_SUB_Video = 2,
    QV_EXT_SUB_Both = 3,
};

// Event types shared by the modules; each module's own events are listed
// with the module (the screen module uses 129 to 134 for its viewer and
// input events).
enum : uint32_t {
    QV_EXT_EV_Service = 1, // the owner may write now
    QV_EXT_EV_Data = 2,    // something can be read, or progress
    QV_EXT_EV_Opened = 3,  // opened or started
    QV_EXT_EV_End = 4,     // the end was reached
    QV_EXT_EV_Status1 = 128,
    QV_EXT_EV_Status2 = 129,
};

// One instance event as a module posts it (the four arguments of
// IQVExtProc::OnExtEvent). hExt is the handle given to OnOpen; 0 marks an
// instance that one module opened inside another, whose events no class
// object receives.
struct QVExtEvent {
    uint32_t hExt;
    uint32_t sub;
    uint32_t type;
    uint32_t param;
};
static_assert(sizeof(QVExtEvent) == 16, "four 32-bit values");

// The links the engine module makes after attaching its modules, in this
// order: `module` is given the module numbered `other`. A module keeps the
// links it has a use for (the media-file module 1 and 2, the audio and
// video modules 5) and ignores the others.
struct QVExtLinkPair {
    uint32_t module;
    uint32_t other;
};
inline constexpr QVExtLinkPair QV_EXT_LINKS[] = {
    {QV_EXT_Avi, QV_EXT_Audio},
    {QV_EXT_Audio, QV_EXT_Avi},
    {QV_EXT_Avi, QV_EXT_Video},
    {QV_EXT_Video, QV_EXT_Avi},
};

// One coded audio frame, the data argument of OnRead and OnWrite on
// audio-carrying instances. The size argument of those calls must be
// sizeof(QVExtAudioFrame) (24 on a 64-bit build), else the call fails
// with 0 without touching the record. The data bytes belong to the caller.
struct QVExtAudioFrame {
    uint8_t flag;   // voice-detector state; never 0 on a frame with data
    uint8_t codec;  // 0 PCM, 1 G.711 A-law, 2 AAC
    uint8_t mode;   // 0 for every codec in use
    uint8_t marker; // 1 (conversation recordings write 0)
    uint32_t time;  // millisecond tick of capture, receipt or reading
    uint32_t size;  // coded bytes; on reads the buffer's capacity on entry
    uint8_t* data;  // the coded bytes (on reads the caller's buffer)
};
static_assert(offsetof(QVExtAudioFrame, time) == 4 && offsetof(QVExtAudioFrame, size) == 8,
              "fixed-width fields first");
static_assert(offsetof(QVExtAudioFrame, data) == sizeof(QVExtAudioFrame) - sizeof(uint8_t*),
              "the pointer comes last");

// One coded video frame, as QVExtAudioFrame for video instances; the size
// argument must be sizeof(QVExtVideoFrame) (24 on a 64-bit build).
struct QVExtVideoFrame {
    uint8_t key;       // 1 for a key frame
    uint8_t codec;     // 1 JPEG, 2 VP8, 3 H.264, 4 HEVC
    uint8_t mode;      // video size mode of the system object
    uint8_t rotation;  // quarter turns, 0 to 3
    uint32_t time;     // millisecond tick of capture or coding
    uint32_t size;     // coded bytes; on reads capacity in, length out
    uint32_t sequence; // number in the video module's coded stream
    uint8_t* data;     // the coded bytes
};
static_assert(offsetof(QVExtVideoFrame, sequence) == 12, "fixed-width fields first");
static_assert(offsetof(QVExtVideoFrame, data) == sizeof(QVExtVideoFrame) - sizeof(uint8_t*),
              "the pointer comes last");

class IQVExt : public IQVBase {
public:
    // 0: Release (IQVBase): OnClean, then the module deletes itself.
    // 1: keeps `other` as the module of extension number otherNumber.
    virtual void Link(IQVExt* other, uint32_t otherNumber) = 0;
    // 2: 1 ready, 0 failed (the module cleaned itself). sink receives the
    // events of instances opened without a sink of their own.
    virtual int OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t param) = 0;
    // 3: stops the module's threads and frees its resources; a second call
    // does nothing.
    virtual void OnClean() = 0;
    // 4: opens an instance; non-zero with *instance set on success, 0
    // otherwise. instHandle comes back as the first value of every event;
    // sink, when not null, receives this instance's events.
    virtual int OnOpen(void** instance, const char* name, const char* option, uint32_t param,
                       uint32_t instHandle, IQVExtProc* sink) = 0;
    // 5: closes an instance.
    virtual void OnClose(void* instance, uint32_t flag) = 0;
    // The flag and the offset of OnWrite and OnRead belong to the module: a
    // byte offset in the file module, the sequence number of a data event in
    // the audio, video and screen modules, a frame sequence in the media-file
    // module (0: its own counter). A record whose size argument is not the
    // module's own record size fails the call with 0, untouched.
    // 6: 0 failed, 1 cannot take data now, 3 written; *size = bytes taken.
    virtual int OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size,
                        uint32_t offset) = 0;
    // 7: 0 failed, 1 nothing now, 2 last or whole unit, 3 data; *size = bytes
    // delivered.
    virtual int OnRead(void* instance, uint32_t flag, void* data, uint32_t* size,
                       uint32_t offset) = 0;
    // 8: a control code; non-zero success, 0 failure. A null instance
    // addresses the module itself. Codes that report a reason write a 32-bit
    // result code into out when *outSize is 4.
    virtual int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
                       uint32_t* outSize) = 0;
    // 9
    virtual ~IQVExt() = default;
};

// The declarations a module class writes for IQVExt, kept here once beside
// the interface they must match. A module declares both groups, or one of
// them and the other by hand where it adds inline bodies or lock notes.
// The module's own life: Release, Link, OnInitialize, OnClean.
#define QV_DECL_IQVEXT_MODULE                                                                      \
    void Release() override;                                                                       \
    void Link(IQVExt* other, uint32_t otherNumber) override;                                       \
    int OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t param) override;                      \
    void OnClean() override
// The instance operations: OnOpen, OnClose, OnWrite, OnRead, OnCtrl.
#define QV_DECL_IQVEXT_INSTANCE                                                                    \
    int OnOpen(void** instance, const char* name, const char* option, uint32_t param,              \
               uint32_t instHandle, IQVExtProc* sink) override;                                    \
    void OnClose(void* instance, uint32_t flag) override;                                          \
    int OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset)        \
        override;                                                                                  \
    int OnRead(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset)         \
        override;                                                                                  \
    int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,                \
               uint32_t* outSize) override
