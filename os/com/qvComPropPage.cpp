/*
 * Provides the task allocator on top of malloc and free, and builds NUL-terminated UTF-16 texts
 * with it.
 */
#include "qvComPropPage.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "qvComBstr.h"

void* CoTaskMemAlloc(size_t bytes)
{
    // malloc(0) may return null, which callers would take for exhausted memory.
    return malloc(bytes ? bytes : 1);
}

void CoTaskMemFree(void* memory)
{
    free(memory);
}

LPOLESTR qvComTaskText(const char* utf8)
{
    BSTR text = qvBstrFromUtf8(utf8 ? utf8 : "");
    if (!text)
        return nullptr;
    const uint32_t units = SysStringLen(text);
    // The BSTR pointer lies inside its block and cannot go to CoTaskMemFree, hence the copy.
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((size_t(units) + 1) * sizeof(OLECHAR)));
    if (copy) {
        memcpy(copy, text, size_t(units) * sizeof(OLECHAR));
        copy[units] = 0;
    }
    SysFreeString(text);
    return copy;
}
