// Loopback ports for tests that start servers on real sockets.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

// A port on 127.0.0.1 of the given socket type (SOCK_DGRAM, SOCK_STREAM)
// that was free a moment ago; 0 when none was found. The socket is closed
// again before the caller binds it, so the port is taken from below the
// kernel's ephemeral range (32768 and up by default): every socket bound to
// port 0 by a test running beside this one gets its port there, and cannot
// take this one in between. Where the search starts follows the process id,
// so two test programs seldom probe the same ports.
inline uint16_t qvTestFreePort(int type = SOCK_DGRAM)
{
    constexpr uint32_t kFirst = 12000, kCount = 20000, kTries = 400;
    static std::atomic<uint32_t> next{static_cast<uint32_t>(getpid()) * 7919u};
    for (uint32_t t = 0; t < kTries; t++) {
        const uint16_t port = static_cast<uint16_t>(kFirst + next.fetch_add(13) % kCount);
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

// A loopback TCP port that refuses connections: a socket holds it bound and
// does not listen, so a connect to it is refused at once. A port probed and
// closed again would not do: a listener of a test running beside this one
// may be given it in between and take the connect. Port() is 0 when no
// socket could be bound.
class QVTestRefusedPort {
public:
    QVTestRefusedPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~QVTestRefusedPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    QVTestRefusedPort(const QVTestRefusedPort&) = delete;
    QVTestRefusedPort& operator=(const QVTestRefusedPort&) = delete;
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};
