// Answers of the collection server into the NAT data-collect client: the
// client uploads a record to a server played by a UDP socket on 127.0.0.1,
// which then sends the fuzzed datagrams (acknowledgements and answer
// slices) from the address the client talks to; the client's seconds are
// driven by hand, with fixed random choices (session ids from 0x12345).
//
// Input: byte 0 the record's size in 64-byte steps (1 to 256) and byte 1
// its action; then chunks, each one datagram followed by a second of the
// client. A checksum field (offset 12) of 0xC5C5C5C5 is replaced by the
// right checksum of the datagram's data, so answers get past that check.
// Runs in a network namespace of its own (QVFuzzNetns.h): the answers pick
// the server port the client sends to next.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CQVDataCollectClt.h"
#include "QVFuzzInput.h"
#include "QVFuzzNetns.h"
#include "qvDebug.h"

namespace {

constexpr uint32_t kPortIndex = 3;

uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    qvFuzzOwnNetns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint32_t size = (in.Byte() % 256 + 1) * 64;
    const uint32_t action = in.Byte();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    const uint16_t port = ntohs(sa.sin_port);
    {
        CQVDataCollectClt clt;
        uint32_t nextId = 0x12345;
        clt.SetRandom([&nextId](uint32_t lo, uint32_t hi) -> uint32_t {
            if (lo == 0 && hi == 7)
                return kPortIndex;
            if (lo == 0 && hi == 3)
                return 0;
            return nextId++;
        });
        int ctx = 0;
        clt.Initialize(&ctx);
        clt.SetServer("127.0.0.1", static_cast<uint16_t>(port - kPortIndex));
        std::vector<uint8_t> rec(size);
        for (uint32_t i = 0; i < size; ++i)
            rec[i] = uint8_t(i * 7);
        const uint32_t id = clt.PutRequest(action, 0, 0, 20, rec.data(), size);
        uint32_t clock = 1000;
        clt.SecondProc(++clock);
        // The client's address, from what it sent.
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        bool known = false;
        for (int i = 0; i < 64; ++i) {
            if (recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromLen) < 0)
                break;
            known = true;
        }
        std::vector<uint8_t> gram;
        for (int n = 0; known && n < 48 && in.Chunk(&gram); ++n) {
            if (gram.size() >= 24 && Get32(gram.data() + 12) == 0xC5C5C5C5)
                Put32(gram.data() + 12,
                      CQVDataCollectClt::Checksum(gram.data() + 24, uint32_t(gram.size() - 24),
                                                  Get32(gram.data() + 4), kPortIndex));
            sendto(fd, gram.data(), gram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   sizeof(from));
            clt.SecondProc(++clock);
            while (recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) >= 0) { }
        }
        CQVDataCollectClt::SessionView v{};
        for (uint32_t i = 0; i < clt.SessionCount(); ++i)
            clt.GetSession(i, &v);
        (void)id;
        clt.Clean();
    }
    close(fd);
    return 0;
}
