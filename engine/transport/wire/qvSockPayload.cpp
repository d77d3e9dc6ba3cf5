#include "qvSockPayload.h"

#include <cstring>

#include "CQVAesCbc.h"
#include "qvSockPacket.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kPadUnit = 32;
constexpr uint32_t kMaxPayload = QV_PAYLOAD_WORK_SIZE - QV_DATA_HEADER;

// Compresses or decompresses the payload of *ppCur into pWork, behind a
// copy of the header, into at most uMax bytes; the packet becomes pWork's.
// With pZlib its streams do it, else the one-shot calls.
bool Zlib(bool bCompress, CQVPayloadZlib* pZlib, uint32_t uMax, uint8_t* pWork,
          const uint8_t** ppCur, uint32_t* puCur)
{
    uint32_t uSize = uMax;
    memcpy(pWork, *ppCur, QV_DATA_HEADER);
    uint8_t* pOut = pWork + QV_DATA_HEADER;
    const uint8_t* pIn = *ppCur + QV_DATA_HEADER;
    const uint32_t uIn = *puCur - QV_DATA_HEADER;
    int r;
    if (pZlib != nullptr)
        r = bCompress ? pZlib->Compress(pOut, &uSize, pIn, uIn)
                      : pZlib->Uncompress(pOut, &uSize, pIn, uIn);
    else
        r = bCompress ? qvCompress(pOut, &uSize, pIn, uIn) : qvUncompress(pOut, &uSize, pIn, uIn);
    if (!r)
        return false;
    *ppCur = pWork;
    *puCur = QV_DATA_HEADER + uSize;
    return true;
}

} // namespace

// ---- reusable zlib streams ----

CQVPayloadZlib::~CQVPayloadZlib()
{
    Clean();
}

int CQVPayloadZlib::Init()
{
    Clean();
    m_bDeflate = deflateInit(&m_deflate, Z_DEFAULT_COMPRESSION) == Z_OK;
    m_bInflate = inflateInit(&m_inflate) == Z_OK;
    if (m_bDeflate && m_bInflate)
        return 1;
    Clean();
    return 0;
}

void CQVPayloadZlib::Clean()
{
    if (m_bDeflate)
        deflateEnd(&m_deflate);
    if (m_bInflate)
        inflateEnd(&m_inflate);
    m_deflate = z_stream{};
    m_inflate = z_stream{};
    m_bDeflate = m_bInflate = false;
}

// One deflate call that must finish the stream: output that does not fit
// fails, as compress() fails.
int CQVPayloadZlib::Compress(uint8_t* pOut, uint32_t* puOutSize, const uint8_t* pIn,
                             uint32_t uInLen)
{
    if (!m_bDeflate || pOut == nullptr || puOutSize == nullptr || (pIn == nullptr && uInLen != 0))
        return 0;
    if (deflateReset(&m_deflate) != Z_OK)
        return 0;
    m_deflate.next_in = const_cast<Bytef*>(pIn);
    m_deflate.avail_in = uInLen;
    m_deflate.next_out = pOut;
    m_deflate.avail_out = *puOutSize;
    if (deflate(&m_deflate, Z_FINISH) != Z_STREAM_END)
        return 0;
    *puOutSize -= m_deflate.avail_out;
    return 1;
}

// Only a stream that ends within the output is taken, as uncompress()
// takes it (bytes after its end are not read).
int CQVPayloadZlib::Uncompress(uint8_t* pOut, uint32_t* puOutSize, const uint8_t* pIn,
                               uint32_t uInLen)
{
    if (!m_bInflate || pOut == nullptr || puOutSize == nullptr || (pIn == nullptr && uInLen != 0))
        return 0;
    if (inflateReset(&m_inflate) != Z_OK)
        return 0;
    m_inflate.next_in = const_cast<Bytef*>(pIn);
    m_inflate.avail_in = uInLen;
    m_inflate.next_out = pOut;
    m_inflate.avail_out = *puOutSize;
    if (inflate(&m_inflate, Z_FINISH) != Z_STREAM_END)
        return 0;
    *puOutSize -= m_inflate.avail_out;
    return 1;
}

// ---- transforms ----

int qvSockPayloadSeal(const uint8_t* pPacket, uint32_t uLen, CQVAesCbc* pCipher,
                      uint8_t* pWorkCompress, uint8_t* pWorkEncrypt, const uint8_t** ppOut,
                      uint32_t* puOutLen, CQVPayloadZlib* pZlib)
{
    if (pPacket == nullptr || uLen < QV_DATA_HEADER || pPacket[1] != QV_PKT_DATA)
        return QV_SEAL_FAILED;
    const uint8_t flags = pPacket[2];
    const uint8_t* pCur = pPacket;
    uint32_t uCur = uLen;

    if ((flags & QV_DATA_COMPRESS) &&
        !Zlib(true, pZlib, QV_PAYLOAD_COMPRESS_MAX, pWorkCompress, &pCur, &uCur))
        return QV_SEAL_FAILED;

    if (flags & QV_DATA_ENCRYPT) {
        if (pCipher == nullptr || !pCipher->HasKey())
            return QV_SEAL_NO_KEY;
        const uint32_t uPlain = uCur - QV_DATA_HEADER;
        if (uPlain >= kMaxPayload)
            return QV_SEAL_FAILED;
        const uint32_t uPadded = (uPlain + kPadUnit - 1) / kPadUnit * kPadUnit;
        // The receiver refuses an empty encrypted payload, so none is sent.
        if (uPlain == 0 || uPadded + 1 > kMaxPayload)
            return QV_SEAL_FAILED;
        memcpy(pWorkEncrypt, pCur, uCur); // header and payload
        memset(pWorkEncrypt + uCur, 0, uPadded - uPlain);
        if (!pCipher->Encrypt(pWorkEncrypt + QV_DATA_HEADER, pWorkEncrypt + QV_DATA_HEADER,
                              uPadded))
            return QV_SEAL_NO_KEY;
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
                      uint32_t* puOutLen, CQVPayloadZlib* pZlib)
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
        const uint32_t uEnc = uCur - QV_DATA_HEADER - 1;
        const uint32_t uPad = pCur[uCur - 1];
        if (uEnc == 0 || uEnc % CQVAesCbc::kBlockBytes != 0 || uPad >= uEnc || uEnc > kMaxPayload)
            return QV_OPEN_DECRYPT_FAILED;
        memcpy(pWorkDecrypt, pCur, QV_DATA_HEADER);
        if (!pCipher->Decrypt(pCur + QV_DATA_HEADER, pWorkDecrypt + QV_DATA_HEADER, uEnc))
            return QV_OPEN_DECRYPT_FAILED;
        pCur = pWorkDecrypt;
        uCur = QV_DATA_HEADER + uEnc - uPad;
    }

    if ((flags & QV_DATA_COMPRESS) &&
        !Zlib(false, pZlib, uMaxPlain < kMaxPayload ? uMaxPlain : kMaxPayload, pWorkDecompress,
              &pCur, &uCur))
        return QV_OPEN_DECOMPRESS_FAILED;

    *ppOut = pCur;
    *puOutLen = uCur;
    return QV_OPEN_OK;
}
