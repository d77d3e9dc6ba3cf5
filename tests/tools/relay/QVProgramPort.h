// What the relay and proxy program tests share: the port a program started
// with "--listen 127.0.0.1:0" reports, and plain client sockets on
// loopback.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "QVProgram.h"
#include "QVTestWait.h"

// The port of the program's "listening on 127.0.0.1:PORT" line, waiting
// up to 20 s for it; 0 when it did not come.
inline uint16_t qvTestListenPort(QVProgram& prog)
{
    uint16_t port = 0;
    qvTestWaitUntil(
        [&] {
            const std::string out = prog.Output();
            const std::string key = "listening on 127.0.0.1:";
            const size_t at = out.find(key);
            if (at != std::string::npos)
                port = static_cast<uint16_t>(strtoul(out.c_str() + at + key.size(), nullptr, 10));
            return port != 0 || !prog.Running();
        },
        20000);
    return port;
}

// A blocking TCP connection from the loopback address from (null: the
// system's choice) to 127.0.0.1:port with an iMs receive time-out; -1 when
// it failed.
inline int qvTestConnect(uint16_t port, const char* from = nullptr, int iMs = 5000)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (from != nullptr) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{iMs / 1000, (iMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}
