// The node's default address resolution (literals only) and the raw
// address text.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QVNodeParts.h"

namespace {

bool ParsePort(const char* text, uint16_t* port)
{
    // strtoul would skip leading blanks and take a sign, so the first character must be a digit;
    // this also turns away an empty text.
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    // Text after the digits, as in "80x", is refused. A number too large for strtoul comes back as
    // ULONG_MAX, so the range test catches it too.
    if (*end || value > 0xFFFF)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// "%x:%x:%x:%x:%u:%u": four big-endian IP words, port, extra.
bool ParseRaw(const char* text, QVNetAddr* addr)
{
    unsigned int w[4], port, extra;
    int used = 0;
    // %n does not count towards the six fields; it stores how far the scan got, so text[used] must
    // be the terminating NUL or something trails the last number.
    if (sscanf(text, "%x:%x:%x:%x:%u:%u%n", &w[0], &w[1], &w[2], &w[3], &port, &extra, &used) !=
            6 ||
        text[used] != 0 || port > 0xFFFF || extra > 0xFFFF)
        return false;
    for (int i = 0; i < 4; i++) {
        // Each word is stored high byte first whatever the host order: "0:0:0:7f000001:80:0" puts
        // 7f 00 00 01 in bytes 12 to 15, where the dotted IPv4 branch below also writes.
        uint32_t be = htonl(w[i]);
        memcpy(addr->ip + 4 * i, &be, 4);
    }
    addr->port = static_cast<uint16_t>(port);
    addr->extra = static_cast<uint16_t>(extra);
    return true;
}

}  // namespace

int qvNodeLiteralToAddr(const char* text, QVNetAddr* addr, int* isDomain)
{
    if (!text || !addr)
        return 0;
    *addr = QVNetAddr{};
    if (isDomain)
        *isDomain = 0;
    size_t colons = 0;
    for (const char* p = text; *p; p++)
        colons += *p == ':';
    if (colons >= 4 && !strchr(text, '[') && !strchr(text, ']'))
        return ParseRaw(text, addr) ? 1 : 0;
    char host[128];
    const char* portText;
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        // The length must stay below sizeof(host) so that the NUL still fits.
        if (!close || close[1] != ':' || size_t(close - text - 1) >= sizeof(host))
            return 0;
        memcpy(host, text + 1, close - text - 1);
        host[close - text - 1] = 0;
        portText = close + 2;
        if (inet_pton(AF_INET6, host, addr->ip) != 1)
            return 0;
    } else {
        const char* colon = strrchr(text, ':');
        if (!colon || size_t(colon - text) >= sizeof(host))
            return 0;
        memcpy(host, text, colon - text);
        host[colon - text] = 0;
        portText = colon + 1;
        // Host names need the name resolver, which this default lacks.
        if (inet_pton(AF_INET, host, addr->ip + 12) != 1)
            return 0;
    }
    // The address bytes are already written here, so a bad port returns 0 with addr partly filled.
    return ParsePort(portText, &addr->port) ? 1 : 0;
}

int qvNodeNoCardAddr(const char*, QVNetAddr*)
{
    return 0;
}

int qvNodeAddrToTextRaw(const QVNetAddr* addr, char* buffer, uint32_t size)
{
    if (!addr || !buffer || size == 0)
        return 0;
    uint32_t w[4];
    for (int i = 0; i < 4; i++) {
        uint32_t be;
        memcpy(&be, addr->ip + 4 * i, 4);
        w[i] = ntohl(be);
    }
    int n = snprintf(buffer, size, "%x:%x:%x:%x:%u:%u", w[0], w[1], w[2], w[3], addr->port,
                     addr->extra);
    // snprintf returns the length the full text needs, so a result of size or more means the text
    // was cut and counts as failure.
    return n > 0 && static_cast<uint32_t>(n) < size ? 1 : 0;
}
