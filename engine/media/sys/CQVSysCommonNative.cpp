/*
 * Serves the local machine's audio inputs and outputs, and passes file dialogs and screen capture
 * on to their own modules. Both audio directions share one path: a public call picks one of two
 * unit tables and goes on to the common open, close or buffer method. An open claims a unit, tries
 * the backend's stream and falls back to an audio client; from then on, whether the unit has a pcm
 * tells the other calls which mode it runs in. Find turns a device number back into its unit. Open
 * and close hold the table's lock, the buffer calls do not.
 */
#include "CQVSysCommonNative.h"
#include "qvSysFileDlg.h"

#include <cerrno>

#include "CQVLog.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvMediaBackends.h"

CQVSysCommonNative::CQVSysCommonNative()
{
    m_audioIn.units = new CQVSysAudioUnit[kAudioInUnits];
    m_audioIn.count = kAudioInUnits;
    m_audioOut.units = new CQVSysAudioUnit[kAudioOutUnits];
    m_audioOut.count = kAudioOutUnits;
    // The index becomes part of each device number the unit gives out, and input decides which
    // callback and client it uses. ClearAudio leaves both alone, so they are set only once.
    for (uint32_t i = 0; i < kAudioInUnits; ++i) {
        m_audioIn.units[i].index = i;
        m_audioIn.units[i].input = true;
    }
    for (uint32_t i = 0; i < kAudioOutUnits; ++i) {
        m_audioOut.units[i].index = i;
        m_audioOut.units[i].input = false;
    }
    // The camera table is built elsewhere because VideoUnit is a complete type only in the video
    // source file.
    InitVideo();
}

CQVSysCommonNative::~CQVSysCommonNative()
{
    // Users close their devices first; a device left open is closed here so
    // that no thread outlives its unit.
    for (AudioKind* kind : {&m_audioIn, &m_audioOut}) {
        // unit.device is the current number of a unit in use, so AudioClose accepts it. The tables
        // are deleted only after this loop, as the closes still look units up in them.
        for (uint32_t i = 0; i < kind->count; ++i) {
            CQVSysAudioUnit& unit = kind->units[i];
            if (unit.InUse())
                AudioClose(*kind, unit.device);
        }
    }
    CleanVideo();
    delete[] m_audioIn.units;
    delete[] m_audioOut.units;
}

void CQVSysCommonNative::SetBackends(IQVAudioBackend* audio, IQVCameraBackend* camera)
{
    // Takes effect at the next open; an open unit keeps the backend it was opened with. Neither
    // pointer is owned here.
    m_audioBackend = audio;
    m_cameraBackend = camera;
}

IQVAudioBackend* CQVSysCommonNative::AudioBackend()
{
    // Resolved at each open, so a process choice made after this object was built still counts.
    return m_audioBackend ? m_audioBackend : qvMediaAudioBackend();
}

IQVCameraBackend* CQVSysCommonNative::CameraBackend()
{
    return m_cameraBackend ? m_cameraBackend : qvMediaCameraBackend();
}

int CQVSysCommonNative::Initialize()
{
    // The tables live as long as the object: nothing to prepare.
    return 1;
}

void CQVSysCommonNative::Clean()
{
    // Open devices stay open: every user closes its own.
}

// The range test must come before the table is indexed. With four units, 0x00021234 names unit 2
// with cookie 0x1234, while 0x00051234 is refused for its index 5. Takes no lock itself.
CQVSysAudioUnit* CQVSysCommonNative::Find(AudioKind& kind, uint32_t device)
{
    uint32_t index = qvHandleIndex(device);
    if (device & 0x80000000u || index >= kind.count)
        return nullptr;
    CQVSysAudioUnit& unit = kind.units[index];
    return unit.Matches(device) ? &unit : nullptr;
}

// Deletes the stream the unit owns and drops the callbacks, so the unit's threads must have ended
// before. The null pcm matters to later calls, which take it as the sign of fallback mode. Cookie
// and in-use flag are left to the caller.
void CQVSysCommonNative::ClearAudio(CQVSysAudioUnit& unit)
{
    unit.in = nullptr;
    unit.out = nullptr;
    unit.param = 0;
    unit.bufferBytes = 0;
    unit.backend = nullptr;
    delete unit.pcm;
    unit.pcm = nullptr;
}

// Takes format and buffer size from the unit, so AudioOpen must have filled it first.
int CQVSysCommonNative::StartClient(CQVSysAudioUnit& unit)
{
    const QVAudioFormat& f = unit.format;
    if (unit.input)
        return unit.CltIn().ThreadStart(f.bits, f.rate, f.channels, unit.bufferBytes);
    return unit.CltOut().ThreadStart(f.bits, f.rate, f.channels, unit.bufferBytes);
}

// Common open of both directions; returns the device number or 0. Only the callback of the wanted
// direction is required, the other one is passed as null. Each failure after a unit was claimed
// leaves that unit free again with a new cookie.
uint32_t CQVSysCommonNative::AudioOpen(AudioKind& kind, bool input, const QVAudioFormat& format,
                                       uint32_t bufferBytes, IQVSysAudioIn* in, IQVSysAudioOut* out,
                                       uintptr_t param, uint32_t indexWord)
{
    IQVAudioBackend* backend = AudioBackend();
    if (!backend || (input ? !in : !out))
        return 0;
    // A buffer must hold at least one frame.
    if (format.bits == 0 || format.bits % 8 || format.channels == 0 || format.rate == 0 ||
        bufferBytes < format.FrameBytes())
        return 0;
    // In primary mode the unit is marked in use only at the very end, so this lock is what keeps a
    // second open from picking the same unit meanwhile.
    CQVAutoLock guard(kind.lock);
    CQVSysAudioUnit* unit = nullptr;
    for (uint32_t i = 0; i < kind.count && !unit; ++i) {
        if (!kind.units[i].InUse())
            unit = &kind.units[i];
    }
    if (!unit)
        return 0;
    unit->sys = m_owner;
    unit->in = in;
    unit->out = out;
    unit->param = param;
    unit->bufferBytes = bufferBytes;
    unit->format = format;
    unit->backend = backend;
    // The number is made before either start below, because those start threads that read the
    // unit. Unit 2 with cookie 0x1A2B gives 0x00021A2B.
    unit->device = qvHandleMake(unit->index, unit->NewCookie());

    // Used for the log lines only; the backend gets indexWord unchanged.
    uint32_t id = indexWord < kDefaultDevice ? indexWord : 0xFFFFFFFFu;
    QVAudioError error;
    unit->pcm = backend->OpenPrimary(input ? QVAudioDir::Capture : QVAudioDir::Playback, indexWord,
                                     format, bufferBytes, &error);
    if (!unit->pcm) {
        if (input)
            qvDebugOut("CQVSysCommonNative::AudioInputOpen, Can not open wave device, switch to "
                       "audio client: uInID=%u, uRes=%u",
                       id, uint32_t(error.err));
        else
            qvDebugOut("CQVSysCommonNative::AudioOutputOpen, Can not open wave device, swtich to "
                       "audio client. uOutID=%u, uRes=%u",
                       id, uint32_t(error.err));
        // The client reads the unit's number and callbacks: the unit is
        // taken while it starts (the kind's lock keeps other opens out).
        unit->SetInUse(true);
        // When the client fails too, the flag and the cookie go first, so Find refuses the number
        // before the fields behind it are cleared.
        if (!StartClient(*unit)) {
            if (!input)
                qvDebugOut("CQVSysCommonNative::AudioOutputOpen, Audio client open failed");
            unit->SetInUse(false);
            unit->NewCookie();
            ClearAudio(*unit);
            return 0;
        }
    } else {
        // Start reports failure as a negative errno. A thread that does not begin is turned into
        // the same form, so both share one error path: -EAGAIN is -11 on Linux and is logged as
        // uRes=11.
        int r = unit->pcm->Start();
        if (r >= 0 && !unit->Wave().Begin())
            r = -EAGAIN;
        // No fallback from here: the client is tried only when the stream does not open, not when
        // an opened stream fails to start.
        if (r < 0) {
            if (input)
                qvDebugOut("CQVSysCommonNative::AudioInputOpen, waveInStart failed, uRes=%u",
                           uint32_t(-r));
            else
                qvDebugOut("CQVSysCommonNative::AudioOutputOpen, waveOutStart failed, uRes=%u",
                           uint32_t(-r));
            unit->NewCookie();
            ClearAudio(*unit);
            return 0;
        }
        unit->SetInUse(true);
    }
    return unit->device;
}

// deviceIndex is read and, on success only, written back. Null or 0xFFFF and above asks for the
// default device, which is reported as 0; an index of 2 stays 2, even when the fallback client
// serves it.
uint32_t CQVSysCommonNative::AudioInputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec,
                                            uint32_t channels, uint32_t bufferBytes,
                                            IQVSysAudioIn* callback, uintptr_t param,
                                            uint32_t* deviceIndex)
{
    uint32_t word = deviceIndex ? *deviceIndex : kDefaultDevice;
    uint32_t device = AudioOpen(m_audioIn, true, {bitsPerSample, samplesPerSec, channels},
                                bufferBytes, callback, nullptr, param, word);
    if (device && deviceIndex)
        *deviceIndex = word < kDefaultDevice ? word : 0;
    return device;
}

// deviceWords must have room for two words, though only the first is read. Both stay untouched
// when the open fails.
uint32_t CQVSysCommonNative::AudioOutputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec,
                                             uint32_t channels, uint32_t bufferBytes,
                                             IQVSysAudioOut* callback, uintptr_t param,
                                             uint32_t* deviceWords)
{
    uint32_t word = deviceWords ? deviceWords[0] : kDefaultDevice;
    uint32_t device = AudioOpen(m_audioOut, false, {bitsPerSample, samplesPerSec, channels},
                                bufferBytes, nullptr, callback, param, word);
    if (device && deviceWords) {
        deviceWords[0] = word < kDefaultDevice ? word : 0;
        deviceWords[1] = 1; // the caller keeps the device fed, with silence if need be
    }
    return device;
}

// A number that was already closed finds no unit, so a second close does nothing. The lock is held
// through the join, so other opens and closes of this direction wait until the threads have ended.
void CQVSysCommonNative::AudioClose(AudioKind& kind, uint32_t device)
{
    CQVAutoLock guard(kind.lock);
    CQVSysAudioUnit* unit = Find(kind, device);
    if (!unit)
        return;
    // Stop and join first: the threads read the unit until they end.
    if (unit->pcm)
        unit->Wave().Stop();
    else if (unit->input)
        unit->CltIn().ThreadStop();
    else
        unit->CltOut().ThreadStop();
    // FreeAll runs before the new cookie and ClearAudio, while the unit still has its number and
    // callbacks.
    unit->FreeAll();
    unit->NewCookie();
    unit->SetInUse(false);
    ClearAudio(*unit);
}

void CQVSysCommonNative::AudioInputClose(uint32_t device)
{
    AudioClose(m_audioIn, device);
}

void CQVSysCommonNative::AudioOutputClose(uint32_t device)
{
    AudioClose(m_audioOut, device);
}

// Inputs and primary outputs only queue the buffer. A fallback output copies the bytes out first
// and then queues the buffer as well. The result is 0 for a refused number or buffer, else what
// Queue answers.
int CQVSysCommonNative::AudioAddBuf(AudioKind& kind, uint32_t device, QVSysBuf* buf)
{
    if (!buf)
        return 0;
    CQVSysAudioUnit* unit = Find(kind, device);
    if (!unit)
        return 0;
    if (!unit->input && !unit->pcm) {
        // Fallback output: the bytes go into the client's ring now.
        if (buf->length == 0 || buf->length > buf->capacity || !buf->data)
            return 0;
        // When the ring takes nothing, the buffer is not queued and stays with the caller.
        if (unit->CltOut().AudioOutputPush(buf->data, buf->length) <= 0)
            return 0;
    }
    return unit->Queue(device, buf);
}

void CQVSysCommonNative::AudioDelBuf(AudioKind& kind, uint32_t device, QVSysBuf* buf)
{
    if (!buf)
        return;
    CQVSysAudioUnit* unit = Find(kind, device);
    // Fallback mode hands buffers back off the list already.
    if (unit && unit->pcm)
        unit->Unqueue(device, buf);
}

int CQVSysCommonNative::AudioInputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return AudioAddBuf(m_audioIn, device, buf);
}

void CQVSysCommonNative::AudioInputDelBuf(uint32_t device, QVSysBuf* buf)
{
    AudioDelBuf(m_audioIn, device, buf);
}

int CQVSysCommonNative::AudioOutputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return AudioAddBuf(m_audioOut, device, buf);
}

void CQVSysCommonNative::AudioOutputDelBuf(uint32_t device, QVSysBuf* buf)
{
    AudioDelBuf(m_audioOut, device, buf);
}

// Under the lock, the count cannot include a fallback open that is marked in use but may still
// fail.
uint32_t CQVSysCommonNative::AudioInUsed()
{
    CQVAutoLock guard(m_audioIn.lock);
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_audioIn.count; ++i)
        n += m_audioIn.units[i].InUse();
    return n;
}

uint32_t CQVSysCommonNative::AudioOutUsed()
{
    CQVAutoLock guard(m_audioOut.lock);
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_audioOut.count; ++i)
        n += m_audioOut.units[i].InUse();
    return n;
}

int CQVSysCommonNative::AudioMode(uint32_t device, bool input)
{
    AudioKind& kind = input ? m_audioIn : m_audioOut;
    CQVAutoLock guard(kind.lock);
    CQVSysAudioUnit* unit = Find(kind, device);
    if (!unit)
        return 0;
    // The lock keeps a close from clearing pcm between the lookup and this test.
    return unit->pcm ? 1 : 2;
}

// 0 is the answer for a primary output as well as for a refused number.
uint32_t CQVSysCommonNative::AudioOutRing(uint32_t device)
{
    CQVAutoLock guard(m_audioOut.lock);
    CQVSysAudioUnit* unit = Find(m_audioOut, device);
    return unit && !unit->pcm ? unit->CltOut().RingCapacity() : 0;
}

int CQVSysCommonNative::FileDialog(uint32_t type, uintptr_t, const char* path, const char* filter,
                                   const char* defaultExt, char* result, uintptr_t)
{
    return qvSysFileDialog(type, path, filter, defaultExt, result);
}

// Without an owner or a registered window, the capture is still started, with 0 as the page's
// window.
int CQVSysCommonNative::CapScreen(uint32_t, const char* path, uintptr_t param)
{
    // The page's window is the one registered for param.
    uintptr_t native = 0;
    const uint32_t wnd = m_owner ? m_owner->WndFindByParam(param) : 0;
    if (!wnd || !m_owner->WndGetNative(wnd, &native))
        native = 0;
    return m_capScreen.Start(m_owner, path, param, native);
}

int CQVSysCommonNative::CapScreenFor(const char* path, uintptr_t param, uintptr_t pageWnd)
{
    return m_capScreen.Start(m_owner, path, param, pageWnd);
}
