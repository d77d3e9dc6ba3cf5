/* Preloaded into a real browser that loads a plug-in built with
 * AddressSanitizer: the sanitizer refuses libraries opened with
 * RTLD_DEEPBIND, which QtWebKit's plug-in loader asks for. The flag is
 * dropped; everything else reaches the loader (through the sanitizer's own
 * dlopen) unchanged. The plug-in exports only its entry points and binds
 * its own code locally, so what it binds does not change. Test builds
 * only; built without the sanitizer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

void* dlopen(const char* file, int mode)
{
    static void* (*next)(const char*, int);
    if (!next)
        next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    return next ? next(file, mode & ~RTLD_DEEPBIND) : NULL;
}
