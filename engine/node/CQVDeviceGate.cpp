/*
 * Puts a permission check in front of opening a microphone or camera. Both open calls go through
 * DeviceAllowed, which checks the page's host against the permit table at the current tick, and
 * they reach the system object only on an Allowed verdict. A refusal raises the calling thread's
 * count and, when the verdict is Ask, also passes the host to the asker; the open that met it
 * still answers 0.
 */
#include "CQVDeviceGate.h"

#include "CQVLog.h"
#include "qvOsTime.h"

namespace {

// A caller compares two readings taken on its own thread; refusals on other threads do not show in
// them.
thread_local uint32_t t_refusals = 0;

} // namespace

uint32_t CQVDeviceGate::ThreadRefusals()
{
    return t_refusals;
}

int CQVDeviceGate::DeviceAllowed(uint32_t kinds)
{
    const CQVDevicePermit::Verdict verdict = m_permit.Check(m_host.c_str(), kinds, qvOsTickMs());
    if (verdict == CQVDevicePermit::Verdict::Allowed)
        return 1;
    ++t_refusals;
    qvLog(1, "DeviceGate, refused: Host=%s, Kinds=%u, Verdict=%d", m_host.c_str(), kinds,
          int(verdict));
    if (verdict == CQVDevicePermit::Verdict::Ask)
        m_asker.AskDevices(m_host.c_str());
    return 0;
}

uint32_t CQVDeviceGate::AudioInputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec,
                                       uint32_t channels, uint32_t bufferBytes,
                                       IQVSysAudioIn* callback, uintptr_t param,
                                       uint32_t* deviceIndex, uint32_t flag)
{
    if (!DeviceAllowed(QV_SYS_DEVICE_Microphone))
        return 0;
    return m_sys.AudioInputOpen(bitsPerSample, samplesPerSec, channels, bufferBytes, callback,
                                param, deviceIndex, flag);
}

uint32_t CQVDeviceGate::VideoInputOpen(uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                                       uint32_t frameIntervalMs, IQVSysVideoIn* callback,
                                       uintptr_t param, uint32_t* camera, uint32_t reserved,
                                       uint32_t flag)
{
    if (!DeviceAllowed(QV_SYS_DEVICE_Camera))
        return 0;
    return m_sys.VideoInputOpen(bytesPerPixel, width, height, frameIntervalMs, callback, param,
                                camera, reserved, flag);
}
