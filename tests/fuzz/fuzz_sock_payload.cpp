// The payload transforms of received Data packets (decryption, then
// decompression), with and without a key; and, as oracles, every packet
// the sender side seals must open to itself, and the socket layer's reused
// zlib streams must give and take exactly what the one-shot calls do.
//
// Input: byte 0 bit 0 a key is ready, bit 1 seal-then-open instead of open;
// byte 1 the decompression limit (in 8-byte steps); the rest the packet.
#include <cstring>
#include <vector>

#include "CQVAesCbc.h"
#include "QVFuzzInput.h"
#include "qvSockPacket.h"
#include "qvSockPayload.h"

namespace {
const uint8_t kKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static CQVAesCbc cipher;
    if (!cipher.HasKey())
        cipher.SetKey(kKey);
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    const uint32_t maxPlain = in.Byte() * 8u;
    // An exact-size copy, so a read past the packet is caught.
    std::vector<uint8_t> pkt(in.Rest(), in.Rest() + in.Left());
    if (pkt.size() > 4096)
        return 0;
    static CQVPayloadZlib zlib;
    static const bool zlibReady = zlib.Init() == 1;
    if (!zlibReady)
        __builtin_trap();
    static uint8_t w1[QV_PAYLOAD_WORK_SIZE], w2[QV_PAYLOAD_WORK_SIZE];
    static uint8_t r1[QV_PAYLOAD_WORK_SIZE], r2[QV_PAYLOAD_WORK_SIZE];
    static uint8_t q1[QV_PAYLOAD_WORK_SIZE], q2[QV_PAYLOAD_WORK_SIZE];
    CQVAesCbc* pCipher = (mode & 1) ? &cipher : nullptr;
    const uint8_t* out = nullptr;
    uint32_t len = 0;
    if (!(mode & 2)) {
        const int r = qvSockPayloadOpen(pkt.data(), uint32_t(pkt.size()), pCipher, maxPlain, r1, r2,
                                        &out, &len, &zlib);
        if (r == QV_OPEN_OK && (len < QV_DATA_HEADER || len > QV_PAYLOAD_WORK_SIZE + 4096))
            __builtin_trap();
        const uint8_t* outOnce = nullptr;
        uint32_t lenOnce = 0;
        const int rOnce = qvSockPayloadOpen(pkt.data(), uint32_t(pkt.size()), pCipher, maxPlain, q1,
                                            q2, &outOnce, &lenOnce);
        if (r != rOnce || (r == QV_OPEN_OK && (len != lenOnce || memcmp(out, outOnce, len) != 0)))
            __builtin_trap();
        return 0;
    }
    if (qvSockPayloadSeal(pkt.data(), uint32_t(pkt.size()), pCipher, w1, w2, &out, &len, &zlib) !=
        QV_SEAL_OK)
        return 0;
    const std::vector<uint8_t> sealed(out, out + len);
    if (qvSockPayloadSeal(pkt.data(), uint32_t(pkt.size()), pCipher, q1, q2, &out, &len) !=
            QV_SEAL_OK ||
        len != sealed.size() || memcmp(out, sealed.data(), len) != 0)
        __builtin_trap();
    const uint8_t* plain = nullptr;
    uint32_t plainLen = 0;
    const int r = qvSockPayloadOpen(sealed.data(), uint32_t(sealed.size()), pCipher,
                                    QV_PAYLOAD_WORK_SIZE, r1, r2, &plain, &plainLen, &zlib);
    // A sealed packet opens to what was sealed.
    if (r != QV_OPEN_OK || plainLen != pkt.size() || memcmp(plain, pkt.data(), plainLen) != 0)
        __builtin_trap();
    return 0;
}
