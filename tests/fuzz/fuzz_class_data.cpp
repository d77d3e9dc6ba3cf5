// Data class messages (ordinary messages and stream blocks) as they arrive
// from a peer, through the node with the real Peer and Data classes on the
// fake socket layer. Byte 0: bit 0 text mode for the host, bit 1 the second
// object in stream mode.
#include "CQVClassData.h"
#include "QVFuzzClassNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    CQVClassData data;
    n.dataClass = &data;
    n.Begin(nullptr, 0, 0, false, nullptr, 0, mode & 1);
    if (n.Ready()) {
        const uint32_t chat = n.AddObject("chat", QV_CLASS_Data, n.bob, 0x440001);
        const uint32_t stream =
            n.AddObject("stream", QV_CLASS_Data, n.bob, 0x440002, (mode & 2) ? QV_DATAF_STREAM : 0);
        n.Feed(in, {chat, stream});
    }
    n.End();
    return 0;
}
