// Connection control messages and the relay prefix into the connection
// manager, over fake drivers on a hand-driven clock (the manager tests'
// fixture), as a client or as a server.
//
// Input: byte 0 bit 0 server mode, bit 1 the main connection up over UDP4
// (client), bit 2 a peer record trying to connect; then chunks, each one
// datagram: its first byte picks the driver type it arrives on (low 3 bits:
// 0 UDP4, 1..2 TCP, 3 UDP6, 4..5 TCP6, 6..7 LAN) and the source (bits 3-4:
// the server, the peer, a relay, a stranger), the rest is the datagram.
// Every fourth datagram a second of work runs.
#include "QVFuzzInput.h"
#include "QVProcFixture.h"

namespace {

const QVNetAddr kPeer = qvV4(198, 51, 100, 77, 6000);
const QVNetAddr kRelay = qvV4(203, 0, 113, 50, 9000);
const QVNetAddr kStranger = qvV4(198, 51, 100, 99, 1);

struct Fixture : QVProcFixture {
    void TestBody() override { }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    Fixture f;
    f.SetUp();
    f.Start(mode & 1);
    QVRelayItem items[2] = {};
    items[0] = {0, 0, "203.0.113.50:9000"};
    items[1] = {1, 0, "[2001:db8::50]:80"};
    f.proc.SetRelayList(items, 2, 0);
    if ((mode & 2) && !(mode & 1))
        f.MainUp(f.server4);
    if (mode & 4) {
        f.proc.PeerAlloc(&kPeer, 0x10001);
        f.Pump();
    }
    static const uint32_t kTypes[8] = {0, 1, 2, 3, 4, 5, 16, 16};
    const QVNetAddr* kFrom[4] = {&f.server4, &kPeer, &kRelay, &kStranger};
    std::vector<uint8_t> gram;
    for (int n = 0; n < 64 && in.Chunk(&gram); ++n) {
        uint8_t sel = 0;
        if (!gram.empty()) {
            sel = gram[0];
            gram.erase(gram.begin());
        }
        f.Deliver(kTypes[sel & 7], *kFrom[(sel >> 3) & 3], gram);
        f.Pump();
        if (n % 4 == 3)
            f.Second();
    }
    f.Second(2);
    f.TearDown();
    return 0;
}
