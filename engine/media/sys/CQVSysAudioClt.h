// The fallback ("audio client") mode of an audio unit: a client thread that
// opens the backend's default stream, polls it every poll interval and
// moves whole buffers between the stream and the unit's list of lent
// buffers. CQVSysAudioCltIn gathers captured bytes until a whole buffer is
// ready and fills the first lent buffer (OnRecord); CQVSysAudioCltOut keeps
// a ring that AddBuf pushes into (AudioOutputPush) and reports one played
// buffer (OnPlayed) per buffer's worth of bytes the stream consumed.
//
// States: 0 idle, 1 starting, 2 running, 3 stopping, 4 stopped, 5 open
// failed. ThreadStart answers once the thread reports 2 (1) or 5 (0), and
// at most after kStartWaitMs: then it stops the thread and answers 0.
//
// Threads: ThreadStart and ThreadStop on the unit's opener; the loops and
// every callback on the client thread. The state word is atomic; the ring
// has its own lock; the unit's list is the unit's (CQVSysAudioUnit).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "CQVThread.h"
#include "IQVAudioBackend.h"
#include "qvOsLock.h"

class CQVSysAudioUnit;

class CQVSysAudioClt : public CQVThread {
public:
    static constexpr uint32_t kStartWaitMs = 3000;

    explicit CQVSysAudioClt(CQVSysAudioUnit& unit) : m_unit(unit) { }

    // 1 when the stream runs, 0 when the client is busy, the thread does
    // not start, the open fails or does not answer in time.
    int ThreadStart(uint32_t bits, uint32_t rate, uint32_t channels, uint32_t bufferBytes);
    // Ends the loop and waits for the thread's end; state 0 afterwards.
    void ThreadStop();
    uint32_t State() const { return m_state.load(); }

protected:
    void Proc() override;
    virtual int ClientOpen() = 0;
    virtual void ClientClose() = 0;
    virtual void Loop() = 0;
    void SetState(uint32_t state);
    // Sleeps for the poll interval; false when the loop must end.
    bool Pause();
    void SetPoll(uint32_t periodMs);

    CQVSysAudioUnit& m_unit;
    QVAudioFormat m_format;
    uint32_t m_bufferBytes = 0;
    uint32_t m_frameBytes = 2;
    uint32_t m_pollMs = 3;
    IQVAudioPcm* m_pcm = nullptr;

private:
    // Atomic, and also changed under m_stateLock so that a waiter on
    // m_stateChanged cannot miss a change.
    std::atomic<uint32_t> m_state{0};
    CQVMutex m_stateLock;
    std::condition_variable m_stateChanged;
};

class CQVSysAudioCltIn final : public CQVSysAudioClt {
public:
    using CQVSysAudioClt::CQVSysAudioClt;
    ~CQVSysAudioCltIn() override;

protected:
    int ClientOpen() override;
    void ClientClose() override;
    void Loop() override;

private:
    // Room for n more gathered bytes; false when memory runs out.
    bool Grow(uint32_t n);
    void Deliver();

    uint8_t* m_gather = nullptr;
    uint32_t m_gatherCap = 0;
    uint32_t m_gatherLen = 0;
};

class CQVSysAudioCltOut final : public CQVSysAudioClt {
public:
    using CQVSysAudioClt::CQVSysAudioClt;
    ~CQVSysAudioCltOut() override;

    // Copies the bytes into the ring: the bytes taken, or -1 when the ring
    // has no room for all of them (nothing taken).
    int AudioOutputPush(const uint8_t* data, uint32_t bytes);
    // The ring's size (4 buffers rounded up to 1024 bytes) once open.
    uint32_t RingCapacity();

protected:
    int ClientOpen() override;
    void ClientClose() override;
    void Loop() override;

private:
    void DumpDevices();
    void Render();

    CQVMutex m_ringLock;
    uint8_t* m_ring QV_GUARDED_BY(m_ringLock) = nullptr;
    uint32_t m_ringCap QV_GUARDED_BY(m_ringLock) = 0;
    uint32_t m_write QV_GUARDED_BY(m_ringLock) = 0;
    uint32_t m_read QV_GUARDED_BY(m_ringLock) = 0;
    // The client thread's own.
    uint32_t m_endpointFrames = 0;
    uint32_t m_freeSeen = 0;
    uint64_t m_playedBytes = 0;
};
