// HTTP requests to the local HTTP server extension (any program on the
// machine can connect to it): request heads, split across writes and
// several on one connection, against the real module on 127.0.0.1 with a
// file resource "media/clip.MP4" and a memory resource "mem.bin" open. A
// file beside them that no resource names must never be served: its bytes
// never appear in an answer.
//
// Input: chunks, each written on one connection (byte 0 of a chunk, bit 0:
// wait for what the server answers before the next chunk).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

#include "CQVExtHttp.h"
#include "CQVSandbox.h"
#include "IQVExtProc.h"
#include "QVFuzzInput.h"
#include "QVFuzzJail.h"
#include "QVNetAddr.h"
#include "qvDebug.h"

namespace {

class Sink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
};

const char kSecret[] = "CANARY-NOT-A-RESOURCE-4711";
CQVExtHttp* g_http = nullptr;
Sink g_sink;
uint16_t g_port = 0;

// What arrives within waitMs of quiet (bounded in total).
std::string Read(int fd, int waitMs)
{
    std::string out;
    char buf[65536];
    for (int i = 0; i < 64; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            break;
        const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
        if (out.size() > (1u << 20))
            break;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    qvFuzzJail();
    char root[1024] = {};
    if (qvSandboxGetRoot(root, sizeof(root)) != 1)
        abort();
    const std::string dir = root;
    std::ofstream(dir + "/clip.bin", std::ios::binary) << std::string(3000, 'c');
    std::ofstream(dir + "/secret.txt", std::ios::binary) << kSecret;
    g_http = new CQVExtHttp();
    if (g_http->OnInitialize(nullptr, &g_sink, 32767) != 1)
        abort();
    QVNetAddr addr{};
    addr.ip[12] = 127;
    addr.ip[15] = 1;
    g_http->OnCtrl(nullptr, QV_HTTP_CTL_LISTEN, &addr, sizeof(addr), nullptr, nullptr);
    g_port = g_http->ListenPort();
    void* inst = nullptr;
    const std::string file = "(Option){(Type){1}(Local){" + dir + "/clip.bin}}";
    g_http->OnOpen(&inst, "media/clip.MP4", file.c_str(), 0, 0x10001, nullptr);
    g_http->OnOpen(&inst, "mem.bin", "(Option){(Type){0}(CntLength){1000}}", 0, 0x10002, nullptr);
    if (g_port == 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(g_port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    std::string answers;
    std::vector<uint8_t> chunk;
    for (int n = 0; n < 8 && in.Chunk(&chunk); ++n) {
        const bool wait = !chunk.empty() && (chunk[0] & 1);
        if (!chunk.empty())
            chunk.erase(chunk.begin());
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
            break;
        if (wait)
            answers += Read(fd, 20);
    }
    shutdown(fd, SHUT_WR);
    answers += Read(fd, 20);
    close(fd);
    if (answers.find(kSecret) != std::string::npos)
        __builtin_trap();
    return 0;
}
