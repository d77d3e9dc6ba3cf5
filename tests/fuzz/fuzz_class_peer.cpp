// Peer class messages as they arrive from a peer (keep-alive, sync reports
// and updates, calls, messages, pings, time and address reports, agent
// messages) and from the login server (login, status and agent replies,
// notices, parameter pushes, resolve answers, server requests), through
// the node with the real Peer class on the fake socket layer. The input is
// read as QVFuzzClassNode::Feed describes; byte 0 picks text or structure
// mode for the host.
#include "QVFuzzClassNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint32_t paramMode = in.Byte() & 1;
    QVFuzzClassNode n;
    n.Begin(nullptr, 0, 0, false, nullptr, 0, paramMode);
    if (n.Ready())
        n.Feed(in, {n.bob, n.svr, n.self});
    n.End();
    return 0;
}
