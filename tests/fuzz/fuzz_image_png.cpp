// PNG files as a page or another program may hand them to the image
// conversion: loaded from disk by CQVImagePng (with or without the
// 128-byte prefix); a loaded picture is read out, saved and loaded again.
//
// Input: the file's bytes. Files whose header claims more than 4 M pixels
// are skipped: the class would allocate the whole picture before libpng
// finds the data missing, which is allowed but slow to fuzz.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CQVImagePng.h"
#include "QVFuzzTemp.h"
#include "qvDebug.h"

namespace {

std::string TempPath(const char* name)
{
    return qvFuzzTempPath("fuzz_image_png") + name;
}

uint32_t Be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The pixel count the IHDR chunk claims (it follows the signature at 0 or
// at 128); 0 when there is none to read.
uint64_t Claimed(const uint8_t* p, size_t n, size_t at)
{
    if (n < at + 24)
        return 0;
    return uint64_t{Be32(p + at + 16)} * Be32(p + at + 20);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 1 << 20 || Claimed(pData, uSize, 0) > (1u << 22) ||
        Claimed(pData, uSize, 128) > (1u << 22))
        return 0;
    static const std::string in = TempPath(".in.png"), out = TempPath(".out.png");
    std::ofstream(in, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(pData), static_cast<std::streamsize>(uSize));
    CQVImagePng png;
    if (png.Load(in.c_str())) {
        QVBitmapInfoHeader h{};
        png.GetBits(&h, nullptr);
        std::vector<uint8_t> pixels(h.sizeImage);
        png.GetBits(nullptr, pixels.data());
        if (png.Save(out.c_str())) {
            CQVImagePng again;
            if (!again.Load(out.c_str()))
                __builtin_trap();
            std::vector<uint8_t> back(h.sizeImage);
            again.GetBits(nullptr, back.data());
            if (back != pixels)
                __builtin_trap();
        }
    }
    unlink(in.c_str());
    unlink(out.c_str());
    return 0;
}
