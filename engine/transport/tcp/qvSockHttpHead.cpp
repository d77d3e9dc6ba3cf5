#include "qvSockHttpHead.h"

#include <cstdio>
#include <cstring>

#include "qvSockRelayFrame.h"
#include "qvUtil.h"

namespace {

// The Base64 text of the credentials must fit this buffer with its NUL.
constexpr uint32_t kCredentialSize = 128;

uint32_t Finish(int n, uint32_t size)
{
    return n > 0 && static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : 0;
}

// Reads a decimal number below 2^32 at *pp and moves past it.
bool ReadNumber(const char** pp, uint32_t* pOut)
{
    const char* p = *pp;
    uint64_t v = 0;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFull)
            return false;
        ++p;
    }
    *pOut = static_cast<uint32_t>(v);
    *pp = p;
    return true;
}

} // namespace

int qvHttpCookieParse(const char* line, uint32_t* pFirst, uint32_t* pSecond)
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
    if (pFirst != nullptr)
        *pFirst = a;
    if (pSecond != nullptr)
        *pSecond = b;
    return 1;
}

int qvHttpStatusOk(const char* line)
{
    if (line == nullptr)
        return 0;
    const char* p = strchr(line, ' ');
    return p != nullptr && strncmp(p + 1, "200", 3) == 0 ? 1 : 0;
}

uint32_t qvHttpConnectHead(char* out, uint32_t size, const QVNetAddr* pRelay, const char* user,
                           const char* password)
{
    char szHost[64];
    if (out == nullptr || !qvRelayHostText(pRelay, szHost, sizeof(szHost)))
        return 0;
    // Credentials go only to a proxy that was given a user: without one
    // there is nothing to send.
    char szAuth[kCredentialSize] = "";
    if (user != nullptr && *user != 0) {
        char szPlain[160];
        const int n =
            snprintf(szPlain, sizeof(szPlain), "%s:%s", user, password != nullptr ? password : "");
        uint32_t uOut = sizeof(szAuth) - 1;
        if (n <= 0 || static_cast<uint32_t>(n) >= sizeof(szPlain) ||
            !qvBase64Encode(szPlain, static_cast<uint32_t>(n), szAuth, &uOut))
            szAuth[0] = 0;
        else
            szAuth[uOut] = 0;
        memset(szPlain, 0, sizeof(szPlain));
    }
    int n;
    if (szAuth[0] != 0)
        n = snprintf(out, size,
                     "CONNECT %s HTTP/1.1\r\nHost:%s\r\nUser-Agent:qvTunnel client "
                     "1.0\r\nProxy-Authorization: Basic %s\r\n\r\n",
                     szHost, szHost, szAuth);
    else
        n = snprintf(out, size,
                     "CONNECT %s HTTP/1.1\r\nHost:%s\r\nUser-Agent:qvTunnel client 1.0\r\n\r\n",
                     szHost, szHost);
    memset(szAuth, 0, sizeof(szAuth));
    return Finish(n, size);
}

uint32_t qvHttpGetHead(char* out, uint32_t size, const QVNetAddr* pRelay)
{
    char szHost[64];
    if (out == nullptr || !qvRelayHostText(pRelay, szHost, sizeof(szHost)))
        return 0;
    const int n = snprintf(out, size,
                           "GET / HTTP/1.1\r\nHost:%s\r\nAccept:*/*\r\nUser-Agent:qvTunnel client "
                           "1.0\r\nContent-Type:*/*\r\nContent-Length:0\r\nqvRelay-Cookie:0/"
                           "0\r\n\r\n",
                           szHost);
    return Finish(n, size);
}

uint32_t qvHttpPostHead(char* out, uint32_t size, const QVNetAddr* pRelay, uint32_t uCookie1,
                        uint32_t uCookie2)
{
    char szHost[64];
    if (out == nullptr || !qvRelayHostText(pRelay, szHost, sizeof(szHost)))
        return 0;
    const int n =
        snprintf(out, size,
                 "POST / HTTP/1.1\r\nHost:%s\r\nAccept:*/*\r\nUser-Agent:qvTunnel client "
                 "1.0\r\nContent-Type:*/*\r\nContent-Length:1000000000000\r\nqvRelay-Cookie:%u/"
                 "%u\r\n\r\n",
                 szHost, uCookie1, uCookie2);
    return Finish(n, size);
}
