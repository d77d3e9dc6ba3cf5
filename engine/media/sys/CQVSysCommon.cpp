/*
 * Forwards each device call of the system object to one of two implementations of IQVSysDeviceSide
 * and hands back that side's answer. Opens and calls without a device number choose by their flag,
 * which is used up here and not passed on. Calls on an open device choose by the number alone, so
 * a side has to give out numbers whose top bit leads back to it. Initialize brings up the base and
 * then the sides, and Clean takes them down in reverse.
 */
#include "CQVSysCommon.h"

CQVSysCommon::CQVSysCommon()
{
    // Both sides are members, so they are destroyed before the base part of the owner they are
    // given here.
    m_native.SetOwner(this);
    m_device.SetOwner(this);
}

int CQVSysCommon::Initialize()
{
    if (!CQVSysBase::Initialize())
        return 0;
    // When m_device fails, m_native is never initialized, yet Clean runs on both. Each side's
    // Clean must therefore cope with a side that did not start.
    if (!m_device.Initialize() || !m_native.Initialize()) {
        Clean();
        return 0;
    }
    return 1;
}

IQVSysDeviceSide& CQVSysCommon::SideFor(uint32_t flag)
{
    if (flag)
        return m_device;
    return m_native;
}

IQVSysDeviceSide& CQVSysCommon::SideOf(uint32_t device)
{
    // Bit 31 of a device number marks the host-callback side.
    return SideFor(device & 0x80000000u);
}

void CQVSysCommon::Clean()
{
    m_native.Clean();
    m_device.Clean();
    CQVSysBase::Clean();
}

int CQVSysCommon::AudioCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag)
{
    return SideFor(flag).AudioCtrl(code, data, size);
}

int CQVSysCommon::VideoCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag)
{
    return SideFor(flag).VideoCtrl(code, data, size);
}

uint32_t CQVSysCommon::AudioInputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec,
                                      uint32_t channels, uint32_t bufferBytes,
                                      IQVSysAudioIn* callback, uintptr_t param,
                                      uint32_t* deviceIndex, uint32_t flag)
{
    // The flag matters for this call only; later calls on the device go by the number returned
    // here.
    return SideFor(flag).AudioInputOpen(bitsPerSample, samplesPerSec, channels, bufferBytes,
                                        callback, param, deviceIndex);
}

void CQVSysCommon::AudioInputClose(uint32_t device)
{
    SideOf(device).AudioInputClose(device);
}

int CQVSysCommon::AudioInputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return SideOf(device).AudioInputAddBuf(device, buf);
}

void CQVSysCommon::AudioInputDelBuf(uint32_t device, QVSysBuf* buf)
{
    SideOf(device).AudioInputDelBuf(device, buf);
}

uint32_t CQVSysCommon::AudioOutputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec,
                                       uint32_t channels, uint32_t bufferBytes,
                                       IQVSysAudioOut* callback, uintptr_t param,
                                       uint32_t* deviceWords, uint32_t flag)
{
    return SideFor(flag).AudioOutputOpen(bitsPerSample, samplesPerSec, channels, bufferBytes,
                                         callback, param, deviceWords);
}

void CQVSysCommon::AudioOutputClose(uint32_t device)
{
    SideOf(device).AudioOutputClose(device);
}

int CQVSysCommon::AudioOutputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return SideOf(device).AudioOutputAddBuf(device, buf);
}

void CQVSysCommon::AudioOutputDelBuf(uint32_t device, QVSysBuf* buf)
{
    SideOf(device).AudioOutputDelBuf(device, buf);
}

uint32_t CQVSysCommon::VideoInputOpen(uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                                      uint32_t frameIntervalMs, IQVSysVideoIn* callback,
                                      uintptr_t param, uint32_t* camera, uint32_t reserved,
                                      uint32_t flag)
{
    return SideFor(flag).VideoInputOpen(bytesPerPixel, width, height, frameIntervalMs, callback,
                                        param, camera, reserved);
}

void CQVSysCommon::VideoInputClose(uint32_t device)
{
    SideOf(device).VideoInputClose(device);
}

int CQVSysCommon::VideoInputCtrl(uint32_t device, uint32_t code, uint32_t value)
{
    return SideOf(device).VideoInputCtrl(device, code, value);
}

int CQVSysCommon::FileDialog(uint32_t type, uintptr_t context, const char* path, const char* filter,
                             const char* defaultExt, char* result, uintptr_t reserved,
                             uint32_t flag)
{
    return SideFor(flag).FileDialog(type, context, path, filter, defaultExt, result, reserved);
}

int CQVSysCommon::CapScreen(uint32_t mode, const char* path, uintptr_t param, uint32_t flag)
{
    // This call carries no page window. CapScreenFor, which does, ignores the flag and goes
    // straight to the native side.
    return SideFor(flag).CapScreen(mode, path, param);
}

void CQVSysCommon::OnCapScreen(const char*, uintptr_t)
{
}
