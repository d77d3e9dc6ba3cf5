/*
 * Measures request payloads, puts capture-device requests to the system object, and sends one
 * message to one peer by allocating, using and freeing a multicast within a single call.
 */
#include "CQVClassBase.h"

#include <cstring>

#include "IQVClassProc.h"
#include "IQVSys.h"

int CQVClassCommon::MsgLen(const void* data, uint32_t size, uint32_t limit, uint32_t* len)
{
    if (!data)
        return 0;
    // A 5-character text gives 6. With no terminator in the first `limit` bytes, strnlen returns
    // `limit`, so n is limit + 1 and fails the check below, leaving *len untouched.
    const uint32_t n =
        size ? size : static_cast<uint32_t>(strnlen(static_cast<const char*>(data), limit)) + 1;
    if (n > limit)
        return 0;
    *len = n;
    return 1;
}

bool CQVClassCommon::DevicesAllowed(uint32_t kinds) const
{
    // Without a system object every request is allowed.
    return kinds == 0 || !m_sys || m_sys->DeviceAllowed(kinds) != 0;
}

int CQVClassCommon::SendOnePeer(uint32_t owner, uint32_t method, uint32_t prio, uint32_t peer,
                                uint32_t secondId, const void* data, uint32_t size,
                                uint32_t timeoutSeconds, uint32_t param)
{
    return SendOnePeer(m_proc, owner, method, prio, peer, secondId, data, size, timeoutSeconds,
                       param);
}

int CQVClassCommon::SendOnePeer(IQVClassProc* proc, uint32_t owner, uint32_t method, uint32_t prio,
                                uint32_t peer, uint32_t secondId, const void* data, uint32_t size,
                                uint32_t timeoutSeconds, uint32_t param)
{
    const uint32_t mcast =
        proc->MCastAlloc(owner, method, prio, &peer, 1, 0, timeoutSeconds, param);
    if (!mcast)
        return kNoMCast;
    // The result is held so the multicast is freed even when the send fails.
    const int r = proc->MCastSend(mcast, secondId, data, size, peer, 0);
    proc->MCastFree(mcast);
    return r;
}
