#include "CQVSysCommonNative.h"

#include "qvHandle.h"

CQVSysCommonNative::CQVSysCommonNative()
{
    for (Unit& u : m_audioIn)
        u = Unit{0, qvRand16(0)};
    for (Unit& u : m_audioOut)
        u = Unit{0, qvRand16(0)};
    for (Unit& u : m_videoIn)
        u = Unit{0, qvRand16(0)};
}

CQVSysCommonNative::Unit* CQVSysCommonNative::UnitOf(Unit* table, uint32_t count, uint32_t device)
{
    uint32_t index = qvHandleIndex(device);
    if (index >= count)
        return nullptr;
    Unit* u = &table[index];
    if (u->cookie != qvHandleCookie(device) || !u->inUse)
        return nullptr;
    return u;
}

void CQVSysCommonNative::Release(Unit* unit)
{
    unit->cookie = qvRand16(unit->cookie);
    unit->inUse = 0;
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
    CQVAutoLock guard(m_audioInLock);
    if (Unit* u = UnitOf(m_audioIn, kAudioInUnits, device))
        Release(u);
}

int CQVSysCommonNative::AudioInputAddBuf(uint32_t device, QVSysBuf* buf)
{
    CQVAutoLock guard(m_audioInLock);
    return buf && UnitOf(m_audioIn, kAudioInUnits, device) ? 1 : 0;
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
    CQVAutoLock guard(m_audioOutLock);
    if (Unit* u = UnitOf(m_audioOut, kAudioOutUnits, device))
        Release(u);
}

int CQVSysCommonNative::AudioOutputAddBuf(uint32_t device, QVSysBuf* buf)
{
    CQVAutoLock guard(m_audioOutLock);
    return buf && UnitOf(m_audioOut, kAudioOutUnits, device) ? 1 : 0;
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
    CQVAutoLock guard(m_videoInLock);
    if (Unit* u = UnitOf(m_videoIn, kVideoInUnits, device))
        Release(u);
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
