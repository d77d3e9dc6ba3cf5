/*
 * Keeps the list of buffers lent to an audio unit and runs the device thread that fills or plays
 * them. Queue links a buffer through a header inside the buffer itself; the thread picks the first
 * one whose flags allow it, transfers its data and reports it through OnRecord or OnPlayed. In
 * this mode a reported buffer stays linked, marked kBufDone, until Unqueue or FreeAll removes it,
 * whereas PopFirst unlinks a buffer as it hands it out. m_lock guards the list and the flags, and
 * the callbacks run after it is released.
 */
#include "CQVSysAudioUnit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qvHandle.h"
#include "qvOsThread.h"

// The device thread.

int CQVSysAudioWave::Begin()
{
    // Cleared before the thread starts, or a restart would see the previous stop and end at once.
    m_stop.store(false);
    return Start(1, 0);
}

void CQVSysAudioWave::Stop()
{
    // The flag must be set first: Interrupt and WakeWave then release a thread blocked in the
    // stream or on the list, and it finds the stop when it looks.
    m_stop.store(true);
    if (m_unit.pcm)
        m_unit.pcm->Interrupt();
    m_unit.WakeWave();
    if (IsRunning())
        Wait();
}

void CQVSysAudioWave::Proc()
{
    qvOsThreadSetName(m_unit.input ? "qvdev-audio-in" : "qvdev-audio-out");
    if (m_unit.input)
        m_unit.RunWaveIn(*this);
    else
        m_unit.RunWaveOut(*this);
}

// The unit.

QVSysBufHeader* CQVSysAudioUnit::Header(QVSysBuf* buf)
{
    return reinterpret_cast<QVSysBufHeader*>(buf->waveHeader);
}

QVSysBuf* CQVSysAudioUnit::FromLink(QVListLink* link)
{
    // Undoes both offsets, from the link to its header and from the header to the buffer, so the
    // link must be one embedded by Header.
    return reinterpret_cast<QVSysBuf*>(reinterpret_cast<uint8_t*>(link) -
                                       offsetof(QVSysBufHeader, link) -
                                       offsetof(QVSysBuf, waveHeader));
}

void CQVSysAudioUnit::ClearHeader(QVSysBuf* buf)
{
    QVSysBufHeader* h = Header(buf);
    h->flags = 0;
    h->link = QVListLink();
}

bool CQVSysAudioUnit::Matches(uint32_t deviceNumber)
{
    CQVMutexGuard guard(m_lock);
    // The cookie must match as well as the unit being in use, so a number carrying an earlier,
    // different cookie is refused.
    return m_inUse && m_cookie == qvHandleCookie(deviceNumber);
}

void CQVSysAudioUnit::SetInUse(bool inUse)
{
    CQVMutexGuard guard(m_lock);
    m_inUse = inUse;
}

bool CQVSysAudioUnit::InUse()
{
    CQVMutexGuard guard(m_lock);
    return m_inUse;
}

uint16_t CQVSysAudioUnit::NewCookie()
{
    CQVMutexGuard guard(m_lock);
    m_cookie = qvRand16(m_cookie);
    return m_cookie;
}

size_t CQVSysAudioUnit::QueuedCount()
{
    CQVMutexGuard guard(m_lock);
    return qvListCount(&m_queued);
}

int CQVSysAudioUnit::Queue(uint32_t deviceNumber, QVSysBuf* buf)
{
    {
        CQVMutexGuard guard(m_lock);
        if (!m_inUse || m_cookie != qvHandleCookie(deviceNumber))
            return 0;
        QVSysBufHeader* h = Header(buf);
        // The link is read before the header is cleared, so a buffer needs a cleared header before
        // it is first lent.
        if (h->link.list) // already lent to a device
            return 0;
        ClearHeader(buf);
        qvListAppend(&m_queued, &h->link);
    }
    m_added.notify_all();
    return 1;
}

void CQVSysAudioUnit::Unqueue(uint32_t deviceNumber, QVSysBuf* buf)
{
    CQVMutexGuard guard(m_lock);
    if (!m_inUse || m_cookie != qvHandleCookie(deviceNumber))
        return;
    QVSysBufHeader* h = Header(buf);
    // Leaves a buffer alone if it is not on this unit's list, for example after PopFirst took it.
    if (h->link.list != &m_queued)
        return;
    qvListRemove(&m_queued, &h->link);
    ClearHeader(buf);
}

QVSysBuf* CQVSysAudioUnit::PopFirst()
{
    CQVMutexGuard guard(m_lock);
    QVListLink* link = qvListPopFront(&m_queued);
    if (!link)
        return nullptr;
    QVSysBuf* buf = FromLink(link);
    ClearHeader(buf);
    return buf;
}

QVSysBuf* CQVSysAudioUnit::FirstWithout(uint32_t flags)
{
    // The caller must hold m_lock. A buffer is skipped if it has even one of the given flags, and
    // the one returned stays linked.
    for (QVListLink* l = m_queued.head; l; l = l->next) {
        QVSysBuf* buf = FromLink(l);
        if (!(Header(buf)->flags & flags))
            return buf;
    }
    return nullptr;
}

void CQVSysAudioUnit::FreeAll()
{
    std::vector<QVSysBuf*> taken;
    {
        CQVMutexGuard guard(m_lock);
        // Empties the list into a local vector first, so that BufFree is called without m_lock
        // held.
        while (QVListLink* link = qvListPopFront(&m_queued)) {
            QVSysBuf* buf = FromLink(link);
            ClearHeader(buf);
            taken.push_back(buf);
        }
    }
    for (QVSysBuf* buf : taken)
        sys->BufFree(buf, 0);
}

void CQVSysAudioUnit::WakeWave()
{
    {
        // The empty lock matters: a waiter that tested its condition before the stop was set must
        // reach its wait before the notify is sent, or it would miss it.
        CQVMutexGuard guard(m_lock);
    }
    m_added.notify_all();
}

void CQVSysAudioUnit::HandBackUnfinished()
{
    std::vector<QVSysBuf*> unfinished;
    {
        CQVMutexGuard guard(m_lock);
        while (QVSysBuf* buf = FirstWithout(kBufDone)) {
            // Marking it done also moves the search on; otherwise FirstWithout would return the
            // same buffer forever.
            Header(buf)->flags = kBufDone;
            if (input)
                buf->length = 0;
            unfinished.push_back(buf);
        }
    }
    for (QVSysBuf* buf : unfinished) {
        if (input)
            OnRecord(buf);
        else
            OnPlayed(buf);
    }
}

void CQVSysAudioUnit::RunWaveIn(CQVSysAudioWave& thread)
{
    std::unique_ptr<uint8_t[]> staging(new (std::nothrow) uint8_t[bufferBytes]);
    // Rounds down to whole frames: 1000 bytes with 6-byte frames become 996. If this is 0 or the
    // allocation failed, the loop is skipped but the closing steps still run.
    uint32_t bytes = bufferBytes - bufferBytes % std::max<uint32_t>(format.FrameBytes(), 1);
    while (staging && bytes && !thread.Stopping()) {
        int n = pcm->Read(staging.get(), bytes);
        if (n < 0) {
            if (n == -EINTR || thread.Stopping())
                break;
            // A broken stream: try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        QVSysBuf* buf;
        {
            CQVMutexGuard guard(m_lock);
            // Choosing, copying and marking happen under one lock, so Unqueue cannot take the
            // buffer back halfway through the copy.
            buf = FirstWithout(kBufDone);
            if (!buf)
                continue; // nobody lent a buffer: the bytes are lost
            uint32_t c = std::min<uint32_t>(buf->capacity, uint32_t(n));
            if (buf->data && c)
                std::memcpy(buf->data, staging.get(), c);
            buf->length = buf->data ? c : 0;
            Header(buf)->flags = kBufDone;
        }
        OnRecord(buf);
    }
    HandBackUnfinished();
    OnClose();
}

// A buffer is handed back (OnPlayed) once the device has played its last
// frame, as a wave device returns it: a stream takes a write while it has
// room (the virtual room two transfers, ALSA its ring), and a buffer handed
// back as soon as it was written made the caller queue its next mix behind
// everything the stream still held (two more transfers, 80 ms, on the
// room). The device's unplayed frames are its buffer less its free frames;
// a written buffer waits in `played` until the frames after it are all that
// is left, and the thread wakes for it when no write comes first.
void CQVSysAudioUnit::RunWaveOut(CQVSysAudioWave& thread)
{
    std::vector<uint8_t> staging;
    uint32_t frameBytes = std::max<uint32_t>(format.FrameBytes(), 1);
    WrittenQueue written;
    while (!thread.Stopping()) {
        // Runs at the start of each round, so buffers finished during the last write or wait are
        // reported before more are sent.
        HandBackPlayed(written);
        QVSysBuf* buf;
        {
            CQVMutexGuard lock(m_lock);
            auto next = [&]() QV_REQUIRES(m_lock) {
                return thread.Stopping() || FirstWithout(kBufDone | kBufBusy) != nullptr;
            };
            // With nothing written there is no playback to watch, so the wait has no time limit;
            // Queue or WakeWave ends it.
            if (written.count == 0)
                lock.Wait(m_added, next);
            else if (!lock.WaitUntil(m_added, CQVMutexGuard::Clock::now() + UntilPlayed(written),
                                     next))
                continue; // the oldest written buffer may have played
            if (thread.Stopping())
                break;
            buf = FirstWithout(kBufDone | kBufBusy);
            // Busy keeps the next search from picking this buffer again while it plays.
            Header(buf)->flags = kBufBusy;
            uint32_t len = buf->data ? std::min(buf->length, buf->capacity) : 0;
            // Works from a copy so that the write, which may block, runs without m_lock.
            staging.assign(buf->data, buf->data + len);
        }
        uint32_t len = uint32_t(staging.size()) - uint32_t(staging.size()) % frameBytes;
        int n = len ? pcm->Write(staging.data(), len) : 0;
        // Counts frames, not bytes. A failed or empty write adds nothing, so its buffer comes due
        // together with the sound written before it.
        written.total += n > 0 ? uint64_t(n) / frameBytes : 0;
        // When the queue is full, the oldest buffer is handed back early to make room.
        if (written.count == WrittenQueue::kMax)
            HandBack(written.Pop());
        written.Push(buf);
        // Leaves only after the push, so the interrupted buffer is returned by the drain below.
        if (n == -EINTR)
            break;
    }
    // On a stop, written buffers go back without waiting to be played, then those never written,
    // and OnClose comes last.
    while (written.count != 0)
        HandBack(written.Pop());
    HandBackUnfinished();
    OnClose();
}

uint64_t CQVSysAudioUnit::PlayedFrames(const WrittenQueue& written)
{
    const int free = pcm->Avail();
    // An error counts as nothing unplayed, so buffers are not held back by a failed stream.
    // Otherwise, with 4800 frames written and 720 of 1920 free, 1200 are unplayed and 3600 played.
    // The clamp keeps the subtraction from wrapping.
    const uint64_t unplayed = free < 0
        ? 0
        : pcm->BufferFrames() - std::min<uint32_t>(uint32_t(free), pcm->BufferFrames());
    return written.total > unplayed ? written.total - unplayed : 0;
}

void CQVSysAudioUnit::HandBackPlayed(WrittenQueue& written)
{
    const uint64_t played = PlayedFrames(written);
    // Buffers return in written order: with ends at 960 and 1920 and 1000 frames played, only the
    // first goes back.
    while (written.count != 0 && written.Front().end <= played)
        HandBack(written.Pop());
}

std::chrono::microseconds CQVSysAudioUnit::UntilPlayed(const WrittenQueue& written)
{
    const uint64_t played = PlayedFrames(written);
    // The caller must have at least one written buffer. With 480 frames left at a rate of 48000,
    // the result is 10000 microseconds.
    const uint64_t left = written.Front().end > played ? written.Front().end - played : 0;
    const uint64_t rate = std::max<uint32_t>(format.rate, 1);
    // At least a millisecond: the device's clock moves in steps.
    return std::chrono::microseconds(std::max<uint64_t>(left * 1000000 / rate, 1000));
}

void CQVSysAudioUnit::HandBack(QVSysBuf* buf)
{
    bool report;
    {
        CQVMutexGuard guard(m_lock);
        // The caller may have taken it back while it played.
        report = Header(buf)->link.list == &m_queued;
        // Replaces busy with done under the same lock as the list test, so Unqueue cannot slip in
        // between.
        if (report)
            Header(buf)->flags = kBufDone;
    }
    if (report)
        OnPlayed(buf);
}

void CQVSysAudioUnit::OnOpen()
{
    // Only the callback object for the unit's direction is used, here and in OnClose.
    if (input)
        in->OnOpen(device, param);
    else
        out->OnOpen(device, param);
}

void CQVSysAudioUnit::OnClose()
{
    if (input)
        in->OnClose(device, param);
    else
        out->OnClose(device, param);
}

void CQVSysAudioUnit::OnRecord(QVSysBuf* buf)
{
    in->OnRecord(device, buf, kRecordDelayMs, param);
}

void CQVSysAudioUnit::OnPlayed(QVSysBuf* buf)
{
    out->OnPlayed(device, buf, param);
}
