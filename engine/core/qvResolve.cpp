/*
 * Turns address texts into QVNetAddr values and back, and picks a local address for reaching a
 * remote one. A text is tried as the raw colon form first, then split into host and port; numeric
 * hosts are converted on the spot, while names go through CQVAsyncDomain under a host and family
 * key. Lookup results pass through one selection step that takes an entry of the wanted family, at
 * random if so set. The family mode and random switch are process-wide atomics, and the
 * replaceable system calls sit behind a mutex and are copied out before use.
 */
#include "qvResolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "CQVAsyncDomain.h"
#include "CQVLog.h"
#include "IQVSysNet.h"
#include "qvDebug.h"
#include "qvHandle.h"
#include "qvOsSocket.h"
#include "qvOsTime.h"

namespace {

// Guards g_hooks, whose fields must be read and replaced as one set.
std::mutex g_hookLock;
QVResolveHooks g_hooks; // null fields: the system's calls

// Stands in for the family when a name is looked up or flushed with QV_DNS_BOTH; numeric hosts do
// not consult it.
std::atomic<uint32_t> g_familyMode{QV_DNS_BOTH};
// Non-zero picks a random entry from a lookup's list, zero the first usable one.
std::atomic<uint32_t> g_random{1};

// A line that goes to the log at `level` and to the debug output.
__attribute__((format(printf, 2, 3))) void ResolveLog(uint32_t level, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished line goes in as an argument, so a '%' in a host name is not read as a format.
    // Lines over 511 characters arrive cut.
    qvLog(level, "%s", line);
    qvDebugOut("%s", line);
}

bool IsDigits(const char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decimal text of at most 15 digits (may be empty: 0) to a port.
bool PortValue(const char* text, uint16_t* port)
{
    // The range check after each digit also keeps the sum from overflowing: "65536" passes at 6553
    // and is refused at the last digit. An empty text gives port 0.
    uint32_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + uint32_t(*p - '0');
        if (value > 0xFFFF)
            return false; // refused, never truncated
    }
    *port = uint16_t(value);
    return true;
}

// Splits at the last ':' so that the colons inside a bracketed IPv6 host stay with the host:
// "[::1]:80" gives "::1" and "80". Without a colon the whole text is the host and the port is
// empty. The port is checked for digits only, not for its range, and host and port are written
// only once every check has passed.
int SplitHostPort(const char* text, char* host, uint32_t hostSize, char* port, uint32_t portSize,
                  bool log)
{
    if (!text || !host || !port || hostSize == 0 || portSize == 0)
        return 0;
    const char* colon = strrchr(text, ':');
    size_t hostLen = colon ? size_t(colon - text) : strlen(text);
    const char* portText = colon ? colon + 1 : "";
    size_t portLen = strlen(portText);
    // Using >= leaves room for the NUL in both buffers; a text that is too long is refused, not
    // cut.
    if (hostLen >= hostSize || portLen >= portSize)
        return 0;
    if (!IsDigits(portText, portLen)) {
        if (log)
            qvDebugOut("qvPaserDomainIPnPort: Invalid port. szPort='%s'", portText);
        return 0;
    }
    const char* start = text;
    if (hostLen > 0 && *start == '[') {
        ++start;
        --hostLen;
    }
    if (hostLen > 0 && start[hostLen - 1] == ']')
        --hostLen;
    memcpy(host, start, hostLen);
    host[hostLen] = 0;
    memcpy(port, portText, portLen + 1);
    return 1;
}

// Exactly three dots with at most three decimal digits around each.
bool IsIPv4Literal(const char* host)
{
    uint32_t dots = 0, digits = 0;
    for (const char* p = host; *p; ++p) {
        if (*p == '.') {
            ++dots;
            digits = 0;
        } else if (*p >= '0' && *p <= '9' && ++digits <= 3) {
            continue;
        } else {
            return false;
        }
    }
    return dots == 3;
}

// Hex groups of at most four digits with two to seven ':' separators.
bool IsIPv6Literal(const char* host)
{
    uint32_t colons = 0, digits = 0;
    for (const char* p = host; *p; ++p) {
        if (*p == ':') {
            ++colons;
            digits = 0;
        } else if (IsHex(*p) && ++digits <= 4) {
            continue;
        } else {
            return false;
        }
    }
    return colons >= 2 && colons <= 7;
}

// Tells the raw form, six fields with five colons, from host and port. Brackets rule it out, so
// "[1:2:3:4:5:6:7:8]:80" is not taken as raw despite its eight colons.
bool IsRawForm(const char* text)
{
    uint32_t colons = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '[' || *p == ']')
            return false;
        colons += *p == ':';
    }
    return colons >= 4;
}

int HintFamily(uint32_t mode)
{
    return mode == QV_DNS_IPV4 ? AF_INET : mode == QV_DNS_IPV6 ? AF_INET6 : AF_UNSPEC;
}

// Overwrites the whole address, leaving the port 0. An IPv4 address goes into the last four of the
// 16 bytes. Anything but AF_INET is read as IPv6, so callers must have settled the family and
// length before.
void StoreSockaddr(const sockaddr* sa, QVNetAddr* addr)
{
    *addr = QVNetAddr{};
    if (sa->sa_family == AF_INET)
        memcpy(addr->ip + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    else
        memcpy(addr->ip, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
}

// Checks the stated length as well as the family, because StoreSockaddr reads a full sockaddr of
// that family.
bool EntryOf(const addrinfo* ai, int family)
{
    if (ai->ai_family != family || !ai->ai_addr)
        return false;
    size_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return ai->ai_addrlen >= need;
}

// A numeric host is converted by the system's own getaddrinfo with
// AI_NUMERICHOST, so a malformed literal never turns into a query.
int ResolveList(const QVResolveHooks& hooks, const char* host, uint32_t mode, bool numeric,
                uint32_t* kind, QVNetAddr* addr, int log)
{
    *kind = QV_ADDR_NONE;
    *addr = QVNetAddr{};
    addrinfo hints{};
    hints.ai_family = HintFamily(mode);
    if (numeric)
        hints.ai_flags = AI_NUMERICHOST;
    auto lookup = numeric ? ::getaddrinfo : hooks.getAddrInfo;
    // The release must match the lookup: a list from the system's getaddrinfo cannot go to a
    // replaced free function, nor the other way round.
    auto release = numeric ? ::freeaddrinfo : hooks.freeAddrInfo;
    addrinfo* list = nullptr;
    if (lookup(host, nullptr, &hints, &list) != 0 || !list) {
        if (log)
            ResolveLog(1, "qvResolution: getaddrinfo failed, Domain=%s", host);
        if (list)
            release(list);
        return 0;
    }
    uint32_t random = g_random.load();
    // The first entry decides the family. With both families allowed, a list that starts with IPv6
    // yields an IPv6 address even if IPv4 entries follow.
    if (list->ai_family == AF_INET) {
        *kind = qvAddrListSelect(0, random, list, addr, log) ? QV_ADDR_IPV4 : QV_ADDR_NONE;
    } else if (list->ai_family == AF_INET6) {
        *kind = qvAddrListSelect(1, random, list, addr, log) ? QV_ADDR_IPV6 : QV_ADDR_NONE;
    } else if (log) {
        ResolveLog(1, "qvResolution: getaddrinfo, Domain=%s, ai_family=%d", host, list->ai_family);
    }
    release(list);
    // The lookup itself worked, but kind may still be QV_ADDR_NONE when no entry was usable, so
    // callers have to test both.
    return 1;
}

} // namespace

// ---- Test seam ----

void qvResolveSetHooks(const QVResolveHooks* hooks)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hooks = hooks ? *hooks : QVResolveHooks{};
}

// Copies the hooks under the lock and fills the gaps afterwards, so no lookup or sleep runs while
// it is held. A caller keeps its copy even if the hooks are replaced meanwhile.
QVResolveHooks qvResolveGetHooks()
{
    QVResolveHooks hooks;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        hooks = g_hooks;
    }
    if (!hooks.getAddrInfo || !hooks.freeAddrInfo) {
        // The lookup and its release come as a pair.
        hooks.getAddrInfo = ::getaddrinfo;
        hooks.freeAddrInfo = ::freeaddrinfo;
    }
    if (!hooks.tickMs)
        hooks.tickMs = qvOsTickMs;
    if (!hooks.sleepMs)
        hooks.sleepMs = qvOsSleepMs;
    return hooks;
}

// ---- Resolver settings ----

void qvDnsSetFamily(uint32_t mode)
{
    // A mode out of range is ignored and the previous one stays in force.
    if (mode <= QV_DNS_BOTH)
        g_familyMode.store(mode);
}

uint32_t qvDnsGetFamily()
{
    return g_familyMode.load();
}

void qvDnsSetRandom(uint32_t on)
{
    g_random.store(on);
}

uint32_t qvDnsGetRandom()
{
    return g_random.load();
}

// ---- Address texts ----

int qvPaserDomainIPnPort(const char* text, char* host, uint32_t hostSize, char* port,
                         uint32_t portSize)
{
    return SplitHostPort(text, host, hostSize, port, portSize, true);
}

int qvAddrToTextRaw(const QVNetAddr* addr, char* buffer, uint32_t size)
{
    if (!addr || !buffer || size == 0)
        return 0;
    uint32_t w[4];
    for (int i = 0; i < 4; ++i) {
        uint32_t be;
        memcpy(&be, addr->ip + 4 * i, 4);
        w[i] = ntohl(be);
    }
    int n = snprintf(buffer, size, "%x:%x:%x:%x:%u:%u", w[0], w[1], w[2], w[3],
                     unsigned(addr->port), unsigned(addr->extra));
    // snprintf returns the length the full text needs, so a result of size or more means it was
    // cut; that counts as failure though the buffer holds the front part.
    return n > 0 && uint32_t(n) < size ? 1 : 0;
}

int qvAddrToText(const QVNetAddr* addr, char* buffer, uint32_t size)
{
    if (!addr || !buffer || size == 0)
        return 0;
    const uint8_t* ip = addr->ip;
    int n;
    switch (qvAddrType(addr)) {
    case QV_ADDR_IPV4:
        n = snprintf(buffer, size, "%u.%u.%u.%u:%u", ip[12], ip[13], ip[14], ip[15],
                     unsigned(addr->port));
        break;
    case QV_ADDR_IPV6: {
        unsigned g[8];
        // Each group joins two bytes, high byte first. Runs of zeros are not shortened, so the
        // loopback address with port 80 reads "[0:0:0:0:0:0:0:1]:80".
        for (int i = 0; i < 8; ++i)
            g[i] = unsigned(ip[2 * i]) << 8 | ip[2 * i + 1];
        n = snprintf(buffer, size, "[%x:%x:%x:%x:%x:%x:%x:%x]:%u", g[0], g[1], g[2], g[3], g[4],
                     g[5], g[6], g[7], unsigned(addr->port));
        break;
    }
    default:
        // An address that is neither IPv4 nor IPv6 still gets a text, in the raw form.
        return qvAddrToTextRaw(addr, buffer, size);
    }
    return n > 0 && uint32_t(n) < size ? 1 : 0;
}

// Parses into a local copy, so on failure the caller's address is left zeroed and not half filled.
// Fields one to four are hex words, five and six the decimal port and extra.
int qvAddrFromTextRaw(const char* text, QVNetAddr* addr)
{
    if (!addr)
        return 0;
    *addr = QVNetAddr{};
    if (!text)
        return 0;
    QVNetAddr parsed{};
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        const char* end = strchr(p, ':');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len == 0 || len > 63)
            return 0;
        char field[64];
        memcpy(field, p, len);
        field[len] = 0;
        uint32_t dots = 0;
        for (size_t k = 0; k < len; ++k)
            dots += field[k] == '.';
        if (i == 3 && dots == 3) {
            if (inet_pton(AF_INET, field, parsed.ip + 12) != 1)
                return 0;
        } else if (i < 4) {
            if (len > 8)
                return 0;
            // strtoul alone would also take blanks, a sign or "0x"; checking each digit shuts
            // these out, and the limit of eight digits keeps the value within 32 bits.
            for (size_t k = 0; k < len; ++k)
                if (!IsHex(field[k]))
                    return 0;
            uint32_t be = htonl(uint32_t(strtoul(field, nullptr, 16)));
            memcpy(parsed.ip + 4 * i, &be, 4);
        } else {
            uint16_t value;
            if (!PortValue(field, &value))
                return 0;
            (i == 4 ? parsed.port : parsed.extra) = value;
        }
        if (i < 5) {
            if (!end)
                return 0;
            p = end + 1;
        }
    }
    *addr = parsed;
    return 1;
}

// ---- Resolution ----

int qvAddrListSelect(uint32_t family, uint32_t random, const addrinfo* list, QVNetAddr* addr,
                     int log)
{
    if (!addr || family > 1)
        return 0;
    int af = family == 0 ? AF_INET : AF_INET6;
    uint32_t count = 0;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next)
        count += EntryOf(ai, af);
    if (count == 0) {
        if (log)
            ResolveLog(1, "qvAddrListSelect: uIPCount=%u", count);
        return 0;
    }
    // With three usable entries, a draw of 7 gives index 1, the second of them.
    uint32_t index = random ? qvRand16(0) % count : 0;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // The index counts down on usable entries only, because the || skips the decrement for the
        // others.
        if (!EntryOf(ai, af) || index-- != 0)
            continue;
        StoreSockaddr(ai->ai_addr, addr);
        if (log) {
            char text[64];
            qvAddrToText(addr, text, sizeof text);
            ResolveLog(3, "qvAddrListSelect: Addr=%s", text);
        }
        return 1;
    }
    return 0;
}

// Looks up on the calling thread with the hooks given, bypassing CQVAsyncDomain. A result of 1
// does not promise an address: kind has to be checked as well.
int qvResolutionWith(const QVResolveHooks& hooks, const char* host, uint32_t mode, uint32_t* kind,
                     QVNetAddr* addr, int log)
{
    if (!host || !kind || !addr || mode > QV_DNS_BOTH)
        return 0;
    return ResolveList(hooks, host, mode, false, kind, addr, log);
}

int qvResolution(const char* host, uint32_t mode, uint32_t* kind, QVNetAddr* addr, int log)
{
    return qvResolutionWith(qvResolveGetHooks(), host, mode, kind, addr, log);
}

// The address is zeroed before anything is parsed, so a failed call leaves no old value behind.
// lookedUp becomes 1 only when a name went to CQVAsyncDomain, whether or not that succeeded; raw
// texts and numeric hosts leave it 0.
int qvDomainToAddr(const char* text, uint32_t family, QVNetAddr* addr, int* lookedUp,
                   uint32_t timeoutMs, int quiet)
{
    if (lookedUp)
        *lookedUp = 0;
    if (!addr)
        return 0;
    *addr = QVNetAddr{};
    if (!text || family > QV_DNS_BOTH)
        return 0;
    bool log = !quiet;
    if (log) {
        qvDebugOut("qvDomainToAddr: szDomain='%s'", text);
        qvLog(3, "qvDomainToAddr: lpszDomain='%s'", text);
    }
    // Has to come before the split, which would cut a raw text at its last colon. The raw form
    // brings its own port and extra, and the family argument plays no part.
    if (IsRawForm(text))
        return qvAddrFromTextRaw(text, addr);
    char host[QV_DOMAIN_HOST_SIZE];
    char portText[QV_DOMAIN_PORT_SIZE];
    uint16_t port = 0;
    if (!SplitHostPort(text, host, sizeof host, portText, sizeof portText, log) || host[0] == 0)
        return 0;
    // The split lets any digits through, so a port such as 70000 is stopped here, before a lookup
    // is spent on it.
    if (!PortValue(portText, &port)) {
        if (log)
            qvDebugOut("qvPaserDomainIPnPort: Invalid port. szPort='%s'", portText);
        return 0;
    }
    uint32_t kind = QV_ADDR_NONE;
    QVNetAddr found{};
    int ok;
    if (IsIPv4Literal(host) || IsIPv6Literal(host)) {
        // The caller's family still counts: an IPv6 literal asked for as IPv4 only fails.
        ok = ResolveList(qvResolveGetHooks(), host, family, true, &kind, &found, log);
    } else {
        uint32_t key = family == QV_DNS_BOTH ? qvDnsGetFamily() : family;
        ok = CQVAsyncDomain::Instance().Resolute(host, key, &kind, &found, timeoutMs, log);
        if (lookedUp)
            *lookedUp = 1;
    }
    if (!ok || kind == QV_ADDR_NONE)
        return 0;
    *addr = found;
    // Lookups know nothing of ports, so the one from the text is put in last; it is 0 when the
    // text had none.
    addr->port = port;
    return 1;
}

// Accepts only texts that qvDomainToAddr would look up by name; raw forms and numeric hosts return
// 0. A result of 1 means the flush was requested, not that there was an entry to drop.
int qvDomainFlush(const char* text, uint32_t family)
{
    if (!text || family > QV_DNS_BOTH || IsRawForm(text))
        return 0;
    char host[QV_DOMAIN_HOST_SIZE];
    char portText[QV_DOMAIN_PORT_SIZE];
    if (!SplitHostPort(text, host, sizeof host, portText, sizeof portText, false) || host[0] == 0 ||
        IsIPv4Literal(host) || IsIPv6Literal(host))
        return 0;
    // Keyed exactly like qvDomainToAddr, so the entry it made is the one
    // dropped whatever the family mode.
    uint32_t key = family == QV_DNS_BOTH ? qvDnsGetFamily() : family;
    CQVAsyncDomain::Instance().Flush(host, key);
    return 1;
}

// ---- Local address selection ----

namespace {

// The source address of a UDP socket connected to remote.
bool SourceTowards(const QVNetAddr* remote, int kind, QVNetAddr* local)
{
    sockaddr_storage to{};
    socklen_t toLen;
    if (kind == QV_ADDR_IPV4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&to);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(remote->port);
        memcpy(&sin->sin_addr, remote->ip + 12, 4);
        toLen = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(remote->port);
        memcpy(&sin6->sin6_addr, remote->ip, 16);
        toLen = sizeof(sockaddr_in6);
    }
    // Connecting a datagram socket sends nothing; it only makes the system choose a route, and
    // with it the source address that is read back below.
    int fd = qvOsSocketOpen(to.ss_family, SOCK_DGRAM);
    if (fd < 0)
        return false;
    sockaddr_storage name{};
    socklen_t nameLen = sizeof name;
    bool ok = qvOsSocketConnect(fd, reinterpret_cast<sockaddr*>(&to), toLen) &&
        qvOsSocketLocal(fd, reinterpret_cast<sockaddr*>(&name), &nameLen) &&
        name.ss_family == to.ss_family;
    qvOsSocketClose(fd);
    // The local address is written only on success, with port 0, since the temporary socket's port
    // ends with it.
    if (ok)
        StoreSockaddr(reinterpret_cast<sockaddr*>(&name), local);
    return ok;
}

} // namespace

// Prefers the default network card's address and falls back to asking the system's routing through
// a socket. Either way the result has the remote's family and port 0; on failure the local address
// stays as it was.
int qvSelectAddr(QVNetAddr* local, const QVNetAddr* remote, int log)
{
    if (!local || !remote)
        return 0;
    int kind = qvAddrType(remote);
    if (kind != QV_ADDR_IPV4 && kind != QV_ADDR_IPV6) {
        qvLog(0, "qvSelectAddr: Proxy address invalid.");
        return 0;
    }
    char text[64];
    QVNetAddr card{};
    // The card's address is checked again for the wanted family, so a mismatch leads to the
    // fallback below.
    if (IQVSysNet* net = qvSysNetGet();
        net && net->DefNetCardGetAddr(&card, uint32_t(kind)) && qvAddrType(&card) == kind) {
        *local = card;
        local->port = 0;
        qvAddrToText(local, text, sizeof text);
        qvLog(0, "qvSelectAddr: Get ip address from default net card. szAddr=%s", text);
        return 1;
    }
    // Kept apart from the caller's address so that the log line below has something to print even
    // when the attempt fails.
    QVNetAddr found{};
    bool ok = SourceTowards(remote, kind, &found);
    if (ok)
        *local = found;
    if (log) {
        char remoteText[64];
        qvAddrToText(&found, text, sizeof text);
        qvAddrToText(remote, remoteText, sizeof remoteText);
        ResolveLog(0, "qvSelectAddr: Addr=%s, AddrProxy=%s, Res=%u", text, remoteText,
                   unsigned(ok));
    }
    return ok ? 1 : 0;
}
