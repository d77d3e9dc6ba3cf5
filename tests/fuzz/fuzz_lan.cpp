// LAN scan requests and answers (and transport packets) into the LAN
// discovery driver, as datagrams from 127.0.0.1 to the port it bound, in a
// network namespace of the target's own (so the driver's wildcard ports and
// its scans stay away from the machine's network; without the rights to
// make one the target runs where it is). Each input gets a fresh driver.
//
// Input: byte 0 picks the driver's label ("" or "lab") and whether a scan
// runs first; then chunks, each one datagram, each followed by a pump; a
// chunk whose first byte is 0xFF runs a second of the driver's clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CQVSocketLAN.h"
#include "QVFakeSockProc.h"
#include "QVFuzzInput.h"
#include "QVFuzzNetns.h"
#include "qvDebug.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvDebugSet(0);
    qvFuzzOwnNetns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFakeSockProc proc;
    CQVSocketLAN drv;
    proc.SetDriver(QV_ADDRTYPE_LAN, &drv);
    const uint32_t params[QV_DRIV_PARAM_COUNT] = {0, 16, 0, 0};
    if (drv.Initialize(0, &proc, params) != 1)
        return 0;
    auto* priv = static_cast<IQVSocketLANPriv*>(drv.GetPriv(0));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (priv != nullptr && priv->Enable(1, 0, "fuzzer", (mode & 1) ? "lab" : "") == 1 && fd >= 0) {
        proc.Pump(0);
        if (mode & 2)
            priv->ScanStart(0);
        proc.Pump(0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(drv.BoundPort());
        std::vector<uint8_t> gram;
        uint32_t tick = 1000;
        for (int n = 0; n < 32 && in.Chunk(&gram); ++n) {
            if (!gram.empty() && gram[0] == 0xFF) {
                tick += 1000;
                drv.TimerProc(tick);
                gram.erase(gram.begin());
            }
            sendto(fd, gram.data(), gram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            proc.Pump(1);
        }
        QVLanScanItem items[16];
        priv->ScanGet(items, 16);
        priv->ScanHasResult("fuzzer");
    }
    if (fd >= 0)
        close(fd);
    drv.Clean();
    return 0;
}
