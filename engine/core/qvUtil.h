// Stateless helpers shared by every subsystem: Base64 and hex text, SHA-256,
// RC4, zlib buffers, a plain buffer record, local time texts, the
// length-prefixed string of peer messages and path splitting. None of them
// takes a lock; all may be called from any thread.
#pragma once
#include <cstdint>
#include <ctime>

#include "QVNetAddr.h"
#include "qvDebug.h"

// ---- Base64 (standard alphabet, '=' padding, no line breaks) ----

// Encodes len bytes. *outSize is the capacity on entry and the text length
// (without the NUL) on success. 1, or 0 when the output is too small.
int qvBase64Encode(const void* data, uint32_t len, char* out, uint32_t* outSize);

// Decodes a NUL-terminated Base64 text. *outSize is the capacity on entry and
// the number of bytes on success. 1, or 0 when the text is not valid Base64
// or the output is too small.
int qvBase64Decode(const char* text, void* out, uint32_t* outSize);

// The 44-character Base64 text of a 32-byte digest, NUL-terminated. 0 when
// outSize is below 64 (the historical requirement callers size for).
int qvBase64Encode32(const uint8_t digest[32], char* out, uint32_t outSize);

// Decodes a text that must give exactly 32 bytes. *size is the capacity on
// entry (at least 32) and 32 on success. 1 or 0.
int qvBase64Decode32(const char* text, uint8_t* out, uint32_t* size);

// Each byte as two upper-case hex digits, NUL-terminated. 0 when
// 2 * len + 1 bytes do not fit.
int qvHexText(const void* data, uint32_t len, char* out, uint32_t outSize);

// SHA-256 of len bytes into the first 32 bytes of out. 0 when outSize < 32.
int qvSHA256(const void* data, uint32_t len, uint8_t* out, uint32_t outSize);

// SHA-256 of len bytes as 64 lower-case hex digits, NUL-terminated (the
// form checksum tools print). 0 when outSize < 65.
int qvSHA256Text(const void* data, uint32_t len, char* out, uint32_t outSize);

// ---- RC4 ----

struct QVRC4State {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};

// Key schedule. 0 (state untouched) for a missing or empty key.
int qvRC4Init(QVRC4State* state, const void* key, uint32_t keyLen);
// Encrypts or decrypts len bytes; the state carries over between calls.
// in and out may be the same buffer.
void qvRC4Crypt(QVRC4State* state, uint32_t len, const void* in, void* out);
// One-shot RC4 with a fresh state. 0 for a missing or empty key.
int qvRC4(const void* in, void* out, uint32_t len, const void* key, uint32_t keyLen);

// ---- zlib ----

// *outSize: capacity on entry, bytes produced on success. 1, or 0 on any
// zlib error (including an output that is too small).
int qvCompress(void* out, uint32_t* outSize, const void* in, uint32_t inLen);
int qvUncompress(void* out, uint32_t* outSize, const void* in, uint32_t inLen);

// ---- Buffer record ----

// A plain record owned by its holder. fill and pos are the holder's own
// counters (fill level and read position); qvBufInit sets them to 0.
struct CQVBuf {
    uint8_t* data;
    uint32_t tag;
    uint32_t size;
    uint32_t fill;
    uint32_t pos;
};

// Allocates size bytes. 1, or 0 with data null when memory runs out.
int qvBufInit(CQVBuf* buf, uint32_t size, uint32_t tag);
// Frees the data and clears the whole record. 0 when it held nothing.
int qvBufFree(CQVBuf* buf);

// ---- Time texts: local time "YYYY-MM-DD,hh:mm:ss" (19 characters) ----

constexpr uint32_t QV_TIME_TEXT_LEN = 19;

// The current local time. The number of characters, or 0 when out cannot
// hold them and the NUL.
int qvTimeText(char* out, uint32_t size);
// The same for a given calendar time (file times, cookie expiry).
int qvTimeTextAt(time_t when, char* out, uint32_t size);
// Compares a time text with the current one byte by byte: -1 when it sorts
// first (already past), 0 when equal, 1 when it lies in the future.
int qvTimeCompare(const char* text);

// ---- Length-prefixed string of peer messages ----
// u32 big-endian L (text length including its NUL), the text and the NUL,
// zero bytes up to the next multiple of 4.

// Writes the field. The bytes written, or 0 when it does not fit.
uint32_t qvStrPack(void* out, uint32_t capacity, const char* text);

// Reads a field from avail bytes. Null when fewer than 4 bytes are there,
// L is 0, the padded field exceeds avail, or no NUL lies within the L text
// bytes. Otherwise *consumed is the padded field size, *textLen is L - 1 and
// the result points at the text inside the input. The text ends at its first
// NUL, which may come before L - 1: callers that need the text's own length
// use strlen on the result; the L - 1 bytes are always inside the input.
const char* qvStrUnpack(const void* in, uint32_t avail, uint32_t* consumed, uint32_t* textLen);

// ---- Small helpers ----

// The last occurrence of byte within the first count bytes, or null.
const void* qvMemRChr(const void* buf, int byte, uint32_t count);

void qvSleep(uint32_t ms);

// Splits a path like the C runtime does: drive (always empty here), folder
// up to and including the last '/', name, and extension from the name's last
// '.' on (the dot included). Every output is optional and cut to nothing
// when it does not fit its size. 1, or 0 for a null path or when an output
// did not fit.
int qvSplitPath(const char* path, char* drive, uint32_t driveSize, char* folder,
                uint32_t folderSize, char* name, uint32_t nameSize, char* ext, uint32_t extSize);

// A decimal number of at most 32 bits making up the whole text: digits
// only, no sign, blanks or other characters. 1, or 0 (value untouched) for
// a null text or any other one.
int qvTextToU32(const char* text, uint32_t* value);
