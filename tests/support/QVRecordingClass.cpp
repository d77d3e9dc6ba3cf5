/*
 * Turns calls on a recording class into text lines in a call log, and answers them from settable
 * results or hooks. Log formats the arguments, puts the tag in front and hands the line to
 * QVCallLog, whose mutex lets one thread add while another searches or waits. OnInitialize sizes
 * the entry table; until then, and again after OnClean, it is empty, so OnAdd refuses and
 * OnRequest returns QV_ERR_PARAM.
 */
#include "QVRecordingClass.h"

#include <cstdarg>
#include <cstdio>

#include "QVTestWait.h"
#include "qvOsLock.h"

void QVCallLog::Add(std::string line)
{
    CQVMutexGuard guard(m_mutex);
    m_lines.push_back(std::move(line));
}

std::vector<std::string> QVCallLog::Lines() const
{
    CQVMutexGuard guard(m_mutex);
    // The copy is made while the guard is still held, so the caller can walk it while other
    // threads add.
    return m_lines;
}

std::vector<std::string> QVCallLog::Matching(const std::string& prefix) const
{
    CQVMutexGuard guard(m_mutex);
    std::vector<std::string> out;
    // This is a plain text prefix: "a.OnDelete(1" also matches "a.OnDelete(12)", so include the
    // closing bracket for an exact index. An empty prefix matches every line.
    for (const std::string& line : m_lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

void QVCallLog::Clear()
{
    CQVMutexGuard guard(m_mutex);
    m_lines.clear();
}

bool QVCallLog::WaitFor(const std::string& prefix, size_t n, uint32_t timeoutMs) const
{
    // Takes no lock here: each poll locks inside Matching, through Count, so Add can get in
    // between polls.
    return qvTestWaitUntil([&] { return Count(prefix) >= n; }, int(timeoutMs));
}

QVRecordingClass::QVRecordingClass(const char* name, std::string tag, QVCallLog* log)
    : m_name(name), m_tag(std::move(tag)), m_log(log)
{
}

void QVRecordingClass::Log(const char* format, ...)
{
    // Arguments beyond 255 characters are cut off; the tag is joined afterwards and is never
    // shortened.
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (m_log)
        m_log->Add(m_tag + "." + text);
}

int QVRecordingClass::liveEntries() const
{
    int n = 0;
    for (uint32_t e : m_entries)
        n += e != 0;
    return n;
}

int QVRecordingClass::OnInitialize(IQVSys*, IQVClassProc* proc, uint32_t maxObjects,
                                   uint32_t textMode)
{
    Log("OnInitialize(%u,%u)", maxObjects, textMode);
    // A refused initialization is still logged, but leaves the proc and the entries as they were.
    if (!initResult)
        return 0;
    m_proc = proc;
    m_entries.assign(maxObjects, 0);
    return 1;
}

void QVRecordingClass::OnClean()
{
    Log("OnClean()");
    m_entries.clear();
    m_cleanCount++;
}

void QVRecordingClass::Release()
{
    // One Release gives two log lines and raises the clean count, because it runs OnClean too.
    Log("Release()");
    OnClean();
}

int QVRecordingClass::OnAdd(uint32_t object, uint32_t assoc, uint32_t flag, uint32_t* privIndex)
{
    // With entries {0x11, 0, 0x13} the new object gets index 1. When the table is full, privIndex
    // is left unwritten.
    for (uint32_t i = 0; i < m_entries.size(); i++) {
        if (m_entries[i] == 0) {
            m_entries[i] = object;
            *privIndex = i;
            Log("OnAdd(0x%x,0x%x,0x%x)=%u", object, assoc, flag, i);
            return 1;
        }
    }
    Log("OnAdd(0x%x,0x%x,0x%x)=refused", object, assoc, flag);
    return 0;
}

void QVRecordingClass::OnDelete(uint32_t privIndex)
{
    Log("OnDelete(%u)", privIndex);
    if (privIndex < m_entries.size())
        m_entries[privIndex] = 0;
}

int QVRecordingClass::OnRequest(uint32_t privIndex, uint32_t method, const void*, uint32_t size,
                                uint32_t handle)
{
    // Logged before the check, so refused requests show up as well.
    Log("OnRequest(%u,%u,%u,%u)", privIndex, method, size, handle);
    if (privIndex >= m_entries.size() || !m_entries[privIndex])
        return QV_ERR_PARAM;
    return onRequest ? onRequest(privIndex, method) : requestResult;
}

int QVRecordingClass::OnExtReply(uint32_t privIndex, int32_t error, const void*, uint32_t size,
                                 uint32_t handle)
{
    Log("OnExtReply(%u,%d,%u,%u)", privIndex, error, size, handle);
    return 0;
}

int QVRecordingClass::OnMCast(uint32_t privIndex, uint32_t type, const QVMCastResult* result,
                              uint32_t mcast, uint32_t peer)
{
    Log("OnMCast(%u,%u,0x%x,0x%x)", privIndex, type, mcast, peer);
    return onMCast ? onMCast(privIndex, type, result, mcast, peer) : 0;
}

int QVRecordingClass::OnReceive(uint32_t privIndex, uint32_t prio, uint32_t method, uint32_t param,
                                uint32_t flag, uint32_t peer)
{
    Log("OnReceive(%u,%u,%u,%u,0x%x,0x%x)", privIndex, prio, method, param, flag, peer);
    return onReceive ? onReceive(privIndex, method, param) : receiveResult;
}

uint32_t QVRecordingClass::OnDisp(uint32_t privIndex, uint32_t flags)
{
    Log("OnDisp(%u,0x%x)", privIndex, flags);
    return onDisp ? onDisp(privIndex, flags) : 0;
}

void QVRecordingClass::OnNotify(uint32_t privIndex, uint32_t type, uint32_t param, uint32_t flag)
{
    // The line is in the log before the hook runs, so a WaitFor on it can return while the hook is
    // still working.
    Log("OnNotify(%u,%u,0x%x,%u)", privIndex, type, param, flag);
    if (onNotify)
        onNotify(privIndex, type, param, flag);
}

void QVRecordingClass::OnExtend(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param,
                                uint32_t privIndex)
{
    Log("OnExtend(0x%x,%u,%u,%u,%u)", instHandle, sub, type, param, privIndex);
}

void QVRecordingClass::OnTimer(uint32_t seconds)
{
    Log("OnTimer(%u)", seconds);
    if (onTimer)
        onTimer(seconds);
}
