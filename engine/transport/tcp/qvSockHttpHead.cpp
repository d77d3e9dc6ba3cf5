/*
 * Composes the CONNECT, GET and POST request heads for the relay tunnels and parses the status
 * line and the cookie line of the answers. The composers write into the caller's buffer and return
 * the length without the NUL, or 0 when no complete head could be made. The parsers return 1 or 0.
 * No state is kept between calls.
 */
#include "qvSockHttpHead.h"

#include <cstdio>
#include <cstring>

#include "qvSockRelayFrame.h"
#include "qvUtil.h"

namespace {

// The Base64 text of the credentials must fit this buffer with its NUL.
constexpr uint32_t kCredentialSize = 128;

// snprintf returns the length it wanted to write, so n equal to size already means a cut text,
// since the NUL needs a place too. With a size of 512, 511 is accepted and 512 gives 0.
uint32_t Finish(int n, uint32_t size)
{
    return n > 0 && static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : 0;
}

// Reads a decimal number below 2^32 at *pp and moves past it.
bool ReadNumber(const char** pp, uint32_t* out)
{
    const char* p = *pp;
    uint64_t v = 0;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checking after every digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit value cannot wrap. 4294967295 is accepted and 4294967296 refused.
        if (v > 0xFFFFFFFFull)
            return false;
        ++p;
    }
    *out = static_cast<uint32_t>(v);
    *pp = p;
    return true;
}

} // namespace

// Accepts a name, a colon and two decimal numbers split by a slash: "qvRelay-Cookie: 12/34" gives
// 12 and 34. Blanks are allowed after the colon and at the end, but not around the slash. The
// outputs are written only once the whole line has been accepted, so a refused line leaves them
// untouched.
int qvHttpCookieParse(const char* line, uint32_t* first, uint32_t* second)
{
    if (line == nullptr)
        return 0;
    const char* p = strchr(line, ':');
    if (p == nullptr)
        return 0;
    ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    uint32_t a = 0;
    uint32_t b = 0;
    if (!ReadNumber(&p, &a) || *p != '/')
        return 0;
    ++p;
    if (!ReadNumber(&p, &b))
        return 0;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != 0)
        return 0;
    if (first != nullptr)
        *first = a;
    if (second != nullptr)
        *second = b;
    return 1;
}

int qvHttpStatusOk(const char* line)
{
    if (line == nullptr)
        return 0;
    // The code is looked for after the first space, so the HTTP version does not matter: "HTTP/1.1
    // 200 OK" gives 1, "HTTP/1.1 407 ..." gives 0.
    const char* p = strchr(line, ' ');
    return p != nullptr && strncmp(p + 1, "200", 3) == 0 ? 1 : 0;
}

uint32_t qvHttpConnectHead(char* out, uint32_t size, const QVNetAddr* relay, const char* user,
                           const char* password)
{
    char host[64];
    if (out == nullptr || !qvRelayHostText(relay, host, sizeof(host)))
        return 0;
    // Credentials go only to a proxy that was given a user: without one
    // there is nothing to send.
    char auth[kCredentialSize] = "";
    if (user != nullptr && *user != 0) {
        char plain[160];
        const int n =
            snprintf(plain, sizeof(plain), "%s:%s", user, password != nullptr ? password : "");
        // Goes in as the room in auth, one byte less than its size for the NUL, and comes back as
        // the length of the Base64 text. 93 bytes of user and password with the colon become 124
        // characters and fit in 127; 94 would need 128.
        uint32_t uOut = sizeof(auth) - 1;
        if (n <= 0 || static_cast<uint32_t>(n) >= sizeof(plain) ||
            !qvBase64Encode(plain, static_cast<uint32_t>(n), auth, &uOut))
            auth[0] = 0;
        else
            auth[uOut] = 0;
        memset(plain, 0, sizeof(plain));
    }
    int n;
    if (auth[0] != 0)
        n = snprintf(out, size,
                     "CONNECT %s HTTP/1.1\r\nHost:%s\r\nUser-Agent:qvTunnel client "
                     "1.0\r\nProxy-Authorization: Basic %s\r\n\r\n",
                     host, host, auth);
    else
        n = snprintf(out, size,
                     "CONNECT %s HTTP/1.1\r\nHost:%s\r\nUser-Agent:qvTunnel client 1.0\r\n\r\n",
                     host, host);
    // The credentials are in out by now, so this clears only the local copy. Clearing out is left
    // to the caller once the head is queued.
    memset(auth, 0, sizeof(auth));
    return Finish(n, size);
}

uint32_t qvHttpGetHead(char* out, uint32_t size, const QVNetAddr* relay)
{
    char host[64];
    if (out == nullptr || !qvRelayHostText(relay, host, sizeof(host)))
        return 0;
    const int n = snprintf(out, size,
                           "GET / HTTP/1.1\r\nHost:%s\r\nAccept:*/*\r\nUser-Agent:qvTunnel client "
                           "1.0\r\nContent-Type:*/*\r\nContent-Length:0\r\nqvRelay-Cookie:0/"
                           "0\r\n\r\n",
                           host);
    return Finish(n, size);
}

uint32_t qvHttpPostHead(char* out, uint32_t size, const QVNetAddr* relay, uint32_t cookie1,
                        uint32_t cookie2)
{
    char host[64];
    if (out == nullptr || !qvRelayHostText(relay, host, sizeof(host)))
        return 0;
    // The fixed Content-Length lets frames follow the blank line directly, with no chunk framing.
    // The cookies must be the pair from the GET answer, in the same order.
    const int n =
        snprintf(out, size,
                 "POST / HTTP/1.1\r\nHost:%s\r\nAccept:*/*\r\nUser-Agent:qvTunnel client "
                 "1.0\r\nContent-Type:*/*\r\nContent-Length:1000000000000\r\nqvRelay-Cookie:%u/"
                 "%u\r\n\r\n",
                 host, cookie1, cookie2);
    return Finish(n, size);
}
