// Payload transforms of Data packets, as pure functions over caller buffers.
//
// Sender, at each transmission, in this order:
//   compression (flag 0x10): the payload becomes its zlib form, at most
//     1960 bytes (2024 minus the 64 bytes of headroom a packet keeps);
//   encryption (flag 0x08): the payload is padded with zeros to the next
//     multiple of 32 (nothing when it is one), encrypted with AES-256-CBC
//     (zero IV) and followed by one byte holding the pad count (0 to 31).
// Receiver: the reverse. The encrypted length (packet length - 25) must be a
// non-zero multiple of 16 and larger than the pad count before anything is
// decrypted; then the payload is decompressed.
//
// The cipher has no integrity protection: a changed ciphertext decrypts to
// changed bytes without notice (see CQVAesCbc).
//
// Each function copies the 24-byte header unchanged in front of the new
// payload in a work buffer of QV_PAYLOAD_WORK_SIZE bytes and returns a
// pointer to the resulting packet (the input itself when no transform
// applies).
// Compression and decompression run through a CQVPayloadZlib when the
// caller gives one (the socket layer keeps one), else through one-shot
// zlib calls; both give and take the same bytes.
//
// Threads: none; the work buffers and the CQVPayloadZlib belong to the
// caller (the socket layer keeps them under its lock).
#pragma once
#include <zlib.h>

#include <cstdint>

class CQVAesCbc;

// One deflate and one inflate stream, made once and reset for each packet.
// The one-shot calls make and free a stream per call (about 270 KB for
// compression); per transmission that memory went back to the system and
// was faulted in again every time. Compress gives exactly what compress()
// gives at the default level; Uncompress takes what uncompress() takes.
// Not copyable; one user at a time.
class CQVPayloadZlib {
public:
    CQVPayloadZlib() = default;
    ~CQVPayloadZlib();
    CQVPayloadZlib(const CQVPayloadZlib&) = delete;
    CQVPayloadZlib& operator=(const CQVPayloadZlib&) = delete;

    // Makes both streams. 1, or 0 when zlib could not (nothing is held).
    int Init();
    void Clean();
    // As qvCompress and qvUncompress: 1 with *outSize the bytes written
    // (at most its value on entry), 0 on any failure.
    int Compress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inLen);
    int Uncompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inLen);

private:
    z_stream m_deflate{};
    z_stream m_inflate{};
    bool m_bDeflate = false;
    bool m_bInflate = false;
};

constexpr uint32_t QV_PAYLOAD_WORK_SIZE = 2048;
constexpr uint32_t QV_PAYLOAD_HEADROOM = 64;
constexpr uint32_t QV_PAYLOAD_COMPRESS_MAX = 2024 - QV_PAYLOAD_HEADROOM; // 1960

// Seal results.
enum : int {
    QV_SEAL_OK = 1,
    QV_SEAL_FAILED = 0,  // not a Data packet, empty encrypted payload, or too large
    QV_SEAL_NO_KEY = -1, // encryption wanted without a ready key, or it failed
};

// Open results.
enum : int {
    QV_OPEN_OK = 1,
    QV_OPEN_NO_KEY = 0,             // encrypted while no key is ready: drop
    QV_OPEN_DECRYPT_FAILED = -1,    // bad framing or cipher failure: drop, renegotiate
    QV_OPEN_DECOMPRESS_FAILED = -2, // drop
    QV_OPEN_SHORT = -3,             // shorter than a Data header: drop
};

// packet: a Data packet (header and plain payload) of len bytes.
// cipher: the link's cipher, null while no key is ready.
// zlib: the streams to compress with, null for one-shot calls.
int qvSockPayloadSeal(const uint8_t* packet, uint32_t len, CQVAesCbc* cipher, uint8_t* workCompress,
                      uint8_t* workEncrypt, const uint8_t** out, uint32_t* outLen,
                      CQVPayloadZlib* zlib = nullptr);

// packet: a received Data packet of len bytes. maxPlain: the most payload
// bytes decompression may produce (capped at QV_PAYLOAD_WORK_SIZE - 24).
// zlib: the streams to decompress with, null for one-shot calls.
int qvSockPayloadOpen(const uint8_t* packet, uint32_t len, CQVAesCbc* cipher, uint32_t maxPlain,
                      uint8_t* workDecrypt, uint8_t* workDecompress, const uint8_t** out,
                      uint32_t* outLen, CQVPayloadZlib* zlib = nullptr);
