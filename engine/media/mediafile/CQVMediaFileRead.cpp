// Reading a media file: the demuxer's open, what the streams hold, packets
// handed out per stream (the other stream's kept pending), and seeking.
#include <cstring>
#include <new>

#include "CQVMediaFile.h"
#include "qvDebug.h"
#include "qvFFmpeg.h"
#include "qvMediaFileIds.h"

namespace {

using namespace qvmf;

const char* const kDemuxers[3] = {"avi", "mov,mp4,m4a,3gp,3g2,mj2", "mov,mp4,m4a,3gp,3g2,mj2"};

uint32_t Round1024(uint32_t n)
{
    return (n + 1023u) & ~1023u;
}

uint32_t ReadBe32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Length-prefixed units (4-byte big-endian lengths) into start-code form, in
// place; a packet that already starts with a start code stays as it is.
void ToStartCodes(uint8_t* p, uint32_t n)
{
    if (n >= 3 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || (n >= 4 && p[2] == 0 && p[3] == 1)))
        return;
    uint32_t at = 0;
    while (n - at >= 4) {
        const uint32_t unit = ReadBe32(p + at);
        if (unit > n - at - 4)
            break;
        p[at] = 0;
        p[at + 1] = 0;
        p[at + 2] = 0;
        p[at + 3] = 1;
        at += 4 + unit;
    }
}

} // namespace

int CQVMediaFile::OpenRead(const std::string& url)
{
    const AVInputFormat* format = m_ff->av_find_input_format(kDemuxers[m_type]);
    if (!format)
        return 0;
    // Only local files: no demuxer may reach out for others through a URL.
    // Packets as stored: no parser joins or splits them.
    AVDictionary* options = nullptr;
    if (m_ff->av_dict_set(&options, "protocol_whitelist", "file", 0) < 0 ||
        m_ff->av_dict_set(&options, "fflags", "noparse", 0) < 0) {
        m_ff->av_dict_free(&options);
        return 0;
    }
    const int err = m_ff->avformat_open_input(&m_ctx, url.c_str(), format, &options);
    m_ff->av_dict_free(&options);
    if (err < 0) {
        m_ctx = nullptr; // freed by the failed open
        return 0;
    }
    if (m_ff->avformat_find_stream_info(m_ctx, nullptr) < 0)
        return 0;
    for (unsigned i = 0; i < m_ctx->nb_streams; ++i) {
        AVStream* st = m_ctx->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && !m_audio) {
            m_audio = st;
            m_audioCodec = par->codec_id == AV_CODEC_ID_PCM_S16LE ? kPcm
                : par->codec_id == AV_CODEC_ID_PCM_ALAW           ? kAlaw
                : par->codec_id == AV_CODEC_ID_AAC                ? kAac
                                                                  : kAudioOther;
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && !m_video) {
            m_video = st;
            m_videoIndex = kVideoOther;
            for (uint32_t k = 1; k < 9; ++k) {
                if (kVideoIds[k] == par->codec_id)
                    m_videoIndex = k;
            }
        }
    }
    if (m_video) {
        // Frames are periods of the frame rate (without one, the stream's
        // ticks); the length counts held frames too.
        const AVRational r = m_video->r_frame_rate;
        m_frameUnit = r.num > 0 && r.den > 0 ? AVRational{r.den, r.num} : m_video->time_base;
        int64_t frames = m_video->nb_frames;
        if (m_video->duration > 0)
            frames = Rescale(m_video->duration, m_video->time_base, m_frameUnit);
        m_videoFrames = frames < 0 ? 0
            : frames > UINT32_MAX  ? UINT32_MAX
                                   : static_cast<uint32_t>(frames);
        m_videoNext = 0;
    }
    return 1;
}

int CQVMediaFile::AudioGet(uint32_t* codec, uint32_t* sampleRate, uint32_t* channels,
                           uint32_t* total)
{
    if (!m_open || m_write || !m_audio)
        return 0;
    const AVCodecParameters* par = m_audio->codecpar;
    const AVRational tb = m_audio->time_base;
    const int64_t frames = m_audio->nb_frames;
    int64_t samples = 0;
    if (m_audioCodec == kAac)
        samples = frames * 1024;
    else if (m_type == kAvi)
        samples = frames; // AVI counts PCM and A-law in samples
    else if (m_audio->duration > 0 && tb.den > 0)
        samples = Rescale(m_audio->duration, tb, AVRational{1, par->sample_rate});
    else
        samples = frames * 441;
    if (codec)
        *codec = m_audioCodec;
    if (sampleRate)
        *sampleRate = static_cast<uint32_t>(par->sample_rate);
    if (channels)
        *channels = static_cast<uint32_t>(par->ch_layout.nb_channels);
    if (total)
        *total = samples < 0       ? 0
            : samples > UINT32_MAX ? UINT32_MAX
                                   : static_cast<uint32_t>(samples);
    return 1;
}

int CQVMediaFile::VideoGet(uint32_t* index, uint32_t* fps, uint32_t* width, uint32_t* height,
                           uint32_t* total)
{
    if (!m_open || m_write || !m_video)
        return 0;
    const AVRational r = m_video->r_frame_rate;
    if (r.den == 0)
        return 0;
    const AVCodecParameters* par = m_video->codecpar;
    qvDebugOut("CQVMediaFile::VideoGet: codec.w=%d, codec.h=%d, codecp.w=%d, codecp.u=%d",
               par->width, par->height, par->width, par->height);
    if (index)
        *index = m_videoIndex;
    if (fps)
        *fps = r.num > 0 && r.den > 0 ? static_cast<uint32_t>(r.num / r.den) : 0;
    if (width)
        *width = static_cast<uint32_t>(par->width);
    if (height)
        *height = static_cast<uint32_t>(par->height);
    if (total)
        *total = m_videoFrames;
    return 1;
}

int CQVMediaFile::AudioRead(uint8_t* buffer, uint32_t* size, uint32_t wanted)
{
    if (!m_open || m_write || !m_audio || !size)
        return 0;
    if (!wanted || m_audioCodec == kAac) {
        Packet* p = NextPacket(m_audio);
        if (!p)
            return 0;
        const uint8_t* data = p->data + p->offset;
        const uint32_t n = p->length - p->offset;
        uint8_t adts[7];
        uint32_t head = 0;
        int ok = 1;
        if (m_audioCodec == kAac && n >= 2 && !(data[0] == 0xFF && (data[1] & 0xF0) == 0xF0)) {
            ok = AdtsHeader(n, adts);
            head = 7;
        }
        ok = ok && n + head <= *size && (buffer || !(n + head));
        if (ok) {
            if (head)
                memcpy(buffer, adts, head);
            if (n)
                memcpy(buffer + head, data, n);
            *size = n + head;
        }
        Recycle(p);
        return ok;
    }
    if (*size < wanted || !buffer)
        return 0;
    uint32_t filled = 0;
    while (filled < wanted) {
        Packet* p = NextPacket(m_audio);
        if (!p)
            return 0;
        const uint32_t n = p->length - p->offset;
        const uint32_t take = n < wanted - filled ? n : wanted - filled;
        memcpy(buffer + filled, p->data + p->offset, take);
        filled += take;
        p->offset += take;
        if (p->offset < p->length)
            PushPendingFront(p); // the rest starts the next call
        else
            Recycle(p);
    }
    *size = wanted;
    return 1;
}

int CQVMediaFile::VideoRead(uint8_t* buffer, uint32_t* size, uint32_t* key)
{
    if (!m_open || m_write || !m_video || !size)
        return 0;
    Packet* p = NextPacket(m_video);
    if (!p)
        return 0;
    // Both containers drop the empty packets of held frames on reading and
    // keep only their time: a packet later than the next frame due comes
    // after as many empty frames as were held (within the stream's length).
    if (p->frame > m_videoNext && p->frame <= m_videoFrames && m_videoNext >= 0) {
        PushPendingFront(p);
        ++m_videoNext;
        *size = 0;
        if (key)
            *key = 0;
        return 1;
    }
    m_videoNext = (p->frame >= 0 ? p->frame : m_videoNext) + 1;
    uint8_t* data = p->data + p->offset;
    const uint32_t n = p->length - p->offset;
    if (m_videoIndex == kH264 || m_videoIndex == kHevc)
        ToStartCodes(data, n);
    const int ok = n <= *size && (buffer || !n);
    if (ok) {
        if (n)
            memcpy(buffer, data, n);
        *size = n;
        if (key)
            *key = p->key;
    }
    Recycle(p);
    return ok;
}

// Seeks stream st to position, counted in units of unit; any packet may be
// the target, the last at or before the position is taken.
int CQVMediaFile::SeekStream(AVStream* st, int64_t position, AVRational unit)
{
    const int64_t at = Rescale(position, unit, st->time_base);
    return m_ff->av_seek_frame(m_ctx, st->index, at, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD) >= 0;
}

int CQVMediaFile::AudioSeek(uint32_t position, uint32_t* result)
{
    uint32_t total = 0;
    if (!AudioGet(nullptr, nullptr, nullptr, &total) || position > total)
        return 0;
    DropPending();
    if (!SeekStream(m_audio, position, AVRational{1, m_audio->codecpar->sample_rate}))
        return 0;
    if (result)
        *result = position;
    return 1;
}

int CQVMediaFile::VideoSeek(uint32_t position, uint32_t* result)
{
    uint32_t total = 0;
    if (!VideoGet(nullptr, nullptr, nullptr, nullptr, &total) || position > total)
        return 0;
    DropPending();
    // Step back until the packet found at or before the position is a key
    // frame (packets of other streams are read past).
    int64_t at = position;
    while (at > 0) {
        if (!SeekStream(m_video, at, m_frameUnit))
            return 0;
        int64_t frame = at;
        bool found = false, key = false;
        while (!found && m_ff->av_read_frame(m_ctx, m_pkt) >= 0) {
            if (m_pkt->stream_index == m_video->index) {
                found = true;
                const int64_t f = FrameOf(m_pkt);
                frame = f >= 0 && f <= at ? f : at;
                // An empty (held) frame is no picture to start from.
                key = (m_pkt->flags & AV_PKT_FLAG_KEY) && m_pkt->size > 0;
            }
            m_ff->av_packet_unref(m_pkt);
        }
        if (found && key) {
            at = frame;
            break;
        }
        at = frame - 1;
    }
    if (at < 0)
        at = 0;
    if (!SeekStream(m_video, at, m_frameUnit))
        return 0;
    m_videoNext = at;
    if (result)
        *result = static_cast<uint32_t>(at);
    qvDebugOut("CQVMediaFile::VideoSeek: uFramePos=%u, uFramePosRes=%u", position,
               static_cast<uint32_t>(at));
    return 1;
}

// The frame number of a video packet (its decoding time in frame periods,
// which only grows, also with reordered frames), -1 when it has no time
// stamp or a negative one.
int64_t CQVMediaFile::FrameOf(const AVPacket* pkt) const
{
    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (ts == AV_NOPTS_VALUE || ts < 0)
        return -1;
    return Rescale(ts, m_video->time_base, m_frameUnit);
}

// The oldest pending packet of st, or the next one of st from the file;
// packets of the other stream read on the way wait on the pending list.
CQVMediaFile::Packet* CQVMediaFile::NextPacket(AVStream* st)
{
    if (Packet* p = TakePending(st->index))
        return p;
    for (;;) {
        if (m_ff->av_read_frame(m_ctx, m_pkt) < 0)
            return nullptr;
        const int stream = m_pkt->stream_index;
        const bool ours =
            (m_audio && stream == m_audio->index) || (m_video && stream == m_video->index);
        Packet* p = ours ? CopyPacket(m_pkt) : nullptr;
        m_ff->av_packet_unref(m_pkt);
        if (!p)
            continue; // another stream's packet, or no memory for this one
        if (stream == st->index)
            return p;
        PushPending(p);
    }
}

CQVMediaFile::Packet* CQVMediaFile::CopyPacket(const AVPacket* pkt)
{
    if (pkt->size < 0)
        return nullptr;
    const uint32_t n = static_cast<uint32_t>(pkt->size);
    Packet* p = m_free;
    if (p) {
        m_free = p->next;
    } else {
        p = new (std::nothrow) Packet{};
        if (!p)
            return nullptr;
    }
    if (p->capacity < n) {
        const uint32_t capacity = Round1024(n);
        uint8_t* data = capacity >= n ? static_cast<uint8_t*>(realloc(p->data, capacity)) : nullptr;
        if (!data) {
            Recycle(p);
            return nullptr;
        }
        p->data = data;
        p->capacity = capacity;
    }
    if (n)
        memcpy(p->data, pkt->data, n);
    p->next = nullptr;
    p->stream = pkt->stream_index;
    p->length = n;
    p->offset = 0;
    p->key = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    p->frame = m_video && pkt->stream_index == m_video->index ? FrameOf(pkt) : -1;
    return p;
}

CQVMediaFile::Packet* CQVMediaFile::TakePending(int stream)
{
    Packet* prev = nullptr;
    for (Packet* p = m_pendingHead; p; prev = p, p = p->next) {
        if (p->stream != stream)
            continue;
        (prev ? prev->next : m_pendingHead) = p->next;
        if (m_pendingTail == p)
            m_pendingTail = prev;
        p->next = nullptr;
        --(m_audio && stream == m_audio->index ? m_pendingAudio : m_pendingVideo);
        return p;
    }
    return nullptr;
}

// Appends p; a stream that already has kPendingMax waiting loses its
// oldest, so reading one stream never holds the whole of the other.
void CQVMediaFile::PushPending(Packet* p)
{
    const bool audio = m_audio && p->stream == m_audio->index;
    if ((audio ? m_pendingAudio : m_pendingVideo) >= kPendingMax)
        DropOldest(p->stream);
    p->next = nullptr;
    (m_pendingTail ? m_pendingTail->next : m_pendingHead) = p;
    m_pendingTail = p;
    ++(audio ? m_pendingAudio : m_pendingVideo);
}

void CQVMediaFile::PushPendingFront(Packet* p)
{
    p->next = m_pendingHead;
    m_pendingHead = p;
    if (!m_pendingTail)
        m_pendingTail = p;
    ++(m_audio && p->stream == m_audio->index ? m_pendingAudio : m_pendingVideo);
}

void CQVMediaFile::DropOldest(int stream)
{
    if (Packet* p = TakePending(stream))
        Recycle(p);
}

void CQVMediaFile::Recycle(Packet* p)
{
    p->next = m_free;
    m_free = p;
}

void CQVMediaFile::DropPending()
{
    while (Packet* p = m_pendingHead) {
        m_pendingHead = p->next;
        Recycle(p);
    }
    m_pendingTail = nullptr;
    m_pendingAudio = m_pendingVideo = 0;
}

void CQVMediaFile::FreePackets()
{
    DropPending();
    while (Packet* p = m_free) {
        m_free = p->next;
        free(p->data);
        delete p;
    }
}
