/*
 * Keeps a bounded table of objects for a class that serves no requests: OnInitialize sizes the
 * entry pool, OnAdd and OnDelete take and give back entries by index, and OnRequest tells a bad
 * index from an unknown method.
 */
#include "CQVClassStub.h"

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
    // Cleaning first lets a repeated call start from an empty pool.
    OnClean();
    if (maxObjects == 0)
        return 0;
    KeepServices(sys, proc, maxObjects, textMode);
    QVUnitPoolOptions options;
    options.reuse = QVUnitReuse::LowestIndex;
    return m_entries.Init(maxObjects, options);
}

void CQVClassStub::OnClean()
{
    m_entries.Clean();
}

int CQVClassStub::OnAdd(uint32_t object, uint32_t, uint32_t, uint32_t* privIndex)
{
    return object != 0 && TakeEntry(m_entries, object, privIndex) ? 1 : 0;
}

void CQVClassStub::OnDelete(uint32_t privIndex)
{
    m_entries.ReleaseIndex(privIndex);
}

int CQVClassStub::OnRequest(uint32_t privIndex, uint32_t, const void*, uint32_t, uint32_t)
{
    if (!m_entries.AtIndex(privIndex))
        return QV_ERR_OBJECT;
    return QV_ERR_METHOD;
}
