// Group class messages (reference request and reply, member updates, the
// master message) as they arrive from a peer, through the node with the
// real Peer and Group classes on the fake socket layer. The group "room"
// is bob's too (synced); byte 0 bit 0 sets its near window.
#include "QVFuzzClassNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    n.Begin(nullptr, 0, 0, true);
    if (n.Ready()) {
        const uint32_t room = n.AddObject("room", QV_CLASS_Group, 0, 0x550001);
        if (mode & 1)
            n.node->ObjectRequest(room, QV_GREQ_PARAM, "(Item){0}(Value){6}", 0, 1);
        n.node->ObjectRequest(room, QV_GREQ_MODIFY, "(Action){1}(PeerList){(bob){0}(svr){0}}", 0,
                              2);
        n.Serve();
        n.Feed(in, {room, n.bob});
    }
    n.End();
    return 0;
}
