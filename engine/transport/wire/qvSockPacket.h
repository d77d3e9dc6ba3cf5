// Wire formats of the socket layer's transport packets, declared once.
//
// Every packet starts with a zero byte and its type byte; all integers are
// big-endian. Writers fill a caller's buffer; readers take the received bytes
// with their length, check every length before reading and never read past
// it. Readers answer 1 for a packet they took, 0 for one that is too short.
//
//   type 1 InitQ, 2 InitR   140 bytes  handshake (caps, cookies, socket name)
//   type 3 EncQ, 4 EncR     12 + n     key agreement bytes
//   type 5 Data             24 + data  one block of a message
//   type 6 Ack              16 or 32   cumulative ack, window, one loss range
//   type 7 name query       >= 2       answered by type 8, 164 bytes
#pragma once
#include <cstdint>

enum : uint8_t {
    QV_PKT_INITQ = 1,
    QV_PKT_INITR = 2,
    QV_PKT_ENCQ = 3,
    QV_PKT_ENCR = 4,
    QV_PKT_DATA = 5,
    QV_PKT_ACK = 6,
    QV_PKT_NAMEQ = 7,
    QV_PKT_NAMER = 8,
};

// Flags of a Data packet (byte 2).
enum : uint8_t {
    QV_DATA_ACKREQ = 0x01,   // acknowledgement requested
    QV_DATA_LAST = 0x02,     // last block of a message
    QV_DATA_STREAM = 0x04,   // stream block
    QV_DATA_ENCRYPT = 0x08,  // payload encrypted
    QV_DATA_COMPRESS = 0x10, // payload compressed
    QV_DATA_UNREL = 0x20,    // unreliable message
    QV_DATA_NOACK = 0x40,    // no acknowledgement wanted
};

// Ack types (byte 2 of an Ack).
enum : uint8_t {
    QV_ACK_RECEIVE = 0, // no gap open
    QV_ACK_LOSS = 1,    // a gap is open
};

// Capability bit of InitQ/InitR: the sender handles loss ranges in Acks.
constexpr uint8_t QV_CAP_LOSS_RANGE = 0x01;

constexpr uint32_t QV_DATA_HEADER = 24;
constexpr uint32_t QV_ACK_SHORT = 16;
constexpr uint32_t QV_ACK_LONG = 32;
constexpr uint32_t QV_INIT_SIZE = 140;
constexpr uint32_t QV_ENC_HEADER = 12;
constexpr uint32_t QV_NAME_ANSWER_SIZE = 164;
constexpr uint32_t QV_SOCK_NAME_SIZE = 128; // NUL included: at most 127 characters

// Type byte of a received packet, or -1 when it has fewer than 2 bytes.
int qvPacketType(const uint8_t* data, uint32_t len);
// How a packet stands to urgent ones (QVDatagramOrder): an urgent block (a
// Data packet of priority 0) may pass Data and Ack packets of the other
// priorities; nothing passes any other packet.
int qvPacketOrder(const uint8_t* data, uint32_t len);

// ---- Data (type 5) ----
// 0 byte 0 | 1 type 5 | 2 flags | 3 priority | 4 u32 receiver cookie |
// 8 u32 block number | 12 u32 object | 16 u16 method | 18 u16 second id |
// 20 u32 param | 24 payload
struct QVDataHeader {
    uint8_t flags;
    uint8_t prio;
    uint32_t cookie;
    uint32_t blockNo;
    uint32_t object;
    uint16_t method;
    uint16_t secondId;
    uint32_t param;
};

void qvDataHeaderWrite(const QVDataHeader& h, uint8_t out[QV_DATA_HEADER]);
// Needs at least 24 bytes of type 5; the payload is the rest.
int qvDataHeaderRead(const uint8_t* data, uint32_t len, QVDataHeader* out);
// In-place updates of a written header (transmission fills these in).
void qvDataSetCookie(uint8_t* packet, uint32_t cookie);
void qvDataSetBlockNo(uint8_t* packet, uint32_t blockNo);

// ---- Ack (type 6) ----
// 0 byte 0 | 1 type 6 | 2 ack type | 3 priority | 4 u32 receiver cookie |
// 8 u32 cumulative block number | 12 u16 receive window | 14 u16 pending |
// 16 u16 loss range offset | 18 u16 loss range size | 20 12 reserved bytes
struct QVAckPacket {
    uint8_t ackType; // not checked by the reader: the receiver decides
    uint8_t prio;
    uint32_t cookie;
    uint32_t blockNo;
    uint16_t wnd;
    uint16_t pending;
    uint16_t rangeOffset;
    uint16_t rangeSize;
    bool hasRange; // the packet carried bytes 16 to 31
};

// Writes 32 bytes (reserved bytes zero) when withRange, else 16. Returns the
// length written.
uint32_t qvAckWrite(const QVAckPacket& a, bool withRange, uint8_t out[QV_ACK_LONG]);
// Needs at least 16 bytes of type 6; hasRange when at least 32.
int qvAckRead(const uint8_t* data, uint32_t len, QVAckPacket* out);

// ---- InitQ (type 1) and InitR (type 2) ----
// 0 byte 0 | 1 type | 2 capabilities | 3 byte 0 | 4 u32 receiver cookie |
// 8 u32 sender cookie | 12 128-byte socket name, NUL-terminated
struct QVInitPacket {
    uint8_t type;
    uint8_t caps;
    uint32_t rcvCookie;
    uint32_t sndCookie;
    char name[QV_SOCK_NAME_SIZE];
};

// The name is cut to 127 characters; the rest of the field is zero.
void qvInitWrite(uint8_t type, uint8_t caps, uint32_t rcvCookie, uint32_t sndCookie,
                 const char* name, uint8_t out[QV_INIT_SIZE]);
// Needs at least 140 bytes of type 1 or 2; the name's last byte is forced to 0.
int qvInitRead(const uint8_t* data, uint32_t len, QVInitPacket* out);

// ---- EncQ (type 3) and EncR (type 4) ----
// 0 byte 0 | 1 type | 2 u16 0 | 4 u32 receiver cookie | 8 u16 query id |
// 10 u16 key data length n | 12 n bytes of key data
struct QVEncPacket {
    uint8_t type;
    uint32_t rcvCookie;
    uint16_t queryId;
    uint16_t keyLen;
    const uint8_t* pKey; // points into the received bytes
};

// Writes header and key data; the total, or 0 when it does not fit cap.
uint32_t qvEncWrite(uint8_t type, uint32_t rcvCookie, uint16_t queryId, const uint8_t* key,
                    uint16_t keyLen, uint8_t* out, uint32_t cap);
// 1 taken; 0 shorter than 12 bytes or not type 3/4; -1 the length is not
// exactly 12 + n.
int qvEncRead(const uint8_t* data, uint32_t len, QVEncPacket* out);

// ---- Name query (type 7) and answer (type 8) ----
// Answer: 0 | 8 | 0 | 0 | 4 128-byte name, NUL-terminated | 132 32 zero bytes
void qvNameAnswerWrite(const char* name, uint8_t out[QV_NAME_ANSWER_SIZE]);
