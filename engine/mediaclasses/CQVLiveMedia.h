// The media of a Live object: the one extension instance it reaches its
// media through (the audio module, the video module or the media-file
// module), opened with the option text of its side and media; the source's
// frame interval and the cache size it implies; the media-file parameters;
// recording into a media file (with a backlog while the object is still
// opening) and picture snapshots, and the answers to the page for both.
//
// Owns: the record backlog (a recording asked for while its object opens,
// one per object). It works on the object entry the class hands it (media
// parameters, Path, window, device numbers, Delay, CacheSize, FrmTotal,
// EndMask, Cookie, PartState, ExtNo, ExtHandle, the frame multicasts) and
// reaches the rest of the class through IQVLiveMediaEnv (the frame cache,
// its init sets, the message buffer); the node and the text mode it is
// given once.
//
// Paths a page names for a recording or a snapshot pass the sandbox check
// before any module sees them. Every close of the instance uses flag 3.
//
// Threads and locks: a part of CQVClassLive, called only by it under the
// node lock, on the node's dispatch thread (or on the thread of an object
// call that reaches it); it has no thread and no lock of its own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "CQVLiveEntry.h"
#include "CQVRecBacklog.h"
#include "QVExtAviCtl.h"

class IQVClassProc;

// What the media need of the Live class.
class IQVLiveMediaEnv {
public:
    virtual ~IQVLiveMediaEnv() = default;
    // The entry's private index (the instance's and the debug lines').
    virtual uint32_t IndexOf(const QVLive::Entry* e) const = 0;
    // The frame cache made for the open (1), and the init set of `cookie`
    // registered in it.
    virtual int CacheInit(QVLive::Entry* e) = 0;
    virtual int InitSetAdd(QVLive::Entry* e, uint32_t cookie) = 0;
    // The message buffer made to hold at least `size` bytes (a large video
    // size mode); it stays as it is when a larger one cannot be had.
    virtual void BufReserve(uint32_t size) = 0;
};

class CQVLiveMedia {
public:
    using Entry = QVLive::Entry;

    explicit CQVLiveMedia(IQVLiveMediaEnv* env) : m_env(env) { }
    CQVLiveMedia(const CQVLiveMedia&) = delete;
    CQVLiveMedia& operator=(const CQVLiveMedia&) = delete;

    // The node and the text mode, given at OnInitialize.
    void SetServices(IQVClassProc* proc, uint32_t textMode)
    {
        m_proc = proc;
        m_textMode = textMode;
    }
    // OnClean: no recording waits any more.
    void Clean() { m_recWait.Clear(); }

    // The instance's option text for the entry's side and media, with its
    // module, name and open parameter. false for an unknown Media.
    struct OpenArgs {
        uint32_t module = 0;
        const char* name = "";
        uint32_t param = 0;
    };
    static bool OptionText(const Entry& e, char* out, size_t size, OpenArgs* args);
    // The frame interval of a media file's video rate (ms): its frames and
    // 25 audio frames per second.
    static uint32_t FileInterval(uint32_t videoRate);
    // CacheSize raised to hold Delay plus one second at interval i.
    static uint32_t CacheRaise(uint32_t cacheSize, uint32_t delay, uint32_t interval);
    // Media parameters, FrmTotal and EndMask of a media file.
    static void ApplyFileInfo(Entry* e, const QVAviInfo& info);

    // The media open: 1 opened (state 3), 0 failed (undone, state 2).
    int Open(Entry* e);
    // The instance closed (flag 3) and the frame multicasts freed.
    void Close(Entry* e);
    // The request bodies after their records were read.
    int Record(Entry* e, const char* path, uint32_t hasAudio, uint32_t hasVideo, uint32_t handle);
    int Camera(Entry* e, const char* path, uint32_t handle);
    // A module's completion event (128 or 129) in state 3.
    void Done(Entry* e, uint32_t type);
    // The object closes: its waiting recording is answered (error 6).
    void Drop(Entry* e);
    // The message buffer for a large video size mode.
    void VideoSizeCheck(uint32_t mode);

private:
    uint32_t SourceInterval(Entry* e);
    void MCastFree(Entry* e, uint32_t audio, uint32_t video);
    void BacklogStart(Entry* e);
    int RecordStart(Entry* e, uint32_t handle, uint32_t hasAudio, uint32_t hasVideo,
                    const char* path);
    void RecordReply(Entry* e, uint32_t error, uint32_t handle, const char* path);
    void RecordDone(Entry* e);
    void SnapshotReply(Entry* e);

    IQVLiveMediaEnv* m_env;
    IQVClassProc* m_proc = nullptr;
    uint32_t m_textMode = 1;
    CQVRecBacklog m_recWait; // ReqRecord of objects still opening, one per object
};
