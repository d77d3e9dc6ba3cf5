/*
 * Codes 16-bit samples to A-law bytes through a lookup table and back by arithmetic. ExpandInt
 * defines the value of each code, and Build derives the table from those values, so the two
 * directions agree. Encode reads the table directly and relies on the constructor having built it;
 * the static Compress can run without an object and so makes sure of it itself.
 */
#include "CQVExtAudioCodeG711A.h"

#include <cstring>
#include <mutex>

namespace {

uint8_t g_table[16384];
std::once_flag g_built;

int ExpandInt(uint8_t code)
{
    // The XOR leaves bit 7 alone, so the sign can be read from code below; a set bit means
    // positive. Code 0xD5 gives segment 0, step 0 and the value 8, and 0x55 gives -8.
    const uint8_t t = code ^ 0x55;
    const int seg = (t >> 4) & 7;
    const int step = t & 0x0F;
    const int v = seg == 0 ? 16 * step + 8 : (2 * step + 33) << (seg + 2);
    return (code & 0x80) ? v : -v;
}

// Each code covers the samples up to the midpoint of its expanded value and
// the next code's, on the table's grid of 4 sample values; the negative
// half mirrors the positive half.
void Build()
{
    int i = 0;
    for (int j = 0; j < 128; ++j) {
        // For j = 0 the values are 8 and 24, so end is (24 + 8 + 4) >> 3 = 4: entries 0 to 3,
        // samples 0 to 15.
        const int end = j == 127 ? 8192
                                 : (ExpandInt(static_cast<uint8_t>((j + 1) ^ 0xD5)) +
                                    ExpandInt(static_cast<uint8_t>(j ^ 0xD5)) + 4) >>
                3;
        for (; i < end; ++i) {
            g_table[8192 + i] = static_cast<uint8_t>(j ^ 0xD5);
            if (i > 0)
                g_table[8192 - i] = static_cast<uint8_t>(j ^ 0x55);
        }
    }
    // The mirror loop stops at i = 8191, which is entry 1, so the lowest samples take their
    // neighbour's code.
    g_table[0] = g_table[1];
}

} // namespace

CQVExtAudioCodeG711A::CQVExtAudioCodeG711A()
{
    std::call_once(g_built, Build);
}

uint8_t CQVExtAudioCodeG711A::Compress(int16_t sample)
{
    std::call_once(g_built, Build);
    return g_table[(sample + 32768) >> 2];
}

int16_t CQVExtAudioCodeG711A::Expand(uint8_t code)
{
    return static_cast<int16_t>(ExpandInt(code));
}

int CQVExtAudioCodeG711A::Encode(void*, const uint8_t* pcm, uint32_t size, uint8_t* out,
                                 uint32_t* outSize)
{
    const uint32_t n = size / 2;
    if (!outSize || *outSize < n || (n && (!pcm || !out)))
        return 0;
    for (uint32_t i = 0; i < n; ++i) {
        int16_t s;
        memcpy(&s, pcm + 2 * i, 2);
        out[i] = g_table[(s + 32768) >> 2];
    }
    *outSize = n;
    return 1;
}

int CQVExtAudioCodeG711A::Decode(void*, const uint8_t* data, uint32_t size, uint8_t* out,
                                 uint32_t* outSize)
{
    // The first size test keeps 2 * size from wrapping in the room check after it.
    if (!outSize || size > UINT32_MAX / 2 || *outSize < 2 * size || (size && (!data || !out)))
        return 0;
    for (uint32_t i = 0; i < size; ++i) {
        const int16_t s = Expand(data[i]);
        memcpy(out + 2 * i, &s, 2);
    }
    *outSize = 2 * size;
    return 1;
}
