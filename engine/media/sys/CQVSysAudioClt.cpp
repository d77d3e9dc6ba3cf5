/*
 * Runs a client thread that polls a backend stream and trades whole buffers with the unit's list
 * of lent buffers. ThreadStart stores the format, starts Proc and waits for its answer; Proc opens
 * the stream, runs Loop until the state leaves 2, then closes it. Capture gathers bytes and cuts
 * them into buffers, while render drains a ring filled by AudioOutputPush and derives played
 * buffers from the growth of the stream's free space. The state word links the two threads, and
 * ThreadStop must bring it back to 0 before another start can succeed.
 */
#include "CQVSysAudioClt.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "CQVSysAudioUnit.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvOsThread.h"

namespace {

uint32_t RoundUp1024(uint64_t n)
{
    // The 64-bit argument keeps the addition from wrapping; 1025 gives 2048, and 0 stays 0.
    return uint32_t((n + 1023) / 1024 * 1024);
}

} // namespace

int CQVSysAudioClt::ThreadStart(uint32_t bits, uint32_t rate, uint32_t channels,
                                uint32_t bufferBytes)
{
    uint32_t idle = 0;
    // Claims the client in one step, so a second start finds a state other than 0 and leaves the
    // format fields alone.
    if (!m_state.compare_exchange_strong(idle, 1))
        return 0;
    m_format = {bits, rate, channels};
    m_bufferBytes = bufferBytes;
    // Used as a divisor later, so it must be at least 1.
    m_frameBytes = std::max<uint32_t>(m_format.FrameBytes(), 1);
    if (!Start(1, 0)) {
        SetState(0);
        return 0;
    }
    uint32_t state;
    {
        CQVMutexGuard lock(m_stateLock);
        lock.WaitFor(m_stateChanged, std::chrono::milliseconds(kStartWaitMs), [&] {
            uint32_t s = m_state.load();
            return s == 2 || s == 5;
        });
        state = m_state.load();
    }
    if (state == 2)
        return 1;
    // Failed (5), or no answer in time: the thread ends without running
    // its loop (it finds the state no longer 1).
    ThreadStop();
    return 0;
}

void CQVSysAudioClt::ThreadStop()
{
    // State 3 makes Pause return false, and it also defeats Proc's change from 1 to 2 if the
    // stream is still being opened.
    SetState(3);
    if (IsRunning())
        Wait();
    // Set only after the wait, since the thread writes its own final state on its way out.
    SetState(0);
}

void CQVSysAudioClt::SetState(uint32_t state)
{
    {
        CQVMutexGuard guard(m_stateLock);
        m_state.store(state);
    }
    m_stateChanged.notify_all();
}

bool CQVSysAudioClt::Pause()
{
    // The state is tested after the sleep, so a stop can take up to one poll interval to be
    // noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(m_pollMs));
    return m_state.load() == 2;
}

void CQVSysAudioClt::SetPoll(uint32_t periodMs)
{
    // Polls twice per period but never faster than every 3 ms: a period of 10 gives 5, a period of
    // 4 gives 3.
    m_pollMs = periodMs < 6 ? 3 : periodMs / 2;
}

void CQVSysAudioClt::Proc()
{
    qvOsThreadSetName("qvdev-audio-clt");
    if (!ClientOpen()) {
        // A failed open can leave a stream or ring behind, so it is closed here before the failure
        // is reported.
        ClientClose();
        SetState(5);
        return;
    }
    // Running only if ThreadStart still waits for the answer.
    bool running;
    {
        CQVMutexGuard guard(m_stateLock);
        uint32_t starting = 1;
        running = m_state.compare_exchange_strong(starting, 2);
    }
    m_stateChanged.notify_all();
    if (!running) {
        // The start was given up, so the unit hears neither OnOpen nor OnClose.
        ClientClose();
        return;
    }
    m_unit.OnOpen();
    Loop();
    SetState(3);
    ClientClose();
    // The order differs by direction: capture shows state 4 during OnClose, render shows it only
    // after the callback has returned.
    if (m_unit.input) {
        SetState(4);
        m_unit.OnClose();
    } else {
        m_unit.OnClose();
        SetState(4);
    }
}

// Capture.

CQVSysAudioCltIn::~CQVSysAudioCltIn()
{
    qvFree(m_gather);
}

int CQVSysAudioCltIn::ClientOpen()
{
    // Three buffers' time of device buffer.
    uint32_t frames = 3 * m_bufferBytes / m_frameBytes;
    QVAudioError error;
    // With 3200-byte buffers and 2-byte frames, 3 * 3200 / 2 = 4800 frames are requested.
    m_pcm = m_unit.backend->OpenFallback(QVAudioDir::Capture, 0, m_format, frames, &error);
    if (!m_pcm) {
        qvDebugOut("CQVSysAudioCltIn::ClientOpen: %s, err=%d", error.call, error.err);
        return 0;
    }
    int r = m_pcm->Start();
    if (r < 0) {
        qvDebugOut("CQVSysAudioCltIn::ClientOpen: Start, err=%d", -r);
        return 0;
    }
    SetPoll(m_pcm->PeriodMs());
    m_gatherLen = 0;
    return 1;
}

void CQVSysAudioCltIn::ClientClose()
{
    delete m_pcm;
    m_pcm = nullptr;
    qvFree(m_gather);
    m_gather = nullptr;
    m_gatherCap = 0;
    m_gatherLen = 0;
}

bool CQVSysAudioCltIn::Grow(uint32_t n)
{
    // Relies on m_gatherLen never exceeding m_gatherCap; comparing the difference avoids a sum
    // that could wrap.
    if (m_gatherCap - m_gatherLen >= n)
        return true;
    uint32_t cap = RoundUp1024(uint64_t(m_gatherLen) + n);
    auto* block = static_cast<uint8_t*>(qvAlloc(cap));
    if (!block)
        return false;
    if (m_gatherLen)
        std::memcpy(block, m_gather, m_gatherLen);
    // The old block goes only once the new one holds its bytes, so a failed allocation loses
    // nothing already gathered.
    qvFree(m_gather);
    m_gather = block;
    m_gatherCap = cap;
    return true;
}

void CQVSysAudioCltIn::Loop()
{
    uint8_t scratch[1024];
    while (Pause()) {
        int avail = m_pcm->Avail();
        if (avail <= 0)
            continue;
        uint32_t n = uint32_t(avail) * m_frameBytes;
        if (!Grow(n)) {
            // The packet is lost: read it away.
            for (int left = avail; left > 0;) {
                int got = m_pcm->ReadAvail(
                    scratch, std::min<uint32_t>(uint32_t(left), sizeof scratch / m_frameBytes));
                // Without this exit, a stream that returns nothing would keep the loop from
                // ending.
                if (got <= 0)
                    break;
                left -= got;
            }
            continue;
        }
        int got = m_pcm->ReadAvail(m_gather + m_gatherLen, uint32_t(avail));
        if (got <= 0)
            continue;
        m_gatherLen += uint32_t(got) * m_frameBytes;
        Deliver();
    }
}

void CQVSysAudioCltIn::Deliver()
{
    uint32_t at = 0;
    // A zero buffer size would never advance the position, so it is excluded here.
    while (m_bufferBytes && m_gatherLen - at >= m_bufferBytes) {
        if (QVSysBuf* buf = m_unit.PopFirst()) {
            uint32_t n = std::min(buf->capacity, m_bufferBytes);
            if (buf->data && n)
                std::memcpy(buf->data, m_gather + at, n);
            buf->length = buf->data ? n : 0;
            m_unit.OnRecord(buf);
        }
        // Advances even when no buffer was lent: that stretch of sound is dropped instead of
        // piling up.
        at += m_bufferBytes;
    }
    if (at) {
        // Keeps the incomplete rest at the front: with 3200-byte buffers, 7000 gathered bytes
        // yield two buffers and leave 600.
        std::memmove(m_gather, m_gather + at, m_gatherLen - at);
        m_gatherLen -= at;
    }
}

// Render.

CQVSysAudioCltOut::~CQVSysAudioCltOut()
{
    qvFree(m_ring);
}

int CQVSysAudioCltOut::AudioOutputPush(const uint8_t* data, uint32_t bytes)
{
    CQVMutexGuard guard(m_ringLock);
    if (!m_ring)
        return -1;
    // Room is made by sliding unread bytes to the front. With capacity 1024, write 1000 and read
    // 800, a push of 100 finds 24 free, moves 200 bytes and then has 824.
    if (m_ringCap - m_write < bytes) {
        std::memmove(m_ring, m_ring + m_read, m_write - m_read);
        m_write -= m_read;
        m_read = 0;
    }
    if (m_ringCap - m_write < bytes)
        return -1;
    if (bytes)
        std::memcpy(m_ring + m_write, data, bytes);
    m_write += bytes;
    return int(bytes);
}

uint32_t CQVSysAudioCltOut::RingCapacity()
{
    CQVMutexGuard guard(m_ringLock);
    return m_ringCap;
}

int CQVSysAudioCltOut::ClientOpen()
{
    {
        CQVMutexGuard guard(m_ringLock);
        uint32_t cap = RoundUp1024(4ull * m_bufferBytes);
        // Four buffers of 3200 bytes make 12800, rounded up to 13312; the 1024 fallback covers a
        // zero buffer size.
        m_ring = static_cast<uint8_t*>(qvAlloc(cap ? cap : 1024));
        if (!m_ring)
            return 0;
        m_ringCap = cap ? cap : 1024;
        m_read = m_write = 0;
    }
    // Two buffers' time of device buffer.
    uint32_t frames = 2 * m_bufferBytes / m_frameBytes;
    IQVAudioBackend& backend = *m_unit.backend;
    uint32_t count = backend.FallbackCount(QVAudioDir::Playback);
    for (uint32_t role = 0; role < count && !m_pcm; ++role) {
        QVAudioError error;
        m_pcm = backend.OpenFallback(QVAudioDir::Playback, role, m_format, frames, &error);
        if (m_pcm)
            break;
        // Only a missing endpoint moves on to the next role; another error ends the open at once.
        if (!backend.IsMissingEndpoint(error)) {
            qvDebugOut("CQVSysAudioCltOut::ClientOpen: %s, err=%d", error.call, error.err);
            return 0;
        }
        qvDebugOut("CQVSysAudioCltOut::ClientOpen: %s, Try eRole=%u, err=%d", error.call, role,
                   error.err);
    }
    if (!m_pcm) {
        DumpDevices();
        return 0;
    }
    m_endpointFrames = m_pcm->BufferFrames();
    if (m_endpointFrames == 0) {
        qvDebugOut("CQVSysAudioCltOut::ClientOpen: GetBufferSize, err=%d", 0);
        return 0;
    }
    int r = m_pcm->Start();
    if (r < 0) {
        qvDebugOut("CQVSysAudioCltOut::ClientOpen: Start, err=%d", -r);
        return 0;
    }
    m_playedBytes = 0;
    // Starts with the whole buffer counted as free, so nothing is taken as played before the first
    // write.
    m_freeSeen = m_endpointFrames;
    SetPoll(m_pcm->PeriodMs());
    return 1;
}

void CQVSysAudioCltOut::DumpDevices()
{
    m_unit.backend->ListPlayback([](uint32_t index, uint32_t state, const char* id) {
        qvDebugOut("CQVSysAudioCltOut::DumpDevices: uInd=%u, uStatus=%u, ID=%s", index, state, id);
    });
}

void CQVSysAudioCltOut::ClientClose()
{
    delete m_pcm;
    m_pcm = nullptr;
    CQVMutexGuard guard(m_ringLock);
    qvFree(m_ring);
    m_ring = nullptr;
    m_ringCap = 0;
    m_read = m_write = 0;
}

void CQVSysAudioCltOut::Loop()
{
    while (Pause()) {
        Render();
        // At most one buffer reported per round.
        if (m_playedBytes >= m_bufferBytes && m_bufferBytes) {
            if (QVSysBuf* buf = m_unit.PopFirst())
                m_unit.OnPlayed(buf);
            // The surplus is carried over: 5000 played bytes with 3200-byte buffers leave 1800.
            // The bytes are deducted even if no buffer was lent.
            m_playedBytes -= m_bufferBytes;
        }
    }
}

void CQVSysAudioCltOut::Render()
{
    int avail = m_pcm->Avail();
    if (avail < 0)
        return;
    uint32_t free = uint32_t(avail);
    // Free space that grew since the last look is what the stream consumed: from 200 to 680 frames
    // means 480 played, or 960 bytes at 2 bytes each.
    if (free > m_freeSeen) {
        m_playedBytes += uint64_t(free - m_freeSeen) * m_frameBytes;
        m_freeSeen = free;
    }
    CQVMutexGuard guard(m_ringLock);
    if (free == 0)
        return;
    uint32_t ready = (m_write - m_read) / m_frameBytes;
    if (ready == 0)
        return;
    int wrote = m_pcm->WriteAvail(m_ring + m_read, std::min(free, ready));
    if (wrote <= 0)
        return;
    m_read += uint32_t(wrote) * m_frameBytes;
    // Takes off the frames just written, so the next growth is measured from the level after this
    // write.
    m_freeSeen = free - uint32_t(wrote);
}
