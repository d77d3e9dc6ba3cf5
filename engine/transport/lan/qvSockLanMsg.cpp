/*
 * Builds and reads the scan datagrams of LAN discovery and decides whether two labels belong
 * together. Composing and parsing mirror each other around a 4-byte header and one packed string,
 * and nothing is kept between calls.
 */
#include "qvSockLanMsg.h"

#include <cstring>

#include "qvUtil.h"

uint32_t qvLanMsgCompose(uint8_t* out, uint32_t capacity, uint8_t kind, const char* text)
{
    if (out == nullptr || capacity < 4)
        return 0;
    char cut[QV_LAN_TEXT_MAX + 1];
    size_t len = text != nullptr ? strlen(text) : 0;
    // A 200-byte name is cut to 127 bytes; with its NUL, length prefix and header the datagram
    // takes 4 + 4 + 128 = 136 bytes.
    if (len > QV_LAN_TEXT_MAX)
        len = QV_LAN_TEXT_MAX;
    if (len != 0)
        memcpy(cut, text, len);
    cut[len] = 0;
    out[0] = 0;
    out[1] = kind;
    out[2] = 0;
    out[3] = 0;
    const uint32_t n = qvStrPack(out + 4, capacity - 4, cut);
    return n == 0 ? 0 : 4 + n;
}

int qvLanMsgParse(const uint8_t* data, uint32_t n, uint8_t* kind, char* text, uint32_t textSize)
{
    if (data == nullptr || n < 8 || data[1] < 0x80 || text == nullptr || textSize == 0)
        return 0;
    uint32_t consumed = 0;
    uint32_t len = 0;
    const char* p = qvStrUnpack(data + 4, n - 4, &consumed, &len);
    if (p == nullptr || consumed > QV_LAN_FIELD_MAX)
        return 0;
    size_t keep = strlen(p);
    if (keep >= textSize)
        keep = textSize - 1;
    memcpy(text, p, keep);
    text[keep] = 0;
    *kind = data[1];
    return 1;
}

bool qvLanLabelMatch(const char* own, const char* theirs)
{
    if (own == nullptr || *own == 0 || theirs == nullptr || *theirs == 0)
        return true;
    return strcmp(own, theirs) == 0;
}
