#include "CQVClassStub.h"

#include <cstring>
#include <new>

CQVClassStub::~CQVClassStub()
{
    OnClean();
}

const char* CQVClassStub::GetName()
{
    return m_index < QV_CLASS_COUNT ? kQVClassNames[m_index] : "";
}

int CQVClassStub::OnInitialize(IQVSys* sys, IQVClassProc* proc, uint32_t maxObjects,
                               uint32_t textMode)
{
    OnClean();
    if (maxObjects == 0)
        return 0;
    KeepServices(sys, proc, maxObjects, textMode);
    m_entries = new (std::nothrow) Entry[maxObjects];
    if (!m_entries)
        return 0;
    m_count = maxObjects;
    return 1;
}

void CQVClassStub::OnClean()
{
    delete[] m_entries;
    m_entries = nullptr;
    m_count = 0;
}

int CQVClassStub::OnAdd(uint32_t object, uint32_t, uint32_t, uint32_t* privIndex)
{
    if (!privIndex || object == 0)
        return 0;
    for (uint32_t i = 0; i < m_count; i++) {
        if (m_entries[i].object == 0) {
            m_entries[i].object = object;
            *privIndex = i;
            return 1;
        }
    }
    return 0;
}

void CQVClassStub::OnDelete(uint32_t privIndex)
{
    if (privIndex >= m_count)
        return;
    m_entries[privIndex].object = 0;
    m_entries[privIndex].text.Free();
    memset(m_entries[privIndex].block, 0, sizeof(m_entries[privIndex].block));
}

int CQVClassStub::OnRequest(uint32_t privIndex, uint32_t, const void*, uint32_t, uint32_t)
{
    if (privIndex >= m_count || m_entries[privIndex].object == 0)
        return QV_ERR_OBJECT;
    return QV_ERR_METHOD;
}
