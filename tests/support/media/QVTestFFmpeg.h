// For test programs that bind FFmpeg (qvFFmpeg.h) more than once: three
// libraries that FFmpeg pulls in (pixman through librsvg and cairo, libgomp
// through libsoxr, libssh) allocate blocks when they are loaded and keep
// them in their own data; each unbind unloads them with the blocks still
// held, which LeakSanitizer then reports from an unknown module. Loading
// them once for the whole test process (never unloaded) keeps those blocks
// reachable; the FFmpeg libraries themselves still load and unload.
#pragma once
#include <dlfcn.h>

inline int qvTestPinFFmpegDeps()
{
    static const int pinned = [] {
        int n = 0;
        for (const char* lib : {"libpixman-1.so.0", "libgomp.so.1", "libssh-gcrypt.so.4"})
            n += dlopen(lib, RTLD_NOW | RTLD_LOCAL) != nullptr;
        return n;
    }();
    return pinned;
}

// Pinned once when a test program that includes this header starts.
inline const int kQVFFmpegDepsPinned = qvTestPinFFmpegDeps();
