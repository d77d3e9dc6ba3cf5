// What an engine (or anyone) sends to the relay server: the first bytes
// that tell the tunnel forms apart, HTTP GET and POST heads with the cookie
// line, and the relay frames of the TCP form and of the POST body. The real
// server runs in process on 127.0.0.1, one round at a time.
//
// Input: byte 0 bit 0 an HTTP GET tunnel is opened first (so a POST can name
// its cookie: "Cookie:*" in a chunk is replaced by the real "<id>/<secret>");
// then chunks, each written on the fuzzed connection, each followed by
// server rounds; bit 1 of byte 0 closes the connection's write side at the
// end. Runs in a network namespace of its own (QVFuzzNetns.h): a tunnel
// sends its datagrams to the addresses the frames name.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "CQVRelayServer.h"
#include "QVFuzzInput.h"
#include "QVFuzzNetns.h"
#include "qvOsSocket.h"
#include "qvSockHttpHead.h"

namespace {

QVNetAddr Loop4(uint16_t port)
{
    QVNetAddr a{};
    a.ip[12] = 127;
    a.ip[15] = 1;
    a.port = port;
    return a;
}

int Connect(const QVNetAddr& to)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(to.port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What arrived on fd without waiting (bounded).
std::string Drain(int fd)
{
    std::string s;
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
        const ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r <= 0)
            break;
        s.append(buf, size_t(r));
    }
    return s;
}

void Rounds(CQVRelayServer& server)
{
    for (int i = 0; i < 3; ++i)
        server.RunOnce(i == 0 ? 1 : 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvFuzzOwnNetns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    CQVRelayServer server;
    server.SetLog([](void*, int, const char*) {}, nullptr);
    QVRelayConfig cfg;
    cfg.listen.push_back(Loop4(0));
    cfg.udpBind4 = Loop4(0);
    cfg.logLevel = 2;
    if (!server.Open(cfg))
        return 0;
    QVNetAddr addr{};
    server.ListenAddr(0, &addr);
    std::string cookie = "0/0";
    int get = -1;
    if (mode & 1) {
        get = Connect(addr);
        char head[512];
        const uint32_t n = qvHttpGetHead(head, sizeof(head), &addr);
        send(get, head, n, MSG_NOSIGNAL);
        Rounds(server);
        const std::string answer = Drain(get);
        const size_t at = answer.find(QV_HTTP_COOKIE);
        if (at != std::string::npos) {
            const size_t from = at + strlen(QV_HTTP_COOKIE);
            cookie = answer.substr(from, answer.find("\r\n", from) - from);
        }
    }
    const int fd = Connect(addr);
    std::vector<uint8_t> chunk;
    for (int n = 0; n < 16 && fd >= 0 && in.Chunk(&chunk); ++n) {
        std::string s(chunk.begin(), chunk.end());
        const size_t at = s.find("Cookie:*");
        if (at != std::string::npos)
            s.replace(at + 7, 1, cookie);
        send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        Rounds(server);
        Drain(fd);
        if (get >= 0)
            Drain(get);
    }
    if (fd >= 0 && (mode & 2)) {
        shutdown(fd, SHUT_WR);
        Rounds(server);
    }
    if (fd >= 0)
        close(fd);
    if (get >= 0)
        close(get);
    Rounds(server);
    server.Close();
    return 0;
}
