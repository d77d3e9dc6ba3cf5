// The media of a Live object: the one extension instance it reaches its
// media through (the audio module, the video module or the media-file
// module), opened with the option text of its side and media; the source's
// frame interval and the cache size it implies; the media-file parameters;
// recording into a media file (with a backlog while the object is still
// opening) and picture snapshots, and the answers to the page for both.
//
// Owns nothing: a CQVLiveMedia is a view over one CQVClassLive, holding
// only a reference, and may be made for any call. The state it works on
// lives in the class: the object entry (media parameters, Path, window,
// device numbers, Delay, CacheSize, FrmTotal, EndMask, Cookie, PartState,
// ExtNo, ExtHandle, the frame multicasts, the frame cache), the class's
// record backlog and its message buffer.
//
// Paths a page names for a recording or a snapshot pass the sandbox check
// before any module sees them. Every close of the instance uses flag 3.
//
// Threads and locks: called by CQVClassLive under the node lock, on the
// node's dispatch thread (or on the thread of an object call that reaches
// it); it has no thread and no lock of its own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "CQVClassLive.h"
#include "QVExtAviCtl.h"

class CQVLiveMedia {
public:
    using Entry = CQVClassLive::Entry;

    explicit CQVLiveMedia(CQVClassLive& live) : m_live(live) { }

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

    CQVClassLive& m_live;
};
