// One AVI, MP4 or MOV file, written or read through libavformat (the FFmpeg
// binding, qvFFmpeg.h). It never codes: it stores the coded audio and video
// packets it is given and hands out the packets it reads. A file holds at
// most one audio stream (codec numbers 0 PCM, AVI only; 1 A-law; 2 AAC) and
// one video stream (the FFmpeg-side codec indexes of CQVCodecVideo: 1 MJPEG,
// 2 VP8, 4 H.264, 8 HEVC; AVI takes only these four, tagged "mjpa", "VP80",
// "avc1" and "hev1").
//
// Writing: Open(path, 1, mask) names the kinds the file will hold (bit 0
// audio, bit 1 video); AudioSet and VideoSet add the streams, and the header
// is written once every kind of the mask has its stream. Each packet carries
// its time stamps from the write counters: audio samples written so far (PCM
// length / 2, A-law length, AAC 1024 per frame) at 1 / rate, video frames
// written so far at 1 / fps. A zero-length video packet is a held frame: AVI
// keeps it; in MP4 and MOV, which drop empty packets, the previous frame
// lasts longer (each picture is held back until the next one, or the end,
// says how long it lasts), so the time survives either way. MP4 and MOV: "faststart" (the index
// precedes the media data once Clean(1) wrote the trailer), the video timescale = fps, and AAC
// stored raw (an ADTS frame loses its header; the stream's AudioSpecificConfig is built from the
// rate and channels). AVI stores ADTS frames whole (a raw frame, as the AAC encoder gives it, gets
// a header built from the stream). A container that cannot hold a stream refuses the header and the
// file is removed; so is a written file that took no packet when it is cleaned. H.264 and HEVC
// streams get their parameters from an encoder opened for that purpose (global headers where the
// container wants them).
//
// Reading: the demuxer is the one of the path's extension, never one probed
// from the content, and only the "file" protocol may be opened, so a
// playlist that calls itself ".avi" opens nothing else. AAC comes out as
// ADTS frames (a header built from the stream's profile, rate and channels
// is put in front of raw frames; a frame above 8184 bytes, which the
// header's 13-bit length cannot hold, is refused), H.264 and HEVC in
// start-code form, PCM and A-law in pieces of the length asked for. Reading
// one stream keeps the other stream's packets pending, at most 256 of them:
// beyond that the oldest are dropped.
//
// Paths are UTF-8. Open opens them as given; OpenPage takes a page's path
// through the sandbox (CQVSandboxFile): the file is read as opened in its
// folder, never through a link at its name, and a recording is written into
// a new file of that folder, which takes the name when the file is cleaned
// with packets in it (another name of an old file, a hard link, keeps its
// content; a link at the name is never replaced) and is removed otherwise.
// The libraries are handed a path to the opened file (qvOsFdPath), the
// file's type comes from the page's path. Open takes a reference on the FFmpeg binding and
// Clean drops it; Open fails when the libraries cannot be bound, and a path
// whose extension is not ".avi", ".mp4" or ".mov" (any case) fails before
// anything of FFmpeg is touched. Every operation answers 1 or 0.
//
// Threads: one thread at a time (the media-file module calls under its
// lock). The destructor cleans without writing the trailer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CQVSandbox.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVPacket;
struct AVStream;
struct QVFFmpegApi;

class CQVMediaFile {
public:
    // File types by extension.
    static constexpr uint32_t kAvi = 0;
    static constexpr uint32_t kMp4 = 1;
    static constexpr uint32_t kMov = 2;
    // Audio codec numbers; kAudioOther for any other codec read.
    static constexpr uint32_t kPcm = 0;
    static constexpr uint32_t kAlaw = 1;
    static constexpr uint32_t kAac = 2;
    static constexpr uint32_t kAudioOther = 3;
    // The video index of a codec read that is not in CQVCodecVideo's table.
    static constexpr uint32_t kVideoOther = 9;
    // Packets of the stream not being read that are kept at most.
    static constexpr uint32_t kPendingMax = 256;
    // The largest raw AAC frame an ADTS header can carry (8191 - 7).
    static constexpr uint32_t kAdtsMax = 8184;

    CQVMediaFile() = default;
    ~CQVMediaFile();
    CQVMediaFile(const CQVMediaFile&) = delete;
    CQVMediaFile& operator=(const CQVMediaFile&) = delete;

    // write 1 creates the file (mask: kinds it will hold), 0 opens it for
    // reading. 1 at once when already open.
    int Open(const char* path, uint32_t write, uint32_t mask);
    // The same for a page's path, inside the sandbox.
    int OpenPage(const char* path, uint32_t write, uint32_t mask);
    // Writes the trailer when asked and the header was written, closes the
    // file and frees everything but the path. Nothing when not open.
    void Clean(uint32_t writeTrailer);

    // Writing.
    int AudioSet(uint32_t codec, uint32_t sampleRate, uint32_t channels);
    int VideoSet(uint32_t index, uint32_t fps, uint32_t width, uint32_t height);
    int AudioWrite(const uint8_t* data, uint32_t length);
    int VideoWrite(const uint8_t* data, uint32_t length, uint32_t key);

    // Reading (CQVMediaFileRead.cpp); any out pointer may be null. The audio sample total is in
    // samples (AAC: frames x 1024), the video frame total in frames.
    int AudioGet(uint32_t* codec, uint32_t* sampleRate, uint32_t* channels, uint32_t* total);
    int VideoGet(uint32_t* index, uint32_t* fps, uint32_t* width, uint32_t* height,
                 uint32_t* total);
    // wanted 0 (and always for AAC): the next packet whole; else exactly
    // wanted bytes from consecutive packets, the rest of the last one kept
    // for the next call. *size: room in, bytes out.
    int AudioRead(uint8_t* buffer, uint32_t* size, uint32_t wanted);
    // The next video packet; *size: room in, bytes out. A packet that does
    // not fit is dropped (0).
    int VideoRead(uint8_t* buffer, uint32_t* size, uint32_t* key);
    // position in samples (at most the total); reading goes on from there.
    int AudioSeek(uint32_t position, uint32_t* result);
    // position in frames (at most the total); lands on the nearest key frame
    // at or before it, whose position *result gives.
    int VideoSeek(uint32_t position, uint32_t* result);

    uint32_t IsOpen() const { return m_open; }
    uint32_t HeaderWritten() const { return m_header; }
    uint32_t Type() const { return m_type; }
    const std::string& Path() const { return m_path; }

private:
    // One packet read from the file, on the pending or the free list.
    struct Packet {
        Packet* next;
        int stream;
        uint8_t* data;
        uint32_t capacity; // a multiple of 1024, kept for reuse
        uint32_t length;
        uint32_t offset; // bytes already handed out (PCM pieces)
        uint32_t key;
        int64_t frame; // video: the frame number, -1 when unknown
    };

    // Opens the file at `location` as the media file `path` (its type).
    int OpenAt(const char* path, const char* location, uint32_t write, uint32_t mask);
    // Ends a write: the created file is kept when it took packets, else
    // removed.
    void EndWrite();
    int OpenWrite(const std::string& url);
    int OpenRead(const std::string& url);
    int AudioAddStream(uint32_t codec, uint32_t sampleRate, uint32_t channels);
    int VideoAddStream(uint32_t index, uint32_t fps, uint32_t width, uint32_t height);
    int OpenHeaderEncoder(AVStream* st, uint32_t index, uint32_t fps, uint32_t width,
                          uint32_t height);
    int WriteHeader(uint32_t kind);
    int VideoFlushHeld();
    int WritePacket(AVStream* st, const uint8_t* data, uint32_t length, int64_t at,
                    int64_t duration, int base, uint32_t key);

    // Reading packets.
    Packet* NextPacket(AVStream* st);
    Packet* TakePending(int stream);
    Packet* CopyPacket(const AVPacket* pkt);
    void PushPending(Packet* p);
    void PushPendingFront(Packet* p);
    void DropOldest(int stream);
    void Recycle(Packet* p);
    void DropPending();
    void FreePackets();
    int AdtsHeader(uint32_t length, uint8_t header[7]) const;
    // The header length of an ADTS frame (7, or 9 with a CRC) when data
    // begins with an ADTS header, else 0 (a raw AAC frame).
    static uint32_t AdtsLength(const uint8_t* data, uint32_t length);
    int SeekStream(AVStream* st, int64_t position, AVRational unit);
    int64_t FrameOf(const AVPacket* pkt) const;

    const QVFFmpegApi* m_ff = nullptr; // while open: our reference is held
    uint32_t m_open = 0;
    uint32_t m_write = 0;
    uint32_t m_mask = 0;
    uint32_t m_header = 0;
    // A header write was tried and failed: the file takes no packets.
    uint32_t m_headerFailed = 0;
    // Writing: the file was created (its header was being written), and
    // the packets it took; a created file without packets is removed.
    uint32_t m_created = 0;
    uint64_t m_packets = 0;
    std::string m_path;
    // OpenPage: the page path's folder and, while writing, the new file.
    std::unique_ptr<CQVSandboxFile> m_place;
    uint32_t m_type = 0;
    AVFormatContext* m_ctx = nullptr;
    AVStream* m_audio = nullptr;
    AVStream* m_video = nullptr;
    AVPacket* m_pkt = nullptr;
    uint32_t m_audioCodec = kAudioOther;
    uint32_t m_videoIndex = kVideoOther;
    // Writing: the rates the streams were set with, and the write counters
    // (audio samples, video frames).
    uint32_t m_rate = 0;
    uint32_t m_channels = 0;
    uint32_t m_fps = 0;
    uint64_t m_audioCount = 0;
    uint64_t m_videoCount = 0;
    // MP4 and MOV: the last picture, held back until the next one (or the
    // end) tells how many frame periods it lasts.
    std::vector<uint8_t> m_held;
    uint32_t m_heldKey = 0;
    uint64_t m_heldAt = 0;
    uint32_t m_heldFrames = 0;
    // Reading: pending packets in file order, per-stream counts, free ones.
    Packet* m_pendingHead = nullptr;
    Packet* m_pendingTail = nullptr;
    uint32_t m_pendingAudio = 0;
    uint32_t m_pendingVideo = 0;
    Packet* m_free = nullptr;
    // Reading video: one frame period (else the stream's tick), the length
    // in frames, and the frame the next VideoRead gives.
    AVRational m_frameUnit{0, 1};
    uint32_t m_videoFrames = 0;
    int64_t m_videoNext = 0;
};
