// The LAN discovery datagrams (UDP, ports 7654 to 7656):
//   0  u8   0
//   1  u8   kind: 0x80 scan request, 0x81 scan answer; below 0x80 the
//           datagram is a transport packet
//   2  u16  0
//   4  ...  length-prefixed string (u32 big-endian length with the NUL, the
//           bytes, zero padding to 4): the scanner's label in a request, the
//           answering peer's name in an answer; the field is at most 252
//           bytes
// Composed and read only here; the reader checks every length.
//
// Plain functions: usable on any thread without a lock.
#pragma once
#include <cstdint>

enum : uint8_t {
    QV_LAN_SCAN_REQUEST = 0x80,
    QV_LAN_SCAN_ANSWER = 0x81,
};

// A whole datagram and its string field at most.
constexpr uint32_t QV_LAN_MSG_MAX = 256;
constexpr uint32_t QV_LAN_FIELD_MAX = 252;
// Names and labels keep at most this many bytes (the peer table's field is
// 128 bytes with its NUL); longer ones are cut.
constexpr uint32_t QV_LAN_TEXT_MAX = 127;

// Composes a request or an answer carrying text (cut to QV_LAN_TEXT_MAX
// bytes). The datagram's length, or 0 when out is too small.
uint32_t qvLanMsgCompose(uint8_t* out, uint32_t capacity, uint8_t kind, const char* text);

// Reads a request or an answer of n bytes: 1 with the kind and the text
// (cut to fit textSize, NUL-terminated); 0 when it is shorter than 8 bytes,
// its kind is below 0x80, or its string field is malformed or too long.
int qvLanMsgParse(const uint8_t* data, uint32_t n, uint8_t* kind, char* text, uint32_t textSize);

// A scan is answered when either label is empty or both are equal.
bool qvLanLabelMatch(const char* own, const char* theirs);
