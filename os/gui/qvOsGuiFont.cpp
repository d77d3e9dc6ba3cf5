// The installed font families, from fontconfig. Each list loads a
// configuration of its own (a few milliseconds from fontconfig's caches)
// and frees it: the process's default configuration belongs to whoever
// else uses fontconfig in it (a browser), and is never touched.
#include <fontconfig/fontconfig.h>

#include <new>

#include "qvOsGuiDesktop.h"

bool qvOsGuiFontFamilies(std::vector<std::string>* families)
{
    if (!families)
        return false;
    families->clear();
    FcConfig* config = FcInitLoadConfigAndFonts();
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = config && pattern && objects ? FcFontList(config, pattern, objects) : nullptr;
    bool ok = set != nullptr;
    try {
        for (int i = 0; set && i < set->nfont; ++i) {
            FcChar8* name = nullptr;
            // A family named in several languages lists every name.
            for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &name) == FcResultMatch;
                 ++n)
                families->emplace_back(reinterpret_cast<const char*>(name));
        }
    } catch (const std::bad_alloc&) {
        families->clear();
        ok = false;
    }
    if (set)
        FcFontSetDestroy(set);
    if (objects)
        FcObjectSetDestroy(objects);
    if (pattern)
        FcPatternDestroy(pattern);
    if (config)
        FcConfigDestroy(config);
    return ok;
}
