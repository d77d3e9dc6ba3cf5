/*
 * Loads the FFmpeg libraries with dlopen, fills a table of their functions and publishes a pointer
 * to it that any thread can read without the lock. One Binding holds the names, handles, table and
 * reference count. The first load opens the libraries, looks up the symbols and compares versions,
 * then publishes; the last free withdraws the pointer before it closes them. Library names can be
 * replaced only while no reference is held.
 */
#include "qvFFmpeg.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>

#include "CQVLog.h"
#include "qvOsLock.h"

namespace {

// Indexed by QVFFmpegLib, like kMajors below, so the order of both must follow that enum.
const char* const kSonames[QV_FF_LIBS] = {
    "libavcodec.so.59",   "libavformat.so.59", "libavutil.so.57",
    "libswresample.so.4", "libswscale.so.6",
};
const unsigned kMajors[QV_FF_LIBS] = {
    LIBAVCODEC_VERSION_MAJOR,    LIBAVFORMAT_VERSION_MAJOR, LIBAVUTIL_VERSION_MAJOR,
    LIBSWRESAMPLE_VERSION_MAJOR, LIBSWSCALE_VERSION_MAJOR,
};

struct Binding {
    CQVMutex lock;
    const char* names[QV_FF_LIBS] QV_GUARDED_BY(lock) = {};
    void* libs[QV_FF_LIBS] QV_GUARDED_BY(lock) = {};
    // Filled and cleared under the lock; read without it through `bound`
    // while a reference is held.
    QVFFmpegApi api QV_GUARDED_BY(lock) = {};
    uint32_t refs QV_GUARDED_BY(lock) = 0;
    // Set with the table complete; read by qvFFmpeg() on any thread.
    std::atomic<const QVFFmpegApi*> bound{nullptr};
};

Binding& TheBinding()
{
    // Made on first use, and the language makes that safe when several threads arrive together.
    static Binding b;
    return b;
}

const char* NameOf(const Binding& b, uint32_t lib) QV_REQUIRES(b.lock)
{
    return b.names[lib] ? b.names[lib] : kSonames[lib];
}

void Unload(Binding& b) QV_REQUIRES(b.lock)
{
    // The pointer goes first, so that later calls of qvFFmpeg get null before the code is
    // unmapped. A thread that already has the table is protected only by its own reference.
    b.bound.store(nullptr);
    for (void*& lib : b.libs) {
        // After a load that failed half-way the remaining handles are null and are skipped.
        if (lib)
            dlclose(lib);
        lib = nullptr;
    }
    b.api = QVFFmpegApi{};
}

// Every entry point from its library; 0 at the first one missing.
int LookUp(Binding& b) QV_REQUIRES(b.lock)
{
// Expands once per entry. The return inside it leaves LookUp itself, and DllLoad then unloads
// everything.
#define QV_FF_LOOKUP(lib, name)                                                                    \
    b.api.name = reinterpret_cast<decltype(b.api.name)>(dlsym(b.libs[lib], #name));                \
    if (!b.api.name) {                                                                             \
        qvFFmpegLog("DLLLoad: '%s' lacks '%s'", NameOf(b, lib), #name);                            \
        return 0;                                                                                  \
    }
    QV_FFMPEG_ENTRIES(QV_FF_LOOKUP)
#undef QV_FF_LOOKUP
    return 1;
}

// The majors the structures of our headers belong to.
int VersionsMatch(const Binding& b) QV_REQUIRES(b.lock)
{
    // FFmpeg packs a version as major, minor and micro with the major from bit 16 up: 59.37.100 is
    // 3876196, and shifted right by 16 it gives 59.
    const unsigned found[QV_FF_LIBS] = {
        b.api.avcodec_version() >> 16, b.api.avformat_version() >> 16,
        b.api.avutil_version() >> 16,  b.api.swresample_version() >> 16,
        b.api.swscale_version() >> 16,
    };
    for (uint32_t i = 0; i < QV_FF_LIBS; ++i) {
        if (found[i] != kMajors[i]) {
            qvFFmpegLog("DLLLoad: '%s' is major %u, not %u", NameOf(b, i), found[i], kMajors[i]);
            return 0;
        }
    }
    return 1;
}

int DllLoad(Binding& b) QV_REQUIRES(b.lock)
{
    for (uint32_t i = 0; i < QV_FF_LIBS; ++i) {
        // RTLD_NOW resolves the library's function references here, so an unmet one fails the load
        // and not a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded
        // afterwards.
        b.libs[i] = dlopen(NameOf(b, i), RTLD_NOW | RTLD_LOCAL);
        if (!b.libs[i]) {
            // Read before Unload, because dlclose may replace the message.
            const char* why = dlerror();
            qvFFmpegLog("DLLLoad: Load '%s' failed, Error=%s", NameOf(b, i), why ? why : "");
            Unload(b);
            return 0;
        }
    }
    // The order matters: VersionsMatch calls through the table that LookUp fills.
    if (!LookUp(b) || !VersionsMatch(b)) {
        Unload(b);
        return 0;
    }
    return 1;
}

// FFmpeg's lines are not wanted in the engine's output.
void DiscardLine(void*, int, const char*, va_list)
{
}

} // namespace

int qvFFmpegLoad()
{
    Binding& b = TheBinding();
    CQVMutexGuard guard(b.lock);
    if (b.refs) {
        ++b.refs;
        return 1;
    }
    if (!DllLoad(b))
        return 0;
    b.api.av_log_set_callback(DiscardLine);
    b.api.av_log_set_level(AV_LOG_QUIET);
    b.refs = 1;
    // Published last, when the table is complete and logging is silenced.
    b.bound.store(&b.api);
    return 1;
}

void qvFFmpegFree()
{
    Binding& b = TheBinding();
    CQVMutexGuard guard(b.lock);
    if (!b.refs)
        return;
    if (--b.refs == 0)
        Unload(b);
}

const QVFFmpegApi* qvFFmpeg()
{
    return TheBinding().bound.load();
}

uint32_t qvFFmpegRefs()
{
    Binding& b = TheBinding();
    CQVMutexGuard guard(b.lock);
    return b.refs;
}

uint32_t qvFFmpegErrorIndex(int error)
{
    static const int kTagged[] = {
        AVERROR_BSF_NOT_FOUND,
        AVERROR_BUG,
        AVERROR_BUFFER_TOO_SMALL,
        AVERROR_DECODER_NOT_FOUND,
        AVERROR_DEMUXER_NOT_FOUND,
        AVERROR_ENCODER_NOT_FOUND,
        AVERROR_EOF,
        AVERROR_EXIT,
        AVERROR_EXTERNAL,
        AVERROR_FILTER_NOT_FOUND,
        AVERROR_INVALIDDATA,
        AVERROR_MUXER_NOT_FOUND,
        AVERROR_OPTION_NOT_FOUND,
        AVERROR_PATCHWELCOME,
    };
    // The result is the place in the table, so moving an entry changes what callers get:
    // AVERROR_EOF gives 6, while AVERROR(EINVAL) is not listed and gives 65535.
    for (uint32_t i = 0; i < sizeof(kTagged) / sizeof(kTagged[0]); ++i) {
        if (kTagged[i] == error)
            return i;
    }
    return 65535;
}

void qvFFmpegLog(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, so a line of 1023 characters still fits
    // with its terminator and one of 1024 is dropped.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(line))
        return;
    // Passed as an argument so that percent signs in the finished line are not read as formats
    // again.
    qvLog(0, "%s", line);
}

int qvFFmpegSetLibNames(const char* const names[QV_FF_LIBS])
{
    Binding& b = TheBinding();
    CQVMutexGuard guard(b.lock);
    if (b.refs)
        return 0;
    // Only the pointers are kept, so the strings must stay valid as long as they may be used for
    // loading or logging. A single null entry falls back to its soname in NameOf.
    for (uint32_t i = 0; i < QV_FF_LIBS; ++i)
        b.names[i] = names ? names[i] : nullptr;
    return 1;
}
