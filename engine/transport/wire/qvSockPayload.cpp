/*
 * Turns the payload of a Data packet into its wire form and back, as the flags in header byte 2
 * ask. Sealing compresses first and then pads and encrypts; opening decrypts first and then
 * decompresses. Each step writes a header copy and its result to its own work buffer and moves the
 * current pointer there, so the input packet is not changed. The work buffers must be distinct
 * from each other and from the packet. CQVPayloadZlib optionally keeps zlib streams between calls.
 */
#include "qvSockPayload.h"

#include <cstring>

#include "CQVAesCbc.h"
#include "qvSockPacket.h"
#include "qvUtil.h"

namespace {

constexpr uint32_t kPadUnit = 32;
constexpr uint32_t kMaxPayload = QV_PAYLOAD_WORK_SIZE - QV_DATA_HEADER;

// Compresses or decompresses the payload of *cur into work, behind a
// copy of the header, into at most max bytes; the packet becomes work's.
// With zlib its streams do it, else the one-shot calls.
bool Zlib(bool compress, CQVPayloadZlib* zlib, uint32_t max, uint8_t* work, const uint8_t** cur,
          uint32_t* puCur)
{
    // Goes in as the room available and comes back as the bytes produced. On failure the caller's
    // pointer and length keep their old values.
    uint32_t size = max;
    memcpy(work, *cur, QV_DATA_HEADER);
    uint8_t* out = work + QV_DATA_HEADER;
    const uint8_t* in = *cur + QV_DATA_HEADER;
    const uint32_t uIn = *puCur - QV_DATA_HEADER;
    int r;
    if (zlib != nullptr)
        r = compress ? zlib->Compress(out, &size, in, uIn) : zlib->Uncompress(out, &size, in, uIn);
    else
        r = compress ? qvCompress(out, &size, in, uIn) : qvUncompress(out, &size, in, uIn);
    if (!r)
        return false;
    *cur = work;
    *puCur = QV_DATA_HEADER + size;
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
    // Both streams are tried before the result is judged; if only one started, Clean ends that one
    // alone.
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
    // Zeroed streams make the next Init use zlib's default allocators.
    m_deflate = z_stream{};
    m_inflate = z_stream{};
    m_bDeflate = m_bInflate = false;
}

// One deflate call that must finish the stream: output that does not fit
// fails, as compress() fails.
int CQVPayloadZlib::Compress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inLen)
{
    if (!m_bDeflate || out == nullptr || outSize == nullptr || (in == nullptr && inLen != 0))
        return 0;
    // The reset keeps the allocated memory but starts a new stream, so no payload depends on an
    // earlier one, even one that failed halfway.
    if (deflateReset(&m_deflate) != Z_OK)
        return 0;
    m_deflate.next_in = const_cast<Bytef*>(in);
    m_deflate.avail_in = inLen;
    m_deflate.next_out = out;
    m_deflate.avail_out = *outSize;
    // Z_STREAM_END means everything was written. With room for 1000 bytes and 880 left over,
    // outSize becomes 120; on failure it keeps the capacity.
    if (deflate(&m_deflate, Z_FINISH) != Z_STREAM_END)
        return 0;
    *outSize -= m_deflate.avail_out;
    return 1;
}

// Only a stream that ends within the output is taken, as uncompress()
// takes it (bytes after its end are not read).
int CQVPayloadZlib::Uncompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inLen)
{
    if (!m_bInflate || out == nullptr || outSize == nullptr || (in == nullptr && inLen != 0))
        return 0;
    if (inflateReset(&m_inflate) != Z_OK)
        return 0;
    m_inflate.next_in = const_cast<Bytef*>(in);
    m_inflate.avail_in = inLen;
    m_inflate.next_out = out;
    m_inflate.avail_out = *outSize;
    if (inflate(&m_inflate, Z_FINISH) != Z_STREAM_END)
        return 0;
    *outSize -= m_inflate.avail_out;
    return 1;
}

// ---- transforms ----

int qvSockPayloadSeal(const uint8_t* packet, uint32_t len, CQVAesCbc* cipher, uint8_t* workCompress,
                      uint8_t* workEncrypt, const uint8_t** out, uint32_t* outLen,
                      CQVPayloadZlib* zlib)
{
    if (packet == nullptr || len < QV_DATA_HEADER || packet[1] != QV_PKT_DATA)
        return QV_SEAL_FAILED;
    const uint8_t flags = packet[2];
    // With neither flag set the result is the packet itself, uncopied, so the output is valid only
    // as long as the packet and the work buffers are.
    const uint8_t* cur = packet;
    uint32_t uCur = len;

    if ((flags & QV_DATA_COMPRESS) &&
        !Zlib(true, zlib, QV_PAYLOAD_COMPRESS_MAX, workCompress, &cur, &uCur))
        return QV_SEAL_FAILED;

    if (flags & QV_DATA_ENCRYPT) {
        if (cipher == nullptr || !cipher->HasKey())
            return QV_SEAL_NO_KEY;
        const uint32_t plain = uCur - QV_DATA_HEADER;
        // Tested before rounding up, so the sum below cannot wrap and the copy is bounded.
        if (plain >= kMaxPayload)
            return QV_SEAL_FAILED;
        // A payload of 100 bytes is padded to 128, and one of 64 stays at 64. Multiples of 32 also
        // satisfy the cipher's 16-byte block rule.
        const uint32_t padded = (plain + kPadUnit - 1) / kPadUnit * kPadUnit;
        // The receiver refuses an empty encrypted payload, so none is sent.
        if (plain == 0 || padded + 1 > kMaxPayload)
            return QV_SEAL_FAILED;
        memcpy(workEncrypt, cur, uCur); // header and payload
        memset(workEncrypt + uCur, 0, padded - plain);
        if (!cipher->Encrypt(workEncrypt + QV_DATA_HEADER, workEncrypt + QV_DATA_HEADER, padded))
            return QV_SEAL_NO_KEY;
        // The pad count, 0 to 31, follows the ciphertext unencrypted. For 100 bytes it is 28, and
        // the packet is 24 + 128 + 1 = 153 bytes long.
        workEncrypt[QV_DATA_HEADER + padded] = static_cast<uint8_t>(padded - plain);
        cur = workEncrypt;
        uCur = QV_DATA_HEADER + padded + 1;
    }

    *out = cur;
    *outLen = uCur;
    return QV_SEAL_OK;
}

int qvSockPayloadOpen(const uint8_t* packet, uint32_t len, CQVAesCbc* cipher, uint32_t maxPlain,
                      uint8_t* workDecrypt, uint8_t* workDecompress, const uint8_t** out,
                      uint32_t* outLen, CQVPayloadZlib* zlib)
{
    if (packet == nullptr || len < QV_DATA_HEADER)
        return QV_OPEN_SHORT;
    const uint8_t flags = packet[2];
    const uint8_t* cur = packet;
    uint32_t uCur = len;

    if (flags & QV_DATA_ENCRYPT) {
        if (cipher == nullptr || !cipher->HasKey())
            return QV_OPEN_NO_KEY;
        // Every length is checked before it is used in arithmetic.
        if (uCur < QV_DATA_HEADER + 1)
            return QV_OPEN_DECRYPT_FAILED;
        // For the 153-byte packet this gives enc 128 and pad 28. A bare 24-byte header would wrap
        // to a huge number here, hence the test above.
        const uint32_t enc = uCur - QV_DATA_HEADER - 1;
        const uint32_t pad = cur[uCur - 1];
        // A pad count smaller than enc leaves at least one byte of plaintext and keeps the
        // subtraction below from wrapping.
        if (enc == 0 || enc % CQVAesCbc::kBlockBytes != 0 || pad >= enc || enc > kMaxPayload)
            return QV_OPEN_DECRYPT_FAILED;
        memcpy(workDecrypt, cur, QV_DATA_HEADER);
        if (!cipher->Decrypt(cur + QV_DATA_HEADER, workDecrypt + QV_DATA_HEADER, enc))
            return QV_OPEN_DECRYPT_FAILED;
        cur = workDecrypt;
        // Drops the padding: 24 + 128 - 28 = 124, the original header and 100 bytes. The copied
        // header still has its flags set, so an opened packet must not be opened again.
        uCur = QV_DATA_HEADER + enc - pad;
    }

    // The smaller limit wins, so output fits both the caller's maximum and the work buffer.
    // maxPlain is applied only here; a payload that is not compressed is not measured against it.
    if ((flags & QV_DATA_COMPRESS) &&
        !Zlib(false, zlib, maxPlain < kMaxPayload ? maxPlain : kMaxPayload, workDecompress, &cur,
              &uCur))
        return QV_OPEN_DECOMPRESS_FAILED;

    *out = cur;
    *outLen = uCur;
    return QV_OPEN_OK;
}
