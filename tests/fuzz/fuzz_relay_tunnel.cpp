// What a relay (or the proxy in front of it) sends to the engine's relay
// tunnels: the proxy's answer to CONNECT, the relay's HTTP GET answer with
// its cookie line, and the relay frame stream, read by the TCP driver's TCP
// or HTTP tunnel from a scripted relay on 127.0.0.1 (the driver tests' kit).
//
// Input: byte 0 bit 0 the HTTP tunnel (else the TCP one), bit 1 (TCP only)
// through a scripted proxy; then chunks, each written on the connection
// that speaks to the engine (for the HTTP tunnel the chunk's first byte,
// bit 0, picks the POST connection instead of the GET one), each followed
// by a pump of the driver.
#include "CQVSysNet.h"
#include "QVFuzzInput.h"
#include "QVTcpTestKit.h"
#include "qvDebug.h"

namespace {

void Pump(QVTcpRig& rig)
{
    for (int i = 0; i < 4 && rig.proc.Pump(i == 0 ? 2 : 0) > 0; ++i) { }
}

void Send(int fd, const std::vector<uint8_t>& b)
{
    if (fd >= 0 && !b.empty())
        qvOsSocketSend(fd, b.data(), b.size(), 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    const bool http = mode & 1;
    const bool proxy = !http && (mode & 2);
    QVScripted fake;
    if (proxy) {
        char text[64];
        snprintf(text, sizeof(text), "127.0.0.1:%u", fake.Addr().port);
        CQVSysNet::Instance().ProxySet(0, 1, text, "", "");
    }
    int conn[2] = {-1, -1};
    {
        QVTcpRig rig;
        QVNetAddr relay = fake.Addr();
        if (proxy)
            relay = qvLoop4(9); // named in the CONNECT only
        rig.proc.AddRelay(http ? QV_RELAY_TYPE_HTTP : QV_RELAY_TYPE_TCP, relay);
        if (rig.drv.Enable(QV_ADDRTYPE_TCP4_RELAY4, 1) == 1) {
            conn[0] = fake.Accept(rig.proc, 2000);
            if (http)
                conn[1] = fake.Accept(rig.proc, 2000);
            Pump(rig);
            std::vector<uint8_t> chunk;
            for (int n = 0; n < 16 && conn[0] >= 0 && in.Chunk(&chunk); ++n) {
                int fd = conn[0];
                if (http && !chunk.empty()) {
                    fd = conn[chunk[0] & 1];
                    chunk.erase(chunk.begin());
                }
                Send(fd, chunk);
                Pump(rig);
                rig.drv.TimerProc(n + 1);
            }
            Pump(rig);
        }
    }
    if (proxy)
        CQVSysNet::Instance().ProxySet(0, 0, "", "", "");
    return 0;
}
