/*
 * Checks arguments in front of mbedtls, zlib and the C library, and adds its own RC4, address,
 * time text, string field and path code. Capacities passed by pointer are read on entry and
 * overwritten only on success, so a failed call leaves the caller's size as it was. The fixed-size
 * variants sit on the general ones: the 32-byte Base64 pair calls the plain pair, and both hex
 * outputs share one digit loop. Nothing is kept between calls; an RC4 stream lives in the caller's
 * state, which qvRC4Init must fill before qvRC4Crypt uses it.
 */
#include "qvUtil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>

#include "qvBigEndian.h"
#include "qvOsFile.h"
#include "qvOsTime.h"

namespace {

constexpr char kSep = QV_OS_PATH_SEP;

// Rounds up to a multiple of 4: 5 gives 8 and 8 stays 8. The 64-bit type keeps a length near the
// 32-bit limit from wrapping to a small number.
uint64_t Padded4(uint64_t n)
{
    return (n + 3) & ~uint64_t(3);
}

// Copies [begin, begin + len) into out as a NUL-terminated text. An output
// that is too small is cleared and reported as 0.
int CopyPart(const char* begin, size_t len, char* out, uint32_t size)
{
    // A null output means the caller does not want this part, which counts as success. A size of 0
    // fails because not even the NUL could be written.
    if (out == nullptr)
        return 1;
    if (size == 0)
        return 0;
    if (len >= size) {
        out[0] = '\0';
        return 0;
    }
    memcpy(out, begin, len);
    out[len] = '\0';
    return 1;
}

} // namespace

// ---- Base64 ----

int qvBase64Encode(const void* data, uint32_t len, char* out, uint32_t* outSize)
{
    if ((data == nullptr && len != 0) || out == nullptr || outSize == nullptr || *outSize == 0)
        return 0;
    out[0] = '\0'; // the library writes nothing at all for an empty input
    size_t written = 0;
    // mbedtls wants room for the NUL as well but leaves it out of the written count: 32 bytes give
    // 44 characters and need 45 bytes of output.
    int rc = mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), *outSize, &written,
                                   static_cast<const unsigned char*>(data), len);
    if (rc != 0)
        return 0;
    *outSize = uint32_t(written);
    return 1;
}

int qvBase64Decode(const char* text, void* out, uint32_t* outSize)
{
    // A null output passes with capacity 0; then only an empty text can succeed, as there is no
    // room for any decoded byte.
    if (text == nullptr || outSize == nullptr || (out == nullptr && *outSize != 0))
        return 0;
    size_t written = 0;
    int rc = mbedtls_base64_decode(static_cast<unsigned char*>(out), *outSize, &written,
                                   reinterpret_cast<const unsigned char*>(text), strlen(text));
    if (rc != 0)
        return 0;
    *outSize = uint32_t(written);
    return 1;
}

int qvBase64Encode32(const uint8_t digest[32], char* out, uint32_t outSize)
{
    if (digest == nullptr || out == nullptr || outSize < 64)
        return 0;
    uint32_t size = outSize;
    return qvBase64Encode(digest, 32, out, &size);
}

int qvBase64Decode32(const char* text, uint8_t* out, uint32_t* size)
{
    if (text == nullptr || out == nullptr || size == nullptr || *size < 32)
        return 0;
    // Decode into room for more than 32 bytes so that a longer text is seen
    // as such rather than as an output overflow.
    uint8_t tmp[48];
    uint32_t got = sizeof(tmp);
    // A text of 33 to 48 bytes decodes here and is refused by the count. The caller's buffer is
    // touched only after both checks have passed.
    if (!qvBase64Decode(text, tmp, &got) || got != 32)
        return 0;
    memcpy(out, tmp, 32);
    *size = 32;
    return 1;
}

namespace {

// Each byte as two digits of the table, NUL-terminated; out has room.
void HexDigits(const uint8_t* p, uint32_t len, const char* digits, char* out)
{
    for (uint32_t n = 0; n < len; ++n) {
        out[2 * n] = digits[p[n] >> 4];
        out[2 * n + 1] = digits[p[n] & 0x0F];
    }
    out[2 * size_t(len)] = '\0';
}

} // namespace

int qvHexText(const void* data, uint32_t len, char* out, uint32_t outSize)
{
    // Computed in 64 bits: a len of 0x80000000 doubled in 32 bits would wrap to 0 and pass the
    // check.
    if ((data == nullptr && len != 0) || out == nullptr || uint64_t(len) * 2 + 1 > outSize)
        return 0;
    HexDigits(static_cast<const uint8_t*>(data), len, "0123456789ABCDEF", out);
    return 1;
}

int qvSHA256(const void* data, uint32_t len, uint8_t* out, uint32_t outSize)
{
    if ((data == nullptr && len != 0) || out == nullptr || outSize < 32)
        return 0;
    // The last argument 0 selects SHA-256; 1 would select SHA-224.
    return mbedtls_sha256_ret(static_cast<const unsigned char*>(data), len, out, 0) == 0 ? 1 : 0;
}

int qvSHA256Text(const void* data, uint32_t len, char* out, uint32_t outSize)
{
    uint8_t digest[32];
    if (out == nullptr || outSize < 65 || qvSHA256(data, len, digest, sizeof(digest)) != 1)
        return 0;
    HexDigits(digest, sizeof(digest), "0123456789abcdef", out);
    return 1;
}

// ---- RC4 ----

int qvRC4Init(QVRC4State* state, const void* key, uint32_t keyLen)
{
    if (state == nullptr || key == nullptr || keyLen == 0)
        return 0;
    const uint8_t* k = static_cast<const uint8_t*>(key);
    for (int n = 0; n < 256; ++n)
        state->s[n] = uint8_t(n);
    uint8_t j = 0;
    for (uint32_t n = 0; n < 256; ++n) {
        // The key repeats over the 256 steps: with a 3-byte key, step 3 uses byte 0 again. Key
        // bytes past the 256th have no effect. The sum is cut to 8 bits, which keeps j a valid
        // index, and the check for keyLen 0 keeps the modulo defined.
        j = uint8_t(j + state->s[n] + k[n % keyLen]);
        uint8_t t = state->s[n];
        state->s[n] = state->s[j];
        state->s[j] = t;
    }
    state->i = 0;
    state->j = 0;
    return 1;
}

void qvRC4Crypt(QVRC4State* state, uint32_t len, const void* in, void* out)
{
    if (state == nullptr || in == nullptr || out == nullptr)
        return;
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint8_t* dst = static_cast<uint8_t*>(out);
    uint8_t i = state->i;
    uint8_t j = state->j;
    for (uint32_t n = 0; n < len; ++n) {
        i = uint8_t(i + 1);
        j = uint8_t(j + state->s[i]);
        uint8_t t = state->s[i];
        state->s[i] = state->s[j];
        state->s[j] = t;
        // Each input byte is read before the output byte at the same index is written, which is
        // what lets both be one buffer. The same XOR encrypts and decrypts.
        dst[n] = src[n] ^ state->s[uint8_t(state->s[i] + state->s[j])];
    }
    // Written back so that the next call goes on in the key stream: 10 bytes and then 20 give the
    // same result as 30 at once.
    state->i = i;
    state->j = j;
}

int qvRC4(const void* in, void* out, uint32_t len, const void* key, uint32_t keyLen)
{
    QVRC4State state;
    if (!qvRC4Init(&state, key, keyLen))
        return 0;
    qvRC4Crypt(&state, len, in, out);
    return 1;
}

// ---- zlib ----

int qvCompress(void* out, uint32_t* outSize, const void* in, uint32_t inLen)
{
    if (out == nullptr || outSize == nullptr || (in == nullptr && inLen != 0))
        return 0;
    // zlib takes the capacity and returns the size through a uLongf, so a local stands in for the
    // 32-bit value. The result cannot exceed the capacity, so the cast back loses nothing.
    uLongf destLen = *outSize;
    if (compress(static_cast<Bytef*>(out), &destLen, static_cast<const Bytef*>(in), inLen) != Z_OK)
        return 0;
    *outSize = uint32_t(destLen);
    return 1;
}

int qvUncompress(void* out, uint32_t* outSize, const void* in, uint32_t inLen)
{
    if (out == nullptr || outSize == nullptr || (in == nullptr && inLen != 0))
        return 0;
    uLongf destLen = *outSize;
    if (uncompress(static_cast<Bytef*>(out), &destLen, static_cast<const Bytef*>(in), inLen) !=
        Z_OK)
        return 0;
    *outSize = uint32_t(destLen);
    return 1;
}

// ---- Buffer record ----

int qvBufInit(CQVBuf* buf, uint32_t size, uint32_t tag)
{
    if (buf == nullptr)
        return 0;
    // The record must hold no buffer on entry: an old data pointer is overwritten, not freed.
    // After a failed allocation the record is all zeros, which qvBufFree accepts.
    memset(buf, 0, sizeof(*buf));
    // malloc(0) may answer null, which would read as "out of memory".
    buf->data = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (buf->data == nullptr)
        return 0;
    buf->tag = tag;
    buf->size = size;
    return 1;
}

int qvBufFree(CQVBuf* buf)
{
    if (buf == nullptr)
        return 0;
    // Noted before the record is cleared. A second call finds data null, frees nothing and answers
    // 0.
    int held = buf->data != nullptr ? 1 : 0;
    free(buf->data);
    memset(buf, 0, sizeof(*buf));
    return held;
}

// ---- Addresses ----

int qvAddrCompare(const QVNetAddr* a, const QVNetAddr* b)
{
    // Goes from the last four address bytes back to the first, so the last word weighs most. Two
    // IPv4 addresses, held in bytes 12 to 15, are decided in the first round; the port counts only
    // between equal addresses.
    for (int word = 3; word >= 0; --word) {
        uint32_t wa = qvbe::GetU32(a->ip + 4 * word);
        uint32_t wb = qvbe::GetU32(b->ip + 4 * word);
        if (wa != wb)
            return wa < wb ? -1 : 1;
    }
    if (a->port != b->port)
        return a->port < b->port ? -1 : 1;
    return 0;
}

int qvAddrType(const QVNetAddr* addr)
{
    static const uint8_t kZero[16] = {};
    if (memcmp(addr->ip, kZero, 16) == 0)
        return QV_ADDR_NONE;
    // Twelve zero bytes alone do not make an IPv4 address: ::1 has them too, but its bytes 12 and
    // 13 are zero, so it is typed as IPv6. An address of the form 0.0.x.x falls to IPv6 for the
    // same reason.
    if (memcmp(addr->ip, kZero, 12) == 0 && (addr->ip[12] != 0 || addr->ip[13] != 0))
        return QV_ADDR_IPV4;
    return QV_ADDR_IPV6;
}

int qvIsPublicAddr(uint32_t ipv4NetOrder)
{
    struct Range {
        uint32_t net;
        uint32_t mask;
    };
    static const Range kPrivate[] = {
        {0x0A000000u, 0xFF000000u}, // 10.0.0.0/8
        {0x64400000u, 0xFFC00000u}, // 100.64.0.0/10
        {0xAC100000u, 0xFFF00000u}, // 172.16.0.0/12
        {0xC0A80000u, 0xFFFF0000u}, // 192.168.0.0/16
        {0xA9FE0000u, 0xFFFF0000u}, // 169.254.0.0/16
        {0x7F000000u, 0xFF000000u}, // 127.0.0.0/8
        {0x00000000u, 0xFF000000u}, // 0.0.0.0/8
    };
    uint32_t ip = ntohl(ipv4NetOrder);
    for (const Range& r : kPrivate) {
        if ((ip & r.mask) == r.net)
            return 0;
    }
    return 1;
}

// ---- Time texts ----

namespace {

int TimeTextOf(const QVOsLocalTime& lt, char* out, uint32_t size)
{
    if (out == nullptr || size <= QV_TIME_TEXT_LEN)
        return 0;
    // Years beyond 9999 would make the text longer than its fixed form.
    if (!qvOsTimeText(lt, out, size) || strlen(out) != QV_TIME_TEXT_LEN)
        return 0;
    return int(QV_TIME_TEXT_LEN);
}

} // namespace

int qvTimeTextAt(time_t when, char* out, uint32_t size)
{
    QVOsLocalTime lt;
    if (!qvOsLocalTimeOf(int64_t(when), lt))
        return 0;
    return TimeTextOf(lt, out, size);
}

int qvTimeText(char* out, uint32_t size)
{
    QVOsLocalTime lt;
    if (!qvOsLocalTimeNow(lt))
        return 0;
    return TimeTextOf(lt, out, size);
}

int qvTimeCompare(const char* text)
{
    char now[32];
    // A null text or an unreadable clock gives -1, the same answer as a time already past.
    if (text == nullptr || !qvTimeText(now, sizeof(now)))
        return -1;
    // Byte order equals time order because the fields have fixed widths and run from year to
    // second: "09:59:59" sorts before "10:00:00" thanks to the leading zero.
    int c = strcmp(text, now); // strcmp compares as unsigned char
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- Length-prefixed strings ----

uint32_t qvStrPack(void* out, uint32_t capacity, const char* text)
{
    if (out == nullptr || text == nullptr)
        return 0;
    uint64_t textLen = uint64_t(strlen(text)) + 1;
    // "abcd" has a textLen of 5 with its NUL, padded to 8, so the field takes 12 bytes and the
    // memset below clears the last 3. Clearing them keeps old buffer contents out of the message.
    uint64_t total = 4 + Padded4(textLen);
    if (textLen > UINT32_MAX || total > capacity)
        return 0;
    uint8_t* p = static_cast<uint8_t*>(out);
    qvbe::PutU32(p, uint32_t(textLen));
    memcpy(p + 4, text, size_t(textLen));
    memset(p + 4 + textLen, 0, size_t(total - 4 - textLen));
    return uint32_t(total);
}

const char* qvStrUnpack(const void* in, uint32_t avail, uint32_t* consumed, uint32_t* textLen)
{
    if (in == nullptr || avail < 4)
        return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    uint32_t len = qvbe::GetU32(p);
    if (len == 0)
        return nullptr;
    // L comes from the message and may be as large as 0xFFFFFFFF; in 64 bits the total stays above
    // avail instead of wrapping below it.
    uint64_t total = 4 + Padded4(len);
    if (total > avail)
        return nullptr;
    if (memchr(p + 4, 0, len) == nullptr)
        return nullptr;
    if (consumed != nullptr)
        *consumed = uint32_t(total);
    if (textLen != nullptr)
        *textLen = len - 1;
    return reinterpret_cast<const char*>(p + 4);
}

// ---- Small helpers ----

const void* qvMemRChr(const void* buf, int byte, uint32_t count)
{
    if (buf == nullptr)
        return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint8_t b = uint8_t(byte);
    // Runs from count down to 1 and reads n - 1, so the unsigned counter does not pass below 0 and
    // a count of 0 reads nothing.
    for (uint32_t n = count; n > 0; --n) {
        if (p[n - 1] == b)
            return p + n - 1;
    }
    return nullptr;
}

void qvSleep(uint32_t ms)
{
    qvOsSleepMs(ms);
}

int qvSplitPath(const char* path, char* drive, uint32_t driveSize, char* folder,
                uint32_t folderSize, char* name, uint32_t nameSize, char* ext, uint32_t extSize)
{
    if (path == nullptr)
        return 0;
    size_t len = strlen(path);
    const char* slash = static_cast<const char*>(qvMemRChr(path, kSep, uint32_t(len)));
    const char* base = slash ? slash + 1 : path;
    size_t baseLen = size_t(path + len - base);
    // Searching the base alone keeps a dot in a folder out of it: "/log.d/file" has no extension.
    // "a.tar.gz" splits into "a.tar" and ".gz", while ".profile" has an empty name and is all
    // extension.
    const char* dot = static_cast<const char*>(qvMemRChr(base, '.', uint32_t(baseLen)));
    size_t nameLen = dot ? size_t(dot - base) : baseLen;
    int ok = 1;
    // Joined with &= rather than left at the first failure, so every output that fits is still
    // filled.
    ok &= CopyPart(path, 0, drive, driveSize);
    ok &= CopyPart(path, size_t(base - path), folder, folderSize);
    ok &= CopyPart(base, nameLen, name, nameSize);
    ok &= CopyPart(base + nameLen, baseLen - nameLen, ext, extSize);
    return ok;
}

int qvTextToU32(const char* text, uint32_t* value)
{
    // strtoull would skip leading blanks and accept a sign, so the first character must be a
    // digit.
    if (!text || *text < '0' || *text > '9')
        return 0;
    // strtoull sets errno on overflow but does not clear it on success; an older error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    // "12a" stops at the 'a', "4294967296" fits 64 bits but not 32, and longer numbers set errno.
    // Leading zeros pass: "007" is 7.
    if (errno || *end || v > 0xFFFFFFFFull)
        return 0;
    *value = static_cast<uint32_t>(v);
    return 1;
}
