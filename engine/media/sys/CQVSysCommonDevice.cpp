/*
 * Stands in for devices served by host callbacks when there are none: opens, closes and buffer
 * calls write debug lines and, where they return a value, report failure. The only state is a
 * block pool and its created flag, both under m_lock and managed by Initialize and Clean. The
 * device operations here touch neither, so their answers do not depend on whether the side was
 * initialized.
 */
#include "CQVSysCommonDevice.h"

#include "CQVLog.h"
#include "qvDebug.h"

namespace {

// The lines of an open that finds no host callback.
void LogOpenWithoutCallback(const char* op, uintptr_t param)
{
    // The cast keeps the low 32 bits, so on a 64-bit build a param of 0x100000005 is logged as 5.
    qvDebugOut("CQVSysCommonDevice::%s: uParam=%u", op, unsigned(param));
    qvDebugOut("CQVSysCommonDevice::%s: call back function is null.", op);
}

// The lines of a close that finds no host callback.
void LogCloseWithoutCallback(const char* op, uint32_t device)
{
    qvDebugOut("CQVSysCommonDevice::%s: uDevID=%u", op, device);
    qvDebugOut("CQVSysCommonDevice::%s: call back function is null.", op);
    qvDebugOut("CQVSysCommonDevice::%s: finish. uDevID=%u", op, device);
}

} // namespace

int CQVSysCommonDevice::Initialize()
{
    CQVAutoLock guard(m_lock);
    // A repeated call keeps the existing pool and still answers 1.
    if (m_created)
        return 1;
    if (!m_pool.Initialize(kPoolUnit, kPoolBlock, kPoolTotal)) {
        qvLog(0, "SysCommonDevice::Initialize: init buffer pool failed.");
        // Drops whatever a failed start left in the pool. m_created stays false, so a later call
        // tries again.
        m_pool.Clean();
        return 0;
    }
    m_created = true;
    return 1;
}

void CQVSysCommonDevice::Clean()
{
    // Also reached when Initialize failed or never ran, as CQVSysCommon::Clean does not check.
    // Afterwards Initialize builds a new pool.
    CQVAutoLock guard(m_lock);
    m_created = false;
    m_pool.Clean();
}

bool CQVSysCommonDevice::PoolCreated()
{
    CQVAutoLock guard(m_lock);
    return m_created;
}

int CQVSysCommonDevice::AudioCtrl(uint32_t, void*, uint32_t)
{
    // Success is answered for any code, and data is neither read nor filled.
    return 1;
}

uint32_t CQVSysCommonDevice::AudioInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysAudioIn*,
                                            uintptr_t param, uint32_t*)
{
    LogOpenWithoutCallback("AudioInputOpen", param);
    // deviceIndex is left unwritten, so the caller has only the 0 to go by.
    return 0;
}

void CQVSysCommonDevice::AudioInputClose(uint32_t device)
{
    LogCloseWithoutCallback("AudioInputClose", device);
}

uint32_t CQVSysCommonDevice::AudioOutputOpen(uint32_t, uint32_t, uint32_t, uint32_t,
                                             IQVSysAudioOut*, uintptr_t param, uint32_t*)
{
    LogOpenWithoutCallback("AudioOutputOpen", param);
    return 0;
}

void CQVSysCommonDevice::AudioOutputClose(uint32_t device)
{
    LogCloseWithoutCallback("AudioOutputClose", device);
}

int CQVSysCommonDevice::AudioOutputAddBuf(uint32_t, QVSysBuf*)
{
    qvDebugOut("CQVSysCommonDevice::AudioOutputAddBuf: call back function is null.");
    // The buffer is not kept, so no callback for it will follow from this side.
    return 0;
}

uint32_t CQVSysCommonDevice::VideoInputOpen(uint32_t, uint32_t, uint32_t, uint32_t, IQVSysVideoIn*,
                                            uintptr_t, uint32_t*, uint32_t)
{
    qvDebugOut("CQVSysCommonDevice::VideoInputOpen");
    qvDebugOut("CQVSysCommonDevice::VideoInputOpen: call back function is null.");
    return 0;
}

void CQVSysCommonDevice::VideoInputClose(uint32_t device)
{
    LogCloseWithoutCallback("VideoInputClose", device);
}

int CQVSysCommonDevice::VideoInputCtrl(uint32_t device, uint32_t code, uint32_t)
{
    qvDebugOut("CQVSysCommonDevice::VideoInputCtrl: uDevID=%u, uCtrl=%u", device, code);
    qvDebugOut("CQVSysCommonDevice::VideoInputCtrl: call back function is null");
    // No callback runs, so the logged result is a fixed -1 while the caller gets 0.
    qvDebugOut("CQVSysCommonDevice::VideoInputCtrl: finish. uDevID=%u, iDevCallback=%d", device,
               -1);
    return 0;
}
