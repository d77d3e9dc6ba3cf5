/*
 * Splits the system object's device calls between two sides, m_native and m_device. Opens,
 * controls, the file dialog and the screen capture choose by their last argument, flag, where
 * non-zero means m_device. Calls on an opened device carry no flag and choose by bit 31 of its
 * number. The side that opens a device and bit 31 of the number it returns must therefore agree,
 * or later calls would reach the other side.
 */
#include "CQVSysCommon.h"

namespace {

// Bit 31 of a device number marks the host-callback side.
bool isCallbackDevice(uint32_t device)
{
    // 0x80010005 goes to m_device and 0x00010005 to m_native; a 0 from a refused open counts as
    // native.
    return (device & 0x80000000u) != 0;
}

} // namespace

CQVSysCommon::CQVSysCommon()
{
    // Both sides get their owner here, before Initialize can reach either of them.
    m_native.SetOwner(this);
    m_device.SetOwner(this);
}

int CQVSysCommon::Initialize()
{
    // When the base fails, neither side has been touched yet, so this returns without Clean.
    if (!CQVSysBase::Initialize())
        return 0;
    // The test stops at the first failure: if m_device fails, m_native is not initialised, yet
    // Clean still runs on both. Each side's Clean must therefore cope with a side that did not
    // start.
    if (!m_device.Initialize() || !m_native.Initialize()) {
        Clean();
        return 0;
    }
    return 1;
}

void CQVSysCommon::Clean()
{
    // The reverse of the order in Initialize, so the base goes last, after both sides that were
    // started on top of it.
    m_native.Clean();
    m_device.Clean();
    CQVSysBase::Clean();
}

int CQVSysCommon::AudioCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag)
{
    // The code and data are not looked at here; the chosen side's answer is returned unchanged.
    return flag ? m_device.AudioCtrl(code, data, size) : m_native.AudioCtrl(code, data, size);
}

int CQVSysCommon::VideoCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag)
{
    return flag ? m_device.VideoCtrl(code, data, size) : m_native.VideoCtrl(code, data, size);
}

uint32_t CQVSysCommon::AudioInputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                                      uint32_t bufferBytes, IQVSysAudioIn* callback, uintptr_t param,
                                      uint32_t* deviceIndex, uint32_t flag)
{
    // The returned number steers the later calls: m_device must set bit 31 in it and m_native must
    // leave it clear, since AudioInputClose sees nothing else.
    if (flag)
        return m_device.AudioInputOpen(bitsPerSample, samplesPerSec, channels, bufferBytes, callback, param,
                                       deviceIndex);
    return m_native.AudioInputOpen(bitsPerSample, samplesPerSec, channels, bufferBytes, callback, param,
                                   deviceIndex);
}

void CQVSysCommon::AudioInputClose(uint32_t device)
{
    // The number is passed on whole, bit 31 included, so a side gets back exactly the number it
    // gave out.
    if (isCallbackDevice(device))
        m_device.AudioInputClose(device);
    else
        m_native.AudioInputClose(device);
}

int CQVSysCommon::AudioInputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return isCallbackDevice(device) ? m_device.AudioInputAddBuf(device, buf)
                                    : m_native.AudioInputAddBuf(device, buf);
}

void CQVSysCommon::AudioInputDelBuf(uint32_t device, QVSysBuf* buf)
{
    // Uses the same test as AudioInputAddBuf, so a buffer is removed from the side it was added
    // to.
    if (isCallbackDevice(device))
        m_device.AudioInputDelBuf(device, buf);
    else
        m_native.AudioInputDelBuf(device, buf);
}

uint32_t CQVSysCommon::AudioOutputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                                       uint32_t bufferBytes, IQVSysAudioOut* callback, uintptr_t param,
                                       uint32_t* deviceWords, uint32_t flag)
{
    // The native side numbers its input and output units separately, so a number from here is
    // meaningful only to the AudioOutput calls.
    if (flag)
        return m_device.AudioOutputOpen(bitsPerSample, samplesPerSec, channels, bufferBytes, callback, param,
                                        deviceWords);
    return m_native.AudioOutputOpen(bitsPerSample, samplesPerSec, channels, bufferBytes, callback, param,
                                    deviceWords);
}

void CQVSysCommon::AudioOutputClose(uint32_t device)
{
    if (isCallbackDevice(device))
        m_device.AudioOutputClose(device);
    else
        m_native.AudioOutputClose(device);
}

int CQVSysCommon::AudioOutputAddBuf(uint32_t device, QVSysBuf* buf)
{
    return isCallbackDevice(device) ? m_device.AudioOutputAddBuf(device, buf)
                                    : m_native.AudioOutputAddBuf(device, buf);
}

void CQVSysCommon::AudioOutputDelBuf(uint32_t device, QVSysBuf* buf)
{
    if (isCallbackDevice(device))
        m_device.AudioOutputDelBuf(device, buf);
    else
        m_native.AudioOutputDelBuf(device, buf);
}

uint32_t CQVSysCommon::VideoInputOpen(uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                                      uint32_t frameIntervalMs, IQVSysVideoIn* callback, uintptr_t param,
                                      uint32_t* camera, uint32_t reserved, uint32_t flag)
{
    if (flag)
        return m_device.VideoInputOpen(bytesPerPixel, width, height, frameIntervalMs, callback, param, camera,
                                       reserved);
    return m_native.VideoInputOpen(bytesPerPixel, width, height, frameIntervalMs, callback, param, camera,
                                   reserved);
}

void CQVSysCommon::VideoInputClose(uint32_t device)
{
    if (isCallbackDevice(device))
        m_device.VideoInputClose(device);
    else
        m_native.VideoInputClose(device);
}

int CQVSysCommon::VideoInputCtrl(uint32_t device, uint32_t code, uint32_t value)
{
    // A result of 1 does not prove that the device is open: the native side answers 1 for any
    // number.
    return isCallbackDevice(device) ? m_device.VideoInputCtrl(device, code, value)
                                    : m_native.VideoInputCtrl(device, code, value);
}

int CQVSysCommon::FileDialog(uint32_t type, uintptr_t context, const char* path, const char* filter,
                             const char* defaultExt, char* result, uintptr_t reserved, uint32_t flag)
{
    // No device number is involved, so flag alone can select the side.
    if (flag)
        return m_device.FileDialog(type, context, path, filter, defaultExt, result, reserved);
    return m_native.FileDialog(type, context, path, filter, defaultExt, result, reserved);
}

int CQVSysCommon::CapScreen(uint32_t mode, const char* path, uintptr_t param, uint32_t flag)
{
    return flag ? m_device.CapScreen(mode, path, param) : m_native.CapScreen(mode, path, param);
}

void CQVSysCommon::OnCapScreen(const char*, uintptr_t) {}
