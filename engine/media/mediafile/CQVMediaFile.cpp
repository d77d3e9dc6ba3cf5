// A media file opened, written and closed, and the ADTS headers both sides
// use; reading is in CQVMediaFileRead.cpp.
#include "CQVMediaFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "CQVSandbox.h"
#include "qvDebug.h"
#include "qvFFmpeg.h"
#include "qvMediaFileIds.h"

namespace {

using namespace qvmf;

const char* const kMuxers[3] = {"avi", "mp4", "mov"};

// The sampling frequencies of MPEG-4 audio, by index.
const int kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                           22050, 16000, 12000, 11025, 8000,  7350};

constexpr uint32_t kLargest = 16384; // a picture side

// The file type of the text after the path's last dot, any case; -1 for
// anything else.
int TypeOf(const char* path)
{
    const char* dot = path ? strrchr(path, '.') : nullptr;
    if (!dot)
        return -1;
    for (int i = 0; i < 3; ++i) {
        if (strcasecmp(dot + 1, kMuxers[i]) == 0)
            return i;
    }
    return -1;
}

int AacRateIndex(int rate)
{
    for (int i = 0; i < 13; ++i) {
        if (kAacRates[i] == rate)
            return i;
    }
    return -1;
}

} // namespace

CQVMediaFile::~CQVMediaFile()
{
    Clean(0);
}

int CQVMediaFile::Open(const char* path, uint32_t write, uint32_t mask)
{
    return m_open ? 1 : OpenAt(path, path, write, mask);
}

int CQVMediaFile::OpenPage(const char* path, uint32_t write, uint32_t mask)
{
    if (m_open)
        return 1;
    auto place = std::make_unique<CQVSandboxFile>();
    if (TypeOf(path) < 0 || !place->Open(path))
        return 0;
    const int fd = write ? place->Begin(0666) : place->OpenRead();
    if (fd < 0)
        return 0;
    // A new file stays open with the place until it is finished (the muxer
    // opens it again by this path, also at the end to move the index); a
    // read one only for the demuxer's open, which keeps its own.
    const int ok = OpenAt(path, qvOsFdPath(fd).c_str(), write, mask);
    if (!write)
        qvOsFdClose(fd);
    if (ok && write)
        m_place = std::move(place);
    return ok;
}

int CQVMediaFile::OpenAt(const char* path, const char* location, uint32_t write, uint32_t mask)
{
    const int type = TypeOf(path);
    if (type < 0) {
        qvDebugOut("CQVMediaFile::Open: not a media file");
        return 0;
    }
    if (!qvFFmpegLoad()) {
        qvDebugOut("CQVMediaFile::Open: FFmpeg not loaded");
        return 0;
    }
    m_ff = qvFFmpeg();
    m_type = static_cast<uint32_t>(type);
    // "file:" keeps FFmpeg from reading the path as a URL of another protocol.
    const std::string url = std::string("file:") + location;
    m_pkt = m_ff->av_packet_alloc();
    const int ok = m_pkt && (write ? OpenWrite(url) : OpenRead(url));
    m_write = write ? 1 : 0;
    m_open = 1;
    if (!ok) {
        Clean(0);
        return 0;
    }
    m_path = path;
    m_mask = mask & 3;
    return 1;
}

void CQVMediaFile::EndWrite()
{
    // A file made here that holds no packet is no recording: it goes.
    if (m_place) {
        if (!m_packets)
            m_place->Abandon();
        else if (!m_place->Finish())
            qvDebugOut("CQVMediaFile::Clean: the recording could not take its name");
    } else if (m_created && !m_packets) {
        std::remove(m_path.c_str());
    }
}

int CQVMediaFile::OpenWrite(const std::string& url)
{
    if (m_ff->avformat_alloc_output_context2(&m_ctx, nullptr, kMuxers[m_type], url.c_str()) < 0 ||
        !m_ctx || !m_ctx->oformat) {
        qvDebugOut("CQVMediaFile::Open: avformat_alloc_output_context2 failed");
        return 0;
    }
    return 1;
}

void CQVMediaFile::Clean(uint32_t writeTrailer)
{
    if (!m_open)
        return;
    if (m_ctx && m_write) {
        if (writeTrailer && m_header) {
            VideoFlushHeld();
            m_ff->av_write_trailer(m_ctx);
        }
        if (!(m_ctx->oformat->flags & AVFMT_NOFILE))
            m_ff->avio_closep(&m_ctx->pb);
        m_ff->avformat_free_context(m_ctx);
        EndWrite();
    } else if (m_ctx) {
        m_ff->avformat_close_input(&m_ctx);
    }
    m_ctx = nullptr;
    m_place.reset();
    m_audio = nullptr;
    m_video = nullptr;
    m_ff->av_packet_free(&m_pkt);
    FreePackets();
    m_audioCodec = kAudioOther;
    m_videoIndex = kVideoOther;
    m_rate = m_channels = m_fps = 0;
    m_audioCount = m_videoCount = 0;
    m_held.clear();
    m_videoFrames = 0;
    m_videoNext = 0;
    m_open = m_write = m_mask = m_header = m_headerFailed = m_created = 0;
    m_packets = 0;
    m_ff = nullptr;
    qvFFmpegFree();
}

int CQVMediaFile::AudioSet(uint32_t codec, uint32_t sampleRate, uint32_t channels)
{
    if (!m_open || !m_write || !(m_mask & 1)) {
        qvDebugOut("CQVMediaFile::AudioSet: bad param, uMode=%u, uMask=%u", m_write, m_mask);
        return 0;
    }
    if (codec == kPcm && m_type != kAvi) {
        qvDebugOut("CQVMediaFile::AudioSet: PCM audio can only store into '*.avi' file.");
        return 0;
    }
    if (m_audio)
        return 1;
    if (!AudioAddStream(codec, sampleRate, channels)) {
        qvDebugOut("CQVMediaFile::AudioSet: AudioAddStream failed.");
        return 0;
    }
    if ((m_mask & 2) && !m_video)
        return 1; // the header waits for the video stream
    return WriteHeader(1);
}

int CQVMediaFile::VideoSet(uint32_t index, uint32_t fps, uint32_t width, uint32_t height)
{
    if (!m_open || !m_write || !(m_mask & 2)) {
        qvDebugOut("CQVMediaFile::VideoSet: bad param, uMode=%u, uMask=%u", m_write, m_mask);
        return 0;
    }
    if (m_video)
        return 1;
    if (!VideoAddStream(index, fps, width, height))
        return 0;
    if ((m_mask & 1) && !m_audio)
        return 1; // the header waits for the audio stream
    return WriteHeader(2);
}

int CQVMediaFile::AudioAddStream(uint32_t codec, uint32_t sampleRate, uint32_t channels)
{
    // Checked before the stream exists: a stream cannot be taken out again.
    const int rateIndex = AacRateIndex(static_cast<int>(sampleRate));
    if (codec > kAac || !sampleRate || sampleRate > 192000 || channels < 1 || channels > 2 ||
        (codec == kAac && rateIndex < 0) || m_headerFailed)
        return 0;
    AVStream* st = m_ff->avformat_new_stream(m_ctx, nullptr);
    if (!st)
        return 0;
    const int rate = static_cast<int>(sampleRate);
    const int ch = static_cast<int>(channels);
    st->time_base = AVRational{1, rate};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->sample_rate = rate;
    par->format = AV_SAMPLE_FMT_S16;
    if (m_ff->av_channel_layout_from_mask(&par->ch_layout,
                                          ch == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO) < 0) {
        m_headerFailed = 1;
        return 0;
    }
    if (codec == kPcm) {
        par->codec_id = AV_CODEC_ID_PCM_S16LE;
        par->bit_rate = int64_t{rate} * 16 * ch;
        par->block_align = 2 * ch;
        par->bits_per_coded_sample = 16;
    } else if (codec == kAlaw) {
        par->codec_id = AV_CODEC_ID_PCM_ALAW;
        par->bit_rate = int64_t{rate} * 8 * ch;
        par->block_align = ch;
        par->bits_per_coded_sample = 8;
    } else {
        par->codec_id = AV_CODEC_ID_AAC;
        par->bit_rate = 32768;
        par->frame_size = 1024;
        par->profile = FF_PROFILE_AAC_LOW;
        if (m_type != kAvi) {
            // MP4 and MOV keep raw frames: the decoder's configuration
            // (AAC LC, rate index, channels) travels in the stream.
            par->extradata =
                static_cast<uint8_t*>(m_ff->av_malloc(2 + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata) {
                m_headerFailed = 1;
                return 0;
            }
            memset(par->extradata, 0, 2 + AV_INPUT_BUFFER_PADDING_SIZE);
            par->extradata[0] = static_cast<uint8_t>((2 << 3) | (rateIndex >> 1));
            par->extradata[1] = static_cast<uint8_t>(((rateIndex & 1) << 7) | (ch << 3));
            par->extradata_size = 2;
        }
    }
    m_audio = st;
    m_audioCodec = codec;
    m_rate = sampleRate;
    m_channels = channels;
    m_audioCount = 0;
    return 1;
}

int CQVMediaFile::VideoAddStream(uint32_t index, uint32_t fps, uint32_t width, uint32_t height)
{
    if (!index || index > kHevc || !fps || fps > 1000 || !width || !height || width > kLargest ||
        height > kLargest || m_headerFailed)
        return 0;
    const bool coded = index == kH264 || index == kHevc;
    if (m_type == kAvi && !coded && index != kMjpeg && index != kVp8)
        return 0;
    AVStream* st = m_ff->avformat_new_stream(m_ctx, nullptr);
    if (!st)
        return 0;
    if (coded && !OpenHeaderEncoder(st, index, fps, width, height)) {
        m_headerFailed = 1;
        return 0;
    }
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = kVideoIds[index];
    par->width = static_cast<int>(width);
    par->height = static_cast<int>(height);
    par->codec_tag = 0;
    if (index == kHevc)
        par->sample_aspect_ratio = AVRational{1, 1};
    if (m_type == kAvi) {
        par->codec_tag = index == kH264 ? MKTAG('a', 'v', 'c', '1')
            : index == kHevc            ? MKTAG('h', 'e', 'v', '1')
            : index == kMjpeg           ? MKTAG('m', 'j', 'p', 'a')
                                        : MKTAG('V', 'P', '8', '0');
    }
    const int rate = static_cast<int>(fps);
    st->time_base = AVRational{1, rate};
    st->avg_frame_rate = AVRational{rate, 1};
    st->r_frame_rate = AVRational{rate, 1};
    m_video = st;
    m_videoIndex = index;
    m_fps = fps;
    m_videoCount = 0;
    return 1;
}

// H.264 and HEVC: the stream's parameters (with the parameter sets as
// global headers where the container wants them) come from an encoder of
// the codec opened with the stream's size and rate; it codes nothing and is
// freed again.
int CQVMediaFile::OpenHeaderEncoder(AVStream* st, uint32_t index, uint32_t fps, uint32_t width,
                                    uint32_t height)
{
    const AVCodec* c = m_ff->avcodec_find_encoder_by_name(index == kH264 ? "libx264" : "libx265");
    if (!c)
        c = m_ff->avcodec_find_encoder(kVideoIds[index]);
    AVCodecContext* enc = c ? m_ff->avcodec_alloc_context3(c) : nullptr;
    if (!enc) {
        qvDebugOut("CQVMediaFile::VideoAddStream: avcodec_find_encoder failed");
        return 0;
    }
    const int rate = static_cast<int>(fps);
    enc->codec_id = kVideoIds[index];
    enc->codec_type = AVMEDIA_TYPE_VIDEO;
    enc->width = static_cast<int>(width);
    enc->height = static_cast<int>(height);
    enc->time_base = AVRational{1, rate};
    enc->framerate = AVRational{rate, 1};
    enc->gop_size = rate;
    enc->max_b_frames = 0;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->codec_tag = 0;
    enc->bit_rate = 512000;
    enc->thread_count = 1;
    if (index == kHevc) {
        enc->sample_aspect_ratio = AVRational{1, 1};
        // libx265 writes to standard error itself unless told otherwise.
        m_ff->av_opt_set(enc->priv_data, "x265-params", "log-level=error", 0);
    }
    if (m_ctx->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int err = m_ff->avcodec_open2(enc, c, nullptr);
    int ok = err >= 0;
    if (!ok)
        qvDebugOut("CQVMediaFile::VideoAddStream: avcodec_open failed, iErr=%u",
                   qvFFmpegErrorIndex(err));
    else
        ok = m_ff->avcodec_parameters_from_context(st->codecpar, enc) >= 0;
    m_ff->avcodec_free_context(&enc);
    return ok;
}

int CQVMediaFile::WriteHeader(uint32_t kind)
{
    if (m_headerFailed)
        return 0;
    if (!(m_ctx->oformat->flags & AVFMT_NOFILE)) {
        if (m_ff->avio_open(&m_ctx->pb, m_ctx->url, AVIO_FLAG_WRITE) < 0) {
            if (kind == 1)
                qvDebugOut("CQVMediaFile::AudioSet: avio_open failed.");
            m_headerFailed = 1;
            return 0;
        }
        m_created = 1;
    }
    AVDictionary* options = nullptr;
    int ok = 1;
    if (m_type != kAvi) {
        if (m_video) {
            const std::string scale = std::to_string(m_fps);
            ok = m_ff->av_dict_set(&options, "video_track_timescale", scale.c_str(), 0) >= 0;
        }
        ok = ok && m_ff->av_dict_set(&options, "movflags", "faststart", 0) >= 0;
    }
    ok = ok && m_ff->avformat_write_header(m_ctx, &options) >= 0;
    m_ff->av_dict_free(&options);
    if (!ok) {
        qvDebugOut(kind == 1 ? "CQVMediaFile::AudioSet: avformat_write_header failed."
                             : "CQVMediaFile::VideoSet: avformat_write_header failed.");
        m_headerFailed = 1;
        // A container that cannot hold a stream (VP8 or A-law in MP4, VP8
        // in MOV) refuses the header: the file it opened is no recording.
        if (m_created) {
            m_ff->avio_closep(&m_ctx->pb);
            if (m_place)
                m_place->Abandon();
            else
                std::remove(m_path.c_str());
            m_created = 0;
        }
        return 0;
    }
    m_header = 1;
    return 1;
}

// One packet of a stream at time at (units of 1 / base), lasting duration.
int CQVMediaFile::WritePacket(AVStream* st, const uint8_t* data, uint32_t length, int64_t at,
                              int64_t duration, int base, uint32_t key)
{
    if (length > INT32_MAX)
        return 0;
    const AVRational from{1, base};
    // The muxer copies the bytes: the packet does not own them.
    m_pkt->data = const_cast<uint8_t*>(data);
    m_pkt->size = static_cast<int>(length);
    m_pkt->stream_index = st->index;
    m_pkt->pts = Rescale(at, from, st->time_base);
    m_pkt->dts = m_pkt->pts;
    m_pkt->duration = Rescale(duration, from, st->time_base);
    m_pkt->flags = key ? AV_PKT_FLAG_KEY : 0;
    const int err = m_ff->av_interleaved_write_frame(m_ctx, m_pkt);
    m_ff->av_packet_unref(m_pkt);
    if (err == 0)
        ++m_packets;
    return err == 0;
}

int CQVMediaFile::AudioWrite(const uint8_t* data, uint32_t length)
{
    if (!m_open || !m_write || !m_header || !m_audio || (!data && length))
        return 0;
    uint32_t skip = 0, samples = 0;
    uint8_t adts[7 + kAdtsMax];
    if (m_audioCodec == kAac) {
        if (!length)
            return 0;
        const uint32_t head = AdtsLength(data, length);
        if (m_type != kAvi) {
            // Raw frames: an ADTS frame loses its header (7 bytes without
            // CRC, 9 with); the encoder's raw frames go as they are.
            skip = head;
            if (length <= skip)
                return 0;
        } else if (head && length <= head) {
            return 0;
        } else if (!head) {
            // AVI keeps ADTS frames whole: a raw frame gets its header.
            if (length > kAdtsMax || !AdtsHeader(length, adts))
                return 0;
            memcpy(adts + 7, data, length);
            data = adts;
            length += 7;
        }
        samples = 1024;
    } else {
        samples = length / (m_audioCodec == kPcm ? 2 * m_channels : m_channels);
    }
    const int ok =
        WritePacket(m_audio, data + skip, length - skip, static_cast<int64_t>(m_audioCount),
                    samples, static_cast<int>(m_rate), 1);
    if (ok)
        m_audioCount += samples;
    return ok;
}

int CQVMediaFile::VideoWrite(const uint8_t* data, uint32_t length, uint32_t key)
{
    if (!m_open || !m_write || !m_header || !m_video || (!data && length))
        return 0;
    if (m_type == kAvi) {
        const int ok = WritePacket(m_video, data, length, static_cast<int64_t>(m_videoCount), 1,
                                   static_cast<int>(m_fps), key);
        if (ok)
            ++m_videoCount;
        return ok;
    }
    // MP4 and MOV drop empty packets: a held frame lengthens the frame held
    // back before it, which goes out when the next picture comes (or at the
    // end), so held frames at the end of the track keep their time too.
    if (!length) {
        if (!m_held.empty())
            ++m_heldFrames;
        ++m_videoCount;
        return 1;
    }
    const int ok = VideoFlushHeld();
    m_held.assign(data, data + length);
    m_heldKey = key;
    m_heldAt = m_videoCount;
    m_heldFrames = 1;
    ++m_videoCount;
    return ok;
}

int CQVMediaFile::VideoFlushHeld()
{
    if (m_held.empty())
        return 1;
    const int ok = WritePacket(m_video, m_held.data(), static_cast<uint32_t>(m_held.size()),
                               static_cast<int64_t>(m_heldAt), m_heldFrames,
                               static_cast<int>(m_fps), m_heldKey);
    m_held.clear();
    return ok;
}

uint32_t CQVMediaFile::AdtsLength(const uint8_t* data, uint32_t length)
{
    // The sync word and layer 0. A raw frame of the encoder (a mono
    // channel element first) never begins so.
    if (length < 2 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0)
        return 0;
    return (data[1] & 1) ? 7 : 9;
}

// The 7-byte ADTS header of a raw AAC frame of length bytes: object type,
// rate index and channels from the stream's configuration when it has one,
// else from its profile, rate and channel count. 0 when the frame is too
// long for the header or the rate has no index.
int CQVMediaFile::AdtsHeader(uint32_t length, uint8_t header[7]) const
{
    if (length > kAdtsMax)
        return 0;
    const AVCodecParameters* par = m_audio->codecpar;
    int type = -1, rateIndex = -1, chan = -1;
    if (par->extradata && par->extradata_size >= 2) {
        type = par->extradata[0] >> 3;
        rateIndex = ((par->extradata[0] & 7) << 1) | (par->extradata[1] >> 7);
        chan = (par->extradata[1] >> 3) & 15;
        // SBR and PS streams (5, 29) are signalled as their AAC LC core.
        if (type == 5 || type == 29)
            type = 2;
        if (type < 1 || type > 4 || rateIndex > 12 || chan > 7)
            type = rateIndex = chan = -1;
    }
    if (type < 0) {
        type = par->profile >= FF_PROFILE_AAC_MAIN && par->profile <= FF_PROFILE_AAC_LTP
            ? par->profile + 1
            : 2;
        rateIndex = AacRateIndex(par->sample_rate);
        const int n = par->ch_layout.nb_channels;
        chan = n >= 1 && n <= 6 ? n : n == 8 ? 7 : 0;
    }
    if (rateIndex < 0)
        return 0;
    const uint32_t total = length + 7;
    header[0] = 0xFF;
    header[1] = 0xF1; // MPEG-4, no CRC
    header[2] = static_cast<uint8_t>(((type - 1) << 6) | (rateIndex << 2) | (chan >> 2));
    header[3] = static_cast<uint8_t>(((chan & 3) << 6) | (total >> 11));
    header[4] = static_cast<uint8_t>((total >> 3) & 0xFF);
    header[5] = static_cast<uint8_t>(((total & 7) << 5) | 0x1F);
    header[6] = 0xFC; // buffer fullness 0x7FF, one raw block
    return 1;
}
