#include "CQVSysCommonNative.h"

#include "CQVLog.h"

int CQVSysCommonNative::InitKind(Kind& kind, uint32_t count)
{
    CQVAutoLock guard(kind.lock);
    if (kind.units.Count())
        return 1;
    return kind.units.Init(count, {.renewAtRelease = true, .reuse = QVUnitReuse::LowestIndex});
}

int CQVSysCommonNative::Initialize()
{
    if (InitKind(m_audioIn, kAudioInUnits) && InitKind(m_audioOut, kAudioOutUnits) &&
        InitKind(m_videoIn, kVideoInUnits))
        return 1;
    qvLog(0, "SysCommonNative::Initialize: alloc device units failed.");
    Clean();
    return 0;
}

void CQVSysCommonNative::Clean()
{
    for (Kind* kind : {&m_audioIn, &m_audioOut, &m_videoIn}) {
        CQVAutoLock guard(kind->lock);
        kind->units.Clean();
    }
}

int CQVSysCommonNative::IsOpen(Kind& kind, uint32_t device)
{
    CQVAutoLock guard(kind.lock);
    return kind.units.Find(device) ? 1 : 0;
}

void CQVSysCommonNative::Close(Kind& kind, uint32_t device)
{
    CQVAutoLock guard(kind.lock);
    kind.units.Release(device);
}

int CQVSysCommonNative::AudioCtrl(uint32_t, void*, uint32_t)
{
    return 0;
}

int CQVSysCommonNative::VideoCtrl(uint32_t, void*, uint32_t)
{
    return 1;
}

uint32_t CQVSysCommonNative::AudioInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysAudioIn*,
                                            uintptr_t, uint32_t*)
{
    return 0; // no audio input backend
}

void CQVSysCommonNative::AudioInputClose(uint32_t device)
{
    Close(m_audioIn, device);
}

int CQVSysCommonNative::AudioInputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return buf && IsOpen(m_audioIn, device);
}

void CQVSysCommonNative::AudioInputDelBuf(uint32_t, QVSysBuf*)
{
}

uint32_t CQVSysCommonNative::AudioOutputOpen(uint32_t, uint32_t, uint32_t, uint32_t,
                                             IQVSysAudioOut*, uintptr_t, uint32_t*)
{
    return 0; // no audio output backend
}

void CQVSysCommonNative::AudioOutputClose(uint32_t device)
{
    Close(m_audioOut, device);
}

int CQVSysCommonNative::AudioOutputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return buf && IsOpen(m_audioOut, device);
}

void CQVSysCommonNative::AudioOutputDelBuf(uint32_t, QVSysBuf*)
{
}

uint32_t CQVSysCommonNative::VideoInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysVideoIn*,
                                            uintptr_t, uint32_t*, uint32_t)
{
    return 0; // no camera backend
}

void CQVSysCommonNative::VideoInputClose(uint32_t device)
{
    Close(m_videoIn, device);
}

int CQVSysCommonNative::VideoInputCtrl(uint32_t, uint32_t, uint32_t)
{
    return 1;
}

int CQVSysCommonNative::FileDialog(uint32_t, uintptr_t, const char*, const char*, const char*,
                                   char*, uintptr_t)
{
    return 0; // no dialog backend
}

int CQVSysCommonNative::CapScreen(uint32_t, const char*, uintptr_t)
{
    return 0; // no screen capture backend
}
