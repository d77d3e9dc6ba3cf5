// The media-file module (extension 5): records coded audio and video into
// ".avi", ".mp4" and ".mov" files, reads such files back for its owner, and
// plays media through playback instances it opens in the audio and video
// modules. It never codes; files go through CQVMediaFile.
//
// Instances ("atoms") live in two sets, each with its own lock, frame pool
// and 512 KiB read buffer: the owner set (open parameter below 65536: the
// engine module, the live class) and the hand-off set (65536 or more: the
// audio and video modules' recording hand-offs). The audio and video
// modules call into the hand-off set while holding their own locks; this
// module calls them only for owner-set atoms, under the owner set's lock,
// so no lock cycle exists. Hand-off opens of one path join one atom (one
// file with both streams); reading opens always make their own atom.
//
// Option text "(Option){...}": Direct (1 read the file for the owner, 2 play
// what the owner writes, 0x10 read and play the file, 0x20 record what the
// owner writes), Record (kinds the file gets), Audio.{Flag, Delay, Code,
// Mode}, Video.{Flag, Delay, Code, Mode, Rate, ImgRotate, OutRotate,
// OutMirror}, Wnd.{PosX, PosY, SizeX, SizeY, Handle}. Audio.Flag / Video.Flag
// bit 0 asks for a service event on every tick.
//
// Timing: a module thread, woken every 10 ms by the timer service, serves
// both sets (Serve): paced reading with pause and seek, and recording that
// keeps audio and video aligned to the capture stamps (silent audio frames
// and empty video frames fill gaps, stale video is dropped up to a key
// frame, audio before the first video key frame is not kept). With both
// kinds, the first video frame starts the file: audio waits for it, and the
// first captured audio frame after it and after every silent filler is
// placed by its stamp, which marks the end of its capture (silence up to
// it, or its head cut off where it overlaps what is written; AAC only in
// whole frames). Until the second kind joins, the file has no header and
// nothing is written: the first kind's frames wait (video from its newest
// key frame). Every step takes the tick `now` as a parameter; ticks wrap
// at 2^32.
//
// Paths: every file path passes the sandbox check where the file is opened.
// The module takes its own reference on the FFmpeg binding while a file is
// open (through CQVMediaFile).
//
// Control codes: 0 information (QVAviInfo), 1 start / stop recording
// (QVAviPath), 2 the recorded path, 3 pause, 4 seek (double fraction),
// 5 snapshot (QVAviPath), 6 the snapshot's result, 7 (out: two u32) ends
// the atom's recording and gives the captured audio and video frames it
// wrote (a hand-off asks before it closes, to tell its owner whether the
// recording holds anything), 8 (out: u32) how long a picture played beside
// sound is held (below).
//
// Playing sound and pictures (Direct 2 or 0x10): the sound is written to
// the audio playback instance to play whole (a file's silences and short
// sounds included), and each picture waits, before it goes to the video
// playback instance, until the sound of its time is heard: by the sound's
// clock once it plays (audio control code 21: when the sound written last
// is heard), before that by the instance's lead (code 19) less the frame's
// 40 ms. An owner that writes frames on a clock of its own (the Live
// class) hands them over by that lead sooner (control code 8).
//
// The end of a recording (code 1's stop, code 7, or the close of a kind)
// writes the frames still held by a delay and ends both tracks together
// (silence or held frames make up the shorter one); a file that took no
// packet is removed, and so is one whose header the container refused.
#pragma once
#include <atomic>
#include <cstdint>

#include "CQVMediaFile.h"
#include "CQVThread.h"
#include "IQVExt.h"
#include "IQVExtProc.h"
#include "QVExtAviCtl.h"
#include "qvOsEvent.h"
#include "qvOsLock.h"
#include "qvTimer.h"

class CQVExtAvi;

// The module's own sink for the video playback instances it opens: it drops
// every event.
class CQVExtAviProc final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
};

class CQVExtAviThread final : public CQVThread {
public:
    explicit CQVExtAviThread(CQVExtAvi& owner) : m_owner(owner) { }
    void Wake() { m_wake.Set(); }

protected:
    void Proc() override;
    void WakeForStop() override { m_wake.Set(); }

private:
    CQVExtAvi& m_owner;
    CQVEvent m_wake;
};

class CQVExtAviTimer final : public IQVTimerProc {
public:
    explicit CQVExtAviTimer(CQVExtAviThread& thread) : m_thread(thread) { }
    void OnTimer(uint32_t, uintptr_t) override { m_thread.Wake(); }

private:
    CQVExtAviThread& m_thread;
};

class CQVExtAvi final : public IQVExt {
public:
    static constexpr uint32_t kHandOff = 65536;
    static constexpr uint32_t kReadBuffer = 524288;
    static constexpr uint32_t kProgressMs = 500;
    // Filler frames written in one step at most; a larger gap is filled over
    // the next ticks (a bogus stamp must not make one step write for hours).
    static constexpr uint32_t kFillMax = 256;
    // Audio frames that wait for the first video frame of a recording with
    // both kinds, at most (the oldest beyond are dropped).
    static constexpr uint32_t kAudioHoldMax = 25;
    // Recorded audio frames whose stamps help place the next one.
    static constexpr uint32_t kStampHistory = 25;
    // Pictures held for the sound beside them, at most (the oldest is
    // shown at once beyond).
    static constexpr uint32_t kShownMax = 64;
    // A picture's hold moves by at most this many ms from the last one's.
    static constexpr uint32_t kHoldStep = 2;
    // The sound's clock is read while sound was written within this time;
    // each reading moves it by a quarter of its difference.
    static constexpr uint32_t kAudioQuietMs = 200;
    static constexpr int64_t kClockShare = 4;
    // Direct bits.
    static constexpr uint32_t kRead = 0x01;
    static constexpr uint32_t kPlay = 0x02;
    static constexpr uint32_t kReadPlay = 0x10;
    static constexpr uint32_t kRecord = 0x20;
    // Atom state flags.
    static constexpr uint32_t kKeyAccepted = 1;
    static constexpr uint32_t kAudioSinceVideo = 2;
    static constexpr uint32_t kPaused = 4;
    static constexpr uint32_t kSeekPending = 8;
    // The audio written last is filler: the next captured frame is placed
    // by its stamp.
    static constexpr uint32_t kAudioFilled = 16;
    // The audio start stamp was taken from the first video frame while
    // audio waited; the first audio frame is placed from it.
    static constexpr uint32_t kAudioStarted = 32;

    CQVExtAvi();
    CQVExtAvi(const CQVExtAvi&) = delete;
    CQVExtAvi& operator=(const CQVExtAvi&) = delete;

    // Test seam, before OnInitialize: no thread and no timer are started and
    // `now` is read from *clock; the test calls Serve itself.
    void SetManualClock(const std::atomic<uint32_t>* clock) { m_manual = clock; }
    // One tick of the module thread: serves the owner set, then the hand-off
    // set.
    void Serve(uint32_t now);
    IQVExt* Linked(uint32_t number) const;
    // Atoms in both sets.
    uint32_t AtomCount() const { return m_atoms.load(); }

    // IQVExt.
    QV_DECL_IQVEXT_MODULE;
    int OnOpen(void** instance, const char* name, const char* option, uint32_t param,
               uint32_t instHandle, IQVExtProc* sink) override;
    void OnClose(void* instance, uint32_t flag) override;
    int OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size,
                uint32_t offset) override;
    int OnRead(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset) override;
    // Holds the lock of the set the atom is found in, which the lock
    // analysis cannot follow.
    int OnCtrl(void* instance, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t* outSize) QV_NO_THREAD_SAFETY_ANALYSIS override;

    // Elapsed ticks from b to a: a - b, one less when the counter wrapped.
    static uint32_t Elapsed(uint32_t a, uint32_t b) { return a >= b ? a - b : a - b - 1; }

    struct Options {
        uint32_t direct = 0, record = 0;
        uint32_t aFlag = 0, aDelay = 0, aCode = 0, aMode = 0;
        uint32_t vFlag = 0, vDelay = 0, vCode = 0, vMode = 0, vRate = 0;
        uint32_t vImgRotate = 0, vOutRotate = 0, vOutMirror = 0;
        uint32_t posX = 0, posY = 0, sizeX = 0, sizeY = 0, handle = 0;
    };

    // A queued frame; records come from the set's pool.
    struct Frame {
        Frame* next = nullptr;
        uint8_t* data = nullptr;
        uint32_t capacity = 0; // a multiple of 1024
        uint32_t length = 0;
        uint32_t flag = 0; // audio flag byte or video key flag
        uint32_t stamp = 0;
        uint32_t offset = 0;
        // A held picture: its record's rotation and time.
        uint32_t rotation = 0;
        uint32_t time = 0;
    };

    struct Queue {
        Frame* head = nullptr;
        Frame* tail = nullptr;
        uint32_t count = 0;
        void Push(Frame* f);
        Frame* Pop();
    };

    // One kind of an atom.
    struct Side {
        uint32_t open = 0;
        uint32_t done = 0;  // audio samples, video frames
        uint32_t total = 0; // the same unit
        uint32_t seq = 0;
        uint32_t extra = 0; // extra delay in ms
        uint32_t lastProgress = 0;
        uint32_t start = 0; // start stamp
        double pos = 0;     // ms of media handled
        double dur = 40;    // frame duration in ms
        // Recording: captured frames (not filler) the file took since the
        // recording began.
        uint32_t written = 0;
        Queue queue;
        // Stamps and sequence numbers of the audio frames recorded last.
        uint32_t histStamp[kStampHistory] = {};
        uint32_t histSeq[kStampHistory] = {};
        uint32_t histCount = 0;
    };

    struct Set;

    struct Atom {
        Atom* prev = nullptr;
        Atom* next = nullptr;
        Set* set = nullptr;
        uint32_t hExt = 0;
        IQVExtProc* sink = nullptr;
        void* audioPlay = nullptr;
        void* videoPlay = nullptr;
        char path[1024] = {};
        uint32_t recordId = 0;
        uint32_t type = 0;
        uint32_t kinds = 0;
        uint32_t served = 0;
        Options opt;
        CQVMediaFile file;
        uint32_t state = 0;
        Side audio;
        Side video;
        uint32_t lag = 0;
        double seek = 0;
        // Pictures for the video playback instance, held until the sound
        // written with them is heard (stamp: the tick each is due), and the
        // hold the last one got (it follows the audio's lead slowly, so
        // that the pictures keep their pace); -1 before the first.
        Queue shown;
        int64_t hold = -1;
        // The sound's clock: the time (a frame record's: where the frame
        // begins) of the sound written last and the tick it was written
        // at, and, once heard is set, the ticks after its own time at which
        // a time is heard.
        uint32_t soundTime = 0;
        uint32_t soundAt = 0;
        uint32_t sounding = 0;
        uint32_t heard = 0;
        int64_t clock = 0;
    };

    struct Set {
        CQVLock lock;
        Atom* head QV_GUARDED_BY(lock) = nullptr;
        Atom* tail QV_GUARDED_BY(lock) = nullptr;
        Frame* pool QV_GUARDED_BY(lock) = nullptr;
        uint8_t* readBuf = nullptr; // the module thread's own
    };

private:
    ~CQVExtAvi() override;

    uint32_t Now() const;
    Set* SetOf(uint32_t param) { return param >= kHandOff ? &m_handOff : &m_owner; }
    bool InSet(Set& set, Atom* atom) const QV_REQUIRES(set.lock);
    void Post(Atom* a, uint32_t sub, uint32_t type, uint32_t param);

    // Opening and closing (CQVExtAvi.cpp).
    static int ReadOptions(const char* option, Options& o);
    static bool Validate(const Options& o);
    Atom* FindPath(Set& set, const char* path) const QV_REQUIRES(set.lock);
    void Append(Set& set, Atom* a) QV_REQUIRES(set.lock);
    void Unlink(Set& set, Atom* a) QV_REQUIRES(set.lock);
    int FileOpen(Atom* a);
    int AudioOpen(Atom* a, uint32_t now);
    int VideoOpen(Atom* a, uint32_t now);
    static bool WantsPlayer(const Atom* a, uint32_t kind, const void* player);
    int OpenPlayer(Atom* a, IQVExt* ext, const char* option, IQVExtProc* sink, void** player);
    int AudioPlayOpen(Atom* a);
    int VideoPlayOpen(Atom* a);
    void DropSide(Set& set, Atom* a, uint32_t kind) QV_REQUIRES(set.lock);
    // Releases kinds of the atom; 1 when the atom was freed.
    int ReleaseShare(Set& set, Atom* a, uint32_t kinds) QV_REQUIRES(set.lock);
    void TimerStart();
    void TimerCheck();

    // Control codes (CQVExtAviCtrl.cpp).
    int RecordCtrl(Set& set, Atom* a, const QVAviPath& req) QV_REQUIRES(set.lock);
    int SnapCtrl(Atom* a, const QVAviPath* req, QVAviPath* out, uint32_t* status);
    // Control codes 0 (what the file holds, into `in`), 2 (the last
    // recording's path, taken) and 3/4 (pause, seek): 1 done, 0 for a
    // wrong size. Under the atom's set lock.
    static int InfoCtrl(const Atom* a, void* in, uint32_t inSize);
    static int PathTake(Atom* a, void* out, const uint32_t* outSize);
    static int PlayCtrl(Atom* a, uint32_t code, const void* in, uint32_t inSize);

    // Writing and reading (CQVExtAvi.cpp).
    int WriteAudio(Set& set, Atom* a, const QVExtAudioFrame& f, uint32_t offset)
        QV_REQUIRES(set.lock);
    int WriteVideo(Set& set, Atom* a, const QVExtVideoFrame& f, uint32_t offset)
        QV_REQUIRES(set.lock);
    // Playback in step: how long a picture waits for the sound written with
    // it (the audio playback instance's lead, less the frame's own length),
    // the picture handed over or held, and the held ones that came due.
    uint32_t PlayHold(Atom* a);
    // Sound of a frame record's time went to the audio playback instance.
    static void SoundWritten(Atom* a, uint32_t time, uint32_t now);
    // The tick at which the sound of `time` is heard, by the sound's clock;
    // false while that clock is not known.
    bool HeardAt(Atom* a, uint32_t time, uint32_t now, uint32_t* at);
    void PlayVideo(Set& set, Atom* a, const QVExtVideoFrame& f, uint32_t seq, uint32_t now)
        QV_REQUIRES(set.lock);
    void ShowDue(Set& set, Atom* a, uint32_t now) QV_REQUIRES(set.lock);

    // Frames.
    Frame* NewFrame(Set& set, const uint8_t* data, uint32_t length) QV_REQUIRES(set.lock);
    void Recycle(Set& set, Frame* f) QV_REQUIRES(set.lock);
    void DropQueue(Set& set, Queue& q) QV_REQUIRES(set.lock);

    // Steps (CQVExtAviStep.cpp).
    void ServeSet(Set& set, uint32_t now);
    void Seek(Set& set, Atom* a) QV_REQUIRES(set.lock);
    uint32_t AudioReadStep(Set& set, Atom* a, uint32_t now) QV_REQUIRES(set.lock);
    uint32_t VideoReadStep(Set& set, Atom* a, uint32_t now) QV_REQUIRES(set.lock);
    void AudioRecordStep(Set& set, Atom* a, uint32_t now) QV_REQUIRES(set.lock);
    void VideoRecordStep(Set& set, Atom* a, uint32_t now) QV_REQUIRES(set.lock);
    void VideoGapFill(Atom* a, uint32_t stamp, uint32_t now);
    // A recording whose file waits for its other stream (no header yet):
    // its frames wait, bounded.
    void RecordWait(Set& set, Atom* a) QV_REQUIRES(set.lock);
    // The end of a recording: the queued frames written, both tracks
    // ending together, the trailer (CQVExtAviStep.cpp).
    void RecordDrain(Set& set, Atom* a) QV_REQUIRES(set.lock);
    void RecordEndTogether(Atom* a);
    void RecordFinish(Set& set, Atom* a) QV_REQUIRES(set.lock);
    int DropStale(Set& set, Atom* a, uint32_t now) QV_REQUIRES(set.lock);
    double Offset(const Atom* a, uint32_t stamp, uint32_t start, double pos,
                  const char* what) const;
    void AudioFileWrite(Atom* a, const uint8_t* data, uint32_t length, uint32_t stamp);
    // Writes a captured audio frame of a recording with video where its
    // stamp puts it; 0 when the frame lies wholly before what is written.
    int AudioPlacedWrite(Atom* a, const Frame* f);
    // When a 40 ms audio frame's capture ended: its stamp, or earlier where
    // a frame near it by sequence number came in earlier for its place (a
    // stamp is taken when the device hands a frame over, late when its
    // thread is late).
    uint32_t AudioEnd(const Atom* a, const Frame* f) const;
    void AudioHistory(Atom* a, const Frame* f);
    void VideoFileWrite(Atom* a, const uint8_t* data, uint32_t length, uint32_t key,
                        uint32_t stamp);

    IQVSys* m_sys = nullptr;
    IQVExtProc* m_sink = nullptr;
    IQVExt* m_audio = nullptr;
    IQVExt* m_video = nullptr;
    CQVExtAviProc m_drop;
    std::atomic<bool> m_running{false};
    bool m_initialized = false;
    const std::atomic<uint32_t>* m_manual = nullptr;
    CQVExtAviThread m_thread;
    CQVExtAviTimer m_timerProc;
    CQVLock m_threadLock;
    uint32_t m_timer QV_GUARDED_BY(m_threadLock) = 0;
    std::atomic<uint32_t> m_atoms{0};
    Set m_owner;
    Set m_handOff;
};
