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
#include "qvNodeLog.h"

namespace {

constexpr uint32_t kMinInstances = 64;
constexpr uint32_t kModules = 16;

struct ExtEvent {
    QVListLink link;
    uint32_t inst, sub, type, param;
};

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

// Closed instances wait at the end of the free list; a closed instance's
// handle is refused at once.
int CQVNode::AllocExtTable()
{
    uint32_t count = m_option.maxExtInst > kMinInstances ? m_option.maxExtInst : kMinInstances;
    return m_insts.Init(count, {.renewAtRelease = true, .reuse = QVUnitReuse::FirstFreed});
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
    m_insts.Clean();
}

uint32_t CQVNode::ExtSpareCount()
{
    CQVAutoLock guard(m_extLock);
    return qvListCount(&m_extSpare);
}

CQVNode::ExtInst* CQVNode::Inst(uint32_t handle)
{
    return m_insts.Find(handle);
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
    ExtInst* inst = nullptr;
    uint32_t handle = m_insts.Alloc(&inst);
    if (!handle)
        return 0;
    void* instance = nullptr;
    if (extIndex < kModules && m_exts[extIndex].ext) {
        int r = m_exts[extIndex].ext->OnOpen(&instance, name, option, param, handle, nullptr);
        if (!r || !instance) {
            // Refused: the unit is the next one handed out again.
            m_insts.GiveBack(handle);
            return 0;
        }
    }
    inst->instance = instance;
    inst->extIndex = static_cast<uint16_t>(extIndex > 0xFFFE ? 0xFFFE : extIndex);
    inst->ownerPriv = ownerPriv;
    inst->ownerClass = ownerClass;
    return handle;
}

void CQVNode::ExtClose(uint32_t handle, uint32_t flag)
{
    ExtInst* inst = Inst(handle);
    if (!inst)
        return;
    if (IQVExt* module = ModuleOf(inst))
        module->OnClose(inst->instance, flag);
    // The handle, not the pointer, decides: the module may have closed the
    // instance itself meanwhile.
    m_insts.Release(handle);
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
