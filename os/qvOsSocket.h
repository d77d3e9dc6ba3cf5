// Socket basics over POSIX sockets. Descriptors are plain ints owned by the
// caller (close with qvOsSocketClose). Safe on any thread.
//
// - SIGPIPE: qvOsSocketStartup ignores it once for the process (the engine
//   calls it at load), and every send here passes MSG_NOSIGNAL as well, so a
//   peer that went away gives EPIPE instead of ending the process.
// - IPv6 sockets are IPv6 only (IPV6_V6ONLY): IPv4 traffic needs its own
//   socket, the same on every system.
// - Waiting uses poll, which has no descriptor limit (select breaks above
//   1023).
#pragma once
#include <cstddef>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

// Ignores SIGPIPE for the whole process; later calls do nothing.
void qvOsSocketStartup();

// A new socket (close-on-exec) of family AF_INET or AF_INET6 and type
// SOCK_DGRAM or SOCK_STREAM; AF_INET6 sockets get IPV6_V6ONLY. -1 on
// failure (errno set).
int qvOsSocketOpen(int family, int type);
void qvOsSocketClose(int fd);

// A UDP socket bound to addr (its family picks the socket's). -1 on failure.
int qvOsSocketUdpBind(const struct sockaddr* addr, socklen_t length);
// A TCP socket with SO_REUSEADDR bound to addr, listening with backlog when
// backlog > 0. -1 on failure.
int qvOsSocketTcpBind(const struct sockaddr* addr, socklen_t length, int backlog);

bool qvOsSocketSetNonBlocking(int fd, bool nonBlocking);

// poll that goes on after a signal with the time left. timeoutMs < 0 waits
// without limit. Answers the ready count, 0 on time-out, -1 on error.
int qvOsPoll(struct pollfd* fds, size_t count, int timeoutMs);

// send/sendto with MSG_NOSIGNAL added; results as send and sendto.
ssize_t qvOsSocketSend(int fd, const void* data, size_t size, int flags);
ssize_t qvOsSocketSendTo(int fd, const void* data, size_t size, int flags,
                         const struct sockaddr* to, socklen_t length);

// Thin wrappers of the calls the engine's drivers, tunnels, local HTTP
// server and update client make: each checks its arguments, answers as the
// call it wraps and leaves errno as that call set it.

// setsockopt with an int value (SO_SNDBUF, SO_RCVBUF, SO_BROADCAST,
// SO_REUSEADDR, TCP_NODELAY...). true when accepted.
bool qvOsSocketSetInt(int fd, int level, int option, int value);
// getsockopt of an int value (SO_SNDBUF, SO_ERROR...) into *value, which
// stays as it was on failure. true when read.
bool qvOsSocketGetInt(int fd, int level, int option, int* value);
// bind, connect and listen. true on success (a non-blocking connect under
// way is false with errno EINPROGRESS, as the call answers it).
bool qvOsSocketBind(int fd, const struct sockaddr* addr, socklen_t length);
bool qvOsSocketConnect(int fd, const struct sockaddr* addr, socklen_t length);
bool qvOsSocketListen(int fd, int backlog);
// The local address of fd (getsockname) into addr, *length in and out.
bool qvOsSocketLocal(int fd, struct sockaddr* addr, socklen_t* length);
// accept4 with its flags (SOCK_NONBLOCK, SOCK_CLOEXEC); the new
// descriptor or -1.
int qvOsSocketAccept(int fd, struct sockaddr* addr, socklen_t* length, int flags);
// recv, recvfrom, recvmmsg and sendmmsg (MSG_NOSIGNAL added) as the
// system's calls answer them.
ssize_t qvOsSocketRecv(int fd, void* data, size_t size, int flags);
ssize_t qvOsSocketRecvFrom(int fd, void* data, size_t size, int flags, struct sockaddr* from,
                           socklen_t* length);
int qvOsSocketRecvBatch(int fd, struct mmsghdr* msgs, unsigned count, int flags);
int qvOsSocketSendBatch(int fd, struct mmsghdr* msgs, unsigned count, int flags);

// The system's text for an errno value ("Connection refused").
std::string qvOsErrorText(int error);
