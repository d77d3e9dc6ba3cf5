// Splits a fuzz input into the pieces a target hands the engine: selector
// bytes and length-prefixed chunks (a u16 length, big-endian, then that many
// bytes; the last chunk takes what is left when the length runs past the
// end). The seeds in corpus/ are written in this form by the targets'
// Seed() helpers, so a seed is one case of a test, byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class QVFuzzInput {
public:
    QVFuzzInput(const uint8_t* pData, size_t uSize) : m_p(pData), m_n(uSize) { }

    bool Empty() const { return m_n == 0; }
    size_t Left() const { return m_n; }
    const uint8_t* Rest() const { return m_p; }

    // One byte, 0 when none is left.
    uint8_t Byte()
    {
        if (m_n == 0)
            return 0;
        --m_n;
        return *m_p++;
    }
    uint32_t U16()
    {
        const uint32_t hi = Byte();
        return hi << 8 | Byte();
    }
    uint32_t U32()
    {
        const uint32_t hi = U16();
        return hi << 16 | U16();
    }
    // The next chunk; false when nothing is left.
    bool Chunk(std::vector<uint8_t>* pOut)
    {
        if (m_n == 0)
            return false;
        size_t len = U16();
        if (len > m_n)
            len = m_n;
        pOut->assign(m_p, m_p + len);
        m_p += len;
        m_n -= len;
        return true;
    }

private:
    const uint8_t* m_p;
    size_t m_n;
};

// Appends one chunk in the form Chunk reads (for seeds and fixtures).
inline void qvFuzzPutChunk(std::vector<uint8_t>* pOut, const uint8_t* pData, size_t uLen)
{
    pOut->push_back(static_cast<uint8_t>(uLen >> 8));
    pOut->push_back(static_cast<uint8_t>(uLen));
    pOut->insert(pOut->end(), pData, pData + uLen);
}
inline void qvFuzzPutChunk(std::vector<uint8_t>* pOut, const std::vector<uint8_t>& bytes)
{
    qvFuzzPutChunk(pOut, bytes.data(), bytes.size());
}
