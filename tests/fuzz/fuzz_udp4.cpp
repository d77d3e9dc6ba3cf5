// UDP4 control datagrams (0x80 to 0xA7, and transport packets behind the
// data tunnel header) into the UDP over IPv4 driver in client and server
// mode, over loopback sockets as the driver tests run it, on a hand-driven
// clock.
//
// Fixed addresses (so the fuzzer can write them into messages; see
// udp4.dict): the driver 127.0.1.201:41000 as a server or 127.0.0.202:41000
// as a client (its server 127.0.1.201:41000 played by a raw socket), a
// public peer 127.0.1.203:41003, a private peer 127.0.0.204:41004.
//
// Input: byte 0 bit 0 server mode; then chunks, each one datagram: its first
// byte picks the sender (bits 0-1: the server, the public peer, the private
// peer), the target socket (bit 2: a helper socket of a server) and bit 3
// runs a second of the driver's clock after it.
//
// Runs in a network namespace of its own (QVFuzzNetns.h): its ports are
// fixed and the driver sends to the addresses the messages carry.
#include "QVFuzzInput.h"
#include "QVFuzzNetns.h"
#include "UDP4TestKit.h"
#include "qvDebug.h"

using namespace udp4kit;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    qvFuzzOwnNetns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const bool server = in.Byte() & 1;
    Node node;
    const QVNetAddr4 main = A4("127.0.1.201", 41000);
    if (!node.Start(server ? 1 : 0, server ? "127.0.1.201" : "127.0.0.202", 41000,
                    server ? nullptr : &main))
        return 0;
    node.Pump();
    // A client's server; the two peers.
    std::unique_ptr<RawSock> serverSock;
    if (!server)
        serverSock = std::make_unique<RawSock>("127.0.1.201", 41000);
    RawSock pub("127.0.1.203", 41003), priv("127.0.0.204", 41004);
    const RawSock* from[4] = {serverSock ? serverSock.get() : &pub, &pub, &priv, &priv};
    QVNetAddr4 to = node.Local();
    std::vector<uint8_t> gram;
    for (int n = 0; n < 32 && in.Chunk(&gram); ++n) {
        uint8_t sel = 0;
        if (!gram.empty()) {
            sel = gram[0];
            gram.erase(gram.begin());
        }
        QVNetAddr4 dst = to;
        if (server && (sel & 4))
            dst.port = node.driv.HelperSocketPort(0);
        from[sel & 3]->SendTo(dst, gram);
        node.Pump();
        if (sel & 8) {
            node.Second();
            node.Pump();
        }
        // What the driver answered is drained, so nothing piles up.
        for (const RawSock* s : {from[0], from[1], from[2]})
            s->Drain();
    }
    node.driv.Clean();
    return 0;
}
