// Socket traps, on loopback only.
#include "qvOsSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace {

// Binds to ::1 instead of only opening a socket, since a host can offer IPv6 sockets while its
// loopback has no IPv6 address; there the open succeeds and the bind fails.
bool ipv6LoopbackWorks()
{
    int fd = qvOsSocketOpen(AF_INET6, SOCK_DGRAM);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    qvOsSocketClose(fd);
    return ok;
}

// Takes the port in host order. The ip has to be a dotted IPv4 literal, because the result of
// inet_pton is not looked at.
sockaddr_in v4(const char* ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const in6_addr& ip, uint16_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = ip;
    return a;
}

// Asks the kernel which port a socket got, which is how the tests learn the number after binding
// to port 0. The storage is large enough for either family, and the family the kernel wrote picks
// the field to read. The result is in host order.
uint16_t portOf(int fd)
{
    sockaddr_storage s{};
    socklen_t length = sizeof s;
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
    return s.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(s).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(s).sin_port);
}

// A poll that returns 1 for an error or hang-up alone still counts as not readable, hence the
// second test on POLLIN.
bool readableWithin(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return qvOsPoll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST(OsSocket, Ipv6SocketOnAnyDoesNotTakeIpv4Traffic)
{
    if (!ipv6LoopbackWorks())
        GTEST_SKIP() << "no IPv6 loopback here";
    sockaddr_in6 any = v6(in6addr_any, 0);
    int six = qvOsSocketUdpBind(reinterpret_cast<sockaddr*>(&any), sizeof any);
    ASSERT_GE(six, 0) << qvOsErrorText(errno);
    uint16_t port = portOf(six);
    int sender4 = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    ASSERT_GE(sender4, 0);
    sockaddr_in to4 = v4("127.0.0.1", port);
    // UDP does not report delivery, so the send returns 2 even when no socket takes the datagram;
    // only the poll that follows tells where it went.
    ASSERT_EQ(qvOsSocketSendTo(sender4, "v4", 2, 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4),
              2);
    // Showing that nothing arrives means waiting the full 200 ms on every passing run.
    EXPECT_FALSE(readableWithin(six, 200)) << "IPv4 datagram reached the IPv6 socket";

    // The same port is still free for IPv4, and IPv6 traffic does arrive.
    sockaddr_in any4 = v4("0.0.0.0", port);
    // If the IPv6 socket covered IPv4 as well, this bind to the same port number would clash with
    // it, unless both allowed address reuse.
    int four = qvOsSocketUdpBind(reinterpret_cast<sockaddr*>(&any4), sizeof any4);
    EXPECT_GE(four, 0) << qvOsErrorText(errno);
    int sender6 = qvOsSocketOpen(AF_INET6, SOCK_DGRAM);
    ASSERT_GE(sender6, 0);
    sockaddr_in6 to6 = v6(in6addr_loopback, port);
    ASSERT_EQ(qvOsSocketSendTo(sender6, "v6", 2, 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6),
              2);
    // The five seconds are an upper bound, as the poll returns once the datagram is there. A
    // failure has to end the test here, since the recv below could block on an empty socket.
    ASSERT_TRUE(readableWithin(six, 5000));
    char buffer[8];
    EXPECT_EQ(recv(six, buffer, sizeof buffer, 0), 2);
    EXPECT_EQ(memcmp(buffer, "v6", 2), 0);

    // A TCP listener on [::] refuses IPv4 connections.
    int listener = qvOsSocketTcpBind(reinterpret_cast<sockaddr*>(&any), sizeof any, 4);
    ASSERT_GE(listener, 0);
    // The address in any still holds port 0, so the listener got a port of its own and must be
    // asked for it.
    sockaddr_in tcp4 = v4("127.0.0.1", portOf(listener));
    int client = qvOsSocketOpen(AF_INET, SOCK_STREAM);
    ASSERT_GE(client, 0);
    EXPECT_NE(connect(client, reinterpret_cast<sockaddr*>(&tcp4), sizeof tcp4), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    for (int fd : {six, four, sender4, sender6, listener, client})
        qvOsSocketClose(fd);
}

TEST(OsSocket, SendToAClosedPeerGivesAnErrorNotASignal)
{
    // No qvOsSocketStartup here: MSG_NOSIGNAL alone must keep the process.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    // The default action of SIGPIPE ends the process, so merely getting past this call is part of
    // the check.
    EXPECT_EQ(qvOsSocketSend(pair[0], "x", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
    // Startup has to come after the send: with SIGPIPE already ignored, a send without
    // MSG_NOSIGNAL would pass too. The second call checks that repeating it leaves the signal
    // ignored.
    qvOsSocketStartup();
    qvOsSocketStartup();
    struct sigaction action;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
}

// An fd_set holds descriptors 0 to 1023 only, so a wait built on select could not take the one
// used here.
TEST(OsSocket, PollWorksAboveDescriptor1023)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1600)
        GTEST_SKIP() << "descriptor limit too low";
    // A process may raise its soft limit up to the hard one without privilege. 1600 leaves room
    // above the 1500 asked for below.
    if (limit.rlim_cur < 1600) {
        limit.rlim_cur = 1600;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    sockaddr_in lo = v4("127.0.0.1", 0);
    int low = qvOsSocketUdpBind(reinterpret_cast<sockaddr*>(&lo), sizeof lo);
    ASSERT_GE(low, 0);
    // Yields the lowest free descriptor from 1500 up, referring to the same bound socket, so
    // closing low leaves the socket and its port alive.
    int high = fcntl(low, F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1500);
    close(low);
    ASSERT_TRUE(qvOsSocketSetNonBlocking(high, true));
    char buffer[4];
    EXPECT_EQ(recv(high, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    pollfd p = {high, POLLIN, 0};
    EXPECT_EQ(qvOsPoll(&p, 1, 0), 0);
    // The socket sends to its own port, so the one high descriptor is both sender and the one that
    // turns readable.
    sockaddr_in self = v4("127.0.0.1", portOf(high));
    ASSERT_EQ(qvOsSocketSendTo(high, "hi", 2, 0, reinterpret_cast<sockaddr*>(&self), sizeof self),
              2);
    EXPECT_EQ(qvOsPoll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    ASSERT_TRUE(qvOsSocketSetNonBlocking(high, false));
    EXPECT_EQ(fcntl(high, F_GETFL) & O_NONBLOCK, 0);
    qvOsSocketClose(high);
}

TEST(OsSocket, ErrorTextNamesTheError)
{
    EXPECT_EQ(qvOsErrorText(ECONNREFUSED), "Connection refused");
    EXPECT_FALSE(qvOsErrorText(99999).empty());
}

} // namespace

namespace {

// The wrappers the engine's drivers use, over one loopback pair: options
// read back, a batch sent and read whole with its sources, missing
// arguments refused with EINVAL.
TEST(OsSocket, WrappersBindExchangeABatchAndRefuseMissingArguments)
{
    const int a = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    const int b = qvOsSocketOpen(AF_INET, SOCK_DGRAM);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Port 0 lets both sockets bind from this one address and still get different ports. The third
    // bind fails because b already has its address.
    sockaddr_in any = v4("127.0.0.1", 0);
    ASSERT_TRUE(qvOsSocketBind(a, reinterpret_cast<sockaddr*>(&any), sizeof any));
    ASSERT_TRUE(qvOsSocketBind(b, reinterpret_cast<sockaddr*>(&any), sizeof any));
    EXPECT_FALSE(qvOsSocketBind(b, reinterpret_cast<sockaddr*>(&any), sizeof any));
    sockaddr_in to{};
    socklen_t length = sizeof to;
    ASSERT_TRUE(qvOsSocketLocal(b, reinterpret_cast<sockaddr*>(&to), &length));
    EXPECT_EQ(to.sin_port, htons(portOf(b)));

    ASSERT_TRUE(qvOsSocketSetInt(a, SOL_SOCKET, SO_SNDBUF, 65536));
    int size = 0;
    ASSERT_TRUE(qvOsSocketGetInt(a, SOL_SOCKET, SO_SNDBUF, &size));
    // Linux doubles the size asked for to cover its own bookkeeping, so the value read back may be
    // larger than 65536.
    EXPECT_GE(size, 65536);
    int kept = 7;
    EXPECT_FALSE(qvOsSocketGetInt(-1, SOL_SOCKET, SO_SNDBUF, &kept));
    EXPECT_EQ(kept, 7);

    char text[3][4] = {"one", "two", "six"};
    mmsghdr out[3]{};
    iovec outIov[3];
    for (int i = 0; i < 3; ++i) {
        outIov[i] = iovec{text[i], 3};
        // Socket a is not connected, so each message has to carry the destination itself.
        out[i].msg_hdr.msg_name = &to;
        out[i].msg_hdr.msg_namelen = sizeof to;
        out[i].msg_hdr.msg_iov = &outIov[i];
        out[i].msg_hdr.msg_iovlen = 1;
    }
    ASSERT_EQ(qvOsSocketSendBatch(a, out, 3, 0), 3);
    // This only shows that the first datagram is there; the loop below allows for the others
    // coming later.
    ASSERT_TRUE(readableWithin(b, 2000));
    char got[3][8] = {};
    sockaddr_in from[3]{};
    mmsghdr in[3]{};
    iovec inIov[3];
    for (int i = 0; i < 3; ++i) {
        inIov[i] = iovec{got[i], sizeof got[i]};
        in[i].msg_hdr.msg_name = &from[i];
        in[i].msg_hdr.msg_namelen = sizeof from[i];
        in[i].msg_hdr.msg_iov = &inIov[i];
        in[i].msg_hdr.msg_iovlen = 1;
    }
    int n = 0;
    // A batch call may return fewer than asked: after a first result of 2, the next call starts at
    // in + 2 with room for 1, so the slots fill in order. An empty round waits up to 20 ms, which
    // bounds the loop at about two seconds.
    for (int round = 0; round < 100 && n < 3; ++round) {
        const int r = qvOsSocketRecvBatch(b, in + n, unsigned(3 - n), MSG_DONTWAIT);
        if (r > 0)
            n += r;
        else
            readableWithin(b, 20);
    }
    ASSERT_EQ(n, 3);
    for (int i = 0; i < 3; ++i) {
        // The string is built from the received length, so a datagram that is too long or too
        // short fails as well as one with wrong bytes.
        EXPECT_EQ(std::string(got[i], in[i].msg_len), text[i]);
        EXPECT_EQ(ntohs(from[i].sin_port), portOf(a));
    }
    EXPECT_EQ(qvOsSocketRecvFrom(b, got[0], sizeof got[0], MSG_DONTWAIT, nullptr, nullptr), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    // Cleared so that the EINVAL checked after the bind cannot be left over from an earlier call.
    errno = 0;
    EXPECT_FALSE(qvOsSocketBind(a, nullptr, 0));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(qvOsSocketConnect(a, nullptr, 0));
    EXPECT_FALSE(qvOsSocketLocal(a, nullptr, &length));
    EXPECT_FALSE(qvOsSocketGetInt(a, SOL_SOCKET, SO_SNDBUF, nullptr));
    EXPECT_EQ(errno, EINVAL);
    qvOsSocketClose(a);
    qvOsSocketClose(b);
}

} // namespace
