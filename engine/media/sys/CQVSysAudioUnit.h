// One audio unit of the native device side (four inputs, four outputs): the
// open device's callback, parameter and format, the list of buffers the
// caller lent it, and the two ways it runs.
// - Primary ("wave") mode: a stream of the backend opened for the device
//   index, served by the unit's device thread (CQVSysAudioWave). An output
//   buffer is handed back once the stream has played it (a wave device's
//   done), not when the stream took it. Buffers stay on the list, marked
//   done, from their callback to the caller's DelBuf; Stop hands every
//   unfinished buffer back once (input with length 0) and reports OnClose,
//   as a wave device's reset and close do.
// - Fallback ("audio client") mode: the client thread (CQVSysAudioCltIn or
//   CQVSysAudioCltOut) polls the default stream and takes buffers off the
//   list before their callback.
//
// The device's record inside QVSysBuf is QVSysBufHeader, kept in the
// record's wave-header area while the unit holds the record.
//
// Threads: Open and Close of the native side run under their kind's lock
// and set the fields above m_lock before a thread starts and after it
// ended. m_lock guards the in-use flag, the cookie and the list; the
// caller's AddBuf and DelBuf, the device and the client threads all take
// it. No lock is held while a callback runs.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "CQVList.h"
#include "CQVSysAudioClt.h"
#include "CQVThread.h"
#include "IQVAudioBackend.h"
#include "IQVSys.h"
#include "qvOsLock.h"

// The unit's record of a lent buffer, in QVSysBuf::waveHeader. The first
// word stays the holder's (the audio module keeps a speaker identifier
// there); the unit never reads or writes it.
struct QVSysBufHeader {
    uint32_t holder;
    uint32_t flags;  // kBufDone, kBufBusy
    QVListLink link; // on the unit's list while the unit holds the buffer
};
static_assert(sizeof(QVSysBufHeader) <= sizeof(QVSysBuf::waveHeader));

class CQVSysAudioUnit;

// The device thread of a primary-mode unit.
class CQVSysAudioWave final : public CQVThread {
public:
    explicit CQVSysAudioWave(CQVSysAudioUnit& unit) : m_unit(unit) { }
    // Starts the thread (1 or 0).
    int Begin();
    // Interrupts the stream, wakes the thread and waits for its end.
    void Stop();
    bool Stopping() const { return m_stop.load(); }

protected:
    void Proc() override;

private:
    CQVSysAudioUnit& m_unit;
    std::atomic<bool> m_stop{false};
};

class CQVSysAudioUnit {
public:
    static constexpr uint32_t kBufDone = 1; // handed back, waiting for DelBuf
    static constexpr uint32_t kBufBusy = 2; // being played by the device thread
    // The delay hint of every OnRecord.
    static constexpr uint32_t kRecordDelayMs = 80;

    CQVSysAudioUnit() : m_wave(*this), m_cltIn(*this), m_cltOut(*this) { }
    CQVSysAudioUnit(const CQVSysAudioUnit&) = delete;
    CQVSysAudioUnit& operator=(const CQVSysAudioUnit&) = delete;

    static QVSysBufHeader* Header(QVSysBuf* buf);
    static QVSysBuf* FromLink(QVListLink* link);

    // Set by the native side's open, constant until its close.
    IQVSys* sys = nullptr;
    uint32_t index = 0;
    bool input = true;
    IQVSysAudioIn* in = nullptr;
    IQVSysAudioOut* out = nullptr;
    uintptr_t param = 0;
    uint32_t bufferBytes = 0;
    QVAudioFormat format;
    uint32_t device = 0;
    IQVAudioBackend* backend = nullptr;
    IQVAudioPcm* pcm = nullptr; // primary mode only

    // In use with this cookie (under m_lock).
    bool Matches(uint32_t deviceNumber);
    // In-use flag and cookie (the kind's lock is held by the caller too).
    void SetInUse(bool inUse);
    uint16_t NewCookie();
    bool InUse();

    // Appends a lent buffer; 1, or 0 when the number is stale.
    int Queue(uint32_t deviceNumber, QVSysBuf* buf);
    // Takes a buffer off the list (primary mode: handed back or not).
    void Unqueue(uint32_t deviceNumber, QVSysBuf* buf);
    // Fallback mode: the first buffer on the list, taken off it.
    QVSysBuf* PopFirst();
    // Close: every buffer off the list, its record cleared, back to the
    // pool for reuse.
    void FreeAll();

    // Primary-mode device loops (on the device thread).
    void RunWaveIn(CQVSysAudioWave& thread);
    void RunWaveOut(CQVSysAudioWave& thread);
    void WakeWave();

    void OnOpen();
    void OnClose();
    void OnRecord(QVSysBuf* buf);
    void OnPlayed(QVSysBuf* buf);

    CQVSysAudioWave& Wave() { return m_wave; }
    CQVSysAudioCltIn& CltIn() { return m_cltIn; }
    CQVSysAudioCltOut& CltOut() { return m_cltOut; }
    size_t QueuedCount();

private:
    // Buffers the output thread wrote and has not handed back yet, oldest
    // first, each with the count of frames written up to its end; `total`
    // counts every frame written.
    struct WrittenQueue {
        static constexpr uint32_t kMax = 8;
        struct Item {
            QVSysBuf* buf;
            uint64_t end;
        } items[kMax] = {};
        uint32_t first = 0, count = 0;
        uint64_t total = 0;
        const Item& Front() const { return items[first]; }
        void Push(QVSysBuf* buf)
        {
            items[(first + count) % kMax] = Item{buf, total};
            ++count;
        }
        QVSysBuf* Pop()
        {
            QVSysBuf* b = items[first].buf;
            first = (first + 1) % kMax;
            --count;
            return b;
        }
    };
    // Frames the device has played of those written.
    uint64_t PlayedFrames(const WrittenQueue& written);
    // Hands back the written buffers the device has played.
    void HandBackPlayed(WrittenQueue& written);
    // How long until the oldest written buffer has played (at least 1 ms).
    std::chrono::microseconds UntilPlayed(const WrittenQueue& written);
    // OnPlayed for a buffer still lent (marked done).
    void HandBack(QVSysBuf* buf);
    // The first buffer with none of the flags, or null (under m_lock).
    QVSysBuf* FirstWithout(uint32_t flags) QV_REQUIRES(m_lock);
    static void ClearHeader(QVSysBuf* buf);
    void HandBackUnfinished();

    CQVMutex m_lock;
    std::condition_variable m_added;
    bool m_inUse QV_GUARDED_BY(m_lock) = false;
    uint16_t m_cookie QV_GUARDED_BY(m_lock) = 0;
    CQVList m_queued QV_GUARDED_BY(m_lock);

    CQVSysAudioWave m_wave;
    CQVSysAudioCltIn m_cltIn;
    CQVSysAudioCltOut m_cltOut;
};
