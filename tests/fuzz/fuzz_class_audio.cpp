// Audio class messages (frames 0 and 6, the handshake 1 to 3, speech 4,
// ability 5) as they arrive from a peer, through the node with the real
// Peer and Audio classes on the fake socket layer; the audio instances are
// event-only handles (no module attached). Byte 0: bit 0 text mode for the
// host, bit 1 the group-mode object is opened first (frames then reach it),
// bit 2 with a play-out delay of 200 ms (frames are queued).
#include "CQVClassAudio.h"
#include "QVFuzzClassNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    CQVClassAudio audio;
    n.Begin(&audio, QV_CLASS_Audio, 8, false, nullptr, 0, mode & 1);
    if (n.Ready()) {
        const uint32_t call = n.AddObject("call", QV_CLASS_Audio, n.bob, 0x460001);
        const uint32_t talk =
            n.AddObject("talk", QV_CLASS_Audio, n.bob, 0x460002, QV_AUDF_GROUP | QV_AUDF_LEVEL);
        if (mode & 4) {
            const char* delay = "(Item){17}(Value){200}";
            n.node->ObjectRequest(talk, QV_AREQ_SETPARAM, delay, 0, 1);
        }
        if (mode & 2) {
            const char* open = "(Code){1}(Mode){0}";
            n.node->ObjectRequest(talk, QV_AREQ_OPEN, open, 0, 2);
        }
        n.Feed(in, {call, talk});
    }
    n.End();
    return 0;
}
