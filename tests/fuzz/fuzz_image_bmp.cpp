// BMP files as a page or another program may hand them to the image
// conversion: loaded from disk by CQVImageBmp; a loaded picture is read
// out, saved and loaded again, and must come back (with the same pixels
// when it was bottom-up).
//
// Input: the file's bytes.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CQVImageBmp.h"
#include "QVFuzzTemp.h"

namespace {

std::string TempPath(const char* name)
{
    return qvFuzzTempPath("fuzz_image_bmp") + name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 1 << 20)
        return 0;
    static const std::string in = TempPath(".in.bmp"), out = TempPath(".out.bmp");
    std::ofstream(in, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(pData), static_cast<std::streamsize>(uSize));
    CQVImageBmp bmp;
    if (bmp.Load(in.c_str())) {
        QVBitmapInfoHeader h{};
        bmp.GetBits(&h, nullptr);
        std::vector<uint8_t> pixels(h.sizeImage);
        bmp.GetBits(nullptr, pixels.data());
        if (bmp.Save(out.c_str())) {
            CQVImageBmp again;
            if (!again.Load(out.c_str()))
                __builtin_trap();
            // A top-down picture comes back bottom-up, its rows reversed.
            std::vector<uint8_t> back(h.sizeImage);
            again.GetBits(nullptr, back.data());
            if (h.height > 0 && back != pixels)
                __builtin_trap();
        }
    }
    unlink(in.c_str());
    unlink(out.c_str());
    return 0;
}
