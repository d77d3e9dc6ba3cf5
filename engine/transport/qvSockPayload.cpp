/*
 * Turns the payload of a data packet into its sent form and back, while the header stays readable
 * in front. Sealing compresses and then encrypts; opening decrypts and then decompresses, and the
 * flags in byte 2 choose the steps. A step writes into its own work buffer and makes that the
 * current packet, so the result points at the input when neither flag is set and otherwise at the
 * last buffer used. The caller must keep those buffers alive and unchanged while it uses the
 * result.
 */
#include "qvSockPayload.h"

#include <cstring>

#include "CQVAesCbc.h"
#include "qvSockPacket.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kPadUnit = 32;
// The largest payload that fits a work buffer behind the header.
constexpr uint32_t kMaxPayload = QV_PAYLOAD_WORK_SIZE - QV_DATA_HEADER;

// Compresses or decompresses (fn) the payload of *ppCur into pWork, behind a
// copy of the header, into at most uMax bytes; the packet becomes pWork's.
bool Zlib(int (*fn)(void*, uint32_t*, const void*, uint32_t), uint32_t uMax, uint8_t* pWork,
          const uint8_t** ppCur, uint32_t* puCur)
{
    // Holds the room for the output before the call and the bytes produced after it.
    uint32_t uSize = uMax;
    memcpy(pWork, *ppCur, QV_DATA_HEADER);
    if (!fn(pWork + QV_DATA_HEADER, &uSize, *ppCur + QV_DATA_HEADER, *puCur - QV_DATA_HEADER))
        return false;
    *ppCur = pWork;
    *puCur = QV_DATA_HEADER + uSize;
    return true;
}

} // namespace

int qvSockPayloadSeal(const uint8_t* pPacket, uint32_t uLen, CQVAesCbc* pCipher,
                      uint8_t* pWorkCompress, uint8_t* pWorkEncrypt, const uint8_t** ppOut,
                      uint32_t* puOutLen)
{
    if (pPacket == nullptr || uLen < QV_DATA_HEADER || pPacket[1] != QV_PKT_DATA)
        return QV_SEAL_FAILED;
    const uint8_t flags = pPacket[2];
    const uint8_t* pCur = pPacket;
    uint32_t uCur = uLen;

    if ((flags & QV_DATA_COMPRESS) &&
        !Zlib(qvCompress, QV_PAYLOAD_COMPRESS_MAX, pWorkCompress, &pCur, &uCur))
        return QV_SEAL_FAILED;

    if (flags & QV_DATA_ENCRYPT) {
        if (pCipher == nullptr || !pCipher->HasKey())
            return QV_SEAL_NO_KEY;
        const uint32_t uPlain = uCur - QV_DATA_HEADER;
        // Bounds the length before the rounding below adds to it, so that sum cannot wrap.
        if (uPlain >= kMaxPayload)
            return QV_SEAL_FAILED;
        // Rounds up to a multiple of 32: 33 bytes become 64, and 32 stay 32. One byte with the pad
        // count follows, so 33 plain bytes leave as 65.
        const uint32_t uPadded = (uPlain + kPadUnit - 1) / kPadUnit * kPadUnit;
        // The receiver refuses an empty encrypted payload, so none is sent.
        if (uPlain == 0 || uPadded + 1 > kMaxPayload)
            return QV_SEAL_FAILED;
        memcpy(pWorkEncrypt, pCur, uCur); // header and payload
        memset(pWorkEncrypt + uCur, 0, uPadded - uPlain);
        if (!pCipher->Encrypt(pWorkEncrypt + QV_DATA_HEADER, pWorkEncrypt + QV_DATA_HEADER,
                              uPadded))
            return QV_SEAL_NO_KEY;
        // Written after Encrypt and behind the ciphertext, so the count travels in clear and the
        // receiver can check it before it decrypts.
        pWorkEncrypt[QV_DATA_HEADER + uPadded] = static_cast<uint8_t>(uPadded - uPlain);
        pCur = pWorkEncrypt;
        uCur = QV_DATA_HEADER + uPadded + 1;
    }

    *ppOut = pCur;
    *puOutLen = uCur;
    return QV_SEAL_OK;
}

int qvSockPayloadOpen(const uint8_t* pPacket, uint32_t uLen, CQVAesCbc* pCipher, uint32_t uMaxPlain,
                      uint8_t* pWorkDecrypt, uint8_t* pWorkDecompress, const uint8_t** ppOut,
                      uint32_t* puOutLen)
{
    if (pPacket == nullptr || uLen < QV_DATA_HEADER)
        return QV_OPEN_SHORT;
    const uint8_t flags = pPacket[2];
    const uint8_t* pCur = pPacket;
    uint32_t uCur = uLen;

    if (flags & QV_DATA_ENCRYPT) {
        if (pCipher == nullptr || !pCipher->HasKey())
            return QV_OPEN_NO_KEY;
        // Every length is checked before it is used in arithmetic.
        if (uCur < QV_DATA_HEADER + 1)
            return QV_OPEN_DECRYPT_FAILED;
        // The last byte is the pad count and not ciphertext: a payload of 65 bytes has 64 to
        // decrypt, and a count of 31 leaves 33.
        const uint32_t uEnc = uCur - QV_DATA_HEADER - 1;
        const uint32_t uPad = pCur[uCur - 1];
        // A count below uEnc leaves at least one plain byte and keeps the later subtraction from
        // wrapping. The upper limit keeps the output inside the work buffer.
        if (uEnc == 0 || uEnc % CQVAesCbc::kBlockBytes != 0 || uPad >= uEnc || uEnc > kMaxPayload)
            return QV_OPEN_DECRYPT_FAILED;
        memcpy(pWorkDecrypt, pCur, QV_DATA_HEADER);
        if (!pCipher->Decrypt(pCur + QV_DATA_HEADER, pWorkDecrypt + QV_DATA_HEADER, uEnc))
            return QV_OPEN_DECRYPT_FAILED;
        pCur = pWorkDecrypt;
        uCur = QV_DATA_HEADER + uEnc - uPad;
    }

    // The flags come from the clear header. The output may grow to the caller's limit or to the
    // buffer's room, whichever is smaller.
    if ((flags & QV_DATA_COMPRESS) &&
        !Zlib(qvUncompress, uMaxPlain < kMaxPayload ? uMaxPlain : kMaxPayload, pWorkDecompress,
              &pCur, &uCur))
        return QV_OPEN_DECOMPRESS_FAILED;

    *ppOut = pCur;
    *puOutLen = uCur;
    return QV_OPEN_OK;
}
