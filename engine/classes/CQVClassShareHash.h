// The Share class's digest thread (CQVClassShare.h): SHA-256 of whole files,
// hashed away from the node's dispatch thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CQVThread.h"
#include "qvOsLock.h"

class IQVClassProc;

// The digest thread: SHA-256 of whole files, one job at a time. Jobs are
// queued on the dispatch thread; results are taken there after the thread's
// event (type = the job's type, param = the job's object) reached OnExtend.
// After 17 idle ticks (OnTimer, once a second) it posts event type 8, and
// the class stops it; the next job starts it again.
// Threads: Queue, Take, Tick and Stop on the dispatch thread; the body on
// its own thread. m_lock guards the two job lists and the idle count.
class CQVClassShareHash final : public CQVThread {
public:
    enum : uint32_t {
        kJobSeed = 6,
        kJobCheck = 7,
        kEventIdle = 8
    };
    static constexpr uint32_t kMsgJob = 2049;
    static constexpr uint32_t kMsgTick = 2050;
    static constexpr uint32_t kIdleTicks = 17;

    CQVClassShareHash() = default;
    ~CQVClassShareHash() override;

    void Bind(IQVClassProc* proc) { m_proc = proc; }
    // Queues a job for the file open at `fd` (the job hashes a descriptor
    // of its own, so the file hashed is the one open, wherever its name now
    // leads), starting the thread when needed. 1, or 0 on failure.
    int Queue(uint32_t object, uint32_t type, int fd);
    // The finished job of that object: 1 with its digest length and digest.
    int Take(uint32_t object, uint32_t* length, uint8_t digest[32]);
    // One idle tick (thread message 2050), when the thread runs.
    void Tick();
    // Stops the thread; with idleOnly, only when it has no jobs.
    void Stop(bool idleOnly);
    bool Running() { return IsRunning(); }
    uint32_t EventHandle() const { return m_event; }

protected:
    void Proc() override;

private:
    struct Job {
        Job() = default;
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;
        ~Job();
        uint32_t object = 0;
        uint32_t type = 0;
        int fd = -1; // the job's own descriptor of the file
        uint32_t length = 0;
        uint8_t digest[32] = {};
    };
    int StartThread();
    void RunJob();
    void FreeJobs();

    IQVClassProc* m_proc = nullptr;
    uint32_t m_event = 0;
    // The job lists and the idle count, shared by the class's threads and
    // the hashing thread.
    CQVLock m_lock;
    std::vector<Job*> m_queue QV_GUARDED_BY(m_lock);
    std::vector<Job*> m_done QV_GUARDED_BY(m_lock);
    uint32_t m_idle QV_GUARDED_BY(m_lock) = 0;
    // Set by the body once it runs; Start waits for it.
    std::atomic<bool> m_started{false};
};
