// The URL cache's index file ("index.dat", 544-byte records of URL, local
// path and digest) as another process or a damaged disk may leave it: the
// cache reads it for every lookup, addition and removal. Files outside the
// cache folder must never be touched, whatever a record says: a canary
// file beside the folder (which records may name, see cache.dict) must
// survive every input. Runs in the fuzz jail (QVFuzzJail.h).
//
// Input: a chunk with the index file's bytes (the string "@D" in it stands
// for the cache folder, "@C" for the canary's path), then chunks of
// operations: byte 0 the operation (0 look up, 1 add, 2 add in place, 3
// delete), byte 1 bit 7 take the URL of record (byte 1 & 0x7F) of the
// index, else the rest of the chunk is the URL.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CQVCache.h"
#include "QVFuzzInput.h"
#include "QVFuzzJail.h"
#include "qvDebug.h"

namespace {

std::string g_dir, g_canary, g_source, g_inside;

void Write(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void Replace(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    qvFuzzJail();
    const std::string root = getenv("QV_TEST_ROOT");
    g_dir = root + "/cache";
    g_canary = root + "/canary.txt";
    g_source = root + "/source.txt";
    g_inside = g_dir + "/inside.txt";
    mkdir(g_dir.c_str(), 0700);
    Write(g_source, "source bytes");
    qvCacheInit();
    qvCacheSetDir("c", g_dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    std::vector<uint8_t> chunk;
    in.Chunk(&chunk);
    std::string index(chunk.begin(), chunk.end());
    Replace(index, "@D", g_dir);
    Replace(index, "@C", g_canary);
    if (index.size() > 64 * 544)
        index.resize(64 * 544);
    // A fresh folder: the index, one file inside, the canary outside.
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    mkdir(g_dir.c_str(), 0700);
    Write(g_dir + "/index.dat", index);
    Write(g_inside, "inside");
    Write(g_canary, "canary");
    for (int n = 0; n < 8 && in.Chunk(&chunk); ++n) {
        QVFuzzInput op(chunk.data(), chunk.size());
        const uint8_t what = op.Byte();
        const uint8_t pick = op.Byte();
        std::string url(reinterpret_cast<const char*>(op.Rest()), op.Left());
        if (pick & 0x80) {
            const size_t at = size_t(pick & 0x7F) * sizeof(QVCacheRecord);
            url = at < index.size() ? std::string(index.c_str() + at) : std::string();
        }
        url = url.c_str(); // up to the first NUL
        char local[256] = {};
        char time[64] = {};
        uint64_t size = 0;
        uint8_t sha[32];
        int exists = 0;
        switch (what % 4) {
        case 0:
            qvCacheGetInfo("c", url.c_str(), local, &size, time, sha);
            break;
        case 1:
            qvCacheAdd("c", url.c_str(), g_source.c_str(), nullptr, local, &exists);
            break;
        case 2:
            qvCacheAdd("c", url.c_str(), g_inside.c_str(), nullptr, local, &exists);
            break;
        case 3:
            qvCacheDelete("c", url.c_str());
            break;
        }
    }
    // Nothing outside the cache folder was removed or changed.
    std::ifstream canary(g_canary, std::ios::binary);
    std::stringstream got;
    got << canary.rdbuf();
    if (got.str() != "canary" || access(g_source.c_str(), F_OK) != 0)
        __builtin_trap();
    return 0;
}
