// The engine module's queue to the host: handle units, back-pressure, Post
// and OnMessage, the parameter table and the object operations behind the
// script methods.
#include <cstring>

#include "CQVDeviceGate.h"
#include "CQVModule.h"
#include "qvClassNew.h"
#include "qvNodeLog.h"

namespace {

// Requests that pass even when the units run short in server mode: the
// module's own peer object with these methods.
bool PriorityMethod(uint32_t method)
{
    return method == 32 || method == 33 || method == 43 || method == 44;
}

} // namespace

// ---- procs ----

int CQVModNodeProc::OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                            uint32_t param)
{
    return m_module->OnReply(object, error, data, size, param);
}

int CQVModNodeProc::OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                 uint32_t handle, uint32_t peer)
{
    // The zero host flag marks the request as a peer's, so in server mode OnExtRequest holds it to
    // the back-pressure limits. Only calls made with a nonzero flag skip them.
    return m_module->OnExtRequest(object, method, data, size, handle, peer, 0);
}

int CQVModExtProc::OnExtEvent(uint32_t recordId, uint32_t sub, uint32_t type, uint32_t value)
{
    return m_module->OnExtEvent(recordId, sub, type, value);
}

// ---- handle units ----

uint32_t CQVModule::UnitCount()
{
    CQVAutoLock guard(m_unitLock);
    return m_units.Count();
}

uint32_t CQVModule::FreeUnits()
{
    CQVAutoLock guard(m_unitLock);
    // Both counts are read under one lock, so the difference cannot mix two states of the table.
    return m_units.Count() - m_units.UsedCount();
}

uint32_t CQVModule::Reserve()
{
    CQVAutoLock guard(m_unitLock);
    return m_reserve;
}

// Gives a negative index when no unit is free. Otherwise the unit belongs to the caller, who fills
// it without the lock and must either Post its index or hand it back through ReturnUnit.
int CQVModule::TakeUnit(HandleUnit** unit)
{
    CQVAutoLock guard(m_unitLock);
    return m_units.AllocIndex(unit);
}

void CQVModule::ReturnUnit(uint32_t index)
{
    CQVAutoLock guard(m_unitLock);
    m_units.ReleaseIndex(index);
}

// The buffer must hold kNameSize bytes. It ends up as an empty string when there is no node, when
// the handle is 0 or when the lookup reports an error, so callers can use it unchecked.
void CQVModule::NameOf(uint32_t object, char* buffer)
{
    buffer[0] = 0;
    if (m_node && object && !m_node->ObjectGetName(object, buffer, kNameSize))
        buffer[0] = 0;
}

// The inner block drops the unit lock before the parameter lock is taken, so the two are never
// held together here. The reserve starts again from 0 with the emptied units.
void CQVModule::FreeUnitsAndParams()
{
    {
        CQVAutoLock guard(m_unitLock);
        m_units.Clean();
        m_reserve = 0;
    }
    CQVAutoLock guard(m_paramLock);
    m_params.Clean();
}

// Queues a peer's or the host's request and returns QV_ERR_LATER. The answer follows from
// OnMessage, or from a later ObjectExtReply with the same handle. Any other return value means
// that nothing was queued.
int CQVModule::OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                            uint32_t handle, uint32_t peer, uint32_t hostFlag)
{
    // Only text requests reach the host.
    if (!data || size != 0)
        return QV_ERR_SYSTEM;
    HandleUnit* unit = nullptr;
    int index;
    {
        // The limits are tested and the unit is taken under one hold of the lock, so another
        // thread cannot use up the free units in between.
        CQVAutoLock guard(m_unitLock);
        const uint32_t count = m_units.Count();
        const uint32_t freeCount = count - m_units.UsedCount();
        if (ServerMode() && !hostFlag) {
            // This limit has no exception: with a reserve of 3 and 2 units free, even a priority
            // method is refused.
            if (freeCount < m_reserve)
                return QV_ERR_REFUSED;
            // Peers are refused once less than a quarter is free. With 64 units, 16 free passes
            // (64 < 64 is false) and 15 free is refused (60 < 64), unless it is a priority method
            // on the module's own object.
            if (freeCount * 4 < count && !(object == m_selfObject.load() && PriorityMethod(method)))
                return QV_ERR_REFUSED;
        }
        index = m_units.AllocIndex(&unit);
        // Each host event that finds no unit raises the reserve by one, up to an eighth of the
        // table. With 64 units, a reserve of 7 still grows (56 < 64) and 8 stays.
        if (index < 0) {
            // The host's own events keep a growing share of the units.
            if (ServerMode() && hostFlag && m_reserve * 8 < count)
                m_reserve++;
        }
    }
    if (index < 0) {
        qvNodeLog(1, "Module::OnExtRequest, No free handle unit");
        return QV_ERR_REFUSED;
    }
    unit->kind = QV_MOD_UNIT_REQUEST;
    unit->object = object;
    unit->word2 = method;
    unit->word3 = handle;
    unit->word4 = peer;
    if (!unit->data.Assign(static_cast<const char*>(data))) {
        ReturnUnit(index);
        qvNodeLog(0, "Module::OnExtRequest, Post request message failed!");
        return QV_ERR_SYSTEM;
    }
    // The names are resolved now and kept in the unit, so OnMessage reports them as they were when
    // the request arrived.
    NameOf(object, unit->objectName);
    NameOf(peer, unit->peerName);
    // After a failed Post no OnMessage will come for this index, so the unit has to be returned
    // here.
    if (!Post(static_cast<uint32_t>(index), hostFlag)) {
        ReturnUnit(index);
        qvNodeLog(0, "Module::OnExtRequest, Post request message failed!");
        return QV_ERR_REFUSED;
    }
    return QV_ERR_LATER;
}

int CQVModule::OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                       uint32_t param)
{
    if (!data || size != 0)
        return 0;
    HandleUnit* unit = nullptr;
    const int index = TakeUnit(&unit);
    if (index < 0) {
        qvNodeLog(0, "Module::OnReply, No free handle unit");
        // The reply is lost; its parameter would otherwise stay for ever.
        FreeParam(param);
        return 0;
    }
    unit->kind = QV_MOD_UNIT_REPLY;
    unit->object = object;
    // The signed error travels as unsigned and is cast back in OnMessage: -1 is stored as
    // 4294967295 and arrives as -1 again.
    unit->word2 = static_cast<uint32_t>(error);
    unit->word3 = param;
    // From here on a failure has to give back both the unit and the parameter use, as OnMessage
    // would have done after delivery.
    if (!unit->data.Assign(static_cast<const char*>(data))) {
        ReturnUnit(index);
        FreeParam(param);
        return 0;
    }
    NameOf(object, unit->objectName);
    if (!Post(static_cast<uint32_t>(index), 0)) {
        ReturnUnit(index);
        FreeParam(param);
        qvNodeLog(0, "Module::OnReply, Post reply message failed!");
    }
    return 0;
}

// Returns 1 when the event was queued and 0 when it was dropped. It does not touch the record
// table, so an extension may raise an event while m_recordLock is held. OnRecordEvent looks up the
// id later.
int CQVModule::OnExtEvent(uint32_t recordId, uint32_t sub, uint32_t type, uint32_t value)
{
    HandleUnit* unit = nullptr;
    const int index = TakeUnit(&unit);
    if (index < 0)
        return 0;
    unit->kind = QV_MOD_UNIT_EXTEVENT;
    unit->object = recordId;
    unit->word2 = sub;
    unit->word3 = type;
    unit->word4 = value;
    if (!Post(static_cast<uint32_t>(index), 0)) {
        ReturnUnit(index);
        qvNodeLog(0, "qvModule: Post ext event message failed!");
        return 0;
    }
    return 1;
}

void CQVModule::OnMessage(uint32_t index)
{
    if (!m_node)
        return;
    HandleUnit* unit;
    {
        // Only the lookup is locked. The callbacks below run with the lock released, because they
        // can lead back into methods that take it.
        CQVAutoLock guard(m_unitLock);
        unit = m_units.AtIndex(index);
    }
    if (!unit)
        return;
    // The host's callbacks may call back into the module (even Clean), so
    // the unit's fields are read before them and the unit returned after.
    const uint32_t object = unit->object;
    const uint32_t word2 = unit->word2;
    const uint32_t word3 = unit->word3;
    const uint32_t word4 = unit->word4;
    switch (unit->kind) {
    case QV_MOD_UNIT_REQUEST: {
        // A result of 0 or more is the answer and is sent at once. A negative one sends nothing
        // and leaves the request open for ObjectExtReply. m_node is tested again because the
        // callback may have cleared it.
        const int result =
            EventExtRequest(unit->objectName, word2, unit->data.Str(), word3, unit->peerName);
        if (result >= 0 && m_node)
            m_node->ObjectExtReply(object, result, nullptr, 0, word3);
        break;
    }
    case QV_MOD_UNIT_REPLY: {
        // The text is fetched into a local buffer before the callback, and the use taken by
        // ObjectRequest is dropped only after it.
        CQVStrBuf param;
        if (GetParam(word3, param))
            EventReply(unit->objectName, static_cast<int32_t>(word2), unit->data.Str(),
                       param.Str());
        FreeParam(word3);
        break;
    }
    case QV_MOD_UNIT_EXTEVENT:
        OnRecordEvent(object, word2, word3, word4);
        break;
    default:
        break;
    }
    // Every kind ends here, including an unknown one, so a unit is not lost to an unexpected
    // message.
    ReturnUnit(index);
}

// ---- parameter table ----

uint32_t CQVModule::ParamCount()
{
    CQVAutoLock guard(m_paramLock);
    return m_params.Count();
}

uint32_t CQVModule::ParamUsed()
{
    CQVAutoLock guard(m_paramLock);
    return m_params.UsedCount();
}

// Equal texts share one handle with a use count: two requests with the parameter "a" get the same
// handle with uses at 2, and it takes two FreeParam calls to release it. Null counts as the empty
// text, and 0 means failure.
uint32_t CQVModule::AllocParam(const char* text)
{
    if (!text)
        text = "";
    CQVAutoLock guard(m_paramLock);
    uint32_t handle = m_params.FindName(text);
    if (handle) {
        ParamUnit* unit = m_params.Find(handle);
        // At 65535 uses the call fails rather than counting on, so the count stays within 16 bits.
        if (unit->uses < 0xFFFF) {
            unit->uses++;
            return handle;
        }
        qvNodeLog(0, "qvModule: Alloc parameter failed!");
        return 0;
    }
    ParamUnit* unit = nullptr;
    handle = m_params.Alloc(&unit);
    // A slot that could not be named must be released at once, since no caller would get its
    // handle.
    if (!handle || !m_params.SetName(handle, text)) {
        if (handle)
            m_params.Release(handle);
        qvNodeLog(0, "qvModule: Alloc parameter failed!");
        return 0;
    }
    unit->uses = 1;
    return handle;
}

int CQVModule::GetParam(uint32_t handle, CQVStrBuf& text)
{
    CQVAutoLock guard(m_paramLock);
    ParamUnit* unit = m_params.Find(handle);
    if (!unit || unit->uses == 0)
        return 0;
    return text.Assign(m_params.NameOf(handle));
}

// Drops one use, and the last one releases the slot. A handle that is not found is ignored, so
// error paths can call this without a test.
void CQVModule::FreeParam(uint32_t handle)
{
    CQVAutoLock guard(m_paramLock);
    ParamUnit* unit = m_params.Find(handle);
    if (!unit || unit->uses == 0)
        return;
    if (--unit->uses == 0)
        m_params.Release(handle);
}

// ---- object operations ----

uint32_t CQVModule::HandleOf(const char* name)
{
    // A null or empty name gives 0 without asking the node. The operations below pass that 0 on,
    // for example for an object added without a group.
    return m_node && name && *name ? m_node->ObjectGetHandle(name) : 0;
}

int CQVModule::ObjectAdd(const char* name, const char* className, const char* group, uint32_t flag)
{
    if (!m_node)
        return 0;
    return m_node->ObjectAdd(name, qvClassIndex(className), HandleOf(group), flag) ? 1 : 0;
}

int CQVModule::ObjectDelete(const char* name)
{
    return m_node ? m_node->ObjectDelete(HandleOf(name)) : 0;
}

CQVStrBuf CQVModule::ObjectEnum(const char* name, const char* className)
{
    CQVStrBuf result;
    if (!m_node)
        return result;
    // NameOf turns a zero handle into an empty string, so the script sees "" when the node gives
    // no object.
    const uint32_t next = m_node->ObjectEnum(HandleOf(name), qvClassIndex(className));
    char buffer[kNameSize];
    NameOf(next, buffer);
    result.Assign(buffer);
    return result;
}

CQVStrBuf CQVModule::ObjectGetClass(const char* name)
{
    CQVStrBuf result;
    // The index starts as QV_CLASS_NONE, and the class name is tested for null before it is
    // assigned. An unknown object or class therefore gives an empty string.
    uint32_t index = QV_CLASS_NONE;
    if (m_node && m_node->ObjectGetClass(HandleOf(name), &index) && qvClassName(index))
        result.Assign(qvClassName(index));
    return result;
}

int CQVModule::ObjectSetGroup(const char* name, const char* group)
{
    return m_node ? m_node->ObjectSetGroup(HandleOf(name), HandleOf(group)) : 0;
}

CQVStrBuf CQVModule::ObjectGetGroup(const char* name)
{
    CQVStrBuf result;
    uint32_t group = 0;
    if (m_node && m_node->ObjectGetGroup(HandleOf(name), &group) && group) {
        char buffer[kNameSize];
        NameOf(group, buffer);
        result.Assign(buffer);
    }
    return result;
}

int CQVModule::ObjectSync(const char* name, const char* peer, uint32_t action)
{
    return m_node ? m_node->ObjectSync(HandleOf(name), HandleOf(peer), action) : 0;
}

int CQVModule::ObjectRequest(const char* name, uint32_t method, const char* data, const char* param)
{
    if (!m_node)
        return QV_ERR_SYSTEM;
    // The parameter use taken here has one owner at a time: this method if the node answers at
    // once, otherwise the reply path, where OnReply or OnMessage frees it.
    const uint32_t paramHandle = AllocParam(param);
    if (!paramHandle)
        return QV_ERR_REFUSED;
    // The thread's refusal count is sampled before the call, so a change afterwards belongs to
    // this request. If it goes from 4 to 5 and the result is positive, the result becomes
    // QV_ERR_BUSY. A result of 0 or below stays as it is.
    const uint32_t refusals = CQVDeviceGate::ThreadRefusals();
    int result = m_node->ObjectRequest(HandleOf(name), method, data ? data : "", 0, paramHandle);
    // 0 or more: answered now, no reply will come for this parameter.
    if (result >= 0)
        FreeParam(paramHandle);
    // A request that failed on a capture device the page may not open
    // (yet) says so: 13, whatever the class made of the failed open.
    if (result > 0 && CQVDeviceGate::ThreadRefusals() != refusals)
        result = QV_ERR_BUSY;
    return result;
}

// The handle is the one EventExtRequest handed to the page. This is how a request gets its answer
// when that callback returned a negative value.
int CQVModule::ObjectExtReply(const char* name, int32_t error, const char* data, uint32_t handle)
{
    return m_node ? m_node->ObjectExtReply(HandleOf(name), error, data, 0, handle) : 0;
}
