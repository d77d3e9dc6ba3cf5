/*
 * Answers the extension interface without doing any media work: OnInitialize stores the two host
 * pointers, OnClean drops them, and open, read, write and control calls return 0. Links are
 * independent of that state, so Link works before OnInitialize and OnClean leaves m_links alone.
 */
#include "CQVExtStub.h"

#include "qvDebug.h"

void CQVExtStub::Release()
{
    // The object must come from new, because it deletes itself here.
    OnClean();
    delete this;
}

bool CQVExtStub::KeepsLink(uint32_t otherNumber) const
{
    if (m_number == QV_EXT_Avi)
        return otherNumber == QV_EXT_Audio || otherNumber == QV_EXT_Video;
    if (m_number == QV_EXT_Audio || m_number == QV_EXT_Video)
        return otherNumber == QV_EXT_Avi;
    return false;
}

void CQVExtStub::Link(IQVExt* other, uint32_t otherNumber)
{
    // A null other clears a kept link; numbers this module does not keep are dropped silently.
    if (otherNumber < 16 && KeepsLink(otherNumber))
        m_links[otherNumber] = other;
}

int CQVExtStub::OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t)
{
    m_sys = sys;
    m_sink = sink;
    m_initialized = true;
    return 1;
}

void CQVExtStub::OnClean()
{
    if (!m_initialized)
        return;
    m_initialized = false;
    m_sys = nullptr;
    m_sink = nullptr;
}

int CQVExtStub::OnOpen(void** instance, const char*, const char*, uint32_t, uint32_t, IQVExtProc*)
{
    // A failed open leaves null in the caller's handle, not a stale value.
    if (instance)
        *instance = nullptr;
    qvDebugOut("ExtModule %u: OnOpen: this module is not available.", m_number);
    return 0;
}

void CQVExtStub::OnClose(void*, uint32_t)
{
}

int CQVExtStub::OnWrite(void*, uint32_t, void*, uint32_t*, uint32_t)
{
    return 0;
}

int CQVExtStub::OnRead(void*, uint32_t, void*, uint32_t*, uint32_t)
{
    return 0;
}

int CQVExtStub::OnCtrl(void*, uint32_t, void*, uint32_t, void*, uint32_t*)
{
    return 0;
}
