// The update checker's minimal HTTP/1.1 GET client: one request per
// connection ("Connection: close"), waits in rounds of 500 ms that stop as
// soon as the checker is cleaned, status 200 required, the body framed by
// Content-Length or by the server's close, at most the caller's bound and
// not slower than the rate floor; chunked replies are refused.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CQVUpdate.h"
#include "qvDebug.h"
#include "qvFile.h"
#include "qvHttpHead.h"
#include "qvOsSocket.h"
#include "qvResolve.h"

namespace {

constexpr uint32_t kMaxHost = 127;
constexpr uint32_t kRequestSize = 2048; // the request is at most 2047 bytes
constexpr uint32_t kRecvSize = 2047;
constexpr uint32_t kMaxHead = 4096;
constexpr uint32_t kResolveMs = 5000;
constexpr uint16_t kDefaultPort = 80;
constexpr const char* kRequest = "GET /%s HTTP/1.1\r\nHost:%s\r\nAccept:*/*\r\n"
                                 "User-Agent:qvUpdate client 1.0\r\nContent-Type:*/*\r\n"
                                 "Connection: close\r\n\r\n";

// Host and path go into the request as they are: no blanks or control
// bytes, so a list can never add lines to the request.
bool RequestSafe(const char* text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

socklen_t ToSockaddr(const QVNetAddr& addr, sockaddr_storage& out)
{
    memset(&out, 0, sizeof(out));
    int type = qvAddrType(&addr);
    if (type == QV_ADDR_IPV4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(addr.port);
        memcpy(&in->sin_addr, addr.ip + 12, 4);
        return sizeof(sockaddr_in);
    }
    if (type == QV_ADDR_IPV6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(addr.port);
        memcpy(&in6->sin6_addr, addr.ip, 16);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

struct HttpHead {
    uint32_t status = 0;
    int64_t length = -1; // -1: no Content-Length
    bool transferCoded = false;
};

// A Content-Length value: blanks, 1 to 18 digits, blanks.
bool ParseLength(const char* text, size_t len, int64_t* value)
{
    size_t i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t'))
        i++;
    int64_t v = 0;
    int digits = 0;
    while (i < len && text[i] >= '0' && text[i] <= '9') {
        if (++digits > 18)
            return false;
        v = v * 10 + (text[i++] - '0');
    }
    while (i < len && (text[i] == ' ' || text[i] == '\t'))
        i++;
    if (digits == 0 || i != len)
        return false;
    *value = v;
    return true;
}

// The head up to and including its empty line. False when malformed.
bool ParseHead(const char* head, uint32_t len, HttpHead& out)
{
    uint32_t pos = 0;
    const char* line = nullptr;
    uint32_t lineLen = 0;
    bool first = true;
    while (qvHttpHeadNext(head, len, &pos, &line, &lineLen) > 0) {
        if (first) {
            // "HTTP/1.x NNN" and optionally a reason.
            if (lineLen < 12 || memcmp(line, "HTTP/1.", 7) != 0 || line[8] != ' ')
                return false;
            for (int i = 9; i < 12; i++) {
                if (line[i] < '0' || line[i] > '9')
                    return false;
            }
            if (lineLen > 12 && line[12] != ' ')
                return false;
            out.status = uint32_t((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
            first = false;
            continue;
        }
        QVHttpField field;
        if (!qvHttpFieldSplit(line, lineLen, &field))
            return false;
        if (qvHttpFieldIs(&field, "Content-Length")) {
            int64_t length = 0;
            if (!ParseLength(field.value, field.valueLen, &length))
                return false;
            // Differing lengths leave the body's end unknown.
            if (out.length >= 0 && out.length != length)
                return false;
            out.length = length;
        } else if (qvHttpFieldIs(&field, "Transfer-Encoding")) {
            out.transferCoded = true;
        }
    }
    return !first;
}

} // namespace

int CQVUpdate::WaitSocket(int sock, int forWrite)
{
    for (uint32_t round = 0; round < kRounds && m_active; round++) {
        pollfd p = {sock, short(forWrite ? POLLOUT : POLLIN), 0};
        int ready = qvOsPoll(&p, 1, int(kRoundMs));
        if (ready < 0)
            return 0;
        if (ready > 0)
            return 1;
    }
    return 0;
}

namespace {

// "host/path" split at the first slash; both parts must be safe in a
// request line.
bool SplitLocation(const char* location, char (&host)[kMaxHost + 1], const char** path)
{
    const char* slash = location ? strchr(location, '/') : nullptr;
    const size_t hostLen = slash ? size_t(slash - location) : 0;
    if (slash == nullptr || hostLen == 0 || hostLen > kMaxHost || !RequestSafe(location, hostLen) ||
        !RequestSafe(slash + 1, strlen(slash + 1)))
        return false;
    memcpy(host, location, hostLen);
    host[hostLen] = '\0';
    *path = slash + 1;
    return true;
}

// Collects the reply's head across received chunks and checks it once it
// is whole.
struct HeadReader {
    char head[kMaxHead];
    uint32_t len = 0;
    HttpHead reply;

    // Takes a chunk: -1 refused, 0 the head goes on, 1 the head is whole
    // and acceptable (*bodyAt: where the body starts in the chunk).
    int Take(const char* chunk, uint64_t n, uint64_t maxBody, uint64_t* bodyAt)
    {
        const uint32_t keep = n < kMaxHead - len ? uint32_t(n) : kMaxHead - len;
        memcpy(head + len, chunk, keep);
        const uint32_t before = len;
        len += keep;
        // The head ends at the first "\r\n\r\n": an empty line at its very
        // start does not end it (such a head is refused once complete).
        const uint32_t lead = len >= 2 && head[0] == '\r' && head[1] == '\n' ? 2 : 0;
        uint32_t headEnd = qvHttpHeadEnd(head + lead, len - lead);
        if (headEnd == 0) {
            if (len == kMaxHead) {
                qvDebugOut("CQVUpdate::HttpDownload, head too long");
                return -1;
            }
            return 0;
        }
        headEnd += lead;
        if (!ParseHead(head, headEnd, reply)) {
            qvDebugOut("CQVUpdate::HttpDownload, bad head");
            return -1;
        }
        if (reply.status != 200) {
            qvDebugOut("CQVUpdate::HttpDownload, uStatus=%u", reply.status);
            return -1;
        }
        if (reply.transferCoded) {
            qvDebugOut("CQVUpdate::HttpDownload, chunked");
            return -1;
        }
        if (reply.length >= 0 && uint64_t(reply.length) > maxBody) {
            qvDebugOut("CQVUpdate::HttpDownload, too long");
            return -1;
        }
        *bodyAt = headEnd - before;
        return 1;
    }
};

// The rate floor: over each window of at least kRateWindowMs, at least
// kRateFloor bytes a second must arrive.
class RateFloor {
public:
    explicit RateFloor(uint32_t now) : m_start(now) { }

    // Counts n bytes received at tick now; false once a whole window went
    // by with too few.
    bool Take(uint64_t n, uint32_t now)
    {
        m_bytes += n;
        const uint32_t spent = now - m_start;
        if (spent < CQVUpdate::kRateWindowMs)
            return true;
        if (m_bytes * 1000 < uint64_t(CQVUpdate::kRateFloor) * spent)
            return false;
        m_start = now;
        m_bytes = 0;
        return true;
    }

private:
    uint32_t m_start;
    uint64_t m_bytes = 0;
};

} // namespace

int CQVUpdate::HttpConnect(const char* host)
{
    QVNetAddr addr;
    if (!qvDomainToAddr(host, QV_DNS_BOTH, &addr, nullptr, kResolveMs, 0)) {
        qvDebugOut("CQVUpdate::HttpDownload, 2");
        return -1;
    }
    if (addr.port == 0)
        addr.port = kDefaultPort;
    sockaddr_storage to;
    const socklen_t toLen = ToSockaddr(addr, to);
    if (toLen == 0)
        return -1;
    const int sock = qvOsSocketOpen(to.ss_family, SOCK_STREAM);
    if (sock < 0 || !qvOsSocketSetNonBlocking(sock, true)) {
        qvDebugOut("CQVUpdate::HttpDownload, 3");
        if (sock >= 0)
            qvOsSocketClose(sock);
        return -1;
    }
    if (!qvOsSocketConnect(sock, reinterpret_cast<sockaddr*>(&to), toLen) && errno != EINPROGRESS) {
        qvDebugOut("CQVUpdate::HttpDownload, 4");
        qvOsSocketClose(sock);
        return -1;
    }
    return sock;
}

int CQVUpdate::HttpSendRequest(int sock, const char* path, const char* host)
{
    char request[kRequestSize];
    const int requestLen = snprintf(request, sizeof(request), kRequest, path, host);
    if (requestLen <= 0 || uint32_t(requestLen) >= sizeof(request)) {
        qvDebugOut("CQVUpdate::HttpDownload, 5");
        return 0;
    }
    for (int sent = 0; sent < requestLen;) {
        ssize_t n = -1;
        const bool ready = WaitSocket(sock, 1);
        if (ready)
            n = qvOsSocketSend(sock, request + sent, size_t(requestLen - sent), 0);
        if (ready && n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            qvDebugOut("CQVUpdate::HttpDownload, 6");
            return 0;
        }
        sent += int(n);
    }
    return 1;
}

int CQVUpdate::HttpReceive(int sock, const char* file, uint64_t maxBody)
{
    HeadReader head;
    bool inHead = true, closed = false, failed = false;
    uint64_t got = 0;
    char buffer[kRecvSize];
    const int64_t& length = head.reply.length;
    RateFloor rate(TickMs());
    while (m_active && !failed && WaitSocket(sock, 0)) {
        ssize_t n = qvOsSocketRecv(sock, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            closed = n == 0;
            break;
        }
        if (!rate.Take(uint64_t(n), TickMs())) {
            qvDebugOut("CQVUpdate::HttpDownload, too slow");
            failed = true;
            break;
        }
        const char* data = buffer;
        uint64_t len = uint64_t(n);
        if (inHead) {
            uint64_t bodyAt = 0;
            const int r = head.Take(buffer, len, maxBody, &bodyAt);
            if (r < 0) {
                failed = true;
                break;
            }
            if (r == 0)
                continue;
            inHead = false;
            // The body starts after the empty line, inside this chunk.
            data = buffer + bodyAt;
            len -= bodyAt;
        }
        if (length >= 0 && len > uint64_t(length) - got)
            len = uint64_t(length) - got;
        if (got + len > maxBody) {
            qvDebugOut("CQVUpdate::HttpDownload, too long");
            failed = true;
            break;
        }
        if (len > 0) {
            uint32_t written = uint32_t(len);
            if (!qvFileWrite(file, data, &written, got == 0 ? -1 : int64_t(got)) ||
                written != len) {
                qvDebugOut("CQVUpdate::HttpDownload, 7");
                failed = true;
                break;
            }
            got += len;
        }
        if (length >= 0 && got == uint64_t(length))
            break;
    }
    // Complete: the whole Content-Length, or without one everything up to
    // the server's close.
    const bool complete = length >= 0 ? got == uint64_t(length) : closed;
    if (failed || inHead || got == 0 || !complete) {
        qvDebugOut("CQVUpdate::HttpDownload, 8");
        return 0;
    }
    return 1;
}

int CQVUpdate::HttpDownload(const char* location, const char* file, uint64_t maxBody)
{
    char host[kMaxHost + 1];
    const char* path = nullptr;
    if (!SplitLocation(location, host, &path)) {
        qvDebugOut("CQVUpdate::HttpDownload, 1");
        return 0;
    }
    const int sock = HttpConnect(host);
    if (sock < 0)
        return 0;
    const int ok = HttpSendRequest(sock, path, host) ? HttpReceive(sock, file, maxBody) : 0;
    qvOsSocketClose(sock);
    return ok;
}
