// The run-time binding of the FFmpeg 5.1 libraries (libavcodec 59,
// libavformat 59, libavutil 57, libswresample 4, libswscale 6). The engine
// never links them: qvFFmpegLoad opens the five libraries by their sonames
// with dlopen, checks each one's major version against the headers the
// engine was built with (they give the structures' layouts) and looks up
// every entry point of QVFFmpegApi by name. A missing library, a wrong major
// or one missing entry point fails the binding as a whole and leaves nothing
// loaded, so the engine runs on without AAC, H.264 and HEVC.
//
// The binding is reference-counted: the first qvFFmpegLoad binds, the last
// qvFFmpegFree unbinds. qvFFmpeg() hands out the table only while a
// reference is held; a caller that finds none fails instead of calling into
// an unloaded library. FFmpeg's own log lines are discarded.
//
// Threads: load, free and the name hook are serialised by one lock; the
// table is read-only while bound. A caller must hold its reference for as
// long as it uses what it got through the table.
#pragma once
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// The five libraries, in load order.
enum QVFFmpegLib : uint32_t {
    QV_FF_AVCODEC = 0,
    QV_FF_AVFORMAT,
    QV_FF_AVUTIL,
    QV_FF_SWRESAMPLE,
    QV_FF_SWSCALE,
    QV_FF_LIBS,
};

// Every entry point the coders and the media-file code call, with the
// library each is taken from: FFmpeg 5.1's send/receive coding calls,
// packets, image arrays, channel layouts and codec parameters.
#define QV_FFMPEG_ENTRIES(X)                                                                       \
    X(QV_FF_AVCODEC, avcodec_version)                                                              \
    X(QV_FF_AVCODEC, avcodec_find_encoder)                                                         \
    X(QV_FF_AVCODEC, avcodec_find_encoder_by_name)                                                 \
    X(QV_FF_AVCODEC, avcodec_find_decoder)                                                         \
    X(QV_FF_AVCODEC, avcodec_alloc_context3)                                                       \
    X(QV_FF_AVCODEC, avcodec_free_context)                                                         \
    X(QV_FF_AVCODEC, avcodec_open2)                                                                \
    X(QV_FF_AVCODEC, avcodec_send_frame)                                                           \
    X(QV_FF_AVCODEC, avcodec_receive_packet)                                                       \
    X(QV_FF_AVCODEC, avcodec_send_packet)                                                          \
    X(QV_FF_AVCODEC, avcodec_receive_frame)                                                        \
    X(QV_FF_AVCODEC, avcodec_fill_audio_frame)                                                     \
    X(QV_FF_AVCODEC, avcodec_parameters_from_context)                                              \
    X(QV_FF_AVCODEC, avcodec_parameters_to_context)                                                \
    X(QV_FF_AVCODEC, av_packet_alloc)                                                              \
    X(QV_FF_AVCODEC, av_packet_free)                                                               \
    X(QV_FF_AVCODEC, av_packet_unref)                                                              \
    X(QV_FF_AVFORMAT, avformat_version)                                                            \
    X(QV_FF_AVFORMAT, av_find_input_format)                                                        \
    X(QV_FF_AVFORMAT, avformat_open_input)                                                         \
    X(QV_FF_AVFORMAT, avformat_find_stream_info)                                                   \
    X(QV_FF_AVFORMAT, avformat_close_input)                                                        \
    X(QV_FF_AVFORMAT, avformat_alloc_output_context2)                                              \
    X(QV_FF_AVFORMAT, avformat_free_context)                                                       \
    X(QV_FF_AVFORMAT, avformat_new_stream)                                                         \
    X(QV_FF_AVFORMAT, avformat_write_header)                                                       \
    X(QV_FF_AVFORMAT, av_write_trailer)                                                            \
    X(QV_FF_AVFORMAT, av_interleaved_write_frame)                                                  \
    X(QV_FF_AVFORMAT, av_write_frame)                                                              \
    X(QV_FF_AVFORMAT, av_read_frame)                                                               \
    X(QV_FF_AVFORMAT, av_seek_frame)                                                               \
    X(QV_FF_AVFORMAT, avio_open)                                                                   \
    X(QV_FF_AVFORMAT, avio_closep)                                                                 \
    X(QV_FF_AVUTIL, avutil_version)                                                                \
    X(QV_FF_AVUTIL, av_log_set_level)                                                              \
    X(QV_FF_AVUTIL, av_log_set_callback)                                                           \
    X(QV_FF_AVUTIL, av_opt_set)                                                                    \
    X(QV_FF_AVUTIL, av_opt_set_int)                                                                \
    X(QV_FF_AVUTIL, av_opt_get_double)                                                             \
    X(QV_FF_AVUTIL, av_dict_set)                                                                   \
    X(QV_FF_AVUTIL, av_dict_free)                                                                  \
    X(QV_FF_AVUTIL, av_image_fill_arrays)                                                          \
    X(QV_FF_AVUTIL, av_image_get_buffer_size)                                                      \
    X(QV_FF_AVUTIL, av_frame_alloc)                                                                \
    X(QV_FF_AVUTIL, av_frame_free)                                                                 \
    X(QV_FF_AVUTIL, av_frame_unref)                                                                \
    X(QV_FF_AVUTIL, av_get_bytes_per_sample)                                                       \
    X(QV_FF_AVUTIL, av_malloc)                                                                     \
    X(QV_FF_AVUTIL, av_free)                                                                       \
    X(QV_FF_AVUTIL, av_channel_layout_from_mask)                                                   \
    X(QV_FF_AVUTIL, av_channel_layout_uninit)                                                      \
    X(QV_FF_AVUTIL, av_strerror)                                                                   \
    X(QV_FF_SWRESAMPLE, swresample_version)                                                        \
    X(QV_FF_SWRESAMPLE, swr_alloc_set_opts2)                                                       \
    X(QV_FF_SWRESAMPLE, swr_init)                                                                  \
    X(QV_FF_SWRESAMPLE, swr_convert)                                                               \
    X(QV_FF_SWRESAMPLE, swr_free)                                                                  \
    X(QV_FF_SWSCALE, swscale_version)                                                              \
    X(QV_FF_SWSCALE, sws_getCachedContext)                                                         \
    X(QV_FF_SWSCALE, sws_freeContext)                                                              \
    X(QV_FF_SWSCALE, sws_scale)                                                                    \
    X(QV_FF_SWSCALE, sws_getDefaultFilter)                                                         \
    X(QV_FF_SWSCALE, sws_freeFilter)

// The table: one pointer per entry point, called with FFmpeg's own
// argument lists (e.g. ff->avcodec_send_frame(ctx, frame)).
struct QVFFmpegApi {
#define QV_FF_MEMBER(lib, name) decltype(&::name) name;
    QV_FFMPEG_ENTRIES(QV_FF_MEMBER)
#undef QV_FF_MEMBER
};

// Takes one reference; the first binds the libraries (discarding FFmpeg's
// log lines). 1, or 0 when they cannot be bound (nothing stays loaded and
// the next call tries again from the start).
int qvFFmpegLoad();
// Drops one reference; the last unloads the libraries and clears the table.
// Ignored with no reference held.
void qvFFmpegFree();
// The table while a reference is held, else null.
const QVFFmpegApi* qvFFmpeg();
// References held now (tests).
uint32_t qvFFmpegRefs();

// The position 0 to 13 of one of FFmpeg's tagged error codes (bitstream
// filter not found, bug, buffer too small, decoder, demuxer and encoder not
// found, end of file, exit, external, filter not found, invalid data, muxer
// and option not found, patch welcome), or 65535 for any other code.
uint32_t qvFFmpegErrorIndex(int error);

// Writes one line (at most 1024 bytes, longer ones are dropped) to the
// engine log at level 0.
void qvFFmpegLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test hook: the file names dlopen is given, in QVFFmpegLib order (null
// restores the sonames). Only taken while nothing is bound; 1 or 0.
int qvFFmpegSetLibNames(const char* const names[QV_FF_LIBS]);
