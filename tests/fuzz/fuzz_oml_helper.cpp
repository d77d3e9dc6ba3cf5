// The twelve OML helper methods the hosts' script objects offer (omlEncode
// to omlDeleteEle), on texts, paths and parts from the input; each answer
// must be a text (never null).
//
// Input: byte 0 the method, byte 1 count, byte 2 position; then five
// NUL-separated fields: text, path, name, class, content.
#include <string>

#include "CQVOMLHelper.h"
#include "QVFuzzFields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 3 || uSize > 65536)
        return 0;
    const uint32_t count = pData[1] == 0xFF ? 0xFFFFFFFFu : pData[1];
    const uint32_t position = pData[2] == 0xFF ? 0xFFFFFFFFu : pData[2];
    QVFuzzFields f(pData + 3, uSize - 3, 5);
    CQVOMLHelper h;
    if (!h.Init())
        return 0;
    const char* r = nullptr;
    switch (pData[0] % 12) {
    case 0:
        r = h.omlEncode(f[0]);
        break;
    case 1:
        r = h.omlDecode(f[0]);
        break;
    case 2:
        r = h.omlNewEle(f[2], f[3], f[4]);
        break;
    case 3:
        r = h.omlGetEle(f[0], f[1], count, position);
        break;
    case 4:
        r = h.omlGetName(f[0], f[1]);
        break;
    case 5:
        r = h.omlGetClass(f[0], f[1]);
        break;
    case 6:
        r = h.omlGetContent(f[0], f[1]);
        break;
    case 7:
        r = h.omlSetName(f[0], f[1], f[2]);
        break;
    case 8:
        r = h.omlSetClass(f[0], f[1], f[3]);
        break;
    case 9:
        r = h.omlSetContent(f[0], f[1], f[4]);
        break;
    case 10:
        r = h.omlInsertEle(f[0], f[1], position, f[2], f[3], f[4]);
        break;
    case 11:
        r = h.omlDeleteEle(f[0], f[1], count, position);
        break;
    }
    if (r == nullptr)
        __builtin_trap();
    // The answer is read again as a text, as a script would (from its own
    // copy: the helper's answer lives until its next operation).
    const std::string copy = r;
    h.omlGetContent(copy.c_str(), f[1]);
    h.Release();
    return 0;
}
