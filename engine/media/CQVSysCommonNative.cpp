/*
 * Keeps one unit pool per device kind and answers the calls on device numbers from it. Each helper
 * takes just the lock of the kind it is given, and no two of these locks are held together, so
 * there is no lock order to keep.
 */
#include "CQVSysCommonNative.h"

#include "CQVLog.h"

int CQVSysCommonNative::InitKind(Kind& kind, uint32_t count)
{
    CQVAutoLock guard(kind.lock);
    // A pool that is already made stays as it is, so a repeated Initialize succeeds without
    // disturbing it.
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
    // Undoes a partial start: if m_videoIn fails, both audio pools are freed again.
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
    // The answer holds only while the lock does; another thread may close the device right after.
    return kind.units.Find(device) ? 1 : 0;
}

void CQVSysCommonNative::Close(Kind& kind, uint32_t device)
{
    CQVAutoLock guard(kind.lock);
    kind.units.Release(device);
}

void CQVSysCommonNative::AudioInputClose(uint32_t device)
{
    Close(m_audioIn, device);
}

int CQVSysCommonNative::AudioInputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return buf && IsOpen(m_audioIn, device);
}

void CQVSysCommonNative::AudioOutputClose(uint32_t device)
{
    Close(m_audioOut, device);
}

int CQVSysCommonNative::AudioOutputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return buf && IsOpen(m_audioOut, device);
}

void CQVSysCommonNative::VideoInputClose(uint32_t device)
{
    Close(m_videoIn, device);
}

int CQVSysCommonNative::VideoInputCtrl(uint32_t, uint32_t, uint32_t)
{
    return 1;
}
