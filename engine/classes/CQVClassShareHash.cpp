// The Share class's digest thread: hashes whole files away from the
// dispatch thread and reports each finished job as an event of its own
// event-only extension handle (number 255).
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "CQVClassShareHash.h"
#include "IQVClassProc.h"
#include "qvDebug.h"
#include "qvFile.h"
#include "qvOsFile.h"

// Hashes whole files on a thread of its own for the dispatch thread. Queue copies the descriptor,
// appends a job under the lock and posts a message; RunJob takes the front job, hashes it, moves
// it to the finished list and posts an event, after which Take hands out the result and frees the
// job. Stop ends the thread before it frees what is left in either list, and a later Queue starts
// it again.
CQVClassShareHash::~CQVClassShareHash()
{
    FreeJobs();
}

int CQVClassShareHash::StartThread()
{
    FreeJobs();
    {
        CQVAutoLock lock(m_lock);
        m_idle = 0;
    }
    if (!m_event)
        m_event = m_proc ? m_proc->ExtOpen(255, "", "", 0, 0, QV_CLASS_Share) : 0;
    if (!m_event)
        return 0;
    if (!Start(0, 0)) {
        m_proc->ExtClose(m_event, 0);
        m_event = 0;
        return 0;
    }
    return 1;
}

CQVClassShareHash::Job::~Job()
{
    qvOsFdClose(fd);
}

int CQVClassShareHash::Queue(uint32_t object, uint32_t type, int fd)
{
    if (fd < 0 || (!IsRunning() && !StartThread()))
        return 0;
    Job* job = new (std::nothrow) Job;
    if (!job)
        return 0;
    job->object = object;
    job->type = type;
    job->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (job->fd < 0) {
        delete job;
        return 0;
    }
    // The lock is held across the post, so the thread cannot take the job yet and pop_back on
    // failure removes exactly this one.
    CQVAutoLock lock(m_lock);
    m_queue.push_back(job);
    m_idle = 0;
    if (!PostMessage(kMsgJob, 0, 0, 0)) {
        m_queue.pop_back();
        delete job;
        return 0;
    }
    return 1;
}

int CQVClassShareHash::Take(uint32_t object, uint32_t* length, uint8_t digest[32])
{
    CQVAutoLock lock(m_lock);
    for (auto it = m_done.begin(); it != m_done.end(); ++it) {
        Job* job = *it;
        if (job->object != object)
            continue;
        *length = job->length;
        memcpy(digest, job->digest, 32);
        m_done.erase(it);
        delete job;
        return 1;
    }
    return 0;
}

void CQVClassShareHash::Tick()
{
    if (IsRunning())
        PostMessage(kMsgTick, 0, 0, 0);
}

void CQVClassShareHash::Stop(bool idleOnly)
{
    {
        CQVAutoLock lock(m_lock);
        // The lock is released before Wait below, because the thread needs it to store a result
        // and would otherwise never end.
        if (idleOnly && (!m_queue.empty() || !m_done.empty()))
            return;
    }
    if (IsRunning()) {
        PostMessage(kEndCode, 0, 0, 0);
        Wait();
    }
    if (m_event && m_proc)
        m_proc->ExtClose(m_event, 0);
    m_event = 0;
    FreeJobs();
}

void CQVClassShareHash::FreeJobs()
{
    CQVAutoLock lock(m_lock);
    for (Job* job : m_queue)
        delete job;
    for (Job* job : m_done)
        delete job;
    m_queue.clear();
    m_done.clear();
}

void CQVClassShareHash::Proc()
{
    uint32_t code = 0;
    while (GetMessage(&code, nullptr, nullptr, nullptr)) {
        if (code == kMsgJob) {
            RunJob();
        } else if (code == kMsgTick) {
            bool idle = false;
            {
                CQVAutoLock lock(m_lock);
                // Ticks count only while both lists are empty, so a result not yet taken also
                // holds off the idle event, which comes on the 17th such tick.
                if (m_queue.empty() && m_done.empty() && ++m_idle >= kIdleTicks) {
                    m_idle = 0;
                    idle = true;
                }
            }
            if (idle)
                m_proc->ExtPostEvent(m_event, 0, kEventIdle, 0);
        }
    }
}

void CQVClassShareHash::RunJob()
{
    Job* job = nullptr;
    {
        CQVAutoLock lock(m_lock);
        if (m_queue.empty())
            return;
        job = m_queue.front();
        m_queue.erase(m_queue.begin());
    }
    // Through the descriptor: the file the entry holds open, not whatever
    // its path names now.
    int64_t size = qvFileHash(qvOsFdPath(job->fd).c_str(), job->digest, sizeof(job->digest));
    // A failed hash or a size beyond 32 bits becomes length 0, which matches no shared file since
    // those are never empty.
    job->length = size >= 0 && size <= 0xFFFFFFFFll ? static_cast<uint32_t>(size) : 0;
    // Copied first, because once the job is in the finished list Take may delete it.
    uint32_t object = job->object;
    uint32_t type = job->type;
    {
        CQVAutoLock lock(m_lock);
        m_done.push_back(job);
    }
    m_proc->ExtPostEvent(m_event, 0, type, object);
}
