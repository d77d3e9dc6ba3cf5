// Board class messages (strokes 0 and settings 1, and unknown ids) as they
// arrive from a peer, through the node with the real Peer and Group classes
// and the factory's Board class on the fake socket layer; the whiteboard
// instance is an event-only handle (no module attached). The board "wb" of
// the group "room" is open. Byte 0: bit 0 closes it again (messages reach
// a closed board), bit 1 makes bob the group's master, bit 2 makes the
// own peer the master.
#include "CQVClassBoard.h"
#include "QVFuzzClassNode.h"
#include "qvClassNew.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    IQVClass* cls = qvClassNew(QV_CLASS_Board);
    n.Begin(cls, QV_CLASS_Board, 4, true);
    if (n.Ready()) {
        const uint32_t room = n.AddObject("room", QV_CLASS_Group, 0, 0x560001);
        n.node->ObjectRequest(room, QV_GREQ_MODIFY, "(Action){1}(PeerList){(me){0}(bob){0}}", 0, 1);
        const uint32_t wb = n.AddObject("wb", QV_CLASS_Board, room, 0x560002);
        n.node->ObjectRequest(wb, QV_BREQ_OPEN, "(Wnd){7}", 0, 2);
        n.node->ObjectRequest(wb, QV_BREQ_SHAPE, "(Shape){1}(Color){255}(Width){2}(Type){0}", 0, 3);
        if (mode & 1)
            n.node->ObjectRequest(wb, QV_BREQ_CLOSE, "", 0, 4);
        n.Serve();
        // The only Board object holds the class's first entry.
        if (mode & 2)
            cls->OnNotify(0, QV_NOTIFY_PEER, n.bob, 0);
        if (mode & 4)
            cls->OnNotify(0, QV_NOTIFY_PEER, n.self, 0);
        n.Feed(in, {wb, room});
    }
    n.End();
    if (cls != nullptr)
        cls->Release();
    return 0;
}
