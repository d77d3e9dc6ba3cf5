// Digests bound to a link's two session values.
#include "CQVPeerDigest.h"

#include <cstdlib>
#include <cstring>

#include "qvUtil.h"

// Binds data to one link by scrambling it with both ends' session values before hashing it with
// SHA-256. Text and Check both go through Make, with opposite directions, and then through the
// same Base64 encoding, so Check simply compares two texts. A change to either session value makes
// earlier digests of non-empty data fail.
int CQVPeerDigest::Make(const QVPeerEntry& e, const void* data, uint32_t size, uint8_t digest[32],
                        uint32_t direction)
{
    if (!digest || (size && !data))
        return 0;
    if (size > m_uCap || !m_pBuf) {
        uint32_t cap = (size / 256 + 1) * 256;
        uint8_t* grown = static_cast<uint8_t*>(realloc(m_pBuf, cap));
        if (!grown)
            return 0;
        // The old buffer and its capacity stay valid when realloc fails, because both are replaced
        // only here. Size 255 gives 256 bytes, size 256 gives 512.
        m_pBuf = grown;
        m_uCap = cap;
    }
    uint8_t local[4], remote[4];
    for (int i = 0; i < 4; i++) {
        local[i] = static_cast<uint8_t>(e.sessLocal >> (24 - 8 * i));
        remote[i] = static_cast<uint8_t>(e.sessRemote >> (24 - 8 * i));
    }
    const uint8_t* add = direction ? local : remote;
    const uint8_t* mix = direction ? remote : local;
    const uint8_t* d = static_cast<const uint8_t*>(data);
    // With own value 01 02 03 04, peer value 10 20 30 40 and a first byte 0x41, the making side
    // stores (0x01 + 0x41) ^ 0x10 = 0x52.
    for (uint32_t i = 0; i < size; i++)
        m_pBuf[i] = static_cast<uint8_t>((add[i % 4] + d[i]) & 0xFF) ^ mix[i % 4];
    return qvSHA256(m_pBuf, size, digest, 32) ? 1 : 0;
}

int CQVPeerDigest::Text(const QVPeerEntry& e, const void* data, uint32_t size, char* text,
                        uint32_t textSize)
{
    uint8_t digest[32];
    if (!Make(e, data, size, digest, 1))
        return 0;
    return qvBase64Encode32(digest, text, textSize) ? 1 : 0;
}

int CQVPeerDigest::Check(const QVPeerEntry& e, const void* data, uint32_t size, const char* text)
{
    uint8_t digest[32];
    char made[64];
    if (!text || !Make(e, data, size, digest, 0) || !qvBase64Encode32(digest, made, sizeof(made)))
        return 0;
    return strcmp(made, text) == 0 ? 1 : 0;
}

void CQVPeerDigest::Clean()
{
    free(m_pBuf);
    m_pBuf = nullptr;
    m_uCap = 0;
}
