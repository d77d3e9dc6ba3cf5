/*
 * Moves audio and video frames between callers, media files and the linked audio and video
 * modules. Each instance is an Atom in one of two Sets; the flag of a call picks the Set, and
 * OnClose, OnWrite and OnRead take its lock and look the pointer up with InSet before using it.
 * Written frames go to a player, to a queue for recording, or both, while OnRead pops frames from
 * the queues. The worker thread's loop calls Serve. OnInitialize has to succeed before OnOpen is
 * accepted, and OnClean stops timer and thread before it frees the pooled frames.
 */
#include "CQVExtAvi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CQVExtOption.h"
#include "CQVLog.h"
#include "IQVSys.h"
#include "QVExtAudioCtl.h"
#include "qvDebug.h"
#include "qvOsTime.h"

namespace {

// The file type of a path by its extension, any case; -1 for others.
int TypeOf(const char* path)
{
    const size_t n = std::strlen(path);
    if (n < 4)
        return -1;
    const char* e = path + n - 4;
    if (strcasecmp(e, ".avi") == 0)
        return int(CQVMediaFile::kAvi);
    if (strcasecmp(e, ".mp4") == 0)
        return int(CQVMediaFile::kMp4);
    if (strcasecmp(e, ".mov") == 0)
        return int(CQVMediaFile::kMov);
    return -1;
}

// Milliseconds of one audio frame: 1024 samples at 11025 Hz last 92.88 ms for kAac, and any other
// code counts as 40. The fraction is kept, as whole milliseconds would lose 0.88 a frame.
double AudioDuration(uint32_t code)
{
    return code == CQVMediaFile::kAac ? 1024.0 * 1000.0 / 11025.0 : 40.0;
}

// A rate or fps of 0 takes 25 frames per second.
uint32_t FpsOfRate(uint32_t rate)
{
    // rate is the milliseconds per frame: 40 gives 25 and 66 gives 15. A rate above 1000 divides
    // to 0, which the next line lifts to 1 because VideoOpen divides by the result.
    const uint32_t fps = rate ? 1000 / rate : 25;
    return fps ? fps : 1;
}

} // namespace

void CQVExtAvi::Queue::Push(Frame* f)
{
    f->next = nullptr;
    if (tail)
        tail->next = f;
    else
        head = f;
    tail = f;
    ++count;
}

CQVExtAvi::Frame* CQVExtAvi::Queue::Pop()
{
    Frame* f = head;
    if (!f)
        return nullptr;
    head = f->next;
    if (!head)
        tail = nullptr;
    f->next = nullptr;
    --count;
    return f;
}

void CQVExtAviThread::Proc()
{
    for (;;) {
        m_wake.Wait(QV_OS_INFINITE);
        // Checked before Serve, so a wake meant to end the thread does no more work. The system
        // tick is used directly because OnInitialize does not start this thread when m_manual
        // supplies the clock.
        if (IsStopRequested())
            return;
        m_owner.Serve(qvOsTickMs());
    }
}

CQVExtAvi::CQVExtAvi() : m_thread(*this), m_timerProc(m_thread)
{
}

// Owners close their atoms before the module goes; any left over are freed
// here without calling other modules (their files lose the trailer).
CQVExtAvi::~CQVExtAvi()
{
    for (Set* set : {&m_owner, &m_handOff}) {
        while (Atom* a = set->head) {
            DropQueue(*set, a->audio.queue);
            DropQueue(*set, a->video.queue);
            DropQueue(*set, a->shown);
            Unlink(*set, a);
            delete a;
        }
    }
}

void CQVExtAvi::Release()
{
    // OnClean comes first: it stops the thread, which refers to this object, and the destructor
    // then walks the sets without their locks.
    OnClean();
    delete this;
}

IQVExt* CQVExtAvi::Linked(uint32_t number) const
{
    return number == QV_EXT_Audio ? m_audio : number == QV_EXT_Video ? m_video : nullptr;
}

void CQVExtAvi::Link(IQVExt* other, uint32_t otherNumber)
{
    if (!other)
        return;
    if (otherNumber == QV_EXT_Audio)
        m_audio = other;
    else if (otherNumber == QV_EXT_Video)
        m_video = other;
}

uint32_t CQVExtAvi::Now() const
{
    return m_manual ? m_manual->load() : qvOsTickMs();
}

int CQVExtAvi::OnInitialize(IQVSys* sys, IQVExtProc* sink, uint32_t)
{
    if (m_initialized)
        return 1;
    m_sys = sys;
    m_sink = sink;
    m_owner.readBuf = new (std::nothrow) uint8_t[kReadBuffer];
    m_handOff.readBuf = new (std::nothrow) uint8_t[kReadBuffer];
    // Both flags are set before the checks because OnClean returns at once unless m_initialized is
    // set, and a failed start relies on it to free whichever buffer was obtained.
    m_running = true;
    m_initialized = true;
    if (!m_owner.readBuf || !m_handOff.readBuf || (!m_manual && !m_thread.Start(1, 0))) {
        OnClean();
        return 0;
    }
    return 1;
}

void CQVExtAvi::OnClean()
{
    if (!m_initialized)
        return;
    // Cleared before the timer is taken, so a TimerStart that gets the lock afterwards adds no new
    // one.
    m_running = false;
    uint32_t timer = 0;
    {
        CQVAutoLock g(m_threadLock);
        timer = m_timer;
        m_timer = 0;
    }
    if (timer)
        qvTimerDelete(timer);
    if (m_thread.IsRunning())
        m_thread.Terminate(0);
    for (Set* set : {&m_owner, &m_handOff}) {
        CQVAutoLock g(set->lock);
        while (Frame* f = set->pool) {
            set->pool = f->next;
            delete[] f->data;
            delete f;
        }
        delete[] set->readBuf;
        set->readBuf = nullptr;
    }
    m_initialized = false;
    qvDebugOut("Extend avi clean");
}

void CQVExtAvi::Post(Atom* a, uint32_t sub, uint32_t type, uint32_t param)
{
    // The instance's own sink wins over the module's. OnOpen posts while holding the set's lock,
    // so the sink runs under it.
    IQVExtProc* sink = a->sink ? a->sink : m_sink;
    if (sink)
        sink->OnExtEvent(a->hExt, sub, type, param);
}

int CQVExtAvi::ReadOptions(const char* option, Options& o)
{
    CQVExtOption opt;
    if (!opt.Parse(option))
        return 0;
    auto u = [&opt](const char* path) { return uint32_t(opt.Int(path)); };
    o.direct = u("Option.Direct");
    o.record = u("Option.Record");
    o.aFlag = u("Option.Audio.Flag");
    o.aDelay = u("Option.Audio.Delay");
    o.aCode = u("Option.Audio.Code");
    o.aMode = u("Option.Audio.Mode");
    o.vFlag = u("Option.Video.Flag");
    o.vDelay = u("Option.Video.Delay");
    o.vCode = u("Option.Video.Code");
    o.vMode = u("Option.Video.Mode");
    o.vRate = u("Option.Video.Rate");
    o.vImgRotate = u("Option.Video.ImgRotate");
    o.vOutRotate = u("Option.Video.OutRotate");
    o.vOutMirror = u("Option.Video.OutMirror");
    o.posX = u("Option.Wnd.PosX") & 0xFFFF;
    o.posY = u("Option.Wnd.PosY") & 0xFFFF;
    o.sizeX = u("Option.Wnd.SizeX") & 0xFFFF;
    o.sizeY = u("Option.Wnd.SizeY") & 0xFFFF;
    o.handle = uint32_t(opt.Number("Option.Wnd.Handle")); // the whole 32-bit range
    return 1;
}

// Checks just the parts that the direct bits use, so an instance that only reads may carry any
// other values; its codec comes from the file. Video code 0 passes here, and VideoOpen refuses it
// later when recording.
bool CQVExtAvi::Validate(const Options& o)
{
    const bool audio = o.aCode <= 2 && o.aMode == 0;
    const bool video = o.vCode <= 4 && o.vMode <= 31 && o.vImgRotate <= 3 && o.vOutRotate <= 3 &&
        o.vOutMirror <= 2;
    const bool wnd = o.posX < o.sizeX && o.posY < o.sizeY && o.sizeX && o.sizeY;
    if ((o.direct & kPlay) && !(audio && video && wnd))
        return false;
    if ((o.direct & kReadPlay) && !wnd)
        return false;
    if ((o.direct & kRecord) && !(audio && video))
        return false;
    return true;
}

CQVExtAvi::Atom* CQVExtAvi::FindPath(Set& set, const char* path) const
{
    for (Atom* a = set.head; a; a = a->next)
        if (std::strcmp(a->path, path) == 0)
            return a;
    return nullptr;
}

// Compares addresses without reading through atom, so a pointer that is not in the list is turned
// away unread. The caller holds the set's lock.
bool CQVExtAvi::InSet(Set& set, Atom* atom) const
{
    for (Atom* a = set.head; a; a = a->next)
        if (a == atom)
            return true;
    return false;
}

void CQVExtAvi::Append(Set& set, Atom* a)
{
    a->set = &set;
    a->prev = set.tail;
    a->next = nullptr;
    if (set.tail)
        set.tail->next = a;
    else
        set.head = a;
    set.tail = a;
    ++m_atoms;
}

void CQVExtAvi::Unlink(Set& set, Atom* a)
{
    (a->prev ? a->prev->next : set.head) = a->next;
    (a->next ? a->next->prev : set.tail) = a->prev;
    a->prev = a->next = nullptr;
    --m_atoms;
}

// Finds or makes the atom, opens the file, then each wanted stream and its player. The order
// matters: a stream is read from the open file, and a player's option text uses the codec and mode
// that opening the stream for reading put into a->opt. From the search for the atom on, everything
// runs under the set's lock.
int CQVExtAvi::OnOpen(void** instance, const char* name, const char* option, uint32_t param,
                      uint32_t instHandle, IQVExtProc* sink)
{
    if (!instance)
        return 0;
    *instance = nullptr;
    qvDebugOut("CQVExtAvi::OnOpen: szOption=%s, uMedia=%u", option ? option : "", param);
    Options o;
    if (!m_initialized || !ReadOptions(option, o) || !Validate(o))
        return 0;
    const char* path = name ? name : "";
    const uint32_t kinds = param & 3;
    if (!kinds || std::strlen(path) >= sizeof(Atom::path))
        return 0;
    Set& set = *SetOf(param);
    const uint32_t now = Now();
    CQVAutoLock g(set.lock);
    Atom* a = nullptr;
    // An open that reads never joins an existing atom; it gets its own, and with it its own place
    // in the file, even for a path that is already open.
    if (!(o.direct & (kRead | kReadPlay)))
        a = FindPath(set, path);
    if (a) {
        // Joining fails only when both a mode and a kind overlap: with audio being recorded, a
        // second open may add video to the recording, but not audio again. The first opener's
        // handle and sink stay, so later events for the atom go there.
        if ((a->opt.direct & o.direct) && (a->kinds & kinds)) {
            qvLog(1, "qvExtAvi: Open AVI file, it has opened. path=%s", path);
            return 0;
        }
        a->opt.direct |= o.direct;
        a->kinds |= kinds;
        if (kinds & 1) {
            a->opt.aFlag = o.aFlag;
            a->opt.aDelay = o.aDelay;
            a->opt.aCode = o.aCode;
            a->opt.aMode = o.aMode;
        }
        if (kinds & 2) {
            a->opt.vFlag = o.vFlag;
            a->opt.vDelay = o.vDelay;
            a->opt.vCode = o.vCode;
            a->opt.vMode = o.vMode;
            a->opt.vRate = o.vRate;
            a->opt.vImgRotate = o.vImgRotate;
            a->opt.vOutRotate = o.vOutRotate;
            a->opt.vOutMirror = o.vOutMirror;
        }
    } else {
        a = new (std::nothrow) Atom;
        if (!a)
            return 0;
        a->hExt = instHandle;
        a->sink = sink;
        std::snprintf(a->path, sizeof(a->path), "%s", path);
        a->kinds = kinds;
        a->opt = o;
        Append(set, a);
    }
    if (!FileOpen(a)) {
        qvDebugOut("CQVExtAvi::AtomOpen, AviFileOpen failed, Path=%s", path);
        // ReleaseShare gives back only the kinds of this call and deletes the atom when none
        // remain, so a must not be used after it; the log takes path from the argument.
        ReleaseShare(set, a, kinds);
        qvLog(1, "qvExtAvi: Open AVI file failed. path=%s", path);
        return 0;
    }
    uint32_t good = 0;
    if ((kinds & 1) && AudioOpen(a, now) && AudioPlayOpen(a))
        good |= 1;
    if ((kinds & 2) && VideoOpen(a, now) && VideoPlayOpen(a))
        good |= 2;
    // One working kind is enough: when both are asked for and the audio fails, the open still
    // succeeds with good = 2, and the Opened event tells the owner which kinds it got.
    if (!good) {
        ReleaseShare(set, a, kinds);
        qvLog(1, "qvExtAvi: Open AVI stream failed. path=%s", path);
        return 0;
    }
    const uint32_t d = a->opt.direct;
    if ((d & (kRead | kReadPlay | kRecord)) || ((d & kPlay) && ((a->opt.aFlag | a->opt.vFlag) & 1)))
        a->served = 1;
    Post(a, good, QV_EXT_EV_Opened, 0);
    *instance = a;
    // Called with the set's lock held, so the order is the set's lock first, then m_threadLock;
    // taking them the other way round elsewhere could deadlock.
    TimerStart();
    return 1;
}

int CQVExtAvi::FileOpen(Atom* a)
{
    qvDebugOut("CQVExtAvi::AviFileOpen, Path=%s", a->path);
    const int type = TypeOf(a->path);
    const uint32_t d = a->opt.direct;
    if (a->file.IsOpen())
        return 1;
    // Reached only when the file is not open yet, so a joining open leaves a running recording's
    // state alone. Clearing state also clears kKeyAccepted, which makes a new recording wait for a
    // key frame again.
    a->state = 0;
    a->audio.histCount = 0;
    if (type >= 0)
        a->type = uint32_t(type);
    // Stays 1 for an atom that only plays: it opens no file, so its path needs no known extension.
    // For the other modes an unknown extension fails before the file is touched.
    int r = 1;
    if (d & (kRead | kReadPlay)) {
        r = type >= 0 && a->file.OpenPage(a->path, 0, 0);
    } else if (d & kRecord) {
        a->audio.written = a->video.written = 0;
        if (a->opt.vDelay < a->opt.aDelay) {
            a->audio.extra = a->opt.aDelay - a->opt.vDelay;
            a->video.extra = 0;
        } else {
            a->audio.extra = 0;
            a->video.extra = a->opt.vDelay - a->opt.aDelay;
        }
        r = type >= 0 && a->file.OpenPage(a->path, 1, a->opt.record & 3);
    }
    if (r)
        qvDebugOut("CQVExtAvi::AviFileOpen OK");
    return r;
}

int CQVExtAvi::AudioOpen(Atom* a, uint32_t now)
{
    Side& s = a->audio;
    // A side not asked for, or opened by an earlier call, counts as success, so a joining open
    // does not restart it.
    if (!(a->kinds & 1) || s.open)
        return 1;
    const uint32_t d = a->opt.direct;
    if (d & (kRead | kReadPlay)) {
        uint32_t codec = 0, rate = 0, channels = 0, total = 0;
        if (!a->file.AudioGet(&codec, &rate, &channels, &total)) {
            qvDebugOut("CQVExtAvi::AviAudioOpen: AudioGet failed");
            return 0;
        }
        if (codec > 2)
            return 0;
        a->opt.aCode = codec;
        a->opt.aMode = 0;
        s.done = 0;
        s.total = total;
        s.open = 1;
        s.lastProgress = 0;
        s.start = now;
        s.pos = 0;
        s.dur = AudioDuration(codec);
        qvDebugOut("CQVExtAvi::AviAudioOpen: Input success. SampleRate=%u, uSampleTotal=%u", rate,
                   total);
    } else if (d & kRecord) {
        if (a->opt.aCode > 2 || !a->file.AudioSet(a->opt.aCode, 11025, 1)) {
            qvDebugOut("CQVExtAvi::AviAudioOpen: AudioSet failed\n");
            return 0;
        }
        s.done = 0;
        s.open = 1;
        s.start = 0;
        s.pos = 0;
        s.dur = AudioDuration(a->opt.aCode);
        qvDebugOut("CQVExtAvi::AviAudioOpen: Output success.");
    }
    s.seq = 0;
    return 1;
}

int CQVExtAvi::VideoOpen(Atom* a, uint32_t now)
{
    Side& s = a->video;
    if (!(a->kinds & 2) || s.open)
        return 1;
    const uint32_t d = a->opt.direct;
    // Maps the video codes 1 to 4 to the file's indexes; reading searches it backwards, so index 4
    // becomes code 3. Slot 0 fills the place of code 0, which both branches refuse.
    static const uint32_t kIndex[5] = {0, 1, 2, 4, 8};
    if (d & (kRead | kReadPlay)) {
        uint32_t index = 0, fps = 0, w = 0, h = 0, total = 0;
        if (!a->file.VideoGet(&index, &fps, &w, &h, &total)) {
            qvDebugOut("CQVExtAvi::AviVideoOpen: VideoGet failed");
            return 0;
        }
        uint32_t mode = 32, rotate = 0;
        // Looks for a mode of exactly the file's size, then, only if none fits, for one with the
        // sides swapped. A 240 x 320 file takes a 320 x 240 mode with rotate 1 when no mode is 240
        // x 320. The value 32 stands for not found, being one past the last mode tried.
        for (uint32_t m = 0; m < 32 && m_sys && mode == 32; ++m)
            if (m_sys->VideoSizeWidth(m) == w && m_sys->VideoSizeHeight(m) == h)
                mode = m;
        for (uint32_t m = 0; m < 32 && m_sys && mode == 32; ++m)
            if (m_sys->VideoSizeWidth(m) == h && m_sys->VideoSizeHeight(m) == w) {
                mode = m;
                rotate = 1;
            }
        if (mode == 32) {
            qvDebugOut("CQVExtAvi::AviVideoOpen: Video size to mode failed, uWidth=%u, uHeight=%u",
                       w, h);
            return 0;
        }
        uint32_t code = 0;
        for (uint32_t c = 1; c <= 4; ++c)
            if (kIndex[c] == index)
                code = c;
        if (!code)
            return 0;
        if (!fps)
            fps = 25;
        a->opt.vCode = code;
        a->opt.vMode = mode;
        a->opt.vRate = 1000 / fps;
        a->opt.vImgRotate = rotate;
        s.done = 0;
        s.total = total;
        s.open = 1;
        s.lastProgress = 0;
        s.start = now;
        s.pos = 0;
        s.dur = 1000.0 / fps;
        qvDebugOut("CQVExtAvi::AviVideoOpen: Input success, uFrameTotal=%u, uCode=%u", total, code);
    } else if (d & kRecord) {
        const uint32_t mode = a->opt.vMode;
        uint32_t w = m_sys ? m_sys->VideoSizeWidth(mode) : 0;
        uint32_t h = m_sys ? m_sys->VideoSizeHeight(mode) : 0;
        if (!w || !h || !m_sys->VideoSizeBytes(mode)) {
            qvLog(0, "ExtAvi::AviVideoOpen: Mode invalid, ulMode=%u", mode);
            qvDebugOut("CQVExtAvi::AviVideoOpen: Mode invalid, ulMode=%u", mode);
            return 0;
        }
        if (a->opt.vImgRotate & 1)
            std::swap(w, h);
        if (a->opt.vCode < 1 || a->opt.vCode > 4) {
            qvDebugOut("CQVExtAvi::AviVideoOpen: Code invalid");
            return 0;
        }
        const uint32_t fps = FpsOfRate(a->opt.vRate);
        if (!a->file.VideoSet(kIndex[a->opt.vCode], fps, w, h)) {
            qvDebugOut("CQVExtAvi::AviVideoOpen: VideoSet failed");
            return 0;
        }
        s.done = 0;
        s.open = 1;
        s.start = 0;
        s.pos = 0;
        // Taken from fps and not from vRate, so it agrees with the rate given to the file: a vRate
        // of 66 makes 15 frames per second and 66.67 ms here.
        s.dur = 1000.0 / fps;
        qvDebugOut("CQVExtAvi::AviVideoOpen: Output success.");
    }
    s.seq = 0;
    return 1;
}

// Whether the atom plays `kind` (1 audio, 2 video) and has no player of
// it open yet.
bool CQVExtAvi::WantsPlayer(const Atom* a, uint32_t kind, const void* player)
{
    return (a->kinds & kind) && !player && (a->opt.direct & (kPlay | kReadPlay));
}

// Opens a player instance of module `ext` with `option` into *player, for
// an atom of the owner's set only; 0 when it cannot.
int CQVExtAvi::OpenPlayer(Atom* a, IQVExt* ext, const char* option, IQVExtProc* sink, void** player)
{
    if (!ext || a->set != &m_owner)
        return 0;
    void* inst = nullptr;
    if (!ext->OnOpen(&inst, "", option, 0, 0, sink) || !inst)
        return 0;
    *player = inst;
    return 1;
}

int CQVExtAvi::AudioPlayOpen(Atom* a)
{
    if (!WantsPlayer(a, 1, a->audioPlay))
        return 1;
    char option[160];
    std::snprintf(option, sizeof(option), "(Option){(Direct){2}(Flag){%u}(Code){%u}(Mode){%u}}",
                  a->opt.aFlag, a->opt.aCode, a->opt.aMode);
    return OpenPlayer(a, m_audio, option, nullptr, &a->audioPlay);
}

int CQVExtAvi::VideoPlayOpen(Atom* a)
{
    if (!WantsPlayer(a, 2, a->videoPlay))
        return 1;
    const Options& o = a->opt;
    char option[400];
    std::snprintf(option, sizeof(option),
                  "(Option){(Direct){2}(Flag){%u}(Code){%u}(Mode){%u}(Rate){%u}(ImgRotate){%u}"
                  "(OutRotate){%u}(OutMirror){%u}(Wnd){(PosX){%u}(PosY){%u}(SizeX){%u}"
                  "(SizeY){%u}(Handle){%u}}}",
                  o.vFlag, o.vCode, o.vMode, o.vRate, o.vImgRotate, o.vOutRotate, o.vOutMirror,
                  o.posX, o.posY, o.sizeX, o.sizeY, o.handle);
    return OpenPlayer(a, m_video, option, &m_drop, &a->videoPlay);
}

void CQVExtAvi::DropSide(Set& set, Atom* a, uint32_t kind)
{
    Side& s = kind == 1 ? a->audio : a->video;
    DropQueue(set, s.queue);
    s.open = 0;
    s.done = 0;
    s.seq = 0;
}

int CQVExtAvi::ReleaseShare(Set& set, Atom* a, uint32_t kinds)
{
    // Comes before the queues are dropped and the file is cleaned, while a recording still has
    // both.
    RecordFinish(set, a);
    if ((kinds & 1) && (a->kinds & 1)) {
        if (a->audioPlay && m_audio)
            m_audio->OnClose(a->audioPlay, 0);
        a->audioPlay = nullptr;
        a->sounding = a->heard = 0;
        DropSide(set, a, 1);
        a->kinds &= ~1u;
    }
    if ((kinds & 2) && (a->kinds & 2)) {
        DropQueue(set, a->shown);
        // -1 marks the hold as unset, so the next PlayVideo takes its target whole instead of
        // creeping there from an old value.
        a->hold = -1;
        if (a->videoPlay && m_video)
            m_video->OnClose(a->videoPlay, 0);
        a->videoPlay = nullptr;
        DropSide(set, a, 2);
        a->kinds &= ~2u;
    }
    qvDebugOut("CQVExtAvi::AviFileClose, Path=%s", a->path);
    a->file.Clean(1);
    if (a->audioPlay || a->videoPlay || a->kinds)
        return 0;
    Unlink(set, a);
    delete a;
    return 1;
}

void CQVExtAvi::TimerStart()
{
    if (m_manual)
        return;
    CQVAutoLock g(m_threadLock);
    if (!m_timer && m_running)
        m_timer = qvTimerAdd(5, &m_timerProc, 0);
}

void CQVExtAvi::TimerCheck()
{
    uint32_t timer = 0;
    {
        CQVAutoLock g(m_threadLock);
        // Append raises m_atoms before OnOpen calls TimerStart, so a new atom ends up with a timer
        // whichever side gets the lock first: either the count is no longer 0 here, or TimerStart
        // finds m_timer cleared and adds one.
        if (m_atoms.load() == 0) {
            timer = m_timer;
            m_timer = 0;
        }
    }
    if (timer)
        qvTimerDelete(timer);
}

void CQVExtAvi::OnClose(void* instance, uint32_t flag)
{
    if (!instance)
        return;
    Set& set = *SetOf(flag);
    {
        CQVAutoLock g(set.lock);
        Atom* a = static_cast<Atom*>(instance);
        if (!InSet(set, a))
            return;
        ReleaseShare(set, a, flag & 3);
    }
    TimerCheck();
}

// Takes a frame from the pool or makes one, and copies the data in. Only next, length and the
// buffer are set: a pooled frame keeps its other fields from its last use, so the caller must fill
// those that are read later. Null when memory runs out.
CQVExtAvi::Frame* CQVExtAvi::NewFrame(Set& set, const uint8_t* data, uint32_t length)
{
    Frame* f = set.pool;
    if (f)
        set.pool = f->next;
    else if (!(f = new (std::nothrow) Frame))
        return nullptr;
    f->next = nullptr;
    if (f->capacity < length) {
        // Capacity grows in steps of 1024 (1500 bytes ask for 2048), so frames of similar length
        // can reuse the buffer. The old buffer is freed only after the new one exists, which lets
        // the frame return to the pool intact when the allocation fails.
        const uint32_t cap = (length + 1023) & ~1023u;
        uint8_t* p = new (std::nothrow) uint8_t[cap];
        if (!p) {
            Recycle(set, f);
            return nullptr;
        }
        delete[] f->data;
        f->data = p;
        f->capacity = cap;
    }
    if (length)
        std::memcpy(f->data, data, length);
    f->length = length;
    return f;
}

void CQVExtAvi::Recycle(Set& set, Frame* f)
{
    f->next = set.pool;
    set.pool = f;
}

// Frees the frames instead of recycling them: the destructor calls this after OnClean has emptied
// the pools, when nothing would free a pooled frame again.
void CQVExtAvi::DropQueue(Set&, Queue& q)
{
    while (Frame* f = q.Pop()) {
        delete[] f->data;
        delete f;
    }
}

int CQVExtAvi::WriteAudio(Set& set, Atom* a, const QVExtAudioFrame& f, uint32_t offset)
{
    if (f.codec != a->opt.aCode || f.mode != a->opt.aMode || f.size < 1 || f.size > 882 || !f.data)
        return 0;
    const uint32_t seq = offset ? offset : a->audio.seq;
    if ((a->opt.direct & kPlay) && a->audioPlay && m_audio) {
        QVExtAudioFrame copy = f;
        uint32_t size = sizeof(copy);
        m_audio->OnWrite(a->audioPlay, QV_AUDIO_WRITE_DETECT | QV_AUDIO_WRITE_WHOLE, &copy, &size,
                         seq);
        SoundWritten(a, f.time, Now());
    }
    if ((a->opt.direct & kRecord) && a->audio.open) {
        Frame* q = NewFrame(set, f.data, f.size);
        if (q) {
            q->flag = f.flag;
            q->stamp = f.time;
            // The sender's sequence number (0: none), which places the
            // frame against its neighbours.
            q->offset = offset;
            a->audio.queue.Push(q);
        }
    }
    ++a->audio.seq;
    return 3;
}

int CQVExtAvi::WriteVideo(Set& set, Atom* a, const QVExtVideoFrame& f, uint32_t offset)
{
    if (f.codec != a->opt.vCode || f.mode != a->opt.vMode || !f.size || !f.data)
        return 0;
    const uint32_t seq = offset ? offset : a->video.seq;
    if ((a->opt.direct & kPlay) && a->videoPlay && m_video)
        PlayVideo(set, a, f, seq, Now());
    if ((a->opt.direct & kRecord) && a->video.open) {
        bool pass = true;
        // A recording with codes 2 to 4 starts at a key frame: earlier frames are left out of the
        // queue, though they still count and still reach a player. Other codes start with their
        // first frame. Once kKeyAccepted is set, every frame passes.
        if (!(a->state & kKeyAccepted)) {
            const bool gated = a->opt.vCode >= 2 && a->opt.vCode <= 4;
            pass = !gated || f.key;
            if (pass)
                a->state |= kKeyAccepted;
        }
        Frame* q = pass ? NewFrame(set, f.data, f.size) : nullptr;
        if (q) {
            q->flag = f.key ? 1 : 0;
            q->stamp = f.time;
            q->offset = seq;
            a->video.queue.Push(q);
        }
    }
    ++a->video.seq;
    return 3;
}

uint32_t CQVExtAvi::PlayHold(Atom* a)
{
    if (!a->audioPlay || !m_audio)
        return 0;
    uint32_t lead = 0, size = sizeof(lead);
    if (!m_audio->OnCtrl(a->audioPlay, QV_AUDIO_CTL_PLAY_LEAD, nullptr, 0, &lead, &size) ||
        size != sizeof(lead))
        return 0;
    // A file's frames are stamped where they begin (a captured frame where
    // its capture ended, which the lead counts).
    return lead > QV_AUDIO_FRAME_MS ? lead - QV_AUDIO_FRAME_MS : 0;
}

void CQVExtAvi::SoundWritten(Atom* a, uint32_t time, uint32_t now)
{
    a->soundTime = time;
    a->soundAt = now;
    a->sounding = 1;
}

bool CQVExtAvi::HeardAt(Atom* a, uint32_t time, uint32_t now, uint32_t* at)
{
    // While sound is written, the audio playback instance tells when the
    // newest frame of its queue, the sound written last, begins to be heard
    // (code 21): a queue that gathered sound, written in a burst or kept
    // through a stalled device, plays it later than its lead foretold.
    uint32_t heard = 0, size = sizeof(heard);
    if (a->sounding && Elapsed(now, a->soundAt) <= kAudioQuietMs && a->audioPlay && m_audio &&
        m_audio->OnCtrl(a->audioPlay, QV_AUDIO_CTL_PLAY_HEARD, nullptr, 0, &heard, &size) &&
        size == sizeof(heard)) {
        // The clock is the offset from media time to tick time: at now 5000, with the newest sound
        // of time 1000 heard in 120 ms, it is 4120, and a picture of time 1040 is due at 5160.
        const int64_t seen = int32_t(now + heard - a->soundTime);
        // The first reading is taken whole; later ones move the clock by one part in kClockShare
        // of the difference, so a single odd reading shifts the pictures little.
        a->clock = a->heard ? a->clock + (seen - a->clock) / kClockShare : seen;
        a->heard = 1;
    }
    // Once known, the clock stays in use after the sound has gone quiet. Until then *at is left
    // untouched, and the due time PlayVideo made from the hold stands.
    if (!a->heard)
        return false;
    *at = time + uint32_t(a->clock);
    return true;
}

void CQVExtAvi::PlayVideo(Set& set, Atom* a, const QVExtVideoFrame& f, uint32_t seq, uint32_t now)
{
    // The audio's lead settles as the speaker's delay is measured: the
    // hold follows it a little per picture, never in a jump. It is what an
    // owner is told (code 8), and what a picture waits until the sound's
    // clock is known.
    const int64_t target = PlayHold(a);
    if (a->hold < 0)
        a->hold = target;
    else
        a->hold += std::clamp<int64_t>(target - a->hold, -int64_t(kHoldStep), int64_t(kHoldStep));
    // Once it is, a picture is due when the sound of its time is heard.
    uint32_t due = now + uint32_t(a->hold);
    HeardAt(a, f.time, now, &due);
    const bool wait = int32_t(due - now) > 0;
    // A picture already due still queues behind waiting ones, so that the order is kept. With none
    // waiting, or when no frame can be had, it goes straight to the player.
    Frame* q = wait || a->shown.count ? NewFrame(set, f.data, f.size) : nullptr;
    if (!q) {
        QVExtVideoFrame copy = f;
        uint32_t size = sizeof(copy);
        m_video->OnWrite(a->videoPlay, 0, &copy, &size, seq);
        return;
    }
    q->flag = f.key;
    q->rotation = f.rotation;
    q->time = f.time;
    q->offset = seq;
    // In the shown queue stamp is the tick at which the picture is due, and time carries its media
    // time; in the audio and video queues stamp itself holds the media time.
    q->stamp = due;
    a->shown.Push(q);
    // Passing the head's own due time as now forces at least the oldest picture out, along with
    // those right behind it that are due no later, which bounds the queue.
    if (a->shown.count > kShownMax)
        ShowDue(set, a, a->shown.head->stamp);
}

void CQVExtAvi::ShowDue(Set& set, Atom* a, uint32_t now)
{
    while (Frame* f = a->shown.head) {
        // Stops at the first picture not yet due, even if one behind it would be; pictures leave
        // in the order they came.
        if (int32_t(now - f->stamp) < 0)
            return;
        a->shown.Pop();
        if (a->videoPlay && m_video) {
            QVExtVideoFrame r = {uint8_t(f->flag),
                                 uint8_t(a->opt.vCode),
                                 uint8_t(a->opt.vMode),
                                 uint8_t(f->rotation),
                                 f->time,
                                 f->length,
                                 0,
                                 f->data};
            uint32_t size = sizeof(r);
            m_video->OnWrite(a->videoPlay, 0, &r, &size, f->offset);
        }
        Recycle(set, f);
    }
}

int CQVExtAvi::OnWrite(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t offset)
{
    if (!instance || !data || !size)
        return 0;
    Set& set = *SetOf(flag);
    CQVAutoLock g(set.lock);
    Atom* a = static_cast<Atom*>(instance);
    if (!InSet(set, a))
        return 0;
    // Bits of kinds the atom does not hold fall away. *size then tells which structure data points
    // to, so it must be exactly that structure's size and not the length of the media bytes.
    const uint32_t kinds = flag & a->kinds;
    if ((kinds & 1) && *size == sizeof(QVExtAudioFrame))
        return WriteAudio(set, a, *static_cast<QVExtAudioFrame*>(data), offset);
    if ((kinds & 2) && *size == sizeof(QVExtVideoFrame))
        return WriteVideo(set, a, *static_cast<QVExtVideoFrame*>(data), offset);
    return 0;
}

int CQVExtAvi::OnRead(void* instance, uint32_t flag, void* data, uint32_t* size, uint32_t)
{
    if (!instance || !data || !size)
        return 0;
    Set& set = *SetOf(flag);
    CQVAutoLock g(set.lock);
    Atom* a = static_cast<Atom*>(instance);
    if (!InSet(set, a) || !(a->opt.direct & kRead))
        return 0;
    const uint32_t kinds = flag & a->kinds;
    if ((kinds & 1) && *size == sizeof(QVExtAudioFrame)) {
        auto* r = static_cast<QVExtAudioFrame*>(data);
        Frame* f = a->audio.queue.Pop();
        if (!f)
            return 1;
        int result = 1;
        // r->size is the room on the way in and the length on the way out. A frame that does not
        // fit is still taken off the queue and recycled, and the answer is 1 as for an empty
        // queue; 3 means a frame was delivered.
        if (r->data && f->length <= r->size) {
            std::memcpy(r->data, f->data, f->length);
            r->flag = 4;
            r->codec = uint8_t(a->opt.aCode);
            r->mode = uint8_t(a->opt.aMode);
            r->marker = 1;
            r->time = f->stamp;
            r->size = f->length;
            result = 3;
        }
        Recycle(set, f);
        return result;
    }
    if ((kinds & 2) && *size == sizeof(QVExtVideoFrame)) {
        auto* r = static_cast<QVExtVideoFrame*>(data);
        Frame* f = a->video.queue.Pop();
        if (!f)
            return 1;
        int result = 1;
        if (r->data && f->length <= r->size) {
            std::memcpy(r->data, f->data, f->length);
            r->key = uint8_t(f->flag);
            r->codec = uint8_t(a->opt.vCode);
            r->mode = uint8_t(a->opt.vMode);
            // Set by VideoOpen: 1 when the file's size matched a mode only with its sides swapped,
            // else 0.
            r->rotation = uint8_t(a->opt.vImgRotate);
            r->time = f->stamp;
            r->size = f->length;
            result = 3;
        }
        Recycle(set, f);
        return result;
    }
    return 0;
}
