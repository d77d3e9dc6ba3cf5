// Live class messages (commands with their init payloads and loss reports,
// and frames) as they arrive from a peer, through the node with the real
// Peer and Group classes and the factory's Live class on the fake socket
// layer. The broadcast "show" of the group "room" is open as a video
// viewer. Byte 0: bit 0 puts it in the running state (its media are not
// built yet), bit 1 gives it an init set, bit 2 opens it as an audio
// source instead, bit 3 adds a relay entry for bob, bit 4 gives it the
// Cookie 2 and its frame cache (frames of that init set are cached, played
// and relayed).
#include "CQVClassLive.h"
#include "QVFuzzClassNode.h"
#include "qvClassNew.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    IQVClass* cls = qvClassNew(QV_CLASS_Live);
    n.Begin(cls, QV_CLASS_Live, 4, true);
    if (n.Ready()) {
        const uint32_t room = n.AddObject("room", QV_CLASS_Group, 0, 0x550001);
        n.node->ObjectRequest(room, QV_GREQ_MODIFY, "(Action){1}(PeerList){(me){0}(bob){0}}", 0, 1);
        const uint32_t show = n.AddObject("show", QV_CLASS_Live, room, 0x550002);
        n.node->ObjectRequest(show, QV_LREQ_OPEN,
                              (mode & 4) ? "(Source){1}(Media){0}(Delay){500}(CacheSize){20}"
                                           "(MaxPart){8}(TimerVal){2}(Param){(Code){0}(Mode){0}}"
                                         : "(Source){0}(Media){1}(Delay){0}(CacheSize){0}"
                                           "(MaxPart){8}(TimerVal){2}(Param){(Wnd){(Handle){7}}}",
                              0, 2);
        if (mode & 8)
            n.node->ObjectRequest(show, QV_LREQ_RELAY,
                                  "(Flag){1}(Action){1}(Direction){0}(Peer){bob}", 0, 3);
        n.Serve();
        // The only Live object holds the class's first entry.
        CQVClassLive* live = static_cast<CQVClassLive*>(cls);
        if (mode & 1)
            live->ForceRunning(0, 0, 0);
        if ((mode & 2) && live->EntryAt(0) != nullptr)
            live->EntryAt(0)->initValid = 1;
        if ((mode & 0x10) && live->EntryAt(0) != nullptr) {
            live->EntryAt(0)->cookie = 2;
            live->EntryAt(0)->cacheSize = 20;
            live->CacheOpen(0);
        }
        n.Feed(in, {show, room});
    }
    n.End();
    if (cls != nullptr)
        cls->Release();
    return 0;
}
