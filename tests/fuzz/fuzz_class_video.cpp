// Video class messages (frames 0, the open handshake 1 and 2, the joins 3,
// 4 and 8, leave 5, close 6, transfer 7) as they arrive from a peer,
// through the node with the real Peer class and the Video class on the fake
// socket layer; the video instances are event-only handles (no module
// attached). "call" is a call-mode object, "pub" a group-mode publisher
// with statistics and the cache catch-up, "view" a preview. Byte 0: bit 0
// text mode for the host, bit 1 "pub" is opened first (joins and frames
// then reach it), bit 2 "call" calls bob first (his open replies then
// count), bit 3 with a play-out delay of 500 ms on "pub" (frames wait in
// its receive queues).
#include "CQVClassVideo.h"
#include "QVFuzzClassNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    CQVClassVideo video;
    n.Begin(&video, QV_CLASS_Video, 8, false, nullptr, 0, mode & 1);
    if (n.Ready()) {
        const uint32_t call = n.AddObject("call", QV_CLASS_Video, n.bob, 0x560001);
        const uint32_t pub = n.AddObject("pub", QV_CLASS_Video, n.bob, 0x560002,
                                         QV_VIDF_GROUP | QV_VIDF_STAT | QV_VIDF_CACHE);
        const uint32_t view = n.AddObject("view", QV_CLASS_Video, n.bob, 0x560003, QV_VIDF_PREVIEW);
        if (mode & 8) {
            const char* delay = "(Item){7}(Value){500}";
            n.node->ObjectRequest(pub, QV_VREQ_SETPARAM, delay, 0, 1);
        }
        if (mode & 2) {
            const char* open = "(Code){2}(Mode){3}(Rate){40}";
            n.node->ObjectRequest(pub, QV_VREQ_OPEN, open, 0, 2);
        }
        if (mode & 4) {
            const char* open = "(Code){2}(Mode){3}(Rate){40}(Wnd){(PosX){0}(PosY){0}(SizeX){"
                               "320}(SizeY){240}(Handle){7}}";
            n.node->ObjectRequest(call, QV_VREQ_OPEN, open, 0, 3);
        }
        n.Serve();
        n.Feed(in, {call, pub, view, pub});
    }
    n.End();
    return 0;
}
