/*
 * Plays a node in memory: most operations take the mutex, write one log line and return an answer
 * preset by the test, while the object operations work on a real table. A handle encodes the slot
 * of its object, and a deleted object keeps its slot with live cleared, so a handle is not given
 * out again before Reset. Initialize stores the system object, the callback and the options for
 * the test to read back; Clean and Release drop only the callback. ObjectAdd calls HandleOfName
 * with the mutex already held, so the lock must allow the same thread to enter twice.
 */
#include "QVFakeNode.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Slot 0 gives 0x10001 and slot 1 gives 0x20001. The added 1 keeps the upper half nonzero, so 0
// stays free to mean no object.
uint32_t HandleAt(size_t index)
{
    return static_cast<uint32_t>((index + 1) << 16 | 1);
}

} // namespace

// The call log is left alone, so entries from before the reset remain. Slots start over, so the
// next object gets 0x10001 again and an old handle may then match a new object.
void QVFakeNode::Reset()
{
    CQVAutoLock guard(m_mutex);
    drivPriv = nullptr;
    setOptionResult = setCertResult = extAttachResult = classAttachResult = 1;
    setAddrResult = initResult = relayResult = 1;
    objectAddFails = false;
    requestResult = 0;
    onRequest = nullptr;
    m_proc = nullptr;
    m_sys = nullptr;
    m_option = QVNodeOption();
    m_relays.clear();
    m_objects.clear();
    m_released = false;
}

// Takes no lock itself; the operations call it with the mutex held, which keeps the log in the
// order of the calls. Text beyond 511 characters is cut, and a null log drops the entry.
void QVFakeNode::Log(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (m_log)
        m_log->Add(std::string("Node.") + text);
}

// The result points into m_objects, so it holds only while the caller keeps the mutex and until
// the next object is added, which may move the vector.
QVFakeNode::Object* QVFakeNode::Find(uint32_t handle)
{
    if ((handle & 0xFFFF) != 1)
        return nullptr;
    const uint32_t index = (handle >> 16);
    // The upper half counts from 1: 0x20001 gives 2 and so m_objects[1]. The test for 0 must come
    // first, or index - 1 would wrap round.
    if (index == 0 || index > m_objects.size() || !m_objects[index - 1].live)
        return nullptr;
    return &m_objects[index - 1];
}

QVNodeOption QVFakeNode::option() const
{
    CQVAutoLock guard(m_mutex);
    return m_option;
}

std::vector<QVRelayItem> QVFakeNode::relays() const
{
    CQVAutoLock guard(m_mutex);
    return m_relays;
}

bool QVFakeNode::released() const
{
    CQVAutoLock guard(m_mutex);
    return m_released;
}

uint32_t QVFakeNode::HandleOfName(const std::string& name) const
{
    CQVAutoLock guard(m_mutex);
    // Deleted slots are passed over, so a name can be added again once its object is gone.
    for (size_t i = 0; i < m_objects.size(); i++)
        if (m_objects[i].live && m_objects[i].name == name)
            return HandleAt(i);
    return 0;
}

void* QVFakeNode::GetDrivPriv(uint32_t driver)
{
    CQVAutoLock guard(m_mutex);
    Log("GetDrivPriv(%u)", driver);
    return drivPriv;
}

int QVFakeNode::ExtAttach(IQVExt*, uint32_t index, uint32_t param)
{
    CQVAutoLock guard(m_mutex);
    Log("ExtAttach(%u,%u)", index, param);
    return extAttachResult;
}

int QVFakeNode::ExtLink(uint32_t index, uint32_t other)
{
    CQVAutoLock guard(m_mutex);
    Log("ExtLink(%u,%u)", index, other);
    return 1;
}

int QVFakeNode::ClassAttach(IQVClass*, uint32_t index, uint32_t maxObjects)
{
    CQVAutoLock guard(m_mutex);
    Log("ClassAttach(%u,%u)", index, maxObjects);
    return classAttachResult;
}

int QVFakeNode::SetRelayList(const QVRelayItem* list, uint32_t count)
{
    CQVAutoLock guard(m_mutex);
    Log("SetRelayList(%u)", count);
    // The items are copied, so the caller's list may go away after the call. A count of 0 empties
    // the copy.
    m_relays.assign(list, list + count);
    return relayResult;
}

int QVFakeNode::SetCert(const char* text)
{
    CQVAutoLock guard(m_mutex);
    Log("SetCert(%s)", text);
    return setCertResult;
}

int QVFakeNode::SetOption(uint32_t option, const char* text)
{
    CQVAutoLock guard(m_mutex);
    Log("SetOption(%u,%s)", option, text);
    return setOptionResult;
}

int QVFakeNode::Initialize(IQVSys* sys, IQVNodeProc* proc, const QVNodeOption* option)
{
    CQVAutoLock guard(m_mutex);
    Log("Initialize(%s)", option ? option->selfName : "");
    // A refused start is logged but stores nothing, so proc() and sys() keep what they had before.
    if (!initResult)
        return 0;
    m_sys = sys;
    m_proc = proc;
    // Without options the earlier m_option stays as it was.
    if (option)
        m_option = *option;
    return 1;
}

void QVFakeNode::Clean()
{
    CQVAutoLock guard(m_mutex);
    Log("Clean()");
    // Only the callback goes. The system object, the options and the object table can still be
    // read afterwards.
    m_proc = nullptr;
}

int QVFakeNode::SetAddr(const char* text)
{
    CQVAutoLock guard(m_mutex);
    Log("SetAddr(%s)", text);
    return setAddrResult;
}

int QVFakeNode::AddrCheck(char*, uint32_t, uint32_t)
{
    return 0;
}

uint32_t QVFakeNode::ObjectAdd(const char* name, uint32_t classIndex, uint32_t assoc, uint32_t flag)
{
    CQVAutoLock guard(m_mutex);
    Log("ObjectAdd(%s,%u,0x%x,%u)", name ? name : "", classIndex, assoc, flag);
    // A null, empty or already used name is refused with 0, after the attempt has been logged.
    if (objectAddFails || !name || !*name || HandleOfName(name))
        return 0;
    // Objects go at the end and never into a deleted slot, so an old handle can't come to name
    // another object.
    m_objects.push_back({name, classIndex, assoc, true});
    return HandleAt(m_objects.size() - 1);
}

int QVFakeNode::ObjectDelete(uint32_t object)
{
    CQVAutoLock guard(m_mutex);
    Log("ObjectDelete(0x%x)", object);
    Object* o = Find(object);
    if (!o)
        return 0;
    o->live = false;
    return 1;
}

// Walks the live objects of one class in slot order. The caller passes 0 first, then the handle it
// last received, until 0 comes back.
uint32_t QVFakeNode::ObjectEnum(uint32_t after, uint32_t classIndex)
{
    CQVAutoLock guard(m_mutex);
    // The upper half of a handle is its slot plus 1, which is just the slot to look at next: after
    // 0x20001 the search starts at slot 2. If after is 0 or names a deleted object, the walk
    // begins again at slot 0.
    size_t start = Find(after) ? (after >> 16) : 0;
    for (size_t i = start; i < m_objects.size(); i++)
        if (m_objects[i].live && m_objects[i].classIndex == classIndex)
            return HandleAt(i);
    return 0;
}

uint32_t QVFakeNode::ObjectGetHandle(const char* name)
{
    return name ? HandleOfName(name) : 0;
}

int QVFakeNode::ObjectGetName(uint32_t object, char* buffer, uint32_t size)
{
    CQVAutoLock guard(m_mutex);
    Object* o = Find(object);
    // size must also cover the closing zero: a name of 4 characters needs 5 bytes.
    if (!o || o->name.size() >= size)
        return 0;
    memcpy(buffer, o->name.c_str(), o->name.size() + 1);
    return 1;
}

int QVFakeNode::ObjectGetClass(uint32_t object, uint32_t* classIndex)
{
    CQVAutoLock guard(m_mutex);
    Object* o = Find(object);
    if (!o)
        return 0;
    *classIndex = o->classIndex;
    return 1;
}

// The private index is the slot itself, so 0x30001 gives 2. Nothing is written for an unknown
// object.
int QVFakeNode::ObjectGetPrivate(uint32_t object, uint32_t* privIndex)
{
    CQVAutoLock guard(m_mutex);
    Object* o = Find(object);
    if (!o)
        return 0;
    *privIndex = (object >> 16) - 1;
    return 1;
}

int QVFakeNode::ObjectSetGroup(uint32_t object, uint32_t assoc)
{
    CQVAutoLock guard(m_mutex);
    Log("ObjectSetGroup(0x%x,0x%x)", object, assoc);
    Object* o = Find(object);
    if (!o)
        return 0;
    o->assoc = assoc;
    return 1;
}

int QVFakeNode::ObjectGetGroup(uint32_t object, uint32_t* assoc)
{
    CQVAutoLock guard(m_mutex);
    Object* o = Find(object);
    if (!o)
        return 0;
    *assoc = o->assoc;
    return 1;
}

// Answers 1 only when object and peer are both live in the table; no state changes.
int QVFakeNode::ObjectSync(uint32_t object, uint32_t peer, uint32_t action)
{
    CQVAutoLock guard(m_mutex);
    Log("ObjectSync(0x%x,0x%x,%u)", object, peer, action);
    return Find(object) && Find(peer) ? 1 : 0;
}

int QVFakeNode::ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                              uint32_t handle)
{
    // The hook is copied under the mutex and run after it is released, so a slow hook doesn't
    // block other threads that call the fake.
    std::function<int(uint32_t, uint32_t, const char*, uint32_t)> hook;
    int result;
    {
        CQVAutoLock guard(m_mutex);
        // With size 0 the data is taken as zero-terminated text and logged; data with a size may
        // be binary, so an empty string is logged in its place.
        const char* text = size == 0 && data ? static_cast<const char*>(data) : "";
        Log("ObjectRequest(0x%x,%u,%s,%u,0x%x)", object, method, text, size, handle);
        // An unknown object is answered with 5 before the hook or requestResult is considered.
        if (!Find(object))
            return 5;
        hook = onRequest;
        result = requestResult;
    }
    return hook ? hook(object, method, static_cast<const char*>(data), handle) : result;
}

int QVFakeNode::ObjectExtReply(uint32_t object, int32_t error, const void* data, uint32_t,
                               uint32_t handle)
{
    CQVAutoLock guard(m_mutex);
    // Any data given is logged as text whatever its size, so it must end in a zero. The answer is
    // 0 for a live object and 5 otherwise.
    Log("ObjectExtReply(0x%x,%d,%s,%u)", object, error,
        data ? static_cast<const char*>(data) : "null", handle);
    return Find(object) ? 0 : 5;
}

void QVFakeNode::Release()
{
    CQVAutoLock guard(m_mutex);
    Log("Release()");
    m_released = true;
    m_proc = nullptr;
}
