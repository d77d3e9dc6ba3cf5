// The audio and video modules' references on the FFmpeg binding. Each kind
// keeps its own count and holds one binding reference while its count is
// above 0 and the binding could be had; a load that finds the libraries
// missing still answers 1 (the codecs without FFmpeg keep working) and the
// next load tries again.

#include "IQVExtAudioCode.h"
#include "IQVExtVideoCode.h"
#include "qvDebug.h"
#include "qvFFmpeg.h"
#include "qvOsLock.h"

namespace {

struct CodecRef {
    CQVMutex lock;
    uint32_t count QV_GUARDED_BY(lock) = 0;
    int bound QV_GUARDED_BY(lock) = 0;
};

int Load(CodecRef& ref, const char* name)
{
    CQVMutexGuard guard(ref.lock);
    qvDebugOut("%s: s_sInitCount=%u", name, ref.count);
    ++ref.count;
    if (!ref.bound) {
        ref.bound = qvFFmpegLoad();
        if (!ref.bound)
            qvDebugOut("%s: FFmpeg libraries not bound, codecs that need them are off", name);
    }
    return 1;
}

void Free(CodecRef& ref, const char* name)
{
    CQVMutexGuard guard(ref.lock);
    qvDebugOut("%s: s_sInitCount=%u", name, ref.count);
    if (!ref.count)
        return;
    if (--ref.count == 0 && ref.bound) {
        qvFFmpegFree();
        ref.bound = 0;
    }
}

CodecRef g_audio;
CodecRef g_video;

} // namespace

int qvExtAudioCodecLoad()
{
    return Load(g_audio, "qvExtAudioCodecLoad");
}

void qvExtAudioCodecFree()
{
    Free(g_audio, "qvExtAudioCodecFree");
}

int qvExtVideoCodecLoad()
{
    return Load(g_video, "qvExtVideoCodecLoad");
}

void qvExtVideoCodecFree()
{
    Free(g_video, "qvExtVideoCodecFree");
}
