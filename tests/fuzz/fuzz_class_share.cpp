// Share class messages (block maps, requests, blocks and the swarm's
// reports) as they arrive from a peer, through the node with the real Peer
// and Share classes on the fake socket layer. The share "clip" is open as a
// downloader of a 256 KiB file in 64 KiB blocks with a given digest, so no
// digest thread runs; byte 0 bit 0 associates it with the group "room".
#include "CQVClassShare.h"
#include "CQVSandbox.h"
#include "QVFuzzClassNode.h"
#include "QVFuzzJail.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvFuzzJail();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    CQVClassShare* share = new CQVClassShare();
    n.Begin(share, QV_CLASS_Share, 4, false);
    if (n.Ready()) {
        const uint32_t room = n.node->ObjectAdd("room", QV_CLASS_Group, 0, 0);
        n.Serve();
        const uint32_t clip =
            n.AddObject("clip", QV_CLASS_Share, (mode & 1) ? room : n.bob, 0x660001);
        char root[512] = {};
        qvSandboxGetRoot(root, sizeof(root));
        const std::string open = std::string("(Path){") + root +
            "/clip.bin}(HttpURL){}(Hash){AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=}"
            "(FileSize){262144}(BlockSize){65536}(TimerVal){0}";
        n.node->ObjectRequest(clip, QV_SHARE_OPEN, open.c_str(), 0, 1);
        n.Serve();
        n.Feed(in, {clip, room});
    }
    n.End();
    share->Release();
    return 0;
}
