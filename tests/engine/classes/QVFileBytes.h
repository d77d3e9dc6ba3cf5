// Bytes and files for the File class tests: a pseudo-random pattern of a
// seed, and whole files read and written at once.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qvfile {

using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(uint32_t size, uint32_t seed = 7)
{
    Bytes b(size);
    uint32_t x = seed;
    for (uint32_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

} // namespace qvfile
