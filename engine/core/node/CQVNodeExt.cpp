// Extension instances and their events. A class object opens an instance of
// an extension module through the node; the node keeps which module and
// which owner each instance belongs to and forwards the instance calls.
// Modules (and classes) post instance events from any thread into the
// producers' list under the extension-event lock; the dispatch thread moves
// them to its own delivery list outside the node lock and delivers them to
// the owner class (OnExtend) under it. Delivered events come back as spares
// through the returned list, so a steady stream allocates nothing.
#include <new>

#include "CQVNode.h"
#include "qvAlloc.h"
#include "qvHandle.h"
#include "qvNodeLog.h"

struct QVNodeExtInst {
    QVListLink link;   // free or used list
    void* instance;    // the module's instance; null for an event-only one
    uint16_t extIndex; // kNoExt when free
    uint16_t cookie;
    uint32_t ownerPriv;
    uint32_t ownerClass; // kNoExt when free
};

namespace {

constexpr uint16_t kNoExt = 0xFFFF;
constexpr uint32_t kMinInstances = 64;
constexpr uint32_t kModules = 16;

struct ExtEvent {
    QVListLink link;
    uint32_t inst, sub, type, param;
};

QVNodeExtInst* InstOfLink(QVListLink* link)
{
    return reinterpret_cast<QVNodeExtInst*>(link); // the link is the first field
}

void FreeEvents(CQVList* list)
{
    while (QVListLink* link = qvListPopFront(list))
        qvFree(link);
}

void MoveAll(CQVList* from, CQVList* to)
{
    while (QVListLink* link = qvListPopFront(from))
        qvListAppend(to, link);
}

} // namespace

// ---- table ----

int CQVNode::AllocExtTable()
{
    uint32_t count = m_option.maxExtInst > kMinInstances ? m_option.maxExtInst : kMinInstances;
    m_insts = static_cast<ExtInst*>(qvAlloc(sizeof(ExtInst) * count));
    if (!m_insts)
        return 0;
    m_instCount = count;
    m_instFree = m_instUsed = CQVList{};
    for (uint32_t i = 0; i < count; i++) {
        ExtInst* inst = new (&m_insts[i]) ExtInst{};
        inst->extIndex = kNoExt;
        inst->ownerClass = kNoExt;
        inst->cookie = qvRand16(0);
        qvListAppend(&m_instFree, &inst->link);
    }
    return 1;
}

// After the modules' OnClean; the running flag is already clear, so no
// producer queues anything more.
void CQVNode::FreeExtTables()
{
    {
        CQVAutoLock guard(m_extLock);
        FreeEvents(&m_extPosted);
        FreeEvents(&m_extSpare);
    }
    FreeEvents(&m_extDelivery);
    FreeEvents(&m_extReturned);
    qvFree(m_insts);
    m_insts = nullptr;
    m_instCount = 0;
    m_instFree = m_instUsed = CQVList{};
}

uint32_t CQVNode::ExtSpareCount()
{
    CQVAutoLock guard(m_extLock);
    uint32_t n = 0;
    for (QVListLink* l = m_extSpare.head; l; l = l->next)
        n++;
    return n;
}

CQVNode::ExtInst* CQVNode::Inst(uint32_t handle) const
{
    uint32_t index = qvHandleIndex(handle);
    if (handle == 0 || index >= m_instCount)
        return nullptr;
    ExtInst* inst = &m_insts[index];
    if (inst->extIndex == kNoExt || inst->cookie != qvHandleCookie(handle))
        return nullptr;
    return inst;
}

IQVExt* CQVNode::ModuleOf(const ExtInst* inst) const
{
    if (!inst || inst->extIndex >= kModules || !inst->instance)
        return nullptr;
    return m_exts[inst->extIndex].ext;
}

// ---- instance calls (node lock held) ----

uint32_t CQVNode::ExtOpen(uint32_t extIndex, const char* name, const char* option, uint32_t param,
                          uint32_t ownerPriv, uint32_t ownerClass)
{
    ExtInst* inst = InstOfLink(qvListPopFront(&m_instFree));
    if (!inst)
        return 0;
    inst->cookie = qvRand16(inst->cookie);
    uint32_t handle = qvHandleMake(static_cast<uint32_t>(inst - m_insts), inst->cookie);
    void* instance = nullptr;
    if (extIndex < kModules && m_exts[extIndex].ext) {
        int r = m_exts[extIndex].ext->OnOpen(&instance, name, option, param, handle, nullptr);
        if (!r || !instance) {
            // Refused: the unit is the next one handed out again.
            qvListPushFront(&m_instFree, &inst->link);
            return 0;
        }
    }
    inst->instance = instance;
    inst->extIndex = static_cast<uint16_t>(extIndex > 0xFFFE ? 0xFFFE : extIndex);
    inst->ownerPriv = ownerPriv;
    inst->ownerClass = ownerClass;
    qvListAppend(&m_instUsed, &inst->link);
    return handle;
}

void CQVNode::ExtClose(uint32_t handle, uint32_t flag)
{
    ExtInst* inst = Inst(handle);
    if (!inst)
        return;
    if (IQVExt* module = ModuleOf(inst))
        module->OnClose(inst->instance, flag);
    // The module may not close the instance twice: look it up again.
    if (Inst(handle) != inst)
        return;
    inst->instance = nullptr;
    inst->extIndex = kNoExt;
    inst->cookie = qvRand16(inst->cookie);
    inst->ownerClass = kNoExt;
    qvListRemove(&m_instUsed, &inst->link);
    qvListAppend(&m_instFree, &inst->link);
}

int CQVNode::ExtWrite(uint32_t handle, uint32_t flag, void* data, uint32_t* size, uint32_t offset)
{
    ExtInst* inst = Inst(handle);
    IQVExt* module = ModuleOf(inst);
    return module ? module->OnWrite(inst->instance, flag, data, size, offset) : 0;
}

int CQVNode::ExtRead(uint32_t handle, uint32_t flag, void* data, uint32_t* size, uint32_t offset)
{
    ExtInst* inst = Inst(handle);
    IQVExt* module = ModuleOf(inst);
    return module ? module->OnRead(inst->instance, flag, data, size, offset) : 0;
}

int CQVNode::ExtCtrl(uint32_t handle, uint32_t code, void* in, uint32_t inSize, void* out,
                     uint32_t* outSize)
{
    ExtInst* inst = Inst(handle);
    IQVExt* module = ModuleOf(inst);
    return module ? module->OnCtrl(inst->instance, code, in, inSize, out, outSize) : 0;
}

// ---- events ----

// Any thread. Only the producers' lists and the pending word are touched.
int CQVNode::ExtPostEvent(uint32_t handle, uint32_t sub, uint32_t type, uint32_t param)
{
    CQVAutoLock guard(m_extLock);
    if (!m_running)
        return 0;
    ExtEvent* ev = reinterpret_cast<ExtEvent*>(qvListPopFront(&m_extSpare));
    if (!ev) {
        ev = static_cast<ExtEvent*>(qvAlloc(sizeof(ExtEvent)));
        if (!ev)
            return 0;
        new (ev) ExtEvent{};
    }
    ev->inst = handle;
    ev->sub = sub;
    ev->type = type;
    ev->param = param;
    qvListAppend(&m_extPosted, &ev->link);
    Signal(QV_NODE_WORK_EXTPOST);
    return 1;
}

void CQVNode::ExtMoveEvents()
{
    bool moved;
    {
        CQVAutoLock guard(m_extLock);
        moved = m_extPosted.head != nullptr;
        MoveAll(&m_extPosted, &m_extDelivery);
        MoveAll(&m_extReturned, &m_extSpare);
    }
    if (moved)
        Signal(QV_NODE_WORK_EXTDELIVER);
}

// Oldest first; events of instances closed meanwhile are dropped.
void CQVNode::ExtDeliverEvents()
{
    while (QVListLink* link = qvListPopFront(&m_extDelivery)) {
        ExtEvent* ev = reinterpret_cast<ExtEvent*>(link);
        if (ExtInst* inst = Inst(ev->inst)) {
            IQVClass* cls =
                inst->ownerClass < QV_CLASS_COUNT ? m_classes[inst->ownerClass].cls : nullptr;
            if (cls)
                cls->OnExtend(ev->inst, ev->sub, ev->type, ev->param, inst->ownerPriv);
        }
        qvListAppend(&m_extReturned, link);
    }
}
