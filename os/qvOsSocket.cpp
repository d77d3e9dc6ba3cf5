/*
 * Opens, binds and waits on POSIX sockets. The UDP and TCP bind functions share boundSocket, which
 * builds on qvOsSocketOpen, so their descriptors get the same close-on-exec and IPv6-only setup.
 * The send, receive and option functions hold no state and wrap one system call each on a
 * descriptor the caller owns.
 */
#include "qvOsSocket.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int boundSocket(const struct sockaddr* addr, socklen_t length, int type, bool reuse)
{
    if (!addr)
        return -1;
    int fd = qvOsSocketOpen(addr->sa_family, type);
    if (fd < 0)
        return -1;
    int on = 1;
    // SO_REUSEADDR takes effect at bind, so it has to be set first.
    if ((reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        bind(fd, addr, length) != 0) {
        // This close keeps errno, so the caller still sees why setsockopt or bind failed.
        qvOsSocketClose(fd);
        return -1;
    }
    return fd;
}

} // namespace

void qvOsSocketStartup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

int qvOsSocketOpen(int family, int type)
{
    // Asking for close-on-exec in the socket call itself leaves no moment in which another
    // thread's fork and exec could pass the descriptor on.
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || family != AF_INET6)
        return fd;
    // The option must be set before bind. A socket that refuses it is closed, not handed out in
    // dual-stack mode.
    int on = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void qvOsSocketClose(int fd)
{
    // A negative descriptor is ignored, so the result of a failed open may be passed here.
    if (fd >= 0) {
        int error = errno;
        close(fd);
        errno = error;
    }
}

int qvOsSocketUdpBind(const struct sockaddr* addr, socklen_t length)
{
    return boundSocket(addr, length, SOCK_DGRAM, false);
}

int qvOsSocketTcpBind(const struct sockaddr* addr, socklen_t length, int backlog)
{
    // Reuse lets a restarted server bind its port while old connections still sit in TIME_WAIT.
    int fd = boundSocket(addr, length, SOCK_STREAM, true);
    if (fd >= 0 && backlog > 0 && listen(fd, backlog) != 0) {
        qvOsSocketClose(fd);
        return -1;
    }
    return fd;
}

bool qvOsSocketSetNonBlocking(int fd, bool nonBlocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    // Only O_NONBLOCK changes, the other status flags are kept, and F_SETFL is skipped when the
    // mode is already right.
    int wanted = nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

int qvOsPoll(struct pollfd* fds, size_t count, int timeoutMs)
{
    // The deadline is fixed once, so repeated signals cannot stretch the wait: with 100 ms asked
    // and a signal after 30, the next poll gets about 70.
    int64_t deadline = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    for (;;) {
        int result = poll(fds, nfds_t(count), timeoutMs);
        if (result >= 0 || errno != EINTR)
            return result;
        if (timeoutMs >= 0) {
            int64_t left = deadline - monotonicMs();
            // With no time left, one more poll with 0 still reports descriptors that became ready
            // meanwhile.
            timeoutMs = left > 0 ? int(left) : 0;
        }
    }
}

ssize_t qvOsSocketSend(int fd, const void* data, size_t size, int flags)
{
    return send(fd, data, size, flags | MSG_NOSIGNAL);
}

ssize_t qvOsSocketSendTo(int fd, const void* data, size_t size, int flags,
                         const struct sockaddr* to, socklen_t length)
{
    return sendto(fd, data, size, flags | MSG_NOSIGNAL, to, length);
}

bool qvOsSocketSetInt(int fd, int level, int option, int value)
{
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

bool qvOsSocketGetInt(int fd, int level, int option, int* value)
{
    if (!value) {
        errno = EINVAL;
        return false;
    }
    int read = 0;
    socklen_t length = sizeof read;
    if (getsockopt(fd, level, option, &read, &length) != 0)
        return false;
    *value = read;
    return true;
}

bool qvOsSocketBind(int fd, const struct sockaddr* addr, socklen_t length)
{
    if (!addr) {
        errno = EINVAL;
        return false;
    }
    return bind(fd, addr, length) == 0;
}

bool qvOsSocketConnect(int fd, const struct sockaddr* addr, socklen_t length)
{
    if (!addr) {
        errno = EINVAL;
        return false;
    }
    return connect(fd, addr, length) == 0;
}

bool qvOsSocketListen(int fd, int backlog)
{
    return listen(fd, backlog) == 0;
}

bool qvOsSocketLocal(int fd, struct sockaddr* addr, socklen_t* length)
{
    if (!addr || !length) {
        errno = EINVAL;
        return false;
    }
    return getsockname(fd, addr, length) == 0;
}

int qvOsSocketAccept(int fd, struct sockaddr* addr, socklen_t* length, int flags)
{
    return accept4(fd, addr, length, flags);
}

ssize_t qvOsSocketRecv(int fd, void* data, size_t size, int flags)
{
    return recv(fd, data, size, flags);
}

ssize_t qvOsSocketRecvFrom(int fd, void* data, size_t size, int flags, struct sockaddr* from,
                           socklen_t* length)
{
    return recvfrom(fd, data, size, flags, from, length);
}

int qvOsSocketRecvBatch(int fd, struct mmsghdr* msgs, unsigned count, int flags)
{
    // The null time-out sets no time limit; whether the call blocks depends on the descriptor and
    // flags.
    return recvmmsg(fd, msgs, count, flags, nullptr);
}

int qvOsSocketSendBatch(int fd, struct mmsghdr* msgs, unsigned count, int flags)
{
    // The answer may be less than count; the messages after that many were not sent.
    return sendmmsg(fd, msgs, count, flags | MSG_NOSIGNAL);
}

std::string qvOsErrorText(int error)
{
    char buffer[256];
    // The GNU strerror_r answers a pointer that may or may not be buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    // The text is copied into the string here, before buffer goes out of scope.
    return text ? text : "Unknown error";
}
