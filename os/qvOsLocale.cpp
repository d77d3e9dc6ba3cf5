/*
 * Picks Chinese for a LANG such as zh_CN.UTF-8, English when unset.
 */
#include "qvOsLocale.h"

#include <cstdlib>
#include <cstring>

uint32_t qvOsSystemLangId()
{
    const char* lang = getenv("LANG");
    return lang && strncmp(lang, "zh_CN", 5) == 0 ? QV_OS_LANG_CHINESE : QV_OS_LANG_ENGLISH;
}
