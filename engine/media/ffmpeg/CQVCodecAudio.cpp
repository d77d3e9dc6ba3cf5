/*
 * Runs one FFmpeg audio codec, mono and in one direction, both fixed by Init. Encode gathers
 * 16-bit samples in m_buf until a codec frame is full, then SendBlock converts and submits it and
 * TakePacket fetches a packet. Decode sends a packet, DecodeFrame appends each resulting frame to
 * m_buf as 16-bit mono, and HandOut gives it away in pieces of kBlock bytes. Bytes left over stay
 * at the front of m_buf for the next call, so the calls of one stream must come in order and one
 * at a time.
 */
#include "CQVCodecAudio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qvDebug.h"
#include "qvFFmpeg.h"

namespace {

AVCodecID IdOf(uint32_t codec)
{
    switch (codec) {
    case CQVCodecAudio::kPcm:
        return AV_CODEC_ID_PCM_S16LE;
    case CQVCodecAudio::kAlaw:
        return AV_CODEC_ID_PCM_ALAW;
    case CQVCodecAudio::kAac:
        return AV_CODEC_ID_AAC;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// 16-bit samples when the encoder takes them, else float (planar or not:
// the same bytes for one channel).
AVSampleFormat EncoderFormat(const AVCodec* codec)
{
    // An encoder that lists no formats is given 16-bit samples.
    if (!codec->sample_fmts)
        return AV_SAMPLE_FMT_S16;
    AVSampleFormat other = AV_SAMPLE_FMT_NONE;
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P)
            return *f;
        if (*f == AV_SAMPLE_FMT_FLTP || *f == AV_SAMPLE_FMT_FLT)
            other = *f;
    }
    // Still AV_SAMPLE_FMT_NONE when the list has neither 16-bit nor float samples; OpenContext
    // then fails.
    return other;
}

uint32_t RoundUp256(uint32_t n)
{
    // 1 gives 256, 256 stays 256, 257 gives 512.
    return (n + 255) & ~255u;
}

} // namespace

int CQVCodecAudio::Init(uint32_t codec, uint32_t encode, uint32_t sampleRate, uint32_t channels,
                        uint32_t bitRate)
{
    // An open codec is kept as it is and the new arguments are not compared; changing them takes a
    // Clean first.
    if (m_ctx)
        return 1;
    // The layouts, the two bytes per sample and the buffer arithmetic below all assume one
    // channel.
    if (channels != 1)
        return 0;
    if (!qvFFmpeg()) {
        qvDebugOut("CQVCodecAudio::Init. FFmpeg not loaded, CodecID=%u", codec);
        return 0;
    }
    // OpenContext returns at the first failure with its earlier allocations in the members, and
    // Clean frees them.
    if (!OpenContext(codec, encode, sampleRate, bitRate)) {
        Clean();
        return 0;
    }
    m_encode = encode ? 1 : 0;
    m_sampleRate = sampleRate;
    m_bytesPerSample = 2;
    if (m_encode)
        qvDebugOut("CQVCodecAudio::Init. success, frame_size=%d", m_ctx->frame_size);
    return 1;
}

int CQVCodecAudio::OpenContext(uint32_t codec, uint32_t encode, uint32_t sampleRate,
                               uint32_t bitRate)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    const AVCodecID id = IdOf(codec);
    const AVCodec* c = nullptr;
    if (id != AV_CODEC_ID_NONE)
        c = encode ? ff->avcodec_find_encoder(id) : ff->avcodec_find_decoder(id);
    if (!c) {
        qvDebugOut(encode ? "CQVCodecAudio::Init. find_encoder, CodecID=%u"
                          : "CQVCodecAudio::Init. find_decoder, CodecID=%u",
                   static_cast<unsigned>(id));
        return 0;
    }
    m_ctx = ff->avcodec_alloc_context3(c);
    if (!m_ctx) {
        qvDebugOut("CQVCodecAudio::Init. alloc_context3, CodecID=%u", static_cast<unsigned>(id));
        return 0;
    }
    m_ctx->codec_type = AVMEDIA_TYPE_AUDIO;
    m_ctx->bit_rate = bitRate;
    m_ctx->sample_rate = static_cast<int>(sampleRate);
    m_ctx->thread_count = 1;
    if (ff->av_channel_layout_from_mask(&m_ctx->ch_layout, AV_CH_LAYOUT_MONO) < 0)
        return 0;
    // A request only when decoding: the decoder may deliver another format, which is why
    // DecodeFrame looks at the format of each frame.
    m_ctx->sample_fmt = encode ? EncoderFormat(c) : AV_SAMPLE_FMT_S16;
    if (m_ctx->sample_fmt == AV_SAMPLE_FMT_NONE) {
        qvDebugOut("CQVCodecAudio::Init. no sample format, CodecID=%u", static_cast<unsigned>(id));
        return 0;
    }
    if (id == AV_CODEC_ID_AAC) {
        m_ctx->profile = FF_PROFILE_AAC_LOW;
        // An AAC-LC frame has 1024 samples, so Encode gathers 2048 bytes for each one.
        m_ctx->frame_size = 1024;
    }
    m_frame = ff->av_frame_alloc();
    m_packet = ff->av_packet_alloc();
    if (!m_frame || !m_packet || ff->avcodec_open2(m_ctx, c, nullptr) < 0) {
        qvDebugOut("CQVCodecAudio::Init. open2 failed. CodecID=%u", static_cast<unsigned>(id));
        return 0;
    }
    // The PCM codecs code any count of samples: one block a frame.
    m_frameSamples = m_ctx->frame_size > 0 ? static_cast<uint32_t>(m_ctx->frame_size) : kBlock / 2;
    // Only the encoder needs this block, which holds one frame in the codec's own format: 1024
    // float samples take 4096 bytes. Decoding converts straight into m_buf.
    if (encode) {
        const int bytes = ff->av_get_bytes_per_sample(m_ctx->sample_fmt);
        m_convSize = m_frameSamples * static_cast<uint32_t>(bytes > 0 ? bytes : 2);
        m_conv = static_cast<uint8_t*>(ff->av_malloc(m_convSize));
        if (!m_conv)
            return 0;
    }
    return 1;
}

void CQVCodecAudio::Clean()
{
    const QVFFmpegApi* ff = qvFFmpeg();
    // Also runs after a half-finished OpenContext: the FFmpeg free functions accept null members.
    // m_conv came from av_malloc and goes back through av_free, m_buf came from realloc and goes
    // to free.
    if (ff) {
        ff->avcodec_free_context(&m_ctx);
        ff->av_frame_free(&m_frame);
        ff->av_packet_free(&m_packet);
        ff->swr_free(&m_swr);
        ff->av_free(m_conv);
    }
    m_ctx = nullptr;
    m_frame = nullptr;
    m_packet = nullptr;
    m_swr = nullptr;
    m_conv = nullptr;
    free(m_buf);
    m_buf = nullptr;
    // Samples still waiting in m_buf are dropped, and the encoder is not flushed.
    m_cap = m_fill = m_convSize = m_frameSamples = 0;
    m_encode = m_bytesPerSample = m_sampleRate = m_more = 0;
    m_swrFormat = -1;
    m_pts = 0;
}

// Room for `bytes` more beyond m_fill: made at twice a round size first
// (never moved in the usual flow), grown if a larger frame ever comes.
int CQVCodecAudio::Reserve(uint32_t bytes)
{
    if (m_fill + bytes <= m_cap)
        return 1;
    // Allocates double the rounded need, with a spare kBlock in it, so that later calls seldom
    // have to grow the buffer.
    const uint32_t cap = 2 * RoundUp256(m_fill + bytes + kBlock);
    uint8_t* grown = static_cast<uint8_t*>(realloc(m_buf, cap));
    // A failed realloc leaves m_buf and m_cap as they were, so the samples held are not lost.
    if (!grown)
        return 0;
    m_buf = grown;
    m_cap = cap;
    return 1;
}

int CQVCodecAudio::Encode(const uint8_t* pcm, uint32_t length, uint8_t* out, uint32_t* outSize)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    // A length of 0 is allowed, even with a null pcm: it adds nothing but still encodes a block
    // that is already complete.
    if (!ff || !m_ctx || !m_encode || !outSize || length > kBlock || (length && !pcm))
        return 0;
    const uint32_t block = m_frameSamples * 2;
    if (!m_buf && !Reserve(RoundUp256(block + kBlock)))
        return 0;
    if (!Reserve(length))
        return 0;
    if (length)
        memcpy(m_buf + m_fill, pcm, length);
    m_fill += length;
    // 0 here means that more samples are needed; the caller gets the same 0 for an error.
    if (m_fill < block)
        return 0;
    int got = SendBlock() ? TakePacket(out, outSize) : 0;
    // The block leaves the buffer even when sending failed or no packet came, so a bad block is
    // not tried again. With a block of 2048 and m_fill at 2100, 52 bytes move to the front.
    m_fill -= block;
    memmove(m_buf, m_buf + block, m_fill);
    return got;
}

// The first block of the buffer in the codec's sample format.
int CQVCodecAudio::ToCodecFormat(const uint8_t* pcm, uint32_t samples)
{
    if (m_ctx->sample_fmt == AV_SAMPLE_FMT_S16 || m_ctx->sample_fmt == AV_SAMPLE_FMT_S16P) {
        memcpy(m_conv, pcm, samples * 2);
        return 1;
    }
    // Scales to the range -1 to just below 1: -32768 becomes -1.0 and 16384 becomes 0.5.
    float* f = reinterpret_cast<float*>(m_conv);
    for (uint32_t i = 0; i < samples; ++i) {
        int16_t s;
        memcpy(&s, pcm + 2 * i, 2);
        f[i] = static_cast<float>(s) * (1.0f / 32768.0f);
    }
    return 1;
}

int CQVCodecAudio::SendBlock()
{
    const QVFFmpegApi* ff = qvFFmpeg();
    ToCodecFormat(m_buf, m_frameSamples);
    ff->av_frame_unref(m_frame);
    m_frame->nb_samples = static_cast<int>(m_frameSamples);
    m_frame->format = m_ctx->sample_fmt;
    m_frame->sample_rate = m_ctx->sample_rate;
    // The frame only points into m_conv, with alignment 1 so that no padding is expected and
    // m_convSize fits exactly.
    if (ff->av_channel_layout_from_mask(&m_frame->ch_layout, AV_CH_LAYOUT_MONO) < 0 ||
        ff->avcodec_fill_audio_frame(m_frame, 1, m_ctx->sample_fmt, m_conv,
                                     static_cast<int>(m_convSize), 1) < 0) {
        qvDebugOut("CQVCodecAudio::Encode.fill_audio_frame. failed");
        return 0;
    }
    // Time stamps count samples: 0, 1024, 2048 for AAC. The count moves on even when the send
    // below fails, so later blocks keep their place in time.
    m_frame->pts = m_pts;
    m_pts += m_frameSamples;
    // The frame is not reference-counted: the codec copies what it keeps.
    const int ret = ff->avcodec_send_frame(m_ctx, m_frame);
    ff->av_frame_unref(m_frame);
    if (ret < 0) {
        qvDebugOut("CQVCodecAudio::Encode. encode_audio2. iRet=%d", ret);
        return 0;
    }
    return 1;
}

int CQVCodecAudio::TakePacket(uint8_t* out, uint32_t* outSize)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    const int ret = ff->avcodec_receive_packet(m_ctx, m_packet);
    // Not an error: the encoder may hold back its first input before it gives a packet.
    if (ret == AVERROR(EAGAIN))
        return 0;
    if (ret < 0) {
        qvDebugOut("CQVCodecAudio::Encode. encode_audio2. iRet=%d", ret);
        return 0;
    }
    int ok = 0;
    // outSize carries the room in and the packet size out. A packet that does not fit is dropped,
    // not kept for the next call, and outSize stays unchanged.
    if (out && static_cast<uint32_t>(m_packet->size) <= *outSize) {
        memcpy(out, m_packet->data, static_cast<size_t>(m_packet->size));
        *outSize = static_cast<uint32_t>(m_packet->size);
        ok = 1;
    } else {
        qvDebugOut("CQVCodecAudio::Encode. packet of %d bytes, room %u", m_packet->size, *outSize);
    }
    ff->av_packet_unref(m_packet);
    return ok;
}

int CQVCodecAudio::Decode(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t* outSize)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    // HandOut copies a whole kBlock without a check of its own, so smaller room is refused here.
    if (!ff || !m_ctx || m_encode || !out || !outSize || *outSize < kBlock)
        return 0;
    // The caller repeats the call with the same packet until it gets 0. If two and a half blocks
    // are waiting after decoding, the calls return 1, 1 and 0, and the half block stays for the
    // next packet.
    if (m_more) {
        if (m_fill >= kBlock)
            return HandOut(out, outSize);
        m_more = 0;
        return 0;
    }
    if (!packet || !length || length > INT32_MAX)
        return 0;
    // A packet that is not reference-counted: the decoder copies it.
    m_packet->data = const_cast<uint8_t*>(packet);
    m_packet->size = static_cast<int>(length);
    int ret = ff->avcodec_send_packet(m_ctx, m_packet);
    // The caller's memory is not ours after this call, so m_packet must not go on pointing at it.
    m_packet->data = nullptr;
    m_packet->size = 0;
    int frames = 0;
    // One packet may give several frames, so this reads until the decoder has no more; the
    // negative result that ends the loop is normal once a frame has come. A failed send skips the
    // loop and leaves frames at 0.
    while (ret >= 0) {
        ret = ff->avcodec_receive_frame(m_ctx, m_frame);
        if (ret < 0)
            break;
        const int ok = DecodeFrame(m_frame);
        ff->av_frame_unref(m_frame);
        if (!ok)
            return 0;
        ++frames;
    }
    if (!frames) {
        qvDebugOut("CQVCodecAudio::Decode. decode_audio4, iRet=%d", ret);
        return 0;
    }
    // The samples stay in m_buf and m_more stays 0, so the next call decodes a new packet and adds
    // to them.
    if (m_fill < kBlock) {
        qvDebugOut("CQVCodecAudio::Decode. sample not enough, m_uDataSize=%u", m_fill);
        return 0;
    }
    return HandOut(out, outSize);
}

// Converts one decoded frame to 16-bit mono at the end of the buffer.
int CQVCodecAudio::DecodeFrame(const AVFrame* frame)
{
    const QVFFmpegApi* ff = qvFFmpeg();
    if (frame->nb_samples <= 0)
        return 1;
    // swr_free also sets m_swr to null, so the test below builds a converter for the new format.
    if (m_swr && frame->format != m_swrFormat)
        ff->swr_free(&m_swr);
    if (!m_swr) {
        AVChannelLayout mono{};
        int ok = ff->av_channel_layout_from_mask(&mono, AV_CH_LAYOUT_MONO) >= 0;
        // Both sides use the same rate and layout, so only the sample format changes and the
        // output needs no more room than nb_samples.
        ok = ok &&
            ff->swr_alloc_set_opts2(&m_swr, &mono, AV_SAMPLE_FMT_S16,
                                    static_cast<int>(m_sampleRate), &mono,
                                    static_cast<AVSampleFormat>(frame->format),
                                    static_cast<int>(m_sampleRate), 0, nullptr) >= 0;
        ff->av_channel_layout_uninit(&mono);
        if (!ok || ff->swr_init(m_swr) < 0) {
            qvDebugOut("CQVCodecAudio::Decode. CvtInit falied");
            ff->swr_free(&m_swr);
            return 0;
        }
        m_swrFormat = frame->format;
    }
    const uint32_t bytes = static_cast<uint32_t>(frame->nb_samples) * 2;
    if (!m_buf && !Reserve(RoundUp256(bytes + kBlock)))
        return 0;
    if (!Reserve(bytes))
        return 0;
    // Taken after Reserve, which may move m_buf.
    uint8_t* dst = m_buf + m_fill;
    const int n =
        ff->swr_convert(m_swr, &dst, frame->nb_samples,
                        const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n < 0) {
        qvDebugOut("CQVCodecAudio::Decode. swr_convert iSampleLen=%d", n);
        return 0;
    }
    // Counts what swr_convert really wrote, at two bytes per sample.
    m_fill += static_cast<uint32_t>(n) * 2;
    return 1;
}

// The flag stays set after every block handed out, also when less than a
// block remains: the caller's next call with the same packet must end the
// packet with 0, not decode it a second time.
int CQVCodecAudio::HandOut(uint8_t* out, uint32_t* outSize)
{
    // Needs at least kBlock bytes in m_buf, which both callers check first.
    memcpy(out, m_buf, kBlock);
    m_fill -= kBlock;
    memmove(m_buf, m_buf + kBlock, m_fill);
    *outSize = kBlock;
    m_more = 1;
    return 1;
}
