// Screen class messages (images 0, input codes 1, refresh requests 2) as
// they arrive from a peer, through the node with the real Peer class and
// the factory's Screen class on the fake socket layer; the screen
// instances are event-only handles (no module attached). "share" is open
// as the sharing side and "view" as the viewing side, both with bob as the
// main peer; "idle" is added and not open. Byte 0: bit 0 text mode for the
// host, bit 1 a third peer's sync on "view" before the messages.
#include "CQVClassScreen.h"
#include "QVFuzzClassNode.h"
#include "qvClassNew.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    IQVClass* cls = qvClassNew(QV_CLASS_Screen);
    n.Begin(cls, QV_CLASS_Screen, 4, false, nullptr, 0, mode & 1);
    if (n.Ready()) {
        const uint32_t share = n.AddObject("share", QV_CLASS_Screen, n.bob, 0x540001);
        const uint32_t view = n.AddObject("view", QV_CLASS_Screen, n.bob, 0x540002);
        const uint32_t idle = n.AddObject("idle", QV_CLASS_Screen, n.bob, 0x540003);
        n.node->ObjectRequest(share, QV_SREQ_OPEN,
                              "(Title){s}(NotifyTxt){}(Side){0}(Wnd){0}(Option){0}", 0, 1);
        n.node->ObjectRequest(view, QV_SREQ_OPEN,
                              "(Title){v}(NotifyTxt){quiet}(Side){1}(Wnd){0}(Option){0}", 0, 2);
        if (mode & 2)
            cls->OnNotify(1, QV_NOTIFY_SYNC, n.svr, 1);
        n.Serve();
        n.Feed(in, {share, view, idle, share});
    }
    n.End();
    if (cls != nullptr)
        cls->Release();
    return 0;
}
