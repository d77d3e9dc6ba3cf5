/*
 * Parses address literals and implements the stop signal. Open clears the flag and makes a fresh
 * eventfd, Raise sets the flag and writes to the eventfd so that a poll on it wakes, and Close
 * gives it up.
 */
#include "qvServerKit.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "qvResolve.h"

bool qvAddrLiteral(const char* text, bool needPort, QVNetAddr* out)
{
    memset(out, 0, sizeof(*out));
    char host[QV_DOMAIN_HOST_SIZE];
    char port[QV_DOMAIN_PORT_SIZE] = "";
    if (needPort) {
        if (!qvPaserDomainIPnPort(text, host, sizeof(host), port, sizeof(port)) || port[0] == 0)
            return false;
        char* end = nullptr;
        const long v = strtol(port, &end, 10);
        if (end == port || *end != 0 || v < 0 || v > 65535)
            return false;
        out->port = static_cast<uint16_t>(v);
    } else {
        if (strlen(text) >= sizeof(host))
            return false;
        strcpy(host, text);
    }
    in6_addr a6;
    if (inet_pton(AF_INET, host, out->ip + 12) == 1)
        return true;
    if (inet_pton(AF_INET6, host, &a6) == 1) {
        memcpy(out->ip, &a6, 16);
        return true;
    }
    // Clears the port as well: for "name:80" the 80 was stored before the host failed.
    memset(out, 0, sizeof(*out));
    return false;
}

bool CQVStopSignal::Open()
{
    Close();
    m_raised.store(false);
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_fd >= 0;
}

void CQVStopSignal::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

void CQVStopSignal::Raise()
{
    // Set before the write, so a loop woken by it finds the flag raised.
    m_raised.store(true);
    if (m_fd >= 0) {
        const uint64_t one = 1;
        const ssize_t n = write(m_fd, &one, sizeof(one));
        (void)n; // a full counter still wakes the loop
    }
}
