// The video module's list of open instances.
#include "CQVVideoInstances.h"

#include "QVExtVideoCtl.h"
#include "qvHandle.h"

// Keeps open instances in a doubly linked list, newest at the tail, searched from the head;
// nothing here locks, so callers hold the module lock.
QVVideoInstance* CQVVideoInstances::Find(uint32_t id) const
{
    for (QVVideoInstance* p = m_head; p; p = p->next)
        if (p->id == id)
            return p;
    return nullptr;
}

// Compares addresses without reading through inst, so even a pointer to a deleted instance can be
// tested.
bool CQVVideoInstances::Contains(const QVVideoInstance* inst) const
{
    for (QVVideoInstance* p = m_head; p; p = p->next)
        if (p == inst)
            return true;
    return false;
}

uint32_t CQVVideoInstances::NewId() const
{
    uint32_t id = qvRand32();
    // Steps up from a taken id; past 0xFFFFFFFF it wraps to 0, which is skipped too.
    while (!id || Find(id))
        ++id;
    return id;
}

void CQVVideoInstances::Add(QVVideoInstance* inst)
{
    inst->prev = m_tail;
    inst->next = nullptr;
    if (m_tail)
        m_tail->next = inst;
    else
        m_head = inst;
    m_tail = inst;
}

void CQVVideoInstances::Remove(QVVideoInstance* inst)
{
    // inst must be in the list: with both links null, head and tail would become null, losing the
    // others.
    if (inst->prev)
        inst->prev->next = inst->next;
    else
        m_head = inst->next;
    if (inst->next)
        inst->next->prev = inst->prev;
    else
        m_tail = inst->prev;
    // A walk that removes instances must read next beforehand.
    inst->prev = inst->next = nullptr;
}

bool CQVVideoInstances::CaptureUses(uint32_t camera, int32_t mode, int32_t codec) const
{
    for (QVVideoInstance* p = m_head; p; p = p->next)
        if ((p->direct & QV_VIDEO_DIRECT_CAMERA) && p->camera == camera &&
            (mode < 0 || p->mode == uint32_t(mode)) && (codec < 0 || p->code == uint32_t(codec)))
            return true;
    return false;
}

bool CQVVideoInstances::ModeUsed(uint32_t mode) const
{
    for (QVVideoInstance* p = m_head; p; p = p->next)
        if (p->direct && p->mode == mode)
            return true;
    return false;
}
